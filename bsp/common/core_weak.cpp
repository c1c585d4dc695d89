// Defaults for drivers that are not in the image yet; each driver's own
// definition replaces its default when it is linked in.
#include "core_rtc.h"
#include "core_wdt.h"

extern "C" {

// No RTC: time stands at 1970-01-01 and sleeps add no RTC correction.
__attribute__((weak)) uint64_t RTC_GetUTC(void) {
    return 0;
}

__attribute__((weak)) void RTC_GetDateTime(Date_UserDataStruct *pDate, Time_UserDataStruct *pTime) {
    Tamp2UTC(RTC_GetUTC(), pDate, pTime, 0);
}

__attribute__((weak)) void WDT_Feed(void) {}

} // extern "C"
