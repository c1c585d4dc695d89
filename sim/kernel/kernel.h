/* The kernel under the board layer: priority-based preemptive tasks, two
 * notification slots per task, binary semaphores, fixed-item queues and
 * nesting critical sections. C linkage; callable from C and C++.
 *
 * On the virtual board each task is a host thread that runs only while it holds
 * the (single) CPU; see docs/architecture.md. Kernel calls are preemption points.
 * Time-outs are in kernel ticks of 10 ms (configTICK_RATE_HZ). */
#ifndef VEXORA_KERNEL_H
#define VEXORA_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include "cpu_core.h"
extern "C" {
#endif

typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef uint32_t StackType_t;
typedef void (*TaskFunction_t)(void *);

/* The kernel's task record, kept in caller storage. Opaque; a board struct that
 * begins with one is itself a task handle. */
typedef struct StaticTask {
    uint64_t opaque[24];
} StaticTask_t;
typedef StaticTask_t *TaskHandle_t;

typedef struct KernelQueue *QueueHandle_t;
typedef QueueHandle_t SemaphoreHandle_t;

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS pdTRUE
#define pdFAIL pdFALSE
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define portMAX_DELAY ((TickType_t)0xFFFFFFFFu)

#define configMAX_PRIORITIES 7
#define configTICK_RATE_HZ 100
#define configMAX_TASK_NAME_LEN 16
#define configMINIMAL_STACK_SIZE 256
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 2
/* BASEPRI of a kernel critical section: priorities 2..7 masked, 0 and 1 live. */
#define configMAX_SYSCALL_INTERRUPT_PRIORITY 0x40
#define portTICK_PERIOD_MS (1000 / configTICK_RATE_HZ)
#define pdMS_TO_TICKS(ms) ((TickType_t)(((uint64_t)(ms)*configTICK_RATE_HZ) / 1000u))

#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

typedef enum { eRunning = 0, eReady, eBlocked, eSuspended, eDeleted, eInvalid } eTaskState;

/* One row of the task table (uxTaskGetSystemState). */
typedef struct {
    TaskHandle_t xHandle;
    const char *pcTaskName;
    UBaseType_t xTaskNumber;
    eTaskState eCurrentState;
    UBaseType_t uxCurrentPriority;
    StackType_t *pxStackBase;
    uint32_t ulStackSizeBytes;
} TaskStatus_t;

/* ------------------------------------------------------------------ tasks */
TaskHandle_t xTaskCreateStatic(TaskFunction_t fn, const char *name, uint32_t stack_depth_words, void *param,
                               UBaseType_t prio, StackType_t *stack, StaticTask_t *tcb);
/* Deletion then frees the record and the stack through vPortFree. */
void vTaskSetDynamicallyAllocated(TaskHandle_t task);
/* NULL deletes the caller; memory is freed later by the idle task. */
void vTaskDelete(TaskHandle_t task);
/* Creates "IDLE" (priority 0) and "Tmr Svc" (priority 2) and never returns,
 * unless a task calls vTaskEndScheduler (test programs do). */
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
void vTaskSuspend(TaskHandle_t task); /* NULL: the caller */
void vTaskResume(TaskHandle_t task);
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void); /* pdTRUE when resuming switched tasks */
BaseType_t xTaskGetSchedulerState(void);
TaskHandle_t xTaskGetCurrentTaskHandle(void);
void *vTaskGetCurrent(void);
/* Name of the task; fills its current stack top, stack start and size in bytes. */
const char *vTaskInfo(TaskHandle_t task, uint32_t *stack_top, uint32_t *stack_start, uint32_t *stack_length);
const char *pcTaskGetName(TaskHandle_t task);
UBaseType_t uxTaskPriorityGet(TaskHandle_t task);
eTaskState eTaskGetState(TaskHandle_t task);
void vTaskDelay(TickType_t ticks);
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
UBaseType_t uxTaskGetNumberOfTasks(void);
/* Fills up to `size` rows in creation order; returns the rows written. */
UBaseType_t uxTaskGetSystemState(TaskStatus_t *rows, UBaseType_t size, uint32_t *total_run_time);
void vPortYield(void);
void vPortYieldFromISR(BaseType_t woken);
#define taskYIELD() vPortYield()
#define portYIELD() vPortYield()
#define portYIELD_FROM_ISR(woken) vPortYieldFromISR(woken)
#define portEND_SWITCHING_ISR(woken) vPortYieldFromISR(woken)

/* ------------------------------------------------- notifications (2 slots) */
BaseType_t xTaskNotifyGiveIndexed(TaskHandle_t task, UBaseType_t idx);
void vTaskNotifyGiveIndexedFromISR(TaskHandle_t task, UBaseType_t idx, BaseType_t *woken);
/* Returns the value before the take (0 on time-out); clears it or decrements it. */
uint32_t ulTaskNotifyTakeIndexed(UBaseType_t idx, BaseType_t clear_on_exit, TickType_t ticks);
#define xTaskNotifyGive(t) xTaskNotifyGiveIndexed((t), 0)
#define vTaskNotifyGiveFromISR(t, w) vTaskNotifyGiveIndexedFromISR((t), 0, (w))
#define ulTaskNotifyTake(c, t) ulTaskNotifyTakeIndexed(0, (c), (t))

/* ----------------------------------------------------------------- queues */
QueueHandle_t xQueueCreate(UBaseType_t len, UBaseType_t item_size);
BaseType_t xQueueSend(QueueHandle_t q, const void *item, TickType_t ticks);
BaseType_t xQueueSendToBack(QueueHandle_t q, const void *item, TickType_t ticks);
BaseType_t xQueueSendFromISR(QueueHandle_t q, const void *item, BaseType_t *woken);
BaseType_t xQueueReceive(QueueHandle_t q, void *item, TickType_t ticks);
BaseType_t xQueueReceiveFromISR(QueueHandle_t q, void *item, BaseType_t *woken);
UBaseType_t uxQueueMessagesWaiting(QueueHandle_t q);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t q);
void vQueueDelete(QueueHandle_t q);

/* ------------------------------------------------------ binary semaphores */
SemaphoreHandle_t xSemaphoreCreateBinary(void); /* created empty (taken) */
BaseType_t xSemaphoreTake(SemaphoreHandle_t sem, TickType_t ticks);
BaseType_t xSemaphoreGive(SemaphoreHandle_t sem);
BaseType_t xSemaphoreGiveFromISR(SemaphoreHandle_t sem, BaseType_t *woken);
BaseType_t xSemaphoreTakeFromISR(SemaphoreHandle_t sem, BaseType_t *woken);
void vSemaphoreDelete(SemaphoreHandle_t sem);

/* ------------------------------------------------------ critical sections */
/* Raise BASEPRI to configMAX_SYSCALL_INTERRUPT_PRIORITY; nests per task. */
void vPortEnterCritical(void);
void vPortExitCritical(void);
/* For handlers: raise BASEPRI, return the old value to hand back. */
uint32_t ulPortRaiseBASEPRI(void);
void vPortSetBASEPRI(uint32_t basepri);
#define taskENTER_CRITICAL() vPortEnterCritical()
#define taskEXIT_CRITICAL() vPortExitCritical()
#define taskENTER_CRITICAL_FROM_ISR() ulPortRaiseBASEPRI()
#define taskEXIT_CRITICAL_FROM_ISR(x) vPortSetBASEPRI(x)
#define taskDISABLE_INTERRUPTS() ulPortRaiseBASEPRI()
#define taskENABLE_INTERRUPTS() vPortSetBASEPRI(0)

/* ------------------------------------------------- memory and the firmware */
/* Provided by the board layer (weak defaults use the host allocator). */
void *pvPortMalloc(size_t size);
void vPortFree(void *p);
/* Provided by the firmware: static records and stacks of the kernel's tasks. */
void vApplicationGetIdleTaskMemory(StaticTask_t **tcb, StackType_t **stack, uint32_t *stack_words);
void vApplicationGetTimerTaskMemory(StaticTask_t **tcb, StackType_t **stack, uint32_t *stack_words);
/* Called on every pass of the idle task (weak default: nothing). */
void vApplicationIdleHook(void);

/* The kernel's exception handlers, for the vector table. */
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

#ifdef __cplusplus
}
#endif

#endif
