// The lcd library in a script task against the TFT controller model: init
// from a script table with an SPI device or a bus number, its refusals and
// what they give back, the colour helper, raw pixel rectangles and their
// length check, XBM bitmaps, QR codes module for module, the frame buffer
// with auto-flush, and custom command lists.
#include <qrcodegen.h>

#include "lcd_fixture.h"
#include "vexo_zbuff.h"

extern "C" int luaopen_lcd(lua_State *L);

namespace {

using namespace lcdtest;

std::unique_ptr<Panel> g_panel;

// glass(x, y): what the model's glass shows there, 0xRRGGBB, once the LCD
// task is done.
int GlassL(lua_State *L) {
    Drain();
    panel::Image img = g_panel->Glass();
    lua_pushinteger(L, img.at(static_cast<unsigned>(luaL_checkinteger(L, 1)),
                              static_cast<unsigned>(luaL_checkinteger(L, 2))));
    return 1;
}

// snap(), then snapped(x, y): one picture of the glass for many reads.
panel::Image g_snap;
int SnapL(lua_State *) {
    Drain();
    g_snap = g_panel->Glass();
    return 0;
}
int SnappedL(lua_State *L) {
    lua_pushinteger(L, g_snap.at(static_cast<unsigned>(luaL_checkinteger(L, 1)),
                                 static_cast<unsigned>(luaL_checkinteger(L, 2))));
    return 1;
}

// pixels(): the pixels the model took so far, once the LCD task is done.
int PixelsL(lua_State *L) {
    Drain();
    lua_pushinteger(L, static_cast<lua_Integer>(g_panel->Pixels()));
    return 1;
}

// commands(): the codes the model took since the last call, as hex text.
int CommandsL(lua_State *L) {
    Drain();
    std::string s;
    char b[4];
    for (const panel::Command &c : g_panel->Log()) {
        snprintf(b, sizeof b, "%02X ", c.code);
        s += b;
    }
    g_panel->ClearLog();
    lua_pushstring(L, s.c_str());
    return 1;
}

int RefusedL(lua_State *L) {
    lua_pushinteger(L, g_panel->Refused());
    return 1;
}

int HeapUsedL(lua_State *L) {
    lua_pushinteger(L, BoardHeapUsed());
    return 1;
}

// qr_module(text, i, j): whether module (i, j) of the symbol qrcodegen
// makes for the text at the library's settings is dark; its size.
int QrL(lua_State *L) {
    static uint8_t qr[qrcodegen_BUFFER_LEN_MAX], tmp[qrcodegen_BUFFER_LEN_MAX];
    EXPECT_TRUE(qrcodegen_encodeText(luaL_checkstring(L, 1), tmp, qr, qrcodegen_Ecc_LOW, 1, 40,
                                     qrcodegen_Mask_AUTO, true));
    lua_pushboolean(L, qrcodegen_getModule(qr, static_cast<int>(luaL_checkinteger(L, 2)),
                                           static_cast<int>(luaL_checkinteger(L, 3))));
    lua_pushinteger(L, qrcodegen_getSize(qr));
    return 2;
}

class LcdLib : public LcdTest {
  protected:
    // A model on bus 5 and a script that brings it up.
    [[noreturn]] void RunLib(const char *preset, const char *code) {
        preset_ = preset;
        code_ = code;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            Core_LCDTaskInit();
            g_panel = std::make_unique<Panel>(preset_, "st7789");
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "spi", luaopen_spi, 1);
            luaL_requiref(L, "lcd", luaopen_lcd, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "glass", GlassL);
            lua_register(L, "snap", SnapL);
            lua_register(L, "snapped", SnappedL);
            lua_register(L, "pixels", PixelsL);
            lua_register(L, "commands", CommandsL);
            lua_register(L, "heap_used", HeapUsedL);
            lua_register(L, "refused", RefusedL);
            lua_register(L, "qr_module", QrL);
            Exec(L, R"(
                function device()
                    return spi.deviceSetup(5, 32, 0, 0, 8, 24000000, spi.MSB, 1, 1)
                end
                PANEL = {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}
            )");
            Exec(L, code_);
            g_panel.reset();
        });
    }
    static inline const char *preset_, *code_;
};

TEST_F(LcdLib, InitRefusalsGiveBackWhatTheyTook) {
    RunLib("st7789", R"(
        local dev = device()
        local before = heap_used()
        expect(lcd.init("st9999", PANEL, dev), false, "unknown controller")
        expect(log_take():find("E/lcd ic not support: st9999", 1, true) ~= nil, true)
        expect(lcd.init("st7789", {port = 5, pin_dc = 33}, dev), false, "a bus number with a device")
        expect(log_take():find("port is not device but find vexo_spi_device_t", 1, true) ~= nil, true)
        expect(lcd.init("st7789", {port = "device"}), false, "no device")
        expect(log_take():find("port is device but not find vexo_spi_device_t", 1, true) ~= nil, true)
        -- A custom list with a command of 33 data bytes is refused whole.
        local cmds = {0x20036}
        for i = 1, 33 do cmds[#cmds + 1] = 0x30000 | i end
        expect(lcd.init("custom", {port = "device", initcmd = cmds}, dev), false, "33 data bytes")
        expect(log_take():find("initcmd: more than 32 data bytes", 1, true) ~= nil, true)
        expect(heap_used(), before, "everything given back")
        expect(pixels(), 0, "nothing brought up")
        collectgarbage()
        expect(lcd.getDefault(), nil)
        expect(select("#", lcd.getSize()), 2)
        expect(lcd.fill(0, 0, 10, 10), nil, "no instance")
    )");
}

TEST_F(LcdLib, InitDrawAndControls) {
    RunLib("st7789", R"(
        expect(lcd.init("st7789", PANEL, device()), true)
        expect(log_take():find("D/lcd ic support: st7789", 1, true) ~= nil, true)
        expect(lcd.invoff(), true) -- the model's glass is not an IPS one
        expect(pixels(), 240 * 320, "cleared at bring-up")
        local w, h = lcd.getSize()
        expect(w .. "x" .. h, "240x320")
        expect(lcd.getSize(lcd.getDefault()), 240)
        -- A second init with other settings changes nothing.
        expect(lcd.init("gc9a01", {port = 5, w = 10, h = 10}), true)
        expect(log_take():find("lcd was inited, skip", 1, true) ~= nil, true)
        expect(lcd.getSize(), 240)

        expect(lcd.rgb565(0xFF0000), 0x00F8)
        expect(lcd.rgb565(0xFF0000, false), 0xF800)
        expect(lcd.rgb565(255, 255, 255), 0xFFFF)
        expect(lcd.rgb565(0, 0xFC, 0, false), 0x07E0)
        expect(lcd.rgb565(1, 2, 3, 4, 5), 0)

        -- fill's last row is excluded: (0,5)-(9,5) draws nothing.
        local n = pixels()
        expect(lcd.fill(0, 5, 9, 5, 0xF800), true)
        expect(pixels(), n)
        expect(lcd.fill(0, 5, 9, 7, 0xF800), true)
        expect(pixels(), n + 20)
        expect(glass(9, 6), 0xFF0000)
        expect(glass(9, 7), 0)

        -- Raw pixels: one integer pixel taken as given, a string, a zbuff;
        -- data shorter than the rectangle is refused.
        expect(lcd.draw(0, 0, 0, 0, lcd.rgb565(0x00FF00)), true)
        expect(glass(0, 0), 0x00FF00)
        expect(lcd.draw(1, 0, 1, 0, 0x1F00), true) -- bytes 00 1F: blue
        expect(glass(1, 0), 0x0000FF)
        n = pixels()
        expect(lcd.draw(0, 0, 1, 0, 0xFFFF), false, "an integer is one pixel")
        expect(lcd.draw(0, 0, 3, 0, string.rep("\xF8\x00", 3)), false, "3 pixels for 4")
        expect(log_take():find("W/lcd draw needs 8 bytes of pixels, got 6", 1, true) ~= nil, true)
        expect(pixels(), n, "nothing drawn")
        expect(lcd.draw(2, 0, 3, 0, string.rep("\xF8\x00", 2)), true)
        expect(glass(3, 0), 0xFF0000)
        local z = zbuff.create(8)
        z:write("\x07\xE0\x07\xE0\x07\xE0\x07\xE0")
        expect(lcd.draw(4, 0, 7, 0, z), true)
        expect(glass(7, 0), 0x00FF00)
        expect(lcd.draw(0, 0, 0, 0, {}), nil)

        -- XBM: exactly h x ceil(w / 8) bytes, bit 0 first, fore on back.
        lcd.setColor(0x0000, 0xFFFF)
        expect(lcd.drawXbm(20, 20, 10, 2, "\x01\x02\x03"), nil, "3 bytes for 4")
        expect(lcd.drawXbm(20, 20, 10, 2, "\x01\x02\x80\x00"), true)
        expect(glass(20, 20), 0xFFFFFF)
        expect(glass(21, 20), 0)
        expect(glass(29, 20), 0xFFFFFF)
        expect(glass(27, 21), 0xFFFFFF)
        expect(glass(26, 21), 0)
        lcd.setColor(0xFFFF, 0x0000)

        -- Controls send their commands.
        commands()
        expect(lcd.invon(), true)
        expect(lcd.off(), true)
        expect(lcd.on(), true)
        expect(lcd.set_direction(2), true)
        expect(lcd.cmd(0x13), true)
        expect(lcd.data(0x00), true)
        expect(lcd.sleep(), true)
        expect(commands(), "21 28 29 36 13 10 ")
        expect(lcd.drawCircle(100, 100, 300, 0xFFFF), true, "radius 300 is 44")
        expect(lcd.drawLine(0, 300, 10, 310), true)
        expect(lcd.drawRectangle(0, 300, 10, 310), true)
        expect(lcd.drawPoint(5, 5), true)
        expect(lcd.clear(), true)
    )");
}

// The frame buffer: drawing lands in it, auto-flush sends the dirty rows
// after each call, flush() sends them only while auto-flush is off.
TEST_F(LcdLib, FrameBufferAndAutoFlush) {
    RunLib("st7789", R"(
        expect(lcd.flush(), nil)
        expect(lcd.autoFlush(false), nil)
        expect(lcd.init("st7789", PANEL, device()), true)
        lcd.invoff()
        expect(lcd.setupBuff(), true)
        expect(lcd.setupBuff(), nil)
        expect(log_take():find("W/lcd lcd buff is ok", 1, true) ~= nil, true)
        local n = pixels()
        expect(lcd.fill(0, 10, 239, 12, 0xF800), true)
        expect(pixels(), n + 240 * 320, "the whole buffer was dirty after setup")
        expect(glass(0, 0), 0xFFFFFF, "cleared to the back colour")
        expect(lcd.fill(0, 100, 9, 102, 0x001F), true)
        expect(pixels(), n + 240 * 320 + 240 * 2, "only the dirty rows")
        expect(lcd.flush(), nil)
        expect(pixels(), n + 240 * 322, "flush does nothing while auto-flush is on")
        expect(lcd.autoFlush(false), false)
        expect(lcd.fill(0, 200, 9, 201, 0x001F), true)
        expect(pixels(), n + 240 * 322)
        lcd.flush()
        expect(pixels(), n + 240 * 323)
        expect(glass(5, 200), 0x0000FF)
        lcd.flush()
        expect(pixels(), n + 240 * 323, "nothing dirty")
    )");
}

// A QR code module for module: each module a scale x scale square of one
// colour (none spills into its neighbour), centred, the rest background; a
// size below the symbol's draws nothing.
TEST_F(LcdLib, QrCodeModulesAndRefusals) {
    RunLib("st7789", R"(
        expect(lcd.init("st7789", PANEL, device()), true)
        lcd.invoff()
        lcd.clear(0x07E0)
        local n = pixels()
        expect(lcd.drawQrcode(0, 0, "hello", 20), nil)
        expect(log_take():find("E/lcd size must be greater than qr_size 21", 1, true) ~= nil, true)
        expect(pixels(), n, "nothing drawn")
        local text = "https://example.org/vexora"
        local _, size = qr_module(text, 0, 0)
        local x0, y0, side = 30, 40, 2 * size + 5   -- scale 2, margin 2
        lcd.drawQrcode(x0, y0, text, side)
        snap()
        local bad = 0
        for j = 0, size - 1 do
            for i = 0, size - 1 do
                local want = qr_module(text, i, j) and 0 or 0xFFFFFF
                for dy = 0, 1 do for dx = 0, 1 do
                    if snapped(x0 + 2 + 2 * i + dx, y0 + 2 + 2 * j + dy) ~= want then bad = bad + 1 end
                end end
            end
        end
        expect(bad, 0, "modules")
        expect(glass(x0, y0), 0xFFFFFF, "margin")
        expect(glass(x0 + side - 1, y0 + side - 1), 0xFFFFFF, "margin, last pixel")
        expect(glass(x0 + side, y0), 0x00FF00, "nothing beyond the square")
        expect(glass(x0, y0 + side), 0x00FF00)
    )");
}

// A bare bus with its chip select; a custom list from a table with delays.
TEST_F(LcdLib, CustomListOnABusNumber) {
    RunLib("st7789", R"(
        spi.setup(5, 32, 0, 0, 8, 20000000, spi.MSB, 1, 1)
        local list = {0x2003A, 0x30055, 0x1000A, 0x20013}
        expect(lcd.init("custom", {port = 5, pin_dc = 33, pin_rst = 34, w = 32, h = 16, initcmd = list}), true)
        expect(commands(), "11 3A 13 36 11 2A 2B 2C 29 ")
        expect(refused(), 0)
        lcd.invoff()
        expect(lcd.fill(0, 0, 3, 2, 0xF800), true)
        expect(glass(3, 1), 0xFF0000, "drawn through the LCD task with the bus's chip select")
    )");
}

} // namespace
