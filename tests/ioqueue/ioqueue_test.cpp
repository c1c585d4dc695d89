// The ioqueue library on the virtual board: a sequence's pulses on the pin
// net measured by sigrok-cli's timing decoder, captures checked against the
// traced edges, results read into zbuffs, and the published topics.
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "core_gpio.h"
#include "host_command.h"
#include "pinnet.h"
#include "test_rtos_fixture.h"
#include "vexo_io_queue.h"
#include "vexo_zbuff.h"

namespace {

using vx::sim::pins::Drive;

bool OnPath(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline std::string g_dir;
inline vx::sim::pins::Owner g_ext = -1;

int Trace(lua_State *L) {
    std::string path = g_dir + "/" + luaL_checkstring(L, 2);
    std::lock_guard g(vx::sim::board_lock());
    lua_pushboolean(L, vx::sim::pins::trace_start(luaL_checkstring(L, 1), path));
    return 1;
}
int TracePath(lua_State *L) {
    lua_pushstring(L, (g_dir + "/" + luaL_checkstring(L, 1)).c_str());
    return 1;
}
int Untrace(lua_State *) {
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::pins::trace_stop();
    return 0;
}
int Sigrok(lua_State *L) {
    CommandOutput r = RunCommand("cd " + g_dir + " && sigrok-cli " + luaL_checkstring(L, 1));
    lua_pushstring(L, r.out.c_str());
    lua_pushinteger(L, r.code);
    return 2;
}
// edges_at(pin, {us, ...}): the outside drives the pin high now, then
// toggles it at each time (µs from now, virtual): low, high, ...
int EdgesAt(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    luaL_checktype(L, 2, LUA_TTABLE);
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::Tick t0 = vx::sim::now();
    vx::sim::pins::drive(g_ext, pin, Drive::High);
    bool level = false;
    for (lua_Integer i = 1; lua_rawgeti(L, 2, i) == LUA_TNUMBER; i++) {
        vx::sim::Tick at = t0 + static_cast<vx::sim::Tick>(lua_tonumber(L, -1) * vx::sim::kTicksPerUs);
        lua_pop(L, 1);
        Drive d = level ? Drive::High : Drive::Low;
        vx::sim::schedule(at, [pin, d] { vx::sim::pins::drive(g_ext, pin, d); });
        level = !level;
    }
    lua_pop(L, 1);
    return 0;
}
int Release(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::pins::drive(g_ext, pin, Drive::Off);
    return 0;
}
// lend(zb): the storage is lent to a device, so it cannot be resized.
int Lend(lua_State *L) {
    vexo_zbuff_lend(vexo_zbuff_check(L, 1));
    return 0;
}

inline constexpr const char *kPrelude = R"lua(
published = {}
function sys_pub(topic, ...)
    local t = {topic, ...}
    for i = 2, #t do t[i] = tostring(t[i]) end
    published[#published + 1] = table.concat(t, ",")
end
function topics()
    local s = table.concat(published, ";")
    published = {}
    return s
end
)lua";

class IoQueueTest : public ScriptTest {
  protected:
    void SetUp() override {
        ScriptTest::SetUp();
        char dir[] = "/tmp/vx-ioqueue-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_dir = dir;
        std::lock_guard g(vx::sim::board_lock());
        g_ext = vx::sim::pins::attach("test");
    }

    [[noreturn]] void Run(const char *code) {
        code_ = code;
        RunScript([](lua_State *L) {
            GPIO_GlobalInit(nullptr);
            luaL_requiref(L, "ioqueue", luaopen_ioqueue, 1);
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "now_us", NowUsL);
            lua_register(L, "trace", Trace);
            lua_register(L, "untrace", Untrace);
            lua_register(L, "trace_path", TracePath);
            lua_register(L, "sigrok", Sigrok);
            lua_register(L, "edges_at", EdgesAt);
            lua_register(L, "release", Release);
            lua_register(L, "lend", Lend);
            Exec(L, kPump);
            Exec(L, kPrelude);
            Exec(L, code_);
            if (!getenv("VX_KEEP")) RunCommand("rm -rf " + g_dir);
        });
    }
    static inline const char *code_ = nullptr;
};

// A 5 µs high pulse on pin 10 and one done topic, measured by sigrok's
// timing decoder on the trace. After a one-time delay the low step follows
// the timer's interrupt, so the virtual CPU's cost of the register accesses
// around the delay adds to the width; on a continuous delay both edges
// follow an expiry alike and the width is the period to the tick.
TEST_F(IoQueueTest, FiveMicrosecondPulseMeasuredBySigrok) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    Run(R"lua(
expect(trace("PA10,PA11", "pulse.vcd"), true)
ioqueue.init(0, 4)
ioqueue.setgpio(0, 10, false, 0, 1)
ioqueue.setdelay(0, 5)
ioqueue.output(0, 10, 0)
ioqueue.start(0)
pump(5)
expect(topics(), "IO_QUEUE_DONE_0")
expect(ioqueue.done(0), true)
ioqueue.init(1, 6)
ioqueue.setgpio(1, 11, false, 0, 0)
ioqueue.setdelay(1, 5, 0, true)
ioqueue.output(1, 11, 1)
ioqueue.delay(1)
ioqueue.output(1, 11, 0)
ioqueue.start(1)
pump(5)
untrace()
expect(topics(), "IO_QUEUE_DONE_1")
local out, rc = sigrok("-i pulse.vcd -P timing:data=PA10")
expect(rc, 0, out)
local us = tonumber(out:match("^timing%-1: ([%d.]+) \u{3bc}s"))
expect(us ~= nil and us >= 5 and us < 6.5, true, out)
out = sigrok("-i pulse.vcd -P timing:data=PA11")
expect(out:match("^timing%-1: ([^\n]+)"), "5.000 \u{3bc}s (200.000 kHz)", out)
)lua");
}

// Captures on both edges: the ticks between records are the times between
// the traced edges, exactly; a missing third edge ends the list at two.
TEST_F(IoQueueTest, CaptureTicksMatchTheTracedEdges) {
    Run(R"lua(
local function vcd_edges(name)
    local t, edges, f, dump = nil, {}, io.open(name), false
    for line in f:lines() do
        local stamp = line:match("^#(%d+)")
        if stamp then t = tonumber(stamp)
        elseif line == "$dumpvars" then dump = true
        elseif line == "$end" then dump = false
        elseif line:match("^[01]") and not dump then edges[#edges + 1] = t end
    end
    f:close()
    return edges
end
ioqueue.init(1, 8)
ioqueue.set_cap(1, 20, 1, 2, 48000)  -- 1 ms asked, raised to 65,536 ticks
for i = 1, 3 do ioqueue.capture(1) end
ioqueue.cap_done(1, 20)
edges_at(20, {100, 350, 351.5})
expect(trace("PB4", "cap.vcd"), true)
local t0 = now_us()
ioqueue.start(1)
pump(10)
untrace()
local inb, capb = zbuff.create(1), zbuff.create(1)
local ni, nc = ioqueue.get(1, inb, capb)
expect(ni, 0)
expect(nc, 3)
expect(capb:used(), 18)
local ticks, traced = {}, vcd_edges(trace_path("cap.vcd"))
expect(#traced, 3, "traced edges")
for i = 1, nc do
    local at = (i - 1) * 6
    expect(capb[at], 20, "pin " .. i)
    expect(capb[at + 1], i % 2 == 1 and 0 or 1, "level " .. i)
    ticks[i] = capb:query(at + 2, 4, false)
end
expect(ticks[1] / 48 > 97 and ticks[1] / 48 <= 100, true, "first edge " .. ticks[1] / 48 .. " µs after the set-up")
for i = 2, nc do
    expect((ticks[i] - ticks[1]) * 1000 // 48, traced[i] - traced[1], "edge " .. i .. " in ns after the first")
end
-- The third edge never comes: the capture times out at 65,536 ticks.
edges_at(20, {200})
ioqueue.start(1)
pump(10)
expect(topics(), "IO_QUEUE_DONE_1;IO_QUEUE_DONE_1")
ni, nc = ioqueue.get(1, inb, capb)
expect(nc, 1, "the list ends at the edge that never came")
)lua");
}

// Input samples land in the input zbuff; a buffer that cannot grow gets no
// records; repeat 0 runs until stopped and stop reports where it was.
TEST_F(IoQueueTest, InputsRepeatStopAndRefusals) {
    Run(R"lua(
edges_at(30, {0, 15})
ioqueue.init(2, 6, 2)
ioqueue.setgpio(2, 30, true, 1)
ioqueue.input(2, 30)
ioqueue.setdelay(2, 20)
ioqueue.input(2, 30)
ioqueue.start(2)
pump(5)
local inb, capb = zbuff.create(1), zbuff.create(1)
local ni, nc = ioqueue.get(2, inb, capb)
expect(ni, 2)
expect(nc, 0)
expect(inb:used(), 4)
expect(string.format("%d %d %d %d", inb[0], inb[1], inb[2], inb[3]), "30 1 30 1", "the last pass' samples")
expect(ioqueue.stop(2), 2, "passes of the finished run")
local small, other = zbuff.create(2), zbuff.create(12)
lend(small)
ni, nc = ioqueue.get(2, small, other)
expect(ni .. "," .. nc, "0,0", "no room: no records")
expect(other:used(), 0)
-- Forever: periodic steps on a continuous delay until stopped.
ioqueue.init(3, 4, 0)
ioqueue.setdelay(3, 10, 0, true)
ioqueue.output(3, 31, 1)
ioqueue.delay(3)
ioqueue.output(3, 31, 0)
ioqueue.start(3)
pump(1)
expect(ioqueue.done(3), false)
local passes, index = ioqueue.stop(3)
expect(passes > 40 and passes < 60, true, "passes " .. passes)
expect(ioqueue.done(3), true)
topics()
-- Timer ids past 5 do nothing.
ioqueue.init(6, 4)
ioqueue.start(6)
expect(select("#", ioqueue.stop(6)), 2)
expect(table.concat({ioqueue.stop(6)}, ","), "0,0")
expect(table.concat({ioqueue.get(6, zbuff.create(1), zbuff.create(1))}, ","), "0,0")
ioqueue.release(2)
expect(table.concat({ioqueue.get(2, zbuff.create(1), zbuff.create(1))}, ","), "0,0", "released")
)lua");
}

// Edge timestamps: both edges published with the level and the tick.
TEST_F(IoQueueTest, ExtiPublishesBothEdgesWithTheirTick) {
    Run(R"lua(
ioqueue.exti(40, 1, 2, true)
local t0 = now_us()
edges_at(40, {100, 300})
pump(2)
ioqueue.exti(40)
edges_at(40, {0, 10})
pump(2)
local got = {}
for _, p in ipairs(published) do got[#got + 1] = p end
expect(#got, 2, table.concat(got, ";"))
for i, p in ipairs(got) do
    local topic, pin, level, tick = p:match("^([^,]+),(%d+),(%d),(.*)$")
    expect(topic, "IO_QUEUE_EXTI_40")
    expect(level, i == 1 and "0" or "1")
    expect(#tick, 8)
    local us = string.unpack("<I8", tick) // 48 - t0
    expect(us, i == 1 and 100 or 300, "edge " .. i)
end
)lua");
}

} // namespace
