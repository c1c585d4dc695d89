// The gpio library: pins as outputs, inputs and interrupt sources, with two
// debounce modes, pulse-length capture and a bit-banged pulse train. Pin
// interrupts never run script code: the interrupt side only reads pins and
// the clock, restarts timers and posts messages; the script callbacks run
// in the script task when rtos.receive takes those messages.
#include "core_tick.h"
#include "rotable2.h"
#include "vexo_gpio.h"
#include "vexo_log.h"
#include "vexo_msgbus.h"
#include "vexo_rtos.h"

#define VEXO_LOG_TAG "gpio"

namespace {

constexpr uint8_t kNoIrq = 255;
constexpr uint64_t kTicksPerUs = 48;

struct gpio_ctx_t {
    int lua_ref;                      // script callback, 0 = none
    vexo_rtos_timer_t volatile timer; // debounce mode 1
    volatile uint32_t latest_tick;    // ms of the last reported edge (mode 0)
    uint16_t conf_tick;               // debounce time in ms, 0 = none
    uint8_t debounce_mode;
    volatile uint8_t latest_state; // level at the last edge (mode 1)
    volatile uint8_t irq_type;     // edge kind; caplevel's edge state
};

struct {
    gpio_ctx_t gpios[VEXO_GPIO_PIN_MAX];
    uint32_t gpio_out_levels[VEXO_GPIO_PIN_MAX / 32];
    int default_gpio_pull;
    // One capture for all pins.
    volatile uint8_t cap_target_level;
    volatile uint64_t rising_tick;
    volatile uint64_t falling_tick;
} g;

// Pins are the board's 32-bit integers; negative ones are out of range too.
bool prvPin(lua_State *L, int arg, int *pin) {
    auto p = static_cast<int32_t>(luaL_checkinteger(L, arg));
    *pin = p;
    return static_cast<uint32_t>(p) < VEXO_GPIO_PIN_MAX;
}

int prvLevel(lua_State *L, int arg) {
    if (lua_isboolean(L, arg)) return lua_toboolean(L, arg);
    return static_cast<int32_t>(luaL_checkinteger(L, arg)) != 0;
}

void prvRecordLevel(int pin, int level) {
    uint32_t bit = 1u << (pin % 32);
    if (level)
        g.gpio_out_levels[pin / 32] |= bit;
    else
        g.gpio_out_levels[pin / 32] &= ~bit;
}

int prvRecordedLevel(int pin) {
    return (g.gpio_out_levels[pin / 32] >> (pin % 32)) & 1u;
}

void *prvArg(int v) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

int prvArgInt(void *p) {
    return static_cast<int>(reinterpret_cast<uintptr_t>(p));
}

// The interrupt side must not see a half-replaced reference or timer.
void prvReplaceRef(lua_State *L, gpio_ctx_t &ctx, int ref) {
    int old = ctx.lua_ref;
    ctx.lua_ref = ref;
    if (old && old != ref) luaL_unref(L, LUA_REGISTRYINDEX, old);
}

void prvDeleteTimer(gpio_ctx_t &ctx) {
    vexo_rtos_timer_t t = ctx.timer;
    ctx.timer = nullptr;
    if (t) vexo_rtos_timer_delete(t);
}

void prvPost(vexo_msg_handler handler, int pin, int arg2) {
    rtos_msg_t msg{handler, nullptr, pin, arg2};
    vexo_msgbus_put(&msg, 0);
}

// Calls the pin's script callback with one integer.
int prvCallScript(lua_State *L, int pin, lua_Integer value) {
    int ref = g.gpios[pin].lua_ref;
    if (!ref) return 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushinteger(L, value);
    lua_call(L, 1, 0);
    return 0;
}

int prvMsgPin(lua_State *L, int *arg2) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (arg2) *arg2 = msg ? msg->arg2 : 0;
    return msg ? msg->arg1 : -1;
}

bool prvMsgPinOk(int pin) {
    return static_cast<uint32_t>(pin) < VEXO_GPIO_PIN_MAX;
}

// A reported edge: the pin's callback with the level.
int l_gpio_handler(lua_State *L, void * /*ptr*/) {
    int level = 0;
    int pin = prvMsgPin(L, &level);
    if (!prvMsgPinOk(pin)) return 0;
    return prvCallScript(L, pin, level);
}

// Debounce mode 1: the pin stayed quiet for the debounce time.
int l_gpio_debounce_handler(lua_State *L, void * /*ptr*/) {
    int pin = prvMsgPin(L, nullptr);
    if (!prvMsgPinOk(pin)) return 0;
    gpio_ctx_t &ctx = g.gpios[pin];
    if (!ctx.lua_ref || vexo_gpio_get(pin) != ctx.latest_state) return 0;
    switch (ctx.irq_type) {
    case VEXO_GPIO_RISING:
    case VEXO_GPIO_HIGH_IRQ:
        if (ctx.latest_state != 1) return 0;
        break;
    case VEXO_GPIO_FALLING:
    case VEXO_GPIO_LOW_IRQ:
        if (ctx.latest_state != 0) return 0;
        break;
    default:
        break;
    }
    return prvCallScript(L, pin, ctx.latest_state);
}

// Board timer interrupt: the debounce window of the pin in param ended.
int prvDebounceExpired(void * /*timer*/, void *param) {
    prvPost(l_gpio_debounce_handler, prvArgInt(param), 0);
    return 0;
}

// A finished capture: the pulse length in microseconds.
int l_gpio_caplevel_handler(lua_State *L, void * /*ptr*/) {
    int pin = prvMsgPin(L, nullptr);
    if (!prvMsgPinOk(pin) || !g.gpios[pin].lua_ref) return 0;
    uint64_t enter = g.cap_target_level ? g.rising_tick : g.falling_tick;
    uint64_t leave = g.cap_target_level ? g.falling_tick : g.rising_tick;
    lua_rawgeti(L, LUA_REGISTRYINDEX, g.gpios[pin].lua_ref);
    lua_pushnumber(L, static_cast<lua_Number>(leave - enter) / static_cast<lua_Number>(kTicksPerUs));
    lua_call(L, 1, 0);
    return 0;
}

// Capture routine (interrupt context): irq_type holds the edge waited for.
int32_t prvCaplevelIrq(void *pin_arg, void * /*args*/) {
    int pin = prvArgInt(pin_arg);
    if (!prvMsgPinOk(pin)) return 0;
    gpio_ctx_t &ctx = g.gpios[pin];
    uint64_t now = GetSysTick();
    if (ctx.irq_type == VEXO_GPIO_RISING) {
        g.rising_tick = now;
        ctx.irq_type = VEXO_GPIO_FALLING;
    } else {
        g.falling_tick = now;
        ctx.irq_type = VEXO_GPIO_RISING;
    }
    vexo_gpio_irq_edge(pin, ctx.irq_type);
    // Back on the entering edge: the level was left, the pulse is complete.
    uint8_t entering = g.cap_target_level ? VEXO_GPIO_RISING : VEXO_GPIO_FALLING;
    if (ctx.irq_type == entering) prvPost(l_gpio_caplevel_handler, pin, 0);
    return 0;
}

// Closures with the pin as upvalue.
int l_gpio_set_closure(lua_State *L) {
    auto pin = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
    int level = prvLevel(L, 1);
    vexo_gpio_set(pin, level);
    if (static_cast<uint32_t>(pin) < VEXO_GPIO_PIN_MAX) prvRecordLevel(pin, level);
    return 0;
}

int l_gpio_get_closure(lua_State *L) {
    auto pin = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
    lua_pushinteger(L, vexo_gpio_get(pin));
    return 1;
}

void prvPushClosure(lua_State *L, int pin, lua_CFunction fn) {
    lua_pushinteger(L, pin);
    lua_pushcclosure(L, fn, 1);
}

// gpio.setup(pin, mode, pull, irq, alt) -> closure
int l_gpio_setup(lua_State *L) {
    int pin;
    if (!prvPin(L, 1, &pin)) return 0;
    gpio_ctx_t &ctx = g.gpios[pin];
    ctx.irq_type = kNoIrq;
    vexo_gpio_t conf{};
    conf.pin = pin;
    conf.pull = static_cast<int>(luaL_optinteger(L, 3, g.default_gpio_pull));
    conf.alt_func = static_cast<int>(luaL_optinteger(L, 5, -1));
    int ref = 0;
    if (lua_isfunction(L, 2)) {
        conf.mode = VEXO_GPIO_IRQ;
        conf.irq = static_cast<int>(luaL_optinteger(L, 4, VEXO_GPIO_BOTH));
        lua_pushvalue(L, 2);
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
        conf.lua_ref = ref;
        ctx.irq_type = static_cast<uint8_t>(conf.irq);
    } else if (lua_type(L, 2) == LUA_TNUMBER) {
        conf.mode = VEXO_GPIO_OUTPUT;
        conf.irq = lua_tonumber(L, 2) != 0;
    } else {
        conf.mode = VEXO_GPIO_INPUT;
    }
    if (vexo_gpio_setup(&conf) != 0) {
        if (ref) luaL_unref(L, LUA_REGISTRYINDEX, ref);
        VLOGW("gpio setup fail pin=%d", pin);
        return 0;
    }
    if (conf.mode == VEXO_GPIO_IRQ) {
        prvReplaceRef(L, ctx, ref);
    } else if (conf.mode == VEXO_GPIO_OUTPUT) {
        vexo_gpio_set(pin, conf.irq);
        prvRecordLevel(pin, conf.irq);
    }
    prvPushClosure(L, pin, conf.mode == VEXO_GPIO_OUTPUT ? l_gpio_set_closure : l_gpio_get_closure);
    return 1;
}

// gpio.set(pin, level)
int l_gpio_set(lua_State *L) {
    int pin;
    bool tracked = prvPin(L, 1, &pin);
    int level = prvLevel(L, 2);
    vexo_gpio_set(pin, level);
    if (tracked) prvRecordLevel(pin, level);
    return 0;
}

// gpio.get(pin) -> 0 or 1
int l_gpio_get(lua_State *L) {
    int pin;
    prvPin(L, 1, &pin);
    lua_pushinteger(L, vexo_gpio_get(pin));
    return 1;
}

// gpio.close(pin)
int l_gpio_close(lua_State *L) {
    int pin;
    if (!prvPin(L, 1, &pin)) return 0;
    gpio_ctx_t &ctx = g.gpios[pin];
    vexo_gpio_close(pin);
    prvReplaceRef(L, ctx, 0);
    prvDeleteTimer(ctx);
    ctx.conf_tick = 0;
    ctx.debounce_mode = 0;
    return 0;
}

// gpio.toggle(pin)
int l_gpio_toggle(lua_State *L) {
    int pin;
    if (!prvPin(L, 1, &pin)) {
        VLOGW("pin id out of range (0-127)");
        return 0;
    }
    int level = !prvRecordedLevel(pin);
    vexo_gpio_set(pin, level);
    prvRecordLevel(pin, level);
    return 0;
}

// gpio.debounce(pin, ms, mode = 0)
int l_gpio_debounce(lua_State *L) {
    int pin;
    if (!prvPin(L, 1, &pin)) {
        VLOGW("MUST pin < 128");
        return 0;
    }
    auto ms = static_cast<uint16_t>(luaL_checkinteger(L, 2));
    auto mode = static_cast<uint8_t>(luaL_optinteger(L, 3, 0));
    gpio_ctx_t &ctx = g.gpios[pin];
    ctx.conf_tick = ms;
    ctx.latest_tick = 0;
    ctx.debounce_mode = mode;
    if (ms == 0 || mode == 0) {
        prvDeleteTimer(ctx);
    } else if (mode == 1 && !ctx.timer) {
        vexo_rtos_timer_t t = nullptr;
        if (vexo_rtos_timer_create(&t) != 0 || !t)
            VLOGE("out of memory when malloc debounce timer");
        else
            ctx.timer = t;
    }
    return 0;
}

// gpio.pulse(pin, data, bits, delay)
int l_gpio_pulse(lua_State *L) {
    int pin;
    if (!prvPin(L, 1, &pin)) {
        VLOGD("pin id out of range (0-127)");
        return 0;
    }
    uint8_t byte = 0;
    const uint8_t *data = &byte;
    lua_Integer max_bits = 8;
    if (lua_type(L, 2) == LUA_TSTRING) {
        size_t len = 0;
        data = reinterpret_cast<const uint8_t *>(lua_tolstring(L, 2, &len));
        max_bits = static_cast<lua_Integer>(len) * 8;
    } else {
        byte = static_cast<uint8_t>(luaL_checkinteger(L, 2));
    }
    lua_Integer bits = luaL_checkinteger(L, 3);
    if (bits > max_bits) bits = max_bits;
    if (bits > UINT16_MAX) bits = UINT16_MAX;
    auto delay = static_cast<uint16_t>(luaL_checkinteger(L, 4));
    if (bits <= 0) return 0;
    vexo_gpio_pulse(pin, const_cast<uint8_t *>(data), static_cast<uint16_t>(bits), delay);
    return 0;
}

// gpio.setDefaultPull(pull) -> true when taken
int l_gpio_set_default_pull(lua_State *L) {
    lua_Integer pull = luaL_checkinteger(L, 1);
    bool ok = pull >= VEXO_GPIO_PULL_NONE && pull <= VEXO_GPIO_PULLDOWN;
    if (ok) g.default_gpio_pull = static_cast<int>(pull);
    lua_pushboolean(L, ok);
    return 1;
}

// gpio.caplevel(pin, level, fn) -> closure reading the pin
int l_gpio_caplevel(lua_State *L) {
    int pin;
    bool ok = prvPin(L, 1, &pin);
    int level = prvLevel(L, 2);
    if (!lua_isfunction(L, 3) || !ok) return 0;
    gpio_ctx_t &ctx = g.gpios[pin];
    lua_pushvalue(L, 3);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // Quiet the pin while the capture state changes under it.
    vexo_gpio_irq_edge(pin, kNoIrq);
    g.cap_target_level = static_cast<uint8_t>(level);
    ctx.irq_type = level ? VEXO_GPIO_RISING : VEXO_GPIO_FALLING;
    prvReplaceRef(L, ctx, ref);
    vexo_gpio_t conf{};
    conf.pin = pin;
    conf.mode = VEXO_GPIO_IRQ;
    conf.pull = VEXO_GPIO_NONE; // keep the pin's pull
    conf.irq = ctx.irq_type;
    conf.lua_ref = ref;
    conf.irq_cb = prvCaplevelIrq;
    vexo_gpio_setup(&conf);
    prvPushClosure(L, pin, l_gpio_get_closure);
    return 1;
}

} // namespace

extern "C" {

int vexo_gpio_irq_default(int pin, void *args) {
    if (!prvMsgPinOk(pin)) return 0;
    gpio_ctx_t &ctx = g.gpios[pin];
    int level = prvArgInt(args);
    if (ctx.conf_tick) {
        if (ctx.debounce_mode == 0) {
            auto now = static_cast<uint32_t>(GetSysTickMS());
            uint32_t last = ctx.latest_tick;
            uint32_t diff = now >= last ? now - last : last - now;
            if (diff < ctx.conf_tick) return 0;
            ctx.latest_tick = now;
        } else if (ctx.debounce_mode == 1) {
            vexo_rtos_timer_t t = ctx.timer;
            if (t) {
                ctx.latest_state = static_cast<uint8_t>(vexo_gpio_get(pin));
                vexo_rtos_timer_start(t, ctx.conf_tick, 0, prvDebounceExpired, prvArg(pin));
            }
            return 0;
        }
    }
    prvPost(l_gpio_handler, pin, level);
    return 0;
}

const rotable_Reg_t reg_gpio[] = {
    {"setup", ROREG_FUNC(l_gpio_setup)},
    {"set", ROREG_FUNC(l_gpio_set)},
    {"get", ROREG_FUNC(l_gpio_get)},
    {"close", ROREG_FUNC(l_gpio_close)},
    {"toggle", ROREG_FUNC(l_gpio_toggle)},
    {"debounce", ROREG_FUNC(l_gpio_debounce)},
    {"pulse", ROREG_FUNC(l_gpio_pulse)},
    {"setDefaultPull", ROREG_FUNC(l_gpio_set_default_pull)},
    {"caplevel", ROREG_FUNC(l_gpio_caplevel)},
    {"NONE", ROREG_INT(VEXO_GPIO_NONE)},
    {"LOW", ROREG_INT(VEXO_GPIO_LOW)},
    {"HIGH", ROREG_INT(VEXO_GPIO_HIGH)},
    {"OUTPUT", ROREG_INT(VEXO_GPIO_OUTPUT)},
    {"PULLUP", ROREG_INT(VEXO_GPIO_PULLUP)},
    {"PULLDOWN", ROREG_INT(VEXO_GPIO_PULLDOWN)},
    {"RISING", ROREG_INT(VEXO_GPIO_RISING)},
    {"FALLING", ROREG_INT(VEXO_GPIO_FALLING)},
    {"BOTH", ROREG_INT(VEXO_GPIO_BOTH)},
    {"HIGH_IRQ", ROREG_INT(VEXO_GPIO_HIGH_IRQ)},
    {"LOW_IRQ", ROREG_INT(VEXO_GPIO_LOW_IRQ)},
    {nullptr, ROREG_INT(0)},
};

// The pin table starts empty whenever the library opens.
int luaopen_gpio(lua_State *L) {
    for (gpio_ctx_t &ctx : g.gpios) {
        ctx = gpio_ctx_t{};
        ctx.irq_type = kNoIrq;
    }
    vexo_newlib2(L, reg_gpio);
    return 1;
}

} // extern "C"
