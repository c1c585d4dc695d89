// Monochrome page-memory display controllers (SSD1306, SSD1309, SH1106,
// SH1107, SH1108, ST7565, ST7567, UC1701) and the 4-bit grey SSD1322, each
// with its own command set, RAM size, addressing modes and the way rows and
// columns of RAM reach the glass (segment remap, COM direction, start line,
// display offset, multiplex ratio, COM pin configuration). On SPI with a
// data/command pin; the OLED controllers also on I2C (control byte: Co bit
// 7, D/C# bit 6). Scrolling, partial display and grey-scale tables are taken
// and recorded, not shown.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "i2c.h"
#include "panel.h"

namespace vx::sim::mono {

enum class Kind { Ssd1306, Ssd1309, Sh1106, Sh1107, Sh1108, St7565, St7567, Uc1701 };

struct Geometry {
    unsigned ram_cols = 128, ram_rows = 64; // RAM: columns x rows (pages of 8 rows)
    unsigned coms = 64;                     // COM outputs
    unsigned glass_w = 128, glass_h = 64;
    unsigned glass_x = 0;   // first segment on the glass
    unsigned com_shift = 0; // glass row 0 sits on this COM pin
    // Module wiring: the glass turned so that glass column 0 is the last
    // visible segment / glass row 0 the last COM pin.
    bool mount_mirror_x = false, mount_mirror_y = false;
    bool alternative_coms = true; // the COM pin configuration the glass is wired for
};

struct Config {
    std::string name = "ssd1306";
    Kind kind = Kind::Ssd1306;
    Geometry geometry;
    bool i2c = true;  // the controller has an I2C interface
    bool lcd = false; // dark pixels on a light glass (the ST75xx/UC1701 LCDs)
    Tick min_reset_pulse = 3 * kTicksPerUs;
};

// "ssd1306" (128x64), "ssd1306-128x32", "ssd1309", "sh1106", "sh1107"
// (64x128), "sh1107-128x128", "sh1108" (160x160), "st7565", "st7567",
// "uc1701" (128x64).
bool preset(const std::string &spec, Config &out);
std::vector<std::string> preset_names();

class PageController;

// The I2C side: a control byte, then one byte (Co = 1) or a stream to the
// stop (Co = 0) of commands (D/C# = 0) or RAM data (D/C# = 1). A read
// returns the status byte (bit 6: display off).
class I2cFace final : public i2c::I2cDevice {
  public:
    explicit I2cFace(PageController &c) : c_(c) {}
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read(bool ack) override;
    void stop() override;

    std::vector<uint8_t> control_bytes; // as received, for tests
    unsigned bad_control = 0;           // control bytes with bits 5-0 set

  private:
    PageController &c_;
    bool expect_control_ = true, co_ = false, dc_ = false;
};

class PageController final : public panel::SpiController {
  public:
    PageController(const Config &config, Wiring wiring);

    // Commands (data false) and RAM data (true), from either interface.
    void write(uint8_t b, bool data);
    void end_transfer(); // a deselect or an I2C stop
    I2cFace &i2c() { return i2c_; }

    // RAM as pages of columns: byte (page, column), bit 0 the top row.
    uint8_t ram(unsigned page, unsigned col) const {
        return ram_[size_t{page} * cfg_.geometry.ram_cols + col];
    }
    const std::vector<uint8_t> &ram() const { return ram_; }
    panel::Image glass() const;
    // Lit (OLED) or dark (LCD) at a glass position.
    bool pixel_on(unsigned x, unsigned y) const;

    const Config &config() const { return cfg_; }
    const panel::CommandLog &log() const { return log_; }
    panel::CommandLog &log() { return log_; }
    bool display_on() const { return display_on_; }
    bool visible() const; // on and powered (charge pump, LCD power circuits)
    uint8_t contrast() const { return contrast_; }
    unsigned addressing_mode() const { return mode_; } // 0 horizontal, 1 vertical, 2 page
    unsigned frames() const { return frames_; }
    uint8_t status() const { return display_on_ ? 0x00 : 0x40; }

  protected:
    void byte_in(uint8_t b, bool data) override { write(b, data); }
    void deselected() override { end_transfer(); }
    void hardware_reset() override;

  private:
    void reset_state();
    unsigned params_needed(uint8_t c) const;
    void command(uint8_t c);
    void apply(panel::Command &c);
    void data(uint8_t b);
    void end_run();
    bool has_com_pins_config() const;

    Config cfg_;
    I2cFace i2c_{*this};
    std::vector<uint8_t> ram_;
    panel::CommandLog log_;

    unsigned col_ = 0, page_ = 0;
    unsigned col_start_ = 0, col_end_ = 0, page_start_ = 0, page_end_ = 0;
    unsigned page_mode_col_ = 0; // the column set by 00h-1Fh
    unsigned mode_ = 2;
    unsigned start_line_ = 0, offset_ = 0, mux_ = 64;
    bool seg_remap_ = false, com_remap_ = false, inverse_ = false, all_on_ = false, display_on_ = false;
    bool charge_pump_ = false, locked_ = false;
    uint8_t com_pins_ = 0x12, contrast_ = 0x7F, power_ = 0;
    bool pending_ = false; // a command waits for parameters
    uint64_t run_bytes_ = 0;
    unsigned frames_ = 0;
};

// The SSD1322: 480 x 128 pixels of 4 bits; commands with DC low and their
// parameters with DC high; 15h/75h set the column (in units of 4 pixels) and
// row windows, 5Ch writes RAM (two pixels a byte, high nibble first).
struct Ssd1322Config {
    unsigned glass_w = 256, glass_h = 64;
    unsigned glass_seg = 112; // first segment of the glass (column address 1Ch)
    bool mount_mirror_x = true;
    Tick min_reset_pulse = 100 * kTicksPerUs;
};

class Ssd1322 final : public panel::SpiController {
  public:
    Ssd1322(const Ssd1322Config &config, Wiring wiring);

    uint8_t grey(unsigned seg, unsigned row) const { return ram_[size_t{row} * 480 + seg]; }
    panel::Image glass() const;
    uint8_t level(unsigned x, unsigned y) const; // 0-15 as shown
    const panel::CommandLog &log() const { return log_; }
    bool display_on() const { return on_; }
    unsigned frames() const { return frames_; }

  protected:
    void byte_in(uint8_t b, bool data) override;
    void deselected() override;
    void hardware_reset() override;

  private:
    void reset_state();
    void apply(panel::Command &c);
    void ram_byte(uint8_t b);
    void end_run();

    Ssd1322Config cfg_;
    std::vector<uint8_t> ram_; // 128 rows x 480 segments
    panel::CommandLog log_;
    bool have_cmd_ = false, writing_ = false;
    unsigned cs_ = 0, ce_ = 119, rs_ = 0, re_ = 127, ca_ = 0, ra_ = 0, nib_ = 0;
    uint8_t remap_ = 0, remap2_ = 0x01, start_ = 0, offset_ = 0, mux_ = 127, mode_ = 0xA6;
    bool on_ = false, locked_ = false;
    uint64_t run_bytes_ = 0;
    unsigned frames_ = 0;
};

} // namespace vx::sim::mono
