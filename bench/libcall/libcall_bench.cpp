// CPU time of a library-heavy script (string, math and table functions looked
// up by name in a loop, string methods) and of a mixed one, three ways in the
// same run:
// on the runtime's read-only library objects, on the same interpreter with
// the stock library tables, and under Debian's lua5.3. A second script only
// looks names up, so the cost of one lookup shows on its own. Best of nine
// alternating rounds; one line per figure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "host_command.h"
#include "lua.hpp"
#include "vexo_stdlibs.h"

// print of the read-only base library; the scripts here replace print.
extern "C" void vexo_nprint(const char *s, size_t len) {
    fwrite(s, 1, len, stdout);
}

namespace {

constexpr int kRounds = 9;

// Prints "<seconds> <checksum>" for the work between the clock reads.
const char kHeavy[] = R"(
local N = 150000
local t0 = os.clock()
local acc = 0
for i = 1, N do
  local s = string.format("%d:%s", i, "x")
  acc = acc + string.len(s) + string.byte(s, 1)
  acc = acc + math.floor(i / 3) + math.max(i, 7) + math.abs(-i)
  local u = string.sub(s, 1, 2) .. string.upper("ab")
  acc = acc + #u + #s:rep(2) + s:byte(-1)
  local t = {}
  table.insert(t, i) table.insert(t, u)
  acc = acc + #table.concat(t, ",")
  if string.find(s, "9", 1, true) then acc = acc + 1 end
  acc = acc + math.fmod(i, 7) + math.min(i, 3)
end
print(string.format("%.6f %d", os.clock() - t0, acc))
)";

// Mixed work: table building and sorting, arithmetic, a few library calls.
const char kMixed[] = R"(
local N = 20000
local t0 = os.clock()
local acc = 0
for i = 1, N do
  local t = {}
  for j = 1, 20 do t[j] = (i * j + j * j) % 97 end
  table.sort(t)
  acc = acc + t[1] + t[20] + math.floor(i / 7)
  local s = string.format("%d-%d", t[1], t[20])
  acc = acc + #s + (s:find("-", 1, true) or 0)
end
print(string.format("%.6f %d", os.clock() - t0, acc))
)";

// Three library lookups per pass, minus the same loop without them.
const char kLookups[] = R"(
local N = 2000000
local t0 = os.clock()
for i = 1, N do local a, b, c = string.format, math.floor, table.insert end
local t1 = os.clock()
for i = 1, N do local a, b, c = i, i, i end
print(string.format("%.6f %d", (t1 - t0) - (os.clock() - t1), 3 * N))
)";

struct Result {
    double seconds = 1e30;
    long long check = 0;
};

// Runs code in-process; its printed line is read back from a pipe.
bool RunHere(lua_State *L, const char *code, Result *r) {
    std::string out;
    lua_pushlightuserdata(L, &out);
    lua_pushcclosure(
        L,
        [](lua_State *S) {
            auto *o = static_cast<std::string *>(lua_touserdata(S, lua_upvalueindex(1)));
            *o = luaL_checkstring(S, 1);
            return 0;
        },
        1);
    lua_setglobal(L, "print");
    if (luaL_dostring(L, code) != LUA_OK) {
        fprintf(stderr, "libcall_bench: %s\n", lua_tostring(L, -1));
        return false;
    }
    double s;
    long long c;
    if (sscanf(out.c_str(), "%lf %lld", &s, &c) != 2) return false;
    if (s < r->seconds) r->seconds = s;
    r->check = c;
    return true;
}

bool RunStock(const char *code, Result *r) {
    char path[] = "/tmp/libcall_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool ok = write(fd, code, strlen(code)) == static_cast<ssize_t>(strlen(code));
    close(fd);
    CommandOutput o = ok ? RunCommand(std::string("lua5.3 ") + path) : CommandOutput{};
    unlink(path);
    double s;
    long long c;
    if (o.code != 0 || sscanf(o.out.c_str(), "%lf %lld", &s, &c) != 2) {
        fprintf(stderr, "libcall_bench: lua5.3 failed (%d): %s\n", o.code, o.out.c_str());
        return false;
    }
    if (s < r->seconds) r->seconds = s;
    r->check = c;
    return true;
}

bool Compare(const char *what, const char *code, bool per_lookup) {
    lua_State *ours = luaL_newstate();
    vexo_open_stdlibs(ours);
    lua_State *tables = luaL_newstate();
    luaL_openlibs(tables);
    Result a, b, c;
    for (int i = 0; i < kRounds; i++) {
        if (!RunHere(ours, code, &a) || !RunHere(tables, code, &b) || !RunStock(code, &c)) return false;
    }
    lua_close(ours);
    lua_close(tables);
    if (a.check != b.check || a.check != c.check) {
        fprintf(stderr, "libcall_bench: results differ: %lld %lld %lld\n", a.check, b.check, c.check);
        return false;
    }
    if (per_lookup) {
        double n = static_cast<double>(a.check);
        printf("%s: read-only libraries %.1f ns, stock tables %.1f ns, lua5.3 %.1f ns\n", what,
               a.seconds / n * 1e9, b.seconds / n * 1e9, c.seconds / n * 1e9);
    } else {
        printf("%s: read-only libraries %.3f s, stock tables %.3f s, lua5.3 %.3f s\n", what, a.seconds,
               b.seconds, c.seconds);
        printf("%s, read-only libraries / lua5.3: %.3f\n", what, a.seconds / c.seconds);
        printf("%s, read-only libraries / stock tables: %.3f\n", what, a.seconds / b.seconds);
    }
    return true;
}

} // namespace

int main() {
    if (!Compare("library-heavy script", kHeavy, false)) return 1;
    if (!Compare("mixed script", kMixed, false)) return 1;
    if (!Compare("one library lookup", kLookups, true)) return 1;
    return 0;
}
