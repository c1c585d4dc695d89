// The repl library: switch the REPL on and off, feed it as if typed.
#include "rotable2.h"
#include "vexo_repl.h"

namespace {

int l_repl_print(lua_State *) {
    return 0;
}

int l_repl_enable(lua_State *L) {
    int want = lua_isboolean(L, 1) ? lua_toboolean(L, 1) : -1;
    lua_pushboolean(L, vexo_repl_enable(want) == 0);
    return 1;
}

int l_repl_push(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    if (len) vexo_shell_push(const_cast<char *>(s), len);
    return 0;
}

const rotable_Reg_t reg_repl[] = {
    {"print", ROREG_FUNC(l_repl_print)},
    {"enable", ROREG_FUNC(l_repl_enable)},
    {"push", ROREG_FUNC(l_repl_push)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_repl(lua_State *L) {
    vexo_repl_init();
    vexo_newlib2(L, reg_repl);
    return 1;
}
