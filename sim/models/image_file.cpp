/*
 * Gives a device one flat byte range, backed either by a shared mapping of a whole file or by
 * private anonymous memory. open() first drops any earlier mapping, and sets data_ and size_ only
 * once mmap has succeeded, so a failed open leaves the object empty. close() and sync() test data_
 * and do nothing without a mapping.
 */
#include "image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vx::sim {

bool ImageFile::open(const std::string &path, size_t create_size, uint8_t fill, std::string &error) {
    close();
    if (path.empty()) {
        if (create_size == 0) {
            error = "no size for an anonymous image";
            return false;
        }
        void *p = mmap(nullptr, create_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            error = strerror(errno);
            return false;
        }
        data_ = static_cast<uint8_t *>(p);
        size_ = create_size;
        memset(data_, fill, size_);
        return true;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Only a missing file is created; other failures, and a failed create, fall through to the
    // error return below.
    if (fd < 0 && errno == ENOENT && create_size) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::vector<uint8_t> chunk(64 * 1024, fill);
            // Written in chunks, the last cut to fit: 100000 bytes go out as 65536 and then 34464.
            for (size_t done = 0; done < create_size;) {
                size_t n = std::min(chunk.size(), create_size - done);
                if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) {
                    error = path + ": " + strerror(errno);
                    ::close(fd);
                    return false;
                }
                done += n;
            }
        }
    }
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // Zero length is refused here because mmap cannot map it.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        error = path + ": empty or unreadable";
        ::close(fd);
        return false;
    }
    // The mapping outlives its descriptor, which is therefore closed whether or not mmap
    // succeeded.
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        error = path + ": " + strerror(errno);
        return false;
    }
    data_ = static_cast<uint8_t *>(p);
    size_ = static_cast<size_t>(st.st_size);
    return true;
}

void ImageFile::close() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void ImageFile::sync() {
    if (data_) msync(data_, size_, MS_SYNC);
}

} // namespace vx::sim
