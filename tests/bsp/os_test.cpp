/*
 * Checks critical sections, mutexes, task suspension, calendar conversion, the clock and the
 * assert trace on the virtual board. The critical-section tests pend two counting lines of
 * different urgency inside a section and read from the counters which one was held back, before
 * the scheduler runs, in a handler and in a task. Tests that need the kernel pass their body to
 * RunInTask, which ends the process, so nothing placed after that call would run. Their lambdas
 * capture nothing and share state with handlers through globals.
 */
#include <time.h>

#include "board_fixture.h"
#include "core_os.h"

extern "C" {
struct tm *__wrap_localtime(const time_t *timer);
struct tm *__wrap_gmtime(const time_t *timer);
clock_t __wrap_clock(void);
void __wrap___assert_func(const char *file, int line, const char *function, const char *expression);
}

namespace {

using vx::sim::kTicksPerMs;
using OsTest = BoardTest;
using OsTaskTest = SchedulerTest;

// Lines with a handler that counts: one below the kernel's ceiling, one above.
int g_low_taken, g_high_taken;
void CountLow(int32_t, void *) {
    g_low_taken++;
}
void CountHigh(int32_t, void *) {
    g_high_taken++;
}

// A lower number is more urgent. The kernel's ceiling is level 2 (BASEPRI 0x40, 2 shifted left by
// 5), so level 5 is held back by a kernel section while level 1 still gets through.
void ArmLines() {
    g_low_taken = g_high_taken = 0;
    ISR_SetHandler(EXTI0_IRQn, CountLow, nullptr);
    ISR_SetPriority(EXTI0_IRQn, 5);
    ISR_OnOff(EXTI0_IRQn, 1);
    ISR_SetHandler(EXTI1_IRQn, CountHigh, nullptr);
    ISR_SetPriority(EXTI1_IRQn, 1);
    ISR_OnOff(EXTI1_IRQn, 1);
}

void PendBoth() {
    NVIC_SetPendingIRQ(EXTI0_IRQn);
    NVIC_SetPendingIRQ(EXTI1_IRQn);
    // Gives a line that is not masked a point to be taken before the caller reads the counters.
    __NOP();
}

TEST_F(OsTest, BeforeTheSchedulerACriticalSectionMasksEverything) {
    ArmLines();
    // Each enter returns the state that its own exit must put back, so exits run in reverse order.
    // The outer value 0 means interrupts were on; restoring the inner one leaves PRIMASK set.
    uint32_t outer = OS_EnterCritical();
    EXPECT_EQ(outer, 0u);
    uint32_t inner = OS_EnterCritical();
    EXPECT_EQ(__get_PRIMASK(), 1u);
    PendBoth();
    OS_ExitCritical(inner);
    __NOP();
    EXPECT_EQ(g_low_taken + g_high_taken, 0); // the inner exit keeps the outer section
    OS_ExitCritical(outer);
    __NOP();
    EXPECT_EQ(g_low_taken, 1);
    EXPECT_EQ(g_high_taken, 1);
}

uint32_t g_in_handler_saved, g_in_handler_basepri, g_after_exit_basepri;
int g_low_taken_inside, g_high_taken_inside;

void CriticalInHandler(int32_t, void *) {
    g_in_handler_saved = OS_EnterCritical();
    g_in_handler_basepri = __get_BASEPRI();
    PendBoth();
    // Copied before the exit, because the held line can be taken as soon as BASEPRI drops.
    g_low_taken_inside = g_low_taken;
    g_high_taken_inside = g_high_taken;
    OS_ExitCritical(g_in_handler_saved);
    g_after_exit_basepri = __get_BASEPRI();
}

TEST_F(OsTest, InAHandlerACriticalSectionRaisesBasepri) {
    ArmLines();
    ISR_SetHandler(EXTI2_IRQn, CriticalInHandler, nullptr);
    // Level 6 is less urgent than both counting lines, so either could preempt this handler. If
    // EXTI0 stays out, it is the section that holds it back and not the handler's own priority.
    ISR_SetPriority(EXTI2_IRQn, 6);
    ISR_OnOff(EXTI2_IRQn, 1);
    NVIC_SetPendingIRQ(EXTI2_IRQn);
    RunMs(1);
    EXPECT_EQ(g_in_handler_saved, 0u);
    EXPECT_EQ(g_in_handler_basepri, 0x40u);
    EXPECT_EQ(g_high_taken_inside, 1); // priority 1 stays live
    EXPECT_EQ(g_low_taken_inside, 0);
    EXPECT_EQ(g_after_exit_basepri, 0u);
    EXPECT_EQ(g_low_taken, 1); // taken once the section ended
}

TEST_F(OsTaskTest, InATaskTheKernelSectionNests) {
    RunInTask([] {
        ArmLines();
        EXPECT_EQ(OS_IsSchedulerRun(), 1);
        EXPECT_EQ(OS_CheckInIrq(), 0u);
        uint32_t outer = OS_EnterCritical();
        uint32_t inner = OS_EnterCritical();
        EXPECT_EQ(__get_BASEPRI(), 0x40u);
        // With the scheduler running the section works through BASEPRI alone, which is why the
        // level 1 line is taken even at nesting depth two.
        EXPECT_EQ(__get_PRIMASK(), 0u);
        PendBoth();
        EXPECT_EQ(g_high_taken, 1);
        OS_ExitCritical(inner);
        __NOP();
        EXPECT_EQ(g_low_taken, 0);
        OS_ExitCritical(outer);
        __NOP();
        EXPECT_EQ(g_low_taken, 1);
    });
}

TEST_F(OsTaskTest, MutexTimeOutCountsKernelTicks) {
    RunInTask([] {
        // OS_MutexCreate hands out a mutex that is already locked, so the first wait times out
        // although nobody locked it here.
        void *locked = OS_MutexCreate();
        uint64_t start = GetSysTickMS();
        EXPECT_EQ(OS_MutexLockWtihTime(locked, 5), -ERROR_OPERATION_FAILED);
        uint64_t waited = GetSysTickMS() - start;
        // The first tick may come right after the call, so 5 ticks can last little more than 4
        // full periods, 40 ms.
        EXPECT_GE(waited, 40u); // 5 kernel ticks of 10 ms, not 5 ms
        EXPECT_LE(waited, 60u);

        // With the scheduler suspended the wait still works and the suspension is kept.
        OS_SuspendTask(nullptr);
        EXPECT_EQ(OS_IsSchedulerRun(), 0);
        EXPECT_EQ(OS_MutexLockWtihTime(locked, 2), -ERROR_OPERATION_FAILED);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
        OS_ResumeTask(nullptr);
        EXPECT_EQ(OS_IsSchedulerRun(), 1);

        OS_MutexRelease(locked);
        EXPECT_EQ(OS_MutexLockWtihTime(locked, 0), 0);
        OS_MutexDelete(locked);

        // This variant starts unlocked, so the lock without a limit returns. A second lock by the
        // same task times out: the mutex is not recursive.
        void *free_mutex = OS_MutexCreateUnlock();
        OS_MutexLock(free_mutex);
        EXPECT_EQ(OS_MutexLockWtihTime(free_mutex, 1), -ERROR_OPERATION_FAILED);
        OS_MutexRelease(free_mutex);
        OS_MutexDelete(free_mutex);
    });
}

void *g_mutex;
void ReleaseFromHandler(int32_t, void *) {
    OS_MutexRelease(g_mutex);
}

TEST_F(OsTaskTest, MutexReleasedFromAHandlerWakesTheWaiter) {
    RunInTask([] {
        g_mutex = OS_MutexCreate();
        ISR_SetHandler(EXTI4_IRQn, ReleaseFromHandler, nullptr);
        // Level 5 lies below the kernel's ceiling, as a handler that calls the kernel must.
        ISR_SetPriority(EXTI4_IRQn, 5);
        ISR_OnOff(EXTI4_IRQn, 1);
        Timer_t *timer = Timer_Create(
            [](void *, void *) -> int32_t {
                NVIC_SetPendingIRQ(EXTI4_IRQn);
                return 0;
            },
            nullptr, nullptr);
        Timer_StartMS(timer, 20, 0);
        uint64_t start = GetSysTickMS();
        // The limit of 100 ticks is 1000 ms, so a return after about 20 ms can only come from the
        // release in the handler.
        EXPECT_EQ(OS_MutexLockWtihTime(g_mutex, 100), 0);
        EXPECT_NEAR(static_cast<double>(GetSysTickMS() - start), 20.0, 1.0);
        Timer_Release(timer);
    });
}

TEST_F(OsTaskTest, SuspendAndResumeOneTask) {
    RunInTask([] {
        // Static because the worker's lambda captures nothing, volatile because two tasks use it.
        // The worker has priority 2 and runs only while this task, at 3, is delayed.
        static volatile int runs;
        void *worker = Task_Create(
            [](void *) {
                for (;;) {
                    runs = runs + 1;
                    Task_DelayMS(1);
                }
            },
            nullptr, 1024, 2, "worker");
        Task_DelayMS(5);
        EXPECT_GT(runs, 0);
        OS_SuspendTask(worker);
        int frozen = runs;
        Task_DelayMS(5);
        EXPECT_EQ(runs, frozen);
        OS_ResumeTask(worker);
        Task_DelayMS(5);
        EXPECT_GT(runs, frozen);
    });
}

TEST(CalendarTest, LocaltimeAndGmtimeOfFixedSeconds) {
    struct Case {
        time_t seconds;
        int year, mon, mday, hour, min, sec, wday, yday;
    };
    // Years count from 1900 and months from 0. Day 59 of 1970 follows 31 + 28 days, so it is 1
    // March, and (4 + 59) % 7 = 0 makes it a Sunday. In 2000 the 29th of February moves 1 March to
    // day 60; 3723 s is 1 h 2 min 3 s.
    static const Case cases[] = {
        {0, 70, 0, 1, 0, 0, 0, 4, 0},                  // Thursday 1970-01-01
        {86400 * 59, 70, 2, 1, 0, 0, 0, 0, 59},        // Sunday 1970-03-01
        {951868800 + 3723, 100, 2, 1, 1, 2, 3, 3, 60}, // 2000-03-01 01:02:03, leap year
        {4107542399, 200, 1, 28, 23, 59, 59, 0, 58},   // 2100-02-28: 2100 is no leap year
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<long long>(c.seconds));
        // Both functions must give the same fields: local time has no zone offset and no daylight
        // saving.
        for (auto fn : {__wrap_localtime, __wrap_gmtime}) {
            struct tm *tm = fn(&c.seconds);
            EXPECT_EQ(tm->tm_year, c.year);
            EXPECT_EQ(tm->tm_mon, c.mon);
            EXPECT_EQ(tm->tm_mday, c.mday);
            EXPECT_EQ(tm->tm_hour, c.hour);
            EXPECT_EQ(tm->tm_min, c.min);
            EXPECT_EQ(tm->tm_sec, c.sec);
            EXPECT_EQ(tm->tm_wday, c.wday);
            EXPECT_EQ(tm->tm_yday, c.yday);
            EXPECT_EQ(tm->tm_isdst, 0);
            // The host's own conversion agrees.
            struct tm host {};
            gmtime_r(&c.seconds, &host);
            EXPECT_EQ(tm->tm_yday, host.tm_yday);
            EXPECT_EQ(tm->tm_wday, host.tm_wday);
        }
    }
}

TEST_F(OsTest, ClockCountsHundredthsSincePowerOn) {
    RunMs(2500);
    clock_t c = __wrap_clock();
    // 2500 ms is 250 counts; the tolerance of 0.011 s leaves room for one count of rounding.
    EXPECT_NEAR(static_cast<double>(c) / 100.0, 2.5, 0.011); // what os.clock() reads
}

// EXPECT_EXIT runs the block in a child process and fails if the block returns. The assert halts
// the board, and the limit of one virtual second then ends the child with code 0.
TEST(AssertTest, TracesTheFailureAndNeverReturns) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO); // the console, where death tests look
            vx::sim::BoardConfig config;
            config.max_time = vx::sim::kTicksPerSecond; // ends the halted board
            vx::sim::board_init(config);
            __wrap___assert_func("core_uart.c", 120, "Uart_Tx", "len > 0");
        },
        ::testing::ExitedWithCode(0), "assert core_uart.c,120,Uart_Tx,len > 0\r\n");
}

} // namespace
