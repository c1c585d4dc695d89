// vexora-sim as a program: options, exit codes, boots after a reset, and the
// flash image persisting across boots and runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Result {
    int code;
    std::string out;
};

Result run(const std::string &cmd) {
    Result r{-1, ""};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class Supervisor : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vexora-sim-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        flash_ = (dir_ / "flash.bin").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string board(const std::string &args, const char *mode = nullptr) {
        std::string env = mode ? std::string("VX_TEST_BOARD=") + mode + " " : "";
        return env + TEST_BOARD + " --flash " + flash_ + " " + args;
    }
    std::string read_flash() {
        std::ifstream f(flash_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::filesystem::path dir_;
    std::string flash_;
};

TEST_F(Supervisor, HelpListsEveryOption) {
    Result r = run(std::string(VEXORA_SIM) + " --help");
    EXPECT_EQ(r.code, 0);
    for (const char *opt :
         {"--flash FILE", "--max-time SECONDS", "--exit-on-reset", "--realtime", "--any-cpu", "--help"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST_F(Supervisor, BadCommandLinesExitWithTwo) {
    for (const char *args : {"--nope", "--max-time", "--max-time -1", "--realtime=1", "stray"})
        EXPECT_EQ(run(std::string(VEXORA_SIM) + " " + args).code, 2) << args;
}

TEST_F(Supervisor, ResetsStartNewBootsAndFlashPersists) {
    Result first = run(board("--max-time 1"));
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_NE(first.out.find("boot 0 after 0 marks 0\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("boot 1 after 10 marks 1\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("boot 2 after 10 marks 2\n"), std::string::npos) << first.out;

    std::string image = read_flash();
    ASSERT_EQ(image.size(), 4u << 20);
    EXPECT_EQ(image.substr(0x3F0000, 4), std::string("\0\0\0\xFF", 4));
    EXPECT_EQ(image.find_first_not_of('\xFF'), 0x3F0000u) << "the rest stays erased";

    // A second run of the program finds the same image, and another tool's
    // change to the file is seen by the board.
    {
        std::fstream f(flash_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0x3F0003);
        f.put('\0');
    }
    Result second = run(board("--max-time 1 --exit-on-reset"));
    EXPECT_EQ(second.code, 10) << second.out;
    EXPECT_NE(second.out.find("boot 0 after 0 marks 4\n"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("boot 1"), std::string::npos) << "stops at the first reset";
}

TEST_F(Supervisor, ExitCodeSaysWhyTheBoardReset) {
    struct Case {
        const char *mode;
        int code;
        const char *says;
    } cases[] = {{nullptr, 10, "software reset"}, {"watchdog", 11, "watchdog reset"}, {"fault", 12, "fault"}};
    for (const Case &c : cases) {
        Result r = run(board("--exit-on-reset", c.mode));
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// One board thread runs at a time: they share one host CPU (cheap
// hand-offs) unless --any-cpu lets them spread like the supervisor.
TEST_F(Supervisor, BoardThreadsShareOneHostCpu) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int here = CPU_COUNT(&set);
    Result pinned = run(board("--exit-on-reset", "cpus"));
    EXPECT_NE(pinned.out.find("cpus 1\n"), std::string::npos) << pinned.out;
    Result spread = run(board("--exit-on-reset --any-cpu", "cpus"));
    EXPECT_NE(spread.out.find("cpus " + std::to_string(here) + "\n"), std::string::npos) << spread.out;
}

TEST_F(Supervisor, RefusesAFlashImageOfTheWrongSize) {
    { std::ofstream(flash_) << "short"; }
    Result r = run(board("--max-time 1"));
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(read_flash(), "short") << "the file is left alone";
}

TEST_F(Supervisor, BareBoardIdlesUntilMaxTime) {
    // vexora-sim with whatever firmware is linked: it must boot and stop at
    // the time limit with an erased image created.
    Result r = run(std::string(VEXORA_SIM) + " --flash " + flash_ + " --max-time 2");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(std::filesystem::file_size(flash_), 4u << 20);
}

} // namespace
