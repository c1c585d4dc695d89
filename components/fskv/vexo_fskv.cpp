// The key-value store's storage side over the key-value volume. A key is
// replaced as our flash file system replaces any file: the new record is
// committed at close, and a write the volume refused commits nothing.
#include <string.h>

#include "vexo_fskv.h"
#include "vexo_log.h"
#include "vexo_sfd.h"

#define VEXO_LOG_TAG "fskv_sfd"

namespace {

flashfs_t *Fs() {
    return sfd_lfs ? &sfd_lfs->lfs : nullptr;
}

bool prvExists(flashfs_t *fs, const char *key) {
    flashfs_info info;
    return flashfs_stat(fs, key, &info) == 0;
}

} // namespace

extern "C" {

int vexo_fskv_set(const char *key, const char *data, size_t len) {
    flashfs_t *fs = Fs();
    if (!fs) return -1;
    bool existed = prvExists(fs, key);
    flashfs_file_t f;
    if (flashfs_file_open(fs, &f, key, FLASHFS_O_WRONLY | FLASHFS_O_CREAT | FLASHFS_O_TRUNC) != 0) return -1;
    int32_t n = flashfs_file_write(fs, &f, data, static_cast<uint32_t>(len));
    int closed = flashfs_file_close(fs, &f);
    int result = n < 0 ? n : closed != 0 ? closed : n;
    // A key that did not exist must not stay behind empty.
    if (result != static_cast<int>(len) && !existed) flashfs_remove(fs, key);
    return result;
}

int vexo_fskv_get(const char *key, char *data, size_t len) {
    flashfs_t *fs = Fs();
    if (!fs) return 0;
    flashfs_file_t f;
    if (flashfs_file_open(fs, &f, key, FLASHFS_O_RDONLY) != 0) return 0;
    int32_t n = flashfs_file_read(fs, &f, data, static_cast<uint32_t>(len));
    flashfs_file_close(fs, &f);
    return n > 0 ? n : 0;
}

int vexo_fskv_size(const char *key, char *buff) {
    flashfs_t *fs = Fs();
    if (!fs) return 0;
    flashfs_info info;
    if (flashfs_stat(fs, key, &info) != 0 || info.type != FLASHFS_TYPE_REG) return 0;
    int size = static_cast<int>(info.size);
    if (size >= 2 && size <= 255 && vexo_fskv_get(key, buff, static_cast<size_t>(size)) != size) return -2;
    return size;
}

int vexo_fskv_del(const char *key) {
    if (flashfs_t *fs = Fs()) flashfs_remove(fs, key);
    return 0;
}

int vexo_fskv_clear(void) {
    if (!sfd_lfs) return -1;
    flashfs_unmount(&sfd_lfs->lfs);
    int ret = flashfs_format(&sfd_lfs->lfs, &sfd_lfs->cfg);
    if (ret != 0) {
        VLOGE("fskv clear ret %d", ret);
    }
    int again = flashfs_mount(&sfd_lfs->lfs, &sfd_lfs->cfg);
    if (again != 0) {
        VLOGE("fskv reinit ret %d", again);
        return again;
    }
    return ret;
}

int vexo_fskv_stat(size_t *using_sz, size_t *total, size_t *kv_count) {
    flashfs_t *fs = Fs();
    if (!fs) return -1;
    int32_t blocks = flashfs_fs_size(fs);
    *using_sz = blocks > 0 ? static_cast<size_t>(blocks) * sfd_lfs->cfg.block_size : 0;
    *total = VEXO_FSKV_TOTAL;
    *kv_count = 0;
    flashfs_dir_t d;
    int ret = flashfs_dir_open(fs, &d, "/");
    if (ret != 0) {
        VLOGW("lfs_dir_open ret %d", ret);
        return 0;
    }
    flashfs_info info;
    while (flashfs_dir_read(fs, &d, &info) == 1)
        if (info.type == FLASHFS_TYPE_REG) (*kv_count)++;
    flashfs_dir_close(fs, &d);
    return 0;
}

int vexo_fskv_next(char *buff, size_t index) {
    flashfs_t *fs = Fs();
    if (!fs) return -1;
    flashfs_dir_t d;
    if (flashfs_dir_open(fs, &d, "/") != 0) return -1;
    // Past the entries for the directory itself and its parent.
    d.index = static_cast<uint32_t>(index + 2);
    flashfs_info info;
    int r = flashfs_dir_read(fs, &d, &info);
    flashfs_dir_close(fs, &d);
    if (r != 1) return -3;
    size_t n = strnlen(info.name, 63); // names are at most 63 bytes on this volume
    memcpy(buff, info.name, n);
    buff[n] = '\0';
    return 0;
}

} // extern "C"
