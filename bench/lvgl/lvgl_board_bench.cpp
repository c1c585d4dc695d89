// The lvgl library on the virtual board, as a script uses it: a 240 x 320
// panel (the TFT controller model on the high-speed SPI port at 48 MHz)
// behind lvgl.init's display. A full-screen refresh of 20 widgets through
// the display driver, the LCD task and the bus (host wall time, and board
// time beside the bus's own limit); an animation played by the runtime's
// GUI tick alone (frames per board second against the refresh period); the
// toolkit's heap after lvgl.init. One line per figure.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_heap.h"
#include "core_service.h"
#include "core_spi.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "kernel.h"
#include "lua.hpp"
#include "lvgl.h"
#include "sim/board.h"
#include "spi.h"
#include "tft.h"
#include "vexo_init.h"
#include "vexo_lib_rtos.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_timer.h"
#include "zk8810.h"

extern "C" void SystemInit(void);
extern "C" int luaopen_zbuff(lua_State *L);
extern "C" int luaopen_spi(lua_State *L);
extern "C" int luaopen_lcd(lua_State *L);
extern "C" int luaopen_lvgl(lua_State *L);
// PeriodMs hands this to the script, which takes it as the refresh period in milliseconds.
extern "C" uint32_t gLVFlashTime;

namespace {

using namespace vx::sim;

// The script repeats these pins as plain numbers in spi.deviceSetup and lcd.init; change both
// places together, or the model will not see the signals.
constexpr int kCs = 32, kDc = 33, kRst = 34;

// Held for the whole run because spi::attach is given only a raw pointer to it.
std::unique_ptr<tft::Tft> g_model;

// Ends the whole process from inside a task. _exit does not flush stdio, so the figures printed so
// far are flushed first.
[[noreturn]] void Finish(int code) {
    fflush(stdout);
    _exit(code);
}

// wall_us(): the host's clock.
int WallUs(lua_State *L) {
    auto t = std::chrono::steady_clock::now().time_since_epoch();
    lua_pushinteger(L, std::chrono::duration_cast<std::chrono::microseconds>(t).count());
    return 1;
}

// board_us(): the board's clock.
int BoardUs(lua_State *L) {
    // The divisor is ticks per microsecond in whole numbers, so kTicksPerMs has to be at least
    // 1000. With 6000 ticks per millisecond, the count would be divided by 6.
    lua_pushinteger(L, static_cast<lua_Integer>(GetSysTick() / (kTicksPerMs / 1000)));
    return 1;
}

// drain(): waits until the LCD task has sent what was queued.
int DrainL(lua_State *) {
    // Refreshes are timed up to the end of this wait, so the figures include the transfer to the
    // panel and not just the drawing. The polling delay sets how finely the end is seen.
    while (Core_LCDDrawCacheLen() > 0)
        vexo_timer_mdelay(1);
    return 0;
}

// Bytes in use on the board heap. The script takes it before and after lvgl.init and reports the
// difference.
int HeapUsed(lua_State *L) {
    uint32_t used = 0;
    OS_MemInfo(&used, nullptr, nullptr);
    lua_pushinteger(L, used);
    return 1;
}

// Bytes in use as the toolkit itself counts them, apart from the board heap figure of HeapUsed.
int ToolkitUsed(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(lv_mem_used()));
    return 1;
}

// out(line): one figure on stdout.
int Out(lua_State *L) {
    printf("%s\n", luaL_checkstring(L, 1));
    return 0;
}

int PeriodMs(lua_State *L) {
    lua_pushinteger(L, gLVFlashTime);
    return 1;
}

// pump keeps receiving messages until its time is up; the added 1 turns a rest of 500 us into a
// wait of 1 ms instead of 0. The median of 20 runs is entry 11 of the sorted list. The bus limit
// is 240 * 320 * 16 bits at 48,000 bits per millisecond, 25.6 ms. The animation rate divides by
// frames - 1, since 101 frames span 100 intervals. The GUI tick is put to sleep only around the
// timed refreshes; the animation needs it running.
const char kScript[] = R"lua(
local function pump(ms)
    local stop = board_us() + ms * 1000
    while board_us() < stop do rtos.receive((stop - board_us()) // 1000 + 1) end
end
local function median(t)
    table.sort(t)
    return t[#t // 2 + 1]
end

local dev = spi.deviceSetup(5, 32, 0, 0, 8, 48000000, spi.MSB, 1, 1)
assert(lcd.init("st7789", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev))
local heap0 = heap_used()
assert(lvgl.init())
pump(100)
drain()
local toolkit_init, heap_init = toolkit_used(), heap_used() - heap0

-- 20 widgets, as the toolkit's own bench has them.
local scr = lvgl.scr_act()
local n = 0
for i = 0, 3 do
    local b = lvgl.btn_create(scr, nil)
    lvgl.obj_set_size(b, 100, 36)
    lvgl.obj_set_pos(b, 10 + (i % 2) * 120, 8 + (i // 2) * 44)
    lvgl.label_set_text(lvgl.label_create(b, nil), i % 2 == 1 and "Cancel" or "OK")
    n = n + 2
end
for i = 0, 1 do
    local s = lvgl.slider_create(scr, nil)
    lvgl.obj_set_width(s, 200)
    lvgl.obj_set_pos(s, 20, 110 + i * 24)
    lvgl.slider_set_value(s, 20 + i * 30, lvgl.ANIM_OFF)
    local bar = lvgl.bar_create(scr, nil)
    lvgl.obj_set_size(bar, 200, 10)
    lvgl.obj_set_pos(bar, 20, 180 + i * 16)
    lvgl.bar_set_value(bar, 30 + i * 25, lvgl.ANIM_OFF)
    local sw = lvgl.switch_create(scr, nil)
    lvgl.obj_set_pos(sw, 20 + i * 70, 236)
    if i == 1 then lvgl.switch_on(sw, lvgl.ANIM_OFF) end
    local cb = lvgl.checkbox_create(scr, nil)
    lvgl.checkbox_set_text(cb, i == 1 and "Wi-Fi" or "GPS")
    lvgl.obj_set_pos(cb, 20, 270 + i * 24)
    lvgl.checkbox_set_checked(cb, i == 0)
    local led = lvgl.led_create(scr, nil)
    lvgl.obj_set_pos(led, 170 + i * 30, 205)
    if i == 1 then lvgl.led_off(led) end
    n = n + 5
end
local arc = lvgl.arc_create(scr, nil)
lvgl.obj_set_size(arc, 70, 70)
lvgl.obj_set_pos(arc, 160, 240)
lvgl.arc_set_value(arc, 60)
local qr = lvgl.qrcode_create(scr, 40, 0x000000, 0xFFFFFF)
lvgl.qrcode_update(qr, "https://example.com")
lvgl.obj_set_pos(qr, 120, 270)
n = n + 2
pump(200)
drain()

-- The tick stays out of the way while refreshes are timed.
lvgl.sleep(true)
local wall, board = {}, {}
for r = 1, 20 do
    lvgl.obj_invalidate(scr)
    local w, b = wall_us(), board_us()
    lvgl.refr_now(nil)
    drain()
    wall[r], board[r] = wall_us() - w, board_us() - b
end
lvgl.sleep(false)
out(string.format("lvgl full-screen refresh on the board, 240x320, %d widgets, through the panel at 48 MHz: "
    .. "%.2f ms wall", n, median(wall) / 1000))
out(string.format("lvgl full-screen refresh on the board, %d widgets: %.2f ms board (the bus alone: %.2f ms)",
    n, median(board) / 1000, 240 * 320 * 16 / 48e3))

-- An object moved by an animation the GUI tick plays.
local o = lvgl.obj_create(scr, nil)
lvgl.obj_set_size(o, 30, 30)
local frames, t0, t1 = 0, nil, nil
local a = lvgl.anim_create()
lvgl.anim_set_var(a, o)
lvgl.anim_set_values(a, 0, 200)
lvgl.anim_set_time(a, 2000)
lvgl.anim_set_exec_cb(a, function(obj, v)
    frames = frames + 1
    t0 = t0 or board_us()
    lvgl.obj_set_x(obj, v)
end)
lvgl.anim_set_ready_cb(a, function() t1 = board_us() end)
lvgl.anim_start(a)
while not t1 do pump(10) end
local period = period_ms()
out(string.format("lvgl animation on the GUI tick: %.1f frames per board second (refresh period %d ms: %.1f)",
    (frames - 1) / ((t1 - t0) / 1e6), period, 1000 / period))
out(string.format("lvgl toolkit heap after lvgl.init on the board: %d bytes (lvgl.init itself: %d bytes of "
    .. "board heap)", toolkit_init, heap_init))
)lua";

// Body of the one task main creates. It needs the pool that vexo_base_init sets up, because the
// Lua state allocates from it. Both outcomes end in Finish, so the task function never returns to
// the scheduler, which FreeRTOS does not allow.
void Bench(void *) {
    Core_LCDTaskInit();
    vexo_log_set_level(VEXO_LOG_WARN);
    lua_State *L = lua_newstate(vexo_heap_alloc, nullptr);
    luaL_openlibs(L);
    // The last argument 1 also stores each module as a global, which is how the script reaches it
    // without calling require.
    luaL_requiref(L, "rtos", luaopen_rtos, 1);
    luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
    luaL_requiref(L, "spi", luaopen_spi, 1);
    luaL_requiref(L, "lcd", luaopen_lcd, 1);
    luaL_requiref(L, "lvgl", luaopen_lvgl, 1);
    // Each luaL_requiref leaves its module on the stack; this clears all five.
    lua_settop(L, 0);
    // The script calls these helpers as globals under exactly these names.
    lua_register(L, "wall_us", WallUs);
    lua_register(L, "board_us", BoardUs);
    lua_register(L, "drain", DrainL);
    lua_register(L, "heap_used", HeapUsed);
    lua_register(L, "toolkit_used", ToolkitUsed);
    lua_register(L, "period_ms", PeriodMs);
    lua_register(L, "out", Out);
    vexo_msgbus_init();
    // A failed assert or any other Lua error in the script lands here, and the process ends with
    // status 1.
    if (luaL_dostring(L, kScript) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        Finish(1);
    }
    Finish(0);
}

} // namespace

// Brings the board up from the bottom: the simulated hardware, clocks and tick, heap, then
// peripherals, the panel and the runtime. The heap has to be ready before anything allocates from
// it, the task's stack included.
int main() {
    board_init({});
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    DMA_GlobalInit();
    GPIO_GlobalInit(nullptr);
    {
        // The panel is wired in under the board lock. The block ends the guard's scope, so the
        // lock is released before the runtime starts.
        std::lock_guard g(board_lock());
        tft::Config cfg;
        // The preset fills in the settings of the same controller the script names in lcd.init.
        tft::preset("st7789", cfg);
        g_model = std::make_unique<tft::Tft>(cfg, panel::SpiController::Wiring{kDc, kRst});
        spi::attach(0, g_model.get(), kCs);
    }
    // The runtime's base: the script pool, the toolkit and the GUI tick.
    vexo_base_init();
    // Creating the task only queues it; Bench starts to run once the scheduler does. A zero result
    // means the task could not be created.
    if (!Task_Create(Bench, nullptr, 16384, 3, "vexora task")) Finish(1);
    // Returns only if the scheduler could not start, hence the failure status after it. A normal
    // run leaves through Finish.
    vTaskStartScheduler();
    return 1;
}
