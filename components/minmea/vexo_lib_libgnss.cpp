// The libgnss library: NMEA from a GNSS receiver on a UART (or from text),
// the latest fix, satellites and time in several number formats, fix changes
// as GNSS_STATE publications, the RTC set from RMC, raw output to a callback,
// and the CASIC AID-INI message.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "casicAgnssAidIni.h"
#include "rotable2.h"
#include "vexo_gnss.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_uart.h"

// Connects a GNSS receiver to Lua scripts: bytes arriving on a UART, or text passed in by a
// script, go to the parser, and the getters read what it left in libgnss_gnss. The UART hook and
// the raw-data hook run no Lua code themselves; they post messages whose handlers do that work
// later. That state block may still be null before bind, parse, debug or clear has initialised it,
// so the getters test for null. Some getters read parsed frames, while others parse a stored
// sentence again on request.
#define VEXO_LOG_TAG "gnss"
#include "vexo_log.h"

namespace {

int prvBoundUart = -1;

// Runs from the message bus and drains whichever UART is bound by then, not the one named in the
// message, so a message queued before a second bind reads the new port.
int l_gnss_callback(lua_State *, void *) {
    if (prvBoundUart >= 0) vexo_libgnss_uart_recv_cb(prvBoundUart);
    return 0;
}

// The UART's hook only posts: the draining happens in the message handler.
void l_libgnss_uart_recv_cb(int, uint32_t) {
    rtos_msg_t msg{l_gnss_callback, nullptr, prvBoundUart, 0};
    vexo_msgbus_put(&msg, 0);
}

// Hands one raw block to the Lua callback. The message owns a heap copy made by
// vexo_libgnss_on_rawdata, with its length in arg1, and the paths past the null test free it
// exactly once.
int vexo_libgnss_rawdata_cb(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (!msg || !msg->ptr) return 0;
    char *copy = static_cast<char *>(msg->ptr);
    // Tested again here because the script may have removed its callback after the block was
    // posted.
    if (gnss_raw_cb) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, gnss_raw_cb);
        if (lua_isfunction(L, -1)) {
            lua_pushlstring(L, copy, static_cast<size_t>(msg->arg1));
            vexo_heap_free(copy); // before the call: it may raise
            lua_call(L, 1, 0);
            return 0;
        }
        lua_pop(L, 1);
    }
    vexo_heap_free(copy);
    return 0;
}

// A coordinate or other number in a coordinate mode: 0 the number as sent
// (ddmm.mmmm), 1 integer degrees x 10^7, 2 (and others) decimal degrees; a
// zero value is the integer 0.
void push_gnss_value(lua_State *L, const minmea_float *f, int mode) {
    if (f->value == 0 || f->scale == 0) {
        lua_pushinteger(L, 0);
        return;
    }
    // With value 31501234 and scale 10000, mode 0 gives 3150.1234, the default gives 31 + 50.1234
    // / 60 = 31.83539 degrees, and mode 1 gives about 318353900, cut toward zero by the cast.
    switch (mode) {
    case 0:
        lua_pushnumber(L, static_cast<double>(f->value) / f->scale);
        break;
    case 1:
        lua_pushinteger(L, static_cast<lua_Integer>(minmea_tocoord_double(f) * 10000000.0));
        break;
    default:
        lua_pushnumber(L, minmea_tocoord_double(f));
        break;
    }
}

// Needs the target table on top of the stack: the pushed value moves it to index -2, where
// lua_setfield finds it and then pops the value. prvSetInt and prvSetChar work the same way.
void prvSetNumber(lua_State *L, const char *key, const minmea_float *f, int mode) {
    push_gnss_value(L, f, mode);
    lua_setfield(L, -2, key);
}

void prvSetInt(lua_State *L, const char *key, lua_Integer v) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
}

// year (full), month (from 1), day, hour, min and sec; a date that does not
// convert leaves the date fields 0.
void put_datetime(lua_State *L, const minmea_date *date, const minmea_time *time_) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (minmea_getdatetime(&tm, date, time_) == 0) {
        tm.tm_mon += 1;
    } else {
        tm.tm_year = tm.tm_mon = tm.tm_mday = 0;
        // The time is kept even without a usable date, for a receiver may know the time first;
        // negative parts, which minmea uses for a missing time, become 0.
        tm.tm_hour = time_->hours < 0 ? 0 : time_->hours;
        tm.tm_min = time_->minutes < 0 ? 0 : time_->minutes;
        tm.tm_sec = time_->seconds < 0 ? 0 : time_->seconds;
    }
    prvSetInt(L, "year", tm.tm_year);
    prvSetInt(L, "month", tm.tm_mon);
    prvSetInt(L, "day", tm.tm_mday);
    prvSetInt(L, "hour", tm.tm_hour);
    prvSetInt(L, "min", tm.tm_min);
    prvSetInt(L, "sec", tm.tm_sec);
}

// The state and the receive buffer are set up before the UART hook goes in, since the first
// message may come right after it. An id with no UART behind it leaves an earlier binding and hook
// as they were.
int l_libgnss_bind(lua_State *L) {
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    if (vexo_libgnss_init(1) != 0) return 0;
    // Allocated only while there is none, so a second bind reuses the block.
    if (!libgnss_recvbuff) libgnss_recvbuff = static_cast<char *>(vexo_heap_malloc(VEXO_GNSS_RECV_BUFF));
    if (vexo_uart_exist(id)) {
        prvBoundUart = id;
        vexo_uart_set_app_recv(id, l_libgnss_uart_recv_cb);
    }
    if (lua_isinteger(L, 2)) libgnss_route_uart_id = static_cast<int>(lua_tointeger(L, 2));
    return 0;
}

int l_libgnss_parse(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    if (!libgnss_gnss && vexo_libgnss_init(0) != 0) return 0;
    vexo_libgnss_parse_data(s, len);
    return 0;
}

// No state at all counts as no fix, so callers that get true may use libgnss_gnss without another
// null test.
bool prvFixed() {
    return libgnss_gnss && libgnss_gnss->frame_rmc.valid;
}

int l_libgnss_is_fix(lua_State *L) {
    lua_pushboolean(L, prvFixed());
    return 1;
}

// Returns latitude, longitude and speed in every case, three zeros without a fix. The coordinates
// are the bare values with their scale left out; unit selects the speed: 1 metres per second, 2
// kilometres per hour, 3 knots, otherwise whole metres per hour.
int l_libgnss_get_int_location(lua_State *L) {
    lua_Integer unit = luaL_optinteger(L, 1, 0);
    if (!prvFixed()) {
        lua_pushinteger(L, 0);
        lua_pushinteger(L, 0);
        lua_pushinteger(L, 0);
        return 3;
    }
    const minmea_sentence_rmc &r = libgnss_gnss->frame_rmc;
    lua_pushinteger(L, r.latitude.value);
    lua_pushinteger(L, r.longitude.value);
    const minmea_float &sp = r.speed;
    double knots = sp.scale ? static_cast<double>(sp.value) / sp.scale : 0.0;
    switch (unit) {
    case 1:
        lua_pushnumber(L, knots * 1852.0 / 3600.0);
        break;
    case 2:
        lua_pushnumber(L, knots * 1.852);
        break;
    case 3:
        lua_pushnumber(L, knots);
        break;
    default:
        // A knot is 1852 metres per hour: 10.5 knots, stored as 105 with scale 10, gives 105 *
        // 1852 / 10 = 19446. Multiplying first keeps the decimals of the speed in the result.
        lua_pushinteger(L, sp.scale ? static_cast<lua_Integer>(sp.value) * 1852 / sp.scale : 0);
        break;
    }
    return 3;
}

// Without state the table comes back empty; without a fix it holds zeros for position and motion,
// yet still the date and time of the last RMC.
int l_libgnss_get_rmc(lua_State *L) {
    int mode = static_cast<int>(luaL_optinteger(L, 1, 0));
    lua_createtable(L, 0, 12);
    if (!libgnss_gnss) return 1;
    const minmea_sentence_rmc &r = libgnss_gnss->frame_rmc;
    const minmea_float zero{0, 0};
    bool fixed = r.valid;
    lua_pushboolean(L, fixed);
    lua_setfield(L, -2, "valid");
    prvSetNumber(L, "lat", fixed ? &r.latitude : &zero, mode);
    prvSetNumber(L, "lng", fixed ? &r.longitude : &zero, mode);
    prvSetNumber(L, "speed", fixed ? &r.speed : &zero, 0);
    prvSetNumber(L, "course", fixed ? &r.course : &zero, 0);
    prvSetNumber(L, "variation", fixed ? &r.variation : &zero, 0);
    put_datetime(L, &r.date, &r.time);
    return 1;
}

// Appends one constellation's satellites to the list on top of the stack. n runs on across calls,
// so a second constellation continues the numbering instead of overwriting the first.
void add_gsv(lua_State *L, const minmea_sentence_gsv *set, int tp, int *n) {
    if (set[0].total_sats <= 0) return;
    for (int m = 0; m < VEXO_GNSS_GSV_SETS; m++) {
        for (const minmea_sat_info &s : set[m].sats) {
            if (s.nr == 0) continue;
            lua_createtable(L, 0, 5);
            prvSetInt(L, "nr", s.nr);
            prvSetInt(L, "snr", s.snr);
            prvSetInt(L, "elevation", s.elevation);
            prvSetInt(L, "azimuth", s.azimuth);
            prvSetInt(L, "tp", tp);
            lua_rawseti(L, -2, ++*n);
        }
    }
}

int l_libgnss_get_gsv(lua_State *L) {
    lua_createtable(L, 0, 2);
    if (!libgnss_gnss) return 1;
    lua_createtable(L, 12, 0);
    int n = 0;
    add_gsv(L, libgnss_gnss->frame_gsv_gp, 0, &n);
    add_gsv(L, libgnss_gnss->frame_gsv_gb, 1, &n);
    lua_setfield(L, -2, "sats");
    prvSetInt(L, "total_sats", n);
    return 1;
}

int l_libgnss_get_gsa(lua_State *L) {
    if (!libgnss_gnss) return 0;
    const minmea_sentence_gsa *g = libgnss_gnss->frame_gsa;
    lua_createtable(L, 0, 5);
    prvSetInt(L, "fix_type", g[0].fix_type);
    prvSetNumber(L, "pdop", &g[0].pdop, 0);
    prvSetNumber(L, "hdop", &g[0].hdop, 0);
    prvSetNumber(L, "vdop", &g[0].vdop, 0);
    lua_createtable(L, 12, 0);
    int n = 0;
    // Slots are walked across the records, so lists {5, 7} and {21} come out as 5, 21, 7; zero
    // slots are skipped and n keeps the Lua indices without gaps.
    for (int pos = 0; pos < 12; pos++)
        for (int rec = 0; rec < 3; rec++)
            if (g[rec].sats[pos]) {
                lua_pushinteger(L, g[rec].sats[pos]);
                lua_rawseti(L, -2, ++n);
            }
    lua_setfield(L, -2, "sats");
    return 1;
}

int l_libgnss_get_vtg(lua_State *L) {
    if (!libgnss_gnss) return 0;
    if (luaL_optinteger(L, 1, 0) == 3) {
        lua_pushstring(L, libgnss_gnss->vtg);
        return 1;
    }
    minmea_sentence_vtg v;
    // A failed parse may leave v partly filled, so it is zeroed and the fields read as integer 0.
    if (!minmea_parse_vtg(&v, libgnss_gnss->vtg)) memset(&v, 0, sizeof v);
    lua_createtable(L, 0, 4);
    prvSetNumber(L, "true_track_degrees", &v.true_track_degrees, 0);
    prvSetNumber(L, "magnetic_track_degrees", &v.magnetic_track_degrees, 0);
    prvSetNumber(L, "speed_knots", &v.speed_knots, 0);
    prvSetNumber(L, "speed_kph", &v.speed_kph, 0);
    return 1;
}

int l_libgnss_get_gga(lua_State *L) {
    if (!libgnss_gnss) return 0;
    int mode = static_cast<int>(luaL_optinteger(L, 1, 0));
    if (mode == 3) {
        lua_pushstring(L, libgnss_gnss->gga);
        return 1;
    }
    minmea_sentence_gga g;
    if (!minmea_parse_gga(&g, libgnss_gnss->gga)) memset(&g, 0, sizeof g);
    lua_createtable(L, 0, 8);
    prvSetNumber(L, "altitude", &g.altitude, 0);
    prvSetNumber(L, "latitude", &g.latitude, mode);
    prvSetNumber(L, "longitude", &g.longitude, mode);
    prvSetInt(L, "fix_quality", g.fix_quality);
    prvSetInt(L, "satellites_tracked", g.satellites_tracked);
    prvSetNumber(L, "hdop", &g.hdop, 0);
    prvSetNumber(L, "height", &g.height, 0);
    prvSetNumber(L, "dgps_age", &g.dgps_age, 0);
    return 1;
}

void prvSetChar(lua_State *L, const char *key, char c) {
    lua_pushlstring(L, &c, c ? 1 : 0);
    lua_setfield(L, -2, key);
}

int l_libgnss_get_gll(lua_State *L) {
    if (!libgnss_gnss) return 0;
    int mode = static_cast<int>(luaL_optinteger(L, 1, 0));
    if (mode == 3) {
        lua_pushstring(L, libgnss_gnss->gll);
        return 1;
    }
    minmea_sentence_gll g;
    if (!minmea_parse_gll(&g, libgnss_gnss->gll)) memset(&g, 0, sizeof g);
    lua_createtable(L, 0, 8);
    prvSetNumber(L, "latitude", &g.latitude, mode);
    prvSetNumber(L, "longitude", &g.longitude, mode);
    prvSetChar(L, "mode", g.mode);
    prvSetChar(L, "status", g.status);
    prvSetInt(L, "hour", g.time.hours);
    prvSetInt(L, "min", g.time.minutes);
    prvSetInt(L, "sec", g.time.seconds);
    prvSetInt(L, "us", g.time.microseconds);
    return 1;
}

int l_libgnss_get_zda(lua_State *L) {
    lua_createtable(L, 0, 8);
    if (!libgnss_gnss) return 1;
    minmea_sentence_zda z;
    if (!minmea_parse_zda(&z, libgnss_gnss->zda)) memset(&z, 0, sizeof z);
    prvSetInt(L, "hour_offset", z.hour_offset);
    prvSetInt(L, "minute_offset", z.minute_offset);
    prvSetInt(L, "year", z.date.year);
    prvSetInt(L, "month", z.date.month);
    prvSetInt(L, "day", z.date.day);
    prvSetInt(L, "hour", z.time.hours);
    prvSetInt(L, "min", z.time.minutes);
    prvSetInt(L, "sec", z.time.seconds);
    return 1;
}

int l_libgnss_get_txt(lua_State *L) {
    if (!libgnss_gnss) {
        lua_pushliteral(L, "");
        return 1;
    }
    // The scan stops one short of the buffer's size, so text without a terminator cannot run past
    // it.
    lua_pushlstring(L, libgnss_gnss->txt.txt,
                    strnlen(libgnss_gnss->txt.txt, sizeof libgnss_gnss->txt.txt - 1));
    return 1;
}

// Formats the last RMC without asking for a fix, with an all-zero record standing in when there is
// no state. Modes other than 0 and 1 give an empty string.
int l_libgnss_locStr(lua_State *L) {
    lua_Integer mode = luaL_optinteger(L, 1, 0);
    minmea_sentence_rmc empty;
    memset(&empty, 0, sizeof empty);
    const minmea_sentence_rmc &r = libgnss_gnss ? libgnss_gnss->frame_rmc : empty;
    char buf[64];
    if (mode == 0) {
        // Still ddmm.mmmm, with the sign turned into a hemisphere letter: -3150.123 is written as
        // 3150.123,S.
        double lat = r.latitude.scale ? static_cast<double>(r.latitude.value) / r.latitude.scale : 0.0;
        double lng = r.longitude.scale ? static_cast<double>(r.longitude.value) / r.longitude.scale : 0.0;
        snprintf(buf, sizeof buf, "%.7g,%c,%.7g,%c,1.0", lat < 0 ? -lat : lat, lat > 0 ? 'N' : 'S',
                 lng < 0 ? -lng : lng, lng > 0 ? 'E' : 'W');
    } else if (mode == 1) {
        snprintf(buf, sizeof buf, "%d,%d", static_cast<int>(r.latitude.value),
                 static_cast<int>(r.longitude.value));
    } else {
        buf[0] = 0;
    }
    lua_pushstring(L, buf);
    return 1;
}

int l_libgnss_rtc_auto(lua_State *L) {
    if (!libgnss_gnss) return 0;
    // Takes a real true only: lua_toboolean alone would count any number, even 0, as true.
    libgnss_gnss->rtc_auto = lua_isboolean(L, 1) && lua_toboolean(L, 1);
    vexo_log_log(VEXO_LOG_INFO, VEXO_LOG_TAG, "GNSS->RTC Auto-Set now is %s",
                 libgnss_gnss->rtc_auto ? "ON" : "OFF");
    return 0;
}

int l_libgnss_on(lua_State *L) {
    const char *event = luaL_checkstring(L, 1);
    if (strcmp(event, "raw") != 0) return 0;
    // The old reference is released first, or the replaced function would stay in the registry for
    // good.
    if (gnss_raw_cb) luaL_unref(L, LUA_REGISTRYINDEX, gnss_raw_cb);
    gnss_raw_cb = 0;
    if (lua_isfunction(L, 2)) {
        lua_pushvalue(L, 2);
        gnss_raw_cb = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

int l_libgnss_debug(lua_State *L) {
    if (!libgnss_gnss && vexo_libgnss_init(0) != 0) return 0;
    gnss_debug = lua_isboolean(L, 1) && lua_toboolean(L, 1);
    vexo_log_log(VEXO_LOG_INFO, VEXO_LOG_TAG, gnss_debug ? "Debug ON" : "Debug OFF");
    return 0;
}

int l_libgnss_clear(lua_State *) {
    vexo_libgnss_init(1);
    return 0;
}

// An integral field of a table, 0 when missing or not integral.
int prvField(lua_State *L, int t, const char *key) {
    lua_getfield(L, t, key);
    int isnum = 0;
    lua_Integer v = lua_tointegerx(L, -1, &isnum);
    lua_pop(L, 1);
    return isnum && v >= INT32_MIN && v <= INT32_MAX ? static_cast<int>(v) : 0;
}

// A coordinate given as a number or as decimal text (full precision).
double prvCoord(lua_State *L, int t, const char *key) {
    lua_getfield(L, t, key);
    double v = 0;
    if (lua_type(L, -1) == LUA_TSTRING)
        v = strtod(lua_tostring(L, -1), nullptr);
    else if (lua_type(L, -1) == LUA_TNUMBER)
        v = lua_tonumber(L, -1);
    // Popped last, because the text that strtod reads is only guaranteed while its string is on
    // the stack.
    lua_pop(L, 1);
    return v;
}

bool prvCoordValid(double v) {
    // A missing coordinate reads as 0 and fails here, as does a position right at zero, while one
    // such as 31.5 passes.
    return v > 0.001 || v < -0.01;
}

// Builds the aiding message from an optional time table and an optional position table. Both
// records start zeroed, so an absent table leaves its valid flag at 0, and a message of the same
// length is produced anyway.
int l_libgnss_casic_aid(lua_State *L) {
    DATETIME_STR dt;
    POS_LLA_STR lla;
    memset(&dt, 0, sizeof dt);
    memset(&lla, 0, sizeof lla);
    if (lua_istable(L, 1)) {
        dt.year = prvField(L, 1, "year");
        lua_getfield(L, 1, "mon");
        bool has_mon = !lua_isnil(L, -1);
        lua_pop(L, 1);
        dt.month = prvField(L, 1, has_mon ? "mon" : "month");
        dt.day = prvField(L, 1, "day");
        dt.hour = prvField(L, 1, "hour");
        dt.minute = prvField(L, 1, "min");
        dt.second = prvField(L, 1, "sec");
        // Years up to 2022 are marked invalid and 2023 passes; a missing year reads as 0 and so
        // fails too.
        dt.valid = dt.year > 2022;
    }
    if (lua_istable(L, 2)) {
        lla.lat = prvCoord(L, 2, "lat");
        lla.lon = prvCoord(L, 2, "lng");
        lua_getfield(L, 2, "alt");
        lla.alt = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
        lua_pop(L, 1);
        lla.valid = prvCoordValid(lla.lat) && prvCoordValid(lla.lon);
    }
    uint8_t out[CASIC_AID_INI_LEN];
    casicAgnssAidIni(&dt, &lla, out);
    lua_pushlstring(L, reinterpret_cast<char *>(out), sizeof out);
    return 1;
}

const rotable_Reg_t reg_libgnss[] = {
    {"bind", ROREG_FUNC(l_libgnss_bind)},
    {"parse", ROREG_FUNC(l_libgnss_parse)},
    {"isFix", ROREG_FUNC(l_libgnss_is_fix)},
    {"getIntLocation", ROREG_FUNC(l_libgnss_get_int_location)},
    {"getRmc", ROREG_FUNC(l_libgnss_get_rmc)},
    {"getGsv", ROREG_FUNC(l_libgnss_get_gsv)},
    {"getGsa", ROREG_FUNC(l_libgnss_get_gsa)},
    {"getVtg", ROREG_FUNC(l_libgnss_get_vtg)},
    {"getGga", ROREG_FUNC(l_libgnss_get_gga)},
    {"getGll", ROREG_FUNC(l_libgnss_get_gll)},
    {"getZda", ROREG_FUNC(l_libgnss_get_zda)},
    {"getTxt", ROREG_FUNC(l_libgnss_get_txt)},
    {"locStr", ROREG_FUNC(l_libgnss_locStr)},
    {"rtcAuto", ROREG_FUNC(l_libgnss_rtc_auto)},
    {"on", ROREG_FUNC(l_libgnss_on)},
    {"debug", ROREG_FUNC(l_libgnss_debug)},
    {"clear", ROREG_FUNC(l_libgnss_clear)},
    {"casic_aid", ROREG_FUNC(l_libgnss_casic_aid)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

// Copies the bytes because the handler runs later, when the caller's buffer may hold other data. A
// posted message takes the copy over; if posting fails it is freed here.
void vexo_libgnss_on_rawdata(const char *data, size_t len) {
    if (!gnss_raw_cb || !len) return;
    char *copy = static_cast<char *>(vexo_heap_malloc(len));
    if (!copy) return;
    memcpy(copy, data, len);
    rtos_msg_t msg{vexo_libgnss_rawdata_cb, copy, static_cast<int>(len), 0};
    if (vexo_msgbus_put(&msg, 0) != 0) vexo_heap_free(copy);
}

int luaopen_libgnss(lua_State *L) {
    vexo_newlib2(L, reg_libgnss);
    return 1;
}

} // extern "C"
