// Board tasks: every long-lived task owns a FIFO event queue that only it reads,
// and two board timers that run its timed waits and delays on the 48 MHz tick.
#pragma once

#include "bsp_common.h"
#include "core_timer.h"
#include "zk8810.h"
#include "kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    CORE_EVENT_ID_ANY = 0,
    CORE_EVENT_ID_START = 0xF0000000u,
    CORE_EVENT_TIMEOUT = 0xF0000001u, // internal: a timed wait expired; never delivered
    CORE_TIMER_TIMEOUT = 0xF0010000u,
    SERVICE_EVENT_ID_START = 0xF0100000u,
    DEV_EVENT_ID_START = 0xF0200000u,
    DEV_SPIFLASH_SPI_DONE = 0xF0200001u,
    DEV_SDHC_SPI_DONE = 0xF0200002u,
    USB_APP_EVENT_ID_START = 0xF0300000u,
    USER_EVENT_ID_START = 0xF1000000u,
    INVALID_EVENT_ID = 0xFFFFFFFFu,
};

// Notification slots of a board task.
enum { TASK_NOTIFY_EVENT = 0, TASK_NOTIFY_DELAY = 1 };

#define CORE_TASK_EVENT_MAX 1023u

typedef struct {
    StaticTask_t TCB; // first, so the record's address is the kernel's handle
    llist_head EventHead;
    Timer_t *EventTimer;
    Timer_t *DelayTimer;
    uint16_t EventCnt;
    uint8_t isRun;
    llist_head LiveNode; // link in the list of live tasks, checked by every sender
} Core_TaskStruct;

typedef struct {
    llist_head Node;
    uint32_t ID;
    uint32_t Param1;
    uint32_t Param2;
    uint32_t Param3;
} Core_EventStruct;

typedef void (*TaskFun_t)(void *Param);

// StackSize in bytes; Priority is the kernel priority 0..6. Null on failure.
void *Task_Create(TaskFun_t EntryFunction, void *Param, uint32_t StackSize, uint32_t Priority,
                  const char *Name);
// Null ends the calling task.
void Task_Exit(void *TaskHandle);
// From tasks and handlers; a null or exited task, a full queue or no memory drops the event.
void Task_SendEvent(void *TaskHandle, uint32_t ID, uint32_t P1, uint32_t P2, uint32_t P3);
// As Task_SendEvent, with the reason: 0, -ERROR_PARAM_INVALID (null or exited task),
// -ERROR_BUFFER_FULL (1,023 pending) or -ERROR_NO_MEMORY.
int32_t Task_SendEventResult(void *TaskHandle, uint32_t ID, uint32_t P1, uint32_t P2, uint32_t P3);
// Tick: time-out in board ticks, 0 waits for ever. 0, -1 (not the owner),
// -2 (in a handler), -3 (no task) or -ERROR_TIMEOUT.
int32_t Task_GetEvent(void *TaskHandle, uint32_t TargetEventID, OS_EVENT *OutEvent, CBFuncEx_t Callback,
                      uint64_t Tick);
// ms 0 and 0xFFFFFFFF wait for ever.
int32_t Task_GetEventByMS(void *TaskHandle, uint32_t TargetEventID, OS_EVENT *OutEvent, CBFuncEx_t Callback,
                          uint32_t ms);
uint32_t Task_GetEventCnt(void *TaskHandle);
void *Task_GetCurrent(void);
void Task_DelayTick(uint64_t Tick);
void Task_DelayUS(uint32_t US);
void Task_DelayMS(uint32_t MS);

#ifdef __cplusplus
}
#endif
