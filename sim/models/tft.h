// A TFT controller with the MIPI DCS command set the SPI panel controllers
// share (ST7735, ST7789, ST7796, GC9A01, ILI9341, ILI9486, GC9106L, GC9306X,
// NV3037), on SPI with a data/command pin: frame memory in the controller,
// the column/row window and memory writes, memory access control (MY, MX, MV,
// ML, BGR), pixel formats of 12, 16 and 18 bits, sleep, display on/off and
// inversion, and the waits of the datasheets after resets and sleep changes.
// Vendor commands (power, gamma, frame rate) are taken and recorded, not
// interpreted. Reads are not wired (the data-out line reads ones).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "panel.h"

namespace vx::sim::tft {

// DCS commands the model interprets.
enum : uint8_t {
    kNop = 0x00,
    kSwReset = 0x01,
    kSleepIn = 0x10,
    kSleepOut = 0x11,
    kPartialOn = 0x12,
    kNormalOn = 0x13,
    kInvertOff = 0x20,
    kInvertOn = 0x21,
    kDisplayOff = 0x28,
    kDisplayOn = 0x29,
    kColumnSet = 0x2A,
    kRowSet = 0x2B,
    kMemoryWrite = 0x2C,
    kMadctl = 0x36,
    kIdleOff = 0x38,
    kIdleOn = 0x39,
    kPixelFormat = 0x3A,
    kMemoryWriteContinue = 0x3C,
};

// Memory access control bits.
enum : uint8_t {
    kMadMY = 0x80,
    kMadMX = 0x40,
    kMadMV = 0x20,
    kMadML = 0x10,
    kMadBGR = 0x08,
    kMadMH = 0x04,
};

// Where the glass sits in the frame memory and how the module is built.
struct Geometry {
    unsigned mem_w = 240, mem_h = 320;     // frame memory: physical columns x rows
    unsigned glass_w = 240, glass_h = 320; // what is visible
    unsigned glass_x = 0, glass_y = 0;     // its first physical column and row
    // The module's wiring: glass column 0 on the last physical column (row)
    // of the visible range; a BGR colour filter; a round glass.
    bool mount_mirror_x = false, mount_mirror_y = false;
    bool panel_bgr = false;
    bool round = false;
};

// Datasheet waits, in board ticks.
struct Timing {
    Tick min_reset_pulse = 10 * kTicksPerUs;
    Tick after_reset = 5 * kTicksPerMs;             // hardware or software reset in sleep-in
    Tick after_reset_sleep_out = 120 * kTicksPerMs; // reset while out of sleep
    Tick after_sleep_change = 5 * kTicksPerMs;      // any command after 10h/11h
    Tick sleep_toggle = 120 * kTicksPerMs;          // 10h after 11h, 11h after 10h or a reset
};

struct Config {
    std::string name = "st7789"; // the family, as the presets name it
    Geometry geometry;
    Timing timing;
    // Commands that come before the datasheet's wait are refused (true) or
    // only flagged in the record (false).
    bool strict_timing = true;
    // The slow-panel setting: a byte frame is held at least this long, and a
    // memory write (2Ch) starts no sooner than this after the previous one.
    Tick min_byte_time = 0, min_frame_time = 0;
};

// A named preset: "st7735", "st7735s", "st7735v", "st7789", "st7796",
// "gc9a01", "ili9341", "ili9486", "gc9106l", "gc9306x", "nv3037", each
// optionally followed by "-WxH" for another glass size on the same memory
// ("st7789-240x240", "st7735-128x128"). False for an unknown name.
bool preset(const std::string &spec, Config &out);
std::vector<std::string> preset_names();

class Tft final : public panel::SpiController {
  public:
    Tft(const Config &config, Wiring wiring);

    // The frame memory at a physical position, as 0x3FFFF-masked RGB666
    // (R in bits 17-12).
    uint32_t memory666(unsigned col, unsigned row) const {
        return mem_[size_t{row} * cfg_.geometry.mem_w + col];
    }
    // What the glass shows now.
    panel::Image glass() const;

    const panel::CommandLog &log() const { return log_; }
    panel::CommandLog &log() { return log_; }
    const Config &config() const { return cfg_; }
    bool sleeping() const { return sleeping_; }
    bool display_on() const { return display_on_; }
    bool inverted() const { return inverted_; }
    uint8_t madctl() const { return madctl_; }
    unsigned bits_per_pixel() const;
    uint64_t pixels_written() const { return pixels_; }
    uint64_t pixels_dropped() const { return dropped_; } // outside the memory or a bad window
    unsigned frames() const { return frames_; }
    unsigned hardware_resets() const { return resets_; }

    uint32_t exchange(uint32_t mosi, unsigned bits) override;
    Tick frame_ends_no_earlier_than() override { return hold_; }

  protected:
    void byte_in(uint8_t b, bool data) override;
    void deselected() override;
    void hardware_reset() override;

  private:
    void reset_registers(bool software);
    void command(uint8_t code);
    void parameter(uint8_t b);
    void apply(panel::Command &c);
    void end_write_run();
    void pixel_byte(uint8_t b);
    void put_pixel(uint32_t rgb666);
    panel::Image live_glass() const;
    bool refuse(panel::Command &c, const char *why);

    Config cfg_;
    std::vector<uint32_t> mem_;
    panel::CommandLog log_;

    bool sleeping_ = true, display_on_ = false, inverted_ = false;
    uint8_t madctl_ = 0, colmod_ = 0x66;
    unsigned xs_ = 0, xe_ = 0, ys_ = 0, ye_ = 0; // the window, logical
    unsigned cx_ = 0, cy_ = 0;                   // the memory pointer
    panel::Image frozen_;                        // the glass while asleep

    // The command being received.
    bool have_cmd_ = false, cmd_ignored_ = false;
    bool writing_ = false; // 2Ch/3Ch data goes to memory
    uint8_t px_[3] = {};
    unsigned px_n_ = 0;
    uint64_t run_bytes_ = 0;

    Tick ready_at_ = 0;         // no command before
    Tick sleep_toggle_at_ = 0;  // no 10h/11h before
    Tick last_write_start_ = 0; // for min_frame_time
    bool wrote_before_ = false;
    Tick hold_ = 0;
    uint64_t pixels_ = 0, dropped_ = 0;
    unsigned frames_ = 0, resets_ = 0;
};

} // namespace vx::sim::tft
