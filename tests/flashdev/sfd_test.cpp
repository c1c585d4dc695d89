// The sfd library and its three drivers: the W25Q driver against the NOR
// model (identification, unique id, page-split programs that wait for the
// part, sector erases), the zbuff device and the buffer it keeps alive, the
// on-chip area and its bounds, and the key-value volume's mount, format and
// failure paths.
#include "flashdev_fixture.h"
#include "vexo_sfd.h"
#include "vexo_spi.h"

namespace {

using namespace flashdev;

// The part is attached in the `before` hook, so it is on the bus before the script's first
// transfer. The program count is read before the second write, which puts ABCD at the end of
// sector 0 and EFGH at the start of sector 1. The default erase at 0x1000 therefore clears EFGH
// alone. The erase of 0x1001 bytes from 0 reaches one byte into sector 1 and costs two more, so
// the total is 3.
TEST_F(FlashDevTest, W25qOverSpiProgramsAcrossPagesAndErasesSectors) {
    Run(R"lua(
        spi.setup(2, 255, 0, 0, 8, 20000000)
        local d = sfd.init("spi", 2, 19)
        expect(d ~= nil, true, "the part is found")
        expect(log_take():find("spi flash EF 40 16", 1, true) ~= nil, true)
        expect(sfd.status(d), 1)
        expect(sfd.id(d), "\xD2\x64\x1C\x5A\x0B\x37\x21\x2E")
        local data = {}
        for i = 1, 300 do data[i] = string.char((i * 7) % 256) end
        data = table.concat(data)
        -- 300 bytes at 200: two page programs (56 and 244 bytes), each waited for.
        expect(sfd.write(d, 200, data), true)
        expect(sfd.read(d, 200, 300), data)
        expect(nor_bytes(200, 300), data)
        local programs, erases, ignored = nor_stats()
        expect(programs, 2)
        expect(ignored, 0, "nothing sent while the part was busy")
        expect(sfd.write(d, 0x1000 - 4, "ABCDEFGH"), true)
        -- One sector by default; every sector a range touches with a length.
        expect(sfd.erase(d, 0x1000), true)
        expect(nor_bytes(0x1000 - 4, 8), "ABCD\xFF\xFF\xFF\xFF")
        expect(sfd.erase(d, 0, 0x1001), true)
        expect(nor_bytes(200, 4), "\xFF\xFF\xFF\xFF")
        programs, erases, ignored = nor_stats()
        expect(erases, 3)
        expect(ignored, 0)
        -- Devices are checked: another userdata is refused.
        expect(pcall(sfd.read, zbuff.create(4), 0, 1), false)
    )lua",
        [](lua_State *) { AttachNor(); });
}

// Sector counts from the JEDEC ID (pages of 256 bytes), and a part of
// another maker refused.
TEST_F(FlashDevTest, W25qSizesFromTheJedecId) {
    // No Lua state is involved here: the driver is called directly, so the task itself does the
    // DMA, GPIO and bus setup the driver relies on.
    RunInTask([] {
        DMA_GlobalInit();
        GPIO_GlobalInit(nullptr);
        vexo_spi_t bus{2, 0, 0, 8, 1, 1, 1, 20000000, VEXO_SPI_NO_CS};
        ASSERT_EQ(vexo_spi_setup(&bus), 0);
        struct Case {
            size_t size;
            uint8_t maker, type;
            int result;
            // Expected sector_count: 4 MiB would be 16384 pages of 256 bytes, and 512 KiB gives
            // 2048. The type 0x60 row expects 4096 for the same 16 MiB that gives 65536 with type
            // 0x40, so the count depends on the memory type as well as the size.
            uint32_t pages;
        } cases[] = {
            {16u << 20, 0xEF, 0x40, 0, 65536}, {16u << 20, 0xEF, 0x60, 0, 4096},
            {512u << 10, 0xEF, 0x40, 0, 2048}, {8u << 20, 0xEF, 0x40, 0, 32768},
            {4u << 20, 0xC8, 0x40, -1, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.size << " " << int(c.maker) << " " << int(c.type));
            AttachNor(c.size, c.type);
            {
                // AttachNor takes no maker, so it is changed on the attached model, under the
                // board lock; the scope releases the lock before initialize talks to the part.
                std::lock_guard g(board_lock());
                g_nor->config().manufacturer = c.maker;
            }
            // Zeroed for each case, so the 0 expected from the refused maker cannot be a count
            // left by an earlier one.
            sfd_drv_t d{};
            d.opts = &sfd_w25q_opts;
            d.cfg.spi = {2, kNorCs};
            EXPECT_EQ(d.opts->initialize(&d), c.result);
            EXPECT_EQ(d.sector_count, c.pages);
        }
    });
}

// A write that crosses the end is cut, not refused: of 8 bytes at 16380 only abcd fit below 16384.
// Erased bytes read as zero here, not 0xFF.
TEST_F(FlashDevTest, ZbuffDeviceClipsToItsBufferAndKeepsItAlive) {
    Run(R"lua(
        expect(sfd.init("zbuff", zbuff.create(16383)), nil)
        expect(log_take():find("zbuff for sfd_mem is too small", 1, true) ~= nil, true)
        local d = sfd.init("zbuff", zbuff.create(16384)) -- the device's only reference
        expect(d ~= nil, true)
        collectgarbage()
        collectgarbage()
        expect(sfd.write(d, 16380, "abcdefgh"), true)
        expect(sfd.read(d, 16378, 6), "\0\0abcd")
        expect(#sfd.read(d, 20000, 8), 8, "past the end: len bytes")
        expect(sfd.write(d, 20000, "zz"), true, "past the end: nothing written, still true")
        expect(sfd.erase(d, 16380), true)
        expect(sfd.read(d, 16380, 4), "\0\0\0\0")
        expect(sfd.status(d), 0)
    )lua");
}

// Unlike the zbuff device, a range that crosses the end is refused whole: 0xFFFE + 4 passes
// 0x10000, and the last read shows that not even the two bytes that would fit were written. That
// read ends exactly at 0x10000 and is allowed.
TEST_F(FlashDevTest, OnchipAreaIsTheSixtyFourKilobytesBelowTheScripts) {
    Run(R"lua(
        local d = sfd.init("onchip")
        expect(d ~= nil, true)
        expect(sfd.erase(d, 0, 0x2000), true)
        expect(sfd.write(d, 0x0FFE, "wxyz"), true)
        expect(flash_bytes(0x012F0FFE, 4), "wxyz")
        expect(sfd.read(d, 0x0FFE, 4), "wxyz")
        expect(sfd.erase(d, 0x1000), true)
        expect(sfd.read(d, 0x0FFE, 4), "wx\xFF\xFF")
        -- Nothing outside the area: the script image starts right after it.
        expect(sfd.write(d, 0xFFFE, "1234"), false)
        expect(sfd.read(d, 0xFFFE, 4), nil)
        expect(sfd.erase(d, 0x10000), false)
        expect(sfd.read(d, 0xFFFC, 4), "\xFF\xFF\xFF\xFF")
    )lua");
}

// A volume device whose erases fail: the format fails, the instance is
// freed and a later call with a working device mounts.
int g_erase_calls;
// Counts its calls so the test can tell that the format stops at the first failed erase.
int FailingErase(sfd_drv_t *, size_t, size_t) {
    g_erase_calls++;
    return -1;
}

TEST_F(FlashDevTest, KeyValueVolumeIsFormattedOnceAndRetriedAfterAFailure) {
    RunInTask([] {
        ASSERT_EQ(vexo_sfd_onchip_init(), 0);
        ASSERT_NE(sfd_onchip, nullptr);
        sfd_drv_t *first = sfd_onchip;
        EXPECT_EQ(vexo_sfd_onchip_init(), 0);
        EXPECT_EQ(sfd_onchip, first) << "created once";

        // A copy of the driver table, so the failing erase reaches only `bad` and sfd_onchip keeps
        // its working one.
        static sdf_opts_t broken = sfd_onchip_opts;
        broken.erase = FailingErase;
        sfd_drv_t bad = *sfd_onchip;
        bad.opts = &broken;
        // Emptied before each attempt so the searches below match only that attempt's lines.
        g_log_lines.clear();
        EXPECT_EQ(vexo_sfd_lfs_init(&bad), FLASHFS_ERR_IO);
        // The pointer must be null again after a failure, since a set one means the volume is
        // already mounted and the retry below has to start over.
        EXPECT_EQ(sfd_lfs, nullptr);
        EXPECT_NE(g_log_lines.find("sfd_lfs mount ret -84, exec auto-format"), std::string::npos)
            << g_log_lines;
        EXPECT_NE(g_log_lines.find("sfd_lfs auto-format ret -5"), std::string::npos) << g_log_lines;
        EXPECT_EQ(g_erase_calls, 1);

        g_log_lines.clear();
        ASSERT_EQ(vexo_sfd_lfs_init(sfd_onchip), 0);
        ASSERT_NE(sfd_lfs, nullptr);
        EXPECT_NE(g_log_lines.find("exec auto-format"), std::string::npos);
        EXPECT_NE(g_log_lines.find("init ok"), std::string::npos);
        EXPECT_EQ(vexo_sfd_lfs_init(sfd_onchip), 0) << "mounted already";
        flashfs_file_t f;
        ASSERT_EQ(flashfs_file_open(&sfd_lfs->lfs, &f, "k", FLASHFS_O_WRONLY | FLASHFS_O_CREAT), 0);
        ASSERT_EQ(flashfs_file_write(&sfd_lfs->lfs, &f, "v", 1), 1);
        // The close commits the byte to flash; without it the second mount could not rely on
        // finding the file's data.
        ASSERT_EQ(flashfs_file_close(&sfd_lfs->lfs, &f), 0);
        // The volume is on the internal flash at 0x012F0000 and mounts again.
        flashfs_t again{};
        // A separate instance with the same configuration has to find "k" from the flash itself,
        // not from what sfd_lfs holds in memory.
        ASSERT_EQ(flashfs_mount(&again, &sfd_lfs->cfg), 0);
        flashfs_info info;
        EXPECT_EQ(flashfs_stat(&again, "k", &info), 0);
        flashfs_unmount(&again);
    });
}

} // namespace
