// The script library sys/sysplus (its Lua source from the tree) running its
// main loop on rtos.receive: task waits, loop timers and library wait
// objects completed from interrupt context.
#include "test_rtos_fixture.h"

namespace {

using RtosSysTest = ScriptTest;

Timer_t *g_op_timer;

// start_op(ms) -> a wait object that an interrupt completes ms later.
int StartOp(lua_State *L) {
    auto ms = static_cast<uint32_t>(luaL_checkinteger(L, 1));
    uint64_t id = vexo_pushcwait(L);
    if (id == 0) return 0;
    // The callback runs in interrupt context, so it is handed only the id, packed into the timer's
    // pointer argument, and touches no interpreter state itself.
    g_op_timer = Timer_Create(
        [](void *, void *param) -> int32_t {
            vexo_cbcwait_noarg(reinterpret_cast<uintptr_t>(param));
            return 0;
        },
        reinterpret_cast<void *>(static_cast<uintptr_t>(id)), nullptr);
    Timer_StartMS(g_op_timer, ms, 0);
    return 1;
}

// failed_op() -> a wait object completed at once with (false, "no device").
int FailedOp(lua_State *L) {
    lua_pushboolean(L, 0);
    lua_pushstring(L, "no device");
    return vexo_pushcwait_error(L, 2);
}

lua_Integer GotInt(lua_State *L, const char *key) {
    lua_getglobal(L, "got");
    lua_getfield(L, -1, key);
    lua_Integer v = lua_tointeger(L, -1);
    lua_pop(L, 2);
    return v;
}

// The script's task calls this as finish(). The main loop does not hand control back to the test
// body, so the checks are made here and EndTest ends the process.
int ScriptFinish(lua_State *L) {
    EXPECT_EQ(GotInt(L, "wait"), 100);
    EXPECT_GE(GotInt(L, "cwait"), 30);
    EXPECT_LE(GotInt(L, "cwait"), 31);
    // 100 ms of sys.wait and 30 ms of start_op make 130 ms, which is 13 ticks; failed_op completes
    // at once and adds none.
    EXPECT_EQ(GotInt(L, "ticks"), 13) << "loop timer every 10 ms meanwhile";
    EXPECT_EQ(Exec(L, "return got.e1, got.e2, #errors"), 3);
    EXPECT_FALSE(lua_toboolean(L, 1));
    EXPECT_EQ(Str(L, 2), "no device");
    EXPECT_EQ(Int(L, 3), 0) << "nothing logged an error";
    ScriptTest::EndTest();
}

void LoadModule(lua_State *L, const char *name) {
    std::string path = std::string(VEXORA_SOURCE_DIR "/vexo/lua/") + name + ".lua";
    ASSERT_EQ(luaL_loadfile(L, path.c_str()), LUA_OK) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
    // Storing the module in package.loaded as well as in a global lets a later require of that
    // name find this copy without a search.
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaded");
    lua_pushvalue(L, -3);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
    lua_setglobal(L, name);
}

TEST_F(RtosSysTest, MainLoopRunsTasksTimersAndWaitObjects) {
    RunScript([](lua_State *L) {
        // Calls to log.error are kept in a list, whose length ScriptFinish expects to be 0.
        ASSERT_EQ(Exec(L, "errors = {}\n"
                          "log = {debug = function() end, info = function() end, warn = function() end,\n"
                          "       error = function(...) errors[#errors + 1] = {...} end}"),
                  0);
        LoadModule(L, "sys");
        LoadModule(L, "sysplus");
        lua_register(L, "start_op", StartOp);
        lua_register(L, "failed_op", FailedOp);
        lua_register(L, "finish", ScriptFinish);
        // The task and the loop timer are set up before sys.run, which keeps control from then on.
        Exec(L, R"(
got, ticks = {}, 0
sys.taskInit(function()
    local t0 = now_ms()
    sys.wait(100)
    got.wait = now_ms() - t0
    t0 = now_ms()
    start_op(30).wait()
    got.cwait = now_ms() - t0
    got.e1, got.e2 = failed_op().wait()
    got.ticks = ticks
    finish()
end)
sys.timerLoopStart(function() ticks = ticks + 1 end, 10)
sys.run()
)");
        // Also reached when the chunk raises, since Exec then reports the failure and returns.
        ADD_FAILURE() << "sys.run returned";
    });
}

} // namespace
