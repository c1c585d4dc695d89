// The SD-card driver on the card model: both card profiles, whole images
// made by mkfs.fat read back, random writes against dd, a CRC error and a
// refused block, a late R1, and the lock between tasks.
#include <string.h>

#include "core_os.h"
#include "core_task.h"
#include "sdhc_fixture.h"

namespace {

using namespace sdtest;
using sdcard::Kind;

uint8_t *BoardBuf(size_t n) {
    return static_cast<uint8_t *>(__wrap_malloc(n));
}

// A first-version card (no answer to CMD8) is asked with ACMD41 argument 0
// and addressed by bytes, CMD16 before each transfer; a high-capacity one
// with HCS and block addresses.
TEST_F(SdhcTest, BothProfilesInitialiseAndAddressAsTheyShould) {
    RunInTask([] {
        struct Case {
            Kind kind;
            uint8_t sdsc;
            uint32_t acmd41, read_arg;
            bool cmd16;
        } cases[] = {{Kind::Sdsc, 1, 0, 7 * 512, true}, {Kind::Sdhc, 0, 0x40000000, 7, false}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.sdsc ? "standard capacity" : "high capacity");
            Tap tap;
            Insert(tap, Image(4096, false, c.sdsc ? "v1.img" : "hc.img"), c.kind);
            SDHC_SPICtrlStruct *card = Card(tap);
            ASSERT_NE(card, nullptr);
            EXPECT_EQ(card->SDSC, c.sdsc);
            EXPECT_EQ((card->OCR >> 30) & 1, c.sdsc ? 0u : 1u);
            EXPECT_EQ(card->Info.CardCapacity, 4096u * 1024);
            EXPECT_EQ(SDHC_GetLogBlockNbr(card), 8192u);
            std::vector<Command> init = tap.Commands();
            std::vector<uint32_t> acmd41 = ArgsOf(init, 41);
            ASSERT_FALSE(acmd41.empty());
            for (uint32_t a : acmd41)
                EXPECT_EQ(a, c.acmd41);

            tap.Clear();
            uint8_t *buf = BoardBuf(2 * 512);
            ASSERT_EQ(SDHC_SpiReadBlocks(card, buf, 7, 2), 0);
            ASSERT_EQ(SDHC_SpiWriteBlocks(card, buf, 7, 2), 0);
            std::vector<Command> io = tap.Commands();
            ASSERT_GE(io.size(), 3u);
            EXPECT_EQ(ArgsOf(io, 18), std::vector<uint32_t>{c.read_arg});
            EXPECT_EQ(ArgsOf(io, 25), std::vector<uint32_t>{c.read_arg});
            EXPECT_EQ(ArgsOf(io, 16).size(), c.cmd16 ? 2u : 0u);
            if (c.cmd16) {
                EXPECT_EQ(io[0].index, 16);
                EXPECT_EQ(io[0].arg, 512u);
            }
            __wrap_free(buf);
            __wrap_free(card);
            Attach(SPI_ID0, nullptr);
        }
        CleanUp();
    });
}

// Every block of an image made by mkfs.fat, read through the driver in
// pieces of odd lengths, equals the file.
TEST_F(SdhcTest, EveryBlockOfAMkfsImageReadsBack) {
    RunInTask([] {
        for (Kind kind : {Kind::Sdhc, Kind::Sdsc}) {
            Tap tap;
            std::string img = Image(1024, true, kind == Kind::Sdhc ? "hc.img" : "v1.img");
            std::vector<uint8_t> file = ReadFile(img);
            ASSERT_EQ(file.size(), 1024u * 1024);
            Insert(tap, img, kind);
            SDHC_SPICtrlStruct *card = Card(tap);
            ASSERT_NE(card, nullptr);
            card->SpiSpeed = 12000000;
            uint32_t total = SDHC_GetLogBlockNbr(card);
            ASSERT_EQ(total, 2048u);
            constexpr uint32_t kPiece = 61;
            uint8_t *buf = BoardBuf(kPiece * 512);
            uint32_t bad = 0;
            for (uint32_t at = 0; at < total; at += kPiece) {
                uint32_t n = total - at < kPiece ? total - at : kPiece;
                ASSERT_EQ(SDHC_SpiReadBlocks(card, buf, at, n), 0) << "at " << at;
                for (uint32_t b = 0; b < n; b++)
                    bad += memcmp(buf + b * 512, file.data() + (uint64_t{at} + b) * 512, 512) != 0;
            }
            EXPECT_EQ(bad, 0u);
            __wrap_free(buf);
            __wrap_free(card);
            Attach(SPI_ID0, nullptr);
        }
        CleanUp();
    });
}

// Random runs of blocks written through the driver leave the card's image
// equal to a copy given the same runs by dd.
TEST_F(SdhcTest, RandomBlockWritesEqualDdOfTheImage) {
    RunInTask([] {
        static Tap tap;
        std::string img = Image(2048, true);
        ASSERT_EQ(RunCommand("cp " + img + " " + dir_ + "/dd.img").code, 0);
        Insert(tap, img, Kind::Sdhc);
        SDHC_SPICtrlStruct *card = Card(tap);
        ASSERT_NE(card, nullptr);
        uint8_t *buf = BoardBuf(8 * 512);
        uint32_t seed = 7;
        auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        for (int i = 0; i < 30; i++) {
            uint32_t count = 1 + next() % 8, at = next() % (4096 - count);
            for (uint32_t k = 0; k < count * 512; k++)
                buf[k] = static_cast<uint8_t>(next());
            ASSERT_EQ(SDHC_SpiWriteBlocks(card, buf, at, count), 0);
            std::string piece = dir_ + "/piece";
            std::ofstream(piece, std::ios::binary).write(reinterpret_cast<char *>(buf), count * 512);
            CommandOutput r =
                RunCommand("dd if=" + piece + " of=" + dir_ + "/dd.img bs=512 seek=" + std::to_string(at) +
                           " conv=notrunc status=none");
            ASSERT_EQ(r.code, 0) << r.out;
        }
        {
            std::lock_guard g(board_lock());
            tap.card.sync();
        }
        CommandOutput same = RunCommand("cmp " + img + " " + dir_ + "/dd.img");
        EXPECT_EQ(same.code, 0) << same.out;
        CleanUp();
    });
}

// A block whose CRC does not match ends the pass and the next pass starts
// at that block; a block that fails four passes fails the card until it is
// initialised again.
TEST_F(SdhcTest, CrcErrorAtABlockResumesThere) {
    RunInTask([] {
        static Tap tap;
        std::string img = Image(1024, false);
        Insert(tap, img, Kind::Sdhc);
        SDHC_SPICtrlStruct *card = Card(tap);
        ASSERT_NE(card, nullptr);
        {
            std::lock_guard g(board_lock());
            for (int i = 0; i < 32 * 512; i++)
                tap.card.memory()[100 * 512 + i] = static_cast<uint8_t>(i * 7 + i / 512);
            tap.card.faults.crc_error_block = 105;
            tap.card.faults.crc_error_count = 1;
        }
        uint8_t *buf = BoardBuf(16 * 512);
        tap.Clear();
        ASSERT_EQ(SDHC_SpiReadBlocks(card, buf, 100, 16), 0);
        EXPECT_EQ(ArgsOf(tap.Commands(), 18), (std::vector<uint32_t>{100, 105}));
        {
            std::lock_guard g(board_lock());
            EXPECT_EQ(memcmp(buf, tap.card.memory() + 100 * 512, 16 * 512), 0);
            tap.card.faults.crc_error_block = 110;
            tap.card.faults.crc_error_count = 4;
        }
        tap.Clear();
        EXPECT_EQ(SDHC_SpiReadBlocks(card, buf, 100, 16), -ERROR_OPERATION_FAILED);
        EXPECT_EQ(ArgsOf(tap.Commands(), 18), (std::vector<uint32_t>{100, 110, 110, 110}));
        EXPECT_EQ(card->SDHCError, 1);
        EXPECT_FALSE(SDHC_IsReady(card));
        SDHC_SpiInitCard(card);
        ASSERT_TRUE(SDHC_IsReady(card));
        ASSERT_EQ(SDHC_SpiReadBlocks(card, buf, 100, 16), 0);
        CleanUp();
    });
}

// A block the card refuses fails the write and the card; the blocks before
// it are on the card, and a new initialisation makes it usable again.
TEST_F(SdhcTest, RefusedBlockFailsTheWriteUntilInitialisedAgain) {
    RunInTask([] {
        static Tap tap;
        Insert(tap, Image(1024, false), Kind::Sdhc);
        SDHC_SPICtrlStruct *card = Card(tap);
        ASSERT_NE(card, nullptr);
        {
            std::lock_guard g(board_lock());
            tap.card.faults.write_fail_block = 53;
        }
        uint8_t *buf = BoardBuf(8 * 512);
        memset(buf, 0xA5, 8 * 512);
        EXPECT_EQ(SDHC_SpiWriteBlocks(card, buf, 50, 8), -ERROR_OPERATION_FAILED);
        EXPECT_EQ(card->DataBuf.Pos, 3u);
        EXPECT_FALSE(SDHC_IsReady(card));
        {
            std::lock_guard g(board_lock());
            EXPECT_EQ(tap.card.memory()[52 * 512 + 511], 0xA5);
            tap.card.faults.write_fail_block = -1;
        }
        SDHC_SpiInitCard(card);
        ASSERT_TRUE(SDHC_IsReady(card));
        ASSERT_EQ(SDHC_SpiWriteBlocks(card, buf, 50, 8), 0);
        std::lock_guard g(board_lock());
        EXPECT_EQ(tap.card.memory()[57 * 512 + 511], 0xA5);
        CleanUp();
    });
}

// A card that answers only after the longest NCR (8 bytes) is still found,
// with the OCR and the CSD after its R1.
TEST_F(SdhcTest, ResponseAfterNcrEightIsFound) {
    RunInTask([] {
        static Tap tap;
        Insert(tap, Image(1024, false), Kind::Sdhc);
        {
            std::lock_guard g(board_lock());
            tap.card.timing.ncr = 8;
        }
        SDHC_SPICtrlStruct *card = Card(tap);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->OCR >> 30 & 1, 1u);
        EXPECT_EQ(SDHC_GetLogBlockNbr(card), 2048u);
        uint8_t *buf = BoardBuf(2 * 512);
        memset(buf, 0x3C, 1024);
        ASSERT_EQ(SDHC_SpiWriteBlocks(card, buf, 9, 2), 0);
        memset(buf, 0, 1024);
        ASSERT_EQ(SDHC_SpiReadBlocks(card, buf, 9, 2), 0);
        EXPECT_EQ(buf[1023], 0x3C);
        CleanUp();
    });
}

// At low bit rates the first data token comes inside the command's frame;
// the block is still read whole.
TEST_F(SdhcTest, FirstTokenInsideTheCommandFrameIsTaken) {
    RunInTask([] {
        static Tap tap;
        Insert(tap, Image(1024, false), Kind::Sdhc);
        SDHC_SPICtrlStruct *card = Card(tap);
        ASSERT_NE(card, nullptr);
        {
            std::lock_guard g(board_lock());
            for (int i = 0; i < 2 * 512; i++)
                tap.card.memory()[9 * 512 + i] = static_cast<uint8_t>(i * 13);
        }
        uint8_t *buf = BoardBuf(2 * 512);
        for (uint32_t speed : {12000000u, 1000000u, 400000u}) {
            SCOPED_TRACE(speed);
            SPI_SetNewConfig(SPI_ID0, speed, SPI_MODE_KEEP);
            memset(buf, 0, 1024);
            ASSERT_EQ(SDHC_SpiReadBlocks(card, buf, 9, 2), 0);
            std::lock_guard g(board_lock());
            EXPECT_EQ(memcmp(buf, tap.card.memory() + 9 * 512, 1024), 0);
        }
        CleanUp();
    });
}

// Two tasks on one card: a transfer that holds the card past the lock's
// limit makes the other's transfer fail with a time-out, the card untouched;
// a release waits for the running transfer instead of cutting into it.
struct Shared {
    SDHC_SPICtrlStruct *card;
    uint8_t *buf;
    int32_t long_result = 1;
    bool done = false;
};
Shared g_shared;

TEST_F(SdhcTest, LockTimeOutIsReportedAndReleaseWaits) {
    RunInTask([] {
        static Tap tap;
        Insert(tap, Image(1024, false), Kind::Sdhc);
        g_shared.card = Card(tap);
        ASSERT_NE(g_shared.card, nullptr);
        SPI_SetNewConfig(SPI_ID0, 400000, SPI_MODE_KEEP); // fewer polls for the long read
        g_shared.buf = BoardBuf(200 * 512);
        {
            std::lock_guard g(board_lock());
            tap.card.timing.block_gap = 60 * kTicksPerMs; // 200 blocks: 14 s
        }
        Task_Create(
            [](void *) {
                g_shared.long_result = SDHC_SpiReadBlocks(g_shared.card, g_shared.buf, 0, 200);
                g_shared.done = true;
                Task_Exit(nullptr);
            },
            nullptr, 4096, 3, "long");
        Task_DelayMS(500);
        uint8_t *mine = BoardBuf(512);
        uint64_t t0 = GetSysTickMS();
        EXPECT_EQ(SDHC_SpiReadBlocks(g_shared.card, mine, 0, 1), -ERROR_TIMEOUT);
        EXPECT_GE(GetSysTickMS() - t0, 9900u);
        EXPECT_FALSE(g_shared.done);
        EXPECT_EQ(g_shared.card->SDHCError, 0);
        // Releasing now waits for the long read, which ends whole.
        SDHC_SpiRelease(g_shared.card);
        EXPECT_TRUE(g_shared.done);
        EXPECT_EQ(g_shared.long_result, 0);
        EXPECT_TRUE(SDHC_IsWaitFree(g_shared.card));
        // The lock is free again: a new card control takes it at once.
        {
            std::lock_guard g(board_lock());
            tap.card.timing.block_gap = 10 * kTicksPerUs;
        }
        SDHC_SPICtrlStruct *again = Card(tap);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(SDHC_SpiReadBlocks(again, mine, 0, 1), 0);
        CleanUp();
    });
}

} // namespace
