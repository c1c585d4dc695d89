// The GUI tick prepared at base init: stopped until started, then one message
// every 10 ms, never more than 10 waiting while the script task is busy.
#include "test_startup_fixture.h"
#include "vexo_msgbus.h"
#include "vexo_rtos.h"

using namespace runtime_test;

namespace {

// Drains the bus, running each tick message's handler; the count.
int Drain() {
    int n = 0;
    rtos_msg_t msg;
    while (vexo_msgbus_get(&msg, 1) == 0) {
        msg.handler(nullptr, msg.ptr);
        n++;
    }
    return n;
}

void TickTask(void *) {
    vexo_msgbus_init();
    vexo_rtos_task_sleep(100);
    fprintf(stderr, "before start: pending %d queued %d\n", vexo_lvgl_tick_pending(), Drain());
    vexo_lvgl_tick_sleep(0);
    vexo_rtos_task_sleep(500); // busy elsewhere: 50 ticks come, 10 are kept
    vexo_lvgl_tick_sleep(1);
    int pending = vexo_lvgl_tick_pending();
    int queued = Drain();
    fprintf(stderr, "busy: pending %d queued %d after %d\n", pending, queued, vexo_lvgl_tick_pending());
    vexo_lvgl_tick_sleep(0);
    vexo_rtos_task_sleep(35);
    vexo_lvgl_tick_sleep(1);
    fprintf(stderr, "35 ms: pending %d\n", vexo_lvgl_tick_pending());
    _exit(0);
}

TEST(StartupTickDeathTest, AtMostTenTickMessagesWait) {
    EXPECT_EXIT(BootRuntime({}, 10, TickTask), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("before start: pending 0 queued 0\n"),
                                 ::testing::HasSubstr("busy: pending 10 queued 10 after 0\n"),
                                 ::testing::HasSubstr("35 ms: pending 3\n")));
}

} // namespace
