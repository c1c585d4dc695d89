// The firmware's main: the bring-up steps in their fixed order, then the
// scheduler. Built as zk8810_main on the host, where the process's own main
// belongs to the virtual board.
#include "core_debug.h"
#include "core_heap.h"
#include "core_irq.h"
#include "core_pm.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "zk8810.h"
#include "kernel.h"

namespace {

constexpr uint32_t kAircrKey = 0x05FAu << 16;
constexpr uint32_t kPriorityGroup = 4u << 8;

constexpr uint32_t kVexoraTaskStack = 16384;
constexpr uint32_t kVexoraTaskPriority = 3;
constexpr uint32_t kDemoWaitMs = 500;
constexpr UBaseType_t kMaxListedTasks = 16;

// Prints every task the kernel runs: name, stack size in bytes, priority.
void prvPrintTasks() {
    TaskStatus_t rows[kMaxListedTasks];
    UBaseType_t n = uxTaskGetSystemState(rows, kMaxListedTasks, nullptr);
    DBG_Printf("%-16s %6s %4s\r\n", "task", "stack", "prio");
    for (UBaseType_t i = 0; i < n; i++) {
        DBG_Printf("%-16s %6u %4u\r\n", rows[i].pcTaskName, static_cast<unsigned>(rows[i].ulStackSizeBytes),
                   static_cast<unsigned>(rows[i].uxCurrentPriority));
    }
}

void prvPrintHeap() {
    uint32_t used = 0, free_bytes = 0, largest = 0;
    OS_MemInfo(&used, &free_bytes, &largest);
    DBG_Printf("heap total %u used %u free %u largest %u\r\n", static_cast<unsigned>(SRAM_HEAP_SIZE),
               static_cast<unsigned>(used), static_cast<unsigned>(free_bytes),
               static_cast<unsigned>(largest));
}

// Place-holder of the script task until the runtime's start-up takes its place.
void prvVexoraTask(void *) {
    void *self = Task_GetCurrent();
    prvPrintTasks();
    prvPrintHeap();

    // A board timer without callback wakes this task with an event.
    Timer_t *timer = Timer_Create(nullptr, nullptr, self);
    uint64_t start = GetSysTickMS();
    Timer_StartMS(timer, kDemoWaitMs, 0);
    OS_EVENT event;
    if (Task_GetEvent(self, CORE_TIMER_TIMEOUT, &event, nullptr, 0) == 0) {
        DBG_Printf("board timer: %u ms passed\r\n", static_cast<unsigned>(GetSysTickMS() - start));
    }
    Timer_Release(timer);

    for (;;) {
        Task_GetEvent(self, CORE_EVENT_ID_ANY, &event, nullptr, 0);
    }
}

} // namespace

int main(void) {
    SCB->AIRCR = kAircrKey | kPriorityGroup;
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, static_cast<uint32_t>(__ram_end - __os_heap_start));
    PM_Init();
    Timer_Init();
    Task_Create(prvVexoraTask, nullptr, kVexoraTaskStack, kVexoraTaskPriority, "vexora task");
    // Named as on the board: on the host this function is built as zk8810_main.
    DBG_Printf("%s %d:APP Build release %s %s!\r\n", "main", __LINE__, __DATE__, __TIME__);
    vTaskStartScheduler();
    for (;;) {
    }
}
