// The virtual file system: up to 8 drivers registered by name, 8 mounts
// binding a driver instance to a path prefix, and 16 open files numbered 1 to
// 16 (0 is "no file"). Paths are matched against the mounts from the last
// mounted to the first, so the root (empty prefix) matches last.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_VFS_FILESYSTEM_MAX 8
#define VEXO_VFS_MOUNT_MAX 8
#define VEXO_VFS_FD_MAX 16

// A mount request; busname is driver-specific (an instance or a flash address).
typedef struct vexo_fs_conf {
    char *busname;
    uint8_t type;
    const char *filesystem;
    const char *mount_point;
} vexo_fs_conf_t;

typedef struct vexo_fs_info {
    char filesystem[8];
    uint8_t type;
    size_t total_block;
    size_t block_used;
    size_t block_size;
} vexo_fs_info_t;

#define VEXO_FS_DIRENT_FILE 0
#define VEXO_FS_DIRENT_DIR 1

typedef struct vexo_fs_dirent {
    uint8_t d_type;
    char d_name[255];
    size_t d_size; // filled in for files
} vexo_fs_dirent_t;

// File-system operations, in slot order; each takes the mount's instance first
// and may be null.
typedef struct vexo_vfs_opts {
    int (*remove)(void *ud, const char *path);
    int (*rename)(void *ud, const char *old_name, const char *new_name);
    size_t (*fsize)(void *ud, const char *path);
    int (*fexist)(void *ud, const char *path);
    int (*mkfs)(void *ud, vexo_fs_conf_t *conf);
    int (*mount)(void **ud, vexo_fs_conf_t *conf); // stores the instance in *ud
    int (*umount)(void *ud, vexo_fs_conf_t *conf);
    int (*info)(void *ud, const char *path, vexo_fs_info_t *info);
    int (*mkdir)(void *ud, const char *path);
    int (*rmdir)(void *ud, const char *path);
    int (*lsdir)(void *ud, const char *path, vexo_fs_dirent_t *ents, size_t offset, size_t len);
    int (*truncate)(void *ud, const char *path, size_t len);
} vexo_vfs_opts_t;

// File operations on a driver file handle (null: no file), in slot order.
typedef struct vexo_vfs_file_opts {
    void *(*fopen)(void *ud, const char *path, const char *mode);
    int (*getc)(void *ud, void *fp);
    int (*fseek)(void *ud, void *fp, long offset, int origin);
    long (*ftell)(void *ud, void *fp);
    int (*fclose)(void *ud, void *fp);
    int (*feof)(void *ud, void *fp);
    int (*ferror)(void *ud, void *fp);
    size_t (*fread)(void *ud, void *ptr, size_t size, size_t nmemb, void *fp);
    size_t (*fwrite)(void *ud, const void *ptr, size_t size, size_t nmemb, void *fp);
    void *(*mmap)(void *ud, void *fp); // the file's bytes in memory, or null
} vexo_vfs_file_opts_t;

typedef struct vexo_vfs_filesystem {
    char name[16];
    vexo_vfs_opts_t opts;
    vexo_vfs_file_opts_t fopts;
} vexo_vfs_filesystem_t;

typedef struct vexo_vfs_mount {
    const vexo_vfs_filesystem_t *fs;
    void *userdata;
    char prefix[16];
    int ok;
} vexo_vfs_mount_t;

typedef struct vexo_vfs_fd {
    void *fd;
    vexo_vfs_mount_t *fsMount;
} vexo_vfs_fd_t;

typedef struct vexo_vfs {
    const vexo_vfs_filesystem_t *fsList[VEXO_VFS_FILESYSTEM_MAX];
    vexo_vfs_mount_t mounted[VEXO_VFS_MOUNT_MAX];
    vexo_vfs_fd_t fds[VEXO_VFS_FD_MAX + 1]; // index 0 is never used
} vexo_vfs_t;

// A file compiled into the firmware (inline scripts); a null ptr ends a table.
typedef struct luadb_file {
    char name[32];
    size_t size;
    const uint8_t *ptr;
} luadb_file_t;

// The inline scripts, byte code built from vexo/lua at build time.
extern const luadb_file_t vexo_inline2_libs[];

extern const vexo_vfs_filesystem_t vfs_fs_inline;
extern const vexo_vfs_filesystem_t vfs_fs_ram;
// FAT volumes; registered by the fatfs library (busname: its FATFS object).
extern const vexo_vfs_filesystem_t vfs_fs_fatfs;

int vexo_vfs_init(void *params);
int vexo_vfs_reg(const vexo_vfs_filesystem_t *fs);
vexo_vfs_t *vexo_vfs_self(void);
// The start-up mounts.
int vexo_fs_init(void);

int vexo_fs_mount(vexo_fs_conf_t *conf);
// What a driver's umount returns for a volume that stays mounted (the root
// volume, the script image): vexo_fs_umount then reports 0 and changes
// nothing, its open files included.
#define VEXO_FS_UMOUNT_KEPT 1
// The driver's result (0 or VEXO_FS_UMOUNT_KEPT reported as 0), or -1 for no
// such mount. On 0 the files still open on it are closed and its slot freed;
// the root (empty prefix) always stays.
int vexo_fs_umount(vexo_fs_conf_t *conf);
// Takes the mount at exactly this prefix out of the table whatever its driver
// would do, closing its open files: for the runtime itself (a script image
// torn under its mount), never for scripts. 0, or -1 for no such mount.
int vexo_vfs_detach(const char *mount_point);
int vexo_fs_mkfs(vexo_fs_conf_t *conf);
int vexo_fs_info(const char *path, vexo_fs_info_t *info);

// Descriptors 1 to 16; 0 on failure.
int vexo_fs_fopen(const char *path, const char *mode);
int vexo_fs_fclose(int fd);
size_t vexo_fs_fread(void *ptr, size_t size, size_t nmemb, int fd);
size_t vexo_fs_fwrite(const void *ptr, size_t size, size_t nmemb, int fd);
int vexo_fs_fseek(int fd, long offset, int origin);
long vexo_fs_ftell(int fd);
int vexo_fs_getc(int fd);
int vexo_fs_feof(int fd);
int vexo_fs_ferror(int fd);
void *vexo_fs_mmap(int fd);
// One line, its line feed included, at most bufsize bytes, no terminator.
int vexo_fs_readline(char *buf, int bufsize, int fd);

int vexo_fs_remove(const char *path);
int vexo_fs_rename(const char *old_name, const char *new_name);
size_t vexo_fs_fsize(const char *path);
int vexo_fs_fexist(const char *path);
int vexo_fs_mkdir(const char *path);
int vexo_fs_rmdir(const char *path);
int vexo_fs_truncate(const char *path, size_t len);
int vexo_fs_lsdir(const char *path, vexo_fs_dirent_t *ents, size_t offset, size_t len);

#ifdef __cplusplus
}
#endif
