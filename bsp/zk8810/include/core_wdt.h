// Watchdog.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    WDT_Mode_CPUReset = 0,
    WDT_Mode_Interrupt = 1,
} WDT_ModeTypeDef;

// Sets timeout and mode, enables the watchdog and restarts its count; for a
// board started without the boot loader that normally does this.
void WDT_Init(uint32_t TimeoutMs, uint32_t WDT_Mode);
// Takes effect at the next restart (feed).
void WDT_SetTimeout(uint32_t ms);
void WDT_Feed(void);
// 1 interrupt mode, 0 reset mode; other values change nothing.
void WDT_ModeConfig(uint32_t WDT_Mode);

// A script takes the watchdog over: the board stops feeding it. The bring-up
// registers the hook that turns its idle-time feeding off and stops its feed
// timer; WDT_TakeOver runs it and feeds once, so the new owner starts with a
// full period.
typedef void (*WDT_TakeOverHook)(void);
void WDT_SetTakeOverHook(WDT_TakeOverHook Hook);
void WDT_TakeOver(void);
// 1 once WDT_TakeOver ran in this boot.
uint8_t WDT_IsTakenOver(void);

#ifdef __cplusplus
}
#endif
