// SCL and SDA traced to a VCD file and decoded by sigrok-cli's I2C decoder:
// starts, repeated starts, addresses, data, acknowledges and stops must be
// what the driver put on the bus, at both speeds.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "host_command.h"
#include "i2c_fixture.h"
#include "pinnet.h"

namespace {

using vx::sim::kTicksPerUs;
using vx::sim::i2c::RegisterFile;

bool OnPath(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// The decoder's annotations, one per line without the "i2c-1: " prefix.
std::string Decode(const std::string &vcd) {
    CommandOutput r = RunCommand("sigrok-cli -i " + vcd +
                                 " -P i2c:scl=PA14:sda=PA15 -A i2c=start:repeat-start:stop:ack:nack:"
                                 "address-read:address-write:data-read:data-write");
    std::string out;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(pos, end - pos);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) out += line.substr(colon + 2) + "\n";
        pos = end + 1;
    }
    return r.code == 0 ? out : "sigrok-cli failed: " + r.out;
}

TEST_F(I2cTest, SigrokDecodesTheTracedPins) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    char dir[] = "/tmp/vx-i2c-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    RegisterFile sensor;
    sensor.regs[0x3B] = 0x12;
    sensor.regs[0x3C] = 0x34;
    Attach(0x68, &sensor);
    vx::sim::pins::Owner marker;
    {
        std::lock_guard g(vx::sim::board_lock());
        marker = vx::sim::pins::attach("test marker");
    }
    const char *expect =
        "Start\nWrite\nAddress write: 68\nACK\nData write: 3B\nACK\n" // register read
        "Start repeat\nRead\nAddress read: 68\nACK\nData read: 12\nACK\nData read: 34\nNACK\nStop\n"
        "Start\nWrite\nAddress write: 68\nACK\nData write: 10\nACK\nData write: A5\nACK\nStop\n" // write
        "Start\nWrite\nAddress write: 33\nNACK\nStop\n"; // nobody there
    for (uint32_t speed : {100000u, 400000u}) {
        SCOPED_TRACE(speed);
        std::string vcd = std::string(dir) + "/i2c" + std::to_string(speed) + ".vcd";
        I2C_MasterSetup(I2C_ID0, speed);
        {
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::i2c::drive_pins(true);
            ASSERT_TRUE(vx::sim::pins::trace_start("PA13,PA14,PA15", vcd));
        }
        vx::sim::run_for(20 * kTicksPerUs);
        const uint8_t reg = 0x3B, w[] = {0x10, 0xA5};
        uint8_t got[2] = {};
        EXPECT_EQ(I2C_BlockRead(I2C_ID0, 0x68, &reg, 1, got, 2, 0, nullptr, nullptr), 0);
        EXPECT_EQ(I2C_BlockWrite(I2C_ID0, 0x68, w, 2, 0, nullptr, nullptr), 0);
        EXPECT_EQ(I2C_BlockWrite(I2C_ID0, 0x33, w, 2, 0, nullptr, nullptr), -ERROR_OPERATION_FAILED);
        vx::sim::run_for(50 * kTicksPerUs);
        {
            // A last change on a spare pin: the decoder handles a sample only
            // once a later one exists, and the final stop is the last edge.
            std::lock_guard g(vx::sim::board_lock());
            bool was = vx::sim::pins::level(13);
            vx::sim::pins::drive(marker, 13, was ? vx::sim::pins::Drive::Low : vx::sim::pins::Drive::High);
        }
        vx::sim::run_for(10 * kTicksPerUs);
        {
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::pins::drive(marker, 13, vx::sim::pins::Drive::Off);
            vx::sim::pins::trace_stop();
            vx::sim::i2c::drive_pins(false);
        }
        EXPECT_EQ(got[0], 0x12);
        EXPECT_EQ(got[1], 0x34);
        EXPECT_EQ(Decode(vcd), expect);
        unlink(vcd.c_str());
    }
    rmdir(dir);
}

} // namespace
