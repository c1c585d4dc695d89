// What the display models share: the picture a panel's glass shows (written
// as a PNG), the record of the commands a controller received, and the wire
// side of a controller on SPI with a data/command pin and a reset pin. Every
// call needs the board lock.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "pinnet.h"
#include "sim/board.h"
#include "spi.h"

namespace vx::sim::panel {

// 8-bit RGB, row by row from the top left.
struct Image {
    unsigned w = 0, h = 0;
    std::vector<uint8_t> rgb;

    Image() = default;
    Image(unsigned width, unsigned height, uint8_t fill = 0)
        : w(width), h(height), rgb(size_t{width} * height * 3, fill) {}
    void set(unsigned x, unsigned y, uint8_t r, uint8_t g, uint8_t b) {
        uint8_t *p = &rgb[(size_t{y} * w + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
    uint32_t at(unsigned x, unsigned y) const { // 0xRRGGBB
        const uint8_t *p = &rgb[(size_t{y} * w + x) * 3];
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
};

// Writes the image as a PNG (lossless; lodepng picks the smallest colour type
// that holds it); the file is replaced in one rename, so
// a viewer never sees half a picture.
bool write_png(const std::string &path, const Image &img, std::string *error = nullptr);
bool read_png(const std::string &path, Image &img, std::string *error = nullptr);

// One command as the controller took it: its code, the parameters that came
// with it and, for memory writes, how many data bytes followed.
struct Command {
    uint8_t code = 0;
    std::vector<uint8_t> params;
    uint64_t data_bytes = 0;
    Tick at = 0;
    bool ignored = false; // refused (too early, busy, asleep, locked, incomplete)
    std::string note;     // why it was refused or what was odd about it
};

// Records commands. Memory-write data is counted, not kept.
class CommandLog {
  public:
    Command &open(uint8_t code, Tick at) {
        log_.push_back(Command{code, {}, 0, at, false, {}});
        return log_.back();
    }
    Command *last() { return log_.empty() ? nullptr : &log_.back(); }
    const std::vector<Command> &all() const { return log_; }
    void clear() { log_.clear(); }
    // Commands and parameters as one byte list, refused ones left out: what a
    // bring-up sequence is compared with.
    std::vector<uint8_t> accepted_bytes() const;
    unsigned refused() const;

  private:
    std::vector<Command> log_;
};

// A controller on SPI that reads a data/command pin with every byte (low:
// command) and has an active-low reset input. Frames of 16 or 32 bits are
// taken as 2 or 4 bytes, high first; other widths are counted and dropped.
// The reset input has the module's pull-up, so a board that never drives it
// still runs; a low pulse shorter than `min_reset_pulse` is no reset.
class SpiController : public spi::SpiDevice {
  public:
    struct Wiring {
        int dc = pins::kNoPin;
        int rst = pins::kNoPin;
    };
    SpiController(const char *name, Wiring wiring, Tick min_reset_pulse);
    ~SpiController() override;
    SpiController(const SpiController &) = delete;
    SpiController &operator=(const SpiController &) = delete;

    uint32_t exchange(uint32_t mosi, unsigned bits) override;
    void select(bool selected) override;

    bool in_reset() const { return in_reset_; }
    unsigned bad_frames() const { return bad_frames_; }
    // Called after each frame a panel model counts as a picture; vexora-sim
    // writes the PNG there with --png-every-frame.
    std::function<void()> on_frame;

  protected:
    // One byte while selected and out of reset; `data` is the DC level.
    virtual void byte_in(uint8_t b, bool data) = 0;
    // What the controller shifts out for the byte being received.
    virtual uint8_t byte_out() { return 0xFF; }
    virtual void deselected() {}
    // The reset input rose after a long enough low pulse.
    virtual void hardware_reset() = 0;
    void frame_done();

    int dc_pin() const { return wiring_.dc; }
    pins::Owner owner() const { return owner_; }

  private:
    void on_rst(bool level);

    Wiring wiring_;
    Tick min_reset_pulse_;
    pins::Owner owner_;
    pins::WatchId rst_watch_ = 0;
    bool in_reset_ = false;
    Tick rst_low_since_ = 0;
    unsigned bad_frames_ = 0;
};

} // namespace vx::sim::panel
