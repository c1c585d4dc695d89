/*
 * Checks event queues, waits, delays, task creation and exit, and board timers under the running
 * scheduler. Each body runs through RunInTask at priority 3 while its helper tasks have 1 or 2, so
 * a helper gets the CPU only when the body waits; the expected orders of events rest on that.
 * Helpers and handlers exchange results with the body through globals, which need no reset because
 * the process ends with the body. Heap figures taken before and after a step show whether it gave
 * its memory back.
 */
#include <vector>

#include "board_fixture.h"

namespace {

using vx::sim::kTicksPerMs;
using TaskTest = SchedulerTest;

// The IDs are consecutive, so kX + i for i from 0 to 2 gives kX, kY and kZ.
constexpr uint32_t kX = USER_EVENT_ID_START + 1;
constexpr uint32_t kY = USER_EVENT_ID_START + 2;
constexpr uint32_t kZ = USER_EVENT_ID_START + 3;

std::vector<uint32_t> g_passed; // IDs the wait callback saw

int32_t RecordPassed(void *pData, void *) {
    g_passed.push_back(static_cast<OS_EVENT *>(pData)->ID);
    return 0;
}

void *g_owner;

TEST_F(TaskTest, EventsComeInOrderWithTheirParameters) {
    RunInTask([] {
        void *self = Task_GetCurrent();
        for (uint32_t i = 0; i < 3; i++)
            Task_SendEvent(self, kX + i, i, i * 10, i * 100);
        // A null task stands for the caller here; Task_GetEvent refuses null instead, as
        // WaitErrors shows.
        EXPECT_EQ(Task_GetEventCnt(nullptr), 3u);
        for (uint32_t i = 0; i < 3; i++) {
            OS_EVENT ev{};
            ASSERT_EQ(Task_GetEvent(self, CORE_EVENT_ID_ANY, &ev, nullptr, 0), 0);
            EXPECT_EQ(ev.ID, kX + i);
            EXPECT_EQ(ev.Param1, i);
            EXPECT_EQ(ev.Param2, i * 10);
            EXPECT_EQ(ev.Param3, i * 100);
        }
        EXPECT_EQ(Task_GetEventCnt(self), 0u);
    });
}

TEST_F(TaskTest, WaitForOneIdPassesOthersToTheCallback) {
    RunInTask([] {
        g_owner = Task_GetCurrent();
        // A lower-priority sender runs only while the owner waits.
        Task_Create(
            [](void *) {
                Task_SendEvent(g_owner, kY, 0, 0, 0);
                Task_SendEvent(g_owner, kX, 7, 0, 0);
                Task_SendEvent(g_owner, kZ, 0, 0, 0);
                Task_Exit(nullptr);
            },
            nullptr, 2048, 2, "sender");
        OS_EVENT ev{};
        // The wait lets the sender run. kY wakes this task, goes to the callback and is used up;
        // the wait goes on until kX arrives. kZ is not sent yet, since the sender cannot run again
        // before the next wait, which then returns kZ and not kY.
        ASSERT_EQ(Task_GetEvent(g_owner, kX, &ev, RecordPassed, 0), 0);
        EXPECT_EQ(ev.ID, kX);
        EXPECT_EQ(ev.Param1, 7u);
        EXPECT_EQ(g_passed, (std::vector<uint32_t>{kY}));
        ASSERT_EQ(Task_GetEvent(g_owner, CORE_EVENT_ID_ANY, &ev, nullptr, 0), 0);
        EXPECT_EQ(ev.ID, kZ);
    });
}

// Starts at 1, which is none of the expected results, so a handler that did not run shows up as a
// failure.
int32_t g_wait_in_handler = 1;

void WaitInHandler(int32_t, void *pData) {
    OS_EVENT ev{};
    g_wait_in_handler = Task_GetEvent(pData, 0, &ev, nullptr, 0);
}

TEST_F(TaskTest, WaitErrors) {
    RunInTask([] {
        OS_EVENT ev{};
        ISR_SetHandler(EXTI5_IRQn, WaitInHandler, Task_GetCurrent());
        ISR_SetPriority(EXTI5_IRQn, 5);
        ISR_OnOff(EXTI5_IRQn, 1);
        NVIC_SetPendingIRQ(EXTI5_IRQn);
        __NOP();
        EXPECT_EQ(g_wait_in_handler, -2);
        EXPECT_EQ(Task_GetEvent(nullptr, 0, &ev, nullptr, 0), -3);
        // At priority 1 the other task has not run yet when its queue is tried, so the handle
        // still names a live task. Only the owner may wait on a queue.
        void *other = Task_Create([](void *) { Task_Exit(nullptr); }, nullptr, 1024, 1, "other");
        EXPECT_EQ(Task_GetEvent(other, 0, &ev, nullptr, 0), -1);
    });
}

TEST_F(TaskTest, TimeOutReturnsAndALaterEventStaysQueued) {
    RunInTask([] {
        void *self = Task_GetCurrent();
        OS_EVENT ev{};
        uint64_t start = GetSysTick();
        EXPECT_EQ(Task_GetEventByMS(self, kX, &ev, nullptr, 1), -ERROR_TIMEOUT);
        uint64_t waited = GetSysTick() - start;
        // 240 ticks are 5 us at 48 ticks per us, the most by which the wait may fall short.
        EXPECT_GE(waited, 1 * kTicksPerMs - 240);
        EXPECT_LT(waited, 2 * kTicksPerMs);

        // A board timer without callback reports to its task 5 ms later.
        Timer_t *timer = Timer_Create(nullptr, reinterpret_cast<void *>(42), self);
        Timer_StartMS(timer, 5, 0);
        Task_DelayMS(10);
        EXPECT_EQ(Task_GetEventCnt(self), 1u);
        // The limit is not 0, which would wait without end if the event did not come.
        ASSERT_EQ(Task_GetEvent(self, CORE_EVENT_ID_ANY, &ev, nullptr, 48), 0);
        EXPECT_EQ(ev.ID, CORE_TIMER_TIMEOUT); // never the internal time-out event
        EXPECT_EQ(ev.Param1, 42u);
        Timer_Release(timer);
    });
}

TEST_F(TaskTest, ZeroAndAllOnesMillisecondsWaitForEver) {
    RunInTask([] {
        void *self = Task_GetCurrent();
        Timer_t *timer = Timer_Create(nullptr, nullptr, self);
        for (uint32_t ms : {0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(ms);
            // Three seconds are long enough to expose a wait that takes 0 as no wait at all, or
            // all ones as a number that overflows to a short time.
            Timer_StartMS(timer, 3000, 0);
            uint64_t start = GetSysTickMS();
            OS_EVENT ev{};
            ASSERT_EQ(Task_GetEventByMS(self, CORE_TIMER_TIMEOUT, &ev, nullptr, ms), 0);
            // One millisecond less than 3000, because the timer starts before the clock is read
            // and a millisecond edge may fall between the two.
            EXPECT_GE(GetSysTickMS() - start, 2999u);
        }
        Timer_Release(timer);
    });
}

bool g_raiser_went_on;
bool g_raiser_had_gone_on_when_woken;

void WakerHandler(int32_t, void *pData) {
    Task_SendEvent(pData, kX, 1, 2, 3);
}

TEST_F(TaskTest, SendFromAnInterruptWakesTheWaiterAtOnce) {
    RunInTask([] {
        g_owner = Task_GetCurrent();
        ISR_SetHandler(EXTI3_IRQn, WakerHandler, g_owner);
        ISR_SetPriority(EXTI3_IRQn, 5);
        ISR_OnOff(EXTI3_IRQn, 1);
        Task_Create(
            [](void *) {
                // The raiser runs once the owner waits. The interrupt taken here sends kX, and the
                // switch to the owner comes before the next line; a wake-up left to the next
                // kernel tick would let the flag be set first.
                NVIC_SetPendingIRQ(EXTI3_IRQn);
                g_raiser_went_on = true;
                for (;;)
                    Task_DelayMS(1000);
            },
            nullptr, 2048, 1, "raiser");
        OS_EVENT ev{};
        ASSERT_EQ(Task_GetEvent(g_owner, kX, &ev, nullptr, 0), 0);
        // Copied right after the wake-up, before this task can wait again and let the raiser go
        // on.
        g_raiser_had_gone_on_when_woken = g_raiser_went_on;
        EXPECT_FALSE(g_raiser_had_gone_on_when_woken); // switched at exception return
        EXPECT_EQ(ev.Param3, 3u);
    });
}

volatile uint32_t g_background_runs;

TEST_F(TaskTest, ShortDelaysSpinLongOnesLetLowerTasksRun) {
    RunInTask([] {
        Task_Create(
            [](void *) {
                for (;;) {
                    g_background_runs = g_background_runs + 1;
                    __NOP();
                }
            },
            nullptr, 1024, 1, "background");
        // The background task does not block, so its counter moves whenever this task gives up the
        // CPU. An unchanged value proves a busy wait, a higher one a real block.
        uint32_t before = g_background_runs;
        uint64_t start = GetSysTick();
        Task_DelayUS(3);
        EXPECT_GE(GetSysTick() - start, 3u * 48);
        EXPECT_EQ(g_background_runs, before); // busy-waited: nobody else ran

        start = GetSysTick();
        Task_DelayMS(10);
        EXPECT_GE(GetSysTick() - start, 10u * kTicksPerMs);
        EXPECT_LT(GetSysTick() - start, 11u * kTicksPerMs);
        EXPECT_GT(g_background_runs, before);
    });
}

TEST_F(TaskTest, FullQueueRefusesTheNewEventAndKeepsTheOthers) {
    RunInTask([] {
        void *self = Task_GetCurrent();
        for (uint32_t i = 0; i < CORE_TASK_EVENT_MAX; i++) {
            ASSERT_EQ(Task_SendEventResult(self, kX, i, 0, 0), 0) << i;
        }
        // Taken with the queue full, so that anything a refused event leaves allocated shows in
        // the second reading.
        uint32_t used_full = 0, free_bytes = 0, largest = 0;
        OS_MemInfo(&used_full, &free_bytes, &largest);
        EXPECT_EQ(Task_SendEventResult(self, kY, 0, 0, 0), -ERROR_BUFFER_FULL);
        // Task_SendEvent returns no result to its caller; the unchanged count below is what shows
        // that this event was refused too.
        Task_SendEvent(self, kY, 0, 0, 0);
        uint32_t used_after = 0;
        OS_MemInfo(&used_after, &free_bytes, &largest);
        EXPECT_EQ(used_after, used_full); // the refused events were freed
        EXPECT_EQ(Task_GetEventCnt(self), CORE_TASK_EVENT_MAX);
        for (uint32_t i = 0; i < CORE_TASK_EVENT_MAX; i++) {
            OS_EVENT ev{};
            ASSERT_EQ(Task_GetEvent(self, CORE_EVENT_ID_ANY, &ev, nullptr, 48), 0);
            ASSERT_EQ(ev.ID, kX);
            // Param1 carries the order of sending, so this finds a lost or overwritten entry as
            // well as a swapped one.
            ASSERT_EQ(ev.Param1, i);
        }
        EXPECT_EQ(Task_GetEventCnt(self), 0u);
    });
}

TEST_F(TaskTest, ExitedTaskIsRefusedAndItsMemoryReturns) {
    RunInTask([] {
        // Read before the task, its events and the timer exist; the last reading must come after
        // Timer_Release to match it.
        uint32_t used0 = 0, free_bytes = 0, largest = 0;
        OS_MemInfo(&used0, &free_bytes, &largest);
        // Lower priority: it exits only when this task waits, with two events pending.
        void *gone = Task_Create([](void *) { Task_Exit(nullptr); }, nullptr, 2048, 2, "short");
        ASSERT_NE(gone, nullptr);
        Task_SendEvent(gone, kX, 0, 0, 0);
        Task_SendEvent(gone, kY, 0, 0, 0);
        EXPECT_EQ(Task_GetEventCnt(gone), 2u);
        Timer_t *timer = Timer_Create(nullptr, nullptr, gone); // aimed at the task
        Task_DelayMS(5); // the task exits; the idle task frees its record and stack
        // The record behind this handle is already freed, so the sender must find out that the
        // task is gone without relying on the record's contents.
        EXPECT_EQ(Task_SendEventResult(gone, kX, 0, 0, 0), -ERROR_PARAM_INVALID);
        Task_Exit(gone); // a second end of the same task touches nothing
        EXPECT_EQ(Task_GetEventCnt(gone), 0u);
        Timer_StartMS(timer, 1, 0);
        Task_DelayMS(3); // its expiry is refused, nothing is written
        Timer_Release(timer);
        uint32_t used1 = 0;
        OS_MemInfo(&used1, &free_bytes, &largest);
        EXPECT_EQ(used1, used0); // events, timers, record and stack all freed
    });
}

TEST_F(TaskTest, CreateReportsItsTaskToTheKernelOrFailsCleanly) {
    RunInTask([] {
        uint32_t used0 = 0, free_bytes = 0, largest = 0;
        OS_MemInfo(&used0, &free_bytes, &largest);
        // A stack of 1,048,576 bytes exceeds the whole board heap. The equal heap readings show
        // that the failed call kept nothing.
        EXPECT_EQ(Task_Create([](void *) {}, nullptr, 1u << 20, 2, "too big"), nullptr);
        uint32_t used1 = 0;
        OS_MemInfo(&used1, &free_bytes, &largest);
        EXPECT_EQ(used1, used0);

        void *t = Task_Create([](void *) { Task_Exit(nullptr); }, nullptr, 1001, 1, "odd stack");
        ASSERT_NE(t, nullptr);
        uint32_t top = 0, start = 0, length = 0;
        // At priority 1 the new task cannot run and exit before this one waits, so its handle
        // stays valid for these queries. 1001 bytes become 251 words of 4 bytes, 1004.
        EXPECT_STREQ(vTaskInfo(static_cast<TaskHandle_t>(t), &top, &start, &length), "odd stack");
        EXPECT_EQ(length, 1004u); // rounded up to whole words
        EXPECT_EQ(uxTaskPriorityGet(static_cast<TaskHandle_t>(t)), 1u);
    });
}

std::vector<uint64_t> g_fired;

TEST_F(TaskTest, RepeatingTimerKeepsItsPeriodWhileTheBoardIdles) {
    RunInTask([] {
        // Each expiry wakes the idle task's sleep and is run from there.
        Timer_t *timer = Timer_Create(
            [](void *, void *) -> int32_t {
                g_fired.push_back(GetSysTick());
                return 0;
            },
            nullptr, nullptr);
        Timer_StartMS(timer, 10, 1);
        // Expiries fall at 10, 20 and so on up to 1000 ms, 100 in all; the extra 5 ms keep the
        // last one clear of the end.
        Task_DelayMS(1005);
        Timer_Release(timer);
        ASSERT_EQ(g_fired.size(), 100u);
        // From the first to the last of 100 expiries there are 99 periods, 47,520,000 ticks.
        // Lateness that carried over into the next period would add up across them; 2000 ticks,
        // about 42 us, are allowed in total.
        int64_t drift = static_cast<int64_t>(g_fired.back() - g_fired.front()) - 99 * 10 * 48000;
        EXPECT_LT(std::llabs(drift), 2000);
    });
}

TEST_F(TaskTest, IdleSleepsKeepTheTickOnTheBoardClock) {
    RunInTask([] {
        // The idle task sleeps through PM_Sleep; the tick must neither stop nor count twice.
        const uint64_t offset = vx::sim::now() - GetSysTick();
        uint64_t start = GetSysTickMS();
        Task_DelayMS(5000);
        EXPECT_NEAR(static_cast<double>(GetSysTickMS() - start), 5000.0, 1.0);
        // The two clocks may start from different values, so the offset taken before the sleep is
        // added back. The 500 ticks allowed are about 10 us, far less than one lost or doubled
        // kernel tick of 480,000.
        EXPECT_NEAR(static_cast<double>(GetSysTick() + offset), static_cast<double>(vx::sim::now()), 500.0);
    });
}

} // namespace
