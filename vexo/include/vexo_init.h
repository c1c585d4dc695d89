// The runtime's base and its start-up in the script task.
//
// The board layer creates the script task "vexora task" (16,384-byte stack,
// priority 3) with vexo_main_task as its body and calls vexo_base_init()
// right after, still before the scheduler runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_CHIP_NAME "ZK8810"
#define VEXO_BASE_VERSION "23.11"
#define VEXO_BSP_VERSION "V1020"
#define VEXO_ROM_BUILD "Apr 29 2024 02:18:49"
// What the exit notice announces: 14 fed seconds, one more, then the reset.
#define VEXO_EXIT_REBOOT_MS 15000
#define VEXO_LIB_COUNT 67

// The one interpreter state of the runtime.
extern lua_State *L;

// Script pool, shell, GUI toolkit and its (stopped) tick timer.
void vexo_base_init(void);
// The script task's body: banner, file systems, pending update, interpreter,
// libraries, "main"; when the interpreter ends, the exit path (never returns).
void vexo_main(void);
// vexo_main as a task entry.
void vexo_main_task(void *param);
// Creates the interpreter and runs the start-up in protected mode; 1 when
// "main" ran to its end without error, 0 otherwise.
int vexo_main_call(void);
// The count hook: every 1,000 interpreter instructions the board's time for
// them passes and pending interrupts are taken (vexo_mcu_vm_ran).
void vexo_vm_sethook(lua_State *L);
// Opens the 67 libraries in their fixed order, each stored as a global.
int vexo_openlibs(lua_State *L);
// The libraries in their opening order; a null function ends the table.
extern const luaL_Reg vexo_loadedlibs[];
// Logs the exit notice, waits 15 s with the watchdog fed, resets.
__attribute__((noreturn)) void vexo_exit_path(void);

const char *vexo_os_bsp(void);
// Stops the GUI tick, waits timeout_ms when positive, resets.
__attribute__((noreturn)) void vexo_ota_reboot(int timeout_ms);
// No standby mode on this board: returns timeout.
int vexo_os_standy(int timeout);
// The RTC's seconds, also stored at out when given.
uint64_t vexo_time(uint64_t *out);
// 1 stops the GUI tick timer, 0 starts it at 10 ms repeating.
void vexo_lvgl_tick_sleep(uint8_t OnOff);
// Tick messages posted and not yet handled (0 to 10).
int vexo_lvgl_tick_pending(void);
// "%s luavm ..." and "%s sys   ..." (total, used, highest used) under "main".
void vexo_os_print_heapinfo(const char *tag);

// The log library.
int luaopen_log(lua_State *L);

// Port functions other parts of the runtime provide; weak defaults stand in
// until they exist.
void vexo_wdt_feed(void);
void vexo_shell_poweron(int mode);
// 0 when a pending "/update.bin" replaced the script image.
int vexo_ota_exec(void);
// The same for a script area at luadb_addr; -1 when nothing was replaced.
int vexo_ota(size_t luadb_addr);
// 0 when the file's size is acceptable and its MD5 trailer matches.
int vexo_ota_checkfile(const char *path);

#ifdef __cplusplus
}
#endif
