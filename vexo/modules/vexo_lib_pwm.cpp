// The pwm library: PWM outputs on the hardware timers.
#include "rotable2.h"
#include "vexo_pwm.h"

namespace {

// A script integer that fits no 32-bit field is out of range, never wrapped.
uint32_t prvU32(lua_Integer v, bool &ok) {
    // Clears ok but never sets it, so one flag can gather several checks. The cast below still
    // runs: 4294967296 yields 0, so callers must test ok before using the value.
    if (v < 0 || v > UINT32_MAX) ok = false;
    return static_cast<uint32_t>(v);
}

int l_pwm_open(lua_State *L) {
    vexo_pwm_conf_t conf{};
    bool ok = true;
    lua_Integer channel = luaL_checkinteger(L, 1);
    // Compared before narrowing, so a huge integer cannot wrap into a valid channel; -1 marks a
    // refusal.
    conf.channel = channel >= 0 && channel < VEXO_PWM_CHANNELS ? static_cast<int>(channel) : -1;
    conf.period = prvU32(luaL_checkinteger(L, 2), ok);
    lua_Number duty = luaL_optnumber(L, 3, 0);
    // Fractions are cut off: 33.7 becomes 33. NaN fails both comparisons and so also clears ok.
    conf.pulse = duty >= 0 && duty <= UINT32_MAX ? static_cast<uint32_t>(duty) : (ok = false, 0);
    // Stays 100 unless the fifth argument is numeric; likewise pnum stays 0 without a numeric
    // fourth.
    conf.precision = 100;
    if (lua_isnumber(L, 4)) conf.pnum = prvU32(lua_tointeger(L, 4), ok);
    if (lua_isnumber(L, 5)) conf.precision = prvU32(lua_tointeger(L, 5), ok);
    // Short-circuiting keeps a refused configuration from reaching vexo_pwm_setup.
    lua_pushboolean(L, ok && conf.channel >= 0 && vexo_pwm_setup(&conf) == 0);
    return 1;
}

int l_pwm_close(lua_State *L) {
    lua_Integer channel = luaL_checkinteger(L, 1);
    // A channel out of range is ignored silently.
    if (channel >= 0 && channel < VEXO_PWM_CHANNELS) vexo_pwm_close(static_cast<int>(channel));
    return 0;
}

int l_pwm_capture(lua_State *L) {
    lua_Integer channel = luaL_checkinteger(L, 1);
    vexo_pwm_capture(static_cast<int>(channel), static_cast<int>(luaL_optinteger(L, 2, 0)));
    lua_pushboolean(L, 1);
    return 1;
}

const rotable_Reg_t reg_pwm[] = {
    {"open", ROREG_FUNC(l_pwm_open)},
    {"close", ROREG_FUNC(l_pwm_close)},
    {"capture", ROREG_FUNC(l_pwm_capture)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_pwm(lua_State *L) {
    vexo_newlib2(L, reg_pwm);
    return 1;
}
