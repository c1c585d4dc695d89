/*
 * Keeps the root volume in a byte vector that acts like NOR flash and answers time calls with
 * values set by the tests. The flashfs configuration names the flash callbacks, so formatting,
 * mounting and file access on LFS all end in that vector. format_root has to run before the volume
 * is used, as LFS starts unmounted. The time values stay as last set, also from one test to the
 * next in the same process.
 */
#include "iolib_fakes.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "flashfs.h"
#include "vexo_mem.h"

namespace {

uint64_t rtc_seconds = 0;
long clock_hundredths = 0;
// Counted in quarter hours: 32 is eight hours.
int timezone_quarters = 32;

constexpr uint32_t kBlockSize = 4096, kBlockCount = 128, kPage = 256;
// 4096 * 128 is 512 KiB, starting erased with all bits 1.
std::vector<uint8_t> flash(kBlockSize *kBlockCount, 0xFF);

int flash_read(const flashfs_config *, uint32_t block, uint32_t off, void *buf, uint32_t size) {
    memcpy(buf, flash.data() + block * kBlockSize + off, size);
    return 0;
}
int flash_prog(const flashfs_config *, uint32_t block, uint32_t off, const void *buf, uint32_t size) {
    const auto *src = static_cast<const uint8_t *>(buf);
    for (uint32_t i = 0; i < size; i++)
        flash[block * kBlockSize + off + i] &= src[i]; // NOR: bits only go to 0
    return 0;
}
int flash_erase(const flashfs_config *, uint32_t block) {
    memset(flash.data() + block * kBlockSize, 0xFF, kBlockSize);
    return 0;
}
int flash_sync(const flashfs_config *) {
    return 0;
}

} // namespace

extern "C" {
flashfs_t LFS;
flashfs_config mcu_flash_lfs_cfg = {
    nullptr,    flash_read,  flash_prog, flash_erase, flash_sync, nullptr, nullptr, kPage,   kPage,
    kBlockSize, kBlockCount, kPage,      16,          200,        63,      nullptr, nullptr, nullptr,
};
}

namespace iolib_fakes {

void set_rtc(uint64_t seconds) {
    rtc_seconds = seconds;
}
void set_clock(long hundredths) {
    clock_hundredths = hundredths;
}
void set_timezone(int quarter_hours) {
    timezone_quarters = quarter_hours;
}
void format_root() {
    // Unmounting comes first, while the bytes the mounted volume relies on are still there.
    if (LFS.vol != nullptr) flashfs_unmount(&LFS);
    std::fill(flash.begin(), flash.end(), 0xFF);
    // There is no result to return, and no test could run without a root volume.
    if (flashfs_format(&LFS, &mcu_flash_lfs_cfg) != 0 || flashfs_mount(&LFS, &mcu_flash_lfs_cfg) != 0)
        abort();
}

} // namespace iolib_fakes

extern "C" {

// The zbuff library's heap calls; the kind is ignored on this board.
void *vexo_heap_opt_malloc(VEXO_HEAP_TYPE_E, size_t len) {
    return vexo_heap_malloc(len);
}
void vexo_heap_opt_free(VEXO_HEAP_TYPE_E, void *ptr) {
    vexo_heap_free(ptr);
}
void *vexo_heap_opt_realloc(VEXO_HEAP_TYPE_E, void *ptr, size_t len) {
    return vexo_heap_realloc(ptr, len);
}

uint64_t vexo_time(uint64_t *out) {
    if (out != nullptr) *out = rtc_seconds;
    return rtc_seconds;
}
// The name follows the linker's --wrap option, which sends calls of clock() here.
clock_t __wrap_clock(void) {
    return static_cast<clock_t>(clock_hundredths);
}
int vexo_rtc_timezone(void) {
    return timezone_quarters;
}

} // extern "C"
