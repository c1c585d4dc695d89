// The "fatfs" driver: the VFS calls on the FAT volume of drive 0. An open
// file is a heap record holding the FAT file object; the VFS handle is its
// address. Open modes keep their stdio meaning: "r+" reads and writes from
// the start of an existing file, "w+" and "a+" also read, and "a" writes
// always go to the end.
#include <string.h>

#include "ff.h"
#include "vexo_fs.h"
#include "vexo_mem.h"
#include "vexo_vfs_port.h"

namespace {

// Maps the VFS function table onto the FatFs library, translating stdio modes into open flags and
// FatFs results into the values the VFS core expects. Paths carry no drive number and userdata is
// ignored, so everything goes to the default drive, which has to be registered with FatFs
// beforehand. fatfs_fopen allocates the record that the other file calls receive as fp, and
// fatfs_fclose frees it. Some path calls return the raw FatFs code, where 0 is success and errors
// are positive, while others reduce an error to -1.
constexpr const char *kTag = "fatfs";
constexpr size_t kNameMax = 253;

// The append flag is kept here because FA_OPEN_APPEND only sets the position at open time, while
// fatfs_fwrite needs to know on every write.
struct fatfs_file_t {
    FIL fil;
    bool append;
};

FIL *fil(void *fp) {
    return &static_cast<fatfs_file_t *>(fp)->fil;
}

// The FAT open flags of a stdio mode; 0 for a mode that is not one.
BYTE open_flags(const char *mode, bool *append) {
    if (mode == nullptr) return 0;
    // Only the first letter and a "+" anywhere count, so "b" has no effect: "a+b" gives append,
    // write and read. Each accepted mode sets at least FA_READ or FA_WRITE, so 0 is free to mean a
    // bad one.
    bool plus = strchr(mode, '+') != nullptr;
    *append = mode[0] == 'a';
    switch (mode[0]) {
    case 'r':
        return plus ? FA_READ | FA_WRITE : FA_READ;
    case 'w':
        return FA_CREATE_ALWAYS | FA_WRITE | (plus ? FA_READ : 0);
    case 'a':
        return FA_OPEN_APPEND | FA_WRITE | (plus ? FA_READ : 0);
    default:
        return 0;
    }
}

// Cuts a UTF-8 name to at most max bytes without splitting a character.
size_t cut_utf8(const char *s, size_t max) {
    size_t n = strlen(s);
    if (n <= max) return n;
    n = max;
    // s[n] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the cut lies
    // inside a character and moves back to its lead byte, which is dropped too. With max 253 and a
    // three-byte character at 252 to 254, the result is 252.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        n--;
    return n;
}

int fatfs_remove(void *, const char *path) {
    // f_unlink also deletes an empty directory, so this is not limited to files.
    return f_unlink(path);
}

int fatfs_rename(void *, const char *old_name, const char *new_name) {
    // Leading slashes are dropped from both names, so "//a.txt" becomes "a.txt". f_rename refuses
    // a new name that is already taken, whereas the ram driver replaces that file.
    while (*old_name == '/')
        old_name++;
    while (*new_name == '/')
        new_name++;
    return f_rename(old_name, new_name);
}

size_t fatfs_fsize(void *, const char *path) {
    FILINFO info;
    // 0 covers a missing file as well as an empty one; fatfs_fexist tells them apart.
    return f_stat(path, &info) == FR_OK ? info.fsize : 0;
}

int fatfs_fexist(void *, const char *path) {
    FILINFO info;
    // FatFs has no directory entry for the root itself, so f_stat fails on it and the root counts
    // as not existing.
    return f_stat(path, &info) == FR_OK;
}

int fatfs_mkfs(void *, vexo_fs_conf_t *) {
    // f_mkfs needs a work buffer of at least one sector; it comes from the heap to spare the
    // task's stack.
    BYTE *work = static_cast<BYTE *>(vexo_heap_malloc(FF_MAX_SS));
    if (work == nullptr) return FR_NOT_ENOUGH_CORE;
    // FM_ANY lets FatFs choose the FAT type, and the zeros select its defaults for the rest of the
    // layout.
    MKFS_PARM parm{FM_ANY, 0, 0, 0, 0};
    FRESULT re = f_mkfs("/", &parm, work, FF_MAX_SS);
    vexo_heap_free(work);
    vexo_log_log(VFS_LOG_DEBUG, kTag, "format ret %d", re);
    return re;
}

// Only stores the bus name; f_mount is not called here.
int fatfs_mount(void **ud, vexo_fs_conf_t *conf) {
    *ud = conf->busname;
    return 0;
}

// The volume stays registered: letting it go is the fatfs library's job.
int fatfs_umount(void *, vexo_fs_conf_t *) {
    // Returning 0 and not VEXO_FS_UMOUNT_KEPT lets vexo_fs_umount close the open files and free
    // the slot, except for the root.
    return 0;
}

int fatfs_info(void *, const char *path, vexo_fs_info_t *info) {
    memset(info, 0, sizeof *info);
    strcpy(info->filesystem, "fatfs");
    info->type = 0;
    info->block_size = 512;
    DWORD fre = 0;
    FATFS *fs = nullptr;
    FRESULT re = f_getfree(path, &fre, &fs);
    if (re != FR_OK) return re;
    // csize is sectors per cluster, and n_fatent includes two reserved entries that are not
    // clusters. With csize 8, n_fatent 1002 and 600 free clusters, the total is 8 * 1000 = 8000
    // blocks and 8 * 400 = 3200 are used.
    info->total_block = static_cast<size_t>(fs->csize) * (fs->n_fatent - 2);
    info->block_used = static_cast<size_t>(fs->csize) * (fs->n_fatent - fre - 2);
    return 0;
}

int fatfs_mkdir(void *, const char *path) {
    // A directory that already exists is an error in f_mkdir too, so it returns -1.
    FRESULT re = f_mkdir(path);
    if (re == FR_OK) return 0;
    vexo_log_log(VFS_LOG_DEBUG, kTag, "mkdir ret %d", re);
    return -1;
}

// Only directories: a file of that name stays.
int fatfs_rmdir(void *, const char *path) {
    FILINFO info;
    FRESULT re = f_stat(path, &info);
    // f_unlink would delete a plain file as well, so the type is checked first. Each step runs
    // only while re is FR_OK, and f_unlink itself refuses a directory that is not empty.
    if (re == FR_OK && !(info.fattrib & AM_DIR)) re = FR_NO_PATH;
    if (re == FR_OK) re = f_unlink(path);
    if (re == FR_OK) return 0;
    vexo_log_log(VFS_LOG_DEBUG, kTag, "rmdir ret %d", re);
    return -1;
}

int fatfs_lsdir(void *, const char *path, vexo_fs_dirent_t *ents, size_t offset, size_t len) {
    DIR dir;
    FRESULT re = f_opendir(&dir, path);
    if (re != FR_OK) {
        vexo_log_log(VFS_LOG_DEBUG, kTag, "opendir %s %d", path, re);
        return 0;
    }
    // On the script task's stack: 800 bytes.
    FILINFO info;
    // FatFs cannot jump to an entry, so the earlier ones are read and discarded. An empty name
    // marks the end of the directory; an offset at or past it yields 0 entries.
    for (size_t i = 0; i < offset; i++) {
        re = f_readdir(&dir, &info);
        if (re != FR_OK || info.fname[0] == 0) {
            f_closedir(&dir);
            return 0;
        }
    }
    int count = 0;
    while (static_cast<size_t>(count) < len) {
        re = f_readdir(&dir, &info);
        if (re != FR_OK || info.fname[0] == 0) break;
        vexo_fs_dirent_t &e = ents[count++];
        memset(&e, 0, sizeof e);
        e.d_type = (info.fattrib & AM_DIR) ? VEXO_FS_DIRENT_DIR : VEXO_FS_DIRENT_FILE;
        // The copy brings no terminator; the zeroed entry supplies it.
        memcpy(e.d_name, info.fname, cut_utf8(info.fname, kNameMax));
    }
    f_closedir(&dir);
    return count;
}

void *fatfs_fopen(void *, const char *path, const char *mode) {
    bool append = false;
    // Checked before allocating, so a bad mode has nothing to release.
    BYTE flags = open_flags(mode, &append);
    if (flags == 0) {
        vexo_log_log(VFS_LOG_DEBUG, kTag, "f_open %s %d", path, FR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *f = static_cast<fatfs_file_t *>(vexo_heap_malloc(sizeof(fatfs_file_t)));
    if (f == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, kTag, "f_open %s %d", path, FR_NOT_ENOUGH_CORE);
        return nullptr;
    }
    FRESULT re = f_open(&f->fil, path, flags);
    if (re != FR_OK) {
        vexo_log_log(VFS_LOG_DEBUG, kTag, "f_open %s %d", path, re);
        vexo_heap_free(f);
        return nullptr;
    }
    f->append = append;
    return f;
}

int fatfs_getc(void *, void *fp) {
    BYTE c = 0;
    UINT n = 0;
    // The byte is returned as 0 to 255, so a 0xFF in the file stays distinct from -1 for the end
    // or an error.
    return f_read(fil(fp), &c, 1, &n) == FR_OK && n == 1 ? c : -1;
}

// Origin 0 sets the position, 1 adds to it, 2 goes to the end (the offset is
// not added); 0, or -1 when refused.
int fatfs_fseek(void *, void *fp, long offset, int origin) {
    FIL *f = fil(fp);
    long long target;
    switch (origin) {
    case 0:
        target = offset;
        break;
    case 1:
        // 64-bit arithmetic keeps position plus offset from overflowing a 32-bit long. From
        // position 100, an offset of -150 gives -50, which is refused below.
        target = static_cast<long long>(f_tell(f)) + offset;
        break;
    case 2:
        target = f_size(f);
        break;
    default:
        return 0;
    }
    if (target < 0 || target > 0xFFFFFFFFll) return -1;
    // On a file open for writing, f_lseek past the end enlarges the file; on a read-only one it
    // stops at the end.
    return f_lseek(f, static_cast<FSIZE_t>(target)) == FR_OK ? 0 : -1;
}

long fatfs_ftell(void *, void *fp) {
    return static_cast<long>(f_tell(fil(fp)));
}

int fatfs_fclose(void *, void *fp) {
    // f_close writes back cached data and uses the object inside the record, so it has to come
    // before the free.
    f_close(fil(fp));
    vexo_heap_free(fp);
    return 0;
}

int fatfs_feof(void *, void *fp) {
    // True as soon as the position reaches the end, without a failed read first as in stdio.
    return f_eof(fil(fp));
}

int fatfs_ferror(void *, void *fp) {
    return f_error(fil(fp));
}

bool transfer_len(size_t size, size_t nmemb, UINT *out) {
    // Dividing tests the product without overflowing. For size 4 the limit is 0x3FFFFFFF elements;
    // 0x40000000 would wrap to 0 in 32 bits. A size of 0 skips the division and gives length 0.
    if (size != 0 && nmemb > 0xFFFFFFFFu / size) return false;
    *out = static_cast<UINT>(size * nmemb);
    return true;
}

size_t fatfs_fread(void *, void *ptr, size_t size, size_t nmemb, void *fp) {
    UINT n = 0, got = 0;
    if (!transfer_len(size, nmemb, &n)) return 0;
    return f_read(fil(fp), ptr, n, &got) == FR_OK ? got : 0;
}

size_t fatfs_fwrite(void *, const void *ptr, size_t size, size_t nmemb, void *fp) {
    UINT n = 0, put = 0;
    if (!transfer_len(size, nmemb, &n)) return 0;
    FIL *f = fil(fp);
    // Moves to the end before every write, because a seek or read on an "a+" file may have left
    // the position elsewhere.
    if (static_cast<fatfs_file_t *>(fp)->append && f_lseek(f, f_size(f)) != FR_OK) return 0;
    // A full volume is not an error to f_write: it returns FR_OK with a smaller count, which is
    // passed on.
    return f_write(f, ptr, n, &put) == FR_OK ? put : 0;
}

} // namespace

// The null truncate makes vexo_fs_truncate return -1 for this driver.
extern "C" const vexo_vfs_filesystem_t vfs_fs_fatfs = {
    "fatfs",
    {
        .remove = fatfs_remove,
        .rename = fatfs_rename,
        .fsize = fatfs_fsize,
        .fexist = fatfs_fexist,
        .mkfs = fatfs_mkfs,
        .mount = fatfs_mount,
        .umount = fatfs_umount,
        .info = fatfs_info,
        .mkdir = fatfs_mkdir,
        .rmdir = fatfs_rmdir,
        .lsdir = fatfs_lsdir,
        .truncate = nullptr,
    },
    {
        .fopen = fatfs_fopen,
        .getc = fatfs_getc,
        .fseek = fatfs_fseek,
        .ftell = fatfs_ftell,
        .fclose = fatfs_fclose,
        .feof = fatfs_feof,
        .ferror = fatfs_ferror,
        .fread = fatfs_fread,
        .fwrite = fatfs_fwrite,
        .mmap = nullptr,
    },
};
