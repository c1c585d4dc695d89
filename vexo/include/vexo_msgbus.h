// The message bus: the script task's event queue. Interrupt handlers, board
// timers and other tasks post messages; rtos.receive takes them one at a
// time and runs each message's handler in the script task.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State; // the chip port needs no interpreter
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Reads the message (a light userdata on top of the stack pointing to an
// rtos_msg_t), pushes its results and returns their number. It owns ptr.
typedef int (*vexo_msg_handler)(lua_State *L, void *ptr);

typedef struct rtos_msg {
    vexo_msg_handler handler;
    void *ptr;
    int arg1;
    int arg2;
} rtos_msg_t;

// Makes the calling task the script task; posts before this are dropped.
void vexo_msgbus_init(void);
// Queues a copy of msg for the script task; from any task or interrupt
// handler, never blocks (timeout is not used). 0, or a negative code when the
// message was dropped (before init, a full queue, no memory).
int vexo_msgbus_put(rtos_msg_t *msg, size_t timeout);
// Script task only: the next message, waiting up to timeout ms (0 and
// 0xFFFFFFFF for ever). 0, or a negative code (-13 on time-out).
int vexo_msgbus_get(rtos_msg_t *msg, size_t timeout);
// 1 when no message waits.
uint32_t vexo_msgbus_is_empty(void);

// Completion helpers for wait objects and topics of the script's sys library.
// Calls sys_cw(topic of a new id) and leaves its result; the id, or 0 with
// nothing pushed when sys_cw is missing.
uint64_t vexo_pushcwait(lua_State *L);
// Calls sys_cw(nil, the top arg_num values) and leaves its result: a wait
// object completed at once. 1 pushed, 0 when sys_cw is missing.
int vexo_pushcwait_error(lua_State *L, int arg_num);
// Calls sys_pub(topic of id, the top arg_num values). 1, or 0 without sys_pub.
int vexo_cbcwait(lua_State *L, uint64_t id, int arg_num);
// From any context: has the script task publish the topic of id (0: nothing).
void vexo_cbcwait_noarg(uint64_t id);
int vexo_cbcwait_cb(lua_State *L, void *ptr);
// Completion callback of non-blocking transfers: param is a heap topic string,
// pdata carries the controller number (low 16 bits) and a code (high 16 bits).
// Publishes topic, number, code == 0, code.
int32_t vexo_irq_hardware_cb_handler(void *pdata, void *param);
int vexo_irq_topic_cb_handler(lua_State *L, void *ptr);

// The 9-byte topic of a wait identifier: 0x01, then the id little-endian.
#define VEXO_CWAIT_TOPIC_LEN 9
void vexo_cwait_topic(uint64_t id, char topic[VEXO_CWAIT_TOPIC_LEN]);

#ifdef __cplusplus
}
#endif
