// What the script libraries of network objects share (MQTT and WebSocket
// clients; sockets use the registry and serial numbers): a client's lock,
// which its holder may take again (a close from inside the client's own
// handling), and the way events reach the script: a message that names the
// object by its serial number, looked up in a registry table with weak
// values, so an object collected while its messages are still queued is
// simply not found.
#pragma once

#include <stdint.h>

#include "vexo_msgbus.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *mutex;
    void *owner; // the task holding it
    uint32_t depth;
} vexo_client_lock_t;

// 0, or -1 when no mutex could be made.
int vexo_client_lock_init(vexo_client_lock_t *l);
void vexo_client_lock_free(vexo_client_lock_t *l);
void vexo_client_lock(vexo_client_lock_t *l);
void vexo_client_unlock(vexo_client_lock_t *l);

// A new serial number, never 0 (script task).
uint32_t vexo_client_new_serial(void);
// Posts (event, value) for the client with this serial to the script task,
// where `handler` runs with the serial as its pointer. 0, or -1 when the
// message was dropped. From any task, timer or interrupt handler.
int vexo_client_post(vexo_msg_handler handler, uint32_t serial, int event, int value);
// The serial a handler's pointer carries.
uint32_t vexo_client_serial_of(const void *ptr);
// As a timer's parameter: the serial as a pointer.
void *vexo_client_serial_ptr(uint32_t serial);

// Pushes the registry table `key`, made on first use.
void vexo_client_push_live(lua_State *L, const char *key);
// Enters the object at `idx` under `serial`.
void vexo_client_enter(lua_State *L, const char *key, uint32_t serial, int idx);
// Pushes the table and what it holds under `serial`; returns that as a
// userdata of metatable `meta`, or null.
void *vexo_client_find(lua_State *L, const char *key, uint32_t serial, const char *meta);
// Removes the entry of `serial`.
void vexo_client_forget(lua_State *L, const char *key, uint32_t serial);

#ifdef __cplusplus
}
#endif
