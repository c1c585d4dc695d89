// The root volume of a 4 MiB board flash image (128 blocks of 4 KiB at
// offset 0x380000) on the host, through the firmware's own file system with
// the firmware's settings, so what is written here mounts on the board.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "flashfs.h"

namespace vx::flashfsimage {

constexpr size_t kFlashSize = 4 * 1024 * 1024;
constexpr size_t kRootOffset = 0x380000;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kBlockCount = 128;

// A whole flash image file: a missing file reads as erased flash (0xFF).
// False with a reason for a file of another size or an I/O error.
bool load_image(const std::string &path, std::vector<uint8_t> *flash, std::string *error);
bool save_image(const std::string &path, const std::vector<uint8_t> &flash, std::string *error);

// The volume over flash (kFlashSize bytes, not owned, kept by the caller),
// or over a region of block_count blocks of its own (tests). Results are the
// file system's error numbers (0 or negative).
class RootVolume {
  public:
    explicit RootVolume(uint8_t *flash) : RootVolume(flash + kRootOffset, kBlockCount) {}
    RootVolume(uint8_t *region, uint32_t block_count);
    ~RootVolume();
    RootVolume(const RootVolume &) = delete;
    RootVolume &operator=(const RootVolume &) = delete;

    // Mounts, formatting first when there is no volume (as the board's first
    // start does).
    int mount_or_format();
    int put(const std::string &path, const std::string &data);
    // -2 (FLASHFS_ERR_NOENT) when missing.
    int get(const std::string &path, std::string *data);
    int remove(const std::string &path);
    // The mounted volume, for a caller that serves it further.
    flashfs_t *fs() { return &fs_; }

  private:
    static int read(const flashfs_config *c, uint32_t block, uint32_t off, void *buffer, uint32_t size);
    static int prog(const flashfs_config *c, uint32_t block, uint32_t off, const void *buffer, uint32_t size);
    static int erase(const flashfs_config *c, uint32_t block);
    static int sync(const flashfs_config *c);

    uint8_t *volume_;
    flashfs_config cfg_{};
    flashfs_t fs_{};
    bool mounted_ = false;
};

} // namespace vx::flashfsimage
