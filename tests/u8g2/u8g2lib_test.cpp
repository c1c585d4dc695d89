// The u8g2/disp libraries on the virtual board against the panel models:
// every controller row shows the frame buffer on its glass, CopyBuffer is the
// controller's memory, sigrok-cli reads the I2C framing off the pins, and
// begin's choices and refusals, the custom controller, XBM sizes and the
// ASCII cut rule.
#include <sstream>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_i2c.h"
#include "font_encoder.h"
#include "host_command.h"
#include "i2c.h"
#include "mono.h"
#include "panel_attach.h"
#include "pinnet.h"
#include "sigrok_i2c.h"
#include "spi.h"
#include "test_rtos_fixture.h"
#include "vexo_u8g2.h"
#include "vexo_zbuff.h"

namespace {

using namespace vx::sim;

// Pin numbers run 16 to a port, so PB0 is 16. The scripts repeat these values as spi_cs, spi_dc
// and spi_res; change both together or the driver toggles lines the model does not watch.
constexpr int kCs = 4, kDc = 5, kRst = 16; // PA4, PA5, PB0 on script bus 1

// At most one of the two models exists at a time: OledAttach fills one after Detach has emptied
// both. oled_diff takes g_grey when it is set, while oled_ram_diff and oled_log dereference g_oled
// directly and so need a panel other than the ssd1322 attached.
std::unique_ptr<mono::PageController> g_oled;
std::unique_ptr<mono::Ssd1322> g_grey;

// Takes the board lock itself, which is why OledAttach calls it before taking its own.
void Detach() {
    std::lock_guard g(board_lock());
    // The buses hold plain pointers into the models, so both are unhooked before the models are
    // destroyed. detach_all covers every I2C target, including the byte counter that i2c_overlong
    // leaves at 0x50.
    i2c::detach_all();
    spi::attach(static_cast<unsigned>(spi_port_of_bus(1)), nullptr);
    g_oled.reset();
    g_grey.reset();
}

// oled_attach(preset, "i2c" | "spi", [module]): a fresh controller model;
// `module` describes how the glass is wired where the setup targets a
// particular module: {mirror_x = , mirror_y = , glass_w = , glass_x = }.
int OledAttach(lua_State *L) {
    std::string name = luaL_checkstring(L, 1);
    // Any second argument other than "spi" selects I2C.
    const bool spi_side = std::string(luaL_checkstring(L, 2)) == "spi";
    Detach();
    std::lock_guard g(board_lock());
    const unsigned port = static_cast<unsigned>(spi_port_of_bus(1));
    // The SSD1322 has its own model class and is wired to SPI whatever side was asked for; the
    // module table is not read either. g_oled stays null on this path.
    if (name == "ssd1322") {
        g_grey =
            std::make_unique<mono::Ssd1322>(mono::Ssd1322Config{}, panel::SpiController::Wiring{kDc, kRst});
        spi::attach(port, g_grey.get(), kCs);
        return 0;
    }
    mono::Config c;
    if (!mono::preset(name, c)) return luaL_error(L, "no preset %s", name.c_str());
    // A field left out keeps the preset's value. lua_getfield pushes one value even when it finds
    // nil, so the four lookups are balanced by one unconditional pop of 4: {mirror_x = true,
    // glass_w = 132} changes two settings but still leaves four values on the stack.
    if (lua_istable(L, 3)) {
        mono::Geometry &geo = c.geometry;
        if (lua_getfield(L, 3, "mirror_x") != LUA_TNIL) geo.mount_mirror_x = lua_toboolean(L, -1);
        if (lua_getfield(L, 3, "mirror_y") != LUA_TNIL) geo.mount_mirror_y = lua_toboolean(L, -1);
        if (lua_getfield(L, 3, "glass_w") != LUA_TNIL)
            geo.glass_w = static_cast<unsigned>(lua_tointeger(L, -1));
        if (lua_getfield(L, 3, "glass_x") != LUA_TNIL)
            geo.glass_x = static_cast<unsigned>(lua_tointeger(L, -1));
        lua_pop(L, 4);
    }
    // The D/C and reset pins are passed for I2C panels as well, since one model class serves both
    // sides and only the attach below differs. 0x3C is the 7-bit address, and the I2C side is part
    // of g_oled, so it lives exactly as long as the model.
    g_oled = std::make_unique<mono::PageController>(c, panel::SpiController::Wiring{kDc, kRst});
    if (spi_side)
        spi::attach(port, g_oled.get(), kCs);
    else
        i2c::attach(0x3C, &g_oled->i2c());
    return 0;
}

// oled_diff(zbuff, w, h): glass pixels that differ from the frame buffer
// (page layout), and the first of them as "x,y".
int OledDiff(lua_State *L) {
    vexo_zbuff_t *zb = vexo_zbuff_check(L, 1);
    const unsigned w = static_cast<unsigned>(luaL_checkinteger(L, 2)),
                   h = static_cast<unsigned>(luaL_checkinteger(L, 3));
    // The buffer is laid out in whole 8-pixel tiles, so a row of bytes can be wider than the
    // glass: 132 columns give a stride of 136, while 128 stays 128. Using w directly would shift
    // every page after the first on the 132-column panel.
    const unsigned stride = (w + 7) / 8 * 8;
    std::lock_guard g(board_lock());
    int diff = 0;
    std::string first;
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            // One byte holds eight pixels stacked downwards, lowest bit on top. With w = 128,
            // pixel (3, 10) is bit 2 of byte 1 * 128 + 3 = 131.
            const bool want = zb->addr[(y / 8) * stride + x] >> (y % 8) & 1;
            // A grey pixel counts as lit at any level above zero, because the frame buffer holds
            // only on and off.
            const bool got = g_grey ? g_grey->level(x, y) > 0 : g_oled->pixel_on(x, y);
            // The increment runs only on a mismatch, so diff counts them all and first keeps the
            // earliest in row order. It stays empty when the pictures agree.
            if (want != got && diff++ == 0) first = std::to_string(x) + "," + std::to_string(y);
        }
    lua_pushinteger(L, diff);
    lua_pushstring(L, first.c_str());
    return 2;
}

// oled_ram_diff(zbuff, pages, cols, col_offset): bytes of the controller's
// page memory that differ from the buffer's.
int OledRamDiff(lua_State *L) {
    vexo_zbuff_t *zb = vexo_zbuff_check(L, 1);
    const unsigned pages = static_cast<unsigned>(luaL_checkinteger(L, 2));
    const unsigned cols = static_cast<unsigned>(luaL_checkinteger(L, 3));
    const unsigned off = static_cast<unsigned>(luaL_checkinteger(L, 4));
    std::lock_guard g(board_lock());
    int diff = 0;
    // The column offset applies to the controller side only: for the SH1106, buffer column 0 is
    // compared with memory column 2. Here the buffer is indexed with cols as its stride, without
    // rounding, so cols has to be a multiple of 8.
    for (unsigned p = 0; p < pages; p++)
        for (unsigned c = 0; c < cols; c++)
            diff += g_oled->ram(p, c + off) != zb->addr[p * cols + c];
    lua_pushinteger(L, diff);
    return 1;
}

// oled_log(): the accepted command bytes as hex, and the refused count.
int OledLog(lua_State *L) {
    std::lock_guard g(board_lock());
    const panel::CommandLog &log = g_oled->log();
    std::string s;
    char b[4];
    // Two digits per byte with no separator, so a script can cut the string by position: byte n
    // starts at character 2n + 1, counting from 1 as Lua does.
    for (uint8_t v : log.accepted_bytes())
        snprintf(b, sizeof b, "%02X", v), s += b;
    lua_pushstring(L, s.c_str());
    lua_pushinteger(L, log.refused());
    // The third result tells whether the panel is showing a picture; the scripts use it to see
    // that wake and sleep commands arrived.
    lua_pushboolean(L, g_oled->visible());
    return 3;
}

// A font whose 'a' is a solid 12 x 12 box advancing by 12, the widest box:
// equal-width.
int EqualFont(lua_State *L) {
    // Static because u8g2 keeps the font pointer and a light userdata owns nothing: the bytes must
    // outlive this call. They are encoded on the first call and reused afterwards.
    static std::vector<uint8_t> font;
    if (font.empty()) {
        vx::fontenc::Glyph a{'a', 12, 12, 0, 0, 12, std::vector<uint8_t>(144, 1)};
        font = vx::fontenc::Encode({a});
    }
    lua_pushlightuserdata(L, font.data());
    return 1;
}

// A target that counts what one write carries.
struct Counter final : i2c::I2cDevice {
    // Cleared at every start, so after a transfer it holds the count of that transfer alone.
    unsigned bytes = 0;
    bool start(bool) override {
        bytes = 0;
        return true;
    }
    bool write(uint8_t) override {
        bytes++;
        return true;
    }
    uint8_t read(bool) override { return 0xFF; }
};
Counter g_counter;

// i2c_overlong(n): n bytes handed to the hardware I2C byte callback in one
// transfer; returns what reached the target.
int I2cOverlong(lua_State *L) {
    const int n = static_cast<int>(luaL_checkinteger(L, 1));
    {
        // The lock covers just the attach and is released before the driver callbacks run; it is
        // taken again below to read the count.
        std::lock_guard g(board_lock());
        i2c::attach(0x50, &g_counter);
    }
    u8x8_t u{};
    // u8x8 keeps the address already shifted for the wire, so 0x50 is stored as 0xA0, while the
    // model is attached under the 7-bit form.
    u.i2c_address = 0x50 << 1;
    std::vector<uint8_t> data(static_cast<size_t>(n), 0x5A);
    u8x8_vexo_byte_hw_i2c_default(&u, U8X8_MSG_BYTE_START_TRANSFER, 0, nullptr);
    // The length travels in a uint8_t, so n must stay at or below 255. The fill value does not
    // matter, as the target only counts.
    u8x8_vexo_byte_hw_i2c_default(&u, U8X8_MSG_BYTE_SEND, static_cast<uint8_t>(n), data.data());
    u8x8_vexo_byte_hw_i2c_default(&u, U8X8_MSG_BYTE_END_TRANSFER, 0, nullptr);
    std::lock_guard g(board_lock());
    lua_pushinteger(L, g_counter.bytes);
    return 1;
}

// Set by the sigrok test before its script starts. The functions registered with Lua are plain
// function pointers without captures, so the paths reach them through globals.
std::string g_vcd, g_tmp;

// sigrok_check(): the trace decoded by sigrok-cli's I2C decoder; each
// transaction's address and bytes checked.
int SigrokCheck(lua_State *) {
    CommandOutput r = RunCommand("sigrok-cli -i " + g_vcd +
                                 " -P i2c:scl=PA14:sda=PA15 -A i2c=start:stop:address-write:data-write");
    // The decoder's output is already in r, so the directory can go before the checks. It is
    // removed here because Run does not return, and cleanup placed after it in the test would not
    // execute.
    RunCommand("rm -rf " + g_tmp);
    EXPECT_EQ(r.code, 0) << r.out;
    std::vector<std::vector<std::string>> seen = I2cTransactions(r.out);
    // At most 31 payload bytes fit behind a control byte in a 32-byte transfer, and 33 * 31 =
    // 1023, so 1024 bytes of picture alone need at least 34 transactions.
    EXPECT_GT(seen.size(), 32u) << r.out;
    size_t commands = 0, data = 0;
    for (const auto &t : seen) {
        // A useful transaction has an address, a control byte and at least one payload byte. This
        // also guards the read of t[1] below.
        if (t.size() < 3) {
            ADD_FAILURE() << "short transaction";
            continue;
        }
        EXPECT_EQ(t[0], "Address write: 3C");
        // Only the address is taken off here, so the control byte counts towards the 32. The sums
        // below take off 2, leaving pure payload: 26 entries mean 24 bytes.
        EXPECT_LE(t.size() - 1, 32u) << "transfer length";
        if (t[1] == "Data write: 00")
            commands += t.size() - 2;
        else if (t[1] == "Data write: 40")
            data += t.size() - 2;
        else
            ADD_FAILURE() << "control byte " << t[1];
    }
    // 128 * 64 / 8 = 1024. An exact match also shows that begin sent no picture data of its own.
    EXPECT_EQ(data, 1024u) << "the frame buffer once";
    // Eight pages with three address commands each make 24, so a strictly larger count requires
    // bring-up commands too.
    EXPECT_GT(commands, 8u * 3u) << "bring-up and the page addresses";
    // The box is three pixels high from the top edge, which sets bits 0 to 2 of its column bytes.
    EXPECT_NE(r.out.find("Data write: 07"), std::string::npos) << "the box's first column";
    return 0;
}
// trace_i2c(on): the I2C pins to a VCD file.
int TraceI2c(lua_State *L) {
    std::lock_guard g(board_lock());
    if (lua_toboolean(L, 1)) {
        // The bus has to drive its pins before the trace starts, or there would be no levels to
        // record.
        i2c::drive_pins(true);
        lua_pushboolean(L, pins::trace_start("PA13,PA14,PA15", g_vcd));
    } else {
        // A VCD file stores changes only, so without this edge it would end on the stop condition
        // itself. PA13 is in the traced list for this purpose.
        pins::drive(pins::attach("marker"), 13, pins::Drive::High); // an edge after the last stop
        pins::trace_stop();
        i2c::drive_pins(false);
        lua_pushboolean(L, 1);
    }
    return 1;
}

// has searches for plain text, so brackets as in "[i2c_hv]" are not read as a Lua pattern. picture
// has no symmetry, so a mirrored or shifted glass cannot match the buffer by chance.
constexpr const char *kPrelude = R"(
function has(s) local l = log_take(); return l:find(s, 1, true) ~= nil, l end
-- An asymmetric picture: a frame, a corner box, a diagonal and text.
function picture(w, h)
    u8g2.ClearBuffer()
    u8g2.DrawFrame(0, 0, w, h)
    u8g2.DrawBox(2, 2, 9, 5)
    u8g2.DrawLine(w - 1, 0, w // 2, h - 1)
    u8g2.SetFont(u8g2.font_opposansm12)
    u8g2.DrawUTF8("F7", 14, 14)
    u8g2.SendBuffer()
end
)";

class U8g2Lib : public ScriptTest {
  protected:
    // Does not return, so nothing placed after a call to it in a test body runs; setup goes before
    // it and cleanup into the script or the lambda.
    [[noreturn]] void Run(const char *code) {
        // Stored in a static member because the lambda captures nothing.
        code_ = code;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            I2C_GlobalInit();
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "u8g2", luaopen_u8g2, 1);
            luaL_requiref(L, "disp", luaopen_disp, 1);
            // luaL_requiref leaves each module on the stack as well as setting the global; this
            // drops the three copies.
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "oled_attach", OledAttach);
            lua_register(L, "oled_diff", OledDiff);
            lua_register(L, "oled_ram_diff", OledRamDiff);
            lua_register(L, "oled_log", OledLog);
            lua_register(L, "equal_font", EqualFont);
            lua_register(L, "i2c_overlong", I2cOverlong);
            lua_register(L, "trace_i2c", TraceI2c);
            lua_register(L, "sigrok_check", SigrokCheck);
            Exec(L, kPump);
            Exec(L, kPrelude);
            // Messages logged during setup are discarded so that the script's log checks see only
            // what the script caused.
            g_log_lines.clear();
            Exec(L, code_);
            Detach();
        });
    }
    static inline const char *code_;
};

TEST_F(U8g2Lib, BeginChoosesTheRowAndRefusesBadModes) {
    Run(R"lua(
expect(u8g2.SetFont(u8g2.font_opposansm12), false, "closed")
expect(has("u8g2 not init yet!!!"), true)
u8g2.DrawUTF8("x", 0, 0)
expect(has("disp not init yet!!!"), true)
expect(u8g2.CopyBuffer(), nil, "closed: nothing")
-- The same name picks the I2C or the SPI row by the mode.
oled_attach("ssd1306", "i2c")
expect(u8g2.begin({ic = "ssd1306", mode = "i2c_hw", i2c_id = 0}), 1)
local _, _, lit = oled_log()
expect(lit, true, "I2C row reached the I2C panel")
expect(u8g2.begin({ic = "ssd1306", mode = "i2c_hw"}), 2)
expect(has("disp is aready inited"), true)
u8g2.close()
oled_attach("ssd1306", "spi")
expect(disp.begin({ic = "ssd1306", mode = "spi_hw_4pin", spi_id = 1, spi_cs = 4, spi_dc = 5, spi_res = 16}), 1)
local _, refused, lit2 = oled_log()
expect(lit2, true, "SPI row reached the SPI panel")
expect(refused, 0)
disp.close()
-- Refusals: the log line and what begin returns.
local cases = {
    {{ic = "ssd1306", mode = "spi_sw_4pin"}, "4", "no such u8g2 mode!!"},
    {{ic = "ssd1306", mode = "spi_sw_3pin"}, "4", "no such u8g2 mode!!"},
    {{ic = "ssd1306", mode = string.rep("x", 17)}, "", "mode string too short or too long!!"},
    {{ic = "ssd1306", mode = ""}, "", "mode string too short or too long!!"},
    {{ic = "ssd1306"}, "", "need mode!!!"},
    {{ic = "ssd1306", mode = "i2c_hv"}, "", "no such mode [i2c_hv]"},
}
for i, c in ipairs(cases) do
    local r = table.pack(u8g2.begin(c[1]))
    expect(r.n == 0 and "" or tostring(r[1]), c[2], "case " .. i)
    expect(has(c[3]), true, c[3])
end
expect(u8g2.begin(), nil, "no table")
-- The bus settings stay for the next begin; an unknown name takes the first row.
oled_attach("ssd1306", "i2c")
expect(u8g2.begin({ic = "nosuch", mode = "i2c_hw"}), 1)
expect(u8g2.GetDisplayWidth() .. "x" .. u8g2.GetDisplayHeight(), "128x64")
u8g2.close()
)lua");
}

// Each row drives its own model; the glass then shows the frame buffer.
TEST_F(U8g2Lib, EveryControllerShowsItsFrameBuffer) {
    // The SPI settings are merged into every configuration, I2C rows included. The seventh column
    // must stay nil for the ssd1322, since oled_ram_diff reads g_oled, which is null for that
    // panel. CopyBuffer is called twice: first for the length to allocate, then for the bytes.
    Run(R"lua(
local spi = {spi_id = 1, spi_cs = 4, spi_dc = 5, spi_res = 16}
local rows = {
    -- ic, mode, model preset, side, w, h, columns before the glass in RAM, module wiring
    {"ssd1306", "i2c_hw", "ssd1306", "i2c", 128, 64, 0},
    {"ssd1306", "spi_hw_4pin", "ssd1306", "spi", 128, 64, 0},
    {"ssd1306_128x32", "i2c_hw", "ssd1306-128x32", "i2c", 128, 32, 0},
    {"ssd1309", "i2c_hw", "ssd1309", "i2c", 128, 64, 0},
    {"ssd1309", "spi_hw_4pin", "ssd1309", "spi", 128, 64, 0},
    {"sh1106", "i2c_hw", "sh1106", "i2c", 128, 64, 2},
    {"sh1106", "spi_hw_4pin", "sh1106", "spi", 128, 64, 2},
    {"sh1107", "i2c_hw", "sh1107", "i2c", 64, 128},
    {"sh1108", "i2c_hw", "sh1108", "i2c", 160, 160},
    -- The LCD modules: the JLX12864 glasses read with COM reversed, the
    -- mini 12864 and the DOGM132 (132 columns) with the ADC reversed.
    {"st7567", "spi_hw_4pin", "st7567", "spi", 128, 64, nil, {mirror_y = true}},
    {"uc1701", "spi_hw_4pin", "uc1701", "spi", 128, 64, nil, {mirror_x = true}},
    {"st7565", "spi_hw_4pin", "st7565", "spi", 132, 64, nil, {mirror_x = true, glass_w = 132}},
    {"st7565_jlx12864g109pc", "spi_hw_4pin", "st7565", "spi", 128, 64, nil, {mirror_y = true}},
    {"ssd1322", "spi_hw_4pin", "ssd1322", "spi", 256, 64},
}
for _, r in ipairs(rows) do
    local what = r[1] .. "/" .. r[2]
    oled_attach(r[3], r[4], r[8])
    local conf = {ic = r[1], mode = r[2], i2c_id = 0}
    for k, v in pairs(spi) do conf[k] = v end
    expect(u8g2.begin(conf), 1, what)
    local w, h = u8g2.GetDisplayWidth(), u8g2.GetDisplayHeight()
    expect(w .. "x" .. h, r[5] .. "x" .. r[6], what)
    picture(w, h)
    local len = u8g2.CopyBuffer()
    local zb = zbuff.create(len)
    expect(u8g2.CopyBuffer(zb), len, what)
    local diff, first = oled_diff(zb, r[5], r[6])
    expect(diff, 0, what .. " glass differs first at " .. first)
    if r[7] then
        -- The controller's page memory holds the buffer byte for byte.
        expect(oled_ram_diff(zb, h // 8, w, r[7]), 0, what .. " memory")
    end
    u8g2.close()
end
)lua");
}

// The log is read before anything is drawn, as later commands would add to it. The list yields 11
// command bytes, 0x2AE giving AE, and the wake command makes 12, or 24 characters. Cutting at 26
// leaves room for a thirteenth byte, so an extra one from the delay or the kind 4 entry would fail
// the comparison.
TEST_F(U8g2Lib, CustomControllersAndTheirCommandLists) {
    Run(R"lua(
oled_attach("ssd1306", "spi")
-- A script-described SSD1306: commands (kind 2), a delay (kind 1), kind 4 skipped.
local init = {0x2AE, 0x2D5, 0x280, 0x2A8, 0x23F, 0x10005, 0x28D, 0x214, 0x220, 0x202, 0x2A1, 0x2C8, 0x40099}
expect(u8g2.begin({ic = "custom", mode = "spi_hw_4pin", spi_id = 1, spi_cs = 4, spi_dc = 5, spi_res = 16},
                  {width = 128, height = 64, sleepcmd = 0xAE, wakecmd = 0xAF, initcmd = init}), 1)
local bytes, refused, lit = oled_log()
expect(bytes:sub(1, 26), "AED580A83F8D14200" .. "2A1C8AF", "the list as commands, then wake")
expect(refused, 0)
expect(lit, true)
picture(128, 64)
local zb = zbuff.create(1024)
u8g2.CopyBuffer(zb)
expect(oled_diff(zb, 128, 64), 0, "custom SPI glass")
u8g2.SetPowerSave(true)
local _, _, lit2 = oled_log()
expect(lit2, false, "sleep command")
u8g2.close()
-- Over I2C the custom row is the SSD1306 driver.
oled_attach("ssd1306", "i2c")
expect(u8g2.begin({ic = "custom", mode = "i2c_hw"}, {width = 10, height = 10}), 1)
expect(u8g2.GetDisplayWidth(), 128)
picture(128, 64)
u8g2.CopyBuffer(zb)
expect(oled_diff(zb, 128, 64), 0, "custom I2C glass")
u8g2.close()
)lua");
}

// For XBM, 10 x 2 pixels need 2 * 2 = 4 bytes, so 3 and 5 are refused, as is a height of 0. In the
// cut table, 0x104 gives the same 20 columns as 4, so only the low byte acts as the indentation,
// and an explicit 0 turns the cut off: 12 + 12 = 24. That differs from nil, which gives 18.
TEST_F(U8g2Lib, BitmapsBuffersAndTheAsciiCut) {
    Run(R"lua(
oled_attach("ssd1306", "i2c")
expect(u8g2.begin({ic = "ssd1306", mode = "i2c_hw"}), 1)
-- DrawXBM wants exactly h * ceil(w / 8) bytes.
expect(u8g2.DrawXBM(0, 0, 10, 2, "\1\2\3\4"), true)
expect(u8g2.DrawXBM(0, 0, 10, 2, "\1\2\3"), nil)
expect(u8g2.DrawXBM(0, 0, 10, 2, "\1\2\3\4\5"), nil)
expect(u8g2.DrawXBM(0, 0, 10, 0, ""), nil)
-- CopyBuffer: the length alone, into a large enough zbuff (cursor kept), or nothing.
expect(u8g2.CopyBuffer(), 1024)
local big = zbuff.create(2000)
big:seek(7)
expect(u8g2.CopyBuffer(big), 1024)
expect(big:used(), 7, "cursor unchanged")
expect(u8g2.CopyBuffer(zbuff.create(1000)), nil)
expect(has("需要1024 但只有 1000"), true)
-- The ASCII cut rule: "aa" in a 12-wide equal-width font spans 6 + 12 columns
-- without an indentation, 8 + 12 with indentation 4.
local function ink_columns()
    local zb = zbuff.create(1024)
    u8g2.CopyBuffer(zb)
    local n = 0
    for x = 0, 127 do
        local any = false
        for p = 0, 7 do if zb[p * 128 + x] ~= 0 then any = true end end
        if any then n = n + 1 end
    end
    return n
end
for _, c in ipairs({{nil, 18}, {4, 20}, {0x104, 20}, {0, 24}}) do
    u8g2.ClearBuffer()
    expect(u8g2.SetFont(equal_font(), c[1]), true)
    u8g2.SetFontMode(1)
    u8g2.DrawUTF8("aa", 0, 20)
    expect(ink_columns(), c[2], "indentation " .. tostring(c[1]))
end
expect(u8g2.SetFont("font"), nil)
expect(has("no such font"), true)
u8g2.close()
-- The hardware I2C buffer holds one transfer of 32 bytes; more is cut.
expect(u8g2.begin({ic = "ssd1306", mode = "i2c_hw"}), 1)
expect(i2c_overlong(20), 20)
expect(i2c_overlong(40), 32)
expect(has("cut"), true)
u8g2.close()
)lua");
}

// sigrok-cli on the traced pins: every write goes to 3C, commands behind a 00
// control byte and the frame buffer behind 40, no transfer over 32 bytes.
TEST_F(U8g2Lib, SigrokSeesControlBytesBeforeCommandsAndData) {
    if (system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char dir[] = "/tmp/vx-u8g2-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_tmp = dir;
    g_vcd = g_tmp + "/i2c.vcd";
    // Tracing starts before begin so that the bring-up commands are recorded, and stops before
    // close so that closing adds nothing. sigrok_check comes last, when the trace file is
    // finished.
    Run(R"lua(
oled_attach("ssd1306", "i2c")
expect(trace_i2c(true), true)
expect(u8g2.begin({ic = "ssd1306", mode = "i2c_hw", i2c_id = 0, i2c_speed = 1}), 1)
u8g2.DrawBox(0, 0, 3, 3)
u8g2.SendBuffer()
pump(1)
trace_i2c(false)
u8g2.close()
sigrok_check()
)lua");
}

} // namespace
