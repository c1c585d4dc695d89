// A device's backing file mapped shared, so what the device stores persists
// and other tools (dd, mtools, fsck.fat) read and write the same bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vx::sim {

class ImageFile {
  public:
    ImageFile() = default;
    ~ImageFile() { close(); }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    // Opens `path`. A missing file is created with `create_size` bytes of
    // `fill`; with `create_size` 0 a missing file is an error. An existing
    // file keeps its size. Empty path: anonymous memory of `create_size`.
    // False (with `error` set) when the file cannot be opened or mapped.
    bool open(const std::string &path, size_t create_size, uint8_t fill, std::string &error);
    void close();
    // Pushes the mapping to the file.
    void sync();

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

  private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace vx::sim
