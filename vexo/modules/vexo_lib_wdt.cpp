// The wdt library: the script takes the watchdog over and feeds it.
#include "rotable2.h"
#include "vexo_wdt.h"

namespace {

constexpr lua_Integer kDefaultTimeout = 10;

// wdt.init([timeout]): the time-out stays what the board set; only the
// feeding changes hands.
int l_wdt_init(lua_State *L) {
    (void)luaL_optinteger(L, 1, kDefaultTimeout);
    vexo_wdt_init();
    lua_pushboolean(L, 1);
    return 1;
}

int l_wdt_set_timeout(lua_State *L) {
    lua_Integer timeout = luaL_optinteger(L, 1, kDefaultTimeout);
    vexo_wdt_set_timeout(static_cast<size_t>(static_cast<uint32_t>(timeout)));
    lua_pushboolean(L, 1);
    return 1;
}

int l_wdt_feed(lua_State *L) {
    vexo_wdt_feed();
    lua_pushboolean(L, 1);
    return 1;
}

// wdt.close(): the watchdog cannot be stopped; a last feed buys one period.
int l_wdt_close(lua_State *L) {
    vexo_wdt_feed();
    lua_pushboolean(L, 1);
    return 1;
}

const rotable_Reg_t reg_wdt[] = {
    {"init", ROREG_FUNC(l_wdt_init)}, {"setTimeout", ROREG_FUNC(l_wdt_set_timeout)},
    {"feed", ROREG_FUNC(l_wdt_feed)}, {"close", ROREG_FUNC(l_wdt_close)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_wdt(lua_State *L) {
    vexo_newlib2(L, reg_wdt);
    return 1;
}
