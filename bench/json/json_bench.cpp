// json.encode/json.decode against lua-cjson on the same interpreter and the
// same documents: number-heavy, string-heavy and nested. One line per figure:
// megabytes of JSON text per CPU second for each, and our speed as a multiple
// of the other's.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "lua.hpp"
#include "vexo_json.h"
#include "vexo_log.h"
#include "vexo_mem.h"

// The board heap and logger, as the host's.
extern "C" void *vexo_heap_opt_malloc(VEXO_HEAP_TYPE_E, size_t len) {
    // malloc(0) may return null, which a caller could take for exhaustion; asking for one byte
    // avoids that.
    return malloc(len ? len : 1);
}
extern "C" void vexo_heap_opt_free(VEXO_HEAP_TYPE_E, void *ptr) {
    free(ptr);
}
extern "C" void *vexo_heap_opt_realloc(VEXO_HEAP_TYPE_E, void *ptr, size_t len) {
    // A zero length could free the block and return null, so the block is kept at one byte
    // instead.
    return realloc(ptr, len ? len : 1);
}
extern "C" void vexo_log_log(int, const char *, const char *, ...) {}

namespace {

const char *kCjsonModule = "/usr/lib/x86_64-linux-gnu/lua/5.3/cjson.so";

// Odd entries of the number document are fractions and even ones integers: 0.731, then 15838.
// tree(6) branches four ways per level, giving 4096 leaves. rate repeats a call until over 0.3 s
// of CPU time has passed, so short calls are still measurable on os.clock. Encoding is credited
// with the length of each library's own output, since the two texts may differ in length.
const char *kBench = R"(
local docs = {}
do
  local t = {}
  for i = 1, 20000 do t[i] = (i % 2 == 0) and i * 7919 or i * 0.731 end
  docs[#docs + 1] = {'numbers', t}
end
do
  local t = {}
  for i = 1, 4000 do
    t[i] = 'line ' .. i .. ' with "quotes", a tab\t, a slash / and more plain text to copy'
  end
  docs[#docs + 1] = {'strings', t}
end
do
  local function tree(d)
    if d == 0 then return {id = d, name = 'leaf', on = true, v = {1, 2, 3}} end
    local t = {}
    for i = 1, 4 do t['child' .. i] = tree(d - 1) end
    t.list = {{a = 1}, {b = 2}}
    return t
  end
  docs[#docs + 1] = {'nested', tree(6)}
end

local function rate(f, arg, bytes)
  local n, t0 = 0, os.clock()
  repeat
    f(arg)
    n = n + 1
  until os.clock() - t0 > 0.3
  return bytes * n / (os.clock() - t0) / 1e6
end

-- Best of five alternating rounds, each starting from a collected heap.
local function compare(f, g, arg_f, arg_g, bytes_f, bytes_g)
  local a, b = 0, 0
  for _ = 1, 5 do
    collectgarbage()
    a = math.max(a, rate(f, arg_f, bytes_f))
    collectgarbage()
    b = math.max(b, rate(g, arg_g, bytes_g))
  end
  return a, b
end

local function line(what, name, ours, theirs)
  print(string.format('json %s %s: %.1f MB/s, cjson %.1f MB/s, %.2fx', what, name, ours, theirs, ours / theirs))
end

for _, d in ipairs(docs) do
  local name, value = d[1], d[2]
  local ours_text, theirs_text = json.encode(value), cjson.encode(value)
  line('encode', name, compare(json.encode, cjson.encode, value, value, #ours_text, #theirs_text))
  -- Both decode the same text.
  local text = ours_text
  line('decode', name, compare(json.decode, cjson.decode, text, text, #text, #text))
end
)";

} // namespace

int main() {
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    // The last argument also sets the global json, the name the script uses; the module copy left
    // on the stack is then popped.
    luaL_requiref(L, "json", luaopen_json, 1);
    lua_pop(L, 1);
    // The module's unresolved interpreter functions bind to this program's.
    void *h = dlopen(kCjsonModule, RTLD_NOW | RTLD_LOCAL);
    // A library that fails to load and one without the entry point both leave open null, so one
    // check covers both.
    lua_CFunction open = h ? (lua_CFunction)dlsym(h, "luaopen_cjson") : nullptr;
    if (!open) {
        fprintf(stderr, "json_bench: cannot load %s (%s); install lua-cjson\n", kCjsonModule, dlerror());
        return 1;
    }
    luaL_requiref(L, "cjson", open, 1);
    lua_pop(L, 1);
    printf("json bench: cjson loaded into the same interpreter\n");
    // Both modules must be registered by now, because the script looks them up as globals. Compile
    // and run errors alike leave their message on top of the stack.
    if (luaL_dostring(L, kBench) != LUA_OK) {
        fprintf(stderr, "json_bench: %s\n", lua_tostring(L, -1));
        return 1;
    }
    lua_close(L);
    return 0;
}
