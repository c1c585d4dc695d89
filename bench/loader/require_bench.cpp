// require of a 20 KiB module from the script image: source against byte code
// in the interpreter's layout and in the board's. Per variant: host time per
// require (unload and require again, averaged), script heap the loaded module
// keeps after a full collection, and the highest script heap in use during a
// require above what was in use before it. Counted at the allocator over the
// board's script pool.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../runtime/bench_board.h"
#include "lua.hpp"
#include "script_image.h"
#include "vexo_bytecode.h"
#include "vexo_fs.h"
#include "vexo_mem.h"
#include "vexo_stdlibs.h"

namespace {

// Each variant is timed over this many unload-and-require rounds, and Measure divides the total by
// it.
constexpr int kRounds = 200;

// Byte counts are signed so that Measure can subtract a baseline from them.
struct Counter {
    long in_use = 0, peak = 0;
};
Counter counter;

// Passes each request on to the script pool and books the change in size. For a new block Lua
// passes a kind of object in osize, not a size, so the old size counts as 0 when ptr is null.
// Growing a block from 100 to 160 bytes adds 60.
void *CountingAlloc(void *, void *ptr, size_t osize, size_t nsize) {
    void *block = vexo_heap_alloc(nullptr, ptr, osize, nsize);
    long old = ptr != nullptr ? static_cast<long>(osize) : 0;
    if (nsize == 0) {
        counter.in_use -= old;
    } else if (block != nullptr) {
        counter.in_use += static_cast<long>(nsize) - old;
    }
    if (counter.in_use > counter.peak) counter.peak = counter.in_use;
    return block;
}

// About 20 KiB of functions, tables and strings.
std::string ModuleSource() {
    std::string s = "local M = {}\n";
    // The size is tested before each function is added, so the source ends slightly above 20,480
    // bytes. The running number gives each function its own name, string and constants.
    for (int i = 0; s.size() < 20 * 1024; i++) {
        std::string n = std::to_string(i);
        s += "function M.f" + n + "(a, b)\n  local t = {a, b, 'entry " + n + "', x = " + n +
             ".5}\n  if a > b then return #t + a * b + " + n + " end\n  return t.x - a\nend\n";
    }
    return s + "return M\n";
}

// A lua_Writer: returning 0 tells lua_dump to go on, anything else would stop it.
int Dump(lua_State *, const void *p, size_t n, void *ud) {
    static_cast<std::string *>(ud)->append(static_cast<const char *>(p), n);
    return 0;
}

// Works in a state of its own on the standard allocator, so compiling leaves the counter alone.
// The final 0 to lua_dump keeps the debug information in the byte code.
std::string Compile(const std::string &src, const char *name) {
    lua_State *S = luaL_newstate();
    std::string out;
    luaL_loadbuffer(S, src.data(), src.size(), name);
    lua_dump(S, Dump, &out, 0);
    lua_close(S);
    return out;
}

int Append(void *ud, const void *src, size_t n) {
    static_cast<std::string *>(ud)->append(static_cast<const char *>(src), n);
    return 1;
}

std::string Board(const std::string &native) {
    std::string out;
    vexo_chunk_translate_mem(&vexo_chunk_native, &vexo_chunk_board, native.data(), native.size(), Append,
                             &out, nullptr, nullptr);
    return out;
}

// Takes peak and kept bytes from one first require, then times further rounds. The collection up
// front keeps earlier garbage out of the baseline. S must have been created with CountingAlloc, or
// the counter would not move.
void Measure(lua_State *S, const char *name, const char *label, size_t file_size) {
    std::string code = std::string("unload('") + name + "') require('" + name + "')";
    lua_gc(S, LUA_GCCOLLECT, 0);
    long before = counter.in_use;
    // The peak never falls by itself, so it is set back to the baseline for each variant.
    counter.peak = before;
    if (luaL_dostring(S, code.c_str()) != LUA_OK) {
        fprintf(stderr, "require %s failed: %s (%ld bytes in use)\n", label, lua_tostring(S, -1),
                counter.in_use);
        _exit(1);
    }
    long peak = counter.peak - before;
    // What only loading needed goes in this collection; what is left above the baseline is what
    // the loaded module holds.
    lua_gc(S, LUA_GCCOLLECT, 0);
    long kept = counter.in_use - before;
    auto start = std::chrono::steady_clock::now();
    // Each round also compiles the short calling chunk and pays for the collector steps its
    // allocations set off.
    for (int i = 0; i < kRounds; i++)
        luaL_dostring(S, code.c_str());
    double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
    printf("require %s (%zu-byte file): %.1f us per require\n", label, file_size, us);
    printf("require %s: %ld bytes of script heap kept by the module\n", label, kept);
    printf("require %s: %ld bytes of script heap at most during the require\n", label, peak);
    fflush(stdout);
    // Drops the module so that the collection at the start of the next Measure can free it.
    luaL_dostring(S, (std::string("unload('") + name + "')").c_str());
}

std::string image_src, image_bc, image_bd, image;

void ScriptTask(void *) {
    // The image goes into the simulated flash before the file system starts, and the pool is set
    // up before the first Lua allocation.
    memcpy(vx::sim::flash_memory() + vx::scriptimage::kAreaOffset, image.data(), image.size());
    vexo_vm_pool_init();
    vexo_fs_init();
    lua_State *S = lua_newstate(CountingAlloc, nullptr);
    vexo_open_stdlibs(S);
    Measure(S, "modsrc", "source", image_src.size());
    Measure(S, "modbc", "byte code", image_bc.size());
    Measure(S, "modbd", "board-layout byte code", image_bd.size());
    lua_close(S);
    fflush(stdout);
    _exit(0);
}

} // namespace

int main() {
    image_src = ModuleSource();
    image_bc = Compile(image_src, "=modbc");
    // Translated from the same byte code, so the two compiled variants differ in layout only.
    image_bd = Board(image_bc);
    std::string error;
    // Measure requires these modules by the same names without their extensions.
    if (!vx::scriptimage::build(
            {{"modsrc.lua", image_src}, {"modbc.luac", image_bc}, {"modbd.luac", image_bd}}, &image,
            &error)) {
        fprintf(stderr, "image: %s\n", error.c_str());
        return 1;
    }
    return bench_run_script_task(ScriptTask);
}
