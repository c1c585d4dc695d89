// Library objects over constant entry arrays.
#include "rotable2.h"

#include <string.h>

namespace {

// Its address is the registry key of the metatable all library objects share.
const char unique_address = 0;

const rotable_Reg_t *find_entry(const rotable_Reg_t *reg, const char *name) {
    for (const rotable_Reg_t *e = reg; e->name != nullptr; e++) {
        if (strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
}

// Lookup of the key at index `key` in reg; leaves one result on the stack.
int lookup(lua_State *L, const rotable_Reg_t *reg, int key) {
    int t = lua_type(L, key);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        lua_pushvalue(L, key); // a number is turned into text on the copy only
        const char *name = lua_tostring(L, -1);
        const rotable_Reg_t *e = find_entry(reg, name);
        lua_pop(L, 1);
        if (e != nullptr) {
            if (rotable_push_rovalue(L, e) == 0) lua_pushnil(L);
            return 1;
        }
    }
    if (reg->name != nullptr && strcmp(reg->name, "__index") == 0 && reg->value.type == ROTABLE_TYPE_FUNC) {
        lua_pushcfunction(L, reg->value.value.func);
        lua_pushvalue(L, key);
        lua_call(L, 1, 1);
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

const rotable_Reg_t *check_rotable(lua_State *L, int idx) {
    if (lua_type(L, idx) == LUA_TUSERDATA && lua_getmetatable(L, idx)) {
        lua_rawgetp(L, LUA_REGISTRYINDEX, &unique_address);
        bool ours = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (ours) {
            lua_getuservalue(L, idx);
            auto reg = static_cast<const rotable_Reg_t *>(lua_touserdata(L, -1));
            lua_pop(L, 1);
            if (reg != nullptr) return reg;
        }
    }
    const char *tname;
    if (luaL_getmetafield(L, idx, "__name") == LUA_TSTRING) {
        tname = lua_tostring(L, -1);
    } else {
        tname = lua_type(L, idx) == LUA_TLIGHTUSERDATA ? "light userdata" : luaL_typename(L, idx);
    }
    luaL_error(L, "bad argument #%d to '%s' (rotable expected, got %s)", 1, "__pairs iterator", tname);
    return nullptr;
}

int rotable_udata_index(lua_State *L) {
    lua_getuservalue(L, 1);
    auto reg = static_cast<const rotable_Reg_t *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (reg == nullptr) return 0;
    return lookup(L, reg, 2);
}

int rotable_func_index(lua_State *L) {
    auto reg = static_cast<const rotable_Reg_t *>(lua_touserdata(L, lua_upvalueindex(1)));
    return lookup(L, reg, 2);
}

// Libraries report no length: their entries are only reached by name.
int rotable_udata_len(lua_State *L) {
    lua_pushinteger(L, 0);
    return 1;
}

int rotable_iter(lua_State *L) {
    const rotable_Reg_t *reg = check_rotable(L, 1);
    const rotable_Reg_t *e = reg;
    if (!lua_isnil(L, 2)) {
        e = nullptr;
        if (lua_type(L, 2) == LUA_TSTRING) {
            e = find_entry(reg, lua_tostring(L, 2));
            if (e != nullptr) e++;
        }
    }
    // A name given twice is visited once, as the first entry (the one a lookup
    // finds): walking on from the later one would start over at the first.
    while (e != nullptr && e->name != nullptr && find_entry(reg, e->name) != e)
        e++;
    if (e == nullptr || e->name == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, e->name);
    if (rotable_push_rovalue(L, e) == 0) lua_pushnil(L);
    return 2;
}

int rotable_udata_pairs(lua_State *L) {
    lua_pushcfunction(L, rotable_iter);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

void push_shared_metatable(lua_State *L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &unique_address) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 5);
    lua_pushcfunction(L, rotable_udata_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, rotable_udata_len);
    lua_setfield(L, -2, "__len");
    lua_pushcfunction(L, rotable_udata_pairs);
    lua_setfield(L, -2, "__pairs");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pushliteral(L, "rotable");
    lua_setfield(L, -2, "__name");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &unique_address);
}

} // namespace

extern "C" int rotable_push_rovalue(lua_State *L, const rotable_Reg_t *entry) {
    const rotable_Reg_Value_t &v = entry->value;
    switch (v.type) {
    case ROTABLE_TYPE_PTR:
        lua_pushlightuserdata(L, v.value.ptr);
        return 1;
    case ROTABLE_TYPE_FLOAT:
        lua_pushnumber(L, v.value.numvalue);
        return 1;
    case ROTABLE_TYPE_STR:
        lua_pushstring(L, v.value.strvalue);
        return 1;
    case ROTABLE_TYPE_FUNC:
        lua_pushcfunction(L, v.value.func);
        return 1;
    case ROTABLE_TYPE_INT:
        lua_pushinteger(L, v.value.intvalue);
        return 1;
    default:
        return 0;
    }
}

extern "C" void rotable2_newlib(lua_State *L, const rotable_Reg_t *reg) {
    lua_newuserdata(L, 4);
    lua_pushlightuserdata(L, const_cast<rotable_Reg_t *>(reg));
    lua_setuservalue(L, -2);
    push_shared_metatable(L);
    lua_setmetatable(L, -2);
}

extern "C" void rotable2_newidx(lua_State *L, const rotable_Reg_t *reg) {
    lua_pushlightuserdata(L, const_cast<rotable_Reg_t *>(reg));
    lua_pushcclosure(L, rotable_func_index, 1);
}
