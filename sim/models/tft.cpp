/*
 * Models an SPI TFT display controller: incoming bytes change its registers and a pixel memory
 * held as RGB666, and the visible picture is worked out from that memory on request. byte_in()
 * sends a command byte to command(), which closes the previous command, checks the timing and
 * opens a log entry; data bytes go to parameter(), or to pixel_byte() during a memory write. State
 * changes happen in apply(), at once or when the needed parameters are in. put_pixel() maps the
 * write cursor to memory, and live_glass() maps memory to the mounted glass. Resets and sleep
 * changes set the deadlines ready_at_ and sleep_toggle_at_, which command() tests.
 */
#include "tft.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace vx::sim::tft {
namespace {

// A family has one row with size 0, which preset() requires, and may have more rows for glasses
// that sit elsewhere in the memory.
struct Preset {
    const char *name;
    unsigned glass_w, glass_h; // 0: the family's own glass
    Geometry g;
};

// Module facts: memory sizes from the controllers' datasheets; where the glass
// sits and how common modules are wired (ST7735 modules are mounted turned
// half round, so MX|MY shows them upright; ILI9341/ILI9486/ST7796 modules need
// MX; most use a BGR filter).
Geometry g(unsigned mw, unsigned mh, unsigned gw, unsigned gh, unsigned gx, unsigned gy, bool mx, bool my,
           bool bgr, bool round = false) {
    Geometry r;
    r.mem_w = mw;
    r.mem_h = mh;
    r.glass_w = gw;
    r.glass_h = gh;
    r.glass_x = gx;
    r.glass_y = gy;
    r.mount_mirror_x = mx;
    r.mount_mirror_y = my;
    r.panel_bgr = bgr;
    r.round = round;
    return r;
}

// Glass offsets count in unmirrored memory columns and rows: the 240x280 glass with offset 20
// shows rows 20 to 299 of 320.
const Preset kPresets[] = {
    {"st7735", 0, 0, g(132, 162, 128, 160, 2, 1, true, true, true)},
    {"st7735", 128, 128, g(132, 162, 128, 128, 2, 31, true, true, true)},
    {"st7735s", 0, 0, g(132, 162, 128, 160, 2, 1, true, true, true)},
    {"st7735v", 0, 0, g(132, 162, 128, 160, 2, 1, true, true, true)},
    {"st7789", 0, 0, g(240, 320, 240, 320, 0, 0, false, false, false)},
    {"st7789", 240, 240, g(240, 320, 240, 240, 0, 0, false, false, false)},
    {"st7789", 135, 240, g(240, 320, 135, 240, 52, 40, false, false, false)},
    {"st7789", 240, 280, g(240, 320, 240, 280, 0, 20, false, false, false)},
    {"st7789", 170, 320, g(240, 320, 170, 320, 35, 0, false, false, false)},
    {"st7796", 0, 0, g(320, 480, 320, 480, 0, 0, true, false, true)},
    {"gc9a01", 0, 0, g(240, 240, 240, 240, 0, 0, false, false, true, true)},
    {"ili9341", 0, 0, g(240, 320, 240, 320, 0, 0, true, false, true)},
    {"ili9486", 0, 0, g(320, 480, 320, 480, 0, 0, true, false, true)},
    {"gc9106l", 0, 0, g(128, 160, 128, 160, 0, 0, false, false, true)},
    {"gc9306x", 0, 0, g(240, 320, 240, 320, 0, 0, true, false, true)},
    {"nv3037", 0, 0, g(240, 320, 240, 320, 0, 0, false, false, false)},
};

// Full scale stays full scale: red 31 becomes 62 | 1 = 63, so F8 00 gives 0x3F000.
uint32_t from565(uint8_t hi, uint8_t lo) {
    uint32_t v = uint32_t{hi} << 8 | lo;
    uint32_t r = v >> 11, gg = (v >> 5) & 0x3F, b = v & 0x1F;
    r = r << 1 | r >> 4; // 5 to 6 bits: the top bit repeated below
    b = b << 1 | b >> 4;
    return r << 12 | gg << 6 | b;
}

// Repeats the top bits below, so 63 becomes 252 | 3 = 255 and 0 stays 0.
uint8_t to8(uint32_t v6) {
    return static_cast<uint8_t>(v6 << 2 | v6 >> 4);
}

// Serves only to put a note in the log; the command is still processed like others.
bool is_read(uint8_t c) {
    switch (c) {
    case 0x04:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x2E:
    case 0x3E:
    case 0x45:
    case 0xDA:
    case 0xDB:
    case 0xDC:
        return true;
    default:
        return false;
    }
}

// Parameters a command needs before it acts (0: acts at once; commands not
// listed take whatever follows and are only recorded).
unsigned params_needed(uint8_t c) {
    switch (c) {
    case kColumnSet:
    case kRowSet:
        return 4;
    case kMadctl:
    case kPixelFormat:
        return 1;
    default:
        return 0;
    }
}

} // namespace

std::vector<std::string> preset_names() {
    std::vector<std::string> v;
    for (const Preset &p : kPresets)
        if (!p.glass_w) v.push_back(p.name);
    return v;
}

// Takes "name" or "name-WxH" and writes out only on success.
bool preset(const std::string &spec, Config &out) {
    std::string name = spec;
    unsigned w = 0, h = 0;
    if (size_t dash = spec.find('-'); dash != std::string::npos) {
        name = spec.substr(0, dash);
        char x = 0, extra = 0;
        // Exactly three conversions must succeed: "240x" gives two, and trailing text as in
        // "240x240a" fills extra and gives four.
        if (sscanf(spec.c_str() + dash + 1, "%u%c%u%c", &w, &x, &h, &extra) != 3 || x != 'x' || !w || !h ||
            w > 1024 || h > 1024)
            return false;
    }
    const Preset *base = nullptr, *sized = nullptr;
    for (const Preset &p : kPresets) {
        if (name != p.name) continue;
        if (!p.glass_w) base = &p;
        if (w && p.glass_w == w && p.glass_h == h) sized = &p;
    }
    if (!base) return false;
    Config c;
    c.name = name;
    c.geometry = sized ? sized->g : base->g;
    // A size without its own row keeps the family's mirroring and colour order, puts the glass at
    // the memory origin and grows the memory to hold it: st7735-160x160 gets 160x162 from 132x162.
    if (w && !sized) {
        Geometry &gm = c.geometry;
        gm.glass_w = w;
        gm.glass_h = h;
        gm.glass_x = gm.glass_y = 0;
        gm.mem_w = std::max(gm.mem_w, w);
        gm.mem_h = std::max(gm.mem_h, h);
    }
    out = c;
    return true;
}

Tft::Tft(const Config &config, Wiring wiring)
    : SpiController("tft", wiring, config.timing.min_reset_pulse), cfg_(config),
      mem_(size_t{config.geometry.mem_w} * config.geometry.mem_h, 0) {
    reset_registers(false);
    ready_at_ = now() + cfg_.timing.after_reset;
}

unsigned Tft::bits_per_pixel() const {
    switch (colmod_ & 7) {
    case 3:
        return 12;
    case 5:
        return 16;
    default:
        return 18;
    }
}

// Leaves mem_ alone, so pixels written before a reset are still there after it.
void Tft::reset_registers(bool software) {
    (void)software;
    // Must come before writing_ is cleared, or a picture in progress would not be reported;
    // frame_done() also still sees the old registers.
    end_write_run();
    sleeping_ = true;
    display_on_ = false;
    inverted_ = false;
    madctl_ = 0;
    colmod_ = 0x66;
    xs_ = ys_ = 0;
    xe_ = cfg_.geometry.mem_w - 1;
    ye_ = cfg_.geometry.mem_h - 1;
    cx_ = cy_ = 0;
    have_cmd_ = false;
    writing_ = false;
    px_n_ = 0;
    frozen_ = panel::Image(cfg_.geometry.glass_w, cfg_.geometry.glass_h, 0);
}

void Tft::hardware_reset() {
    // Read before reset_registers() sets sleeping_, since the waits depend on the state the reset
    // interrupted.
    bool was_awake = !sleeping_;
    reset_registers(false);
    Tick wait = was_awake ? cfg_.timing.after_reset_sleep_out : cfg_.timing.after_reset;
    ready_at_ = now() + wait;
    sleep_toggle_at_ = now() + (was_awake ? cfg_.timing.sleep_toggle : 0);
    resets_++;
}

// With strict timing the command is marked ignored and the caller must drop it; otherwise only the
// note remains and the command runs.
bool Tft::refuse(panel::Command &c, const char *why) {
    c.note = why;
    if (cfg_.strict_timing) c.ignored = true;
    return cfg_.strict_timing;
}

uint32_t Tft::exchange(uint32_t mosi, unsigned bits) {
    hold_ = 0;
    uint32_t r = SpiController::exchange(mosi, bits);
    // command() may have raised hold_ for frame pacing, so the later of the two times wins.
    if (cfg_.min_byte_time) hold_ = std::max(hold_, now() + cfg_.min_byte_time * (bits / 8));
    return r;
}

void Tft::byte_in(uint8_t b, bool data) {
    if (!data) {
        command(b);
        return;
    }
    if (!have_cmd_) return; // data before any command: nothing takes it
    // Data of a refused command is counted in the log but must not reach the registers or the
    // memory.
    if (cmd_ignored_) {
        if (log_.last()) log_.last()->data_bytes++;
        return;
    }
    if (writing_) {
        run_bytes_++;
        log_.last()->data_bytes++;
        pixel_byte(b);
        return;
    }
    parameter(b);
}

void Tft::command(uint8_t code) {
    // The command before this one ends here: a write run, or missing parameters.
    end_write_run();
    // have_cmd_ is false after a reset, which keeps an older log entry from being judged here. A
    // column set with three of its four bytes was never applied, so it is marked ignored.
    if (panel::Command *prev = log_.last(); have_cmd_ && prev && !prev->ignored) {
        unsigned need = params_needed(prev->code);
        if (need && prev->params.size() < need) {
            prev->ignored = true;
            prev->note = "missing parameters";
        }
    }
    writing_ = false;
    px_n_ = 0;
    have_cmd_ = true;
    cmd_ignored_ = false;
    panel::Command &c = log_.open(code, now());
    Tick t = now();
    bool refused = false;
    if (t < ready_at_) {
        char why[64];
        snprintf(why, sizeof why, "%.3f ms too early", double(ready_at_ - t) / kTicksPerMs);
        refused = refuse(c, why);
    } else if ((code == kSleepIn || code == kSleepOut) && t < sleep_toggle_at_) {
        refused = refuse(c, "sleep change within 120 ms of the last");
    }
    if (refused) {
        cmd_ignored_ = true;
        return;
    }
    if (code == kMemoryWrite && cfg_.min_frame_time) {
        // The recorded start includes the hold, so delays carry forward. With a frame time of 16
        // ticks, writes at 0, 10 and 20 start at 0, 16 and 32.
        if (wrote_before_) hold_ = std::max(hold_, last_write_start_ + cfg_.min_frame_time);
        last_write_start_ = std::max(t, hold_);
        wrote_before_ = true;
    }
    if (is_read(code)) c.note = "read: not wired";
    if (params_needed(code) == 0) apply(c);
}

void Tft::parameter(uint8_t b) {
    panel::Command &c = *log_.last();
    c.params.push_back(b);
    unsigned need = params_needed(c.code);
    // Acts exactly once, on the last needed byte; later bytes are logged without changing the
    // state.
    if (need && c.params.size() == need)
        apply(c);
    else if (need && c.params.size() > need)
        c.note = "extra parameters ignored";
}

void Tft::apply(panel::Command &c) {
    const Tick t = now();
    const auto &p = c.params;
    switch (c.code) {
    case kSwReset: {
        // The reset also clears have_cmd_, so data bytes following this command are dropped in
        // byte_in().
        bool was_awake = !sleeping_;
        reset_registers(true);
        ready_at_ = t + cfg_.timing.after_reset;
        if (was_awake) sleep_toggle_at_ = t + cfg_.timing.after_reset_sleep_out;
        break;
    }
    case kSleepIn:
        // Only the change from awake takes the snapshot; a repeated sleep in keeps the first one,
        // even if memory was written in between.
        if (!sleeping_) frozen_ = live_glass();
        sleeping_ = true;
        ready_at_ = t + cfg_.timing.after_sleep_change;
        sleep_toggle_at_ = t + cfg_.timing.sleep_toggle;
        break;
    case kSleepOut:
        sleeping_ = false;
        ready_at_ = t + cfg_.timing.after_sleep_change;
        sleep_toggle_at_ = t + cfg_.timing.sleep_toggle;
        break;
    case kInvertOff:
    case kInvertOn:
        inverted_ = c.code == kInvertOn;
        break;
    case kDisplayOff:
    case kDisplayOn:
        display_on_ = c.code == kDisplayOn;
        break;
    case kColumnSet:
    case kRowSet: {
        // High byte first, and the end is inclusive: 00 10 00 EF selects 16 to 239.
        unsigned s = unsigned{p[0]} << 8 | p[1], e = unsigned{p[2]} << 8 | p[3];
        if (s > e) c.note = "start after end: writes are dropped";
        (c.code == kColumnSet ? xs_ : ys_) = s;
        (c.code == kColumnSet ? xe_ : ye_) = e;
        break;
    }
    case kMemoryWrite:
        cx_ = xs_;
        cy_ = ys_;
        writing_ = true;
        run_bytes_ = 0;
        break;
    // Unlike a memory write, this keeps the cursor where the last pixel left it.
    case kMemoryWriteContinue:
        writing_ = true;
        run_bytes_ = 0;
        break;
    case kMadctl:
        madctl_ = p[0];
        break;
    case kPixelFormat: {
        unsigned f = p[0] & 7;
        if (f == 3 || f == 5 || f == 6)
            colmod_ = p[0];
        else
            c.note = "pixel format not supported: kept the previous one";
        break;
    }
    default:
        break;
    }
}

// Collects bytes until a pixel, or a pair at 12 bits, is complete. command() clears px_n_, so a
// partial group is lost at the next command and a format change never splits one.
void Tft::pixel_byte(uint8_t b) {
    px_[px_n_++] = b;
    switch (bits_per_pixel()) {
    case 16:
        if (px_n_ == 2) {
            put_pixel(from565(px_[0], px_[1]));
            px_n_ = 0;
        }
        break;
    case 18:
        if (px_n_ == 3) {
            put_pixel(uint32_t(px_[0] >> 2) << 12 | uint32_t(px_[1] >> 2) << 6 | uint32_t(px_[2] >> 2));
            px_n_ = 0;
        }
        break;
    default: // 12 bits: R1G1 B1R2 G2B2
        if (px_n_ == 3) {
            // Widens 4 bits to 6 by repeating the top two: 15 becomes 63 and 8 becomes 34.
            auto c4 = [](unsigned v) { return uint32_t(v << 2 | v >> 2); };
            put_pixel(c4(px_[0] >> 4) << 12 | c4(px_[0] & 15) << 6 | c4(px_[1] >> 4));
            put_pixel(c4(px_[1] & 15) << 12 | c4(px_[2] >> 4) << 6 | c4(px_[2] & 15));
            px_n_ = 0;
        }
        break;
    }
}

void Tft::put_pixel(uint32_t rgb666) {
    const Geometry &gm = cfg_.geometry;
    bool mv = madctl_ & kMadMV;
    // With MV the cursor's column runs along memory rows, so the limits swap too.
    unsigned lw = mv ? gm.mem_h : gm.mem_w, lh = mv ? gm.mem_w : gm.mem_h;
    if (xs_ > xe_ || ys_ > ye_) {
        dropped_++;
        return;
    }
    if (cx_ < lw && cy_ < lh) {
        // The exchange comes before mirroring, which works on physical columns and rows. On
        // 240x320 with MV and MX, cursor (10, 20) gives row 10 and column 239 - 20 = 219.
        unsigned pc = mv ? cy_ : cx_, pr = mv ? cx_ : cy_;
        if (madctl_ & kMadMX) pc = gm.mem_w - 1 - pc;
        if (madctl_ & kMadMY) pr = gm.mem_h - 1 - pr;
        mem_[size_t{pr} * gm.mem_w + pc] = rgb666;
        pixels_++;
    } else {
        dropped_++;
    }
    // The cursor also advances past pixels outside the memory, so the following ones keep their
    // place. After the window's last row it wraps to the first.
    if (++cx_ > xe_) {
        cx_ = xs_;
        if (++cy_ > ye_) cy_ = ys_;
    }
}

void Tft::end_write_run() {
    // Zero run bytes means no pixel data came, or deselected() has already reported it.
    if (!writing_ || run_bytes_ == 0) return;
    run_bytes_ = 0;
    frames_++;
    frame_done();
}

void Tft::deselected() {
    // A memory write may go on in the next selection; the picture is taken now.
    if (writing_ && run_bytes_) {
        // Clearing the count while leaving writing_ set lets the write continue without
        // end_write_run() reporting the same bytes again.
        run_bytes_ = 0;
        frames_++;
        frame_done();
    }
}

panel::Image Tft::live_glass() const {
    const Geometry &gm = cfg_.geometry;
    panel::Image img(gm.glass_w, gm.glass_h, 0);
    if (!display_on_) return img;
    // Red and blue trade places only when the BGR bit and the panel's filter disagree; if both are
    // set they cancel out.
    bool swap = ((madctl_ & kMadBGR) != 0) != gm.panel_bgr;
    double cxr = (gm.glass_w - 1) / 2.0, cyr = (gm.glass_h - 1) / 2.0,
           rad = std::min(gm.glass_w, gm.glass_h) / 2.0;
    for (unsigned y = 0; y < gm.glass_h; y++) {
        for (unsigned x = 0; x < gm.glass_w; x++) {
            // Pixels outside the circle stay black: on a 240x240 glass the centre is 119.5 and the
            // radius 120, so the corners are skipped.
            if (gm.round && (x - cxr) * (x - cxr) + (y - cyr) * (y - cyr) > rad * rad) continue;
            // Undoes the module's mounting. On a 128-wide st7735, x = 0 reads column 2 + 127 =
            // 129, which is where MX puts cursor column 2 (131 - 2).
            unsigned pc = gm.glass_x + (gm.mount_mirror_x ? gm.glass_w - 1 - x : x);
            unsigned pr = gm.glass_y + (gm.mount_mirror_y ? gm.glass_h - 1 - y : y);
            uint32_t v = memory666(pc, pr);
            if (inverted_) v ^= 0x3FFFF;
            uint32_t r = v >> 12, gg = (v >> 6) & 0x3F, b = v & 0x3F;
            if (swap) std::swap(r, b);
            img.set(x, y, to8(r), to8(gg), to8(b));
        }
    }
    return img;
}

panel::Image Tft::glass() const {
    // While asleep, memory writes do not show; the picture is the snapshot from sleep in, or black
    // after a reset.
    return sleeping_ ? frozen_ : live_glass();
}

} // namespace vx::sim::tft
