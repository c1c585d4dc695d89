// The serial-flash layer and the sfud library against the NOR model: the
// part found on a bus by its hardware chip select and on an SPI device,
// SFDP's description, erases in the largest type that fits, the checked
// flash argument, and flash file system volumes that each keep their own
// offset.
#include "flashdev_fixture.h"
#include "sfud.h"
#include "vexo_sfud_lfs2.h"
#include "vexo_spi.h"

namespace {

using namespace flashdev;

// The part on bus 2 in the bus form (mode 3, half duplex, PB3 as the port's
// chip select), found by the layer; null when it is not.
sfud_flash *StartOnBus() {
    DMA_GlobalInit();
    GPIO_GlobalInit(nullptr);
    AttachNor();
    static vexo_spi_t bus{2, 1, 1, 8, 1, 1, 0, 20000000, 19};
    if (vexo_spi_setup(&bus) != 0) return nullptr;
    sfud_flash *f = sfud_get_device(0);
    f->vexo_sfud = {VEXO_SFUD_BUS, &bus};
    return sfud_init() == SFUD_SUCCESS ? f : nullptr;
}

TEST_F(FlashDevTest, SfudOnABusWithItsHardwareChipSelect) {
    Run(R"lua(
        expect(sfud.init(0, 29, 20000000), false, "nothing on bus 0")
        expect(sfud.init(2, 19, 20000000), true, "the part behind PB3, SPI2's own chip select")
        expect(sfud.getDeviceNum(), 1)
        local f = sfud.getDevice(0)
        expect(f == sfud.getDeviceTable(), true)
        expect(sfud.getDevice(1), nil)
        expect(sfud.getDevice(-1), nil)
        local size, gran = sfud.getInfo(f)
        expect(size, 4194304)
        expect(gran, 4096)
        local data = {}
        for i = 1, 300 do data[i] = string.char((i * 11) % 256) end
        data = table.concat(data)
        expect(sfud.erase(f, 0, 4096), 0)
        expect(sfud.write(f, 200, data), 0)
        expect(sfud.read(f, 200, 300), data, "300 bytes at 200 back intact")
        expect(nor_bytes(200, 300), data)
        expect(sfud.eraseWrite(f, 0x10000 - 2, "edge"), 0)
        expect(nor_bytes(0x10000 - 2, 4), "edge")
        expect(sfud.read(f, 4194300, 8), "")
        expect(log_take():find("sfud_read re 5", 1, true) ~= nil, true)
        expect(sfud.write(f, 4194302, "abc"), 5, "past the end")
        local _, _, ignored = nor_stats()
        expect(ignored, 0)
        expect(pcall(sfud.read, zbuff.create(4), 0, 1), false)
    )lua",
        [](lua_State *) { AttachNor(); });
}

// An SPI device (full duplex, its chip select a GPIO) reaches the same part.
TEST_F(FlashDevTest, SfudOnAnSpiDevice) {
    Run(R"lua(
        local dev = spi.deviceSetup(2, 19, 0, 0, 8, 10000000)
        expect(sfud.init(dev), true)
        local f = sfud.getDevice(0)
        expect(sfud.eraseWrite(f, 8192, "through a device"), 0)
        expect(sfud.read(f, 8192, 16), "through a device")
        dev = nil
        collectgarbage()
        expect(sfud.read(f, 8192, 7), "through", "the library keeps the device")
    )lua",
        [](lua_State *) { AttachNor(); });
}

// SFDP's erase types (4, 32 and 64 KB): 68 KB from a 64 KB boundary is one
// block erase and one sector erase; 64 KB from 4 KB past one is seven
// sector erases, a 32 KB erase and one more sector erase.
TEST_F(FlashDevTest, SfudErasesWithTheLargestTypeThatFits) {
    RunInTask([] {
        sfud_flash *f = StartOnBus();
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->sfdp.available);
        EXPECT_STREQ(f->chip.name, "SFDP");
        EXPECT_EQ(f->chip.capacity, 4u << 20);
        auto erases = [] {
            std::lock_guard g(board_lock());
            return g_nor->stats().erases;
        };
        uint32_t e0 = erases();
        ASSERT_EQ(sfud_erase(f, 0x10000, 68 * 1024), SFUD_SUCCESS);
        EXPECT_EQ(erases() - e0, 2u);
        e0 = erases();
        ASSERT_EQ(sfud_erase(f, 0x21000, 64 * 1024), SFUD_SUCCESS);
        EXPECT_EQ(erases() - e0, 9u);
        EXPECT_EQ(sfud_erase(f, 0x3FF000, 0x2000), SFUD_ERR_ADDR_OUT_OF_BOUND);
    });
}

TEST_F(FlashDevTest, SfudVolumesKeepTheirOwnOffset) {
    Run(R"lua(
        expect(sfud.init(2, 19, 20000000), true)
        local f = sfud.getDevice(0)
        expect(sfud.mount(f, "/a", 0, 65536), true)
        expect(sfud.mount(f, "/b", 65536, 65536), true)
        expect(sfud.mount(f, "/c", 1000, 65536), false, "not on an erase unit")
        for _, p in ipairs({"/a/", "/b/"}) do
            local h = io.open(p .. "file.txt", "wb")
            h:write(string.rep(p, 400)) -- past what a snapshot keeps inline
            h:close()
        end
        expect(io.readFile("/a/file.txt"), string.rep("/a/", 400))
        expect(io.readFile("/b/file.txt"), string.rep("/b/", 400))
        local ok, total, used, bsize = fs.fsstat("/a/")
        expect(total, 16)
        expect(bsize, 4096)
        -- Each volume's blocks lie in its own range of the part.
        local a, b = nor_bytes(0, 65536), nor_bytes(65536, 65536)
        expect(a:find("/a//a/", 1, true) ~= nil and a:find("/b//b/", 1, true) == nil, true)
        expect(b:find("/b//b/", 1, true) ~= nil and b:find("/a//a/", 1, true) == nil, true)
        -- The VFS's answer is the result: its mount table fills up (these
        -- mounts of /b's range only read it).
        local n = 0
        while n < 10 and sfud.mount(f, "/m" .. n, 65536, 65536) do n = n + 1 end
        expect(n, 5, "eight mounts: /a, the inline scripts', /b and five")
        expect(log_take():find("vfs mount /m5 ret %-2") ~= nil, true)
    )lua",
        [](lua_State *) { AttachNor(); });
}

// A whole part as one volume has 1,024 blocks; a flash failure reaches the
// file system as an I/O error.
TEST_F(FlashDevTest, SfudWholePartVolumeAndItsErrors) {
    RunInTask([] {
        sfud_flash *f = StartOnBus();
        ASSERT_NE(f, nullptr);
        flashfs_t *fs = vexo_sfud_lfs2_mount(f, 0, 0);
        ASSERT_NE(fs, nullptr);
        const flashfs_config *c = vexo_sfud_lfs2_config(fs);
        EXPECT_EQ(c->block_count, 1024u);
        uint8_t buf[256];
        EXPECT_EQ(c->read(c, 1024, 0, buf, sizeof buf), FLASHFS_ERR_IO);
        EXPECT_EQ(c->prog(c, 2000, 0, buf, sizeof buf), FLASHFS_ERR_IO);
        EXPECT_EQ(c->erase(c, 1024), FLASHFS_ERR_IO);
        vexo_sfud_lfs2_free(fs);
    });
}

} // namespace
