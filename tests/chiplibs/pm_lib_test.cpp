// pm: sleep permission through the debug channel's run flag, the RTC alarm
// as the one deep-sleep timer, and the fixed answers of the rest.
#include "chiplibs_fixture.h"
#include "core_pm.h"
#include "core_rtc.h"
#include "vexo_pm.h"

namespace {

// Drives the pm library from Lua and then calls PM_Sleep itself to see whether the chip may sleep
// and for how long in virtual time. pm.request sets the permission, pm.dtimerStart sets the alarm
// that ends the sleep, and SleepMs measures the result. Start has to bring up the RTC and PM
// before that, and leaves sleep blocked.
class PmLibTest : public LibTest {
  protected:
    void Start() {
        LibTest::Start({{"pm", luaopen_pm}});
        RTC_GlobalInit();
        PM_Init();
        PM_SetDriverRunFlag(PM_DRV_DBG, 1); // as the debug channel's bring-up does
    }
    // Sleeps once; the virtual ms it took, or -1 when the chip stayed awake.
    static int64_t SleepMs() {
        vx::sim::Tick before = Now();
        if (PM_Sleep() != 0) return -1;
        // Whole milliseconds, rounded down.
        return static_cast<int64_t>((Now() - before) / vx::sim::kTicksPerMs);
    }
};

TEST_F(PmLibTest, SleepModesAllowSleepAndTheAlarmWakesTheChip) {
    Start();
    EXPECT_EQ(SleepMs(), -1) << "blocked from bring-up";
    RunMs(200); // the alarm counts the RTC's whole seconds: not at a boundary
    EXPECT_EQ(Run("return pm.request(pm.LIGHT), pm.dtimerStart(0, 2500)"), "true,true");
    int64_t slept = SleepMs();
    // The sleep starts inside a second, so the second whole second after it is between 1 and 2 s
    // away.
    EXPECT_GT(slept, 1000) << "2.5 s is 2 whole seconds";
    EXPECT_LE(slept, 2000);
    EXPECT_LT(Now() % vx::sim::kTicksPerSecond, vx::sim::kTicksPerMs);
    const struct {
        const char *mode;
        // Whether the chip sleeps after this mode is requested. NONE comes right after the LIGHT
        // request above, so it must take an existing permission away.
        bool sleeps;
    } modes[] = {{"NONE", false}, {"IDLE", false}, {"DEEP", true}, {"HIB", true}, {"LIGHT", true}};
    for (const auto &m : modes) {
        // Moves off the second at which the last wake happened, so the alarm lies less than a full
        // second ahead. Modes that do not sleep add up: after NONE and IDLE, DEEP starts about 300
        // ms into the second and sleeps about 700 ms.
        RunMs(100);
        Run((std::string("pm.request(pm.") + m.mode + ") pm.dtimerStart(0, 1000)").c_str());
        slept = SleepMs();
        if (m.sleeps) {
            EXPECT_GT(slept, 0) << m.mode;
            EXPECT_LE(slept, 1000) << m.mode;
            EXPECT_LT(Now() % vx::sim::kTicksPerSecond, vx::sim::kTicksPerMs)
                << m.mode << ": woken at the RTC's next second";
        } else {
            EXPECT_EQ(slept, -1) << m.mode;
        }
    }
    EXPECT_EQ(Run("return pm.force(pm.IDLE)"), "0");
    // LIGHT, the last mode of the loop, had allowed sleep, so this result comes from force.
    EXPECT_EQ(SleepMs(), -1) << "force is request";
    EXPECT_EQ(
        Run("return pm.dtimerStart(1, 1000), select('#', pm.dtimerStop(0)), select('#', pm.dtimerStop(1))"),
        "false,0,0");
    // The C call reports the refusal that the script's dtimerStop does not show.
    EXPECT_EQ(vexo_pm_dtimer_stop(1), -1);
    EXPECT_EQ(vexo_pm_dtimer_start(2, 1000), -1);
}

TEST_F(PmLibTest, TheRestAnswersWithFixedResults) {
    Start();
    // The log is compared as a whole, so an empty entry means the call must not warn. wakeupPin
    // warns once for each pin in a table, hence three lines for three pins.
    const struct {
        const char *call;
        const char *result;
        const char *log;
    } cases[] = {
        {"pm.dtimerCheck(0)", "true,-1", ""},
        {"type(pm.dtimerList()), next(pm.dtimerList())", "table,nil", ""},
        {"pm.dtimerWkId()", "-1", ""},
        {"pm.check()", "true,0", ""},
        {"pm.lastReson()", "0,0,4", ""},
        {"select('#', pm.shutdown())", "0", "W/pm powerOff is not supported\n"},
        {"pm.power(pm.GPS, true)", "false", "W/pm not support yet\n"},
        {"pm.power(pm.USB, 0)", "false", "W/pm not support yet\n"},
        {"pm.ioVol(), pm.ioVol(pm.IOVOL_ALL_GPIO, 3300)", "false,false", ""},
        {"pm.wakeupPin(5)", "true", "W/pm not support yet\n"},
        {"pm.wakeupPin({1, 2, 3}, 1)", "true",
         "W/pm not support yet\nW/pm not support yet\nW/pm not support yet\n"},
        {"pm.NONE, pm.IDLE, pm.LIGHT, pm.DEEP, pm.HIB", "0,1,2,3,4", ""},
        {"pm.USB, pm.GPS, pm.GPS_ANT, pm.CAMERA, pm.DAC_EN, pm.PWK_MODE, pm.WORK_MODE, pm.LDO_CTL",
         "0,1,2,3,4,5,6,7", ""},
    };
    for (const auto &c : cases) {
        g_log.clear();
        EXPECT_EQ(Run((std::string("return ") + c.call).c_str()), c.result) << c.call;
        EXPECT_EQ(g_log, c.log) << c.call;
    }
    // The same 32 bits as the -1 that pm.dtimerCheck gives the script.
    EXPECT_EQ(vexo_pm_dtimer_remain(0), 0xFFFFFFFFu);
    // Start values that a write of 0, 4 or -1 would change; three untouched sevens add up to 21.
    int last = 7, pad = 7, id = 7;
    EXPECT_EQ(vexo_pm_last_state(&last, &pad), 0);
    EXPECT_EQ(vexo_pm_dtimer_wakeup_id(&id), -1);
    EXPECT_EQ(last + pad + id, 21) << "left unchanged";
}

TEST_F(PmLibTest, RebootIsASoftwareReset) {
    // Runs in a child process, because the reset ends the process and its reason becomes the exit
    // code. The return 1 is reached only if pm.reboot() comes back.
    EXPECT_EQ(BootChild([this] {
                  Start();
                  Run("pm.reboot()");
                  return 1;
              }),
              static_cast<int>(vx::sim::ResetReason::Software));
}

} // namespace
