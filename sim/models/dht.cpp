// DHT-family sensors on the pin net. The host's start is a low of the
// datasheet's minimum length; 30 µs after the host releases the line the
// sensor answers low 80 µs, high 80 µs, then sends its 40 bits and ends with
// 50 µs low. A start too short, too early after power-on or too soon after the
// last reading gets no answer.
#include <math.h>

#include <algorithm>

#include "sensors.h"

namespace vx::sim::sensors {
namespace {

constexpr Tick kUs = kTicksPerUs;

} // namespace

Dht::Dht(int pin, DhtKind kind, bool bus_pullup)
    : PinDevice("dht"), min_interval(kind == DhtKind::Dht11 ? kTicksPerSecond : 2 * kTicksPerSecond),
      power_on_wait(kind == DhtKind::Dht11 ? kTicksPerSecond : 2 * kTicksPerSecond), pin_(pin),
      idle_(bus_pullup ? pins::Drive::PullUp : pins::Drive::Off), kind_(kind), created_(now()) {
    drive(pin_, idle_);
    watch(pin_, [this](bool level) { on_level(level); });
}

Dht::~Dht() = default;

std::array<uint8_t, 5> Dht::frame() const {
    std::array<uint8_t, 5> f{};
    switch (kind_) {
    case DhtKind::Dht11:
        f[0] = static_cast<uint8_t>(lround(std::clamp(humidity_, 0.0, 99.0)));
        f[2] = static_cast<uint8_t>(lround(std::clamp(temperature_, 0.0, 50.0)));
        break;
    case DhtKind::Dht12: {
        long rh = lround(std::clamp(humidity_, 0.0, 99.9) * 10);
        long t = lround(fabs(std::clamp(temperature_, -20.0, 60.0)) * 10);
        f[0] = static_cast<uint8_t>(rh / 10);
        f[1] = static_cast<uint8_t>(rh % 10);
        f[2] = static_cast<uint8_t>(t / 10);
        f[3] = static_cast<uint8_t>((t % 10) | (temperature_ < 0 && t ? 0x80 : 0));
        break;
    }
    case DhtKind::Am2302: {
        long rh = lround(std::clamp(humidity_, 0.0, 99.9) * 10);
        long t = lround(fabs(std::clamp(temperature_, -40.0, 80.0)) * 10);
        if (temperature_ < 0 && t) t |= 0x8000; // sign and magnitude
        f[0] = static_cast<uint8_t>(rh >> 8);
        f[1] = static_cast<uint8_t>(rh);
        f[2] = static_cast<uint8_t>(t >> 8);
        f[3] = static_cast<uint8_t>(t);
        break;
    }
    }
    f[4] = static_cast<uint8_t>(f[0] + f[1] + f[2] + f[3]);
    return f;
}

void Dht::on_level(bool level) {
    if (!level) {
        if (driving_low(pin_)) return; // our own answer
        host_low_ = true;
        low_since_ = now();
        return;
    }
    if (!host_low_) return;
    host_low_ = false;
    Tick low = now() - low_since_;
    Tick need = kind_ == DhtKind::Dht11 ? 18 * kTicksPerMs : 800 * kUs;
    if (low < 100 * kUs) return; // a glitch, not an attempt
    bool early = now() - created_ < power_on_wait || (answered_once_ && now() - last_answer_ < min_interval);
    if (low < need || now() < busy_until_ || early) {
        ignored_++;
        return;
    }
    respond(now());
}

void Dht::respond(Tick start) {
    std::array<uint8_t, 5> f = frame();
    Tick t = start + 30 * kUs;
    auto low = [this](Tick when, Tick len) {
        at(when, [this] { drive(pin_, pins::Drive::Low); });
        at(when + len, [this] { drive(pin_, idle_); });
    };
    low(t, 80 * kUs);
    t += 160 * kUs;
    for (int i = 0; i < 40; i++) {
        bool one = (f[i / 8] >> (7 - i % 8)) & 1;
        low(t, 50 * kUs);
        t += 50 * kUs + (one ? 70 : 26) * kUs;
    }
    low(t, 50 * kUs);
    busy_until_ = t + 50 * kUs;
    last_answer_ = start;
    answered_once_ = true;
    answers_++;
}

} // namespace vx::sim::sensors
