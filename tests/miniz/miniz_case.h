// The miniz library in a plain interpreter, with direct calls for binary
// data and zlib's own one-shot inflate as the reference.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <zlib.h>

#include "script_case.h"
#include "vexo_miniz.h"

// Calls the miniz functions from C++ with binary strings and supplies zlib results to compare them
// with. Both compress and uncompress go through call, which turns one string result into a value
// and no result into an empty optional, and reports a raised error or another result as a test
// failure. zlib_inflate answers in the same form, so the two optionals can be compared directly.
// The sample makers repeat their data for the same seed. Simulated allocation failure is switched
// off around a test, and heap blocks are counted at its end.
class MinizCase : public ScriptCase {
  protected:
    MinizCase() : ScriptCase("miniz", luaopen_miniz) {}
    void SetUp() override {
        ScriptCase::SetUp();
        fakes::fail_alloc(false);
    }
    void TearDown() override {
        ScriptCase::TearDown();
        fakes::fail_alloc(false);
        // The count comes after the base teardown, so blocks released there are not taken for
        // leaks.
        EXPECT_EQ(fakes::live_blocks(), 0u) << "heap blocks leaked";
    }

    // miniz.<fn>(data, flags): the string result, or nothing. Flags < 0: none given.
    std::optional<std::string> call(const char *fn, const std::string &data, long flags = -1) {
        lua_getglobal(L, "miniz");
        lua_getfield(L, -1, fn);
        // Dropping the table leaves the function right below its arguments, as lua_pcall requires.
        lua_remove(L, -2);
        lua_pushlstring(L, data.data(), data.size());
        int nargs = 1;
        if (flags >= 0) {
            lua_pushinteger(L, flags);
            nargs = 2;
        }
        // This is the height before the function was pushed: with two arguments the top is base +
        // 3. Both exits return to it, so repeated calls do not grow the stack.
        int base = lua_gettop(L) - nargs - 1;
        if (lua_pcall(L, nargs, LUA_MULTRET, 0) != LUA_OK) {
            ADD_FAILURE() << fn << " raised: " << lua_tostring(L, -1);
            lua_settop(L, base);
            return std::nullopt;
        }
        int results = lua_gettop(L) - base;
        std::optional<std::string> out;
        // lua_type is used because lua_isstring would accept a number as well.
        if (results == 1 && lua_type(L, -1) == LUA_TSTRING) {
            size_t n;
            const char *s = lua_tolstring(L, -1, &n);
            // The explicit length keeps embedded zeros, and the copy is made before lua_settop
            // drops the Lua string.
            out = std::string(s, n);
        } else if (results != 0) {
            ADD_FAILURE() << fn << " gave " << results << " results, the first a "
                          << luaL_typename(L, base + 1);
        }
        lua_settop(L, base);
        return out;
    }
    std::optional<std::string> compress(const std::string &data, long flags = -1) {
        return call("compress", data, flags);
    }
    std::optional<std::string> uncompress(const std::string &data, long flags = -1) {
        return call("uncompress", data, flags);
    }
};

// zlib's inflate in one call with the same output cap: the reference result.
inline std::optional<std::string> zlib_inflate(const std::string &in, bool header,
                                               size_t cap = VEXO_MINIZ_MAX_OUTPUT) {
    z_stream zs{};
    // A negative window size tells zlib to expect raw deflate data with no header or trailer.
    if (inflateInit2(&zs, header ? 15 : -15) != Z_OK) return std::nullopt;
    std::string out(cap, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(cap);
    // With Z_FINISH a single call reaches Z_STREAM_END only if the whole stream is present, valid
    // and fits in cap. Cut input or a full buffer ends otherwise, and the partial output is
    // dropped below.
    int ret = inflate(&zs, Z_FINISH);
    out.resize(cap - zs.avail_out);
    inflateEnd(&zs);
    if (ret != Z_STREAM_END) return std::nullopt;
    return out;
}

// zlib's deflate with any parameters.
inline std::string zlib_deflate(const std::string &in, int level, int wbits, int mem_level = 8,
                                int strategy = Z_DEFAULT_STRATEGY) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, wbits, mem_level, strategy) != Z_OK) return "";
    // deflateBound needs the initialised stream, as its answer depends on the parameters. Its size
    // is enough for the single Z_FINISH call to complete.
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// Text with repeats at many distances, so every matching path has work.
inline std::string sample_text(size_t n, unsigned seed = 1) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the last word, whose zero byte would end an ordinary C
    // string after \xff.
    static const std::string_view words[] = {"sensor "sv,      "uart "sv,     "flash "sv,      "0x1F "sv,
                                             "timer\n"sv,      "gpio.set("sv, "12345 "sv,      "vexora "sv,
                                             "aaaaaaaaaaaa"sv, "{\"k\":"sv,   "\xff\x00\x01"sv};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += words[rng() % (sizeof words / sizeof *words)];
    // The last word may overshoot, so the text is cut to exactly n bytes.
    s.resize(n);
    return s;
}

// Random bytes leave deflate almost nothing to match, which exercises data that does not shrink.
inline std::string sample_noise(size_t n, unsigned seed = 2) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}
