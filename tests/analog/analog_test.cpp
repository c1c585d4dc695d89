// The pwm, adc and dac libraries on the virtual board. PWM is drawn on the
// timer's pin and decoded from its VCD trace by sigrok-cli; the ADC reads the
// voltages the test sets on its inputs; the DAC's samples land in a WAV file
// that sox measures.
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "adc.h"
#include "core_adc.h"
#include "core_dma.h"
#include "core_gpio.h"
#include "gpio.h"
#include "host_command.h"
#include "pinnet.h"
#include "test_rtos_fixture.h"

extern "C" int luaopen_pwm(lua_State *L);
extern "C" int luaopen_adc(lua_State *L);

namespace {

bool OnPath(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline std::string g_dir;

// trace(pins, name): traces the pins to g_dir/name; untrace() ends it.
int Trace(lua_State *L) {
    std::string path = g_dir + "/" + luaL_checkstring(L, 2);
    std::lock_guard g(vx::sim::board_lock());
    lua_pushboolean(L, vx::sim::pins::trace_start(luaL_checkstring(L, 1), path));
    return 1;
}
int Untrace(lua_State *) {
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::pins::trace_stop();
    return 0;
}
int Level(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::lock_guard g(vx::sim::board_lock());
    lua_pushinteger(L, vx::sim::pins::level(pin));
    return 1;
}
// count_pulses(pin): starts counting rising edges; pulses() reads the count.
int g_pulses = 0;
int CountPulses(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::lock_guard g(vx::sim::board_lock());
    g_pulses = 0;
    vx::sim::pins::watch(pin, [](int, bool level) { g_pulses += level; });
    return 0;
}
int Pulses(lua_State *L) {
    std::lock_guard g(vx::sim::board_lock());
    lua_pushinteger(L, g_pulses);
    return 1;
}

// set_mv(ch, mv): the voltage on an ADC input.
int SetMv(lua_State *L) {
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::adc::set_input_mv(static_cast<unsigned>(luaL_checkinteger(L, 1)), luaL_checknumber(L, 2));
    return 0;
}
// pin_function(pin): the pin's function select.
int PinFunction(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::lock_guard g(vx::sim::board_lock());
    lua_pushinteger(L, vx::sim::gpio_function(pin));
    return 1;
}

// sigrok(args): runs sigrok-cli on a trace in g_dir and returns its output.
int Sigrok(lua_State *L) {
    CommandOutput r = RunCommand("cd " + g_dir + " && sigrok-cli " + luaL_checkstring(L, 1));
    lua_pushstring(L, r.out.c_str());
    lua_pushinteger(L, r.code);
    return 2;
}
// sh(command): a shell command in g_dir; its output and exit code.
int Sh(lua_State *L) {
    CommandOutput r = RunCommand("cd " + g_dir + " && " + luaL_checkstring(L, 1));
    lua_pushstring(L, r.out.c_str());
    lua_pushinteger(L, r.code);
    return 2;
}

class AnalogTest : public ScriptTest {
  protected:
    void SetUp() override {
        ScriptTest::SetUp();
        char dir[] = "/tmp/vx-analog-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_dir = dir;
    }
    void TearDown() override {
        if (!getenv("VX_KEEP")) RunCommand("rm -rf " + g_dir);
    }

    [[noreturn]] void Run(const char *code) {
        code_ = code;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            ADC_GlobalInit();
            luaL_requiref(L, "pwm", luaopen_pwm, 1);
            luaL_requiref(L, "adc", luaopen_adc, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "now_us", NowUsL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "trace", Trace);
            lua_register(L, "untrace", Untrace);
            lua_register(L, "level", Level);
            lua_register(L, "count_pulses", CountPulses);
            lua_register(L, "pulses", Pulses);
            lua_register(L, "set_mv", SetMv);
            lua_register(L, "pin_function", PinFunction);
            lua_register(L, "sigrok", Sigrok);
            lua_register(L, "sh", Sh);
            Exec(L, kPump);
            Exec(L, code_);
            // The trace must be complete before a decoder reads it.
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::pins::trace_stop();
        });
    }
    static inline const char *code_ = nullptr;
};

// sigrok's pwm decoder on the pin's trace: frequency and duty as set.
TEST_F(AnalogTest, PwmOnThePinDecodesAsSet) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    Run(R"lua(
expect(trace("PB0,PA2", "pwm.vcd"), true)
expect(pwm.open(0, 1000, 50), true)
expect(pwm.open(2, 10, 998, 0, 1000), true, "10 Hz at 99.8 %")
pump(1000)
pwm.close(0)
pwm.close(2)
untrace()
local function values(out, key)
    local seen = {}
    for v in out:gmatch(key) do seen[v] = (seen[v] or 0) + 1 end
    local keys = {}
    for k in pairs(seen) do keys[#keys + 1] = k end
    table.sort(keys)
    return table.concat(keys, " ")
end
local out, rc = sigrok("-i pwm.vcd -I vcd:downsample=100 -P pwm:data=PB0 -A pwm=duty-cycle")
expect(rc, 0, out)
expect(values(out, "pwm%-1: ([^\n]+)"), "50.000000%", "1 kHz duty")
out = sigrok("-i pwm.vcd -I vcd:downsample=100 -P pwm:data=PB0 -A pwm=period")
expect(values(out, "pwm%-1: ([^\n]+)"), "1000.0 \u{3bc}s", "1 kHz period")
out = sigrok("-i pwm.vcd -I vcd:downsample=100 -P pwm:data=PA2 -A pwm=duty-cycle")
expect(values(out, "pwm%-1: ([^\n]+)"), "99.800000%", "10 Hz duty")
)lua");
}

// A pulse count stops the output by itself after exactly that many pulses.
TEST_F(AnalogTest, PwmPulseCountGivesExactlyThatMany) {
    Run(R"lua(
count_pulses(17)
expect(pwm.open(1, 1000, 50, 10), true)
pump(50)
expect(pulses(), 10)
expect(level(17), 0, "low after the last pulse")
expect(pwm.open(1, 2000, 25, 3), true, "again, other settings")
pump(50)
expect(pulses(), 13)
)lua");
}

// Steady levels without the timer, and what is refused.
TEST_F(AnalogTest, PwmSteadyLevelsAndRefusals) {
    Run(R"lua(
expect(pwm.open(0, 1000, 0), true)
expect(level(16), 0, "0 % is low")
expect(pwm.open(0, 1000, 100), true)
expect(level(16), 1, "100 % is high")
expect(pwm.open(3, 1000, 1000, 0, 1000), true)
expect(level(3), 1, "1000 per mille is high")
log_take()
local cases = {
    {"precision 10", {0, 1000, 50, 0, 10}},
    {"channel 6", {6, 1000, 50}},
    {"channel -1", {-1, 1000, 50}},
    {"frequency 0", {0, 0, 50}},
    {"above the timer", {0, 48000001, 50}},
    {"duty 101 %", {0, 1000, 101}},
    {"duty 999 per mille", {0, 1000, 999, 0, 1000}},
    {"negative duty", {0, 1000, -5}},
    {"negative pulse count", {0, 1000, 50, -1}},
}
for _, c in ipairs(cases) do expect(pwm.open(table.unpack(c[2])), false, c[1]) end
expect(log_take():find("only 100 or 1000 PWM precision supported", 1, true) ~= nil, true, "precision log")
expect(level(16), 1, "a refused open leaves the pin alone")
expect(pwm.capture(0, 1000), true)
)lua");
}

// Raw codes and millivolts through the front end's scales, divider off and on.
TEST_F(AnalogTest, AdcReadsRawAndMillivolts) {
    Run(R"lua(
local cases = {
    -- channel, input mV, divider range, raw, mV
    {1, 1880, adc.ADC_RANGE_1_8, 4095, 1880},
    {1, 3000, adc.ADC_RANGE_1_8, 4095, 1880, "clipped at full scale"},
    {2, 940, adc.ADC_RANGE_1_8, 2048, 940},
    {4, 0, adc.ADC_RANGE_1_8, 0, 0},
    {1, 3760, adc.ADC_RANGE_3_6, 4095, 3759},
    {5, 1880, adc.ADC_RANGE_3_6, 2048, 1880},
    {6, 5000, adc.ADC_RANGE_3_6, 4023, 5000},
    {6, 1000, adc.ADC_RANGE_1_8, 2178, 999},
    {0, 2632, adc.ADC_RANGE_1_8, 2048, 2632, "internal, divider off"},
    {0, 2632, adc.ADC_RANGE_3_6, 2048, 2632, "internal, divider on"},
    {1, 1880, 0x100, 4095, 1880, "only the low byte sets the range"},
    {1, 1880, adc.ADC_RANGE_3_8, 2048, 1880, "any non-zero range is the divider"},
}
for _, ch in ipairs({0, 1, 2, 4, 5, 6}) do expect(adc.open(ch), true, "open " .. ch) end
expect(pin_function(32), 2, "channel 1's pin is the analog input")
for _, c in ipairs(cases) do
    set_mv(c[1], c[2])
    adc.setRange(c[3])
    local what = string.format("ch %d at %d mV, range %d %s", c[1], c[2], c[3], c[6] or "")
    local raw, mv = adc.read(c[1])
    expect(raw, c[4], what)
    expect(mv, c[5], what)
    expect(adc.get(c[1]), c[5], what)
end
adc.close(1)
expect(pin_function(32), 1, "closed: back to GPIO")
expect(level(32), 1, "with pull-up")
)lua");
}

// The text of --adc and --adc-file.
TEST(AdcInputs, ParseTheOptionsText) {
    namespace adc = vx::sim::adc;
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"1=1200,6=3300", true},
        {"# inputs\n0=2632\n\n2=940, 4=12.5  # trailing comment\n", true},
        {"", false},
        {"# only a comment\n", false},
        {"7=100", false},
        {"-1=100", false},
        {"1=-5", false},
        {"1=", false},
        {"=5", false},
        {"1:5", false},
        {"1=5mV", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(adc::parse_inputs(c.text, false), c.ok) << c.text;
    std::lock_guard g(vx::sim::board_lock());
    ASSERT_TRUE(adc::parse_inputs("# x\n0=2632\n2=940, 4=12.5\n", true));
    EXPECT_EQ(adc::input_mv(0), 2632);
    EXPECT_EQ(adc::input_mv(2), 940);
    EXPECT_EQ(adc::input_mv(4), 12.5);
    EXPECT_FALSE(adc::parse_file("/nonexistent/adc.txt", false));
}

// Channels the chip does not have never reach the converter.
TEST_F(AnalogTest, AdcRefusesChannelsOutsideItsTable) {
    Run(R"lua(
for _, ch in ipairs({3, 7, -1, adc.CH_CPU, adc.CH_VBAT, adc.T1, adc.T2, 0x100000001}) do
    expect(adc.open(ch), false, "open " .. ch)
    local raw, mv = adc.read(ch)
    expect(raw, 255, "read " .. ch)
    expect(mv, nil, "read " .. ch .. " gives one value")
    expect(adc.get(ch), -1, "get " .. ch)
    adc.close(ch)
end
adc.close(0) -- no pin: nothing to give back
expect(pin_function(34), 1, "channel 3's would-be pin untouched")
)lua");
}

} // namespace
