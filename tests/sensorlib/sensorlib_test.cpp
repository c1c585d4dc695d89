// The sensor library against the sensor and LED models on the pin net: what
// the scripts read equals what the models were set to, the errors and
// refusals, and sigrok-cli's decoders on traces of the library's waveforms.
#include <stdlib.h>

#include <memory>
#include <sstream>

#include "core_gpio.h"
#include "core_spi.h"
#include "zk8810_spi.h"
#include "host_command.h"
#include "pin_host.h"
#include "sensors.h"
#include "spi.h"
#include "test_rtos_fixture.h"
#include "zk8810.h"

extern "C" int luaopen_sensor(lua_State *L);
extern "C" int luaopen_zbuff(lua_State *L);

namespace {

namespace sim = vx::sim;
namespace sensors = vx::sim::sensors;

// PE0 1-Wire, PE1 DHT11, PE2/PE3 HX711, PE4/PE5 CS1237, PE6 WS2812B, PE7
// DHT12, PE8/PE9 SC12A lines; PE15 has nothing on it.
constexpr int kW1 = 64, kDht11 = 65, kHxData = 66, kHxClock = 67, kCsData = 68, kCsClock = 69, kWs = 70,
              kDht12 = 71, kSda = 72, kScl = 73, kNothing = 79;
constexpr int kWsPwmPin = 16; // timer 0's output

struct Devices {
    std::unique_ptr<sensors::Ds18b20> ds, ds2;
    std::unique_ptr<sensors::Dht> dht11, dht12;
    std::unique_ptr<sensors::Hx711> hx;
    std::unique_ptr<sensors::Cs1237> cs;
    std::unique_ptr<sensors::Ws2812b> ws, ws_spi;
};
Devices *g_dev = nullptr;

#define LOCKED std::lock_guard g(sim::board_lock())

int DsSet(lua_State *L) {
    double t = luaL_checknumber(L, 1);
    LOCKED;
    g_dev->ds->set_temperature(t);
    if (lua_isnumber(L, 2)) {
        if (!g_dev->ds2) g_dev->ds2 = std::make_unique<sensors::Ds18b20>(kW1, 0x0000C0FFEE02);
        g_dev->ds2->set_temperature(lua_tonumber(L, 2));
    }
    return 0;
}
// ds_pad(): the scratchpad of the first device, bytes 0-8.
int DsPad(lua_State *L) {
    LOCKED;
    for (uint8_t b : g_dev->ds->scratchpad())
        lua_pushinteger(L, b);
    return 9;
}
int DhtSet(lua_State *L) {
    bool dht12 = lua_toboolean(L, 1);
    LOCKED;
    (dht12 ? g_dev->dht12 : g_dev->dht11)->set(luaL_checknumber(L, 2), luaL_checknumber(L, 3));
    return 0;
}
// dht_frame(dht12): the five bytes the sensor sends.
int DhtFrame(lua_State *L) {
    LOCKED;
    for (uint8_t b : (lua_toboolean(L, 1) ? g_dev->dht12 : g_dev->dht11)->frame())
        lua_pushinteger(L, b);
    return 5;
}
// bridge_set(volts): both ADCs' input; their codes (24 bits) come back.
int BridgeSet(lua_State *L) {
    double v = luaL_checknumber(L, 1);
    LOCKED;
    g_dev->hx->set_input('A', v);
    g_dev->cs->set_input(v);
    lua_pushinteger(L, g_dev->hx->code_for('A', 128) & 0xFFFFFF);
    lua_pushinteger(L, g_dev->cs->code() & 0xFFFFFF);
    return 2;
}
// leds(which): "rrggbb rrggbb" latched, frames latched, bad pulses.
int Leds(lua_State *L) {
    std::string which = luaL_checkstring(L, 1);
    LOCKED;
    sensors::Ws2812b &w = which == "spi" ? *g_dev->ws_spi : *g_dev->ws;
    std::ostringstream os;
    for (uint32_t p : w.pixels()) {
        char b[8];
        snprintf(b, sizeof b, "%06x", p);
        os << (os.tellp() ? " " : "") << b;
    }
    lua_pushstring(L, os.str().c_str());
    lua_pushinteger(L, w.frames());
    lua_pushinteger(L, w.bad_pulses());
    return 3;
}

// pwm_pulses(): rising edges on timer 0's pin since the last call.
int g_pwm_rises = 0;
int PwmPulses(lua_State *L) {
    lua_pushinteger(L, g_pwm_rises);
    g_pwm_rises = 0;
    return 1;
}

// trace(pins): traces the pins to a VCD file until untrace(), which gives
// its path. sigrok(path, args): sigrok-cli's output on it, or nil when
// sigrok-cli is not installed.
std::string g_dir;
int Trace(lua_State *L) {
    if (g_dir.empty()) {
        char dir[] = "/tmp/vx-sensorlib-XXXXXX";
        if (mkdtemp(dir)) g_dir = dir;
    }
    LOCKED;
    lua_pushboolean(L, sim::pins::trace_start(luaL_checkstring(L, 1), g_dir + "/trace.vcd"));
    return 1;
}
int Untrace(lua_State *L) {
    LOCKED;
    sim::pins::trace_stop();
    lua_pushstring(L, (g_dir + "/trace.vcd").c_str());
    return 1;
}
int Sigrok(lua_State *L) {
    if (!OnPath("sigrok-cli")) return 0;
    CommandOutput r = RunCommand(std::string("sigrok-cli -I vcd:downsample=10 -i ") + luaL_checkstring(L, 1) +
                                 " " + luaL_checkstring(L, 2));
    lua_pushstring(L, r.out.c_str());
    return 1;
}

class SensorLibTest : public ScriptTest {
  protected:
    [[noreturn]] void Run(const char *code) {
        code_ = code;
        RunScript([](lua_State *L) {
            GPIO_GlobalInit(nullptr);
            static Devices dev;
            g_dev = &dev;
            {
                LOCKED;
                dev.ds = std::make_unique<sensors::Ds18b20>(kW1, 0x0000C0FFEE01);
                dev.dht11 = std::make_unique<sensors::Dht>(kDht11, sensors::DhtKind::Dht11);
                dev.dht12 = std::make_unique<sensors::Dht>(kDht12, sensors::DhtKind::Dht12);
                dev.hx = std::make_unique<sensors::Hx711>(kHxData, kHxClock);
                dev.cs = std::make_unique<sensors::Cs1237>(kCsData, kCsClock);
                dev.ws = std::make_unique<sensors::Ws2812b>(kWs, 2);
                dev.ws_spi = std::make_unique<sensors::Ws2812b>(SPI0_MOSI_PIN, 2);
                sim::spi::drive_pins(SPI_ID0, true);
                sim::pins::watch(kWsPwmPin, [](int, bool level) { g_pwm_rises += level; });
            }
            luaL_requiref(L, "sensor", luaopen_sensor, 1);
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "ds_set", DsSet);
            lua_register(L, "ds_pad", DsPad);
            lua_register(L, "dht_set", DhtSet);
            lua_register(L, "dht_frame", DhtFrame);
            lua_register(L, "bridge_set", BridgeSet);
            lua_register(L, "leds", Leds);
            lua_register(L, "pwm_pulses", PwmPulses);
            lua_register(L, "trace", Trace);
            lua_register(L, "untrace", Untrace);
            lua_register(L, "sigrok", Sigrok);
            Exec(L, kPump);
            Exec(L, code_);
            if (!g_dir.empty()) RunCommand("rm -rf " + g_dir);
        });
    }
    static inline const char *code_ = nullptr;
};

// A DS18B20 on the bus: the power-on 85.0 before any conversion is not a
// reading, then each call returns the conversion the call before started,
// rounded to tenths (negative ones too); the raw 1-Wire calls; no device,
// and pins the chip does not have.
TEST_F(SensorLibTest, Ds18b20ReadingsAndErrors) {
    Run(R"lua(
ds_set(25.0625)
log_take()
local v, ok = sensor.ds18b20(64)
expect(tostring(v) .. " " .. tostring(ok), "0 false", "power-on value")
expect(log_take():find("ds18b20 read fail", 1, true) ~= nil, true)
pump(1000)
ds_set(-0.5)
v, ok = sensor.ds18b20(64)
expect(tostring(v) .. " " .. tostring(ok), "251 true", "0x0191")
pump(1000)
v, ok = sensor.ds18b20(64, false)
expect(tostring(v) .. " " .. tostring(ok), "-5 true", "0xFFF8, no CRC check")

expect(sensor.w1_connect(64), true)
sensor.w1_write(64, 0xCC, 0xBE)
local tl, th, extra = sensor.w1_read(64, 2)
local pad = {ds_pad()}
expect(tl .. " " .. th .. " " .. tostring(extra), pad[1] .. " " .. pad[2] .. " nil", "two integers")
expect(pcall(sensor.w1_read, 64, 100000000), false, "more bytes than the stack takes: an error, nothing read")

log_take()
for _, pin in ipairs({79, 1, 200, -3}) do
    v, ok = sensor.ds18b20(pin)
    expect(tostring(v) .. " " .. tostring(ok), "-1 false", "pin " .. pin)
    expect(sensor.w1_connect(pin), false, "pin " .. pin)
end
expect(select("#", sensor.w1_read(200, 2)), 0, "no bytes from a pin the chip lacks")
expect(log_take():find("ds18b20 read fail", 1, true) ~= nil, true)
)lua");
}

// Two sensors answering Skip ROM at once: the wired-AND of their scratchpads
// fails the CRC; unchecked, the value is taken as read.
TEST_F(SensorLibTest, Ds18b20CorruptScratchpad) {
    Run(R"lua(
ds_set(25.0625, 21.5) -- 0x0191 and 0x0158: 0x0110 on the wire
sensor.ds18b20(64)
pump(1000)
local v, ok = sensor.ds18b20(64)
expect(tostring(v) .. " " .. tostring(ok), "-4 false", "CRC")
pump(1000)
v, ok = sensor.ds18b20(64, false)
expect(tostring(v) .. " " .. tostring(ok), "170 true", "unchecked")
)lua");
}

// sigrok's 1-Wire decoders read the transaction off the traced pin: Skip
// ROM, Convert T, Read Scratchpad and the scratchpad's bytes.
TEST_F(SensorLibTest, OnewireDecoderReadsTheTransaction) {
    Run(R"lua(
ds_set(23.5)
sensor.ds18b20(64)
pump(1000)
expect(trace("PE0"), true)
pump(1)
local v, ok = sensor.ds18b20(64)
pump(1)
local out = sigrok(untrace(), "-P onewire_link,onewire_network -A onewire_network")
expect(tostring(v) .. " " .. tostring(ok), "235 true")
if out then
    local _, skips = out:gsub("ROM command: 0xcc 'Skip ROM'", "")
    expect(skips, 2, out)
    local pad, want = {ds_pad()}, {"0x44", "0xbe"}
    for i = 1, 9 do want[#want + 1] = string.format("0x%02x", pad[i]) end
    local got = {}
    for d in out:gmatch("Data: (0x%x%x)") do got[#got + 1] = d end
    expect(table.concat(got, " "), table.concat(want, " "), out)
end
)lua");
}

// DHT11 and DHT12-style sensors: humidity and temperature x 100 with a good
// checksum; a negative temperature comes out negative and the humidity
// stays positive; no sensor gives 0, 0, false; am230x decodes the trace.
TEST_F(SensorLibTest, DhtReadingsAndDecoder) {
    Run(R"lua(
dht_set(false, 24, 38)
dht_set(true, -5.3, 41.2)
pump(2500)
expect(trace("PE1"), true)
local h, t, ok = sensor.dht1x(65, true)
local out = sigrok(untrace(), "-P am230x:device=dht11 -A am230x")
expect(h .. " " .. t .. " " .. tostring(ok), "3800 2400 true", "DHT11")
if out then
    expect(out:find("Humidity: 38", 1, true) ~= nil, true, out)
    expect(out:find("Temperature: 24", 1, true) ~= nil, true, out)
    expect(out:find("Checksum: OK", 1, true) ~= nil, true, out)
end
local f = {dht_frame(true)}
h, t, ok = sensor.dht1x(71, true)
expect(h .. " " .. t .. " " .. tostring(ok),
    ((f[1] & 0x7F) * 100 + f[2]) .. " " .. -((f[3] & 0x7F) * 100 + (f[4] & 0x7F)) .. " true", "DHT12 below zero")
expect(t < 0 and h > 0, true)
h, t, ok = sensor.dht1x(79)
expect(h .. " " .. t .. " " .. tostring(ok), "0 0 false", "no sensor")
h, t, ok = sensor.dht1x(300)
expect(h .. " " .. t .. " " .. tostring(ok), "0 0 false", "no such pin")
)lua");
}

// HX711 and CS1237: nil while the part has not signalled a conversion, then
// the 24-bit count (HX711: divided by 100), not sign-extended.
TEST_F(SensorLibTest, BridgeAdcCounts) {
    Run(R"lua(
expect(sensor.hx711(66, 67), nil, "HX711 still settling")
expect(sensor.cs1237(68, 69), nil, "CS1237 still settling")
for _, volts in ipairs({0.0042, -0.003}) do
    local hx, cs = bridge_set(volts)
    pump(1000)
    expect(sensor.hx711(66, 67), hx // 100, "hx711 " .. volts)
    expect(sensor.cs1237(68, 69), cs, "cs1237 " .. volts)
end
expect(sensor.hx711(79, 67), nil, "nothing on the data pin")
expect(sensor.hx711(66, 500), nil, "no such clock pin")
)lua");
}

// The three WS2812B forms light the chains with the colours sent (G, R, B on
// the wire); rgb_led_ws281x reads the pulses and SPI traces. The pulse form's
// counts are tuned to the virtual core: a high lasts 2 x count + 6 ticks (a
// register access or NOP is 2 ticks, 1/24 us), so 6 and 16 give 375 and 792 ns.
TEST_F(SensorLibTest, Ws2812bForms) {
    Run(R"lua(
local grb = "\x11\xAA\x33\xFE\xC0\xEE" -- #aa1133, #c0feee
expect(trace("PE6"), true)
sensor.ws2812b(70, grb, 6, 17, 16, 8)
pump(1)
local out = sigrok(untrace(), "-P rgb_led_ws281x -A rgb_led_ws281x=rgb")
local px, frames, bad = leds("gpio")
expect(px .. " " .. frames .. " " .. bad, "aa1133 c0feee 1 0", "pulses")
if out then
    expect(out:find("#aa1133", 1, true) ~= nil and out:find("#c0feee", 1, true) ~= nil, true, out)
end

expect(trace("PB14"), true)
sensor.ws2812b_spi(0, zbuff.create(6, grb))
pump(1)
out = sigrok(untrace(), "-P rgb_led_ws281x -A rgb_led_ws281x=rgb")
px = leds("spi")
expect(px, "aa1133 c0feee", "SPI")
if out then
    expect(out:find("#aa1133", 1, true) ~= nil and out:find("#c0feee", 1, true) ~= nil, true, out)
end
sensor.ws2812b_spi(4, grb) -- no such bus: nothing happens
sensor.ws2812b_spi(99, grb)

-- One timer pulse a bit, each set up from the script task: a setup takes
-- longer than the LED's 1.25 us bit and restarts the timer, so the chain
-- cannot be checked, only that the timer's pin pulses.
pwm_pulses()
sensor.ws2812b_pwm(0, grb)
pump(1)
expect(pwm_pulses() > 0, true, "PWM pulses")
log_take()
sensor.ws2812b_pwm(6, grb)
expect(log_take():find("vexo_pwm_setup ret -1, end of PWM output", 1, true) ~= nil, true)
)lua");
}

// SC12A with no chip: no acknowledge, -65536; the I2C decoder sees the read
// of address 0x40 and its NACK.
TEST_F(SensorLibTest, Sc12aWithoutAChip) {
    Run(R"lua(
expect(trace("PE8,PE9"), true)
expect(sensor.sc12a(72, 73), -65536)
pump(1)
local out = sigrok(untrace(), "-P i2c:scl=PE9:sda=PE8 -A i2c")
if out then
    expect(out:find("Address read: 40", 1, true) ~= nil, true, out)
    expect(out:find("NACK", 1, true) ~= nil, true, out)
end
expect(sensor.sc12a(72, 999), -65536, "no such pin")
)lua");
}

} // namespace
