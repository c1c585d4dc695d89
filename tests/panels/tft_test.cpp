// The TFT controller model driven by a host written from the controllers'
// command descriptions: windows and memory writes read back from the PNG,
// memory access control, glass offsets, sleep/display/inversion, the waits
// after resets and sleep changes, pixel formats, the slow-panel setting, a
// bring-up stream decoded by sigrok-cli and a QR code read by zbarimg.
#include <gtest/gtest.h>

#include <sstream>

#include "panel_host.h"
#include "tft.h"

namespace {

using namespace vx::sim;

constexpr int kCs = 32, kDc = 33, kRst = 34; // PC0, PC1, PC2
constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kWhite = 0xFFFF;

tft::Config Preset(const char *name) {
    tft::Config c;
    EXPECT_TRUE(tft::preset(name, c)) << name;
    return c;
}

class TftTest : public BoardTest {
  protected:
    std::unique_ptr<tft::Tft> lcd;
    std::unique_ptr<PanelHost> host;

    void Make(const tft::Config &cfg, int port = -1, uint32_t hz = 16000000) {
        {
            std::lock_guard g(board_lock());
            lcd = std::make_unique<tft::Tft>(cfg, panel::SpiController::Wiring{kDc, kRst});
        }
        host = std::make_unique<PanelHost>(lcd.get(), kCs, kDc, kRst, port, hz);
    }
    void TearDown() override {
        host.reset();
        std::lock_guard g(board_lock());
        lcd.reset();
    }
    // Reset, sleep out, 16-bit pixels, orientation, display on, with the
    // datasheet's waits (120 ms after a reset of an awake controller).
    void BringUp(uint8_t madctl = 0) {
        host->Reset(0.02, 120);
        host->Command(tft::kSwReset);
        WaitMs(10);
        host->Command(tft::kSleepOut);
        WaitMs(10);
        host->Command(tft::kPixelFormat, {0x55});
        host->Command(tft::kMadctl, {madctl});
        host->Command(tft::kDisplayOn);
    }
    void Window(unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
        host->Command(tft::kColumnSet, {uint8_t(x0 >> 8), uint8_t(x0), uint8_t(x1 >> 8), uint8_t(x1)});
        host->Command(tft::kRowSet, {uint8_t(y0 >> 8), uint8_t(y0), uint8_t(y1 >> 8), uint8_t(y1)});
    }
    void Fill(unsigned x0, unsigned y0, unsigned x1, unsigned y1, uint16_t colour) {
        Window(x0, y0, x1, y1);
        host->Command(tft::kMemoryWrite, Pixels565(colour, size_t{x1 - x0 + 1} * (y1 - y0 + 1)));
    }
    panel::Image Glass() {
        std::lock_guard g(board_lock());
        return lcd->glass();
    }
    const panel::CommandLog &Log() { return lcd->log(); }
};

TEST_F(TftTest, AWindowDrawnShowsInThePngReadBack) {
    Make(Preset("st7789"));
    BringUp();
    Fill(10, 20, 19, 29, kRed);
    // 3Ch goes on where the last write stopped: the full window wrapped to its start.
    Window(100, 200, 103, 200);
    host->Command(tft::kMemoryWrite, Pixels565(kBlue, 4));
    host->Command(tft::kMemoryWriteContinue, Pixels565(kWhite, 4));
    TempDir dir;
    std::string png = dir / "lcd.png";
    ASSERT_TRUE(panel::write_png(png, Glass()));
    panel::Image img;
    ASSERT_TRUE(panel::read_png(png, img));
    ASSERT_EQ(img.w, 240u);
    ASSERT_EQ(img.h, 320u);
    for (unsigned y = 18; y < 32; y++)
        for (unsigned x = 8; x < 22; x++) {
            bool inside = x >= 10 && x <= 19 && y >= 20 && y <= 29;
            EXPECT_EQ(img.at(x, y), inside ? 0xFF0000u : 0u) << x << "," << y;
        }
    for (unsigned x = 100; x <= 103; x++) {
        EXPECT_EQ(img.at(x, 200), 0xFFFFFFu) << x;
        EXPECT_EQ(img.at(x, 201), 0u) << x;
    }
    EXPECT_EQ(lcd->frames(), 3u);
}

// Logical (3, 5) is written red and (4, 5) green; where each lands in the
// 240 x 320 memory under each memory access control value.
TEST_F(TftTest, MemoryAccessControlMovesWhereLogicalPixelsLand) {
    struct Case {
        uint8_t madctl;
        unsigned rx, ry, gx, gy;
    } cases[] = {
        {0x00, 3, 5, 4, 5},     {0x10, 3, 5, 4, 5}, // ML: refresh order only
        {0x04, 3, 5, 4, 5},                         // MH: likewise
        {0x40, 236, 5, 235, 5}, {0x80, 3, 314, 4, 314}, {0xC0, 236, 314, 235, 314}, {0x20, 5, 3, 5, 4},
        {0x60, 234, 3, 234, 4}, {0xA0, 5, 316, 5, 315}, {0xE0, 234, 316, 234, 315},
    };
    Make(Preset("st7789"));
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "MADCTL " << std::hex << int(c.madctl));
        BringUp(c.madctl);
        Fill(3, 5, 4, 5, kRed);
        Window(4, 5, 4, 5);
        host->Command(tft::kMemoryWrite, Pixels565(kGreen, 1));
        panel::Image img = Glass();
        EXPECT_EQ(img.at(c.rx, c.ry), 0xFF0000u);
        EXPECT_EQ(img.at(c.gx, c.gy), 0x00FF00u);
        Fill(0, 0, (c.madctl & 0x20) ? 319 : 239, (c.madctl & 0x20) ? 239 : 319, 0);
    }
}

// Smaller glasses on larger memories: what the offsets of the modules are.
TEST_F(TftTest, GlassOffsetsAndModuleWiring) {
    struct Case {
        const char *model;
        uint8_t madctl;
        unsigned lx, ly; // logical pixel written red
        int gx, gy;      // where the glass shows it (-1: not on the glass)
    } cases[] = {
        {"st7789-240x240", 0x00, 0, 0, 0, 0},
        {"st7789-240x240", 0x80, 0, 0, -1, -1}, // MY: row 0 is memory row 319, off the glass
        {"st7789-240x240", 0x80, 0, 80, 0, 239},
        {"st7789-135x240", 0x00, 52, 40, 0, 0},
        {"st7735", 0xC8, 2, 1, 0, 0}, // MX|MY|BGR on a module turned half round with a BGR filter
        {"st7735", 0x08, 129, 160, 0, 0},
        {"st7735-128x128", 0xC8, 2, 3, 0, 0},
        {"ili9341", 0x48, 0, 0, 0, 0}, // MX|BGR shows the module upright
        {"gc9a01", 0x08, 120, 120, 120, 120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " MADCTL " << std::hex << int(c.madctl) << std::dec
                                        << " (" << c.lx << "," << c.ly << ")");
        Make(Preset(c.model));
        BringUp(c.madctl);
        Fill(c.lx, c.ly, c.lx, c.ly, kRed);
        panel::Image img = Glass();
        unsigned red = 0;
        int fx = -1, fy = -1;
        for (unsigned y = 0; y < img.h; y++)
            for (unsigned x = 0; x < img.w; x++)
                if (img.at(x, y) != 0) {
                    red++;
                    fx = int(x);
                    fy = int(y);
                    EXPECT_EQ(img.at(x, y), 0xFF0000u) << "colour order";
                }
        EXPECT_EQ(red, c.gx < 0 ? 0u : 1u);
        EXPECT_EQ(fx, c.gx);
        EXPECT_EQ(fy, c.gy);
        TearDown();
    }
}

TEST_F(TftTest, RoundGlassShowsNothingOutsideItsCircle) {
    Make(Preset("gc9a01"));
    BringUp(0x08);
    Fill(0, 0, 239, 239, kWhite);
    panel::Image img = Glass();
    EXPECT_EQ(img.at(0, 0), 0u);
    EXPECT_EQ(img.at(239, 239), 0u);
    EXPECT_EQ(img.at(120, 0), 0xFFFFFFu);
    EXPECT_EQ(img.at(120, 120), 0xFFFFFFu);
}

TEST_F(TftTest, GlassFollowsSleepDisplayOnAndInversion) {
    Make(Preset("st7789-240x240"));
    host->Reset(0.02, 10);
    host->Command(tft::kPixelFormat, {0x55});
    Fill(0, 0, 239, 239, kBlue);
    EXPECT_EQ(Glass().at(5, 5), 0u) << "asleep after reset: nothing shown";
    host->Command(tft::kSleepOut);
    WaitMs(10);
    EXPECT_EQ(Glass().at(5, 5), 0u) << "out of sleep, display still off";
    host->Command(tft::kDisplayOn);
    EXPECT_EQ(Glass().at(5, 5), 0x0000FFu);
    host->Command(tft::kInvertOn);
    EXPECT_EQ(Glass().at(5, 5), 0xFFFF00u);
    host->Command(tft::kInvertOff);
    host->Command(tft::kDisplayOff);
    EXPECT_EQ(Glass().at(5, 5), 0u);
    host->Command(tft::kDisplayOn);
    WaitMs(120);
    host->Command(tft::kSleepIn);
    WaitMs(10);
    Fill(0, 0, 9, 9, kRed); // memory takes it; the sleeping glass does not change
    EXPECT_EQ(Glass().at(5, 5), 0x0000FFu);
    WaitMs(120);
    host->Command(tft::kSleepOut);
    WaitMs(10);
    EXPECT_EQ(Glass().at(5, 5), 0xFF0000u);
}

// Each case runs its steps from a fresh reset; the last command sent must be
// refused because it came before the datasheet's wait.
TEST_F(TftTest, CommandsBeforeTheDatasheetWaitAreRefused) {
    struct Step {
        uint8_t cmd;
        double wait_ms_after;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"a command 1 ms after a hardware reset", {{tft::kDisplayOn, 0}}},
        {"a command 2 ms after sleep out", {{tft::kSleepOut, 2}, {tft::kDisplayOn, 0}}},
        {"a command 3 ms after a software reset", {{tft::kSwReset, 3}, {tft::kDisplayOn, 0}}},
        {"sleep in 50 ms after sleep out", {{tft::kSleepOut, 50}, {tft::kSleepIn, 0}}},
        {"sleep out 60 ms after sleep in", {{tft::kSleepOut, 130}, {tft::kSleepIn, 60}, {tft::kSleepOut, 0}}},
        {"sleep out 50 ms after a software reset while awake",
         {{tft::kSleepOut, 130}, {tft::kSwReset, 50}, {tft::kSleepOut, 0}}},
    };
    for (bool strict : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (strict ? "" : " (flag only)"));
            tft::Config cfg = Preset("st7789");
            cfg.strict_timing = strict;
            Make(cfg);
            host->Reset(0.02, c.steps.size() == 1 ? 1 : 10);
            for (const Step &s : c.steps) {
                host->Command(s.cmd);
                WaitMs(s.wait_ms_after);
            }
            const panel::Command &last = Log().all().back();
            EXPECT_EQ(last.code, c.steps.back().cmd);
            EXPECT_EQ(last.ignored, strict);
            EXPECT_FALSE(last.note.empty());
            for (size_t i = 0; i + 1 < Log().all().size(); i++)
                EXPECT_FALSE(Log().all()[i].ignored) << "step " << i;
            TearDown();
        }
    }
}

TEST_F(TftTest, PixelFormats) {
    Make(Preset("st7789"));
    host->Reset(0.02, 10);
    host->Command(tft::kSleepOut);
    WaitMs(10);
    host->Command(tft::kDisplayOn);
    // After reset the format is 18 bits: 565 data makes other colours and
    // fewer pixels.
    Fill(0, 0, 3, 0, kRed);
    panel::Image img = Glass();
    EXPECT_EQ(lcd->bits_per_pixel(), 18u);
    EXPECT_NE(img.at(0, 0), 0xFF0000u);
    EXPECT_EQ(img.at(3, 0), 0u) << "8 bytes are only 2 pixels of 18 bits";
    // 18 bits: three bytes, six bits each at the top.
    Window(0, 1, 0, 1);
    host->Command(tft::kMemoryWrite, {0xFC, 0x80, 0x00});
    EXPECT_EQ(Glass().at(0, 1), 0xFF8200u);
    // 12 bits: two pixels in three bytes.
    host->Command(tft::kPixelFormat, {0x53});
    Window(0, 2, 1, 2);
    host->Command(tft::kMemoryWrite, {0xF0, 0x00, 0xFF});
    EXPECT_EQ(Glass().at(0, 2), 0xFF0000u);
    EXPECT_EQ(Glass().at(1, 2), 0x00FFFFu);
    // A format the model does not take keeps the one in force.
    host->Command(tft::kPixelFormat, {0x07});
    EXPECT_EQ(lcd->bits_per_pixel(), 12u);
    EXPECT_FALSE(Log().all().back().note.empty());
}

TEST_F(TftTest, WindowEdgeCases) {
    Make(Preset("st7789"));
    BringUp();
    Fill(0, 0, 1, 1, kWhite);
    // Two of CASET's four parameters, then a write: the window stays 0-1.
    host->Command(tft::kColumnSet, {0x00, 0x10});
    host->Command(tft::kMemoryWrite, Pixels565(kRed, 4));
    EXPECT_TRUE(Log().all()[Log().all().size() - 2].ignored);
    EXPECT_EQ(Glass().at(0, 0), 0xFF0000u);
    EXPECT_EQ(Glass().at(1, 1), 0xFF0000u);
    EXPECT_EQ(Glass().at(16, 0), 0u);
    // Start after end: the data is dropped.
    uint64_t dropped = lcd->pixels_dropped();
    Window(20, 0, 10, 0);
    host->Command(tft::kMemoryWrite, Pixels565(kRed, 3));
    EXPECT_EQ(lcd->pixels_dropped(), dropped + 3);
    // Past the memory's last column: dropped, the rest lands.
    Window(238, 0, 241, 0);
    host->Command(tft::kMemoryWrite, Pixels565(kGreen, 4));
    EXPECT_EQ(Glass().at(239, 0), 0x00FF00u);
    EXPECT_EQ(lcd->pixels_dropped(), dropped + 5);
}

TEST_F(TftTest, VendorCommandsAreTakenAndRecorded) {
    Make(Preset("gc9a01"));
    host->Reset(0.02, 10);
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> seq = {
        {0xEF, {}},     {0xEB, {0x14}}, {0xFE, {}},
        {0xEF, {}},     {0x84, {0x40}}, {0xB6, {0x00, 0x20}},
        {0x36, {0x08}}, {0x3A, {0x05}}, {0xF0, {0x45, 0x09, 0x08, 0x08, 0x26, 0x2A}},
        {0x11, {}},
    };
    std::vector<uint8_t> sent;
    for (auto &[c, p] : seq) {
        host->Command(c, p);
        sent.push_back(c);
        sent.insert(sent.end(), p.begin(), p.end());
    }
    EXPECT_EQ(Log().accepted_bytes(), sent);
    EXPECT_EQ(Log().refused(), 0u);
    EXPECT_EQ(lcd->madctl(), 0x08);
    EXPECT_EQ(lcd->bits_per_pixel(), 16u);
}

// The bring-up stream on the high-speed port's traced pins, as sigrok-cli's
// SPI decoder reads it, equals what the model took.
TEST_F(TftTest, SigrokDecodesTheStreamTheModelTook) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    TempDir dir;
    std::string vcd = dir / "lcd.vcd";
    Make(Preset("st7789"), /*port=*/0, 8000000);
    {
        std::lock_guard g(board_lock());
        spi::drive_pins(0, true);
        ASSERT_TRUE(pins::trace_start("PC12,PC13,PC15,PC0,PC1", vcd));
    }
    BringUp(0x60);
    Window(0, 0, 3, 0);
    host->Command(tft::kMemoryWrite, Pixels565(0x1234, 4));
    WaitMs(0.01);
    {
        std::lock_guard g(board_lock());
        pins::trace_stop();
        spi::drive_pins(0, false);
    }
    CommandOutput r =
        RunCommand("sigrok-cli -i " + vcd + " -P spi:clk=PC12:mosi=PC13:miso=PC15:cs=PC0 -A spi=mosi-data");
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<uint8_t> decoded;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (size_t colon = line.find(": "); colon != std::string::npos)
            decoded.push_back(static_cast<uint8_t>(strtoul(line.c_str() + colon + 2, nullptr, 16)));
    std::vector<uint8_t> want = Log().accepted_bytes();
    for (int i = 0; i < 4; i++) { // the pixels, not kept in the record
        want.push_back(0x12);
        want.push_back(0x34);
    }
    EXPECT_EQ(decoded, want);
    std::vector<uint8_t> bring_up = {0x01, 0x11, 0x3A, 0x55, 0x36, 0x60, 0x29};
    EXPECT_TRUE(std::equal(bring_up.begin(), bring_up.end(), decoded.begin()));
}

TEST_F(TftTest, SlowPanelHoldsTheBus) {
    auto time_of = [this](const std::function<void()> &f) {
        Tick t0 = Now();
        f();
        return Now() - t0;
    };
    tft::Config fast = Preset("st7789"), slow = fast;
    slow.min_byte_time = 2 * kTicksPerUs;
    slow.min_frame_time = 20 * kTicksPerMs;
    Tick times[2][2];
    int i = 0;
    for (const tft::Config *cfg : {&fast, &slow}) {
        Make(*cfg, 0, 16000000);
        BringUp();
        times[i][0] = time_of([this] { host->Data(std::vector<uint8_t>(200, 0)); });
        times[i][1] = time_of([this] {
            Fill(0, 0, 0, 0, kRed);
            Fill(1, 0, 1, 0, kRed);
        });
        TearDown();
        i++;
    }
    EXPECT_LT(times[0][0], 200 * kTicksPerUs) << "200 bytes at 16 MHz";
    EXPECT_GE(times[1][0], 400 * kTicksPerUs) << "2 us a byte";
    EXPECT_LT(times[0][1], 5 * kTicksPerMs);
    EXPECT_GE(times[1][1], 20 * kTicksPerMs) << "the second memory write waits for the frame time";
}

// A QR code made by qrencode, written into the panel as RGB565 and read back
// from the panel's PNG by zbarimg.
TEST_F(TftTest, QrCodeWrittenThroughThePanelDecodesWithZbarimg) {
    if (!OnPath("qrencode") || !OnPath("zbarimg")) GTEST_SKIP() << "qrencode or zbarimg is not installed";
    TempDir dir;
    const std::string url = "https://example.org/vexora/panel?x=1";
    ASSERT_EQ(RunCommand("qrencode -s 4 -m 4 -o " + (dir / "qr.png") + " '" + url + "'").code, 0);
    panel::Image qr;
    ASSERT_TRUE(panel::read_png(dir / "qr.png", qr));
    ASSERT_LE(qr.w, 240u);
    ASSERT_LE(qr.h, 240u);
    Make(Preset("st7789-240x240"));
    BringUp();
    Fill(0, 0, 239, 239, kWhite);
    Window(10, 10, 10 + qr.w - 1, 10 + qr.h - 1);
    std::vector<uint8_t> px;
    for (unsigned y = 0; y < qr.h; y++)
        for (unsigned x = 0; x < qr.w; x++) {
            uint16_t c = (qr.at(x, y) & 0x800000) ? kWhite : 0x0000;
            px.push_back(uint8_t(c >> 8));
            px.push_back(uint8_t(c));
        }
    host->Command(tft::kMemoryWrite, px);
    ASSERT_TRUE(panel::write_png(dir / "lcd.png", Glass()));
    // zbarimg's complaints about a missing system bus go to stderr, away from the result.
    CommandOutput r = RunCommand("(zbarimg -q --raw " + (dir / "lcd.png") + " 2>/dev/null)");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, url + "\n");
}

} // namespace
