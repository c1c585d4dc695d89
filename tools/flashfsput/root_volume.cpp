/*
 * Keeps a flash image in memory and runs the flashfs file system on it through four callbacks that
 * copy, clear bits or erase in that array. An image is loaded into a vector, changed by put or
 * remove, and reaches the disk only when save_image is called. The file operations mount the
 * volume on first use, and the destructor unmounts it, so the array must outlive the RootVolume.
 */
#include "root_volume.h"

#include <stdio.h>
#include <string.h>

namespace vx::flashfsimage {

bool load_image(const std::string &path, std::vector<uint8_t> *flash, std::string *error) {
    // Filling with 0xFF first means that a file that cannot be opened leaves an erased image and
    // still counts as success.
    flash->assign(kFlashSize, 0xFF);
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return true;
    size_t n = fread(flash->data(), 1, kFlashSize, f);
    // Reading one byte more tells a longer file from one of exactly the right size.
    bool longer = fgetc(f) != EOF;
    fclose(f);
    if (n != kFlashSize || longer) {
        *error = path + ": not a 4 MiB flash image";
        return false;
    }
    return true;
}

bool save_image(const std::string &path, const std::vector<uint8_t> &flash, std::string *error) {
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f != nullptr && fwrite(flash.data(), 1, flash.size(), f) == flash.size();
    // Buffered data may fail to reach the disk as late as fclose, so its result counts too.
    if (f != nullptr && fclose(f) != 0) ok = false;
    if (!ok) *error = path + ": cannot write the image";
    return ok;
}

RootVolume::RootVolume(uint8_t *region, uint32_t block_count) : volume_(region) {
    // The callbacks find the volume through this pointer, so the object must stay at one address;
    // copying is deleted.
    cfg_.context = this;
    cfg_.read = &RootVolume::read;
    cfg_.prog = &RootVolume::prog;
    cfg_.erase = &RootVolume::erase;
    cfg_.sync = &RootVolume::sync;
    cfg_.read_size = 256;
    cfg_.prog_size = 256;
    cfg_.cache_size = 256;
    cfg_.block_size = kBlockSize;
    cfg_.block_count = block_count;
    cfg_.lookahead_size = 16;
    cfg_.block_cycles = 200;
    cfg_.name_max = 63;
}

RootVolume::~RootVolume() {
    if (mounted_) flashfs_unmount(&fs_);
}

int RootVolume::mount_or_format() {
    if (mounted_) return 0;
    int r = flashfs_mount(&fs_, &cfg_);
    // Any mount error leads to a format, which discards what the volume held, and then to a second
    // mount.
    if (r != 0) {
        r = flashfs_format(&fs_, &cfg_);
        if (r == 0) r = flashfs_mount(&fs_, &cfg_);
    }
    mounted_ = r == 0;
    return r;
}

int RootVolume::put(const std::string &path, const std::string &data) {
    if (int r = mount_or_format(); r != 0) return r;
    flashfs_file_t file{};
    int r =
        flashfs_file_open(&fs_, &file, path.c_str(), FLASHFS_O_WRONLY | FLASHFS_O_CREAT | FLASHFS_O_TRUNC);
    if (r != 0) return r;
    int32_t n = flashfs_file_write(&fs_, &file, data.data(), static_cast<uint32_t>(data.size()));
    // The file is closed even after a failed write, whose error then takes precedence over that of
    // the close.
    int c = flashfs_file_close(&fs_, &file);
    if (n < 0) return n;
    if (static_cast<size_t>(n) != data.size()) return FLASHFS_ERR_NOSPC;
    return c;
}

int RootVolume::get(const std::string &path, std::string *data) {
    if (int r = mount_or_format(); r != 0) return r;
    flashfs_file_t file{};
    int r = flashfs_file_open(&fs_, &file, path.c_str(), FLASHFS_O_RDONLY);
    if (r != 0) return r;
    data->clear();
    char piece[4096];
    int32_t n;
    while ((n = flashfs_file_read(&fs_, &file, piece, sizeof piece)) > 0)
        data->append(piece, static_cast<size_t>(n));
    flashfs_file_close(&fs_, &file);
    // The loop ends with 0 at the end of the file or a negative error, which is passed on.
    return n < 0 ? n : 0;
}

int RootVolume::remove(const std::string &path) {
    if (int r = mount_or_format(); r != 0) return r;
    return flashfs_remove(&fs_, path.c_str());
}

int RootVolume::read(const flashfs_config *c, uint32_t block, uint32_t off, void *buffer, uint32_t size) {
    auto *v = static_cast<const RootVolume *>(c->context);
    memcpy(buffer, v->volume_ + static_cast<size_t>(block) * kBlockSize + off, size);
    return 0;
}

// Programming 0x3C over 0xF0 leaves 0x30, so a block needs an erase before it can take arbitrary
// new data.
int RootVolume::prog(const flashfs_config *c, uint32_t block, uint32_t off, const void *buffer,
                     uint32_t size) {
    auto *v = static_cast<const RootVolume *>(c->context);
    // NOR: programming only clears bits.
    uint8_t *to = v->volume_ + static_cast<size_t>(block) * kBlockSize + off;
    const auto *from = static_cast<const uint8_t *>(buffer);
    for (uint32_t i = 0; i < size; i++)
        to[i] &= from[i];
    return 0;
}

int RootVolume::erase(const flashfs_config *c, uint32_t block) {
    auto *v = static_cast<const RootVolume *>(c->context);
    memset(v->volume_ + static_cast<size_t>(block) * kBlockSize, 0xFF, kBlockSize);
    return 0;
}

// The callbacks change the array directly, so there is nothing to flush.
int RootVolume::sync(const flashfs_config *) {
    return 0;
}

} // namespace vx::flashfsimage
