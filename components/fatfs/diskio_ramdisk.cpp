// The RAM disk: one heap block, a small header followed by the disk's bytes
// in 512-byte sectors. Every transfer is checked against the disk's length.
#include <string.h>

#include "diskio.h"
#include "vexo_log.h"
#include "vexo_mem.h"

#define VEXO_LOG_TAG "ramdisk"

namespace {

constexpr size_t kSector = 512;

// Sits at the start of the heap block whose remaining bytes are the disk. ptr points just past
// this header, so freeing the block frees both.
struct ramdisk_t {
    uint8_t state;
    size_t len;
    uint8_t *ptr;
};

// A disk shorter than one sector counts as unusable, and each operation checks this before it
// touches ptr.
bool usable(const ramdisk_t *rd) {
    return rd != nullptr && rd->ptr != nullptr && rd->len >= kSector;
}

// The sectors [sector, sector + count) lie inside the disk.
bool in_range(const ramdisk_t *rd, LBA_t sector, UINT count) {
    // The sum is done in 64 bits, so a large sector number cannot wrap round and pass the test. On
    // a 1024-byte disk, sector 1 with count 1 ends at 1024 and passes; count 2 ends at 1536 and
    // fails.
    uint64_t end = (static_cast<uint64_t>(sector) + count) * kSector;
    return count > 0 && end <= rd->len;
}

DSTATUS ram_initialize(void *userdata) {
    auto *rd = static_cast<ramdisk_t *>(userdata);
    if (!usable(rd)) {
        if (FATFS_DEBUG) VLOGD("ramdisk initialize check error");
        return STA_NOINIT;
    }
    rd->state = 1;
    if (FATFS_DEBUG) VLOGD("ramdisk initialize ok");
    return 0;
}

DSTATUS ram_status(void *userdata) {
    auto *rd = static_cast<ramdisk_t *>(userdata);
    if (!usable(rd)) {
        if (FATFS_DEBUG) VLOGD("ramdisk status check error");
        return STA_NOINIT;
    }
    return 0;
}

DRESULT ram_read(void *userdata, BYTE *buff, LBA_t sector, UINT count) {
    auto *rd = static_cast<ramdisk_t *>(userdata);
    if (!usable(rd)) {
        if (FATFS_DEBUG) VLOGD("ramdisk read check error");
        return RES_ERROR;
    }
    // A count of 0 is refused here too, as in_range wants at least one sector.
    if (!in_range(rd, sector, count)) return RES_PARERR;
    memcpy(buff, rd->ptr + static_cast<size_t>(sector) * kSector, count * kSector);
    return RES_OK;
}

DRESULT ram_write(void *userdata, const BYTE *buff, LBA_t sector, UINT count) {
    auto *rd = static_cast<ramdisk_t *>(userdata);
    if (!usable(rd)) {
        if (FATFS_DEBUG) VLOGD("ramdisk write check error");
        return RES_ERROR;
    }
    if (!in_range(rd, sector, count)) return RES_PARERR;
    memcpy(rd->ptr + static_cast<size_t>(sector) * kSector, buff, count * kSector);
    return RES_OK;
}

DRESULT ram_ioctl(void *userdata, BYTE cmd, void *buff) {
    auto *rd = static_cast<ramdisk_t *>(userdata);
    if (FATFS_DEBUG) VLOGD("ramdisk ioctl cmd %d", cmd);
    if (!usable(rd)) {
        VLOGD("ramdisk ioctl check error");
        return RES_ERROR;
    }
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t *>(buff) = static_cast<LBA_t>(rd->len / kSector);
        // The division rounds down: a length of 1300 bytes reports 2 sectors, and the last 276
        // bytes are not offered to the file system.
        VLOGD("ramdisk GET_SECTOR_COUNT %d", static_cast<int>(rd->len / kSector));
        return RES_OK;
    case GET_SECTOR_SIZE:
        *static_cast<WORD *>(buff) = kSector;
        VLOGD("ramdisk GET_SECTOR_SIZE %d", static_cast<int>(kSector));
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD *>(buff) = 1;
        return RES_OK;
    default:
        if (FATFS_DEBUG) VLOGD("ramdisk unkown cmd %d", cmd);
        return RES_ERROR;
    }
}

const block_disk_opts_t ramdisk_opts = {ram_initialize, ram_status, ram_read, ram_write, ram_ioctl};

} // namespace

extern "C" int diskio_open_ramdisk(BYTE pdrv, size_t len) {
    // The header and the disk's bytes share one allocation, so there is one pointer to free and
    // one failure to handle.
    auto *block = static_cast<uint8_t *>(vexo_heap_malloc(sizeof(ramdisk_t) + len));
    if (block == nullptr) {
        VLOGW("vexo_heap_malloc return NULL");
        return 1;
    }
    auto *rd = reinterpret_cast<ramdisk_t *>(block);
    rd->state = 0;
    rd->len = len;
    rd->ptr = block + sizeof(ramdisk_t);
    // A zeroed disk has no boot sector signature, so it has to be formatted before a volume on it
    // can mount.
    memset(rd->ptr, 0, len);
    block_disk_t disk{rd, &ramdisk_opts};
    int ret = diskio_open(pdrv, &disk);
    // The slot took nothing when diskio_open refuses (drive not 0, or already open), so the block
    // is still owned here. After a success it belongs to the slot.
    if (ret != 0) vexo_heap_free(block);
    return ret;
}
