// The hello example on the virtual board: its lines in order with their
// virtual-time spacing; and vexora-sim's --script option, which packs a
// directory into the flash image's script area.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_command.h"
#include "test_startup_fixture.h"

#include <algorithm>
#include "vexo_vfs_luadb.h"

using namespace runtime_test;

namespace {

std::vector<vx::scriptimage::File> HelloFiles() {
    std::vector<vx::scriptimage::File> files;
    std::string error;
    EXPECT_TRUE(vx::scriptimage::collect(VEXORA_SOURCE_DIR "/examples/hello", &files, &error)) << error;
    return files;
}

// The start line, then a count every second and a heartbeat every two.
void CheckHello(const std::vector<Line> &lines, const std::string &raw) {
    int start = Find(lines, "I/user.hello\tstart\thello\t1.0.0");
    ASSERT_GE(start, 2) << raw;
    EXPECT_EQ(lines[0].text, "I/main Vexora@ZK8810 base 23.11 bsp V1020 32bit");
    std::vector<uint64_t> seconds, beats;
    for (const Line &l : lines) {
        if (l.text.rfind("I/user.hello\tseconds\t", 0) == 0) {
            EXPECT_EQ(l.text, "I/user.hello\tseconds\t" + std::to_string(seconds.size() + 1));
            seconds.push_back(l.ms);
        }
        if (l.text.rfind("I/user.hello\theartbeat\t", 0) == 0) {
            EXPECT_EQ(l.text, "I/user.hello\theartbeat\t" + std::to_string(beats.size() + 1));
            beats.push_back(l.ms);
        }
    }
    ASSERT_GE(seconds.size(), 58u) << raw;
    ASSERT_GE(beats.size(), 29u);
    // The counting task waits 1 s after each line, so its own run time adds
    // up (microseconds per pass); the repeating timer below keeps exact time.
    for (size_t i = 0; i < seconds.size(); i++) {
        EXPECT_GE(seconds[i], lines[start].ms + 1000 * (i + 1));
        EXPECT_LE(seconds[i], lines[start].ms + 1000 * (i + 1) + 5);
    }
    for (size_t i = 0; i < beats.size(); i++)
        EXPECT_EQ(beats[i], lines[start].ms + 2000 * (i + 1));
    EXPECT_EQ(Find(lines, "Vexo: "), -1) << raw;
}

TEST(HelloDeathTest, CountsAndHeartbeatsForAMinute) {
    auto files = HelloFiles();
    ASSERT_FALSE(files.empty());
    EXPECT_EXIT(BootRuntime(files, 60), ::testing::ExitedWithCode(0), OutputPasses(CheckHello));
}

#ifdef VEXORA_SIM_PATH

using SimRun = CommandOutput;

SimRun Sim(const std::string &args) {
    return RunCommand(std::string(VEXORA_SIM_PATH) + " " + args);
}

class SimScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexora-script-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        flash_ = dir_ + "/flash.bin";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_, flash_;
};

TEST_F(SimScriptTest, WritesTheImageIntoTheScriptArea) {
    SimRun r = Sim("--flash " + flash_ +
                   " --script " VEXORA_SOURCE_DIR "/examples/hello --max-time 0.01 --uart0 none");
    ASSERT_EQ(r.code, 0) << r.out;
    std::ifstream in(flash_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string flash = s.str();
    ASSERT_EQ(flash.size(), 4u * 1024 * 1024);
    std::string area = flash.substr(vx::scriptimage::kAreaOffset, vx::scriptimage::kAreaSize);
    vx::sim::board_init({}); // the board heap for the mounted state
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    luadb_fs_t *fs = vexo_luadb_mount_area(reinterpret_cast<const uint8_t *>(area.data()), area.size());
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->filecount, 1);
    EXPECT_STREQ(fs->files[0].name, "main.lua");
    auto files = HelloFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fs->files[0].ptr), fs->files[0].size),
              files[0].data);
    EXPECT_EQ(static_cast<uint8_t>(area.back()), 0xFF) << "the rest of the area erased";
}

TEST_F(SimScriptTest, BadPathsAreCommandLineErrors) {
    struct Case {
        std::string path;
        const char *message;
    } cases[] = {
        {dir_ + "/missing", "no such file or directory"},
        {dir_, "no files for the script image"}, // an empty directory
    };
    for (const Case &c : cases) {
        SimRun r = Sim("--flash " + flash_ + " --script " + c.path);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.out.find(std::string("vexora-sim: --script: ") + c.message), std::string::npos) << r.out;
    }
    SimRun help = Sim("--help");
    EXPECT_NE(help.out.find("--script DIR|FILE"), std::string::npos) << help.out;
}

bool Wired(const SimRun &r) {
    return r.out.find("Vexora@ZK8810") != std::string::npos ||
           r.out.find("no script runtime") == std::string::npos;
}

// Without main the board resets by software about 16 s after the start.
TEST_F(SimScriptTest, MissingMainEndsInASoftwareReset) {
    std::ofstream(dir_ + "/other.lua") << "print('not main')\n";
    SimRun r = Sim("--flash " + flash_ + " --script " + dir_ + "/other.lua --exit-on-reset --max-time 30");
    if (!Wired(r)) GTEST_SKIP() << "the board's script task does not run vexo_main_task yet";
    EXPECT_EQ(r.code, 10) << r.out;
    EXPECT_NE(r.out.find("E/main module 'main' not found"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("E/main Lua VM exit!! reboot in 15000ms"), std::string::npos);
    size_t notices = 0;
    for (size_t at = 0; (at = r.out.find("E/main The main.lua not found", at)) != std::string::npos; at++)
        notices++;
    EXPECT_GE(notices, 14u);
    EXPECT_LE(notices, 16u);
}

// The whole path: vexora-sim boots the firmware and the script task runs the
// hello example from the script image.
TEST_F(SimScriptTest, HelloExampleThroughVexoraSim) {
    SimRun r = Sim("--flash " + flash_ + " --script " VEXORA_SOURCE_DIR "/examples/hello --max-time 5");
    ASSERT_EQ(r.code, 0) << r.out;
    if (r.out.find("Vexora@ZK8810") == std::string::npos &&
        r.out.find("no script runtime") != std::string::npos)
        GTEST_SKIP() << "the board's script task does not run vexo_main_task yet";
    size_t banner = r.out.find("I/main Vexora@ZK8810 base 23.11 bsp V1020 32bit");
    size_t start = r.out.find("I/user.hello\tstart\thello\t1.0.0");
    size_t fourth = r.out.find("I/user.hello\tseconds\t4");
    ASSERT_NE(banner, std::string::npos) << r.out;
    EXPECT_LT(banner, start);
    EXPECT_LT(start, fourth);
    EXPECT_NE(r.out.find("I/user.hello\theartbeat\t2"), std::string::npos) << r.out;
}

// The files example: a module from the image, files on "/" and "/ram/", a
// reset in between; its lines are the same when the image holds byte code
// built by Debian's luac5.3 from the same sources.
std::vector<std::string> UserLines(const std::string &out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = out.find("I/user.", at)) != std::string::npos) {
        size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

TEST_F(SimScriptTest, FilesExampleFromSourceAndFromLuacByteCode) {
    const std::string src = VEXORA_SOURCE_DIR "/examples/files";
    SimRun source = Sim("--flash " + flash_ + " --script " + src + " --max-time 5");
    ASSERT_EQ(source.code, 0) << source.out;
    std::vector<std::string> want = UserLines(source.out);
    ASSERT_FALSE(want.empty()) << source.out;
    EXPECT_EQ(want.back(), "I/user.files\tdone") << source.out;
    EXPECT_NE(std::find(want.begin(), want.end(), "I/user.files\tlog\tboot 2"), want.end());
    EXPECT_EQ(std::count(want.begin(), want.end(), "I/user.files\tram note\tfalse"), 2);

    if (system("command -v luac5.3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "luac5.3 not on PATH";
    const std::string app = dir_ + "/app";
    std::string cmd = "mkdir -p '" + app + "' && luac5.3 -o '" + app + "/main.luac' " + src +
                      "/main.lua && luac5.3 -s -o '" + app + "/store.luac' " + src + "/store.lua";
    ASSERT_EQ(system(cmd.c_str()), 0);
    SimRun bytecode = Sim("--flash " + dir_ + "/flash2.bin --script " + app + " --max-time 5");
    ASSERT_EQ(bytecode.code, 0) << bytecode.out;
    EXPECT_EQ(UserLines(bytecode.out), want) << bytecode.out;
}

// A script that takes the watchdog over and stops feeding it ends the boot
// with a watchdog reset, after its fed seconds.
TEST_F(SimScriptTest, ScriptWatchdogResetsTheBoardWhenNoLongerFed) {
    std::string script = dir_ + "/main.lua";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("local sys = require 'sys'\n"
          "wdt.init(2000)\n"
          "sys.taskInit(function()\n"
          "    for i = 1, 5 do sys.wait(1000) wdt.feed() log.info('t', 'fed', i) end\n"
          "end)\n"
          "sys.run()\n",
          f);
    fclose(f);
    SimRun r = Sim("--flash " + flash_ + " --script " + script + " --exit-on-reset --max-time 60");
    EXPECT_EQ(r.code, 11) << r.out;
    EXPECT_NE(r.out.find("I/user.t\tfed\t5"), std::string::npos) << r.out;
}

// A line logged just before a reset still leaves the debug UART, on the first
// boot too (which also formats the root volume).
TEST_F(SimScriptTest, LastLineBeforeARebootIsSent) {
    std::string script = dir_ + "/main.lua";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("log.info('t', 'last words')\nrtos.reboot()\n", f);
    fclose(f);
    SimRun r = Sim("--flash " + flash_ + " --script " + script + " --exit-on-reset");
    EXPECT_EQ(r.code, 10) << r.out;
    size_t line = r.out.find("I/user.t\tlast words");
    EXPECT_NE(line, std::string::npos) << r.out;
    EXPECT_LT(line, r.out.find("software reset"));
}

#endif

} // namespace
