// The AID-INI builder: GPS week and time of week from a UTC calendar time,
// and the payload packed little-endian behind its header with the CASIC
// checksum (class, id and length word plus the 14 payload words).
#include "casicAgnssAidIni.h"

#include <string.h>

#define VEXO_LOG_TAG "casic"
#include "vexo_log.h"

namespace {

constexpr uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint16_t kPayloadLen = 56;

// The first day on which each count of leap seconds applied.
struct Leap {
    int year, month, count;
};
constexpr Leap kLeaps[] = {{1981, 7, 1},  {1982, 7, 2},  {1983, 7, 3},  {1985, 7, 4},  {1988, 1, 5},
                           {1990, 1, 6},  {1991, 1, 7},  {1992, 7, 8},  {1993, 7, 9},  {1994, 7, 10},
                           {1996, 1, 11}, {1997, 7, 12}, {1999, 1, 13}, {2006, 1, 14}, {2009, 1, 15},
                           {2012, 7, 16}, {2015, 7, 17}, {2017, 1, 18}};

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

void Put(uint8_t *&p, const void *v, size_t n) {
    memcpy(p, v, n); // the board and this host are both little-endian
    p += n;
}

uint32_t Le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" {

int casicGpsLeapSeconds(int year, int month, int) {
    int count = 0;
    for (const Leap &l : kLeaps)
        if (year > l.year || (year == l.year && month >= l.month)) count = l.count;
    return count;
}

void casicGpsTime(const DATETIME_STR *t, uint16_t *week, double *tow) {
    int64_t seconds = int64_t{t->hour} * 3600 + t->minute * 60 + t->second;
    int64_t days = t->day;
    for (int y = 1980; y < t->year; y++)
        days += IsLeap(y) ? 366 : 365;
    days -= 6;
    // Months outside 1-12 count as far as the table goes and no further.
    int months = t->month < 1 ? 0 : t->month > 12 ? 12 : t->month - 1;
    for (int m = 0; m < months; m++)
        days += kMonthDays[m] + (m == 1 && IsLeap(t->year));
    int64_t wn = days >= 0 ? days / 7 : (days - 6) / 7;
    int64_t s = (days - 7 * wn) * 86400 + seconds + casicGpsLeapSeconds(t->year, t->month, t->day);
    if (s > 604799) {
        s -= 604800;
        wn++;
    }
    *week = static_cast<uint16_t>(wn);
    *tow = static_cast<double>(s);
}

void casicAgnssAidIni(const DATETIME_STR *dateTime, const POS_LLA_STR *lla, uint8_t out[CASIC_AID_INI_LEN]) {
    AID_INI_STR aid;
    memset(&aid, 0, sizeof aid);
    aid.xOrLat = lla->lat;
    aid.yOrLon = lla->lon;
    aid.zOrAlt = lla->alt;
    casicGpsTime(dateTime, &aid.wn, &aid.tow);
    aid.flags = 0x20 | (dateTime->valid ? 0x02 : 0) | (lla->valid ? 0x01 : 0);
    vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "date time %d %d %d %d %d %d", dateTime->year, dateTime->month,
                 dateTime->day, dateTime->hour, dateTime->minute, dateTime->second);
    vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "lat %7f", lla->lat);
    vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "lng %7f", lla->lon);
    vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "lls %s, time %s", lla->valid ? "ok" : "no",
                 dateTime->valid ? "ok" : "no");
    uint8_t *p = out;
    const uint8_t head[6] = {0xBA, 0xCE, kPayloadLen & 0xFF, kPayloadLen >> 8, 0x0B, 0x01};
    Put(p, head, sizeof head);
    uint8_t *payload = p;
    Put(p, &aid.xOrLat, 8);
    Put(p, &aid.yOrLon, 8);
    Put(p, &aid.zOrAlt, 8);
    Put(p, &aid.tow, 8);
    Put(p, &aid.df, 4);
    Put(p, &aid.posAcc, 4);
    Put(p, &aid.tAcc, 4);
    Put(p, &aid.fAcc, 4);
    Put(p, &aid.res, 4);
    Put(p, &aid.wn, 2);
    Put(p, &aid.timeSource, 1);
    Put(p, &aid.flags, 1);
    uint32_t sum = 0x010B0000u | kPayloadLen;
    for (int i = 0; i < kPayloadLen / 4; i++)
        sum += Le32(payload + 4 * i);
    Put(p, &sum, 4);
}

} // extern "C"
