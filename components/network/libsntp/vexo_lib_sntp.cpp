// socket.sntp and socket.ntptm, and the handler that ends a query in the
// script task and publishes NTP_UPDATE or NTP_ERROR.
#include <string.h>

#include "vexo_log.h"
#include "vexo_mcu.h"
#include "vexo_msgbus.h"
#include "vexo_sntp.h"

// Scripts start a query with l_sntp_get, which stores the given server names, calls ntp_get and
// returns without waiting for an answer. Time-outs and outcomes come back as messages that
// l_sntp_event_handle takes in the script task: it has the next server asked, or releases the
// query and publishes how it ended. l_sntp_tm computes the present time from the uptime and the
// offset kept in g_sntp_ctx.
#define VEXO_LOG_TAG "sntp"

namespace {

void prv_set_server(int slot, const char *text, size_t len) {
    // A name that is too long leaves the slot as it was. 30 bytes and the terminator fit the
    // 32-byte slot, and an empty name makes vexo_sntp_connect skip the slot.
    if (len > SNTP_SERVER_LEN_MAX) {
        VLOGE("server_addr too long %s", text);
        return;
    }
    memcpy(sntp_servers[slot], text, len);
    sntp_servers[slot][len] = 0;
}

void prv_publish(lua_State *L, const char *topic) {
    if (lua_getglobal(L, "sys_pub") != LUA_TFUNCTION) {
        lua_pop(L, 1);
        return;
    }
    lua_pushstring(L, topic);
    lua_call(L, 1, 0);
}

} // namespace

extern "C" {

int l_sntp_event_handle(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    int code = msg->arg1;
    auto attempt = static_cast<uint32_t>(msg->arg2);
    sntp_lock();
    sntp_ctx_t &c = g_sntp_ctx;
    if (code == 3) {
        // A time-out of the server still being asked: the next one.
        if (c.is_running && attempt == c.attempt) {
            c.timer_running = 0;
            VLOGW("timeout send ntp_error");
            vexo_ntp_on_result(2);
        }
        sntp_unlock();
        return 0;
    }
    bool start_failed = code == 4;
    // A failed start (code 4) has no query left to match or release, so it passes this check and
    // skips the cleanup.
    if (!start_failed && (!c.is_running || attempt != c.attempt)) {
        sntp_unlock();
        return 0;
    }
    if (!start_failed) ntp_cleanup();
    sntp_unlock();
    // Published after the unlock, because Lua code may run long or raise an error, which would
    // leave the lock held.
    prv_publish(L, code == 1 ? "NTP_UPDATE" : "NTP_ERROR");
    return 0;
}

int l_sntp_get(lua_State *L) {
    if (lua_type(L, 1) == LUA_TSTRING) {
        size_t len = 0;
        const char *s = lua_tolstring(L, 1, &len);
        prv_set_server(0, s, len);
    } else if (lua_istable(L, 1)) {
        for (int i = 0; i < SNTP_SERVER_COUNT; i++) {
            if (lua_rawgeti(L, 1, i + 1) == LUA_TSTRING) {
                size_t len = 0;
                const char *s = lua_tolstring(L, -1, &len);
                prv_set_server(i, s, len);
            }
            lua_pop(L, 1);
        }
    }
    if (g_sntp_ctx.is_running) {
        VLOGI("sntp is running");
        return 0;
    }
    int adapter = static_cast<int>(luaL_optinteger(L, 2, -1));
    if (ntp_get(adapter) != 0) {
        rtos_msg_t msg = {l_sntp_event_handle, nullptr, 4, 0};
        vexo_msgbus_put(&msg, 0);
    }
    return 0;
}

int l_sntp_tm(lua_State *L) {
    sntp_ctx_t &c = g_sntp_ctx;
    uint64_t up = vexo_mcu_tick64_ms();
    lua_createtable(L, 0, 9);
    lua_pushinteger(L, c.network_delay_ms);
    lua_setfield(L, -2, "ndeley");
    lua_pushinteger(L, static_cast<uint32_t>(c.sysboot_diff_sec));
    lua_setfield(L, -2, "ssec");
    lua_pushinteger(L, c.sysboot_diff_ms);
    lua_setfield(L, -2, "sms");
    // With uptime 12345 ms and an offset of 1700000000 s and 700 ms this gives 1700000013045, so
    // tsec is 1700000013 and tms 45: the milliseconds carry into the seconds.
    uint64_t t =
        (up / 1000 + c.sysboot_diff_sec) * 1000 + up % 1000 + static_cast<uint64_t>(c.sysboot_diff_ms);
    lua_pushinteger(L, static_cast<lua_Integer>(t / 1000));
    lua_setfield(L, -2, "tsec");
    lua_pushinteger(L, static_cast<lua_Integer>(t % 1000));
    lua_setfield(L, -2, "tms");
    lua_pushinteger(L, static_cast<lua_Integer>(up / 1000));
    lua_setfield(L, -2, "lsec");
    lua_pushinteger(L, static_cast<lua_Integer>(up % 1000));
    lua_setfield(L, -2, "lms");
    if (c.sysboot_diff_sec) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "vaild");
    }
    return 1;
}

} // extern "C"
