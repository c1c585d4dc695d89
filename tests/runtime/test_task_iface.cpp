// The runtime task interface on the board: priorities, events, timers,
// kernel queues from tasks and interrupt handlers, the critical section.
#include <string.h>

#include <vector>

#include "board_fixture.h"
#include "core_irq.h"
#include "vexo_rtos.h"
#include "vexo_timer.h"

namespace {

using TaskIfaceTest = SchedulerTest;

// Pairs a runtime priority with the kernel priority expected for it. The rows sit on both sides of
// each step (14 and 15, 28 and 29, up to 85 and 86), so a boundary that moves by one fails a row.
struct PriorityRow {
    uint8_t runtime;
    uint32_t kernel;
};
// The scale does not rise evenly at the low end: 0 to 14 expect kernel priority 2, while 15 to 28
// expect 1, below them. From 29 upwards the expected value only grows, to 6 at 86.
constexpr PriorityRow
    kPriorities[] =
        {
            {0, 2},  {14, 2}, {15, 1}, {20, 1},  {28, 1},  {29, 2},  {30, 2},
            {42, 2}, {43, 3}, {50, 3}, {57, 3},  {58, 4},  {71, 4},  {72, 5},
            {85, 5}, {86, 6}, {99, 6}, {100, 6}, {101, 6}, {255, 6}, // beyond the scale: as 100, never an
                                                                     // invalid kernel priority
};

// One slot per row, filled by the task created for that row with the priority it finds itself
// running at. The slots start at 0, which no row expects, so a task that never ran shows up as a
// mismatch.
uint32_t g_ran_at[sizeof(kPriorities) / sizeof(kPriorities[0])];

// Checks the mapping twice: through the conversion function alone, and through real tasks that
// report their own kernel priority, so a create call that skips the conversion is caught too.
TEST_F(TaskIfaceTest, PriorityScaleMapsOntoKernelPriorities) {
    RunInTask([] {
        for (size_t i = 0; i < std::size(kPriorities); i++) {
            SCOPED_TRACE(kPriorities[i].runtime);
            EXPECT_EQ(vexo_rtos_task_priority(kPriorities[i].runtime), kPriorities[i].kernel);
            vexo_rtos_task_handle task = nullptr;
            // The task gets the address of its own slot as its parameter, because a lambda passed
            // as a plain function pointer cannot capture the loop index.
            ASSERT_EQ(vexo_rtos_task_create(
                          &task, 2048, kPriorities[i].runtime, "prio",
                          [](void *slot) {
                              *static_cast<uint32_t *>(slot) = uxTaskPriorityGet(xTaskGetCurrentTaskHandle());
                              // A kernel task function must not return, so the body ends its own
                              // task here.
                              Task_Exit(nullptr);
                          },
                          &g_ran_at[i], 0),
                      0);
            EXPECT_NE(task, nullptr);
        }
        vexo_rtos_task_sleep(5); // lets the tasks below the test's priority run too
        for (size_t i = 0; i < std::size(kPriorities); i++)
            EXPECT_EQ(g_ran_at[i], kPriorities[i].kernel)
                << "runtime priority " << int(kPriorities[i].runtime);
    });
}

TEST_F(TaskIfaceTest, CreateAndEventCallsRefuseNullHandles) {
    RunInTask([] {
        // Starts as a non-null dummy, so the null check after the refused create proves that the
        // call cleared the handle rather than left it alone.
        vexo_rtos_task_handle task = reinterpret_cast<void *>(1);
        EXPECT_EQ(vexo_rtos_task_create(&task, 2048, 50, "none", nullptr, nullptr, 0), -1);
        EXPECT_EQ(task, nullptr);
        EXPECT_EQ(vexo_rtos_task_create(
                      nullptr, 2048, 50, "none", [](void *) {}, nullptr, 0),
                  -1);
        EXPECT_EQ(vexo_rtos_task_delete(nullptr), -1);
        vexo_event_t ev{};
        EXPECT_EQ(vexo_rtos_event_send(nullptr, 1, 2, 3, 4, 0), -1);
        EXPECT_EQ(vexo_rtos_event_recv(nullptr, 0, &ev, nullptr, 10), -1);
        vexo_rtos_timer_t timer = nullptr;
        EXPECT_EQ(vexo_rtos_timer_create(nullptr), -1);
        EXPECT_EQ(vexo_rtos_timer_start(nullptr, 10, 0, nullptr, nullptr), -1);
        // No create succeeded for this handle, so it is still null here and in the delete below.
        EXPECT_EQ(vexo_rtos_timer_stop(timer), -1);
        EXPECT_EQ(vexo_rtos_timer_delete(timer), -1);
    });
}

TEST_F(TaskIfaceTest, EventsReachTheOwnerWithTheirParametersAndTimeOut) {
    RunInTask([] {
        vexo_rtos_task_handle self = vexo_rtos_task_current();
        // The task sends to itself, so the event stays queued until the receive below and the
        // count can be checked as 1. The all-ones second parameter shows that a full 32-bit value
        // comes through.
        EXPECT_EQ(vexo_rtos_event_send(self, USER_EVENT_ID_START + 9, 1, 0xFFFFFFFFu, 3, 0), 0);
        EXPECT_EQ(vexo_rtos_task_event_count(self), 1u);
        vexo_event_t ev{};
        ASSERT_EQ(vexo_rtos_event_recv(self, 0, &ev, nullptr, 10), 0);
        EXPECT_EQ(ev.id, USER_EVENT_ID_START + 9);
        EXPECT_EQ(ev.param1, 1u);
        EXPECT_EQ(ev.param2, 0xFFFFFFFFu);
        EXPECT_EQ(ev.param3, 3u);
        uint64_t start = GetSysTickMS();
        // The only event has been taken, so this wait runs out. The time-out comes back as a
        // negated error code, not as the plain -1 of the refused calls.
        EXPECT_EQ(vexo_wait_event_from_task(self, 0, &ev, nullptr, 25), -ERROR_TIMEOUT);
        EXPECT_GE(GetSysTickMS() - start, 24u);
    });
}

// What the timer callback saw. It is kept in a global because the callback is a plain function
// pointer and cannot capture locals; the test reads it after the timer has been stopped.
struct TimerLog {
    std::vector<uint64_t> at_ms;
    void *timer_seen = nullptr;
    void *param_seen = nullptr;
};
TimerLog g_timer_log;

TEST_F(TaskIfaceTest, TimerStartReplacesTheCallbackAndRepeats) {
    RunInTask([] {
        vexo_rtos_timer_t timer = nullptr;
        ASSERT_EQ(vexo_rtos_timer_create(&timer), 0);
        auto cb = [](void *t, void *param) -> int {
            g_timer_log.at_ms.push_back(GetSysTickMS());
            g_timer_log.timer_seen = t;
            g_timer_log.param_seen = param;
            return 0;
        };
        uint64_t start = GetSysTickMS();
        int token = 0;
        // Repeats every 20 ms, so a 65 ms sleep sees firings at 20, 40 and 60 ms and the stop
        // comes before the one due at 80.
        ASSERT_EQ(vexo_rtos_timer_start(timer, 20, 1, cb, &token), 0);
        vexo_rtos_task_sleep(65);
        EXPECT_EQ(vexo_rtos_timer_stop(timer), 0);
        // Long enough for five more periods: a timer that survived the stop would push the log
        // past three entries.
        vexo_rtos_task_sleep(100);
        ASSERT_EQ(g_timer_log.at_ms.size(), 3u);
        // The times must match exactly, at 20, 40 and 60 ms after the start, so a period that
        // drifts even by one millisecond fails.
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ(g_timer_log.at_ms[i] - start, 20 * (i + 1));
        EXPECT_EQ(g_timer_log.timer_seen, timer);
        EXPECT_EQ(g_timer_log.param_seen, &token);
        EXPECT_EQ(vexo_rtos_timer_delete(timer), 0);
    });
}

// ------------------------------------------------------------------- queues

vexo_rtos_queue_t g_queue;
// Starts at a value that is neither success (0) nor failure (-1), so a handler that never ran
// cannot pass for either.
int g_isr_send_result = 99;
uint64_t g_isr_send_ticks;
bool g_waiter_got;
uint32_t g_waiter_item;

// Sends with a time-out of 100 on purpose: in a handler the call must ignore it, and the measured
// ticks show whether it waited.
void SendFromIsr(int32_t, void *) {
    uint32_t item = 0xABCD;
    uint64_t start = GetSysTick();
    g_isr_send_result = vexo_rtos_queue_send(g_queue, &item, sizeof(item), 100);
    g_isr_send_ticks = GetSysTick() - start;
}

// Raises the interrupt from task code. Callers read the handler's results straight after this
// returns, so the interrupt has to be taken before the function ends.
void PendSendFromIsr() {
    ISR_SetHandler(EXTI0_IRQn, SendFromIsr, nullptr);
    ISR_SetPriority(EXTI0_IRQn, 5);
    ISR_OnOff(EXTI0_IRQn, 1);
    NVIC_SetPendingIRQ(EXTI0_IRQn);
    __NOP();
}

TEST_F(TaskIfaceTest, QueueFromAnInterruptNeverWaits) {
    RunInTask([] {
        ASSERT_EQ(vexo_rtos_queue_create(&g_queue, 2, sizeof(uint32_t)), 0);
        // A size of 0 still sends whole items, since the item size given at creation counts. These
        // two fill the queue, which the first interrupt needs in order to fail.
        for (uint32_t v : {1u, 2u})
            ASSERT_EQ(vexo_rtos_queue_send(g_queue, &v, 0, 0), 0);
        PendSendFromIsr(); // full: fails at once whatever the time-out
        EXPECT_EQ(g_isr_send_result, -1);
        EXPECT_LT(g_isr_send_ticks, CORE_TICK_1MS);

        // A task waiting on the queue at a higher priority runs as soon as the
        // handler returns.
        uint32_t drained = 0;
        // Empties the queue so that the waiter created next has to block. The last value read is
        // 2, which also shows first in, first out order.
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(vexo_rtos_queue_recv(g_queue, &drained, 0, 0), 0);
        EXPECT_EQ(drained, 2u);
        vexo_rtos_task_handle waiter = nullptr;
        // Runtime priority 90 maps to kernel priority 6, the highest in the table above, so the
        // waiter runs at once and blocks on the empty queue before the interrupt is raised.
        ASSERT_EQ(vexo_rtos_task_create(
                      &waiter, 2048, 90, "waiter",
                      [](void *) {
                          g_waiter_got = vexo_rtos_queue_recv(g_queue, &g_waiter_item, 0, 1000) == 0;
                          Task_Exit(nullptr);
                      },
                      nullptr, 0),
                  0);
        PendSendFromIsr();
        EXPECT_EQ(g_isr_send_result, 0);
        EXPECT_TRUE(g_waiter_got) << "the woken task did not run on handler exit";
        EXPECT_EQ(g_waiter_item, 0xABCDu);
        EXPECT_EQ(vexo_rtos_queue_delete(g_queue), 0);
    });
}

TEST_F(TaskIfaceTest, QueueTimeOutsAreKernelTicksOfTenMilliseconds) {
    RunInTask([] {
        vexo_rtos_queue_t q = nullptr;
        ASSERT_EQ(vexo_rtos_queue_create(&q, 1, 8), 0);
        uint8_t item[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t out[8] = {};
        EXPECT_EQ(vexo_rtos_queue_send(nullptr, item, 8, 0), -1);
        EXPECT_EQ(vexo_rtos_queue_send(q, nullptr, 8, 0), -1);
        EXPECT_EQ(vexo_rtos_queue_recv(q, nullptr, 8, 0), -1);
        EXPECT_EQ(vexo_rtos_queue_create(nullptr, 1, 8), -1);

        uint64_t start = GetSysTickMS();
        EXPECT_EQ(vexo_rtos_queue_recv(q, out, 8, 3), -1); // empty: 3 ticks
        EXPECT_GE(GetSysTickMS() - start, 29u);
        EXPECT_LE(GetSysTickMS() - start, 31u);
        // The size argument says 1, yet all 8 bytes must arrive, as the comparison at the end
        // checks. This item also fills the one-place queue for the timed send that follows.
        ASSERT_EQ(vexo_rtos_queue_send(q, item, 1, 0), 0); // the queue's item size applies
        start = GetSysTickMS();
        EXPECT_EQ(vexo_rtos_queue_send(q, item, 8, 2), -1); // full: 2 ticks
        EXPECT_GE(GetSysTickMS() - start, 19u);
        ASSERT_EQ(vexo_rtos_queue_recv(q, out, 8, 0), 0);
        EXPECT_EQ(memcmp(out, item, 8), 0);
        vexo_rtos_queue_delete(q);
    });
}

// ---------------------------------------------------------- critical section

int g_irq_runs;

TEST_F(TaskIfaceTest, CriticalSectionDoesNotNest) {
    RunInTask([] {
        ISR_SetHandler(
            EXTI1_IRQn, [](int32_t, void *) { g_irq_runs++; }, nullptr);
        ISR_SetPriority(EXTI1_IRQn, 5);
        ISR_OnOff(EXTI1_IRQn, 1);

        vexo_os_entry_cri();
        vexo_os_entry_cri();
        EXPECT_EQ(vexo_os_in_cri(), 1);
        // The request is latched while the section masks it: the handler does not run now, but the
        // interrupt is not lost and runs once when the section ends.
        NVIC_SetPendingIRQ(EXTI1_IRQn);
        __NOP();
        EXPECT_EQ(g_irq_runs, 0) << "masked inside the section";

        // Inside it a microsecond delay spins on the tick instead of blocking.
        uint64_t start = GetSysTick();
        vexo_timer_us_delay(200);
        EXPECT_GE(GetSysTick() - start, 200 * CORE_TICK_1US);
        // The delay must not have opened the section while it spun, so the latched interrupt is
        // still waiting.
        EXPECT_EQ(g_irq_runs, 0);

        vexo_os_exit_cri(); // the first exit ends it
        __NOP();
        EXPECT_EQ(vexo_os_in_cri(), 0);
        EXPECT_EQ(g_irq_runs, 1);
        vexo_os_exit_cri(); // a second exit does nothing
        EXPECT_EQ(vexo_os_in_cri(), 0);
    });
}

// -------------------------------------------------------------------- mutex

int g_holder_steps;
void *g_mutex;

// The test's task holds the mutex while a higher task starts, blocks on the lock and leaves the
// step count at 0. The unlock lets that task run to its end before the next check, so the count is
// then already 1.
TEST_F(TaskIfaceTest, MutexMakesAHigherTaskWait) {
    RunInTask([] {
        g_mutex = vexo_mutex_create();
        ASSERT_NE(g_mutex, nullptr);
        EXPECT_EQ(vexo_mutex_lock(g_mutex), 0);
        vexo_rtos_task_handle high = nullptr;
        ASSERT_EQ(vexo_rtos_task_create(
                      &high, 2048, 90, "high",
                      [](void *) {
                          vexo_mutex_lock(g_mutex);
                          g_holder_steps++;
                          vexo_mutex_unlock(g_mutex);
                          Task_Exit(nullptr);
                      },
                      nullptr, 0),
                  0);
        EXPECT_EQ(g_holder_steps, 0);
        EXPECT_EQ(vexo_mutex_unlock(g_mutex), 0);
        EXPECT_EQ(g_holder_steps, 1);
        EXPECT_EQ(vexo_mutex_release(g_mutex), 0);
    });
}

} // namespace
