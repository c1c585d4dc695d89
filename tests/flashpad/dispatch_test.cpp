// The entry point: command table, exit codes and the report-line printer.
#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashpad.h"

namespace {
// Runs the entry point in-process and returns its exit code, with its output in out. The arguments
// come by value because argv needs writable characters. The pointers lead into args, so args must
// not change before the call returns.
int RunFlashpad(std::vector<std::string> args, std::string *out) {
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // argv ends in a null pointer as for a real main, and argc leaves it out.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int rc = Flashpad_Main(int(args.size()), argv.data());
    *out = testing::internal::GetCapturedStdout();
    return rc;
}

// A missing command is reported in the text alone: the exit code is still 0.
TEST(Dispatch, NoCommandPrintsNoParam) {
    std::string out;
    EXPECT_EQ(RunFlashpad({"flashpad"}, &out), 0);
    EXPECT_TRUE(out.rfind("main ", 0) == 0) << out;
    EXPECT_NE(out.find(":download error:no param\n"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Names are matched by case: "ZK8810_DOWNLOAD" is unknown, while the lower-case form in the next
// test is a command.
TEST(Dispatch, UnknownCommandsAreSilent) {
    for (const char *name : {"ZK8810_DOWNLOAD", "Zip_File", "nothing", ""}) {
        std::string out;
        EXPECT_EQ(RunFlashpad({"flashpad", name}, &out), 0) << name;
        EXPECT_EQ(out, "") << name;
    }
}

TEST(Dispatch, ShortDownloadIsParamError) {
    std::string out;
    // Twelve entries with the program and command names, so ten values follow, too few for a
    // download.
    std::vector<std::string> args(12, "0");
    args[0] = "flashpad";
    args[1] = "zk8810_download";
    EXPECT_EQ(RunFlashpad(args, &out), -1);
    // A report line starts with the reporting function's name, up to the first space.
    EXPECT_EQ(out.substr(0, out.find(' ')), "Zk8810_Download");
    EXPECT_NE(out.find(":download error:param error\n"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(Report, LineFormatAndCut) {
    testing::internal::CaptureStdout();
    FP_REPORT_AS("Fn", "download percent:%d", 42);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.rfind("Fn ", 0) == 0);
    EXPECT_EQ(out.substr(out.find(':')), ":download percent:42\n");

    std::string longtext(3000, 'x');
    testing::internal::CaptureStdout();
    FP_REPORT_AS("Fn", "%s", longtext.c_str());
    out = testing::internal::GetCapturedStdout();
    // The "Fn " prefix counts towards the 1,022 characters, so fewer than that many of the 3,000
    // x's fit. The line end is kept even when the text is cut.
    ASSERT_EQ(out.size(), 1023u); // 1,022 characters, then the line end
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), 1022u);
}

TEST(Report, HexDumpLine) {
    // Multiples of 17 repeat one hex digit, from 0x00 to 15 * 17 = 0xFF, so a swapped or missing
    // byte shows in the text.
    uint8_t d[16];
    for (int i = 0; i < 16; i++)
        d[i] = uint8_t(i * 17);
    testing::internal::CaptureStdout();
    Report_HexDump16(d);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "00112233445566778899AABBCCDDEEFF\n");
}
} // namespace
