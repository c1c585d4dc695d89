// A tiny firmware for the supervisor tests. Each boot counts the marks that
// earlier boots programmed into flash, programs one more, prints what it saw
// and resets itself until the third boot, which idles until --max-time.
// VX_TEST_BOARD=fault or =watchdog ends the first boot that way instead;
// =cpus prints how many host CPUs a task thread of the boot may run on.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernel.h"
#include "sim/board.h"
#include "zk8810.h"

namespace {
constexpr uint32_t kMarks = 0x3F0000; // offset in flash, inside the file-system area
constexpr int kMaxMarks = 64;
} // namespace

void print_cpus(void *) {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    printf("cpus %d\n", CPU_COUNT(&set));
    fflush(stdout);
    vx::sim::board_reset(vx::sim::ResetReason::Software, "done");
}

extern "C" void Reset_Handler(void) {
    const volatile uint8_t *flash = reinterpret_cast<const volatile uint8_t *>(FLASH_BASE + kMarks);
    int marks = 0;
    while (marks < kMaxMarks && flash[marks] == 0x00)
        marks++;
    vx::sim::Carry &carry = vx::sim::carry();
    printf("boot %u after %u marks %d\n", carry.boot_count, carry.last_reset, marks);
    fflush(stdout);
    const char *mode = getenv("VX_TEST_BOARD");
    if (mode && strcmp(mode, "fault") == 0) (void)*reinterpret_cast<volatile uint32_t *>(PERIPH_BASE);
    if (mode && strcmp(mode, "watchdog") == 0) vx::sim::board_reset(vx::sim::ResetReason::Watchdog, "test");
    if (mode && strcmp(mode, "cpus") == 0) {
        static StaticTask_t tcb;
        static StackType_t stack[256];
        xTaskCreateStatic(print_cpus, "cpus", 256, nullptr, 3, stack, &tcb);
        __enable_irq();
        vTaskStartScheduler();
    }
    // The flash model's job, done by hand: program one byte to 0.
    if (marks < kMaxMarks) vx::sim::flash_memory()[kMarks + marks] = 0x00;
    if (carry.boot_count < 2) NVIC_SystemReset();
    __enable_irq();
    vTaskStartScheduler();
}
