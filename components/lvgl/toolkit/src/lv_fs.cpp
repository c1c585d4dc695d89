// The file-system layer: drivers registered by drive letter, files opened
// through the driver the path's first character names.
#include <string.h>

#include "lv_internal.h"

namespace {
// Holds pointers to drivers, not copies, so a registered driver struct must not go out of scope.
lv_ll_t drv_ll;
bool ready;
// Sets the list up on first use, so drivers can be registered without an earlier init call. The
// list must be reached through here.
lv_ll_t *drivers() {
    if (!ready) {
        _lv_ll_init(&drv_ll, sizeof(lv_fs_drv_t *));
        ready = true;
    }
    return &drv_ll;
}
} // namespace

extern "C" void lv_fs_drv_init(lv_fs_drv_t *drv) {
    LV_NULL_RETURN(drv);
    memset(drv, 0, sizeof *drv);
}

extern "C" void lv_fs_drv_register(lv_fs_drv_t *drv) {
    LV_NULL_RETURN(drv);
    // New drivers go to the head, where lv_fs_get_drv starts looking, so the latest one registered
    // for a letter wins.
    auto **slot = static_cast<lv_fs_drv_t **>(_lv_ll_ins_head(drivers()));
    if (slot) *slot = drv; // the caller keeps the driver alive
}

extern "C" lv_fs_drv_t *lv_fs_get_drv(char letter) {
    void *i;
    _LV_LL_READ(*drivers(), i) {
        lv_fs_drv_t *d = *static_cast<lv_fs_drv_t **>(i);
        if (d->letter == letter) return d;
    }
    return nullptr;
}

extern "C" bool lv_fs_is_ready(char letter) {
    lv_fs_drv_t *d = lv_fs_get_drv(letter);
    // A driver without a ready_cb counts as ready.
    return d && (!d->ready_cb || d->ready_cb(d));
}

// Turns "S:/fonts/a.bin" into "fonts/a.bin". The path must not be empty, since the first character
// is skipped unseen.
extern "C" const char *lv_fs_get_real_path(const char *path) {
    path++; // the drive letter
    while (*path == ':' || *path == '\\' || *path == '/')
        path++;
    return path;
}

extern "C" lv_fs_res_t lv_fs_open(lv_fs_file_t *f, const char *path, lv_fs_mode_t mode) {
    LV_NULL_RETURN(f, LV_FS_RES_INV_PARAM);
    // drv stays null until the open has succeeded, and the other file calls test it, so a file
    // that failed to open is refused by them.
    f->drv = nullptr;
    f->file_d = nullptr;
    if (!path || !path[0]) return LV_FS_RES_INV_PARAM;
    lv_fs_drv_t *d = lv_fs_get_drv(path[0]);
    if (!d) return LV_FS_RES_NOT_EX;
    if (d->ready_cb && !d->ready_cb(d)) return LV_FS_RES_HW_ERR;
    if (!d->open_cb) return LV_FS_RES_NOT_IMP;
    // The driver's own state for this file, zeroed and file_size bytes long; a driver that needs
    // none still gets one byte, so null can only mean out of memory.
    f->file_d = lv_mem_alloc(d->file_size ? d->file_size : 1);
    if (!f->file_d) return LV_FS_RES_OUT_OF_MEM;
    memset(f->file_d, 0, d->file_size ? d->file_size : 1);
    lv_fs_res_t r = d->open_cb(d, f->file_d, lv_fs_get_real_path(path), mode);
    if (r != LV_FS_RES_OK) {
        // A failed open_cb is not followed by close_cb; only the block allocated here is released.
        lv_mem_free(f->file_d);
        f->file_d = nullptr;
        return r;
    }
    f->drv = d;
    return LV_FS_RES_OK;
}

// Frees the state whatever close_cb returns, so a failed close cannot be retried: a second call
// gets INV_PARAM.
extern "C" lv_fs_res_t lv_fs_close(lv_fs_file_t *f) {
    if (!f || !f->drv) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t r = f->drv->close_cb ? f->drv->close_cb(f->drv, f->file_d) : (lv_fs_res_t)LV_FS_RES_NOT_IMP;
    lv_mem_free(f->file_d);
    f->file_d = nullptr;
    f->drv = nullptr;
    return r;
}

extern "C" lv_fs_res_t lv_fs_read(lv_fs_file_t *f, void *buf, uint32_t btr, uint32_t *br) {
    // Zeroed before the checks, so the caller sees 0 bytes on the early error returns too.
    if (br) *br = 0;
    if (!f || !f->drv || !buf) return LV_FS_RES_INV_PARAM;
    if (!f->drv->read_cb) return LV_FS_RES_NOT_IMP;
    // The driver is always given a place for the count, even when the caller passes null for br.
    uint32_t tmp = 0;
    lv_fs_res_t r = f->drv->read_cb(f->drv, f->file_d, buf, btr, &tmp);
    if (br) *br = tmp;
    return r;
}

// Follows the same steps as lv_fs_read, with the count cleared first and bw optional.
extern "C" lv_fs_res_t lv_fs_write(lv_fs_file_t *f, const void *buf, uint32_t btw, uint32_t *bw) {
    if (bw) *bw = 0;
    if (!f || !f->drv || !buf) return LV_FS_RES_INV_PARAM;
    if (!f->drv->write_cb) return LV_FS_RES_NOT_IMP;
    uint32_t tmp = 0;
    lv_fs_res_t r = f->drv->write_cb(f->drv, f->file_d, buf, btw, &tmp);
    if (bw) *bw = tmp;
    return r;
}

extern "C" lv_fs_res_t lv_fs_seek(lv_fs_file_t *f, uint32_t pos) {
    if (!f || !f->drv) return LV_FS_RES_INV_PARAM;
    return f->drv->seek_cb ? f->drv->seek_cb(f->drv, f->file_d, pos) : (lv_fs_res_t)LV_FS_RES_NOT_IMP;
}

extern "C" lv_fs_res_t lv_fs_tell(lv_fs_file_t *f, uint32_t *pos) {
    if (!f || !f->drv || !pos) return LV_FS_RES_INV_PARAM;
    return f->drv->tell_cb ? f->drv->tell_cb(f->drv, f->file_d, pos) : (lv_fs_res_t)LV_FS_RES_NOT_IMP;
}

extern "C" lv_fs_res_t lv_fs_size(lv_fs_file_t *f, uint32_t *size) {
    if (!f || !f->drv || !size) return LV_FS_RES_INV_PARAM;
    return f->drv->size_cb ? f->drv->size_cb(f->drv, f->file_d, size) : (lv_fs_res_t)LV_FS_RES_NOT_IMP;
}

// Needs no open file: the driver is found by the path's letter and gets the path without its
// prefix.
extern "C" lv_fs_res_t lv_fs_remove(const char *path) {
    if (!path || !path[0]) return LV_FS_RES_INV_PARAM;
    lv_fs_drv_t *d = lv_fs_get_drv(path[0]);
    if (!d) return LV_FS_RES_NOT_EX;
    return d->remove_cb ? d->remove_cb(d, lv_fs_get_real_path(path)) : (lv_fs_res_t)LV_FS_RES_NOT_IMP;
}
