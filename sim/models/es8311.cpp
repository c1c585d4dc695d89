// The ES8311-kind codec's register file and what its control registers mean.
#include "es8311.h"

#include <string.h>

namespace vx::sim::es8311 {
namespace {

// Power-on values of the registers that are not 0.
constexpr struct {
    uint8_t reg, value;
} kPowerOn[] = {
    {0x00, 0x1F}, {0x03, 0x10}, {0x04, 0x10}, {0x06, 0x03}, {0x08, 0xFF}, {0x0C, 0x20}, {0x0D, 0xFC},
    {0x0E, 0x6A}, {0x10, 0x13}, {0x11, 0x7C}, {0x12, 0x02}, {0x13, 0x40}, {0x14, 0x10}, {0x16, 0x04},
    {0x1B, 0x0C}, {0x1C, 0x4C}, {0x37, 0x08}, {0xFD, 0x83}, {0xFE, 0x11}, {0xFF, 0x00},
};

// Register 0x00.
constexpr uint8_t kCsmOn = 0x80, kMsc = 0x40, kRstDig = 0x10, kRstCmg = 0x08, kRstMst = 0x04,
                  kRstAdcDig = 0x02, kRstDacDig = 0x01;
// Register 0x01.
constexpr uint8_t kMclkOn = 0x20, kClkAdcOn = 0x08, kClkDacOn = 0x04, kAnaClkAdcOn = 0x02,
                  kAnaClkDacOn = 0x01;
// Register 0x0D.
constexpr uint8_t kPdnAna = 0x80, kPdnIbiasGen = 0x40, kPdnAdcBiasGen = 0x20, kPdnAdcVrefGen = 0x10,
                  kPdnDacVrefGen = 0x08, kPdnVref = 0x04, kVmidSel = 0x03;

// Half a dB per step around 0xBF. The subtraction is signed, so 0xAF gives -16 steps, or -8 dB.
double volume_db(uint8_t v) {
    return (static_cast<int>(v) - 0xBF) * 0.5;
}

} // namespace

Es8311::Es8311() {
    power_on_values();
}

void Es8311::power_on_values() {
    // Zero everything first, since the table lists only the exceptions.
    memset(regs_, 0, sizeof regs_);
    for (auto &r : kPowerOn)
        regs_[r.reg] = r.value;
}

void Es8311::set_powered(bool on) {
    // Only the change from off to on reloads the registers; switching on a chip that is already on
    // keeps its settings.
    if (on && !powered_) power_on_values();
    powered_ = on;
}

bool Es8311::start(bool read) {
    if (!powered_) return false;
    // A read leaves ptr_ alone, so it continues from the register the last write selected.
    if (!read) first_ = true;
    return true;
}

bool Es8311::write(uint8_t b) {
    if (first_) {
        ptr_ = b;
        first_ = false;
        return true;
    }
    // Writes to missing or read-only registers are dropped but still counted, and the pointer
    // moves on, wrapping from 0xFF to 0x00.
    if (exists(ptr_) && !read_only(ptr_)) regs_[ptr_] = b;
    writes_++;
    ptr_++;
    return true;
}

uint8_t Es8311::read(bool) {
    uint8_t r = ptr_++;
    return exists(r) ? regs_[r] : 0;
}

State Es8311::state() const {
    State s;
    s.powered = powered_;
    if (!powered_) return s;
    uint8_t rst = regs_[kRegReset], clk = regs_[kRegClock], sys = regs_[kRegSystem];
    s.running = (rst & kCsmOn) && !(rst & (kRstDig | kRstCmg));
    s.master = s.running && (rst & kMsc) && !(rst & kRstMst);
    // The power-on value 0xFC fails this test: its power-down bits are set and VMIDSEL is 0. The
    // host must write the register before either path can come up.
    bool analog = !(sys & (kPdnAna | kPdnIbiasGen | kPdnVref)) && (sys & kVmidSel) != 0;
    // Each path needs all three of its clock bits: 0x25 for the DAC, 0x2A for the ADC.
    uint8_t dac_clocks = kMclkOn | kClkDacOn | kAnaClkDacOn, adc_clocks = kMclkOn | kClkAdcOn | kAnaClkAdcOn;
    s.dac_on = s.running && !(rst & kRstDacDig) && (clk & dac_clocks) == dac_clocks && analog &&
               !(sys & kPdnDacVrefGen) && !(regs_[kRegDacPower] & 0x02);
    s.adc_on = s.running && !(rst & kRstAdcDig) && (clk & adc_clocks) == adc_clocks && analog &&
               !(sys & (kPdnAdcBiasGen | kPdnAdcVrefGen)) && !(regs_[kRegAdcPower] & 0x60);
    s.output_on = (regs_[kRegOutput] & 0x10) != 0;
    // Either register mutes on its own.
    s.dac_muted = (regs_[kRegDacMute] & 0x60) != 0 || (regs_[kRegSdpIn] & 0x40) != 0;
    s.dac_gain_db = volume_db(regs_[kRegDacVolume]);
    s.adc_gain_db = volume_db(regs_[kRegAdcVolume]);
    // Codes 5 to 7 give 0, meaning no word length.
    static constexpr unsigned kWordBits[8] = {24, 20, 18, 16, 32, 0, 0, 0};
    s.dac_word_bits = kWordBits[(regs_[kRegSdpIn] >> 2) & 7];
    s.dac_format = regs_[kRegSdpIn] & 3;
    return s;
}

uint32_t Es8311::sample_rate(uint32_t mclk_hz) const {
    State s = state();
    if (!s.running || !(regs_[kRegClock] & kMclkOn)) return 0;
    uint32_t pre_div = ((regs_[kRegDivPre] >> 5) & 7) + 1;
    uint32_t mult = 1u << ((regs_[kRegDivPre] >> 3) & 3);
    // The stored divider is one less than the real one, so it can't be 0 here.
    uint32_t lrck = ((uint32_t{regs_[kRegLrckH]} & 0x0F) << 8 | regs_[kRegLrckL]) + 1;
    // Multiplying first, in 64 bits, avoids overflow and early rounding. With 18432000 Hz, divider
    // register 0x48 (times 2, by 3) and LRCK 0x0FF (by 256) the result is 48000.
    return static_cast<uint32_t>(uint64_t{mclk_hz} * mult / pre_div / lrck);
}

} // namespace vx::sim::es8311
