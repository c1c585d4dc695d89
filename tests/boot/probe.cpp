// Probes linked into a boot-test build of the firmware: an entry at the end of
// each start-function array reports what bring-up has done by then, and the
// task-array entry starts the scenario named by VX_BOOT_SCENARIO.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core_debug.h"
#include "core_dma.h"
#include "core_flash.h"
#include "core_heap.h"
#include "core_start.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "core_wdt.h"
#include "zk8810.h"
#include "kernel.h"
#include "sim/board.h"


namespace {

const char kProbeFlashText[] = "written before the watchdog reset";

constexpr uint32_t kProbeFlashAddr = FLASH_FS_ADDR + 0x2000;
constexpr uint64_t kBoardTicksPerMs = 48000;
// The reserved peripheral window: a store there crashes on the host.
constexpr uintptr_t kNoDevice = 0x4F000000u;

void prvStep(const char *array) {
    uint32_t used = 0, free_bytes = 0, largest = 0;
    OS_MemInfo(&used, &free_bytes, &largest);
    DBG_Printf("probe %s: prigroup %u clock %u heap %u wdt-enable %u wdt-timer %s running %u scheduler %d\r\n",
               array, static_cast<unsigned>(NVIC_GetPriorityGrouping()), static_cast<unsigned>(SystemCoreClock),
               static_cast<unsigned>(used + free_bytes), static_cast<unsigned>(gMainWDTEnable),
               prvWDTTimer ? "yes" : "no", prvWDTTimer ? static_cast<unsigned>(Timer_IsRunning(prvWDTTimer)) : 0u,
               static_cast<int>(xTaskGetSchedulerState()));
}

// The stdio bridge writes UART output from a host thread; before the boot
// ends (in virtual time that can come within host microseconds) it gets a
// moment of host time to write what it holds.
void prvDrainConsole() {
    sim_realtime_hold(+1);
    vTaskDelay(10);
    sim_realtime_hold(-1);
}
void prvDrainAtReset() { usleep(200 * 1000); }
VX_SIM_RESET_HOOK("boot probe console", prvDrainAtReset);

bool prvScenario(const char *name) {
    const char *s = getenv("VX_BOOT_SCENARIO");
    return s && strcmp(s, name) == 0;
}

// While only the idle task runs, the feed timer is pushed out on every pass.
void prvIdleScenario() {
    uint64_t least = UINT64_MAX;
    for (int i = 0; i < 60; i++) {
        vTaskDelay(100); // 1 s
        uint64_t left = prvWDTTimer->TargetTick - GetSysTick();
        if (left < least) least = left;
    }
    DBG_Printf("probe idle: least left %u ms running %u wdt-stat %u\r\n",
               static_cast<unsigned>(least / kBoardTicksPerMs),
               static_cast<unsigned>(Timer_IsRunning(prvWDTTimer)), static_cast<unsigned>(WDT->WDT_STAT));
    prvDrainConsole();
}

// Holds the CPU above the idle task: only interrupts run in between.
void prvHog(uint64_t ms) {
    uint64_t end = GetSysTickMS() + ms;
    while (GetSysTickMS() < end)
        __WFI();
}

// The idle task starves for a minute after its first passes (which start
// the feed timer): the timer alone keeps the watchdog (20 s) from firing.
void prvStarveScenario() {
    vTaskDelay(100);
    prvHog(60000);
    DBG_Printf("probe starve: after %u ms wdt-stat %u\r\n", static_cast<unsigned>(GetSysTickMS()),
               static_cast<unsigned>(WDT->WDT_STAT));
    prvDrainConsole();
}

void prvTakeOverScenario() {
    Flash_Erase(kProbeFlashAddr, FLASH_SECTOR_SIZE);
    Flash_Program(kProbeFlashAddr, reinterpret_cast<const uint8_t *>(kProbeFlashText), sizeof kProbeFlashText);
    WDT_TakeOver();
    DBG_Printf("probe take-over: at %u ms wdt-enable %u timer running %u\r\n",
               static_cast<unsigned>(GetSysTickMS()), static_cast<unsigned>(gMainWDTEnable),
               static_cast<unsigned>(Timer_IsRunning(prvWDTTimer)));
    prvHog(UINT32_MAX); // and never feeds
}

void prvCrashScenario() {
    DBG_Printf("probe crash: at %u ms\r\n", static_cast<unsigned>(GetSysTickMS()));
    vTaskDelay(10); // the line leaves the log buffer first
    *reinterpret_cast<volatile uint32_t *>(kNoDevice) = 1;
}

void prvProbeTask(void *) {
    if (prvScenario("idle")) prvIdleScenario();
    if (prvScenario("starve")) prvStarveScenario();
    if (prvScenario("take-over")) prvTakeOverScenario();
    if (prvScenario("crash")) prvCrashScenario();
    for (;;)
        vTaskDelay(1000);
}

} // namespace

extern "C" {

void ProbePreinit(void) {
    // Both DMA streams were taken before: 1 by main, 2 by the debug channel.
    DBG_Printf("probe preinit: streams 1 and 2 taken %u %u\r\n", DMA_TakeStream(1) == nullptr ? 1u : 0u,
               DMA_TakeStream(2) == nullptr ? 1u : 0u);
    prvStep("preinit");
}
PREINIT_FUN_EXPORT(ProbePreinit, 99);

void ProbeInit(void) { prvStep("init"); }
INIT_FUN_EXPORT(ProbeInit, 99);

void ProbeTask(void) {
    prvStep("task");
    Task_Create(prvProbeTask, nullptr, 4096, 1, "probe");
}
TASK_FUN_EXPORT(ProbeTask, 99);

} // extern "C"
