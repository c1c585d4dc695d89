// The CASIC AID-INI assistance message (class 0x0B, id 0x01): approximate
// time and position for a receiver's start, 66 bytes little-endian.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CASIC_AID_INI_LEN 66

typedef struct {
    int valid;
    int year, month, day, hour, minute, second;
    float ms;
} DATETIME_STR;

typedef struct {
    double lat, lon, alt;
    int valid;
} POS_LLA_STR;

typedef struct {
    double xOrLat, yOrLon, zOrAlt;
    double tow;
    float df, posAcc, tAcc, fAcc;
    uint32_t res;
    uint16_t wn;
    uint8_t timeSource;
    uint8_t flags;
} AID_INI_STR;

// GPS week and time of week for a UTC calendar time, with the leap seconds
// between GPS time and UTC in force at that date.
void casicGpsTime(const DATETIME_STR *dateTime, uint16_t *week, double *tow);
// Leap seconds GPS time is ahead of UTC on that date (0 before 1981-07-01).
int casicGpsLeapSeconds(int year, int month, int day);
void casicAgnssAidIni(const DATETIME_STR *dateTime, const POS_LLA_STR *lla, uint8_t out[CASIC_AID_INI_LEN]);

#ifdef __cplusplus
}
#endif
