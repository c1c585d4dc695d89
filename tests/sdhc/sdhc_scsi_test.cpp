// The card's storage hooks for the USB disk: capacity read on demand, reads
// through the two caches with their read-ahead, and writes handed to the
// storage task.
#include <string.h>

#include "core_service.h"
#include "core_task.h"
#include "sdhc_fixture.h"

namespace {

using namespace sdtest;

constexpr uint32_t kCache = 8192; // 16 blocks a cache

// Block b holds its number in its first four bytes and b's low byte after.
void Number(uint8_t *mem, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; b++) {
        memset(mem + b * 512, static_cast<int>(b & 0xFF), 512);
        BytesPutLe32(mem + b * 512, b);
    }
}

bool Holds(const uint8_t *p, uint32_t first, uint32_t count) {
    for (uint32_t b = 0; b < count; b++)
        if (BytesGetLe32(p + b * 512) != first + b || p[b * 512 + 511] != ((first + b) & 0xFF)) return false;
    return true;
}

uint32_t CardCommands(Tap &tap) {
    std::lock_guard g(board_lock());
    return tap.card.stats().commands;
}

TEST_F(SdhcTest, StorageHooksServeTheUsbDisk) {
    RunInTask([] {
        Core_StorgeTaskInit();
        static Tap tap;
        Insert(tap, Image(1024, false), sdcard::Kind::Sdhc);
        {
            std::lock_guard g(board_lock());
            Number(tap.card.memory(), 2048);
        }
        auto *card = static_cast<SDHC_SPICtrlStruct *>(SDHC_SpiCreate(SPI_ID0, kCsPin));
        ASSERT_NE(card, nullptr);
        DBuffer_Struct caches{};
        caches.pCache[0] = static_cast<uint8_t *>(__wrap_malloc(kCache));
        caches.pCache[1] = static_cast<uint8_t *>(__wrap_malloc(kCache));
        caches.MaxLen = kCache;
        card->SCSIDataBuf = &caches;
        const USB_StorageSCSITypeDef &f = prvSDHC_SCSIFun;

        uint8_t lun = 9;
        EXPECT_EQ(f.GetMaxLUN(&lun, card), 0);
        EXPECT_EQ(lun, 0);
        EXPECT_EQ(f.IsReady(0, card), -ERROR_OPERATION_FAILED);
        ASSERT_EQ(f.Init(0, card), 0);
        EXPECT_EQ(f.IsReady(0, card), 0);
        EXPECT_EQ(f.IsWriteProtected(0, card), 0);
        EXPECT_EQ(f.UserCmd(nullptr, nullptr), -1);
        EXPECT_EQ(f.pStandardInquiry[1], 0x80); // removable
        EXPECT_EQ(memcmp(f.pStandardInquiry + 8, "BRENOX  VEXORA-SOC USB  1.00", 28), 0);

        // A capacity never read is read first.
        card->Info.CardCapacity = 0;
        card->Info.LogBlockNbr = 0;
        tap.Clear();
        uint32_t blocks = 0, size = 0;
        ASSERT_EQ(f.GetCapacity(0, &blocks, &size, card), 0);
        EXPECT_EQ(blocks, 2048u);
        EXPECT_EQ(size, 512u);
        EXPECT_EQ(ArgsOf(tap.Commands(), 9).size(), 1u);

        // A read, then one that continues where it ended: served from the
        // read-ahead without a command to the card.
        uint8_t *chunk = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(f.PreRead(0, 10, 4, card), 0);
        ASSERT_EQ(f.Read(0, 4 * 512, &chunk, &len, card), 0);
        EXPECT_EQ(len, 4u * 512);
        EXPECT_TRUE(Holds(chunk, 10, 4));
        ASSERT_EQ(f.ReadNext(0, card), 0);
        uint32_t before = CardCommands(tap);
        ASSERT_EQ(f.PreRead(0, 14, 8, card), 0);
        ASSERT_EQ(f.Read(0, 8 * 512, &chunk, &len, card), 0);
        EXPECT_EQ(len, 8u * 512);
        EXPECT_TRUE(Holds(chunk, 14, 8));
        EXPECT_EQ(CardCommands(tap), before);

        // A read longer than a cache comes in cache-sized chunks.
        ASSERT_EQ(f.PreRead(0, 100, 20, card), 0);
        ASSERT_EQ(f.Read(0, 20 * 512, &chunk, &len, card), 0);
        EXPECT_EQ(len, kCache);
        EXPECT_TRUE(Holds(chunk, 100, 16));
        ASSERT_EQ(f.ReadNext(0, card), 0);
        ASSERT_EQ(f.Read(0, 4 * 512, &chunk, &len, card), 0);
        EXPECT_EQ(len, 4u * 512);
        EXPECT_TRUE(Holds(chunk, 116, 4));

        // At the card's end the read-ahead reads nothing past the last block.
        ASSERT_EQ(f.PreRead(0, 2046, 2, card), 0);
        ASSERT_EQ(f.Read(0, 2 * 512, &chunk, &len, card), 0);
        EXPECT_TRUE(Holds(chunk, 2046, 2));
        tap.Clear();
        ASSERT_EQ(f.ReadNext(0, card), 0);
        EXPECT_TRUE(tap.Commands().empty());
        EXPECT_EQ(f.PreRead(0, 2047, 2, card), -1);

        // A write command's data goes to the card once complete; a
        // later read of those blocks is not served from an older read-ahead.
        ASSERT_EQ(f.PreRead(0, 300, 1, card), 0);
        ASSERT_EQ(f.Read(0, 512, &chunk, &len, card), 0);
        ASSERT_EQ(f.ReadNext(0, card), 0); // holds 301..316
        EXPECT_EQ(f.PreWrite(0, 2047, 2, card), -1);
        ASSERT_EQ(f.PreWrite(0, 301, 2, card), 0);
        std::vector<uint8_t> data(1024, 0xC3);
        EXPECT_EQ(f.Write(0, data.data(), 512, card), 0);
        EXPECT_EQ(f.Write(0, data.data() + 512, 512, card), 0);
        EXPECT_EQ(f.Write(0, data.data(), 512, card), -1); // the command is done
        Task_DelayMS(50);
        {
            std::lock_guard g(board_lock());
            EXPECT_EQ(tap.card.memory()[301 * 512], 0xC3);
            EXPECT_EQ(tap.card.memory()[303 * 512 - 1], 0xC3);
            EXPECT_EQ(tap.card.memory()[303 * 512 + 4], 0x2F); // block 303 untouched
        }
        ASSERT_EQ(f.PreRead(0, 301, 2, card), 0);
        ASSERT_EQ(f.Read(0, 1024, &chunk, &len, card), 0);
        EXPECT_EQ(chunk[0], 0xC3);
        CleanUp();
    });
}

} // namespace
