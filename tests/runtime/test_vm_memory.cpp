// An exhausted script pool: the error scripts catch names the pool's figures
// and the request, wherever it is caught, and the runtime carries on.
#include "test_startup_fixture.h"

#include <stdio.h>

#include <string>

#include "vexo_mem.h"
#include "vexo_stdlibs.h"

using namespace runtime_test;

namespace {

// Each way of catching prints "<case>: <message>".
const char kMain[] = R"(
local function grow_array() local t, i = {}, 0 while true do i = i + 1 t[i] = i end end
local function grow_hash() local t, i = {}, 0 while true do i = i + 1 t['k' .. i] = i end end
local function show(case, ok, msg) assert(not ok, case) print(case .. ': ' .. tostring(msg)) end

show('array', pcall(grow_array))
show('hash', pcall(grow_hash))
local dead = coroutine.create(grow_array)
show('resume', coroutine.resume(dead))
local _, again = coroutine.resume(dead)
print('resumed again: ' .. again)
show('wrap', pcall(coroutine.wrap(grow_hash)))
show('xpcall', xpcall(grow_array, function(m) return 'handled ' .. m end))
-- pcall inside a coroutine, the pool running out after a yield
local co = coroutine.wrap(function() return pcall(function() coroutine.yield() grow_array() end) end)
co()
show('after yield', co())

-- load compiling more code than the pool holds, from a string and from a reader
dead, co = nil, nil -- a coroutine that died keeps its stack
collectgarbage()
local src = string.rep('f() ', 12000) -- two instructions per call, 256 KB of code and lines
show('load', load(src))
src = nil
collectgarbage()
local pieces = 0
show('load reader', load(function() pieces = pieces + 1 if pieces < 100000 then return 'f() ' end end))
collectgarbage()

local s = 'abc'
show('string', pcall(function() while true do s = s .. s end end))
assert(#s % 3 == 0 and s:sub(1, 3) == 'abc' and s:sub(-3) == 'abc', 'buffer kept')
collectgarbage()
local t = {}
for i = 1, 1000 do t[i] = tostring(i) end
print('still running ' .. #t)
)";

// Runs in the parent on the child's output. A failed ASSERT only leaves this function;
// OutputPasses then sees the recorded failure and reports a mismatch.
void CheckMessages(const std::vector<Line> &lines, const std::string &raw) {
    for (const char *c : {"array: ", "hash: ", "resume: ", "wrap: ", "xpcall: handled ",
                          "after yield: ", "load: ", "load reader: ", "string: "}) {
        // Looks for the label behind the log prefix first and falls back to the bare label, so
        // either form of printed line is accepted.
        int at = Find(lines, std::string("I/user ") + c);
        if (at < 0) at = Find(lines, c);
        // Has to stop here when nothing was found, since -1 cast to size_t would index far outside
        // the vector.
        ASSERT_GE(at, 0) << c << raw;
        const std::string &line = lines[static_cast<size_t>(at)].text;
        size_t at_msg = line.find(c) + strlen(c);
        unsigned long total = 0, used = 0, alloc = 0;
        int end = 0;
        // The text must begin right after the label, so a source position put in front of the
        // message fails. The %n stores how many characters were read and does not count as a
        // conversion, hence 3.
        ASSERT_EQ(sscanf(line.c_str() + at_msg, "memory allocation failed total %lu, used %lu, alloc %lu%n",
                         &total, &used, &alloc, &end),
                  3)
            << line;
        // The line must end with the last figure: for example, a traceback or a second message
        // appended to it would be noticed.
        EXPECT_EQ(at_msg + static_cast<size_t>(end), line.size()) << line;
        // The total may fall short of the configured pool size, but by less than a tenth, and may
        // not exceed it.
        EXPECT_GT(total, VEXO_VM_POOL_SIZE * 9ul / 10) << line;
        EXPECT_LE(total, static_cast<unsigned long>(VEXO_VM_POOL_SIZE)) << line;
        EXPECT_LE(used, total) << line;
        EXPECT_GT(used, 0ul) << line;
        EXPECT_GT(alloc, 0ul) << line; // free space may be split: no bound against total - used
    }
    EXPECT_GE(Find(lines, "resumed again: cannot resume dead coroutine"), 0) << raw;
    // This is Lua's own wording for a failed allocation. Finding it anywhere in the raw output
    // would mean that some path still raises the stock error.
    EXPECT_EQ(raw.find("not enough memory"), std::string::npos) << raw;
    // Printed by the script's last statement, after it built 1000 strings, so the pool was usable
    // again after all the failures.
    EXPECT_GE(Find(lines, "still running 1000"), 0) << raw;
    EXPECT_EQ(Find(lines, "Vexo: "), -1) << raw;
}

// Both conditions must hold: the child ends through the board's software reset, with exit code 10,
// and its output passes the check. Ending at the 30 s limit of virtual time is not enough.
TEST(VmMemoryDeathTest, ExhaustedPoolRaisesTheNamedErrorEverywhereItIsCaught) {
    EXPECT_EXIT(BootRuntime({{"main.lua", kMain}}, 30), ::testing::ExitedWithCode(kSoftwareResetExit),
                OutputPasses(CheckMessages));
}

// pcall, xpcall and the coroutine functions behave as the stock ones in
// every other respect.
TEST(VmMemoryTest, CatchingFunctionsKeepTheirStockBehaviour) {
    // A plain Lua state made in the test process, with no board booted, so only the library
    // functions are under test and memory is not short.
    lua_State *S = luaL_newstate();
    ASSERT_NE(S, nullptr);
    vexo_open_stdlibs(S);
    const char *cases[] = {
        "local a, b, c = pcall(function(x, y) return x, y end, 1, 2) assert(a == true and b == 1 and c == 2)",
        "local ok, e = pcall(error, {code = 3}) assert(not ok and e.code == 3)",
        "assert(not pcall(pcall) and select('#', pcall(pcall)) == 2)",
        "local ok, v = xpcall(function(x) return x * 2 end, print, 21) assert(ok and v == 42)",
        "local ok, v = xpcall(error, function(m) return 'h:' .. m end, 'x', 0) assert(not ok and v == 'h:x')",
        "local ok, e = pcall(xpcall, print) assert(not ok and e:find('bad argument #2'))",
        "local f = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end)\n"
        "assert(f(1) == 2 and f(5) == 10)\n"
        "local ok, e = pcall(f) assert(not ok and e:find('cannot resume dead coroutine'), e)",
        "local f = coroutine.wrap(function() error('inner') end)\n"
        "local ok, e = pcall(f) assert(not ok and e:find('inner'), e)",
        "local co = coroutine.create(function() return pcall(function() coroutine.yield('y') error('late', "
        "0) end) end)\n"
        "local _, y = coroutine.resume(co) assert(y == 'y')\n"
        "local ok, inner_ok, e = coroutine.resume(co) assert(ok and inner_ok == false and e == 'late', "
        "tostring(e))",
        "local ok, e = pcall(coroutine.resume, 42) assert(not ok and e:find('bad argument #1'), e)",
    };
    // Each case is a self-contained chunk that checks itself with assert, so a wrong result
    // surfaces as a Lua error and the chunk's source is printed with it.
    for (const char *code : cases) {
        ASSERT_EQ(luaL_loadstring(S, code), LUA_OK) << code;
        // The streamed text is evaluated only when the check fails, and then the error message is
        // on top of the stack.
        EXPECT_EQ(lua_pcall(S, 0, 0, 0), LUA_OK) << code << "\n" << lua_tostring(S, -1);
        // Clears any error message left behind, so the next case starts with an empty stack.
        lua_settop(S, 0);
    }
    lua_close(S);
}

} // namespace
