// Registration of the standard libraries as library objects. The stock C
// functions are static inside the interpreter, so they are taken once from a
// throw-away interpreter and copied into the entry arrays below. The stock io,
// os file functions, loadfile and dofile are never taken: scripts reach only
// the board's file system.
#include "vexo_stdlibs.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <mutex>

#include "rotable2.h"

namespace {

// Entries filled from the stock library of the same name.
#define STOCK                                                                                                \
    {                                                                                                        \
        ROTABLE_TYPE_FUNC, {                                                                                 \
            .func = nullptr                                                                                  \
        }                                                                                                    \
    }
#define END                                                                                                  \
    { nullptr, ROREG_INT(0) }

// print: one line per call, buffered up to 512 bytes, never filtered.
constexpr int kPrintBuffSize = 512;
struct debug_buff_t {
    int offset;
    char buff[kPrintBuffSize + 2]; // room for the line end behind a full line
};
debug_buff_t dbuff;

void dbuff_flush() {
    if (dbuff.offset > 0) vexo_nprint(dbuff.buff, static_cast<size_t>(dbuff.offset));
    dbuff.offset = 0;
}

int l_print(lua_State *L) {
    int n = lua_gettop(L);
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; i++) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        if (s == nullptr) return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1) {
            if (dbuff.offset + 1 > kPrintBuffSize) dbuff_flush();
            dbuff.buff[dbuff.offset++] = '\t';
        }
        if (dbuff.offset + len <= static_cast<size_t>(kPrintBuffSize)) {
            memcpy(dbuff.buff + dbuff.offset, s, len);
            dbuff.offset += static_cast<int>(len);
        } else {
            dbuff_flush();
            vexo_nprint(s, len);
        }
        lua_pop(L, 1);
    }
    dbuff.buff[dbuff.offset] = '\n';
    vexo_nprint(dbuff.buff, static_cast<size_t>(dbuff.offset) + 1);
    dbuff.offset = 0;
    return 0;
}

// table.maxn of Lua 5.1: the largest positive numeric key.
int l_table_maxn(lua_State *L) {
    lua_Number max = 0;
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TNUMBER) {
            lua_Number v = lua_tonumber(L, -1);
            if (v > max) max = v;
        }
    }
    if (max == floor(max) && fabs(max) < 9007199254740992.0) {
        lua_pushinteger(L, static_cast<lua_Integer>(max));
    } else {
        lua_pushnumber(L, max);
    }
    return 1;
}

// package.seeall of Lua 5.1: the module table falls back to the globals.
int l_package_seeall(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    if (!lua_getmetatable(L, 1)) {
        lua_createtable(L, 0, 1);
        lua_pushvalue(L, -1);
        lua_setmetatable(L, 1);
    }
    lua_pushglobaltable(L);
    lua_setfield(L, -2, "__index");
    return 0;
}

// Functions of the base library, set into the global table.
rotable_Reg_t reg_base[] = {
    {"assert", STOCK},
    {"collectgarbage", STOCK},
    {"error", STOCK},
    {"getmetatable", STOCK},
    {"ipairs", STOCK},
    {"load", STOCK},
    {"next", STOCK},
    {"pairs", STOCK},
    {"pcall", STOCK},
    {"print", ROREG_FUNC(l_print)},
    {"rawequal", STOCK},
    {"rawlen", STOCK},
    {"rawget", STOCK},
    {"rawset", STOCK},
    {"select", STOCK},
    {"setmetatable", STOCK},
    {"tonumber", STOCK},
    {"tostring", STOCK},
    {"type", STOCK},
    {"xpcall", STOCK},
    {"_VERSION", ROREG_STR(LUA_VERSION)},
    END,
};

const rotable_Reg_t reg_package[] = {
    {"seeall", ROREG_FUNC(l_package_seeall)},
    END,
};

rotable_Reg_t reg_coroutine[] = {
    {"create", STOCK}, {"resume", STOCK}, {"running", STOCK},     {"status", STOCK},
    {"wrap", STOCK},   {"yield", STOCK},  {"isyieldable", STOCK}, END,
};

rotable_Reg_t reg_table[] = {
    {"concat", STOCK},
    {"maxn", ROREG_FUNC(l_table_maxn)},
    {"insert", STOCK},
    {"pack", STOCK},
    {"unpack", STOCK},
    {"remove", STOCK},
    {"move", STOCK},
    {"sort", STOCK},
    END,
};

// The file-backed io library replaces this empty one.
const rotable_Reg_t reg_io[] = {
    END,
};

// Only the functions that need no file system or clock of the board yet; the
// board's os library replaces this one.
rotable_Reg_t reg_os[] = {
    {"clock", STOCK},
    {"difftime", STOCK},
    END,
};

rotable_Reg_t reg_string[] = {
    {"byte", STOCK},
    {"char", STOCK},
    {"find", STOCK},
    {"format", STOCK},
    {"gmatch", STOCK},
    {"gsub", STOCK},
    {"len", STOCK},
    {"lower", STOCK},
    {"match", STOCK},
    {"rep", STOCK},
    {"reverse", STOCK},
    {"sub", STOCK},
    {"upper", STOCK},
    {"pack", STOCK},
    {"packsize", STOCK},
    {"unpack", STOCK},
    END,
};

// The board's integers are 32 bits wide; its limits are what scripts see.
rotable_Reg_t reg_math[] = {
    {"abs", STOCK},
    {"acos", STOCK},
    {"asin", STOCK},
    {"atan", STOCK},
    {"ceil", STOCK},
    {"cos", STOCK},
    {"deg", STOCK},
    {"exp", STOCK},
    {"tointeger", STOCK},
    {"floor", STOCK},
    {"fmod", STOCK},
    {"ult", STOCK},
    {"log", STOCK},
    {"max", STOCK},
    {"min", STOCK},
    {"modf", STOCK},
    {"rad", STOCK},
    {"random", STOCK},
    {"randomseed", STOCK},
    {"sin", STOCK},
    {"sqrt", STOCK},
    {"tan", STOCK},
    {"type", STOCK},
    {"atan2", STOCK},
    {"cosh", STOCK},
    {"sinh", STOCK},
    {"tanh", STOCK},
    {"pow", STOCK},
    {"frexp", STOCK},
    {"ldexp", STOCK},
    {"log10", STOCK},
    {"pi", ROREG_FLOAT(3.141592653589793)},
    {"huge", ROREG_FLOAT(HUGE_VAL)},
    {"maxinteger", ROREG_INT(INT32_MAX)},
    {"mininteger", ROREG_INT(INT32_MIN)},
    END,
};

// An entry string ends at its first zero byte, so the pattern names the zero
// byte with %z instead of holding it; it matches exactly the same text.
rotable_Reg_t reg_utf8[] = {
    {"offset", STOCK},
    {"codepoint", STOCK},
    {"char", STOCK},
    {"len", STOCK},
    {"codes", STOCK},
    {"charpattern", ROREG_STR("[%z\x01-\x7F\xC2-\xF4][\x80-\xBF]*")},
    END,
};

rotable_Reg_t reg_debug[] = {
    {"getuservalue", STOCK}, {"gethook", STOCK},      {"getinfo", STOCK},    {"getlocal", STOCK},
    {"getregistry", STOCK},  {"getmetatable", STOCK}, {"getupvalue", STOCK}, {"upvaluejoin", STOCK},
    {"upvalueid", STOCK},    {"setuservalue", STOCK}, {"sethook", STOCK},    {"setlocal", STOCK},
    {"setmetatable", STOCK}, {"setupvalue", STOCK},   {"traceback", STOCK},  END,
};

rotable_Reg_t reg_bit32[] = {
    {"arshift", STOCK},
    {"band", STOCK},
    {"bnot", STOCK},
    {"bor", STOCK},
    {"btest", STOCK},
    {"bxor", STOCK},
    {"extract", STOCK},
    {"lrotate", STOCK},
    {"lshift", STOCK},
    {"replace", STOCK},
    {"rrotate", STOCK},
    {"rshift", STOCK},
    END,
};

// Copies the stock C functions named in reg from the library table on top of S.
void take_stock(lua_State *S, rotable_Reg_t *reg) {
    for (rotable_Reg_t *e = reg; e->name != nullptr; e++) {
        if (e->value.type != ROTABLE_TYPE_FUNC || e->value.value.func != nullptr) continue;
        lua_getfield(S, -1, e->name);
        e->value.value.func = lua_tocfunction(S, -1);
        lua_pop(S, 1);
    }
}

void fill_from(lua_State *S, lua_CFunction open, rotable_Reg_t *reg) {
    lua_pushcfunction(S, open);
    lua_call(S, 0, 1);
    take_stock(S, reg);
    lua_pop(S, 1);
}

std::once_flag stock_taken;

void take_all_stock() {
    std::call_once(stock_taken, [] {
        lua_State *S = luaL_newstate();
        if (S == nullptr) return;
        fill_from(S, luaopen_base, reg_base);
        fill_from(S, luaopen_coroutine, reg_coroutine);
        fill_from(S, luaopen_table, reg_table);
        fill_from(S, luaopen_os, reg_os);
        fill_from(S, luaopen_string, reg_string);
        fill_from(S, luaopen_math, reg_math);
        fill_from(S, luaopen_utf8, reg_utf8);
        fill_from(S, luaopen_debug, reg_debug);
        fill_from(S, luaopen_bit32, reg_bit32);
        lua_close(S);
    });
}

int open_lib(lua_State *L, const rotable_Reg_t *reg) {
    take_all_stock();
    vexo_newlib2(L, reg);
    return 1;
}

lua_CFunction stock_func(const rotable_Reg_t *reg, const char *name) {
    for (const rotable_Reg_t *e = reg; e->name != nullptr; e++) {
        if (strcmp(e->name, name) == 0) return e->value.value.func;
    }
    return nullptr;
}

} // namespace

extern "C" int vexo_open_base(lua_State *L) {
    take_all_stock();
    lua_pushglobaltable(L);
    for (const rotable_Reg_t *e = reg_base; e->name != nullptr; e++) {
        if (rotable_push_rovalue(L, e)) lua_setfield(L, -2, e->name);
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "_G");
    return 1;
}

extern "C" int vexo_open_package(lua_State *L) {
    return open_lib(L, reg_package);
}
extern "C" int vexo_open_coroutine(lua_State *L) {
    return open_lib(L, reg_coroutine);
}

extern "C" int vexo_open_table(lua_State *L) {
    open_lib(L, reg_table);
    lua_pushcfunction(L, stock_func(reg_table, "unpack"));
    lua_setglobal(L, "unpack");
    return 1;
}

extern "C" int vexo_open_io(lua_State *L) {
    return open_lib(L, reg_io);
}
extern "C" int vexo_open_os(lua_State *L) {
    return open_lib(L, reg_os);
}

// The string metatable is a plain table whose __index looks methods up in the
// same entry array, so ("x"):upper() works without a table of functions.
extern "C" int vexo_open_string(lua_State *L) {
    open_lib(L, reg_string);
    lua_createtable(L, 0, 1);
    rotable2_newidx(L, reg_string);
    lua_setfield(L, -2, "__index");
    lua_pushliteral(L, "");
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_pop(L, 2);
    return 1;
}

extern "C" int vexo_open_math(lua_State *L) {
    return open_lib(L, reg_math);
}
extern "C" int vexo_open_utf8(lua_State *L) {
    return open_lib(L, reg_utf8);
}
extern "C" int vexo_open_debug(lua_State *L) {
    return open_lib(L, reg_debug);
}

extern "C" int vexo_open_bit32(lua_State *L) {
    open_lib(L, reg_bit32);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "bit");
    return 1;
}

extern "C" void vexo_open_stdlibs(lua_State *L) {
    static const luaL_Reg libs[] = {
        {"_G", vexo_open_base},       {"package", vexo_open_package}, {"coroutine", vexo_open_coroutine},
        {"table", vexo_open_table},   {"io", vexo_open_io},           {"os", vexo_open_os},
        {"string", vexo_open_string}, {"math", vexo_open_math},       {"utf8", vexo_open_utf8},
        {"debug", vexo_open_debug},   {"bit32", vexo_open_bit32},     {nullptr, nullptr},
    };
    for (const luaL_Reg *lib = libs; lib->func != nullptr; lib++) {
        luaL_requiref(L, lib->name, lib->func, 1);
        lua_pop(L, 1);
    }
}
