// Timed GPIO sequences on hardware timers 0-5: the runtime's face of the
// board's operation queue. Every call does nothing (or returns 0) for a timer
// above 5.
#pragma once

#include <stdint.h>

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*vexo_io_queue_cb_t)(void *pData, void *pParam);

void vexo_io_queue_init(uint8_t hw_timer_id, uint32_t cmd_cnt, uint32_t repeat_cnt);
void vexo_io_queue_set_delay(uint8_t hw_timer_id, uint16_t time, uint8_t sub_tick, uint8_t is_continue);
void vexo_io_queue_repeat_delay(uint8_t hw_timer_id);
void vexo_io_queue_add_io_config(uint8_t hw_timer_id, uint8_t pin, uint8_t is_input, uint8_t pull_mode,
                                 uint8_t level);
void vexo_io_queue_add_io_out(uint8_t hw_timer_id, uint8_t pin, uint8_t level);
void vexo_io_queue_add_io_in(uint8_t hw_timer_id, uint8_t pin, vexo_io_queue_cb_t CB, void *user_data);
void vexo_io_queue_capture_set(uint8_t hw_timer_id, uint32_t max_tick, uint8_t pin, uint8_t pull_mode,
                               uint8_t irq_mode);
void vexo_io_queue_capture(uint8_t hw_timer_id, vexo_io_queue_cb_t CB, void *user_data);
void vexo_io_queue_capture_end(uint8_t hw_timer_id, uint8_t pin);
void vexo_io_queue_start(uint8_t hw_timer_id);
void vexo_io_queue_clear(uint8_t hw_timer_id);
void vexo_io_queue_release(uint8_t hw_timer_id);
uint8_t vexo_io_queue_check_done(uint8_t hw_timer_id);
uint32_t vexo_io_queue_get_size(uint8_t hw_timer_id);
void vexo_io_queue_stop(uint8_t hw_timer_id, uint32_t *repeat_cnt, uint32_t *cmd_cnt);
// Input records (pin, level) and capture records (pin, level, ticks LE32),
// at most input_max and capture_max of them; the counts written.
void vexo_io_queue_get_data(uint8_t hw_timer_id, uint8_t *input_buff, uint32_t *input_cnt, uint32_t input_max,
                            uint8_t *capture_buff, uint32_t *capture_cnt, uint32_t capture_max);
void vexo_io_queue_capture_start_with_sys_tick(uint8_t pin, uint8_t pull_mode, uint8_t irq_mode);
void vexo_io_queue_capture_end_with_sys_tick(uint8_t pin);

// The library's message handlers: a queue finished (ptr = timer id), an
// edge timestamped (ptr = level | pin << 8, arg1/arg2 = tick high/low).
int l_io_queue_done_handler(lua_State *L, void *ptr);
int l_io_queue_capture_handler(lua_State *L, void *ptr);

int luaopen_ioqueue(lua_State *L);

#ifdef __cplusplus
}
#endif
