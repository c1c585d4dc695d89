// The fota library on the virtual board: a script feeds an update to the
// board's writer, over the SPI-flash target (the NOR flash model on SPI2, chip
// select PB3, through an spi device) and over the file target (RAM files),
// and the head the boot loader reads is checked with zlib's CRC.
#include <zlib.h>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_ota.h"
#include "core_service.h"
#include "core_spi.h"
#include "spi.h"
#include "spi_nor.h"
#include "storage_attach.h"
#include "test_rtos_fixture.h"
#include "vexo_fota.h"
#include "vexo_fs.h"
#include "vexo_zbuff.h"

extern "C" int luaopen_zbuff(lua_State *L);

namespace {

uint32_t Jam(const uint8_t *p, size_t n) {
    return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n))) ^ 0xFFFFFFFFu;
}
uint32_t Le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

std::string Data(size_t n, uint32_t seed) {
    std::string v(n, '\0');
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<char>(seed >> 16);
    }
    return v;
}

// The 28-byte file head, then the data.
std::string Update(const std::string &data) {
    std::string u(28, '\0');
    PutLe32(u, 0, CORE_OTA_MAGIC);
    PutLe32(u, 20, static_cast<uint32_t>(data.size()));
    PutLe32(u, 24, Jam(reinterpret_cast<const uint8_t *>(data.data()), data.size()));
    PutLe32(u, 4, Jam(reinterpret_cast<const uint8_t *>(u.data()) + 8, 20));
    return u + data;
}

const uint8_t *InfoSector() {
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(CORE_OTA_INFO_ADDR));
}

vx::sim::spinor::SpiNor g_flash;

// Polls until the writer is ready, then done; what isDone returned at the end.
constexpr const char *kHelpers = R"(
function wait_ready()
    for i = 1, 3000 do
        if fota.wait() then return true end
        rtos.receive(1)
    end
    return false
end
function wait_done()
    for i = 1, 5000 do
        local ok, done = fota.isDone()
        if done then return ok end
        rtos.receive(1)
    end
    return "never done"
end
)";

class FotaLib : public ScriptTest {
  protected:
    [[noreturn]] void RunFota(std::function<void(lua_State *)> body) {
        body_ = std::move(body);
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            Core_ServiceInit();
            Core_StorgeTaskInit();
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "spi", luaopen_spi, 1);
            luaL_requiref(L, "fota", luaopen_fota, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            Exec(L, kHelpers);
            body_(L);
        });
    }
    static inline std::function<void(lua_State *)> body_;
};

void SetString(lua_State *L, const char *name, const std::string &v) {
    lua_pushlstring(L, v.data(), v.size());
    lua_setglobal(L, name);
}

// The update goes to SPI flash at 0x10000 in a string piece and a zbuff
// piece; the flash then holds the data and the head names the flash.
TEST_F(FotaLib, OverTheSpiFlashTargetRoundTrips) {
    RunFota([](lua_State *L) {
        {
            std::lock_guard g(vx::sim::board_lock());
            std::string error;
            ASSERT_TRUE(g_flash.open("", vx::sim::spinor::Config{}, error)) << error;
            vx::sim::spi::attach(SPI_ID2, &g_flash, vx::sim::kSpiFlashCsPin);
        }
        std::string data = Data(100000, 21);
        SetString(L, "upd", Update(data));
        Exec(L, R"lua(
local dev = spi.deviceSetup(2, 19, 0, 0, 8, 10000000)
expect(fota.init(0x10000, #upd - 28), false, "no device, no SPI flash target")
expect(fota.init(0x10000, #upd - 28, dev), true)
expect(wait_ready(), true, "erased")
local bad = upd:sub(1, 4) .. string.char(upd:byte(5) ~ 1) .. upd:sub(6, 28)
local ok, done, code = fota.run(bad)
expect(tostring(ok) .. tostring(done) .. code, "falsetrue-1", "a bad head CRC")
ok, done, code = fota.run(upd:sub(1, 60000))
expect(tostring(ok) .. tostring(done), "truefalse", "first piece staged")
local buf = zbuff.create(50000)
buf:write(upd:sub(60001))
ok, done, code = fota.run(buf)
expect(tostring(ok) .. tostring(done) .. code, "truetrue0", "all handed over")
expect(wait_done(), true)
expect(fota.finish(true), true)
)lua");
        const uint8_t *h = InfoSector();
        EXPECT_EQ(Le32(h), CORE_OTA_MAGIC);
        EXPECT_EQ(Le32(h + 4), Jam(h + 8, 120)) << "the head's CRC holds";
        EXPECT_EQ(Le32(h + 8), 0x30100u) << "SPI flash on the chip's SPI2";
        EXPECT_EQ(Le32(h + 12), 0x13121514u) << "its pins and chip select";
        EXPECT_EQ(Le32(h + 16), 0x10000u);
        EXPECT_EQ(Le32(h + 20), 100000u);
        EXPECT_EQ(Le32(h + 24), Jam(reinterpret_cast<const uint8_t *>(data.data()), data.size()));
        std::lock_guard g(vx::sim::board_lock());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(g_flash.memory()) + 0x10000, data.size()), data);
        vx::sim::spi::attach(SPI_ID2, nullptr);
    });
}

// A zbuff gives only the bytes it holds: offset and length are checked
// against its used length, and the defaults take the rest of them.
TEST_F(FotaLib, RunTakesOnlyTheBytesAZbuffHolds) {
    RunFota([](lua_State *L) {
        SetString(L, "upd", Update(Data(72, 3)));
        Exec(L, R"lua(
expect(fota.init(), true, "internal flash")
local buf = zbuff.create(100)
local function run(...)
    local ok, done, code = fota.run(buf, ...)
    return tostring(ok) .. tostring(done) .. code
end
expect(run(0, 10), "falsetrue-1", "nothing written into it yet")
buf:write(upd)
for _, c in ipairs({{90, 20}, {101}, {-1, 5}, {0, 101}, {50, -1}}) do
    expect(run(c[1], c[2]), "falsetrue-1", "offset " .. c[1] .. " length " .. tostring(c[2]))
end
expect(log_take():find("len too long 20 > 100", 1, true) ~= nil, true, "logged")
expect(run(0, 28), "truetrue0", "the head alone")
expect(run(28, 30), "truefalse1", "part of the data")
expect(run(58), "truetrue0", "the rest by default")
local ok, done = fota.isDone()
expect(tostring(ok) .. tostring(done), "falsetrue", "internal flash keeps nothing")
expect(fota.finish(true), true)
)lua");
        for (uint32_t i = 0; i < CORE_OTA_INFO_SIZE; i++)
            ASSERT_EQ(InfoSector()[i], 0xFF) << "no head for an update that did not pass";
    });
}

// The file target and fota.file: an update file in RAM files fed whole to a
// second file; a missing file and an over-long path are refused.
TEST_F(FotaLib, FileTargetFromAFile) {
    RunFota([](lua_State *L) {
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_ram);
        vexo_fs_conf_t ram{nullptr, 0, "ram", "/ram/"};
        ASSERT_EQ(vexo_fs_mount(&ram), 0);
        std::string data = Data(30000, 8), upd = Update(data);
        int fd = vexo_fs_fopen("/ram/upd.bin", "wb");
        ASSERT_NE(fd, 0);
        ASSERT_EQ(vexo_fs_fwrite(upd.data(), 1, upd.size(), fd), upd.size());
        vexo_fs_fclose(fd);
        Exec(L, R"lua(
expect(fota.init("/ram/" .. string.rep("x", 100)), false, "a path the head cannot hold")
expect(fota.init("/ram/fw.bin"), true)
expect(wait_ready(), true)
local ok, done, code = fota.file("/ram/none.bin")
expect(tostring(ok) .. tostring(done) .. code, "falsefalse0", "no such file")
expect(log_take():find("no such file for FOTA /ram/none.bin", 1, true) ~= nil, true)
ok, done, code = fota.file("/ram/upd.bin")
expect(tostring(ok) .. tostring(done) .. code, "truetrue0")
expect(wait_done(), true)
fota.finish(true)
)lua");
        std::string got(data.size() + 1, '\0');
        fd = vexo_fs_fopen("/ram/fw.bin", "rb");
        ASSERT_NE(fd, 0);
        got.resize(vexo_fs_fread(got.data(), 1, got.size(), fd));
        vexo_fs_fclose(fd);
        EXPECT_EQ(got, data);
        const uint8_t *h = InfoSector();
        EXPECT_EQ(Le32(h + 4), Jam(h + 8, 120));
        EXPECT_EQ(Le32(h + 8), 0x200u);
        EXPECT_STREQ(reinterpret_cast<const char *>(h + 28), "/ram/fw.bin");
    });
}

} // namespace
