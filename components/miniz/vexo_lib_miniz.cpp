// The miniz library: one-call deflate and inflate of small data over zlib.
// The compressor's flags (a match-probe count in the low 12 bits and parsing
// and block choices above it) are turned into zlib's level, strategy and
// tuning. Inflate writes into one fixed buffer and fails once that is full,
// so no input can make it take more than that buffer and zlib's state.
#include <stdint.h>

#define ZLIB_CONST
#include <zlib.h>

#include "rotable2.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_miniz.h"

#define VEXO_LOG_TAG "miniz"

namespace {

// Compression flags.
constexpr uint32_t MAX_PROBES_MASK = 0xFFF;
constexpr uint32_t WRITE_ZLIB_HEADER = 0x1000;
constexpr uint32_t COMPUTE_ADLER32 = 0x2000;
constexpr uint32_t GREEDY_PARSING_FLAG = 0x4000;
constexpr uint32_t NONDETERMINISTIC_PARSING_FLAG = 0x8000;
constexpr uint32_t RLE_MATCHES = 0x10000;
constexpr uint32_t FILTER_MATCHES = 0x20000;
constexpr uint32_t FORCE_ALL_STATIC_BLOCKS = 0x40000;
constexpr uint32_t FORCE_ALL_RAW_BLOCKS = 0x80000;

// Decompression flags.
constexpr uint32_t PARSE_ZLIB_HEADER = 1;
constexpr uint32_t HAS_MORE_INPUT = 2;
constexpr uint32_t USING_NON_WRAPPING_OUTPUT_BUF = 4;

// A 32 KiB window covers the largest input; memory level 6 keeps the
// compressor near 166 KB of heap instead of zlib's default 268 KB.
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 6;

// zlib's states live on the board heap; `asked` totals what was requested,
// for the out-of-memory line.
struct HeapUse {
    size_t asked = 0;
};

voidpf heap_alloc(voidpf opaque, uInt items, uInt size) {
    size_t n = static_cast<size_t>(items) * size;
    if (size && n / size != items) return Z_NULL;
    static_cast<HeapUse *>(opaque)->asked += n;
    return vexo_heap_opt_malloc(VEXO_HEAP_AUTO, n);
}

void heap_free(voidpf, voidpf ptr) {
    vexo_heap_opt_free(VEXO_HEAP_AUTO, ptr);
}

void init_stream(z_stream *zs, HeapUse *use) {
    *zs = z_stream{};
    zs->zalloc = heap_alloc;
    zs->zfree = heap_free;
    zs->opaque = use;
}

int new_box(lua_State *L) {
    lua_newuserdata(L, static_cast<size_t>(lua_tointeger(L, 1)));
    return 1;
}

// Pushes an n-byte output buffer owned by the interpreter, so an error raised
// later cannot leak it; null (nothing pushed) when the script pool is full.
unsigned char *push_box(lua_State *L, size_t n) {
    lua_pushcfunction(L, new_box);
    lua_pushinteger(L, static_cast<lua_Integer>(n));
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        lua_pop(L, 1);
        VLOGE("out of memory when malloc dst buff");
        return nullptr;
    }
    return static_cast<unsigned char *>(lua_touserdata(L, -1));
}

// The data argument, or null when it is above the input limit.
const char *check_data(lua_State *L, size_t *len) {
    const char *data = luaL_checklstring(L, 1, len);
    if (*len > VEXO_MINIZ_MAX_INPUT) {
        VLOGE("only 32k data is allow");
        return nullptr;
    }
    return data;
}

struct Deflate {
    int level;
    int strategy;
    bool tune;
    int good, lazy, nice, chain;
};

// The probe count bounds zlib's hash-chain walk; greedy parsing is zlib's
// fast path, lazy its slow one. Raw blocks override every other choice.
// Adler-32 is always written with the zlib header and has nowhere to go
// without it; zlib's parsing is deterministic whatever the flags allow.
Deflate deflate_of(uint32_t flags) {
    if (flags & FORCE_ALL_RAW_BLOCKS) return {0, Z_DEFAULT_STRATEGY, false, 0, 0, 0, 0};
    int strategy = Z_DEFAULT_STRATEGY;
    if (flags & FORCE_ALL_STATIC_BLOCKS)
        strategy = Z_FIXED;
    else if (flags & RLE_MATCHES)
        strategy = Z_RLE;
    else if (flags & FILTER_MATCHES)
        strategy = Z_FILTERED;
    // A chain of 0 would mean no limit to zlib.
    int chain = static_cast<int>(flags & MAX_PROBES_MASK);
    if (chain < 1) chain = 1;
    if (flags & GREEDY_PARSING_FLAG) return {1, strategy, true, 4, 6, 32, chain};
    if (chain >= 1024) return {9, strategy, true, 32, 258, 258, chain};
    if (chain >= 256) return {8, strategy, true, 32, 128, 258, chain};
    return {6, strategy, true, 8, 16, 128, chain};
}

// miniz.compress(data, [flags]) -> compressed bytes, or nothing
int l_miniz_compress(lua_State *L) {
    size_t len;
    const char *data = check_data(L, &len);
    uint32_t flags = static_cast<uint32_t>(luaL_optinteger(L, 2, WRITE_ZLIB_HEADER));
    if (!data) return 0;
    // Room for the worst case of stored and of fixed-code blocks.
    size_t cap = deflateBound(Z_NULL, static_cast<uLong>(len));
    unsigned char *out = push_box(L, cap);
    if (!out) return 0;
    Deflate d = deflate_of(flags);
    HeapUse use;
    z_stream zs;
    init_stream(&zs, &use);
    int wbits = (flags & WRITE_ZLIB_HEADER) ? kWindowBits : -kWindowBits;
    int ret = deflateInit2(&zs, d.level, Z_DEFLATED, wbits, kMemLevel, d.strategy);
    if (ret == Z_MEM_ERROR) {
        VLOGE("out of memory when malloc tdefl_compressor size 0x%04X", static_cast<unsigned>(use.asked));
        return 0;
    }
    if (ret != Z_OK) {
        VLOGW("compress fail ret=%d", ret);
        return 0;
    }
    if (d.tune) deflateTune(&zs, d.good, d.lazy, d.nice, d.chain);
    zs.next_in = reinterpret_cast<const Bytef *>(data);
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(cap);
    ret = deflate(&zs, Z_FINISH);
    size_t produced = cap - zs.avail_out;
    deflateEnd(&zs);
    if (ret != Z_STREAM_END) {
        VLOGW("compress fail ret=%d", ret);
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(out), produced);
    return 1;
}

// miniz.uncompress(data, [flags]) -> decompressed bytes, or nothing
int l_miniz_uncompress(lua_State *L) {
    size_t len;
    const char *data = check_data(L, &len);
    uint32_t flags = static_cast<uint32_t>(luaL_optinteger(L, 2, PARSE_ZLIB_HEADER));
    if (!data) return 0;
    // One call over all the input into one buffer: a stream that ends early
    // or needs more room fails.
    flags = (flags & ~HAS_MORE_INPUT) | USING_NON_WRAPPING_OUTPUT_BUF;
    unsigned char *out = push_box(L, VEXO_MINIZ_MAX_OUTPUT);
    if (!out) return 0;
    HeapUse use;
    z_stream zs;
    init_stream(&zs, &use);
    int ret = inflateInit2(&zs, (flags & PARSE_ZLIB_HEADER) ? kWindowBits : -kWindowBits);
    if (ret != Z_OK) {
        VLOGE("out of memory when malloc tinfl_decompressor");
        return 0;
    }
    zs.next_in = reinterpret_cast<const Bytef *>(data);
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = out;
    zs.avail_out = VEXO_MINIZ_MAX_OUTPUT;
    ret = inflate(&zs, Z_FINISH);
    size_t produced = VEXO_MINIZ_MAX_OUTPUT - zs.avail_out;
    inflateEnd(&zs);
    if (ret != Z_STREAM_END) {
        VLOGW("decompress fail");
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(out), produced);
    return 1;
}

const rotable_Reg_t reg_miniz[] = {
    {"compress", ROREG_FUNC(l_miniz_compress)},
    {"uncompress", ROREG_FUNC(l_miniz_uncompress)},
    {"WRITE_ZLIB_HEADER", ROREG_INT(WRITE_ZLIB_HEADER)},
    {"COMPUTE_ADLER32", ROREG_INT(COMPUTE_ADLER32)},
    {"GREEDY_PARSING_FLAG", ROREG_INT(GREEDY_PARSING_FLAG)},
    {"NONDETERMINISTIC_PARSING_FLAG", ROREG_INT(NONDETERMINISTIC_PARSING_FLAG)},
    {"RLE_MATCHES", ROREG_INT(RLE_MATCHES)},
    {"FILTER_MATCHES", ROREG_INT(FILTER_MATCHES)},
    {"FORCE_ALL_STATIC_BLOCKS", ROREG_INT(FORCE_ALL_STATIC_BLOCKS)},
    {"FORCE_ALL_RAW_BLOCKS", ROREG_INT(FORCE_ALL_RAW_BLOCKS)},
    {"PARSE_ZLIB_HEADER", ROREG_INT(PARSE_ZLIB_HEADER)},
    {"HAS_MORE_INPUT", ROREG_INT(HAS_MORE_INPUT)},
    {"USING_NON_WRAPPING_OUTPUT_BUF", ROREG_INT(USING_NON_WRAPPING_OUTPUT_BUF)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_miniz(lua_State *L) {
    vexo_newlib2(L, reg_miniz);
    return 1;
}
