// An SD memory card in SPI mode over an image file, as an SpiDevice behind a
// chip-select pin. Two profiles: a standard-capacity card of the first
// physical-layer version (byte addresses, CSD version 1, no answer to CMD8)
// and a high-capacity card (block addresses, CSD version 2). Timing (response
// delay, read latency, write busy, initialisation) is on the board clock.
// Every call needs the board lock.
#pragma once

#include <stdint.h>

#include <array>
#include <deque>
#include <string>

#include "image_file.h"
#include "sim/board.h"
#include "spi.h"

namespace vx::sim::sdcard {

enum class Kind { Sdsc, Sdhc };

// R1 bits.
enum : uint8_t {
    kR1Idle = 0x01,
    kR1EraseReset = 0x02,
    kR1Illegal = 0x04,
    kR1CrcError = 0x08,
    kR1EraseSeq = 0x10,
    kR1Address = 0x20,
    kR1Parameter = 0x40,
};

// Tokens.
enum : uint8_t {
    kStartBlock = 0xFE,      // single-block read and write, and register reads
    kStartMultiWrite = 0xFC, // each block of a multi-block write
    kStopTran = 0xFD,        // ends a multi-block write
    kDataAccepted = 0xE5,    // data responses: only the low five bits are defined
    kDataCrcError = 0xEB,
    kDataWriteError = 0xED,
    kErrorOutOfRange = 0x08, // data error token
};

struct Timing {
    unsigned ncr = 1;                     // 0xFF bytes before a response, 0 to 8
    Tick init = 100 * kTicksPerMs;        // from the first ACMD41 until ready
    Tick read_latency = 50 * kTicksPerUs; // command to the first data token
    Tick block_gap = 10 * kTicksPerUs;    // between blocks of a multi-block read
    Tick write_busy = 250 * kTicksPerUs;  // programming one block
    Tick stop_busy = 5 * kTicksPerUs;     // after CMD12 and the stop token
};

struct Faults {
    int64_t crc_error_block = -1;  // reads of this block send a wrong CRC ...
    unsigned crc_error_count = 1;  // ... this many times
    int64_t write_fail_block = -1; // writes of this block answer "write error"
    bool no_response = false;      // the card ignores everything (data out high)
};

struct Stats {
    uint32_t commands = 0;     // commands received in SPI mode
    uint32_t crc_rejected = 0; // commands or data blocks refused for their CRC
    uint32_t blocks_read = 0;  // data blocks sent (whole)
    uint32_t blocks_written = 0;
};

class SdCard final : public spi::SpiDevice {
  public:
    // Opens the image (its size must be a whole number of blocks that the
    // profile's CSD can state exactly).
    bool open(const std::string &path, Kind kind, std::string &error);

    uint32_t exchange(uint32_t mosi, unsigned bits) override;
    void select(bool selected) override;
    void clock_deselected(uint32_t mosi, unsigned bits) override;

    // Pulling the card out and putting it back in: a removed card answers
    // nothing; an inserted one starts from power-on.
    void set_present(bool present);
    bool present() const { return present_; }

    Timing timing;
    Faults faults;
    const Stats &stats() const { return stats_; }
    Kind kind() const { return kind_; }
    uint64_t blocks() const { return image_.size() / 512; }
    uint8_t *memory() { return image_.data(); }
    const std::array<uint8_t, 16> &csd() const { return csd_; }
    const std::array<uint8_t, 16> &cid() const { return cid_; }
    bool initialised() const { return state_ == State::Ready; }
    bool crc_checked() const { return crc_on_; }
    void sync() { image_.sync(); }

    static uint8_t crc7(const uint8_t *data, size_t len);
    static uint16_t crc16(const uint8_t *data, size_t len);

  private:
    enum class State { SdMode, Idle, Ready };
    enum class Phase { None, ReadSingle, ReadMulti, ReadMultiEnded, WaitToken, WriteData };

    void power_on();
    void build_registers();
    uint8_t next_out();
    void on_input(uint8_t in, bool responding);
    void on_command(uint8_t index, uint32_t arg, bool crc_ok);
    void respond(std::initializer_list<uint8_t> bytes);
    void queue_block(const uint8_t *data, size_t len, bool bad_crc);
    void queue_read_block();
    void finish_write_block();
    uint8_t r1(uint8_t errors) const {
        return static_cast<uint8_t>(errors | (state_ == State::Idle ? kR1Idle : 0));
    }
    // Byte address of a data command's argument; false when out of range.
    bool address_of(uint32_t arg, uint64_t &byte_addr) const;

    Kind kind_ = Kind::Sdhc;
    ImageFile image_;
    std::array<uint8_t, 16> csd_{}, cid_{};
    Stats stats_;
    bool present_ = true;

    State state_ = State::SdMode;
    uint64_t power_clocks_ = 0; // clocks seen before the first CMD0
    bool crc_on_ = false;
    bool app_cmd_ = false;
    bool if_cond_ = false; // a valid CMD8 was seen in idle state
    bool init_started_ = false;
    Tick init_start_ = 0;
    uint32_t block_len_ = 512;
    uint8_t status_bits_ = 0; // second byte of R2, cleared when read

    Phase phase_ = Phase::None;
    bool multi_ = false;
    uint64_t addr_ = 0; // byte address of the current data block
    bool data_scheduled_ = false;
    Tick data_at_ = 0;
    Tick busy_until_ = 0;
    Tick pending_busy_ = 0; // busy that starts when the queued output ends
    bool write_error_ = false;
    unsigned gap_ = 0; // bytes since the response, before a data token counts

    uint8_t cmd_[6] = {};
    unsigned cmd_len_ = 0;
    std::deque<uint8_t> out_;
    std::array<uint8_t, 514> rx_{};
    size_t rx_len_ = 0;
};

} // namespace vx::sim::sdcard
