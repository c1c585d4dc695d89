// The board's 64-bit time base: 48 ticks per microsecond on hardware timer 7.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_TICK_1US 48u
#define CORE_TICK_1MS 48000u

extern uint32_t SystemCoreClock;

// Core clock from the PLL field of FREQ_SEL: 12 MHz x (n + 1).
void SystemCoreClockUpdate(void);

void CoreTick_Init(void);
void SystemTickIrqHandler(int32_t Line, void *pData);
// Ticks since power-on; callable anywhere, also with interrupts masked.
uint64_t GetSysTick(void);
uint64_t GetSysTickMS(void);
void SysTickDelay(uint32_t Tick);
// Time spent asleep, so the tick follows real time.
void SysTickAddSleepTime(uint64_t Tick);

#ifdef __cplusplus
}
#endif
