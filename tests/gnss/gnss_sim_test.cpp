// libgnss end to end in vexora-sim with the board's GNSS receiver model
// (--gnss) playing the independent generator's sentences into UART 2: the
// fix and the clock the script reads against gpsd's decoding of the same
// sentences.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host_command.h"

namespace {

// Runs a Lua script in the simulator as a separate process and compares the lines it prints with
// gpsd's reading of the same sentences. Sentences are generated once into a temporary directory,
// go through gpsd for the reference, and are then played to the script by the receiver model. The
// test skips itself if the gpsd tools are not installed.
bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

TEST(GnssSim, ReceiverModelThroughVexoraSim) {
    if (!OnPath("gpsd") || !OnPath("gpspipe")) GTEST_SKIP() << "gpsd or gpspipe is not installed";
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/vx-gnss-sim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, src = SOURCE_DIR;
    ASSERT_EQ(RunCommand("python3 " + src + "/nmea_gen.py 6 > " + dir + "/nmea.txt").code, 0);
    CommandOutput ref = RunCommand("python3 " + src + "/gpsd_read.py " + dir + "/nmea.txt");
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before the simulator opens it.
    std::ofstream(dir + "/main.lua") << R"lua(
local sys = require 'sys'
sys.taskInit(function()
  uart.setup(2, 9600)
  libgnss.bind(2)
  libgnss.rtcAuto(true)
  sys.wait(8500)
  local r = libgnss.getRmc(2)
  print(string.format("E2E fix %s %.9f %.9f %04d-%02d-%02dT%02d:%02d:%02d", tostring(libgnss.isFix()), r.lat, r.lng,
    r.year, r.month, r.day, r.hour, r.min, r.sec))
  local t = rtc.get()
  print(string.format("E2E rtc %04d-%02d-%02d %02d:%02d", t.year, t.mon, t.day, t.hour, t.min))
  print("E2E sats " .. libgnss.getGsv().total_sats)
end)
sys.run()
)lua";
    CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir + "/flash.bin --script " + dir +
                                 "/main.lua --gnss " + dir + "/nmea.txt --max-time 10");
    RunCommand("rm -rf " + dir);
    // Checked only after the directory is removed, so a failure here leaves no files behind.
    ASSERT_EQ(ref.code, 0) << ref.out;
    double lat = 0, lon = 0;
    char when[64] = {};
    // The altitude is skipped by %*s, which does not count, so three fields are expected.
    ASSERT_EQ(sscanf(ref.out.c_str(), "TPV %lf %lf %*s %63s", &lat, &lon, when), 3) << ref.out;
    size_t at = r.out.find("E2E fix ");
    ASSERT_NE(at, std::string::npos) << r.out;
    char fixed[8] = {}, got_when[64] = {};
    double glat = 0, glon = 0;
    ASSERT_EQ(sscanf(r.out.c_str() + at, "E2E fix %7s %lf %lf %63s", fixed, &glat, &glon, got_when), 4);
    EXPECT_STREQ(fixed, "true");
    EXPECT_NEAR(glat, lat, 1e-6);
    EXPECT_NEAR(glon, lon, 1e-6);
    // The script prints whole seconds, so the fraction and the zone are added to match gpsd's
    // form.
    EXPECT_EQ(std::string(got_when) + ".000Z", when) << "the last epoch's time";
    EXPECT_NE(r.out.find("E2E rtc 2024-03-01 12:00"), std::string::npos) << "set at the first fix\n" << r.out;
    EXPECT_NE(r.out.find("E2E sats 12"), std::string::npos) << r.out;
}
