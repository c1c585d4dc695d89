// The 64-bit tick: hardware timer 7 wraps once per period and its interrupt
// (line 40, priority 1, above every critical section) adds the period.
#include "core_tick.h"

#include "core_irq.h"
#include "timer_block.h"
#include "zk8810.h"

namespace {

constexpr int32_t kTickLine = TIM0_7_IRQn;
constexpr uint32_t kTickPriority = 1;
constexpr uint32_t kTickTimer = 7;
constexpr uint32_t kPllShift = 16;
constexpr uint32_t kPllMask = 0x1F;
constexpr uint32_t kPllStepHz = 12000000;

uint64_t PowerOnTickCnt; // ticks of completed periods
uint64_t prvPeriod;

} // namespace

extern "C" {

uint32_t SystemCoreClock = 48000000;

void SystemCoreClockUpdate(void) {
    uint32_t n = (SYSCTRL->FREQ_SEL >> kPllShift) & kPllMask;
    SystemCoreClock = kPllStepHz * (n + 1);
}

void CoreTick_Init(void) {
    prvPeriod = SystemCoreClock;
    HwTimer_Stop(kTickTimer);
    HwTimer_StartReload(kTickTimer, SystemCoreClock - 1);
    ISR_SetHandler(kTickLine, SystemTickIrqHandler, nullptr);
    ISR_SetPriority(kTickLine, kTickPriority);
    ISR_OnOff(kTickLine, 1);
}

void SystemTickIrqHandler(int32_t Line, void *pData) {
    (void)Line;
    (void)pData;
    HwTimer_Ack(kTickTimer);
    PowerOnTickCnt += prvPeriod;
}

uint64_t GetSysTick(void) {
    // With the line off the count cannot change under us. A wrap already
    // pending is counted here instead of waited for: with interrupts masked
    // the handler could not run, and the wait would never end.
    NVIC_DisableIRQ(kTickLine);
    uint64_t count = PowerOnTickCnt;
    uint64_t period = prvPeriod;
    uint32_t current = HwTimer_Current(kTickTimer);
    if (HwTimer_Pending(kTickTimer)) {
        // Read again: the first value may predate the wrap.
        current = HwTimer_Current(kTickTimer);
        count += period;
    }
    NVIC_EnableIRQ(kTickLine);
    return count + period - current;
}

uint64_t GetSysTickMS(void) {
    return GetSysTick() / CORE_TICK_1MS;
}

void SysTickDelay(uint32_t Tick) {
    uint64_t start = GetSysTick();
    while (GetSysTick() - start < Tick) {
    }
}

void SysTickAddSleepTime(uint64_t Tick) {
    NVIC_DisableIRQ(kTickLine);
    PowerOnTickCnt += Tick;
    NVIC_EnableIRQ(kTickLine);
}

} // extern "C"
