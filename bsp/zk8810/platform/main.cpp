// The firmware's main: the bring-up steps in their fixed order, then the
// scheduler. Built as zk8810_main on the host, where the process's own main
// belongs to the virtual board.
#include "core_debug.h"
#include "core_dma.h"
#include "core_fault.h"
#include "core_gpio.h"
#include "core_heap.h"
#include "core_irq.h"
#include "core_pm.h"
#include "core_start.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "core_uart.h"
#include "core_wdt.h"
#include "zk8810.h"
#include "kernel.h"

extern "C" {
volatile uint8_t gMainWDTEnable;
Timer_t *prvWDTTimer;
}

namespace {

constexpr uint32_t kPriorityGroup = 4;
constexpr uint8_t kFlashRoutineDmaStream = 1; // the boot ROM's flash programming

void prvRunArray(const CoreStartFun_t *start, const CoreStartFun_t *end) {
    for (const CoreStartFun_t *fun = start; fun < end; fun++)
        (*fun)();
}

int32_t prvMainWDT(void *, void *) {
    WDT_Feed();
    return 0;
}

// A script took the watchdog over: neither the idle task nor the feed timer
// feeds it from now on, or a stalled script would never be reset.
void prvWDTTakeOver() {
    gMainWDTEnable = 0;
    Timer_Stop(prvWDTTimer);
}

// Normally the boot loader has set the watchdog up; without it, do it here.
void prvWDTStart() {
    if (!(WDT->WDT_CR & WDT_CR_WDT_EN)) WDT_Init(MAIN_WDT_TIMEOUT_MS, WDT_Mode_Interrupt);
}

} // namespace

extern "C" {

// After the fault dump: "watchdog interrupt triggered" when the NMI came from
// the watchdog, then always "in working mode; restarting at the next watchdog
// interrupt" once the watchdog is in reset mode.
void prvSystemHaltResetCtrl(void) {
    if (WDT->WDT_STAT) {
        DBG_Trace("触发看门狗中断");
        if (Core_PrintServiceStack) Core_PrintServiceStack();
    }
    WDT_ModeConfig(WDT_Mode_CPUReset);
    DBG_Trace("当前处于工作模式，将在下次看门狗中断到来后重启");
}

} // extern "C"

int main(void) {
    CoreFault_Init("zk8810", "1.0", "v0001", prvSystemHaltResetCtrl);
    NVIC_SetPriorityGrouping(kPriorityGroup);
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, static_cast<uint32_t>(__ram_end - __os_heap_start));
    DMA_GlobalInit();
    Uart_GlobalInit();
    DMA_TakeStream(kFlashRoutineDmaStream);
    DBG_Init(1);
    PM_Init();
    Timer_Init();
    GPIO_GlobalInit(nullptr);
    prvRunArray(__preinit_fun_array_start, __preinit_fun_array_end);
    prvRunArray(__init_fun_array_start, __init_fun_array_end);
    prvWDTStart();
    gMainWDTEnable = 1;
    prvWDTTimer = Timer_Create(prvMainWDT, nullptr, nullptr);
    WDT_SetTakeOverHook(prvWDTTakeOver);
    prvRunArray(__task_fun_array_start, __task_fun_array_end);
    // Named as on the board: on the host this function is built as zk8810_main.
    DBG_Printf("%s %d:APP Build release %s %s!\r\n", "main", __LINE__, __DATE__, __TIME__);
    vTaskStartScheduler();
    for (;;) {
    }
}
