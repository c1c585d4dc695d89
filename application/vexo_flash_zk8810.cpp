// The root file system's block device over the internal flash: reads copy
// from the mapped flash, erases and programs go through the boot ROM's flash
// routines under lfs_locker, since the script task, the storage task and the
// key-value store all reach the flash. Each volume names its region in its
// configuration's context, so other volumes reuse these callbacks.
#include <string.h>

#include "../vexo/vfs/vexo_vfs_lfs2.h"
#include "core_debug.h"
#include "core_flash.h"
#include "core_os.h"
#include "zk8810.h"

namespace {

// Turns the file system's block and offset numbers into flash addresses and reads, programs or
// erases there. FileSystem_Init fills one configuration with sizes, static buffers and callbacks,
// then mounts it; if that fails, it formats and mounts again. The volume lock is handed over as
// callbacks, while lfs_locker is held inside the program and erase callbacks. The last two
// functions take plain flash addresses instead of blocks.
constexpr uint32_t kBlockSize = 4096;
// 128 blocks of 4096 bytes give a volume of 524288 bytes, counted from the region's base.
constexpr uint32_t kBlockCount = 128;
constexpr uint32_t kPageSize = 256;
// 16 bytes are 128 bits, as many as the volume has blocks.
constexpr uint32_t kLookahead = 16;

void *lfs_locker;
void *lfs_volume_lock; // every file-system call on the root volume
vexo_flash_region_t lfs_region = {FLASH_FS_ADDR};

uint8_t lfs_read_buff[kPageSize];
uint8_t lfs_prog_buff[kPageSize];
uint8_t lfs_lookahead_buff[kLookahead];

// With 4096-byte blocks, block 3 and offset 256 give base + 12544. Nothing is range-checked here,
// so the caller keeps both within the volume.
uint32_t region_addr(const flashfs_config *cfg, uint32_t block, uint32_t off) {
    return static_cast<const vexo_flash_region_t *>(cfg->context)->base + block * cfg->block_size + off;
}

// Creates the mutex on first use; FileSystem_Init calls it before mounting, so it is there before
// the first program or erase.
void *locker() {
    if (lfs_locker == nullptr) lfs_locker = OS_MutexCreateUnlock();
    return lfs_locker;
}

// Holds lfs_locker for one scope, so each return path releases it. Copying is barred because a
// second destructor would release the mutex twice.
class FlashLock {
  public:
    FlashLock() { OS_MutexLock(locker()); }
    ~FlashLock() { OS_MutexRelease(locker()); }
    FlashLock(const FlashLock &) = delete;
    FlashLock &operator=(const FlashLock &) = delete;
};

} // namespace

extern "C" {

flashfs_t LFS;
flashfs_config mcu_flash_lfs_cfg;

int block_device_read(const flashfs_config *cfg, uint32_t block, uint32_t off, void *buffer, uint32_t size) {
    memcpy(buffer, reinterpret_cast<const void *>(static_cast<uintptr_t>(region_addr(cfg, block, off))), size);
    return 0;
}

int block_device_prog(const flashfs_config *cfg, uint32_t block, uint32_t off, const void *buffer, uint32_t size) {
    FlashLock g;
    int32_t r = Flash_Program(region_addr(cfg, block, off), static_cast<const uint8_t *>(buffer), size);
    return r == 0 ? 0 : FLASHFS_ERR_IO;
}

// Erases exactly one block, with the size taken from the configuration so a volume with another
// block size works too.
int block_device_erase(const flashfs_config *cfg, uint32_t block) {
    FlashLock g;
    int32_t r = Flash_Erase(region_addr(cfg, block, 0), cfg->block_size);
    return r == 0 ? 0 : FLASHFS_ERR_IO;
}

// Programs go straight to the flash routine and nothing is held back here, so there is nothing to
// flush.
int block_device_sync(const flashfs_config *) { return 0; }

int block_device_lock(const flashfs_config *) {
    OS_MutexLock(lfs_volume_lock);
    return 0;
}

int block_device_unlock(const flashfs_config *) {
    OS_MutexRelease(lfs_volume_lock);
    return 0;
}

int FileSystem_Init(void) {
    flashfs_config &c = mcu_flash_lfs_cfg;
    memset(&c, 0, sizeof c);
    c.context = &lfs_region;
    c.read = block_device_read;
    c.prog = block_device_prog;
    c.erase = block_device_erase;
    c.sync = block_device_sync;
    c.read_size = kPageSize;
    c.prog_size = kPageSize;
    c.cache_size = kPageSize;
    c.block_size = kBlockSize;
    c.block_count = kBlockCount;
    c.lookahead_size = kLookahead;
    c.block_cycles = 200;
    c.name_max = 63;
    c.read_buffer = lfs_read_buff;
    c.prog_buffer = lfs_prog_buff;
    c.lookahead_buffer = lfs_lookahead_buff;
    locker();
    if (lfs_volume_lock == nullptr) lfs_volume_lock = OS_MutexCreateUnlock();
    // Without the mutex both callbacks stay null from the memset above, so block_device_lock never
    // gets a null handle.
    if (lfs_volume_lock != nullptr) {
        c.lock = block_device_lock;
        c.unlock = block_device_unlock;
    }
    // A second call finds the volume still mounted and must let it go before mounting again.
    if (LFS.vol != nullptr) flashfs_unmount(&LFS);
    int ret = flashfs_mount(&LFS, &c);
    if (ret == 0) return 0;
    DBG_Printf("%s %d:lfs, mount fail=%d\r\n", __FUNCTION__, __LINE__, ret);
    // Reached only after a failed mount; whatever the volume held is given up.
    ret = flashfs_format(&LFS, &c);
    if (ret != 0) {
        DBG_Printf("%s %d:lfs, format fail=%d\r\n", __FUNCTION__, __LINE__, ret);
        return ret;
    }
    return flashfs_mount(&LFS, &c);
}

int vexo_flash_write(const char *buff, size_t addr, size_t len) {
    return Flash_Program(static_cast<uint32_t>(addr), reinterpret_cast<const uint8_t *>(buff),
                         static_cast<uint32_t>(len));
}

int vexo_flash_erase(size_t addr, size_t len) {
    Flash_Erase(static_cast<uint32_t>(addr), static_cast<uint32_t>(len));
    return 0;
}

} // extern "C"
