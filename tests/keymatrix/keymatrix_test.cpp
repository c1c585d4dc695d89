// Key matrices: keys pressed and released in virtual time on the key-matrix
// controller model and on a switch matrix on the pin net; the controller's
// driver, the software scanner, and the keyboard and softkb libraries that
// publish their events.
#include "core_gpio.h"
#include "core_irq.h"
#include "core_keyboard.h"
#include "core_service.h"
#include "core_timer.h"
#include "kcu.h"
#include "keymatrix.h"
#include "pinnet.h"
#include "test_rtos_fixture.h"
#include "vexo_keyboard.h"

namespace {

namespace sim = vx::sim;

const std::vector<int> kOuts = {40, 41, 42, 43}, kIns = {44, 45, 46, 47};

sim::Tick AtMs(lua_State *L, int arg) {
    std::lock_guard g(sim::board_lock());
    return sim::now() + static_cast<sim::Tick>(luaL_checknumber(L, arg) * sim::kTicksPerMs);
}

// kcu_key(code, down, at_ms): the controller sees the key change then.
int KcuKey(lua_State *L) {
    auto code = static_cast<uint8_t>(luaL_checkinteger(L, 1));
    bool down = lua_toboolean(L, 2);
    sim::Tick at = AtMs(L, 3);
    std::lock_guard g(sim::board_lock());
    sim::schedule(at, [code, down] { sim::kcu::key(code, down); });
    return 0;
}
int KcuScans(lua_State *L) {
    std::lock_guard g(sim::board_lock());
    lua_pushinteger(L, static_cast<lua_Integer>(sim::kcu::scans()));
    return 1;
}

// matrix_key(out, in, down, at_ms): the switch of that output and input
// line closes (or opens) then.
int MatrixKey(lua_State *L) {
    auto out = static_cast<unsigned>(luaL_checkinteger(L, 1));
    auto in = static_cast<unsigned>(luaL_checkinteger(L, 2));
    bool down = lua_toboolean(L, 3);
    sim::Tick at = AtMs(L, 4);
    std::lock_guard g(sim::board_lock());
    sim::schedule(at, [out, in, down] { sim::keymatrix::key(out, in, down); });
    return 0;
}

// Interrupts of the board timers' hardware timer, and changes of the
// matrix's output pins, counted from count_start().
int g_timer_irqs = 0, g_out_edges = 0;
void CountingTimerIrq(int32_t line, void *p) {
    g_timer_irqs++;
    SystemTimerIrqHandler(line, p);
}
int CountStart(lua_State *) {
    g_timer_irqs = g_out_edges = 0;
    return 0;
}
int Counts(lua_State *L) {
    lua_pushinteger(L, g_timer_irqs);
    lua_pushinteger(L, g_out_edges);
    return 2;
}
// idle(ms): the script task sleeps on the kernel's tick, so no board timer
// of its own runs meanwhile.
int Idle(lua_State *L) {
    Task_DelayMS(static_cast<uint32_t>(luaL_checkinteger(L, 1)));
    return 0;
}

// Scanner events straight from the driver, as "KEY" messages for collect().
int32_t SoftKbEvent(void *pData, void *) {
    rtos_msg_t msg{[](lua_State *L, void *ptr) {
                       lua_getglobal(L, "sys_pub");
                       lua_pushliteral(L, "KEY");
                       lua_pushinteger(L, static_cast<lua_Integer>(reinterpret_cast<uintptr_t>(ptr)));
                       lua_call(L, 2, 0);
                       return 0;
                   },
                   pData, 0, 0};
    vexo_msgbus_put(&msg, 0);
    return 0;
}
// softkb_raw(ins, outs, irq_mode[, in_count]): the scanner set up directly,
// 4 scans of 2 ms a decision, 3 to confirm; in_count overrides the count
// given with the input list (nil: no input list at all).
int SoftKbRaw(lua_State *L) {
    auto list = [L](int arg, std::vector<uint8_t> &v) {
        if (!lua_istable(L, arg)) return false;
        for (lua_Integer i = 1; lua_geti(L, arg, i) == LUA_TNUMBER; i++) {
            v.push_back(static_cast<uint8_t>(lua_tointeger(L, -1)));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return true;
    };
    std::vector<uint8_t> ins, outs;
    bool have_ins = list(1, ins), have_outs = list(2, outs);
    auto in_count = static_cast<uint8_t>(luaL_optinteger(L, 4, static_cast<lua_Integer>(ins.size())));
    SoftKB_Setup(2000, 4, 3, lua_toboolean(L, 3), SoftKbEvent, nullptr);
    SoftKB_IOConfig(have_ins ? ins.data() : nullptr, in_count, have_outs ? outs.data() : nullptr,
                    static_cast<uint8_t>(outs.size()), 0);
    SoftKB_Start();
    return 0;
}
int SoftKbStop(lua_State *) {
    SoftKB_Stop();
    return 0;
}

// collect(): every published topic and its values, as "TOPIC a b c" lines.
constexpr const char *kCollect = R"(
published = {}
function sys_pub(topic, ...)
    local t = {topic}
    for _, v in ipairs({...}) do t[#t + 1] = tostring(v) end
    published[#published + 1] = table.concat(t, " ")
end
function take()
    local s = table.concat(published, "|")
    published = {}
    return s
end
)";

class KeyMatrixTest : public ScriptTest {
  protected:
    [[noreturn]] void Run(const char *code) {
        code_ = code;
        RunScript([](lua_State *L) {
            GPIO_GlobalInit(nullptr);
            Core_ServiceInit();
            ISR_SetHandler(TIM0_6_IRQn, CountingTimerIrq, nullptr);
            {
                std::lock_guard g(sim::board_lock());
                sim::keymatrix::wire(kOuts, kIns);
                for (int pin : kOuts)
                    sim::pins::watch(pin, [](int, bool) { g_out_edges++; });
            }
            luaL_requiref(L, "keyboard", luaopen_keyboard, 1);
            luaL_requiref(L, "softkb", luaopen_softkb, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "kcu_key", KcuKey);
            lua_register(L, "kcu_scans", KcuScans);
            lua_register(L, "matrix_key", MatrixKey);
            lua_register(L, "count_start", CountStart);
            lua_register(L, "counts", Counts);
            lua_register(L, "idle", Idle);
            lua_register(L, "softkb_raw", SoftKbRaw);
            lua_register(L, "softkb_stop", SoftKbStop);
            Exec(L, kPump);
            Exec(L, kCollect);
            Exec(L, code_);
        });
    }
    static inline const char *code_ = nullptr;
};

// The controller through the keyboard library: one "KB_INC" per press and
// per release, changes shorter than its debounce ignored, several keys in
// the order they settled, nothing after deinit, no scanning while idle.
TEST_F(KeyMatrixTest, KeyboardPublishesEachControllerEventOnce) {
    Run(R"lua(
expect(keyboard.init(0, 0x1FF, 0x0F0), true)
kcu_key(0x23, true, 10)
kcu_key(0x23, false, 100)
pump(200)
expect(take(), "KB_INC 0 35 1|KB_INC 0 35 0", "a press and a release")
-- Down for one scan (2 ms) and for 7 scans: less than debounce code 7's 8.
kcu_key(0x11, true, 10)
kcu_key(0x11, false, 12)
kcu_key(0x12, true, 20)
kcu_key(0x12, false, 34)
pump(100)
expect(take(), "", "glitches")
-- Six keys at once: more than the four slots, reported in code order.
for i = 1, 6 do kcu_key(0x40 + i, true, 10) end
for i = 1, 6 do kcu_key(0x40 + i, false, 60 + i * 10) end
pump(300)
expect(take(), "KB_INC 0 65 1|KB_INC 0 66 1|KB_INC 0 67 1|KB_INC 0 68 1|KB_INC 0 69 1|KB_INC 0 70 1|" ..
    "KB_INC 0 65 0|KB_INC 0 66 0|KB_INC 0 67 0|KB_INC 0 68 0|KB_INC 0 69 0|KB_INC 0 70 0")
local scans = kcu_scans()
pump(1000)
expect(kcu_scans(), scans, "no scans while no key changes")
expect(keyboard.deinit(0, 0x1FF, 0x0F0), true)
kcu_key(0x23, true, 10)
pump(100)
expect(take(), "", "nothing after deinit")
)lua");
}

// softkb on a 4 x 4 matrix: output 1, input 2 is key 18; a press shorter than
// two scans of four is not reported; two keys come in output, then input
// order; idle, no timer interrupt and no output change.
TEST_F(KeyMatrixTest, SoftkbPublishesConfirmedChanges) {
    Run(R"lua(
expect(softkb.init(0, {44, 45, 46, 47}, {40, 41, 42, 43}), true)
matrix_key(1, 2, true, 10)
matrix_key(1, 2, false, 150)
pump(300)
expect(take(), "SOFT_KB_INC 0 18 1|SOFT_KB_INC 0 18 0")
matrix_key(3, 0, true, 10)
matrix_key(3, 0, false, 18) -- seen by the first scan only
pump(200)
expect(take(), "", "a one-scan press")
matrix_key(2, 3, true, 10)
matrix_key(0, 1, true, 10)
matrix_key(2, 3, false, 200)
matrix_key(0, 1, false, 200)
pump(400)
expect(take(), "SOFT_KB_INC 0 1 1|SOFT_KB_INC 0 35 1|SOFT_KB_INC 0 1 0|SOFT_KB_INC 0 35 0")
count_start()
idle(2000)
local timer_irqs, out_edges = counts()
expect(timer_irqs, 0, "no timer interrupt while idle")
expect(out_edges, 0, "no scanning while idle")
matrix_key(0, 0, true, 1)
idle(100)
expect(select(2, counts()) > 0, true, "a press starts scanning")
pump(10)
expect(take(), "SOFT_KB_INC 0 0 1")
expect(softkb.deinit(0), true)
matrix_key(0, 0, false, 10)
matrix_key(1, 1, true, 20)
pump(300)
expect(take(), "", "deinit: nothing more")
)lua");
}

// What softkb refuses: ports other than 0 and 1; 17 inputs start no
// scanner (init still true); a second init replaces the lists.
TEST_F(KeyMatrixTest, SoftkbPortsAndOversizedLists) {
    Run(R"lua(
expect(softkb.init(2, {44}, {40}), false, "port 2")
expect(softkb.init(-1, {44}, {40}), false, "port -1")
expect(softkb.deinit(5), false)
local many = {}
for i = 1, 17 do many[i] = 44 end
expect(softkb.init(0, many, {40, 41, 42, 43}), true, "17 inputs")
matrix_key(0, 0, true, 10)
matrix_key(0, 0, false, 100)
pump(200)
expect(take(), "", "17 inputs: the scanner did not start")
local huge = {}
for i = 1, 272 do huge[i] = 44 end
expect(softkb.init(0, huge, {40, 41, 42, 43}), true, "272 inputs are not 16")
matrix_key(0, 0, true, 10)
matrix_key(0, 0, false, 100)
pump(200)
expect(take(), "", "272 inputs: nothing either")
expect(softkb.init(0, {44, 45, 46, 47}, {40, 41, 42, 43}), true)
matrix_key(3, 3, true, 10)
matrix_key(3, 3, false, 100)
pump(200)
expect(take(), "SOFT_KB_INC 0 51 1|SOFT_KB_INC 0 51 0")
expect(softkb.deinit(0), true)
expect(softkb.deinit(0), true, "twice: the freed lists were cleared")
)lua");
}

// The scanner itself: ScanTimes 4 and PressConfirmTimes 3, in the timer
// interrupt and in the service task alike; a null or oversized list leaves
// it unconfigured.
TEST_F(KeyMatrixTest, ScannerConfirmsInEitherMode) {
    Run(R"lua(
for _, irq in ipairs({true, false}) do
    local mode = irq and "interrupt" or "service task"
    softkb_raw({44, 45, 46, 47}, {40, 41, 42, 43}, irq)
    matrix_key(2, 1, true, 10)
    matrix_key(2, 1, false, 60)
    pump(120)
    expect(take(), "KEY 65569|KEY 33", mode .. ": key 33 pressed (bit 16), then released")
    -- Held through 2 scans of 4: under the 3 needed.
    matrix_key(2, 1, true, 10)
    matrix_key(2, 1, false, 15)
    pump(60)
    expect(take(), "", mode .. ": two scans are not three")
    softkb_stop()
end
-- A null input list with a count leaves the inputs as they were.
softkb_raw(nil, {40, 41, 42, 43}, true, 10)
matrix_key(0, 0, true, 10)
matrix_key(0, 0, false, 60)
pump(120)
expect(take(), "KEY 65536|KEY 0", "no input list: the old four inputs stay")
softkb_stop()
)lua");
}

// A scanner never given its inputs does not start, whatever count came with
// the missing list; nor does one given 17.
TEST_F(KeyMatrixTest, UnconfiguredScannerNeverStarts) {
    Run(R"lua(
softkb_raw(nil, {40, 41, 42, 43}, true, 10)
matrix_key(0, 0, true, 10)
matrix_key(0, 0, false, 60)
pump(120)
expect(take(), "", "a null list with count 10")
local many = {}
for i = 1, 17 do many[i] = 44 + (i % 4) end
softkb_raw(many, {40, 41, 42, 43}, true)
matrix_key(0, 0, true, 10)
matrix_key(0, 0, false, 60)
pump(120)
expect(take(), "", "17 inputs")
)lua");
}

} // namespace
