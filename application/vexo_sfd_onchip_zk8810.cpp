// The flash device over the 64 KB of internal flash below the script image:
// reads from the mapped flash, programs and erases through the root volume's
// block device (and so under its flash lock). Nothing outside the area is
// reached.
#include <string.h>

#include "../vexo/vfs/vexo_vfs_lfs2.h"
#include "vexo_sfd.h"
#include "zk8810.h"

namespace {

constexpr uint32_t kAreaAddr = FLASH_SCRIPT_ADDR - SFD_ONCHIP_SIZE;
static_assert(kAreaAddr == FLASH_KV_ADDR, "the key-value area lies right below the script image");

uint32_t prvBase(const sfd_drv_t *d) {
    const auto *c = static_cast<const sfd_onchip_t *>(d->userdata);
    return c ? c->addr : kAreaAddr;
}

bool prvInside(size_t offset, size_t len) {
    return offset <= SFD_ONCHIP_SIZE && len <= SFD_ONCHIP_SIZE - offset;
}

// The root volume's block device, addressed from the area's start.
flashfs_config prvDevice(const sfd_drv_t *d, vexo_flash_region_t *region) {
    region->base = prvBase(d);
    flashfs_config c{};
    c.context = region;
    c.block_size = SFD_SECTOR;
    return c;
}

int onchip_initialize(sfd_drv_t *d) {
    if (d == nullptr) return -1;
    if (auto *c = static_cast<sfd_onchip_t *>(d->userdata)) c->addr = kAreaAddr;
    return 0;
}

int onchip_status(sfd_drv_t *) {
    return 0;
}

int onchip_read(sfd_drv_t *d, char *buff, size_t offset, size_t len) {
    if (!prvInside(offset, len)) return -1;
    memcpy(buff, reinterpret_cast<const void *>(static_cast<uintptr_t>(prvBase(d) + offset)), len);
    return 0;
}

int onchip_write(sfd_drv_t *d, const char *buff, size_t offset, size_t len) {
    if (!prvInside(offset, len)) return -1;
    if (len == 0) return 0;
    vexo_flash_region_t area;
    flashfs_config c = prvDevice(d, &area);
    return block_device_prog(&c, 0, static_cast<uint32_t>(offset), buff, static_cast<uint32_t>(len)) == 0
               ? 0
               : -1;
}

// Every 4 KB sector that [offset, offset + len) touches.
int onchip_erase(sfd_drv_t *d, size_t offset, size_t len) {
    if (!prvInside(offset, len) || offset >= SFD_ONCHIP_SIZE) return -1;
    vexo_flash_region_t area;
    flashfs_config c = prvDevice(d, &area);
    size_t end = offset + (len ? len : 1);
    for (size_t at = offset - offset % SFD_SECTOR; at < end; at += SFD_SECTOR)
        if (block_device_erase(&c, static_cast<uint32_t>(at / SFD_SECTOR)) != 0) return -1;
    return 0;
}

int onchip_ioctl(sfd_drv_t *, size_t, void *) {
    return 0;
}

} // namespace

extern "C" const sdf_opts_t sfd_onchip_opts = {onchip_initialize, onchip_status, onchip_read,
                                               onchip_write,      onchip_erase,  onchip_ioctl};
