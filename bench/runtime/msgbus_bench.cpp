// Host wall time of message-bus round trips on the virtual board: a C handler
// posted and returned through rtos.receive, against the bus alone in C, and
// with a task switch per message.
#include <stdio.h>
#include <unistd.h>

#include <chrono>

#include "bench_board.h"
#include "core_heap.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "lua.hpp"
#include "sim/board.h"
#include "vexo_lib_rtos.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_rtos.h"
#include "zk8810.h"


namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTrips = 100000;
constexpr int kSwitchTrips = 10000; // each a host thread switch: far slower

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The elapsed time is read once, before printing, so the rate and the milliseconds agree: 10000
// trips in 50 ms print as 200000 a second.
void Report(const char *what, int n, Clock::time_point start) {
    double s = SecondsSince(start);
    printf("%s: %.0f round trips/s (%d in %.1f ms wall)\n", what, n / s, n, s * 1000.0);
}

// The message is expected on top of the Lua stack; the one value returned here is what
// rtos.receive gives the script, which checks it against the number posted.
int ArgHandler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    lua_pushinteger(L, msg->arg1);
    return 1;
}

int Ping(lua_State *L) {
    rtos_msg_t msg{ArgHandler, nullptr, static_cast<int>(lua_tointeger(L, 1)), 0};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

void Poster(void *) {
    for (int i = 0; i < kSwitchTrips; i++) {
        rtos_msg_t msg{ArgHandler, nullptr, i, 0};
        vexo_msgbus_put(&msg, 0); // wakes the script task above us: a switch each
    }
    // A task function must not return under FreeRTOS, so it ends itself.
    Task_Exit(nullptr);
}

void Run(lua_State *L, const char *code) {
    if (luaL_dostring(L, code) != LUA_OK) {
        fprintf(stderr, "bench script failed: %s\n", lua_tostring(L, -1));
        _exit(1);
    }
}

void ScriptTask(void *) {
    // The pool has to exist before lua_newstate, which already allocates through vexo_heap_alloc.
    vexo_vm_pool_init();
    lua_State *L = lua_newstate(vexo_heap_alloc, nullptr);
    luaL_openlibs(L);
    luaL_requiref(L, "rtos", luaopen_rtos, 1);
    lua_register(L, "ping", Ping);
    vexo_msgbus_init();

    char code[256];
    // Post and receive happen in the same task, so a message is already queued when receive is
    // called and the endless timeout never has to block.
    snprintf(code, sizeof(code), "for i = 1, %d do ping(i) assert(rtos.receive(-1) == i) end", kTrips);
    auto start = Clock::now();
    Run(L, code);
    Report("msgbus, C handler to rtos.receive", kTrips, start);

    start = Clock::now();
    // The handler is stored but not called here, which leaves the bus cost without Lua.
    for (int i = 0; i < kTrips; i++) {
        rtos_msg_t msg{ArgHandler, nullptr, i, 0};
        vexo_msgbus_put(&msg, 0);
        vexo_msgbus_get(&msg, 0);
    }
    Report("msgbus alone, put and get in C (peer)", kTrips, start);

    vexo_rtos_task_handle poster = nullptr;
    // The poster runs below this task, so it gets its turn when the script blocks in receive,
    // after the clock has started.
    vexo_rtos_task_create(&poster, 2048, 20, "poster", Poster, nullptr, 0);
    // Counts from 0 to 9999, the same order in which Poster numbers its messages.
    snprintf(code, sizeof(code), "for i = 0, %d do assert(rtos.receive(-1) == i) end", kSwitchTrips - 1);
    start = Clock::now();
    Run(L, code);
    Report("msgbus, from another task to rtos.receive", kSwitchTrips, start);

    lua_close(L);
    // _exit does not flush stdio, so the report would be lost without this when output goes to a
    // pipe.
    fflush(stdout);
    _exit(0);
}

} // namespace

int main() { return bench_run_script_task(ScriptTask); }
