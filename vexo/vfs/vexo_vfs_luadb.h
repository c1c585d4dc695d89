// The script image: a read-only TLV image in flash, served in place as the
// file-system driver "luadb" (mounted at "/luadb/").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexo_fs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_LUADB_ADDR 0x01300000u
// The script area runs up to the file-system area at 0x01380000.
#define VEXO_LUADB_AREA_SIZE (512u * 1024u)
#define VEXO_LUADB_MAGIC 0xA55Au
#define VEXO_LUADB_FILE_MAX 1024
#define VEXO_LUADB_NAME_MAX 31
// Descriptor slots 1 to 7 (slot 0 is never handed out).
#define VEXO_LUADB_FD_MAX 8

typedef struct luadb_fd {
    int fd;
    const luadb_file_t *file; // null: the slot is free
    size_t fd_pos;
} luadb_fd_t;

typedef struct luadb_fs {
    uint16_t version;
    uint16_t filecount;
    luadb_fd_t fds[VEXO_LUADB_FD_MAX];
    luadb_file_t files[]; // filecount entries
} luadb_fs_t;

// Bytes that `info` divides into blocks; the start-up mounts set it.
extern size_t vexo_luadb_act_size;

extern const vexo_vfs_filesystem_t vfs_fs_luadb;

// Parses the image at address, bounded by the script area. The mounted state
// (system heap), or null for a bad image (logged under "luadb").
luadb_fs_t *vexo_luadb_mount(size_t address);
// The same over any area of area_len bytes.
luadb_fs_t *vexo_luadb_mount_area(const uint8_t *area, size_t area_len);

#ifdef __cplusplus
}
#endif
