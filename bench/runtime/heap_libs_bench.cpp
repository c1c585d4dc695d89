// Script heap taken by the 67 libraries as start-up opens them (read-only
// library objects on the script pool) against the stock luaL_openlibs on the
// same interpreter with the default allocator. Bytes in use are counted at
// the allocator after a full collection; the pool's own figure (block
// headers included) is printed beside it, and so is what the same libraries
// would take as ordinary tables of their entries.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench_board.h"
#include "core_heap.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "lua.hpp"
#include "sim/board.h"
#include "vexo_init.h"
#include "vexo_mem.h"
#include "zk8810.h"


namespace {

struct Counter {
    long in_use = 0;
};

// A block's old size is meaningful only when there is a block.
void Count(Counter *c, void *ptr, size_t osize, size_t nsize, bool ok) {
    long old = ptr != nullptr ? static_cast<long>(osize) : 0;
    if (nsize == 0) {
        c->in_use -= old;
    } else if (ok) {
        c->in_use += static_cast<long>(nsize) - old;
    }
}

void *StockAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *c = static_cast<Counter *>(ud);
    void *block = nsize == 0 ? nullptr : realloc(ptr, nsize);
    if (nsize == 0) free(ptr);
    Count(c, ptr, osize, nsize, block != nullptr);
    return block;
}

void *PoolAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    void *block = vexo_heap_alloc(nullptr, ptr, osize, nsize);
    Count(static_cast<Counter *>(ud), ptr, osize, nsize, block != nullptr);
    return block;
}

long StockBytes() {
    Counter c;
    lua_State *S = lua_newstate(StockAlloc, &c);
    luaL_openlibs(S);
    lua_gc(S, LUA_GCCOLLECT, 0);
    long bytes = c.in_use;
    lua_close(S);
    return bytes;
}

// Each library object replaced by a plain table holding the same entries.
const char kAsTables[] = R"(
    local loaded = debug.getregistry()._LOADED
    for name, lib in pairs(loaded) do
        if type(lib) == 'userdata' then
            local t = {}
            for k, v in pairs(lib) do t[k] = v end
            loaded[name] = t
            _G[name] = t
        end
    end
)";

long TablesBytes() {
    Counter c;
    lua_State *S = lua_newstate(PoolAlloc, &c);
    vexo_openlibs(S);
    if (luaL_dostring(S, kAsTables) != LUA_OK) {
        fprintf(stderr, "bench script failed: %s\n", lua_tostring(S, -1));
        _exit(1);
    }
    lua_gc(S, LUA_GCCOLLECT, 0);
    long bytes = c.in_use;
    lua_close(S);
    return bytes;
}

void ScriptTask(void *) {
    long stock = StockBytes();

    vexo_vm_pool_init();
    long tables = TablesBytes();
    size_t total = 0, empty = 0, used = 0;
    vexo_meminfo_luavm(&total, &empty, nullptr);
    Counter c;
    lua_State *S = lua_newstate(PoolAlloc, &c);
    vexo_openlibs(S);
    lua_gc(S, LUA_GCCOLLECT, 0);
    vexo_meminfo_luavm(&total, &used, nullptr);

    printf("script heap after the %d libraries: %ld bytes (pool in use %zu) vs stock luaL_openlibs: %ld "
           "bytes, ratio %.3f (target < 0.250)\n",
           VEXO_LIB_COUNT, c.in_use, used - empty, stock, static_cast<double>(c.in_use) / stock);
    printf("the same %d libraries as ordinary tables: %ld bytes, library objects take %.3f of that\n",
           VEXO_LIB_COUNT, tables, static_cast<double>(c.in_use) / tables);
    fflush(stdout);
    _exit(0);
}

} // namespace

int main() { return bench_run_script_task(ScriptTask); }
