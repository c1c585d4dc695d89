// The REPL: input pushed as if typed is cut into lines and "<<EOF" chunks
// that run in the script task; and the shell on vexora-sim's pty, typed at
// by pyserial as a serial terminal would.
#include <stdlib.h>

#include "host_command.h"
#include "test_rtos_fixture.h"
#include "vexo_repl.h"

namespace {

bool HavePyserial() {
    return system("/usr/bin/python3 -c 'import serial' >/dev/null 2>&1") == 0;
}

// push_slices(text, n): feeds text in slices of n bytes, as the shell task
// reads the UART cache.
int PushSlices(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    auto n = static_cast<size_t>(luaL_checkinteger(L, 2));
    for (size_t at = 0; at < len; at += n) {
        std::string slice(s + at, std::min(n, len - at));
        vexo_shell_push(slice.data(), slice.size());
    }
    return 0;
}

class ReplTest : public ScriptTest {
  protected:
    [[noreturn]] void Run(const char *code) {
        code_ = code;
        RunScript([](lua_State *L) {
            luaL_requiref(L, "repl", luaopen_repl, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "push_slices", PushSlices);
            Exec(L, kPump);
            Exec(L, code_);
        });
    }
    static inline const char *code_ = nullptr;
};

TEST_F(ReplTest, LinesAndChunksRunAsPieces) {
    Run(R"lua(
runs = 0
repl.push("runs = runs + 1\r\n")
pump(10)
expect(runs, 1, "a line with CR LF runs once")
repl.push("<<EOF\nruns = runs + 1\nchunk = runs\nEOF\nafter = true\n")
pump(10)
expect(chunk, 2, "the chunk ran as one")
expect(after, nil, "what follows the closing marker is dropped")
repl.push("<<EOF\r\nopen = 1\r\n")
pump(10)
expect(open, nil, "an open chunk waits")
repl.push("open = open + 1\r\nEOF\r\n")
pump(10)
expect(open, 2, "closed later, it runs whole")
repl.push("<<EOF\nlate = 1\nEOF")
pump(10)
expect(late, 1, "a marker at the end of the input counts")
repl.push("part")
repl.push("ial = 7\n")
pump(10)
expect(partial, 7, "a line split over two pushes")
-- A 2,000-byte paste in the shell's 511-byte slices, lines and a chunk.
local lines = {}
for i = 1, 150 do lines[#lines + 1] = "sum = (sum or 0) + " .. i end
local paste = table.concat(lines, "\r\n") .. "\r\n<<EOF\nlocal t = {}\n" ..
    string.rep("t[#t + 1] = 1\n", 40) .. "count = #t\nEOF\n"
expect(#paste >= 2000, true, "paste size " .. #paste)
push_slices(paste, 511)
pump(50)
expect(sum, 150 * 151 // 2, "every pasted line ran")
expect(count, 40, "the pasted chunk ran")
)lua");
}

TEST_F(ReplTest, EnableSwitchesInputOff) {
    Run(R"lua(
expect(repl.enable(false), false, "it was enabled")
repl.push("ignored = 1\n")
pump(10)
expect(ignored, nil)
expect(repl.enable(), true, "a query: disabled")
expect(repl.enable(true), true, "it was disabled")
repl.push("taken = 1\n")
pump(10)
expect(taken, 1)
repl.push("")
repl.print("x")
)lua");
}

// The person at the terminal: print(1+1), a 2,000-byte paste, a syntax
// error's text with CR LF, repl.enable(false); under the sanitizers.
TEST(Shell, SerialTerminalOnThePty) {
    if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed";
    char dir[] = "/tmp/vx-shell-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    CommandOutput r =
        RunCommand(std::string("/usr/bin/python3 ") + SHELL_CLIENT + " " + VEXORA_SIM + " " + dir + " basic");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    RunCommand(std::string("rm -rf ") + dir);
}

// repl.push from a 1 ms timer while the terminal floods the REPL: the
// assembly buffer is shared under its lock; nothing the sanitizers see.
TEST(Shell, PushWhileTheTerminalFloods) {
    if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed";
    char dir[] = "/tmp/vx-shell-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    CommandOutput r =
        RunCommand(std::string("/usr/bin/python3 ") + SHELL_CLIENT + " " + VEXORA_SIM + " " + dir + " flood");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    RunCommand(std::string("rm -rf ") + dir);
}

} // namespace
