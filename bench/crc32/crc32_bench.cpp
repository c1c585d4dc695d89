// CRC-32 of one 1 MiB buffer three ways: crypto.crc32 called from a script,
// calcCRC32 (the C helper behind it) and zlib's crc32. Best of several
// alternating rounds, host time, one line per figure.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

#include <zlib.h>

#include "lua.hpp"
#include "vexo_crc.h"

extern "C" int luaopen_crypto(lua_State *L);

namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr int kCalls = 32; // per round
constexpr int kRounds = 5;

// Runs crc kCalls times and returns decimal megabytes per second: 32 calls hash 33,554,432 bytes,
// so a round of 0.1 s gives 335.5.
template <typename F> double mb_per_s(F crc) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; i++)
        crc();
    std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
    return kCalls * static_cast<double>(kBuffer) / s.count() / 1e6;
}

} // namespace

int main() {
    std::vector<unsigned char> data(kBuffer);
    // A fixed seed gives the same bytes on every run. It must not be zero, because xorshift would
    // then yield only zeros.
    uint32_t x = 0x2545F491;
    for (unsigned char &b : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    // Sets the global the chunk looks up; the call also leaves the module on the stack, hence the
    // pop.
    luaL_requiref(L, "crypto", luaopen_crypto, 1);
    lua_pop(L, 1);
    // Lua makes its own copy of the bytes here, outside the timed rounds.
    lua_pushlstring(L, reinterpret_cast<const char *>(data.data()), data.size());
    lua_setglobal(L, "buf");
    // Compiled once and kept in the registry, so the timed calls don't include parsing.
    if (luaL_loadstring(L, "return crypto.crc32(buf)") != LUA_OK) return 1;
    int chunk = luaL_ref(L, LUA_REGISTRYINDEX);

    volatile uint32_t sink = 0; // keeps the results from being optimised away
    auto script = [&] {
        lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
        lua_call(L, 0, 1);
        sink = static_cast<uint32_t>(lua_tointeger(L, -1));
        // Popping the result keeps the stack level over repeated calls.
        lua_pop(L, 1);
    };
    auto helper = [&] { sink = calcCRC32(data.data(), data.size()); };
    auto zlib = [&] { sink = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))); };

    // All three must agree before anything is timed; sink still holds zlib's value at the
    // comparison.
    script();
    uint32_t from_script = sink;
    helper();
    uint32_t from_helper = sink;
    zlib();
    if (from_script != sink || from_helper != sink) {
        fprintf(stderr, "crc32 differ: script %08X, helper %08X, zlib %08X\n", from_script, from_helper,
                static_cast<uint32_t>(sink));
        return 1;
    }
    double s = 0, h = 0, z = 0;
    // Taking turns spreads a slow spell of the host over all three, and the fastest round is the
    // least disturbed one.
    for (int r = 0; r < kRounds; r++) {
        double v = mb_per_s(script);
        if (v > s) s = v;
        v = mb_per_s(helper);
        if (v > h) h = v;
        v = mb_per_s(zlib);
        if (v > z) z = v;
    }
    lua_close(L);
    printf("crc32 1 MiB crypto.crc32: %.1f MB/s\n", s);
    printf("crc32 1 MiB calcCRC32: %.1f MB/s\n", h);
    printf("crc32 1 MiB zlib crc32: %.1f MB/s\n", z);
    // Above 1 means zlib is faster: 2.00 is twice the bytes per second.
    printf("crc32 zlib / crypto.crc32: %.2f\n", z / s);
    printf("crc32 zlib / calcCRC32: %.2f\n", z / h);
    return 0;
}
