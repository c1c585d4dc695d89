/*
 * Turns pictures into PNG files and back, summarises a command log, and runs the wire side of an
 * SPI controller. Reset edges and SPI traffic meet in in_reset_: while it is set, bytes and
 * deselects stop here and do not reach the derived model, and the rising edge that clears it
 * decides by the length of the low pulse whether hardware_reset() runs. The pin watch holds a
 * pointer to the object, so the destructor ends it before giving up the pins.
 */
#include "panel.h"

#include <stdio.h>

#include <lodepng.h>

namespace vx::sim::panel {

bool write_png(const std::string &path, const Image &img, std::string *error) {
    unsigned char *png = nullptr;
    size_t size = 0;
    unsigned e = lodepng_encode24(&png, &size, img.rgb.data(), img.w, img.h);
    if (e) {
        if (error) *error = lodepng_error_text(e);
        free(png);
        return false;
    }
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    bool ok = f && fwrite(png, 1, size, f) == size;
    // fclose() writes out what stdio still buffers, so a full disk may show up only here.
    if (f && fclose(f) != 0) ok = false;
    free(png);
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        remove(tmp.c_str());
        if (error) *error = "cannot write " + path;
    }
    return ok;
}

bool read_png(const std::string &path, Image &img, std::string *error) {
    unsigned char *px = nullptr;
    unsigned w = 0, h = 0;
    unsigned e = lodepng_decode24_file(&px, &w, &h, path.c_str());
    if (e) {
        if (error) *error = lodepng_error_text(e);
        free(px);
        return false;
    }
    img.w = w;
    img.h = h;
    img.rgb.assign(px, px + size_t{w} * h * 3);
    free(px);
    return true;
}

std::vector<uint8_t> CommandLog::accepted_bytes() const {
    std::vector<uint8_t> v;
    for (const Command &c : log_) {
        if (c.ignored) continue;
        v.push_back(c.code);
        v.insert(v.end(), c.params.begin(), c.params.end());
    }
    return v;
}

unsigned CommandLog::refused() const {
    unsigned n = 0;
    for (const Command &c : log_)
        n += c.ignored;
    return n;
}

SpiController::SpiController(const char *name, Wiring wiring, Tick min_reset_pulse)
    : wiring_(wiring), min_reset_pulse_(min_reset_pulse), owner_(pins::attach(name)) {
    if (wiring_.rst < pins::kPinCount) {
        // The pull-up comes before the watch, so a rise it causes cannot reach the pure virtual
        // hardware_reset() during construction.
        pins::drive(owner_, wiring_.rst, pins::Drive::PullUp);
        rst_watch_ = pins::watch(wiring_.rst, [this](int, bool level) { on_rst(level); });
        in_reset_ = !pins::level(wiring_.rst);
        rst_low_since_ = now();
    }
}

SpiController::~SpiController() {
    if (rst_watch_) pins::unwatch(rst_watch_);
    pins::release(owner_);
}

void SpiController::on_rst(bool level) {
    if (!level) {
        if (!in_reset_) rst_low_since_ = now();
        in_reset_ = true;
        return;
    }
    if (!in_reset_) return;
    in_reset_ = false;
    if (now() - rst_low_since_ >= min_reset_pulse_) hardware_reset();
}

uint32_t SpiController::exchange(uint32_t mosi, unsigned bits) {
    if (bits != 8 && bits != 16 && bits != 32) {
        bad_frames_++;
        return 0xFFFFFFFFu;
    }
    if (in_reset_) return 0xFFFFFFFFu;
    bool data = wiring_.dc < pins::kPinCount ? pins::level(wiring_.dc) : true;
    uint32_t out = 0;
    for (int shift = static_cast<int>(bits) - 8; shift >= 0; shift -= 8) {
        // The reply byte is fetched before the received one is handled. A 16-bit frame 0x1234
        // passes 0x12 at shift 8, then 0x34 at shift 0, both with the DC level read above.
        out = out << 8 | byte_out();
        byte_in(static_cast<uint8_t>(mosi >> shift), data);
    }
    return out;
}

void SpiController::select(bool selected) {
    if (!selected && !in_reset_) deselected();
}

void SpiController::frame_done() {
    if (on_frame) on_frame();
}

} // namespace vx::sim::panel
