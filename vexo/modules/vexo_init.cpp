// The runtime's base init and the script task's start-up: banner, file
// systems, pending update, interpreter on the script pool, the libraries in
// their fixed order, "main", and the one way out (a reset 15 s later).
#include "vexo_init.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core_rtc.h"
#include "core_wdt.h"
#include "rotable2.h"
#include "vexo_fs.h"
#include "vexo_vm_memory.h"
#include "vexo_lib_rtos.h"
#include "vexo_loader.h"
#include "vexo_mcu.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_rtos.h"
#include "vexo_timer.h"
#include "../vfs/vexo_vfs_lfs2.h"
#include "../vfs/vexo_vfs_luadb.h"

#define VEXO_LOG_TAG "main"
#include "vexo_log.h"

extern "C" {
lua_State *L = nullptr;

// The GUI toolkit's refresh and animation period in ms (a board variable).
__attribute__((weak)) uint32_t gLVFlashTime = 33;
#if VX_HAVE_LVGL
void lv_init(void);
uint32_t lv_task_handler(void);
// The toolkit's file-system driver ("/"), in the lvgl library.
void vexo_lv_fs_init(void);
// The toolkit's PNG and JPEG/split-JPEG image decoders.
void lv_png_init(void);
void lv_split_jpeg_init(void);
#else
// A build without the GUI toolkit: these stand in for it.
__attribute__((weak)) void lv_init(void) {}
__attribute__((weak)) uint32_t lv_task_handler(void) {
    return 0;
}
#endif
}

namespace {

constexpr uint32_t kLvTickMs = 10;
constexpr int kLvTickBacklog = 10;
constexpr uint32_t kNoticePeriodMs = 1000;
constexpr int kExitFedSeconds = 14;
// Interpreter instructions between two count-hook calls.
constexpr int kHookInstructions = 1000;

// The quick-start page of this source tree.
const char kQuickStart[] = "docs/quick-start.md";

vexo_rtos_timer_t lv_timer;
std::atomic<int> lvgl_tick_cnt{0};
vexo_rtos_timer_t luar_error_timer;

// -------------------------------------------------------------- GUI tick

// In the script task: one tick message handled.
int vexo_lvg_handler(lua_State *, void *) {
    int n = lvgl_tick_cnt.load();
    while (n > 0 && !lvgl_tick_cnt.compare_exchange_weak(n, n - 1)) {
    }
    lv_task_handler();
    return 0;
}

// In the board timer's interrupt: at most 10 tick messages outstanding.
int _lvgl_handler(void *, void *) {
    int n = lvgl_tick_cnt.load();
    do {
        if (n >= kLvTickBacklog) return 0;
    } while (!lvgl_tick_cnt.compare_exchange_weak(n, n + 1));
    rtos_msg_t msg = {vexo_lvg_handler, nullptr, 0, 0};
    if (vexo_msgbus_put(&msg, 0) != 0) lvgl_tick_cnt.fetch_sub(1);
    return 0;
}

// The GUI toolkit reaches the mounted file systems through its own driver;
// its image decoders register right after it.
void gui_fs_init() {
#if VX_HAVE_LVGL
    vexo_lv_fs_init();
    lv_png_init();
    lv_split_jpeg_init();
#endif
}

// ------------------------------------------------------ missing "main"

// In the board timer's interrupt, once a second until the reset.
int l_timer_error_cb(void *, void *) {
    VLOGE("未找到main.lua,请刷入脚本以运行程序,vexora快速入门教程: %s", kQuickStart);
    VLOGE("The main.lua not found, please flash the script to run the program, vexora quick start: %s",
          kQuickStart);
    return 0;
}

// ------------------------------------------------------------ interpreter

// Script code alone reaches no preemption point: the count hook gives the
// board its time, so timers, the UART and the watchdog go on while it computes.
void count_hook(lua_State *, lua_Debug *) {
    vexo_mcu_vm_ran(kHookInstructions);
}

int report(lua_State *L, int status) {
    if (status != LUA_OK) {
        // An exhausted script pool reads as the pool's message, as under pcall.
        if (status == LUA_ERRMEM) vexo_vm_name_memory_error(L);
        const char *msg = lua_tostring(L, -1);
        if (msg == nullptr) msg = luaL_typename(L, -1);
        VLOGE("Vexo: ");
        VLOGE("%s", msg);
        lua_pop(L, 1);
    }
    return status;
}

// Outside protected mode the interpreter would abort; the exit path runs instead.
int panic(lua_State *L) {
    const char *msg = lua_tostring(L, -1);
    VLOGE("PANIC: unprotected error in call to Lua API (%s)\n", msg ? msg : luaL_typename(L, -1));
    vexo_exit_path();
}

int pmain(lua_State *L) {
    vexo_openlibs(L);
    lua_gc(L, LUA_GCCOLLECT, 0);
    vexo_os_print_heapinfo("loadlibs");
    lua_gc(L, LUA_GCSETPAUSE, 90);

    // "main" is found and loaded as require would find and load it.
    char path[VEXO_MODULE_PATH_MAX];
    if (vexo_search_module("main", path) != 0) {
        luar_error_timer = vexo_create_rtos_timer(l_timer_error_cb, nullptr, nullptr);
        if (luar_error_timer != nullptr) vexo_start_rtos_timer(luar_error_timer, kNoticePeriodMs, 1);
        return luaL_error(L, "module '%s' not found", "main");
    }
    int status = vexo_loadfilex(L, path, nullptr);
    if (status == LUA_OK) status = lua_pcall(L, 0, LUA_MULTRET, 0);
    report(L, status);
    lua_pushboolean(L, status == LUA_OK);
    return 1;
}

} // namespace

extern "C" {

void vexo_vm_sethook(lua_State *L) {
    lua_sethook(L, count_hook, LUA_MASKCOUNT, kHookInstructions);
}

int vexo_openlibs(lua_State *L) {
    vexo_msgbus_init();
    for (const luaL_Reg *lib = vexo_loadedlibs; lib->func != nullptr; lib++) {
        luaL_requiref(L, lib->name, lib->func, 1);
        lua_pop(L, 1);
    }
    return 0;
}

void vexo_base_init(void) {
    vexo_vm_pool_init();
    vexo_shell_poweron(0);
    gLVFlashTime = 33;
    lv_init();
    lv_timer = vexo_create_rtos_timer(_lvgl_handler, nullptr, nullptr);
    vexo_lvgl_tick_sleep(1);
}

void vexo_lvgl_tick_sleep(uint8_t OnOff) {
    if (lv_timer == nullptr) return;
    if (OnOff) {
        vexo_stop_rtos_timer(lv_timer);
    } else {
        vexo_start_rtos_timer(lv_timer, kLvTickMs, 1);
    }
}

int vexo_lvgl_tick_pending(void) {
    return lvgl_tick_cnt.load();
}

int vexo_main_call(void) {
    L = lua_newstate(vexo_heap_alloc, nullptr);
    if (L == nullptr) {
        VLOGE("%s: ", "lua");
        VLOGE("%s\n", "cannot create state: not enough memory\n");
        return 0;
    }
    lua_atpanic(L, panic);
    vexo_vm_sethook(L);
    lua_pushcfunction(L, pmain);
    int status = lua_pcall(L, 0, 1, 0);
    report(L, status);
    return status == LUA_OK && lua_toboolean(L, -1);
}

void vexo_exit_path(void) {
    VLOGE("Lua VM exit!! reboot in %dms", VEXO_EXIT_REBOOT_MS);
    for (int i = 0; i < kExitFedSeconds; i++) {
        vexo_wdt_feed();
        vexo_rtos_task_sleep(1000);
    }
    vexo_ota_reboot(1000);
}

void vexo_main(void) {
    VLOGI("Vexora@%s base %s bsp %s 32bit", vexo_os_bsp(), VEXO_BASE_VERSION, VEXO_BSP_VERSION);
    VLOGI("ROM Build: %s", VEXO_ROM_BUILD);
    vexo_fs_init();
    if (vexo_ota_exec() == 0) vexo_os_reboot();
    vexo_main_call();
    vexo_exit_path();
}

void vexo_main_task(void *) {
    vexo_main();
}

const char *vexo_os_bsp(void) {
    return VEXO_CHIP_NAME;
}

void vexo_ota_reboot(int timeout_ms) {
    vexo_lvgl_tick_sleep(1);
    if (timeout_ms > 0) vexo_timer_mdelay(static_cast<size_t>(timeout_ms));
    vexo_os_reboot();
}

int vexo_os_standy(int timeout) {
    return timeout;
}

uint64_t vexo_time(uint64_t *out) {
    uint64_t t = RTC_GetUTC();
    if (out != nullptr) *out = t;
    return t;
}

void vexo_os_print_heapinfo(const char *tag) {
    size_t total = 0, used = 0, max_used = 0;
    vexo_meminfo_luavm(&total, &used, &max_used);
    VLOGD("%s luavm %ld %ld %ld", tag, static_cast<long>(total), static_cast<long>(used),
          static_cast<long>(max_used));
    vexo_meminfo_sys(&total, &used, &max_used);
    VLOGD("%s sys   %ld %ld %ld", tag, static_cast<long>(total), static_cast<long>(used),
          static_cast<long>(max_used));
}

// ------------------------------------------------------ weak defaults
// Until the watchdog port and the boot-time update land; the shell's serves
// programs built without the chip ports.

__attribute__((weak)) void vexo_wdt_feed(void) {
    WDT_Feed();
}

__attribute__((weak)) void vexo_shell_poweron(int) {}

// No update applied.
__attribute__((weak)) int vexo_ota_exec(void) {
    return -1;
}

// The start-up mounts: the flash file system on internal flash at the root
// (formatted when it does not mount), which brings the inline scripts along
// at "/lua/", the RAM files at "/ram/" and the script image at "/luadb/". Paths match the last
// mounted first, so the root matches last. If the root cannot be had, the RAM
// files stand there instead, so the search for "main" still has a root.
__attribute__((weak)) int vexo_fs_init(void) {
    vexo_vfs_init(nullptr);
    vexo_vfs_reg(&vfs_fs_lfs2);
    vexo_vfs_reg(&vfs_fs_ram);
    vexo_vfs_reg(&vfs_fs_luadb);
    vexo_fs_conf_t root = {reinterpret_cast<char *>(&LFS), 0, "lfs2", ""};
    if (FileSystem_Init() != 0 || vexo_fs_mount(&root) != 0) {
        vexo_fs_conf_t ram_root = {nullptr, 0, "ram", ""};
        vexo_fs_mount(&ram_root);
    }
    vexo_fs_conf_t ram = {nullptr, 0, "ram", "/ram/"};
    vexo_fs_mount(&ram);
    vexo_luadb_act_size = VEXO_LUADB_AREA_SIZE;
    vexo_fs_conf_t luadb = {reinterpret_cast<char *>(static_cast<uintptr_t>(VEXO_LUADB_ADDR)), 0, "luadb",
                            "/luadb/"};
    vexo_fs_mount(&luadb);
    gui_fs_init();
    return 0;
}

} // extern "C"
