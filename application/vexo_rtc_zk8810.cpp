// The runtime's calendar clock on the zk8810's RTC, which counts UTC seconds.
#include "bsp_common.h"
#include "core_rtc.h"
#include "vexo_rtc.h"

extern "C" {

// Offset between the years counted from 1900 in struct tm and the full years of the RTC layer:
// tm_year 124 is set as 2024 and read back as 124. Both directions use it, so it must not change
// between them.
int Base_year = 1900;

int vexo_rtc_set(struct tm *tblock) {
    if (!tblock) return -1;
    // Months shift from 0-11 to 1-12. The casts narrow without a range check, so the fields must
    // already be in range.
    Date_UserDataStruct date = {static_cast<uint16_t>(tblock->tm_year + Base_year),
                                static_cast<uint8_t>(tblock->tm_mon + 1),
                                static_cast<uint8_t>(tblock->tm_mday)};
    Time_UserDataStruct time = {static_cast<uint8_t>(tblock->tm_sec), static_cast<uint8_t>(tblock->tm_min),
                                static_cast<uint8_t>(tblock->tm_hour), 0};
    RTC_SetDateTime(&date, &time, 1);
    return 0;
}

int vexo_rtc_get(struct tm *tblock) {
    if (!tblock) return -1;
    Date_UserDataStruct date;
    Time_UserDataStruct time;
    Tamp2UTC(RTC_GetUTC(), &date, &time, 0);
    tblock->tm_year = date.Year - Base_year;
    tblock->tm_mon = date.Mon - 1;
    tblock->tm_mday = date.Day;
    tblock->tm_hour = time.Hour;
    tblock->tm_min = time.Min;
    tblock->tm_sec = time.Sec;
    // tm_yday and tm_isdst are not written and keep the caller's values.
    tblock->tm_wday = time.Week;
    return 0;
}

void vexo_rtc_set_tamp32(uint32_t tamp) {
    RTC_SetUTC(tamp, 1);
}

uint64_t vexo_get_utc(uint64_t *tamp) {
    uint64_t t = RTC_GetUTC();
    if (tamp) *tamp = t;
    return t;
}

// UTC+8; os.date follows it.
int vexo_rtc_timezone(void) {
    // Counted in quarter hours: 8 * 4 = 32.
    return 32;
}

int vexo_rtc_timer_start(int, struct tm *) {
    return -1;
}

int vexo_rtc_timer_stop(int) {
    return -1;
}

} // extern "C"
