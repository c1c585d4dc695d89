// The SPI pins traced to a VCD file and decoded by sigrok-cli's SPI decoder:
// what the decoder reads on data out and data in must be the bytes sent and
// answered, in every clock mode.
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "host_command.h"
#include "spi_fixture.h"

namespace {

using vx::sim::spi::Scripted;

// The shell's own lookup answers here: `command -v` exits with 0 when it finds the tool, and both
// output streams are discarded so only the exit status counts.
bool OnPath(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// "spi-1: 9F" lines of one annotation class, as bytes.
std::vector<uint8_t> Bytes(const std::string &text) {
    std::vector<uint8_t> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        // Skips the two characters of ": " and reads hex up to the first non-hex character, so
        // "spi-1: 9F" yields 0x9F. Lines without the separator were passed over above.
        v.push_back(static_cast<uint8_t>(strtoul(line.c_str() + colon + 2, nullptr, 16)));
    }
    return v;
}

TEST_F(SpiTest, SigrokDecodesTheTracedPinsInEveryMode) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    // A writable array, because mkdtemp replaces the X's in place with the name it creates.
    char dir[] = "/tmp/vx-spi-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    vx::sim::pins::Owner cs;
    {
        std::lock_guard g(vx::sim::board_lock());
        cs = vx::sim::pins::attach("test cs"); // the callers' GPIO chip select
    }
    struct Case {
        uint8_t port;
        int cs;
        const char *pins, *decoder;
        uint32_t speed, len;
        uint8_t dma;
    } cases[] = {
        {SPI_ID1, SPI1_CS_PIN, "PA6,PA7,PA8,PA9", "spi:clk=PA6:mosi=PA8:miso=PA9:cs=PA7", 1000000, 24, 0},
        // Past the FIFO: the interrupt re-arms mid-transfer.
        {HSPI_ID0, HSPI_CS_PIN, "PC12,PC13,PC14,PC15", "spi:clk=PC12:mosi=PC13:miso=PC15:cs=PC14", 2000000,
         70, 0},
        {SPI_ID2, SPI2_CS_PIN, "PB2,PB3,PB4,PB5", "spi:clk=PB2:mosi=PB4:miso=PB5:cs=PB3", 4000000, 40, 1},
    };
    for (const Case &c : cases) {
        for (uint8_t mode : {SPI_MODE_0, SPI_MODE_1, SPI_MODE_2, SPI_MODE_3}) {
            SCOPED_TRACE(testing::Message() << "port " << int(c.port) << " mode " << int(mode));
            std::string vcd =
                std::string(dir) + "/spi" + std::to_string(c.port) + std::to_string(mode) + ".vcd";
            Scripted dev;
            // Seeds 0 to 3 for data out and 50 to 53 for data in give the two directions different
            // bytes, so swapped data lines cannot pass.
            std::vector<uint8_t> out = Pattern(c.len, mode), answer = Pattern(c.len, 50 + mode);
            out[0] = 0x80; // lone edge bits at the frame's ends
            out[1] = 0x01;
            dev.replies.assign(answer.begin(), answer.end());
            // With no callback, the end of the transfer is found by polling the busy state in
            // RunUntilIdle.
            SPI_MasterInit(c.port, 8, mode, c.speed, nullptr, nullptr);
            // A DMA transfer is refused on a port without streams, so they are assigned before
            // SPI_Transfer.
            if (c.dma) {
                SPI_DMATxInit(c.port, DMA1_STREAM_6, 0);
                SPI_DMARxInit(c.port, DMA1_STREAM_7, 0);
            }
            {
                std::lock_guard g(vx::sim::board_lock());
                // Chip select goes high before the trace starts, so the recording opens deselected
                // and the later drive to low appears as a falling edge that frames the transfer.
                vx::sim::pins::drive(cs, c.cs, vx::sim::pins::Drive::High);
                vx::sim::spi::attach(c.port, &dev, c.cs);
                vx::sim::spi::drive_pins(c.port, true);
                ASSERT_TRUE(vx::sim::pins::trace_start(c.pins, vcd));
            }
            vx::sim::run_for(10 * vx::sim::kTicksPerUs);
            {
                std::lock_guard g(vx::sim::board_lock());
                vx::sim::pins::drive(cs, c.cs, vx::sim::pins::Drive::Low);
            }
            // Both buffers come from board RAM because the DMA case cannot reach host memory.
            uint8_t *tx = Ram(out);
            uint8_t *rx = Ram(std::vector<uint8_t>(c.len, 0));
            ASSERT_EQ(SPI_Transfer(c.port, tx, rx, c.len, c.dma), 0);
            RunUntilIdle(c.port);
            vx::sim::run_for(10 * vx::sim::kTicksPerUs);
            {
                std::lock_guard g(vx::sim::board_lock());
                vx::sim::pins::drive(cs, c.cs, vx::sim::pins::Drive::High);
            }
            vx::sim::run_for(10 * vx::sim::kTicksPerUs);
            {
                std::lock_guard g(vx::sim::board_lock());
                // The trace stops before the port lets go of its pins, which keeps that change out
                // of the recording. The device is detached here because it is a local of this loop
                // pass.
                vx::sim::pins::trace_stop();
                vx::sim::spi::drive_pins(c.port, false);
                vx::sim::spi::attach(c.port, nullptr);
            }
            EXPECT_EQ(std::vector<uint8_t>(rx, rx + c.len), answer);
            // Bit 1 of the mode is the clock polarity and bit 0 the phase: mode 2 gives cpol=1 and
            // cpha=0.
            std::string decoder = std::string(c.decoder) + ":cpol=" + std::to_string(mode >> 1) +
                                  ":cpha=" + std::to_string(mode & 1);
            std::string base = "sigrok-cli -i " + vcd + " -P " + decoder + " -A spi=";
            // One run per direction, since Bytes does not look at the label before the colon and
            // would mix the two.
            CommandOutput mosi_run = RunCommand(base + "mosi-data"),
                          miso_run = RunCommand(base + "miso-data");
            ASSERT_EQ(mosi_run.code, 0) << mosi_run.out;
            std::vector<uint8_t> mosi = Bytes(mosi_run.out), miso = Bytes(miso_run.out);
            EXPECT_EQ(mosi, out);
            EXPECT_EQ(miso, answer);
            __wrap_free(tx);
            __wrap_free(rx);
            unlink(vcd.c_str());
        }
    }
    // rmdir removes only an empty directory, hence the unlink after each pass.
    rmdir(dir);
}

} // namespace
