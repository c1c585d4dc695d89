// A mono audio codec of the ES8311 kind on I2C (address 0x18 with CE low,
// 0x19 with CE high): its register file with the power-on values of the
// datasheet, chip ID 0x83 0x11 at 0xFD/0xFE, and what the reset, clock,
// power, format and volume registers make of the chip (state()). The first
// byte of a write selects a register; writes and reads go on from there, one
// register a byte. Registers past 0x45 other than 0xFA and 0xFC-0xFF do not
// exist: they read 0 and ignore writes; 0xFC-0xFF are read-only. No audio
// passes through it. Every call needs the board lock.
#pragma once

#include <stdint.h>

#include "i2c.h"

namespace vx::sim::es8311 {

constexpr uint16_t kAddress = 0x18;

// Register numbers and fields the model acts on.
enum : uint8_t {
    kRegReset = 0x00,    // bit 7 CSM_ON, bit 6 MSC (master), bits 4-0 reset of DIG, CMG, MST, ADC, DAC
    kRegClock = 0x01,    // bit 7 MCLK from BCLK, bit 6 MCLK inverted, bits 5-0 clock enables
    kRegDivPre = 0x02,   // bits 7-5 pre divider - 1, bits 4-3 pre multiplier code
    kRegAdcOsr = 0x03,   // bit 6 FS mode, bits 5-0 ADC oversampling
    kRegDacOsr = 0x04,   // bits 5-0 DAC oversampling
    kRegDivClk = 0x05,   // bits 7-4 ADC divider - 1, bits 3-0 DAC divider - 1
    kRegBclk = 0x06,     // bit 5 BCLK inverted, bits 4-0 BCLK divider
    kRegLrckH = 0x07,    // bits 3-0 LRCK divider high
    kRegLrckL = 0x08,    // LRCK divider low
    kRegSdpIn = 0x09,    // DAC serial port: bit 6 mute, bits 4-2 word length, bits 1-0 format
    kRegSdpOut = 0x0A,   // ADC serial port, same fields
    kRegSystem = 0x0D,   // bit 7 PDN_ANA, bits 6-2 bias and reference power-downs, bits 1-0 VMIDSEL
    kRegAdcPower = 0x0E, // bit 6 PDN_PGA, bit 5 PDN_MOD
    kRegDacPower = 0x12, // bit 1 PDN_DAC
    kRegOutput = 0x13,   // bit 4 HPSW: output driver on
    kRegMicPga = 0x14,   // bit 6 LINSEL, bits 3-0 PGA gain (3 dB steps)
    kRegAdcVolume = 0x17,
    kRegDacMute = 0x31, // bits 6-5 DAC mute
    kRegDacVolume = 0x32,
    kRegChipId1 = 0xFD,
    kRegChipId2 = 0xFE,
    kRegChipVer = 0xFF,
};

// What the registers in force make of the chip.
struct State {
    bool powered = false;   // supply on
    bool running = false;   // CSM_ON and the digital core out of reset
    bool master = false;    // the codec drives BCLK and LRCK
    bool dac_on = false;    // playback path: clocks, analog, DAC and reference up
    bool adc_on = false;    // record path: clocks, analog, PGA and modulator up
    bool output_on = false; // output driver switched on
    bool dac_muted = false;
    double dac_gain_db = 0; // 0x00 -95.5 dB .. 0xBF 0 dB .. 0xFF +32 dB
    double adc_gain_db = 0;
    unsigned dac_word_bits = 0; // 24, 20, 18, 16, 32 from the serial port's code
    unsigned dac_format = 0;    // 0 I2S, 1 left justified, 3 DSP/PCM
};

class Es8311 final : public i2c::I2cDevice {
  public:
    Es8311();

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read(bool ack) override;

    // The supply: off loses every register; on starts from the power-on values.
    void set_powered(bool on);
    State state() const;
    // LRCK (the sample rate) for a master clock of `mclk_hz` through the
    // dividers in force; 0 when the clock path is off.
    uint32_t sample_rate(uint32_t mclk_hz) const;
    uint8_t reg(uint8_t r) const { return regs_[r]; }
    unsigned writes() const { return writes_; }

  private:
    void power_on_values();
    static bool exists(uint8_t r) { return r <= 0x45 || r == 0xFA || r >= 0xFC; }
    static bool read_only(uint8_t r) { return r >= 0xFC; }

    uint8_t regs_[256] = {};
    bool powered_ = true;
    bool first_ = false;
    uint8_t ptr_ = 0;
    unsigned writes_ = 0;
};

} // namespace vx::sim::es8311
