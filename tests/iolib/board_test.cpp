// End to end on the virtual board: a main.lua writes files on the root volume
// and in RAM, lists them and resets the board; the next boot, on the same
// flash image, finds its root files again and its RAM files gone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace {

// The same script runs on both boots, and /boot.txt decides which branch is taken, so it must be
// absent from a fresh image. names prints files as name=size and directories as name/. The RTC
// check expects local time to be eight hours ahead of UTC, and the lower bound of 1700000000
// rejects a clock that merely counts from zero.
const char *kMain = R"(
local function names(dir)
  local ok, list = io.lsdir(dir, 50)
  if not ok then return 'error ' .. tostring(list) end
  local t = {}
  for _, e in ipairs(list) do t[#t + 1] = e.name .. (e.type == io.DIR and '/' or '=' .. e.size) end
  return table.concat(t, ',')
end
if not io.exists('/boot.txt') then
  assert(io.writeFile('/boot.txt', 'written on boot 1'))
  assert(io.mkdir('/logs'))
  local f = assert(io.open('/logs/a.log', 'w'))
  f:write('line 1\n', 'line 2\n')
  f:close()
  assert(io.writeFile('/ram/scratch.txt', 'gone after reset'))
  print('E2E boot 1 root ' .. names('/'))
  print('E2E boot 1 logs ' .. names('/logs/'))
  print('E2E boot 1 ram ' .. names('/ram/'))
  -- Give the debug channel time to send the lines before the reset.
  local sys = require 'sys'
  sys.taskInit(function() sys.wait(500) rtos.reboot() end)
  sys.run()
else
  local lines = {}
  for l in io.lines('/logs/a.log') do lines[#lines + 1] = l end
  print('E2E boot 2 root ' .. names('/'))
  print('E2E boot 2 read ' .. io.readFile('/boot.txt') .. ' | ' .. table.concat(lines, ' | '))
  print('E2E boot 2 ram ' .. names('/ram/') .. ' ' .. tostring(io.exists('/ram/scratch.txt')))
  -- The clock counts from power-on; the RTC carries the calendar.
  local sys = require 'sys'
  sys.taskInit(function()
    sys.wait(2500)
    local now = os.time()
    print(string.format('E2E boot 2 clock %.1f rtc %s', os.clock(),
      tostring(os.date('%c', now) == os.date('!%c', now + 8 * 3600) and now > 1700000000)))
  end)
  sys.run()
end
)";

CommandOutput Sim(const std::string &args) {
    return RunCommand(std::string(VEXORA_SIM_PATH) + " " + args);
}

// The script's own lines, in order, without line ends.
std::vector<std::string> E2eLines(const std::string &out) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // The marker is looked for anywhere in a line, so whatever the log prints before it is
    // dropped.
    while ((pos = out.find("E2E ", pos)) != std::string::npos) {
        size_t end = out.find('\n', pos);
        std::string l = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        // Resuming at the line end keeps a second marker in the same line from adding another
        // entry. For a last line without a newline, out.size() makes the next find fail and ends
        // the loop.
        pos = end == std::string::npos ? out.size() : end;
    }
    return lines;
}

TEST(IoLibBoard, RootFilesSurviveAResetRamFilesDoNot) {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/vexora-iolib-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the simulator reads it.
    std::ofstream(dir + "/main.lua") << kMain;
    std::string flash = dir + "/flash.bin";

    // Ending at the reset makes the second boot a separate process, with the flash file as the
    // only state passed between them.
    CommandOutput first =
        Sim("--flash " + flash + " --script " + dir + "/main.lua --exit-on-reset --max-time 30");
    // No script is given here, so main.lua has to come from the flash image. Five seconds leave
    // room for the script's 2.5 second wait.
    CommandOutput second = Sim("--flash " + flash + " --exit-on-reset --max-time 5");
    // Both outputs are already in memory, so the directory goes before the expectations and a
    // failing one does not leave it behind.
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);

    EXPECT_EQ(first.code, 10) << "a software reset\n" << first.out;
    // Sizes are the bytes written: "written on boot 1" is 17, two lines of 7 make 14, and "gone
    // after reset" is 16.
    EXPECT_EQ(E2eLines(first.out), (std::vector<std::string>{
                                       "E2E boot 1 root boot.txt=17,logs/",
                                       "E2E boot 1 logs a.log=14",
                                       "E2E boot 1 ram scratch.txt=16",
                                   }))
        << first.out;
    EXPECT_EQ(second.code, 0) << second.out;
    // The ram line has two spaces because the empty listing stands between them.
    EXPECT_EQ(E2eLines(second.out), (std::vector<std::string>{
                                        "E2E boot 2 root boot.txt=17,logs/",
                                        "E2E boot 2 read written on boot 1 | line 1 | line 2",
                                        "E2E boot 2 ram  false",
                                        "E2E boot 2 clock 2.5 rtc true",
                                    }))
        << second.out;
}

} // namespace
