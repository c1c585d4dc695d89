// Pieces the simulated boards share: the flash image file, the checksums their
// loaders check, and the fault plan that makes a loader misbehave on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx::boards {

// A NOR flash kept in a file: erase sets 0xFF, programming only clears bits.
class FlashImage {
  public:
    ~FlashImage();
    // Opens (creating it erased when missing) a file of exactly `size` bytes
    // mapped at board address `base`. 0 or a negative errno.
    int open(const std::string &path, uint32_t base, uint32_t size);
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    bool contains(uint32_t address, uint32_t length) const;
    void erase(uint32_t address, uint32_t length);
    // False (and nothing written) when a bit would have to go from 0 to 1.
    bool program(uint32_t address, std::span<const uint8_t> data);
    std::span<const uint8_t> read(uint32_t address, uint32_t length) const;
    void sync();

  private:
    uint8_t *map_ = nullptr;
    uint32_t base_ = 0, size_ = 0;
};

uint16_t crc16_ccitt(std::span<const uint8_t> data, uint16_t init); // poly 0x1021, MSB first, no final XOR
uint32_t crc32_register(std::span<const uint8_t> data, uint32_t reg = 0xFFFFFFFF); // reflected, not inverted
void md5(std::span<const uint8_t> data, uint8_t out[16]);
void sha256(std::span<const uint8_t> data, uint8_t out[32]);

inline uint32_t get_le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t get_le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline void put_le32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}
inline void put_le16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// Byte stuffing between flags: the boot loader's 0x7E frames and SLIP.
struct Stuffing {
    uint8_t flag, esc, esc_flag, esc_esc;
};
constexpr Stuffing BL_STUFFING{0x7E, 0x7D, 0x02, 0x01};
constexpr Stuffing SLIP_STUFFING{0xC0, 0xDB, 0xDC, 0xDD};

std::vector<uint8_t> stuff(std::span<const uint8_t> body, const Stuffing &s);

// Takes the next frame out of `rx`. A flag both closes a frame and may open the
// next; bytes before the first flag are dropped, as is a run that grows past
// max_raw without a closing flag.
enum class Unstuffed { NONE, FRAME, BAD };
Unstuffed next_frame(std::vector<uint8_t> &rx, const Stuffing &s, size_t max_raw, std::vector<uint8_t> &body);

// Faults: "LOADER:KIND@N[=ARG][*COUNT]". N counts the valid request frames that
// LOADER received (1-based, over the whole session); COUNT frames from N on that
// the fault applies to are affected. A fault that does not apply to the frame
// it meets (busy on a data request, say) waits for the next one it applies to.
enum class FaultKind { LOST, BADCRC, BUSY, RESEND, FAIL };

struct Fault {
    std::string loader; // "rom", "bl" (zk8810); "rom", "stub" (ESP32)
    FaultKind kind;
    uint32_t frame = 1;
    uint32_t arg = 0;
    uint32_t count = 1;
};

std::optional<Fault> parse_fault(const std::string &text);

class FaultPlan {
  public:
    void add(const Fault &f) { faults_.push_back(f); }
    // Called once per valid request frame of `loader`; returns its number.
    uint32_t next_frame(const std::string &loader);
    // Consumes one use of a fault of `kind` armed for `loader`'s current frame.
    std::optional<Fault> take(const std::string &loader, FaultKind kind);

  private:
    struct Counter {
        std::string loader;
        uint32_t frames = 0;
    };
    std::vector<Fault> faults_;
    std::vector<Counter> counters_;
    uint32_t current(const std::string &loader) const;
};

} // namespace vx::boards
