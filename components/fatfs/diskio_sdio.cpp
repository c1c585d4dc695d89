// SDIO: this chip has no SDIO host, so the disk is a placeholder whose
// operations do nothing and succeed (a volume on it never mounts: its sector
// reads leave the window unread and the sector count is 0).
#include "diskio.h"

namespace {

DSTATUS sdio_initialize(void *) {
    return 0;
}
DSTATUS sdio_status(void *) {
    return 0;
}
DRESULT sdio_read(void *, BYTE *, LBA_t, UINT) {
    return RES_OK;
}
DRESULT sdio_write(void *, const BYTE *, LBA_t, UINT) {
    return RES_OK;
}
DRESULT sdio_ioctl(void *, BYTE, void *) {
    return RES_OK;
}

const block_disk_opts_t sdio_opts = {sdio_initialize, sdio_status, sdio_read, sdio_write, sdio_ioctl};

} // namespace

extern "C" int diskio_open_sdio(BYTE pdrv, vexo_fatfs_sdio_t *sdio) {
    block_disk_t disk{sdio, &sdio_opts};
    return diskio_open(pdrv, &disk);
}
