// The TFT path on the virtual board: a 240 x 320 panel (the controller
// model) on the high-speed SPI port at 48 MHz behind the LCD task. Full-screen
// frames filled in a frame buffer and flushed, and cleared without one, in
// frames per board second and per host second beside the bus's own limit at
// that bit rate; lcd.drawStr of "Hello 123" in strings per second, straight
// to the panel and into a frame buffer, and beside it font-chip glyphs
// (lcd.drawGtfontUtf8, 24 px) read from the chip model on the same bus. One
// line per figure.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_heap.h"
#include "core_service.h"
#include "core_spi.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "fontchip.h"
#include "kernel.h"
#include "lua.hpp"
#include "sim/board.h"
#include "spi.h"
#include "tft.h"
#include "vexo_lcd.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_timer.h"
#include "zk8810.h"

extern "C" void SystemInit(void);
extern "C" int luaopen_lcd(lua_State *L);
extern "C" int luaopen_gtfont(lua_State *L);

namespace {

using Clock = std::chrono::steady_clock;
using namespace vx::sim;

constexpr int kBus = 5, kCs = 32, kDc = 33, kRst = 34;
constexpr int kSpeed = 48000000;
constexpr int kFrames = 20, kStrings = 200, kChipCs = 35, kGlyphStrings = 50;

std::unique_ptr<tft::Tft> g_model;
std::unique_ptr<fontchip::FontChip> g_chip;

struct Span {
    Clock::time_point wall = Clock::now();
    uint64_t board = GetSysTick();
    double WallSecs() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
    double BoardSecs() const { return static_cast<double>(GetSysTick() - board) / (kTicksPerMs * 1000.0); }
};

void Drain() {
    while (Core_LCDDrawCacheLen() > 0)
        vexo_timer_mdelay(1);
}

[[noreturn]] void Finish(int code) {
    fflush(stdout);
    _exit(code);
}

int Exec(lua_State *L, const char *code) {
    if (luaL_dostring(L, code) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        Finish(1);
    }
    return 0;
}

void Bench(void *) {
    Core_LCDTaskInit();
    vexo_log_set_level(VEXO_LOG_WARN);
    vexo_vm_pool_init();
    lua_State *L = lua_newstate(vexo_heap_alloc, nullptr);
    luaL_openlibs(L);
    luaL_requiref(L, "spi", luaopen_spi, 1);
    luaL_requiref(L, "lcd", luaopen_lcd, 1);
    luaL_requiref(L, "gtfont", luaopen_gtfont, 1);
    lua_settop(L, 0);
    Exec(L,
         "local dev = spi.deviceSetup(5, 32, 0, 0, 8, 48000000, spi.MSB, 1, 1)\n"
         "assert(lcd.init('st7789', {port = 'device', pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev))");
    vexo_lcd_conf_t *conf = vexo_lcd_get_default();
    double bus = SPI_GetSpeed(HSPI_ID0);
    double limit = bus / (240.0 * 320 * 16);

    // Frames drawn in a frame buffer (board heap) and flushed whole.
    std::vector<vexo_color_t> fb(240 * 320);
    conf->buff = fb.data();
    conf->flush_y_min = 320;
    conf->flush_y_max = 0;
    uint64_t px0;
    {
        std::lock_guard g(board_lock());
        px0 = g_model->pixels_written();
    }
    Span f;
    for (int i = 0; i < kFrames; i++) {
        vexo_lcd_clear(conf, static_cast<vexo_color_t>(i * 0x0841));
        vexo_lcd_flush(conf);
    }
    Drain();
    double fw = f.WallSecs(), fbs = f.BoardSecs();
    conf->buff = nullptr;
    Span c;
    for (int i = 0; i < kFrames; i++)
        vexo_lcd_clear(conf, static_cast<vexo_color_t>(i * 0x0841));
    Drain();
    double cw = c.WallSecs(), cb = c.BoardSecs();
    uint64_t px;
    {
        std::lock_guard g(board_lock());
        px = g_model->pixels_written() - px0;
    }
    if (px != 2ull * kFrames * 240 * 320) {
        fprintf(stderr, "the panel took %llu pixels\n", static_cast<unsigned long long>(px));
        Finish(1);
    }
    printf("lcd 240x320 fill + flush through a frame buffer at %.0f MHz: %.1f frames/s board, %.1f frames/s "
           "host; "
           "the bus limit %.1f frames/s\n",
           bus / 1e6, kFrames / fbs, kFrames / fw, limit);
    printf("lcd 240x320 clear without a frame buffer (rows in bands) at %.0f MHz: %.1f frames/s board, %.1f "
           "frames/s host; the bus limit %.1f frames/s\n",
           bus / 1e6, kFrames / cb, kFrames / cw, limit);

    // Text: each ink run is a rectangle of its own, straight to the panel or
    // into the frame buffer, which is flushed once at the end.
    char loop[160];
    snprintf(loop, sizeof loop, "for i = 1, %d do lcd.drawStr(10, 20 + i %% 280, 'Hello 123') end", kStrings);
    Span t;
    Exec(L, loop);
    Drain();
    double tw = t.WallSecs(), tb = t.BoardSecs();
    // Font-chip text: four glyphs a string, each read over the bus (waiting
    // for the LCD task first) and drawn pixel by pixel.
    Exec(L, "gtfont.init(spi.deviceSetup(5, 35, 0, 0, 8, 48000000))");
    char gloop[160];
    snprintf(gloop, sizeof gloop, "for i = 1, %d do lcd.drawGtfontUtf8('中文测试', 24, 10, i %% 290) end",
             kGlyphStrings);
    Span g;
    Exec(L, gloop);
    Drain();
    double gw = g.WallSecs(), gb = g.BoardSecs();
    Exec(L, "lcd.setupBuff(nil, true) lcd.autoFlush(false)");
    Span tf;
    Exec(L, loop);
    Exec(L, "lcd.flush()");
    Drain();
    double tfw = tf.WallSecs(), tfb = tf.BoardSecs();
    Span gf;
    Exec(L, gloop);
    Exec(L, "lcd.flush()");
    Drain();
    double gfw = gf.WallSecs(), gfb = gf.BoardSecs();
    printf(
        "lcd drawStr 'Hello 123' (12 px) straight to the panel: %.0f strings/s board, %.0f strings/s host\n",
        kStrings / tb, kStrings / tw);
    printf("lcd drawStr 'Hello 123' (12 px) into a frame buffer, one flush: %.0f strings/s board, %.0f "
           "strings/s "
           "host\n",
           kStrings / tfb, kStrings / tfw);
    printf("lcd drawGtfontUtf8 of 4 glyphs (24 px, font chip on the panel's bus) straight to the panel: %.0f "
           "strings/s board, %.0f strings/s host\n",
           kGlyphStrings / gb, kGlyphStrings / gw);
    printf(
        "lcd drawGtfontUtf8 of 4 glyphs (24 px) into a frame buffer, one flush: %.0f strings/s board, %.0f "
        "strings/s host\n",
        kGlyphStrings / gfb, kGlyphStrings / gfw);
    Finish(0);
}

} // namespace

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
        std::lock_guard g(board_lock());
        tft::Config cfg;
        tft::preset("st7789", cfg);
        g_model = std::make_unique<tft::Tft>(cfg, panel::SpiController::Wiring{kDc, kRst});
        spi::attach(0, g_model.get(), kCs);
        std::ifstream rom(VX_GTFONT_ROM, std::ios::binary);
        g_chip = std::make_unique<fontchip::FontChip>();
        g_chip->load(std::vector<uint8_t>(std::istreambuf_iterator<char>(rom), {}));
        if (g_chip->size() == 0) Finish(1);
        spi::attach_more(0, g_chip.get(), kChipCs);
    }
    if (!Task_Create(Bench, nullptr, 8192, 3, "bench")) Finish(1);
    vTaskStartScheduler();
    return 1;
}
