// The pwm, adc and dac libraries on the virtual board. PWM is drawn on the
// timer's pin and decoded from its VCD trace by sigrok-cli; the ADC reads the
// voltages the test sets on its inputs; the DAC's samples land in a WAV file
// that sox measures.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "adc.h"
#include "dac.h"
#include "core_adc.h"
#include "core_dac.h"
#include "core_dma.h"
#include "core_gpio.h"
#include "gpio.h"
#include "pinnet.h"
#include "test_rtos_fixture.h"
#include "trace_lua.h"

// Runs Lua scripts against the pwm, adc and dac libraries and checks the results at the board's
// edge: pin levels, register values and recorded files. Small C functions, registered as Lua
// globals, let a script set inputs, count pulses, occupy the DAC and control the recording.
// AnalogTest::Run sets up the drivers and the Lua state, runs the script and then closes the trace
// and the WAV file. Helpers that reach into the simulator's models hold the board lock, while
// those that call the DAC driver do not. The tests outside the fixture run the vexora-sim program
// itself or feed text to the ADC option parser.
extern "C" int luaopen_pwm(lua_State *L);
extern "C" int luaopen_adc(lua_State *L);
extern "C" int luaopen_dac(lua_State *L);

namespace {

// Takes the board's pin number, not a pwm channel: channel 0 drives pin 16, the pin that traces
// name PB0.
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
    // Cleared before the watch is set, both under the lock, so no edge is lost or left over from
    // an earlier count.
    g_pulses = 0;
    // The callback adds the level as 0 or 1, so a falling edge adds nothing. It has no captures,
    // which is why the count is a global.
    vx::sim::pins::watch(pin, [](int, bool level) { g_pulses += level; });
    return 0;
}
// Reading does not clear the count, so a second burst adds to the first.
int Pulses(lua_State *L) {
    std::lock_guard g(vx::sim::board_lock());
    lua_pushinteger(L, g_pulses);
    return 1;
}

// set_mv(ch, mv): the voltage on an ADC input.
int SetMv(lua_State *L) {
    std::lock_guard g(vx::sim::board_lock());
    // The voltage is read as a Lua number, not an integer, so fractions of a millivolt are
    // accepted.
    vx::sim::adc::set_input_mv(static_cast<unsigned>(luaL_checkinteger(L, 1)), luaL_checknumber(L, 2));
    return 0;
}
// pin_function(pin): the pin's function select.
int PinFunction(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::lock_guard g(vx::sim::board_lock());
    // The ADC test expects 2 while a pin is an analog input and 1 once it is back to GPIO.
    lua_pushinteger(L, vx::sim::gpio_function(pin));
    return 1;
}

// record(name): the DAC's WAV into the trace folder; record_end() closes it.
int Record(lua_State *L) {
    // Puts the file in the test's trace folder, so a script gives a bare name here and the same
    // name to sox or od.
    std::string path = g_trace_dir + "/" + luaL_checkstring(L, 1);
    std::lock_guard g(vx::sim::board_lock());
    lua_pushboolean(L, vx::sim::dac::record_to(path));
    return 1;
}
// Scripts call this before a command reads the WAV, since the file must be complete by then.
int RecordEnd(lua_State *) {
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::dac::record_close();
    return 0;
}

// Other output on the DAC, from C as the audio driver sends it:
// dac_send(samples) starts n mid-scale samples and returns the first DMA
// block's size; dac_sent() counts completion callbacks since.
int g_dac_done = 0;
// Passed to DAC_Send as its completion callback. The tests expect one call for a whole transfer,
// however many DMA blocks it takes.
int DacDone(void *, void *) {
    g_dac_done++;
    return 0;
}
int DacSend(lua_State *L) {
    // Static because DMA goes on reading the samples after this function has returned. The buffer
    // is released at the next call, so the earlier output must be over by then.
    static uint16_t *samples = nullptr;
    auto n = static_cast<uint32_t>(luaL_checkinteger(L, 1));
    vexo_vm_free(samples);
    samples = static_cast<uint16_t *>(vexo_vm_malloc(n * 2)); // board RAM, where DMA reads
    // Gives codes 512 to 518 in a repeating cycle, close to the middle of the DAC's range.
    for (uint32_t i = 0; i < n; i++)
        samples[i] = static_cast<uint16_t>(512 + i % 7);
    // Must come before DAC_Send, or a completion could be counted and then wiped out.
    g_dac_done = 0;
    lua_pushinteger(L, DAC_Send(0, samples, n, DacDone, nullptr));
    // Read straight after the start, while the register still describes the first block. For
    // 10,000 samples that is 4,000; 6,000 then remain, which is more than 4,090, so another 4,000
    // follow and 2,000 end it.
    lua_pushinteger(L, DMA->STREAM[0].CTL_H & DMA_CTL_BLOCK_TS_Msk);
    return 2;
}
int DacSent(lua_State *L) {
    lua_pushinteger(L, g_dac_done);
    return 1;
}
// Ends output started by dac_send, so that dac.write can have the DAC again.
int DacStop(lua_State *) {
    DAC_ForceStop(0);
    return 0;
}
int DacTimer(lua_State *L) {
    // The register holds the sample period less one. The expected values fit a 24 MHz clock:
    // 24,000,000 / 8,000 - 1 = 2999, and for 44,100 Hz 544 - 1 = 543.
    lua_pushinteger(L, DAC0->DAC_TIMER);
    return 1;
}

// Fixture for the tests written in Lua. Each makes its own trace folder, and its checks are the
// script's expect() calls.
class AnalogTest : public ScriptTest {
  protected:
    void SetUp() override {
        ScriptTest::SetUp();
        // Made before the script starts, because record() writes its WAV files there. A failure
        // here keeps the test body from running.
        ASSERT_TRUE(TraceDirMake("vx-analog"));
    }
    void TearDown() override { TraceDirRemove(); }

    // Does not return, so a test must do its skipping before this call, and C++ checks placed
    // after it would not run.
    [[noreturn]] void Run(const char *code) {
        // Handed over through a static member because the function given to RunScript has no
        // captures.
        code_ = code;
        RunScript([](lua_State *L) {
            // Sets up the drivers before any library is opened; the DAC's output runs through DMA.
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            ADC_GlobalInit();
            // The final 1 makes the library a global as well. Each call also leaves the module on
            // the stack, which the lua_settop below clears.
            luaL_requiref(L, "pwm", luaopen_pwm, 1);
            luaL_requiref(L, "adc", luaopen_adc, 1);
            luaL_requiref(L, "dac", luaopen_dac, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "now_us", NowUsL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "level", Level);
            lua_register(L, "count_pulses", CountPulses);
            lua_register(L, "pulses", Pulses);
            lua_register(L, "set_mv", SetMv);
            lua_register(L, "pin_function", PinFunction);
            lua_register(L, "record", Record);
            lua_register(L, "record_end", RecordEnd);
            lua_register(L, "dac_send", DacSend);
            lua_register(L, "dac_sent", DacSent);
            lua_register(L, "dac_stop", DacStop);
            lua_register(L, "dac_timer", DacTimer);
            TraceLuaRegister(L);
            // Run before the test's code, as a chunk of its own, so just the globals it sets are
            // visible there.
            Exec(L, kPump);
            Exec(L, code_);
            // The trace must be complete before a decoder reads it.
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::pins::trace_stop();
            // A script that called record_end() arrives here with the file already closed, so
            // record_close has to accept a second call.
            vx::sim::dac::record_close();
        });
    }
    // Points at the test's string literal, which lives as long as the program, so no copy is
    // needed.
    static inline const char *code_ = nullptr;
};

// sigrok's pwm decoder on the pin's trace: frequency and duty as set.
TEST_F(AnalogTest, PwmOnThePinDecodesAsSet) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    // values() gathers the distinct readings of the decoder, so a single deviating period would
    // add a second value and fail the comparison. One second of output gives about 1,000 periods
    // at 1 kHz and 10 at 10 Hz. The second channel uses the finer precision: 998 of 1000 is 99.8
    // %.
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
    // Pin 17 is channel 1's output. Ten pulses at 1 kHz take 10 ms, so the remaining 40 ms of the
    // pump would show any extra ones. The count is not restarted before the second burst, hence 10
    // + 3 = 13.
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
    // The 100 % open leaves pin 16 high, and the last level check relies on that to show that the
    // refused opens changed nothing. log_take() empties the log first, so the precision message
    // must come from the refusals. 999 per mille is refused although 1000 is accepted as a steady
    // high and 998 runs in the decoder test.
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
    // With the divider off, 1880 mV is full scale on channel 1, so 940 mV is half of 4095, rounded
    // to 2048. The divider doubles the span, so 1880 mV then reads 2048. Turning a code back into
    // millivolts can lose one, as in 3760 to 3759. Channel 0 reads the same either way. A range
    // stays set until the next setRange, so each case sets its own before reading.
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

// A sine written by the script, measured by sox in the DAC's WAV file: rate,
// length, frequency and level; the write takes the samples' play time.
TEST_F(AnalogTest, DacSineMeasuredBySox) {
    if (!OnPath("sox")) GTEST_SKIP() << "sox is not installed";
    // The samples are packed 100 at a time so that table.unpack does not put 8,000 values on the
    // Lua stack. Garbage is collected before the clock is read, to keep that work out of the timed
    // part. dac.write blocks while it plays: 8,000 samples at 16,000 Hz are 500,000 us. The short
    // pump lets the last samples out before the recording closes.
    Run(R"lua(
expect(record("sine.wav"), true)
expect(dac.open(0, 16000), true)
local s, row = {}, {}
for i = 0, 7999 do
    row[#row + 1] = 512 + math.floor(400 * math.sin(2 * math.pi * 1000 * i / 16000) + 0.5)
    if #row == 100 then
        s[#s + 1] = string.pack("<" .. string.rep("I2", 100), table.unpack(row))
        row = {}
    end
end
s = table.concat(s)
collectgarbage()
local t0 = now_us()
expect(dac.write(0, s), true, "8,000 samples")
local took = now_us() - t0
expect(took >= 499000 and took <= 500200, true, "half a second of samples plays for that long: " .. took .. " us")
pump(5)
record_end()
local out = sh("sox --i -r sine.wav; sox --i -c sine.wav; sox --i -b sine.wav; sox --i -s sine.wav")
expect(out, "16000\n1\n16\n8000\n")
out = sh("sox sine.wav -n stat 2>&1")
local function stat(name)
    return tonumber(out:match(name .. ":%s+(%S+)"))
end
local freq, rms, peak = stat("Rough%s+frequency"), stat("RMS%s+amplitude"), stat("Maximum%s+amplitude")
expect(math.abs(freq - 1000) <= 10, true, "frequency " .. tostring(freq) .. "\n" .. out)
-- 400 codes of 1024 at 64 per code: peak 25600 / 32768, RMS that over the square root of 2.
expect(math.abs(peak - 0.78125) < 0.002, true, "peak " .. tostring(peak))
expect(math.abs(rms - 0.78125 / math.sqrt(2)) < 0.002, true, "RMS " .. tostring(rms))
dac.close(0)
)lua");
}

// The driver's blocks, one sample from an integer, what write takes, the
// 44.1 kHz period, and the channel and rate refusals.
TEST_F(AnalogTest, DacBlocksSamplesAndRefusals) {
    // od skips the WAV file's 44-byte header. The integer keeps its low 16 bits, 700, and (700 -
    // 512) * 64 = 12032 = 0x2F00, stored low byte first as 00 2f. The string's first two bytes
    // make 0x0200 = 512, which is silence. The refused opens leave the rate at 8,000 Hz, so 10,000
    // samples take 1.25 s and the 1,300 ms pump covers them; 4,090 take about 511 ms, within 600.
    Run(R"lua(
expect(dac.write(0, 512), false, "not open yet")
expect(record("one.wav"), true)
expect(dac.open(0, 44100), true)
expect(dac_timer(), 543, "the 44.1 kHz period")
expect(dac.open(0, 8000), true)
expect(dac_timer(), 2999)
local cases = {
    {"channel 1", {1, 8000}},
    {"rate 0", {0, 0}},
    {"negative rate", {0, -8000}},
    {"faster than the DAC's clock", {0, 24000001}},
}
for _, c in ipairs(cases) do
    local ok, code = dac.open(table.unpack(c[2]))
    expect(ok, false, c[1])
    expect(code, -1, c[1])
end
expect(select("#", dac.write(0, "x")), 0, "less than 2 bytes: nothing")
expect(select("#", dac.write(0, {})), 0, "a table: nothing")
expect(select("#", dac.write(0, 1.5)), 0, "a float: nothing")
expect(select("#", dac.write(0, io)), 0, "a userdata: nothing")
expect(dac.write(1, 512), false, "channel 1")
expect(dac.write(0, 0x10000 + 700), true, "one sample, its low 16 bits")
expect(dac.write(0, "\x00\x02\x01"), true, "an odd last byte is left out")
pump(5)
record_end()
expect(sh("od -An -tx1 -j44 one.wav"):gsub("%s+", " "), " 00 2f 00 00 ", "(700-512)*64, then 512")
-- The driver's blocks for other output: 4,000 while more than 4,090 remain.
expect(select(2, dac_send(10000)), 4000, "first of 10,000")
pump(1300)
expect(dac_sent(), 1, "one callback after the last block")
expect(select(2, dac_send(4090)), 4090, "4,090 in one block")
pump(600)
expect(dac_sent(), 1)
expect(dac.close(0), true)
expect(dac.write(0, 512), false, "closed")
)lua");
}

// A DAC busy with other output: the write gives up after a bounded wait and
// sends nothing; the other output goes on.
TEST_F(AnalogTest, DacWriteOnABusyDacFailsAfterABoundedWait) {
    // 80,000 samples at 8,000 Hz keep the DAC busy for 10 s, far longer than the wait. The refused
    // write holds 100 samples, 12.5 ms of play, so the half second measured is time spent waiting.
    // A callback count of 0 shows that the other output was not ended by the failed write. Once
    // dac_stop() frees the DAC, the same write succeeds.
    Run(R"lua(
expect(dac.open(0, 8000), true)
expect((dac_send(80000)), 0, "ten seconds of other output")
log_take()
local t0 = now_us()
local ok, code = dac.write(0, string.rep("\x00\x02", 100))
local waited = now_us() - t0
expect(ok, false)
expect(code, -1)
expect(waited >= 500000 and waited < 600000, true, "bounded wait " .. waited .. " us")
expect(log_take():find("dac busy", 1, true) ~= nil, true, "logged")
expect(dac_sent(), 0, "the other output still runs")
dac_stop()
expect(dac.write(0, string.rep("\x00\x02", 100)), true, "free again")
)lua");
}

#ifdef VEXORA_SIM
// vexora-sim end to end: --adc-file and --adc set the inputs a script reads;
// --dac-wav keeps what the DAC played, a later boot's output appended.
TEST(AnalogSim, OptionsSetInputsAndKeepTheDacOutput) {
    if (!OnPath("sox")) GTEST_SKIP() << "sox is not installed";
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/vx-analog-sim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the simulator opens it.
    std::ofstream(dir + "/inputs.txt") << "# board inputs\n1=940\n6=1000, 4=1880\n";
    // The file /second is the script's memory across the reset: the first boot does not find it,
    // creates it and reboots, and the second finds it and stays up. Each boot plays 200 pairs, 400
    // samples or 50 ms at 8,000 Hz, and the 100 ms wait lets them finish before the reboot.
    std::ofstream(dir + "/main.lua") << R"(
local sys = require 'sys'
sys.taskInit(function()
  for _, ch in ipairs({1, 4, 6}) do
    adc.open(ch)
    print('E2E adc ' .. ch .. ' ' .. table.concat({adc.read(ch)}, ' '))
  end
  dac.open(0, 8000)
  print('E2E dac ' .. tostring(dac.write(0, string.rep(string.pack('<I2I2', 312, 712), 200))))
  sys.wait(100)
  if not io.exists('/second') then
    io.writeFile('/second', '1')
    rtos.reboot()
  end
end)
sys.run()
)";
    // --max-time ends the run, since the script does not exit on its own, and gives the exit code
    // 0 checked below.
    CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir + "/flash.bin --script " + dir +
                                 "/main.lua --adc-file " + dir + "/inputs.txt --adc 4=3000 --dac-wav " + dir +
                                 "/out.wav --max-time 8");
    CommandOutput wav =
        RunCommand("sox --i -r " + dir + "/out.wav; sox --i -s " + dir + "/out.wav; sox " + dir +
                   "/out.wav -n stat 2>&1 | grep -E '(Maximum|Minimum) amplitude' | tr -s ' '");
    // The converter inputs go up to 6, so channel 7 is refused while the command line is parsed
    // and no board starts.
    CommandOutput bad = RunCommand(std::string(VEXORA_SIM) + " --adc 7=100 --max-time 1");
    // Removed before the checks, which work on captured text, so a failing check does not leave
    // the folder behind.
    RunCommand("rm -rf " + dir);
    EXPECT_EQ(r.code, 0) << r.out;
    // Kept so that the later search can start behind it: the same line found again must come from
    // the second boot.
    size_t first = r.out.find("E2E adc 1 2048 940");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("E2E adc 4 4095 1880"), std::string::npos) << "--adc after the file wins\n" << r.out;
    EXPECT_NE(r.out.find("E2E adc 6 2178 999"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("E2E adc 1 2048 940", first + 1), std::string::npos) << "a second boot\n" << r.out;
    // Codes 312 and 712 lie 200 either side of 512, and 200 * 64 / 32768 = 0.390625. Twice 400
    // samples shows that the second boot appended to the file and did not replace it.
    EXPECT_EQ(wav.out, "8000\n800\nMaximum amplitude: 0.390625\nMinimum amplitude: -0.390625\n")
        << "two boots of 400 samples each";
    EXPECT_EQ(bad.code, 2) << bad.out;
}
#endif

// The text of --adc and --adc-file.
TEST(AdcInputs, ParseTheOptionsText) {
    namespace adc = vx::sim::adc;
    // An entry is CH=MV, separated by commas, spaces or line ends, with # starting a comment. Text
    // that holds no entry at all is refused, and so is anything left after the number, as in
    // "5mV".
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
    // With false the text is just checked; the call with true further down also sets the inputs.
    for (const Case &c : cases)
        EXPECT_EQ(adc::parse_inputs(c.text, false), c.ok) << c.text;
    // The lock is needed from here on because the inputs themselves are now written and read.
    std::lock_guard g(vx::sim::board_lock());
    ASSERT_TRUE(adc::parse_inputs("# x\n0=2632\n2=940, 4=12.5\n", true));
    EXPECT_EQ(adc::input_mv(0), 2632);
    EXPECT_EQ(adc::input_mv(2), 940);
    EXPECT_EQ(adc::input_mv(4), 12.5);
    EXPECT_FALSE(adc::parse_file("/nonexistent/adc.txt", false));
}

// Channels the chip does not have never reach the converter.
TEST_F(AnalogTest, AdcRefusesChannelsOutsideItsTable) {
    // 0x100000001 has 1 in its low 32 bits, so cutting it to an int before the range check would
    // let it pass as channel 1. A refused read gives the single value 255 with no millivolts, and
    // get gives -1. Closing a refused channel must not touch a pin: channel 1 sits on pin 32, so
    // 34 is where channel 3 would be.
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
