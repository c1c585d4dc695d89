// wdt: a script that takes the watchdog over keeps the board alive by feeding
// it, and a missing feed ends the boot with a watchdog reset.
#include "chiplibs_fixture.h"
#include "core_pm.h"
#include "core_rtc.h"
#include "core_wdt.h"
#include "vexo_pm.h"
#include "vexo_wdt.h"
#include "zk8810.h"

namespace {

constexpr int kWatchdogExit = static_cast<int>(vx::sim::ResetReason::Watchdog);

struct Shared {
    uint32_t hook_runs; // take-over hook calls
    uint32_t feeds;     // script feeds that returned
    uint64_t fed_at;    // board ticks of the last one
};
Shared &Out() {
    return *reinterpret_cast<Shared *>(vx::sim::carry().user);
}

class WdtLibTest : public LibTest {
  protected:
    void Start() {
        LibTest::Start({{"wdt", luaopen_wdt}});
        // The bring-up's hook stops the board's own feeding; count its runs.
        WDT_SetTakeOverHook([] { Out().hook_runs++; });
    }
};

TEST_F(WdtLibTest, InitHandsTheWatchdogToTheScript) {
    Start();
    WDT_Init(1000, WDT_Mode_CPUReset);
    EXPECT_EQ(WDT_IsTakenOver(), 0);
    EXPECT_EQ(Run("return wdt.init(9000)"), "true");
    EXPECT_EQ(WDT_IsTakenOver(), 1);
    EXPECT_EQ(Out().hook_runs, 1u);
    EXPECT_EQ(Run("return wdt.setTimeout(3000), wdt.feed(), wdt.close()"), "true,true,true");
    EXPECT_EQ(WDT->WDT_RLD, 3000u * PCLK_1MS_VAL) << "the time-out in ms";
    EXPECT_EQ(Run("return wdt.setTimeout()"), "true");
    EXPECT_EQ(WDT->WDT_RLD, 10u * PCLK_1MS_VAL) << "default 10 ms";
}

TEST_F(WdtLibTest, FedBoardStaysUpAndAMissedFeedResetsIt) {
    int code = BootChild([this] {
        Start();
        WDT_Init(200, WDT_Mode_CPUReset);
        if (Run("return wdt.init()") != "true") return 1;
        for (int i = 0; i < 30; i++) {
            RunMs(150);
            if (Run("return wdt.feed()") != "true") return 1;
            Out().feeds++;
            Out().fed_at = vx::sim::now();
        }
        RunMs(10000); // no more feeds: the watchdog ends this boot
        return 2;
    });
    ASSERT_EQ(code, kWatchdogExit);
    const Shared &s = *reinterpret_cast<const Shared *>(carry_->user);
    EXPECT_EQ(s.hook_runs, 1u);
    EXPECT_EQ(s.feeds, 30u) << "4.5 s of 150 ms feeds on a 200 ms watchdog";
    EXPECT_NEAR(static_cast<double>(carry_->elapsed - s.fed_at), 200.0 * vx::sim::kTicksPerMs,
                0.1 * vx::sim::kTicksPerMs);
}

// Once a script owns the watchdog, waking from sleep must not feed it: a
// script task stuck in a wait would otherwise never be reset.
TEST_F(WdtLibTest, SleepDoesNotFeedAWatchdogTheScriptOwns) {
    int code = BootChild([this] {
        LibTest::Start({{"wdt", luaopen_wdt}, {"pm", luaopen_pm}});
        RTC_GlobalInit();
        PM_Init();
        PM_SetDriverRunFlag(PM_DRV_DBG, 1);
        WDT_Init(1500, WDT_Mode_CPUReset);
        if (Run("return wdt.init(1500), pm.request(pm.LIGHT)") != "true,true") return 1;
        for (int i = 0; i < 10; i++) {
            Run("pm.dtimerStart(0, 1000)");
            PM_Sleep();
        }
        return 2; // ten seconds of sleeps and wakes without a reset
    });
    EXPECT_EQ(code, kWatchdogExit);
}

} // namespace
