// The SD-card driver against the card model on SPI0 behind PA3, each case a
// board task in its own process. A tap between the port and the card keeps
// what the driver sent, so tests read back the commands it used.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core_sdhc.h"
#include "host_command.h"
#include "sdcard.h"
#include "spi_fixture.h"

namespace sdtest {

using namespace vx::sim;

struct Command {
    uint8_t index;
    uint32_t arg;
};

// Forwards everything to the card and records data out while selected.
class Tap final : public spi::SpiDevice {
  public:
    sdcard::SdCard card;
    std::vector<uint8_t> mosi;

    uint32_t exchange(uint32_t out, unsigned bits) override {
        mosi.push_back(static_cast<uint8_t>(out));
        return card.exchange(out, bits);
    }
    void select(bool on) override { card.select(on); }
    void clock_deselected(uint32_t out, unsigned bits) override { card.clock_deselected(out, bits); }

    // Command frames in what was sent: a start byte after an idle byte, and a
    // CRC7 that holds. Data blocks of the tests never look like one.
    std::vector<Command> Commands() {
        std::lock_guard g(board_lock());
        std::vector<Command> r;
        for (size_t i = 0; i + 6 <= mosi.size(); i++) {
            if ((mosi[i] & 0xC0) != 0x40 || (i > 0 && mosi[i - 1] != 0xFF)) continue;
            if (mosi[i + 5] != (sdcard::SdCard::crc7(&mosi[i], 5) << 1 | 1)) continue;
            r.push_back({static_cast<uint8_t>(mosi[i] & 0x3F), static_cast<uint32_t>(mosi[i + 1]) << 24 |
                                                                   mosi[i + 2] << 16 | mosi[i + 3] << 8 |
                                                                   mosi[i + 4]});
            i += 5;
        }
        return r;
    }
    void Clear() {
        std::lock_guard g(board_lock());
        mosi.clear();
    }
};

inline std::vector<uint32_t> ArgsOf(const std::vector<Command> &cmds, uint8_t index) {
    std::vector<uint32_t> r;
    for (const Command &c : cmds)
        if (c.index == index) r.push_back(c.arg);
    return r;
}

inline std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

constexpr uint8_t kCsPin = 3; // PA3

class SdhcTest : public SpiTaskTest {
  protected:
    void SetUp() override {
        SpiTaskTest::SetUp();
        char d[] = "/tmp/vx-sdhc-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
    }

    // An image of kib KiB (made by mkfs.fat when fat), the card over it on
    // SPI0 behind PA3, and the port opened at the initialisation speed.
    static std::string Image(unsigned kib, bool fat, const char *name = "card.img") {
        std::string img = dir_ + "/" + name;
        std::string make = fat ? "mkfs.fat -C " + img + " " + std::to_string(kib)
                               : "truncate -s " + std::to_string(kib) + "K " + img;
        CommandOutput r = RunCommand(make);
        EXPECT_EQ(r.code, 0) << r.out;
        return img;
    }
    static void Insert(Tap &tap, const std::string &img, sdcard::Kind kind) {
        std::string error;
        {
            std::lock_guard g(board_lock());
            ASSERT_TRUE(tap.card.open(img, kind, error)) << error;
            tap.card.timing.init = 20 * kTicksPerMs;
        }
        Attach(SPI_ID0, &tap, kCsPin);
        SPI_MasterInit(SPI_ID0, 8, SPI_MODE_0, 400000, nullptr, nullptr);
    }
    // A created and initialised card.
    static SDHC_SPICtrlStruct *Card(Tap &tap) {
        auto *c = static_cast<SDHC_SPICtrlStruct *>(SDHC_SpiCreate(SPI_ID0, kCsPin));
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        SDHC_SpiInitCard(c);
        EXPECT_TRUE(SDHC_IsReady(c));
        (void)tap;
        return c;
    }
    static void CleanUp() { RunCommand("rm -rf " + dir_); }

    static inline std::string dir_;
};

} // namespace sdtest
