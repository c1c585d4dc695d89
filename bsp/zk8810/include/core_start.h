// Start functions of the bring-up and the state main leaves for the idle task.
//
// A driver places its start function into one of three arrays with a line
// beside the function; main walks the arrays and never names the functions:
//
//     PREINIT_FUN_EXPORT(RTC_GlobalInit, 03);
//
// The order key, two digits (01..99), gives the entry's place in its array, whatever order
// the objects are linked in. The linker fragment platform/start_arrays.ld
// gathers the entries and bounds each array with start and end symbols.
#pragma once

#include "bsp_common.h"
#include "core_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*CoreStartFun_t)(void);

extern const CoreStartFun_t __preinit_fun_array_start[], __preinit_fun_array_end[];
extern const CoreStartFun_t __init_fun_array_start[], __init_fun_array_end[];
extern const CoreStartFun_t __task_fun_array_start[], __task_fun_array_end[];

#ifdef __cplusplus
#define CORE_START_FUN_LINKAGE extern "C"
#else
#define CORE_START_FUN_LINKAGE
#endif

#define CORE_START_FUN_EXPORT(array, fun, order)                                                               \
    CORE_START_FUN_LINKAGE const CoreStartFun_t __ex_init_##fun                                             \
        __attribute__((used, retain, section("." #array "_fun_array." #order))) = fun

#define PREINIT_FUN_EXPORT(fun, order) CORE_START_FUN_EXPORT(preinit, fun, order)
#define INIT_FUN_EXPORT(fun, order) CORE_START_FUN_EXPORT(init, fun, order)
#define TASK_FUN_EXPORT(fun, order) CORE_START_FUN_EXPORT(task, fun, order)

// Whether the idle task feeds the watchdog (0 at reset, 1 from bring-up on).
extern volatile uint8_t gMainWDTEnable;
// The board timer whose callback feeds the watchdog while the idle task starves.
extern Timer_t *prvWDTTimer;
#define MAIN_WDT_FEED_MS 12000u
// Set up here when no boot loader did: interrupt mode, so a stall first ends
// in the fault path's report and the reset comes at the next expiry.
#define MAIN_WDT_TIMEOUT_MS 20000u

// The fault reporter's halt callback: watchdog to reset mode, then the traces.
void prvSystemHaltResetCtrl(void);

// The script task's start function.
void Core_UserTaskInit(void);
// The service task's stack dump, for the fault path (absent until that task is
// in the image).
void Core_PrintServiceStack(void) __attribute__((weak));

// Requests a system reset and waits for it.
void SystemReset(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
