// Byte code in the board's layout and the interpreter's: same results as the
// source, exact round trips, the header's checks, and damaged chunks (every
// prefix, random changes) failing with a message instead of reading outside
// their buffer (each case loads from a heap block of exactly its size).
#include <random>

#include "loader_fixture.h"

namespace loader_test {
namespace {

// Integer, float, short and long string constants, nested functions,
// upvalues and varargs; every float exact in single precision.
const std::string kProgram = "local t = {}\n"
                             "local function add(a, b) return a + b end\n"
                             "t[#t + 1] = add(40, 2)\n"
                             "t[#t + 1] = 1.5 * 3\n"
                             "t[#t + 1] = -123456\n"
                             "t[#t + 1] = 0x7FFFFFFF\n"
                             "t[#t + 1] = math.type(2^31)\n"
                             "t[#t + 1] = #'" +
                             std::string(300, 'L') +
                             "'\n"
                             "t[#t + 1] = (function(...) return select('#', ...) end)(1, nil, 3)\n"
                             "local n = 0\n"
                             "local function counter() n = n + 1 return n end\n"
                             "counter()\n"
                             "t[#t + 1] = counter()\n"
                             "t[#t + 1] = tostring(true) .. tostring(nil) .. 'short'\n"
                             "return table.concat(t, ',')\n";
const char kExpected[] = "42,4.5,-123456,2147483647,float,300,3,2,truenilshort";

// Loads len bytes from a heap block of exactly that size.
int LoadExact(lua_State *L, const std::string &chunk, size_t len, std::string *msg) {
    std::vector<char> block(chunk.begin(), chunk.begin() + static_cast<long>(len));
    int status = vexo_loadbytecode(L, block.data(), block.size(), "@/luadb/x.luac", nullptr);
    *msg = status == LUA_OK ? "" : lua_tostring(L, -1);
    lua_pop(L, 1);
    return status;
}

TEST_F(LoaderTest, BoardByteCodeGivesTheSameResults) {
    const std::string native = Compile(kProgram, false), stripped = Compile(kProgram, true);
    Image({{"src.lua", kProgram},
           {"n.luac", native},
           {"ns.luac", stripped},
           {"b.luac", ToBoard(native)},
           {"bs.luac", ToBoard(stripped)}});
    Write("/b.luac", ToBoard(native));
    Write("/bs.luac", ToBoard(stripped));
    Write("/ns.luac", stripped);
    for (const char *path : {"/luadb/src.lua", "/luadb/n.luac", "/luadb/ns.luac", "/luadb/b.luac",
                             "/luadb/bs.luac", "/b.luac", "/bs.luac", "/ns.luac"}) {
        EXPECT_EQ(RunFile(path), kExpected) << path;
    }
}

TEST_F(LoaderTest, BoardLayoutRoundTripsExactly) {
    for (bool strip : {false, true}) {
        const std::string native = Compile(kProgram, strip);
        const std::string board = ToBoard(native);
        ASSERT_FALSE(board.empty());
        EXPECT_TRUE(vexo_chunk_is_format(board.data(), board.size(), &vexo_chunk_board));
        EXPECT_FALSE(vexo_chunk_is_format(native.data(), native.size(), &vexo_chunk_board));
        EXPECT_LT(board.size(), native.size());
        EXPECT_EQ(Translate(board, vexo_chunk_board, vexo_chunk_native), native) << strip;
    }
    // The board's integers are 32 bits wide: a wider constant has no board form.
    std::string why;
    Translate(Compile("return 1099511627776", true), vexo_chunk_native, vexo_chunk_board, &why);
    EXPECT_EQ(why, "integer overflow in");
}

TEST_F(LoaderTest, HeaderChecks) {
    const std::string board = ToBoard(Compile("return 1", true)), native = Compile("return 1", true);
    auto with = [](std::string s, size_t at, const std::string &bytes) {
        return s.replace(at, bytes.size(), bytes);
    };
    float f = 370.25f;
    double d = 370.25;
    const std::string bad_float(reinterpret_cast<const char *>(&f), 4),
        bad_double(reinterpret_cast<const char *>(&d), 8);
    struct Case {
        std::string chunk;
        const char *why;
    } cases[] = {
        {with(board, 1, "X"), "not a"},
        {with(board, 4, "\x52"), "version mismatch in"},
        {with(board, 5, "\x01"), "format mismatch in"},
        {with(board, 8, std::string(1, '\0')), "corrupted"},
        {with(board, 12, "\x08"), "int size mismatch in"},
        {with(board, 14, "\x08"), "Instruction size mismatch in"},
        {with(board, 15, "\x08"), "lua_Integer size mismatch in"},
        {with(board, 17, "\x79"), "endianness mismatch in"},
        {with(board, 21, bad_float), "float format mismatch in"},
        {with(native, 14, "\x08"), "Instruction size mismatch in"},
        {with(native, 15, "\x04"), "lua_Integer size mismatch in"},
        {with(native, 16, "\x04"), "lua_Number size mismatch in"},
        {with(native, 17, "\x79"), "endianness mismatch in"},
        {with(native, 25, bad_double), "float format mismatch in"},
    };
    for (const Case &c : cases) {
        std::string msg;
        EXPECT_EQ(LoadExact(L, c.chunk, c.chunk.size(), &msg), LUA_ERRSYNTAX) << c.why;
        EXPECT_EQ(msg, std::string("/luadb/x.luac: ") + c.why + " precompiled chunk");
    }
    // Through require, the file's name fills the message.
    Image({{"bf.luac", with(board, 21, bad_float)}, {"nf.luac", with(native, 25, bad_double)}});
    for (const char *name : {"bf", "nf"}) {
        std::string file = std::string("/luadb/") + name + ".luac";
        EXPECT_NE(Run(std::string("require '") + name + "'")
                      .find("error loading module '" + std::string(name) + "' from file '" + file + "':\n\t" +
                            file + ": float format mismatch in precompiled chunk"),
                  std::string::npos)
            << name;
    }
}

TEST_F(LoaderTest, EveryPrefixFailsCleanly) {
    const std::string native = Compile(kProgram, false);
    for (const std::string &chunk : {native, ToBoard(native)}) {
        for (size_t len = 1; len < chunk.size(); len++) {
            std::string msg;
            ASSERT_EQ(LoadExact(L, chunk, len, &msg), LUA_ERRSYNTAX) << len;
            ASSERT_EQ(msg, "/luadb/x.luac: truncated precompiled chunk") << len;
        }
        std::string msg;
        EXPECT_EQ(LoadExact(L, chunk, chunk.size(), &msg), LUA_OK) << msg;
    }
    // The same through the file reader, a few lengths around the header and the end.
    const std::string board = ToBoard(native);
    for (size_t len : {size_t{1}, size_t{16}, size_t{17}, size_t{40}, board.size() / 2, board.size() - 1}) {
        Write("/p.luac", board.substr(0, len));
        std::string msg;
        EXPECT_EQ(LoadFile("/p.luac", &msg), LUA_ERRSYNTAX) << len;
        EXPECT_EQ(msg, "/p.luac: truncated precompiled chunk") << len;
    }
}

// Changed bytes may still load (the layout allows many values), but never
// read outside the chunk or hand the interpreter an inconsistent one.
TEST_F(LoaderTest, RandomDamageFailsOrLoads) {
    const std::string native = Compile(kProgram, false);
    std::mt19937 rng(8810);
    int failed = 0, runs = 0;
    for (const std::string &chunk : {native, ToBoard(native)}) {
        for (int i = 0; i < 1500; i++, runs++) {
            std::string c = chunk;
            int changes = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < changes; k++)
                c[17 + rng() % (c.size() - 17)] = static_cast<char>(rng());
            size_t len = rng() % 4 == 0 ? 18 + rng() % (c.size() - 18) : c.size();
            std::string msg;
            int status = LoadExact(L, c, len, &msg);
            if (status != LUA_OK) {
                failed++;
                EXPECT_NE(msg.find("precompiled chunk"), std::string::npos) << msg;
            }
        }
    }
    EXPECT_GT(failed, runs / 4);
}

} // namespace
} // namespace loader_test
