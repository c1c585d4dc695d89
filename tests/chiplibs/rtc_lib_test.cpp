// rtc: set/get round trips in UTC, the clock across a reset, the field checks
// and their messages, the base year of C callers, and os.date's time zone.
#include "chiplibs_fixture.h"
#include "core_rtc.h"
#include "vexo_rtc.h"

namespace {

// Sets the clock from Lua or C, lets virtual time run and reads it back by the other routes:
// rtc.get, the vexo_rtc_* calls, RTC_GetUTC and os.date. Start loads the project's own os library
// beside rtc, which the time zone test needs. The clock itself counts UTC seconds; the base year
// and the zone only change how a time is given or shown.
class RtcLibTest : public LibTest {
  protected:
    void Start() { LibTest::Start({{"rtc", luaopen_rtc}, {"os", vexo_luaopen_os}}); }
};

// One rtc.get call supplies the six fields, so they belong to the same moment.
constexpr const char *kGet = "local t = rtc.get() "
                             "return string.format('%d-%02d-%02d %02d:%02d:%02d', "
                             "t.year, t.mon, t.day, t.hour, t.min, t.sec)";

TEST_F(RtcLibTest, SetThenGetGivesTheSameFieldsSecondsLater) {
    Start();
    EXPECT_EQ(Run("return rtc.set({year=2024, mon=1, day=1, hour=0, min=0, sec=0})"), "true");
    EXPECT_EQ(Run(kGet), "2024-01-01 00:00:00");
    RunMs(61500);
    // 61.5 s have passed; the half second is dropped and 61 s show as 00:01:01.
    EXPECT_EQ(Run(kGet), "2024-01-01 00:01:01");
    // Forced: the clock may go back, across a leap day too.
    EXPECT_EQ(Run("return rtc.set({year=2020, mon=2, day=29, hour=23, min=59, sec=59})"), "true");
    EXPECT_EQ(Run(kGet), "2020-02-29 23:59:59");
    RunMs(1000);
    EXPECT_EQ(Run(kGet), "2020-03-01 00:00:00");
    // A plain number is taken as seconds since 1970 instead of a table of fields.
    EXPECT_EQ(Run("return rtc.set(0)"), "true");
    EXPECT_EQ(Run(kGet), "1970-01-01 00:00:00");
    EXPECT_EQ(RTC_GetUTC(), 0u);
    EXPECT_EQ(Run("return rtc.set(1700000000)"), "true");
    EXPECT_EQ(Run(kGet), "2023-11-14 22:13:20") << "the date(1) of that second in UTC";
}

TEST_F(RtcLibTest, ClockCarriesOverAReset) {
    // The first boot sets the clock and resets two virtual seconds later; its return 2 is reached
    // only if the reset did not happen.
    ASSERT_EQ(BootChild([this]() -> int {
                  Start();
                  if (Run("return rtc.set({year=2031, mon=7, day=15, hour=12, min=30, sec=0})") != "true")
                      return 1;
                  RunMs(2000);
                  vx::sim::board_reset(vx::sim::ResetReason::Software, "test");
                  return 2;
              }),
              static_cast<int>(vx::sim::ResetReason::Software));
    // A second process reads the clock without setting it, so 12:30:02 must have been carried
    // over. The result goes back as an exit code, since a failed expectation in a child would not
    // reach the parent's test.
    EXPECT_EQ(BootChild([this] {
                  Start();
                  std::string t = Run(kGet);
                  fprintf(stderr, "after reset: %s\n", t.c_str());
                  return t == "2031-07-15 12:30:02" ? 0 : 1;
              }),
              0);
}

TEST_F(RtcLibTest, IncompleteTimesAreRefusedWithTheFirstMissingField) {
    Start();
    // A known time, so that the check after the loop can tell if a refused call changed it.
    RTC_SetUTC(1000, 1);
    // Fields are checked in the order year, mon, day, hour, min, sec: the second call lacks both
    // hour and sec and names hour. A value that is no number counts as missing. A refused time
    // returns no value, while a complete one gets false from timerStart.
    const struct {
        const char *call;
        const char *result;
        const char *log;
    } cases[] = {
        {"rtc.set({mon=1, day=1, hour=0, min=0, sec=0})", "", "W/rtc rtc time miss year\n"},
        {"rtc.set({year=2024, mon=1, day=1, min=0})", "", "W/rtc rtc time miss hour\n"},
        {"rtc.set({year=2024, mon=1, day=1, hour=0, min=0, sec='x'})", "", "W/rtc rtc time miss sec\n"},
        {"rtc.set('2024')", "", "W/rtc rtc time need table\n"},
        {"rtc.set()", "", "W/rtc rtc time need table\n"},
        {"rtc.timerStart(0, {year=2024})", "", "W/rtc rtc time miss mon\n"},
        {"rtc.timerStart(0, {year=2024, mon=1, day=1, hour=0, min=0, sec=0})", "false", ""},
        {"rtc.timerStop(0)", "false", ""},
        {"rtc.timezone()", "32", ""},
        {"rtc.timezone(0)", "32", ""},
    };
    for (const auto &c : cases) {
        g_log.clear();
        EXPECT_EQ(Run((std::string("return ") + c.call).c_str()), c.result) << c.call;
        EXPECT_EQ(g_log, c.log) << c.call;
    }
    EXPECT_EQ(RTC_GetUTC(), 1000u) << "no refused call moved the clock";
    // Without a timer number the call raises a Lua error instead of logging, so pcall is needed to
    // see it.
    EXPECT_EQ(Run("return pcall(rtc.timerStart)"),
              "false,bad argument #1 to '?' (number expected, got no value)");
}

TEST_F(RtcLibTest, BaseYearIsSharedByScriptAndCCallers) {
    Start();
    // With base 0, tm_year holds the full year; with 1900 it holds the usual C offset.
    Run("rtc.setBaseYear(0)");
    struct tm tm = {};
    tm.tm_year = 2024;
    // Months count from 0 in struct tm, so 1 is February, which the script sees as 02.
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_hour = 6;
    EXPECT_EQ(vexo_rtc_set(&tm), 0);
    EXPECT_EQ(Run(kGet), "2024-02-29 06:00:00") << "a C caller's tm_year of 2024 is the year 2024";
    struct tm back = {};
    EXPECT_EQ(vexo_rtc_get(&back), 0);
    EXPECT_EQ(back.tm_year, 2024);
    // The weekday was not set above; it is worked out from the date, with Sunday as 0.
    EXPECT_EQ(back.tm_wday, 4) << "a Thursday";
    Run("rtc.setBaseYear(1900)");
    EXPECT_EQ(vexo_rtc_get(&back), 0);
    // 2024 - 1900 = 124: the base changes the conversion and not the stored time.
    EXPECT_EQ(back.tm_year, 124);
    uint64_t seen = 0;
    EXPECT_EQ(vexo_get_utc(&seen), RTC_GetUTC());
    EXPECT_EQ(seen, RTC_GetUTC());
}

TEST_F(RtcLibTest, OsDateShowsTheZoneAheadOfTheUtcClock) {
    Start();
    // 20:05 UTC is 04:05 the next day in a zone eight hours ahead, so the date must roll over into
    // the next year as well. The "!" format and os.time() stay on UTC.
    EXPECT_EQ(Run("rtc.set({year=2024, mon=12, day=31, hour=20, min=5, sec=0}) "
                  "return os.date('%Y-%m-%d %H:%M'), os.date('!%Y-%m-%d %H:%M'), os.time()"),
              "2025-01-01 04:05,2024-12-31 20:05,1735675500");
}

} // namespace
