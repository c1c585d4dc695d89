// The inline sys/sysplus byte code on the interpreter with the runtime's
// standard libraries. rtos and log are small stand-ins written in Lua: timers
// run on a virtual clock, and rtos.receive reports a time-out (-1) once no
// timer is due before the horizon a test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua.hpp"
#include "vexo_fs.h"
#include "vexo_stdlibs.h"

// Takes a text and its length and drops both. C linkage gives it the plain symbol name that C code
// links against.
extern "C" void vexo_nprint(const char *, size_t) {}

namespace {

// inline_load(name): the chunk of "/lua/<name>.lua", loaded as byte code only.
int inline_load(lua_State *L) {
    // The name comes from Lua without folder or extension, so "sys" becomes "/lua/sys.lua".
    // luaL_checkstring raises a Lua error when the argument is neither a string nor a number, so
    // no path is built from a null pointer.
    std::string path = std::string("/lua/") + luaL_checkstring(L, 1) + ".lua";
    int fd = vexo_fs_fopen(path.c_str(), "rb");
    // Handle 0 means that the open failed. luaL_error does not return: it raises a Lua error,
    // which ends the require that asked for the module and reaches the test as a failed
    // luaL_dostring.
    if (fd == 0) return luaL_error(L, "no inline file %s", path.c_str());
    // The size is asked by path, not through the handle, and the string gets its full length up
    // front so that fread can fill it in place.
    std::string bytes(vexo_fs_fsize(path.c_str()), '\0');
    size_t n = vexo_fs_fread(bytes.data(), 1, bytes.size(), fd);
    vexo_fs_fclose(fd);
    // A short read counts as a failure before the loader sees the bytes. With mode "b" the loader
    // turns down source text, so a script stored as plain Lua would fail here instead of being
    // compiled.
    if (n != bytes.size() || luaL_loadbufferx(L, bytes.data(), bytes.size(), path.c_str(), "b") != LUA_OK) {
        return luaL_error(L, "cannot load %s", path.c_str());
    }
    // luaL_loadbufferx left the chunk on top of the stack as a function, and the 1 returns just
    // that value. It has not run yet: the caller runs it, as in inline_load(name)(name), and
    // passes it the module name.
    return 1;
}

// require stores a module's result, or true if there is none, so its chunk runs once per state.
// rtos.receive takes the timer due first, the lower id on a tie, and moves now to its due time
// without really waiting. A rep of 0 ends a timer after one expiry, a negative one repeats it
// without end, and a positive one counts down: 2 gives three expiries that return 1, 0 and 0.
// run_until loops until receive sets idle. If safeRun raises an error, now stays at the last
// timer's time and does not move to t.
const char *const kPrelude = R"lua(
local loaded = {}
function require(name)
    if loaded[name] == nil then loaded[name] = inline_load(name)(name) or true end
    return loaded[name]
end

logs = {}
log = {}
for _, level in ipairs({"debug", "info", "warn", "error"}) do
    log[level] = function(tag, ...)
        local parts = {level, tostring(tag)}
        for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
        logs[#logs + 1] = table.concat(parts, " ")
    end
end

now, horizon = 0, 0
local timers = {}
rtos = {MSG_TIMER = 1, INF_TIMEOUT = -1}
function rtos.timer_start(id, ms, rep)
    if timer_start_fails then return 0 end
    timers[id] = {due = now + ms, ms = ms, rep = rep or 0}
    return 1
end
function rtos.timer_stop(id) timers[id] = nil end
function rtos.reboot() rebooted = true end
function rtos.receive(timeout)
    assert(timeout == rtos.INF_TIMEOUT)
    local best
    for id, t in pairs(timers) do
        if best == nil or t.due < timers[best].due or (t.due == timers[best].due and id < best) then best = id end
    end
    if best == nil or timers[best].due > horizon then
        idle = true
        return -1
    end
    local t = timers[best]
    now = t.due
    if t.rep == 0 then
        timers[best] = nil
        return rtos.MSG_TIMER, best, 0
    end
    t.due = now + t.ms
    if t.rep > 0 then t.rep = t.rep - 1 end
    return rtos.MSG_TIMER, best, t.rep
end
function active_timers()
    local n = 0
    for _ in pairs(timers) do n = n + 1 end
    return n
end
-- The main loop up to virtual time t, then until nothing is left to deliver.
function run_until(t)
    horizon = t
    idle = false
    while not idle do sys.safeRun() end
    now = t
end
)lua";

// One script and the name its test gets. The code is a whole chunk that runs after the prelude and
// passes when it ends without a Lua error, so its checks are Lua asserts.
struct SysCase {
    const char *name;
    const char *code;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SysCase. Without it a failing parameter would be printed as the raw bytes of the struct.
void PrintTo(const SysCase &c, std::ostream *os) {
    *os << c.name;
}

// In the burst case topic A gets 1,000 publications, one with nil and 1,000 nested ones, 2,001 in
// all; the nil one publishes nothing more. In WaitsInTurn b wakes at 20 and a at 30, and a's
// wait(0) ends at 30 too. The task error leaves run_until at 500, so now never gets to 1000. The
// SYSP case calls inline_load itself and so gets a second copy of sys, past the cache in require.
// Cases may change globals such as timer_start_fails, since each has a Lua state of its own.
const SysCase kCases[] = {
    {"GlobalsAndModules", R"lua(
        assert(SCRIPT_LIB_VER == "2.3.2")
        assert(COROUTINE_ERROR_ROLL_BACK == true and COROUTINE_ERROR_RESTART == true)
        assert(sys_pub == sys.publish)
        assert(sys_send == sysplus.sendMsg and sys_wait == sysplus.waitMsg and type(sys_cw) == "function")
        assert(require("sys") == sys)
    )lua"},
    {"PublishFromASubscriberIsDeliveredInTheSamePass", R"lua(
        local got = {}
        sys.subscribe("A", function(x) got[#got + 1] = "A" .. x; sys.publish("B", x + 1) end)
        sys.subscribe("B", function(x) got[#got + 1] = "B" .. x end)
        sys.publish("A", 1)
        assert(#got == 0) -- queued only
        sys.safeRun()
        assert(table.concat(got, ",") == "A1,B2", table.concat(got, ","))
    )lua"},
    {"BurstsAreDeliveredInOrder", R"lua(
        -- 3,000 publications over two topics, each of the first 1,000 publishing one
        -- more while delivered, a task taking one topic; then a second burst.
        local got, task_got = {}, {}
        sys.subscribe("A", function(i, nested)
            got[#got + 1] = "A" .. tostring(i)
            if i and not nested then sys.publish("A", i, true) end
        end)
        local task = sys.taskInit(function()
            while true do
                local _, i = coroutine.yield()
                task_got[#task_got + 1] = i
            end
        end)
        sys.subscribe("B", task)
        for round = 1, 2 do
            got, task_got = {}, {}
            for i = 1, 1000 do sys.publish("A", i) sys.publish("B", i) end
            sys.publish("A", nil, nil) -- trailing nils are kept
            run_until(0)
            assert(#got == 2001 and #task_got == 1000, #got .. " " .. #task_got)
            for i = 1, 1000 do
                assert(got[i] == "A" .. i and task_got[i] == i, i)
                assert(got[1001 + i] == "A" .. i, got[1001 + i]) -- the nested ones, after the burst
            end
            assert(got[1001] == "Anil")
        end
    )lua"},
    {"SubscribeListsAndUnsubscribeOfNobody", R"lua(
        sys.unsubscribe("nobody", print)
        local n = 0
        local cb = function() n = n + 1 end
        sys.subscribe({"P", "Q"}, cb)
        sys.publish("P"); sys.publish("Q", nil, 3)
        run_until(0)
        sys.unsubscribe({"P", "Q"}, cb)
        sys.publish("P")
        run_until(0)
        assert(n == 2, n)
    )lua"},
    {"WaitUntilReturnsThePublicationOrFalseAfterTheTimeout", R"lua(
        local r1, r2
        sys.taskInit(function() r1 = table.pack(sys.waitUntil("T", 1000)); r1.at = now end)
        sys.taskInit(function() r2 = table.pack(sys.waitUntil("U", 1000)); r2.at = now end)
        sys.timerStart(sys.publish, 300, "T", 1, 2)
        run_until(5000)
        assert(r1.n == 3 and r1[1] == true and r1[2] == 1 and r1[3] == 2 and r1.at == 300)
        assert(r2.n == 1 and r2[1] == false and r2.at == 1000)
        assert(active_timers() == 0)
    )lua"},
    {"WaitUntilExtAndMsg", R"lua(
        local ext, msg, late
        sys.taskInit(function() ext = table.pack(sys.waitUntilExt("E", 100)) end)
        sys.taskInit(function() msg = table.pack(sys.waitUntilMsg("M")) end)
        sys.taskInit(function() late = table.pack(sys.waitUntilExt("L", 100)) end)
        sys.publish("E", "a"); sys.publish("M", "b", "c")
        run_until(1000)
        assert(ext.n == 2 and ext[1] == "E" and ext[2] == "a")
        assert(msg.n == 2 and msg[1] == "b" and msg[2] == "c")
        assert(late.n == 1 and late[1] == false)
    )lua"},
    {"WaitsInTurn", R"lua(
        local order = {}
        sys.taskInit(function() sys.wait(30); order[#order + 1] = "a" .. now; sys.wait(0); order[#order + 1] = "a" .. now end)
        sys.taskInit(function() sys.wait(20); order[#order + 1] = "b" .. now end)
        run_until(100)
        assert(table.concat(order, ",") == "b20,a30,a30", table.concat(order, ","))
    )lua"},
    {"WaitOutsideATaskAndWithoutATimer", R"lua(
        local ok, err = pcall(sys.wait, 10)
        assert(not ok and err:find("attempt to yield from outside a coroutine"), err)
        timer_start_fails = true
        local done
        sys.taskInit(function() sys.wait(10); done = true end)
        timer_start_fails = false
        assert(done and logs[#logs] == "debug rtos.timer_start error", logs[#logs])
        assert(sys.timerStart(print, 10) ~= nil)
        timer_start_fails = true
        assert(sys.timerStart(print, 10, 1) == nil)
        timer_start_fails = false
    )lua"},
    {"TimerStopMatchesTheArguments", R"lua(
        local f = function() end
        local id = sys.timerStart(f, 100, "a")
        assert(id > 0x1FFFFF)
        sys.timerStop(f, "b")
        assert(sys.timerIsActive(f, "a") == true)
        sys.timerStop(f)
        assert(sys.timerIsActive(f, "a") == true)
        assert(sys.timerIsActive(id))
        sys.timerStop(f, "a")
        assert(sys.timerIsActive(f, "a") == nil and sys.timerIsActive(id) == nil)
        assert(active_timers() == 0)
        -- starting the same function and arguments again replaces the timer
        sys.timerStart(f, 100, 1); sys.timerStart(f, 100, 1); sys.timerStart(f, 100, 2)
        assert(active_timers() == 2)
        sys.timerStopAll(f)
        assert(active_timers() == 0)
    )lua"},
    {"LoopTimersKeepTheirArgumentsOneShotsEnd", R"lua(
        local seen, once = {}, {}
        local loop = sys.timerLoopStart(function(a, b) seen[#seen + 1] = a .. b .. now end, 100, "x", "y")
        sys.timerStart(function(...) once[#once + 1] = select("#", ...) end, 150, 1, nil, 3)
        run_until(350)
        assert(table.concat(seen, ",") == "xy100,xy200,xy300", table.concat(seen, ","))
        assert(#once == 1 and once[1] == 3)
        assert(sys.timerIsActive(loop))
        sys.timerStop(loop)
        assert(active_timers() == 0)
    )lua"},
    {"TaskErrorIsLoggedAndRaisedFromTheMainLoopLater", R"lua(
        sys.taskInit(function() error("boom") end)
        local line = logs[#logs]
        assert(line:find("^error coroutine.resume .*boom\r\nstack traceback"), line)
        local ok, err = pcall(run_until, 1000)
        assert(not ok and tostring(err):find("boom") and now == 500, tostring(err))
        COROUTINE_ERROR_ROLL_BACK = false
        sys.taskInit(function() error("again") end)
        assert(rebooted)
    )lua"},
    {"WaitMsgTimesOutOrReturnsTheFirstMessage", R"lua(
        local r = {}
        sysplus.taskInitEx(function() r.a = sysplus.waitMsg("worker", nil, 500); r.at = now end, "worker")
        sysplus.taskInitEx(function() r.b = sysplus.waitMsg("busy", nil, 500); r.bt = now end, "busy")
        sys.timerStart(function() assert(sysplus.sendMsg("busy", "p1", 2)) end, 200)
        run_until(2000)
        assert(r.a == nil and r.at == 500)
        assert(r.b[1] == "p1" and r.b[2] == 2 and r.bt == 200)
        assert(active_timers() == 0)
        assert(sysplus.sendMsg("nobody", 1) == false)
        assert(sysplus.waitMsg("nobody") == false)
        assert(logs[#logs]:find("^error sysplus "), logs[#logs])
    )lua"},
    {"WaitMsgForATargetPassesOthersToTheCallback", R"lua(
        local passed, got = {}, nil
        sysplus.taskInitEx(function() got = sysplus.waitMsg("t", "want") end, "t",
                           function(m) passed[#passed + 1] = m[1] end)
        sys_send("t", "other"); sys_send("t", "want", 7)
        run_until(0)
        assert(got[1] == "want" and got[2] == 7 and passed[1] == "other" and #passed == 1)
        sys_send("t", "queued")
        assert(sysplus.cleanMsg("t") == true and sysplus.cleanMsg("x") == false)
        sysplus.taskCB("t", {"direct"})
        assert(passed[2] == "direct")
        sysplus.taskCB("x", {})
        assert(logs[#logs] == "error x no cb fun", logs[#logs])
        sysplus.taskDel("t")
        assert(sys_send("t", 1) == false)
    )lua"},
    {"WaitObjects", R"lua(
        local a, b = sys_cw(nil, 1, 2).wait()
        assert(a == 1 and b == 2)
        assert(sys_cw("x").other == nil)
        local got, waited
        local w = sys_cw("\1done")
        w.cb(function(...) got = table.pack(...) end)
        sys.taskInit(function() waited = table.pack(w.wait()) end)
        w.cb(42) -- not a function: nothing
        sys.publish("\1done", true, "x")
        run_until(0)
        assert(got.n == 2 and got[1] == true and got[2] == "x")
        assert(waited.n == 2 and waited[2] == "x")
    )lua"},
    {"SysPMakesRunReturn", R"lua(
        SYSP = true
        inline_load("sys")("sys").run()
        SYSP = nil
    )lua"},
};

// Runs each case in a new Lua state with the prelude and both modules loaded. The RAM file system
// is there for the "/lua/" that comes with it; no script here opens a RAM file.
class SysLua : public ::testing::TestWithParam<SysCase> {
  protected:
    void SetUp() override {
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_ram);
        vexo_fs_conf_t conf{nullptr, 0, "ram", "/ram/"};
        ASSERT_EQ(vexo_fs_mount(&conf), 0);
        L = luaL_newstate();
        // Must come before the prelude, which calls ipairs while it loads and whose functions use
        // pairs, select and table later.
        vexo_open_stdlibs(L);
        // The prelude's require looks this global up when it is called, so it has to be set before
        // the first require below.
        lua_register(L, "inline_load", inline_load);
        // Runs before sys is loaded, so the byte code finds rtos and log in place. The tables
        // loaded and timers are locals of this chunk: they live on inside its functions, and a
        // case reaches them only through these, for example with active_timers. A failed ASSERT in
        // SetUp keeps the test body from running.
        ASSERT_EQ(luaL_dostring(L, kPrelude), LUA_OK) << lua_tostring(L, -1);
        // Both become globals because run_until and the case chunks use them by these names.
        ASSERT_EQ(luaL_dostring(L, "sys = require('sys'); sysplus = require('sysplus')"), LUA_OK)
            << lua_tostring(L, -1);
    }
    // The virtual timers, the log lines and the globals a case changed live in this state and go
    // with it.
    void TearDown() override { lua_close(L); }
    lua_State *L = nullptr;
};

TEST_P(SysLua, Runs) {
    // luaL_dostring runs the chunk in protected mode, so a failed assert comes back as a result
    // other than LUA_OK with the message on top of the stack. An error inside a task does not stop
    // the chunk at once: it is logged and raised from the main loop 500 ms of virtual time later,
    // so a case that checks inside a task has to run the loop that long to fail.
    EXPECT_EQ(luaL_dostring(L, GetParam().code), LUA_OK) << lua_tostring(L, -1);
}

// The lambda makes the case name the last part of the test name, as in
// Scripts/SysLua.Runs/WaitsInTurn. GoogleTest needs these names to be unique and made of letters,
// digits or underscores, which holds for new entries in kCases too.
INSTANTIATE_TEST_SUITE_P(Scripts, SysLua, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
