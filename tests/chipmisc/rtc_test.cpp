// RTC driver and model: build-time start, set rules, counting in virtual
// time, the one-shot alarm, and the value carried across a reset.
#include "chip_fixture.h"
#include "core_irq.h"
#include "core_rtc.h"

namespace {

class RtcTest : public ChipTest {};

constexpr uint64_t k2026 = 1798416000; // 2026-12-28 00:00:00 UTC

TEST(RtcBuildTime, ParsesCompilerDateAndTime) {
    const struct {
        const char *date, *time;
        uint64_t want;
    } cases[] = {
        {"Dec 28 2026", "00:00:00", k2026},
        {"Jan  1 1970", "00:00:01", 1},
        {"Feb 29 2024", "23:59:59", 1709251199},
        {"Mar  1 2024", "00:00:00", 1709251200},
        {"Foo  1 2020", "00:00:00", 0},
        {"Dec 32 2026", "00:00:00", 0},
        {"Dec 28 2026", "24:00:00", 0},
        {"Dec 28 2026", "12:60:00", 0},
        {"Dec 28 2026", "12:00", 0},
        {"Dec", "12:00:00", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RTC_BuildTime(c.date, c.time), c.want) << c.date << " " << c.time;
}

TEST_F(RtcTest, NeverSetClockStartsAtTheBuildTime) {
    Boot();
    EXPECT_EQ(RTC->RTC_REF, 0u);
    RTC_GlobalInit();
    uint64_t built = RTC_BuildTime(__DATE__, __TIME__); // this test's build, close to the driver's
    uint64_t t = RTC_GetUTC();
    EXPECT_NE(RTC->RTC_REF, 0u);
    EXPECT_LE(t > built ? t - built : built - t, 86400u);
    // A clock that was set is left alone by the next bring-up.
    RTC_SetUTC(k2026, 1);
    RTC_GlobalInit();
    EXPECT_EQ(RTC_GetUTC(), k2026);
}

TEST_F(RtcTest, ClockMovesBackOnlyWhenForced) {
    Boot();
    RTC_SetUTC(k2026, 1);
    const struct {
        int64_t delta;
        uint8_t force;
        uint64_t want;
    } cases[] = {
        {-100, 0, k2026},         {0, 0, k2026}, {-100, 1, k2026 - 100}, {+50, 0, k2026 + 50},
        {+3600, 1, k2026 + 3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delta);
        RTC_SetUTC(k2026, 1);
        RTC_SetUTC(static_cast<uint64_t>(static_cast<int64_t>(k2026) + c.delta), c.force);
        EXPECT_EQ(RTC_GetUTC(), c.want);
    }
}

TEST_F(RtcTest, CountsSecondsOfBoardTimeAndConvertsToDate) {
    Boot();
    Date_UserDataStruct d = {2026, 12, 31};
    Time_UserDataStruct t = {58, 59, 23, 0};
    RTC_SetDateTime(&d, &t, 1);
    RunMs(1500);
    EXPECT_EQ(RTC_GetUTC(), UTC2Tamp(&d, &t) + 1);
    RunMs(1000);
    Date_UserDataStruct d2{};
    Time_UserDataStruct t2{};
    RTC_GetDateTime(&d2, &t2);
    EXPECT_EQ(d2.Year, 2027);
    EXPECT_EQ(d2.Mon, 1);
    EXPECT_EQ(d2.Day, 1);
    EXPECT_EQ(t2.Hour, 0);
    EXPECT_EQ(t2.Min, 0);
    EXPECT_EQ(t2.Sec, 0);
}

int g_alarms;
void *g_alarm_param;
int32_t OnAlarm(void *, void *pParam) {
    g_alarms++;
    g_alarm_param = pParam;
    return 0;
}

TEST_F(RtcTest, AlarmFiresOnceAfterItsSeconds) {
    Boot();
    RTC_GlobalInit();
    RTC_SetUTC(k2026, 1);
    RunMs(300); // the alarm counts whole seconds of the counter
    int tag;
    RTC_SetAlarm(5, OnAlarm, &tag);
    RunMs(4000);
    EXPECT_EQ(g_alarms, 0);
    RunMs(1000);
    EXPECT_EQ(g_alarms, 1);
    EXPECT_EQ(g_alarm_param, &tag);
    RunMs(10000);
    EXPECT_EQ(g_alarms, 1) << "one-shot";
    // A new alarm replaces an old one.
    RTC_SetAlarm(100, OnAlarm, nullptr);
    RTC_SetAlarm(2, OnAlarm, nullptr);
    RunMs(3000);
    EXPECT_EQ(g_alarms, 2);
    RunMs(100000);
    EXPECT_EQ(g_alarms, 2);
}

TEST_F(RtcTest, ValueSurvivesAResetAndKeepsCounting) {
    ASSERT_EQ(BootChild([]() -> int {
                  RTC_SetUTC(k2026, 1);
                  RunMs(3000);
                  vx::sim::board_reset(vx::sim::ResetReason::Software, "test");
              }),
              static_cast<int>(vx::sim::ResetReason::Software));
    EXPECT_EQ(BootChild([] {
                  RTC_GlobalInit(); // a set clock is kept
                  if (RTC_GetUTC() != k2026 + 3) return 1;
                  RunMs(2000);
                  return RTC_GetUTC() == k2026 + 5 ? 0 : 2;
              }),
              0);
    // A clock never set keeps counting from 0 through a reset, and still counts as never set.
    carry_->rtc_valid = 0;
    ASSERT_EQ(BootChild([]() -> int {
                  RunMs(7000);
                  vx::sim::board_reset(vx::sim::ResetReason::Software, "test");
              }),
              static_cast<int>(vx::sim::ResetReason::Software));
    EXPECT_EQ(BootChild([] { return RTC->RTC_REF == 0 && RTC_GetUTC() == 7 ? 0 : 1; }), 0);
}

} // namespace
