// What the kernel asks of the firmware: memory for its own two tasks and the
// idle hook (its allocator is the board heap's, in core_heap.cpp).
#include "core_pm.h"
#include "core_start.h"
#include "core_timer.h"
#include "core_wdt.h"
#include "zk8810.h"
#include "kernel.h"

namespace {

constexpr uint32_t kKernelTaskStackWords = 256; // 1,024 bytes each

StaticTask_t prvIdleTCB;
StackType_t prvIdleStack[kKernelTaskStackWords];
StaticTask_t prvTimerTCB;
StackType_t prvTimerStack[kKernelTaskStackWords];

} // namespace

extern "C" {

void vApplicationGetIdleTaskMemory(StaticTask_t **ppxIdleTaskTCBBuffer, StackType_t **ppxIdleTaskStackBuffer,
                                   uint32_t *pulIdleTaskStackSize) {
    *ppxIdleTaskTCBBuffer = &prvIdleTCB;
    *ppxIdleTaskStackBuffer = prvIdleStack;
    *pulIdleTaskStackSize = kKernelTaskStackWords;
}

void vApplicationGetTimerTaskMemory(StaticTask_t **ppxTimerTaskTCBBuffer,
                                    StackType_t **ppxTimerTaskStackBuffer, uint32_t *pulTimerTaskStackSize) {
    *ppxTimerTaskTCBBuffer = &prvTimerTCB;
    *ppxTimerTaskStackBuffer = prvTimerStack;
    *pulTimerTaskStackSize = kKernelTaskStackWords;
}

// Every pass of the idle task: feed the watchdog and push the feed timer 12 s
// out again, so the timer only feeds while the idle task starves; then let
// the chip sleep when no driver is busy.
void vApplicationIdleHook(void) {
    if (gMainWDTEnable) {
        WDT_Feed();
        Timer_StartMS(prvWDTTimer, MAIN_WDT_FEED_MS, 1);
    }
    (void)PM_Sleep();
}

} // extern "C"
