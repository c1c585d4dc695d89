// An e-paper panel (black/white, or black/white/red) with the command set the
// SSD168x-class controllers share, on SPI with data/command, reset and busy
// pins: software reset, driver output control (gate count), data entry mode
// (X/Y increment or decrement, X or Y first), the RAM X/Y window and address
// counters, black RAM (24h) and red RAM (26h), display update control 1 (RAM
// bypass/invert) and 2 (the update sequence), master activation (20h) and
// deep sleep (10h). BUSY is high while a reset or an update sequence runs and
// in deep sleep; commands sent then are refused. The glass takes what was in
// RAM at activation when the update's refresh time has passed. LUTs,
// voltages, temperature and border settings are taken and recorded only.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "panel.h"

namespace vx::sim::epaper {

enum : uint8_t {
    kDriverOutput = 0x01,
    kDeepSleep = 0x10,
    kDataEntry = 0x11,
    kSwReset = 0x12,
    kActivate = 0x20,
    kUpdateControl1 = 0x21,
    kUpdateControl2 = 0x22,
    kWriteBlack = 0x24,
    kWriteRed = 0x26,
    kRamXWindow = 0x44,
    kRamYWindow = 0x45,
    kRamXCounter = 0x4E,
    kRamYCounter = 0x4F,
};

struct Config {
    unsigned w = 200, h = 200;                        // sources (columns) x gates (rows)
    bool red = false;                                 // a black/white/red panel
    Tick full_refresh = 2 * kTicksPerSecond;          // display mode 1
    Tick partial_refresh = 500 * kTicksPerMs;         // display mode 2
    Tick sequence_without_display = 20 * kTicksPerMs; // clocks, LUT load, temperature
    Tick sw_reset = 2 * kTicksPerMs;
    Tick min_reset_pulse = 10 * kTicksPerUs;
};

// "bw-WxH" or "bwr-WxH" (e.g. "bw-200x200", "bwr-400x300").
bool preset(const std::string &spec, Config &out);

class Epaper final : public panel::SpiController {
  public:
    struct Pins {
        int dc = pins::kNoPin, rst = pins::kNoPin, busy = pins::kNoPin;
    };
    Epaper(const Config &config, Pins pins);
    ~Epaper() override;

    bool busy() const;
    bool deep_sleep() const { return sleep_ != 0; }
    // RAM bytes (row y, byte column xb), bit 7 the leftmost pixel.
    uint8_t black_ram(unsigned xb, unsigned y) const { return bw_[size_t{y} * row_bytes() + xb]; }
    uint8_t red_ram(unsigned xb, unsigned y) const { return red_[size_t{y} * row_bytes() + xb]; }
    unsigned row_bytes() const { return (cfg_.w + 7) / 8; }
    panel::Image glass() const { return glass_; }
    const panel::CommandLog &log() const { return log_; }
    const Config &config() const { return cfg_; }
    unsigned refreshes() const { return refreshes_; }
    Tick last_busy_start() const { return busy_start_; }
    Tick last_busy_end() const { return busy_until_; }

  protected:
    void byte_in(uint8_t b, bool data) override;
    void hardware_reset() override;

  private:
    void reset_registers();
    void apply(panel::Command &c);
    void ram_byte(uint8_t b);
    void start_busy(Tick len, bool display, bool partial);
    void end_busy();
    void drive_busy();
    bool pixel_bit(const std::vector<uint8_t> &ram, unsigned x, unsigned y) const;

    Config cfg_;
    int busy_pin_;
    std::vector<uint8_t> bw_, red_;
    panel::Image glass_;
    panel::CommandLog log_;

    bool have_cmd_ = false, writing_ = false, to_red_ = false;
    uint8_t entry_ = 0x03, ctrl1_ = 0x00, ctrl2_ = 0xFF;
    unsigned gates_ = 0;
    unsigned xs_ = 0, xe_ = 0, ys_ = 0, ye_ = 0, xc_ = 0, yc_ = 0;
    uint8_t sleep_ = 0;
    Tick busy_start_ = 0, busy_until_ = 0;
    EventId busy_event_ = 0;
    // The picture an update in progress will show.
    panel::Image pending_;
    bool pending_display_ = false;
    unsigned refreshes_ = 0;
    uint32_t noise_ = 0x9E3779B9u;
};

} // namespace vx::sim::epaper
