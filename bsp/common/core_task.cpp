// Board tasks and their event queues.
#include "core_task.h"

#include <string.h>

#include "core_debug.h"
#include "core_heap.h"
#include "core_os.h"
#include "core_tick.h"

namespace {

// A wait or delay shorter than this (5 us) is cheaper busy-waited than blocked.
constexpr uint64_t kMinBlockTicks = 240;

// Every task between Task_Create and Task_Exit; a sender checks it before
// touching the record, which the kernel frees after the task ends.
llist_head prvLiveTasks = {&prvLiveTasks, &prvLiveTasks};

// Caller holds the critical section.
Core_TaskStruct *prvFindLive(void *TaskHandle) {
    // Walks the list comparing addresses and reads only records linked in it, so a stale handle is
    // never dereferenced. Null, or a kernel task without a board record, matches nothing and gives
    // null.
    for (llist_head *pos = prvLiveTasks.next; pos != &prvLiveTasks; pos = pos->next) {
        auto *task = reinterpret_cast<Core_TaskStruct *>(reinterpret_cast<char *>(pos) -
                                                         offsetof(Core_TaskStruct, LiveNode));
        if (task == TaskHandle) return task->isRun ? task : nullptr;
    }
    return nullptr;
}

// Runs when a timed wait expires. Going through the event queue wakes the task by the ordinary
// path, and the live check there rejects a task that has ended meanwhile.
int32_t prvTaskTimerCallback(void *pData, void *pParam) {
    (void)pData;
    Task_SendEvent(pParam, CORE_EVENT_TIMEOUT, 0, 0, 0);
    return 0;
}

// Ends a blocked Task_DelayTick. It gives the delay slot only, so no event is queued and a wait on
// the event slot is not disturbed.
int32_t prvTaskDelayTimerCallback(void *pData, void *pParam) {
    (void)pData;
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveIndexedFromISR(static_cast<TaskHandle_t>(pParam), TASK_NOTIFY_DELAY, &woken);
    portYIELD_FROM_ISR(woken);
    return 0;
}

// Empties a list its caller alone can reach, since it takes no critical section itself. Each node
// is unlinked before it is freed because the next step reads the head's link again.
void prvFreeEvents(llist_head *head) {
    while (!llist_empty(head)) {
        llist_head *node = head->next;
        llist_del(node);
        __wrap_free(node);
    }
}

} // namespace

extern "C" {

void *Task_Create(TaskFun_t EntryFunction, void *Param, uint32_t StackSize, uint32_t Priority,
                  const char *Name) {
    // Bytes are rounded up to whole 4-byte stack words: 1,001 bytes become 251 words, or 1,004
    // bytes.
    uint32_t depth = (StackSize + 3) / 4;
    auto *stack = static_cast<StackType_t *>(__wrap_zalloc(depth * 4));
    auto *task = static_cast<Core_TaskStruct *>(__wrap_zalloc(sizeof(Core_TaskStruct)));
    if (stack && task) {
        task->EventTimer = Timer_Create(prvTaskTimerCallback, task, nullptr);
        task->DelayTimer = Timer_Create(prvTaskDelayTimerCallback, task, nullptr);
    }
    if (stack && task && task->EventTimer && task->DelayTimer) {
        // An empty list head points to itself; the zeroed one from the allocation would not count
        // as empty.
        INIT_LLIST_HEAD(&task->EventHead);
        task->isRun = 1;
        uint32_t cr = OS_EnterCritical();
        llist_add_tail(&task->LiveNode, &prvLiveTasks);
        OS_ExitCritical(cr);
        // The record is live before the kernel may run the task, so a task
        // of higher priority can receive events from its first instruction.
        TaskHandle_t handle =
            xTaskCreateStatic(EntryFunction, Name, depth, Param, Priority, stack, &task->TCB);
        if (handle) {
            vTaskSetDynamicallyAllocated(handle);
            return task;
        }
        // The kernel refused the task, so the record must leave the live list before it is freed
        // below, or later searches would walk freed memory.
        cr = OS_EnterCritical();
        llist_del(&task->LiveNode);
        OS_ExitCritical(cr);
    }
    if (task) {
        Timer_Release(task->EventTimer);
        Timer_Release(task->DelayTimer);
    }
    __wrap_free(task);
    __wrap_free(stack);
    return nullptr;
}

// Looks up and unlinks the task in one critical section, so of two competing calls only one goes
// on to the teardown. Deleting the kernel task comes last, because a task ending itself does not
// run past that call.
void Task_Exit(void *TaskHandle) {
    auto *task = static_cast<Core_TaskStruct *>(TaskHandle ? TaskHandle : Task_GetCurrent());
    if (!task) return;
    llist_head pending;
    INIT_LLIST_HEAD(&pending);
    uint32_t cr = OS_EnterCritical();
    if (!prvFindLive(task)) {
        // Already ended (its record may be gone) or no board task at all.
        OS_ExitCritical(cr);
        return;
    }
    task->isRun = 0;
    llist_del(&task->LiveNode);
    // Move the queue out so the events are freed outside the section.
    if (!llist_empty(&task->EventHead)) {
        // The first and last events still point at the old head inside the record; both are
        // relinked to the local head so that the list closes on it.
        pending.next = task->EventHead.next;
        pending.prev = task->EventHead.prev;
        pending.next->prev = &pending;
        pending.prev->next = &pending;
    }
    INIT_LLIST_HEAD(&task->EventHead);
    task->EventCnt = 0;
    OS_ExitCritical(cr);
    prvFreeEvents(&pending);
    Timer_Release(task->EventTimer);
    Timer_Release(task->DelayTimer);
    task->EventTimer = nullptr;
    task->DelayTimer = nullptr;
    vTaskDelete(reinterpret_cast<TaskHandle_t>(task));
}

// The event is allocated and filled before the critical section, which then covers only the live
// check, the limit check and the linking. Once queued, the event belongs to the receiver; a
// refused one is freed here.
int32_t Task_SendEventResult(void *TaskHandle, uint32_t ID, uint32_t P1, uint32_t P2, uint32_t P3) {
    if (!TaskHandle) return -ERROR_PARAM_INVALID;
    auto *event = static_cast<Core_EventStruct *>(__wrap_zalloc(sizeof(Core_EventStruct)));
    if (!event) return -ERROR_NO_MEMORY;
    event->ID = ID;
    event->Param1 = P1;
    event->Param2 = P2;
    event->Param3 = P3;

    int32_t result = 0;
    uint32_t cr = OS_EnterCritical();
    Core_TaskStruct *task = prvFindLive(TaskHandle);
    if (!task) {
        result = -ERROR_PARAM_INVALID;
    } else if (task->EventCnt >= CORE_TASK_EVENT_MAX) {
        result = -ERROR_BUFFER_FULL;
    } else {
        llist_add_tail(&event->Node, &task->EventHead);
        task->EventCnt++;
    }
    OS_ExitCritical(cr);

    if (result) {
        __wrap_free(event);
        // The task's name is read only for a full queue, where the handle was found live;
        // otherwise its record may already be gone.
        if (result == -ERROR_BUFFER_FULL) {
            DBG_Printf("%s %d:task %s queue full, event %x dropped\r\n", __FUNCTION__, __LINE__,
                       pcTaskGetName(static_cast<TaskHandle_t>(TaskHandle)), ID);
        } else {
            DBG_Printf("%s %d:event %x to a task that is not running\r\n", __FUNCTION__, __LINE__, ID);
        }
        return result;
    }

    if (OS_CheckInIrq()) {
        BaseType_t woken = pdFALSE;
        vTaskNotifyGiveIndexedFromISR(static_cast<TaskHandle_t>(TaskHandle), TASK_NOTIFY_EVENT, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyGiveIndexed(static_cast<TaskHandle_t>(TaskHandle), TASK_NOTIFY_EVENT);
    }
    return 0;
}

void Task_SendEvent(void *TaskHandle, uint32_t ID, uint32_t P1, uint32_t P2, uint32_t P3) {
    if (!TaskHandle) return;
    (void)Task_SendEventResult(TaskHandle, ID, P1, P2, P3);
}

// Takes events in order until one matches. Others go to Callback, or are discarded without one;
// they are not put back in the queue. The deadline is checked only when the queue is empty, so
// pending events are handled first even after it has passed.
int32_t Task_GetEvent(void *TaskHandle, uint32_t TargetEventID, OS_EVENT *OutEvent, CBFuncEx_t Callback,
                      uint64_t Tick) {
    if (OS_CheckInIrq()) return -2;
    if (!TaskHandle) return -3;
    if (TaskHandle != Task_GetCurrent()) return -1;
    auto *task = static_cast<Core_TaskStruct *>(TaskHandle);
    // A fixed end time keeps unmatched events from extending the wait.
    uint64_t deadline = Tick ? GetSysTick() + Tick : 0;

    for (;;) {
        uint32_t cr = OS_EnterCritical();
        Core_EventStruct *event = nullptr;
        if (!llist_empty(&task->EventHead)) {
            // The cast holds because Node is the first member of the event record.
            event = reinterpret_cast<Core_EventStruct *>(task->EventHead.next);
            llist_del(&event->Node);
            if (task->EventCnt) task->EventCnt--;
        }
        OS_ExitCritical(cr);

        if (event) {
            OutEvent->ID = event->ID;
            OutEvent->Param1 = event->Param1;
            OutEvent->Param2 = event->Param2;
            OutEvent->Param3 = event->Param3;
            __wrap_free(event);
            // A timeout event only wakes the loop, which then checks the clock itself. One left
            // over from an earlier wait is therefore dropped without ending this one.
            if (OutEvent->ID == CORE_EVENT_TIMEOUT) continue;
            if (TargetEventID == CORE_EVENT_ID_ANY || TargetEventID == OutEvent->ID) {
                Timer_Stop(task->EventTimer);
                return 0;
            }
            if (Callback) Callback(OutEvent, TaskHandle);
            continue;
        }

        if (deadline) {
            uint64_t now = GetSysTick();
            // A wait may end up to 240 ticks early. With a Tick of 240 or less, an empty queue
            // gives the timeout without blocking.
            if (now + kMinBlockTicks >= deadline) {
                Timer_Stop(task->EventTimer);
                return -ERROR_TIMEOUT;
            }
            Timer_Start(task->EventTimer, deadline - now, 0);
        }
        // Taking clears the whole count, so several sends may cause one wake; the loop empties the
        // queue before it blocks again. A send just before this line leaves the count set, and the
        // call returns at once.
        ulTaskNotifyTakeIndexed(TASK_NOTIFY_EVENT, pdTRUE, portMAX_DELAY);
    }
}

int32_t Task_GetEventByMS(void *TaskHandle, uint32_t TargetEventID, OS_EVENT *OutEvent, CBFuncEx_t Callback,
                          uint32_t ms) {
    // Widened before multiplying: at 48,000 ticks per millisecond, a 32-bit product would overflow
    // above 89,478 ms.
    uint64_t tick = (ms == 0 || ms == 0xFFFFFFFFu) ? 0 : static_cast<uint64_t>(ms) * CORE_TICK_1MS;
    return Task_GetEvent(TaskHandle, TargetEventID, OutEvent, Callback, tick);
}

uint32_t Task_GetEventCnt(void *TaskHandle) {
    auto *task = static_cast<Core_TaskStruct *>(TaskHandle ? TaskHandle : Task_GetCurrent());
    if (!task) return 0;
    uint32_t cr = OS_EnterCritical();
    // The count can include a queued timeout event, which Task_GetEvent never hands out.
    uint32_t cnt = prvFindLive(task) ? task->EventCnt : 0;
    OS_ExitCritical(cr);
    return cnt;
}

void *Task_GetCurrent(void) {
    return xTaskGetCurrentTaskHandle();
}

void Task_DelayTick(uint64_t Tick) {
    Core_TaskStruct *task = nullptr;
    if (!OS_CheckInIrq() && Tick >= kMinBlockTicks && OS_IsSchedulerRun()) {
        uint32_t cr = OS_EnterCritical();
        // Only a board task has a delay timer, so any other caller gets null here and spins below.
        task = prvFindLive(Task_GetCurrent());
        OS_ExitCritical(cr);
    }
    if (!task) {
        // Handlers, short delays, and callers that are no board task spin on the tick.
        while (Tick) {
            // Long delays are split into 32-bit steps: 5,000,000,000 ticks run as 4,294,967,295
            // and then 705,032,705.
            uint32_t step = Tick > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(Tick);
            SysTickDelay(step);
            Tick -= step;
        }
        return;
    }
    Timer_Start(task->DelayTimer, Tick, 0);
    // Waiting on its own slot keeps arriving events from cutting the delay short; they stay
    // queued. If the timer fires before this line, the count is already set and the call does not
    // block.
    ulTaskNotifyTakeIndexed(TASK_NOTIFY_DELAY, pdTRUE, portMAX_DELAY);
}

void Task_DelayUS(uint32_t US) {
    // At 48 ticks per microsecond, 4 us (192 ticks) is spun, while 5 us (240) is the shortest
    // delay that can block.
    Task_DelayTick(static_cast<uint64_t>(US) * CORE_TICK_1US);
}

void Task_DelayMS(uint32_t MS) {
    Task_DelayTick(static_cast<uint64_t>(MS) * CORE_TICK_1MS);
}

} // extern "C"
