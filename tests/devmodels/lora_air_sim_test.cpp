// Two vexora-sim processes joined by --lora-air: board A's script sends a
// 12-byte LoRa packet through the radio's raw SPI commands, board B's script
// listens and prints what its radio received, with both boards' board time
// between the command and DIO1.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "host_command.h"

#ifdef VEXORA_SIM
namespace {

// Raw SX126x commands over the spi and gpio libraries (the radio's default
// wiring: bus 1, CS 24, BUSY 26, DIO1 27). SF7, 125 kHz, 4/5, preamble 8,
// explicit header, CRC on.
const char kRadio[] = R"(
local sys = require 'sys'
local CS, BUSY, DIO1 = 24, 26, 27
gpio.setup(CS, 1)
gpio.setup(BUSY, nil)
gpio.setup(DIO1, nil)
spi.setup(1, nil, 0, 0, 8, 1000000)
function cmd(s)
  local n = 0
  while gpio.get(BUSY) == 1 and n < 1000 do sys.wait(1); n = n + 1 end
  gpio.set(CS, 0)
  local r = spi.transfer(1, s, #s, #s) -- full duplex: what the radio shifts out
  gpio.set(CS, 1)
  return r
end
function setup(len)
  cmd('\x80\x00'); cmd('\x8A\x01'); cmd('\x86\x1B\x10\x00\x00')
  cmd('\x8B\x07\x04\x01\x00'); cmd(string.char(0x8C, 0x00, 0x08, 0x00, len, 0x01, 0x00))
  cmd('\x8F\x00\x80'); cmd('\x08\x02\x03\x02\x03\x00\x00\x00\x00')
end
function wait_dio1(limit)
  for i = 1, limit do if gpio.get(DIO1) == 1 then return true end sys.wait(1) end
  return false
end
)";

const char kSender[] = R"(
sys.taskInit(function()
  sys.wait(50)
  setup(12)
  cmd('\x0E\x00' .. 'hello, board')
  for i = 1, 20 do
    cmd('\x02\xFF\xFF')
    cmd('\x83\x00\x00\x00')
    local done = wait_dio1(1000)
    print('E2E sent ' .. tostring(done))
    sys.wait(200)
  end
end)
sys.run()
)";

const char kReceiver[] = R"(
sys.taskInit(function()
  setup(255)
  cmd('\x82\xFF\xFF\xFF')
  print('E2E listening')
  if wait_dio1(20000) then
    local st = cmd('\x13\x00\x00\x00')
    local len, start = st:byte(3), st:byte(4)
    local data = cmd(string.char(0x1E, start, 0) .. string.rep('\0', len)):sub(4)
    print('E2E received ' .. len .. ' ' .. data)
  else
    print('E2E nothing')
  end
  rtos.reboot()
end)
sys.run()
)";

uint16_t Port(int i) {
    return static_cast<uint16_t>(20000 + (getpid() * 7 + i) % 20000);
}

TEST(LoraAirSim, OneBoardsPacketIsTheOthersReception) {
    char tmpl[] = "/tmp/vx-lora-air-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    mkdir((dir + "/a").c_str(), 0755);
    mkdir((dir + "/b").c_str(), 0755);
    std::ofstream(dir + "/a/main.lua") << kRadio << kSender;
    std::ofstream(dir + "/b/main.lua") << kRadio << kReceiver;
    std::string pa = std::to_string(Port(0)), pb = std::to_string(Port(1));
    std::string sim = std::string(VEXORA_SIM) + " --uart0 stdio --lora sx1268 --realtime";
    auto b = std::async(std::launch::async, [&] {
        return RunCommand(sim + " --flash " + dir + "/b.bin --script " + dir + "/b/main.lua --lora-air " +
                          pb + ":" + pa + " --exit-on-reset --max-time 30");
    });
    CommandOutput a = RunCommand(sim + " --flash " + dir + "/a.bin --script " + dir +
                                 "/a/main.lua --lora-air " + pa + ":" + pb + " --max-time 6");
    CommandOutput rb = b.get();
    RunCommand("rm -rf " + dir);
    EXPECT_NE(a.out.find("E2E sent true"), std::string::npos) << a.out;
    EXPECT_NE(rb.out.find("E2E listening"), std::string::npos) << rb.out;
    EXPECT_NE(rb.out.find("E2E received 12 hello, board"), std::string::npos) << rb.out;
}

} // namespace
#endif
