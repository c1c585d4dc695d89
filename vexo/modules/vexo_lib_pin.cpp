// The pin library: pin.get("PB3") and pin.PB3 both give the pin number.
#include <string.h>

#include "rotable2.h"
#include "vexo_log.h"
#include "vexo_pin.h"

#define VEXO_LOG_TAG "pin"

namespace {

// Serves pin.get(name) and every unknown key of the library.
int l_pin_get(lua_State *L) {
    size_t len = 0;
    const char *name = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &len) : nullptr;
    int pin = name && len > 2 && strlen(name) == len ? vexo_pin_to_gpio(name) : -1;
    if (pin < 0) {
        VLOGW("invaild pin id %s", name ? name : luaL_typename(L, 1));
        return 0;
    }
    lua_pushinteger(L, pin);
    return 1;
}

// The __index entry must come first: the lookup falls back to it.
const rotable_Reg_t reg_pin[] = {
    {"__index", ROREG_FUNC(l_pin_get)},
    {"get", ROREG_FUNC(l_pin_get)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_pin(lua_State *L) {
    vexo_newlib2(L, reg_pin);
    return 1;
}
