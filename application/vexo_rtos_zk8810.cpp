// The runtime task interface on the zk8810: tasks, events, timers and mutexes
// are the board layer's; queues are kernel queues used directly.
#include <string.h>

#include "core_debug.h"
#include "core_os.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "kernel.h"
#include "vexo_rtos.h"
#include "vexo_timer.h"

// vexo_wait_event_from_task hands the caller's vexo_event_t to the board layer through a pointer
// cast, so both structs must share one layout. A change in size or in the place of the last
// parameter stops the build here instead of corrupting events.
static_assert(sizeof(vexo_event_t) == sizeof(OS_EVENT), "vexo_event_t is read as an OS_EVENT");
static_assert(offsetof(vexo_event_t, param3) == offsetof(OS_EVENT, Param3), "vexo_event_t field order");

namespace {

// The runtime's critical section: one board section held, never nested.
struct {
    // The value OS_EnterCritical returned, owed back to OS_ExitCritical; it is meaningful only
    // while cri_flag is 1.
    uint32_t cri;
    uint8_t cri_flag;
} rtos_cri;

Timer_t *prvTimer(vexo_rtos_timer_t timer) {
    return static_cast<Timer_t *>(timer);
}

// A queue operation: in a task it waits up to timeout kernel ticks; in a
// handler it never waits and switches on exit when it woke a higher task.
template <typename Item, typename InTask, typename InIsr>
int prvQueueOp(vexo_rtos_queue_t queue_handle, Item *item, uint32_t timeout, InTask in_task, InIsr in_isr) {
    if (!queue_handle || !item) return -1;
    auto *q = static_cast<QueueHandle_t>(queue_handle);
    if (!OS_CheckInIrq()) return in_task(q, item, timeout) == pdPASS ? 0 : -1;
    // The FromISR calls only ever set this to pdTRUE, so it has to start as pdFALSE. The timeout
    // is not used on this path: a full or empty queue fails at once.
    BaseType_t woken = pdFALSE;
    BaseType_t ok = in_isr(q, item, &woken);
    portYIELD_FROM_ISR(woken);
    return ok == pdPASS ? 0 : -1;
}

} // namespace

extern "C" {

// ----------------------------------------------------------- tasks and events

uint32_t vexo_rtos_task_priority(uint8_t priority) {
    // Maps 0-100 to kernel priorities 1-6, with larger values clamped to 100. For example 50 gives
    // 350 / 100 = 3, and 15 gives 105 / 100 = 1. The mapping is not monotonic at the bottom: 14
    // gives 98 / 100 = 0 and so the default 2, above what 15 to 28 get.
    uint32_t scaled = (priority > 100 ? 100u : priority) * 7u;
    uint32_t k = scaled / 100u;
    if (k == 0) return 2; // below 15 would be the idle priority: the default instead
    // Only priority 100 reaches 700; its 7 is lowered to 6, the same level that 86 to 99 get.
    if (scaled >= 700u) k--;
    return k;
}

// The handle is cleared before the function is checked, so after any failure past the null test
// the caller holds null and not a stale handle. The event count is ignored.
int vexo_rtos_task_create(vexo_rtos_task_handle *task_handle, uint32_t stack_size, uint8_t priority,
                          const char *task_name, vexo_rtos_task_fun_t task_fun, void *user_data,
                          uint16_t /*event_cout*/) {
    if (!task_handle) return -1;
    *task_handle = nullptr;
    if (!task_fun) return -1;
    *task_handle = Task_Create(task_fun, user_data, stack_size, vexo_rtos_task_priority(priority), task_name);
    return *task_handle ? 0 : -1;
}

int vexo_rtos_task_delete(vexo_rtos_task_handle task_handle) {
    if (!task_handle) return -1;
    Task_Exit(task_handle);
    return 0;
}

vexo_rtos_task_handle vexo_rtos_task_current(void) {
    return Task_GetCurrent();
}

uint32_t vexo_rtos_task_event_count(vexo_rtos_task_handle task_handle) {
    return task_handle ? Task_GetEventCnt(task_handle) : 0;
}

// The handle goes on unchecked and the board layer's result comes back unchanged;
// vexo_rtos_event_send is the variant that refuses a null handle first.
int vexo_send_event_to_task(vexo_rtos_task_handle task_handle, uint32_t id, uint32_t param1, uint32_t param2,
                            uint32_t param3) {
    return Task_SendEventResult(task_handle, id, param1, param2, param3);
}

int vexo_wait_event_from_task(vexo_rtos_task_handle task_handle, uint32_t wait_event_id,
                              vexo_event_t *out_event, vexo_rtos_event_callback_t call_back, uint32_t ms) {
    return Task_GetEventByMS(task_handle, wait_event_id, reinterpret_cast<OS_EVENT *>(out_event), call_back,
                             ms);
}

// The timeout is ignored, so a caller cannot use it to wait for room.
int vexo_rtos_event_send(vexo_rtos_task_handle task_handle, uint32_t id, uint32_t param1, uint32_t param2,
                         uint32_t param3, uint32_t /*timeout*/) {
    if (!task_handle) return -1;
    return vexo_send_event_to_task(task_handle, id, param1, param2, param3);
}

int vexo_rtos_event_recv(vexo_rtos_task_handle task_handle, uint32_t wait_event_id, vexo_event_t *out_event,
                         vexo_rtos_event_callback_t callback_fun, uint32_t timeout) {
    if (!task_handle) return -1;
    return vexo_wait_event_from_task(task_handle, wait_event_id, out_event, callback_fun, timeout);
}

void vexo_rtos_task_sleep(uint32_t ms) {
    Task_DelayMS(ms);
}

void vexo_task_suspend_all(void) {
    OS_SuspendTask(nullptr);
}
void vexo_task_resume_all(void) {
    OS_ResumeTask(nullptr);
}

// --------------------------------------------------------------------- timers

vexo_rtos_timer_t vexo_create_rtos_timer(vexo_rtos_timer_callback_t cb, void *param,
                                         vexo_rtos_task_handle task_handle) {
    return Timer_Create(cb, param, task_handle);
}

// Any nonzero is_repeat counts as repeating: it is reduced to exactly 1 before the call.
int vexo_start_rtos_timer(vexo_rtos_timer_t timer, uint32_t ms, uint32_t is_repeat) {
    if (!timer) return -1;
    return Timer_StartMS(prvTimer(timer), ms, is_repeat ? 1 : 0);
}

int vexo_start_rtos_timer_us(vexo_rtos_timer_t timer, uint32_t us, uint32_t is_repeat) {
    if (!timer) return -1;
    return Timer_StartUS(prvTimer(timer), us, is_repeat ? 1 : 0);
}

void vexo_stop_rtos_timer(vexo_rtos_timer_t timer) {
    if (timer) Timer_Stop(prvTimer(timer));
}

void vexo_release_rtos_timer(vexo_rtos_timer_t timer) {
    if (timer) Timer_Release(prvTimer(timer));
}

// The timer starts life without a callback; vexo_rtos_timer_start supplies one on each start, so a
// timer made here should be started through that function.
int vexo_rtos_timer_create(vexo_rtos_timer_t *timer_handle) {
    if (!timer_handle) return -1;
    *timer_handle = Timer_Create(nullptr, nullptr, nullptr);
    return *timer_handle ? 0 : -1;
}

int vexo_rtos_timer_start(vexo_rtos_timer_t timer_handle, uint32_t timeout, uint8_t repeat,
                          vexo_rtos_timer_callback_t callback_fun, void *user_param) {
    if (!timer_handle) return -1;
    Timer_t *timer = prvTimer(timer_handle);
    // Stopped first so that a run still pending from an earlier start does not expire while the
    // callback and its parameter are being exchanged. Calling start on a running timer therefore
    // restarts it with the new settings.
    Timer_Stop(timer);
    Timer_SetCallback(timer, callback_fun, user_param);
    return Timer_StartMS(timer, timeout, repeat ? 1 : 0);
}

int vexo_rtos_timer_stop(vexo_rtos_timer_t timer_handle) {
    if (!timer_handle) return -1;
    Timer_Stop(prvTimer(timer_handle));
    return 0;
}

int vexo_rtos_timer_delete(vexo_rtos_timer_t timer_handle) {
    if (!timer_handle) return -1;
    Timer_Release(prvTimer(timer_handle));
    return 0;
}

// -------------------------------------------------------------------- mutexes

void *vexo_mutex_create(void) {
    return OS_MutexCreateUnlock();
}

// A return of 0 says only that the handle was not null; the outcome of the board call is not
// passed on. The same holds for unlock and release.
int vexo_mutex_lock(void *mutex) {
    if (!mutex) return -1;
    OS_MutexLock(mutex);
    return 0;
}

int vexo_mutex_unlock(void *mutex) {
    if (!mutex) return -1;
    OS_MutexRelease(mutex);
    return 0;
}

int vexo_mutex_release(void *mutex) {
    if (!mutex) return -1;
    OS_MutexDelete(mutex);
    return 0;
}

// --------------------------------------------------------------------- queues

int vexo_rtos_queue_create(vexo_rtos_queue_t *queue_handle, uint32_t item_count, uint32_t item_size) {
    if (!queue_handle) return -1;
    *queue_handle = xQueueCreate(item_count, item_size);
    return *queue_handle ? 0 : -1;
}

// The kernel queue copies the item size fixed at creation, whatever size is passed here. The
// buffer must hold at least that many bytes, for receiving as well as for sending.
int vexo_rtos_queue_send(vexo_rtos_queue_t queue_handle, void *item, uint32_t /*item_size*/,
                         uint32_t timeout) {
    return prvQueueOp(queue_handle, item, timeout, xQueueSend, xQueueSendFromISR);
}

int vexo_rtos_queue_recv(vexo_rtos_queue_t queue_handle, void *item, uint32_t /*item_size*/,
                         uint32_t timeout) {
    return prvQueueOp(queue_handle, item, timeout, xQueueReceive, xQueueReceiveFromISR);
}

int vexo_rtos_queue_delete(vexo_rtos_queue_t queue_handle) {
    if (!queue_handle) return -1;
    vQueueDelete(static_cast<QueueHandle_t>(queue_handle));
    return 0;
}

// ----------------------------------------------------------- critical section

void vexo_os_entry_cri(void) {
    // A second entry does nothing and is not counted, so after two entries the first exit already
    // ends the section and the second exit has no effect. Code that calls helpers inside the
    // section must not let them exit it.
    if (rtos_cri.cri_flag) return;
    rtos_cri.cri = OS_EnterCritical();
    // Set only once the section is held. Were it set earlier, a handler or task cutting in between
    // would see the flag, skip its own entry and run unprotected.
    rtos_cri.cri_flag = 1;
}

void vexo_os_exit_cri(void) {
    if (!rtos_cri.cri_flag) return;
    // Cleared while the section is still held, for the same reason: whatever runs the moment it
    // opens must find the flag at 0. Clearing it afterwards could also wipe out a flag that a
    // newcomer had just set.
    rtos_cri.cri_flag = 0;
    OS_ExitCritical(rtos_cri.cri);
}

uint8_t vexo_os_in_cri(void) {
    return rtos_cri.cri_flag;
}

void vexo_os_reboot(void) {
    // The lines that explain a reset are usually the last ones logged.
    DBG_Drain(DBG_REBOOT_DELAY_MS);
    // Does not return, so the log has to be drained before this call.
    NVIC_SystemReset();
}

// ------------------------------------------------------------ blocking delays

int vexo_timer_mdelay(size_t ms) {
    // Unlike vexo_timer_us_delay, this has no spinning path for the critical section, so it
    // belongs outside one.
    Task_DelayMS(static_cast<uint32_t>(ms));
    return 0;
}

void vexo_timer_us_delay(size_t us) {
    if (!rtos_cri.cri_flag) {
        Task_DelayUS(static_cast<uint32_t>(us));
        return;
    }
    // Nothing may block inside the runtime's critical section: spin on the tick.
    uint64_t end = GetSysTick() + static_cast<uint64_t>(us) * CORE_TICK_1US;
    // The microseconds were widened to 64 bits before the multiplication, so a long delay does not
    // wrap at 32 bits. The loop ends only because GetSysTick keeps advancing while the section is
    // held.
    while (GetSysTick() < end) {
    }
}

} // extern "C"
