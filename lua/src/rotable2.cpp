// Library objects over constant entry arrays.
//
// A lookup through a C function costs a metamethod call each time, several
// times a table lookup. So a library object keeps its entries in a lookup
// table once it is first used: on its first lookup it leaves the shared
// metatable for one of its own whose __index is that table, and the table
// learns each name the first time it is asked for. A name the table does not
// hold yet falls through to the shared metatable, which searches the array
// (first equal name wins, then the "__index" entry's fallback) and keeps what
// it found. Unused libraries cost no more than their object, and a name is
// searched for once; misses and fallback answers are never kept.
#include "rotable2.h"

#include <string.h>

namespace {

// Its address is the registry key of the metatable all new library objects share.
const char unique_address = 0;
// Its address is the key under which a lookup table holds its entry array.
const char array_key = 0;

const rotable_Reg_t *find_entry(const rotable_Reg_t *reg, const char *name, size_t len) {
    for (const rotable_Reg_t *e = reg; e->name != nullptr; e++) {
        // A key holding a zero byte equals no name.
        if (strnlen(e->name, len + 1) == len && memcmp(e->name, name, len) == 0) return e;
    }
    return nullptr;
}

const rotable_Reg_t *find_entry(const rotable_Reg_t *reg, const char *name) {
    return find_entry(reg, name, strlen(name));
}

bool has_fallback(const rotable_Reg_t *reg) {
    return reg->name != nullptr && strcmp(reg->name, "__index") == 0 && reg->value.type == ROTABLE_TYPE_FUNC;
}

int raw_set(lua_State *L) {
    lua_rawset(L, 1);
    return 0;
}

// Keeps the value on top under the key at index key in the table at index
// table; without memory for it the lookup still succeeds.
void keep(lua_State *L, int table, int key) {
    lua_pushcfunction(L, raw_set);
    lua_pushvalue(L, table);
    lua_pushvalue(L, key);
    lua_pushvalue(L, -4);
    if (lua_pcall(L, 3, 0, 0) != LUA_OK) lua_pop(L, 1);
}

// Lookup of the key at index key in reg; leaves one result on the stack. A
// name found in the array is kept in the lookup table at index table (0:
// none). Only string keys are kept: a number key is looked up by its text,
// which a table would not do (1.0 would find what 1 found).
int lookup(lua_State *L, const rotable_Reg_t *reg, int key, int table) {
    int t = lua_type(L, key);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        lua_pushvalue(L, key); // a number is turned into text on the copy only
        size_t len;
        const char *name = lua_tolstring(L, -1, &len);
        const rotable_Reg_t *e = find_entry(reg, name, len);
        lua_pop(L, 1);
        if (e != nullptr) {
            if (rotable_push_rovalue(L, e) == 0) {
                lua_pushnil(L);
            } else if (table != 0 && t == LUA_TSTRING) {
                keep(L, table, key);
            }
            return 1;
        }
    }
    if (has_fallback(reg)) {
        lua_pushcfunction(L, reg->value.value.func);
        lua_pushvalue(L, key);
        lua_call(L, 1, 1);
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

// The entry array of the lookup table at idx, or null for any other value.
const rotable_Reg_t *table_array(lua_State *L, int idx) {
    if (lua_type(L, idx) != LUA_TTABLE) return nullptr;
    lua_rawgetp(L, idx, &array_key);
    auto reg =
        lua_islightuserdata(L, -1) ? static_cast<const rotable_Reg_t *>(lua_touserdata(L, -1)) : nullptr;
    lua_pop(L, 1);
    return reg;
}

int rotable_udata_pairs(lua_State *L);

// The entry array of the library object at idx, or null for any other value.
const rotable_Reg_t *object_array(lua_State *L, int idx) {
    if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &unique_address);
    bool ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
    if (!ours) { // a library's own metatable, recognised by its __pairs
        lua_pushliteral(L, "__pairs");
        lua_rawget(L, -2);
        ours = lua_tocfunction(L, -1) == rotable_udata_pairs;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    if (!ours) return nullptr;
    lua_getuservalue(L, idx);
    auto reg =
        lua_islightuserdata(L, -1) ? static_cast<const rotable_Reg_t *>(lua_touserdata(L, -1)) : nullptr;
    lua_pop(L, 1);
    return reg;
}

const rotable_Reg_t *check_rotable(lua_State *L, int idx) {
    const rotable_Reg_t *reg = lua_type(L, idx) == LUA_TTABLE ? table_array(L, idx) : object_array(L, idx);
    if (reg != nullptr) return reg;
    const char *tname;
    if (luaL_getmetafield(L, idx, "__name") == LUA_TSTRING) {
        tname = lua_tostring(L, -1);
    } else {
        tname = lua_type(L, idx) == LUA_TLIGHTUSERDATA ? "light userdata" : luaL_typename(L, idx);
    }
    luaL_error(L, "bad argument #%d to '%s' (rotable expected, got %s)", 1, "__pairs iterator", tname);
    return nullptr;
}

// Libraries report no length: their entries are only reached by name.
int rotable_udata_len(lua_State *L) {
    lua_pushinteger(L, 0);
    return 1;
}

// The metamethods and fields every library metatable has, __index aside.
void set_common_fields(lua_State *L) {
    lua_pushcfunction(L, rotable_udata_len);
    lua_setfield(L, -2, "__len");
    lua_pushcfunction(L, rotable_udata_pairs);
    lua_setfield(L, -2, "__pairs");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pushliteral(L, "rotable");
    lua_setfield(L, -2, "__name");
}

int rotable_udata_index(lua_State *L);

void push_shared_metatable(lua_State *L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &unique_address) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 5);
    lua_pushcfunction(L, rotable_udata_index);
    lua_setfield(L, -2, "__index");
    set_common_fields(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &unique_address);
}

// Gives the library object at index 1 (entry array at index 2) its own
// metatable over a new lookup table, which it leaves on the stack.
int give_own_metatable(lua_State *L) {
    lua_createtable(L, 0, 1); // the lookup table
    lua_pushvalue(L, 2);
    lua_rawsetp(L, -2, &array_key);
    push_shared_metatable(L); // what it does not hold yet is searched for
    lua_setmetatable(L, -2);
    lua_createtable(L, 0, 5);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "__index");
    set_common_fields(L);
    lua_setmetatable(L, 1);
    return 1;
}

// Pushes the lookup table of the library object at idx (entry array reg),
// giving it one first if it has none yet. Without memory for it: false when
// protected, else the memory error.
bool push_lookup_table(lua_State *L, int idx, const rotable_Reg_t *reg, bool protect) {
    lua_getmetatable(L, idx);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &unique_address);
    bool shared = lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
    if (!shared) {
        lua_getfield(L, -1, "__index");
        lua_remove(L, -2);
        return true;
    }
    lua_pop(L, 1);
    lua_pushcfunction(L, give_own_metatable);
    lua_pushvalue(L, idx);
    lua_pushlightuserdata(L, const_cast<rotable_Reg_t *>(reg));
    if (!protect) {
        lua_call(L, 2, 1);
        return true;
    }
    if (lua_pcall(L, 2, 1, 0) == LUA_OK) return true;
    lua_pop(L, 1);
    return false;
}

// __index of the shared metatable. Called with a library object still on the
// shared metatable (its first lookup), or with a lookup table that does not
// hold the key yet.
int rotable_udata_index(lua_State *L) {
    const rotable_Reg_t *reg = table_array(L, 1);
    if (reg != nullptr) return lookup(L, reg, 2, 1);
    reg = object_array(L, 1);
    if (reg == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    int table = push_lookup_table(L, 1, reg, true) ? lua_gettop(L) : 0;
    return lookup(L, reg, 2, table);
}

int rotable_func_index(lua_State *L) {
    auto reg = static_cast<const rotable_Reg_t *>(lua_touserdata(L, lua_upvalueindex(1)));
    return lookup(L, reg, 2, 0);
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

extern "C" void rotable2_lookup_table(lua_State *L, int idx) {
    idx = lua_absindex(L, idx);
    const rotable_Reg_t *reg = object_array(L, idx);
    if (reg == nullptr) luaL_argerror(L, idx, "library object expected");
    push_lookup_table(L, idx, reg, false);
}
