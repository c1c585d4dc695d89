// The kernel stand-in on the virtual CPU: switching at exception return,
// time slicing, notifications, semaphores, queues, critical sections, task
// deletion and idle time. Every case runs the scheduler until a task ends it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim_test.h"

namespace {

using simtest::active_line;

// Runs small sets of tasks and interrupt handlers on the simulated kernel and compares the order
// of their notes with the order that the scheduling rules demand. Each test boots the board,
// creates its tasks in static memory slots and starts the scheduler, which returns to the test
// once a task ends it. Tasks, handlers and tests share one log, along with global handles for
// semaphores, queues and tasks, so those must be set before the scheduler starts. The heap hooks
// at the end record what the kernel frees, for the deletion test.
struct TaskMem {
    StaticTask_t tcb;
    StackType_t stack[256];
};
// The slots are static because the kernel uses this memory for as long as a task exists. A slot
// may be used again once the scheduler run that used it has ended.
TaskMem g_mem[6];

std::vector<std::string> g_log;
void note(const std::string &s) {
    g_log.push_back(s);
}

// The depth of 256 counts stack words and must match the array in TaskMem. The handle is the
// address of the slot's tcb, which suspender and deleter rely on when they build a handle from
// g_mem.
TaskHandle_t spawn(int slot, const char *name, UBaseType_t prio, TaskFunction_t fn, void *param = nullptr) {
    return xTaskCreateStatic(fn, name, 256, param, prio, g_mem[slot].stack, &g_mem[slot].tcb);
}

class Kernel : public ::testing::Test {
  protected:
    void SetUp() override {
        simtest::boot();
        g_log.clear();
    }
    void line(int n, uint32_t prio, void (*fn)()) { simtest::line(n, prio, fn); }
};

// ------------------------------------------- switching at exception return
SemaphoreHandle_t g_sem;
TaskHandle_t g_high;

// The give sets woken only if it readied a task that outranks the interrupted one. The yield
// merely requests a switch, which happens when the handler returns, so \"isr out\" is logged
// before \"high woke\".
void give_handler() {
    BaseType_t woken = pdFALSE;
    xSemaphoreGiveFromISR(g_sem, &woken);
    note(woken ? "isr gave, woke" : "isr gave");
    portYIELD_FROM_ISR(woken);
    note("isr out");
}

// After its note the task blocks on the empty semaphore again, which is what lets the low task
// continue.
void high_task(void *) {
    while (xSemaphoreTake(g_sem, portMAX_DELAY) == pdTRUE)
        note("high woke");
}

void low_task(void *) {
    note("low raises");
    simtest::raise(20);
    simtest::raise(20, false);
    // Both the handler and the high task run inside this call, before \"low continues\" is logged.
    sim_preempt_point();
    note("low continues");
    vTaskEndScheduler();
}

TEST_F(Kernel, HandlerWakingHigherTaskSwitchesAtExceptionReturn) {
    line(20, 6, give_handler);
    g_sem = xSemaphoreCreateBinary();
    g_high = spawn(0, "high", 3, high_task);
    spawn(1, "low", 1, low_task);
    vTaskStartScheduler();
    EXPECT_EQ(g_log, (std::vector<std::string>{"low raises", "isr gave, woke", "isr out", "high woke",
                                               "low continues"}));
    vSemaphoreDelete(g_sem);
}

// ---------------------------------------------------------- time slicing
void spinner(void *name) {
    for (;;) {
        TickType_t t = xTaskGetTickCount();
        std::string me = static_cast<const char *>(name);
        // A task logs only if the last entry is not its own, so a whole time slice of spinning
        // leaves one entry, stamped with the tick at which the slice began.
        if (g_log.empty() || g_log.back().rfind(me, 0) != 0) note(me + "@" + std::to_string(t));
        if (t >= 4) vTaskEndScheduler();
    }
}

TEST_F(Kernel, EqualPrioritiesRotateOnTheTick) {
    spawn(0, "a", 2, spinner, const_cast<char *>("a"));
    spawn(1, "b", 2, spinner, const_cast<char *>("b"));
    vTaskStartScheduler();
    EXPECT_EQ(g_log, (std::vector<std::string>{"a@0", "b@1", "a@2", "b@3", "a@4"}));
}

// ---------------------------------------------------------- notifications
TaskHandle_t g_waiter;

void notify_waiter(void *) {
    TickType_t t0 = xTaskGetTickCount();
    // Nothing is given to slot 1 until tick 8, so this wait runs out after its 5 ticks and returns
    // 0.
    uint32_t v = ulTaskNotifyTakeIndexed(1, pdTRUE, 5);
    note("timeout " + std::to_string(v) + " after " + std::to_string(xTaskGetTickCount() - t0));
    t0 = xTaskGetTickCount();
    v = ulTaskNotifyTakeIndexed(0, pdFALSE, 50);
    note("given " + std::to_string(v) + " after " + std::to_string(xTaskGetTickCount() - t0));
    // With pdFALSE a take lowers the count by one and returns the value from before. The count of
    // 2 is therefore seen as 2, then as 1 here, and the last take finds 0.
    v = ulTaskNotifyTakeIndexed(0, pdFALSE, 0);
    note("left " + std::to_string(v));
    v = ulTaskNotifyTakeIndexed(0, pdTRUE, 0);
    note("empty " + std::to_string(v));
    vTaskEndScheduler();
}

void notify_giver(void *) {
    vTaskDelay(8);
    xTaskNotifyGiveIndexed(g_waiter, 1); // the other slot: wakes nobody
    // Inside a critical section the switch to the woken waiter waits for the exit.
    taskENTER_CRITICAL();
    xTaskNotifyGiveIndexed(g_waiter, 0);
    xTaskNotifyGiveIndexed(g_waiter, 0);
    taskEXIT_CRITICAL();
    // A task function must not return, so the giver idles here until the waiter ends the
    // scheduler.
    for (;;)
        vTaskDelay(100);
}

TEST_F(Kernel, NotificationsWithAndWithoutTimeout) {
    g_waiter = spawn(0, "waiter", 3, notify_waiter);
    spawn(1, "giver", 2, notify_giver);
    vTaskStartScheduler();
    // The gives come at tick 8, 3 ticks into the second wait; slot 0 was given
    // twice before the waiter ran again, so the take sees 2.
    EXPECT_EQ(g_log, (std::vector<std::string>{"timeout 0 after 5", "given 2 after 3", "left 1", "empty 0"}));
}

// -------------------------------------------------- semaphores and queues
QueueHandle_t g_queue;

void timer_give_handler() {
    (void)static_cast<uint32_t>(TIMM0->TIM[0].EOI);
    // Stopping the timer makes it fire once; left running, it would reload and give the semaphore
    // again.
    TIMM0->TIM[0].ControlReg = 0;
    BaseType_t woken = pdFALSE;
    xSemaphoreGiveFromISR(g_sem, &woken);
    portYIELD_FROM_ISR(woken);
}

void semaphore_task(void *) {
    TickType_t t0 = xTaskGetTickCount();
    // A binary semaphore is created empty, so this take has nothing to get and must time out.
    BaseType_t took = xSemaphoreTake(g_sem, 3);
    note(std::string("take ") + (took ? "ok" : "timed out") + " after " +
         std::to_string(xTaskGetTickCount() - t0));
    // Timer 0 fires in 25 ms and its handler gives the semaphore.
    TIMM0->TIM[0].LoadCount = 25 * 48000 - 1;
    TIMM0->TIM[0].ControlReg = TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE;
    vx::sim::Tick start = simtest::now();
    note(std::string("take ") + (xSemaphoreTake(g_sem, portMAX_DELAY) ? "ok" : "failed"));
    vx::sim::Tick waited = simtest::now() - start;
    // One millisecond is 48,000 clock ticks, so the wait must last at least 1,200,000 ticks and
    // less than 1,248,000. The spare millisecond leaves room for the handler and the switch back
    // to this task.
    note(waited >= 25 * 48000 && waited < 26 * 48000 ? "after 25 ms" : "after " + std::to_string(waited));
    // The take above emptied the semaphore, so one give fits and the next is refused, as it holds
    // a single count.
    note(std::string("give ") + (xSemaphoreGive(g_sem) ? "ok" : "full"));
    note(std::string("give again ") + (xSemaphoreGive(g_sem) ? "ok" : "full"));
    vTaskEndScheduler();
}

TEST_F(Kernel, BinarySemaphoreTimesOutAndIsGivenFromAHandler) {
    line(TIM0_0_IRQn, 5, timer_give_handler);
    g_sem = xSemaphoreCreateBinary();
    spawn(0, "sem", 3, semaphore_task);
    vTaskStartScheduler();
    EXPECT_EQ(g_log, (std::vector<std::string>{"take timed out after 3", "take ok", "after 25 ms", "give ok",
                                               "give again full"}));
    vSemaphoreDelete(g_sem);
}

// Filled by queue_isr: the result of the send, the result of the receive, and the value received.
uint32_t g_isr_result[3];

// The send comes before the receive, so the outcome shows the state of the queue. A full queue
// refuses 77 and hands out its oldest item; an empty one accepts 77 and hands it straight back.
void queue_isr() {
    uint32_t v = 77, out = 0;
    BaseType_t woken = pdFALSE;
    g_isr_result[0] = xQueueSendFromISR(g_queue, &v, &woken);
    g_isr_result[1] = xQueueReceiveFromISR(g_queue, &out, &woken);
    g_isr_result[2] = out;
    portYIELD_FROM_ISR(woken);
}

void queue_task(void *) {
    uint32_t a = 1, b = 2, c = 3, out = 0;
    std::string sends;
    // The queue holds two items, so with no waiting the third send fails and the digits read
    // \"110\".
    for (uint32_t *item : {&a, &b, &c})
        sends += std::to_string(xQueueSend(g_queue, item, 0));
    note(sends);
    TickType_t t0 = xTaskGetTickCount();
    // Nobody receives meanwhile, so the send blocks for its full 2 ticks and then fails.
    BaseType_t sent = xQueueSend(g_queue, &c, 2);
    note("full send " + std::to_string(sent) + " after " + std::to_string(xTaskGetTickCount() - t0));
    // From a handler: the full queue refuses at once, then one item comes out.
    simtest::raise(20);
    simtest::raise(20, false);
    sim_preempt_point();
    note("isr " + std::to_string(g_isr_result[0]) + std::to_string(g_isr_result[1]) + " got " +
         std::to_string(g_isr_result[2]));
    // The queue held 1 and 2; the handler took the 1 and its own 77 was refused, which leaves only
    // the 2.
    note("waiting " + std::to_string(uxQueueMessagesWaiting(g_queue)));
    xQueueReceive(g_queue, &out, 0);
    note("got " + std::to_string(out));
    note("empty receive " + std::to_string(xQueueReceive(g_queue, &out, 0)));
    // Now empty: the handler's send succeeds and its receive takes it back.
    simtest::raise(20);
    simtest::raise(20, false);
    sim_preempt_point();
    note("isr " + std::to_string(g_isr_result[0]) + std::to_string(g_isr_result[1]) + " got " +
         std::to_string(g_isr_result[2]));
    vTaskEndScheduler();
}

TEST_F(Kernel, QueueFullAndEmptyFromTaskAndHandler) {
    line(20, 5, queue_isr);
    g_queue = xQueueCreate(2, sizeof(uint32_t));
    spawn(0, "queue", 3, queue_task);
    vTaskStartScheduler();
    EXPECT_EQ(g_log, (std::vector<std::string>{"110", "full send 0 after 2", "isr 01 got 1", "waiting 1",
                                               "got 2", "empty receive 0", "isr 11 got 77"}));
    vQueueDelete(g_queue);
}

uint32_t g_received[4];
void consumer(void *) {
    for (int i = 0; i < 4; i++)
        xQueueReceive(g_queue, &g_received[i], portMAX_DELAY);
    note("consumer done");
    vTaskEndScheduler();
}
// The consumer outranks this task and runs inside each send, before the note that follows it. On
// the fourth item it ends the scheduler there, so \"sent 13\" is missing from the expected log.
void producer(void *) {
    for (uint32_t i = 10; i < 14; i++) {
        xQueueSend(g_queue, &i, portMAX_DELAY);
        note("sent " + std::to_string(i));
    }
    for (;;)
        vTaskDelay(10);
}

TEST_F(Kernel, BlockedReceiverWakesInOrder) {
    g_queue = xQueueCreate(1, sizeof(uint32_t));
    spawn(0, "consumer", 3, consumer);
    spawn(1, "producer", 2, producer);
    vTaskStartScheduler();
    // The higher-priority consumer takes each item as soon as it is sent.
    EXPECT_EQ(g_log, (std::vector<std::string>{"sent 10", "sent 11", "sent 12", "consumer done"}));
    EXPECT_EQ(std::vector<uint32_t>(g_received, g_received + 4), (std::vector<uint32_t>{10, 11, 12, 13}));
    vQueueDelete(g_queue);
}

// ------------------------------------------------------ scheduler states
void woken_task(void *) {
    // Each take clears the count, so one \"woken runs\" stands for one wake-up, however many gives
    // led to it.
    for (;;) {
        ulTaskNotifyTakeIndexed(0, pdTRUE, portMAX_DELAY);
        note("woken runs");
    }
}

void suspender(void *) {
    // Slot 1 must hold the woken task, as SuspensionDefersSwitches arranges.
    TaskHandle_t woken = static_cast<TaskHandle_t>(static_cast<void *>(&g_mem[1].tcb));
    vTaskSuspendAll();
    note(xTaskGetSchedulerState() == taskSCHEDULER_SUSPENDED ? "suspended" : "?");
    xTaskNotifyGiveIndexed(woken, 0);
    note("no switch while suspended");
    xTaskResumeAll(); // the woken task outranks this one: it runs here
    note("resumed");
    // The task is taken out of scheduling while it waits for a notification. The give that follows
    // is only recorded, so this lower-priority task goes on to its next note.
    vTaskSuspend(woken);
    xTaskNotifyGiveIndexed(woken, 0);
    note("suspended task not run");
    vTaskResume(woken); // runs at once and finds the notification given meanwhile
    xTaskNotifyGiveIndexed(woken, 0);
    note("end");
    vTaskEndScheduler();
}

TEST_F(Kernel, SuspensionDefersSwitches) {
    spawn(0, "suspender", 2, suspender);
    spawn(1, "woken", 4, woken_task);
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_NOT_STARTED);
    vTaskStartScheduler();
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"suspended", "no switch while suspended", "woken runs", "resumed",
                                        "suspended task not run", "woken runs", "woken runs", "end"}));
}

// ------------------------------------------------------- critical sections
void urgent_isr() {
    note("prio " + std::to_string(NVIC_GetPriority(active_line())));
}

void critical_task(void *) {
    taskENTER_CRITICAL();
    taskENTER_CRITICAL();
    simtest::raise(5);
    simtest::raise(6);
    simtest::raise(5, false);
    simtest::raise(6, false);
    sim_preempt_point();
    note("nested exit");
    taskEXIT_CRITICAL();
    note("outer exit");
    taskEXIT_CRITICAL();
    note("done");
    vTaskEndScheduler();
}

TEST_F(Kernel, CriticalSectionKeepsPriorityOneLive) {
    line(5, 1, urgent_isr);
    line(6, 5, urgent_isr);
    spawn(0, "crit", 3, critical_task);
    vTaskStartScheduler();
    EXPECT_EQ(g_log, (std::vector<std::string>{"prio 1", "nested exit", "outer exit", "prio 5", "done"}));
}

// ----------------------------------------------------------- task deletion
int g_frees = 0;
void *g_freed[4];

void self_deleting(void *) {
    note("bye");
    // A task that deletes itself does not come back from this call; the note after it would show
    // up in the log if it did.
    vTaskDelete(nullptr);
    note("never");
}
void blocked_forever(void *) {
    xSemaphoreTake(g_sem, portMAX_DELAY);
    note("never");
}
void deleter(void *) {
    TaskHandle_t victim = static_cast<TaskHandle_t>(static_cast<void *>(&g_mem[1].tcb));
    // The wait lets the lower-priority blocked task run and reach its semaphore, so that it is
    // deleted while blocked.
    vTaskDelay(2);
    vTaskDelete(victim);
    vTaskDelay(2); // the idle task frees both meanwhile
    note("tasks " + std::to_string(uxTaskGetNumberOfTasks()));
    vTaskEndScheduler();
}

TEST_F(Kernel, DeletedTasksAreFreedByTheIdleTask) {
    g_frees = 0;
    g_sem = xSemaphoreCreateBinary();
    auto *tcb = static_cast<StaticTask_t *>(pvPortMalloc(sizeof(StaticTask_t)));
    auto *stack = static_cast<StackType_t *>(pvPortMalloc(1024));
    TaskHandle_t dyn = xTaskCreateStatic(self_deleting, "dyn", 256, nullptr, 4, stack, tcb);
    // This marks the stack and control block as heap memory for the kernel to free. The blocked
    // task lives in a static slot and adds no frees, so exactly two are expected, in either order.
    vTaskSetDynamicallyAllocated(dyn);
    spawn(1, "blocked", 2, blocked_forever);
    spawn(2, "deleter", 3, deleter);
    vTaskStartScheduler();
    EXPECT_EQ(g_log, (std::vector<std::string>{"bye", "tasks 3"})); // deleter, IDLE, Tmr Svc
    EXPECT_EQ(g_frees, 2);
    EXPECT_TRUE((g_freed[0] == stack && g_freed[1] == tcb) || (g_freed[0] == tcb && g_freed[1] == stack));
    vSemaphoreDelete(g_sem);
}

// A test program may start the scheduler again: the tasks of the first run
// end with it, so the second run's tasks (on the same task memory) start on a
// fresh kernel.
TEST_F(Kernel, EndingTheSchedulerEndsEveryTaskForTheNextStart) {
    // This task is still in its delay loop when the other one ends the scheduler, and its slot 0
    // is then used again for \"second\".
    spawn(0, "sleeper", 2, [](void *) {
        for (;;)
            vTaskDelay(1);
    });
    spawn(1, "ender", 3, [](void *) {
        vTaskDelay(3);
        vTaskEndScheduler();
    });
    vTaskStartScheduler();
    spawn(0, "second", 2, [](void *) {
        note("tick " + std::to_string(xTaskGetTickCount()) + " tasks " +
             std::to_string(uxTaskGetNumberOfTasks()));
        vTaskDelay(2);
        note("tick " + std::to_string(xTaskGetTickCount()));
        vTaskEndScheduler();
    });
    // A tick count of 0 shows that the clock restarted, and three tasks show that neither task of
    // the first run is left.
    vTaskStartScheduler();
    EXPECT_EQ(g_log, (std::vector<std::string>{"tick 0 tasks 3", "tick 2"})); // second, IDLE, Tmr Svc
}

// --------------------------------------------------------------- idle time
vx::sim::Tick g_t0, g_t1;
void long_sleeper(void *) {
    TickType_t k0 = xTaskGetTickCount();
    g_t0 = simtest::now();
    // The tick rate is 100 Hz, so 15 s is 1,500 ticks of 480,000 clock ticks each.
    vTaskDelay(15 * configTICK_RATE_HZ);
    g_t1 = simtest::now();
    note("ticks " + std::to_string(xTaskGetTickCount() - k0));
    vTaskEndScheduler();
}

TEST_F(Kernel, FifteenSecondWaitJumpsTheClock) {
    spawn(0, "sleeper", 3, long_sleeper);
    vTaskStartScheduler();
    EXPECT_EQ(g_log, std::vector<std::string>{"ticks 1500"});
    // Woken by the 1,500th tick: exactly 15 s of board time, give or take the
    // phase of the first tick and a few preemption points.
    EXPECT_GE(g_t1 - g_t0, 1499 * 480000ull);
    // The delay may start partway through a tick, which shortens its first period; hence the range
    // from 1,499 periods to 1,500 plus a small allowance.
    EXPECT_LE(g_t1 - g_t0, 1500 * 480000ull + 1000);
}

TEST_F(Kernel, TaskTableListsKernelTasks) {
    static TaskStatus_t rows[8];
    static UBaseType_t n;
    static const char *idle_name;
    static uint32_t top, start, len;
    // The task function is a plain function pointer, so the lambda cannot capture anything; the
    // results go through static variables that the test reads after the run.
    spawn(0, "lister", 3, [](void *) {
        n = uxTaskGetSystemState(rows, 8, nullptr);
        // The handle is used only if a second row was filled in.
        idle_name = n > 1 ? vTaskInfo(rows[1].xHandle, &top, &start, &len) : nullptr;
        vTaskEndScheduler();
    });
    vTaskStartScheduler();
    // The checks below index three rows, so a different count stops the test here.
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(rows[0].pcTaskName, "lister");
    EXPECT_EQ(rows[0].eCurrentState, eRunning);
    EXPECT_STREQ(rows[1].pcTaskName, "IDLE");
    EXPECT_EQ(rows[1].uxCurrentPriority, 0u);
    EXPECT_STREQ(rows[2].pcTaskName, "Tmr Svc");
    EXPECT_EQ(rows[2].uxCurrentPriority, 2u);
    EXPECT_EQ(rows[2].ulStackSizeBytes, 1024u);
    EXPECT_STREQ(idle_name, "IDLE");
    EXPECT_EQ(len, 1024u);
}

} // namespace

// The board heap's hooks, counting what the kernel gives back.
extern "C" void *pvPortMalloc(size_t size) {
    return malloc(size);
}
extern "C" void vPortFree(void *p) {
    // Only the first four pointers are kept, to stay inside g_freed, while the count goes on for
    // later frees.
    if (g_frees < 4) g_freed[g_frees] = p;
    g_frees++;
    free(p);
}
