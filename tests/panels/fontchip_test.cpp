// The font ROM model: 03h and 0Bh reads with 24-bit addresses, 0xFF past the
// image, and the chip sharing the high-speed bus with a TFT behind its own
// chip select.
#include <gtest/gtest.h>

#include "fontchip.h"
#include "panel_host.h"
#include "tft.h"

namespace {

using namespace vx::sim;

constexpr int kFontCs = 35, kLcdCs = 32, kDc = 33, kRst = 34; // PC3, PC0-PC2

std::vector<uint8_t> Rom(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + 3);
    return v;
}

// One instruction: the bytes out, what came back.
std::vector<uint8_t> Transact(fontchip::FontChip &chip, std::vector<uint8_t> out) {
    std::lock_guard g(board_lock());
    chip.select(true);
    std::vector<uint8_t> in;
    for (uint8_t b : out)
        in.push_back(uint8_t(chip.exchange(b, 8)));
    chip.select(false);
    return in;
}

TEST(FontChip, ReadsFastReadsAndTheEndOfTheImage) {
    board_init({});
    fontchip::FontChip chip;
    chip.load(Rom(0x10002));
    struct Case {
        const char *what;
        std::vector<uint8_t> out;
        std::vector<uint8_t> data; // the answer after the instruction bytes
        size_t skip;               // instruction bytes
    } cases[] = {
        {"read",
         {0x03, 0x00, 0x01, 0x00, 0, 0, 0},
         {uint8_t(0x100 * 7 + 3), uint8_t(0x101 * 7 + 3), uint8_t(0x102 * 7 + 3)},
         4},
        {"fast read skips a dummy byte",
         {0x0B, 0x00, 0x00, 0x05, 0xAA, 0, 0},
         {uint8_t(5 * 7 + 3), uint8_t(6 * 7 + 3)},
         5},
        {"past the end", {0x03, 0x01, 0x00, 0x01, 0, 0, 0}, {uint8_t(0x10001 * 7 + 3), 0xFF, 0xFF}, 4},
        {"24-bit address far beyond", {0x03, 0xFF, 0xFF, 0xF0, 0, 0}, {0xFF, 0xFF}, 4},
        {"another instruction gets no answer", {0x9F, 0, 0, 0}, {0xFF, 0xFF, 0xFF}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> in = Transact(chip, c.out);
        for (size_t i = 0; i < c.skip; i++)
            EXPECT_EQ(in[i], 0xFF) << i;
        EXPECT_EQ(std::vector<uint8_t>(in.begin() + long(c.skip), in.end()), c.data);
    }
    EXPECT_EQ(chip.reads(), 4u);
    EXPECT_EQ(chip.unknown(), 1u);
    std::string error;
    EXPECT_FALSE(chip.open("/nonexistent/rom.bin", error));
    EXPECT_NE(error.find("/nonexistent/rom.bin"), std::string::npos);
}

class SharedBus : public BoardTest {};

// Both on port 0 (bus 5), each behind its own chip select: the font reads
// never reach the TFT and the TFT's stream never starts a font instruction.
TEST_F(SharedBus, FontChipAndTftEachAnswerOnlyTheirSelect) {
    fontchip::FontChip chip;
    chip.load(Rom(4096));
    std::unique_ptr<tft::Tft> lcd;
    tft::Config cfg;
    ASSERT_TRUE(tft::preset("st7789", cfg));
    {
        std::lock_guard g(board_lock());
        lcd = std::make_unique<tft::Tft>(cfg, panel::SpiController::Wiring{kDc, kRst});
    }
    {
        PanelHost host(lcd.get(), kLcdCs, kDc, kRst, 0, 8000000);
        PanelHost font(&chip, kFontCs, pins::kNoPin, pins::kNoPin);
        {
            std::lock_guard g(board_lock());
            spi::attach_more(0, &chip, kFontCs);
        }
        host.Reset(0.02, 10);
        host.Command(tft::kSleepOut);
        // A font read through the same master, with the TFT deselected.
        uint8_t out[8] = {0x03, 0x00, 0x00, 0x10, 0, 0, 0, 0};
        uint8_t *tx = static_cast<uint8_t *>(__wrap_malloc(8)),
                *rx = static_cast<uint8_t *>(__wrap_malloc(8));
        memcpy(tx, out, 8);
        {
            std::lock_guard g(board_lock());
            pins::Owner o = pins::attach("font cs");
            pins::drive(o, kFontCs, pins::Drive::Low);
        }
        ASSERT_EQ(SPI_Transfer(0, tx, rx, 8, 0), 0);
        for (int i = 0; i < 100 && SPI_IsTransferBusy(0); i++)
            WaitMs(0.01);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(rx[4 + i], uint8_t((0x10 + i) * 7 + 3)) << i;
        __wrap_free(tx);
        __wrap_free(rx);
        EXPECT_EQ(chip.reads(), 1u);
        EXPECT_EQ(lcd->log().all().size(), 1u) << "only 11h reached the TFT";
    }
    std::lock_guard g(board_lock());
    lcd.reset();
}

} // namespace
