// Our flash file system on a serial flash: each mount is a volume of whole
// erase units from its own offset, whose block device turns the flash's
// failures into I/O errors; mounted into the VFS with the "lfs2" driver.
#include <string.h>

#include "sfud.h"
#include "vexo_fs.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_sfud_lfs2.h"

#define VEXO_LOG_TAG "sfud"

namespace {

struct Volume {
    flashfs_t fs;
    flashfs_config cfg;
    const sfud_flash *flash;
    uint32_t offset; // this mount's start in the flash
    uint8_t read_buffer[256];
    uint8_t prog_buffer[256];
    uint8_t lookahead_buffer[16];
};

const Volume *Vol(const flashfs_config *c) {
    return static_cast<const Volume *>(c->context);
}

uint32_t At(const flashfs_config *c, uint32_t block, uint32_t off) {
    return Vol(c)->offset + block * c->block_size + off;
}

int lfs_read(const flashfs_config *c, uint32_t block, uint32_t off, void *buffer, uint32_t size) {
    sfud_err e = sfud_read(Vol(c)->flash, At(c, block, off), size, static_cast<uint8_t *>(buffer));
    return e == SFUD_SUCCESS ? 0 : FLASHFS_ERR_IO;
}

int lfs_prog(const flashfs_config *c, uint32_t block, uint32_t off, const void *buffer, uint32_t size) {
    sfud_err e = sfud_write(Vol(c)->flash, At(c, block, off), size, static_cast<const uint8_t *>(buffer));
    return e == SFUD_SUCCESS ? 0 : FLASHFS_ERR_IO;
}

int lfs_erase(const flashfs_config *c, uint32_t block) {
    sfud_err e = sfud_erase(Vol(c)->flash, At(c, block, 0), c->block_size);
    return e == SFUD_SUCCESS ? 0 : FLASHFS_ERR_IO;
}

int lfs_sync(const flashfs_config *) {
    return 0;
}

} // namespace

extern "C" {

flashfs_t *vexo_sfud_lfs2_mount(const sfud_flash *flash, uint32_t offset, uint32_t maxsize) {
    if (!flash || !flash->init_ok) return nullptr;
    uint32_t gran = flash->chip.erase_gran, cap = flash->chip.capacity;
    // Whole erase units only: a unit shared with what lies before or after
    // the volume would be erased with it.
    if (gran == 0 || offset % gran != 0 || offset >= cap) return nullptr;
    uint32_t size = maxsize ? maxsize : cap - offset;
    if (size > cap - offset) return nullptr;
    uint32_t blocks = size / gran;
    auto *v = static_cast<Volume *>(vexo_heap_malloc(sizeof(Volume)));
    if (!v) return nullptr;
    memset(v, 0, sizeof *v);
    v->flash = flash;
    v->offset = offset;
    flashfs_config &c = v->cfg;
    c.context = v;
    c.read = lfs_read;
    c.prog = lfs_prog;
    c.erase = lfs_erase;
    c.sync = lfs_sync;
    c.read_size = sizeof v->read_buffer;
    c.prog_size = sizeof v->prog_buffer;
    c.block_size = gran;
    c.block_count = blocks;
    c.block_cycles = 200;
    c.cache_size = sizeof v->read_buffer;
    c.lookahead_size = sizeof v->lookahead_buffer;
    c.name_max = 63;
    c.read_buffer = v->read_buffer;
    c.prog_buffer = v->prog_buffer;
    c.lookahead_buffer = v->lookahead_buffer;
    int ret = flashfs_mount(&v->fs, &c);
    VLOGD("lfs_mount %d", ret);
    if (ret != 0) {
        ret = flashfs_format(&v->fs, &c);
        if (ret == 0) ret = flashfs_mount(&v->fs, &c);
        VLOGD("lfs_mount %d", ret);
    }
    if (ret != 0) {
        vexo_heap_free(v);
        return nullptr;
    }
    return &v->fs;
}

void vexo_sfud_lfs2_free(flashfs_t *fs) {
    if (!fs) return;
    flashfs_unmount(fs);
    vexo_heap_free(reinterpret_cast<Volume *>(fs)); // fs is the record's first member
}

const struct flashfs_config *vexo_sfud_lfs2_config(flashfs_t *fs) {
    return fs ? &reinterpret_cast<Volume *>(fs)->cfg : nullptr;
}

} // extern "C"
