// flashpad's zk8810_download against the simulated boot ROM and boot loader.
#include "e2e_support.h"
#include "zk8810_board.h"

#ifdef FLASHPAD_EXE

namespace {

using e2e::Bytes;
using Board = vx::boards::Zk8810Board;

constexpr uint32_t LOADER = 0x01000000, FIRMWARE = 0x01010000, SCRIPT = 0x01300000, FILESYSTEM = 0x01380000;
constexpr size_t FS_LEN = 0x10000;

size_t off(uint32_t address) {
    return address - Board::FLASH_BASE;
}

struct Zk8810Run {
    e2e::TempDir dir;
    Bytes loader = e2e::noise(10000, 1), firmware = e2e::noise(70000, 2), script = e2e::text_like(3000, 3);
    Board::Options options;
    // Every byte takes its line time: replies are timed from when a request has
    // crossed the line, as on a real board. The images are small enough for that.
    bool pacing = true;

    Zk8810Run() {
        options.flash_path = dir.file("flash.bin");
        e2e::write_file(options.flash_path, Bytes(Board::FLASH_SIZE, 0x00)); // nothing erased to begin with
    }
    std::vector<std::string> args(int polarity = 0, int script_only = 0, bool fs = true,
                                  const std::string &key = "") {
        std::vector<std::string> a = {FLASHPAD_EXE,
                                      "zk8810_download",
                                      "5",
                                      "921600",
                                      dir.path,
                                      "bl.bin",
                                      "01000000",
                                      "fw.bin",
                                      "01010000",
                                      "script.bin",
                                      "01300000",
                                      std::to_string(polarity),
                                      std::to_string(script_only)};
        if (fs || !key.empty()) a.insert(a.end(), {fs ? "01380000" : "0", fs ? "10000" : "0"});
        if (!key.empty()) a.push_back(key);
        return a;
    }
    // Writes the input files, serves the board for one or more flashpad runs, then stops it.
    e2e::RunResult download(const std::vector<std::string> &argv) {
        e2e::write_file(dir.file("bl.bin"), loader);
        e2e::write_file(dir.file("fw.bin"), firmware);
        e2e::write_file(dir.file("script.bin"), script);
        if (!board) board = std::make_unique<e2e::Served<Board>>(options, pacing);
        return e2e::run(argv, {"FLASHPAD_COM5=rfc2217://127.0.0.1:" + std::to_string(board->port())});
    }
    Bytes flash() {
        if (board) board->finish();
        return e2e::read_file(options.flash_path);
    }
    std::unique_ptr<e2e::Served<Board>> board;
};

std::vector<std::string> stages(const e2e::RunResult &r) {
    std::vector<std::string> s;
    for (const auto &t : e2e::texts(r))
        if (t.rfind("download stage", 0) == 0 || t == "download OK") s.push_back(t);
    return s;
}

std::vector<std::string> full_stages() {
    std::vector<std::string> s;
    for (int i = 0; i <= 5; i++)
        s.push_back("download stage bl:" + std::to_string(i));
    for (const char *name : {"fw.bin", "script.bin", "FileSystem"})
        for (int i = 0; i <= 3; i++)
            s.push_back(std::string("download stage ") + name + ":" + std::to_string(i));
    s.push_back("download OK");
    return s;
}

class Zk8810Polarity : public ::testing::TestWithParam<int> {};

TEST_P(Zk8810Polarity, WritesLoaderImagesAndErasedFileSystemArea) {
    Zk8810Run run;
    run.options.polarity = GetParam();
    auto r = run.download(run.args(GetParam()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stages(r), full_stages());
    EXPECT_TRUE(e2e::errors(r).empty()) << e2e::errors(r)[0];
    using Strings = std::vector<std::string>;
    EXPECT_EQ(e2e::progress_after(r, "download stage bl:4").percent, (Strings{"0", "40", "81", "100"}));
    EXPECT_EQ(e2e::progress_after(r, "download stage fw.bin:2").percent, (Strings{"93", "100"}));
    EXPECT_TRUE(e2e::progress_after(r, "download stage fw.bin:3").speed);
    Bytes flash = run.flash();
    EXPECT_EQ(e2e::slice(flash, off(LOADER), run.loader.size()), run.loader);
    EXPECT_EQ(e2e::slice(flash, off(FIRMWARE), run.firmware.size()), run.firmware);
    EXPECT_EQ(e2e::slice(flash, off(SCRIPT), run.script.size()), run.script);
    EXPECT_EQ(e2e::slice(flash, off(FILESYSTEM), FS_LEN), Bytes(FS_LEN, 0xFF));
    EXPECT_EQ(flash[off(FILESYSTEM) + FS_LEN], 0x00); // nothing past the area
}

INSTANTIATE_TEST_SUITE_P(BothResetPolarities, Zk8810Polarity, ::testing::Values(0, 1));

TEST(Zk8810Download, ToleratesStrayBytesAtTheRomAndLoaderStartsAndTextFromTheLoader) {
    Zk8810Run run;
    run.options.sync_glitch = true; // a 0x00 ahead of the sync answer
    run.options.boot_glitch = true; // a 0x00 as the loader starts, 20 ms before its announcement
    run.options.banner = "zk8810 boot loader";
    auto r = run.download(run.args(0, 0, false));
    EXPECT_TRUE(e2e::has(r, "download OK"));
    EXPECT_TRUE(e2e::errors(r).empty()) << e2e::errors(r)[0];
    EXPECT_TRUE(e2e::has(r, "zk8810 boot loader"));
    for (const auto &t : e2e::texts(r))
        EXPECT_EQ(t.rfind("crc error", 0), std::string::npos) << t;
}

TEST(Zk8810Download, ScriptOnlyModeSendsTheScriptThroughTheLoaderOnTheBoard) {
    Zk8810Run run;
    auto first = run.download(run.args(0, 0, false));
    ASSERT_TRUE(e2e::has(first, "download OK"));
    run.script = e2e::text_like(90000, 9);
    auto second = run.download(run.args(0, 1, false));
    std::vector<std::string> want = {"download stage bl:0", "download stage bl:1", "download stage bl:5"};
    for (int i = 0; i <= 3; i++)
        want.push_back("download stage script.bin:" + std::to_string(i));
    want.push_back("download OK");
    EXPECT_EQ(stages(second), want);
    Bytes flash = run.flash();
    EXPECT_EQ(e2e::slice(flash, off(FIRMWARE), run.firmware.size()), run.firmware);
    EXPECT_EQ(e2e::slice(flash, off(SCRIPT), run.script.size()), run.script);
}

TEST(Zk8810Download, StoresTheKeyRecordInTheLoaderBeforeItsDigest) {
    Zk8810Run run;
    e2e::run({FLASHPAD_EXE, "make_key", run.dir.file("k.key"), "pass phrase"});
    Bytes key = e2e::read_file(run.dir.file("k.key"));
    ASSERT_EQ(key.size(), 128u);
    auto r = run.download(run.args(0, 0, false, std::string(key.begin(), key.end())));
    EXPECT_TRUE(e2e::has(r, "download OK")) << (e2e::errors(r).empty() ? "" : e2e::errors(r)[0]);
    Bytes flash = run.flash();
    // The boot ROM accepted the loader's SHA-256, so the digest covered the record.
    EXPECT_EQ(e2e::slice(flash, off(LOADER), 368), e2e::slice(run.loader, 0, 368));
    EXPECT_NE(e2e::slice(flash, off(LOADER) + 368, 64), e2e::slice(run.loader, 368, 64));
    EXPECT_EQ(e2e::slice(flash, off(LOADER) + 432, run.loader.size() - 432),
              e2e::slice(run.loader, 432, 10000));
}

// Firmware of 70,000 bytes of noise: a raw block, then a compressed one. Boot-loader
// frames: 1 start, 2-3 data, 4 block end, 5 data, 6 block end, then the script
// image's 7 start, 8 data, 9 block end.
// Boot-ROM frames: 1 HEAD, 2 ERASE, 3 on WRITE.
struct FaultCase {
    const char *fault;
    const char *error; // the one "download error:" line, or nullptr for a run that recovers
    const char *info;  // a line the recovery shows, or nullptr
};

class Zk8810Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Zk8810Fault, EndsInOneErrorLineOrRecovers) {
    const FaultCase &k = GetParam();
    Zk8810Run run;
    run.options.faults.push_back(*vx::boards::parse_fault(k.fault));
    auto r = run.download(run.args(0, 0, false));
    auto errors = e2e::errors(r);
    if (k.error) {
        EXPECT_EQ(errors, std::vector<std::string>{k.error});
        EXPECT_FALSE(e2e::has(r, "download OK"));
    } else {
        EXPECT_TRUE(errors.empty()) << errors[0];
        EXPECT_TRUE(e2e::has(r, "download OK"));
        Bytes flash = run.flash();
        EXPECT_EQ(e2e::slice(flash, off(FIRMWARE), run.firmware.size()), run.firmware);
        EXPECT_EQ(e2e::slice(flash, off(SCRIPT), run.script.size()), run.script);
    }
    if (k.info) {
        EXPECT_TRUE(e2e::has(r, k.info)) << k.info;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Zk8810Fault,
    ::testing::Values(FaultCase{"rom:lost@1", "download error:zk8810 xfer failed", nullptr},
                      FaultCase{"rom:badcrc@2", "download error:zk8810 xfer failed", nullptr},
                      FaultCase{"rom:fail@3=0x35", "download error:send head failed.80,35", nullptr},
                      FaultCase{"bl:lost@1", "download error:disconnect", nullptr},
                      FaultCase{"bl:lost@2*7", "download error:transfer error too much", nullptr},
                      FaultCase{"bl:badcrc@4*7", "download error:transfer error too much", nullptr},
                      FaultCase{"bl:fail@1=3", "download error:fw.bin result 3", nullptr},
                      FaultCase{"bl:lost@2", nullptr, "download info:error in 0"},
                      FaultCase{"bl:lost@4", nullptr, nullptr}, FaultCase{"bl:badcrc@3", nullptr, nullptr},
                      // The last block end's answer lost: the result that follows it is the answer.
                      FaultCase{"bl:lost@6", nullptr, nullptr}, FaultCase{"bl:lost@9", nullptr, nullptr},
                      FaultCase{"bl:busy@4*3", nullptr, nullptr},
                      FaultCase{"bl:resend@3=0", nullptr, "download info:point to 0"}),
    [](const auto &info) {
        std::string n = info.param.fault;
        for (char &c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

#ifdef VEXORA_SIM_EXE

// The image flashpad wrote is one the virtual board boots from, and booting
// leaves the script area as it was sent.
TEST(Zk8810Download, VirtualBoardBootsTheImageFlashpadWrote) {
    Zk8810Run run;
#ifdef MKSCRIPTIMAGE_EXE
    // A real application: flashpad carries its script image to the board, and
    // the firmware then finds "main" in it and runs it.
    const std::string app = "local sys = require 'sys'\n"
                            "sys.taskInit(function() log.info('app', 'flashed by flashpad') end)\n"
                            "sys.run()\n";
    e2e::write_file(run.dir.file("main.lua"), Bytes(app.begin(), app.end()));
    auto packed = e2e::run({MKSCRIPTIMAGE_EXE, run.dir.file("app.bin"), run.dir.file("main.lua")});
    ASSERT_EQ(packed.status, 0);
    run.script = e2e::read_file(run.dir.file("app.bin"));
#endif
    auto r = run.download(run.args());
    ASSERT_TRUE(e2e::has(r, "download OK"));
    run.flash();
    auto sim = e2e::run({VEXORA_SIM_EXE, "--flash", run.options.flash_path, "--max-time", "1"});
    EXPECT_EQ(sim.status, 0);
#ifdef MKSCRIPTIMAGE_EXE
    bool ran = false;
    for (const auto &line : sim.lines)
        ran |= line.find("flashed by flashpad") != std::string::npos;
    EXPECT_TRUE(ran) << "the script image flashpad wrote did not run";
#endif
    Bytes flash = e2e::read_file(run.options.flash_path);
    EXPECT_EQ(flash.size(), size_t(Board::FLASH_SIZE));
    EXPECT_EQ(e2e::slice(flash, off(SCRIPT), run.script.size()), run.script);
}

#endif

} // namespace

#endif
