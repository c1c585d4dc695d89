// pack.pack and pack.unpack against string.pack and string.unpack of the same
// interpreter on formats that mean the same bytes: a record of every number
// width plus two strings. Best of several alternating rounds, host time.
#include <stdio.h>

#include <chrono>

#include "lua.hpp"

// Times a Lua binary-packing library against the interpreter's own by running four Lua loops from
// C. The setup chunk takes the call count as its argument, checks that both format strings give
// identical bytes, and defines one global function per loop. The main program then goes round
// those functions, times each as a whole, and keeps the lowest time seen for each. A Lua error in
// setup or in a loop ends the program with status 1 and no figures.
extern "C" int luaopen_pack(lua_State *L);
// Log calls that arrive here are dropped, so they add no formatting or output to the timings.
extern "C" void vexo_log_log(int, const char *, const char *, ...) {}

namespace {

constexpr int kCalls = 200000;
constexpr int kRounds = 5;

// Both records are 36 bytes: 25 of numbers, 5 for 'name' with its closing zero, 6 for 'value'
// behind a length byte. 60000 does not fit a signed 16-bit field, nor 3000000000 a signed 32-bit
// one, so the unsigned letters matter. The functions are cached in locals, which keeps table
// lookups out of the loops. Note that pack.unpack takes the data first and string.unpack the
// format first.
const char *kSetup = R"(
N = ...
local pp, pu, sp, su = pack.pack, pack.unpack, string.pack, string.unpack
local PF, SF = '<bhHiIfdzp', '<Bi2I2i4I4fdzs1'
local rec = pp(PF, 7, -2, 60000, -100000, 3000000000, 1.5, 0.1, 'name', 'value')
assert(rec == sp(SF, 7, -2, 60000, -100000, 3000000000, 1.5, 0.1, 'name', 'value'))
function mine_pack() for _ = 1, N do pp(PF, 7, -2, 60000, -100000, 3000000000, 1.5, 0.1, 'name', 'value') end end
function theirs_pack() for _ = 1, N do sp(SF, 7, -2, 60000, -100000, 3000000000, 1.5, 0.1, 'name', 'value') end end
function mine_unpack() for _ = 1, N do pu(rec, PF) end end
function theirs_unpack() for _ = 1, N do su(SF, rec) end end
)";

// One protected call runs the whole loop of kCalls, so the cost of entering Lua is spread over all
// of them. A negative result means the loop raised an error.
double ns_per_call(lua_State *L, const char *fn) {
    lua_getglobal(L, fn);
    auto t0 = std::chrono::steady_clock::now();
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s: %s\n", fn, lua_tostring(L, -1));
        return -1;
    }
    std::chrono::duration<double, std::nano> t = std::chrono::steady_clock::now() - t0;
    return t.count() / kCalls;
}

} // namespace

int main() {
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "pack", luaopen_pack, 1);
    lua_pop(L, 1);
    // The chunk is compiled first and called separately so that kCalls can be passed to it as N;
    // the divisor in ns_per_call has to be that same count.
    if (luaL_loadstring(L, kSetup) != LUA_OK) return 1;
    lua_pushinteger(L, kCalls);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    const char *fns[4] = {"mine_pack", "theirs_pack", "mine_unpack", "theirs_unpack"};
    // Rounds are the outer loop, so a slow spell on the host falls on all four functions rather
    // than on one.
    for (int r = 0; r < kRounds; r++)
        for (int k = 0; k < 4; k++) {
            double t = ns_per_call(L, fns[k]);
            if (t < 0) return 1;
            if (t < best[k]) best[k] = t;
        }
    lua_close(L);
    printf("pack.pack ns/call: %.1f\n", best[0]);
    printf("string.pack ns/call: %.1f\n", best[1]);
    printf("pack.unpack ns/call: %.1f\n", best[2]);
    printf("string.unpack ns/call: %.1f\n", best[3]);
    // Below 1 means the pack library is faster: 150 ns against 100 ns prints 1.50.
    printf("pack/string time ratio (pack, unpack): %.2f %.2f\n", best[0] / best[1], best[2] / best[3]);
    return 0;
}
