// Real-time clock: UTC seconds since 1970.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

uint64_t RTC_GetUTC(void);
void RTC_GetDateTime(Date_UserDataStruct *pDate, Time_UserDataStruct *pTime);

#ifdef __cplusplus
}
#endif
