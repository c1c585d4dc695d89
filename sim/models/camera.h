// A parallel camera sensor behind the chip's camera interface (zk8810_dcmi.h).
// The sensor answers on I2C as a register sink (it keeps every write of its
// initialisation commands and reads back what was written) and streams frames
// taken from PNG files: each frame is the sensor's size, the picture centred
// on it (cut, or padded with black), sent line by line as RGB565 (high byte
// first) or grey (one luma byte per pixel) on the board clock. A line takes
// (width x bytes per pixel + kHBlankClocks) pixel clocks and a frame
// kVBlankLines more lines than it has; the frames repeat in order for ever.
// An unplugged sensor acknowledges nothing and sends nothing.
//
// Every call needs the board lock.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "i2c.h"
#include "panel.h"
#include "sim/board.h"

namespace vx::sim::camera {

constexpr unsigned kHBlankClocks = 160;
constexpr unsigned kVBlankLines = 20;
constexpr uint64_t kDefaultPixelClock = 24'000'000;
constexpr uint16_t kDefaultAddress = 0x21;

enum class Format { Rgb565, Grey };

// A picture: w x h pixels of 8-bit R, G, B.
using Picture = panel::Image;
bool load_png(const std::string &path, Picture &out, std::string &error);

struct Config {
    unsigned width = 0, height = 0; // 0: the first picture's size
    Format format = Format::Rgb565;
    uint64_t pixel_clock = kDefaultPixelClock; // Hz
};

class Sensor final : public i2c::I2cDevice {
  public:
    // Starts its first frame (vertical blanking first) at the current time.
    Sensor(std::vector<Picture> pictures, const Config &config);
    ~Sensor() override;

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read(bool ack) override;

    void set_plugged(bool on);
    bool plugged() const { return plugged_; }
    void set_format(Format f);
    Format format() const { return format_; }

    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    unsigned bytes_per_pixel() const { return format_ == Format::Grey ? 1 : 2; }
    Tick line_ticks() const;
    Tick active_ticks() const; // the part of a line that carries pixels
    Tick frame_ticks() const { return line_ticks() * (height_ + kVBlankLines); }
    uint64_t frames_started() const { return frames_; }

    // Frame n's bytes as they leave the sensor (n counts from 0, wrapping over
    // the pictures).
    std::vector<uint8_t> frame_bytes(size_t n) const;

    // Register writes in the order received: (register, value).
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    uint8_t regs[256] = {};

  private:
    void begin_frame();
    void send_line(unsigned y);
    void end_frame();
    void line_bytes(size_t picture, unsigned y, std::vector<uint8_t> &out) const;

    std::vector<Picture> pictures_;
    unsigned width_ = 0, height_ = 0;
    Format format_;
    uint64_t pclk_;
    bool plugged_ = true;
    uint64_t frames_ = 0;
    size_t current_ = 0; // picture of the frame being sent
    EventId event_ = 0;
    Tick frame_start_ = 0;
    // I2C register pointer.
    bool first_ = false;
    uint8_t ptr_ = 0;
};

// The sensor vexora-sim attached from --camera (null without one).
Sensor *attached();
bool camera_option_ok(const std::string &v);
bool camera_mode_option_ok(const std::string &v);

} // namespace vx::sim::camera

namespace vx::sim::dcmi {
// The sensor side of the camera interface. vsync() opens a frame (its vertical
// blanking starts) and says whether the interface captures it; line() hands
// one line's bytes; frame_end() closes the frame.
bool vsync();
void line(const uint8_t *bytes, size_t len);
void frame_end();
// Words lost to a full FIFO since reset.
uint64_t overruns();
} // namespace vx::sim::dcmi
