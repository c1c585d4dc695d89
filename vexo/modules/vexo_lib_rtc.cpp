// The rtc library: the calendar clock in UTC. Local time is the caller's
// business (os.date adds the zone).
#include "rotable2.h"
#include "vexo_log.h"
#include "vexo_rtc.h"

#define VEXO_LOG_TAG "rtc"

namespace {

// Fills tm from the table at idx; false (after logging) when a field or the
// table is missing. Fields are read in this order and the first gap is named.
bool prvReadTime(lua_State *L, int idx, struct tm *tm) {
    if (!lua_istable(L, idx)) {
        VLOGW("rtc time need table");
        return false;
    }
    static const char *const kFields[] = {"year", "mon", "day", "hour", "min", "sec"};
    lua_Integer v[6];
    for (int i = 0; i < 6; i++) {
        lua_getfield(L, idx, kFields[i]);
        if (!lua_isnumber(L, -1)) {
            lua_pop(L, 1);
            VLOGW("rtc time miss %s", kFields[i]);
            return false;
        }
        v[i] = lua_tointeger(L, -1);
        lua_pop(L, 1);
    }
    *tm = {};
    tm->tm_year = static_cast<int>(v[0] - Base_year);
    tm->tm_mon = static_cast<int>(v[1] - 1);
    tm->tm_mday = static_cast<int>(v[2]);
    tm->tm_hour = static_cast<int>(v[3]);
    tm->tm_min = static_cast<int>(v[4]);
    tm->tm_sec = static_cast<int>(v[5]);
    return true;
}

// rtc.set(table | seconds): true, or nothing when the time is incomplete.
int l_rtc_set(lua_State *L) {
    if (lua_isinteger(L, 1)) {
        vexo_rtc_set_tamp32(static_cast<uint32_t>(lua_tointeger(L, 1)));
        lua_pushboolean(L, 1);
        return 1;
    }
    struct tm tm;
    if (!prvReadTime(L, 1, &tm)) return 0;
    vexo_rtc_set(&tm);
    lua_pushboolean(L, 1);
    return 1;
}

// rtc.get(): {year, mon, day, hour, min, sec} in UTC.
int l_rtc_get(lua_State *L) {
    struct tm tm = {};
    vexo_rtc_get(&tm);
    lua_createtable(L, 0, 6);
    lua_pushinteger(L, tm.tm_year + Base_year);
    lua_setfield(L, -2, "year");
    lua_pushinteger(L, tm.tm_mon + 1);
    lua_setfield(L, -2, "mon");
    lua_pushinteger(L, tm.tm_mday);
    lua_setfield(L, -2, "day");
    lua_pushinteger(L, tm.tm_hour);
    lua_setfield(L, -2, "hour");
    lua_pushinteger(L, tm.tm_min);
    lua_setfield(L, -2, "min");
    lua_pushinteger(L, tm.tm_sec);
    lua_setfield(L, -2, "sec");
    return 1;
}

// rtc.timerStart(id, table): false here, after the same checks as rtc.set.
int l_rtc_timer_start(lua_State *L) {
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    struct tm tm;
    if (!prvReadTime(L, 2, &tm)) return 0;
    lua_pushboolean(L, vexo_rtc_timer_start(id, &tm) == 0);
    return 1;
}

int l_rtc_timer_stop(lua_State *L) {
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    lua_pushboolean(L, vexo_rtc_timer_stop(id) == 0);
    return 1;
}

int l_rtc_set_base_year(lua_State *L) {
    Base_year = static_cast<int>(luaL_checkinteger(L, 1));
    return 0;
}

// rtc.timezone([tz]): the zone is fixed on this board; the argument is ignored.
int l_rtc_timezone(lua_State *L) {
    lua_pushinteger(L, vexo_rtc_timezone());
    return 1;
}

const rotable_Reg_t reg_rtc[] = {
    {"set", ROREG_FUNC(l_rtc_set)},
    {"get", ROREG_FUNC(l_rtc_get)},
    {"timerStart", ROREG_FUNC(l_rtc_timer_start)},
    {"timerStop", ROREG_FUNC(l_rtc_timer_stop)},
    {"setBaseYear", ROREG_FUNC(l_rtc_set_base_year)},
    {"timezone", ROREG_FUNC(l_rtc_timezone)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_rtc(lua_State *L) {
    vexo_newlib2(L, reg_rtc);
    return 1;
}
