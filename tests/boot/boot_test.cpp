// Bring-up of the whole firmware through the vexora-sim supervisor, in
// virtual time: the order of the steps, the build line, the application
// header in board flash, idle-time watchdog feeding, the take-over of the
// watchdog and the fault path to the watchdog reset.
#include <ctype.h>

#include "shell_fixture.h"

namespace {

constexpr long kAppInfoOffset = 0x10000; // 0x01010000 in a flash image at 0x01000000
constexpr size_t kFlashSize = 4u << 20;

struct SimRun {
    std::string out; // the debug UART
    std::string err; // the supervisor's reports
    int code = -1;
};

class BootTest : public ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        flash_ = Path("flash.img");
        // A script that runs for ever, so a missing "main" never resets the board.
        app_ = Path("main.lua");
        FILE *f = fopen(app_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("local sys = require(\"sys\")\nsys.taskInit(function() while true do sys.wait(1000) end end)\nsys.run()\n", f);
        fclose(f);
    }

    SimRun Run(const char *program, const std::string &args, const char *scenario = "") {
        SimRun run;
        run.code = Sh(std::string("VX_BOOT_SCENARIO=") + scenario + " " + program + " --flash " + flash_ +
                          " --uart0 stdio --script " + app_ + " " + args + " 2>" + Path("stderr"),
                      &run.out);
        std::vector<uint8_t> err = Bytes(Path("stderr"));
        run.err.assign(err.begin(), err.end());
        return run;
    }

    std::vector<uint8_t> Flash() { return Bytes(flash_); }

    std::string flash_;
    std::string app_;
};

// Position of the first line holding `text`, or npos.
size_t Find(const std::string &out, const std::string &text, size_t from = 0) { return out.find(text, from); }

// Position of the line "main <line>:APP Build release <Mmm dd yyyy> <hh:mm:ss>!"
// followed by CR LF, or npos: the format of __DATE__ and __TIME__.
size_t FindBuildLine(const std::string &out) {
    const std::string head = "main ", mid = ":APP Build release ";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        if (at && out[at - 1] != '\n') continue;
        size_t p = at + head.size();
        size_t digits = 0;
        while (p < out.size() && isdigit(static_cast<unsigned char>(out[p])))
            p++, digits++;
        if (!digits || out.compare(p, mid.size(), mid) != 0) continue;
        // "Dec 21 2026 20:57:50!\r\n": A=upper, a=lower, 9=digit, D=digit or blank.
        const std::string shape = "Aaa D9 9999 99:99:99!\r\n";
        std::string rest = out.substr(p + mid.size(), shape.size());
        if (rest.size() != shape.size()) continue;
        bool ok = true;
        for (size_t i = 0; i < shape.size() && ok; i++) {
            unsigned char c = static_cast<unsigned char>(rest[i]);
            switch (shape[i]) {
            case 'A': ok = isupper(c); break;
            case 'a': ok = islower(c); break;
            case '9': ok = isdigit(c); break;
            case 'D': ok = isdigit(c) || c == ' '; break;
            default: ok = rest[i] == shape[i];
            }
        }
        if (ok) return at;
    }
    return std::string::npos;
}

TEST_F(BootTest, BringUpStepsComeInOrderAndEndWithTheBuildLine) {
    // Virtual time: the stdio bridge writes each line as it leaves the UART.
    SimRun run = Run(BOOT_PROBE_SIM, "--max-time 0.7 --exit-on-reset");
    ASSERT_EQ(run.code, 0) << run.out;
    // Clock, heap, priority grouping and the debug channel are up before the
    // pre-init array; the watchdog flag and its timer come between the init
    // array and the task array; the timer is created but not started.
    EXPECT_NE(Find(run.out, "probe preinit: streams 1 and 2 taken 1 1\r\n"), std::string::npos) << run.out;
    size_t pre = Find(run.out, "probe preinit: prigroup 4 clock 192000000 heap 4031");
    size_t init = Find(run.out, "probe init: prigroup 4 clock 192000000 heap 4031", pre);
    size_t task = Find(run.out, "probe task: prigroup 4 clock 192000000 heap 4031", init);
    ASSERT_NE(pre, std::string::npos) << run.out;
    ASSERT_NE(init, std::string::npos) << run.out;
    ASSERT_NE(task, std::string::npos) << run.out;
    EXPECT_NE(Find(run.out, "wdt-enable 0 wdt-timer no running 0 scheduler 1\r\n", pre), std::string::npos);
    EXPECT_EQ(run.out.compare(init, run.out.find('\n', init) - init,
                              run.out.substr(pre, run.out.find('\n', pre) - pre).replace(6, 7, "init")),
              0)
        << "nothing in main between the arrays:\n"
        << run.out;
    EXPECT_NE(Find(run.out, "wdt-enable 1 wdt-timer yes running 0 scheduler 1\r\n", task), std::string::npos)
        << run.out;
    size_t build = FindBuildLine(run.out);
    ASSERT_NE(build, std::string::npos) << run.out;
    EXPECT_GT(build, task);
    // The task array's tasks run only once the scheduler started.
    size_t vexora = Find(run.out, "Vexora@ZK8810 base 23.11 bsp V1020 32bit");
    EXPECT_NE(vexora, std::string::npos) << run.out;
    EXPECT_GT(vexora, build);
}

TEST_F(BootTest, EmptyTaskArrayStillBootsToTheScheduler) {
    SimRun run = Run(BOOT_NO_TASKS_SIM, "--max-time 0.5 --exit-on-reset");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(FindBuildLine(run.out), std::string::npos) << run.out;
    EXPECT_EQ(Find(run.out, "vexora task"), std::string::npos) << run.out;
}

// Written at boot when absent (erased flash) or different (a stale header).
TEST_F(BootTest, ApplicationHeaderIsInBoardFlash) {
    const uint32_t words[16] = {0x5AE1F0B5, 0x01010400, 1, 8, 0, 0, 0, 0,
                                0x5AE1F0B5, 0x01010400, 1, 8, 0x01300000, 0x01380000, 0, 0};
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale header" : "erased flash");
        if (stale) {
            std::vector<uint8_t> img(kFlashSize, 0xFF);
            for (int i = 0; i < 64; i++)
                img[kAppInfoOffset + i] = static_cast<uint8_t>(i);
            img[kAppInfoOffset + 1000] = 0x55;
            std::ofstream(flash_, std::ios::binary).write(reinterpret_cast<const char *>(img.data()), img.size());
        } else {
            unlink(flash_.c_str());
        }
        SimRun run = Run(VEXORA_SIM, "--max-time 0.1 --exit-on-reset");
        ASSERT_EQ(run.code, 0) << run.out;
        std::vector<uint8_t> img = Flash();
        ASSERT_EQ(img.size(), kFlashSize);
        for (int w = 0; w < 16; w++) {
            uint32_t v = 0;
            for (int b = 0; b < 4; b++)
                v |= static_cast<uint32_t>(img[kAppInfoOffset + 4 * w + b]) << (8 * b);
            EXPECT_EQ(v, words[w]) << "word " << w;
        }
        for (long i = 64; i < 1024; i++)
            ASSERT_EQ(img[kAppInfoOffset + i], 0) << "reserved byte " << i;
        EXPECT_EQ(img[kAppInfoOffset + 1024], 0xFF) << "the header stops at 1,024 bytes";
    }
}

TEST_F(BootTest, IdleTaskKeepsPushingTheFeedTimerOut) {
    SimRun run = Run(BOOT_PROBE_SIM, "--max-time 65 --exit-on-reset", "idle");
    ASSERT_EQ(run.code, 0) << run.out;
    unsigned least = 0, running = 9, stat = 9;
    size_t at = Find(run.out, "probe idle:");
    ASSERT_NE(at, std::string::npos) << run.out;
    ASSERT_EQ(sscanf(run.out.c_str() + at, "probe idle: least left %u ms running %u wdt-stat %u", &least, &running,
                     &stat),
              3);
    // Sampled once a second for a minute, the 12 s timer never came near expiry.
    EXPECT_GE(least, 11900u); // within one kernel tick or so of a restart
    EXPECT_LE(least, 12000u);
    EXPECT_EQ(running, 1u);
    EXPECT_EQ(stat, 0u);
    EXPECT_EQ(Find(run.out, "Fault on"), std::string::npos) << run.out;
}

TEST_F(BootTest, FeedTimerKeepsTheWatchdogQuietWhileTheIdleTaskStarves) {
    SimRun run = Run(BOOT_PROBE_SIM, "--max-time 65 --exit-on-reset", "starve");
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_NE(Find(run.out, "probe starve: after 61000 ms wdt-stat 0\r\n"), std::string::npos) << run.out;
    EXPECT_EQ(Find(run.out, "Fault on"), std::string::npos) << run.out;
}

constexpr const char *kWatchdogTrace = "触发看门狗中断";
constexpr const char *kResetTrace = "当前处于工作模式，将在下次看门狗中断到来后重启";

// Taken over by a task that then hogs the CPU, nobody feeds: the NMI at the first expiry enters the fault path
// (both traces), the second expiry resets the board; flash written survives.
TEST_F(BootTest, UnfedWatchdogAfterTakeOverResetsThroughTheFaultPath) {
    // The take-over feeds once at boot; the time-out is 20 s: no report before
    // it, and no reset before the second expiry.
    SimRun early = Run(BOOT_PROBE_SIM, "--exit-on-reset --max-time 19.9", "take-over");
    EXPECT_EQ(early.code, 0) << early.out;
    EXPECT_EQ(Find(early.out, "Fault on"), std::string::npos) << early.out;
    EXPECT_EQ(Run(BOOT_PROBE_SIM, "--exit-on-reset --max-time 39.9", "take-over").code, 0);
    SimRun run = Run(BOOT_PROBE_SIM, "--max-time 100 --exit-on-reset", "take-over");
    EXPECT_EQ(run.code, 11) << run.out;
    unsigned at_ms = 0, enable = 9, running = 9;
    size_t at = Find(run.out, "probe take-over:");
    ASSERT_NE(at, std::string::npos) << run.out;
    ASSERT_EQ(sscanf(run.out.c_str() + at, "probe take-over: at %u ms wdt-enable %u timer running %u", &at_ms,
                     &enable, &running),
              3);
    EXPECT_EQ(enable, 0u);
    EXPECT_EQ(running, 0u) << "the take-over stops the feed timer too";
    size_t report = Find(run.out, "Firmware name: zk8810, hardware version: 1.0, software version: v0001", at);
    size_t nmi = Find(run.out, "Fault on probe: exception 2 (NMI)", report);
    size_t wdt = Find(run.out, kWatchdogTrace, nmi);
    size_t reset = Find(run.out, kResetTrace, wdt);
    EXPECT_NE(report, std::string::npos) << run.out;
    EXPECT_NE(nmi, std::string::npos) << run.out;
    EXPECT_NE(wdt, std::string::npos) << run.out;
    EXPECT_NE(reset, std::string::npos) << run.out;
    EXPECT_NE(Find(run.err, "vexora-sim: watchdog reset"), std::string::npos) << run.err;

    std::vector<uint8_t> img = Flash();
    const std::string text = "written before the watchdog reset";
    ASSERT_EQ(img.size(), kFlashSize);
    EXPECT_EQ(std::string(img.begin() + 0x382000, img.begin() + 0x382000 + text.size()), text);
}

// A crash in a task takes the hard-fault vector: the report and the second
// trace only; the watchdog, switched to reset mode, ends the boot.
TEST_F(BootTest, CrashInATaskReportsAndEndsInAWatchdogReset) {
    SimRun run = Run(BOOT_PROBE_SIM, "--max-time 100 --exit-on-reset", "crash");
    EXPECT_EQ(run.code, 11) << run.out;
    size_t at = Find(run.out, "probe crash:");
    size_t fault = Find(run.out, "Fault on probe: exception 3 (hard fault)", at);
    EXPECT_NE(fault, std::string::npos) << run.out;
    EXPECT_NE(Find(run.out, "Host signal 11 at 0x4F000000", fault), std::string::npos) << run.out;
    EXPECT_NE(Find(run.out, "Call stack:", fault), std::string::npos) << run.out;
    EXPECT_NE(Find(run.out, kResetTrace, fault), std::string::npos) << run.out;
    EXPECT_EQ(Find(run.out, kWatchdogTrace), std::string::npos) << run.out;
    EXPECT_NE(Find(run.err, "vexora-sim: watchdog reset"), std::string::npos) << run.err;
}

} // namespace
