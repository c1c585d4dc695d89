// The font-chip glue and our glyph layer: uni2oem against iconv's CP936, the
// 1-bit and grey drawing routines on small bitmaps, the grey processing, and
// on the virtual board the gtfont library with the font-chip model answering
// from the ROM image built from WenQuanYi, glyphs on the OLED through u8g2,
// and reads that fail.
#include <iconv.h>

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_i2c.h"
#include "fontchip.h"
#include "gt_rom.h"
#include "i2c.h"
#include "mono.h"
#include "panel_attach.h"
#include "spi.h"
#include "test_rtos_fixture.h"
#include "vexo_gtfont.h"
#include "vexo_u8g2.h"
#include "vexo_zbuff.h"

extern "C" int luaopen_gtfont(lua_State *L);
extern "C" int luaopen_spi(lua_State *L);

namespace {

using namespace vx::sim;

// ---- the glue on its own ----

TEST(Gtfont, Uni2oemIsIconvCp936) {
    iconv_t cd = iconv_open("CP936", "UTF-32LE");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    uint32_t mapped = 0, wrong = 0;
    // The counter is wider than 16 bits because a uint16_t would wrap after 0xFFFF and the loop
    // would never end. Codes below 0x80 are left to the short loop at the end.
    for (uint32_t u = 0x80; u <= 0xFFFF; u++) {
        uint16_t want = 0;
        // Surrogates are not characters, so they are never handed to iconv and must map to 0.
        if (u < 0xD800 || u > 0xDFFF) {
            char in[4] = {static_cast<char>(u), static_cast<char>(u >> 8), 0, 0};
            unsigned char out[8];
            char *ip = in, *op = reinterpret_cast<char *>(out);
            size_t il = 4, ol = sizeof out;
            // Puts the converter back in its initial state, so that a code that failed cannot
            // affect the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // A failed conversion leaves want at 0, meaning no mapping. Two bytes are joined lead
            // byte first: U+4E2D gives D6 D0, hence 0xD6D0.
            if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1))
                want = sizeof out - ol == 1 ? out[0] : static_cast<uint16_t>(out[0] << 8 | out[1]);
        }
        mapped += want != 0;
        // wrong goes up at each mismatch, but only the first five are printed, so a broken table
        // does not flood the log.
        if (unicodetogb2312(static_cast<uint16_t>(u)) != want && wrong++ < 5)
            ADD_FAILURE() << std::hex << "U+" << u << " want " << want;
    }
    iconv_close(cd);
    EXPECT_EQ(wrong, 0u);
    // The first count comes from iconv and the second from the table. Pinning both catches an
    // iconv whose mapping differs, which the comparison above would blame on the table.
    EXPECT_EQ(mapped, 21792u);
    EXPECT_EQ(uni2oem_count, 21792u);
    EXPECT_EQ(uni2oem[uni2oem_count][0] | uni2oem[uni2oem_count][1], 0) << "the closing zero pair";
    EXPECT_EQ(unicodetogb2312(0x4E2D), 0xD6D0);
    EXPECT_EQ(vexo_font_unicode_gb2312(0x4E2D), 0xD6D0);
    for (uint16_t c : {0x00, 0x41, 0x7F})
        EXPECT_EQ(unicodetogb2312(c), c);
}

// The defaulted comparison lets whole vectors be compared, so the tests check the order of the
// points as well as their places and colours.
struct Dot {
    int x, y;
    uint32_t colour;
    bool operator==(const Dot &) const = default;
};

// Stands in as the drawing routines' point callback; ud is the vector that collects the dots.
void Record(void *ud, int x, int y, uint32_t colour) {
    static_cast<std::vector<Dot> *>(ud)->push_back({x, y, colour});
}

TEST(Gtfont, DrawWInksSetBitsAndMeasures) {
    // Mode 0 takes its colour from this global, while modes 1 and 2 ink with 0, as the expected
    // dots show.
    lcd_str_fg_color = 0x1234;
    struct Case {
        const char *what;
        std::vector<uint8_t> bitmap;
        unsigned size, widt, high;
        int mode;
        unsigned inked;
        std::vector<Dot> dots; // at (10, 20)
    } cases[] = {
        {"one row, lcd colour", {0x81}, 8, 8, 1, 0, 8, {{10, 20, 0x1234}, {17, 20, 0x1234}}},
        {"rows of ceil(widt / 8) bytes",
         {0x00, 0x40, 0x80, 0x00},
         10,
         10,
         2,
         1,
         10,
         {{19, 20, 0}, {10, 21, 0}}},
        // size > widt: the last byte stops at widt mod 8, then (size - widt) / 8 bytes skipped
        {"wide cell",
         {0x00, 0xFF, 0xAA, 0x80, 0x00, 0x00},
         24,
         12,
         2,
         2,
         12,
         {{18, 20, 0}, {19, 20, 0}, {20, 20, 0}, {21, 20, 0}, {10, 21, 0}}},
        {"blank measures 1", {0x00, 0x00}, 8, 8, 2, 0, 1, {}},
        {"other modes draw nothing", {0x01}, 8, 8, 1, 3, 8, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Dot> dots;
        // The result is the rightmost inked column plus one, and at least 1: 0x40 in the second
        // byte is column 9, so it measures 10. An unknown mode still measures, though it draws
        // nothing.
        EXPECT_EQ(gtfont_draw_w(c.bitmap.data(), 10, 20, c.size, c.widt, c.high, Record, &dots, c.mode),
                  c.inked);
        EXPECT_EQ(dots, c.dots);
    }
}

TEST(Gtfont, GrayLevelsAreGreyRgb565) {
    // The same 5-bit level goes into all three fields. Green has six bits, so its lowest stays 0
    // and full white comes out as 0xFFDF, not 0xFFFF.
    auto grey = [](unsigned g) { return g | g << 6 | g << 11; };
    struct Case {
        unsigned grade;
        std::vector<uint8_t> row; // one row, w = 3
        unsigned hb;
        std::vector<unsigned> levels;
    } cases[] = {
        // grade 2: 4 pixels a byte; v = 0, 3, 1
        {2, {0x34, 0x00}, 1, {31, 0, 20}},
        {2, {0x34, 0x00}, 0, {0, 31, 10}},
        // grade 3: 3 bits each; v = 7, 0, 4
        {3, {0xE2, 0x00, 0x00}, 1, {0, 31, 13}},
        {3, {0xE2, 0x00, 0x00}, 0, {31, 0, 18}},
        // grade 4: a nibble each; v = 15, 0, 8
        {4, {0xF0, 0x80, 0x00, 0x00}, 1, {0, 31, 14}},
        {4, {0xF0, 0x80, 0x00, 0x00}, 0, {31, 0, 17}},
    };
    // With HB_par 1 a higher v is darker, with 0 it is lighter. The middle levels are not all
    // mirror images (20 and 10 add up to 30, 13 and 18 to 31), so the table spells out both. In
    // the grade 3 row the third value straddles two bytes: 0xE2 0x00 is 111 000 100.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "grade " << c.grade << " HB_par " << c.hb);
        std::vector<Dot> dots, want;
        gtfont_draw_gray_hz(c.row.data(), 5, 6, 3, 1, c.grade, c.hb, Record, &dots, 1);
        for (unsigned i = 0; i < c.levels.size(); i++)
            want.push_back({5 + static_cast<int>(i), 6, grey(c.levels[i])});
        EXPECT_EQ(dots, want) << "pixels at x + w and beyond are not drawn";
    }
    // Any other grade is 1 bit per pixel: set bits only, 0 or 0xFFFF.
    const uint8_t bits[] = {0xA0, 0x00};
    std::vector<Dot> dots;
    // 0xA0 is binary 1010 0000, so columns 0 and 2 are inked. Grade, HB_par and mode all change
    // between this call and the next, so the pair does not show which of them picks the colour.
    gtfont_draw_gray_hz(bits, 0, 0, 3, 1, 1, 1, Record, &dots, 0);
    EXPECT_EQ(dots, (std::vector<Dot>{{0, 0, 0}, {2, 0, 0}}));
    dots.clear();
    gtfont_draw_gray_hz(bits, 0, 0, 3, 1, 7, 0, Record, &dots, 1);
    EXPECT_EQ(dots, (std::vector<Dot>{{0, 0, 0xFFFF}, {2, 0, 0xFFFF}}));
    dots.clear();
    gtfont_draw_gray_hz(bits, 0, 0, 3, 1, 4, 0, Record, &dots, 2);
    EXPECT_TRUE(dots.empty()) << "point only in modes 0 and 1";
}

// A 16 x 4 bitmap fetched at grade 2 becomes 8 x 2 pixels of 2 bits: the
// share of ink in each 2 x 2 block, rounded to 0..3.
TEST(Gtfont, GrayProcessTurnsBlocksIntoLevels) {
    // source rows of 2 bytes
    uint8_t buf[8] = {0xE3, 0x00, 0xC3, 0x00, 0x00, 0x00, 0x00, 0xFF};
    // Works in place: the eight source bytes shrink to four, two for each row of eight 2-bit
    // pixels, written over the start of the buffer. A quarter of ink is 0.75 of 3 and rounds to 1.
    Gray_Process(buf, 8, 2, 2);
    // row 0: blocks full, a quarter, empty, full -> v = 3, 1, 0, 3, then 0s
    EXPECT_EQ(buf[0], 0xD3);
    EXPECT_EQ(buf[1], 0x00);
    // row 1: the right half inked in one of its two source rows: v = 2 each
    EXPECT_EQ(buf[2], 0x00);
    // Half a block is 1.5 of 3 and rounds up to 2, so four pixels of binary 10 make 0xAA.
    EXPECT_EQ(buf[3], 0xAA);
}

// Holds only while no gtfont.init has given the glue a device. The 0x5A filler tells an untouched
// buffer from a cleared one: a failed r_dat_bat leaves the buffer alone, whereas a failed get_font
// zeroes the glyph's 32 bytes.
TEST(Gtfont, WithoutADeviceNothingIsRead) {
    uint8_t buf[8];
    memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(r_dat_bat(0, sizeof buf, buf), 0);
    for (uint8_t b : buf)
        EXPECT_EQ(b, 0x5A);
    uint8_t glyph[VEXO_GTFONT_BIT_BUFF];
    memset(glyph, 0x5A, sizeof glyph);
    EXPECT_EQ(get_font(glyph, GT_TYPE_GB2312, 0xD6D0, 16, 16, 16), 0u);
    for (unsigned i = 0; i < 32; i++)
        EXPECT_EQ(glyph[i], 0) << "a failed glyph leaves no ink";
}

// ---- on the virtual board ----

constexpr int kChipCs = 35; // PC3 on script bus 5

// Read from disk at the first call and kept. If the file cannot be read the vector stays empty,
// which the size check in GtfontLib::Run reports.
std::vector<uint8_t> &Rom() {
    static std::vector<uint8_t> rom;
    if (rom.empty()) {
        std::ifstream f(VX_GTFONT_ROM, std::ios::binary);
        rom.assign(std::istreambuf_iterator<char>(f), {});
    }
    return rom;
}

// These own the simulated parts, while the buses are handed bare pointers to them. A part
// therefore has to be detached before it is destroyed.
std::unique_ptr<fontchip::FontChip> g_chip;
std::unique_ptr<mono::PageController> g_oled;

// chip_attach(on): the font chip model on bus 5 behind PC3, or nothing.
int ChipAttach(lua_State *L) {
    std::lock_guard g(board_lock());
    const auto port = static_cast<unsigned>(spi_port_of_bus(5));
    if (lua_toboolean(L, 1)) {
        g_chip = std::make_unique<fontchip::FontChip>();
        g_chip->load(Rom());
        spi::attach(port, g_chip.get(), kChipCs);
    } else {
        // Detach first, then destroy, or the bus would be left pointing at a chip that is gone.
        spi::attach(port, nullptr);
        g_chip.reset();
    }
    return 0;
}

// chip_counts(): reads taken and other instructions.
int ChipCounts(lua_State *L) {
    std::lock_guard g(board_lock());
    // With no chip attached both counts are -1, which cannot be mistaken for a chip that has seen
    // no reads.
    lua_pushinteger(L, g_chip ? g_chip->reads() : -1);
    lua_pushinteger(L, g_chip ? g_chip->unknown() : -1);
    return 2;
}

// chip_read(address, len): r_dat_bat's result and the bytes.
int ChipRead(lua_State *L) {
    // The buffer starts zeroed and is returned whatever the read's result, so the script has to
    // look at the first value to know whether the bytes count.
    std::vector<uint8_t> buf(static_cast<size_t>(luaL_checkinteger(L, 2)));
    lua_pushinteger(L, r_dat_bat(static_cast<uint32_t>(luaL_checkinteger(L, 1)),
                                 static_cast<uint32_t>(buf.size()), buf.data()));
    lua_pushlstring(L, reinterpret_cast<const char *>(buf.data()), buf.size());
    return 2;
}

// glyph(type, code, size): get_font's width and the bitmap.
int Glyph(lua_State *L) {
    const auto size = static_cast<unsigned>(luaL_checkinteger(L, 3));
    // Rows are padded to whole bytes: size 20 takes 3 bytes a row, 60 in all. A width of 0 means
    // get_font failed.
    std::vector<uint8_t> buf((size + 7) / 8 * size);
    lua_pushinteger(L, get_font(buf.data(), static_cast<unsigned>(luaL_checkinteger(L, 1)),
                                static_cast<uint32_t>(luaL_checkinteger(L, 2)), size, size, size));
    lua_pushlstring(L, reinterpret_cast<const char *>(buf.data()), buf.size());
    return 2;
}

// rom_cell(gb, code, strike): the ROM's bitmap bytes of a cell.
int RomCell(lua_State *L) {
    // strike is an index into gt_rom_sizes, not a pixel size; the scripts use 1 for 16 pixels and
    // 2 for 24.
    const auto strike = static_cast<size_t>(luaL_checkinteger(L, 3));
    const int32_t cell = gt_rom_cell(static_cast<uint32_t>(luaL_checkinteger(L, 2)), lua_toboolean(L, 1));
    // The first byte of a cell is not part of the bitmap, so the address moves on by one and the
    // length drops by one.
    const uint32_t a = gt_rom_cell_address(strike, cell) + 1;
    const uint32_t n = gt_rom_cell_bytes(gt_rom_sizes[strike]) - 1;
    lua_pushlstring(L, reinterpret_cast<const char *>(Rom().data() + a), n);
    return 1;
}

// oled_attach(): an SSD1306 on I2C 0x3C.
int OledAttach(lua_State *) {
    std::lock_guard g(board_lock());
    // Clears the bus before g_oled is replaced, so that no earlier controller stays attached while
    // it is destroyed.
    i2c::detach_all();
    mono::Config c;
    mono::preset("ssd1306", c);
    g_oled = std::make_unique<mono::PageController>(c, panel::SpiController::Wiring{});
    i2c::attach(0x3C, &g_oled->i2c());
    return 0;
}

// frame_has(zb, bitmap, size, x, y): the page-layout frame buffer holds the
// 1-bit bitmap (rows of ceil(size / 8) bytes) at (x, y): differing pixels.
int FrameDiff(lua_State *L) {
    // Blank pixels are compared too, so stray ink inside the square counts as a difference.
    // Nothing checks the range: the square has to fit the 128 columns and the rows the buffer
    // holds.
    vexo_zbuff_t *zb = vexo_zbuff_check(L, 1);
    size_t len = 0;
    const auto *bm = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 2, &len));
    const auto size = static_cast<unsigned>(luaL_checkinteger(L, 3));
    const auto x0 = static_cast<unsigned>(luaL_checkinteger(L, 4)),
               y0 = static_cast<unsigned>(luaL_checkinteger(L, 5));
    const unsigned stride = (size + 7) / 8;
    int diff = 0;
    for (unsigned y = 0; y < size; y++)
        for (unsigned x = 0; x < size; x++) {
            // Bitmap bytes run left to right from the top bit, so x = 0 is bit 7.
            const bool want = bm[y * stride + x / 8] >> (7 - x % 8) & 1;
            const unsigned fx = x0 + x, fy = y0 + y;
            // In the frame a byte is eight pixels of one column, top pixel in bit 0, with 128
            // bytes to a page. Pixel (3, 5) is bit 5 of byte 3, and (3, 8) is bit 0 of byte 131.
            const bool got = zb->addr[(fy / 8) * 128 + fx] >> (fy % 8) & 1;
            diff += want != got;
        }
    lua_pushinteger(L, diff);
    return 1;
}

// The search in has() is for plain text, so characters special to Lua patterns need no escaping.
// It also takes the log away, so each call sees only what was logged since the last one. ink()
// counts bytes that are not zero, not pixels.
constexpr const char *kPrelude = R"(
function has(s) local l = log_take(); return l:find(s, 1, true) ~= nil, l end
function ink(zb) local n = 0 for i = 0, 1023 do if zb[i] ~= 0 then n = n + 1 end end return n end
)";

class GtfontLib : public ScriptTest {
  protected:
    // Never returns, so a test must put all its checks in the script or before this call.
    [[noreturn]] void Run(const char *code) {
        // The function given to RunScript captures nothing, so the script reaches it through this
        // static member, which has to be set first.
        code_ = code;
        EXPECT_EQ(Rom().size(), gt_rom_image_size()) << VX_GTFONT_ROM;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            I2C_GlobalInit();
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "spi", luaopen_spi, 1);
            luaL_requiref(L, "gtfont", luaopen_gtfont, 1);
            luaL_requiref(L, "u8g2", luaopen_u8g2, 1);
            // Each luaL_requiref leaves its module on the stack; this drops them all, as the
            // globals are already set.
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "chip_attach", ChipAttach);
            lua_register(L, "chip_counts", ChipCounts);
            lua_register(L, "chip_read", ChipRead);
            lua_register(L, "glyph", Glyph);
            lua_register(L, "rom_cell", RomCell);
            lua_register(L, "oled_attach", OledAttach);
            lua_register(L, "frame_diff", FrameDiff);
            Exec(L, kPrelude);
            // Messages from opening the libraries and running the prelude are dropped here, so the
            // script's first log_take sees only its own.
            g_log_lines.clear();
            Exec(L, code_);
            std::lock_guard g(board_lock());
            // The models are taken off both buses under the board lock, so nothing is left
            // attached once the script is over.
            i2c::detach_all();
            spi::attach(static_cast<unsigned>(spi_port_of_bus(5)), nullptr);
        });
    }
    static inline const char *code_;
};

TEST_F(GtfontLib, InitKeepsTheFirstDeviceAndTheChipReads) {
    // r_dat_bat returns the first byte it read: 0x56 is the V of VXGTROM1. Collection runs twice
    // because Lua frees an object with a finalizer only in a later cycle. The second init names
    // chip select 36, where no chip listens, so the count going from 1 to 2 shows that its wake
    // byte went to 35.
    Run(R"lua(
chip_attach(true)
-- A full-duplex device, as spi.deviceSetup makes it by default.
local dev = spi.deviceSetup(5, 35, 0, 0, 8, 20000000)
expect(gtfont.init(dev), true)
local reads, other = chip_counts()
expect(other, 1, "one 0xFF wakes the chip")
local first, head = chip_read(0, 8)
expect(head, "VXGTROM1", "0x03 and the address, then the data")
expect(first, 0x56)
-- The library holds the first device: it survives the script dropping it,
-- and a later device is not taken.
dev = nil
collectgarbage()
collectgarbage()
expect(gtfont.init(spi.deviceSetup(5, 36, 0, 0, 8, 20000000)), true)
expect(select(2, chip_read(0, 8)), "VXGTROM1", "still the first device")
expect(select(2, chip_counts()), 2, "the wake byte went to the first device")
-- Glyphs: a strike size is the ROM cell; another size is scaled from the
-- next larger strike; codes outside the tables fail.
local w, zhong = glyph(1, 0xD6D0, 24)
expect(w, 24)
expect(zhong == rom_cell(true, 0xD6D0, 2), true, "24 px straight from the ROM")
expect(glyph(4, 0x41, 16), 16)
expect(select(2, glyph(4, 0x41, 16)) == rom_cell(false, 0x41, 1), true)
local w20, scaled = glyph(1, 0xD6D0, 20)
expect(w20, 20)
expect(scaled:find("[^\0]") ~= nil, true, "scaled glyph has ink")
for _, c in ipairs({{1, 0x8140}, {1, 0x41}, {1, 0}, {4, 0x80}, {2, 0xD6D0}}) do
    expect(glyph(c[1], c[2], 16), 0, string.format("type %d code %X", c[1], c[2]))
end
)lua");
}

TEST_F(GtfontLib, OledGlyphsAndFailedReads) {
    // Glyphs are fetched again through glyph() and compared with the frame, so this checks
    // placement, while the test above checks the glyphs themselves. In the failure case the bad
    // code 0x8140 comes before a good one, and the empty frame shows that the call stops there
    // instead of skipping it. font_size:0 in the log is the width of a failed glyph.
    Run(R"lua(
chip_attach(true)
gtfont.init(spi.deviceSetup(5, 35, 0, 0, 8, 20000000))
oled_attach()
expect(u8g2.begin({ic = "ssd1306", mode = "i2c_hw", i2c_id = 0}), 1)
local zb = zbuff.create(1024)
-- GB2312 codes, two bytes each: 中 at (3, 5), 文 16 pixels on.
u8g2.ClearBuffer()
u8g2.drawGtfontGb2312("\xD6\xD0\xCE\xC4", 16, 3, 5)
u8g2.CopyBuffer(zb)
expect(ink(zb) > 20, true, "ink on the frame")
expect(frame_diff(zb, select(2, glyph(1, 0xD6D0, 16)), 16, 3, 5), 0, "中")
expect(frame_diff(zb, select(2, glyph(1, 0xCEC4, 16)), 16, 19, 5), 0, "文")
-- UTF-8: every glyph, ASCII too, advances by the size.
u8g2.ClearBuffer()
u8g2.drawGtfontUtf8("A中", 16, 0, 30)
u8g2.CopyBuffer(zb)
expect(frame_diff(zb, select(2, glyph(4, 0x41, 16)), 16, 0, 30), 0, "A")
expect(frame_diff(zb, select(2, glyph(1, 0xD6D0, 16)), 16, 16, 30), 0, "中 after A")
-- A code the chip has no glyph for ends the call with the log line.
u8g2.ClearBuffer()
log_take()
u8g2.drawGtfontGb2312("\x81\x40\xD6\xD0", 16, 0, 0)
expect(has("get gtfont error size:16 font_size:0"), true)
u8g2.CopyBuffer(zb)
expect(ink(zb), 0, "nothing after the failed glyph")
-- Sizes past the glyph buffer are drawn at 32.
u8g2.ClearBuffer()
u8g2.drawGtfontUtf8("中", 200, 0, 0)
u8g2.CopyBuffer(zb)
expect(frame_diff(zb, select(2, glyph(1, 0xD6D0, 32)), 32, 0, 0), 0, "clamped to 32")
-- With the chip gone every read fails: ones on the bus are no glyph.
chip_attach(false)
u8g2.ClearBuffer()
u8g2.drawGtfontUtf8("中", 16, 0, 0)
expect(has("get gtfont error size:16 font_size:0"), true)
u8g2.CopyBuffer(zb)
expect(ink(zb), 0, "a failed read draws nothing")
u8g2.close()
)lua");
}

} // namespace
