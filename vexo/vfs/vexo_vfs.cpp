// The virtual file system core: driver, mount and descriptor tables and the
// vexo_fs_* functions that resolve a path or a descriptor and call the driver.
// Several tasks open files (the script task, the storage task), so the tables
// are guarded by one board mutex, held for the whole operation.
#include <stdio.h>
#include <string.h>

#include "vexo_fs.h"
#include "vexo_vfs_port.h"

// Turns calls on paths and numbered descriptors into calls through a driver's function table. A
// path call picks a mounted slot by prefix, strips that prefix and passes the rest to the driver
// with the slot's userdata. vexo_fs_fopen pairs the driver's handle with its slot in the
// descriptor table, and the later descriptor calls go through that pair. vexo_vfs_init has to run
// first because it clears the tables, and a driver has to be registered before vexo_fs_mount can
// find it by name. The helper functions take no lock themselves and rely on their exported caller
// holding it.
#define LOG_TAG "vfs"

namespace {

vexo_vfs_t vfs;
void *vfs_mutex;

// Holds the mutex for one scope, so every early return releases it. While the mutex is still null,
// as before vexo_vfs_init, both halves do nothing.
class VfsLock {
  public:
    VfsLock() {
        if (vfs_mutex != nullptr) vexo_mutex_lock(vfs_mutex);
    }
    ~VfsLock() {
        if (vfs_mutex != nullptr) vexo_mutex_unlock(vfs_mutex);
    }
    // A copy would unlock the mutex a second time when it is destroyed.
    VfsLock(const VfsLock &) = delete;
    VfsLock &operator=(const VfsLock &) = delete;
};

// Names are compared exactly, and with two drivers of the same name the one registered first is
// found.
const vexo_vfs_filesystem_t *find_fs(const char *name) {
    for (const vexo_vfs_filesystem_t *fs : vfs.fsList) {
        if (fs != nullptr && strcmp(fs->name, name) == 0) return fs;
    }
    return nullptr;
}

void set_prefix(vexo_vfs_mount_t *m, const char *prefix) {
    // Clearing the array and copying at most one byte less than its size keeps the prefix
    // terminated; a longer prefix is cut.
    memset(m->prefix, 0, sizeof(m->prefix));
    strncpy(m->prefix, prefix, sizeof(m->prefix) - 1);
}

// The latest mount whose prefix starts the path; the empty prefix matches all.
vexo_vfs_mount_t *getmount(const char *path) {
    // Slot order decides, not prefix length. With "" in slot 0 and "/lua/" in slot 1, "/lua/a.lua"
    // matches slot 1 and "/a.lua" falls through to slot 0. Scanning upwards would let the empty
    // prefix in slot 0 take every path.
    for (int i = VEXO_VFS_MOUNT_MAX - 1; i >= 0; i--) {
        vexo_vfs_mount_t *m = &vfs.mounted[i];
        if (m->ok && m->fs != nullptr && strncmp(m->prefix, path, strlen(m->prefix)) == 0) return m;
    }
    vexo_log_log(VFS_LOG_WARN, LOG_TAG, "not mount point match %s", path);
    return nullptr;
}

// Valid only for a path that getmount matched to this mount, since it skips the prefix length
// without comparing.
const char *strip(const vexo_vfs_mount_t *m, const char *path) {
    return path + strlen(m->prefix);
}

// Marks a descriptor whose mount went away under it: the number stays taken
// until its owner closes it, so a stale holder can never reach a file opened
// later under the same number.
vexo_vfs_mount_t unmounted_under_fd{};

// A descriptor in use, or null; an unused one in range is logged.
vexo_vfs_fd_t *get_fd(int fd) {
    // Descriptors start at 1 because vexo_fs_fopen returns 0 for failure. This test must precede
    // the table access, as fd comes straight from the caller.
    if (fd < 1 || fd > VEXO_VFS_FD_MAX) return nullptr;
    vexo_vfs_fd_t *f = &vfs.fds[fd];
    // The marker is only compared by address. Its fs is null, so handing this entry out would make
    // callers go through a null driver.
    if (f->fsMount == &unmounted_under_fd) return nullptr;
    if (f->fsMount == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "vfs.fds[%d] is nil", fd);
        return nullptr;
    }
    return f;
}

// The first mounted slot with exactly this prefix whose driver has the operation.
vexo_vfs_mount_t *find_exact(const char *mount_point, bool (*has_op)(const vexo_vfs_filesystem_t *)) {
    for (vexo_vfs_mount_t &m : vfs.mounted) {
        if (m.ok && m.fs != nullptr && strcmp(m.prefix, mount_point) == 0 && has_op(m.fs)) return &m;
    }
    return nullptr;
}

// Closes the files still open on the mount and frees its slot.
void drop_mount(vexo_vfs_mount_t *m) {
    // The driver's close needs the slot's fs and userdata, so the slot is cleared only after this
    // loop.
    for (int fd = 1; fd <= VEXO_VFS_FD_MAX; fd++) {
        vexo_vfs_fd_t &f = vfs.fds[fd];
        if (f.fsMount != m) continue;
        if (m->fs->fopts.fclose != nullptr) m->fs->fopts.fclose(m->userdata, f.fd);
        f = vexo_vfs_fd_t{nullptr, &unmounted_under_fd};
    }
    *m = vexo_vfs_mount_t{};
}

// Lets vexo_fs_lsdir look up sizes while it already holds the lock. A result of 0 can mean an
// empty file, no matching mount or a driver without fsize.
size_t fsize_locked(const char *path) {
    vexo_vfs_mount_t *m = getmount(path);
    if (m == nullptr || m->fs->opts.fsize == nullptr) return 0;
    return m->fs->opts.fsize(m->userdata, strip(m, path));
}

} // namespace

extern "C" {

int vexo_vfs_init(void *) {
    // The mutex is created once and kept by a repeated init, while the tables start over without
    // any driver being told.
    if (vfs_mutex == nullptr) vfs_mutex = vexo_mutex_create();
    VfsLock lock;
    memset(&vfs, 0, sizeof(vfs));
    vfs.fsList[0] = &vfs_fs_inline;
    return 0;
}

// Gives out the live tables, not a copy, so a change made through the pointer takes effect at
// once.
vexo_vfs_t *vexo_vfs_self(void) {
    return &vfs;
}

int vexo_vfs_reg(const vexo_vfs_filesystem_t *fs) {
    VfsLock lock;
    // Entries are added in order and never taken out singly, so a driver already present is met
    // before the first empty slot. Registering it again therefore returns 0 without using a second
    // slot.
    for (const vexo_vfs_filesystem_t *&slot : vfs.fsList) {
        if (slot == fs) return 0;
        if (slot == nullptr) {
            slot = fs;
            return 0;
        }
    }
    vexo_log_log(VFS_LOG_ERROR, LOG_TAG, "too many filesystem !!!");
    return -1;
}

int vexo_fs_mount(vexo_fs_conf_t *conf) {
    if (conf == nullptr || conf->filesystem == nullptr || conf->mount_point == nullptr) return -1;
    VfsLock lock;
    const vexo_vfs_filesystem_t *fs = find_fs(conf->filesystem);
    if (fs == nullptr) {
        vexo_log_log(VFS_LOG_ERROR, LOG_TAG, "no such filesystem %s", conf->filesystem);
        return -1;
    }
    for (int i = 0; i < VEXO_VFS_MOUNT_MAX; i++) {
        vexo_vfs_mount_t *m = &vfs.mounted[i];
        // A slot counts as free by its null fs, which is why fs is set only after the driver
        // accepted the mount.
        if (m->fs != nullptr) continue;
        if (fs->opts.mount != nullptr) {
            int ret = fs->opts.mount(&m->userdata, conf);
            if (ret != 0) {
                vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "mount error ret %d", ret);
                // The driver may have written userdata before it failed; resetting it leaves the
                // slot as clean as it was for the next attempt.
                m->userdata = nullptr;
                return ret;
            }
        }
        m->fs = fs;
        m->ok = 1;
        set_prefix(m, conf->mount_point);
        // The first mount brings the inline scripts along at "/lua/"; a slot 1
        // still in use after an unmount of slot 0 is left as it is.
        if (i == 0 && vfs.mounted[1].fs == nullptr) {
            // Because slot 1 is filled here, the next mount request normally lands in slot 2.
            vfs.mounted[1].fs = &vfs_fs_inline;
            vfs.mounted[1].userdata = nullptr;
            vfs.mounted[1].ok = 1;
            set_prefix(&vfs.mounted[1], "/lua/");
        }
        return 0;
    }
    vexo_log_log(VFS_LOG_ERROR, LOG_TAG, "too many filesystem mounted!!");
    return -2;
}

// Once the driver agrees, closes the files still open on the mount and frees
// its slot, so no path or descriptor reaches the instance afterwards; the
// descriptors stay taken (and dead) until their owners close them. A volume
// its driver keeps, and the root, stay as they are: a script cannot pull the
// file system it runs from out from under itself.
int vexo_fs_umount(vexo_fs_conf_t *conf) {
    VfsLock lock;
    // Only mounts whose driver has umount are considered, so a driver without it gives the same -1
    // as an unknown mount point.
    vexo_vfs_mount_t *m = find_exact(
        conf->mount_point, [](const vexo_vfs_filesystem_t *fs) { return fs->opts.umount != nullptr; });
    if (m == nullptr) {
        vexo_log_log(VFS_LOG_ERROR, LOG_TAG, "no such mount point %s", conf->mount_point);
        return -1;
    }
    // The driver is asked before anything is closed. If it returns an error, the slot and its open
    // descriptors stay usable and the caller gets that code.
    int ret = m->fs->opts.umount(m->userdata, conf);
    if (ret == VEXO_FS_UMOUNT_KEPT || (ret == 0 && m->prefix[0] == '\0')) return 0;
    if (ret == 0) drop_mount(m);
    return ret;
}

// Unlike vexo_fs_umount, this does not ask the driver and makes no exception for the root: the
// predicate accepts any driver, and the slot goes at once along with its open files.
int vexo_vfs_detach(const char *mount_point) {
    VfsLock lock;
    vexo_vfs_mount_t *m = find_exact(mount_point, [](const vexo_vfs_filesystem_t *) { return true; });
    if (m == nullptr) return -1;
    drop_mount(m);
    return 0;
}

int vexo_fs_mkfs(vexo_fs_conf_t *conf) {
    VfsLock lock;
    // Formatting needs the exact mount point; a path below it is not resolved to its mount as in
    // the other calls.
    vexo_vfs_mount_t *m = find_exact(
        conf->mount_point, [](const vexo_vfs_filesystem_t *fs) { return fs->opts.mkfs != nullptr; });
    if (m == nullptr) {
        vexo_log_log(VFS_LOG_ERROR, LOG_TAG, "no such mount point %s", conf->mount_point);
        return -1;
    }
    return m->fs->opts.mkfs(m->userdata, conf);
}

int vexo_fs_info(const char *path, vexo_fs_info_t *info) {
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(path);
    if (m == nullptr || m->fs->opts.info == nullptr) {
        vexo_log_log(VFS_LOG_ERROR, LOG_TAG, "no such mount point %s", path);
        return -1;
    }
    return m->fs->opts.info(m->userdata, strip(m, path), info);
}

int vexo_fs_fopen(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr) return 0;
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(path);
    if (m == nullptr || m->fs->fopts.fopen == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "fopen %s %s NOT matched mount", path, mode);
        return 0;
    }
    // The driver opens the file before a descriptor is looked for, so a missing file never uses up
    // a number.
    void *fp = m->fs->fopts.fopen(m->userdata, strip(m, path), mode);
    if (fp == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "fopen %s %s not found", path, mode);
        return 0;
    }
    for (int fd = 1; fd <= VEXO_VFS_FD_MAX; fd++) {
        // A dead descriptor holds the marker, not null, so its number is passed over here.
        if (vfs.fds[fd].fsMount == nullptr) {
            vfs.fds[fd].fd = fp;
            vfs.fds[fd].fsMount = m;
            return fd;
        }
    }
    // With no number left, the driver's handle would have no owner, so it is closed again before
    // failing.
    if (m->fs->fopts.fclose != nullptr) m->fs->fopts.fclose(m->userdata, fp);
    vexo_log_log(VFS_LOG_ERROR, LOG_TAG, "fopen %s %s too many open file!!!", path, mode);
    vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "fopen %s %s not found", path, mode);
    return 0;
}

int vexo_fs_fclose(int fd) {
    VfsLock lock;
    // drop_mount has already closed the driver's handle, so only the number is given back. This
    // must come before get_fd, which returns null for a dead descriptor and would leave it taken
    // for good.
    if (fd >= 1 && fd <= VEXO_VFS_FD_MAX && vfs.fds[fd].fsMount == &unmounted_under_fd) {
        vfs.fds[fd] = vexo_vfs_fd_t{};
        return 0;
    }
    vexo_vfs_fd_t *f = get_fd(fd);
    if (f == nullptr) return 0;
    vexo_vfs_mount_t *m = f->fsMount;
    // The descriptor is freed whatever the driver returns; the lfs2 driver, for one, releases its
    // record even when its close fails.
    int ret = m->fs->fopts.fclose != nullptr ? m->fs->fopts.fclose(m->userdata, f->fd) : 0;
    *f = vexo_vfs_fd_t{};
    return ret;
}

// The drivers ram, fatfs and lfs2 return bytes, not elements as stdio does: 3 elements of 4 bytes
// with 10 bytes left in the file give 10.
size_t vexo_fs_fread(void *ptr, size_t size, size_t nmemb, int fd) {
    VfsLock lock;
    vexo_vfs_fd_t *f = get_fd(fd);
    if (f == nullptr || f->fsMount->fs->fopts.fread == nullptr) return 0;
    return f->fsMount->fs->fopts.fread(f->fsMount->userdata, ptr, size, nmemb, f->fd);
}

// Counts bytes like vexo_fs_fread, so compare the result with size * nmemb.
size_t vexo_fs_fwrite(const void *ptr, size_t size, size_t nmemb, int fd) {
    VfsLock lock;
    vexo_vfs_fd_t *f = get_fd(fd);
    if (f == nullptr || f->fsMount->fs->fopts.fwrite == nullptr) return 0;
    return f->fsMount->fs->fopts.fwrite(f->fsMount->userdata, ptr, size, nmemb, f->fd);
}

// The origin goes to the driver unchanged, and drivers differ: at SEEK_END ram adds the offset
// while fatfs ignores it.
int vexo_fs_fseek(int fd, long offset, int origin) {
    VfsLock lock;
    vexo_vfs_fd_t *f = get_fd(fd);
    if (f == nullptr || f->fsMount->fs->fopts.fseek == nullptr) return -1;
    return f->fsMount->fs->fopts.fseek(f->fsMount->userdata, f->fd, offset, origin);
}

// 0 is also the answer for an unusable descriptor, so it does not prove that the file is at its
// start.
long vexo_fs_ftell(int fd) {
    VfsLock lock;
    vexo_vfs_fd_t *f = get_fd(fd);
    if (f == nullptr || f->fsMount->fs->fopts.ftell == nullptr) return 0;
    return f->fsMount->fs->fopts.ftell(f->fsMount->userdata, f->fd);
}

namespace {
// Split from vexo_fs_getc so that vexo_fs_readline can fetch many characters under one lock.
int getc_locked(int fd) {
    vexo_vfs_fd_t *f = get_fd(fd);
    if (f == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "FILE* stream is invaild!!!");
        return -1;
    }
    if (f->fsMount->fs->fopts.getc == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "miss getc");
        return -1;
    }
    return f->fsMount->fs->fopts.getc(f->fsMount->userdata, f->fd);
}
} // namespace

int vexo_fs_getc(int fd) {
    VfsLock lock;
    return getc_locked(fd);
}

int vexo_fs_feof(int fd) {
    VfsLock lock;
    vexo_vfs_fd_t *f = get_fd(fd);
    // An unusable descriptor counts as being at the end, which stops a loop that reads until end
    // of file.
    if (f == nullptr || f->fsMount->fs->fopts.feof == nullptr) return 1;
    return f->fsMount->fs->fopts.feof(f->fsMount->userdata, f->fd);
}

int vexo_fs_ferror(int fd) {
    VfsLock lock;
    vexo_vfs_fd_t *f = get_fd(fd);
    if (f == nullptr || f->fsMount->fs->fopts.ferror == nullptr) return 0;
    return f->fsMount->fs->fopts.ferror(f->fsMount->userdata, f->fd);
}

// Null means the file cannot be mapped, as with ram, fatfs and lfs2, so callers need to be able to
// read it instead.
void *vexo_fs_mmap(int fd) {
    VfsLock lock;
    vexo_vfs_fd_t *f = get_fd(fd);
    if (f == nullptr || f->fsMount->fs->fopts.mmap == nullptr) return nullptr;
    return f->fsMount->fs->fopts.mmap(f->fsMount->userdata, f->fd);
}

int vexo_fs_readline(char *buf, int bufsize, int fd) {
    if (buf == nullptr || bufsize <= 0) return 0;
    VfsLock lock;
    int n = 0;
    // Stops at a newline, which is kept, at the end of the file or when the buffer is full. No
    // terminator is added: "ab\n" returns 3, and a full buffer has no room for one. 0 means that
    // nothing was read.
    while (n < bufsize) {
        int c = getc_locked(fd);
        if (c < 0) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return n;
}

int vexo_fs_remove(const char *path) {
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(path);
    if (m == nullptr || m->fs->opts.remove == nullptr) return -1;
    return m->fs->opts.remove(m->userdata, strip(m, path));
}

int vexo_fs_rename(const char *old_name, const char *new_name) {
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(old_name);
    // Both names must resolve to the same slot, since one driver call cannot move a file between
    // mounts. The null test comes first so that an unmatched old name ends the check.
    if (m == nullptr || m != getmount(new_name) || m->fs->opts.rename == nullptr) return -1;
    return m->fs->opts.rename(m->userdata, strip(m, old_name), strip(m, new_name));
}

size_t vexo_fs_fsize(const char *path) {
    VfsLock lock;
    return fsize_locked(path);
}

int vexo_fs_fexist(const char *path) {
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(path);
    if (m == nullptr || m->fs->opts.fexist == nullptr) return 0;
    return m->fs->opts.fexist(m->userdata, strip(m, path));
}

// A driver without directories, such as ram with its null mkdir, is answered with 0 here, as is a
// path with no mount.
int vexo_fs_mkdir(const char *path) {
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(path);
    if (m == nullptr || m->fs->opts.mkdir == nullptr) return 0;
    return m->fs->opts.mkdir(m->userdata, strip(m, path));
}

int vexo_fs_rmdir(const char *path) {
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(path);
    if (m == nullptr || m->fs->opts.rmdir == nullptr) return 0;
    return m->fs->opts.rmdir(m->userdata, strip(m, path));
}

int vexo_fs_truncate(const char *path, size_t len) {
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(path);
    // fatfs has no truncate, so files on it always give -1.
    if (m == nullptr || m->fs->opts.truncate == nullptr) return -1;
    return m->fs->opts.truncate(m->userdata, strip(m, path), len);
}

int vexo_fs_lsdir(const char *path, vexo_fs_dirent_t *ents, size_t offset, size_t len) {
    if (len == 0) return 0;
    VfsLock lock;
    vexo_vfs_mount_t *m = getmount(path);
    if (m == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "no such mount");
        return 0;
    }
    if (m->fs->opts.lsdir == nullptr) {
        vexo_log_log(VFS_LOG_DEBUG, LOG_TAG, "such mount not support lsdir");
        return 0;
    }
    int count = m->fs->opts.lsdir(m->userdata, strip(m, path), ents, offset, len);
    // Drivers fill in type and name only; sizes are looked up here, one call per file, and
    // directories keep what the driver left.
    for (int i = 0; i < count; i++) {
        if (ents[i].d_type != VEXO_FS_DIRENT_FILE) continue;
        char full[256];
        // Path and name are joined with nothing in between, so the path has to end in "/": "/ram/"
        // and "a.txt" give "/ram/a.txt". A result that does not fit the buffer gets size 0 instead
        // of a lookup under a cut name.
        int n = snprintf(full, sizeof(full), "%s%s", path, ents[i].d_name);
        ents[i].d_size = n >= 0 && n < static_cast<int>(sizeof(full)) ? fsize_locked(full) : 0;
    }
    return count;
}

} // extern "C"
