// An e-paper page drawn by a script under vexora-sim: zbarimg reads its QR
// code and tesseract its text from the panel's PNG.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host_command.h"

namespace {

TEST(EinkSim, QrCodeAndTextReadFromThePng) {
    if (system("command -v zbarimg >/dev/null 2>&1 && command -v tesseract >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "zbarimg or tesseract is not installed";
    char d[] = "/tmp/vx-eink-sim-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    ASSERT_EQ(mkdir((dir + "/script").c_str(), 0755), 0);
    // The stream is a temporary, so the script is written and closed by the end of this statement,
    // before the simulator reads the directory.
    std::ofstream(dir + "/script/main.lua") << R"lua(
local dev = spi.deviceSetup(1, 10, 0, 0, 8, 4000000)
print("E2E init", eink.init(eink.MODEL_1in54, {pin_busy = 13, pin_rst = 12, pin_dc = 11, pin_cs = 10}, dev))
eink.setFont(eink.font_opposansm24)
eink.print(10, 40, "Hello 123", 0)
eink.qrcode(50, 70, "https://vexora.example/e", 100)
print("E2E show", eink.show(0, 0, true))
)lua";
    CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir + "/flash.bin --script " + dir +
                                 "/script --eink bw-200x200:" + dir + "/eink.png --max-time 5 </dev/null");
    EXPECT_EQ(r.code, 0) << r.out;
    // Lua's print puts a tab between its arguments, so this matches only when eink.show returned
    // true.
    EXPECT_NE(r.out.find("E2E show\ttrue"), std::string::npos) << r.out;
    // With --raw the symbology name is left out, so the output is the bare text and a newline.
    CommandOutput z = RunCommand("zbarimg -q --raw " + dir + "/eink.png 2>/dev/null | cat");
    EXPECT_EQ(z.out, "https://vexora.example/e\n");
    CommandOutput t = RunCommand("tesseract " + dir + "/eink.png - 2>/dev/null | cat");
    // A search instead of equality, since the recogniser may add line breaks around the text.
    EXPECT_NE(t.out.find("Hello 123"), std::string::npos) << t.out;
    // The checks since the run are EXPECTs, so this is reached even when one of them fails.
    RunCommand("rm -rf " + dir);
}

} // namespace
