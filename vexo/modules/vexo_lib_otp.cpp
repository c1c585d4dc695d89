// The otp library: reads and one-way writes of the one-time-programmable
// memory by zone.
#include "rotable2.h"
#include "vexo_otp.h"

namespace {

constexpr lua_Integer kMaxZone = 16;
constexpr lua_Integer kMaxBytes = 4096;

bool prvInRange(lua_Integer zone, lua_Integer offset, lua_Integer len) {
    return zone >= 0 && zone <= kMaxZone && offset >= 0 && offset <= kMaxBytes && len >= 0 &&
           len <= kMaxBytes && offset + len <= kMaxBytes;
}

// otp.read(zone, offset, length): the bytes, or nothing.
int l_otp_read(lua_State *L) {
    lua_Integer zone = luaL_checkinteger(L, 1);
    lua_Integer offset = luaL_checkinteger(L, 2);
    lua_Integer len = luaL_checkinteger(L, 3);
    if (!prvInRange(zone, offset, len)) return 0;
    luaL_Buffer b;
    char *buf = luaL_buffinitsize(L, &b, static_cast<size_t>(len));
    int n = vexo_otp_read(static_cast<int>(zone), buf, static_cast<size_t>(offset), static_cast<size_t>(len));
    if (n < 0) return 0;
    luaL_pushresultsize(&b, static_cast<size_t>(n));
    return 1;
}

// otp.write(zone, data, offset): true, false when refused, nothing when out
// of range. Only whole words of data are programmed.
int l_otp_write(lua_State *L) {
    lua_Integer zone = luaL_checkinteger(L, 1);
    size_t len = 0;
    const char *data = luaL_checklstring(L, 2, &len);
    lua_Integer offset = luaL_checkinteger(L, 3);
    if (len > static_cast<size_t>(kMaxBytes) || !prvInRange(zone, offset, static_cast<lua_Integer>(len)))
        return 0;
    lua_pushboolean(L, vexo_otp_write(static_cast<int>(zone), data, static_cast<size_t>(offset), len) == 0);
    return 1;
}

int l_otp_erase(lua_State *L) {
    lua_Integer zone = luaL_checkinteger(L, 1);
    vexo_otp_erase(static_cast<int>(zone), 0);
    lua_pushboolean(L, 1);
    return 1;
}

// otp.lock([zone = 0]): the whole OTP becomes read-only, for good.
int l_otp_lock(lua_State *L) {
    vexo_otp_lock(static_cast<int>(luaL_optinteger(L, 1, 0)));
    lua_pushboolean(L, 1);
    return 1;
}

const rotable_Reg_t reg_otp[] = {
    {"read", ROREG_FUNC(l_otp_read)},
    {"write", ROREG_FUNC(l_otp_write)},
    {"erase", ROREG_FUNC(l_otp_erase)},
    {"lock", ROREG_FUNC(l_otp_lock)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_otp(lua_State *L) {
    vexo_newlib2(L, reg_otp);
    return 1;
}
