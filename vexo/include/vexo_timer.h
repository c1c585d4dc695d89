// Script timers: up to 128 running at once, each backed by one board timer
// whose expiry posts the timer's message to the script task.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexo_msgbus.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_TIMER_MAX 128

#define VEXO_TIMER_TYPE_MS 0
#define VEXO_TIMER_TYPE_US 1

typedef struct vexo_timer {
    void *os_timer;        // the board timer, set by vexo_timer_start
    uint32_t id;           // chosen by the script
    size_t timeout;        // in units of type
    uint8_t type;          // VEXO_TIMER_TYPE_*
    int repeat;            // -1 for ever, 0 once, n > 0 n more times after the first
    vexo_msg_handler func; // posted on expiry
} vexo_timer_t;

// 0, 1 when all slots are taken, -1 when no board timer could be created.
int vexo_timer_start(vexo_timer_t *timer);
// 0, 1 for null: frees the slot and the board timer, not the record.
int vexo_timer_stop(vexo_timer_t *timer);
// The running timer with that id (the first in slot order), or null.
vexo_timer_t *vexo_timer_get(size_t timer_id);
// Board-timer callback: param is the timer's id.
int vexo_timer_callback(void *pdata, void *param);
// Script timers' expiry message: MSG_TIMER, id, remaining repeats.
int l_timer_handler(lua_State *L, void *ptr);

// Blocks the calling task; 0.
int vexo_timer_mdelay(size_t ms);
// Busy-waits inside the runtime's critical section, otherwise a board delay.
void vexo_timer_us_delay(size_t us);

// Opens the timer library.
int luaopen_timer(lua_State *L);

#ifdef __cplusplus
}
#endif
