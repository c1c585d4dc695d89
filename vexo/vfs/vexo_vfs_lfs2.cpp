// The "lfs2" driver: the VFS calls on a flash file-system volume, the mount
// request's busname. Each open file is a heap record holding the file
// system's handle; the VFS handle is its address. The volume serialises its
// own calls (its configuration's lock), so the script task and the storage
// task can share it.
#include "vexo_vfs_lfs2.h"

#include <errno.h>
#include <string.h>

#include "vexo_mem.h"
#include "vexo_vfs_port.h"

namespace {

// Maps the VFS function table onto the flashfs calls, with the volume passed along as userdata in
// each call. The driver neither brings up nor shuts down the volume at mount and unmount; only
// lfs2_mkfs remounts it, after formatting. lfs2_fopen allocates the record that the other file
// calls receive as fp, and lfs2_fclose frees it. Calls that only need a file briefly, such as the
// size lookup, open a handle on the stack and close it before returning. Failed writes and closes
// leave their reason in errno.
constexpr const char *kTag = "vfs.lfs2";
// Longest directory path without its terminator; buffers for it are one byte larger.
constexpr size_t kDirMax = 63;

flashfs_t *vol(void *ud) {
    return static_cast<flashfs_t *>(ud);
}
flashfs_file_t *file(void *fp) {
    return static_cast<flashfs_file_t *>(fp);
}

// One set of open flags with the spellings that select it; unused places in modes are null.
struct ModeFlags {
    const char *modes[5];
    int flags;
};

// A mode has to match a spelling in full. Unlike in the fatfs driver, "r+" creates a missing file
// here.
constexpr ModeFlags kModes[] = {
    {{"r", "rb"}, FLASHFS_O_RDONLY},
    {{"r+", "r+b", "rb+"}, FLASHFS_O_RDWR | FLASHFS_O_CREAT},
    {{"w", "wb", "w+", "w+b", "wb+"}, FLASHFS_O_RDWR | FLASHFS_O_CREAT | FLASHFS_O_TRUNC},
    {{"a", "ab", "a+", "a+b", "ab+"}, FLASHFS_O_WRONLY | FLASHFS_O_CREAT | FLASHFS_O_APPEND},
};

int mode_flags(const char *mode) {
    for (const ModeFlags &m : kModes)
        for (const char *name : m.modes)
            if (name && mode && strcmp(name, mode) == 0) return m.flags;
    vexo_log_log(VFS_LOG_WARN, kTag, "bad file open mode %s, fallback to 'r'", mode ? mode : "(null)");
    // The fallback can neither create nor change a file, so a mistyped mode does no damage to
    // stored data.
    return FLASHFS_O_RDONLY;
}

// A directory path of 1 to 63 characters once one trailing "/" is dropped.
bool dir_path(const char *path, char out[kDirMax + 1]) {
    size_t n = path ? strlen(path) : 0;
    // Only one slash is dropped: "logs/" becomes "logs", while "/" becomes empty and is refused
    // below.
    if (n > 0 && path[n - 1] == '/') n--;
    if (n == 0) {
        vexo_log_log(VFS_LOG_ERROR, kTag, "dir too short!! %s", path ? path : "");
        return false;
    }
    if (n > kDirMax) {
        vexo_log_log(VFS_LOG_ERROR, kTag, "dir too long!! %s", path);
        return false;
    }
    memcpy(out, path, n);
    out[n] = '\0';
    return true;
}

int lfs2_remove(void *ud, const char *path) {
    return flashfs_remove(vol(ud), path);
}

int lfs2_rename(void *ud, const char *old_name, const char *new_name) {
    return flashfs_rename(vol(ud), old_name, new_name);
}

size_t lfs2_fsize(void *ud, const char *path) {
    flashfs_file_t f;
    // The size is read from an open handle, so a file that cannot be opened gives 0, just like an
    // empty one.
    if (flashfs_file_open(vol(ud), &f, path, FLASHFS_O_RDONLY) != 0) return 0;
    int32_t size = flashfs_file_size(vol(ud), &f);
    flashfs_file_close(vol(ud), &f);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

int lfs2_fexist(void *ud, const char *path) {
    flashfs_file_t f;
    // Existing means that the path can be opened for reading.
    if (flashfs_file_open(vol(ud), &f, path, FLASHFS_O_RDONLY) != 0) return 0;
    flashfs_file_close(vol(ud), &f);
    return 1;
}

int lfs2_mkfs(void *ud, vexo_fs_conf_t *) {
    flashfs_t *fs = vol(ud);
    if (fs == nullptr || fs->cfg == nullptr) return -1;
    // The configuration is fetched once, up front, and serves both the format and the mount after
    // it.
    const flashfs_config *cfg = fs->cfg;
    // A non-null vol is taken as mounted, and the volume is unmounted before its blocks are
    // rewritten.
    if (fs->vol != nullptr) flashfs_unmount(fs);
    int ret = flashfs_format(fs, cfg);
    if (ret != 0) return ret;
    // Mounting again makes the volume usable for the calls that follow. If the format failed, this
    // is not reached and the volume stays unmounted.
    return flashfs_mount(fs, cfg);
}

// busname is used as the flashfs_t itself, not as a name, so it must point to a volume that
// outlives the mount.
int lfs2_mount(void **ud, vexo_fs_conf_t *conf) {
    *ud = conf->busname;
    return 0;
}

// The volume stays mounted.
int lfs2_umount(void *, vexo_fs_conf_t *) {
    vexo_log_log(VFS_LOG_ERROR, kTag, "not support yet : umount");
    // This value makes vexo_fs_umount report success but keep the slot and its open descriptors.
    return VEXO_FS_UMOUNT_KEPT;
}

int lfs2_info(void *ud, const char *, vexo_fs_info_t *info) {
    flashfs_t *fs = vol(ud);
    // Filled before the volume is checked, so a failed call still leaves a defined record with
    // zero counts.
    memset(info, 0, sizeof *info);
    strcpy(info->filesystem, "lfs");
    info->type = 0;
    if (fs == nullptr || fs->cfg == nullptr) return -1;
    int32_t used = flashfs_fs_size(fs);
    info->total_block = fs->cfg->block_count;
    // A negative result is an error code and is shown as 0 blocks, so it does not turn into a huge
    // unsigned count.
    info->block_used = used > 0 ? static_cast<size_t>(used) : 0;
    info->block_size = fs->cfg->block_size;
    return 0;
}

int lfs2_mkdir(void *ud, const char *path) {
    char dir[kDirMax + 1];
    if (!dir_path(path, dir)) return -1;
    return flashfs_mkdir(vol(ud), dir) == 0 ? 0 : -1;
}

// Only directories: a file of that name stays.
int lfs2_rmdir(void *ud, const char *path) {
    char dir[kDirMax + 1];
    if (!dir_path(path, dir)) return -1;
    flashfs_info st;
    // flashfs_remove serves files too, as lfs2_remove shows, so the type has to be checked before
    // it is called.
    if (flashfs_stat(vol(ud), dir, &st) != 0 || st.type != FLASHFS_TYPE_DIR) return -1;
    return flashfs_remove(vol(ud), dir) == 0 ? 0 : -1;
}

int lfs2_lsdir(void *ud, const char *path, vexo_fs_dirent_t *ents, size_t offset, size_t len) {
    flashfs_dir_t d;
    if (flashfs_dir_open(vol(ud), &d, (path == nullptr || path[0] == '\0') ? "/" : path) != 0) return 0;
    flashfs_info info;
    size_t seen = 0;
    int count = 0;
    // The count is tested first, so no entry is read that would not fit in ents.
    while (static_cast<size_t>(count) < len && flashfs_dir_read(vol(ud), &d, &info) == 1) {
        if (strcmp(info.name, ".") == 0 || strcmp(info.name, "..") == 0) continue;
        // The dot entries are skipped before this count, so offset refers to real entries only.
        // With ".", "..", a, b, c, d and offset 2, len 2, the result is c and d.
        if (seen++ < offset) continue;
        vexo_fs_dirent_t &e = ents[count++];
        memset(&e, 0, sizeof e);
        e.d_type = info.type == FLASHFS_TYPE_DIR ? VEXO_FS_DIRENT_DIR : VEXO_FS_DIRENT_FILE;
        // Copies at most one byte less than the field, so the zero from the memset ends the name.
        memcpy(e.d_name, info.name, strnlen(info.name, sizeof e.d_name - 1));
    }
    flashfs_dir_close(vol(ud), &d);
    return count;
}

// Keeps the bytes below len (and creates a missing file, as an open for
// writing does).
int lfs2_truncate(void *ud, const char *path, size_t len) {
    // Lengths above the signed 32-bit range are refused before the cast below could shorten them.
    if (len > 0x7FFFFFFF) return FLASHFS_ERR_FBIG;
    flashfs_file_t f;
    int ret = flashfs_file_open(vol(ud), &f, path, FLASHFS_O_RDWR | FLASHFS_O_CREAT);
    if (ret != 0) return ret;
    ret = flashfs_file_truncate(vol(ud), &f, static_cast<uint32_t>(len));
    // Closed even after a failed truncate, because the handle lives on this stack frame. The
    // truncate error takes precedence over one from the close.
    int closed = flashfs_file_close(vol(ud), &f);
    return ret != 0 ? ret : closed;
}

void *lfs2_fopen(void *ud, const char *path, const char *mode) {
    int flags = mode_flags(mode);
    // The handle has to outlive this call, so it goes on the heap and belongs to the VFS until
    // lfs2_fclose.
    auto *f = static_cast<flashfs_file_t *>(vexo_heap_malloc(sizeof(flashfs_file_t)));
    if (f == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, kTag, "out of memory when open file %s", path);
        return nullptr;
    }
    if (flashfs_file_open(vol(ud), f, path, flags) != 0) {
        vexo_heap_free(f);
        return nullptr;
    }
    return f;
}

int lfs2_getc(void *ud, void *fp) {
    uint8_t c = 0;
    return flashfs_file_read(vol(ud), file(fp), &c, 1) == 1 ? c : -1;
}

int lfs2_fseek(void *ud, void *fp, long offset, int origin) {
    // The range test comes before the cast, since a 64-bit long could otherwise lose its upper
    // bits. Origins 0 to 2 are passed on unchanged.
    if (origin < 0 || origin > 2 || offset < INT32_MIN || offset > INT32_MAX) return -1;
    return flashfs_file_seek(vol(ud), file(fp), static_cast<int32_t>(offset), origin) < 0 ? -1 : 0;
}

long lfs2_ftell(void *ud, void *fp) {
    int32_t pos = flashfs_file_tell(vol(ud), file(fp));
    return pos < 0 ? -1 : pos;
}

// Sets errno from a volume's error code (the negated errno value).
int volume_error(int err) {
    // A result of -28 sets errno to 28 and returns -28. A value that is not negative carries no
    // reason, so it becomes EIO; lfs2_fwrite relies on this when a write stores 0 bytes.
    errno = err < 0 ? -err : EIO;
    return err < 0 ? err : -EIO;
}

// Commits the file: a commit the volume cannot store is reported (the file
// keeps what its last commit stored), never dropped.
int lfs2_fclose(void *ud, void *fp) {
    int err = flashfs_file_close(vol(ud), file(fp));
    // The record is freed even when the commit failed, so fp is dead after this call either way
    // and closing cannot be retried.
    vexo_heap_free(fp);
    return err == 0 ? 0 : volume_error(err);
}

int lfs2_feof(void *ud, void *fp) {
    // Compares positions, so it is true right after the last byte is read, and at once for an
    // empty file.
    return flashfs_file_tell(vol(ud), file(fp)) >= flashfs_file_size(vol(ud), file(fp));
}

int lfs2_ferror(void *, void *) {
    // No error state is kept per file: a failed write shows in the short count of lfs2_fwrite, a
    // failed commit in lfs2_fclose.
    return 0;
}

// size * nmemb bytes as one transfer; more than the file system takes at once
// is refused.
bool transfer_len(size_t size, size_t nmemb, uint32_t *out) {
    // The limit is the largest int32_t because the read and write calls return their counts in
    // that type. For size 2, 0x3FFFFFFF elements pass and 0x40000000 are refused.
    if (size != 0 && nmemb > 0x7FFFFFFF / size) return false;
    *out = static_cast<uint32_t>(size * nmemb);
    return true;
}

size_t lfs2_fread(void *ud, void *ptr, size_t size, size_t nmemb, void *fp) {
    uint32_t n = 0;
    if (!transfer_len(size, nmemb, &n)) return 0;
    int32_t got = flashfs_file_read(vol(ud), file(fp), ptr, n);
    // A negative result is an error code; it becomes 0, the same as the end of the file.
    return got > 0 ? static_cast<size_t>(got) : 0;
}

// A short count means the volume refused the rest; errno says why.
size_t lfs2_fwrite(void *ud, const void *ptr, size_t size, size_t nmemb, void *fp) {
    uint32_t n = 0;
    if (!transfer_len(size, nmemb, &n)) return 0;
    uint32_t done = 0;
    // The volume may accept only part of the data, so the rest is offered again from where it
    // stopped. If 60 of 100 bytes go through and the next call returns -28, the result is 60 with
    // errno 28.
    while (done < n) {
        int32_t put =
            flashfs_file_write(vol(ud), file(fp), static_cast<const uint8_t *>(ptr) + done, n - done);
        // 0 has to end the loop as well, or a volume that accepts nothing would keep it running
        // forever.
        if (put <= 0) {
            volume_error(put);
            break;
        }
        done += static_cast<uint32_t>(put);
    }
    return done;
}

} // namespace

// The null mmap makes vexo_fs_mmap return null for files on this driver.
extern "C" const vexo_vfs_filesystem_t vfs_fs_lfs2 = {
    "lfs2",
    {
        .remove = lfs2_remove,
        .rename = lfs2_rename,
        .fsize = lfs2_fsize,
        .fexist = lfs2_fexist,
        .mkfs = lfs2_mkfs,
        .mount = lfs2_mount,
        .umount = lfs2_umount,
        .info = lfs2_info,
        .mkdir = lfs2_mkdir,
        .rmdir = lfs2_rmdir,
        .lsdir = lfs2_lsdir,
        .truncate = lfs2_truncate,
    },
    {
        .fopen = lfs2_fopen,
        .getc = lfs2_getc,
        .fseek = lfs2_fseek,
        .ftell = lfs2_ftell,
        .fclose = lfs2_fclose,
        .feof = lfs2_feof,
        .ferror = lfs2_ferror,
        .fread = lfs2_fread,
        .fwrite = lfs2_fwrite,
        .mmap = nullptr,
    },
};
