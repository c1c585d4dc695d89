// The fskv library: the scripts' persistent settings, one record per key
// (booleans, numbers, strings, tables as JSON). Numbers are kept as the board
// holds them, 32-bit integers and single floats; a value those cannot hold
// is refused, never stored changed.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_fskv.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_sfd.h"

// Turns Lua values into typed byte records and back, storing one record per key through the
// vexo_fskv calls. A set encodes the value on the Lua stack, checks its length and writes it; a
// get reads the record onto the stack and replaces it by the decoded value. Changing one table
// field decodes the stored table, alters it and writes the whole record again. Floats and tables
// go through the global pack and json libraries, looked up at call time. A shared flag makes the
// storage functions return nothing until init has succeeded.
#define VEXO_LOG_TAG "fskv"

namespace {

// Registry name of the iterator metatable: creation, checking and registration must use the same
// string.
constexpr const char *kIterMeta = "FSKV_ITER*";
// Must hold at least 255 bytes, because vexo_fskv_size fills the buffer with records up to that
// length.
constexpr size_t kStackRecord = 256;

// Set once both init steps have succeeded and not reset afterwards, not even by clr.
bool fskv_inited = false;

bool prvReady() {
    if (fskv_inited) return true;
    VLOGE("call fskv.init() first!!!");
    return false;
}

// Calls global lib.fn with the nargs values on top; leaves its nres results
// (false when the library or function is missing, stack unchanged then).
bool prvCallGlobal(lua_State *L, const char *lib, const char *fn, int nargs, int nres) {
    // Userdata is accepted besides a table, so a library that is indexed through a metatable works
    // too.
    if (lua_getglobal(L, lib) != LUA_TTABLE && lua_type(L, -1) != LUA_TUSERDATA) {
        lua_pop(L, 1);
        return false;
    }
    if (lua_getfield(L, -1, fn) != LUA_TFUNCTION) {
        lua_pop(L, 2);
        return false;
    }
    lua_remove(L, -2);
    // Moves the function below its arguments, as lua_call expects: with nargs 2 it goes to index
    // -3. The call is unprotected, so a Lua error inside the library passes on to the script.
    lua_insert(L, -(nargs + 1));
    lua_call(L, nargs, nres);
    return true;
}

// Pushes prefix and the payload on top as one string.
void prvRecordOf(lua_State *L, uint8_t prefix) {
    char c = static_cast<char>(prefix);
    lua_pushlstring(L, &c, 1);
    // The prefix goes under the payload so that the concatenation puts it first. The record takes
    // the payload's place and the stack height stays the same.
    lua_insert(L, -2);
    lua_concat(L, 2);
}

// Pushes the record of the value at idx (prefix and payload); false, with
// nothing pushed, after logging why the value cannot be stored.
bool prvEncode(lua_State *L, int idx) {
    // A relative index would point elsewhere after the pushes below; l_fskv_sett passes -1.
    idx = lua_absindex(L, idx);
    switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: {
        const char rec[2] = {static_cast<char>(FSKV_TYPE_BOOL),
                             static_cast<char>(lua_toboolean(L, idx) ? 1 : 0)};
        lua_pushlstring(L, rec, sizeof rec);
        return true;
    }
    case LUA_TNUMBER: {
        if (lua_isinteger(L, idx)) {
            lua_Integer v = lua_tointeger(L, idx);
            if (v < INT32_MIN || v > INT32_MAX) {
                VLOGE("integer %lld is outside the board's 32 bits", static_cast<long long>(v));
                return false;
            }
            // Going through uint32_t makes the shifts well defined for negative numbers. For
            // example -2 becomes FFFFFFFE and is stored as 15 FE FF FF FF.
            auto u = static_cast<uint32_t>(static_cast<int32_t>(v));
            const char rec[5] = {static_cast<char>(FSKV_TYPE_INT), static_cast<char>(u),
                                 static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                                 static_cast<char>(u >> 24)};
            lua_pushlstring(L, rec, sizeof rec);
            return true;
        }
        double d = lua_tonumber(L, idx);
        // The round trip through float must give the same double: 0.5 passes, 0.1 is refused. NaN
        // is let through explicitly because it is unequal even to itself.
        if (!isnan(d) && static_cast<double>(static_cast<float>(d)) != d) {
            VLOGE("number %.17g is not a single float of the board", d);
            return false;
        }
        int t = lua_getglobal(L, "pack");
        lua_pop(L, 1);
        if (t == LUA_TNIL) {
            VLOGE("float number need pack lib");
            return false;
        }
        lua_pushliteral(L, ">f");
        lua_pushvalue(L, idx);
        if (!prvCallGlobal(L, "pack", "pack", 2, 1)) {
            // The failed call left the stack unchanged, so the format and the number are still
            // there to remove.
            lua_pop(L, 2);
            VLOGE("kdb store number fail!!");
            return false;
        }
        if (lua_type(L, -1) != LUA_TSTRING) {
            lua_pop(L, 1);
            VLOGE("kdb store number fail!!");
            return false;
        }
        prvRecordOf(L, FSKV_TYPE_FLOAT);
        return true;
    }
    case LUA_TSTRING:
        lua_pushvalue(L, idx);
        prvRecordOf(L, FSKV_TYPE_STRING);
        return true;
    case LUA_TTABLE: {
        int t = lua_getglobal(L, "json");
        if (t == LUA_TNIL) {
            lua_pop(L, 1);
            VLOGE("miss json lib, not support table value");
            return false;
        }
        lua_getfield(L, -1, "encode");
        bool has_encode = lua_isfunction(L, -1);
        lua_pop(L, 2);
        if (!has_encode) {
            VLOGE("miss json.encode, not support table value");
            return false;
        }
        lua_pushvalue(L, idx);
        // The result needs no check of its own: if the call was not made, the copied table is
        // still on top, and the type test below rejects and pops it just like a result that is not
        // a string.
        prvCallGlobal(L, "json", "encode", 1, 1);
        if (lua_type(L, -1) != LUA_TSTRING) {
            lua_pop(L, 1);
            VLOGE("json.encode(val) report error");
            return false;
        }
        prvRecordOf(L, FSKV_TYPE_TABLE);
        return true;
    }
    default:
        VLOGE("function/userdata/nil/thread isn't allow");
        return false;
    }
}

// Builds the record of the value at idx and stores it under key: true when
// the whole record was written.
bool prvSet(lua_State *L, const char *key, int idx) {
    if (!prvEncode(L, idx)) return false;
    size_t len = 0;
    const char *rec = lua_tolstring(L, -1, &len);
    bool ok = false;
    // The prefix counts towards the limit, leaving 4095 bytes of payload.
    if (len > VEXO_FSKV_RECORD_MAX)
        VLOGE("value too big %d max %d", static_cast<int>(len), VEXO_FSKV_RECORD_MAX);
    else
        ok = vexo_fskv_set(key, rec, len) == static_cast<int>(len);
    // The record is popped after the write because rec points into the Lua string, which must stay
    // on the stack while it is in use.
    lua_pop(L, 1);
    return ok;
}

// Pushes key's record as a string; false (nothing pushed) when it is
// missing, empty or could not be read.
bool prvRecord(lua_State *L, const char *key) {
    char small[kStackRecord];
    int size = vexo_fskv_size(key, small);
    // Covers 0 for a missing key, 1 for a prefix without payload and -2 for a short read. Records
    // that get past here have at least two bytes, which prvDecode relies on.
    if (size <= 1) return false;
    // Up to 255 bytes the size call has already read the record into small; from 256 on it has
    // not, so the record is read into a heap buffer.
    if (size < static_cast<int>(kStackRecord)) {
        lua_pushlstring(L, small, static_cast<size_t>(size));
        return true;
    }
    auto *buf = static_cast<char *>(vexo_heap_malloc(static_cast<size_t>(size)));
    if (!buf) {
        VLOGE("out of memory when malloc key-value buff");
        return false;
    }
    int got = vexo_fskv_get(key, buf, static_cast<size_t>(size));
    if (got != size) {
        vexo_heap_free(buf);
        VLOGE("read key-value fail, ignore as not exist");
        return false;
    }
    lua_pushlstring(L, buf, static_cast<size_t>(size));
    vexo_heap_free(buf);
    return true;
}

// Replaces the record on top by its value (one result).
void prvDecode(lua_State *L, const char *skey) {
    size_t len = 0;
    const char *rec = lua_tolstring(L, -1, &len);
    const auto *u = reinterpret_cast<const uint8_t *>(rec);
    const char *payload = rec + 1;
    size_t plen = len - 1;
    switch (u[0]) {
    case FSKV_TYPE_BOOL:
        lua_pushboolean(L, u[1] != 0);
        break;
    case FSKV_TYPE_INT: {
        uint32_t v = 0;
        // Rebuilds the number from the lowest byte up: FE FF FF FF gives FFFFFFFE, which the cast
        // turns back into -2. Bytes absent from a shorter payload count as zero.
        for (size_t i = 0; i < 4 && i < plen; i++)
            v |= uint32_t{u[1 + i]} << (8 * i);
        lua_pushinteger(L, static_cast<int32_t>(v));
        break;
    }
    case FSKV_TYPE_FLOAT:
        lua_pushlstring(L, payload, plen);
        // unpack takes the data first and the format second, the reverse of the pack call in
        // prvEncode.
        lua_pushliteral(L, ">f");
        if (prvCallGlobal(L, "pack", "unpack", 2, 2)) {
            lua_remove(L, -2); // the position
        } else {
            lua_pop(L, 2);
            lua_pushnil(L);
        }
        break;
    case FSKV_TYPE_STRING:
        lua_pushlstring(L, payload, plen);
        break;
    case FSKV_TYPE_TABLE:
        lua_pushlstring(L, payload, plen);
        if (!prvCallGlobal(L, "json", "decode", 1, 1)) {
            lua_pop(L, 1);
            lua_pushnil(L);
        } else if (skey && skey[0] && lua_istable(L, -1)) {
            // A field the table lacks gives nil. A decoded value that is not a table skips this
            // branch and is returned whole.
            lua_getfield(L, -1, skey);
            lua_remove(L, -2);
        }
        break;
    default:
        VLOGE("bad value prefix %02X", u[0]);
        lua_pushnil(L);
        break;
    }
    // The record lies under the new value and goes last, since rec and payload point into it until
    // here.
    lua_remove(L, -2);
}

int l_fskv_init(lua_State *L) {
    // A repeated init reports success without setting up the device or the volume again.
    if (fskv_inited) {
        lua_pushboolean(L, 1);
        return 1;
    }
    if (vexo_sfd_onchip_init() != 0) {
        VLOGE("sfd-onchip init failed");
        return 0;
    }
    if (vexo_sfd_lfs_init(sfd_onchip) != 0) {
        VLOGE("sfd-onchip lfs int failed");
        return 0;
    }
    // Reached only after both steps, so a script can call init again after a failure.
    fskv_inited = true;
    lua_pushboolean(L, 1);
    return 1;
}

int l_fskv_set(lua_State *L) {
    if (!prvReady()) return 0;
    const char *key = luaL_checkstring(L, 1);
    // Fills a missing value with nil, which prvEncode refuses, so the script gets false.
    lua_settop(L, 2);
    lua_pushboolean(L, prvSet(L, key, 2));
    return 1;
}

int l_fskv_get(lua_State *L) {
    if (!prvReady()) return 0;
    const char *key = luaL_checkstring(L, 1);
    const char *skey = luaL_optstring(L, 2, nullptr);
    if (!prvRecord(L, key)) return 0;
    prvDecode(L, skey);
    return 1;
}

// fskv.sett(key, skey, value): one field of a stored table.
int l_fskv_sett(lua_State *L) {
    if (!prvReady()) return 0;
    if (lua_gettop(L) < 3) {
        VLOGD("require key skey value");
        return 0;
    }
    const char *key = luaL_checkstring(L, 1);
    // Converts a numeric field name to a string in place, so field 1 is stored under "1", the form
    // in which get looks it up.
    luaL_checkstring(L, 2);
    lua_settop(L, 3);
    char small[kStackRecord];
    // The size is asked for first to tell a missing key, which starts a new table, from a failed
    // read, which must stop here: going on would replace the stored table by one holding just the
    // new field.
    int size = vexo_fskv_size(key, small);
    bool table = false;
    if (size > 1) {
        if (!prvRecord(L, key)) return 0;
        if (static_cast<uint8_t>(lua_tostring(L, -1)[0]) == FSKV_TYPE_TABLE) {
            // The null field name asks for the whole table.
            prvDecode(L, nullptr);
            table = lua_istable(L, -1);
            if (!table) lua_pop(L, 1);
        } else {
            lua_pop(L, 1);
        }
    } else if (size == -2) {
        VLOGE("read key-value fail, ignore as not exist");
        return 0;
    }
    // A missing key or a record of another type is replaced by a fresh table.
    if (!table) lua_newtable(L);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    // Assigning nil removes the field. With {"a":1} stored, setting b to 2 writes {"a":1,"b":2}
    // back as one record.
    lua_settable(L, -3);
    lua_pushboolean(L, prvSet(L, key, -1));
    return 1;
}

int l_fskv_del(lua_State *L) {
    if (!prvReady()) return 0;
    vexo_fskv_del(luaL_checkstring(L, 1));
    // True also when the key did not exist, as the delete reports no failure.
    lua_pushboolean(L, 1);
    return 1;
}

int l_fskv_clr(lua_State *L) {
    if (!prvReady()) return 0;
    // True needs both the format and the mount after it to succeed.
    lua_pushboolean(L, vexo_fskv_clear() == 0);
    return 1;
}

int l_fskv_stat(lua_State *L) {
    if (!prvReady()) return 0;
    // Zeroed first because vexo_fskv_stat leaves them untouched when there is no volume; the
    // script then gets three zeros.
    size_t used = 0, total = 0, count = 0;
    vexo_fskv_stat(&used, &total, &count);
    lua_pushinteger(L, static_cast<lua_Integer>(used));
    lua_pushinteger(L, static_cast<lua_Integer>(total));
    lua_pushinteger(L, static_cast<lua_Integer>(count));
    return 3;
}

int l_fskv_iter(lua_State *L) {
    if (!prvReady()) return 0;
    // The iterator is just the next entry's position, in memory that Lua collects, so a script may
    // drop it halfway without closing anything.
    auto *it = static_cast<uint32_t *>(lua_newuserdata(L, sizeof(uint32_t)));
    *it = 0;
    luaL_setmetatable(L, kIterMeta);
    return 1;
}

int l_fskv_next(lua_State *L) {
    // Raises a Lua error for other values. The ready check is left to iter, which hands out these
    // objects.
    auto *it = static_cast<uint32_t *>(luaL_checkudata(L, 1, kIterMeta));
    char name[64];
    // The position advances only after a success, so calls after the end keep returning nothing.
    if (vexo_fskv_next(name, *it) != 0) return 0;
    (*it)++;
    lua_pushstring(L, name);
    return 1;
}

// Several names share one function, so scripts using the kv_ names get the same behaviour. The
// null entry ends the list.
const rotable_Reg_t reg_fskv[] = {
    {"init", ROREG_FUNC(l_fskv_init)},    {"set", ROREG_FUNC(l_fskv_set)},
    {"get", ROREG_FUNC(l_fskv_get)},      {"sett", ROREG_FUNC(l_fskv_sett)},
    {"del", ROREG_FUNC(l_fskv_del)},      {"clr", ROREG_FUNC(l_fskv_clr)},
    {"clear", ROREG_FUNC(l_fskv_clr)},    {"stat", ROREG_FUNC(l_fskv_stat)},
    {"status", ROREG_FUNC(l_fskv_stat)},  {"iter", ROREG_FUNC(l_fskv_iter)},
    {"next", ROREG_FUNC(l_fskv_next)},    {"kvdb_init", ROREG_FUNC(l_fskv_init)},
    {"kv_set", ROREG_FUNC(l_fskv_set)},   {"kv_get", ROREG_FUNC(l_fskv_get)},
    {"kv_del", ROREG_FUNC(l_fskv_del)},   {"kv_clr", ROREG_FUNC(l_fskv_clr)},
    {"kv_stat", ROREG_FUNC(l_fskv_stat)}, {"kv_iter", ROREG_FUNC(l_fskv_iter)},
    {"kv_next", ROREG_FUNC(l_fskv_next)}, {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_fskv(lua_State *L) {
    // Registered before a script can call iter, which attaches this metatable by name. The
    // registry keeps it, so the stack copy can go.
    luaL_newmetatable(L, kIterMeta);
    lua_pop(L, 1);
    vexo_newlib2(L, reg_fskv);
    // Also the global fdb, the store's older name.
    lua_pushvalue(L, -1);
    // Takes the copy pushed above, leaving the library itself as the result.
    lua_setglobal(L, "fdb");
    return 1;
}
