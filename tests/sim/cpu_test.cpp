// The core: interrupt priorities, nesting, masking, level lines, vectors,
// system reset and the divide rule.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "sim_test.h"

namespace {

// Raises interrupt lines on a freshly booted virtual core and checks the order in which their
// handlers run. Handlers append their name and the active line to a shared log, and the tests
// compare that log with the expected nesting. A line is usually raised and lowered again before a
// preemption point, where the core may take it. Cases that end the boot run as exit tests in a
// child process, so the test program itself goes on. The divide rule is checked apart, without a
// boot.
std::vector<std::string> g_log;

void log_entry(const char *what) {
    g_log.push_back(std::string(what) + ":" + std::to_string(simtest::active_line()));
}

// Line 20 (priority 6) raises line 5 (priority 1) and reads the status register
// of a model: the urgent line runs inside it.
void low_handler() {
    log_entry("low-in");
    simtest::raise(5);
    // Lowering the line leaves it pending but keeps it from pending again once its handler has
    // returned.
    simtest::raise(5, false);
    (void)static_cast<uint32_t>(TIMM0->TIM[0].CurrentValue); // a preemption point
    log_entry("low-out");
}
void urgent_handler() {
    log_entry("urgent");
}
void equal_handler() {
    log_entry("equal");
}
void raise_equal_handler() {
    log_entry("first-in");
    simtest::raise(21);
    simtest::raise(21, false);
    sim_preempt_point();
    log_entry("first-out");
}

class Cpu : public ::testing::Test {
  protected:
    void SetUp() override {
        simtest::boot();
        g_log.clear();
    }
    void line(int n, uint32_t prio, void (*fn)()) { simtest::line(n, prio, fn); }
};

TEST_F(Cpu, UrgentLineNestsInsideLowPriorityHandler) {
    line(20, 6, low_handler);
    line(5, 1, urgent_handler);
    simtest::raise(20);
    simtest::raise(20, false);
    sim_preempt_point();
    EXPECT_EQ(g_log, (std::vector<std::string>{"low-in:20", "urgent:5", "low-out:20"}));
    EXPECT_EQ(__get_IPSR(), 0u);
}

TEST_F(Cpu, EqualPriorityWaitsForHandlerExit) {
    line(20, 3, raise_equal_handler);
    line(21, 3, equal_handler);
    simtest::raise(20);
    simtest::raise(20, false);
    sim_preempt_point();
    EXPECT_EQ(g_log, (std::vector<std::string>{"first-in:20", "first-out:20", "equal:21"}));
}

// Each row masks with BASEPRI or PRIMASK; the line waits until the release.
struct MaskCase {
    const char *name;
    uint32_t prio;
    // The priority sits in the top three bits, so 0x40 is level 2: it holds back priorities 2 to 7
    // and lets 0 and 1 in. Zero masks nothing.
    uint32_t basepri;
    bool primask;
    bool taken_while_masked;
};

TEST_F(Cpu, MaskedLinesWaitForRelease) {
    const MaskCase cases[] = {
        {"basepri masks its own level", 2, 0x40, false, false},
        {"basepri masks lower urgency", 6, 0x40, false, false},
        {"basepri lets priority 1 in", 1, 0x40, false, true},
        {"primask masks everything", 0, 0, true, false},
    };
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_log.clear();
        line(7, c.prio, urgent_handler);
        if (c.primask) __disable_irq();
        __set_BASEPRI(c.basepri);
        simtest::raise(7);
        simtest::raise(7, false);
        sim_preempt_point();
        EXPECT_EQ(g_log.size(), c.taken_while_masked ? 1u : 0u);
        EXPECT_EQ(NVIC_GetPendingIRQ(7), c.taken_while_masked ? 0u : 1u);
        // Both masks are lifted whichever one the row used. A waiting line runs now, while a line
        // already taken must not run twice, so each row ends with one entry.
        __set_BASEPRI(0);
        __enable_irq();
        EXPECT_EQ(g_log, std::vector<std::string>{"urgent:7"});
    }
}

TEST_F(Cpu, LevelLineStaysPendingWhileHigh) {
    line(9, 4, urgent_handler);
    // With the line disabled its pending bit can be watched without the handler running and
    // clearing it.
    NVIC_DisableIRQ(9);
    simtest::raise(9);
    NVIC_ClearPendingIRQ(9);
    EXPECT_EQ(NVIC_GetPendingIRQ(9), 1u) << "a high level re-pends at once";
    simtest::raise(9, false);
    NVIC_ClearPendingIRQ(9);
    EXPECT_EQ(NVIC_GetPendingIRQ(9), 0u);
    NVIC_EnableIRQ(9);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(Cpu, LineWithoutVectorFaults) {
    EXPECT_EXIT(
        {
            NVIC_EnableIRQ(30);
            NVIC_SetPendingIRQ(30);
        },
        ::testing::ExitedWithCode(static_cast<int>(vx::sim::ResetReason::Fault)),
        "exception 46 has no vector");
}

TEST_F(Cpu, SystemResetRequestEndsTheBoot) {
    EXPECT_EXIT(NVIC_SystemReset(),
                ::testing::ExitedWithCode(static_cast<int>(vx::sim::ResetReason::Software)),
                "software reset");
    // Without the key the write is ignored.
    SCB->AIRCR = SCB_AIRCR_SYSRESETREQ_Msk;
    // This call writes the same register with the key, so the grouping sticks. Getting here at all
    // shows that the request without the key reset nothing.
    NVIC_SetPriorityGrouping(4);
    EXPECT_EQ(NVIC_GetPriorityGrouping(), 4u);
}

TEST_F(Cpu, RawAccessToPeripheralWindowFaults) {
    // The plain pointer touches the host address itself and dies there, while the register type in
    // the second case reports a bus fault through the simulator.
    EXPECT_EXIT(
        (void)*reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(TIMM0_BASE)),
        [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); },
        ""); // killed by SIGSEGV, or the sanitizer's report of it
    EXPECT_EXIT(
        (void)static_cast<uint32_t>(reinterpret_cast<TIMM_TypeDef *>(PERIPH_BASE + 0x0FFF0000u)->TIM[0].EOI),
        ::testing::ExitedWithCode(static_cast<int>(vx::sim::ResetReason::Fault)), "bus fault");
}

TEST_F(Cpu, PrioritiesLiveInTopThreeBits) {
    NVIC_SetPriority(TIM0_6_IRQn, 6);
    NVIC_SetPriority(PendSV_IRQn, 7);
    EXPECT_EQ(static_cast<uint8_t>(NVIC->IP[TIM0_6_IRQn]), 6u * 32u);
    // PendSV is exception 14 and the system priority bytes start at exception 4, so its byte is at
    // index 10; priority 7 is stored as 7 * 32 = 0xE0.
    EXPECT_EQ(static_cast<uint8_t>(SCB->SHP[(PendSV_IRQn & 0xF) - 4]), 0xE0u);
    EXPECT_EQ(NVIC_GetPriority(TIM0_6_IRQn), 6u);
    NVIC->IP[3] = 0xFF;
    EXPECT_EQ(static_cast<uint8_t>(NVIC->IP[3]), 0xE0u) << "unimplemented bits read as zero";
}

TEST(CoreDivide, ZeroDivisorGivesZero) {
    struct Case {
        int32_t a, b, q, r;
    } cases[] = {{7, 2, 3, 1}, {-7, 2, -3, -1}, {7, 0, 0, 7}, {INT32_MIN, -1, INT32_MIN, 0}, {0, 0, 0, 0}};
    // Quotient times divisor plus remainder gives back the dividend, also for a zero divisor: 7 /
    // 0 gives 0 and leaves 7. INT32_MIN / -1 wraps to INT32_MIN, a case that plain C++ division
    // leaves undefined.
    for (const Case &c : cases) {
        EXPECT_EQ(core_sdiv(c.a, c.b), c.q) << c.a << "/" << c.b;
        EXPECT_EQ(core_srem(c.a, c.b), c.r) << c.a << "%" << c.b;
    }
    EXPECT_EQ(core_udiv(10u, 0u), 0u);
    EXPECT_EQ(core_urem(10u, 0u), 10u);
    EXPECT_EQ(core_udiv(0xFFFFFFFFu, 16u), 0x0FFFFFFFu);
}

} // namespace
