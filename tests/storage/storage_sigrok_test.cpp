// The storage models on their buses: traffic through the SPI controller model
// with the pins traced to a VCD file, decoded by sigrok-cli's sdcard_spi and
// spiflash decoders. What the decoders read must be what the hosts did.
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "host_command.h"
#include "sd_host.h"
#include "spi_fixture.h"
#include "spi_nor.h"
#include "storage_attach.h"

namespace {

using namespace vx::sim;

// A host on a real port: one SPI_Transfer per byte, chip select on a GPIO
// line of the test's own.
class BusSpi final : public ByteHost {
  public:
    // The member initialisers have already made the byte buffers when this body runs. Driving the
    // line high here means the device starts deselected, before the first clock.
    BusSpi(uint8_t port, int cs) : port_(port), cs_(cs) {
        std::lock_guard g(board_lock());
        owner_ = pins::attach("test chip select");
        pins::drive(owner_, cs_, pins::Drive::High);
    }
    // The pin changes under the board lock, but the inner scope drops the lock before board time
    // is advanced. The 1 us passes after both edges, so it is setup time on the way down and high
    // time between two instructions on the way up.
    void select(bool on) override {
        {
            std::lock_guard g(board_lock());
            pins::drive(owner_, cs_, on ? pins::Drive::Low : pins::Drive::High);
        }
        run_for(kTicksPerUs); // chip select high (and setup) time
    }
    // Full duplex: the byte returned was clocked in while b went out, so an answer to b comes with
    // a later call. tx_ and rx_ are reused by each call, which is why the transfer has to end
    // before the next one starts.
    uint8_t X(uint8_t b) override {
        *tx_ = b;
        EXPECT_EQ(SPI_Transfer(port_, tx_, rx_, 1, 0), 0);
        // Board time moves 24 ticks per turn until the controller is done. The cap of 10000 turns,
        // 240000 ticks, ends the wait if the transfer never completes.
        for (int i = 0; i < 10000 && SPI_IsTransferBusy(port_); i++)
            run_for(24);
        return *rx_;
    }
    // Leaves chip select as it is, so the caller decides whether these clocks go to a selected or
    // a deselected device.
    void Idle(unsigned bytes) override {
        for (unsigned i = 0; i < bytes; i++)
            X(0xFF);
    }
    ~BusSpi() override {
        __wrap_free(tx_);
        __wrap_free(rx_);
    }

  private:
    uint8_t port_;
    int cs_;
    pins::Owner owner_ = 0;
    // One-byte heap buffers from the wrapped allocator, so they have to go back through
    // __wrap_free, as the destructor does.
    uint8_t *tx_ = static_cast<uint8_t *>(__wrap_malloc(1));
    uint8_t *rx_ = static_cast<uint8_t *>(__wrap_malloc(1));
};

// The shell's "command -v" exits with 0 when it finds the tool. The name is pasted in unquoted, so
// pass a plain command name.
bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class StorageSigrokTest : public SpiTest {
  protected:
    void SetUp() override {
        SpiTest::SetUp();
        char d[] = "/tmp/vx-storage-XXXXXX";
        // mkdtemp replaces the X's in place, which is why the template is a local array and not a
        // string literal.
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
    }
    // Ends a trace that a failed assertion may have left running before Decode could stop it, and
    // does so before the folder holding its file is removed.
    void TearDown() override {
        {
            std::lock_guard g(board_lock());
            pins::trace_stop();
        }
        SpiTest::TearDown();
        RunCommand("rm -rf " + dir_);
    }
    // The name is the link to Decode, which must be given the same one. The assertion returns from
    // this helper alone, so a trace that fails to start marks the test failed but does not stop
    // it.
    void Trace(unsigned port, const std::string &pins_list, const std::string &name = "trace") {
        std::lock_guard g(board_lock());
        spi::drive_pins(port, true);
        ASSERT_TRUE(pins::trace_start(pins_list, dir_ + "/" + name + ".vcd"));
    }
    // Stops the trace first, because sigrok-cli needs the finished VCD file. RunCommand merges
    // stderr into the output, so a decoder error shows up in the failure message.
    std::string Decode(const std::string &decoders, const std::string &ann,
                       const std::string &name = "trace") {
        {
            std::lock_guard g(board_lock());
            pins::trace_stop();
        }
        CommandOutput r =
            RunCommand("sigrok-cli -i " + dir_ + "/" + name + ".vcd -P " + decoders + " -A " + ann);
        EXPECT_EQ(r.code, 0) << r.out;
        return r.out;
    }
    std::string dir_;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(StorageSigrokTest, SdcardDecoderFollowsInitReadAndWrite) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    std::string img = dir_ + "/card.img";
    ASSERT_EQ(RunCommand("truncate -s 1M " + img).code, 0);
    sdcard::SdCard card;
    std::string error;
    ASSERT_TRUE(card.open(img, sdcard::Kind::Sdhc, error)) << error;
    card.timing.init = 20 * kTicksPerMs;
    // Seeds block 2, bytes 1024 to 1535 of the image, with a pattern the read must bring back. The
    // cast keeps the low eight bits, so it starts 0x5A, 0x5B and repeats after 256 bytes.
    for (int i = 0; i < 512; i++)
        card.memory()[2 * 512 + i] = static_cast<uint8_t>(i ^ 0x5A);
    SPI_MasterInit(SPI_ID0, 8, SPI_MODE_0, 4000000, nullptr, nullptr);
    BusSpi bus(SPI_ID0, kSdCardCsPin);
    Attach(SPI_ID0, &card, kSdCardCsPin);
    // Two traces: the decoder follows one data command per trace (it never
    // forgets that it saw a write).
    Trace(SPI_ID0, "PB12,PB14,PB15,PA3", "read");
    SdHost host(bus);
    ASSERT_NE(host.Init(0x40000000), 0u);
    std::vector<uint8_t> block;
    bool crc_ok = false;
    // An SDHC card is addressed in blocks, so argument 2 means byte 1024, where the pattern was
    // put. The 0xFE expected next is the token that starts a data block.
    ASSERT_EQ(host.Cmd(17, 2), 0x00);
    ASSERT_EQ(host.ReadData(block, 512, crc_ok), 0xFE);
    EXPECT_TRUE(crc_ok);
    bus.select(false);
    // A card in SPI mode needs eight more clocks after chip select rises to let go of its output
    // line.
    bus.X(0xFF);
    const std::string spi = "spi:clk=PB12:mosi=PB14:miso=PB15:cs=PA3,sdcard_spi";
    std::string out = Decode(spi, "sdcard_spi", "read");

    Trace(SPI_ID0, "PB12,PB14,PB15,PA3", "write");
    bus.select(true);
    std::vector<uint8_t> data(512);
    for (int i = 0; i < 512; i++)
        data[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(host.Cmd(24, 3), 0x00);
    // 0xFE starts the block, and 0x05 is the card's data response for "accepted", which the
    // decoder must report as well.
    EXPECT_EQ(host.WriteData(0xFE, data.data()), 0x05);
    bus.select(false);
    bus.X(0xFF);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), card.memory() + 3 * 512));
    std::string written = Decode(spi, "sdcard_spi", "write");

    // Checks presence, not order. These come from the first trace; CMD24 was sent after that one
    // was closed, so it is looked for in the second.
    for (const char *cmd : {"CMD0", "CMD8", "CMD55", "ACMD41", "CMD58", "CMD17"})
        EXPECT_NE(out.find(cmd), std::string::npos) << cmd << "\n" << out.substr(0, 3000);
    EXPECT_NE(out.find("CRC7: 0x4a"), std::string::npos); // CMD0's, as the decoder computes it
    EXPECT_NE(written.find("CMD24"), std::string::npos);
    // The block data the decoder saw on each side.
    auto block_of = [](const std::string &text) {
        // Takes the first block in the text. The marker is 13 characters long, so the list runs
        // from at + 13 up to the bracket, and stoul reads its items as decimal: "90, 91" gives
        // 0x5A, 0x5B. Without a marker the result is empty and the comparison fails.
        size_t at = text.find("Block data: [");
        std::vector<uint8_t> v;
        if (at == std::string::npos) return v;
        std::istringstream in(text.substr(at + 13, text.find(']', at) - at - 13));
        std::string item;
        while (std::getline(in, item, ','))
            v.push_back(static_cast<uint8_t>(std::stoul(item)));
        return v;
    };
    EXPECT_EQ(block_of(out), std::vector<uint8_t>(card.memory() + 2 * 512, card.memory() + 3 * 512));
    EXPECT_EQ(block_of(written), data);
    EXPECT_NE(written.find("Data accepted"), std::string::npos);
    EXPECT_NE(written.find("Card is busy"), std::string::npos);
    // The card is a local object, so it is taken off the bus before it goes out of scope.
    Attach(SPI_ID0, nullptr);
}

TEST_F(StorageSigrokTest, SpiflashDecoderShowsWrenBeforeEachProgramAndPolling) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    spinor::SpiNor flash;
    std::string error;
    ASSERT_TRUE(flash.open("", spinor::Config{}, error)) << error;
    // Has to outlast at least one status poll, or the poll count checked below stays zero.
    flash.config().timing.page_program = 100 * kTicksPerUs;
    SPI_MasterInit(SPI_ID2, 8, SPI_MODE_3, 4000000, nullptr, nullptr);
    BusSpi bus(SPI_ID2, kSpiFlashCsPin);
    Attach(SPI_ID2, &flash, kSpiFlashCsPin);
    Trace(SPI_ID2, "PB2,PB4,PB5,PB3");
    // One instruction per chip select frame. The reply is as long as what was sent, so the answer
    // begins after the instruction bytes: a status read of one byte has it at index 1.
    auto op = [&](std::vector<uint8_t> bytes, size_t read = 0) {
        bytes.insert(bytes.end(), read, 0xFF);
        bus.select(true);
        auto in = bus.Xn(bytes);
        bus.select(false);
        return in;
    };
    op({0x9F}, 3);
    // 300 bytes at offset 200, split at the page boundary as a driver must.
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i + 1);
    // 200 + 56 = 256 ends the first piece at the page boundary, and the other 244 bytes start page
    // 1. Sent as one program, the data would wrap to the start of page 0.
    const struct {
        uint32_t at;
        size_t from, len;
    } pieces[] = {{200, 0, 56}, {256, 56, 244}};
    unsigned polls = 0;
    for (const auto &p : pieces) {
        // The part clears its write-enable latch after each program, so the second piece needs a
        // WREN of its own.
        op({0x06});
        std::vector<uint8_t> cmd = {0x02, 0x00, static_cast<uint8_t>(p.at >> 8), static_cast<uint8_t>(p.at)};
        cmd.insert(cmd.end(), data.begin() + p.from, data.begin() + p.from + p.len);
        op(cmd);
        // Bit 0 is the busy flag. Each poll is a separate framed instruction, so the decoder sees
        // many status reads in a row.
        while (op({0x05}, 1)[1] & 1)
            polls++;
    }
    auto back = op({0x03, 0x00, 0x00, 200}, 300);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4, back.end()), data);
    EXPECT_GT(polls, 0u);

    // cpol=1 and cpha=1 must match the SPI_MODE_3 set above, or the decoder samples on the wrong
    // clock edge.
    std::string out = Decode("spi:clk=PB2:mosi=PB4:miso=PB5:cs=PB3:cpol=1:cpha=1,spiflash", "spiflash");
    // In order: RDID, then for each page WREN, PP and status reads, then READ.
    std::vector<std::string> seq;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        for (const char *name :
             {"Read identification", "Write enable", "Page program", "Read status register", "Read data"}) {
            if (line.find(std::string(": ") + name) != std::string::npos) {
                // Repeats in a row collapse into one entry, so the number of polls, which depends
                // on timing, does not change the sequence.
                if (seq.empty() || seq.back() != name) seq.push_back(name);
                break;
            }
        }
    }
    std::vector<std::string> want = {"Read identification",  "Write enable", "Page program",
                                     "Read status register", "Write enable", "Page program",
                                     "Read status register", "Read data"};
    EXPECT_EQ(seq, want) << out.substr(0, 3000);
    // The collapsed sequence would look the same with two programs or two WRENs in a row, so the
    // exact numbers are checked here.
    EXPECT_EQ(Count(out, "Command: Page program"), 2u);
    EXPECT_EQ(Count(out, "Command: Write enable"), 2u);
    Attach(SPI_ID2, nullptr);
}

} // namespace
