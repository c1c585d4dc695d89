// Registration of the standard libraries as library objects. The stock C
// functions are static inside the interpreter, so they are taken once from a
// throw-away interpreter and copied into the entry arrays below. The stock io,
// os file functions, loadfile and dofile are never taken: scripts reach only
// the board's file system.
#include "vexo_stdlibs.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "lstrlib_exts.h"
#include "rotable2.h"
#include "vexo_vm_memory.h"

// The runtime's module and file loader. Without it (the interpreter alone)
// there is no file system to find modules in, no require, unload, loadfile
// or dofile, and load is the stock one.
extern "C" __attribute__((weak)) int vexo_l_require(lua_State *L);
extern "C" __attribute__((weak)) int vexo_l_unload(lua_State *L);
extern "C" __attribute__((weak)) int vexo_l_load(lua_State *L);
extern "C" __attribute__((weak)) int vexo_l_loadfile(lua_State *L);
extern "C" __attribute__((weak)) int vexo_l_dofile(lua_State *L);

namespace {

// Entries filled from the stock library of the same name.
#define FROM_STOCK ROREG_FUNC(nullptr)
// clang-format off
#define LAST_ENTRY {nullptr, ROREG_INT(0)}
// clang-format on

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

// ------------------------------------------------------- memory errors
// The interpreter reports an exhausted script pool as its out-of-memory
// status with a fixed text. Where scripts catch errors (pcall, xpcall,
// coroutine.resume and wrap), that status becomes the ordinary error naming
// the pool's figures and the request. It is done once the stack has unwound,
// never inside the allocator: the interpreter may be mid-update there.

lua_CFunction stock_func(const rotable_Reg_t *reg, const char *name);

// The stock resume and create, which ours call.
rotable_Reg_t coroutine_stock[] = {{"create", FROM_STOCK}, {"resume", FROM_STOCK}, LAST_ENTRY};

int push_memory_message(lua_State *L) {
    lua_pushstring(L, static_cast<const char *>(lua_touserdata(L, 1)));
    return 1;
}

} // namespace

extern "C" void vexo_vm_name_memory_error(lua_State *L) {
    size_t total, used, request;
    if (!vexo_vm_last_failure(&total, &used, &request) || !lua_checkstack(L, 3)) return;
    char msg[96];
    snprintf(msg, sizeof(msg), "memory allocation failed total %d, used %d, alloc %d",
             static_cast<int>(total), static_cast<int>(used), static_cast<int>(request));
    lua_pushcfunction(L, push_memory_message);
    lua_pushlightuserdata(L, msg);
    if (lua_pcall(L, 1, 1, 0) == LUA_OK)
        lua_replace(L, -2);
    else
        lua_pop(L, 1);
}

namespace {

// extra: the stack slots below the results (none for pcall, 2 for xpcall).
int finish_pcall(lua_State *L, int status, lua_KContext extra) {
    if (status == LUA_OK || status == LUA_YIELD) return lua_gettop(L) - static_cast<int>(extra);
    if (status == LUA_ERRMEM) {
        vexo_vm_name_memory_error(L);
        // An ordinary error goes through xpcall's handler; this one only can now.
        if (extra == 2 && lua_checkstack(L, 2)) {
            lua_pushvalue(L, 2);
            lua_insert(L, -2);
            lua_pcall(L, 1, 1, 0);
        }
    }
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
}

int l_pcall(lua_State *L) {
    luaL_checkany(L, 1);
    lua_pushboolean(L, 1);
    lua_insert(L, 1);
    int status = lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, finish_pcall);
    return finish_pcall(L, status, 0);
}

int l_xpcall(lua_State *L) {
    int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushboolean(L, 1);
    lua_pushvalue(L, 1);
    lua_rotate(L, 3, 2); // f, handler, true, f, args...
    int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, finish_pcall);
    return finish_pcall(L, status, 2);
}

// The stock resume, then the memory error named when the coroutine died of it.
int l_coresume(lua_State *L) {
    lua_State *co = lua_tothread(L, 1);
    // A coroutine that died earlier keeps its status: only a run that ends now counts.
    bool resumable = co != nullptr && (lua_status(co) == LUA_OK || lua_status(co) == LUA_YIELD);
    int n = stock_func(coroutine_stock, "resume")(L);
    if (resumable && lua_status(co) == LUA_ERRMEM && n == 2 && !lua_toboolean(L, -2))
        vexo_vm_name_memory_error(L);
    return n;
}

int l_auxwrap(lua_State *L) {
    int nargs = lua_gettop(L);
    lua_pushcfunction(L, l_coresume);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_rotate(L, 1, 2);
    lua_call(L, nargs + 1, LUA_MULTRET);
    if (lua_toboolean(L, 1)) return lua_gettop(L) - 1;
    lua_settop(L, 2);
    if (lua_type(L, -1) == LUA_TSTRING) { // the error's position, as the stock wrap adds
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

int l_cowrap(lua_State *L) {
    stock_func(coroutine_stock, "create")(L);
    lua_pushcclosure(L, l_auxwrap, 1);
    return 1;
}

// The module table for name: the loaded one, else the global at that dotted
// path (created when missing), recorded as loaded either way.
void push_module(lua_State *L, const char *name) {
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    if (lua_getfield(L, -1, name) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_pushglobaltable(L);
        for (const char *part = name;;) {
            const char *dot = strchr(part, '.');
            size_t len = dot == nullptr ? strlen(part) : static_cast<size_t>(dot - part);
            lua_pushlstring(L, part, len);
            if (lua_rawget(L, -2) == LUA_TNIL) {
                lua_pop(L, 1);
                lua_createtable(L, 0, dot == nullptr ? 1 : 0);
                lua_pushlstring(L, part, len);
                lua_pushvalue(L, -2);
                lua_settable(L, -4);
            } else if (!lua_istable(L, -1)) {
                luaL_error(L, "name conflict for module '%s'", name);
            }
            lua_remove(L, -2);
            if (dot == nullptr) break;
            part = dot + 1;
        }
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, name);
    }
    lua_remove(L, -2);
}

// Makes the table on top the environment of the Lua function that called
// module: its upvalue named _ENV (the first one when names were stripped).
void set_caller_env(lua_State *L) {
    lua_Debug ar;
    if (lua_getstack(L, 1, &ar) == 0 || lua_getinfo(L, "fu", &ar) == 0 || lua_iscfunction(L, -1))
        luaL_error(L, "'module' not called from a Lua function");
    int slot = 0;
    for (int i = 1; i <= ar.nups && slot == 0; i++) {
        const char *up = lua_getupvalue(L, -1, i);
        if (up != nullptr && strcmp(up, "_ENV") == 0) slot = i;
        lua_pop(L, 1);
    }
    if (slot == 0) {
        const char *first = ar.nups > 0 ? lua_getupvalue(L, -1, 1) : nullptr;
        if (first != nullptr) lua_pop(L, 1);
        if (first == nullptr || (first[0] != '\0' && first[0] != '(')) {
            luaL_error(L, "'module' caller has no _ENV");
        }
        slot = 1;
    }
    lua_pushvalue(L, -2);
    lua_setupvalue(L, -2, slot);
    lua_pop(L, 1);
}

// module(name, ...) of Lua 5.1: the module table becomes the caller's
// environment; each further function argument is applied to it.
int l_module(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    int last = lua_gettop(L);
    push_module(L, name);
    if (lua_getfield(L, -1, "_NAME") == LUA_TNIL) {
        lua_pushvalue(L, -2);
        lua_setfield(L, -3, "_M");
        lua_pushvalue(L, 1);
        lua_setfield(L, -3, "_NAME");
        const char *dot = strrchr(name, '.');
        lua_pushlstring(L, name, dot == nullptr ? 0 : static_cast<size_t>(dot + 1 - name));
        lua_setfield(L, -3, "_PACKAGE");
    }
    lua_pop(L, 1);
    set_caller_env(L);
    for (int i = 2; i <= last; i++) {
        if (!lua_isfunction(L, i)) continue;
        lua_pushvalue(L, i);
        lua_pushvalue(L, -2);
        lua_call(L, 1, 0);
    }
    return 1;
}

// Functions of the base library, set into the global table.
rotable_Reg_t reg_base[] = {
    {"assert", FROM_STOCK},
    {"collectgarbage", FROM_STOCK},
    {"error", FROM_STOCK},
    {"getmetatable", FROM_STOCK},
    {"ipairs", FROM_STOCK},
    {"load", ROREG_FUNC(vexo_l_load)}, // the stock one without the loader
    {"loadfile", ROREG_FUNC(vexo_l_loadfile)},
    {"dofile", ROREG_FUNC(vexo_l_dofile)},
    {"module", ROREG_FUNC(l_module)},
    {"require", ROREG_FUNC(vexo_l_require)},
    {"unload", ROREG_FUNC(vexo_l_unload)},
    {"next", FROM_STOCK},
    {"pairs", FROM_STOCK},
    {"pcall", ROREG_FUNC(l_pcall)},
    {"print", ROREG_FUNC(l_print)},
    {"rawequal", FROM_STOCK},
    {"rawlen", FROM_STOCK},
    {"rawget", FROM_STOCK},
    {"rawset", FROM_STOCK},
    {"select", FROM_STOCK},
    {"setmetatable", FROM_STOCK},
    {"tonumber", FROM_STOCK},
    {"tostring", FROM_STOCK},
    {"type", FROM_STOCK},
    {"xpcall", ROREG_FUNC(l_xpcall)},
    {"_VERSION", ROREG_STR(LUA_VERSION)},
    LAST_ENTRY,
};

const rotable_Reg_t reg_package[] = {
    {"seeall", ROREG_FUNC(l_package_seeall)},
    LAST_ENTRY,
};

rotable_Reg_t reg_coroutine[] = {
    {"create", FROM_STOCK},         {"resume", ROREG_FUNC(l_coresume)},
    {"running", FROM_STOCK},        {"status", FROM_STOCK},
    {"wrap", ROREG_FUNC(l_cowrap)}, {"yield", FROM_STOCK},
    {"isyieldable", FROM_STOCK},    LAST_ENTRY,
};

rotable_Reg_t reg_table[] = {
    {"concat", FROM_STOCK},
    {"maxn", ROREG_FUNC(l_table_maxn)},
    {"insert", FROM_STOCK},
    {"pack", FROM_STOCK},
    {"unpack", FROM_STOCK},
    {"remove", FROM_STOCK},
    {"move", FROM_STOCK},
    {"sort", FROM_STOCK},
    LAST_ENTRY,
};

// Programs with the interpreter alone (no file system) get this empty io;
// the firmware opens the file-backed one (vexo_lib_io) in its place.
const rotable_Reg_t reg_io[] = {
    LAST_ENTRY,
};

// Likewise os without the board's file system and clock: the firmware opens
// vexo_lib_os in its place.
rotable_Reg_t reg_os[] = {
    {"clock", FROM_STOCK},
    {"difftime", FROM_STOCK},
    LAST_ENTRY,
};

rotable_Reg_t reg_string[] = {
    {"byte", FROM_STOCK},
    {"char", FROM_STOCK},
    {"find", FROM_STOCK},
    {"format", FROM_STOCK},
    {"gmatch", FROM_STOCK},
    {"gsub", FROM_STOCK},
    {"len", FROM_STOCK},
    {"lower", FROM_STOCK},
    {"match", FROM_STOCK},
    {"rep", ROREG_FUNC(vexo_str_l_rep)},
    {"reverse", FROM_STOCK},
    {"sub", FROM_STOCK},
    {"upper", FROM_STOCK},
    {"pack", FROM_STOCK},
    {"packsize", FROM_STOCK},
    {"unpack", FROM_STOCK},
    {"toHex", ROREG_FUNC(vexo_str_l_toHex)},
    {"fromHex", ROREG_FUNC(vexo_str_l_fromHex)},
    {"split", ROREG_FUNC(vexo_str_l_split)},
    {"toValue", ROREG_FUNC(vexo_str_l_toValue)},
    {"urlEncode", ROREG_FUNC(vexo_str_l_urlEncode)},
    {"fromBase64", ROREG_FUNC(vexo_str_l_fromBase64)},
    {"toBase64", ROREG_FUNC(vexo_str_l_toBase64)},
    {"fromBase32", ROREG_FUNC(vexo_str_l_fromBase32)},
    {"toBase32", ROREG_FUNC(vexo_str_l_toBase32)},
    {"startsWith", ROREG_FUNC(vexo_str_l_startsWith)},
    {"endsWith", ROREG_FUNC(vexo_str_l_endsWith)},
    {"trim", ROREG_FUNC(vexo_str_l_trim)},
    LAST_ENTRY,
};

// The board's integers are 32 bits wide; its limits are what scripts see.
rotable_Reg_t reg_math[] = {
    {"abs", FROM_STOCK},
    {"acos", FROM_STOCK},
    {"asin", FROM_STOCK},
    {"atan", FROM_STOCK},
    {"ceil", FROM_STOCK},
    {"cos", FROM_STOCK},
    {"deg", FROM_STOCK},
    {"exp", FROM_STOCK},
    {"tointeger", FROM_STOCK},
    {"floor", FROM_STOCK},
    {"fmod", FROM_STOCK},
    {"ult", FROM_STOCK},
    {"log", FROM_STOCK},
    {"max", FROM_STOCK},
    {"min", FROM_STOCK},
    {"modf", FROM_STOCK},
    {"rad", FROM_STOCK},
    {"random", ROREG_FUNC(vexo_math_random)},
    {"randomseed", ROREG_FUNC(vexo_math_randomseed)},
    {"sin", FROM_STOCK},
    {"sqrt", FROM_STOCK},
    {"tan", FROM_STOCK},
    {"type", FROM_STOCK},
    {"atan2", FROM_STOCK},
    {"cosh", FROM_STOCK},
    {"sinh", FROM_STOCK},
    {"tanh", FROM_STOCK},
    {"pow", FROM_STOCK},
    {"frexp", FROM_STOCK},
    {"ldexp", FROM_STOCK},
    {"log10", FROM_STOCK},
    {"pi", ROREG_FLOAT(3.141592653589793)},
    {"huge", ROREG_FLOAT(HUGE_VAL)},
    {"maxinteger", ROREG_INT(INT32_MAX)},
    {"mininteger", ROREG_INT(INT32_MIN)},
    LAST_ENTRY,
};

// An entry string ends at its first zero byte, so the pattern names the zero
// byte with %z instead of holding it; it matches exactly the same text.
rotable_Reg_t reg_utf8[] = {
    {"offset", FROM_STOCK},
    {"codepoint", FROM_STOCK},
    {"char", FROM_STOCK},
    {"len", FROM_STOCK},
    {"codes", FROM_STOCK},
    {"charpattern", ROREG_STR("[%z\x01-\x7F\xC2-\xF4][\x80-\xBF]*")},
    LAST_ENTRY,
};

rotable_Reg_t reg_debug[] = {
    {"getuservalue", FROM_STOCK}, {"gethook", FROM_STOCK},
    {"getinfo", FROM_STOCK},      {"getlocal", FROM_STOCK},
    {"getregistry", FROM_STOCK},  {"getmetatable", FROM_STOCK},
    {"getupvalue", FROM_STOCK},   {"upvaluejoin", FROM_STOCK},
    {"upvalueid", FROM_STOCK},    {"setuservalue", FROM_STOCK},
    {"sethook", FROM_STOCK},      {"setlocal", FROM_STOCK},
    {"setmetatable", FROM_STOCK}, {"setupvalue", FROM_STOCK},
    {"traceback", FROM_STOCK},    LAST_ENTRY,
};

// Ours, not the stock ones: results are the board's signed 32-bit integers.
rotable_Reg_t reg_bit32[] = {
    {"arshift", ROREG_FUNC(vexo_bit32_arshift)}, {"band", ROREG_FUNC(vexo_bit32_band)},
    {"bnot", ROREG_FUNC(vexo_bit32_bnot)},       {"bor", ROREG_FUNC(vexo_bit32_bor)},
    {"btest", ROREG_FUNC(vexo_bit32_btest)},     {"bxor", ROREG_FUNC(vexo_bit32_bxor)},
    {"extract", ROREG_FUNC(vexo_bit32_extract)}, {"lrotate", ROREG_FUNC(vexo_bit32_lrotate)},
    {"lshift", ROREG_FUNC(vexo_bit32_lshift)},   {"replace", ROREG_FUNC(vexo_bit32_replace)},
    {"rrotate", ROREG_FUNC(vexo_bit32_rrotate)}, {"rshift", ROREG_FUNC(vexo_bit32_rshift)},
    {"bit", ROREG_FUNC(vexo_bit32_bit)},         {"set", ROREG_FUNC(vexo_bit32_set)},
    {"clear", ROREG_FUNC(vexo_bit32_clear)},     {"isset", ROREG_FUNC(vexo_bit32_isset)},
    {"isclear", ROREG_FUNC(vexo_bit32_isclear)}, LAST_ENTRY,
};

// The stock functions that would read the host's files.
bool reads_host_files(const char *name) {
    return strcmp(name, "loadfile") == 0 || strcmp(name, "dofile") == 0;
}

// Copies the stock C functions named in reg from the library table on top of S.
void take_stock(lua_State *S, rotable_Reg_t *reg) {
    for (rotable_Reg_t *e = reg; e->name != nullptr; e++) {
        if (e->value.type != ROTABLE_TYPE_FUNC || e->value.value.func != nullptr || reads_host_files(e->name))
            continue;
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
        fill_from(S, luaopen_coroutine, coroutine_stock);
        fill_from(S, luaopen_table, reg_table);
        fill_from(S, luaopen_os, reg_os);
        fill_from(S, luaopen_string, reg_string);
        fill_from(S, luaopen_math, reg_math);
        fill_from(S, luaopen_utf8, reg_utf8);
        fill_from(S, luaopen_debug, reg_debug);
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
        if (e->value.type == ROTABLE_TYPE_FUNC && e->value.value.func == nullptr) continue; // not linked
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

// The string metatable is a plain table whose __index is the library's lookup
// table, so ("x"):upper() costs what string.upper does.
extern "C" int vexo_open_string(lua_State *L) {
    open_lib(L, reg_string);
    lua_createtable(L, 0, 1);
    rotable2_lookup_table(L, -2);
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

// Without the board's script pool no failure is known: the stock text stands.
extern "C" __attribute__((weak)) int vexo_vm_last_failure(size_t *, size_t *, size_t *) {
    return 0;
}
