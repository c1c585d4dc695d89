// The runtime's portable task interface: tasks with event queues, timers,
// mutexes, fixed-item queues and a critical section. Libraries that need a
// task of their own use this, never the board layer or the kernel directly.
// The chip port (application/vexo_rtos_<chip>) maps each call onto its board.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A board task; its event queue is read by the task alone.
typedef void *vexo_rtos_task_handle;
// A board timer; its callback runs in the board timer's interrupt.
typedef void *vexo_rtos_timer_t;
// A kernel queue of fixed-size items.
typedef void *vexo_rtos_queue_t;

// Called as cb(timer, param) from the board timer's interrupt.
typedef int (*vexo_rtos_timer_callback_t)(void *param1, void *param2);
// Gets each event of another ID that arrives while a task waits for one ID.
typedef int (*vexo_rtos_event_callback_t)(void *event, void *param);
typedef void (*vexo_rtos_task_fun_t)(void *user_data);

// Laid out like the board's task event.
typedef struct vexo_event {
    uint32_t id;
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
} vexo_event_t;

// ---------------------------------------------------------- tasks and events
// priority 0 to 100 (above 100 counts as 100); stack_size in bytes; event_cout
// is not used. 0, or -1 with *task_handle null.
int vexo_rtos_task_create(vexo_rtos_task_handle *task_handle, uint32_t stack_size, uint8_t priority,
                          const char *task_name, vexo_rtos_task_fun_t task_fun, void *user_data,
                          uint16_t event_cout);
// The kernel priority a runtime priority maps to.
uint32_t vexo_rtos_task_priority(uint8_t priority);
// 0; -1 for null.
int vexo_rtos_task_delete(vexo_rtos_task_handle task_handle);
// The calling task (null before the scheduler runs).
vexo_rtos_task_handle vexo_rtos_task_current(void);
// Events waiting in the task's queue.
uint32_t vexo_rtos_task_event_count(vexo_rtos_task_handle task_handle);

// From any task or interrupt handler. 0, or a negative code when the event was
// dropped (no such task, a full queue, no memory).
int vexo_send_event_to_task(vexo_rtos_task_handle task_handle, uint32_t id, uint32_t param1, uint32_t param2,
                            uint32_t param3);
// By the owner only: wait up to ms (0 and 0xFFFFFFFF for ever) for an event
// of wait_event_id (0 any). 0, or a negative code (-13 on time-out).
int vexo_wait_event_from_task(vexo_rtos_task_handle task_handle, uint32_t wait_event_id,
                              vexo_event_t *out_event, vexo_rtos_event_callback_t call_back, uint32_t ms);
// As the two above, -1 for a null handle; timeout of a send is not used.
int vexo_rtos_event_send(vexo_rtos_task_handle task_handle, uint32_t id, uint32_t param1, uint32_t param2,
                         uint32_t param3, uint32_t timeout);
int vexo_rtos_event_recv(vexo_rtos_task_handle task_handle, uint32_t wait_event_id, vexo_event_t *out_event,
                         vexo_rtos_event_callback_t callback_fun, uint32_t timeout);
void vexo_rtos_task_sleep(uint32_t ms);
void vexo_task_suspend_all(void);
void vexo_task_resume_all(void);

// -------------------------------------------------------------------- timers
// Without cb the timer reports to task_handle. Null without memory.
vexo_rtos_timer_t vexo_create_rtos_timer(vexo_rtos_timer_callback_t cb, void *param,
                                         vexo_rtos_task_handle task_handle);
int vexo_start_rtos_timer(vexo_rtos_timer_t timer, uint32_t ms, uint32_t is_repeat);
// As vexo_start_rtos_timer in microseconds.
int vexo_start_rtos_timer_us(vexo_rtos_timer_t timer, uint32_t us, uint32_t is_repeat);
void vexo_stop_rtos_timer(vexo_rtos_timer_t timer);
void vexo_release_rtos_timer(vexo_rtos_timer_t timer);
// 0 or -1 (null pointer, no memory): a timer without callback.
int vexo_rtos_timer_create(vexo_rtos_timer_t *timer_handle);
// Restarts the timer for timeout ms with a new callback; 0, -1 for null.
int vexo_rtos_timer_start(vexo_rtos_timer_t timer_handle, uint32_t timeout, uint8_t repeat,
                          vexo_rtos_timer_callback_t callback_fun, void *user_param);
int vexo_rtos_timer_stop(vexo_rtos_timer_t timer_handle);
int vexo_rtos_timer_delete(vexo_rtos_timer_t timer_handle);

// ------------------------------------------------------------------ mutexes
void *vexo_mutex_create(void);
int vexo_mutex_lock(void *mutex);
int vexo_mutex_unlock(void *mutex);
int vexo_mutex_release(void *mutex);

// ------------------------------------------------------------------- queues
// Time-outs are kernel ticks of 10 ms; in an interrupt handler nothing waits.
// Null queue or item: -1. item_size is not used (the queue's applies).
int vexo_rtos_queue_create(vexo_rtos_queue_t *queue_handle, uint32_t item_count, uint32_t item_size);
int vexo_rtos_queue_send(vexo_rtos_queue_t queue_handle, void *item, uint32_t item_size, uint32_t timeout);
int vexo_rtos_queue_recv(vexo_rtos_queue_t queue_handle, void *item, uint32_t item_size, uint32_t timeout);
int vexo_rtos_queue_delete(vexo_rtos_queue_t queue_handle);

// --------------------------------------------------------- critical section
// Does not nest: further entries do nothing, the first exit ends it.
void vexo_os_entry_cri(void);
void vexo_os_exit_cri(void);
// 1 while the runtime is inside its critical section.
uint8_t vexo_os_in_cri(void);

// Immediate system reset.
__attribute__((noreturn)) void vexo_os_reboot(void);

#ifdef __cplusplus
}
#endif
