// The SD card over SPI as drive 0: the SPI chip port fills the disk's table
// with its SD-card hooks (vexo_spi_set_sdhc_ctrl, over the board's SD card
// driver), then the disk is opened.
#include "diskio.h"

extern "C" int diskio_open_spitf(BYTE pdrv, vexo_fatfs_spi_t *spi) {
    block_disk_t disk{spi, nullptr};
    vexo_spi_set_sdhc_ctrl(&disk);
    return diskio_open(pdrv, &disk);
}
