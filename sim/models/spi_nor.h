// A 25-series SPI NOR flash (a W25Q32-class part by default) over a backing
// file, as an SpiDevice behind a chip-select pin. Single-bit SPI, 3-byte
// addresses, 256-byte pages, 4/32/64 KiB erases; program and erase take their
// time on the board clock and the part ignores everything but the status
// reads while it is busy. Every call needs the board lock.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "image_file.h"
#include "sim/board.h"
#include "spi.h"

namespace vx::sim::spinor {

// Instruction set.
enum : uint8_t {
    kWriteStatus = 0x01,
    kPageProgram = 0x02,
    kRead = 0x03,
    kWriteDisable = 0x04,
    kReadStatus1 = 0x05,
    kWriteEnable = 0x06,
    kFastRead = 0x0B,
    kSectorErase = 0x20, // 4 KiB
    kReadStatus2 = 0x35,
    kUniqueId = 0x4B,
    kBlockErase32 = 0x52,
    kSfdp = 0x5A,
    kChipErase2 = 0x60,
    kEnableReset = 0x66,
    kManufacturerId = 0x90,
    kReset = 0x99,
    kJedecId = 0x9F,
    kReleasePowerDown = 0xAB,
    kPowerDown = 0xB9,
    kChipErase = 0xC7,
    kBlockErase64 = 0xD8,
};

// Status register 1 and 2 bits.
enum : uint8_t {
    kSr1Busy = 0x01,
    kSr1Wel = 0x02,
    kSr1Bp = 0x1C, // BP0-BP2
    kSr1Tb = 0x20,
    kSr1Sec = 0x40,
    kSr1Srp0 = 0x80,
    kSr2Srp1 = 0x01,
    kSr2Qe = 0x02,
    kSr2Cmp = 0x40,
};

constexpr size_t kPageSize = 256;

// Typical times of the datasheet's AC table, in board ticks.
struct Timing {
    Tick page_program = 700 * kTicksPerUs;
    Tick sector_erase = 45 * kTicksPerMs;
    Tick block_erase32 = 120 * kTicksPerMs;
    Tick block_erase64 = 150 * kTicksPerMs;
    Tick chip_erase = 10 * kTicksPerSecond;
    Tick write_status = 10 * kTicksPerMs;
    Tick power_down = 3 * kTicksPerUs; // tDP and tRES1
    Tick reset = 30 * kTicksPerUs;
};

struct Config {
    size_t size = 4 * 1024 * 1024; // a power of two, 64 KiB to 16 MiB
    uint8_t manufacturer = 0xEF;
    uint8_t memory_type = 0x40; // the capacity byte is log2(size)
    std::array<uint8_t, 8> unique_id{0xD2, 0x64, 0x1C, 0x5A, 0x0B, 0x37, 0x21, 0x2E};
    Timing timing;
};

// What the part has done since it was created, for tests.
struct Stats {
    uint32_t page_programs = 0;
    uint32_t erases = 0;         // sector, block and chip erases carried out
    uint32_t ignored = 0;        // instructions dropped: busy, no WEL, bad framing, protected
    uint32_t bits_kept_zero = 0; // 1 bits sent to program over 0 bits (they stay 0)
};

class SpiNor final : public spi::SpiDevice {
  public:
    SpiNor() = default;
    // Opens (or creates, erased) the backing file; empty path: memory only.
    // An existing file gives the size (a power of two, 64 KiB to 16 MiB).
    bool open(const std::string &path, const Config &config, std::string &error);

    uint32_t exchange(uint32_t mosi, unsigned bits) override;
    void select(bool selected) override;

    uint8_t *memory() { return image_.data(); }
    size_t size() const { return image_.size(); }
    uint8_t status1(); // as 05 would read it now
    uint8_t status2() const { return sr2_; }
    bool busy() const { return now() < busy_until_; }
    bool powered_down() const { return power_down_; }
    const Stats &stats() const { return stats_; }
    Config &config() { return config_; }
    void sync() { image_.sync(); }

    // Test hook: the nth program or erase the part starts from now on is cut
    // by a power loss: the first half of the page's bytes or of the erase
    // unit changes, then fn runs (a test ends the process there). 0: no cut.
    void cut_at(uint64_t nth, std::function<void()> fn) {
        cut_left_ = nth;
        cut_fn_ = std::move(fn);
    }

    // The JESD216 table the part returns for 5A (header, parameter header,
    // basic flash parameters), padded with 0xFF to 256 bytes.
    const std::array<uint8_t, 256> &sfdp() const { return sfdp_; }

  private:
    void build_sfdp();
    uint8_t capacity_byte() const;
    uint8_t device_id() const { return static_cast<uint8_t>(capacity_byte() - 1); }
    uint32_t address() const {
        return (uint32_t{arg_[0]} << 16 | uint32_t{arg_[1]} << 8 | arg_[2]) & (size() - 1);
    }
    bool protected_range(uint32_t start, uint32_t len) const;
    uint8_t on_byte(uint8_t in);
    void on_end();
    void start_busy(Tick duration);
    void settle();

    Config config_;
    ImageFile image_;
    std::array<uint8_t, 256> sfdp_{};
    Stats stats_;

    uint8_t sr1_ = 0, sr2_ = 0;
    Tick busy_until_ = 0;
    bool clear_wel_at_end_ = false;
    bool power_down_ = false;
    Tick awake_at_ = 0; // commands are ignored until then after a release
    bool reset_enabled_ = false;

    // The instruction framed by the current selection.
    bool selected_ = false;
    bool framing_bad_ = false; // a frame that was not 8 bits
    bool accepted_ = false;    // the instruction runs (not ignored)
    uint8_t op_ = 0;
    size_t count_ = 0; // bytes clocked in this selection
    uint8_t arg_[4] = {};
    uint32_t ptr_ = 0;
    std::array<uint8_t, kPageSize> page_{};
    std::array<bool, kPageSize> sent_{};
    size_t data_bytes_ = 0;

    uint64_t cut_left_ = 0;
    std::function<void()> cut_fn_;
    bool cut_now() { return cut_left_ && --cut_left_ == 0; }
};

} // namespace vx::sim::spinor
