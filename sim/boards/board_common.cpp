/*
 * Keeps a board's flash in a memory-mapped file and does the byte-level work around it: checksums,
 * stuffed frames and planned faults. Once open has succeeded, erase, program and read act directly
 * on the mapping. The framing functions hold no state; the caller's receive buffer carries a
 * partial frame over to the next call. FaultPlan counts frames per loader and take compares with
 * that count, so next_frame has to run first.
 */
#include "board_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

namespace vx::boards {

FlashImage::~FlashImage() {
    if (map_) {
        // Unlike sync, this waits for the write-back, so the file is up to date once the image is
        // gone.
        msync(map_, size_, MS_SYNC);
        munmap(map_, size_);
    }
}

int FlashImage::open(const std::string &path, uint32_t base, uint32_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    struct stat st {};
    fstat(fd, &st);
    off_t old = st.st_size;
    if (old != off_t(size) && ftruncate(fd, size) < 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        close(fd);
        return -e;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED) return -errno;
    map_ = static_cast<uint8_t *>(p);
    base_ = base;
    size_ = size;
    // ftruncate grows a file with zeros, which would look like programmed cells. A 1 MiB file
    // opened as 4 MiB keeps its first MiB and gets 3 MiB of 0xFF.
    if (old < off_t(size)) memset(map_ + old, 0xFF, size - size_t(old)); // new flash is erased
    return 0;
}

bool FlashImage::contains(uint32_t address, uint32_t length) const {
    // Subtracting instead of adding address and length avoids 32-bit wrap-around. With base 0 and
    // size 0x400000, address 0x3FF000 takes a length up to 0x1000.
    return address >= base_ && address - base_ <= size_ && length <= size_ - (address - base_);
}

void FlashImage::erase(uint32_t address, uint32_t length) {
    if (contains(address, length)) memset(map_ + (address - base_), 0xFF, length);
}

bool FlashImage::program(uint32_t address, std::span<const uint8_t> data) {
    if (!contains(address, uint32_t(data.size()))) return false;
    uint8_t *p = map_ + (address - base_);
    // The whole range is checked before the first write, so a refusal leaves the flash untouched.
    // Writing 0x0F over 0xFF passes; over 0xF0 the AND gives 0x00 and it is refused.
    for (size_t i = 0; i < data.size(); i++)
        if ((p[i] & data[i]) != data[i]) return false;
    for (size_t i = 0; i < data.size(); i++)
        p[i] &= data[i];
    return true;
}

// The span points into the mapping, so it shows later writes and must not outlive the image. A
// range outside the flash gives an empty span.
std::span<const uint8_t> FlashImage::read(uint32_t address, uint32_t length) const {
    if (!contains(address, length)) return {};
    return {map_ + (address - base_), length};
}

// Readers see the shared mapping at once; the write-back is only scheduled, so
// a loader's answer never waits for the host's disk.
void FlashImage::sync() {
    if (map_) msync(map_, size_, MS_ASYNC);
}

uint16_t crc16_ccitt(std::span<const uint8_t> data, uint16_t crc) {
    for (uint8_t b : data) {
        crc ^= uint16_t(b << 8);
        for (int i = 0; i < 8; i++)
            crc = crc & 0x8000 ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Returns the raw register, so a long input can be fed in pieces by passing the result back in.
// The usual CRC-32 is its bitwise inverse.
uint32_t crc32_register(std::span<const uint8_t> data, uint32_t reg) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (uint8_t b : data)
        reg = table[(reg ^ b) & 0xFF] ^ (reg >> 8);
    return reg;
}

void md5(std::span<const uint8_t> data, uint8_t out[16]) {
    mbedtls_md5_ret(data.data(), data.size(), out);
}

void sha256(std::span<const uint8_t> data, uint8_t out[32]) {
    mbedtls_sha256_ret(data.data(), data.size(), out, 0);
}

// With SLIP, the body 01 C0 DB becomes C0 01 DB DC DB DD C0.
std::vector<uint8_t> stuff(std::span<const uint8_t> body, const Stuffing &s) {
    std::vector<uint8_t> f = {s.flag};
    for (uint8_t b : body) {
        if (b == s.flag || b == s.esc) {
            f.push_back(s.esc);
            f.push_back(b == s.flag ? s.esc_flag : s.esc_esc);
        } else {
            f.push_back(b);
        }
    }
    f.push_back(s.flag);
    return f;
}

Unstuffed next_frame(std::vector<uint8_t> &rx, const Stuffing &s, size_t max_raw,
                     std::vector<uint8_t> &body) {
    for (;;) {
        rx.erase(rx.begin(), std::find(rx.begin(), rx.end(), s.flag));
        // A lone flag stays in the buffer, since it may open a frame still arriving.
        if (rx.size() < 2) return Unstuffed::NONE;
        if (rx[1] == s.flag) { // a closing flag right before the next opening one
            rx.erase(rx.begin());
            continue;
        }
        auto close = std::find(rx.begin() + 1, rx.end(), s.flag);
        if (close == rx.end()) {
            if (rx.size() > max_raw) rx.clear();
            return Unstuffed::NONE;
        }
        body.clear();
        bool bad = false;
        for (auto it = rx.begin() + 1; it != close && !bad; ++it) {
            if (*it != s.esc) {
                body.push_back(*it);
            } else if (it + 1 != close && (it[1] == s.esc_flag || it[1] == s.esc_esc)) {
                body.push_back(it[1] == s.esc_flag ? s.flag : s.esc);
                ++it;
            } else {
                bad = true;
            }
        }
        // A bad frame is removed too, so the caller can simply call again. C0 01 C0 02 C0 gives
        // 01, then 02.
        rx.erase(rx.begin(), close); // the closing flag may open the next frame
        return bad ? Unstuffed::BAD : Unstuffed::FRAME;
    }
}

// "rom:busy@3=0x10*2" gives loader rom, frame 3, arg 16 and count 2. The argument must come before
// the count, and leftover text rejects the whole string.
std::optional<Fault> parse_fault(const std::string &text) {
    static const struct {
        const char *name;
        FaultKind kind;
    } kinds[] = {{"lost", FaultKind::LOST},
                 {"badcrc", FaultKind::BADCRC},
                 {"busy", FaultKind::BUSY},
                 {"resend", FaultKind::RESEND},
                 {"fail", FaultKind::FAIL}};
    size_t colon = text.find(':'), at = text.find('@');
    if (colon == std::string::npos || at == std::string::npos || at < colon) return std::nullopt;
    Fault f{};
    f.loader = text.substr(0, colon);
    std::string kind = text.substr(colon + 1, at - colon - 1);
    bool known = false;
    for (const auto &k : kinds)
        if (kind == k.name) f.kind = k.kind, known = true;
    if (!known) return std::nullopt;
    const char *p = text.c_str() + at + 1;
    char *end = nullptr;
    f.frame = uint32_t(strtoul(p, &end, 10));
    if (end == p || f.frame == 0) return std::nullopt;
    if (*end == '=') {
        p = end + 1;
        f.arg = uint32_t(strtoul(p, &end, 0));
        if (end == p) return std::nullopt;
    }
    if (*end == '*') {
        p = end + 1;
        f.count = uint32_t(strtoul(p, &end, 10));
        if (end == p || f.count == 0) return std::nullopt;
    }
    if (*end != '\0') return std::nullopt;
    return f;
}

uint32_t FaultPlan::current(const std::string &loader) const {
    for (const Counter &c : counters_)
        if (c.loader == loader) return c.frames;
    return 0;
}

uint32_t FaultPlan::next_frame(const std::string &loader) {
    for (Counter &c : counters_)
        if (c.loader == loader) return ++c.frames;
    counters_.push_back({loader, 1});
    return 1;
}

// Frames from f.frame on qualify, not just that one: a fault at 3 with count 2 may be used up at
// frames 5 and 9. The earliest added match wins, and the returned copy already has its count
// lowered.
std::optional<Fault> FaultPlan::take(const std::string &loader, FaultKind kind) {
    uint32_t frame = current(loader);
    for (Fault &f : faults_) {
        if (f.loader != loader || f.kind != kind || f.count == 0 || frame < f.frame) continue;
        f.count--;
        return f;
    }
    return std::nullopt;
}

} // namespace vx::boards
