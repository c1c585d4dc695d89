// The SD card model in SPI mode against the physical layer specification,
// through a byte-level host: images made by mkfs.fat read back block for
// block, random writes compared with dd on a copy, both profiles'
// initialisation and addressing, CRC7/CRC-16 checking, response and busy
// timing, and the injected faults.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "board_fixture.h"
#include "host_command.h"
#include "sd_host.h"

namespace {

using namespace vx::sim;
using sdcard::Kind;
using sdcard::SdCard;

std::vector<uint8_t> FileBytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Bits msb..lsb of a 16-byte register.
uint64_t Field(const std::array<uint8_t, 16> &r, unsigned msb, unsigned lsb) {
    uint64_t v = 0;
    for (unsigned b = msb + 1; b-- > lsb;)
        v = v << 1 | ((r[15 - b / 8] >> (b % 8)) & 1);
    return v;
}

class SdTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        char d[] = "/tmp/vx-sd-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
    }
    void TearDown() override {
        card_.reset();
        RunCommand("rm -rf " + dir_);
    }
    // A FAT16 image made by mkfs.fat with one file of pseudo-random bytes
    // placed by mcopy, so every region of the image has content.
    std::string FatImage(const char *name, unsigned kib = 4096) {
        std::string img = dir_ + "/" + name, data = dir_ + "/data.bin";
        std::vector<uint8_t> bytes(600 * 1024);
        std::mt19937 rng(7);
        for (auto &b : bytes)
            b = static_cast<uint8_t>(rng());
        std::ofstream(data, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        CommandOutput r = RunCommand("mkfs.fat -F 16 -s 1 -C " + img + " " + std::to_string(kib) +
                                     " && mcopy -i " + img + " " + data + " ::/DATA.BIN");
        EXPECT_EQ(r.code, 0) << r.out;
        return img;
    }
    // A blank image of `kib` KiB.
    std::string Blank(const char *name, unsigned kib) {
        std::string img = dir_ + "/" + name;
        std::vector<uint8_t> z(kib * 1024u, 0);
        std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char *>(z.data()), z.size());
        return img;
    }
    void Open(const std::string &img, Kind kind) {
        card_ = std::make_unique<SdCard>();
        std::string error;
        ASSERT_TRUE(card_->open(img, kind, error)) << error;
        raw_ = std::make_unique<RawSpi>(*card_);
        host_ = std::make_unique<SdHost>(*raw_);
    }
    bool HaveTools() { return RunCommand("command -v mkfs.fat && command -v mcopy").code == 0; }
    // Block address of block n for the card's kind.
    uint32_t Arg(uint64_t n) const {
        return static_cast<uint32_t>(card_->kind() == Kind::Sdhc ? n : n * 512);
    }

    std::string dir_;
    std::unique_ptr<SdCard> card_;
    std::unique_ptr<RawSpi> raw_;
    std::unique_ptr<SdHost> host_;
};

TEST_F(SdTest, EveryBlockOfAFatImageReadsBackAsTheFile) {
    if (!HaveTools()) GTEST_SKIP() << "mkfs.fat or mcopy is not installed";
    std::string img = FatImage("fat16.img");
    std::vector<uint8_t> file = FileBytes(img);
    // High capacity with one multi-block read over the whole card; standard
    // capacity with single-block reads at byte addresses.
    for (Kind kind : {Kind::Sdhc, Kind::Sdsc}) {
        SCOPED_TRACE(kind == Kind::Sdhc ? "sdhc" : "sdsc");
        Open(img, kind);
        ASSERT_NE(host_->Init(0x40000000), 0u);
        uint64_t n = card_->blocks();
        ASSERT_EQ(n * 512, file.size());
        std::vector<uint8_t> got;
        got.reserve(file.size());
        std::vector<uint8_t> block;
        bool crc_ok = false;
        if (kind == Kind::Sdhc) {
            ASSERT_EQ(host_->Cmd(18, 0), 0x00);
            for (uint64_t b = 0; b < n; b++) {
                ASSERT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE) << "block " << b;
                ASSERT_TRUE(crc_ok) << "block " << b;
                got.insert(got.end(), block.begin(), block.end());
            }
            EXPECT_EQ(host_->Cmd(12, 0), 0x00);
            host_->WaitBusy();
        } else {
            for (uint64_t b = 0; b < n; b++) {
                ASSERT_EQ(host_->Cmd(17, Arg(b)), 0x00) << "block " << b;
                ASSERT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE) << "block " << b;
                ASSERT_TRUE(crc_ok);
                got.insert(got.end(), block.begin(), block.end());
            }
        }
        EXPECT_TRUE(got == file);
        raw_->select(false);
    }
}

TEST_F(SdTest, RandomBlockWritesEqualDdOnACopy) {
    if (!HaveTools()) GTEST_SKIP() << "mkfs.fat or mcopy is not installed";
    std::string img = FatImage("card.img"), copy = dir_ + "/copy.img", chunk = dir_ + "/chunk.bin";
    ASSERT_EQ(RunCommand("cp " + img + " " + copy).code, 0);
    Open(img, Kind::Sdhc);
    ASSERT_NE(host_->Init(0x40000000), 0u);
    std::mt19937 rng(11);
    for (int w = 0; w < 24; w++) {
        unsigned count = 1 + rng() % 4;
        uint64_t at = rng() % (card_->blocks() - count);
        std::vector<uint8_t> data(512 * count);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        if (count == 1) {
            ASSERT_EQ(host_->Cmd(24, Arg(at)), 0x00);
            ASSERT_EQ(host_->WriteData(0xFE, data.data()), 0x05);
        } else {
            ASSERT_EQ(host_->Cmd(25, Arg(at)), 0x00);
            for (unsigned k = 0; k < count; k++)
                ASSERT_EQ(host_->WriteData(0xFC, data.data() + 512 * k), 0x05);
            raw_->X(0xFF);
            raw_->X(0xFD);
            raw_->X(0xFF);
            host_->WaitBusy();
        }
        std::ofstream(chunk, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), data.size());
        CommandOutput r = RunCommand("dd if=" + chunk + " of=" + copy + " bs=512 seek=" + std::to_string(at) +
                                     " conv=notrunc status=none");
        ASSERT_EQ(r.code, 0) << r.out;
    }
    raw_->select(false);
    card_->sync();
    EXPECT_TRUE(FileBytes(img) == FileBytes(copy));
}

TEST_F(SdTest, StandardCapacityCardUsesByteAddressesAndCsdVersion1) {
    std::string img = Blank("v1.img", 8192);
    Open(img, Kind::Sdsc);
    for (size_t i = 0; i < 8u << 20; i++)
        card_->memory()[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    raw_->Idle(10);
    raw_->select(true);
    ASSERT_EQ(host_->Cmd(0, 0), 0x01);
    EXPECT_EQ(host_->Cmd(8, 0x1AA), 0x05); // an older card: illegal command
    uint32_t ocr = host_->Init(0);
    ASSERT_NE(ocr, 0u);
    EXPECT_EQ(ocr & 0xC0000000u, 0x80000000u); // ready, not high capacity
    EXPECT_EQ(ocr & 0x00FF8000u, 0x00FF8000u);

    // CSD version 1: capacity from C_SIZE, C_SIZE_MULT and READ_BL_LEN.
    ASSERT_EQ(host_->Cmd(9, 0), 0x00);
    std::vector<uint8_t> csd;
    bool crc_ok = false;
    ASSERT_EQ(host_->ReadData(csd, 16, crc_ok), 0xFE);
    EXPECT_TRUE(crc_ok);
    std::array<uint8_t, 16> r;
    std::copy(csd.begin(), csd.end(), r.begin());
    EXPECT_EQ(Field(r, 127, 126), 0u);
    uint64_t cap = (Field(r, 73, 62) + 1) << (Field(r, 49, 47) + 2) << Field(r, 83, 80);
    EXPECT_EQ(cap, 8u << 20);
    EXPECT_EQ(r[15] >> 1, ByteHost::Crc7(r.data(), 15));

    // Byte addresses: block 5 is at 2560; a misaligned 512-byte read crosses
    // a block and is refused; a 16-byte block length reads inside one.
    std::vector<uint8_t> block;
    ASSERT_EQ(host_->Cmd(17, 5 * 512), 0x00);
    ASSERT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), card_->memory() + 5 * 512));
    EXPECT_EQ(host_->Cmd(17, 5 * 512 + 1), 0x20);
    ASSERT_EQ(host_->Cmd(16, 16), 0x00);
    ASSERT_EQ(host_->Cmd(17, 5 * 512 + 10), 0x00);
    ASSERT_EQ(host_->ReadData(block, 16, crc_ok), 0xFE);
    EXPECT_TRUE(crc_ok);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), card_->memory() + 5 * 512 + 10));
    EXPECT_EQ(host_->Cmd(24, 0), 0x40); // writes are whole blocks only
    ASSERT_EQ(host_->Cmd(16, 512), 0x00);
    EXPECT_EQ(host_->Cmd(24, 100), 0x20);
    EXPECT_EQ(host_->Cmd(17, 8u << 20), 0x40); // past the end
}

TEST_F(SdTest, HighCapacityCardCompletesOnlyAfterCmd8WithHcs) {
    std::string img = Blank("v2.img", 4096);
    struct Case {
        bool cmd8;
        uint32_t arg;
        bool ready;
    } cases[] = {{true, 0x40000000, true}, {true, 0, false}, {false, 0x40000000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cmd8 << " " << c.arg);
        Open(img, Kind::Sdhc);
        uint32_t ocr = host_->Init(c.arg, c.cmd8);
        EXPECT_EQ(ocr != 0, c.ready);
        if (!c.ready) {
            EXPECT_EQ(host_->Cmd(17, 0), 0x05); // still idle: data commands are illegal
            continue;
        }
        EXPECT_EQ(ocr & 0xC0000000u, 0xC0000000u);
        ASSERT_EQ(host_->Cmd(9, 0), 0x00);
        std::vector<uint8_t> csd;
        bool crc_ok = false;
        ASSERT_EQ(host_->ReadData(csd, 16, crc_ok), 0xFE);
        std::array<uint8_t, 16> r;
        std::copy(csd.begin(), csd.end(), r.begin());
        EXPECT_EQ(Field(r, 127, 126), 1u);
        EXPECT_EQ((Field(r, 69, 48) + 1) * 512 * 1024, 4u << 20);
        // Block addresses: argument 3 is the fourth block.
        card_->memory()[3 * 512] = 0x77;
        std::vector<uint8_t> block;
        ASSERT_EQ(host_->Cmd(17, 3), 0x00);
        ASSERT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE);
        EXPECT_EQ(block[0], 0x77);
        EXPECT_EQ(host_->Cmd(17, 8192), 0x40);
        // The R7 echo of CMD8's check pattern, checked on a fresh card.
        Open(img, Kind::Sdhc);
        raw_->Idle(10);
        raw_->select(true);
        ASSERT_EQ(host_->Cmd(0, 0), 0x01);
        ASSERT_EQ(host_->Cmd(8, 0x1A5), 0x01);
        EXPECT_EQ(host_->Bytes(4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xA5}));
    }
}

TEST_F(SdTest, CrcsAreCheckedAsTheSpiModeRulesSay) {
    std::string img = Blank("crc.img", 1024);
    Open(img, Kind::Sdhc);
    raw_->Idle(10);
    raw_->select(true);
    EXPECT_EQ(host_->Cmd(0, 0, 0x01), 0xFF); // CMD0 with a wrong CRC: the card stays in SD mode
    ASSERT_EQ(host_->Cmd(0, 0), 0x01);
    EXPECT_EQ(host_->Cmd(8, 0x1AA, 0x01), 0x09); // CMD8 is always checked
    raw_->select(false);
    ASSERT_NE(host_->Init(0x40000000), 0u);
    std::vector<uint8_t> data(512, 0x3C), block;
    bool crc_ok = false;
    // Checking off: a wrong command CRC and a wrong data CRC both pass.
    EXPECT_EQ(host_->Cmd(17, 1, 0x01), 0x00);
    ASSERT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE);
    ASSERT_EQ(host_->Cmd(24, 1), 0x00);
    EXPECT_EQ(host_->WriteData(0xFE, data.data(), 0x1234), 0x05);
    EXPECT_EQ(card_->memory()[512], 0x3C);
    // CMD59 on: both are refused and nothing is written.
    ASSERT_EQ(host_->Cmd(59, 1), 0x00);
    EXPECT_EQ(host_->Cmd(17, 1, 0x01), 0x08);
    data.assign(512, 0x5A);
    ASSERT_EQ(host_->Cmd(24, 2), 0x00);
    EXPECT_EQ(host_->WriteData(0xFE, data.data(), 0x1234), 0x0B);
    EXPECT_EQ(card_->memory()[1024], 0x00);
    ASSERT_EQ(host_->Cmd(24, 2), 0x00);
    EXPECT_EQ(host_->WriteData(0xFE, data.data()), 0x05);
    EXPECT_EQ(card_->memory()[1024], 0x5A);
    // Published check values of both CRCs.
    const uint8_t cmd0[5] = {0x40, 0, 0, 0, 0}, check[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(SdCard::crc7(cmd0, 5) << 1 | 1, 0x95);
    EXPECT_EQ(SdCard::crc16(check, 9), 0x31C3);
}

TEST_F(SdTest, ACrcErrorAtBlockNIsSeenAndAReadFromNSucceeds) {
    std::string img = Blank("fault.img", 1024);
    Open(img, Kind::Sdhc);
    for (size_t i = 0; i < card_->blocks() * 512; i++)
        card_->memory()[i] = static_cast<uint8_t>(i / 512);
    card_->faults.crc_error_block = 7;
    ASSERT_NE(host_->Init(0x40000000), 0u);
    std::vector<uint8_t> block;
    bool crc_ok = true;
    uint32_t next = 5;
    ASSERT_EQ(host_->Cmd(18, next), 0x00);
    for (; next < 10; next++) {
        ASSERT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE);
        if (!crc_ok) break;
    }
    EXPECT_EQ(next, 7u);
    EXPECT_EQ(host_->Cmd(12, 0), 0x00);
    host_->WaitBusy();
    ASSERT_EQ(host_->Cmd(18, next), 0x00);
    for (; next < 10; next++) {
        ASSERT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE);
        ASSERT_TRUE(crc_ok) << next;
        EXPECT_EQ(block[0], next);
    }
    EXPECT_EQ(host_->Cmd(12, 0), 0x00);
}

TEST_F(SdTest, ResponseDelayReadLatencyAndBusyTakeTheirTime) {
    std::string img = Blank("timing.img", 1024);
    Open(img, Kind::Sdhc);
    card_->timing.ncr = 8;
    card_->timing.read_latency = 2 * kTicksPerMs;
    card_->timing.write_busy = 3 * kTicksPerMs;
    ASSERT_NE(host_->Init(0x40000000), 0u); // R1 after eight 0xFF bytes is still found
    // Exactly eight bytes of NCR before R1.
    const uint8_t f[6] = {0x40 | 13, 0, 0, 0, 0, 0xFF};
    for (uint8_t b : f)
        raw_->X(b);
    auto r = host_->Bytes(10);
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 8), std::vector<uint8_t>(8, 0xFF));
    EXPECT_EQ(r[8], 0x00);
    Tick t0 = SdHost::Now();
    ASSERT_EQ(host_->Cmd(17, 0), 0x00);
    std::vector<uint8_t> block;
    bool crc_ok = false;
    ASSERT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE);
    EXPECT_GE(SdHost::Now() - t0, 2 * kTicksPerMs);
    std::vector<uint8_t> data(512, 1);
    ASSERT_EQ(host_->Cmd(24, 0), 0x00);
    raw_->X(0xFF);
    raw_->X(0xFE);
    for (uint8_t b : data)
        raw_->X(b);
    uint16_t crc = ByteHost::Crc16(data.data(), 512);
    raw_->X(static_cast<uint8_t>(crc >> 8));
    raw_->X(static_cast<uint8_t>(crc));
    EXPECT_EQ(raw_->X(0xFF) & 0x1F, 0x05);
    // Busy goes on with chip select high and shows again when selected.
    raw_->select(false);
    raw_->Wait(kTicksPerMs);
    raw_->select(true);
    Tick rest = host_->WaitBusy();
    EXPECT_GT(rest, 1 * kTicksPerMs);
    EXPECT_LT(rest, 2 * kTicksPerMs + kTicksPerMs / 10);
}

TEST_F(SdTest, InjectedFaultsAndProtocolErrors) {
    std::string img = Blank("faults.img", 1024);
    Open(img, Kind::Sdhc);
    // Without the power-up clocks CMD0 is not taken.
    raw_->select(true);
    EXPECT_EQ(host_->Cmd(0, 0), 0xFF);
    raw_->select(false);
    ASSERT_NE(host_->Init(0x40000000), 0u);

    // A block that fails to program: write error, the status tells, the
    // block keeps its old data; a multi-block write takes nothing after it.
    card_->faults.write_fail_block = 4;
    std::vector<uint8_t> data(512, 0xAB);
    ASSERT_EQ(host_->Cmd(24, 4), 0x00);
    EXPECT_EQ(host_->WriteData(0xFE, data.data()), 0x0D);
    EXPECT_EQ(host_->Cmd(13, 0), 0x00);
    EXPECT_NE(host_->Bytes(1)[0] & 0x04, 0);
    EXPECT_EQ(card_->memory()[4 * 512], 0x00);
    ASSERT_EQ(host_->Cmd(25, 3), 0x00);
    EXPECT_EQ(host_->WriteData(0xFC, data.data()), 0x05);
    EXPECT_EQ(host_->WriteData(0xFC, data.data()), 0x0D);
    EXPECT_EQ(host_->WriteData(0xFC, data.data()), 0x0D);
    raw_->X(0xFD);
    raw_->X(0xFF);
    host_->WaitBusy();
    EXPECT_EQ(card_->memory()[3 * 512], 0xAB);
    EXPECT_EQ(card_->memory()[5 * 512], 0x00);
    card_->faults.write_fail_block = -1;

    // A multi-block read past the last block ends with the out-of-range token.
    std::vector<uint8_t> block;
    bool crc_ok = false;
    ASSERT_EQ(host_->Cmd(18, static_cast<uint32_t>(card_->blocks() - 1)), 0x00);
    EXPECT_EQ(host_->ReadData(block, 512, crc_ok), 0xFE);
    EXPECT_EQ(host_->ReadData(block, 512, crc_ok), 0x08);
    EXPECT_EQ(host_->Cmd(12, 0), 0x00);
    host_->WaitBusy();
    EXPECT_EQ(host_->Cmd(12, 0), 0x04); // no read to stop
    EXPECT_EQ(host_->Cmd(56, 0), 0x04); // not a command of this card

    // A card that answers nothing, then one pulled out and put back: it
    // starts again from power-on.
    card_->faults.no_response = true;
    EXPECT_EQ(host_->Cmd(13, 0), 0xFF);
    card_->faults.no_response = false;
    {
        std::lock_guard g(board_lock());
        card_->set_present(false);
    }
    EXPECT_EQ(host_->Cmd(13, 0), 0xFF);
    {
        std::lock_guard g(board_lock());
        card_->set_present(true);
    }
    raw_->select(false);
    EXPECT_FALSE(card_->initialised());
    EXPECT_NE(host_->Init(0x40000000), 0u);
}

} // namespace
