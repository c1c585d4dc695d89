// The standard libraries as scripts see them: their entries and order, what
// is left out so scripts never reach the host, the string methods, print.
#include <string>
#include <vector>

#include "lua_fixture.h"

namespace {

// These collect what print sends out, the bytes and the number of writes. They outlive a single
// test, so a test resets them before it compares.
std::string printed;
int print_writes = 0;

} // namespace

// It stands outside the unnamed namespace with C linkage so that the library's print can link to
// it. The text is appended by its length and needs no terminating zero.
extern "C" void vexo_nprint(const char *s, size_t len) {
    printed.append(s, len);
    print_writes++;
}

namespace {

class StdLibs : public LuaTest {};

// Every library's entries in registration order, with the type of each value.
TEST_F(StdLibs, EntriesInOrder) {
    // A function is listed by its bare name, other values as name:type, and numbers by subtype, so
    // pi turning into an integer or maxinteger into a float would show. Adding, removing or moving
    // an entry in a library means changing its string here.
    struct {
        const char *lib;
        const char *entries;
    } cases[] = {
        {"package", "seeall"},
        {"coroutine", "create resume running status wrap yield isyieldable"},
        {"table", "concat maxn insert pack unpack remove move sort"},
        {"string",
         "byte char find format gmatch gsub len lower match rep reverse sub upper pack packsize unpack "
         "toHex fromHex split toValue urlEncode fromBase64 toBase64 fromBase32 toBase32 startsWith endsWith "
         "trim"},
        {"math",
         "abs acos asin atan ceil cos deg exp tointeger floor fmod ult log max min modf rad random "
         "randomseed sin sqrt tan type atan2 cosh sinh tanh pow frexp ldexp log10 pi:float huge:float "
         "maxinteger:integer mininteger:integer"},
        {"utf8", "offset codepoint char len codes charpattern:string"},
        {"debug", "getuservalue gethook getinfo getlocal getregistry getmetatable getupvalue upvaluejoin "
                  "upvalueid setuservalue sethook setlocal setmetatable setupvalue traceback"},
        {"bit32",
         "arshift band bnot bor btest bxor extract lrotate lshift replace rrotate rshift bit set clear "
         "isset isclear"},
    };
    // The helper stays global in this state, so each case below only has to call it. Joining the
    // names in pairs order makes one string comparison check names, order and types together.
    luaL_dostring(L, R"(
        function listing(lib)
            local out = {}
            for k, v in pairs(lib) do
                local kind = type(v) == "number" and math.type(v) or type(v)
                out[#out + 1] = kind == "function" and k or k .. ":" .. kind
            end
            return table.concat(out, " ")
        end
    )");
    for (const auto &c : cases) {
        std::string code = std::string("return listing(") + c.lib + ")";
        ASSERT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << lua_tostring(L, -1);
        EXPECT_EQ(std::string(lua_tostring(L, -1)), c.entries) << c.lib;
        lua_pop(L, 1);
    }
}

// Each name is checked for being nil, so a stub that merely raises an error would fail too.
// os.clock and os.difftime must still work.
TEST_F(StdLibs, NothingReachesTheHost) {
    EXPECT_EQ(run(R"(
        for _, name in ipairs({"loadfile", "dofile", "require"}) do
            assert(_G[name] == nil, name)
        end
        assert(io.open == nil and io.popen == nil and io.lines == nil and io.write == nil)
        assert(os.execute == nil and os.getenv == nil and os.exit == nil and os.tmpname == nil)
        assert(os.remove == nil and os.rename == nil)
        assert(package.loadlib == nil and package.path == nil and package.searchers == nil)
        assert(string.dump == nil and debug.debug == nil)
        assert(type(os.clock()) == "number" and os.difftime(5, 2) == 3)
    )"),
              "");
}

// The integer limits are the 32-bit ones, while pi has full double precision. table.maxn returns
// the largest numeric key, 10 here, ignoring "x", and 0 for an empty table. After package.seeall,
// m.print is found through the metatable; rawget shows that nothing was copied into m.
TEST_F(StdLibs, BoardValuesAndGlobals) {
    EXPECT_EQ(run(R"(
        assert(math.maxinteger == 2147483647 and math.mininteger == -2147483648)
        assert(math.pi == 3.141592653589793 and math.huge == 1 / 0)
        assert(unpack == table.unpack and bit == bit32)
        assert(bit32.bnot(0) == -1 and bit32.band(-1, 0xF0) == 0xF0)
        assert(_G._G == _G and _VERSION == "Lua 5.3")
        assert(table.maxn({1, 2, [10] = 3, [2.5] = 0, x = 99}) == 10 and table.maxn({}) == 0)
        local m = {}
        package.seeall(m)
        assert(m.print == print and rawget(m, "print") == nil)
        assert(select("#", table.unpack({1, 2, 3})) == 3)
    )"),
              "");
}

// The pattern names the zero byte with %z, and still matches it.
TEST_F(StdLibs, Utf8CharpatternMatchesEveryCharacter) {
    // The six characters take 1, 1, 2, 3, 4 and 1 bytes, 12 in all, so a pattern that matched
    // single bytes would count too many. The zero byte in second place would end a match that
    // treated the text as a C string.
    EXPECT_EQ(run(R"(
        local text = "a\0\u{E9}\u{20AC}\u{1F600}z"
        local n = 0
        for ch in text:gmatch(utf8.charpattern) do n = n + 1 end
        assert(n == utf8.len(text) and n == 6, n)
        assert(("\0"):match(utf8.charpattern) == "\0")
    )"),
              "");
}

// Methods are found through the __index of the metatable all strings share. This must be a real
// table here, and a name missing from it gives nil instead of an error.
TEST_F(StdLibs, StringMethodsThroughTheMetatable) {
    EXPECT_EQ(run(R"(
        assert(("abc"):upper() == "ABC")
        local s = "a,b"
        assert(s:len() == 3 and s:find(",") == 2 and s:rep(2, "-") == "a,b-a,b")
        assert(("%d-%s"):format(5, "x") == "5-x")
        assert(s.dump == nil and s.nothing == nil)
        assert(type(getmetatable("").__index) == "table")
    )"),
              "");
}

TEST_F(StdLibs, PrintWritesOneLineThroughTheDebugChannel) {
    printed.clear();
    print_writes = 0;
    EXPECT_EQ(run("print(1, 'a', nil, true, 2.5)"), "");
    EXPECT_EQ(printed, "1\ta\tnil\ttrue\t2.5\n");
    // The whole line, with its tabs and newline, arrives in a single write instead of one per
    // argument.
    EXPECT_EQ(print_writes, 1);
    EXPECT_EQ(run("print()"), "");
    // The buffer was not cleared, so the empty print shows up as one more newline after the first
    // line.
    EXPECT_EQ(printed, "1\ta\tnil\ttrue\t2.5\n\n");

    // A text that does not fit the 512-byte line goes out directly, in order.
    printed.clear();
    EXPECT_EQ(run("print('x', string.rep('y', 600), 'z')"), "");
    EXPECT_EQ(printed, "x\t" + std::string(600, 'y') + "\tz\n");
    printed.clear();
    // Here the text alone is 512 bytes and the newline makes 513, the edge where text and line end
    // no longer fit together.
    EXPECT_EQ(run("print(string.rep('q', 512))"), "");
    EXPECT_EQ(printed, std::string(512, 'q') + "\n");

    // print looks up the global tostring when it is called, so the replacement takes effect at
    // once. This step stays last because the replacement would break later prints in the same
    // state; other tests get a new one from the fixture.
    std::string err = run("tostring = function() return {} end print(1)");
    EXPECT_NE(err.find(":1: 'tostring' must return a string to 'print'"), std::string::npos) << err;
}

} // namespace
