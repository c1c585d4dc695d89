// vexora-sim's panel options: the PNGs written when the boot ends, and the
// values it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host_command.h"
#include "panel.h"

namespace {

TEST(PanelOptions, PanelsWriteTheirPngsWhenTheBootEnds) {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char d[] = "/tmp/vx-panel-opts-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    std::string dir = d;
    // The font image has to exist before the run, since a font file that cannot be opened ends the
    // simulator with code 3, as the next test checks.
    std::string font = dir + "/font.bin";
    ASSERT_EQ(RunCommand("head -c 1000 /dev/zero > " + font).code, 0);
    CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir + "/flash.bin --max-time 0.05" +
                                 " --lcd st7789-240x240:" + dir + "/lcd.png --oled sh1106:" + dir +
                                 "/oled.png --eink bwr-152x152:" + dir + "/eink.png --fontchip " + font +
                                 " --lcd-slow 100/5 --png-every-frame");
    EXPECT_EQ(r.code, 0) << r.out;
    // The LCD and e-paper sizes repeat those in the model names given above; sh1106 names none and
    // gives its 128x64 glass, not its 132 RAM columns.
    struct {
        const char *file;
        unsigned w, h;
    } want[] = {{"lcd.png", 240, 240}, {"oled.png", 128, 64}, {"eink.png", 152, 152}};
    for (auto &w : want) {
        vx::sim::panel::Image img;
        ASSERT_TRUE(vx::sim::panel::read_png(dir + "/" + w.file, img)) << w.file;
        EXPECT_EQ(img.w, w.w) << w.file;
        EXPECT_EQ(img.h, w.h) << w.file;
    }
    RunCommand("rm -rf " + dir);
}

TEST(PanelOptions, BadValuesAreRefused) {
    // Each string is a run of its own, so one refused value cannot hide another that was accepted.
    for (const char *args :
         {"--lcd st9999", "--lcd st7789-0x10", "--lcd st7789:", "--oled ssd1306x", "--eink bw-200",
          "--eink grey-10x10", "--lcd-pins bus=3", "--lcd-pins cs=PZ9", "--eink-pins busy", "--lcd-slow fast",
          "--lcd-slow 10/x", "--oled-pins i2c=0x90"}) {
        CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " " + args);
        EXPECT_EQ(r.code, 2) << args << "\n" << r.out;
    }
    // A well-formed option whose file cannot be opened exits with 3, distinct from the 2 for a
    // malformed value.
    CommandOutput r =
        RunCommand(std::string(VEXORA_SIM) + " --max-time 0.01 --flash /tmp/vx-panel-opts-flash.bin"
                                             " --fontchip /nonexistent/rom.bin");
    EXPECT_EQ(r.code, 3) << r.out;
    unlink("/tmp/vx-panel-opts-flash.bin");
}

} // namespace
