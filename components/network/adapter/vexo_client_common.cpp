// The protocol clients' lock, serial numbers, registry and event posting.
#include "vexo_client_common.h"

#include <lua.hpp>

#include "vexo_rtos.h"

namespace {

// Holds the last number handed out, so the first caller gets 1.
uint32_t prv_serial;

} // namespace

extern "C" {

int vexo_client_lock_init(vexo_client_lock_t *l) {
    l->owner = nullptr;
    l->depth = 0;
    l->mutex = vexo_mutex_create();
    return l->mutex ? 0 : -1;
}

void vexo_client_lock_free(vexo_client_lock_t *l) {
    if (l->mutex) vexo_mutex_release(l->mutex);
    l->mutex = nullptr;
}

void vexo_client_lock(vexo_client_lock_t *l) {
    void *me = vexo_rtos_task_current();
    // Only the task itself stores its own handle as owner, so a match means it already holds the
    // lock. A nested call then just raises depth; locking the mutex again could make the task wait
    // for itself.
    if (me && l->owner == me) {
        l->depth++;
        return;
    }
    if (l->mutex) vexo_mutex_lock(l->mutex);
    l->owner = me;
    l->depth = 1;
}

void vexo_client_unlock(vexo_client_lock_t *l) {
    if (l->depth > 1) {
        l->depth--;
        return;
    }
    l->depth = 0;
    // The owner is cleared before the mutex is let go. In the other order this store could wipe
    // out the handle of the next task to get in.
    l->owner = nullptr;
    if (l->mutex) vexo_mutex_unlock(l->mutex);
}

uint32_t vexo_client_new_serial(void) {
    // After 4294967295 the counter wraps to 0, which is skipped, so 0 is never a serial number.
    if (++prv_serial == 0) prv_serial = 1;
    return prv_serial;
}

void *vexo_client_serial_ptr(uint32_t serial) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(serial));
}

uint32_t vexo_client_serial_of(const void *ptr) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr));
}

int vexo_client_post(vexo_msg_handler handler, uint32_t serial, int event, int value) {
    rtos_msg_t msg;
    msg.handler = handler;
    msg.ptr = vexo_client_serial_ptr(serial);
    msg.arg1 = event;
    msg.arg2 = value;
    return vexo_msgbus_put(&msg, 0) == 0 ? 0 : -1;
}

void vexo_client_push_live(lua_State *L, const char *key) {
    if (lua_getfield(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
}

void vexo_client_enter(lua_State *L, const char *key, uint32_t serial, int idx) {
    // A relative index such as -1 would point at another value once the table is pushed.
    idx = lua_absindex(L, idx);
    vexo_client_push_live(L, key);
    lua_pushvalue(L, idx);
    lua_rawseti(L, -2, serial);
    lua_pop(L, 1);
}

void *vexo_client_find(lua_State *L, const char *key, uint32_t serial, const char *meta) {
    vexo_client_push_live(L, key);
    lua_rawgeti(L, -1, serial);
    // The table and the entry stay on the stack for the caller to pop. While the entry is there,
    // the object can't be collected under the returned pointer.
    return luaL_testudata(L, -1, meta);
}

void vexo_client_forget(lua_State *L, const char *key, uint32_t serial) {
    vexo_client_push_live(L, key);
    lua_pushnil(L);
    lua_rawseti(L, -2, serial);
    lua_pop(L, 1);
}

} // extern "C"
