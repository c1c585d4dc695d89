// fskv on the virtual board: set and get of a small integer and of a
// 200-byte string through the library, beside the storage side's C calls
// (vexo_fskv_set / vexo_fskv_get, the peer: what the script side adds).
// Operations per host second and per board second (scripts charged as the
// runtime charges them), one line per figure.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_board.h"
#include "lua.hpp"
#include "vexo_fskv.h"
#include "vexo_init.h"
#include "vexo_mem.h"
#include "vexo_sfd.h"

extern "C" int luaopen_fskv(lua_State *L);
extern "C" int luaopen_pack(lua_State *L);
extern "C" int luaopen_json(lua_State *L);

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kOps = 2000;

struct Span {
    Clock::time_point wall = Clock::now();
    uint64_t board = GetSysTick();
    void Print(const char *what, int n) const {
        double w = std::chrono::duration<double>(Clock::now() - wall).count();
        uint64_t ticks = GetSysTick() - board;
        double b = static_cast<double>(ticks) / (vx::sim::kTicksPerMs * 1000.0);
        if (ticks >= vx::sim::kTicksPerMs) // a few register reads are not a cost
            printf("%s: %.0f per host second, %.0f per board second\n", what, n / w, n / b);
        else
            printf("%s: %.0f per host second (under a board millisecond: C code between preemption points)\n",
                   what, n / w);
    }
};

void Lua(lua_State *L, const char *what, const char *code) {
    std::string chunk = std::string("local n = ...\n") + code;
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        _exit(1);
    }
    lua_pushinteger(L, kOps);
    Span s;
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        _exit(1);
    }
    s.Print(what, kOps);
}

void Bench(void *) {
    vexo_vm_pool_init();
    lua_State *L = lua_newstate(vexo_heap_alloc, nullptr);
    luaL_openlibs(L);
    luaL_requiref(L, "pack", luaopen_pack, 1);
    luaL_requiref(L, "json", luaopen_json, 1);
    luaL_requiref(L, "fskv", luaopen_fskv, 1);
    lua_settop(L, 0);
    vexo_vm_sethook(L); // scripts cost board time as on the board
    if (luaL_dostring(L, "assert(fskv.init())") != LUA_OK) _exit(1);
    // Each pair of figures starts from an empty store: every commit writes
    // the tree of the keys there are.
    vexo_fskv_clear();
    Lua(L, "fskv.set integer (50 keys)", "for i = 1, n do fskv.set('k' .. i % 50, i) end");
    Lua(L, "fskv.get integer", "for i = 1, n do assert(fskv.get('k' .. i % 50)) end");
    vexo_fskv_clear();
    Lua(L, "fskv.set 200-byte string (20 keys)",
        "local v = string.rep('v', 200) for i = 1, n do fskv.set('s' .. i % 20, v) end");
    Lua(L, "fskv.get 200-byte string", "for i = 1, n do assert(fskv.get('s' .. i % 20)) end");
    vexo_fskv_clear();
    char key[16], rec[5] = {0x15, 1, 0, 0, 0}, back[8];
    Span set;
    for (int i = 0; i < kOps; i++) {
        snprintf(key, sizeof key, "c%d", i % 50);
        vexo_fskv_set(key, rec, sizeof rec);
    }
    set.Print("vexo_fskv_set 5-byte record, 50 keys (C)", kOps);
    Span get;
    for (int i = 0; i < kOps; i++) {
        snprintf(key, sizeof key, "c%d", i % 50);
        vexo_fskv_get(key, back, sizeof back);
    }
    get.Print("vexo_fskv_get 5-byte record (C)", kOps);
    fflush(stdout);
    _exit(0);
}

} // namespace

int main() {
    return bench_run_script_task(Bench);
}
