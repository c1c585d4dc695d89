// DS18B20 on the pin net. The host owns the timing: every falling edge it
// makes starts a time slot. In a write slot the device samples the line 30 µs
// after the edge (a host that released within 15 µs wrote 1); in a read slot
// it answers 0 by holding the line low for 25 µs. A low of 480 µs or more is
// a reset, answered 30 µs after the rising edge by a 120 µs presence pulse.
#include "sensors.h"

#include <math.h>

namespace vx::sim::sensors {
namespace {

constexpr Tick kSampleAt = 30 * kTicksPerUs;
constexpr Tick kHoldZero = 25 * kTicksPerUs;
constexpr Tick kResetMin = 480 * kTicksPerUs;
constexpr Tick kPresenceWait = 30 * kTicksPerUs, kPresenceLen = 120 * kTicksPerUs;
// Other devices' presence pulses (up to 240 µs) are not time slots.
constexpr Tick kPresenceWindow = kPresenceWait + 240 * kTicksPerUs;
constexpr Tick kCopyTime = 10 * kTicksPerMs;

} // namespace

uint8_t Ds18b20::crc8(const uint8_t *data, size_t len) {
    uint8_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = data[i];
        for (int k = 0; k < 8; k++) {
            bool mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C; // x^8 + x^5 + x^4 + 1, reflected
            b >>= 1;
        }
    }
    return crc;
}

Ds18b20::Ds18b20(int pin, uint64_t serial, bool bus_pullup)
    : PinDevice("ds18b20"), pin_(pin), idle_(bus_pullup ? pins::Drive::PullUp : pins::Drive::Off) {
    rom_[0] = 0x28;
    for (int i = 0; i < 6; i++)
        rom_[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
    rom_[7] = crc8(rom_.data(), 7);
    // Power-on scratchpad: +85.0 °C until the first conversion.
    pad_ = {0x50, 0x05, eeprom_[0], eeprom_[1], eeprom_[2], 0xFF, 0x0C, 0x10, 0};
    pad_[8] = crc8(pad_.data(), 8);
    drive(pin_, idle_);
    watch(pin_, [this](bool level) { on_level(level); });
}

Ds18b20::~Ds18b20() = default;

Tick Ds18b20::conversion_time() const {
    return (750 * kTicksPerMs) >> (12 - resolution_bits());
}

void Ds18b20::finish_conversion() {
    double t = std::clamp(measuring_, -55.0, 125.0);
    auto raw = static_cast<int16_t>(lround(t * 16));
    raw = static_cast<int16_t>(raw & ~((1 << (12 - resolution_bits())) - 1)); // undefined low bits read 0
    pad_[0] = static_cast<uint8_t>(raw);
    pad_[1] = static_cast<uint8_t>(static_cast<uint16_t>(raw) >> 8);
    pad_[8] = crc8(pad_.data(), 8);
    int whole = raw >> 4;
    alarm_ = whole >= static_cast<int8_t>(pad_[2]) || whole <= static_cast<int8_t>(pad_[3]);
    conversions_++;
}

void Ds18b20::settle() {
    if (converting_ && now() >= busy_until_) {
        converting_ = false;
        finish_conversion();
    }
}

void Ds18b20::receive(unsigned bits) {
    mode_ = Mode::Receive;
    in_ = 0;
    in_count_ = 0;
    in_want_ = bits;
}

void Ds18b20::send_bytes(const uint8_t *p, size_t n) {
    out_.clear();
    for (size_t i = 0; i < n * 8; i++)
        out_.push_back((p[i / 8] >> (i % 8)) & 1);
    out_pos_ = 0;
    mode_ = Mode::Send;
}

void Ds18b20::on_level(bool level) {
    settle();
    if (!level) {
        if (driving_low(pin_)) return; // our own presence pulse or 0 bit
        host_low_ = true;
        low_since_ = now();
        if (now() < quiet_until_) return;
        bool bit = true;
        switch (mode_) {
        case Mode::Idle:
            return;
        case Mode::Receive:
            at(now() + kSampleAt, [this] { on_slot_sample(); });
            return;
        case Mode::Search:
            if (search_phase_ == 2) {
                at(now() + kSampleAt, [this] { on_slot_sample(); });
                return;
            }
            bit = ((rom_[search_bit_ / 8] >> (search_bit_ % 8)) & 1) ^ (search_phase_ == 1);
            search_phase_++;
            break;
        case Mode::Poll:
            bit = now() >= busy_until_;
            break;
        case Mode::Send:
            bit = out_[out_pos_++];
            if (out_pos_ == out_.size()) {
                if (stage_ == Stage::Function)
                    receive(8);
                else
                    mode_ = Mode::Idle;
            }
            break;
        }
        if (!bit) {
            drive(pin_, pins::Drive::Low);
            at(now() + kHoldZero, [this] { drive(pin_, idle_); });
        }
        return;
    }
    if (!host_low_) return;
    host_low_ = false;
    if (now() - low_since_ < kResetMin) return;
    // Reset: whatever was under way on the wire ends; a conversion goes on.
    cancel_all();
    drive(pin_, idle_);
    stage_ = Stage::Rom;
    receive(8);
    quiet_until_ = now() + kPresenceWindow;
    at(now() + kPresenceWait, [this] { drive(pin_, pins::Drive::Low); });
    at(now() + kPresenceWait + kPresenceLen, [this] { drive(pin_, idle_); });
}

void Ds18b20::on_slot_sample() {
    bool bit = pins::level(pin_);
    if (mode_ == Mode::Search) {
        bool mine = (rom_[search_bit_ / 8] >> (search_bit_ % 8)) & 1;
        if (bit != mine) { // the host went the other way: this device drops out
            mode_ = Mode::Idle;
            return;
        }
        search_phase_ = 0;
        if (++search_bit_ == 64) {
            stage_ = Stage::Function;
            receive(8);
        }
        return;
    }
    if (mode_ != Mode::Receive) return;
    in_ |= uint32_t{bit} << in_count_;
    if (++in_count_ == in_want_) {
        auto b = static_cast<uint8_t>(in_);
        in_ = 0;
        in_count_ = 0;
        on_byte(b);
    }
}

void Ds18b20::on_byte(uint8_t b) {
    switch (stage_) {
    case Stage::Rom:
        switch (b) {
        case 0x33: // read ROM
            stage_ = Stage::Function;
            send_bytes(rom_.data(), 8);
            return;
        case 0x55: // match ROM
            stage_ = Stage::MatchRom;
            in_bytes_.clear();
            return;
        case 0xCC: // skip ROM
            stage_ = Stage::Function;
            return;
        case 0xEC: // alarm search: only a device whose alarm is set takes part
        case 0xF0: // search ROM
            if (b == 0xEC && !alarm_) break;
            mode_ = Mode::Search;
            search_bit_ = 0;
            search_phase_ = 0;
            return;
        default:
            break;
        }
        break;
    case Stage::MatchRom:
        in_bytes_.push_back(b);
        if (in_bytes_.size() < 8) return;
        if (std::equal(in_bytes_.begin(), in_bytes_.end(), rom_.begin())) {
            stage_ = Stage::Function;
            return;
        }
        break;
    case Stage::Function:
        stage_ = Stage::Done;
        switch (b) {
        case 0x44: // convert T: read slots answer 0 until it is done
            converting_ = true;
            measuring_ = temperature_;
            busy_until_ = now() + conversion_time();
            mode_ = Mode::Poll;
            return;
        case 0xBE: // read scratchpad
            send_bytes(pad_.data(), 9);
            return;
        case 0x4E: // write scratchpad: TH, TL, configuration
            stage_ = Stage::WriteScratchpad;
            in_bytes_.clear();
            return;
        case 0x48: // copy scratchpad to EEPROM
            std::copy(pad_.begin() + 2, pad_.begin() + 5, eeprom_.begin());
            busy_until_ = now() + kCopyTime;
            mode_ = Mode::Poll;
            return;
        case 0xB8: // recall EEPROM
            std::copy(eeprom_.begin(), eeprom_.end(), pad_.begin() + 2);
            pad_[8] = crc8(pad_.data(), 8);
            busy_until_ = now() + 10 * kTicksPerUs;
            mode_ = Mode::Poll;
            return;
        case 0xB4: { // read power supply: externally powered answers 1
            const uint8_t one = 0xFF;
            send_bytes(&one, 1);
            return;
        }
        default:
            break;
        }
        break;
    case Stage::WriteScratchpad: {
        size_t i = in_bytes_.size();
        in_bytes_.push_back(b);
        pad_[2 + i] = i == 2 ? static_cast<uint8_t>((b & 0x60) | 0x1F) : b;
        pad_[8] = crc8(pad_.data(), 8);
        if (i < 2) return;
        stage_ = Stage::Done;
        break;
    }
    case Stage::Done:
        break;
    }
    mode_ = Mode::Idle;
}

} // namespace vx::sim::sensors
