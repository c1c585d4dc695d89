// The e-paper model driven with the SSD168x-class command set: BUSY held for
// the software reset and for the refresh after master activation, commands
// refused while busy and in deep sleep, the glass showing the RAM as it was
// at activation only once the refresh is over, the red plane and the RAM
// options of display update control 1, and the data entry modes.
#include <gtest/gtest.h>

#include "epaper.h"
#include "panel_host.h"

namespace {

using namespace vx::sim;

constexpr int kCs = 10, kDc = 11, kRst = 12, kBusy = 13; // PA10-PA13

class EpaperTest : public BoardTest {
  protected:
    std::unique_ptr<epaper::Epaper> epd;
    std::unique_ptr<PanelHost> host;

    void Make(const char *model, int port = -1) {
        epaper::Config c;
        ASSERT_TRUE(epaper::preset(model, c));
        {
            std::lock_guard g(board_lock());
            epd = std::make_unique<epaper::Epaper>(c, epaper::Epaper::Pins{kDc, kRst, kBusy});
        }
        host = std::make_unique<PanelHost>(epd.get(), kCs, kDc, kRst, port, 4000000);
    }
    void TearDown() override {
        host.reset();
        std::lock_guard g(board_lock());
        epd.reset();
    }
    static bool Busy() {
        std::lock_guard g(board_lock());
        return pins::level(kBusy);
    }
    // Polls BUSY every millisecond as a host would; the time it stayed high.
    static double WaitIdleMs(double limit_ms = 10000) {
        Tick t0 = Now();
        for (double t = 0; Busy() && t < limit_ms; t += 1)
            WaitMs(1);
        return double(Now() - t0) / kTicksPerMs;
    }
    // Reset, software reset, a full-panel window, X and Y increasing.
    void Init(unsigned w, unsigned h) {
        host->Reset(10, 10);
        WaitIdleMs();
        host->Command(epaper::kSwReset);
        WaitIdleMs();
        host->Command(epaper::kDriverOutput, {uint8_t(h - 1), uint8_t((h - 1) >> 8), 0x00});
        host->Command(epaper::kDataEntry, {0x03});
        host->Command(epaper::kRamXWindow, {0x00, uint8_t((w + 7) / 8 - 1)});
        host->Command(epaper::kRamYWindow, {0x00, 0x00, uint8_t(h - 1), uint8_t((h - 1) >> 8)});
        Cursor(0, 0);
    }
    void Cursor(unsigned xb, unsigned y) {
        host->Command(epaper::kRamXCounter, {uint8_t(xb)});
        host->Command(epaper::kRamYCounter, {uint8_t(y), uint8_t(y >> 8)});
    }
    panel::Image Glass() {
        std::lock_guard g(board_lock());
        return epd->glass();
    }
};

TEST_F(EpaperTest, RefreshHoldsBusyAndShowsTheRamOfActivation) {
    Make("bw-200x200", /*port=*/2); // SPI1, through the bus
    EXPECT_FALSE(Busy());
    host->Reset(10, 10);
    host->Command(epaper::kSwReset);
    EXPECT_TRUE(Busy());
    host->Command(epaper::kDataEntry, {0x01}); // sent while busy: refused
    EXPECT_TRUE(epd->log().all().back().ignored);
    double reset_ms = WaitIdleMs();
    EXPECT_GE(reset_ms, 1.0);
    EXPECT_LE(reset_ms, 3.0);
    Init(200, 200);
    // White, with a black 16 x 8 block at (16, 4).
    std::vector<uint8_t> ram(25 * 200, 0xFF);
    for (unsigned y = 4; y < 12; y++)
        ram[y * 25 + 2] = ram[y * 25 + 3] = 0x00;
    host->Command(epaper::kWriteBlack, ram);
    host->Command(epaper::kUpdateControl2, {0xF7});
    Tick start = Now();
    host->Command(epaper::kActivate);
    EXPECT_TRUE(Busy());
    // RAM written during the refresh is refused; the refresh shows the old RAM.
    host->Command(epaper::kWriteBlack, std::vector<uint8_t>(100, 0x00));
    EXPECT_TRUE(epd->log().all().back().ignored);
    WaitMs(1000);
    EXPECT_EQ(Glass().at(20, 6), 0xFFFFFFu) << "the refresh is not over";
    WaitIdleMs();
    EXPECT_NEAR(double(Now() - start) / kTicksPerMs, 2000, 2);
    {
        std::lock_guard g(board_lock());
        EXPECT_EQ(epd->last_busy_end() - epd->last_busy_start(), 2 * vx::sim::kTicksPerSecond);
    }
    panel::Image img = Glass();
    EXPECT_EQ(img.at(16, 4), 0u);
    EXPECT_EQ(img.at(31, 11), 0u);
    EXPECT_EQ(img.at(15, 4), 0xFFFFFFu);
    EXPECT_EQ(img.at(32, 4), 0xFFFFFFu);
    EXPECT_EQ(img.at(16, 12), 0xFFFFFFu);
    EXPECT_EQ(epd->refreshes(), 1u);
    // A sequence without a display step (load the LUT) holds BUSY briefly and
    // changes nothing on the glass.
    host->Command(epaper::kUpdateControl2, {0xB1});
    host->Command(epaper::kActivate);
    EXPECT_LT(WaitIdleMs(), 100);
    EXPECT_EQ(epd->refreshes(), 1u);
    // Display mode 2 (partial) is the shorter refresh.
    host->Command(epaper::kUpdateControl2, {0xFF});
    host->Command(epaper::kActivate);
    EXPECT_NEAR(WaitIdleMs(), 500, 5);
}

TEST_F(EpaperTest, RedPlaneAndRamOptions) {
    struct Case {
        uint8_t ctrl1;
        uint32_t black_px, red_px; // (0,0) black in BW RAM and red in red RAM; (8,0) red only
    } cases[] = {
        {0x00, 0xFF0000, 0xFF0000}, // red wins over black
        {0x40, 0x000000, 0xFFFFFF}, // red RAM read as 0
        {0x80, 0x000000, 0xFFFFFF}, // red RAM inverted: the red pixels are not red, the rest is
        {0x08, 0xFF0000, 0xFF0000}, // BW inverted (red still wins)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "21h " << std::hex << int(c.ctrl1));
        Make("bwr-16x4");
        Init(16, 4);
        host->Command(epaper::kWriteBlack, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        Cursor(0, 0);
        host->Command(epaper::kWriteRed, {0x80, 0x80, 0, 0, 0, 0, 0, 0});
        host->Command(epaper::kUpdateControl1, {c.ctrl1});
        host->Command(epaper::kUpdateControl2, {0xF7});
        host->Command(epaper::kActivate);
        WaitIdleMs();
        panel::Image img = Glass();
        EXPECT_EQ(img.at(0, 0), c.black_px);
        EXPECT_EQ(img.at(8, 0), c.red_px);
        if (c.ctrl1 == 0x80) {
            EXPECT_EQ(img.at(9, 0), 0xFF0000u);
        }
        if (c.ctrl1 == 0x08) {
            EXPECT_EQ(img.at(9, 0), 0x000000u);
        }
        TearDown();
    }
}

TEST_F(EpaperTest, DataEntryModes) {
    struct Case {
        uint8_t mode;
        std::vector<uint8_t> xwin, ywin;               // 44h and 45h parameters
        unsigned xb, y;                                // the counters at the start
        std::vector<std::pair<unsigned, unsigned>> at; // (byte column, row) of bytes 1..4
    } cases[] = {
        {0x03, {0, 1}, {0, 0, 2, 0}, 0, 0, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
        {0x02, {1, 0}, {0, 0, 2, 0}, 1, 0, {{1, 0}, {0, 0}, {1, 1}, {0, 1}}}, // X decreasing
        {0x01, {0, 1}, {2, 0, 0, 0}, 0, 2, {{0, 2}, {1, 2}, {0, 1}, {1, 1}}}, // Y decreasing
        {0x00, {1, 0}, {2, 0, 0, 0}, 1, 2, {{1, 2}, {0, 2}, {1, 1}, {0, 1}}},
        {0x07, {0, 1}, {0, 0, 2, 0}, 0, 0, {{0, 0}, {0, 1}, {0, 2}, {1, 0}}}, // Y first
        {0x03, {0, 1}, {0, 0, 0, 0}, 0, 0, {{0, 0}, {1, 0}, {0, 0}, {1, 0}}}, // wraps in the window
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "11h " << int(c.mode) << " at " << c.xb << "," << c.y);
        Make("bw-24x3");
        Init(24, 3);
        host->Command(epaper::kDataEntry, {c.mode});
        host->Command(epaper::kRamXWindow, c.xwin);
        host->Command(epaper::kRamYWindow, c.ywin);
        Cursor(c.xb, c.y);
        host->Command(epaper::kWriteBlack, {0x11, 0x22, 0x33, 0x44});
        std::lock_guard g(board_lock());
        for (size_t i = 0; i < 4; i++) {
            if (i == 2 && c.at[0] == c.at[2]) continue; // overwritten by byte 3
            if (i < 2 && c.at[i] == c.at[i + 2]) continue;
            EXPECT_EQ(epd->black_ram(c.at[i].first, c.at[i].second), 0x11 * (i + 1)) << "byte " << i + 1;
        }
        if (c.at[0] == c.at[2]) {
            EXPECT_EQ(epd->black_ram(0, 0), 0x33);
        }
    }
}

TEST_F(EpaperTest, DeepSleepNeedsAHardwareReset) {
    Make("bw-16x2");
    Init(16, 2);
    host->Command(epaper::kWriteBlack, {0x12, 0x34, 0x56, 0x78});
    host->Command(epaper::kDeepSleep, {0x01});
    EXPECT_TRUE(Busy()) << "BUSY stays high in deep sleep";
    host->Command(epaper::kSwReset);
    EXPECT_TRUE(epd->log().all().back().ignored);
    WaitMs(50);
    EXPECT_TRUE(Busy());
    host->Reset(1, 1);
    EXPECT_FALSE(Busy());
    {
        std::lock_guard g(board_lock());
        EXPECT_EQ(epd->black_ram(0, 0), 0x12) << "mode 1 keeps the RAM";
    }
    // Mode 2 does not.
    host->Command(epaper::kDeepSleep, {0x03});
    host->Reset(1, 1);
    std::lock_guard g(board_lock());
    EXPECT_FALSE(epd->black_ram(0, 0) == 0x12 && epd->black_ram(1, 0) == 0x34);
}

} // namespace
