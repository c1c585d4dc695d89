// The ioqueue library: timed GPIO sequences on a hardware timer, run in
// interrupts; completion and edge timestamps reach the script as topics.
#include <stdio.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_io_queue.h"
#include "vexo_msgbus.h"
#include "vexo_zbuff.h"

namespace {

constexpr uint32_t kMinCaptureTicks = 65536;
// The largest value a signed 32-bit integer holds, so the default survives the cast to uint32_t
// unchanged.
constexpr lua_Integer kDefaultCaptureTicks = 2147483647;
// Bytes per record. l_io_queue_get uses these both to size the zbuffs and to turn record counts
// into byte counts.
constexpr uint32_t kInputRecord = 2, kCaptureRecord = 6;

// The timer number is the first argument of most calls here. It defaults to 0, and only its low 8
// bits are kept, so 256 selects timer 0.
uint8_t prvTimer(lua_State *L) {
    return static_cast<uint8_t>(luaL_optinteger(L, 1, 0));
}

uint8_t prvU8(lua_State *L, int arg, lua_Integer def) {
    return static_cast<uint8_t>(luaL_optinteger(L, arg, def));
}

int l_io_queue_init(lua_State *L) {
    vexo_io_queue_init(prvTimer(L), static_cast<uint32_t>(luaL_optinteger(L, 2, 0)),
                       static_cast<uint32_t>(luaL_optinteger(L, 3, 1)));
    return 0;
}

int l_io_queue_set_delay(lua_State *L) {
    vexo_io_queue_set_delay(prvTimer(L), static_cast<uint16_t>(luaL_optinteger(L, 2, 1)), prvU8(L, 3, 0),
                            lua_toboolean(L, 4));
    return 0;
}

int l_io_queue_delay(lua_State *L) {
    vexo_io_queue_repeat_delay(prvTimer(L));
    return 0;
}

// Argument 3 follows Lua truth: nil, false or a missing value gives 0, but the number 0 counts as
// true.
int l_io_queue_set_gpio(lua_State *L) {
    vexo_io_queue_add_io_config(prvTimer(L), prvU8(L, 2, 0), lua_toboolean(L, 3), prvU8(L, 4, 0),
                                prvU8(L, 5, 0));
    return 0;
}

int l_io_queue_input(lua_State *L) {
    vexo_io_queue_add_io_in(prvTimer(L), prvU8(L, 2, 0), nullptr, nullptr);
    return 0;
}

int l_io_queue_output(lua_State *L) {
    vexo_io_queue_add_io_out(prvTimer(L), prvU8(L, 2, 0), prvU8(L, 3, 0));
    return 0;
}

int l_io_queue_set_cap(lua_State *L) {
    lua_Integer max = luaL_optinteger(L, 5, kDefaultCaptureTicks);
    // A shorter limit is raised to the minimum: 1000 becomes 65536, while 100000 passes unchanged.
    uint32_t ticks = max < kMinCaptureTicks ? kMinCaptureTicks : static_cast<uint32_t>(max);
    vexo_io_queue_capture_set(prvTimer(L), ticks, prvU8(L, 2, 0), prvU8(L, 3, 0), prvU8(L, 4, 0));
    return 0;
}

int l_io_queue_capture(lua_State *L) {
    vexo_io_queue_capture(prvTimer(L), nullptr, nullptr);
    return 0;
}

int l_io_queue_cap_done(lua_State *L) {
    vexo_io_queue_capture_end(prvTimer(L), prvU8(L, 2, 0));
    return 0;
}

int l_io_queue_clear(lua_State *L) {
    vexo_io_queue_clear(prvTimer(L));
    return 0;
}

int l_io_queue_start(lua_State *L) {
    vexo_io_queue_start(prvTimer(L));
    return 0;
}

int l_io_queue_stop(lua_State *L) {
    // Both start at zero and are filled through the pointers; the script receives repeat first,
    // then count.
    uint32_t repeat = 0, count = 0;
    vexo_io_queue_stop(prvTimer(L), &repeat, &count);
    lua_pushinteger(L, repeat);
    lua_pushinteger(L, count);
    return 2;
}

int l_io_queue_done(lua_State *L) {
    lua_pushboolean(L, vexo_io_queue_check_done(prvTimer(L)));
    return 1;
}

// Grows a zbuff to at least size bytes; false when it could not.
bool prvRoom(vexo_zbuff_t *zb, uint64_t size) {
    // The size arrives in 64 bits so that the caller's product is still whole here; narrowing it
    // before this test could turn a huge request into a small one.
    if (size > UINT32_MAX) return false;
    return zb->len >= size || __zbuff_resize(zb, static_cast<uint32_t>(size)) == 0;
}

// Returns the input and capture record counts, both 0 when either buffer cannot grow; in that case
// neither buffer's used length changes.
int l_io_queue_get(lua_State *L) {
    uint8_t t = prvTimer(L);
    vexo_zbuff_t *in = vexo_zbuff_check(L, 2);
    vexo_zbuff_t *cap = vexo_zbuff_check(L, 3);
    uint64_t n = vexo_io_queue_get_size(t);
    uint32_t inputs = 0, captures = 0;
    // A buffer that cannot grow takes no records at all.
    if (prvRoom(in, n * kInputRecord) && prvRoom(cap, n * kCaptureRecord)) {
        // The addresses are read only now, after both resizes, since growing a buffer may move it.
        // Capacities are whole records: a 27-byte capture buffer takes 4.
        vexo_io_queue_get_data(t, in->addr, &inputs, in->len / kInputRecord, cap->addr, &captures,
                               cap->len / kCaptureRecord);
        in->used = inputs * kInputRecord;
        cap->used = captures * kCaptureRecord;
    }
    lua_pushinteger(L, inputs);
    lua_pushinteger(L, captures);
    return 2;
}

int l_io_queue_release(lua_State *L) {
    vexo_io_queue_release(prvTimer(L));
    return 0;
}

// The first argument is a pin, not a timer, and is required. A true fourth argument starts the
// capture; otherwise it ends and arguments 2 and 3 are ignored.
int l_io_queue_exti(lua_State *L) {
    auto pin = static_cast<uint8_t>(luaL_checkinteger(L, 1));
    if (lua_toboolean(L, 4))
        vexo_io_queue_capture_start_with_sys_tick(pin, prvU8(L, 2, 0), prvU8(L, 3, 0));
    else
        vexo_io_queue_capture_end_with_sys_tick(pin);
    return 0;
}

// sys_pub(topic, values below it); false without sys_pub.
bool prvPublish(lua_State *L, const char *topic, int nargs) {
    lua_getglobal(L, "sys_pub");
    if (!lua_isfunction(L, -1)) {
        // Drops the non-function and the values, so the caller's stack is left at the same height
        // as after a successful call.
        lua_pop(L, 1 + nargs);
        return false;
    }
    // Moves the function below the values, then the topic between them: a, b, c becomes f, a, b, c
    // and then f, topic, a, b, c, the order lua_call expects.
    lua_insert(L, -(nargs + 1));
    lua_pushstring(L, topic);
    lua_insert(L, -(nargs + 1));
    lua_call(L, nargs + 1, 0);
    return true;
}

const rotable_Reg_t reg_io_queue[] = {
    {"init", ROREG_FUNC(l_io_queue_init)},
    {"setdelay", ROREG_FUNC(l_io_queue_set_delay)},
    {"delay", ROREG_FUNC(l_io_queue_delay)},
    {"setgpio", ROREG_FUNC(l_io_queue_set_gpio)},
    {"input", ROREG_FUNC(l_io_queue_input)},
    {"output", ROREG_FUNC(l_io_queue_output)},
    {"set_cap", ROREG_FUNC(l_io_queue_set_cap)},
    {"capture", ROREG_FUNC(l_io_queue_capture)},
    {"cap_done", ROREG_FUNC(l_io_queue_cap_done)},
    {"clear", ROREG_FUNC(l_io_queue_clear)},
    {"start", ROREG_FUNC(l_io_queue_start)},
    {"stop", ROREG_FUNC(l_io_queue_stop)},
    {"done", ROREG_FUNC(l_io_queue_done)},
    {"get", ROREG_FUNC(l_io_queue_get)},
    {"release", ROREG_FUNC(l_io_queue_release)},
    {"exti", ROREG_FUNC(l_io_queue_exti)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

int l_io_queue_done_handler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    // The pointer field carries the timer number itself, not an address, so it is never
    // dereferenced.
    auto t = static_cast<int>(reinterpret_cast<uintptr_t>(msg->ptr));
    char topic[32];
    snprintf(topic, sizeof topic, "IO_QUEUE_DONE_%d", t);
    prvPublish(L, topic, 0);
    return 0;
}

int l_io_queue_capture_handler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(msg->ptr));
    // The message packs the pin above the low 8 bits and a flag in bit 0: 0x0501 gives pin 5 and
    // flag 1.
    uint32_t pin = v >> 8;
    // Each half goes through uint32_t before widening; otherwise a negative low half would
    // sign-extend and overwrite the high one. With arg1 = 1 and arg2 = -1 the tick is 0x1FFFFFFFF.
    uint64_t tick =
        static_cast<uint64_t>(static_cast<uint32_t>(msg->arg1)) << 32 | static_cast<uint32_t>(msg->arg2);
    char topic[32];
    snprintf(topic, sizeof topic, "IO_QUEUE_EXTI_%u", static_cast<unsigned>(pin));
    // The tick travels as an 8-byte string, lowest byte first, which keeps all 64 bits whatever
    // the width of a Lua integer. A tick of 0x0102 starts with bytes 02 01.
    char bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = static_cast<char>(tick >> (8 * i));
    lua_pushinteger(L, pin);
    lua_pushinteger(L, v & 1u);
    lua_pushlstring(L, bytes, sizeof bytes);
    // The count must match the three pushes above; subscribers get pin, flag and tick bytes in
    // that order.
    prvPublish(L, topic, 3);
    return 0;
}

int luaopen_ioqueue(lua_State *L) {
    vexo_newlib2(L, reg_io_queue);
    return 1;
}

} // extern "C"
