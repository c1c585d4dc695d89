// The same script under Debian's lua5.3 and on the virtual board: every line
// it prints is compared, apart from the differences listed below, each of
// which must still show (a fixed difference leaves the list).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace {

// Ties a printed label to the reason its value differs on the board. The label must equal the text
// before a script line's first ": " exactly; why is shown only when the two values agree after
// all.
struct Difference {
    const char *label;
    const char *why;
};

const Difference kDocumented[] = {
    {"maxinteger", "the board's integers are 32 bits and math.maxinteger and mininteger say so, while the "
                   "virtual board computes with Debian's 64-bit interpreter"},
    {"io.lines missing", "the board names the C library's error number, which its file system does not set, "
                         "where the host gives the error text (and the paths differ)"},
    {"utf8 charpattern",
     "library constants are C strings, which cannot hold the NUL the stock pattern begins "
     "with; the board's \"%z\" form matches the same bytes (the next line checks)"},
    {"error names", "library tables are read-only objects, so a library function called by pcall itself is "
                    "named '?' where the host finds 'string.rep' in its library tables"},
};

// The script's lines by label, in order; "DT " lines only (the board logs
// its own lines around them).
std::vector<std::pair<std::string, std::string>> Lines(const std::string &out) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        // getline cuts at the newline only; a carriage return left at the end would make equal
        // values differ.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        size_t at = l.find("DT ");
        if (at == std::string::npos) continue;
        l = l.substr(at + 3);
        // Only the first ": " separates: "DT a: b: c" gives label "a" and value "b: c". Without
        // one, substr(0, npos) makes the whole text the label and the value is empty.
        size_t colon = l.find(": ");
        lines.emplace_back(l.substr(0, colon), colon == std::string::npos ? "" : l.substr(colon + 2));
    }
    return lines;
}

class DiffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexora-difftest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ifstream in(DIFFTEST_SCRIPT);
        std::stringstream s;
        s << in.rdbuf();
        script_ = s.str();
        ASSERT_FALSE(script_.empty());
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    std::string dir_, script_;
};

TEST_F(DiffTest, BoardAndStockInterpreterAgree) {
    ASSERT_EQ(RunCommand("command -v lua5.3").code, 0) << "lua5.3 must be on PATH (Debian package lua5.3)";
    // The host runs in a temporary directory with the board's zone (UTC+8), so
    // dates without "!" agree too.
    std::ofstream(dir_ + "/diff.lua") << script_;
    // In a POSIX TZ string the offset counts westward, hence -8 for UTC+8. The -e chunk runs
    // before diff.lua and so sets ROOT in time.
    CommandOutput host = RunCommand("cd '" + dir_ + "' && TZ='<+08>-8' lua5.3 -e \"ROOT = './'\" diff.lua");
    ASSERT_EQ(host.code, 0) << host.out;
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // simulator opens it.
    std::ofstream(dir_ + "/main.lua") << "ROOT = '/'\n" << script_;
    CommandOutput board =
        RunCommand(std::string(VEXORA_SIM_PATH) + " --flash '" + dir_ + "/flash.bin' --script '" + dir_ +
                   "/main.lua' --max-time 5 --uart0 stdio");
    ASSERT_EQ(board.code, 0) << board.out;

    auto want = Lines(host.out), got = Lines(board.out);
    ASSERT_FALSE(want.empty());
    // A last label of "end" shows that the host ran the script through; the equal count below then
    // lets index i pair the lines.
    ASSERT_EQ(want.back().first, "end") << host.out;
    ASSERT_EQ(got.size(), want.size()) << board.out;
    std::map<std::string, const Difference *> documented;
    for (const Difference &d : kDocumented)
        documented[d.label] = &d;
    for (size_t i = 0; i < want.size(); i++) {
        // Shifted labels would make the later comparisons meaningless, so this stops the test,
        // while a wrong value is only recorded and the loop goes on.
        ASSERT_EQ(got[i].first, want[i].first) << "line " << i + 1;
        auto d = documented.find(want[i].first);
        if (d == documented.end()) {
            EXPECT_EQ(got[i].second, want[i].second) << want[i].first;
        } else {
            EXPECT_NE(got[i].second, want[i].second)
                << want[i].first << " no longer differs: " << d->second->why;
            // Erasing marks the entry as seen: what remains after the loop was not printed, and a
            // second line with the same label would have to agree.
            documented.erase(d);
        }
    }
    for (const auto &d : documented)
        ADD_FAILURE() << "documented difference '" << d.first << "' is not printed by the script";
}

} // namespace
