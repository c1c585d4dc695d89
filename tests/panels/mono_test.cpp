// The page-memory controllers and the SSD1322 driven from the datasheets'
// command sets: I2C control bytes decoded by sigrok-cli, addressing modes,
// the Co bit, what each controller needs before it lights its glass, RAM
// geometry (SH1106's 132 columns, the ST7565's reversed ADC), COM pin
// configuration, and the grey controller's window and remap.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "i2c_fixture.h"
#include "mono.h"
#include "panel_host.h"
#include "sigrok_i2c.h"

namespace {

using namespace vx::sim;

constexpr int kCs = 4, kDc = 5, kRst = 16; // PA4, PA5, PB0

mono::Config Preset(const char *name) {
    mono::Config c;
    EXPECT_TRUE(mono::preset(name, c)) << name;
    return c;
}

// The SSD1306 datasheet's suggested bring-up for a 128x64 module on its
// charge pump, horizontal addressing.
const std::vector<uint8_t> kSsd1306Init = {0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D,
                                           0x14, 0x20, 0x00, 0xA1, 0xC8, 0xDA, 0x12, 0x81, 0xCF,
                                           0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0xAF};

// What each controller needs to light its glass.
std::vector<uint8_t> PowerOn(const std::string &model) {
    if (model.rfind("ssd1306", 0) == 0) return {0x8D, 0x14, 0xAF};
    if (model.rfind("st75", 0) == 0 || model == "uc1701") return {0x2F, 0xAF};
    return {0xAF};
}

class MonoTest : public I2cTest {
  protected:
    std::unique_ptr<mono::PageController> oled;

    void Make(const char *name, panel::SpiController::Wiring w = {}) {
        std::lock_guard g(board_lock());
        oled = std::make_unique<mono::PageController>(Preset(name), w);
    }
    void TearDown() override {
        I2cTest::TearDown();
        std::lock_guard g(board_lock());
        oled.reset();
    }
    // One I2C write straight into the controller's I2C side.
    void I2cWrite(const std::vector<uint8_t> &bytes) {
        std::lock_guard g(board_lock());
        mono::I2cFace &f = oled->i2c();
        f.start(false);
        for (uint8_t b : bytes)
            f.write(b);
        f.stop();
    }
    void Cmds(std::vector<uint8_t> c) {
        c.insert(c.begin(), 0x00);
        I2cWrite(c);
    }
    void Data(std::vector<uint8_t> d) {
        d.insert(d.begin(), 0x40);
        I2cWrite(d);
    }
    bool On(unsigned x, unsigned y) {
        std::lock_guard g(board_lock());
        return oled->pixel_on(x, y);
    }
};

// The bring-up and a RAM write on the traced I2C pins: sigrok-cli sees the
// address 3C, a 00 control byte before the commands and 40 before the data.
TEST_F(MonoTest, Ssd1306OnI2cControlBytesDecodedBySigrok) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    TempDir dir;
    std::string vcd = dir / "i2c.vcd";
    Make("ssd1306");
    Attach(0x3C, &oled->i2c());
    I2C_MasterSetup(I2C_ID0, 400000);
    {
        std::lock_guard g(board_lock());
        i2c::drive_pins(true);
        ASSERT_TRUE(pins::trace_start("PA13,PA14,PA15", vcd));
    }
    std::vector<uint8_t> cmds = {0x00};
    cmds.insert(cmds.end(), kSsd1306Init.begin(), kSsd1306Init.end());
    std::vector<uint8_t> window = {0x00, 0x21, 0x00, 0x07, 0x22, 0x00, 0x01};
    std::vector<uint8_t> data = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                                 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    for (auto *w : {&cmds, &window, &data})
        EXPECT_EQ(
            I2C_BlockWrite(I2C_ID0, 0x3C, w->data(), static_cast<uint32_t>(w->size()), 0, nullptr, nullptr),
            0);
    WaitMs(0.05);
    {
        std::lock_guard g(board_lock());
        pins::drive(pins::attach("marker"), 13, pins::Drive::High); // a last edge after the stop
    }
    WaitMs(0.01);
    {
        std::lock_guard g(board_lock());
        pins::trace_stop();
        i2c::drive_pins(false);
    }
    CommandOutput r = RunCommand("sigrok-cli -i " + vcd +
                                 " -P i2c:scl=PA14:sda=PA15 -A i2c=start:stop:address-write:data-write");
    ASSERT_EQ(r.code, 0) << r.out;
    // Each transaction: its address and its data bytes, as the decoder shows them.
    std::vector<std::vector<std::string>> seen = I2cTransactions(r.out);
    ASSERT_EQ(seen.size(), 3u) << r.out;
    for (size_t t = 0; t < 3; t++) {
        const std::vector<uint8_t> &sent = t == 0 ? cmds : t == 1 ? window : data;
        ASSERT_EQ(seen[t].size(), sent.size() + 1) << t;
        EXPECT_EQ(seen[t][0], "Address write: 3C");
        for (size_t i = 0; i < sent.size(); i++) {
            char want[32];
            snprintf(want, sizeof want, "Data write: %02X", sent[i]);
            EXPECT_EQ(seen[t][i + 1], want) << t << "/" << i;
        }
    }
    std::lock_guard g(board_lock());
    EXPECT_EQ(oled->i2c().control_bytes, (std::vector<uint8_t>{0x00, 0x00, 0x40}));
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(oled->ram(0, i), data[1 + i]);
        EXPECT_EQ(oled->ram(1, i), data[9 + i]);
    }
    // Segment and COM remap show the module upright: RAM row 0, column 0 is
    // the top left; the diagonal of page 0 runs down to the right.
    for (unsigned i = 0; i < 8; i++)
        EXPECT_TRUE(oled->pixel_on(i, i)) << i;
    EXPECT_FALSE(oled->pixel_on(1, 0));
    EXPECT_TRUE(oled->pixel_on(0, 8));
    EXPECT_FALSE(oled->pixel_on(1, 8));
}

TEST_F(MonoTest, AddressingModesAndTheCoBit) {
    struct Case {
        const char *what;
        std::vector<uint8_t> setup;
        // where the 1st..6th data byte land (page, column)
        std::vector<std::pair<unsigned, unsigned>> at;
    } cases[] = {
        {"horizontal in a window",
         {0x20, 0x00, 0x21, 10, 12, 0x22, 1, 2},
         {{1, 10}, {1, 11}, {1, 12}, {2, 10}, {2, 11}, {2, 12}}},
        {"horizontal wraps to the window's start",
         {0x20, 0x00, 0x21, 10, 11, 0x22, 1, 1},
         {{1, 10}, {1, 11}, {1, 10}, {1, 11}, {1, 10}, {1, 11}}},
        {"vertical", {0x20, 0x01, 0x21, 5, 6, 0x22, 3, 5}, {{3, 5}, {4, 5}, {5, 5}, {3, 6}, {4, 6}, {5, 6}}},
        {"page mode stays in its page",
         {0x20, 0x02, 0xB4, 0x0E, 0x17},
         {{4, 126}, {4, 127}, {4, 0}, {4, 1}, {4, 2}, {4, 3}}},
        {"an invalid mode is ignored",
         {0x20, 0x03, 0xB2, 0x00, 0x10},
         {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Make("ssd1306");
        Cmds(c.setup);
        Data({1, 2, 3, 4, 5, 6});
        std::map<std::pair<unsigned, unsigned>, unsigned> last; // a later byte overwrites
        for (size_t i = 0; i < c.at.size(); i++)
            last[c.at[i]] = unsigned(i + 1);
        std::lock_guard g(board_lock());
        for (auto &[at, byte] : last)
            EXPECT_EQ(oled->ram(at.first, at.second), byte) << "page " << at.first << " column " << at.second;
    }
    // Co = 1: one byte after each control byte; then a stream of data.
    Make("ssd1306");
    I2cWrite({0x80, 0xB3, 0x80, 0x8D, 0x80, 0x14, 0xC0, 0xAA, 0x40, 0x55, 0x66});
    I2cWrite({0x3F, 0xAF});
    std::lock_guard g(board_lock());
    EXPECT_EQ(oled->ram(3, 0), 0xAA);
    EXPECT_EQ(oled->ram(3, 1), 0x55);
    EXPECT_EQ(oled->ram(3, 2), 0x66);
    EXPECT_EQ(oled->i2c().bad_control, 1u) << "bits 5-0 of a control byte are zero";
    EXPECT_TRUE(oled->display_on());
    EXPECT_TRUE(oled->visible()) << "8D 14 came as one-byte commands";
}

// What each controller needs before its glass shows RAM, and the display
// modes that override RAM.
TEST_F(MonoTest, WhatLightsTheGlass) {
    struct Case {
        const char *model;
        std::vector<uint8_t> cmds;
        bool lit; // RAM is all ones
    } cases[] = {
        {"ssd1306", {0xAF}, false}, // no charge pump
        {"ssd1306", {0x8D, 0x14, 0xAF}, true},
        {"ssd1306", {0x8D, 0x14, 0xAF, 0xA7}, false}, // inverse
        {"ssd1306", {0x8D, 0x14, 0xAF, 0xAE}, false},
        {"ssd1309", {0xAF}, true},              // external supply
        {"ssd1309", {0xFD, 0x16, 0xAF}, false}, // locked
        {"sh1106", {0xAF}, true},
        {"st7565", {0xAF}, false}, // power circuits off
        {"st7565", {0x2F, 0xAF}, true},
        {"uc1701", {0x2B, 0xAF}, false},
        {"st7567", {0x2F, 0xAF, 0xA6, 0xA4}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " " << c.cmds.size() << " commands");
        Make(c.model, {kDc, pins::kNoPin});
        PanelHost host(oled.get(), kCs, kDc, pins::kNoPin);
        host.Commands({0x40});
        for (uint8_t page = 0; page < 9; page++) {
            host.Commands({uint8_t(0xB0 | page), 0x00, 0x10});
            host.Data(std::vector<uint8_t>(132, 0xFF));
        }
        host.Commands(c.cmds);
        EXPECT_EQ(On(10, 3), c.lit);
    }
    // All points on needs no RAM.
    Make("ssd1306");
    Cmds({0x8D, 0x14, 0xAF, 0xA5});
    EXPECT_TRUE(On(50, 50));
}

TEST_F(MonoTest, RamGeometryReachesTheGlass) {
    struct Case {
        const char *model;
        std::vector<uint8_t> cmds; // before the byte 0x01 written at (page 0, column `col`)
        unsigned col;
        int gx, gy; // the glass pixel it lights (-1: none)
    } cases[] = {
        {"ssd1306", {0xA1, 0xC8}, 0, 0, 0},
        {"ssd1306", {0xA0, 0xC0}, 0, 127, 63},          // remaps off: the module shows it turned
        {"ssd1306", {0xA1, 0xC8, 0xDA, 0x02}, 0, 0, 0}, // row 0 still on top
        {"ssd1306-128x32", {0xA1, 0xC8, 0xA8, 0x1F, 0xDA, 0x02}, 0, 0, 0},
        {"sh1106", {0xA1, 0xC8}, 2, 0, 0},   // 132 columns, glass from column 2
        {"sh1106", {0xA1, 0xC8}, 0, -1, -1}, // off the glass
        {"st7565", {0xA0, 0xC0}, 0, 0, 0},
        {"st7565", {0xA1, 0xC0}, 4, 127, 0}, // reversed ADC: columns 131-4 are visible
        {"st7565", {0xA1, 0xC0}, 0, -1, -1},
        {"st7565", {0xA0, 0xC8}, 0, 0, 63},
        {"sh1107", {0xDC, 0x00, 0xA0, 0xC0, 0xA8, 0x7F, 0xD3, 0x60}, 0, 0, 0},
        {"sh1108", {0xA0, 0xC0}, 159, 159, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " column " << c.col);
        Make(c.model, {kDc, pins::kNoPin});
        PanelHost host(oled.get(), kCs, kDc, pins::kNoPin);
        std::vector<uint8_t> cmds = c.cmds, on = PowerOn(c.model);
        cmds.insert(cmds.end(), on.begin(), on.end());
        std::vector<uint8_t> at = {0xB0, uint8_t(c.col & 15), uint8_t(0x10 | c.col >> 4)};
        if (std::string(c.model) == "sh1108")
            at = {0xB0, 0x00, uint8_t(c.col & 15), uint8_t(0x10 | c.col >> 4)};
        host.Commands(cmds);
        host.Commands(at);
        host.Data({0x01});
        std::lock_guard g(board_lock());
        const mono::Geometry &gm = oled->config().geometry;
        int n = 0, fx = -1, fy = -1;
        for (unsigned y = 0; y < gm.glass_h; y++)
            for (unsigned x = 0; x < gm.glass_w; x++)
                if (oled->pixel_on(x, y)) {
                    n++;
                    fx = int(x);
                    fy = int(y);
                }
        EXPECT_EQ(n, c.gx < 0 ? 0 : 1);
        EXPECT_EQ(fx, c.gx);
        EXPECT_EQ(fy, c.gy);
    }
}

TEST_F(MonoTest, Sh1106HasNoHorizontalAddressing) {
    Make("sh1106");
    // An SSD1306-style horizontal set-up: 20h is no SH1106 command and its
    // "parameter" 00h sets the column's low nibble.
    Cmds({0xB1, 0x10, 0x05, 0x20, 0x00});
    std::vector<uint8_t> row(134);
    for (size_t i = 0; i < row.size(); i++)
        row[i] = uint8_t(i + 1);
    Data(row);
    std::lock_guard g(board_lock());
    EXPECT_EQ(oled->ram(1, 0), 133) << "the column wrapped inside page 1";
    EXPECT_EQ(oled->ram(1, 131), 132);
    EXPECT_EQ(oled->ram(2, 0), 0) << "never the next page";
    EXPECT_EQ(oled->log().all()[3].note, "unknown command");
}

TEST_F(MonoTest, Ssd1322GreyWindowAndRemap) {
    std::unique_ptr<mono::Ssd1322> grey;
    {
        std::lock_guard g(board_lock());
        grey =
            std::make_unique<mono::Ssd1322>(mono::Ssd1322Config{}, panel::SpiController::Wiring{kDc, kRst});
    }
    PanelHost host(grey.get(), kCs, kDc, kRst);
    host.Reset(0.2, 1);
    host.Command(0xFD, {0x12});
    host.Command(0xCA, {0x3F});
    host.Command(0xA0, {0x06, 0x11});
    host.Command(0x15, {0x1C, 0x5B});
    host.Command(0x75, {0x00, 0x3F});
    host.Command(0xAF);
    // Row 1: a ramp 0..15 over the first 16 pixels, then dark.
    std::vector<uint8_t> row(128, 0);
    for (unsigned i = 0; i < 8; i++)
        row[i] = uint8_t((2 * i) << 4 | (2 * i + 1));
    host.Command(0x5C, std::vector<uint8_t>(128, 0xFF)); // row 0 at full level
    host.Command(0x15, {0x1C, 0x5B});
    host.Command(0x75, {0x01, 0x01});
    host.Command(0x5C, row);
    {
        std::lock_guard g(board_lock());
        for (unsigned x = 0; x < 16; x++)
            EXPECT_EQ(grey->level(x, 1), x) << x;
        EXPECT_EQ(grey->level(16, 1), 0);
        EXPECT_EQ(grey->level(255, 0), 15);
        panel::Image img = grey->glass();
        EXPECT_EQ(img.w, 256u);
        EXPECT_EQ(img.at(7, 1), 0x777777u);
    }
    host.Command(0xFD, {0x16});
    host.Command(0xAE);
    std::lock_guard g(board_lock());
    EXPECT_TRUE(grey->display_on()) << "locked: AE was refused";
    EXPECT_TRUE(grey->log().all().back().ignored);
    grey.reset();
}

} // namespace
