// A power-cut-safe, wear-levelling file system for NOR flash: copy-on-write
// data blocks and a metadata snapshot committed as a whole, found again at
// mount by its sequence number (on-flash format: components/flashfs/README.md).
// The block device is a configuration, so each volume (root, key-value store,
// SPI flash) brings its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Negative results, the platform's file-system error numbers.
enum flashfs_error {
    FLASHFS_ERR_OK = 0,
    FLASHFS_ERR_IO = -5,
    FLASHFS_ERR_CORRUPT = -84,
    FLASHFS_ERR_NOENT = -2,
    FLASHFS_ERR_EXIST = -17,
    FLASHFS_ERR_NOTDIR = -20,
    FLASHFS_ERR_ISDIR = -21,
    FLASHFS_ERR_NOTEMPTY = -39,
    FLASHFS_ERR_BADF = -9,
    FLASHFS_ERR_FBIG = -27,
    FLASHFS_ERR_INVAL = -22,
    FLASHFS_ERR_NOSPC = -28,
    FLASHFS_ERR_NOMEM = -12,
    FLASHFS_ERR_NAMETOOLONG = -36,
};

enum flashfs_open_flags {
    FLASHFS_O_RDONLY = 1,
    FLASHFS_O_WRONLY = 2,
    FLASHFS_O_RDWR = 3,
    FLASHFS_O_CREAT = 0x0100,
    FLASHFS_O_EXCL = 0x0200,
    FLASHFS_O_TRUNC = 0x0400,
    FLASHFS_O_APPEND = 0x0800,
};

enum flashfs_whence { FLASHFS_SEEK_SET = 0, FLASHFS_SEEK_CUR = 1, FLASHFS_SEEK_END = 2 };

enum flashfs_type { FLASHFS_TYPE_REG = 1, FLASHFS_TYPE_DIR = 2 };

struct flashfs_config;

// The block device and its geometry. read/prog/erase return 0 or a negative
// error (FLASHFS_ERR_IO on a device failure). Programs are whole multiples of
// prog_size at prog_size-aligned offsets of an erased block; reads are
// multiples of read_size.
struct flashfs_config {
    void *context;
    int (*read)(const struct flashfs_config *c, uint32_t block, uint32_t off, void *buffer, uint32_t size);
    int (*prog)(const struct flashfs_config *c, uint32_t block, uint32_t off, const void *buffer,
                uint32_t size);
    int (*erase)(const struct flashfs_config *c, uint32_t block);
    int (*sync)(const struct flashfs_config *c);
    // Optional: every call on the volume runs between lock and unlock.
    int (*lock)(const struct flashfs_config *c);
    int (*unlock)(const struct flashfs_config *c);
    uint32_t read_size;
    uint32_t prog_size;
    uint32_t block_size;
    uint32_t block_count;
    uint32_t cache_size;
    uint32_t lookahead_size; // bytes of the free-block bitmap looked at per scan
    int32_t block_cycles;    // kept for the platform's settings; levelling is dynamic
    uint32_t name_max;       // 0: 255
    // Optional static buffers: a read buffer of read_size bytes, a program
    // buffer of prog_size bytes and a lookahead bitmap of lookahead_size bytes.
    void *read_buffer;
    void *prog_buffer;
    void *lookahead_buffer;
};

struct flashfs_volume;
struct flashfs_open;

// A volume: its configuration and, once mounted, its in-memory state.
typedef struct flashfs {
    const struct flashfs_config *cfg;
    struct flashfs_volume *vol;
} flashfs_t;

typedef struct flashfs_file {
    struct flashfs_open *h;
} flashfs_file_t;

typedef struct flashfs_dir {
    uint32_t id;    // the directory listed
    uint32_t index; // next position: 0 ".", 1 "..", then the entries
} flashfs_dir_t;

struct flashfs_info {
    uint8_t type;
    uint32_t size;
    char name[256];
};

int flashfs_format(flashfs_t *fs, const struct flashfs_config *cfg);
int flashfs_mount(flashfs_t *fs, const struct flashfs_config *cfg);
int flashfs_unmount(flashfs_t *fs);

int flashfs_remove(flashfs_t *fs, const char *path);
int flashfs_rename(flashfs_t *fs, const char *oldpath, const char *newpath);
int flashfs_stat(flashfs_t *fs, const char *path, struct flashfs_info *info);
int flashfs_mkdir(flashfs_t *fs, const char *path);

int flashfs_file_open(flashfs_t *fs, flashfs_file_t *file, const char *path, int flags);
// Commits what was written (as flashfs_file_sync) and closes the file either
// way; a commit that cannot be stored (FLASHFS_ERR_NOSPC) is reported and
// the file keeps its last committed content. After a write the volume
// refused, sync and close report that error and commit nothing: an update
// is stored whole or not at all.
int flashfs_file_close(flashfs_t *fs, flashfs_file_t *file);
int flashfs_file_sync(flashfs_t *fs, flashfs_file_t *file);
int32_t flashfs_file_read(flashfs_t *fs, flashfs_file_t *file, void *buffer, uint32_t size);
// Bytes taken, fewer when the volume fills (an error code when none): a
// block is only changed when a free block is left to store it in.
int32_t flashfs_file_write(flashfs_t *fs, flashfs_file_t *file, const void *buffer, uint32_t size);
int32_t flashfs_file_seek(flashfs_t *fs, flashfs_file_t *file, int32_t off, int whence);
int32_t flashfs_file_tell(flashfs_t *fs, flashfs_file_t *file);
int32_t flashfs_file_size(flashfs_t *fs, flashfs_file_t *file);
int flashfs_file_truncate(flashfs_t *fs, flashfs_file_t *file, uint32_t size);

int flashfs_dir_open(flashfs_t *fs, flashfs_dir_t *dir, const char *path);
// 1 with an entry, 0 at the end, or a negative error.
int flashfs_dir_read(flashfs_t *fs, flashfs_dir_t *dir, struct flashfs_info *info);
int flashfs_dir_close(flashfs_t *fs, flashfs_dir_t *dir);

// Blocks in use (data and metadata), or a negative error.
int32_t flashfs_fs_size(flashfs_t *fs);

#ifdef __cplusplus
}
#endif
