// Calendar conversion against the host C library's UTC conversion.
#include <gtest/gtest.h>
#include <time.h>

#include "bsp_common.h"

namespace {

// Packs plain numbers into the date and time structs, whose time fields run from seconds up to
// hours, and returns the seconds since 1970 from UTC2Tamp. The tests check that direction and its
// inverse, Tamp2UTC, at chosen instants and then on each day of more than 400 years. Tamp2UTC also
// takes the day number of an earlier conversion, and on a match it leaves the date fields as they
// are.
uint64_t Tamp(uint16_t y, uint8_t mon, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0) {
    Date_UserDataStruct date{y, mon, d};
    Time_UserDataStruct time{s, mi, h, 0};
    return UTC2Tamp(&date, &time);
}

TEST(Calendar, LeapYears) {
    const struct {
        uint32_t year;
        uint8_t leap;
    } cases[] = {{1970, 0}, {1972, 1}, {1900, 0}, {2000, 1}, {2024, 1}, {2100, 0}, {2400, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;
}

TEST(Calendar, KnownInstants) {
    EXPECT_EQ(Tamp(1970, 1, 1), 0u);
    EXPECT_EQ(Tamp(2000, 3, 1), 951868800u);
    EXPECT_EQ(Tamp(2100, 1, 1), 4102444800u);
    // 59 days after the January instant above: 31 + 28.
    EXPECT_EQ(Tamp(2100, 3, 1), 4107542400u); // 2100 is no leap year
    // This is 2 to the power of 31, one more than a signed 32-bit count can hold.
    EXPECT_EQ(Tamp(2038, 1, 19, 3, 14, 8), 2147483648u);

    Date_UserDataStruct date{};
    Time_UserDataStruct time{};
    // The result is the day of the year counted from 0: 31 + 29 days come before 1 March 2000.
    EXPECT_EQ(Tamp2UTC(951868800, &date, &time, 0), 60u);
    EXPECT_EQ(date.Year, 2000);
    EXPECT_EQ(date.Mon, 3);
    EXPECT_EQ(date.Day, 1);
    EXPECT_EQ(time.Week, 3); // Wednesday
}

TEST(Calendar, DayZeroIsComputedDespiteLastDayZero) {
    Date_UserDataStruct date{2024, 5, 6};
    Time_UserDataStruct time{1, 2, 3, 6};
    // Second 59 lies on day 0, which equals the last day passed in. Treating that as a match would
    // leave the stale 2024 date in place.
    EXPECT_EQ(Tamp2UTC(59, &date, &time, 0), 0u);
    EXPECT_EQ(date.Year, 1970);
    EXPECT_EQ(date.Mon, 1);
    EXPECT_EQ(date.Day, 1);
    EXPECT_EQ(time.Week, 4); // Thursday
    EXPECT_EQ(time.Hour, 0);
    EXPECT_EQ(time.Min, 0);
    EXPECT_EQ(time.Sec, 59);
}

TEST(Calendar, SameDayAsLastKeepsTheDate) {
    Date_UserDataStruct date{1999, 9, 9};
    Time_UserDataStruct time{0, 0, 0, 1};
    uint64_t sec = 951868800 + 3723; // day 11017, 01:02:03
    // The wrong 1999 date is there to show that it is not touched. Only the time is worked out,
    // 3723 = 3600 + 2 * 60 + 3, and the last day itself is returned in place of the day of the
    // year.
    EXPECT_EQ(Tamp2UTC(sec, &date, &time, 11017), 11017u);
    EXPECT_EQ(date.Year, 1999);
    EXPECT_EQ(time.Week, 1);
    EXPECT_EQ(time.Hour, 1);
    EXPECT_EQ(time.Min, 2);
    EXPECT_EQ(time.Sec, 3);
}

// Every day from 1970 through 2400 (a whole 400-year cycle and 2100's missing
// leap day) at a time of day that varies, both ways.
TEST(Calendar, RoundTripsAgainstHostLibrary) {
    const int64_t days = 157113; // to 2400-02-29
    for (int64_t day = 0; day <= days; day++) {
        // 7919 shares no factor with 86400, so the time of day takes each second once before it
        // repeats. Day 1 is tested at 02:11:59.
        const time_t t = static_cast<time_t>(day * 86400 + day * 7919 % 86400);
        struct tm ref {};
        ASSERT_NE(gmtime_r(&t, &ref), nullptr);
        Date_UserDataStruct date{};
        Time_UserDataStruct time{};
        uint32_t yday = Tamp2UTC(static_cast<uint64_t>(t), &date, &time, 0);
        // The host counts years from 1900 and months from 0.
        ASSERT_EQ(date.Year, ref.tm_year + 1900) << t;
        ASSERT_EQ(date.Mon, ref.tm_mon + 1) << t;
        ASSERT_EQ(date.Day, ref.tm_mday) << t;
        ASSERT_EQ(time.Hour, ref.tm_hour) << t;
        ASSERT_EQ(time.Min, ref.tm_min) << t;
        ASSERT_EQ(time.Sec, ref.tm_sec) << t;
        ASSERT_EQ(time.Week, ref.tm_wday) << t;
        ASSERT_EQ(yday, static_cast<uint32_t>(ref.tm_yday)) << t;
        ASSERT_EQ(UTC2Tamp(&date, &time), static_cast<uint64_t>(timegm(&ref))) << t;
    }
}

TEST(Calendar, DayTableRows) {
    for (int leap = 0; leap < 2; leap++) {
        // The column is the month counted from 0 and the entry is the number of days before it, so
        // March of a leap year, DayTable[1][2], is 60. timegm fills in tm_yday for the comparison.
        for (int mon = 1; mon < 12; mon++) {
            struct tm ref {};
            ref.tm_year = (leap ? 2024 : 2023) - 1900;
            ref.tm_mon = mon;
            ref.tm_mday = 1;
            timegm(&ref);
            EXPECT_EQ(DayTable[leap][mon], static_cast<uint32_t>(ref.tm_yday)) << leap << " " << mon;
        }
    }
}

} // namespace
