// The SD card over SPI as drive 0. The SPI chip port supplies the card's
// block hooks (vexo_spi_set_sdhc_ctrl, over the board's SD driver); until a
// port does, these defaults report the card as not ready, so a mount fails
// with FR_NOT_READY instead of formatting anything.
#include "diskio.h"
#include "vexo_log.h"

#define VEXO_LOG_TAG "fatfs"

namespace {

DSTATUS absent_initialize(void *) {
    return STA_NOINIT | STA_NODISK;
}
DSTATUS absent_status(void *) {
    return STA_NOINIT | STA_NODISK;
}
DRESULT absent_read(void *, BYTE *, LBA_t, UINT) {
    return RES_NOTRDY;
}
DRESULT absent_write(void *, const BYTE *, LBA_t, UINT) {
    return RES_NOTRDY;
}
DRESULT absent_ioctl(void *, BYTE, void *) {
    return RES_NOTRDY;
}

const block_disk_opts_t absent_opts = {absent_initialize, absent_status, absent_read, absent_write,
                                       absent_ioctl};

} // namespace

extern "C" {

__attribute__((weak)) void vexo_spi_set_sdhc_ctrl(block_disk_t *disk) {
    VLOGW("no SD card driver on this build");
    disk->opts = &absent_opts;
}

__attribute__((weak)) void *vexo_spi_get_sdhc_ctrl(void) {
    return nullptr;
}

int diskio_open_spitf(BYTE pdrv, vexo_fatfs_spi_t *spi) {
    block_disk_t disk{spi, nullptr};
    vexo_spi_set_sdhc_ctrl(&disk);
    return diskio_open(pdrv, &disk);
}

} // extern "C"
