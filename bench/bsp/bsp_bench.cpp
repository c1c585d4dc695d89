// Host wall time of the board layer's hot paths on the virtual board (virtual
// time mode): board-timer expiries, and events between two tasks.
#include <stdio.h>
#include <unistd.h>

#include <chrono>

#include "core_heap.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "sim/board.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kExpiries = 10000;
constexpr uint32_t kEvents = 100000;
constexpr uint32_t kEventId = USER_EVENT_ID_START + 1;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

volatile uint32_t g_expired;

int32_t CountExpiry(void *, void *) {
    g_expired = g_expired + 1;
    return 0;
}

void BenchTimers() {
    // 16 repeating timers of different periods, so the sorted list is exercised.
    Timer_t *timers[16];
    for (uint32_t i = 0; i < 16; i++) {
        timers[i] = Timer_Create(CountExpiry, nullptr, nullptr);
        Timer_StartUS(timers[i], 100 + 37 * i, 1);
    }
    auto start = Clock::now();
    while (g_expired < kExpiries)
        vx::sim::run_for(vx::sim::kTicksPerMs);
    double ms = MsSince(start);
    printf("board timer expiries: %u in %.1f ms wall, %.2f us each\n", static_cast<unsigned>(g_expired), ms,
           ms * 1000.0 / g_expired);
    for (auto *t : timers)
        Timer_Release(t);
}

void *g_receiver;
Clock::time_point g_event_start;

// The queue alone: one task sends to itself in batches and drains them.
void BenchOwnQueue() {
    OS_EVENT ev;
    auto start = Clock::now();
    for (uint32_t done = 0; done < kEvents;) {
        uint32_t batch = kEvents - done < 1000 ? kEvents - done : 1000;
        for (uint32_t i = 0; i < batch; i++)
            Task_SendEvent(g_receiver, kEventId, i, 0, 0);
        for (uint32_t i = 0; i < batch; i++)
            Task_GetEvent(g_receiver, kEventId, &ev, nullptr, 0);
        done += batch;
    }
    double ms = MsSince(start);
    printf("task events, own queue: %u in %.1f ms wall, %.2f us each\n", kEvents, ms, ms * 1000.0 / kEvents);
}

void Receiver(void *) {
    OS_EVENT ev;
    for (uint32_t i = 0; i < kEvents; i++)
        Task_GetEvent(g_receiver, kEventId, &ev, nullptr, 0);
    double ms = MsSince(g_event_start);
    printf("task events, a task switch each: %u in %.1f ms wall, %.2f us each\n", kEvents, ms,
           ms * 1000.0 / kEvents);
    BenchOwnQueue();
    fflush(stdout);
    _exit(0);
}

// Lower priority: every send wakes the receiver, a switch per event.
void Sender(void *) {
    g_event_start = Clock::now();
    for (uint32_t i = 0; i < kEvents; i++)
        Task_SendEvent(g_receiver, kEventId, i, 0, 0);
    for (;;)
        Task_DelayMS(1000);
}

} // namespace

int main() {
    vx::sim::board_init({});
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    BenchTimers();
    g_receiver = Task_Create(Receiver, nullptr, 4096, 4, "receiver");
    Task_Create(Sender, nullptr, 4096, 3, "sender");
    vTaskStartScheduler();
    return 1;
}
