// The flash libraries as a user runs them under vexora-sim: fskv, sfud on
// the --spiflash part and sfd opened from their places in the library table;
// a second run of the same images finds the key and the file again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host_command.h"

namespace {

TEST(FlashLibsSim, KeysAndFilesSurviveTheNextRun) {
    char d[] = "/tmp/vx-flashlibs-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    std::string dir = d;
    ASSERT_EQ(mkdir((dir + "/script").c_str(), 0755), 0);
    std::ofstream(dir + "/script/main.lua") << R"lua(
assert(fskv.init())
print("E2E before", tostring((fskv.get("boots"))))
fskv.set("boots", (fskv.get("boots") or 0) + 1)
print("E2E fdb", fdb == fskv)
assert(sfud.init(2, 19, 20000000))
local f = sfud.getDevice(0)
print("E2E info", sfud.getInfo(f))
assert(sfud.mount(f, "/sf", 0, 65536))
print("E2E file", tostring((io.readFile("/sf/note.txt"))))
io.writeFile("/sf/note.txt", "kept")
local dev = sfd.init("onchip")
print("E2E sfd", dev ~= nil, sfd.status(dev))
)lua";
    std::string run = std::string(VEXORA_SIM) + " --flash " + dir + "/flash.bin --script " + dir +
                      "/script --spiflash " + dir + "/nor.bin --max-time 3 </dev/null";
    CommandOutput first = RunCommand(run);
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_NE(first.out.find("E2E before\tnil"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("E2E fdb\ttrue"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("E2E info\t4194304\t4096"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("E2E file\tnil"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("E2E sfd\ttrue\t0"), std::string::npos) << first.out;
    CommandOutput second = RunCommand(run);
    EXPECT_NE(second.out.find("E2E before\t1"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("E2E file\tkept"), std::string::npos) << second.out;
    RunCommand("rm -rf " + dir);
}

} // namespace
