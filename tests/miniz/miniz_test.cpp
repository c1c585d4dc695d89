// The miniz library through scripts and direct calls: round trips over the
// flags, the streams checked by zlib and python3's zlib and theirs inflated by
// ours, the 32 KiB input and 31,948-byte output limits, broken streams and
// exhausted memory, each ending with nothing and the log line.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "miniz_case.h"

namespace {

// Checks miniz.compress and miniz.uncompress by round trips and against zlib, with limits, damaged
// streams and failing allocators as the counterpart. Most tests use the helpers of the fixture,
// while those on script behaviour run Lua source in the same interpreter. A failed call has to
// return no result and add a line to the shared fake log. Tests compare that log as a whole, so
// one that checks it in stages clears it between them.
class MinizTest : public MinizCase {};

// Compression flag bits, whose values ConstantsAndArguments checks against the names the library
// exports. The bits below kHeader carry the probe count, so kHeader | 128 asks for a zlib header
// and 128 probes.
constexpr long kHeader = 0x1000;
constexpr long kGreedy = 0x4000;
constexpr long kRle = 0x10000;
constexpr long kFilter = 0x20000;
constexpr long kStatic = 0x40000;
constexpr long kRaw = 0x80000;

// Compression flag sets, with the uncompress flags that read their output back.
struct FlagCase {
    const char *what;
    long flags; // -1: the default
    long back;  // -1: the default
};
// `back` must be 0 exactly when the flags leave out the header; the default writes one. The tests
// also use `back != 0` to choose the framing for zlib and python, so a wrong value here breaks
// those checks too.
const FlagCase kFlagCases[] = {
    {"defaults", -1, -1},
    {"header, 1 probe", kHeader | 1, 1},
    {"header, 128 probes", kHeader | 128, 1},
    {"header, 4095 probes", kHeader | 0xFFF, 1},
    {"raw deflate", 0, 0},
    {"raw deflate, 300 probes", 300, 0},
    {"greedy", kHeader | kGreedy | 16, 1},
    {"rle matches", kHeader | kRle, 1},
    {"filtered matches", kHeader | kFilter | 64, 1},
    {"static blocks", kHeader | kStatic | 32, 1},
    {"raw blocks", kHeader | kRaw, 1},
    {"raw blocks without header", kRaw, 0},
    {"adler32 asked without header", 0x2000 | 16, 0},
    {"nondeterministic parsing allowed", kHeader | 0x8000 | 16, 1},
    {"every flag", 0xFFFFF, 1},
    {"unknown high bits ignored", 0x7FF00000L | kHeader, 1},
};

TEST_F(MinizTest, RoundTripsUnderEveryFlagSet) {
    // Inputs stop at the output limit, because a longer one could be compressed but not read back.
    // Noise of that size grows a little when packed and must still fit the input limit.
    const std::string inputs[] = {"", "a", sample_text(20000), sample_noise(VEXO_MINIZ_MAX_OUTPUT),
                                  std::string(VEXO_MINIZ_MAX_OUTPUT, 'z')};
    for (const FlagCase &c : kFlagCases) {
        for (const std::string &in : inputs) {
            std::optional<std::string> packed = compress(in, c.flags);
            ASSERT_TRUE(packed) << c.what << ", " << in.size() << " bytes";
            EXPECT_EQ(uncompress(*packed, c.back), in) << c.what << ", " << in.size() << " bytes";
            // zlib reads the same stream.
            EXPECT_EQ(zlib_inflate(*packed, c.back != 0), in) << c.what << ", " << in.size() << " bytes";
        }
    }
    // Success must leave the log empty.
    EXPECT_EQ(fakes::log_lines(), "");
}

// Block types of a deflate stream: 0 stored, 1 fixed codes, 2 dynamic codes.
int first_block_type(const std::string &deflate) {
    // Bit 0 marks the last block and the next two bits hold the type: 0x05 is a last block of type
    // 2.
    return (static_cast<uint8_t>(deflate[0]) >> 1) & 3;
}

// True when the raw deflate stream is stored blocks only, ending at `end`.
bool all_stored(const std::string &d, size_t end) {
    size_t pos = 0;
    for (;;) {
        // A stored block that starts on a byte boundary has a five-byte head: one byte of flags
        // and two lengths of two bytes. The check keeps the reads below within the stream.
        if (pos + 5 > end) return false;
        uint8_t head = static_cast<uint8_t>(d[pos]);
        if ((head >> 1) & 3) return false;
        unsigned len = static_cast<uint8_t>(d[pos + 1]) | static_cast<uint8_t>(d[pos + 2]) << 8;
        unsigned nlen = static_cast<uint8_t>(d[pos + 3]) | static_cast<uint8_t>(d[pos + 4]) << 8;
        // The second length is the complement of the first, low byte first: 01 00 FE FF gives 1
        // and 0xFFFE, whose XOR is 0xFFFF.
        if ((len ^ nlen) != 0xFFFF) return false;
        // Stored data ends on a byte boundary, so the next head starts right behind it.
        pos += 5 + len;
        // The last block has to end exactly at `end`; stopping earlier would mean extra bytes.
        if (head & 1) return pos == end;
    }
}

// Looks at the compressed bytes themselves, since a round trip would pass even if a flag had no
// effect.
TEST_F(MinizTest, FlagsShapeTheStream) {
    const std::string text = sample_text(20000);
    std::string def = *compress(text);
    // A zlib header for the default: deflate, 32 KiB window, header check.
    ASSERT_GE(def.size(), 6u);
    uint8_t cmf = static_cast<uint8_t>(def[0]), flg = static_cast<uint8_t>(def[1]);
    EXPECT_EQ(cmf, 0x78);
    // The two header bytes read as a big-endian number must divide by 31: 0x78 0x9C is 30,876, or
    // 31 times 996.
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    EXPECT_EQ(flg & 0x20, 0) << "no preset dictionary";
    EXPECT_LT(def.size(), text.size() / 3);
    EXPECT_EQ(first_block_type(def.substr(2)), 2);
    // The trailer is the Adler-32 of the data, high byte first.
    uLong adler = adler32(1, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size()));
    std::string tail = def.substr(def.size() - 4);
    uint32_t stored_adler = 0;
    // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the bits
    // already gathered.
    for (char c : tail)
        stored_adler = stored_adler << 8 | static_cast<uint8_t>(c);
    EXPECT_EQ(stored_adler, static_cast<uint32_t>(adler));

    std::string raw = *compress(text, 0);
    // Six bytes come off the length: two of header and four of trailer.
    EXPECT_EQ(raw, def.substr(2, def.size() - 6)) << "the same deflate data without header and trailer";

    std::string stored = *compress(text, kHeader | kRaw);
    // The end is counted from behind the header, so the two header bytes and the four trailer
    // bytes are both taken off the full size.
    EXPECT_TRUE(all_stored(stored.substr(2), stored.size() - 6));
    EXPECT_GT(stored.size(), text.size());
    std::string stored_raw = *compress(text, kRaw);
    EXPECT_TRUE(all_stored(stored_raw, stored_raw.size()));

    // These calls leave out the header, so the first byte already holds the block type.
    EXPECT_EQ(first_block_type(*compress(text, kStatic)), 1);
    EXPECT_EQ(first_block_type(*compress(text, kStatic | kRaw)), 0) << "raw blocks win";

    // Runs only: a period of three finds no match at distance one.
    std::string abc;
    for (int i = 0; i < 10000; i++)
        abc += "abc";
    EXPECT_LT(compress(abc)->size(), 200u);
    // With no matches the 30,000 bytes are coded as literals. Three equally common ones take 1, 2
    // and 2 bits, 5/3 on average, which makes about 6,250 bytes, well above the bound.
    EXPECT_GT(compress(abc, kHeader | kRle)->size(), 4000u);
    EXPECT_LT(compress(std::string(30000, 'r'), kHeader | kRle)->size(), 200u);

    // More probes find more; greedy parsing takes another path.
    EXPECT_LT(compress(text, kHeader | 0xFFF)->size(), compress(text, kHeader | 1)->size());
    EXPECT_NE(*compress(text, kHeader | kGreedy | 16), *compress(text, kHeader | 16));
}

// Covers stream shapes our compressor may not produce, such as small windows and zlib's other
// strategies.
TEST_F(MinizTest, InflatesStreamsZlibMade) {
    const std::string inputs[] = {"", sample_text(31000, 7), sample_noise(5000, 8),
                                  std::string(VEXO_MINIZ_MAX_OUTPUT, '\0')};
    struct Z {
        const char *what;
        int level, wbits, mem_level, strategy;
    };
    const Z kinds[] = {
        {"stored", 0, 15, 8, Z_DEFAULT_STRATEGY},       {"level 1", 1, 15, 8, Z_DEFAULT_STRATEGY},
        {"level 9", 9, 15, 9, Z_DEFAULT_STRATEGY},      {"512-byte window", 6, 9, 1, Z_DEFAULT_STRATEGY},
        {"huffman only", 6, 15, 8, Z_HUFFMAN_ONLY},     {"fixed codes", 6, 15, 8, Z_FIXED},
        {"raw level 6", 6, -15, 8, Z_DEFAULT_STRATEGY}, {"raw 1 KiB window", 9, -10, 8, Z_RLE},
    };
    for (const Z &k : kinds) {
        for (const std::string &in : inputs) {
            std::string z = zlib_deflate(in, k.level, k.wbits, k.mem_level, k.strategy);
            // The sign of wbits decides the framing, as a negative value makes zlib write a raw
            // stream.
            EXPECT_EQ(uncompress(z, k.wbits > 0 ? 1 : 0), in) << k.what << ", " << in.size() << " bytes";
        }
    }
}

// Runs python3 with a script in `dir`; its standard output, or nullopt when
// python3 is not on PATH.
std::optional<std::string> python(const std::string &dir, const char *script) {
    if (system("command -v python3 >/dev/null 2>&1") != 0) return std::nullopt;
    // The temporary stream closes at the end of the statement, so the script is on disk before
    // python3 starts.
    std::ofstream(dir + "/t.py") << script;
    std::string cmd = "cd '" + dir + "' && python3 t.py";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    size_t n;
    // Output is read to its end before pclose, which otherwise could leave the child writing to a
    // closed pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A script that exits with an error fails the test here, with its output as the message, but
    // the output is still returned.
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Ours inflated by python's zlib (zlib and raw) and python's deflate at
// several levels and window sizes inflated by ours.
TEST_F(MinizTest, AgreesWithPythonZlib) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/miniz_py_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    const std::string text = sample_text(30000, 3);
    std::ofstream(dir + "/plain.bin", std::ios::binary) << text;
    int n = 0;
    // The file name carries the case index and the framing: the fifth case, raw deflate, becomes
    // ours4_0.z. The script picks its window size from that suffix.
    for (const FlagCase &c : kFlagCases)
        std::ofstream(dir + "/ours" + std::to_string(n++) + "_" + std::to_string(c.back != 0) + ".z",
                      std::ios::binary)
            << *compress(text, c.flags);
    // The script prints a line with True or False for our streams and writes six streams of its
    // own. Formatting `wbits > 0` with %d gives 1 or 0, which matches the names built in C++
    // below.
    const char *script = R"(import glob, zlib
plain = open('plain.bin', 'rb').read()
for name in sorted(glob.glob('ours*.z')):
    wbits = 15 if name.endswith('_1.z') else -15
    print(name, zlib.decompress(open(name, 'rb').read(), wbits) == plain)
for i, (level, wbits) in enumerate([(0, 15), (1, 15), (9, 15), (6, 9), (9, -15), (6, -9)]):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits)
    open('py%d_%d.z' % (i, wbits > 0), 'wb').write(c.compress(plain) + c.flush())
)";
    std::optional<std::string> out = python(dir, script);
    if (!out) {
        // GTEST_SKIP returns from the test, so the directory has to be removed first.
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "python3 is not on PATH";
    }
    std::string expect;
    for (int i = 0; i < n; i++)
        expect += "ours" + std::to_string(i) + "_" + std::to_string(kFlagCases[i].back != 0) + ".z True\n";
    // Sorted as text: ours10 comes before ours2.
    std::vector<std::string> lines;
    std::istringstream got(*out);
    for (std::string line; std::getline(got, line);)
        lines.push_back(line);
    // Both lists are sorted the same way before comparison, so the order in which the script lists
    // files does not matter.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want;
    std::istringstream exp(expect);
    for (std::string line; std::getline(exp, line);)
        want.push_back(line);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
    for (int i = 0; i < 6; i++) {
        // The first four entries of the script's list have positive window sizes and the last two
        // negative ones. Changing that list means changing this bound and the loop count.
        bool header = i < 4;
        std::string z = slurp(dir + "/py" + std::to_string(i) + "_" + std::to_string(header) + ".z");
        EXPECT_EQ(uncompress(z, header ? 1 : 0), text) << "python stream " << i;
    }
    std::filesystem::remove_all(dir);
}

TEST_F(MinizTest, InputAndOutputLimits) {
    // This is the largest input compress takes, but it is longer than the output limit, so its
    // compressed form is refused by uncompress further down.
    const std::string most(VEXO_MINIZ_MAX_INPUT, 'x');
    EXPECT_TRUE(compress(most)) << "32,768 bytes are allowed";
    EXPECT_EQ(fakes::log_lines(), "");
    EXPECT_FALSE(compress(most + "x"));
    EXPECT_EQ(fakes::log_lines(), "4/miniz only 32k data is allow\n");
    fakes::log_lines().clear();

    // Stored blocks make an input above 32 KiB out of 31,948 bytes.
    std::string big = zlib_deflate(std::string(VEXO_MINIZ_MAX_INPUT - 10, 'q'), 0, 15);
    ASSERT_GT(big.size(), static_cast<size_t>(VEXO_MINIZ_MAX_INPUT));
    EXPECT_FALSE(uncompress(big));
    EXPECT_EQ(fakes::log_lines(), "4/miniz only 32k data is allow\n");
    fakes::log_lines().clear();

    const std::string full(VEXO_MINIZ_MAX_OUTPUT, 'y');
    EXPECT_EQ(uncompress(*compress(full)), full) << "31,948 bytes fit";
    EXPECT_FALSE(uncompress(*compress(full + "y")));
    EXPECT_FALSE(uncompress(*compress(most)));
    // Two lines for three calls: the one that fits exactly logs nothing.
    EXPECT_EQ(fakes::log_lines(), "3/miniz decompress fail\n3/miniz decompress fail\n");
}

// Some kilobytes that inflate to many megabytes stop at the output buffer.
TEST_F(MinizTest, DecompressionBombFailsWithinTheBuffer) {
    // Deflate shrinks zeros by a little over a thousand to one, so 16 MiB become about 16 KiB.
    // That passes the input limit and leaves the output limit to stop it.
    std::string bomb = zlib_deflate(std::string(16 << 20, '\0'), 9, 15);
    ASSERT_LT(bomb.size(), static_cast<size_t>(VEXO_MINIZ_MAX_INPUT));
    EXPECT_FALSE(uncompress(bomb));
    std::string raw_bomb = zlib_deflate(std::string(8 << 20, 'A'), 9, -15);
    EXPECT_FALSE(uncompress(raw_bomb, 0));
    EXPECT_EQ(fakes::log_lines(), "3/miniz decompress fail\n3/miniz decompress fail\n");
    // The script pool holds no more than the output buffer's worth afterwards.
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), 64);
}

TEST_F(MinizTest, BrokenStreamsFailCleanly) {
    const std::string text = sample_text(3000, 5);
    const std::string z = *compress(text);
    const std::string raw = *compress(text, 0);
    // Every truncation, with and without the more-input flag (which is ignored).
    for (size_t n = 0; n < z.size(); n++) {
        EXPECT_FALSE(uncompress(z.substr(0, n))) << "zlib stream cut to " << n;
        EXPECT_FALSE(uncompress(z.substr(0, n), 1 | 2 | 4)) << "zlib stream cut to " << n;
    }
    for (size_t n = 0; n < raw.size(); n++)
        EXPECT_FALSE(uncompress(raw.substr(0, n), 0 | 2)) << "raw stream cut to " << n;

    struct Broken {
        const char *what;
        std::string data;
        long flags;
    };
    // Takes the string by value, so z itself stays intact for the cases that follow.
    auto flip = [](std::string s, size_t at, uint8_t bits) {
        s[at] = static_cast<char>(s[at] ^ bits);
        return s;
    };
    // The hand-made streams each aim at one check. 0x78 0xBB is 30,907, or 31 times 997, so the
    // header check passes and the dictionary bit 0x20 is what remains to refuse. 0x07 is a last
    // block of type 3. The stored length 1 needs the complement 0xFFFE but has 0xFFFF. 03 02 00 00
    // opens a fixed-code block with a match of length 3 at distance 1, before a single byte has
    // been written.
    const Broken cases[] = {
        {"adler32 wrong", flip(z, z.size() - 1, 0x01), 1},
        {"header check wrong", flip(z, 1, 0x01), 1},
        {"not deflate", flip(z, 0, 0x01), 1},
        {"preset dictionary", std::string("\x78\xBB\x00\x00\x00\x01\x03\x00", 8), 1},
        {"reserved block type", std::string("\x07\x00", 2), 0},
        {"stored length check wrong", std::string("\x01\x01\x00\xFF\xFF\x41", 6), 0},
        {"distance before the start", std::string("\x03\x02\x00\x00", 4), 0},
        {"raw stream read as zlib", raw, 1},
        {"empty, zlib", "", 1},
        {"empty, raw", "", 0},
    };
    for (const Broken &b : cases)
        EXPECT_FALSE(uncompress(b.data, b.flags)) << b.what;

    // Bytes after the end of the stream are left alone.
    EXPECT_EQ(uncompress(z + "trailing"), text);
    EXPECT_EQ(uncompress(raw + "\x00\xFF", 0), text);
}

TEST_F(MinizTest, ExhaustedHeapEndsWithNothing) {
    fakes::fail_alloc(true);
    EXPECT_FALSE(compress("abc"));
    // This is a complete zlib stream of empty data: header, an empty fixed-code block and the
    // Adler-32 value 1. It would inflate normally, so the failure comes from the allocation.
    EXPECT_FALSE(uncompress(std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)));
    fakes::fail_alloc(false);
    const std::string &log = fakes::log_lines();
    // rfind with position 0 tests for a prefix, which leaves the size printed after 0x open.
    EXPECT_EQ(log.rfind("4/miniz out of memory when malloc tdefl_compressor size 0x", 0), 0u) << log;
    EXPECT_NE(log.find("\n4/miniz out of memory when malloc tinfl_decompressor\n"), std::string::npos) << log;
    // Everything works again afterwards.
    EXPECT_EQ(uncompress(*compress("abc")), "abc");
}

// An allocator that refuses big blocks while `refuse` is set.
struct PoolLimit {
    bool refuse = false;
};
// Follows Lua's allocator contract: a new size of 0 frees the block and returns null, and other
// sizes allocate or resize.
void *limited_alloc(void *ud, void *ptr, size_t, size_t nsize) {
    if (nsize == 0) {
        free(ptr);
        return nullptr;
    }
    // Returning null leaves the old block untouched, as Lua expects of a failed resize. Requests
    // up to 16 KiB still succeed, so scripts keep running while the larger output buffer is
    // refused.
    if (static_cast<PoolLimit *>(ud)->refuse && nsize > 16 * 1024) return nullptr;
    return realloc(ptr, nsize);
}

TEST_F(MinizTest, ExhaustedScriptPoolEndsWithNothing) {
    PoolLimit limit;
    // The fixture's state is closed before L is replaced, as nothing else would refer to it
    // afterwards.
    lua_close(L);
    L = lua_newstate(limited_alloc, &limit);
    luaL_openlibs(L);
    // The last argument makes the module a global too; the copy left on the stack is popped next.
    luaL_requiref(L, "miniz", luaopen_miniz, 1);
    lua_pop(L, 1);
    // The input is 30,000 bytes, within both limits, so the later failures are due to memory
    // alone. `big` and `z` are globals because later scripts use them, and they are made before
    // big blocks are refused.
    ASSERT_EQ(run("big = ('vexora'):rep(5000) z = miniz.compress(big) return tostring(#z < 200)"), "true");
    limit.refuse = true;
    // select('#') tells no result from nil: nil would count as 1.
    EXPECT_EQ(run("return select('#', miniz.compress(big))"), "0");
    EXPECT_EQ(run("return select('#', miniz.uncompress(z))"), "0");
    limit.refuse = false;
    EXPECT_EQ(fakes::log_lines(),
              "4/miniz out of memory when malloc dst buff\n4/miniz out of memory when malloc dst buff\n");
    EXPECT_EQ(run("return tostring(miniz.uncompress(z) == big)"), "true");
}

TEST_F(MinizTest, ConstantsAndArguments) {
    // Joining the three decompression flags 1, 2 and 4 gives "124". In the case beyond 32 bits,
    // 0x100001000 keeps 0x1000, the header flag, and 0x100000001 keeps 1, so both sides still
    // agree on the framing.
    const Case cases[] = {
        {"compression flags",
         "return string.format('%X %X %X %X %X %X %X %X', miniz.WRITE_ZLIB_HEADER, miniz.COMPUTE_ADLER32,"
         " miniz.GREEDY_PARSING_FLAG, miniz.NONDETERMINISTIC_PARSING_FLAG, miniz.RLE_MATCHES,"
         " miniz.FILTER_MATCHES, miniz.FORCE_ALL_STATIC_BLOCKS, miniz.FORCE_ALL_RAW_BLOCKS)",
         "1000 2000 4000 8000 10000 20000 40000 80000"},
        {"decompression flags",
         "return miniz.PARSE_ZLIB_HEADER .. miniz.HAS_MORE_INPUT .. miniz.USING_NON_WRAPPING_OUTPUT_BUF",
         "124"},
        {"script round trip",
         "local s = ('vexora '):rep(100) return tostring(miniz.uncompress(miniz.compress(s)) == s)", "true"},
        {"raw with the flags by name",
         "local s = ('abc'):rep(50) return tostring(miniz.uncompress(miniz.compress(s, 128), 0) == s)",
         "true"},
        {"nothing on failure", "return tostring(select('#', miniz.uncompress('junk')))", "0"},
        {"flags beyond 32 bits keep their low bits",
         "return tostring(miniz.uncompress(miniz.compress('hi', 0x100001000), 0x100000001))", "hi"},
        {"data is required", "return select(2, pcall(miniz.compress))",
         "bad argument #1 to '?' (string expected, got no value)"},
        {"a table is not data", "return select(2, pcall(miniz.uncompress, {}))",
         "bad argument #1 to '?' (string expected, got table)"},
        {"flags are integers", "return select(2, pcall(miniz.compress, 'a', 1.5))",
         "bad argument #2 to '?' (number has no integer representation)"},
    };
    check(cases);
}

} // namespace
