// The codec-chip layer against the board's ES8311 model on I2C bus 0: what
// the driver's register writes make of the chip.
#include "audio_fixture.h"
#include "core_i2c.h"
#include "es8311.h"
#include "vexo_audio.h"
#include "vexo_i2c.h"

using namespace audio_test;

namespace {

vx::sim::es8311::Es8311 *g_chip;
vexo_audio_conf_t g_conf;

// chip(): the chip's state as the model reads its registers.
int ChipL(lua_State *L) {
    vx::sim::es8311::State s;
    uint32_t rate;
    {
        std::lock_guard g(vx::sim::board_lock());
        s = g_chip->state();
        rate = g_chip->sample_rate(static_cast<uint32_t>(luaL_optinteger(L, 1, 4096000)));
    }
    lua_createtable(L, 0, 8);
    lua_pushboolean(L, s.running);
    lua_setfield(L, -2, "running");
    lua_pushboolean(L, s.dac_on);
    lua_setfield(L, -2, "dac_on");
    lua_pushboolean(L, s.dac_muted);
    lua_setfield(L, -2, "muted");
    lua_pushinteger(L, s.dac_word_bits);
    lua_setfield(L, -2, "bits");
    lua_pushinteger(L, s.dac_format);
    lua_setfield(L, -2, "format");
    lua_pushinteger(L, rate);
    lua_setfield(L, -2, "rate");
    return 1;
}

int CtlL(lua_State *L) {
    lua_pushinteger(L, codec_opts_es8311.control(&g_conf.codec_conf,
                                                 static_cast<vexo_audio_codec_ctl_t>(luaL_checkinteger(L, 1)),
                                                 static_cast<uint32_t>(luaL_checkinteger(L, 2))));
    return 1;
}

void Extra(lua_State *L) {
    I2C_GlobalInit();
    vexo_i2c_setup(0, 400000);
    {
        std::lock_guard g(vx::sim::board_lock());
        static vx::sim::es8311::Es8311 chip;
        g_chip = &chip;
        g_chip->set_powered(true);
        vx::sim::i2c::attach(vx::sim::es8311::kAddress, g_chip);
    }
    g_conf = {};
    g_conf.power_pin = VEXO_AUDIO_NO_PIN;
    g_conf.pa_is_control_enable = 0;
    lua_register(L, "chip", ChipL);
    lua_register(L, "ctl", CtlL);
}

class Es8311Model : public AudioTest {};

} // namespace

extern "C" vexo_audio_conf_t *vexo_audio_get_config(uint8_t) {
    return &g_conf;
}

// setBus initialises the chip: running, 16-bit I2S at 16 kHz from a 256 x fs
// clock, playing and muted until resumed; the other rates of the clock table
// give their LRCK; standby stops the playback path.
TEST_F(Es8311Model, DriverBringsTheChipUp) {
    Run(Extra, R"lua(
expect(audio.setBus(0, audio.BUS_I2S, {chip = "es8311", i2cid = 0}), true)
local c = chip(4096000)
expect(c.running, true)
expect(c.bits .. " " .. c.format, "16 0", "16-bit I2S")
expect(c.rate, 16000)
expect(c.muted, true, "muted after the start without PA control")
expect(audio.pm(0, audio.RESUME), true)
expect(chip().muted, false)
for _, rate in ipairs({8000, 22050, 32000, 44100, 48000}) do
    expect(ctl(7, rate), 0)
    expect(chip(256 * rate).rate, rate)
end
expect(ctl(8, 24), 0)
expect(chip().bits, 24)
expect(ctl(8, 16), 0)
expect(chip().bits, 16, "the word length field set afresh")
expect(ctl(11, 0), 0, "standby sequence 0")
expect(chip().dac_on, false)
expect(ctl(10, 0), 0, "resume sequence 0")
expect(chip().dac_on, true)
)lua");
}
