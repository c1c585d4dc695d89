// Starts the virtual board's clock, heap and timers and runs `body` as the
// script task: what the runtime benchmarks need of the board.
#pragma once

#include "core_heap.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "sim/board.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

inline int bench_run_script_task(void (*body)(void *)) {
    vx::sim::board_init({});
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    Task_Create(body, nullptr, 16384, 3, "vexora task");
    vTaskStartScheduler();
    return 1;
}
