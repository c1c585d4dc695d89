// The timer library: blocking delays for short waits. Longer waits belong to
// sys.wait, which lets other work run meanwhile.
#include "rotable2.h"
#include "vexo_timer.h"

namespace {

constexpr lua_Integer kMaxMdelay = 1023;
constexpr lua_Integer kMaxUdelay = 3000;

// timer.mdelay(ms): 1 to 1,023 ms; anything else does nothing.
int l_timer_mdelay(lua_State *L) {
    if (!lua_isinteger(L, 1)) return 0;
    lua_Integer ms = lua_tointeger(L, 1);
    if (ms > 0 && ms <= kMaxMdelay) vexo_timer_mdelay(static_cast<size_t>(ms));
    return 0;
}

// timer.udelay(us): 1 to 3,000 us; anything else does nothing.
int l_timer_udelay(lua_State *L) {
    if (!lua_isinteger(L, 1)) return 0;
    lua_Integer us = lua_tointeger(L, 1);
    if (us > 0 && us <= kMaxUdelay) vexo_timer_us_delay(static_cast<size_t>(us));
    return 0;
}

const rotable_Reg_t reg_timer[] = {
    {"mdelay", ROREG_FUNC(l_timer_mdelay)},
    {"udelay", ROREG_FUNC(l_timer_udelay)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_timer(lua_State *L) {
    vexo_newlib2(L, reg_timer);
    return 1;
}
