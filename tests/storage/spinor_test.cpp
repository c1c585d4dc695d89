// The SPI NOR flash model against the 25-series datasheet rules, through a
// byte-level host: identification, the write-enable latch, page programming
// (wrap inside the page, bits only cleared), erase sizes and framing, busy
// time on the board clock with every instruction but the status reads
// ignored, block protection, power-down, and the SFDP table read back by a
// JESD216 parser written here.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "board_fixture.h"
#include "raw_spi.h"
#include "spi_nor.h"

namespace {

using namespace vx::sim;
using spinor::SpiNor;

class NorTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        Open(spinor::Config{});
    }
    void Open(const spinor::Config &c, const std::string &path = "") {
        flash_ = std::make_unique<SpiNor>();
        std::string error;
        ASSERT_TRUE(flash_->open(path, c, error)) << error;
        host_ = std::make_unique<RawSpi>(*flash_);
    }
    // One instruction framed by chip select; what came back.
    std::vector<uint8_t> Op(std::vector<uint8_t> bytes, size_t read = 0) {
        bytes.insert(bytes.end(), read, 0xFF);
        host_->select(true);
        auto in = host_->Xn(bytes);
        host_->select(false);
        return in;
    }
    static std::vector<uint8_t> Addr(uint8_t op, uint32_t a) {
        return {op, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    }
    uint8_t Status() { return Op({0x05}, 1)[1]; }
    void Wren() { Op({0x06}); }
    // Polls 05 until WIP clears; the board time it took.
    Tick WaitReady(Tick limit = 60 * kTicksPerSecond) {
        Tick t0 = NowTick();
        host_->select(true);
        host_->X(0x05);
        while ((host_->X(0xFF) & 1) && NowTick() - t0 < limit)
            host_->Wait(50 * kTicksPerUs);
        host_->select(false);
        return NowTick() - t0;
    }
    std::vector<uint8_t> Read(uint32_t a, size_t n) {
        auto in = Op(Addr(0x03, a), n);
        return {in.begin() + 4, in.end()};
    }
    void Program(uint32_t a, const std::vector<uint8_t> &data) {
        Wren();
        auto cmd = Addr(0x02, a);
        cmd.insert(cmd.end(), data.begin(), data.end());
        Op(cmd);
        WaitReady();
    }
    static Tick NowTick() {
        std::lock_guard g(board_lock());
        return now();
    }
    std::unique_ptr<SpiNor> flash_;
    std::unique_ptr<RawSpi> host_;
};

TEST_F(NorTest, IdentifiesAsTheConfiguredPart) {
    struct Case {
        size_t size;
        uint8_t capacity;
    } cases[] = {{4u << 20, 0x16}, {1u << 20, 0x14}, {16u << 20, 0x18}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        spinor::Config cfg;
        cfg.size = c.size;
        Open(cfg);
        auto id = Op({0x9F}, 3);
        EXPECT_EQ(std::vector<uint8_t>(id.begin() + 1, id.end()),
                  (std::vector<uint8_t>{0xEF, 0x40, c.capacity}));
        auto mfr = Op({0x90, 0, 0, 0}, 2);
        EXPECT_EQ(mfr[4], 0xEF);
        EXPECT_EQ(mfr[5], c.capacity - 1);
        EXPECT_EQ(Op({0xAB, 0, 0, 0}, 1)[4], c.capacity - 1);
        auto uid = Op({0x4B, 0, 0, 0, 0}, 8);
        EXPECT_EQ(std::vector<uint8_t>(uid.begin() + 5, uid.end()),
                  std::vector<uint8_t>(cfg.unique_id.begin(), cfg.unique_id.end()));
    }
}

TEST_F(NorTest, WriteEnableLatchGatesAndClearsAfterEachWrite) {
    EXPECT_EQ(Status(), 0x00);
    // Without WREN program, erase and status write are ignored.
    Op({0x02, 0, 0, 0, 0x12});
    Op(Addr(0x20, 0));
    Op({0x01, 0x1C});
    EXPECT_EQ(Read(0, 1)[0], 0xFF);
    EXPECT_EQ(Status(), 0x00);
    EXPECT_EQ(flash_->stats().ignored, 3u);
    Wren();
    EXPECT_EQ(Status(), 0x02);
    Op({0x04});
    EXPECT_EQ(Status(), 0x00);
    // Each of program, erase and status write clears the latch when it ends;
    // while it runs the status shows WIP with WEL.
    const std::vector<std::vector<uint8_t>> writes = {
        {0x02, 0, 0, 0, 0x12}, Addr(0x20, 0x1000), {0x01, 0x00}};
    for (const auto &w : writes) {
        Wren();
        Op(w);
        EXPECT_EQ(Status(), 0x03);
        WaitReady();
        EXPECT_EQ(Status(), 0x00);
        Op(w); // again without WREN: nothing happens
        EXPECT_EQ(Status(), 0x00);
    }
    EXPECT_EQ(Read(0, 1)[0], 0x12);
}

TEST_F(NorTest, PageProgramWrapsInsideThePageAndOnlyClearsBits) {
    // 300 bytes from offset 200 of page 1: the part keeps the last 256, and
    // those past the page's end land at its start.
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    Program(0x100 + 200, data);
    std::vector<uint8_t> want(256, 0xFF);
    for (size_t i = 44; i < 300; i++)
        want[(200 + i) % 256] = data[i];
    EXPECT_EQ(Read(0x100, 256), want);
    EXPECT_EQ(Read(0x000, 1)[0], 0xFF); // neighbours untouched
    EXPECT_EQ(Read(0x200, 1)[0], 0xFF);

    // Programming ANDs: 0xF0 over 0x0F gives 0x00, never 0xFF again.
    Program(0x2000, {0x0F, 0xAA});
    Program(0x2000, {0xF0});
    EXPECT_EQ(Read(0x2000, 2), (std::vector<uint8_t>{0x00, 0xAA}));
    EXPECT_EQ(flash_->stats().bits_kept_zero, 4u);
    // A program with an address but no data byte does nothing.
    Wren();
    Op(Addr(0x02, 0x3000));
    EXPECT_EQ(Status() & 1, 0);
}

TEST_F(NorTest, EraseSizesAlignmentAndFraming) {
    struct Case {
        uint8_t op;
        uint32_t addr, start, len;
        Tick time;
    } cases[] = {
        {0x20, 0x12345, 0x12000, 4096, 45 * kTicksPerMs},
        {0x52, 0x12345, 0x10000, 32768, 120 * kTicksPerMs},
        {0xD8, 0x12345, 0x10000, 65536, 150 * kTicksPerMs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        memset(flash_->memory(), 0x00, flash_->size());
        // An extra byte after the address: chip select did not rise in time.
        Wren();
        auto late = Addr(c.op, c.addr);
        late.push_back(0xFF);
        Op(late);
        EXPECT_EQ(Status(), 0x02);
        Op(Addr(c.op, c.addr));
        Tick took = WaitReady();
        EXPECT_GE(took, c.time);
        EXPECT_LT(took, c.time + kTicksPerMs);
        const uint8_t *m = flash_->memory();
        EXPECT_EQ(m[c.start - 1], 0x00);
        EXPECT_EQ(m[c.start + c.len], 0x00);
        EXPECT_EQ(std::count(m + c.start, m + c.start + c.len, 0xFF), c.len);
    }
    for (uint8_t op : {0xC7, 0x60}) {
        memset(flash_->memory(), 0x00, flash_->size());
        Wren();
        Op({op});
        EXPECT_GE(WaitReady(), 10 * kTicksPerSecond);
        EXPECT_EQ(std::count(flash_->memory(), flash_->memory() + flash_->size(), 0xFF),
                  static_cast<long>(flash_->size()));
    }
}

TEST_F(NorTest, WhileBusyOnlyStatusReadsAnswer) {
    Program(0, {0x5A});
    Wren();
    Op(Addr(0x20, 0x1000));
    // Mid-erase: reads, IDs, WREN/WRDI and programs are all ignored.
    EXPECT_EQ(Op(Addr(0x03, 0), 1)[4], 0xFF);
    EXPECT_EQ(Op({0x9F}, 3)[1], 0xFF);
    Op({0x04}); // WRDI ignored: WEL stays
    Op({0x02, 0, 0, 1, 0x00});
    EXPECT_EQ(Status(), 0x03);
    EXPECT_EQ(Op({0x35}, 1)[1], 0x00);
    // A status read kept selected follows the part as it finishes.
    host_->select(true);
    host_->X(0x05);
    std::vector<uint8_t> seen;
    for (int i = 0; i < 100 && (seen.empty() || seen.back() & 1); i++) {
        seen.push_back(host_->X(0xFF));
        host_->Wait(kTicksPerMs);
    }
    host_->select(false);
    EXPECT_EQ(seen.back(), 0x00);
    EXPECT_EQ(Read(0, 2), (std::vector<uint8_t>{0x5A, 0xFF})); // the ignored program left byte 1
}

TEST_F(NorTest, ReadsWrapAtTheEndAndFastReadSkipsADummyByte) {
    flash_->memory()[flash_->size() - 1] = 0x11;
    flash_->memory()[0] = 0x22;
    EXPECT_EQ(Read(static_cast<uint32_t>(flash_->size() - 1), 2), (std::vector<uint8_t>{0x11, 0x22}));
    auto fast = Op({0x0B, 0x3F, 0xFF, 0xFF, 0x00}, 2);
    EXPECT_EQ(fast[5], 0x11);
    EXPECT_EQ(fast[6], 0x22);
}

TEST_F(NorTest, BlockProtectionRefusesWritesToTheProtectedArea) {
    // BP0 alone protects the top 1/64 (64 KiB of 4 MiB); TB moves it to the
    // bottom; SEC makes it 4 KiB; CMP inverts the area.
    struct Case {
        uint8_t sr1, sr2;
        uint32_t refused, allowed;
    } cases[] = {
        {0x04, 0x00, 0x3F0000, 0x3EFF00}, {0x24, 0x00, 0x000000, 0x010000}, {0x64, 0x00, 0x000F00, 0x001000},
        {0x04, 0x40, 0x000000, 0x3F0000}, {0x1C, 0x00, 0x200000, 0x200000}, // everything
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.sr1) << " " << int(c.sr2));
        Open(spinor::Config{});
        Wren();
        Op({0x01, c.sr1, c.sr2});
        WaitReady();
        EXPECT_EQ(Status(), c.sr1);
        Program(c.refused, {0x00});
        EXPECT_EQ(Read(c.refused, 1)[0], 0xFF);
        if (c.sr1 != 0x1C) {
            Program(c.allowed, {0x00});
            EXPECT_EQ(Read(c.allowed, 1)[0], 0x00);
        }
        Wren();
        Op({0xC7}); // refused while any block is protected
        EXPECT_EQ(Status() & 1, 0);
    }
}

TEST_F(NorTest, PowerDownIgnoresAllButRelease) {
    Op({0xB9});
    EXPECT_EQ(Op({0x9F}, 3)[1], 0xFF);
    EXPECT_EQ(Status(), 0xFF);
    Op({0xAB});
    EXPECT_EQ(Op({0x9F}, 1)[1], 0xFF); // still waking (tRES1)
    host_->Wait(5 * kTicksPerUs);
    EXPECT_EQ(Op({0x9F}, 1)[1], 0xEF);
}

TEST_F(NorTest, BackingFileHoldsWhatWasWritten) {
    char path[] = "/tmp/vx-nor-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path); // a missing file is created erased
    Open(spinor::Config{}, path);
    Program(0x1000, {1, 2, 3});
    flash_->sync();
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(file.size(), 4u << 20);
    EXPECT_EQ(file[0x1000], 1);
    EXPECT_EQ(file[0x1002], 3);
    EXPECT_EQ(file[0x1003], 0xFF);
    flash_.reset();
    unlink(path);
}

// ---------------------------------------------------------------- SFDP
// What a host learns from the JEDEC basic flash parameter table.
struct SfdpInfo {
    bool found = false;
    unsigned major = 0, minor = 0, dwords = 0;
    uint64_t bits = 0;
    unsigned address_bytes = 0; // 3, 4 or 34 (either)
    bool uniform_4k = false, page_writes = false;
    uint8_t erase_4k_op = 0;
    struct Erase {
        uint32_t size;
        uint8_t op;
    };
    std::vector<Erase> erases;
    bool multi_io_reads = false;
};

template <class ReadFn> SfdpInfo ParseSfdp(ReadFn read) {
    SfdpInfo info;
    auto u32 = [](const std::vector<uint8_t> &b, size_t at) {
        return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
               uint32_t{b[at + 3]} << 24;
    };
    std::vector<uint8_t> head = read(0, 8);
    if (u32(head, 0) != 0x50444653u) return info; // "SFDP"
    unsigned headers = head[6] + 1u;
    for (unsigned h = 0; h < headers; h++) {
        std::vector<uint8_t> ph = read(8 + 8 * h, 8);
        unsigned id = ph[0] | (ph[7] << 8);
        if (id != 0xFF00) continue; // the basic flash parameter table
        info.found = true;
        info.minor = ph[1];
        info.major = ph[2];
        info.dwords = ph[3];
        uint32_t ptr = ph[4] | ph[5] << 8 | ph[6] << 16;
        std::vector<uint8_t> t = read(ptr, info.dwords * 4);
        uint32_t d1 = u32(t, 0), d2 = u32(t, 4);
        info.uniform_4k = (d1 & 3) == 1;
        info.page_writes = d1 & 4;
        info.erase_4k_op = static_cast<uint8_t>(d1 >> 8);
        unsigned ab = (d1 >> 17) & 3;
        info.address_bytes = ab == 0 ? 3 : ab == 1 ? 34 : 4;
        info.multi_io_reads = d1 & ((1u << 16) | (1u << 20) | (1u << 21) | (1u << 22));
        info.bits = (d2 & 0x80000000u) ? uint64_t{1} << (d2 & 0x7FFFFFFF) : uint64_t{d2} + 1;
        if (info.dwords >= 9) {
            for (unsigned e = 0; e < 4; e++) {
                uint32_t d = u32(t, 28 + (e / 2) * 4) >> ((e % 2) * 16);
                unsigned n = d & 0xFF;
                if (n) info.erases.push_back({1u << n, static_cast<uint8_t>(d >> 8)});
            }
        }
    }
    return info;
}

TEST_F(NorTest, SfdpDescribesThePart) {
    for (size_t size : {size_t{4} << 20, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        spinor::Config cfg;
        cfg.size = size;
        Open(cfg);
        SfdpInfo info = ParseSfdp([&](uint32_t a, size_t n) {
            auto in = Op({0x5A, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                          static_cast<uint8_t>(a), 0x00},
                         n);
            return std::vector<uint8_t>(in.begin() + 5, in.end());
        });
        ASSERT_TRUE(info.found);
        EXPECT_EQ(info.major, 1u);
        EXPECT_GE(info.dwords, 9u);
        EXPECT_EQ(info.bits, size * 8);
        EXPECT_EQ(info.address_bytes, 3u);
        EXPECT_TRUE(info.uniform_4k);
        EXPECT_TRUE(info.page_writes);
        EXPECT_EQ(info.erase_4k_op, 0x20);
        EXPECT_FALSE(info.multi_io_reads); // the model has single-bit reads only
        ASSERT_EQ(info.erases.size(), 3u);
        EXPECT_EQ(info.erases[0].size, 4096u);
        EXPECT_EQ(info.erases[0].op, 0x20);
        EXPECT_EQ(info.erases[1].size, 32768u);
        EXPECT_EQ(info.erases[1].op, 0x52);
        EXPECT_EQ(info.erases[2].size, 65536u);
        EXPECT_EQ(info.erases[2].op, 0xD8);
        // What the table says is what the part does: a 32 KiB erase by its opcode.
        memset(flash_->memory(), 0, flash_->size());
        Wren();
        Op(Addr(info.erases[1].op, 0x8000));
        WaitReady();
        EXPECT_EQ(std::count(flash_->memory(), flash_->memory() + flash_->size(), 0xFF), 32768);
    }
}

} // namespace
