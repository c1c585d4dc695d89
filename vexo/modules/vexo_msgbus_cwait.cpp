// Completion helpers: a library function hands the script a wait object from
// sys_cw and later completes it by publishing its topic through sys_pub.
#include <string.h>

#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_msgbus_log.h"

namespace {

// Wait identifiers; 0 means "none", so the first one handed out is 1.
uint64_t c_wait_id;

void prvPushTopic(lua_State *L, uint64_t id) {
    char topic[VEXO_CWAIT_TOPIC_LEN];
    vexo_cwait_topic(id, topic);
    lua_pushlstring(L, topic, sizeof(topic));
}

// Pushes the global name and reports whether it is a function; pops it if not.
bool prvGetFunction(lua_State *L, const char *name) {
    if (lua_getglobal(L, name) == LUA_TFUNCTION) return true;
    lua_pop(L, 1);
    return false;
}

} // namespace

extern "C" {

void vexo_cwait_topic(uint64_t id, char topic[VEXO_CWAIT_TOPIC_LEN]) {
    topic[0] = 0x01;
    for (int i = 0; i < 8; i++)
        topic[1 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
}

uint64_t vexo_pushcwait(lua_State *L) {
    if (!prvGetFunction(L, "sys_cw")) {
        vexo_log_log(MSGBUS_LOG_ERROR, "main", "sys lib not found!");
        return 0;
    }
    uint64_t id = ++c_wait_id;
    prvPushTopic(L, id);
    lua_call(L, 1, 1);
    return id;
}

int vexo_pushcwait_error(lua_State *L, int arg_num) {
    if (!prvGetFunction(L, "sys_cw")) {
        vexo_log_log(MSGBUS_LOG_ERROR, "main", "sys lib not found!");
        return 0;
    }
    lua_pushnil(L);
    lua_rotate(L, -(arg_num + 2), 2); // sys_cw, nil, r1 ... rN
    lua_call(L, arg_num + 1, 1);
    return 1;
}

int vexo_cbcwait(lua_State *L, uint64_t id, int arg_num) {
    if (!prvGetFunction(L, "sys_pub")) return 0;
    prvPushTopic(L, id);
    lua_rotate(L, -(arg_num + 2), 2); // sys_pub, topic, r1 ... rN
    lua_call(L, arg_num + 1, 0);
    return 1;
}

int vexo_cbcwait_cb(lua_State *L, void *ptr) {
    uint64_t id = 0;
    memcpy(&id, ptr, sizeof(id));
    vexo_heap_free(ptr); // before the call: sys_pub may raise
    if (prvGetFunction(L, "sys_pub")) {
        prvPushTopic(L, id);
        lua_call(L, 1, 0);
    }
    return 0;
}

void vexo_cbcwait_noarg(uint64_t id) {
    if (id == 0) return;
    auto *copy = static_cast<uint64_t *>(vexo_heap_malloc(sizeof(uint64_t)));
    if (!copy) return;
    *copy = id;
    rtos_msg_t msg{vexo_cbcwait_cb, copy, 0, 0};
    if (vexo_msgbus_put(&msg, 0) != 0) vexo_heap_free(copy);
}

int vexo_irq_topic_cb_handler(lua_State *L, void *ptr) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    int arg1 = msg ? msg->arg1 : 0;
    int arg2 = msg ? msg->arg2 : 0;
    if (!prvGetFunction(L, "sys_pub")) {
        vexo_heap_free(ptr);
        return 0;
    }
    lua_pushstring(L, static_cast<const char *>(ptr));
    vexo_heap_free(ptr); // the interpreter has its copy; sys_pub may raise
    lua_pushinteger(L, arg1);
    lua_pushboolean(L, arg2 == 0);
    lua_pushinteger(L, arg2);
    lua_call(L, 4, 0);
    return 0;
}

int32_t vexo_irq_hardware_cb_handler(void *pdata, void *param) {
    auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pdata));
    rtos_msg_t msg{vexo_irq_topic_cb_handler, param, static_cast<int>(value & 0xFFFF),
                   static_cast<int>(value >> 16)};
    if (vexo_msgbus_put(&msg, 0) != 0) vexo_heap_free(param);
    return 0;
}

} // extern "C"
