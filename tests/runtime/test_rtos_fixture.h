// A script task on a freshly booted virtual board: the test body runs as the
// board task that owns the message bus, with an interpreter on the script
// heap and the rtos and timer libraries opened as globals.
#pragma once

#include <string>

#include "board_fixture.h"
#include "core_heap.h"
#include "lua.hpp"
#include "vexo_lib_rtos.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_rtos.h"
#include "vexo_timer.h"

// Runs a chunk and leaves its results on an emptied stack; their number,
// or -1 (with a test failure) when it raised.
inline int Exec(lua_State *L, const char *code) {
    lua_settop(L, 0);
    if (luaL_loadstring(L, code) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        ADD_FAILURE() << "script failed: " << lua_tostring(L, -1);
        lua_settop(L, 0);
        return -1;
    }
    return lua_gettop(L);
}

inline lua_Integer Int(lua_State *L, int idx) {
    return lua_tointeger(L, idx);
}
inline std::string Str(lua_State *L, int idx) {
    size_t len = 0;
    const char *s = lua_tolstring(L, idx, &len);
    return s ? std::string(s, len) : std::string("<not a string>");
}

inline uint32_t BoardHeapUsed() {
    uint32_t used = 0;
    OS_MemInfo(&used, nullptr, nullptr);
    return used;
}

// What the runtime logger wrote, captured in place of the debug channel.
// Defined here, so each test program includes this header from one file only.
inline std::string g_log_lines;
extern "C" void vexo_log_write(const char *s, size_t len) {
    g_log_lines.append(s, len);
}

// now_ms(): the board's milliseconds.
inline int NowMs(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(GetSysTickMS()));
    return 1;
}

// now_us(): the board's time in microseconds.
inline int NowUsL(lua_State *L) {
    uint64_t ticks;
    {
        std::lock_guard g(vx::sim::board_lock());
        ticks = vx::sim::now();
    }
    lua_pushinteger(L, static_cast<lua_Integer>(ticks / (vx::sim::kTicksPerMs / 1000)));
    return 1;
}

// log_take(): what the runtime logged since the last call.
inline int LogTake(lua_State *L) {
    lua_pushlstring(L, g_log_lines.data(), g_log_lines.size());
    g_log_lines.clear();
    return 1;
}

// expect(got, want, what): compares the values' printed forms.
inline int ExpectL(lua_State *L) {
    luaL_tolstring(L, 1, nullptr);
    luaL_tolstring(L, 2, nullptr);
    std::string got = Str(L, -2), want = Str(L, -1);
    const char *what = luaL_optstring(L, 3, "");
    lua_Debug ar;
    int line = 0;
    if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "l", &ar)) line = ar.currentline;
    EXPECT_EQ(got, want) << what << " (script line " << line << ")";
    return 0;
}

// pump(ms): runs the message loop for ms of virtual time.
inline constexpr const char *kPump = R"(
function pump(ms)
    local stop = now_ms() + ms
    while now_ms() < stop do rtos.receive(stop - now_ms()) end
end
)";

class ScriptTest : public SchedulerTest {
  public:
    // Ends the test process from anywhere, even from deep inside a script.
    [[noreturn]] static void EndTest() { Finish(); }

  protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        vexo_vm_pool_init();
    }

    // Runs body(L) in the script task (kernel priority 3, as on the board);
    // more than limit_ms of virtual time fails.
    [[noreturn]] void RunScript(std::function<void(lua_State *)> body, uint32_t limit_ms = 60000) {
        script_body_ = std::move(body);
        RunInTask(
            [] {
                lua_State *L = lua_newstate(vexo_heap_alloc, nullptr);
                ASSERT_NE(L, nullptr);
                luaL_openlibs(L);
                luaL_requiref(L, "rtos", luaopen_rtos, 1);
                luaL_requiref(L, "timer", luaopen_timer, 1);
                lua_settop(L, 0);
                lua_register(L, "now_ms", NowMs);
                vexo_msgbus_init();
                script_body_(L);
                lua_close(L);
            },
            3, limit_ms);
    }

    static inline std::function<void(lua_State *)> script_body_;
};
