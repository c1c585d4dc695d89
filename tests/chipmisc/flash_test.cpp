// On-chip flash through the boot ROM's routines: erase steps, NOR rules, the
// padded tail of a short program, ranges, and the image file behind it.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "chip_fixture.h"
#include "core_flash.h"
#include "flashctl.h"

namespace {

// Erases and programs the simulated flash through Flash_Erase and Flash_Program, then checks three
// things: the return code, the bytes seen at the flash address, and the simulator's counters. The
// counters only grow, so a test takes them before and after a call and compares the difference.
// Programming can clear bits but not set them, so a test erases its area before it writes a
// pattern. The last test goes below these functions and calls the ROM routines directly.
class FlashTest : public ChipTest {
  protected:
    // The base SetUp must come first: it makes the flash image path and the carry page that Boot
    // uses.
    void SetUp() override {
        ChipTest::SetUp();
        Boot();
    }
    // Returns a copy taken under the board lock, so a saved result keeps its values while the
    // counters move on.
    static vx::sim::FlashStats Stats() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::flash_stats();
    }
    // The flash is mapped at its chip address in this process, so the address serves as a pointer
    // once widened to pointer size.
    static const uint8_t *At(uint32_t addr) {
        return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(addr));
    }
    static bool AllFF(uint32_t addr, uint32_t len) {
        for (uint32_t i = 0; i < len; i++)
            if (At(addr)[i] != 0xFF) return false;
        return true;
    }
    // The target must be erased or hold no cleared bit that v wants set. A failed ASSERT leaves
    // only this function; the calling test goes on.
    static void Fill(uint32_t addr, uint32_t len, uint8_t v) {
        std::vector<uint8_t> b(len, v);
        ASSERT_EQ(Flash_Program(addr, b.data(), len), 0);
    }
};

TEST_F(FlashTest, EraseUsesBlocksWhereAlignedAndSectorsElsewhere) {
    // A block is 0x10000 bytes and a sector 0x1000. A block erase needs a whole aligned block:
    // 0x10000 bytes from 0x01301000 cover none and take 16 sectors, while 0x11000 bytes from
    // 0x01380000 take one block and one sector. A misaligned range grows to sector bounds:
    // 0x012F0800 to 0x012F1800 erases up to 0x012F2000.
    const struct {
        uint32_t addr, len, blocks, sectors;
        uint32_t first, end; // the range erased
    } cases[] = {
        {0x01300000, 0x80000, 8, 0, 0x01300000, 0x01380000},
        {0x01301000, 0x10000, 0, 16, 0x01301000, 0x01311000},
        {0x012F0800, 0x1000, 0, 2, 0x012F0000, 0x012F2000}, // a misaligned range touches two sectors
        {0x01380000, 0x11000, 1, 1, 0x01380000, 0x01391000},
        {0x013FF000, 1, 0, 1, 0x013FF000, 0x01400000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " + " << c.len);
        // Programmed bytes around and inside the range.
        uint32_t around_end = std::min(c.end + 0x1000, FLASH_BASE + FLASH_SIZE);
        // Clears the range and its neighbours, so the markers can be programmed whatever the
        // previous case left there.
        ASSERT_EQ(Flash_Erase(c.first - 0x1000, around_end - (c.first - 0x1000)), 0);
        Fill(c.first - 4, 4, 0x00);
        Fill(c.first, 4, 0x00);
        Fill(c.end - 4, 4, 0x00);
        if (c.end < FLASH_BASE + FLASH_SIZE) Fill(c.end, 4, 0x00);
        // Taken after the preparation, whose own erase must not be counted.
        vx::sim::FlashStats before = Stats();
        EXPECT_EQ(Flash_Erase(c.addr, c.len), 0);
        vx::sim::FlashStats after = Stats();
        EXPECT_EQ(after.block_erases - before.block_erases, c.blocks);
        EXPECT_EQ(after.sector_erases - before.sector_erases, c.sectors);
        // One for the whole call, however many blocks and sectors it erased.
        EXPECT_EQ(after.invalidations - before.invalidations, 1u);
        EXPECT_TRUE(AllFF(c.first, c.end - c.first));
        // Byte 3 of the marker word, at first - 1: an erase that reached too far down would make
        // it 0xFF.
        EXPECT_EQ(At(c.first - 4)[3], 0x00) << "the byte before the range";
        if (c.end < FLASH_BASE + FLASH_SIZE) {
            EXPECT_EQ(At(c.end)[0], 0x00) << "the byte after the range";
        }
    }
}

TEST_F(FlashTest, ProgramOnlyClearsBits) {
    const uint32_t addr = FLASH_FS_ADDR;
    ASSERT_EQ(Flash_Erase(addr, FLASH_SECTOR_SIZE), 0);
    const uint8_t first[4] = {0xF0, 0x0F, 0xAA, 0xFF};
    ASSERT_EQ(Flash_Program(addr, first, 4), 0);
    // The cases run in order on the same four bytes, and each starts from what the one before
    // left. Going from 0x7F to 0x80 asks for bit 7 back, so the third case is refused and the
    // whole word keeps its value.
    const struct {
        const char *what;
        uint8_t data[4];
        bool ok;
        uint8_t after[4];
    } cases[] = {
        {"the same bytes again", {0xF0, 0x0F, 0xAA, 0xFF}, true, {0xF0, 0x0F, 0xAA, 0xFF}},
        {"clearing more bits", {0x30, 0x0F, 0x0A, 0x7F}, true, {0x30, 0x0F, 0x0A, 0x7F}},
        {"a cleared bit back to 1", {0x30, 0x0F, 0x0A, 0x80}, false, {0x30, 0x0F, 0x0A, 0x7F}},
        {"0xFF over programmed bytes", {0xFF, 0xFF, 0xFF, 0xFF}, false, {0x30, 0x0F, 0x0A, 0x7F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t refused = Stats().refused;
        EXPECT_EQ(Flash_Program(addr, c.data, 4), c.ok ? 0 : -ERROR_OPERATION_FAILED);
        EXPECT_EQ(Stats().refused - refused, c.ok ? 0u : 1u);
        EXPECT_EQ(memcmp(At(addr), c.after, 4), 0);
    }
    // A length of 1 still erases the full sector, which makes the refused bits 1 again.
    ASSERT_EQ(Flash_Erase(addr, 1), 0);
    EXPECT_TRUE(AllFF(addr, FLASH_SECTOR_SIZE));
}

TEST_F(FlashTest, FiveBytesProgramEightAndReadNoFurther) {
    const uint32_t addr = FLASH_FS_ADDR + 0x100;
    ASSERT_EQ(Flash_Erase(addr, 16), 0);
    // Exactly five bytes on the heap: reading a sixth is an error the sanitizer reports.
    std::unique_ptr<uint8_t[]> five(new uint8_t[5]{1, 2, 3, 4, 5});
    // The counter goes up by the padded length: 5 bytes round up to two words, 8 bytes.
    uint32_t before = Stats().programmed;
    ASSERT_EQ(Flash_Program(addr, five.get(), 5), 0);
    EXPECT_EQ(Stats().programmed - before, 8u);
    const uint8_t want[8] = {1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(At(addr), want, 8), 0);
    // The padding left those bytes erased: they can still be programmed.
    const uint8_t tail[3] = {6, 7, 8};
    // Starts in the middle of a word, at the first padding byte.
    EXPECT_EQ(Flash_Program(addr + 5, tail, 3), 0);
    EXPECT_EQ(At(addr)[7], 8);
}

TEST_F(FlashTest, LongProgramCrossesPagesIntact) {
    // With pages of 0x100 bytes, 1000 bytes from here split into 128, three times 256, and 104.
    const uint32_t addr = FLASH_FS_ADDR + 0x80; // half a page in
    ASSERT_EQ(Flash_Erase(addr, 0x1000), 0);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    uint32_t refused = Stats().refused;
    ASSERT_EQ(Flash_Program(addr, data.data(), static_cast<uint32_t>(data.size())), 0);
    // A piece that ran over its page end would land on other bytes; neither a refusal nor a wrong
    // byte may show.
    EXPECT_EQ(Stats().refused, refused);
    EXPECT_EQ(memcmp(At(addr), data.data(), data.size()), 0);

    // The image file holds it too.
    vx::sim::flash_sync();
    FILE *f = fopen(flash_.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> file(data.size());
    // The file starts at FLASH_BASE, so the offset is the address less that base.
    fseek(f, static_cast<long>(addr - FLASH_BASE), SEEK_SET);
    ASSERT_EQ(fread(file.data(), 1, file.size(), f), file.size());
    fclose(f);
    EXPECT_EQ(file, data);
}

TEST_F(FlashTest, RangesOutsideTheFlashAreRefused) {
    // Zeros only clear bits, so these data can never be the reason for a refusal; it has to be the
    // range.
    const uint8_t b[8] = {};
    const struct {
        uint32_t addr, len;
    } cases[] = {
        {FLASH_BASE - 4, 8},
        {FLASH_BASE + FLASH_SIZE, 4},
        {FLASH_BASE + FLASH_SIZE - 4, 8},
        {FLASH_BASE + FLASH_SIZE - 2, 3}, // the padded word would pass the end
        {0xFFFFFFF0u, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr);
        EXPECT_EQ(Flash_Program(c.addr, b, c.len), -ERROR_PARAM_INVALID);
        if (c.len > 3) {
            EXPECT_EQ(Flash_Erase(c.addr, c.len), -ERROR_PARAM_INVALID);
        }
    }
    // The address is valid here, so the null data pointer alone causes the refusal.
    EXPECT_EQ(Flash_Program(FLASH_FS_ADDR, nullptr, 4), -ERROR_PARAM_INVALID);
}

TEST_F(FlashTest, RomRoutinesRefuseWhatTheFlashCannotDo) {
    // The boot ROM holds the routine addresses as 32-bit values; each is read, widened to pointer
    // size and called with the ROM's signature.
    auto erase = reinterpret_cast<ROM_QSPI_EraseFun>(static_cast<uintptr_t>(uint32_t{BOOTROM->FLASH_ERASE}));
    auto program =
        reinterpret_cast<ROM_QSPI_ProgramFun>(static_cast<uintptr_t>(uint32_t{BOOTROM->FLASH_PROGRAM}));
    QSPI_CommandTypeDef chip_erase = {0xC7, QSPI_BUSMODE_111, QSPI_CMDFORMAT_CMD8};
    EXPECT_NE(erase(&chip_erase, FLASH_FS_ADDR), 0);
    QSPI_CommandTypeDef page = {QSPI_INSTR_QUAD_PROGRAM, QSPI_BUSMODE_114, QSPI_CMDFORMAT_CMD8_ADDR24_PDAT};
    uint8_t data[16] = {};
    // A page program that would wrap inside its page.
    EXPECT_NE(program(&page, FLASH_PROGRAM_DMA_CHANNEL, FLASH_FS_ADDR + 0xF8, 16, data), 0);
    EXPECT_EQ(program(&page, FLASH_PROGRAM_DMA_CHANNEL, FLASH_FS_ADDR + 0xF0, 16, data), 0);
}

} // namespace
