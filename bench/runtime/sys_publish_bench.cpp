// Host time of sys.publish bursts: n publications queued, then delivered by
// one sys.safeRun to a subscribed function, for growing n, against calling
// that function directly (the floor). sys is the firmware's own source;
// rtos.receive is a stand-in that returns at once. One line per figure.
#include <stdio.h>

#include <chrono>

#include "lua.hpp"
#include "vexo_stdlibs.h"

// print of the read-only base library; the bench prints from C.
extern "C" void vexo_nprint(const char *s, size_t len) {
    fwrite(s, 1, len, stdout);
}

namespace {

const char kSetup[] = R"(
rtos = {INF_TIMEOUT = -1, MSG_TIMER = 1, receive = function() return -1 end}
log = {debug = function() end, info = function() end, warn = function() end, error = function() end}
sys = dofile_source()
count = 0
function deliver(i) count = count + 1 end
sys.subscribe("T", deliver)
function burst(n)
  count = 0
  for i = 1, n do sys.publish("T", i) end
  sys.safeRun()
  assert(count == n, count)
end
function direct(n)
  count = 0
  for i = 1, n do deliver(i) end
end
)";

// sys.lua of the source tree, or of the path given (to compare a version).
const char *sys_path = SYS_LUA_PATH;

int dofile_source(lua_State *L) {
    if (luaL_loadfile(L, sys_path) != LUA_OK) return lua_error(L);
    lua_call(L, 0, 1);
    return 1;
}

// Best of five runs of f(n), in ns per message.
double PerMessage(lua_State *L, const char *f, int n) {
    double best = 1e30;
    for (int r = 0; r < 5; r++) {
        lua_getglobal(L, f);
        lua_pushinteger(L, n);
        auto t0 = std::chrono::steady_clock::now();
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            fprintf(stderr, "sys_publish_bench: %s\n", lua_tostring(L, -1));
            return -1;
        }
        std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
        if (s.count() < best) best = s.count();
    }
    return best / n * 1e9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) sys_path = argv[1];
    lua_State *L = luaL_newstate();
    vexo_open_stdlibs(L);
    lua_register(L, "dofile_source", dofile_source);
    if (luaL_dostring(L, kSetup) != LUA_OK) {
        fprintf(stderr, "sys_publish_bench: %s\n", lua_tostring(L, -1));
        return 1;
    }
    for (int n : {1000, 10000, 100000}) {
        double ours = PerMessage(L, "burst", n), floor = PerMessage(L, "direct", n);
        if (ours < 0 || floor < 0) return 1;
        printf("sys.publish burst of %d: %.0f ns per message, direct call %.0f ns\n", n, ours, floor);
    }
    lua_close(L);
    return 0;
}
