// Board software timers, all multiplexed on hardware timer 6; callbacks run in
// its interrupt (line 39, priority 6).
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Timer_InfoStruct {
    llist_head Node;     // link in the active list
    uint64_t TargetTick; // next expiry
    uint64_t AddTick;    // period; 0 for a one-shot timer
    uint32_t ID;         // serial number by creation
    CBFuncEx_t CallBack; // called as CallBack(timer, Param)
    void *Param;
    void *Handle; // task sent CORE_TIMER_TIMEOUT when there is no callback
} Timer_t;

void Timer_Init(void);
// Null without memory.
Timer_t *Timer_Create(CBFuncEx_t CB, void *Param, void *NotifyTask);
int32_t Timer_Start(Timer_t *Timer, uint64_t Tick, uint8_t IsRepeat);
int32_t Timer_StartMS(Timer_t *Timer, uint32_t MS, uint8_t IsRepeat);
int32_t Timer_StartUS(Timer_t *Timer, uint32_t US, uint8_t IsRepeat);
void Timer_Stop(Timer_t *Timer);
void Timer_Release(Timer_t *Timer);
void Timer_SetCallback(Timer_t *Timer, CBFuncEx_t CB, void *Param);
// Non-zero while the timer is in the active list.
uint8_t Timer_IsRunning(Timer_t *Timer);
void SystemTimerIrqHandler(int32_t Line, void *pData);
// After a sleep: runs the timers that came due meanwhile.
void Timer_WakeupRun(void);

#ifdef __cplusplus
}
#endif
