// Our monochrome kit without a board: the primitives on the frame buffer
// (checked against the geometry they stand for), rotation, bitmaps, and the
// framing layers as a recording bus sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "u8g2.h"
#include "vexofonts.h"

namespace {

using Pixels = std::set<std::pair<int, int>>;

// A bus that records what the framing hands it.
struct Record {
    // Each byte keeps the DC level that held when it was sent, which is how the SPI tests tell
    // commands from data.
    struct Byte {
        uint8_t value, dc, transfer;
    };
    std::vector<Byte> bytes;
    // The same bytes grouped by transfer, as the I2C test needs them: there the first byte of a
    // transfer says what follows.
    std::vector<std::vector<uint8_t>> transfers;
    uint8_t dc = 0, open = 0, count = 0;
};
// Global because the byte callback is a plain function. Open empties it, and a test that wants
// just its own traffic empties it again after the init sequence.
Record g_rec;

// Stands in for the hardware byte layer. DC is remembered between messages, since the library
// sends it ahead of the bytes it applies to. Messages without a case are accepted too, because
// returning 1 means success.
uint8_t RecordByte(u8x8_t *, uint8_t msg, uint8_t arg_int, void *arg_ptr) {
    switch (msg) {
    case U8X8_MSG_BYTE_SET_DC:
        g_rec.dc = arg_int;
        break;
    case U8X8_MSG_BYTE_START_TRANSFER:
        EXPECT_FALSE(g_rec.open) << "nested transfer";
        g_rec.open = 1;
        g_rec.count++;
        g_rec.transfers.emplace_back();
        break;
    case U8X8_MSG_BYTE_END_TRANSFER:
        g_rec.open = 0;
        break;
    case U8X8_MSG_BYTE_SEND:
        for (int i = 0; i < arg_int; i++) {
            uint8_t b = static_cast<uint8_t *>(arg_ptr)[i];
            g_rec.bytes.push_back({b, g_rec.dc, g_rec.count});
            if (!g_rec.transfers.empty()) g_rec.transfers.back().push_back(b);
        }
        break;
    }
    return 1;
}
// Accepts pin and delay messages without acting on them, so the init sequence runs without
// waiting.
uint8_t NoGpio(u8x8_t *, uint8_t, uint8_t, void *) {
    return 1;
}

class Kit : public ::testing::Test {
  protected:
    // The order matters: the buffer size is known only after setup, and the pointer is handed over
    // after assign, which may move the storage. When this returns, the buffer is blank and g_rec
    // holds the init sequence.
    void Open(u8g2_setup_fn setup, const u8g2_cb_t *rot = U8G2_R0) {
        g_rec = Record{};
        setup(&u8g2_, rot, RecordByte, NoGpio);
        u8g2_InitDisplay(&u8g2_);
        buf_.assign(u8g2_GetBufferSize(&u8g2_), 0);
        u8g2_SetBufferPtr(&u8g2_, buf_.data());
    }
    void SetUp() override { Open(u8g2_Setup_ssd1306_128x64_noname_f); }
    // Set pixels in physical coordinates.
    Pixels Ink() const {
        Pixels p;
        // A buffer row is tile_width * 8 bytes, and each byte is eight pixels downwards with bit 0
        // on top. On a panel 128 wide, bit 3 of byte 130 is x = 2, y = 8 + 3 = 11. Rotation is not
        // undone.
        const int tw = u8g2_.u8x8.display_info->tile_width;
        for (size_t i = 0; i < buf_.size(); i++)
            for (int b = 0; b < 8; b++)
                if (buf_[i] >> b & 1)
                    p.insert({static_cast<int>(i % (tw * 8)), static_cast<int>(i / (tw * 8)) * 8 + b});
        return p;
    }
    void Clear() { std::fill(buf_.begin(), buf_.end(), 0); }
    u8g2_t u8g2_{};
    std::vector<uint8_t> buf_;
};

TEST_F(Kit, LinesAndBoxes) {
    u8g2_DrawLine(&u8g2_, 0, 0, 3, 0);
    EXPECT_EQ(Ink(), (Pixels{{0, 0}, {1, 0}, {2, 0}, {3, 0}})) << "both end points";
    Clear();
    // The longer axis spans 10 - 4 = 6 steps, so with both ends the line has 7 pixels.
    u8g2_DrawLine(&u8g2_, 10, 10, 4, 7);
    Pixels l = Ink();
    EXPECT_EQ(l.size(), 7u);
    EXPECT_TRUE(l.count({10, 10}) && l.count({4, 7}));
    Clear();
    // Columns -2 to 2 and rows -2 to 1 leave 3 by 2 pixels on the surface.
    u8g2_DrawBox(&u8g2_, -2, -2, 5, 4); // clipped at the corner
    EXPECT_EQ(Ink().size(), 3u * 2u);
    Clear();
    u8g2_DrawFrame(&u8g2_, 10, 10, 5, 4);
    // Two rows of 5 plus two sides of 2, with the corners counted once.
    EXPECT_EQ(Ink().size(), 14u);
    Clear();
    u8g2_DrawRFrame(&u8g2_, 0, 0, 20, 10, 3);
    u8g2_DrawRBox(&u8g2_, 30, 0, 20, 10, 3);
    Pixels r = Ink();
    EXPECT_FALSE(r.count({0, 0}) || r.count({30, 0})) << "corners rounded off";
    EXPECT_TRUE(r.count({10, 0}) && r.count({0, 5}) && r.count({40, 5}) && r.count({49, 5}));
    EXPECT_FALSE(r.count({10, 5})) << "a frame is hollow";
    Clear();
    // Radius 3 needs 2 * (3 + 1) = 8 columns, so 7 is just too narrow.
    u8g2_DrawRBox(&u8g2_, 0, 0, 7, 20, 3); // narrower than two corners: nothing
    EXPECT_TRUE(Ink().empty());
}

TEST_F(Kit, CirclesAndEllipsesKeepTheirGeometry) {
    const int cx = 64, cy = 32;
    // The largest radius, 30, covers rows 2 to 62 around the centre, so clipping at the 64-row
    // panel does not disturb the checks.
    for (int r : {1, 5, 17, 30}) {
        Clear();
        u8g2_DrawCircle(&u8g2_, cx, cy, static_cast<int16_t>(r), U8G2_DRAW_ALL);
        Pixels c = Ink();
        for (auto [x, y] : c) {
            EXPECT_LT(std::fabs(std::hypot(x - cx, y - cy) - r), 1.0) << r << ": " << x << "," << y;
            // 8-fold symmetry.
            for (auto [dx, dy] : {std::pair{x - cx, y - cy}, {y - cy, x - cx}})
                for (int sx : {-1, 1})
                    for (int sy : {-1, 1})
                        EXPECT_TRUE(c.count({cx + sx * dx, cy + sy * dy})) << r;
        }
        // Inverting draws each point once: a second pass clears all.
        u8g2_SetDrawColor(&u8g2_, 2);
        // Colour 2 flips pixels. A point visited twice in this pass would be switched off and on
        // again, and so remain in Ink().
        u8g2_DrawCircle(&u8g2_, cx, cy, static_cast<int16_t>(r), U8G2_DRAW_ALL);
        u8g2_SetDrawColor(&u8g2_, 1);
        EXPECT_TRUE(Ink().empty()) << r;
        u8g2_DrawDisc(&u8g2_, cx, cy, static_cast<int16_t>(r), U8G2_DRAW_ALL);
        Pixels d = Ink();
        for (auto p : c)
            EXPECT_TRUE(d.count(p)) << "the disc covers its circle";
        // Scans one pixel beyond the circle. Points between r - 1 and r + 1 from the centre may go
        // either way, as rounding decides there.
        for (int y = cy - r - 1; y <= cy + r + 1; y++)
            for (int x = cx - r - 1; x <= cx + r + 1; x++) {
                double dist = std::hypot(x - cx, y - cy);
                if (dist < r - 1) {
                    EXPECT_TRUE(d.count({x, y}));
                }
                if (dist > r + 1) {
                    EXPECT_FALSE(d.count({x, y}));
                }
            }
    }
    // One quadrant only.
    Clear();
    // Rows grow downwards, so the upper half is y <= cy, and the axes belong to the quadrant.
    u8g2_DrawCircle(&u8g2_, cx, cy, 10, U8G2_DRAW_UPPER_RIGHT);
    for (auto [x, y] : Ink())
        EXPECT_TRUE(x >= cx && y <= cy);
    Clear();
    u8g2_DrawEllipse(&u8g2_, cx, cy, 30, 12, U8G2_DRAW_ALL);
    Pixels e = Ink();
    EXPECT_TRUE(e.count({cx + 30, cy}) && e.count({cx - 30, cy}) && e.count({cx, cy - 12}) &&
                e.count({cx, cy + 12}));
    for (auto [x, y] : e) {
        // The ellipse equation gives 1 on the curve; 0.2 allows for rounding to whole pixels.
        double v = std::pow((x - cx) / 30.0, 2) + std::pow((y - cy) / 12.0, 2);
        EXPECT_NEAR(v, 1.0, 0.2) << x << "," << y;
        EXPECT_TRUE(e.count({2 * cx - x, y}) && e.count({x, 2 * cy - y}));
    }
    // Drawn over the outline without clearing, so both are counted. The area is about 1131 pixels,
    // with a tenth either way allowed.
    u8g2_DrawFilledEllipse(&u8g2_, cx, cy, 30, 12, U8G2_DRAW_ALL);
    EXPECT_NEAR(static_cast<double>(Ink().size()), M_PI * 30 * 12, M_PI * 30 * 12 * 0.1);
}

TEST_F(Kit, TriangleBitmapAndRotation) {
    u8g2_DrawTriangle(&u8g2_, 0, 0, 20, 0, 0, 20);
    Pixels t = Ink();
    EXPECT_TRUE(t.count({0, 0}) && t.count({20, 0}) && t.count({0, 20}) && t.count({5, 5}));
    EXPECT_FALSE(t.count({15, 15}));
    // Half of a 21 by 21 square is 220.5. The count is 231 with the whole diagonal and 210 without
    // it, and both pass.
    EXPECT_NEAR(static_cast<double>(t.size()), 21 * 21 / 2.0, 25);
    // XBM: bit 0 is the leftmost pixel; a solid bitmap clears its zero bits.
    Clear();
    u8g2_DrawBox(&u8g2_, 0, 0, 10, 2);
    // Ten pixels take two bytes per row: bit 0 of the first is x = 0, bit 1 of the second is x =
    // 9, and 0x80 in the next row is x = 7. The box drawn before shows that zero bits clear.
    const uint8_t xbm[] = {0x01, 0x02, 0x80, 0x00};
    u8g2_DrawXBM(&u8g2_, 0, 0, 10, 2, xbm);
    EXPECT_EQ(Ink(), (Pixels{{0, 0}, {9, 0}, {7, 1}}));
    u8g2_SetBitmapMode(&u8g2_, 1);
    u8g2_DrawBox(&u8g2_, 0, 0, 10, 2);
    u8g2_DrawXBM(&u8g2_, 0, 0, 10, 2, xbm);
    EXPECT_EQ(Ink().size(), 20u) << "transparent bitmaps leave the background";
    // A quarter turn: the surface is 64 x 128 and its origin is the top right.
    Open(u8g2_Setup_ssd1306_128x64_noname_f, U8G2_R1);
    EXPECT_EQ(u8g2_GetDisplayWidth(&u8g2_), 64);
    EXPECT_EQ(u8g2_GetDisplayHeight(&u8g2_), 128);
    u8g2_DrawPixel(&u8g2_, 0, 0);
    u8g2_DrawPixel(&u8g2_, 63, 127);
    u8g2_DrawPixel(&u8g2_, 64, 0); // off the surface
    // Logical (x, y) lands on physical (127 - y, x), so (63, 127) becomes (0, 63), and the pixel
    // at x = 64 leaves no trace.
    EXPECT_EQ(Ink(), (Pixels{{127, 0}, {0, 63}}));
}

TEST_F(Kit, TextInDrawColourWithSolidBackground) {
    u8g2_SetFont(&u8g2_, u8g2_font_opposansm12);
    // Starts from a full screen, because cleared glyph backgrounds would not show on a blank one.
    u8g2_DrawBox(&u8g2_, 0, 0, 128, 64);
    u8g2_SetFontMode(&u8g2_, 0); // solid: the glyph boxes are cleared around the ink
    int16_t w = u8g2_DrawUTF8(&u8g2_, 2, 20, "Hi");
    EXPECT_EQ(w, u8g2_GetUTF8Width(&u8g2_, "Hi"));
    EXPECT_GT(w, 8);
    Pixels after = Ink();
    EXPECT_LT(after.size(), 128u * 64u);
    Clear();
    u8g2_SetFontMode(&u8g2_, 1);
    u8g2_DrawUTF8(&u8g2_, 2, 20, "Hi");
    // The y argument is the baseline. "Hi" has no descenders, so its ink stays in rows 7 to 19 and
    // within the width returned.
    for (auto [x, y] : Ink())
        EXPECT_TRUE(x >= 2 && x < 2 + w && y < 20 && y > 20 - 14) << x << "," << y;
}

TEST_F(Kit, SpiFramingAndPageTiles) {
    // SSD1306 over SPI: commands with DC low; each tile row is column high,
    // column low, page, then 128 data bytes with DC high.
    g_rec = Record{};
    buf_[0] = 0xA5;
    u8g2_SendBuffer(&u8g2_);
    // Eight pages of 3 command bytes and 128 data bytes; the loop below steps through them 131 at
    // a time.
    ASSERT_EQ(g_rec.bytes.size(), 8u * (3 + 128));
    for (int page = 0; page < 8; page++) {
        const auto *row = &g_rec.bytes[static_cast<size_t>(page) * 131];
        EXPECT_EQ(row[0].value, 0x10);
        EXPECT_EQ(row[1].value, 0x00);
        EXPECT_EQ(row[2].value, 0xB0 | page);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(row[i].dc, 0);
        for (int i = 3; i < 131; i++)
            EXPECT_EQ(row[i].dc, 1);
    }
    EXPECT_EQ(g_rec.bytes[3].value, 0xA5);
    // SSD1322: arguments with DC high, a window, then 4-bit pixels.
    Open(u8g2_Setup_ssd1322_nhd_256x64_f);
    // The buffer stays at one bit per pixel, 256 * 64 / 8; the widening to 4 bits happens while
    // sending.
    EXPECT_EQ(u8g2_GetBufferSize(&u8g2_), 2048u);
    g_rec = Record{};
    buf_[0] = 0x01; // pixel (0, 0)
    u8g2_SendBuffer(&u8g2_);
    // Each column address covers four pixels: 0x1C to 0x5B is 64 addresses, or 256 pixels. Rows 0
    // to 7 are the first tile row, and 0x5C opens the data write.
    const std::vector<std::pair<uint8_t, uint8_t>> head = {{0x15, 0}, {0x1C, 1}, {0x5B, 1}, {0x75, 0},
                                                           {0, 1},    {7, 1},    {0x5C, 0}};
    for (size_t i = 0; i < head.size(); i++) {
        EXPECT_EQ(g_rec.bytes[i].value, head[i].first) << i;
        EXPECT_EQ(g_rec.bytes[i].dc, head[i].second) << i;
    }
    EXPECT_EQ(g_rec.bytes[7].value, 0xF0) << "the left pixel in the high nibble";
    EXPECT_EQ(g_rec.bytes.size(), 8u * (7 + 8 * 32 * 4)) << "eight rows of 32 tiles, 4 bytes each";
}

TEST_F(Kit, I2cFramingKeepsControlBytesAndTransferBound) {
    Open(u8g2_Setup_sh1106_i2c_128x64_noname_f);
    // The record is not emptied after Open, so the init sequence's transfers go through the checks
    // below as well.
    u8g2_SendBuffer(&u8g2_);
    size_t data = 0;
    ASSERT_FALSE(g_rec.transfers.empty());
    for (const auto &t : g_rec.transfers) {
        ASSERT_FALSE(t.empty());
        EXPECT_TRUE(t[0] == 0x00 || t[0] == 0x40) << int(t[0]);
        EXPECT_LE(t.size(), 32u);
        // The control byte is not display data. The sum of 1024 is 128 * 64 / 8, so no part of the
        // buffer is lost where transfers are split.
        if (t[0] == 0x40) data += t.size() - 1;
    }
    EXPECT_EQ(data, 1024u);
    // The init sequence's commands also fit: none of its transfers is longer.
    EXPECT_EQ(u8x8_GetI2CAddress(&u8g2_.u8x8), 0x78);
    EXPECT_EQ(u8g2_.u8x8.x_offset, 2) << "SH1106's visible columns start at 2";
}

TEST_F(Kit, ControllerGeometries) {
    struct Case {
        u8g2_setup_fn setup;
        int w, h;
        size_t buffer;
    };
    // Buffers hold whole 8-pixel tiles. 132 columns round up to 17 tiles, or 136 columns, which
    // gives 136 * 64 / 8 = 1088 bytes; the other sizes are simply w * h / 8.
    const Case cases[] = {
        {u8g2_Setup_ssd1306_i2c_128x32_univision_f, 128, 32, 512},
        {u8g2_Setup_sh1107_i2c_64x128_f, 64, 128, 1024},
        {u8g2_Setup_sh1108_i2c_160x160_f, 160, 160, 3200},
        {u8g2_Setup_st7565_ea_dogm132_f, 132, 64, 1088},
        {u8g2_Setup_uc1701_mini12864_f, 128, 64, 1024},
        {u8g2_Setup_ssd1322_nhd_256x64_f, 256, 64, 2048},
    };
    for (const Case &c : cases) {
        Open(c.setup);
        EXPECT_EQ(u8g2_GetDisplayWidth(&u8g2_), c.w);
        EXPECT_EQ(u8g2_GetDisplayHeight(&u8g2_), c.h);
        EXPECT_EQ(u8g2_GetBufferSize(&u8g2_), c.buffer);
        // Larger than each panel listed. On the 132-column one, the four spare buffer columns must
        // stay empty for the count to match.
        u8g2_DrawBox(&u8g2_, 0, 0, 400, 400);
        EXPECT_EQ(Ink().size(), static_cast<size_t>(c.w * c.h)) << "drawing stops at the panel's edge";
    }
}

} // namespace
