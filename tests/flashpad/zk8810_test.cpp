// zk8810 download: frame parsing, and whole runs of the command against a
// fake board reached over RFC 2217.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fake_board.h"
#include "os.h"
#include "zk8810.h"

namespace fs = std::filesystem;

namespace {
// The text of each report line after "<function> <line>:".
std::vector<std::string> Texts(const std::string &out) {
    // Only the first colon cuts, so "F 12:download error:key error" gives "download error:key
    // error". A line without a colon is kept whole, and a last line without a newline still
    // counts.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        size_t colon = line.find(':');
        lines.push_back(colon == std::string::npos ? line : line.substr(colon + 1));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// rfind from position 0 can match only at the start of a line, which makes it a prefix test.
size_t CountPrefix(const std::vector<std::string> &lines, const std::string &prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

// Lines in `want` appear in `lines` in this order (others may stand between).
::testing::AssertionResult InOrder(const std::vector<std::string> &lines,
                                   const std::vector<std::string> &want) {
    // One pass over both lists. The index moves past each match, so a text wanted twice, such as
    // "download percent:100" in the full run, needs two separate lines.
    size_t i = 0;
    for (const auto &w : want) {
        while (i < lines.size() && lines[i] != w)
            i++;
        if (i == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << w;
        i++;
    }
    return ::testing::AssertionSuccess();
}

// The literal has 23 characters, so the index 0 to 22 never reaches its ending zero. With so few
// byte values the data compresses well, and the same seed gives the same bytes on each run.
std::vector<uint8_t> Compressible(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t("zk8810 vexora firmware "[rng() % 23]);
    return v;
}

// Runs the command against a FakeBoard, with three input files in a folder and copies of their
// contents in memory to compare with what the board received. Tests that loop over cases call
// SetUp again to restore the files they removed or emptied.
class Zk8810Download : public testing::Test {
  protected:
    void SetUp() override {
        // The process ID keeps test processes running side by side out of each other's files. An
        // existing folder is accepted, which lets SetUp run more than once in a test.
        dir_ = fs::temp_directory_path() / ("fp_zk_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        loader_ = Compressible(10000, 1);
        app_ = Compressible(150000, 2);
        script_ = Compressible(5000, 3);
        Write("loader.bin", loader_);
        Write("app.bin", app_);
        Write("script.bin", script_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        unsetenv("FLASHPAD_COM7");
    }
    void Write(const std::string &name, const std::vector<uint8_t> &data) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the command opens it.
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), data.size());
    }
    // Runs the command with the standard arguments plus `extra`.
    std::vector<std::string> Run(FakeBoard &board, std::vector<std::string> extra = {},
                                 const std::string &script_only = "0", int *rc = nullptr) {
        // The variable carries the number of the port argument, 7, and leads that port to the fake
        // board.
        setenv("FLASHPAD_COM7", board.url().c_str(), 1);
        // Addresses are read as hexadecimal with or without 0x: "1000000" arrives at the board as
        // 0x1000000.
        std::vector<std::string> args = {
            "flashpad", "zk8810_download", "7",          "921600",    dir_.string(), "loader.bin", "1000000",
            "app.bin",  "1010000",         "script.bin", "0x1300000", "0",           script_only};
        // The optional arguments go last, in the order file system address, file system size, key
        // text.
        args.insert(args.end(), extra.begin(), extra.end());
        // The pointers lead into the strings of args, so args must not change from here until the
        // command returns.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        testing::internal::CaptureStdout();
        int r = Flashpad_Main(int(argv.size()), argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        // The board has to finish before the tests read what it recorded.
        board.join();
        if (rc) *rc = r;
        return Texts(out);
    }
    fs::path dir_;
    // What SetUp wrote to the files. A test that writes other contents with Write leaves these
    // unchanged.
    std::vector<uint8_t> loader_, app_, script_;
};

TEST_F(Zk8810Download, FullRunWritesEverything) {
    FakeBoard board;
    // A value the command is not expected to return, so the 0 checked below must come from the
    // run.
    int rc = -5;
    // Both texts are hexadecimal: a file system of 0x2000 bytes at 0x1380000.
    auto lines = Run(board, {"1380000", "2000"}, "0", &rc);
    // The first held and released pair is the reset before the sync, the second is the pulse after
    // the head that starts the boot loader.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(board.events,
              (std::vector<std::string>{"held", "released", "sync", "head", "held", "released"}));
    // Percentages are rounded down after each block. For the loader, 4096 of 10000 bytes gives 40
    // and 8192 gives 81; for the application, 65536 of 150000 gives 43 and 131072 gives 87.
    EXPECT_TRUE(InOrder(lines, {"download stage bl:0",         "download stage bl:1",
                                "download stage bl:2",         "download stage bl:3",
                                "download stage bl:4",         "download percent:0",
                                "download percent:40",         "download percent:81",
                                "download percent:100",        "download stage bl:5",
                                "download stage app.bin:0",    "download stage app.bin:1",
                                "download stage app.bin:2",    "download percent:43",
                                "download percent:87",         "download percent:100",
                                "download stage app.bin:3",    "download stage script.bin:0",
                                "download stage script.bin:3", "download stage FileSystem:0",
                                "download stage FileSystem:3", "download OK"}));
    EXPECT_EQ(CountPrefix(lines, "download error:"), 0u);
    EXPECT_EQ(lines.back(), "download OK");

    // Boot ROM stage
    EXPECT_EQ(board.write_lens, (std::vector<uint32_t>{4096, 4096, 1808}));
    EXPECT_EQ(board.write_addrs, (std::vector<uint32_t>{0x1000000, 0x1001000, 0x1002000}));
    EXPECT_EQ(board.loader, loader_);
    ASSERT_EQ(board.erase.size(), 12u);
    EXPECT_EQ(Get_U32LE(&board.erase[0]), 0u);
    EXPECT_EQ(Get_U32LE(&board.erase[4]), 4u);
    EXPECT_EQ(Get_U32LE(&board.erase[8]), 4096u);
    ASSERT_EQ(board.head.size(), kISPHeadSize);
    EXPECT_EQ(std::vector<uint8_t>(board.head.begin(), board.head.begin() + 4),
              (std::vector<uint8_t>{0xAA, 0xAA, 0x55, 0x55}));
    EXPECT_EQ(Get_U32LE(&board.head[8]), 0x1000000u);
    EXPECT_EQ(Get_U32LE(&board.head[12]), 10000u);
    EXPECT_EQ(Get_U32LE(&board.head[20]), 2u);
    uint8_t sha[32];
    Crypto_SHA256(loader_.data(), loader_.size(), sha);
    // The digest fills bytes 24 to 55 of the head and covers the loader, not the head itself.
    EXPECT_EQ(0, memcmp(&board.head[24], sha, 32));
    uint32_t table[256] = {};
    CRC32_CreateTable(table);
    // The CRC covers bytes 4 to 87: it leaves out the four marker bytes at the front and ends just
    // before its own field at 88.
    EXPECT_EQ(Get_U32LE(&board.head[88]), ~CRC32_Update(table, 0xFFFFFFFF, &board.head[4], 84));

    // Boot loader stage, at the requested rate
    EXPECT_NE(std::find(board.bauds.begin(), board.bauds.end(), 921600u), board.bauds.end());
    // Application, script and file system, each found by its address.
    ASSERT_EQ(board.images.size(), 3u);
    const auto &app = board.images.at(0x1010000);
    EXPECT_EQ(app.size, 150000u);
    EXPECT_EQ(app.data, app_);
    // One set of properties per block of 65536 bytes: 150000 bytes make two full blocks and one of
    // 18928.
    EXPECT_EQ(app.props.size(), 3u);
    EXPECT_EQ(board.images.at(0x1300000).data, script_);
    const auto &fsys = board.images.at(0x1380000);
    // The file system has no input file; it is sent as 8192 bytes of 0xFF.
    EXPECT_EQ(fsys.data, std::vector<uint8_t>(0x2000, 0xFF));
}

TEST_F(Zk8810Download, KeyIsStoredInTheLoader) {
    // A key text for a known image key and IV, made with our own crypto layer.
    FlashpadSecrets s;
    Secrets_Default(&s);
    uint8_t blob[64], cipher[64];
    for (int i = 0; i < 64; i++)
        blob[i] = uint8_t(i * 3);
    // The key text is this block encrypted and written as hexadecimal: 64 bytes give 128
    // characters, and the array has one more for the ending zero.
    ASSERT_EQ(Crypto_AES_CBC(true, s.k2, 256, s.iv2, blob, 64, cipher), 0);
    char text[129] = {};
    Hex_Encode(cipher, 64, text);

    FakeBoard board;
    auto lines = Run(board, {"0", "0", text});
    EXPECT_EQ(lines.back(), "download OK");
    // Must stop the test on a mismatch, since the comparisons below read the board's copy over the
    // full length of loader_.
    ASSERT_EQ(board.loader.size(), loader_.size());
    // Only bytes 368-431 change, and the HEAD digest covers the loader as sent.
    EXPECT_TRUE(std::equal(loader_.begin(), loader_.begin() + 368, board.loader.begin()));
    EXPECT_TRUE(std::equal(loader_.begin() + 432, loader_.end(), board.loader.begin() + 432));
    EXPECT_FALSE(std::equal(loader_.begin() + 368, loader_.begin() + 432, board.loader.begin() + 368));
    uint8_t sha[32];
    Crypto_SHA256(board.loader.data(), board.loader.size(), sha);
    EXPECT_EQ(0, memcmp(&board.head[24], sha, 32));
    // The record unwraps to the key text's IV and key with the board's identity.
    uint8_t rec[64];
    ASSERT_EQ(Crypto_AES_CBC(false, s.k2, 256, s.iv2, &board.loader[368], 64, rec), 0);
    // The 32-byte wrapping key is the record's first 8 bytes, the board's 16-byte chip ID, then
    // the same 8 bytes again. A record therefore unwraps only with the ID of the board it was made
    // for.
    uint8_t wrap[32];
    memcpy(wrap, rec, 8);
    memcpy(wrap + 8, board.chip_id, 16);
    memcpy(wrap + 24, rec, 8);
    uint8_t iv[16];
    ASSERT_EQ(Crypto_AES_ECB(false, wrap, 256, rec + 8, iv), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(iv[i], blob[4 * i]) << i;
}

TEST_F(Zk8810Download, KeyChecks) {
    {
        FakeBoard board; // 127 characters: ignored
        auto lines = Run(board, {"0", "0", std::string(127, 'A')});
        EXPECT_EQ(lines.back(), "download OK");
        // A text of the wrong length counts as no key, so the loader arrives unchanged.
        EXPECT_EQ(board.loader, loader_);
    }
    {
        FakeBoard board; // 128 characters that are not all hexadecimal: refused
        std::string bad(128, 'A');
        bad[5] = 'g';
        auto lines = Run(board, {"0", "0", bad});
        // The error is the only line, so the run ends before any download stage is reported.
        EXPECT_EQ(lines, (std::vector<std::string>{"download error:key error"}));
    }
    {
        // The record lies at 368 and takes 64 bytes, so a loader needs at least 432 when a key is
        // given.
        Write("loader.bin", std::vector<uint8_t>(431, 1)); // one byte short of the record
        FakeBoard board;
        auto lines = Run(board, {"0", "0", std::string(128, 'A')});
        EXPECT_EQ(lines, (std::vector<std::string>{"download error:bootloader too short for key"}));
    }
}

TEST_F(Zk8810Download, EarlySyncLeavesTheBoardHeld) {
    FakeBoardFaults f;
    f.sync_while_held = true;
    FakeBoard board(f);
    auto lines = Run(board);
    EXPECT_EQ(lines.back(), "download OK");
    // Answered within the first 100 ms: the lines stay asserted through the ROM
    // stage and are released only by the reset pulse that starts the boot loader.
    EXPECT_EQ(board.events, (std::vector<std::string>{"held", "sync", "head", "released"}));
}

TEST_F(Zk8810Download, FileErrorsAreOneLine) {
    struct {
        const char *remove;
        const char *script_only;
        const char *line;
    } cases[] = {
        {"loader.bin", "0", "download error:open bootloader file error"},
        {"app.bin", "0", "download error:open app file error"},
        {"script.bin", "1", "download error:open script file error"},
    };
    for (const auto &c : cases) {
        // Puts back the file that the case before removed, so that each case lacks exactly one.
        SetUp();
        fs::remove(dir_ / c.remove);
        FakeBoard board;
        auto lines = Run(board, {}, c.script_only);
        // The script is tried in script-only mode because a normal run accepts its absence and
        // goes on without it.
        EXPECT_EQ(lines, (std::vector<std::string>{c.line})) << c.remove;
    }
}

TEST_F(Zk8810Download, ScriptOnlyWithoutFileSystem) {
    FakeBoard board;
    auto lines = Run(board, {}, "1");
    EXPECT_EQ(lines.back(), "download OK");
    EXPECT_EQ(CountPrefix(lines, "download stage bl:2"), 0u); // no ROM writing
    EXPECT_EQ(CountPrefix(lines, "download stage FileSystem"), 0u);
    EXPECT_TRUE(board.loader.empty());
    // The script is the only image sent; the application is left out along with the loader.
    ASSERT_EQ(board.images.size(), 1u);
    EXPECT_EQ(board.images.at(0x1300000).data, script_);
}

TEST_F(Zk8810Download, EmptyFilesAreRefusedAMissingScriptIsNone) {
    struct Case {
        const char *file;
        const char *script_only;
        const char *line;
    } cases[] = {
        {"loader.bin", "0", "download error:empty bootloader file"},
        {"app.bin", "0", "download error:empty app file"},
        {"script.bin", "0", "download error:empty script file"},
        {"script.bin", "1", "download error:empty script file"},
    };
    for (const auto &c : cases) {
        SetUp();
        // Leaves the file in place with length 0. For the script this differs from having no file:
        // an empty one is refused in both modes.
        Write(c.file, {});
        FakeBoard board;
        auto lines = Run(board, {}, c.script_only);
        EXPECT_EQ(lines, (std::vector<std::string>{c.line})) << c.file;
        EXPECT_TRUE(board.events.empty()) << c.file; // the lines were never touched
    }
    // Script-only mode sends neither the loader nor the application.
    SetUp();
    Write("loader.bin", {});
    Write("app.bin", {});
    {
        FakeBoard board;
        EXPECT_EQ(Run(board, {}, "1").back(), "download OK");
    }
    SetUp();
    fs::remove(dir_ / "script.bin"); // outside script-only mode: counts as empty
    FakeBoard board;
    // Size 0 turns the file system off even though an address is given.
    auto lines = Run(board, {"1380000", "0"});
    EXPECT_EQ(lines.back(), "download OK");
    EXPECT_EQ(CountPrefix(lines, "download stage script.bin"), 0u);
    EXPECT_EQ(CountPrefix(lines, "download stage FileSystem"), 0u);
    EXPECT_EQ(board.images.at(0x1010000).data, app_);
}

TEST_F(Zk8810Download, TransientTroubleIsAbsorbed) {
    // Several faults at once, each of a kind the download must get over without an error line.
    FakeBoardFaults f;
    f.resend_first_chunk = true;
    f.busy_block_ends = 3;
    f.text_before_start = true;
    f.bad_crc_frames = 2;
    f.late_rom_answers = true;
    FakeBoard board(f);
    auto lines = Run(board);
    EXPECT_EQ(lines.back(), "download OK");
    EXPECT_EQ(CountPrefix(lines, "download error:"), 0u);
    // The board asks once for the first chunk again, and the download goes back to offset 0 of the
    // block.
    EXPECT_EQ(CountPrefix(lines, "download info:point to 0"), 1u);
    EXPECT_GE(CountPrefix(lines, "check error"), 1u);
    // The images are the application and the script; without extra arguments there is no file
    // system to make a third.
    EXPECT_EQ(CountPrefix(lines, "hello"), 2u); // once per image
    EXPECT_EQ(board.images.at(0x1010000).data, app_);
}

TEST_F(Zk8810Download, BadResendAnswersCountAsErrors) {
    for (bool short_reply : {false, true}) {
        FakeBoardFaults f;
        f.resend_first_chunk = true;
        // 1048576, while a block has at most 65536 bytes.
        f.resend_offset = 1u << 20; // far outside the block
        f.short_resend = short_reply;
        FakeBoard board(f);
        auto lines = Run(board);
        // An offset that can't be used must not move the send position. The answer is counted as
        // an error at offset 0, and the run still completes, for the full-length and the short
        // reply alike.
        EXPECT_EQ(CountPrefix(lines, "download info:point to"), 0u);
        EXPECT_EQ(CountPrefix(lines, "download info:error in 0"), 1u);
        EXPECT_EQ(lines.back(), "download OK");
    }
}

TEST_F(Zk8810Download, EndlessResendRequestsEndTheRun) {
    FakeBoardFaults f;
    f.resend_always = true;
    FakeBoard board(f);
    auto lines = Run(board);
    // The retries are limited: a board that never stops asking ends the run with a single error
    // line, which is also the last.
    EXPECT_EQ(CountPrefix(lines, "download error:"), 1u);
    EXPECT_EQ(lines.back(), "download error:transfer error too much");
}

TEST_F(Zk8810Download, LongPathIsRefused) {
    FakeBoard board;
    // Run passes dir_ as the folder, so this test builds its own argument list to give one of 1020
    // characters.
    std::vector<std::string> args = {"flashpad",
                                     "zk8810_download",
                                     "7",
                                     "921600",
                                     std::string(1020, 'd'),
                                     "loader.bin",
                                     "0",
                                     "app.bin",
                                     "0",
                                     "script.bin",
                                     "0",
                                     "0",
                                     "0"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    // The refusal shows only in the report line; the return code is still 0.
    EXPECT_EQ(Flashpad_Main(int(argv.size()), argv.data()), 0);
    EXPECT_EQ(Texts(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"download error:path too long"}));
}

TEST_F(Zk8810Download, FailedResultEndsRun) {
    FakeBoardFaults f;
    f.result_status = 3;
    FakeBoard board(f);
    auto lines = Run(board);
    EXPECT_EQ(CountPrefix(lines, "download error:"), 1u);
    // The line names the image and the board's status number. The application is sent first, so
    // its failure must keep the script stage from starting.
    EXPECT_EQ(CountPrefix(lines, "download error:app.bin result 3"), 1u);
    EXPECT_EQ(CountPrefix(lines, "download OK"), 0u);
    EXPECT_EQ(CountPrefix(lines, "download stage script.bin"), 0u);
}

TEST_F(Zk8810Download, RawBlockForIncompressibleData) {
    std::mt19937 rng(9);
    // Exactly one block of noise, which doesn't get smaller by compression. The fixed seed keeps
    // the test repeatable.
    std::vector<uint8_t> noise(65536);
    for (auto &b : noise)
        b = uint8_t(rng());
    Write("app.bin", noise);
    FakeBoard board;
    auto lines = Run(board);
    EXPECT_EQ(lines.back(), "download OK");
    const auto &app = board.images.at(0x1010000);
    // The raw block is sent in two chunks of 32768 bytes, the second at offset 32768.
    EXPECT_EQ(app.chunk_lengths, (std::vector<uint32_t>{32768, 32768}));
    EXPECT_EQ(app.chunk_offsets, (std::vector<uint32_t>{0, 32768}));
    // One block, so one set of properties, and five zero bytes mark it as raw.
    EXPECT_EQ(app.props, (std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(5, 0)}));
    EXPECT_EQ(app.data, noise);
}

TEST(Zk8810Frames, StrayByteBeforeSyncAnswer) {
    // Zeroed, so the reply buffer starts out empty.
    Zk8810_State st{};
    uint8_t frame[64];
    uint8_t id[17] = {0, 1, 2, 3};
    uint32_t n = Zk8810_BuildFrame(ISP_CMD_SYNC_ACK, id, 17, frame);
    Buffer_Append(&st.reply, "\x55", 1);
    Buffer_Append(&st.reply, frame, n);
    uint8_t cmd = 0;
    const uint8_t *payload = nullptr;
    testing::internal::CaptureStdout();
    // The return value is the length of the whole frame, not of its 17-byte payload, and the stray
    // byte in front is not counted.
    EXPECT_EQ(Zk8810_ISPAnalyze(&st, &cmd, &payload), n);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // no crc error line
    EXPECT_EQ(cmd, ISP_CMD_SYNC_ACK);
    // The payload can still be read here although the frame has already been taken out of the
    // reply buffer.
    EXPECT_EQ(payload[3], 3);
    EXPECT_EQ(st.reply.length, 0u);

    // A damaged frame is skipped byte by byte with a crc error line; a good one behind it is found.
    Buffer_Append(&st.reply, frame, n);
    // The buffer was empty before the append, so index 5 is counted from the start of the damaged
    // frame.
    st.reply.data[5] ^= 1;
    Buffer_Append(&st.reply, frame, n);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zk8810_ISPAnalyze(&st, &cmd, &payload), n);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":crc error "), std::string::npos);
    // Partial frames wait for more.
    Buffer_Append(&st.reply, frame, n - 1);
    // With the last byte lacking, the result is 0 and there is no frame to use.
    EXPECT_EQ(Zk8810_ISPAnalyze(&st, &cmd, &payload), 0u);
    // Drops the partial frame, which would otherwise stand in front of the next case's bytes.
    Buffer_Clear(&st.reply);

    // Stray bytes shaped like a frame start (0x02, a command, 240 bytes to
    // come) ahead of a whole frame: the frame is taken, nothing waits.
    Buffer_Append(&st.reply, "\x02\x81\xF0\x00", 4);
    Buffer_Append(&st.reply, frame, n);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zk8810_ISPAnalyze(&st, &cmd, &payload), n);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cmd, ISP_CMD_SYNC_ACK);
    EXPECT_EQ(st.reply.length, 0u);
    Buffer_Free(&st.reply);
}

TEST(BootLoaderFrames, TextFramesAndDamagedFrames) {
    ByteBuffer rx{};
    std::vector<uint8_t> body(kBLBodySize);
    uint8_t frame[64];
    // The leading 0xFF marks a text frame: what follows it is printed as a report line and not
    // returned as a reply.
    const uint8_t text[] = {0xFF, 'a', 'b', 'c', 'd', 'e'};
    const uint8_t ok[] = {0x05, 0x00, 0x00};
    Buffer_Append(&rx, "\x01\x7E", 2); // junk and a lone flag: two flags in a row follow
    // The arguments are evaluated before the call, so the frame is already built when
    // Buffer_Append reads it. The same array can then serve for the next frame.
    Buffer_Append(&rx, frame, BL_BuildFrame(text, sizeof(text), frame));
    Buffer_Append(&rx, frame, BL_BuildFrame(ok, sizeof(ok), frame));
    testing::internal::CaptureStdout();
    // One call prints the text frame and goes on to the reply behind it; 3 is the length of that
    // reply's body.
    EXPECT_EQ(BL_ResponseAnalyze(&rx, body.data()), 3u);
    std::string out = testing::internal::GetCapturedStdout();
    // Cuts off the function name and line number, so the check doesn't depend on where the line is
    // printed from.
    EXPECT_EQ(out.substr(out.find(':')), ":abcde\n");
    EXPECT_EQ(body[0], 0x05);

    // A CRC mismatch is reported and skipped; the frame behind it is found.
    const uint8_t later[] = {0x02, 0x04, 0x04, 0x00, 0x01, 0x00, 0x00};
    uint32_t n = BL_BuildFrame(ok, sizeof(ok), frame);
    // Changed after the frame was built, so its CRC no longer matches.
    frame[2] ^= 0x10;
    Buffer_Append(&rx, frame, n);
    Buffer_Append(&rx, frame, BL_BuildFrame(later, sizeof(later), frame));
    testing::internal::CaptureStdout();
    // 7 is the body length of the later frame, which shows that the damaged one was not returned.
    EXPECT_EQ(BL_ResponseAnalyze(&rx, body.data()), 7u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(":check error "), std::string::npos);
    EXPECT_EQ(body[1], 0x04);
    EXPECT_EQ(rx.length, 0u);

    // Stray bytes with a flag ahead of a reply: the reply's own opening flag
    // closes them, and must still open the reply.
    Buffer_Append(&rx, "\x7E\x11\x22", 3);
    Buffer_Append(&rx, frame, BL_BuildFrame(ok, sizeof(ok), frame));
    testing::internal::CaptureStdout();
    EXPECT_EQ(BL_ResponseAnalyze(&rx, body.data()), 3u);
    // Ends the capture and drops the text: whether the stray bytes are reported is left open, only
    // the reply counts.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(body[0], 0x05);
    Buffer_Free(&rx);
}
} // namespace
