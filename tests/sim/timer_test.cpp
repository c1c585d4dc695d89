// The timer block: down-counting at the board tick, reload and free-running
// wraps, interrupt status behind the timer's mask, acknowledge on EOI read,
// and interrupts at the exact tick of each wrap.
#include <gtest/gtest.h>

#include "sim_test.h"

namespace {

using vx::sim::kPreemptCost;
using vx::sim::Tick;

std::vector<Tick> g_fired;

void tick_handler() {
    g_fired.push_back(simtest::now());
    (void)static_cast<uint32_t>(TIMM0->TIM[7].EOI);
}

class TimerBlock : public ::testing::Test {
  protected:
    void SetUp() override {
        simtest::boot();
        g_fired.clear();
    }
    // Starts timer n and returns the board time at which counting began.
    Tick start(uint32_t n, uint32_t load, uint32_t control) {
        TIMM0->TIM[n].LoadCount = load;
        TIMM0->TIM[n].ControlReg = control;
        return simtest::now() - kPreemptCost; // the write itself cost one preemption point
    }
};

TEST_F(TimerBlock, CountsDownOncePerTickAndReloads) {
    Tick t0 = start(3, 999, TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE | TIM_CONTROL_INT_MASK);
    struct Probe {
        Tick at;        // board time after start
        uint32_t value; // CurrentValue read then
    } probes[] = {{8, 991}, {500, 499}, {990, 9}, {1000, 999}, {1500, 499}, {2995, 4}, {3004, 995}};
    for (const Probe &p : probes) {
        vx::sim::run_for(t0 + p.at - simtest::now());
        EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[3].CurrentValue), p.value) << "at +" << p.at;
    }
}

TEST_F(TimerBlock, FreeRunningModeWrapsToAllOnes) {
    Tick t0 = start(2, 99, TIM_CONTROL_ENABLE | TIM_CONTROL_INT_MASK);
    vx::sim::run_for(t0 + 100 - simtest::now());
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[2].CurrentValue), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM_RawIntStatus) & (1u << 2), 1u << 2);
}

TEST_F(TimerBlock, StatusIsReadableWhileMaskedAndClearedByEoi) {
    Tick t0 = start(6, 47, TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE | TIM_CONTROL_INT_MASK);
    vx::sim::run_for(t0 + 48 - simtest::now());
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[6].IntStatus), 0u) << "masked by the timer";
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM_RawIntStatus), 1u << 6);
    EXPECT_EQ(NVIC_GetPendingIRQ(TIM0_6_IRQn), 0u) << "a masked timer does not drive its line";
    TIMM0->TIM[6].ControlReg = TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE; // unmask
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[6].IntStatus), 1u);
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM_IntStatus), 1u << 6);
    EXPECT_EQ(NVIC_GetPendingIRQ(TIM0_6_IRQn), 1u) << "pending while the line is disabled";
    (void)static_cast<uint32_t>(TIMM0->TIM[6].EOI);
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[6].IntStatus), 0u);
    NVIC_ClearPendingIRQ(TIM0_6_IRQn);
    EXPECT_EQ(NVIC_GetPendingIRQ(TIM0_6_IRQn), 0u);
}

TEST_F(TimerBlock, InterruptsAtEveryWrapExactly) {
    simtest::line(TIM0_7_IRQn, 1, tick_handler);
    constexpr uint32_t kPeriod = 4800; // 100 us
    Tick t0 = start(7, kPeriod - 1, TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE);
    vx::sim::run_for(3 * kPeriod + 100);
    // The handler's own cost does not drift the period.
    EXPECT_EQ(g_fired, (std::vector<Tick>{t0 + kPeriod, t0 + 2 * kPeriod, t0 + 3 * kPeriod}));
}

TEST_F(TimerBlock, BusyWaitOnTheCounterEnds) {
    start(0, 100000, TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE | TIM_CONTROL_INT_MASK);
    int reads = 0;
    while (TIMM0->TIM[0].CurrentValue > 1000)
        reads++;
    EXPECT_GT(reads, 1000);
}

TEST_F(TimerBlock, StoppedTimerHoldsItsValue) {
    Tick t0 = start(5, 999, TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE);
    vx::sim::run_for(t0 + 300 - simtest::now());
    TIMM0->TIM[5].ControlReg = 0; // at +300
    vx::sim::run_for(5000);
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[5].CurrentValue), 699u);
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM_RawIntStatus), 0u);
}

TEST_F(TimerBlock, PwmAlternatesLowAndHighPhases) {
    TIMM0->TIM_ReloadCount[1] = 29; // high: 30 ticks
    Tick t0 = start(1, 69,
                    TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE | TIM_CONTROL_INT_MASK | TIM_CONTROL_PWM |
                        TIM_CONTROL_ONE_PULSE);
    vx::sim::run_for(t0 + 70 - simtest::now());
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[1].CurrentValue), 29u) << "high phase after the low one";
    vx::sim::run_for(t0 + 200 - simtest::now());
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[1].ControlReg) & TIM_CONTROL_ENABLE, 0u)
        << "one pulse, then off";
}

TEST(Clock, EventsRunInDeadlineThenSchedulingOrder) {
    simtest::boot();
    std::vector<int> order;
    {
        std::lock_guard<std::mutex> g(vx::sim::board_lock());
        Tick base = vx::sim::now();
        vx::sim::schedule(base + 50, [&] { order.push_back(3); });
        vx::sim::schedule(base + 10, [&] { order.push_back(1); });
        vx::sim::EventId gone = vx::sim::schedule(base + 20, [&] { order.push_back(99); });
        vx::sim::schedule(base + 10, [&] { order.push_back(2); });
        vx::sim::cancel(gone);
        vx::sim::cancel(gone); // twice is harmless
    }
    vx::sim::run_for(100);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A long stretch of firmware charged in one go (the interpreter's count hook):
// each wrap inside it is served at its own tick, not at the stretch's end, and
// the handlers' time comes on top of the stretch.
TEST(Clock, CycleBudgetTakesEachInterruptAtItsDeadline) {
    simtest::boot();
    g_fired.clear();
    simtest::line(TIM0_7_IRQn, 1, tick_handler);
    TIMM0->TIM[7].LoadCount = 50 * 48 - 1; // 50 us
    TIMM0->TIM[7].ControlReg = TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE;
    Tick t0 = simtest::now() - kPreemptCost;
    Tick before = simtest::now();
    sim_cpu_cycles(64000); // 333 us of the 192 MHz core
    std::vector<Tick> want;
    for (Tick k = 1; k <= 6; k++)
        want.push_back(t0 + k * 50 * 48);
    EXPECT_EQ(g_fired, want);
    EXPECT_EQ(simtest::now(), before + 64000 / 4 + 6 * kPreemptCost); // one EOI read per wrap
}

TEST(Clock, WfiJumpsToTheNextDeadline) {
    simtest::boot();
    g_fired.clear();
    simtest::line(TIM0_7_IRQn, 1, tick_handler);
    TIMM0->TIM[7].LoadCount = 15u * 48000000u - 1; // 15 s
    TIMM0->TIM[7].ControlReg = TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE;
    Tick t0 = simtest::now() - kPreemptCost;
    __WFI();
    ASSERT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(g_fired[0], t0 + 15ull * 48000000u);
}

} // namespace
