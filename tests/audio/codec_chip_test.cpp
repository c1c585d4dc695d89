// The codec-chip layer on a test-only board configuration: an ES8311 on I2C
// bus 0 with a PA pin and a power pin. The bus side is a recorder that
// answers like the chip's register file and keeps every transaction as the
// wire carried it.
#include "audio_fixture.h"
#include "core_i2c.h"
#include "i2c.h"
#include "pinnet.h"
#include "vexo_audio.h"
#include "vexo_i2c.h"

using namespace audio_test;

namespace {

constexpr int kPaPin = 21, kPowerPin = 22;

// Writes as "w RR VV" (or "w RR" for a register select), reads as "r VV".
class Recorder final : public vx::sim::i2c::I2cDevice {
  public:
    uint8_t regs[256] = {};
    std::vector<std::string> log;

    bool start(bool read) override {
        read_ = read;
        bytes_.clear();
        return true;
    }
    bool write(uint8_t b) override {
        bytes_.push_back(b);
        if (bytes_.size() == 1) ptr_ = b;
        if (bytes_.size() == 2) regs[ptr_] = b;
        return true;
    }
    uint8_t read(bool) override {
        uint8_t v = regs[ptr_];
        char s[16];
        snprintf(s, sizeof s, "r %02X", v);
        log.push_back(s);
        return v;
    }
    void stop() override {
        if (read_ || bytes_.empty()) return;
        char s[16];
        if (bytes_.size() == 1)
            snprintf(s, sizeof s, "w %02X", bytes_[0]);
        else
            snprintf(s, sizeof s, "w %02X %02X", bytes_[0], bytes_[1]);
        log.push_back(s);
    }

  private:
    bool read_ = false;
    uint8_t ptr_ = 0;
    std::vector<uint8_t> bytes_;
};

Recorder g_chip;
vexo_audio_conf_t g_conf;

// take(): the transactions since the last call, one a line.
int TakeL(lua_State *L) {
    std::string out;
    {
        std::lock_guard g(vx::sim::board_lock());
        for (const std::string &s : g_chip.log)
            out += s + "\n";
        g_chip.log.clear();
    }
    lua_pushstring(L, out.c_str());
    return 1;
}
// reg(r) / set_reg(r, v): the register file.
int RegL(lua_State *L) {
    std::lock_guard g(vx::sim::board_lock());
    lua_pushinteger(L, g_chip.regs[luaL_checkinteger(L, 1) & 0xFF]);
    return 1;
}
int SetRegL(lua_State *L) {
    std::lock_guard g(vx::sim::board_lock());
    g_chip.regs[luaL_checkinteger(L, 1) & 0xFF] = static_cast<uint8_t>(luaL_checkinteger(L, 2));
    return 0;
}
int LevelL(lua_State *L) {
    std::lock_guard g(vx::sim::board_lock());
    lua_pushinteger(L, vx::sim::pins::level(static_cast<int>(luaL_checkinteger(L, 1))));
    return 1;
}
// ctl(cmd, data): the codec's control entry, as the layer calls it.
int CtlL(lua_State *L) {
    lua_pushinteger(L, codec_opts_es8311.control(&g_conf.codec_conf,
                                                 static_cast<vexo_audio_codec_ctl_t>(luaL_checkinteger(L, 1)),
                                                 static_cast<uint32_t>(luaL_checkinteger(L, 2))));
    return 1;
}

void Extra(lua_State *L) {
    I2C_GlobalInit();
    vexo_i2c_setup(0, 400000);
    g_chip.regs[0xFD] = 0x83;
    g_chip.regs[0xFE] = 0x11;
    g_chip.regs[0xFF] = 0x20;
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::i2c::attach(0x18, &g_chip);
    }
    g_conf = {};
    g_conf.codec_conf.i2c_id = 0;
    g_conf.pa_pin = kPaPin;
    g_conf.pa_on_level = 1;
    g_conf.power_pin = kPowerPin;
    g_conf.power_on_level = 1;
    g_conf.pa_is_control_enable = 1;
    g_conf.power_off_delay_time = 5;
    for (int pin : {kPaPin, kPowerPin}) {
        GPIO_Iomux(pin, 1);
        GPIO_Config(pin, 0, 0);
    }
    lua_register(L, "take", TakeL);
    lua_register(L, "reg", RegL);
    lua_register(L, "set_reg", SetRegL);
    lua_register(L, "level", LevelL);
    lua_register(L, "ctl", CtlL);
}

class CodecChip : public AudioTest {};

} // namespace

// The port's configuration hook: this board has none; the test supplies one.
extern "C" vexo_audio_conf_t *vexo_audio_get_config(uint8_t) {
    return &g_conf;
}

// setBus with the ES8311: the chip's ID is read, the initialisation written
// in order, then rate, bits, format and volumes, and STANDBY with the PA off.
TEST_F(CodecChip, SetBusInitialisesTheChip) {
    Run(Extra, R"lua(
local function lines(s) local t = {} for l in s:gmatch("[^\n]+") do t[#t + 1] = l end return t end
expect(audio.setBus(0, audio.BUS_I2S, {chip = "es8311", i2cid = 0}), true)
local t = lines(take())
expect(table.concat({t[1], t[2], t[3], t[4]}, "|"), "w FD|r 83|w FE|r 11", "the ID first")
local init = table.concat(t, "|", 5, 12)
expect(init, "w 00 1F|w 00 80|w 0D 01|w 45 00|w 01 30|w 09|r 00|w 09 00", "the start of the initialisation")
expect(log_take():find("codec init es8311", 1, true) ~= nil, true)
expect(level(21), 0, "PA off in standby")
expect(level(22), 1, "powered")
expect(audio.pm(0, audio.RESUME), true)
local w = take()
expect(w:find("w 0D 01\nw 45 00\nw 01 3F\nw 00 80\n", 1, true) ~= nil, true, "resume sequence 0")
expect(w:find("w 32 00\nw 17 00\n", 1, true) ~= nil, true, "volumes restored (0 and 0)")
expect(audio.micVol(0, 50), 49, "read back: 127 x 1000 / 2550")
expect(reg(0x17), 0x7F)
expect(audio.micVol(0, 101), 255)
expect(audio.pm(0, audio.SHUTDOWN), true)
expect(take():find("w 0D F9", 1, true) ~= nil, true, "power-down sequence")
expect(audio.pm(0, audio.POWEROFF), true)
expect(level(22), 0, "power pin off")
expect(audio.pm(0, 7), false, "unknown mode")
take()
expect(audio.pm(0, audio.RESUME), true, "after power-off the chip is initialised again")
expect(take():find("w FD\nr 83", 1, true) ~= nil, true)
)lua");
}

// The control commands: volume scaling, rates (the 44.1 kHz row; a rate
// without a row fails and writes nothing), word length with its field
// cleared first, mute read back.
TEST_F(CodecChip, ControlCommands) {
    Run(Extra, R"lua(
local SET_MUTE, GET_MUTE, SET_VOICE_VOL, SET_RATE, SET_BITS = 0, 1, 2, 7, 8
local cases = {{100, "w 32 FF\n"}, {50, "w 32 7F\n"}, {0, "w 32 00\n"}}
for _, c in ipairs(cases) do
    expect(ctl(SET_VOICE_VOL, c[1]), 0)
    expect(take(), c[2], "volume " .. c[1])
end
expect(ctl(SET_VOICE_VOL, 101), -1)
expect(take(), "", "101 writes nothing")
set_reg(0x02, 0xFF) set_reg(0x03, 0x80) set_reg(0x06, 0xFF)
expect(ctl(SET_RATE, 44100), 0)
expect(reg(0x02), 0x07, "pre_div 1, pre_multi 1, low bits kept")
expect(reg(0x05), 0x00)
expect(reg(0x03), 0x90, "bit 7 kept, adc_osr 16")
expect(reg(0x04), 0x10, "dac_osr 16 at 44.1 kHz")
expect(reg(0x08), 0xFF)
expect(reg(0x06), 0xE3, "bclk_div 4 - 1 under the kept bits")
take()
for _, rate in ipairs({11025, 12000, 96000, 0}) do
    expect(ctl(SET_RATE, rate), -1, "rate " .. rate)
    expect(take(), "", "nothing written for " .. rate)
end
expect(log_take():find("Unable to configure sample rate 11025Hz with 2822400Hz MCLK", 1, true) ~= nil, true)
ctl(SET_RATE, 8000)
expect(reg(0x04), 0x20, "dac_osr 32 at 8 kHz")
set_reg(0x09, 0x40) set_reg(0x0A, 0x41)
expect(ctl(SET_BITS, 24), 0)
expect(ctl(SET_BITS, 16), 0)
expect(string.format("%02X %02X", reg(0x09), reg(0x0A)), "4C 4D", "16 bits after 24: code 3 alone")
expect(ctl(SET_BITS, 32), 0)
expect(string.format("%02X", reg(0x09)), "50")
expect(ctl(SET_BITS, 12), -1)
expect(ctl(SET_MUTE, 1), 0)
expect(ctl(GET_MUTE, 0), 1)
expect(ctl(SET_MUTE, 0), 0)
expect(ctl(GET_MUTE, 0), 0)
)lua");
}

// A chip whose ID does not match fails the initialisation with its log line.
TEST_F(CodecChip, WrongIdFails) {
    Run(Extra, R"lua(
set_reg(0xFD, 0x12)
expect(audio.setBus(0, audio.BUS_I2S, {chip = "es8311"}), false)
expect(log_take():find("codec err, id = 0x12 0x11 ver = 0x20", 1, true) ~= nil, true)
expect(audio.setBus(0, audio.BUS_DAC, {chip = "es8311"}), false, "only I2S")
)lua");
}
