/*
 * Turns the SPI byte stream into logged commands, RAM writes and timed busy periods. byte_in opens
 * a log entry for each command byte, gathers its parameters and hands the entry to apply once
 * enough have come; bytes after a RAM write command go to ram_byte instead. Activation composes a
 * picture from both RAM planes into pending_, and start_busy schedules end_busy, which moves it to
 * the glass. sleep_ and busy_until_ together decide whether a command is refused and what the busy
 * pin shows.
 */
#include "epaper.h"

#include <stdio.h>

namespace vx::sim::epaper {
namespace {

// How many parameters byte_in collects before it calls apply. 0 means the command acts on its
// command byte, or is unknown and only has its data recorded. apply indexes its parameters on the
// strength of these counts, so change both together.
unsigned params_needed(uint8_t c) {
    switch (c) {
    case kDriverOutput:
        return 3;
    case kDeepSleep:
    case kDataEntry:
    case kUpdateControl1:
    case kUpdateControl2:
    case kRamXCounter:
        return 1;
    case kRamXWindow:
    case kRamYCounter:
        return 2;
    case kRamYWindow:
        return 4;
    default:
        return 0;
    }
}

} // namespace

bool preset(const std::string &spec, Config &out) {
    unsigned w = 0, h = 0;
    char x = 0, extra = 0;
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return false;
    std::string kind = spec.substr(0, dash);
    if (kind != "bw" && kind != "bwr") return false;
    // The extra %c catches trailing text: "200x200" converts 3 fields, "200x200z" converts 4 and
    // is refused. `out` is untouched on failure.
    if (sscanf(spec.c_str() + dash + 1, "%u%c%u%c", &w, &x, &h, &extra) != 3 || x != 'x' || !w || !h ||
        w > 2040 || h > 2048)
        return false;
    out = Config{};
    out.w = w;
    out.h = h;
    out.red = kind == "bwr";
    return true;
}

Epaper::Epaper(const Config &config, Pins p)
    : SpiController("epaper", Wiring{p.dc, p.rst}, config.min_reset_pulse), cfg_(config), busy_pin_(p.busy),
      bw_(size_t{(config.w + 7) / 8} * config.h, 0xFF), red_(bw_.size(), 0x00),
      glass_(config.w, config.h, 0xFF) {
    reset_registers();
    drive_busy();
}

// The scheduled callback captures `this`, so it must not outlive the panel.
Epaper::~Epaper() {
    if (busy_event_) cancel(busy_event_);
}

bool Epaper::busy() const {
    return sleep_ != 0 || now() < busy_until_;
}

void Epaper::drive_busy() {
    if (busy_pin_ < pins::kPinCount)
        pins::drive(owner(), busy_pin_, busy() ? pins::Drive::High : pins::Drive::Low);
}

// Leaves RAM, sleep_ and the busy timing alone. The window becomes the whole panel, and data bytes
// are dropped until the next command.
void Epaper::reset_registers() {
    have_cmd_ = writing_ = false;
    entry_ = 0x03;
    ctrl1_ = 0x00;
    ctrl2_ = 0xFF;
    gates_ = cfg_.h;
    xs_ = ys_ = xc_ = yc_ = 0;
    xe_ = row_bytes() - 1;
    ye_ = cfg_.h - 1;
}

void Epaper::hardware_reset() {
    // A reset ends deep sleep and any sequence in progress (its picture is lost).
    if (busy_event_) cancel(busy_event_);
    busy_event_ = 0;
    busy_until_ = now();
    pending_display_ = false;
    sleep_ = 0;
    reset_registers();
    drive_busy();
}

void Epaper::start_busy(Tick len, bool display, bool partial) {
    (void)partial;
    // busy_until_ has to be set before drive_busy, which reads it through busy(). Cancelling the
    // earlier event keeps at most one end_busy pending.
    busy_start_ = now();
    busy_until_ = now() + len;
    pending_display_ = display;
    drive_busy();
    if (busy_event_) cancel(busy_event_);
    busy_event_ = schedule(busy_until_, [this] {
        // Cleared first, so that nothing later cancels an event that has already fired.
        busy_event_ = 0;
        end_busy();
    });
}

void Epaper::end_busy() {
    if (pending_display_) {
        pending_display_ = false;
        // Rows at or past the gate count keep their old picture: with gates_ 100 on a 200-row
        // panel, rows 100-199 do not change.
        for (unsigned y = 0; y < cfg_.h && y < gates_; y++)
            for (unsigned x = 0; x < cfg_.w; x++) {
                const uint8_t *p = &pending_.rgb[(size_t{y} * cfg_.w + x) * 3];
                glass_.set(x, y, p[0], p[1], p[2]);
            }
        refreshes_++;
        drive_busy();
        frame_done();
        return;
    }
    drive_busy();
}

bool Epaper::pixel_bit(const std::vector<uint8_t> &ram, unsigned x, unsigned y) const {
    // x = 10 is byte 1 of the row, shifted right by 5.
    return (ram[size_t{y} * row_bytes() + x / 8] >> (7 - x % 8)) & 1;
}

void Epaper::byte_in(uint8_t b, bool data) {
    if (!data) {
        writing_ = false;
        have_cmd_ = true;
        // Refused commands are logged too and become the current command, so the data bytes that
        // follow are counted against them and not taken for an earlier command's.
        panel::Command &c = log_.open(b, now());
        if (sleep_) {
            c.ignored = true;
            c.note = "deep sleep: only a hardware reset wakes the panel";
        } else if (now() < busy_until_) {
            c.ignored = true;
            char why[64];
            snprintf(why, sizeof why, "busy for %.1f ms more", double(busy_until_ - now()) / kTicksPerMs);
            c.note = why;
        }
        if (!c.ignored && params_needed(b) == 0) apply(c);
        return;
    }
    if (!have_cmd_) return;
    panel::Command &c = *log_.last();
    // Refusal is decided at the command byte. Data stays ignored even if the busy time runs out
    // before it arrives.
    if (c.ignored) {
        c.data_bytes++;
        return;
    }
    if (writing_) {
        c.data_bytes++;
        ram_byte(b);
        return;
    }
    c.params.push_back(b);
    unsigned need = params_needed(c.code);
    // Equality makes apply run once; further bytes are recorded without applying the command
    // again.
    if (need && c.params.size() == need) apply(c);
    // 21h takes a second parameter (source output mode) on larger parts.
}

void Epaper::apply(panel::Command &c) {
    const auto &p = c.params;
    switch (c.code) {
    case kDriverOutput:
        // The 9-bit value is the gate count less one: 0x2B, 0x01 gives 299 + 1 = 300.
        gates_ = (p[0] | (p[1] & 1u) << 8) + 1u;
        if (gates_ < cfg_.h) c.note = "fewer gates than the panel has rows";
        if (p[2] & 0x07)
            c.note += c.note.empty() ? "scan order bits recorded, not shown" : "; scan order recorded";
        return;
    case kDeepSleep:
        if (p[0] & 0x03) {
            sleep_ = p[0] & 0x03;
            if (sleep_ == 3) {
                // Mode 2 keeps no RAM.
                for (auto *ram : {&bw_, &red_})
                    for (uint8_t &v : *ram) {
                        // A xorshift step from a fixed seed: the lost RAM looks random but repeats
                        // from run to run.
                        noise_ ^= noise_ << 13;
                        noise_ ^= noise_ >> 17;
                        noise_ ^= noise_ << 5;
                        v = static_cast<uint8_t>(noise_);
                    }
            }
            drive_busy();
        }
        return;
    case kDataEntry:
        entry_ = p[0] & 0x07;
        return;
    case kSwReset:
        reset_registers();
        // reset_registers cleared this, but the reset command is still the log's last entry and
        // owns any data that follows.
        have_cmd_ = true;
        start_busy(cfg_.sw_reset, false, false);
        return;
    case kActivate: {
        // 0xC7 has bit 2 set and bit 3 clear, a full refresh; 0xCF has both, a partial one; 0xC0
        // has neither and only takes time.
        bool display = ctrl2_ & 0x0C, partial = ctrl2_ & 0x08;
        if (display) {
            pending_ = panel::Image(cfg_.w, cfg_.h);
            // One nibble per plane: 4 reads the plane as all 0, 8 inverts it. With 0x40 the red
            // plane is bypassed and the black one is used as it is.
            unsigned bw_opt = ctrl1_ & 0x0F, red_opt = ctrl1_ >> 4;
            for (unsigned y = 0; y < cfg_.h; y++)
                for (unsigned x = 0; x < cfg_.w; x++) {
                    bool white = pixel_bit(bw_, x, y), red = pixel_bit(red_, x, y);
                    if (bw_opt == 4) white = false;
                    if (bw_opt == 8) white = !white;
                    if (red_opt == 4) red = false;
                    if (red_opt == 8) red = !red;
                    // Red wins over the black/white plane, and a panel without red ignores the red
                    // RAM.
                    if (cfg_.red && red)
                        pending_.set(x, y, 255, 0, 0);
                    else if (white)
                        pending_.set(x, y, 255, 255, 255);
                }
        }
        Tick len = !display  ? cfg_.sequence_without_display
                   : partial ? cfg_.partial_refresh
                             : cfg_.full_refresh;
        start_busy(len, display, partial);
        return;
    }
    case kUpdateControl1:
        ctrl1_ = p[0];
        return;
    case kUpdateControl2:
        ctrl2_ = p[0];
        return;
    case kWriteBlack:
    case kWriteRed:
        // The address counters are not moved here, so data lands wherever they were last set or
        // left.
        writing_ = true;
        to_red_ = c.code == kWriteRed;
        return;
    case kRamXWindow:
        // X addresses count bytes of 8 pixels, not pixels. Values out of range are noted but still
        // stored.
        xs_ = p[0];
        xe_ = p[1];
        if (xs_ >= row_bytes() || xe_ >= row_bytes()) c.note = "X window beyond the RAM";
        return;
    case kRamYWindow:
        ys_ = p[0] | unsigned{p[1]} << 8;
        ye_ = p[2] | unsigned{p[3]} << 8;
        if (ys_ >= cfg_.h || ye_ >= cfg_.h) c.note = "Y window beyond the RAM";
        return;
    case kRamXCounter:
        xc_ = p[0];
        return;
    case kRamYCounter:
        yc_ = p[0] | unsigned{p[1]} << 8;
        return;
    default:
        return;
    }
}

void Epaper::ram_byte(uint8_t b) {
    // A byte addressed outside the RAM is dropped, yet the counters still advance.
    if (xc_ < row_bytes() && yc_ < cfg_.h) (to_red_ ? red_ : bw_)[size_t{yc_} * row_bytes() + xc_] = b;
    // Returns true when the counter wraps from the window's end to its start, which carries into
    // the other axis. Adding size - 1 steps down without going below zero: 0 becomes 24 when size
    // is 25.
    auto step = [](unsigned &v, unsigned start, unsigned end, bool inc, unsigned size) {
        if (v == end) {
            v = start;
            return true;
        }
        v = inc ? (v + 1) % size : (v + size - 1) % size;
        return false;
    };
    bool xinc = entry_ & 1, yinc = entry_ & 2;
    // Bit 2 makes Y the fast axis, with X moving only when Y wraps. Either way a full 25 x 200
    // window returns to its start after 5000 bytes.
    if (entry_ & 4) {
        if (step(yc_, ys_, ye_, yinc, cfg_.h)) step(xc_, xs_, xe_, xinc, row_bytes());
    } else if (step(xc_, xs_, xe_, xinc, row_bytes())) {
        step(yc_, ys_, ye_, yinc, cfg_.h);
    }
}

} // namespace vx::sim::epaper
