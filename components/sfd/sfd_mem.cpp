// A flash device over a zbuff's memory (at least 16 KB): reads and writes
// copy what lies inside the buffer and return the count, erase fills with
// zeros.
#include <string.h>

#include "vexo_log.h"
#include "vexo_sfd.h"

#define VEXO_LOG_TAG "sfd"

namespace {

constexpr uint32_t kMinSize = 16384;

vexo_zbuff_t *prvBuf(sfd_drv_t *d) {
    if (d == nullptr || d->cfg.zbuff == nullptr) {
        VLOGE("userdata for sfd_mem must NOT NULL");
        return nullptr;
    }
    return d->cfg.zbuff;
}

// The part of [offset, offset + len) inside the buffer.
size_t prvClip(const vexo_zbuff_t *b, size_t offset, size_t len) {
    if (offset >= b->len) return 0;
    return len < b->len - offset ? len : b->len - offset;
}

int mem_initialize(sfd_drv_t *d) {
    vexo_zbuff_t *b = prvBuf(d);
    if (!b) return -1;
    if (b->len < kMinSize) {
        VLOGE("zbuff for sfd_mem is too small");
        return -1;
    }
    d->sector_count = b->len / SFD_PAGE;
    return 0;
}

int mem_status(sfd_drv_t *d) {
    return prvBuf(d) ? 0 : -1;
}

int mem_read(sfd_drv_t *d, char *buff, size_t offset, size_t len) {
    vexo_zbuff_t *b = prvBuf(d);
    if (!b) return -1;
    size_t n = prvClip(b, offset, len);
    if (n) memcpy(buff, b->addr + offset, n);
    return static_cast<int>(n);
}

int mem_write(sfd_drv_t *d, const char *buff, size_t offset, size_t len) {
    vexo_zbuff_t *b = prvBuf(d);
    if (!b) return -1;
    size_t n = prvClip(b, offset, len);
    if (n) memcpy(b->addr + offset, buff, n);
    return static_cast<int>(n);
}

int mem_erase(sfd_drv_t *d, size_t offset, size_t len) {
    vexo_zbuff_t *b = prvBuf(d);
    if (!b) return -1;
    size_t n = prvClip(b, offset, len);
    if (n) memset(b->addr + offset, 0, n);
    return 0;
}

int mem_ioctl(sfd_drv_t *d, size_t, void *) {
    return prvBuf(d) ? 0 : -1;
}

} // namespace

extern "C" const sdf_opts_t sfd_mem_opts = {mem_initialize, mem_status, mem_read,
                                            mem_write,      mem_erase,  mem_ioctl};
