// The base library's loadfile and dofile over the virtual file system (every
// mount, chunk names, modes, env, the loader's messages, a yield through
// dofile), and load of byte code in both layouts from a string and from a
// reader function.
#include "loader_fixture.h"

namespace loader_test {
namespace {

// Checks loading from files and from memory with one small chunk that reports how it was called:
// it returns 'ran', its first argument and its argument count. The fixture puts that chunk on the
// mounts as text and as byte code in both layouts before each case. The cases then run Lua scripts
// whose asserts do the checking, and Run hands back an empty string or the message of the first
// failure.
const char kModule[] = "local x = ... return 'ran', x, select('#', ...)";

class BaseLoadTest : public LoaderTest {
  protected:
    // The base SetUp must come first: it mounts the root and "/sd/", removes RAM files left by the
    // previous case and creates L.
    void SetUp() override {
        LoaderTest::SetUp();
        // Not stripped, so the chunk carries the source name "=src", which the source check on the
        // .luac paths accepts.
        const std::string native = Compile(kModule, false);
        // All image files go in one call, because Image rewrites the whole script area and mounts
        // it. They appear under "/luadb/", so "i.lua" is opened as "/luadb/i.lua".
        Image(
            {{"i.lua", kModule}, {"b.luac", ToBoard(native)}, {"bs.luac", ToBoard(Compile(kModule, true))}});
        Write("/r.lua", kModule);
        Write("/sd/s.lua", kModule);
        Write("/b.luac", ToBoard(native));
        Write("/n.luac", native);
        Write("/bad.lua", "return +");
        // Assigns one global and reads another, so a custom environment is tested in both
        // directions.
        Write("/env.lua", "x = 5 return y");
    }
    // The explicit length matters: byte code contains zero bytes, which would cut a C string
    // short. lua_setglobal pops the value, leaving the stack as it was.
    void SetString(const char *name, const std::string &value) {
        lua_pushlstring(L, value.data(), value.size());
        lua_setglobal(L, name);
    }
};

TEST_F(BaseLoadTest, LoadfileAndDofileOnEveryMount) {
    for (const char *path :
         {"/r.lua", "/sd/s.lua", "/luadb/i.lua", "/luadb/b.luac", "/luadb/bs.luac", "/b.luac", "/n.luac"}) {
        // The two calls differ in arguments: f('arg') gives 'ran', 'arg', 1, while dofile passes
        // none and gives 'ran', nil, 0. table.pack is needed to count the nil in the middle.
        std::string code = std::string("local p = '") + path + "'\n" + R"(
            local f = assert(loadfile(p))
            local a, b, c = f('arg')
            assert(a == 'ran' and b == 'arg' and c == 1, tostring(a))
            local src = debug.getinfo(f, 'S').source -- byte code with its name keeps it
            assert(src == '@' .. p or (p:find('luac$') and src == '=src'), src)
            local r = table.pack(dofile(p))
            assert(r.n == 3 and r[1] == 'ran' and r[2] == nil and r[3] == 0)
        )";
        EXPECT_EQ(Run(code), "") << path;
    }
    // The inline sys library loads the same way.
    EXPECT_EQ(Run("assert(type(loadfile('/lua/sys.lua')) == 'function')"), "");
}

TEST_F(BaseLoadTest, LoadfileModesEnvAndErrors) {
    // The literal needs its own delimiter, since the text (mode is 't')" would end a plain one. An
    // env argument of nil differs from an absent one: the chunk's _ENV becomes nil, so x = 5
    // raises an error.
    EXPECT_EQ(Run(R"lua(
        local env = {y = 'from env'}
        local f = loadfile('/env.lua', 'bt', env)
        assert(f() == 'from env' and env.x == 5 and x == nil)
        assert(not pcall(loadfile('/env.lua', nil, nil))) -- nil given as env: no globals at all
        local function fails(want, ...)
          local f, msg = loadfile(...)
          assert(f == nil and msg == want, tostring(msg))
        end
        fails('cannot open /none.lua: 2', '/none.lua')
        fails('cannot open /luadb/none.lua: 2', '/luadb/none.lua')
        fails("attempt to load a binary chunk (mode is 't')", '/luadb/b.luac', 't')
        fails("attempt to load a text chunk (mode is 'b')", '/r.lua', 'b')
        fails("/bad.lua:1: unexpected symbol near '+'", '/bad.lua')
        fails('cannot open stdin: 9')
        local ok, msg = pcall(dofile, '/none.lua')
        assert(not ok and msg == 'cannot open /none.lua: 2', msg)
        ok, msg = pcall(dofile, '/bad.lua')
        assert(not ok and msg == "/bad.lua:1: unexpected symbol near '+'", msg)
    )lua"),
              "");
}

// The first resume stops at the yield and returns 'inside'; the second passes in 21, so the chunk
// returns 42. 'done' was evaluated before dofile and has to survive the yield. A dofile calling
// its chunk without a continuation would fail here with an error about yielding across a C call.
TEST_F(BaseLoadTest, DofileYieldsThroughItsChunk) {
    Write("/y.lua", "local v = coroutine.yield('inside') return v * 2");
    EXPECT_EQ(Run(R"lua(
        local co = coroutine.wrap(function() return 'done', dofile('/y.lua') end)
        assert(co() == 'inside')
        local a, b = co(21)
        assert(a == 'done' and b == 42)
    )lua"),
              "");
}

TEST_F(BaseLoadTest, LoadTakesByteCodeOfBothLayoutsFromStringsAndReaders) {
    const std::string native = Compile(kModule, false);
    SetString("board", ToBoard(native));
    SetString("board_stripped", ToBoard(Compile(kModule, true)));
    SetString("native", native);
    // One-byte pieces split the signature and every wider field across reader calls. The
    // environment holding only select is enough because kModule uses no other global. Truncation
    // messages depend on the chunk name: a string without one is its own name and reports as
    // "binary string", "=short" loses its "=", and a reader defaults to "=(load)". In the last
    // case the reader fails after 8 bytes, and its own error must come through rather than a
    // truncation message.
    EXPECT_EQ(Run(R"lua(
        -- a reader handing out n bytes at a time
        local function pieces(s, n)
          local at = 1
          return function()
            local p = s:sub(at, at + n - 1)
            at = at + n
            return p ~= '' and p or nil
          end
        end
        local function check(f, msg)
          assert(f, msg)
          local a, b = f('x')
          assert(a == 'ran' and b == 'x')
        end
        for _, chunk in ipairs({board, board_stripped, native}) do
          check(load(chunk))
          check(load(chunk, '=chunk', 'b'))
          check(load(pieces(chunk, 1)))
          check(load(pieces(chunk, 7), '=reader'))
        end
        local f = load(board, '@named.luac', 'b', {select = select})
        assert(f() == 'ran')

        local function fails(want, ...)
          local f, msg = load(...)
          assert(f == nil and msg == want, tostring(msg))
        end
        fails("attempt to load a binary chunk (mode is 't')", board, 'b', 't')
        fails("attempt to load a binary chunk (mode is 't')", pieces(board, 3), 'r', 't')
        fails('binary string: truncated precompiled chunk', board:sub(1, 40))
        fails('short: truncated precompiled chunk', board:sub(1, 40), '=short')
        fails('(load): truncated precompiled chunk', pieces(board:sub(1, 40), 5))
        fails('reader function must return a string', function() return {} end)
        fails('from the reader', function() error('from the reader', 0) end)
        local n = 0
        fails('late', function() n = n + 1 if n == 1 then return board:sub(1, 8) end error('late', 0) end)
      )lua"),
              "");
}

// Text chunks load as the stock load has them.
TEST_F(BaseLoadTest, LoadOfTextIsTheStockOne) {
    // The reader's pieces join to "return 4"; had loading gone on past the empty piece, "ignored"
    // would have made the chunk a syntax error. A reader that returns nil at once gives an empty
    // chunk, which loads and returns nothing.
    EXPECT_EQ(Run(R"lua(
        assert(load('return 1 + 1')() == 2)
        local parts, i = {'return ', '4', '', 'ignored'}, 0
        assert(load(function() i = i + 1 return parts[i] end)() == 4) -- an empty piece ends the chunk
        assert(load(function() return nil end)() == nil)
        local env = {v = 3}
        assert(load('return v', 'c', 't', env)() == 3)
        local f, msg = load('return +', '=named')
        assert(f == nil and msg == "named:1: unexpected symbol near '+'", msg)
        f, msg = load('x', 'x', 'b')
        assert(f == nil and msg == "attempt to load a text chunk (mode is 'b')", msg)
        assert(not pcall(load))
        assert(debug.getinfo(load('return 1'), 'S').source == 'return 1')
        assert(debug.getinfo(load(function() return nil end), 'S').source == '=(load)')
    )lua"),
              "");
}

} // namespace
} // namespace loader_test
