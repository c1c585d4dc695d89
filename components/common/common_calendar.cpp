// Calendar conversion between UTC dates and seconds since 1970, no time zone.
#include "bsp_common.h"

namespace {

constexpr uint64_t kSecPerDay = 86400;
constexpr uint64_t kDays2001 = 11323; // 1970-01-01 to 2001-01-01
constexpr uint64_t kDays400Y = 146097;
constexpr uint64_t kDays100Y = 36524;
constexpr uint64_t kDays4Y = 1461;

} // namespace

extern "C" {

const uint32_t DayTable[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

uint8_t IsLeapYear(uint32_t Year) {
    return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

uint64_t UTC2Tamp(const Date_UserDataStruct *Date, const Time_UserDataStruct *Time) {
    uint64_t year = Date->Year;
    uint64_t days = (year - 1970) * 365 + (year - 1969) / 4;
    for (uint64_t century = 2100; century < year; century += 100) {
        if (century % 400) days--;
    }
    uint32_t mon = Date->Mon >= 1 && Date->Mon <= 12 ? Date->Mon : 1;
    days += DayTable[IsLeapYear(Date->Year)][mon - 1] + Date->Day - 1;
    return days * kSecPerDay + Time->Hour * 3600u + Time->Min * 60u + Time->Sec;
}

uint32_t Tamp2UTC(uint64_t Sec, Date_UserDataStruct *Date, Time_UserDataStruct *Time, uint32_t LastDDay) {
    uint64_t dday = Sec / kSecPerDay;
    uint32_t rest = static_cast<uint32_t>(Sec % kSecPerDay);
    Time->Hour = static_cast<uint8_t>(rest / 3600);
    Time->Min = static_cast<uint8_t>(rest / 60 % 60);
    Time->Sec = static_cast<uint8_t>(rest % 60);
    // Day 0 is always computed: callers pass LastDDay 0 to mean "no cache".
    if (dday == LastDDay && dday != 0) return LastDDay;
    Time->Week = static_cast<uint8_t>((dday + 4) % 7);

    uint64_t year;
    uint64_t yday;
    if (dday < kDays2001) {
        // 1970 starts a cycle of 365, 365, 366 and 365 days; 2000 is a leap year.
        year = 1970 + dday / kDays4Y * 4;
        yday = dday % kDays4Y;
        static constexpr uint32_t kYearLen[4] = {365, 365, 366, 365};
        for (uint32_t len : kYearLen) {
            if (yday < len) break;
            yday -= len;
            year++;
        }
    } else {
        // Gregorian cycles from 2001; each 100- and 1-year count is capped at
        // 3, for the last day of a 400-year cycle and of a leap year.
        uint64_t d = dday - kDays2001;
        year = 2001 + d / kDays400Y * 400;
        d %= kDays400Y;
        uint64_t n100 = d / kDays100Y;
        if (n100 > 3) n100 = 3;
        d -= n100 * kDays100Y;
        uint64_t n4 = d / kDays4Y;
        d %= kDays4Y;
        uint64_t n1 = d / 365;
        if (n1 > 3) n1 = 3;
        d -= n1 * 365;
        year += n100 * 100 + n4 * 4 + n1;
        yday = d;
    }
    const uint32_t *row = DayTable[IsLeapYear(static_cast<uint32_t>(year))];
    uint32_t mon = 12;
    for (uint32_t m = 1; m < 12; m++) {
        if (row[m] > yday) {
            mon = m;
            break;
        }
    }
    Date->Year = static_cast<uint16_t>(year);
    Date->Mon = static_cast<uint8_t>(mon);
    Date->Day = static_cast<uint8_t>(yday - row[mon - 1] + 1);
    return static_cast<uint32_t>(yday);
}

} // extern "C"
