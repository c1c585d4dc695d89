// A script draws on an OLED under vexora-sim as a user runs it; the panel's
// PNG is read back by zbarimg.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host_command.h"

namespace {

TEST(U8g2Sim, QrCodeOnTheOledDecodesFromItsPng) {
    if (system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
    char d[] = "/tmp/vx-u8g2-sim-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    ASSERT_EQ(mkdir((dir + "/script").c_str(), 0755), 0);
    // Dark modules on a lit panel, so the code reads like print.
    std::ofstream(dir + "/script/main.lua") << R"lua(
print("E2E begin", u8g2.begin({ic = "ssd1306", mode = "i2c_hw", i2c_id = 0}))
u8g2.ClearBuffer()
u8g2.DrawBox(0, 0, 128, 64)
u8g2.SetDrawColor(0)
u8g2.DrawDrcode(34, 2, "https://vexora.example/q?id=42", 60)
u8g2.SendBuffer()
)lua";
    CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir + "/flash.bin --script " + dir +
                                 "/script --oled ssd1306:" + dir + "/oled.png --max-time 2 </dev/null");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("E2E begin\t1"), std::string::npos) << r.out;
    CommandOutput z = RunCommand("zbarimg -q --raw " + dir + "/oled.png 2>/dev/null | cat");
    EXPECT_EQ(z.out, "https://vexora.example/q?id=42\n");
    RunCommand("rm -rf " + dir);
}

} // namespace
