// Host cost of the interpreter's count hook on a CPU-bound script, in the
// script task on the virtual board: the same chunk without the hook, with
// it, and on stock lua5.3 (a separate process, start-up included). Lua 5.3
// checks the hook at every instruction once a count hook is set, whatever
// the count; the hook itself runs every 1,000 instructions.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_board.h"
#include "lua.hpp"
#include "vexo_init.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Script {
    const char *name;
    const char *code;
};

// Mostly interpreter instructions, and mostly library calls.
const Script kScripts[] = {
    {"arithmetic and tables", R"(
local x = 0
for i = 1, 20000000 do x = x + i % 7 end
local t = {}
for i = 1, 300000 do t[i % 1000 + 1] = {i, tostring(i)} end
return x
)"},
    {"library calls", R"(
local n, parts = 0, {}
for i = 1, 300000 do
  local s = string.format("%d:%s:%5.2f", i, ("ab"):rep(i % 4), i / 7)
  if s:find("ba", 1, true) then n = n + #s:upper() end
  parts[#parts + 1] = s:sub(1, 3)
  if #parts > 64 then parts = {table.concat(parts, ",")} end
end
return n
)"},
};

constexpr int kRounds = 7;

double RunMs(lua_State *L, const char *code) {
    auto t0 = Clock::now();
    if (luaL_dostring(L, code) != LUA_OK) {
        fprintf(stderr, "bench script failed: %s\n", lua_tostring(L, -1));
        _exit(1);
    }
    lua_settop(L, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double StockMs(const char *code) {
    char path[] = "/tmp/vm_hook_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    (void)!write(fd, code, strlen(code));
    close(fd);
    double best = 1e30;
    for (int r = 0; r < kRounds; r++) {
        auto t0 = Clock::now();
        if (system((std::string("lua5.3 ") + path + " >/dev/null 2>&1").c_str()) != 0) best = -1;
        if (best < 0) break;
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    unlink(path);
    return best;
}

void ScriptTask(void *) {
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    for (const Script &sc : kScripts) {
        // In turns, so a noisy host slows both alike; the best of each counts.
        double plain = 1e30, hooked = 1e30;
        for (int r = 0; r < kRounds; r++) {
            lua_sethook(L, nullptr, 0, 0);
            plain = std::min(plain, RunMs(L, sc.code));
            vexo_vm_sethook(L);
            hooked = std::min(hooked, RunMs(L, sc.code));
        }
        double stock = StockMs(sc.code);
        printf("%s: no hook %.0f ms, count hook %.0f ms (%.2f of no hook), stock lua5.3 process %.0f ms\n",
               sc.name, plain, hooked, hooked / plain, stock);
    }
    lua_close(L);
    fflush(stdout);
    _exit(0);
}

} // namespace

int main() {
    return bench_run_script_task(ScriptTask);
}
