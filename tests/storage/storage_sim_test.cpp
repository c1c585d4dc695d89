// vexora-sim's --sdcard and --spiflash as a user runs them: a script on the
// board reaches both devices on the documented buses and chip selects, and a
// card image the profile cannot describe stops the board before it starts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host_command.h"

namespace {

class StorageSim : public ::testing::Test {
  protected:
    void SetUp() override {
        char d[] = "/tmp/vx-storage-sim-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        ASSERT_EQ(mkdir((dir_ + "/script").c_str(), 0755), 0);
    }
    void TearDown() override { RunCommand("rm -rf " + dir_); }
    // Standard input is /dev/null, so the simulator meets end of file instead of waiting on a
    // terminal. The flash image lies in the test's own folder, so no state passes from one test to
    // another.
    CommandOutput Sim(const std::string &args) {
        return RunCommand(std::string(VEXORA_SIM) + " --flash " + dir_ + "/flash.bin " + args +
                          " </dev/null");
    }
    std::string dir_;
};

TEST_F(StorageSim, AScriptReachesTheCardAndTheFlash) {
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before the simulator starts.
    std::ofstream(dir_ + "/script/main.lua") << R"lua(
local f = spi.deviceSetup(2, 19, 1, 1, 8, 4000000, 1, 1, spi.half)
local id = f:transfer("\x9F", 1, 3)
print(string.format("E2E flash %02X%02X%02X", id:byte(1, 3)))
local sd = spi.deviceSetup(0, 3, 0, 0, 8, 400000)
spi.send(0, string.rep("\xFF", 10)) -- power-up clocks, chip select high
local r = sd:transfer("\x40\0\0\0\0\x95\xFF\xFF\xFF", 9, 9)
print("E2E sd " .. r:gsub(".", function(c) return string.format("%02X", c:byte()) end))
)lua";
    ASSERT_EQ(RunCommand("truncate -s 2M " + dir_ + "/sd.img").code, 0);
    CommandOutput r = Sim("--script " + dir_ + "/script --sdcard " + dir_ + "/sd.img --spiflash " + dir_ +
                          "/nor.bin --max-time 1");
    EXPECT_EQ(r.code, 0) << r.out;
    // The last byte is the capacity as a power of two: 0x16 is 22, and 2^22 bytes is 4 MiB.
    EXPECT_NE(r.out.find("E2E flash EF4016"), std::string::npos) << r.out;
    // Nine bytes come back for nine sent: six 0xFF under the command, one more while the card
    // prepares its answer, R1, and a trailing 0xFF.
    EXPECT_NE(r.out.find("E2E sd FFFFFFFFFFFFFF01FF"), std::string::npos) << r.out; // R1 0x01 after NCR
    std::ifstream nor(dir_ + "/nor.bin", std::ios::binary | std::ios::ate);
    // Opened at the end, so tellg gives the file size, or -1 if the file was not created.
    EXPECT_EQ(static_cast<long>(nor.tellg()), 4l << 20); // created erased, 4 MiB
}

TEST_F(StorageSim, ImagesTheProfileCannotStateAreRefused) {
    // 1000000 bytes is neither a whole number of 512-byte blocks (1953.125) nor a power of two, so
    // it fits neither device.
    ASSERT_EQ(RunCommand("truncate -s 1000000 " + dir_ + "/odd.img").code, 0);
    for (const char *args : {"--sdcard ODD", "--sdcard ODD --sdcard-type sdsc", "--spiflash ODD"}) {
        std::string a = args;
        // ODD stands for the image path, which is known only at run time.
        a.replace(a.find("ODD"), 3, dir_ + "/odd.img");
        CommandOutput r = Sim(a + " --max-time 0.1");
        EXPECT_EQ(r.code, 3) << args << "\n" << r.out;
        EXPECT_NE(r.out.find("odd.img"), std::string::npos) << r.out;
    }
    // An unknown option value exits with 2, apart from the 3 of an unusable image.
    EXPECT_EQ(Sim("--sdcard-type mmc").code, 2);
}

} // namespace
