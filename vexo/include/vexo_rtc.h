// Calendar clock port: the time source of os.time/os.date, TLS, SNTP and GNSS.
#pragma once

#include <stdint.h>
#include <time.h>

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

// tm_year counts from here (1900 unless a script changes it).
extern int Base_year;

// 0; sets the RTC, forced, from the record (UTC).
int vexo_rtc_set(struct tm *tblock);
// 0; fills the record from the RTC (UTC).
int vexo_rtc_get(struct tm *tblock);
// Sets the RTC to tamp seconds, forced.
void vexo_rtc_set_tamp32(uint32_t tamp);
// The RTC seconds, also stored through tamp when given.
uint64_t vexo_get_utc(uint64_t *tamp);
// The time zone in quarter hours.
int vexo_rtc_timezone(void);
// RTC timers do not exist on this chip: both -1.
int vexo_rtc_timer_start(int id, struct tm *tblock);
int vexo_rtc_timer_stop(int id);

int luaopen_rtc(lua_State *L);

#ifdef __cplusplus
}
#endif
