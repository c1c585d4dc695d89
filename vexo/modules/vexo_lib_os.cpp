// The os library on the board: the RTC as calendar clock in UTC, the board's
// fixed time zone for local times, the tick for os.clock, and file removal
// and renaming through the virtual file system. Calendar arithmetic is done
// in UTC only (gmtime_r, timegm), never through the process's time zone.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "rotable2.h"
#include "vexo_fs.h"
#include "vexo_init.h"
#include "vexo_lib_io.h"

// The board's C library clock: hundredths of a second since power-on (the
// firmware links clock() to it).
extern "C" clock_t __wrap_clock(void);

namespace {

// Quarter hours east of UTC until the RTC port says otherwise (UTC+8).
constexpr int kDefaultTimeZone = 32;
constexpr int kClocksPerSecond = 100;
constexpr size_t kConversionMax = 250;
constexpr lua_Integer kDateFieldMax = 0x3FFFFFFF;
constexpr const char *kConversions = "aAbBcdHIjmMpSUwWxXyYZ%";

void set_field(lua_State *L, const char *key, int value) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

void set_all_fields(lua_State *L, const struct tm *stm) {
    set_field(L, "sec", stm->tm_sec);
    set_field(L, "min", stm->tm_min);
    set_field(L, "hour", stm->tm_hour);
    set_field(L, "day", stm->tm_mday);
    set_field(L, "month", stm->tm_mon + 1);
    set_field(L, "year", stm->tm_year + 1900);
    set_field(L, "wday", stm->tm_wday + 1);
    set_field(L, "yday", stm->tm_yday + 1);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "isdst");
}

// A date field of the table at index 1: d is the default (negative: required),
// delta what the C library's field is offset by.
int get_field(lua_State *L, const char *key, int d, int delta) {
    int isnum;
    int t = lua_getfield(L, 1, key);
    lua_Integer res = lua_tointegerx(L, -1, &isnum);
    if (!isnum) {
        if (t != LUA_TNIL) return luaL_error(L, "field '%s' is not an integer", key);
        if (d < 0) return luaL_error(L, "field '%s' missing in date table", key);
        res = d;
    } else {
        if (res < -kDateFieldMax || res > kDateFieldMax)
            return luaL_error(L, "field '%s' is out-of-bound", key);
        res -= delta;
    }
    lua_pop(L, 1);
    return static_cast<int>(res);
}

[[noreturn]] void not_representable(lua_State *L) {
    luaL_error(L, "time result cannot be represented in this installation");
    __builtin_unreachable();
}

// One conversion after a '%': copied with its '%' into spec, or an error
// naming the rest of the format.
const char *check_conversion(lua_State *L, const char *conv, ptrdiff_t convlen, char spec[3]) {
    if (convlen >= 1 && *conv != '\0' && strchr(kConversions, *conv) != nullptr) {
        spec[1] = *conv;
        spec[2] = '\0';
        return conv + 1;
    }
    luaL_argerror(L, 1, lua_pushfstring(L, "invalid conversion specifier '%%%s'", conv));
    return conv;
}

int l_os_clock(lua_State *L) {
    lua_pushnumber(L, static_cast<lua_Number>(__wrap_clock()) / kClocksPerSecond);
    return 1;
}

int l_os_date(lua_State *L) {
    size_t slen;
    const char *s = luaL_optlstring(L, 1, "%c", &slen);
    lua_Integer t = luaL_opt(L, luaL_checkinteger, 2, static_cast<lua_Integer>(vexo_time(nullptr)));
    const char *se = s + slen;
    if (*s == '!') {
        s++;
    } else if (__builtin_add_overflow(t, static_cast<lua_Integer>(vexo_rtc_timezone() / 4) * 3600, &t)) {
        not_representable(L);
    }
    time_t tt = static_cast<time_t>(t);
    struct tm stm;
    if (gmtime_r(&tt, &stm) == nullptr) not_representable(L);
    if (strcmp(s, "*t") == 0) {
        lua_createtable(L, 0, 9);
        set_all_fields(L, &stm);
        return 1;
    }
    char spec[3] = {'%', '\0', '\0'};
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    while (s < se) {
        if (*s != '%') {
            luaL_addchar(&b, *s++);
            continue;
        }
        s = check_conversion(L, s + 1, se - s - 1, spec);
        char *buff = luaL_prepbuffsize(&b, kConversionMax);
        luaL_addsize(&b, strftime(buff, kConversionMax, spec, &stm));
    }
    luaL_pushresult(&b);
    return 1;
}

int l_os_difftime(lua_State *L) {
    lua_Integer t1 = luaL_checkinteger(L, 1);
    lua_Integer t2 = luaL_checkinteger(L, 2);
    lua_pushnumber(L, static_cast<lua_Number>(t1) - static_cast<lua_Number>(t2));
    return 1;
}

int l_os_remove(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    errno = 0;
    if (vexo_fs_remove(path) == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    int en = errno;
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %d", path, en);
    lua_pushinteger(L, en);
    return 3;
}

int l_os_rename(lua_State *L) {
    const char *from = luaL_checkstring(L, 1);
    const char *to = luaL_checkstring(L, 2);
    errno = 0;
    if (vexo_fs_rename(from, to) == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    int en = errno;
    lua_pushnil(L);
    lua_pushfstring(L, "%d", en);
    lua_pushinteger(L, en);
    return 3;
}

// A date table is UTC; the board's 32-bit integers bound the result.
int l_os_time(lua_State *L) {
    if (lua_isnoneornil(L, 1)) {
        lua_pushinteger(L, static_cast<lua_Integer>(vexo_time(nullptr)));
        return 1;
    }
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    struct tm ts {};
    ts.tm_sec = get_field(L, "sec", 0, 0);
    ts.tm_min = get_field(L, "min", 0, 0);
    ts.tm_hour = get_field(L, "hour", 12, 0);
    ts.tm_mday = get_field(L, "day", -1, 0);
    bool has_mon = lua_getfield(L, 1, "mon") != LUA_TNIL;
    lua_pop(L, 1);
    ts.tm_mon = get_field(L, has_mon ? "mon" : "month", -1, 1);
    ts.tm_year = get_field(L, "year", -1, 1900);
    ts.tm_isdst = lua_getfield(L, 1, "isdst") == LUA_TNIL ? -1 : lua_toboolean(L, -1);
    lua_pop(L, 1);
    time_t t = timegm(&ts);
    set_all_fields(L, &ts);
    if (t < INT32_MIN || t > INT32_MAX || t == static_cast<time_t>(-1)) not_representable(L);
    lua_pushinteger(L, static_cast<lua_Integer>(t));
    return 1;
}

const rotable_Reg_t reg_os[] = {
    {"clock", ROREG_FUNC(l_os_clock)},
    {"date", ROREG_FUNC(l_os_date)},
    {"difftime", ROREG_FUNC(l_os_difftime)},
    {"remove", ROREG_FUNC(l_os_remove)},
    {"rename", ROREG_FUNC(l_os_rename)},
    {"time", ROREG_FUNC(l_os_time)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

__attribute__((weak)) int vexo_rtc_timezone(void) {
    return kDefaultTimeZone;
}

int vexo_luaopen_os(lua_State *L) {
    vexo_newlib2(L, reg_os);
    return 1;
}

} // extern "C"
