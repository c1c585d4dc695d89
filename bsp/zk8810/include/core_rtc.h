// Real-time clock: UTC seconds since 1970, one alarm.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_IRQ_PRIORITY 3u

// Bring-up: a clock that was never set starts at the firmware's build time.
void RTC_GlobalInit(void);
uint64_t RTC_GetUTC(void);
// Not forced: only moves the clock forwards.
void RTC_SetUTC(uint64_t Tamp, uint8_t isForce);
void RTC_SetDateTime(Date_UserDataStruct *pDate, Time_UserDataStruct *pTime, uint8_t isForce);
void RTC_GetDateTime(Date_UserDataStruct *pDate, Time_UserDataStruct *pTime);
// One-shot alarm TimeSecond seconds from now; CB(NULL, pParam) runs in
// interrupt context at priority 3 (null CB: a logging stand-in).
void RTC_SetAlarm(uint32_t TimeSecond, CBFuncEx_t CB, void *pParam);

// Seconds of a compile-time date ("Dec 21 2026") and time ("08:05:09"); 0 when
// either does not parse.
uint64_t RTC_BuildTime(const char *Date, const char *Time);

#ifdef __cplusplus
}
#endif
