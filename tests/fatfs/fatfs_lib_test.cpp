// The fatfs library on the virtual board, each case a script task in its own
// process: RAM disks formatted at mount, the library's results and log lines,
// the card's power cycle on its pin, io.open's stdio modes on FAT, and
// images made by mkfs.fat: files placed by mcopy read back on the board,
// files the script writes are read by mtools, fsck.fat finds the volume clean
// and getfree agrees with minfo, both through the SD card driver on the card
// model and with the image attached directly as drive 0.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "diskio.h"
#include "fat_helpers.h"
#include "pinnet.h"
#include "sdcard.h"
#include "test_rtos_fixture.h"
#include "vexo_fatfs.h"
#include "vexo_fs.h"
#include "vexo_gpio.h"
#include "vexo_lib_io.h"
#include "core_spi.h"

namespace {

using namespace fat;

// A disk image file as drive 0, sector by sector.
struct ImageDisk {
    // Negative while no image is attached; ImgInit then answers STA_NOINIT and Run has nothing to
    // close.
    int fd = -1;
    // Size in 512-byte sectors, the bound that ImgRead and ImgWrite check against.
    LBA_t sectors = 0;
};
ImageDisk g_image;

// Keeps no state of its own: the answer follows from the descriptor alone, so it can be called any
// number of times and in any order.
DSTATUS ImgInit(void *) {
    return g_image.fd >= 0 ? 0 : STA_NOINIT;
}
DRESULT ImgRead(void *, BYTE *buff, LBA_t sector, UINT count) {
    // The sum is formed in 64 bits, so a high sector number plus count cannot wrap below the
    // limit. A transfer may end exactly at the end: with 128 sectors, sector 127 with count 1
    // passes and count 2 is refused.
    if (static_cast<uint64_t>(sector) + count > g_image.sectors) return RES_PARERR;
    // pread takes its own offset, so transfers do not depend on a file position left by an earlier
    // call. A short read counts as an error, since the caller expects whole sectors.
    ssize_t n = pread(g_image.fd, buff, count * 512u, static_cast<off_t>(sector) * 512);
    return n == static_cast<ssize_t>(count * 512u) ? RES_OK : RES_ERROR;
}
DRESULT ImgWrite(void *, const BYTE *buff, LBA_t sector, UINT count) {
    // A write past the end is refused here, because pwrite would simply extend the file and change
    // the size of the image.
    if (static_cast<uint64_t>(sector) + count > g_image.sectors) return RES_PARERR;
    ssize_t n = pwrite(g_image.fd, buff, count * 512u, static_cast<off_t>(sector) * 512);
    return n == static_cast<ssize_t>(count * 512u) ? RES_OK : RES_ERROR;
}
DRESULT ImgIoctl(void *, BYTE cmd, void *buff) {
    // fsync makes a failed flush visible to the FAT layer as a disk error.
    if (cmd == CTRL_SYNC) return fsync(g_image.fd) == 0 ? RES_OK : RES_ERROR;
    if (cmd == GET_SECTOR_COUNT) {
        *static_cast<LBA_t *>(buff) = g_image.sectors;
        return RES_OK;
    }
    // Any other command is refused, so a driver user that needs a further ioctl has to get a case
    // here first.
    return RES_PARERR;
}
// ImgInit fills the first two slots, since both questions have the same answer: whether an image
// is open.
const block_disk_opts_t kImageOpts = {ImgInit, ImgInit, ImgRead, ImgWrite, ImgIoctl};

// Opens the image and makes it drive 0. The sector count is set before diskio_open, so the
// callbacks have a valid bound from their first call; a trailing part of a sector is dropped by
// the division.
bool AttachImage(const std::string &path) {
    g_image.fd = open(path.c_str(), O_RDWR);
    if (g_image.fd < 0) return false;
    g_image.sectors = static_cast<LBA_t>(lseek(g_image.fd, 0, SEEK_END) / 512);
    block_disk_t disk{nullptr, &kImageOpts};
    return diskio_open(0, &disk) == 0;
}

// One level change of a watched pin: the simulated time in microseconds and the level the pin
// changed to.
struct PinEdge {
    uint64_t us;
    bool level;
};
// Appended to by the pin watch and copied by PinLows, which takes the board lock to do so.
std::vector<PinEdge> g_edges;

// pin_lows(pin): how long each low phase of the pin lasted, in ms.
int PinLows(lua_State *L) {
    std::vector<PinEdge> edges;
    {
        // The lock covers only the copy. The Lua calls below can raise errors and allocate, so
        // they run on the private copy with the lock released.
        std::lock_guard g(vx::sim::board_lock());
        edges = g_edges;
    }
    lua_newtable(L);
    int n = 0;
    for (size_t i = 0; i + 1 < edges.size(); i++) {
        // A low phase is a falling edge directly followed by a rising one. A pin still low at the
        // end has no closing edge and is not reported.
        if (edges[i].level || !edges[i + 1].level) continue;
        // Adding 500 rounds to the nearest millisecond: 14600 us gives 15100 / 1000 = 15, and
        // 15400 us gives 15900 / 1000 = 15.
        lua_pushinteger(L, static_cast<lua_Integer>((edges[i + 1].us - edges[i].us + 500) / 1000));
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// Fixture that gives each script the board's libraries and the test helpers. A test can hook in
// before the script, to prepare the board and set globals, and after it, to inspect the results.
class FatfsLib : public ScriptTest {
  protected:
    // Runs the script with the board's io, fs and fatfs libraries, then the
    // host-side checks, in the script task.
    [[noreturn]] void Run(const char *script, std::function<void(lua_State *)> before = {},
                          std::function<void(lua_State *)> after = {}) {
        RunScript([&](lua_State *L) {
            vexo_vfs_init(nullptr);
            // The board's io replaces the stock one, file metatable included.
            lua_pushnil(L);
            // luaL_newmetatable keeps a table already registered under a name, so an old entry
            // left here could stay in use for the new io's files.
            lua_setfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
            const luaL_Reg libs[] = {{"io", vexo_luaopen_io}, {"fs", luaopen_fs}, {"fatfs", luaopen_fatfs}};
            for (const luaL_Reg &lib : libs) {
                // The open functions are called directly rather than through lua_call, so their
                // results stay on this stack: lua_setglobal takes the top one and lua_settop below
                // clears whatever else is left.
                lib.func(L);
                lua_setglobal(L, lib.name);
            }
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "pin_lows", PinLows);
            if (before) before(L);
            // The after hook runs only when Exec returns zero or more. It uses the same Lua state,
            // so it can read globals the script left behind.
            if (Exec(L, script) >= 0 && after) after(L);
            // Cleanup comes last because the after hook still reads the image in the temporary
            // directory.
            if (g_image.fd >= 0) close(g_image.fd);
            RunCommand("rm -rf " + Quote(tmp_));
        });
    }
    std::string Tmp() {
        // The directory is made at the first call and reused after that, so the before and after
        // hooks find the same fat.img.
        if (tmp_.empty()) {
            char tmpl[] = "/tmp/vexora-fatfs-XXXXXX";
            tmp_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        }
        return tmp_;
    }

    std::string tmp_;
};

// 65536 bytes make 128 sectors of 512. Of these 109 hold data, the other 19 the boot sector, FAT
// and root directory; 109 * 512 / 1024 is 54.5, reported as 54. The "r+" write replaces the space
// at offset 5, so hello.txt keeps its 9 bytes, while "a+" takes w.txt from 3 to 4 despite the seek
// to the start. These sizes return in the listing, so a changed write above needs a changed
// listing.
TEST_F(FatfsLib, RamDiskIsFormattedAtMountAndServesIo) {
    Run(R"(
        local ok, code = fatfs.mount(fatfs.RAM, "/ram0", 65536)
        expect(ok, true) expect(code, 0)
        local log = log_take()
        expect(log:find("ramdisk GET_SECTOR_COUNT 128", 1, true) ~= nil, true, "sector count logged")
        expect(log:find("auto format ret 0", 1, true) ~= nil, true, "a blank disk is formatted")
        assert(io.writeFile("/ram0/hello.txt", "hello fat"))
        expect(io.readFile("/ram0/hello.txt"), "hello fat")

        -- io.open's modes keep their stdio meaning
        local f = io.open("/ram0/hello.txt", "r+")
        expect(f:read(5), "hello", "r+ reads from the start")
        f:write("!") f:close()
        expect(io.readFile("/ram0/hello.txt"), "hello!fat")
        f = io.open("/ram0/w.txt", "w+")
        f:write("abc") f:seek("set", 0)
        expect(f:read("a"), "abc", "w+ reads") f:close()
        f = io.open("/ram0/w.txt", "a+")
        f:seek("set", 0)
        expect(f:read(1), "a", "a+ reads") f:write("d") f:close()
        expect(io.readFile("/ram0/w.txt"), "abcd", "a+ writes at the end")
        expect(io.open("/ram0/none.txt", "r+"), nil, "r+ needs the file")
        f = io.open("/ram0/s.txt", "wb")
        f:write("0123456789") expect(f:seek("end", -3), 7) f:close()

        expect(io.mkdir("/ram0/dir"), true)
        local ok, list = io.lsdir("/ram0/")
        local names = {}
        for _, e in ipairs(list) do names[#names + 1] = e.name .. (e.type == io.DIR and "/" or "=" .. e.size) end
        expect(table.concat(names, ","), "hello.txt=9,w.txt=4,s.txt=10,dir/")

        local t = fatfs.getfree()
        expect(t.total_sectors, 109) expect(t.total_kb, 54)
        local ok, total, used, bsize, name = fs.fsstat("/ram0/")
        expect(total, t.total_sectors) expect(total - used, t.free_sectors)
        expect(bsize, 512) expect(name, "fatfs")

        -- A second mount with another mode keeps the first disk.
        ok, code = fatfs.mount(fatfs.SPI, "/again")
        expect(ok, true) expect(code, 0)
        expect(io.readFile("/again/w.txt"), "abcd")
    )");
}

// The codes are FRESULT values: 12 not enabled, 14 format aborted, 13 no file system, 11 invalid
// drive. The order matters: the 4096-byte disk (8 sectors) from the first RAM mount stays, so
// asking for 65536 bytes later still ends in 14. Switching the format off in the last argument
// turns the same failure into 13.
TEST_F(FatfsLib, RefusalsAndTheirCodes) {
    Run(R"(
        local t, code = fatfs.getfree()
        expect(t, nil) expect(code, 12, "nothing registered yet")
        local ok, msg = fatfs.mount(7)
        expect(ok, false) expect(msg, "fatfs_mode error")
        ok, code = fatfs.mount(fatfs.RAM, "/tiny", 4096)
        expect(ok, false) expect(code, 14, "8 sectors cannot hold a volume")
        expect(log_take():find("ramdisk GET_SECTOR_COUNT 8", 1, true) ~= nil, true)
        ok, code = fatfs.mount(fatfs.RAM, "/tiny", 65536)
        expect(code, 14, "the first disk stays")
        ok, code = fatfs.mount(fatfs.RAM, "/tiny", 4096, nil, nil, nil, nil, false)
        expect(ok, false) expect(code, 13, "no format when it is disabled")
        t, code = fatfs.getfree("1:")
        expect(t, nil) expect(code, 11)
        expect(io.exists("/tiny/x"), false)
    )");
}

// No device is attached to the bus here. After the failed mount getfree gives 3 (not ready) and
// not the 12 seen before any mount, so the volume stays registered even though its disk did not
// start.
TEST_F(FatfsLib, NoCardAnswersSoTheDiskIsNotReady) {
    Run(R"(
        local ok, code = fatfs.mount(fatfs.SPI, "/sd", 0, 3)
        expect(ok, false) expect(code, 3)
        local log = log_take()
        expect(log:find("init sdcard at spi=0 cs=3", 1, true) ~= nil, true)
        expect(log:find("NOTRDY >> 0", 1, true) ~= nil, true, "a refused initialisation is logged")
        local t, code = fatfs.getfree()
        expect(t, nil) expect(code, 3)
    )");
}

// The mount's last two arguments are the power pin and the time in milliseconds it is held low,
// which pin_lows must then measure for each initialisation.
TEST_F(FatfsLib, PowerPinIsCycledAtEveryInitialisation) {
    Run(
        R"(
        local ok = fatfs.mount(fatfs.RAM, "/p", 65536, nil, nil, 17, 15)
        expect(ok, true)
        -- a blank disk: the mount, the format and the mount again
        expect(table.concat(pin_lows(17), ","), "15,15,15")
    )",
        [](lua_State *) {
            // High before the mount, so the first power-off shows as an edge.
            vexo_gpio_t out{};
            out.pin = 17;
            out.mode = VEXO_GPIO_OUTPUT;
            out.irq = VEXO_GPIO_HIGH;
            vexo_gpio_setup(&out);
            // The watch is added under the board lock, the same lock PinLows holds while it copies
            // the edges.
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::pins::watch(17, [](int, bool level) {
                // kTicksPerMs / 1000 is the number of ticks in a microsecond, so the stored time
                // is in the unit PinLows expects.
                g_edges.push_back({vx::sim::now() / (vx::sim::kTicksPerMs / 1000), level});
            });
        });
}

// One image to test: FAT width and size in KiB as given to mkfs.fat, and the way the board reaches
// it.
struct FatType {
    int bits;
    int kib;
    bool card; // through the SD card model on SPI0 behind PA3, else attached as drive 0
};

// At file scope because the SPI model is handed its address and the script uses the card after the
// before hook has returned.
vx::sim::sdcard::SdCard g_card;

class FatfsImage : public FatfsLib, public ::testing::WithParamInterface<FatType> {};

// The before hook builds the image and connects it, the script reads and writes it through the
// board, and the after hook checks the result with host tools. Values cross over as Lua globals:
// card, placed, groesse and journal go in, free_kb and total_sectors come out.
TEST_P(FatfsImage, FilesCrossBetweenTheBoardAndMtools) {
    // Neither random size is a multiple of 512 (20000 is 39 sectors and 32 bytes), so a partly
    // filled last sector is covered too. Fixed seeds keep the content the same in every run.
    const std::string placed = RandomBytes(20000, 5), groesse = "Größe: überall\n";
    const std::string journal = RandomBytes(9000, 6);
    Run(
        R"(
        local ok, code
        if card then ok, code = fatfs.mount(fatfs.SPI, "/sd") else ok, code = fatfs.mount(3, "/sd") end
        expect(ok, true) expect(code, 0)
        expect(io.readFile("/sd/placed.bin") == placed, true, "placed.bin as mcopy wrote it")
        expect(io.readFile("/sd/Größe.txt"), groesse)
        expect(io.mkdir("/sd/logs"), true)
        assert(io.writeFile("/sd/logs/Journal de bord — été.txt", journal))
        assert(io.writeFile("/sd/script file.txt", "from the board\n"))
        local f = io.open("/sd/append.log", "a")
        for i = 1, 100 do f:write("line ", i, "\n") end
        f:close()
        local t = fatfs.getfree("/sd")
        free_kb, total_sectors = t.free_kb, t.total_sectors
    )",
        [&](lua_State *L) {
            std::string img = Tmp() + "/fat.img";
            ASSERT_TRUE(MkfsFat(img, GetParam().bits, GetParam().kib));
            // The unnamed stream is destroyed at the end of the statement, which flushes and
            // closes the file before mcopy reads it.
            std::ofstream(Tmp() + "/placed.bin", std::ios::binary) << placed;
            std::ofstream(Tmp() + "/Größe.txt", std::ios::binary) << groesse;
            // mcopy must finish before the image is attached, because the board's FAT layer does
            // not expect the volume to change beneath it.
            ASSERT_EQ(Tool("mcopy -i " + Quote(img) + " " + Quote(Tmp() + "/placed.bin") + " " +
                           Quote(Tmp() + "/Größe.txt") + " ::/")
                          .code,
                      0);
            if (GetParam().card) {
                std::string error;
                std::lock_guard g(vx::sim::board_lock());
                ASSERT_TRUE(g_card.open(img, vx::sim::sdcard::Kind::Sdhc, error)) << error;
                // The script mounts fatfs.SPI without naming a bus or chip select, so these values
                // have to match the library's defaults.
                vx::sim::spi::attach(SPI_ID0, &g_card, 3);
            } else {
                ASSERT_TRUE(AttachImage(img));
            }
            lua_pushboolean(L, GetParam().card);
            lua_setglobal(L, "card");
            // Pushed with an explicit length, as random bytes can include zeros, where
            // lua_pushstring would stop.
            lua_pushlstring(L, placed.data(), placed.size());
            lua_setglobal(L, "placed");
            lua_pushlstring(L, groesse.data(), groesse.size());
            lua_setglobal(L, "groesse");
            lua_pushlstring(L, journal.data(), journal.size());
            lua_setglobal(L, "journal");
        },
        [&](lua_State *L) {
            std::string img = Tmp() + "/fat.img";
            if (GetParam().card) {
                std::lock_guard g(vx::sim::board_lock());
                // The card model must bring the image file up to date before the host tools open
                // it. Drive 0 needs no such step, since ImgWrite goes straight to the file.
                g_card.sync();
            }
            CommandOutput fsck = Fsck(img);
            EXPECT_EQ(fsck.code, 0) << fsck.out;
            CommandOutput dir = Tool("mdir -i " + Quote(img) + " ::/logs");
            EXPECT_NE(dir.out.find("Journal de bord — été.txt"), std::string::npos) << dir.out;
            EXPECT_EQ(Tool("mtype -i " + Quote(img) + " " + Quote("::/script file.txt")).out,
                      "from the board\n");
            // The 100 lines come to 63 + 720 + 9 = 792 bytes, so the small appends also cross a
            // sector boundary.
            std::string lines;
            for (int i = 1; i <= 100; i++)
                lines += "line " + std::to_string(i) + "\n";
            EXPECT_EQ(Tool("mtype -i " + Quote(img) + " ::/append.log").out, lines);
            ASSERT_EQ(Tool("mcopy -n -i " + Quote(img) + " " + Quote("::/logs/Journal de bord — été.txt") +
                           " " + Quote(Tmp() + "/out.txt"))
                          .code,
                      0);
            std::ifstream in(Tmp() + "/out.txt", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), journal);
            lua_getglobal(L, "free_kb");
            lua_getglobal(L, "total_sectors");
            // free_kb was pushed first, so it lies below total_sectors on the stack.
            long long free_kb = lua_tointeger(L, -2), total = lua_tointeger(L, -1);
            EXPECT_EQ(free_kb * 1024, MdirBytesFree(img)) << "getfree against mdir";
            FATFS *vol = vexo_fatfs_volume();
            // minfo yields clusters while getfree reports sectors, hence the factor of sectors per
            // cluster.
            EXPECT_EQ(total, MinfoClusters(img) * vol->csize) << "getfree against minfo";
        });
}

// SD card images are whole multiples of 512 KiB.
INSTANTIATE_TEST_SUITE_P(MkfsFat, FatfsImage,
                         ::testing::Values(FatType{12, 1440, false}, FatType{16, 20000, false},
                                           FatType{32, 66000, false}, FatType{12, 2048, true},
                                           FatType{16, 20480, true}, FatType{32, 66048, true}),
                         [](const ::testing::TestParamInfo<FatType> &i) {
                             // Test names must be unique, and each FAT width occurs twice, so the
                             // suffix tells the two ways of access apart.
                             return "FAT" + std::to_string(i.param.bits) +
                                    (i.param.card ? "OnSdCard" : "AsDrive0");
                         });

} // namespace
