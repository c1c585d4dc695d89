// The driver's traffic on SPI0's traced pins, decoded by sigrok-cli's
// sdcard_spi decoder: what the decoder reads must be what the driver meant.
#include <string.h>

#include "sdhc_fixture.h"

namespace {

using namespace sdtest;

bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Decode(const std::string &vcd) {
    {
        std::lock_guard g(board_lock());
        pins::trace_stop();
    }
    CommandOutput r = RunCommand("sigrok-cli -i " + vcd +
                                 " -P spi:clk=PB12:mosi=PB14:miso=PB15:cs=PA3,sdcard_spi -A sdcard_spi");
    EXPECT_EQ(r.code, 0) << r.out;
    return r.out;
}

void Trace(const std::string &vcd) {
    std::lock_guard g(board_lock());
    spi::drive_pins(SPI_ID0, true);
    ASSERT_TRUE(pins::trace_start("PB12,PB14,PB15,PA3", vcd));
}

TEST_F(SdhcTest, SdcardDecoderFollowsTheDriver) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    RunInTask([] {
        static Tap tap;
        Insert(tap, Image(1024, false), sdcard::Kind::Sdhc);
        auto *card = static_cast<SDHC_SPICtrlStruct *>(SDHC_SpiCreate(SPI_ID0, kCsPin));
        ASSERT_NE(card, nullptr);
        card->SpiSpeed = 4000000;
        Trace(dir_ + "/init.vcd");
        SDHC_SpiInitCard(card);
        ASSERT_TRUE(SDHC_IsReady(card));
        std::string init = Decode(dir_ + "/init.vcd");
        for (const char *cmd : {"CMD0", "CMD8", "CMD55", "ACMD41", "CMD58", "CMD9"})
            EXPECT_NE(init.find(cmd), std::string::npos) << cmd << "\n" << init.substr(0, 3000);
        EXPECT_NE(init.find("CRC7: 0x4a"), std::string::npos); // CMD0's

        // One data command per trace: the decoder keeps to the first it sees.
        uint8_t *buf = static_cast<uint8_t *>(__wrap_malloc(1024));
        Trace(dir_ + "/read.vcd");
        ASSERT_EQ(SDHC_SpiReadBlocks(card, buf, 5, 2), 0);
        std::string read = Decode(dir_ + "/read.vcd");
        EXPECT_NE(read.find("CMD18: 52 00 00 00 05"), std::string::npos) << read.substr(0, 3000);
        EXPECT_NE(read.find("CMD12"), std::string::npos) << read.substr(0, 3000);

        for (int i = 0; i < 1024; i++)
            buf[i] = static_cast<uint8_t>(i * 5 + 1);
        Trace(dir_ + "/write.vcd");
        ASSERT_EQ(SDHC_SpiWriteBlocks(card, buf, 6, 2), 0);
        std::string write = Decode(dir_ + "/write.vcd");
        // The decoder knows no multi-block write data: it takes the block
        // tokens (0xFC) for commands after this one.
        EXPECT_NE(write.find("CMD25: 59 00 00 00 06"), std::string::npos) << write.substr(0, 3000);
        {
            std::lock_guard g(board_lock());
            EXPECT_EQ(memcmp(tap.card.memory() + 6 * 512, buf, 1024), 0);
        }
        CleanUp();
    });
}

} // namespace
