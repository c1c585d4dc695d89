/*
 * Takes command and data bytes for a monochrome or grey display controller, keeps its registers
 * and RAM, and works out from them what the glass shows. In PageController both interfaces end in
 * write(): command bytes go through command() to apply(), RAM bytes to data(). Ssd1322 has its own
 * byte_in(), since its parameters arrive as data. RAM is stored as written, and mirroring, offsets
 * and inversion are applied on the way out, in pixel_on() and level(), so a register change alters
 * the picture without new data. An unbroken run of RAM bytes counts as one frame, closed by the
 * next command, deselect, stop or reset.
 */
#include "mono.h"

#include <stdio.h>

#include <algorithm>

namespace vx::sim::mono {
namespace {

bool ssd13(Kind k) {
    return k == Kind::Ssd1306 || k == Kind::Ssd1309;
}
bool st75(Kind k) {
    return k == Kind::St7565 || k == Kind::St7567 || k == Kind::Uc1701;
}

// One named module. The reset pulse is not part of it, so preset() leaves that at the Config
// default.
struct Preset {
    const char *name;
    Kind kind;
    Geometry g;
    bool i2c, lcd;
};

Geometry geo(unsigned cols, unsigned rows, unsigned coms, unsigned gw, unsigned gh, unsigned gx,
             unsigned shift, bool mx, bool my, bool alt) {
    Geometry g;
    g.ram_cols = cols;
    g.ram_rows = rows;
    g.coms = coms;
    g.glass_w = gw;
    g.glass_h = gh;
    g.glass_x = gx;
    g.com_shift = shift;
    g.mount_mirror_x = mx;
    g.mount_mirror_y = my;
    g.alternative_coms = alt;
    return g;
}

// Common modules: the SSD1306/SSD1309/SH1106 glasses are mounted turned half
// round (segment remap and COM remap show them upright), the SH1106 glass
// starts at segment 2 of its 132, the 64x128 SH1107 glass on COM 32.
const Preset kPresets[] = {
    {"ssd1306", Kind::Ssd1306, geo(128, 64, 64, 128, 64, 0, 0, true, true, true), true, false},
    {"ssd1306-128x32", Kind::Ssd1306, geo(128, 64, 64, 128, 32, 0, 0, true, true, false), true, false},
    {"ssd1309", Kind::Ssd1309, geo(128, 64, 64, 128, 64, 0, 0, true, true, true), true, false},
    {"sh1106", Kind::Sh1106, geo(132, 64, 64, 128, 64, 2, 0, true, true, true), true, false},
    {"sh1107", Kind::Sh1107, geo(128, 128, 128, 64, 128, 0, 32, false, false, true), true, false},
    {"sh1107-128x128", Kind::Sh1107, geo(128, 128, 128, 128, 128, 0, 0, false, false, true), true, false},
    {"sh1108", Kind::Sh1108, geo(160, 160, 160, 160, 160, 0, 0, false, false, true), true, false},
    {"st7565", Kind::St7565, geo(132, 72, 64, 128, 64, 0, 0, false, false, true), false, true},
    {"st7567", Kind::St7567, geo(132, 72, 64, 128, 64, 0, 0, false, false, true), false, true},
    {"uc1701", Kind::Uc1701, geo(132, 72, 64, 128, 64, 0, 0, false, false, true), false, true},
};

} // namespace

std::vector<std::string> preset_names() {
    std::vector<std::string> v;
    for (const Preset &p : kPresets)
        v.push_back(p.name);
    // This name is listed though preset() returns false for it: the SSD1322 has its own class and
    // Ssd1322Config, so a caller must handle it apart.
    v.push_back("ssd1322");
    return v;
}

// The name must match exactly. On success the whole of out is replaced, so settings made before
// the call are lost; on failure out is untouched.
bool preset(const std::string &spec, Config &out) {
    for (const Preset &p : kPresets) {
        if (spec != p.name) continue;
        out = Config{};
        out.name = p.name;
        out.kind = p.kind;
        out.geometry = p.g;
        out.i2c = p.i2c;
        out.lcd = p.lcd;
        return true;
    }
    return false;
}

// ------------------------------------------------------------------ I2C
bool I2cFace::start(bool read) {
    // A write transaction opens with a control byte. A read leaves the flag alone, as read() takes
    // no control byte.
    if (!read) expect_control_ = true;
    return true;
}

// Example: 80h AEh is one command, after which a new control byte is due because Co was set; 40h
// then makes the rest up to the stop RAM data.
bool I2cFace::write(uint8_t b) {
    if (expect_control_) {
        control_bytes.push_back(b);
        // Reserved bits are counted for tests, but the byte is still obeyed.
        if (b & 0x3F) bad_control++;
        co_ = b & 0x80;
        dc_ = b & 0x40;
        expect_control_ = false;
        return true;
    }
    c_.write(b, dc_);
    if (co_) expect_control_ = true;
    return true;
}

uint8_t I2cFace::read(bool) {
    return c_.status();
}

// Closes the data run but not a command that still waits for parameters: these may follow in the
// next transaction.
void I2cFace::stop() {
    expect_control_ = true;
    c_.end_transfer();
}

// ----------------------------------------------------------- controller
PageController::PageController(const Config &config, Wiring wiring)
    : SpiController("page panel", wiring, config.min_reset_pulse), cfg_(config),
      ram_(size_t{config.geometry.ram_cols} * (config.geometry.ram_rows / 8), 0) {
    // run_bytes_ is still 0 here, so the end_run() inside reports no frame during construction.
    reset_state();
}

// Shared by construction, the reset pin and the E2h command. RAM, the command log and the frame
// count are not touched here.
void PageController::reset_state() {
    const Geometry &g = cfg_.geometry;
    // Comes first so that a run cut off by the reset is reported while the old registers still
    // hold.
    end_run();
    col_ = page_ = 0;
    col_start_ = page_start_ = 0;
    col_end_ = g.ram_cols - 1;
    page_end_ = g.ram_rows / 8 - 1;
    page_mode_col_ = 0;
    mode_ = 2;
    start_line_ = offset_ = 0;
    mux_ = g.coms;
    seg_remap_ = com_remap_ = inverse_ = all_on_ = display_on_ = false;
    charge_pump_ = locked_ = false;
    com_pins_ = g.alternative_coms ? 0x12 : 0x02;
    // Set whatever the glass needs. The 128x32 module is wired for the other configuration, so its
    // rows come out wrong until the driver sends DAh with bit 4 clear.
    if (ssd13(cfg_.kind)) com_pins_ = 0x12;
    contrast_ = st75(cfg_.kind)                                            ? 0x20
                : cfg_.kind == Kind::Ssd1306 || cfg_.kind == Kind::Ssd1309 ? 0x7F
                                                                           : 0x80;
    power_ = 0;
    pending_ = false;
}

void PageController::hardware_reset() {
    reset_state();
}

bool PageController::has_com_pins_config() const {
    return ssd13(cfg_.kind) || cfg_.kind == Kind::Sh1106;
}

// Display on is not enough for some kinds: the SSD1306 also needs its charge pump enabled, the
// ST75xx and UC1701 all three power bits, as 2Fh sets them.
bool PageController::visible() const {
    if (!display_on_) return false;
    if (cfg_.kind == Kind::Ssd1306) return charge_pump_;
    if (st75(cfg_.kind)) return power_ == 7;
    return true;
}

// Number of command bytes write() collects after the opcode before it runs the command. A count
// too high would swallow the next opcode, one too low would run a parameter as a command. The SH
// and ST cases return a comparison, so true means one parameter.
unsigned PageController::params_needed(uint8_t c) const {
    switch (cfg_.kind) {
    case Kind::Ssd1306:
    case Kind::Ssd1309:
        switch (c) {
        case 0x81:
        case 0x20:
        case 0xA8:
        case 0xD3:
        case 0xDA:
        case 0xD5:
        case 0xD9:
        case 0xDB:
            return 1;
        case 0x8D:
            return cfg_.kind == Kind::Ssd1306 ? 1 : 0;
        case 0xFD:
        case 0xD8:
            return cfg_.kind == Kind::Ssd1309 ? 1 : 0;
        case 0x21:
        case 0x22:
        case 0xA3:
            return 2;
        case 0x26:
        case 0x27:
            return 6;
        case 0x29:
        case 0x2A:
            return 5;
        default:
            return 0;
        }
    case Kind::Sh1106:
        return c == 0x81 || c == 0xA8 || c == 0xAD || c == 0xD3 || c == 0xD5 || c == 0xD9 || c == 0xDA ||
               c == 0xDB;
    case Kind::Sh1107:
        return c == 0x81 || c == 0xA8 || c == 0xAD || c == 0xD3 || c == 0xD5 || c == 0xD9 || c == 0xDB ||
               c == 0xDC;
    // B0h takes the page as a parameter here: 160 rows make 20 pages, more than the low four bits
    // of an opcode can name.
    case Kind::Sh1108:
        return c == 0x81 || c == 0xA8 || c == 0xAD || c == 0xD3 || c == 0xD5 || c == 0xD9 || c == 0xDB ||
               c == 0xDC || c == 0xB0;
    case Kind::St7565:
    case Kind::St7567:
        return c == 0x81 || c == 0xF8 || c == 0xAC || c == 0xAD;
    case Kind::Uc1701:
        return c == 0x81 || c == 0xFA || c == 0xAC || c == 0xAD;
    }
    return 0;
}

void PageController::write(uint8_t b, bool is_data) {
    if (is_data) {
        data(b);
        return;
    }
    // While pending_ is set, the last log entry must be the command that command() opened, as the
    // parameters are appended there.
    if (pending_) {
        // Parameters of the open command come as command bytes.
        panel::Command &c = *log_.last();
        c.params.push_back(b);
        if (c.params.size() == params_needed(c.code)) {
            pending_ = false;
            // An ignored command still collects its parameters, or they would be taken for new
            // commands.
            if (!c.ignored) apply(c);
        }
        return;
    }
    command(b);
}

void PageController::command(uint8_t code) {
    // A command after RAM data marks the end of that run, before any register changes.
    end_run();
    panel::Command &c = log_.open(code, now());
    // While locked, just FDh gets through, since it is the way to unlock.
    if (locked_ && code != 0xFD) {
        c.ignored = true;
        c.note = "locked";
    }
    if (params_needed(code)) {
        pending_ = true;
        return;
    }
    if (!c.ignored) apply(c);
}

void PageController::apply(panel::Command &c) {
    const Kind k = cfg_.kind;
    const Geometry &g = cfg_.geometry;
    const uint8_t op = c.code;
    const auto &p = c.params;
    const unsigned pages = g.ram_rows / 8;
    bool sh7 = k == Kind::Sh1107, sh8 = k == Kind::Sh1108;

    // The column comes in two halves: 04h then 11h gives 14h, column 20. They are merged in
    // page_mode_col_ and not in col_, because data() moves col_ on and a later half would
    // otherwise mix with the advanced address. The SH1107 takes three high bits, enough for its
    // 128 columns.
    if (op <= 0x0F || (op >= 0x10 && op <= 0x1F)) {
        if (op <= 0x0F)
            page_mode_col_ = (page_mode_col_ & ~0x0Fu) | op;
        else
            page_mode_col_ = (page_mode_col_ & 0x0Fu) | (unsigned(op & (sh7 ? 0x07 : 0x0F)) << 4);
        col_ = page_mode_col_;
        // The note is a hint in the log; the column has been set all the same.
        if (ssd13(k) && mode_ != 2) c.note = "page-mode column set in another addressing mode";
        return;
    }
    if (op >= 0x40 && op <= 0x7F && !sh7 && !sh8) {
        start_line_ = op & 0x3F;
        return;
    }
    // The last valid opcode follows from the RAM: 16 pages on the SH1107, 9 on the ST75xx and
    // UC1701 (72 rows), 8 on the others. A page beyond that leaves page_ as it was.
    if (op >= 0xB0 && op <= 0xBF && !sh8) {
        unsigned last = sh7 ? 0xBF : st75(k) ? 0xB8 : 0xB7;
        if (op > last) {
            c.note = "no such page";
            return;
        }
        page_ = op & 0x0F;
        if (ssd13(k) && mode_ != 2) c.note = "page set in another addressing mode";
        return;
    }
    if (op >= 0xC0 && op <= 0xCF) {
        com_remap_ = op & 0x08;
        return;
    }
    switch (op) {
    case 0xA0:
    case 0xA1:
        seg_remap_ = op & 1;
        return;
    case 0xA4:
    case 0xA5:
        all_on_ = op & 1;
        return;
    case 0xA6:
    case 0xA7:
        inverse_ = op & 1;
        return;
    case 0xAE:
    case 0xAF:
        display_on_ = op & 1;
        return;
    case 0x81:
        contrast_ = p[0];
        return;
    case 0xE3:
        return;
    default:
        break;
    }
    if (ssd13(k)) {
        switch (op) {
        case 0x20:
            if ((p[0] & 3) == 3)
                c.note = "invalid addressing mode: ignored";
            else
                mode_ = p[0] & 3;
            return;
        case 0x21:
            // Setting a window also moves the write address to its start, so a driver can send a
            // full picture straight after 21h and 22h.
            col_start_ = p[0] & 0x7F;
            col_end_ = p[1] & 0x7F;
            col_ = col_start_;
            return;
        case 0x22:
            page_start_ = p[0] & 7;
            page_end_ = p[1] & 7;
            page_ = page_start_;
            return;
        case 0xA8:
            // The parameter is the ratio less one: 3Fh scans 64 lines, 1Fh 32. Below 0Fh the old
            // ratio stays.
            if ((p[0] & 0x3F) < 15)
                c.note = "multiplex ratio below 16: ignored";
            else
                mux_ = (p[0] & 0x3F) + 1u;
            return;
        case 0xD3:
            offset_ = p[0] & 0x3F;
            return;
        case 0xDA:
            com_pins_ = p[0];
            return;
        case 0x8D:
            charge_pump_ = p[0] & 0x04;
            return;
        case 0xFD:
            locked_ = (p[0] & 0x04) != 0;
            return;
        case 0x2E:
        case 0x2F:
        case 0x26:
        case 0x27:
        case 0x29:
        case 0x2A:
        case 0xA3:
            c.note = "scrolling is not shown";
            return;
        case 0xD5:
        case 0xD9:
        case 0xDB:
        case 0xD8:
            return;
        default:
            c.note = "unknown command";
            return;
        }
    }
    if (k == Kind::Sh1106 || sh7 || sh8) {
        switch (op) {
        case 0x20:
        case 0x21:
            // On the SH1107 these two opcodes are the modes themselves, without a parameter: 20h
            // page, 21h vertical. The SH1106 and SH1108 fall through to the unknown command note.
            if (sh7) {
                mode_ = op == 0x20 ? 2 : 1;
                return;
            }
            break;
        case 0xA8:
            // Clipped to the COM outputs present: FFh on the SH1108 would be 256 and becomes 160.
            mux_ = std::min<unsigned>(unsigned(p[0] & (sh8 ? 0xFF : sh7 ? 0x7F : 0x3F)) + 1u, g.coms);
            return;
        case 0xD3:
            offset_ = p[0] % g.coms;
            return;
        case 0xDC:
            start_line_ = p[0] % g.coms;
            return;
        case 0xB0:
            // Reached by the SH1108 alone; for the other kinds B0h was taken as a page opcode
            // above.
            if (p[0] < pages)
                page_ = p[0];
            else
                c.note = "no such page";
            return;
        case 0xDA:
            com_pins_ = p[0];
            return;
        case 0xAD:
        case 0xD5:
        case 0xD9:
        case 0xDB:
        case 0xE0:
        case 0xEE:
            return;
        default:
            if (k == Kind::Sh1106 && op >= 0x30 && op <= 0x33) return; // pump voltage
            break;
        }
        c.note = "unknown command";
        return;
    }
    // ST7565, ST7567, UC1701
    if (op >= 0x28 && op <= 0x2F) {
        // Three separate enable bits. Drivers often switch them on step by step, as 2Ch, 2Eh, 2Fh,
        // and visible() waits for the last.
        power_ = op & 7;
        return;
    }
    if (op >= 0x20 && op <= 0x27) return; // regulator resistor ratio
    switch (op) {
    case 0xE2: {
        // The internal reset: registers to their defaults, RAM kept.
        std::vector<uint8_t> keep = ram_;
        reset_state();
        ram_ = keep;
        return;
    }
    case 0xA2:
    case 0xA3:
    case 0xE0:
    case 0xEE:
    case 0xF8:
    case 0xFA:
    case 0xAC:
    case 0xAD:
        return;
    default:
        c.note = "unknown command";
        return;
    }
}

// Stores one byte of 8 vertical pixels and advances the address as the mode says. While locked the
// byte is dropped before it is counted, so it makes no frame.
void PageController::data(uint8_t b) {
    if (locked_) return;
    if (panel::Command *c = log_.last(); pending_ && c && c->note.empty())
        c->note = "RAM data while parameters were awaited";
    const Geometry &g = cfg_.geometry;
    const unsigned pages = g.ram_rows / 8;
    run_bytes_++;
    if (panel::Command *c = log_.last()) c->data_bytes++;
    // The column can be set outside the RAM: 0Fh and 1Fh give 255 on a 128-column SSD1306. Such a
    // byte is dropped, yet it counts and moves the address like any other.
    if (page_ < pages && col_ < g.ram_cols) ram_[size_t{page_} * g.ram_cols + col_] = b;
    switch (mode_) {
    case 0: // horizontal
        // Column first, then page: with columns 0-127 and pages 0-7, 1024 bytes fill the RAM and
        // bring the address back to its start.
        if (++col_ > col_end_) {
            col_ = col_start_;
            if (++page_ > page_end_) page_ = page_start_;
        }
        break;
    case 1: // vertical
        // SSD13xx modes wrap within the window of 21h and 22h. The SH1107 has no such commands and
        // wraps at the edges of its RAM.
        if (ssd13(cfg_.kind)) {
            if (++page_ > page_end_) {
                page_ = page_start_;
                if (++col_ > col_end_) col_ = col_start_;
            }
        } else if (++page_ >= pages) {
            page_ = 0;
            col_ = (col_ + 1) % g.ram_cols;
        }
        break;
    default: // page addressing: the page stays
        if (ssd13(cfg_.kind)) {
            if (++col_ > col_end_) col_ = col_start_;
        } else if (++col_ >= g.ram_cols) {
            col_ = 0;
        }
        break;
    }
}

// Without data since the last call this does nothing, so a string of commands makes no frames. A
// refresh that sets the address before each of 8 pages counts as 8 frames.
void PageController::end_run() {
    if (!run_bytes_) return;
    run_bytes_ = 0;
    frames_++;
    frame_done();
}

void PageController::end_transfer() {
    end_run();
}

// Follows a glass position back to its RAM bit: mounting, COM wiring, scan direction, then start
// line and offset. Example: an SSD1306 module after A1h and C8h. Glass (0, 0) is segment 127 and
// COM 63; the two remaps turn these into column 0 and row 0, so the picture stands upright.
bool PageController::pixel_on(unsigned x, unsigned y) const {
    if (!visible()) return false;
    const Geometry &g = cfg_.geometry;
    unsigned seg = g.glass_x + (g.mount_mirror_x ? g.glass_w - 1 - x : x);
    // com_shift adds the COM where the glass starts. On the 64x128 SH1107 glass row 0 is COM 32,
    // and a display offset of 60h (96) brings it back to RAM row 0, as (32 + 96) % 128 = 0.
    unsigned pin = ((g.mount_mirror_y ? g.glass_h - 1 - y : y) + g.com_shift) % g.coms;
    if (has_com_pins_config() && ((com_pins_ & 0x10) != 0) != g.alternative_coms) {
        // The glass is wired for the other COM pin configuration.
        unsigned half = g.coms / 2;
        // Converts between interleaved and sequential order. With 64 COMs, an interleaved glass
        // driven sequentially turns pin 1 into 32 and pin 2 into 1; the other branch is the
        // inverse, 32 to 1 and 1 to 2.
        if (g.alternative_coms)
            pin = pin % 2 == 0 ? pin / 2 : half + pin / 2;
        else
            pin = pin < half ? 2 * pin : 2 * (pin - half) + 1;
    }
    // These LCD kinds have no multiplex command here, so 64 lines are scanned whatever mux_ holds.
    unsigned mux = st75(cfg_.kind) ? 64 : mux_;
    // Signed on purpose: with 32 lines scanned and COM remap on, pin 40 gives -9, which must read
    // as not scanned and not wrap to a huge number.
    int j = com_remap_ ? int(mux) - 1 - int(pin) : int(pin);
    if (j < 0 || j >= int(mux)) return false; // a COM line not scanned
    // Placed after the scan test and before the RAM read: lines outside the multiplex ratio stay
    // off, and inversion has no effect on all-on.
    if (all_on_) return true;
    // The start line wraps within 64 rows on the LCD kinds, so their ninth page does not reach the
    // glass.
    unsigned rows = st75(cfg_.kind) ? 64 : g.ram_rows;
    unsigned row = (start_line_ + unsigned(j) + offset_) % rows;
    // Remap counts from the last RAM column, not the last visible one. On the SH1106, glass x = 0
    // is segment 129, and 131 - 129 = 2: drivers must start at column 2.
    unsigned col = seg_remap_ ? g.ram_cols - 1 - seg : seg;
    bool bit = (ram(row / 8, col) >> (row % 8)) & 1;
    return bit != inverse_;
}

panel::Image PageController::glass() const {
    const Geometry &g = cfg_.geometry;
    panel::Image img(g.glass_w, g.glass_h);
    for (unsigned y = 0; y < g.glass_h; y++)
        for (unsigned x = 0; x < g.glass_w; x++) {
            bool on = pixel_on(x, y);
            // An LCD has a colour for both states, so when off it shows as an empty light glass.
            // For an OLED just the lit pixels are drawn on the new image.
            if (cfg_.lcd)
                on ? img.set(x, y, 24, 32, 24) : img.set(x, y, 188, 204, 176);
            else if (on)
                img.set(x, y, 255, 255, 255);
        }
    return img;
}

// --------------------------------------------------------------- SSD1322
namespace {
// Number of data bytes that are parameters. 5Ch falls under the default: it applies at once, and
// what follows is RAM data.
unsigned ssd1322_params(uint8_t c) {
    switch (c) {
    case 0x15:
    case 0x75:
    case 0xA0:
    case 0xA8:
    case 0xB4:
    case 0xD1:
        return 2;
    case 0xA1:
    case 0xA2:
    case 0xAB:
    case 0xB1:
    case 0xB3:
    case 0xB5:
    case 0xB6:
    case 0xBB:
    case 0xBE:
    case 0xC1:
    case 0xC7:
    case 0xCA:
    case 0xFD:
        return 1;
    case 0xB8:
        return 15;
    default:
        return 0;
    }
}
} // namespace

// RAM holds one pixel per byte, value 0-15, though the bus carries two per byte.
Ssd1322::Ssd1322(const Ssd1322Config &config, Wiring wiring)
    : SpiController("ssd1322", wiring, config.min_reset_pulse), cfg_(config), ram_(480 * 128, 0) {
    reset_state();
}

// Leaves RAM as it is. With have_cmd_ cleared, data is dropped until a command arrives.
void Ssd1322::reset_state() {
    end_run();
    have_cmd_ = writing_ = false;
    cs_ = 0;
    ce_ = 119;
    rs_ = 0;
    re_ = 127;
    ca_ = ra_ = nib_ = 0;
    remap_ = 0;
    remap2_ = 0x01;
    start_ = offset_ = 0;
    mux_ = 127;
    mode_ = 0xA6;
    on_ = locked_ = false;
}

void Ssd1322::hardware_reset() {
    reset_state();
}

// Data bytes can be parameters or pixels; writing_, set by 5Ch and cleared by the next command,
// tells which. A deselect does not clear it, so a RAM write may go on in a later transfer.
void Ssd1322::byte_in(uint8_t b, bool data) {
    if (!data) {
        end_run();
        writing_ = false;
        have_cmd_ = true;
        panel::Command &c = log_.open(b, now());
        if (locked_ && b != 0xFD) {
            c.ignored = true;
            c.note = "locked";
            return;
        }
        if (ssd1322_params(b) == 0) apply(c);
        return;
    }
    if (!have_cmd_) return;
    panel::Command &c = *log_.last();
    // Nothing needs collecting for an ignored command: the data/command line already keeps its
    // parameters apart from opcodes.
    if (c.ignored) return;
    if (writing_) {
        c.data_bytes++;
        ram_byte(b);
        return;
    }
    unsigned need = ssd1322_params(c.code);
    if (c.params.size() >= need) {
        c.note = "extra data ignored";
        return;
    }
    c.params.push_back(b);
    if (c.params.size() == need) apply(c);
}

void Ssd1322::apply(panel::Command &c) {
    const auto &p = c.params;
    switch (c.code) {
    case 0x15:
        // A bad window is refused whole and the old one kept. ram_byte() indexes RAM without a
        // check and relies on these limits. For the 256-pixel glass at segment 112 the window is
        // 1Ch to 5Bh: 64 addresses of 4 pixels.
        if (p[0] > p[1] || p[1] > 119) {
            c.note = "bad column window: ignored";
            return;
        }
        cs_ = p[0];
        ce_ = p[1];
        ca_ = cs_;
        nib_ = 0;
        return;
    case 0x75:
        if (p[0] > p[1] || p[1] > 127) {
            c.note = "bad row window: ignored";
            return;
        }
        rs_ = p[0];
        re_ = p[1];
        ra_ = rs_;
        return;
    case 0x5C:
        // The address is not moved: writing resumes where the last write stopped, unless 15h or
        // 75h came between.
        writing_ = true;
        nib_ = 0;
        return;
    case 0xA0:
        remap_ = p[0];
        remap2_ = p[1];
        return;
    case 0xA1:
        start_ = p[0] & 0x7F;
        return;
    case 0xA2:
        offset_ = p[0] & 0x7F;
        return;
    case 0xA4:
    case 0xA5:
    case 0xA6:
    case 0xA7:
        mode_ = c.code;
        return;
    case 0xAE:
    case 0xAF:
        on_ = c.code == 0xAF;
        return;
    case 0xCA:
        if ((p[0] & 0x7F) < 15)
            c.note = "multiplex ratio below 16: ignored";
        else
            mux_ = p[0] & 0x7F;
        return;
    case 0xFD:
        locked_ = (p[0] & 0x04) != 0;
        return;
    case 0xA8:
    case 0xA9:
    case 0xAB:
    case 0xB1:
    case 0xB3:
    case 0xB4:
    case 0xB5:
    case 0xB6:
    case 0xB8:
    case 0xB9:
    case 0xBB:
    case 0xBE:
    case 0xC1:
    case 0xC7:
    case 0xD1:
        return;
    default:
        c.note = "unknown command";
        return;
    }
}

// Example: A5h as first byte stores 10 and 5 in pixels 0 and 1 of the address, or in 3 and 2 with
// remap bit 2 set. Remap bit 1 mirrors the address itself, 28 to 91.
void Ssd1322::ram_byte(uint8_t b) {
    run_bytes_++;
    // Column address ca holds 4 pixels: this byte is pixels 2*nib and 2*nib + 1.
    for (unsigned half = 0; half < 2; half++) {
        unsigned n = nib_ * 2 + half;
        unsigned ca = (remap_ & 0x02) ? 119 - ca_ : ca_;
        unsigned nn = (remap_ & 0x04) ? 3 - n : n;
        ram_[size_t{ra_} * 480 + ca * 4 + nn] = half ? (b & 15) : (b >> 4);
    }
    // The address moves on after the second byte, when its 4 pixels are complete.
    if (++nib_ < 2) return;
    nib_ = 0;
    if (remap_ & 0x01) { // vertical increment
        if (++ra_ > re_) {
            ra_ = rs_;
            if (++ca_ > ce_) ca_ = cs_;
        }
    } else if (++ca_ > ce_) {
        ca_ = cs_;
        if (++ra_ > re_) ra_ = rs_;
    }
}

void Ssd1322::end_run() {
    if (!run_bytes_) return;
    run_bytes_ = 0;
    frames_++;
    frame_done();
}

void Ssd1322::deselected() {
    end_run();
}

// Grey value on the glass. Example with the default mirrored mounting: x = 0 is segment 112 + 255
// = 367, which is pixel 3 of address 91, just where the first pixel of a window starting at 28
// lands with remap bits 1 and 2 set.
uint8_t Ssd1322::level(unsigned x, unsigned y) const {
    if (!on_ || mode_ == 0xA4) return 0;
    if (mode_ == 0xA5) return 15;
    unsigned seg = cfg_.mount_mirror_x ? cfg_.glass_seg + cfg_.glass_w - 1 - x : cfg_.glass_seg + x;
    unsigned mux = mux_ + 1u;
    int j = (remap_ & 0x10) ? int(mux) - 1 - int(y) : int(y);
    if (j < 0 || j >= int(mux)) return 0;
    unsigned row = (start_ + unsigned(j) + offset_) % 128;
    uint8_t v = grey(seg, row);
    return mode_ == 0xA7 ? 15 - v : v;
}

panel::Image Ssd1322::glass() const {
    panel::Image img(cfg_.glass_w, cfg_.glass_h);
    for (unsigned y = 0; y < cfg_.glass_h; y++)
        for (unsigned x = 0; x < cfg_.glass_w; x++) {
            // Spreads 0-15 over the full 8 bits: 15 * 17 = 255.
            uint8_t v = static_cast<uint8_t>(level(x, y) * 17);
            img.set(x, y, v, v, v);
        }
    return img;
}

} // namespace vx::sim::mono
