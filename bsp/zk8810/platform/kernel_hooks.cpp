// What the kernel asks of the firmware: memory for its own two tasks and the
// idle hook (its allocator is the board heap's, in core_heap.cpp).
#include "core_pm.h"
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

// Every pass of the idle task: let the chip sleep when no driver is busy.
void vApplicationIdleHook(void) {
    (void)PM_Sleep();
}

} // extern "C"
