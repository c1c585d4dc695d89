// On a bare board (no scheduler): the idle hook — with the feeding flag set it
// pushes the feed timer 12 s out and sleeps, with it cleared it only sleeps —
// and the system reset request.
#include "../bsp/board_fixture.h"
#include "core_pm.h"
#include "core_start.h"

extern "C" void vApplicationIdleHook(void);

namespace {

constexpr uint32_t kWakeMs = 5;

TEST_F(BoardTest, IdleHookFeedsAndRestartsTheTimerOnlyWhileEnabled) {
    PM_Init();
    prvWDTTimer = Timer_Create([](void *, void *) -> int32_t { return 0; }, nullptr, nullptr);
    Timer_t *wake = Timer_Create([](void *, void *) -> int32_t { return 0; }, nullptr, nullptr);
    ASSERT_NE(prvWDTTimer, nullptr);
    for (uint8_t enable : {1, 0}) {
        SCOPED_TRACE(enable ? "feeding on" : "feeding off");
        Timer_Stop(prvWDTTimer);
        gMainWDTEnable = enable;
        Timer_StartMS(wake, kWakeMs, 0); // ends the hook's sleep
        uint64_t before = GetSysTickMS();
        uint64_t start = GetSysTick();
        vApplicationIdleHook();
        EXPECT_EQ(GetSysTickMS() - before, kWakeMs) << "PM_Sleep slept until the next timer";
        EXPECT_EQ(Timer_IsRunning(prvWDTTimer), enable);
        if (enable) {
            EXPECT_EQ(prvWDTTimer->AddTick, uint64_t{MAIN_WDT_FEED_MS} * 48000);
            // Started at the hook's entry, before the sleep.
            uint64_t due = start + uint64_t{MAIN_WDT_FEED_MS} * 48000;
            EXPECT_GE(prvWDTTimer->TargetTick, due);
            EXPECT_LT(prvWDTTimer->TargetTick, due + 48 * 100);
        }
    }
}

} // namespace

namespace {

// The runtime's reboot: a software reset of the board, priority grouping kept
// in the request.
TEST_F(BoardTest, SystemResetEndsTheBootAsASoftwareReset) {
    NVIC_SetPriorityGrouping(4);
    EXPECT_EXIT(SystemReset(), testing::ExitedWithCode(static_cast<int>(vx::sim::ResetReason::Software)),
                "software reset: SYSRESETREQ");
}

} // namespace
