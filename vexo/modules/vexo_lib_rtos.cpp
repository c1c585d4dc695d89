// The rtos library: the script task's message loop (receive, with the idle
// collection of the script heap), script timers, memory figures, firmware
// identity and the script-set module search paths.
#include <stdio.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_lib_rtos.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_msgbus_log.h"
#include "vexo_rtos.h"
#include "vexo_timer.h"

#ifndef VEXO_FIRMWARE_VERSION
#define VEXO_FIRMWARE_VERSION "V1020"
#endif
#ifndef VEXO_BSP_NAME
#define VEXO_BSP_NAME "ZK8810"
#endif
#ifndef VEXO_BUILD_DATE
#define VEXO_BUILD_DATE "Apr 29 2024"
#endif

namespace {

constexpr lua_Integer kInfTimeout = -1;
constexpr lua_Integer kMsgTimer = 1;

// Idle collection of the script heap by rtos.receive.
struct {
    uint16_t autogc_config = 100; // idle calls between checks of the mid mark; 0 off
    uint8_t autogc_mid_water = 80;
    uint8_t autogc_high_water = 90;
    uint16_t autogc_counter = 0;
} gc_state;

char custom_paths[VEXO_CUSTOM_PATH_COUNT][VEXO_CUSTOM_PATH_MAX + 1];

// Arguments of the board's 32-bit world: the low 32 bits, as the chip would.
uint32_t prvCheckU32(lua_State *L, int arg) {
    return static_cast<uint32_t>(luaL_checkinteger(L, arg));
}

void prvFullCollect(lua_State *L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
}

// Before blocking: keep the script heap low while nothing else is to be done.
void prvIdleCollect(lua_State *L) {
    if (!vexo_msgbus_is_empty() || gc_state.autogc_config == 0) {
        gc_state.autogc_counter = 0;
        return;
    }
    size_t total = 0, used = 0, max_used = 0;
    vexo_meminfo_luavm(&total, &used, &max_used);
    auto used100 = static_cast<uint32_t>(used) * 100u;
    if (used100 >= static_cast<uint32_t>(total) * gc_state.autogc_high_water) {
        prvFullCollect(L);
    } else if (gc_state.autogc_counter < gc_state.autogc_config) {
        gc_state.autogc_counter++;
    } else {
        gc_state.autogc_counter = 0;
        if (used100 >= static_cast<uint32_t>(total) * gc_state.autogc_mid_water) prvFullCollect(L);
    }
}

// rtos.timer_start(id, timeout_ms, repeat = 0) -> 1 started, 0 not
int l_rtos_timer_start(lua_State *L) {
    uint32_t id = prvCheckU32(L, 1);
    uint32_t timeout = prvCheckU32(L, 2);
    auto repeat = static_cast<int>(static_cast<int32_t>(luaL_optinteger(L, 3, 0)));
    if (timeout == 0) {
        lua_pushinteger(L, 0);
        return 1;
    }
    auto *timer = static_cast<vexo_timer_t *>(vexo_heap_zalloc(sizeof(vexo_timer_t)));
    if (!timer) {
        lua_pushinteger(L, 0);
        return 1;
    }
    timer->id = id;
    timer->timeout = timeout;
    timer->type = VEXO_TIMER_TYPE_MS;
    timer->repeat = repeat;
    timer->func = l_timer_handler;
    if (vexo_timer_start(timer) != 0) {
        vexo_log_log(MSGBUS_LOG_DEBUG, "rtos", "start timer fail, free timer %p", static_cast<void *>(timer));
        vexo_heap_free(timer);
        lua_pushinteger(L, 0);
        return 1;
    }
    lua_pushinteger(L, 1);
    return 1;
}

// rtos.timer_stop(id)
int l_rtos_timer_stop(lua_State *L) {
    if (!lua_isinteger(L, 1)) return 0;
    vexo_timer_t *timer = vexo_timer_get(static_cast<uint32_t>(lua_tointeger(L, 1)));
    if (timer) {
        vexo_timer_stop(timer);
        vexo_heap_free(timer);
    }
    return 0;
}

// rtos.receive(timeout_ms) -> the handler's results, or -1 on time-out
int l_rtos_receive(lua_State *L) {
    uint32_t timeout = prvCheckU32(L, 1);
    prvIdleCollect(L);
    rtos_msg_t msg{};
    if (vexo_msgbus_get(&msg, timeout) != 0) {
        lua_pushinteger(L, -1);
        return 1;
    }
    lua_pushlightuserdata(L, &msg); // valid while the handler runs: it is called, not deferred
    return msg.handler ? msg.handler(L, msg.ptr) : 0;
}

// rtos.reboot(code = 0): does not return.
int l_rtos_reboot(lua_State *L) {
    (void)luaL_optinteger(L, 1, 0);
    vexo_os_reboot();
}

// rtos.standy(timeout): this board has no standby mode.
int l_rtos_standy(lua_State *L) {
    (void)luaL_checkinteger(L, 1);
    return 0;
}

int l_rtos_build_date(lua_State *L) {
    lua_pushstring(L, VEXO_BUILD_DATE);
    return 1;
}

int l_rtos_bsp(lua_State *L) {
    lua_pushstring(L, VEXO_BSP_NAME);
    return 1;
}

int l_rtos_version(lua_State *L) {
    lua_pushstring(L, VEXO_FIRMWARE_VERSION);
    return 1;
}

// rtos.meminfo(type = "lua") -> total, used, highest used
int l_rtos_meminfo(lua_State *L) {
    const char *type = luaL_optstring(L, 1, "lua");
    size_t total = 0, used = 0, max_used = 0;
    if (strcmp(type, "sys") == 0)
        vexo_meminfo_sys(&total, &used, &max_used);
    else if (strcmp(type, "psram") == 0)
        vexo_meminfo_opt_sys(VEXO_HEAP_PSRAM, &total, &used, &max_used);
    else
        vexo_meminfo_luavm(&total, &used, &max_used);
    lua_pushinteger(L, static_cast<lua_Integer>(total));
    lua_pushinteger(L, static_cast<lua_Integer>(used));
    lua_pushinteger(L, static_cast<lua_Integer>(max_used));
    return 3;
}

int l_rtos_firmware(lua_State *L) {
    lua_pushfstring(L, "Vexora-SoC_%s_%s", VEXO_FIRMWARE_VERSION, VEXO_BSP_NAME);
    return 1;
}

// rtos.setPaths(p1, p2, p3, p4): a string sets that path, anything else clears it.
int l_rtos_set_paths(lua_State *L) {
    for (int i = 0; i < VEXO_CUSTOM_PATH_COUNT; i++) {
        char *slot = custom_paths[i];
        memset(slot, 0, VEXO_CUSTOM_PATH_MAX + 1);
        if (lua_type(L, i + 1) != LUA_TSTRING) continue;
        size_t len = 0;
        const char *path = lua_tolstring(L, i + 1, &len);
        memcpy(slot, path, len < VEXO_CUSTOM_PATH_MAX ? len : VEXO_CUSTOM_PATH_MAX);
    }
    return 0;
}

int l_rtos_nop(lua_State *) {
    return 0;
}

// rtos.autoCollectMem(period = 100, mid = 80, high = 90): out-of-range values
// change nothing.
int l_rtos_auto_collect_mem(lua_State *L) {
    auto period = static_cast<uint32_t>(luaL_optinteger(L, 1, 100));
    lua_Integer mid = luaL_optinteger(L, 2, 80);
    lua_Integer high = luaL_optinteger(L, 3, 90);
    if (period > 60000u || mid < 50 || mid > 95 || high < 50 || high > 95 || mid >= high) return 0;
    vexo_log_log(MSGBUS_LOG_DEBUG, "rtos", "mem collect param %u,%u,%u -> %u,%u,%u",
                 static_cast<unsigned>(gc_state.autogc_config),
                 static_cast<unsigned>(gc_state.autogc_mid_water),
                 static_cast<unsigned>(gc_state.autogc_high_water), static_cast<unsigned>(period),
                 static_cast<unsigned>(mid), static_cast<unsigned>(high));
    gc_state.autogc_config = static_cast<uint16_t>(period);
    gc_state.autogc_mid_water = static_cast<uint8_t>(mid);
    gc_state.autogc_high_water = static_cast<uint8_t>(high);
    return 0;
}

const rotable_Reg_t reg_rtos[] = {
    {"timer_start", ROREG_FUNC(l_rtos_timer_start)},
    {"timer_stop", ROREG_FUNC(l_rtos_timer_stop)},
    {"receive", ROREG_FUNC(l_rtos_receive)},
    {"reboot", ROREG_FUNC(l_rtos_reboot)},
    {"standy", ROREG_FUNC(l_rtos_standy)},
    {"buildDate", ROREG_FUNC(l_rtos_build_date)},
    {"bsp", ROREG_FUNC(l_rtos_bsp)},
    {"version", ROREG_FUNC(l_rtos_version)},
    {"meminfo", ROREG_FUNC(l_rtos_meminfo)},
    {"firmware", ROREG_FUNC(l_rtos_firmware)},
    {"setPaths", ROREG_FUNC(l_rtos_set_paths)},
    {"nop", ROREG_FUNC(l_rtos_nop)},
    {"autoCollectMem", ROREG_FUNC(l_rtos_auto_collect_mem)},
    {"INF_TIMEOUT", ROREG_INT(kInfTimeout)},
    {"MSG_TIMER", ROREG_INT(kMsgTimer)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

int luaopen_rtos(lua_State *L) {
    vexo_newlib2(L, reg_rtos);
    return 1;
}

const char *vexo_custom_path_get(size_t index) {
    if (index >= VEXO_CUSTOM_PATH_COUNT || custom_paths[index][0] == '\0') return nullptr;
    return custom_paths[index];
}

int vexo_custom_path_expand(size_t index, const char *name, char *out, size_t out_len) {
    const char *path = vexo_custom_path_get(index);
    if (!path || !name || !out || out_len == 0) return -1;
    // Not a printf format: a script-set "%n" or a second "%s" must not reach one.
    const char *hole = strstr(path, "%s");
    size_t head = hole ? static_cast<size_t>(hole - path) : strlen(path);
    size_t name_len = hole ? strlen(name) : 0;
    const char *tail = hole ? hole + 2 : path + head;
    size_t len = head + name_len + strlen(tail);
    if (len + 1 > out_len) return -1;
    memcpy(out, path, head);
    memcpy(out + head, name, name_len);
    memcpy(out + head + name_len, tail, strlen(tail) + 1);
    return static_cast<int>(len);
}

} // extern "C"
