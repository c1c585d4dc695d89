// A freshly reset virtual board with the board layer's time base, heap and
// timers brought up as main does, the test thread holding the CPU.
#pragma once

#include <gtest/gtest.h>

#include "core_heap.h"
#include "core_irq.h"
#include "core_tick.h"
#include "core_timer.h"
#include "sim/board.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vx::sim::board_init({});
        SystemInit(); // vector table in RAM, interrupts on
        SystemCoreClockUpdate();
        CoreTick_Init();
        OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
        Timer_Init();
    }

    static void RunMs(uint64_t ms) { vx::sim::run_for(ms * vx::sim::kTicksPerMs); }
};

#include <stdio.h>
#include <unistd.h>

#include <functional>

#include "core_task.h"
#include "kernel.h"

// Under the scheduler a test body runs as a board task and the process ends
// when it returns: vTaskStartScheduler never comes back to the test.
class SchedulerTest : public BoardTest {
  protected:
    // Ends the test process; the exit code carries the test's result.
    [[noreturn]] static void Finish() {
        printf("[ FINISHED ] the test body ran to its end%s\n",
               ::testing::Test::HasFailure() ? " with failures" : "");
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }

    // Runs body in a task "test" of priority prio; a run longer than limit_ms of
    // virtual time fails.
    [[noreturn]] void RunInTask(std::function<void()> body, uint32_t prio = 3, uint32_t limit_ms = 60000) {
        body_ = std::move(body);
        Timer_t *guard = Timer_Create(
            [](void *, void *) -> int32_t {
                ADD_FAILURE() << "the test did not finish in virtual time";
                Finish();
            },
            nullptr, nullptr);
        Timer_StartMS(guard, limit_ms, 0);
        void *task = Task_Create(
            [](void *) {
                body_();
                Finish();
            },
            nullptr, 4096, prio, "test");
        if (!task) {
            ADD_FAILURE() << "no test task";
            Finish();
        }
        vTaskStartScheduler();
        ADD_FAILURE() << "the scheduler returned";
        Finish();
    }

    static inline std::function<void()> body_;
};
