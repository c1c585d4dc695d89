// Script time on the board. Pure script code reaches no register or kernel
// call, yet the board goes on while it computes: its clock moves with the
// instructions run, timers expire, the debug UART drains and the watchdog
// bites. A board stuck in C code still ends: its clock follows the CPU time it burns.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host_command.h"

namespace {

class ScriptTime : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexora-scripttime-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }

    // Runs main.lua on a fresh board; a run that outlives `guard_s` host
    // seconds is killed (the cases below must end by themselves).
    CommandOutput Sim(const std::string &main, const std::string &args, int guard_s = 120) {
        std::ofstream(dir_ + "/main.lua") << main;
        return RunCommand("timeout -k 5 " + std::to_string(guard_s) + " " + VEXORA_SIM_PATH + " --flash " +
                          dir_ + "/flash.bin --script " + dir_ + "/main.lua --uart0 stdio " + args);
    }

    // The number after `key` on the first line holding it, or -1.
    static long After(const std::string &out, const std::string &key) {
        size_t at = out.find(key);
        return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size(), nullptr, 10);
    }

    std::string dir_;
};

// 45,000,000 turns of a two-instruction loop: 30 s of the board's core.
const char kBusy[] = R"(
local sys = require("sys")
local fired = 0
sys.timerLoopStart(function() fired = fired + 1 end, 1000)
sys.taskInit(function()
  sys.wait(10)
  print(string.rep("x", 3000))
  local t0 = mcu.ticks()
  local x = 0
  for i = 1, 45000000 do x = x + i end
  log.info("loop", "ms", mcu.ticks() - t0, "callbacks", fired)
  sys.wait(1)
  log.info("after", "callbacks", fired)
end)
sys.run()
)";

TEST_F(ScriptTime, ThirtySecondLoopKeepsTheTimerAndTheDebugUartGoing) {
    CommandOutput run = Sim(kBusy, "--max-time 40 --exit-on-reset");
    ASSERT_EQ(run.code, 0) << run.out;
    long ms = After(run.out, "loop\tms\t");
    EXPECT_GE(ms, 29900) << run.out;
    EXPECT_LE(ms, 30100) << run.out;
    // The timer's messages wait while the loop runs (script callbacks run in
    // the script task) and are all there once it yields.
    EXPECT_EQ(After(run.out, "\tcallbacks\t"), 0) << run.out;
    long fired = After(run.out, "after\tcallbacks\t");
    EXPECT_GE(fired, 29) << run.out;
    EXPECT_LE(fired, 31) << run.out;

    // Stopped 15 s into the loop: the 3,000 bytes printed before it have
    // left the debug UART already.
    CommandOutput mid = Sim(kBusy, "--max-time 15 --exit-on-reset");
    ASSERT_EQ(mid.code, 0) << mid.out;
    EXPECT_NE(mid.out.find("\n" + std::string(3000, 'x') + "\n"), std::string::npos)
        << mid.out.substr(0, 2000);
    EXPECT_EQ(mid.out.find("loop\tms"), std::string::npos) << "the loop was still running";
}

TEST_F(ScriptTime, UnfedWatchdogResetsTheBoardDuringALoop) {
    CommandOutput run = Sim(R"(
local sys = require("sys")
sys.taskInit(function()
  wdt.init()
  wdt.setTimeout(1000)
  for i = 1, 4 do wdt.feed() sys.wait(500) end
  print("looping")
  local x = 0
  for i = 1, 45000000 do x = x + i end
  print("loop done")
end)
sys.run()
)",
                            "--max-time 60 --exit-on-reset");
    EXPECT_EQ(run.code, 11) << run.out;
    EXPECT_NE(run.out.find("looping"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("loop done"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("vexora-sim: watchdog reset"), std::string::npos) << run.out;
}

// A pattern that backtracks for ages, inside one C call: no preemption
// point until it returns. After a CPU second the clock follows the CPU time used.
const char kHang[] = R"(
local sys = require("sys")
sys.taskInit(function()
  sys.wait(100)
  if TAKE_WATCHDOG then wdt.init() wdt.setTimeout(1000) wdt.feed() end
  string.find(string.rep("a", 40), string.rep("a-", 20) .. "b")
  print("returned")
end)
sys.run()
)";

TEST_F(ScriptTime, BoardStuckInCIsStoppedByMaxTime) {
    CommandOutput run = Sim(kHang, "--max-time 2 --exit-on-reset", 30);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out.find("returned"), std::string::npos) << run.out;
}

TEST_F(ScriptTime, BoardStuckInCIsResetByItsWatchdog) {
    CommandOutput run =
        Sim(std::string("TAKE_WATCHDOG = true\n") + kHang, "--max-time 60 --exit-on-reset", 30);
    EXPECT_EQ(run.code, 11) << run.out;
    EXPECT_NE(run.out.find("vexora-sim: watchdog reset"), std::string::npos) << run.out;
}

} // namespace

namespace {

// In real time the host may stop the board (a loaded machine; here SIGSTOP
// for half a second) while a script busy-waits on the clock. A board never
// pauses, so its clock slips instead of jumping: no gap between two readings
// of the busy loop comes near the pause, and time-outs measured that way
// never see it.
TEST(RealTime, AHostPauseDuringABusyLoopIsNotBoardTime) {
    char tmpl[] = "/tmp/vexora-slip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/main.lua") << R"(
local sys = require("sys")
sys.taskInit(function()
  sys.wait(10)
  log.info("t", "LOOPSTART")
  local t0 = mcu.ticks()
  local last, worst = t0, 0
  while mcu.ticks() - t0 < 3000 do
    local n = mcu.ticks()
    if n - last > worst then worst = n - last end
    last = n
  end
  log.info("t", "worst", worst)
end)
sys.run()
)";
    const std::string out = dir + "/out.txt";
    CommandOutput r =
        RunCommand(std::string(VEXORA_SIM_PATH) + " --flash " + dir + "/flash.bin --script " + dir +
                   "/main.lua --uart0 stdio --realtime --max-time 8 >" + out + " 2>&1 & pid=$!; " +
                   "for i in $(seq 1200); do grep -q LOOPSTART " + out + " && break; sleep 0.05; done; " +
                   "pkill -STOP -P $pid; sleep 0.5; pkill -CONT -P $pid; wait $pid; cat " + out);
    (void)!system(("rm -rf " + dir).c_str());
    const size_t at = r.out.find("worst\t");
    ASSERT_NE(at, std::string::npos) << r.out;
    const long worst = strtol(r.out.c_str() + at + 6, nullptr, 10);
    EXPECT_LT(worst, 100) << r.out;
}

} // namespace
