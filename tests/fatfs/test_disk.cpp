/*
 * Keeps one disk image in memory and serves it to FatFs through the disk_* calls, while tests
 * reach the same image through disk(). Each transfer checks drive, range and the configured fault
 * before it touches the image. Loading or resetting replaces the whole Disk, so counters and
 * faults start over as well. The clock is fixed and the mutex calls always succeed, which suits
 * tests on a single thread.
 */
#include "test_disk.h"

#include <string.h>

#include <fstream>
#include <iterator>

#include "diskio.h"

namespace test_disk {

Disk &disk() {
    static Disk d;
    return d;
}

void reset(size_t sectors) {
    disk() = Disk{};
    disk().image.assign(sectors * 512, 0);
}

bool load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    disk() = Disk{};
    disk().image.assign(std::istreambuf_iterator<char>(in), {});
    // The image is kept even when this returns false, so the caller has to check the result.
    return disk().image.size() % 512 == 0;
}

bool save(const std::string &path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(disk().image.data()),
              static_cast<std::streamsize>(disk().image.size()));
    return static_cast<bool>(out);
}

FRESULT mount(FATFS *fs) {
    return f_mount(fs, "", 1);
}

} // namespace test_disk

using test_disk::disk;

extern "C" {

DSTATUS disk_initialize(BYTE pdrv) {
    return pdrv == 0 && disk().present ? 0 : STA_NOINIT;
}

DSTATUS disk_status(BYTE pdrv) {
    return pdrv == 0 && disk().present ? 0 : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE *buff, LBA_t sector, UINT count) {
    test_disk::Disk &d = disk();
    if (pdrv != 0 || !d.present) return RES_NOTRDY;
    // The sum is formed in 64 bits, so a sector number near the 32-bit limit can't wrap round into
    // range.
    if (count == 0 || (static_cast<uint64_t>(sector) + count) * 512 > d.image.size()) return RES_PARERR;
    if (d.fail_read_at >= 0 && d.reads >= d.fail_read_at) return RES_ERROR;
    // Reads are counted per call, whatever the sector count; writes below are counted per sector,
    // so a fault can strike in the middle of a transfer.
    d.reads++;
    memcpy(buff, d.image.data() + static_cast<size_t>(sector) * 512, count * 512u);
    return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE *buff, LBA_t sector, UINT count) {
    test_disk::Disk &d = disk();
    if (pdrv != 0 || !d.present) return RES_NOTRDY;
    if (count == 0 || (static_cast<uint64_t>(sector) + count) * 512 > d.image.size()) return RES_PARERR;
    for (UINT i = 0; i < count; i++) {
        if (d.fail_write_at >= 0 && d.writes >= d.fail_write_at) return RES_ERROR;
        long n = d.writes++;
        // A lost write still counts and reports success, as the caller would not learn of the
        // power cut.
        if (d.cut_at >= 0 && n >= d.cut_at) continue;
        memcpy(d.image.data() + (static_cast<size_t>(sector) + i) * 512, buff + i * 512, 512);
    }
    return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void *buff) {
    if (pdrv != 0 || !disk().present) return RES_NOTRDY;
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t *>(buff) = static_cast<LBA_t>(disk().image.size() / 512);
        return RES_OK;
    case GET_SECTOR_SIZE:
        *static_cast<WORD *>(buff) = 512;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

// 2024-05-17 10:20:30
DWORD get_fattime(void) {
    // FAT time packs the year from 1980 (44) and the seconds halved (15).
    return (44u << 25) | (5u << 21) | (17u << 16) | (10u << 11) | (20u << 5) | 15u;
}

int ff_mutex_create(int) {
    return 1;
}
void ff_mutex_delete(int) {}
int ff_mutex_take(int) {
    return 1;
}
void ff_mutex_give(int) {}

} // extern "C"
