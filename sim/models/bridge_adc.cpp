// The two 24-bit bridge ADCs on the pin net. Both put a conversion on their
// data line when it is ready (low), shift it out MSB first on the clock's
// rising edges and power down when the clock stays high too long. Codes are
// two's complement, full scale at input × gain = ±Vref / 2, and saturate.
#include <math.h>

#include <algorithm>

#include "sensors.h"

namespace vx::sim::sensors {
namespace {

int32_t code_of(double volts, double gain, double vref) {
    double x = volts * gain / (vref / 2) * 8388608.0;
    return static_cast<int32_t>(std::clamp(lround(x), -8388608l, 8388607l));
}

} // namespace

// -------------------------------------------------------------- HX711
Hx711::Hx711(int dout, int pd_sck, bool rate_80hz)
    : PinDevice("hx711"), dout_(dout), sck_(pd_sck),
      period_(rate_80hz ? kTicksPerMs * 25 / 2 : 100 * kTicksPerMs) {
    drive(dout_, pins::Drive::High);
    watch(sck_, [this](bool level) { on_sck(level); });
    schedule_conversion(4); // the output settles 4 conversions after power-up
}

Hx711::~Hx711() = default;

int32_t Hx711::code_for(char channel, unsigned gain) const {
    return code_of(channel == 'B' ? in_b_ : in_a_, gain, avdd_);
}

void Hx711::schedule_conversion(unsigned periods) {
    uint64_t gen = generation_;
    at(now() + periods * period_, [this, gen] {
        if (gen == generation_) convert();
    });
}

void Hx711::convert() {
    schedule_conversion(1);
    if (pulses_ >= 1 && pulses_ <= 24) return; // being read: this result is lost
    channel_ = next_channel_;
    gain_ = next_gain_;
    data_ = static_cast<uint32_t>(code_for(channel_, gain_)) & 0xFFFFFFu;
    pulses_ = 0;
    ready_ = true;
    drive(dout_, pins::Drive::Low);
}

void Hx711::on_sck(bool level) {
    last_edge_ = now();
    if (!level) {
        if (!down_) return;
        // Power up: reset to channel A, gain 128.
        down_ = false;
        generation_++;
        next_channel_ = 'A';
        next_gain_ = 128;
        pulses_ = 0;
        schedule_conversion(4);
        return;
    }
    // Power-down needs the clock high for the whole 60 µs, not just then.
    uint64_t gen = generation_;
    Tick rise = now();
    at(now() + 60 * kTicksPerUs, [this, gen, rise] {
        if (gen != generation_ || last_edge_ != rise || !pins::level(sck_) || down_) return;
        down_ = true;
        ready_ = false;
        generation_++;
        drive(dout_, pins::Drive::High);
    });
    if (down_ || (pulses_ == 0 && !ready_)) return;
    pulses_++;
    if (pulses_ <= 24) {
        bool bit = (data_ >> (24 - pulses_)) & 1;
        drive(dout_, bit ? pins::Drive::High : pins::Drive::Low);
        return;
    }
    if (pulses_ == 25) {
        ready_ = false;
        drive(dout_, pins::Drive::High);
    }
    if (pulses_ <= 27) { // 25: A at 128, 26: B at 32, 27: A at 64
        next_channel_ = pulses_ == 26 ? 'B' : 'A';
        next_gain_ = pulses_ == 25 ? 128 : pulses_ == 26 ? 32 : 64;
    }
}

// ------------------------------------------------------------- CS1237
Cs1237::Cs1237(int dout, int sclk) : PinDevice("cs1237"), dout_(dout), sclk_(sclk) {
    drive(dout_, pins::Drive::High);
    watch(sclk_, [this](bool level) { on_sclk(level); });
    schedule_conversion(4);
}

Cs1237::~Cs1237() = default;

unsigned Cs1237::pga() const {
    static constexpr unsigned kGain[4] = {1, 2, 64, 128};
    return kGain[(config_ >> 2) & 3];
}

Tick Cs1237::period() const {
    static constexpr unsigned kRate[4] = {10, 40, 640, 1280};
    return kTicksPerSecond / kRate[(config_ >> 4) & 3];
}

int32_t Cs1237::code() const {
    switch (config_ & 3) {
    case 0:
        return code_of(input_, pga(), vref_);
    default: // temperature and the internal short: no input of the harness
        return 0;
    }
}

void Cs1237::schedule_conversion(unsigned periods) {
    uint64_t gen = generation_;
    at(now() + periods * period(), [this, gen] {
        if (gen == generation_) convert();
    });
}

void Cs1237::convert() {
    schedule_conversion(1);
    bool mid_access = clocks_ > 0 && clocks_ != 27 && clocks_ < 46 && now() - last_edge_ < period();
    if (mid_access) return;
    data_ = static_cast<uint32_t>(code()) & 0xFFFFFFu;
    clocks_ = 0;
    ready_ = true;
    drive(dout_, pins::Drive::Low);
}

void Cs1237::on_sclk(bool level) {
    last_edge_ = now();
    if (!level) {
        if (down_) { // wake up
            down_ = false;
            generation_++;
            clocks_ = 0;
            drive(dout_, pins::Drive::High);
            schedule_conversion(4);
            return;
        }
        // The host's bits are taken on the falling edge.
        if (clocks_ >= 30 && clocks_ <= 36)
            command_ = static_cast<uint8_t>(((command_ << 1) | pins::level(dout_)) & 0x7F);
        if (clocks_ >= 38 && clocks_ <= 45 && command_ == 0x65)
            shift_ = static_cast<uint8_t>((shift_ << 1) | pins::level(dout_));
        return;
    }
    uint64_t gen = generation_;
    Tick rise = now();
    at(now() + 100 * kTicksPerUs, [this, gen, rise] {
        if (gen != generation_ || last_edge_ != rise || !pins::level(sclk_) || down_) return;
        down_ = true;
        ready_ = false;
        generation_++;
        drive(dout_, pins::Drive::High);
    });
    if (down_ || (clocks_ == 0 && !ready_) || clocks_ >= 46) return;
    clocks_++;
    if (clocks_ <= 24) {
        drive(dout_, (data_ >> (24 - clocks_)) & 1 ? pins::Drive::High : pins::Drive::Low);
    } else if (clocks_ <= 26) { // whether the last register write took
        drive(dout_, wrote_ ? pins::Drive::High : pins::Drive::Low);
    } else if (clocks_ == 27) {
        ready_ = false;
        wrote_ = false;
        drive(dout_, pins::Drive::High);
    } else if (clocks_ <= 29) { // the line turns round: the host sends the command
        drive(dout_, pins::Drive::Off);
        command_ = 0;
        shift_ = 0;
    } else if (clocks_ == 37) {
        if (command_ != 0x56) drive(dout_, pins::Drive::Off);
    } else if (clocks_ >= 38 && clocks_ <= 45) {
        if (command_ == 0x56)
            drive(dout_, (config_ >> (45 - clocks_)) & 1 ? pins::Drive::High : pins::Drive::Low);
    } else if (clocks_ == 46) {
        drive(dout_, pins::Drive::High);
        if (command_ == 0x65) { // the new setting starts a fresh conversion
            config_ = shift_;
            wrote_ = true;
            generation_++;
            schedule_conversion(4);
        }
    }
}

} // namespace vx::sim::sensors
