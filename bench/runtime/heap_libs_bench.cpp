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

// _G, package, coroutine, table, io, os, string, math, utf8, debug and bit32
// (Debian builds with the 5.2 compatibility set).
constexpr int kStockLibs = 11;

long StockBytes(bool open) {
    Counter c;
    lua_State *S = lua_newstate(StockAlloc, &c);
    if (open) luaL_openlibs(S);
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
    long stock = StockBytes(true);
    long bare = StockBytes(false);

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
    // Every library needs at least its object, its name and a slot in _G and
    // in _LOADED, so this ratio has a floor well above the stock tables' cost
    // per entry: the figure shows where the bytes go, not a tuning knob.
    double ours_each = static_cast<double>(c.in_use - bare) / VEXO_LIB_COUNT;
    double stock_each = static_cast<double>(stock - bare) / kStockLibs;
    printf("above a bare interpreter (%ld bytes): %ld vs %ld, ratio %.3f\n", bare, c.in_use - bare, stock - bare,
           static_cast<double>(c.in_use - bare) / (stock - bare));
    printf("per library: %.0f bytes (%d libraries) vs stock %.0f bytes (%d libraries), ratio %.3f\n", ours_each,
           VEXO_LIB_COUNT, stock_each, kStockLibs, ours_each / stock_each);
    printf("the same %d libraries as ordinary tables: %ld bytes, library objects take %.3f of that\n",
           VEXO_LIB_COUNT, tables, static_cast<double>(c.in_use) / tables);
    fflush(stdout);
    _exit(0);
}

} // namespace

int main() { return bench_run_script_task(ScriptTask); }
