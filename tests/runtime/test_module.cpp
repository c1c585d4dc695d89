// module() of the 5.1 module system: a module file required through the
// runtime, and the details on a plain interpreter with the standard libraries.
#include "test_startup_fixture.h"

#include <string>

#include "vexo_stdlibs.h"

using namespace runtime_test;

namespace {

// Checks module() first on the booted runtime and then on a bare Lua state. The boot test packs
// three scripts into an image; main.lua requires the other two and asserts on them, and the test
// passes when the child process ends with the software reset status and has printed "module ok".
// ModuleTest opens a new state for each test and closes it afterwards. Its Run() turns a failure
// into the error text, so a test compares with "" or searches for a message.
TEST(ModuleDeathTest, RequiredModuleFileDefinesItsFunctions) {
    const std::string mymod = "module('mymod', package.seeall)\n"
                              "local hidden = 2\n"
                              "function twice(x) return x * hidden end\n"
                              "function greet() return string.format('hi %s', _NAME) end\n";
    // Without package.seeall the globals vanish once module() returns, so type must be saved in a
    // local first. The lookup of string then gives nil, and sees_string becomes 'nil'.
    const std::string iso = "local type = type\n"
                            "module('iso')\n"
                            "sees_string = type(string)\n";
    const std::string main_lua = "local m = require 'mymod'\n"
                                 "assert(m == mymod and require 'mymod' == m)\n"
                                 "assert(mymod.twice(21) == 42 and mymod.greet() == 'hi mymod')\n"
                                 "assert(mymod._M == mymod and mymod._PACKAGE == '')\n"
                                 "assert(twice == nil and greet == nil, 'module leaked into globals')\n"
                                 "require 'iso'\n"
                                 "assert(iso.sees_string == 'nil', iso.sees_string)\n"
                                 "print('module ok')\n";
    EXPECT_EXIT(BootRuntime({{"main.lua", main_lua}, {"mymod.lua", mymod}, {"iso.lua", iso}}, 20),
                ::testing::ExitedWithCode(kSoftwareResetExit),
                OutputPasses([](const auto &lines, const auto &raw) {
                    EXPECT_GE(Find(lines, "module ok"), 0) << raw;
                    EXPECT_EQ(Find(lines, "Vexo: "), -1) << raw;
                }));
}

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        vexo_open_stdlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Runs the chunk; "" on success, else the error message.
    std::string Run(const std::string &code) {
        // Either failure leaves one message on the stack. It is copied before the pop, because Lua
        // may free the string afterwards, and the pop keeps the stack level for the next Run().
        if (luaL_loadbuffer(L, code.data(), code.size(), "=t") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
            std::string msg = lua_tostring(L, -1);
            lua_pop(L, 1);
            return msg;
        }
        return "";
    }
    lua_State *L = nullptr;
};

TEST_F(ModuleTest, FieldsNestingReuseAndOptions) {
    // The module() calls sit in chunks of their own made by load, because module() changes the
    // environment of its caller; the outer chunk must keep the real globals for its asserts. The
    // option function counts 0 + 1 = 1 and then 2. The second call finds the existing table and
    // leaves _NAME at 'kept', so the fields are set only once.
    EXPECT_EQ(Run("load([[module('a.b.c', function(t) t.opt = (t.opt or 0) + 1 end) x = 1]])()\n"
                  "local t = a.b.c\n"
                  "assert(t._NAME == 'a.b.c' and t._PACKAGE == 'a.b.' and t._M == t and t.x == 1)\n"
                  "assert(debug.getregistry()._LOADED['a.b.c'] == t)\n"
                  "t._NAME = 'kept'\n"
                  "load([[module('a.b.c', function(t) t.opt = t.opt + 1 end) y = 2]])()\n"
                  "assert(a.b.c == t and t._NAME == 'kept' and t.y == 2 and t.opt == 2)\n"
                  "assert(x == nil and y == nil and opt == nil)\n"),
              "");
}

TEST_F(ModuleTest, ErrorsOfName) {
    // In the second row the path fails halfway, since p.q is a boolean and not a table, but the
    // message names the whole module. In the last row pcall, a C function, is the direct caller of
    // module; select picks the message and error raises it again for Run().
    struct Case {
        const char *code;
        const char *error;
    } cases[] = {
        {"taken = 5 module('taken')", "name conflict for module 'taken'"},
        {"p = {q = true} module('p.q.r')", "name conflict for module 'p.q.r'"},
        {"module(nil)", "bad argument #1 to 'module'"},
        {"error(select(2, pcall(module, 'c')))", "'module' not called from a Lua function"},
    };
    for (const Case &c : cases) {
        std::string msg = Run(c.code);
        // A substring search, as Lua may put the chunk's position before the message.
        EXPECT_NE(msg.find(c.error), std::string::npos) << c.code << " -> " << msg;
    }
}

// Byte code without debug information has no upvalue names: the first
// upvalue of a main chunk is still its _ENV.
TEST_F(ModuleTest, StrippedByteCodeStillGetsItsEnvironment) {
    const std::string src = "module('stripped', package.seeall) function f() return tostring(7) end";
    ASSERT_EQ(luaL_loadbuffer(L, src.data(), src.size(), "=s"), LUA_OK);
    std::string code;
    // The last argument, 1, strips the debug information. The writer may be called several times,
    // so each piece is appended to the string passed through ud.
    lua_dump(
        L,
        [](lua_State *, const void *p, size_t n, void *ud) {
            static_cast<std::string *>(ud)->append(static_cast<const char *>(p), n);
            return 0;
        },
        &code, 1);
    // Removes the original function, so that the stripped copy is what gets run.
    lua_pop(L, 1);
    ASSERT_EQ(luaL_loadbuffer(L, code.data(), code.size(), "=s"), LUA_OK);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
    // tostring inside f is found through package.seeall, while f itself must not have reached the
    // globals.
    EXPECT_EQ(Run("assert(stripped.f() == '7' and f == nil)"), "");
}

} // namespace
