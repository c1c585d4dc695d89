// vexora-sim's pin-trace and seed options, run as a user would.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

class SimOptions : public ::testing::Test {
  protected:
    // Each test gets its own directory for the flash image, the output and the trace; mkdtemp
    // writes the final name into dir.
    void SetUp() override {
        char dir[] = "/tmp/vx_simopt_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }

    // Gives the simulator's exit code, or -1 if it did not exit normally, for example through a
    // signal. Each run overwrites out.txt, and input from /dev/null keeps it from waiting for a
    // terminal.
    int Run(const std::string &args) {
        std::string cmd = std::string(VEXORA_SIM) + " --flash " + dir_ + "/flash.bin " + args + " >" + dir_ +
                          "/out.txt 2>&1 </dev/null";
        int st = system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // A file that cannot be opened reads as an empty string, so the searches in it fail.
    std::string Read(const std::string &name) {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(SimOptions, BadValuesAreRefused) {
    for (const char *args : {"--trace-pins PZ1", "--trace-pins PA0,,PA1", "--trace-pins 96", "--vcd ''",
                             "--rng-seed x12", "--rng-seed -5"}) {
        // Each value must end in exit code 2 and a message, not in a default.
        EXPECT_EQ(Run(args), 2) << args;
        EXPECT_NE(Read("out.txt").find("bad value"), std::string::npos) << Read("out.txt");
    }
}

TEST_F(SimOptions, TracedPinsLandInTheVcdFile) {
    ASSERT_EQ(Run("--trace-pins PA0,PF15 --vcd " + dir_ + "/pins.vcd --rng-seed 0x1234 --max-time 0.05"), 0)
        << Read("out.txt");
    std::string vcd = Read("pins.vcd");
    EXPECT_NE(vcd.find("$timescale 1 ns $end"), std::string::npos) << vcd;
    // The space before and $end after make the search match the whole name.
    EXPECT_NE(vcd.find(" PA0 $end"), std::string::npos) << vcd;
    EXPECT_NE(vcd.find(" PF15 $end"), std::string::npos) << vcd;
    EXPECT_EQ(vcd.find(" PA1 $end"), std::string::npos) << vcd;
    EXPECT_NE(vcd.find("$enddefinitions $end"), std::string::npos) << vcd;
}

} // namespace
