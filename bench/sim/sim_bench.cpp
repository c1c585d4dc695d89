// Host cost of the virtual board's basic operations: a preemption point, a
// register access, an interrupt taken and returned, a task switch, and the
// board time an idle second costs. One line per figure.
#include <stdio.h>

#include <chrono>

#include "kernel.h"
#include "sim/board.h"
#include "zk8810.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the clock itself, so it has to be called straight after the measured loop.
double ns_per(Clock::time_point t0, long n) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

constexpr long kRounds = 200000;
volatile long g_irqs;

void count_irq() {
    g_irqs = g_irqs + 1;
}

struct TaskMem {
    StaticTask_t tcb;
    StackType_t stack[256];
};
TaskMem g_ping, g_pong;
TaskHandle_t g_ping_h, g_pong_h;
Clock::time_point g_switch_t0;

// Ping and pong share priority 3, and each blocks until the other notifies it, so one round trip
// takes two task switches: 20,000 trips are divided as 40,000.
void pong(void *) {
    for (;;) {
        ulTaskNotifyTakeIndexed(0, pdTRUE, portMAX_DELAY);
        xTaskNotifyGiveIndexed(g_ping_h, 0);
    }
}

void ping(void *) {
    g_switch_t0 = Clock::now();
    for (long i = 0; i < kRounds / 10; i++) {
        xTaskNotifyGiveIndexed(g_pong_h, 0);
        ulTaskNotifyTakeIndexed(0, pdTRUE, portMAX_DELAY);
    }
    printf("task switch (notify round trip / 2): %.0f ns\n", ns_per(g_switch_t0, kRounds / 10 * 2));
    auto t0 = Clock::now();
    TickType_t k0 = xTaskGetTickCount();
    // Ten board seconds with both tasks blocked; the figures below are divided by ten to give one
    // second.
    vTaskDelay(10 * configTICK_RATE_HZ);
    printf("idle board second: %.0f us of host time (%u kernel ticks)\n",
           std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 10.0,
           static_cast<unsigned>(xTaskGetTickCount() - k0) / 10u);
    // Makes vTaskStartScheduler return in main, which then checks the interrupt count.
    vTaskEndScheduler();
}

} // namespace

int main() {
    vx::sim::board_init({});
    SCB->VTOR = SRAM_VECTOR_ADDR;

    auto t0 = Clock::now();
    for (long i = 0; i < kRounds; i++)
        sim_preempt_point();
    printf("preemption point: %.0f ns\n", ns_per(t0, kRounds));

    t0 = Clock::now();
    for (long i = 0; i < kRounds; i++)
        (void)static_cast<uint32_t>(TIMM0->TIM[0].CurrentValue);
    printf("register read: %.0f ns\n", ns_per(t0, kRounds));

    // The first 16 vectors belong to the Cortex-M system exceptions, so interrupt 20 sits at word
    // 36. The entry must be in place before the interrupt is enabled.
    reinterpret_cast<volatile uint32_t *>(SRAM_VECTOR_ADDR)[16 + 20] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(count_irq));
    NVIC_SetPriority(20, 5);
    NVIC_EnableIRQ(20);
    t0 = Clock::now();
    for (long i = 0; i < kRounds; i++)
        NVIC_SetPendingIRQ(20);
    printf("interrupt set pending, taken and returned: %.0f ns\n", ns_per(t0, kRounds));

    // Both handles are stored before the scheduler starts, because each task notifies the other
    // through them.
    g_ping_h = xTaskCreateStatic(ping, "ping", 256, nullptr, 3, g_ping.stack, &g_ping.tcb);
    g_pong_h = xTaskCreateStatic(pong, "pong", 256, nullptr, 3, g_pong.stack, &g_pong.tcb);
    vTaskStartScheduler();
    // Equality shows that each pending request was taken separately; two merged into one would
    // leave the count short.
    return g_irqs == kRounds ? 0 : 1;
}
