// flashpad's esp32_download against the simulated ROM loader and stub.
#include "e2e_support.h"
#include "esp32_board.h"

#ifdef FLASHPAD_EXE

namespace {

using e2e::Bytes;
using Board = vx::boards::Esp32Board;

struct Esp32Run {
    e2e::TempDir dir;
    Bytes loader = e2e::noise(30000, 11), partitions = e2e::noise(3072, 12), app = e2e::noise(40001, 13),
          script = e2e::text_like(20000, 14);
    Board::Options options;
    std::string word = "00200000"; // stub 0 (RISC-V), 4 MiB, no flash report
    std::string board_word;        // the board's own word when it differs from the tool's
    bool paced = false;

    Esp32Run() { options.flash_path = dir.file("flash.bin"); }
    // Each image name is followed by its offset in hex without 0x, and port 7 pairs with
    // FLASHPAD_COM7 in download(). word is read at the call, so a test has to set it first.
    std::vector<std::string> args(const std::string &baud = "921600") {
        return {FLASHPAD_EXE, "esp32_download", "7",      baud,       dir.path, "bl.bin", "0", "app.bin",
                "10000",      "script.bin",     "200000", "part.bin", "8000",   word,     "0"};
    }
    // Runs the tool to its end against a fresh board. options and paced are handed over here, so
    // later changes have no effect on it; the board goes on serving until flash() stops it.
    e2e::RunResult download(const std::vector<std::string> &argv) {
        e2e::write_file(dir.file("bl.bin"), loader);
        e2e::write_file(dir.file("part.bin"), partitions);
        e2e::write_file(dir.file("app.bin"), app);
        e2e::write_file(dir.file("script.bin"), script);
        options.chip_word = uint32_t(strtoul((board_word.empty() ? word : board_word).c_str(), nullptr, 16));
        board = std::make_unique<e2e::Served<Board>>(options, paced);
        return e2e::run(argv, {"FLASHPAD_COM7=rfc2217://127.0.0.1:" + std::to_string(board->port())});
    }
    Bytes flash() {
        board->finish();
        return e2e::read_file(options.flash_path);
    }
    // Images go out rounded up to 4 bytes; the padding is 0xFF.
    static Bytes padded(Bytes b) {
        // 40001 bytes become 40004. The other three images are multiples of 4 already and can be
        // compared as they are.
        b.resize((b.size() + 3) / 4 * 4, 0xFF);
        return b;
    }
    std::unique_ptr<e2e::Served<Board>> board;
};

std::vector<std::string> stages(const e2e::RunResult &r) {
    std::vector<std::string> s;
    for (const auto &t : e2e::texts(r))
        if (t.rfind("download stage", 0) == 0 || t == "download OK" || t == "download by usb mode" ||
            t.rfind("spiinfo", 0) == 0)
            s.push_back(t);
    return s;
}

// The expected order is not that of the arguments: part.bin is named last on the command line but
// is written second.
std::vector<std::string> image_stages(std::vector<std::string> s) {
    for (const char *name : {"bl.bin", "part.bin", "app.bin", "script.bin"})
        for (int i = 1; i <= 3; i++)
            s.push_back(std::string("download stage ") + name + ":" + std::to_string(i));
    s.push_back("download OK");
    return s;
}

void expect_images(Esp32Run &run) {
    // Stops the server, so the tool must be done with the board by now. After this a test may also
    // read board->board directly.
    Bytes flash = run.flash();
    EXPECT_EQ(e2e::slice(flash, 0, run.loader.size()), run.loader);
    EXPECT_EQ(e2e::slice(flash, 0x8000, run.partitions.size()), run.partitions);
    EXPECT_EQ(e2e::slice(flash, 0x10000, 40004), Esp32Run::padded(run.app));
    EXPECT_EQ(e2e::slice(flash, 0x200000, run.script.size()), run.script);
}

TEST(Esp32Download, WritesEveryImageThroughTheStubOverTheUart) {
    Esp32Run run;
    auto r = run.download(run.args());
    EXPECT_EQ(stages(r), image_stages({"download stage ramrun:0", "download stage ramrun:1",
                                       "download stage ramrun:2", "download stage ramrun:3"}));
    // The streamed text is evaluated only when the check fails, and then the list has an element
    // 0; on success the index is never reached.
    EXPECT_TRUE(e2e::errors(r).empty()) << e2e::errors(r)[0];
    // 40,004 bytes in packets of 0x4000: three packets.
    EXPECT_EQ(e2e::progress_after(r, "download stage app.bin:2").percent,
              (std::vector<std::string>{"0", "33", "66"}));
    EXPECT_TRUE(e2e::progress_after(r, "download stage app.bin:2").speed);
    expect_images(run);
    EXPECT_EQ(run.board->board.flash().size(), 4u * 1024 * 1024);
}

TEST(Esp32Download, UsbPortWithTheXtensaStubAndTheFlashReport) {
    Esp32Run run;
    run.options.usb = true;
    run.word = "01F20000"; // stub 1, flash report asked for; the board's flash answers 4 MiB
    auto r = run.download(run.args("0"));
    // The USB run goes no further than ramrun:1 before the images. The 22 is a power of two: 2^22
    // bytes are 4 MiB.
    EXPECT_EQ(stages(r), image_stages({"download stage ramrun:0", "download by usb mode",
                                       "download stage ramrun:1", "spiinfo 22"}));
    EXPECT_TRUE(e2e::errors(r).empty()) << e2e::errors(r)[0];
    expect_images(run);
}

TEST(Esp32Download, WorksOnAPacedLineAfterTheBaudChange) {
    Esp32Run run;
    run.paced = true; // the chip's UART follows CHANGE_BAUDRATE; each byte takes its line time
    // At ten bits a byte, the 93,076 image bytes alone need about one second of line time at
    // 921600 baud.
    auto r = run.download(run.args());
    EXPECT_TRUE(e2e::errors(r).empty()) << e2e::errors(r)[0];
    EXPECT_TRUE(e2e::has(r, "download OK"));
    expect_images(run);
}

TEST(Esp32Download, AStubForTheOtherCoreNeverStarts) {
    Esp32Run run;
    run.board_word = "01200000"; // an Xtensa board, while the tool sends the RISC-V stub
    auto r = run.download(run.args());
    // The tool has to give up with exactly one error line, before it reports stage ramrun:2.
    EXPECT_EQ(e2e::errors(r).size(), 1u);
    EXPECT_FALSE(e2e::has(r, "download stage ramrun:2"));
    EXPECT_FALSE(e2e::has(r, "download OK"));
}

// Stub frames over the UART: 1 CHANGE_BAUDRATE, 2-13 the flash identifier's
// register steps, 14 FLASH_BEGIN of the boot loader, 15-16 its FLASH_DATA, 17 its MD5,
// ..., 30 the closing FLASH_END.
struct FaultCase {
    const char *fault;
    const char *error; // the one "download error:" line, or nullptr for a run that recovers
};

class Esp32Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Esp32Fault, EndsInItsErrorLineOrRecovers) {
    const FaultCase &k = GetParam();
    Esp32Run run;
    run.options.faults.push_back(*vx::boards::parse_fault(k.fault));
    auto r = run.download(run.args());
    auto errors = e2e::errors(r);
    // A failing run must print this line and no other error. A recovering run is judged by its end
    // and the flash content; error lines on the way are not checked.
    if (k.error) {
        EXPECT_EQ(errors, std::vector<std::string>{k.error});
        EXPECT_FALSE(e2e::has(r, "download OK"));
    } else {
        EXPECT_TRUE(e2e::has(r, "download OK"));
        expect_images(run);
    }
}

// The frame numbers follow from the image sizes in packets of 0x4000: part.bin takes 18-20 with
// one packet, app.bin 21-25 with three, script.bin 26-29 with two, so FLASH_END is 30. Changing a
// size in Esp32Run moves them. Two 0xc1 answers in a row are survived, seven are not.
INSTANTIATE_TEST_SUITE_P(
    Faults, Esp32Fault,
    ::testing::Values(FaultCase{"rom:lost@1*30", "download error:no device connected"},
                      FaultCase{"stub:badcrc@17", "download error:MD5 error"},
                      FaultCase{"stub:fail@14=0xc4", "download error:device resp c4"},
                      FaultCase{"stub:fail@15=0xc1*7", "download error:device resp c1"},
                      FaultCase{"stub:fail@15=0xc1*2", nullptr}, FaultCase{"stub:lost@15", nullptr},
                      FaultCase{"stub:fail@30=0xc6", "download error:device resp c6"},
                      FaultCase{"stub:lost@30", "download error:device no response for cmd 4"}),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores and must differ:
        // "stub:fail@15=0xc1*7" becomes "stub_fail_15_0xc1_7", which its last digit keeps apart
        // from the "*2" case.
        std::string n = info.param.fault;
        for (char &c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

} // namespace

#endif
