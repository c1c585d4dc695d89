// The "lfs2" VFS driver over our flash file system, and the root volume on
// the internal flash (application/vexo_flash_zk8810.cpp). Start-up calls
// FileSystem_Init, then mounts vfs_fs_lfs2 at "" with busname = &LFS.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flashfs.h"
#include "vexo_fs.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const vexo_vfs_filesystem_t vfs_fs_lfs2;

// A region of the memory-mapped internal flash seen as a block device: the
// context of a volume's configuration (root: 0x01380000, 128 blocks).
typedef struct vexo_flash_region {
    uint32_t base;
} vexo_flash_region_t;

int block_device_read(const struct flashfs_config *cfg, uint32_t block, uint32_t off, void *buffer, uint32_t size);
int block_device_prog(const struct flashfs_config *cfg, uint32_t block, uint32_t off, const void *buffer,
                      uint32_t size);
int block_device_erase(const struct flashfs_config *cfg, uint32_t block);
int block_device_sync(const struct flashfs_config *cfg);
// The volume lock the root's configuration names: one mutex per volume.
int block_device_lock(const struct flashfs_config *cfg);
int block_device_unlock(const struct flashfs_config *cfg);

// The root volume and its configuration.
extern flashfs_t LFS;
extern struct flashfs_config mcu_flash_lfs_cfg;

// Mounts the root volume, formatting it when it does not mount; 0 or the
// file system's error (the volume then stays unmounted).
int FileSystem_Init(void);

// Runtime flash port: Flash_Program's result; 0 after Flash_Erase.
int vexo_flash_write(const char *buff, size_t addr, size_t len);
int vexo_flash_erase(size_t addr, size_t len);

#ifdef __cplusplus
}
#endif
