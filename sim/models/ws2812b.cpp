// WS2812B chain on the pin net: a receiver of the 800 kHz return-to-zero
// stream. Each high pulse that began with a rising edge is one bit, judged at
// 0.6 µs after that edge, however long it lasts (so a data line idling high
// before a frame adds a 1). A low of the reset time latches: each LED that
// got its whole 24 bits shows them.
#include "sensors.h"

namespace vx::sim::sensors {
namespace {

// Tolerances of the high times: 0.4 µs and 0.8 µs ± 150 ns.
constexpr Tick ns(uint64_t v) {
    return (v * kTicksPerUs + 500) / 1000;
}

} // namespace

Ws2812b::Ws2812b(int din, size_t count)
    : PinDevice("ws2812b"), din_(din), shown_(count, 0), incoming_(count, 0) {
    // A line already high has no rising edge to time a bit from.
    watch(din_, [this](bool level) { on_level(level); });
}

Ws2812b::~Ws2812b() = default;

void Ws2812b::on_level(bool level) {
    generation_++; // any edge ends the low that would latch
    if (level) {
        rise_ = now();
        high_ = true;
        return;
    }
    if (!high_) return;
    high_ = false;
    Tick h = now() - rise_;
    bool one = h >= ns(600);
    bool in_spec = one ? h >= ns(650) && h <= ns(950) : h >= ns(250) && h <= ns(550);
    if (!in_spec) bad_++;
    if (bits_ < 24 * incoming_.size()) {
        uint32_t &led = incoming_[bits_ / 24];
        led = (led << 1) | (one ? 1u : 0u);
    }
    bits_++;
    uint64_t gen = generation_;
    at(now() + reset_time, [this, gen] {
        if (gen == generation_) latch();
    });
}

void Ws2812b::latch() {
    if (bits_ == 0) return;
    size_t whole = std::min(bits_ / 24, incoming_.size());
    for (size_t i = 0; i < whole; i++) {
        uint32_t grb = incoming_[i] & 0xFFFFFFu;
        shown_[i] = ((grb >> 8) & 0xFF) << 16 | ((grb >> 16) & 0xFF) << 8 | (grb & 0xFF);
    }
    std::fill(incoming_.begin(), incoming_.end(), 0);
    bits_ = 0;
    frames_++;
}

} // namespace vx::sim::sensors
