/*
 * Exercises the 64-bit tick clock, the software timers and the power functions on a simulated
 * board. Tests move virtual time with run_for or RunMs; an expiring timer calls ProbeCallback,
 * which finds its Probe through Param and records the expiry in the Log shared by that test's
 * probes. Logs and probes are locals of the test, so a timer has to be released before they go out
 * of scope. One tick is 1/48 us, so 1 ms is 48,000 ticks.
 */
#include <vector>

#include "board_fixture.h"
#include "core_pm.h"

namespace {

using vx::sim::kTicksPerMs;

// The two vectors grow together, one entry per callback, so at[i] and who[i] describe the same
// expiry.
struct Log {
    std::vector<uint64_t> at; // GetSysTick at each callback
    std::vector<int> who;
};

// Callbacks take (timer, Param); Param points at a Probe.
struct Probe {
    Log *log;
    int id;
    // Null means the expiry is only logged. A non-null action gets the timer itself and may stop
    // or restart it from inside its own callback.
    int (*action)(Timer_t *, Probe *) = nullptr;
    // Ticks the callback spends waiting, to imitate slow work. It is passed on as 32 bits, so
    // larger values would be cut.
    uint64_t busy_ticks = 0;
};

// The time is taken before the delay, so the log shows when the callback was entered, not when it
// finished. The action runs last and therefore sees its own expiry already counted: at.size() is 1
// during the first one.
int32_t ProbeCallback(void *pData, void *pParam) {
    auto *probe = static_cast<Probe *>(pParam);
    probe->log->at.push_back(GetSysTick());
    probe->log->who.push_back(probe->id);
    if (probe->busy_ticks) SysTickDelay(static_cast<uint32_t>(probe->busy_ticks));
    if (probe->action) probe->action(static_cast<Timer_t *>(pData), probe);
    return 0;
}

using TickTest = BoardTest;
using TimerTest = BoardTest;

TEST_F(TickTest, FollowsTheBoardClockAcrossWraps) {
    // The period is SystemCoreClock ticks (4 s at 192 MHz): run through three wraps.
    ASSERT_EQ(SystemCoreClock, 192000000u);
    // The board clock and the tick count start from different points. Their difference must stay
    // constant, so one sample taken here serves every later comparison.
    const uint64_t offset = vx::sim::now() - GetSysTick();
    uint64_t last = GetSysTick();
    for (int i = 0; i < 1300; i++) {
        // 1300 steps of 480,007 ticks make about 624 million, past three periods of 192 million.
        // The odd 7 ticks move the sampling point within the millisecond from step to step.
        vx::sim::run_for(10 * kTicksPerMs + 7);
        uint64_t t = GetSysTick();
        ASSERT_GE(t, last);
        // Within a few register accesses of the board clock.
        ASSERT_NEAR(static_cast<double>(t + offset), static_cast<double>(vx::sim::now()), 200.0) << i;
        last = t;
    }
    EXPECT_GT(last, 3ull * SystemCoreClock);
    EXPECT_EQ(GetSysTickMS(), GetSysTick() / 48000);
}

TEST_F(TickTest, PendingWrapWithInterruptsMaskedIsCounted) {
    const uint64_t offset = vx::sim::now() - GetSysTick();
    __disable_irq();
    // Past the first wrap: its interrupt is pending and cannot be taken.
    vx::sim::run_for(SystemCoreClock + 1000);
    uint64_t masked = GetSysTick();
    EXPECT_NEAR(static_cast<double>(masked + offset), static_cast<double>(vx::sim::now()), 200.0);
    __enable_irq();
    uint64_t after = GetSysTick(); // the wrap interrupt has been taken now
    // Once the handler has run, the same wrap must not be counted again: the lower bound catches a
    // lost period, the comparison with the board clock an extra one.
    EXPECT_GE(after, masked);
    EXPECT_NEAR(static_cast<double>(after + offset), static_cast<double>(vx::sim::now()), 200.0);
}

TEST_F(TickTest, DelayAndSleepTime) {
    uint64_t start = GetSysTick();
    SysTickDelay(48 * 3);
    EXPECT_GE(GetSysTick() - start, 48u * 3);
    start = GetSysTick();
    // Five seconds is longer than the 4 s hardware period, so the added time has to reach the wide
    // count and not just the counter's current round.
    SysTickAddSleepTime(5ull * 48000000);
    EXPECT_GE(GetSysTick() - start, 5ull * 48000000);
}

TEST_F(TimerTest, EqualTargetsFireInStartOrder) {
    Log log;
    Probe probes[3] = {{&log, 0}, {&log, 1}, {&log, 2}};
    Timer_t *timers[3];
    for (int i = 0; i < 3; i++)
        timers[i] = Timer_Create(ProbeCallback, &probes[i], nullptr);
    Timer_Start(timers[0], 5 * kTicksPerMs, 0);
    const uint64_t target = timers[0]->TargetTick;
    // Aim the others at exactly the same tick (retry until the clock lines up).
    for (int i = 1; i < 3; i++) {
        // Timer_Start takes a delay, and the clock moves on between the reading here and the one
        // it adds the delay to. Each try takes k more ticks off: if that gap is 30 ticks, k = 30
        // lands exactly on the target.
        for (uint64_t k = 0; k < 256 && timers[i]->TargetTick != target; k++) {
            Timer_Start(timers[i], target - GetSysTick() - k, 0);
        }
        ASSERT_EQ(timers[i]->TargetTick, target);
    }
    RunMs(10);
    EXPECT_EQ(log.who, (std::vector<int>{0, 1, 2}));
    for (auto *t : timers)
        Timer_Release(t);
}

TEST_F(TimerTest, RepeatingTimerKeepsItsPeriodWhenTheCallbackIsSlow) {
    Log log;
    Probe probe{&log, 0};
    // Re-arming from the end of the callback would stretch the period to 13 ms and give only 8
    // expiries in 105 ms, the last at 101 ms, instead of 10.
    probe.busy_ticks = 3 * kTicksPerMs;
    Timer_t *timer = Timer_Create(ProbeCallback, &probe, nullptr);
    Timer_StartMS(timer, 10, 1);
    RunMs(105);
    ASSERT_EQ(log.at.size(), 10u);
    for (size_t i = 1; i < log.at.size(); i++) {
        // Each expiry 10 ms after the first one's multiple, not 13 ms after the previous.
        int64_t drift =
            static_cast<int64_t>(log.at[i] - log.at[0]) - static_cast<int64_t>(i * 10 * kTicksPerMs);
        EXPECT_LT(std::llabs(drift), 2000) << i;
    }
    Timer_Release(timer);
}

TEST_F(TimerTest, ZeroTickTimerFiresAtOnceButNotBeforeTwelveTicks) {
    Log log;
    Probe probe{&log, 0};
    Timer_t *timer = Timer_Create(ProbeCallback, &probe, nullptr);
    uint64_t start = GetSysTick();
    // The last argument selects repetition: 0 fires once, after which the timer no longer counts
    // as running.
    Timer_Start(timer, 0, 0);
    RunMs(1);
    ASSERT_EQ(log.at.size(), 1u);
    EXPECT_GE(log.at[0] - start, 12u);
    EXPECT_LT(log.at[0] - start, 48u * 20); // well within 20 us
    EXPECT_FALSE(Timer_IsRunning(timer));
    Timer_Release(timer);
}

TEST_F(TimerTest, OwnCallbackDecidesWhatHappensToARepeatingTimer) {
    struct Case {
        const char *name;
        int (*action)(Timer_t *, Probe *);
        size_t fires_in_100ms;
        bool running_after;
    };
    static const Case cases[] = {
        {"stop on second expiry",
         [](Timer_t *t, Probe *p) {
             // The stop has to outlast the callback. If the repeat were still armed afterwards,
             // more expiries would follow the one at 20 ms.
             if (p->log->at.size() == 2) Timer_Stop(t);
             return 0;
         },
         2, false},
        {"restart one-shot for 30 ms",
         [](Timer_t *t, Probe *p) {
             // Only the first expiry restarts the timer. Without the size check the callback at 40
             // ms would arm it again and the count would exceed 2.
             if (p->log->at.size() == 1) Timer_StartMS(t, 30, 0);
             return 0;
         },
         2, false}, // 10 ms, then 40 ms, then nothing
        {"restart repeating every 25 ms",
         [](Timer_t *t, Probe *p) {
             // The new period replaces the old 10 ms one. A fifth expiry would come at 110 ms,
             // outside the 100 ms run.
             if (p->log->at.size() == 1) Timer_StartMS(t, 25, 1);
             return 0;
         },
         4, true}, // 10, 35, 60, 85
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        Probe probe{&log, 0, c.action};
        Timer_t *timer = Timer_Create(ProbeCallback, &probe, nullptr);
        Timer_StartMS(timer, 10, 1);
        RunMs(100);
        EXPECT_EQ(log.at.size(), c.fires_in_100ms);
        EXPECT_EQ(Timer_IsRunning(timer) != 0, c.running_after);
        Timer_Release(timer);
    }
}

TEST_F(TimerTest, LongTimesNeed64BitsAndSeveralHardwareRounds) {
    Log log;
    Probe probe{&log, 0};
    Timer_t *timer = Timer_Create(ProbeCallback, &probe, nullptr);
    // 100 s is 4.8e9 ticks: past 32 bits, and past what timer 6 counts in one go.
    Timer_StartMS(timer, 100000, 0);
    uint64_t start = GetSysTick();
    EXPECT_NEAR(static_cast<double>(timer->TargetTick - start), 4.8e9, 1000.0);
    RunMs(99990);
    EXPECT_EQ(log.at.size(), 0u); // the hardware's early round was not taken for the expiry
    RunMs(20);
    ASSERT_EQ(log.at.size(), 1u);
    EXPECT_NEAR(static_cast<double>(log.at[0] - start), 4.8e9, 2000.0);
    Timer_StartUS(timer, 0xFFFFFFFFu, 1);
    // The product is 206,158,430,160 ticks, so microseconds must be widened to 64 bits before the
    // multiplication.
    EXPECT_EQ(timer->AddTick, 48ull * 0xFFFFFFFFu);
    Timer_Release(timer);
}

TEST_F(TimerTest, StopAndReleaseBeforeExpiry) {
    Log log;
    Probe a{&log, 0}, b{&log, 1};
    Timer_t *ta = Timer_Create(ProbeCallback, &a, nullptr);
    Timer_t *tb = Timer_Create(ProbeCallback, &b, nullptr);
    EXPECT_EQ(tb->ID, ta->ID + 1);
    Timer_StartMS(ta, 5, 0);
    Timer_StartMS(tb, 8, 0);
    Timer_Stop(ta); // the head: the next one is programmed instead
    Timer_Stop(ta); // stopping an idle timer is harmless
    RunMs(10);
    EXPECT_EQ(log.who, (std::vector<int>{1}));
    Timer_Release(ta);
    Timer_Release(tb);
    // A timer can also live in the caller's storage. Timer_Create is not involved, so the callback
    // and its parameter are filled in by hand and the rest starts at zero.
    Timer_t static_timer{};
    static_timer.CallBack = ProbeCallback;
    static_timer.Param = &a;
    Timer_StartMS(&static_timer, 1, 0);
    Timer_Release(&static_timer); // not in the heap: only stopped
    RunMs(3);
    EXPECT_EQ(log.who.size(), 1u);
}

using PowerTest = BoardTest;

TEST_F(PowerTest, SleepIsRefusedWhileADriverIsBusy) {
    PM_Init();
    PM_SetDriverRunFlag(PM_DRV_DBG, 1);
    EXPECT_EQ(PM_Sleep(), -ERROR_DEVICE_BUSY);
    // Cleared before the hardware flag is tried, otherwise the second refusal could still come
    // from the driver flag.
    PM_SetDriverRunFlag(PM_DRV_DBG, 0);
    PM_SetHardwareRunFlag(40, 1); // out of range: changes nothing
    PM_SetHardwareRunFlag(PM_HW_TIMER_3, 1);
    EXPECT_EQ(PM_Sleep(), -ERROR_DEVICE_BUSY);
    PM_SetHardwareRunFlag(PM_HW_TIMER_3, 0);
}

TEST_F(PowerTest, SleepWaitsForAnInterruptAndRestoresTheAnalogControls) {
    PM_Init();
    EXPECT_EQ(static_cast<uint32_t>(GPIO_WAKE->WAKE_TYPE_EN), 0x1800u);
    EXPECT_TRUE(SYSCTRL->MSR_CR1 & (1u << 27));
    // A recognisable value set after PM_Init, to show that PM_Sleep puts back what it found.
    TRNG->RNG_ANA = 0x0123;
    Log log;
    Probe probe{&log, 0};
    Timer_t *timer = Timer_Create(ProbeCallback, &probe, nullptr);
    // This timer is the wake-up source, so it must be armed before PM_Sleep is called.
    Timer_StartMS(timer, 2, 0);
    uint64_t start = GetSysTick();
    EXPECT_EQ(PM_Sleep(), 0);
    // Woken by the board timer, whose callback has run by now.
    EXPECT_EQ(log.at.size(), 1u);
    EXPECT_NEAR(static_cast<double>(GetSysTick() - start), 2.0 * kTicksPerMs, 2000.0);
    EXPECT_EQ(static_cast<uint32_t>(TRNG->RNG_ANA), 0x0123u);
    EXPECT_EQ(SYSCTRL->ANA_CTRL & 0xB0u, 0u);
    EXPECT_EQ(SYSCTRL->LDO25_CR & (1u << 4), 0u);
    EXPECT_EQ(__get_PRIMASK(), 0u);
    Timer_Release(timer);
}

TEST_F(PowerTest, TimersDueDuringASleepFireOnceAfterIt) {
    Log log;
    Probe probe{&log, 0};
    Timer_t *timer = Timer_Create(ProbeCallback, &probe, nullptr);
    Timer_StartMS(timer, 10, 1);
    // As in PM_Sleep: interrupts masked while three periods go by.
    __disable_irq();
    RunMs(35);
    uint64_t woke = GetSysTick();
    // Interrupts are still masked, so the overdue timer runs from this call. Targets at 10, 20 and
    // 30 ms have passed, yet they collapse into one callback.
    Timer_WakeupRun();
    EXPECT_EQ(log.at.size(), 1u);
    // Re-armed a period after the wake-up, not at the missed targets.
    EXPECT_GE(timer->TargetTick, woke + 10 * kTicksPerMs);
    __enable_irq();
    // Unmasking must not deliver a second callback for the missed periods. The next one is due 10
    // ms after the wake-up: absent after 9 ms, present after 11.
    RunMs(9);
    EXPECT_EQ(log.at.size(), 1u);
    RunMs(2);
    EXPECT_EQ(log.at.size(), 2u);
    Timer_Release(timer);
}

TEST_F(PowerTest, ClockSourcesSwitchOnlyWhenTheOtherOneRuns) {
    // Set selects the internal 12 MHz source, clear the crystal.
    constexpr uint32_t kInternal12M = 1u << 12;
    struct Case {
        uint32_t freq_sel_before;
        uint8_t xtal;
        uint32_t freq_sel_after;
    };
    static const Case cases[] = {
        {kInternal12M, 1, 0},            // internal -> crystal
        {0, 1, 0},                       // crystal already
        {0, 0, kInternal12M},            // crystal -> internal
        {kInternal12M, 0, kInternal12M}, // internal already
    };
    for (const Case &c : cases) {
        SYSCTRL->FREQ_SEL = (SYSCTRL_FREQ_SEL_RESET & ~kInternal12M) | c.freq_sel_before;
        PM_Set12MSource(c.xtal, 3);
        EXPECT_EQ(SYSCTRL->FREQ_SEL & kInternal12M, c.freq_sel_after)
            << int(c.xtal) << " " << c.freq_sel_before;
        // Switching the source must leave the PLL field alone. The masked field is compared with
        // the whole reset value, which therefore has no bits outside it.
        EXPECT_EQ(SYSCTRL->FREQ_SEL & SYSCTRL_FREQ_SEL_PLL_Msk, SYSCTRL_FREQ_SEL_RESET);
    }
}

TEST_F(PowerTest, CoreClockFollowsThePllField) {
    for (uint32_t n : {0u, 3u, 15u, 31u}) {
        SYSCTRL->FREQ_SEL = n << SYSCTRL_FREQ_SEL_PLL_Pos;
        SystemCoreClockUpdate();
        // The field counts from zero: 0 gives 12 MHz, 15 gives the 192 MHz the tick test expects,
        // and 31 gives 384 MHz.
        EXPECT_EQ(SystemCoreClock, 12000000u * (n + 1)) << n;
    }
}

} // namespace
