// The log library's levels, styles and tag rules, and print's line buffer,
// on an interpreter with the runtime's base library and log library.
#include <gtest/gtest.h>

#include <string>

#include "test_log_capture.h"
#include "vexo_init.h"
#include "vexo_stdlibs.h"

using runtime_test::OutputCapture;

namespace {

// Feeds small Lua chunks to a new interpreter for each test and compares the captured output with
// exact text. Everything goes through Run(), which executes a chunk and then drains out_, so a
// result holds just what that chunk printed, or an error text. Level and style go back to 1 and 0
// before and after each test, so a test may change them freely.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        L_ = luaL_newstate();
        // The last argument 1 also makes each library a global. The base library supplies print,
        // tostring and setmetatable for the scripts; each call leaves its module on the stack,
        // hence the lua_settop() below.
        luaL_requiref(L_, "_G", vexo_open_base, 1);
        luaL_requiref(L_, "string", vexo_open_string, 1);
        luaL_requiref(L_, "log", luaopen_log, 1);
        lua_settop(L_, 0);
        Run("log.style(0) log.setLevel(1)");
        out_.Take();
    }
    void TearDown() override {
        Run("log.style(0) log.setLevel(1)");
        lua_close(L_);
    }

    // Runs code as the chunk "@main.lua"; the output, or the error message.
    std::string Run(const std::string &code) {
        // Loading and calling both leave their message on top of the stack, so one branch serves
        // both. The chunk name is what styles 1 and 2 print as main.lua:12, and "t" admits source
        // text only.
        if (luaL_loadbufferx(L_, code.data(), code.size(), "@main.lua", "t") != LUA_OK ||
            lua_pcall(L_, 0, 0, 0) != LUA_OK) {
            // The text is copied before the pop releases it. This path does not drain out_, so
            // anything printed before the error comes out with the next successful Run().
            std::string err = lua_tostring(L_, -1);
            lua_pop(L_, 1);
            return "error: " + err;
        }
        return out_.Take();
    }

    lua_State *L_ = nullptr;
    OutputCapture out_;
};

TEST_F(LogTest, StylesDecorateTheCall) {
    struct Case {
        int style;
        std::string expected;
    } cases[] = {
        {0, "I/user.net\tup\t3\n"},
        {1, "I/main.lua:12\tnet\tup\t3\n"},
        {2, "I/user.net\tmain.lua:12\tup\t3\n"},
        {7, "net\tup\t3\n"},
    };
    for (const Case &c : cases) {
        // The call stands on line 12 of the chunk.
        std::string code =
            "log.style(" + std::to_string(c.style) + ")" + std::string(11, '\n') + "log.info('net', 'up', 3)";
        EXPECT_EQ(Run(code), c.expected) << "style " << c.style;
    }
}

TEST_F(LogTest, LetterPerFunctionAndTagAsText) {
    EXPECT_EQ(Run("log.debug('a', 1)"), "D/user.a\t1\n");
    EXPECT_EQ(Run("log.warn('a', 1.5)"), "W/user.a\t1.5\n");
    EXPECT_EQ(Run("log.error(42, nil, true)"), "E/user.42\tnil\ttrue\n");
    EXPECT_EQ(Run("log.fatal('x')"), "E/user.x\n");
    EXPECT_EQ(Run("log.info()"), "") << "no arguments, no line";
    // A false assert would come back as "error: ...", so the empty result means both names hold
    // one function.
    EXPECT_EQ(Run("assert(log.fatal == log.error)"), "");
}

TEST_F(LogTest, LevelFiltersAndSetLevelRules) {
    struct Case {
        const char *set; // argument list of setLevel
        int level;
    } cases[] = {
        {"'WARN'", 3}, {"'DEBUG'", 1}, {"'INFO'", 2}, {"'ERROR'", 4}, {"'SILENT'", 7}, {"3", 3},
        {"0", 7},      {"'bogus'", 7}, {"", 7},       {"{}", 7},      {"'warn'", 7},   {"log.LOG_INFO", 2},
    };
    for (const Case &c : cases) {
        // Starting from 1 shows that a 7 comes from the call under test: 0, a missing argument, a
        // table and unknown names all silence the log, and names are case-sensitive.
        Run("log.setLevel(1)");
        EXPECT_EQ(Run(std::string("log.setLevel(") + c.set + ") print(log.getLevel())"),
                  std::to_string(c.level) + "\n")
            << c.set;
    }
    Run("log.setLevel('WARN')");
    EXPECT_EQ(Run("log.debug('t', 1) log.info('t', 2) log.warn('t', 3) log.error('t', 4)"),
              "W/user.t\t3\nE/user.t\t4\n");
    Run("log.setLevel(0)");
    EXPECT_EQ(Run("log.error('t', 4) print('print is never filtered')"), "print is never filtered\n");
}

TEST_F(LogTest, StyleAndConstants) {
    // Arguments are evaluated left to right: the first call reads 0, the second sets 2, 'x'
    // changes nothing, and the last still reads 2.
    EXPECT_EQ(Run("print(log.style(), log.style(2), log.style('x'), log.style())"), "0\t2\t2\t2\n");
    EXPECT_EQ(Run("print(log.LOG_SILENT, log.LOG_DEBUG, log.LOG_INFO, log.LOG_WARN, log.LOG_ERROR)"),
              "7\t1\t2\t3\t4\n");
}

TEST_F(LogTest, PrintLineLengths) {
    std::string s600(600, 'x');
    std::string s500(500, 'a');
    std::string s20(20, 'b');
    EXPECT_EQ(Run("print(string.rep('x', 600))"), s600 + "\n");
    // The joined line is 500 + 1 + 20 = 521 bytes, so it passes 512 within the second argument.
    EXPECT_EQ(Run("print(string.rep('a', 500), string.rep('b', 20))"), s500 + "\t" + s20 + "\n");
    EXPECT_EQ(Run("print(string.rep('a', 512))"), std::string(512, 'a') + "\n");
    EXPECT_EQ(Run("print()"), "\n");
    EXPECT_EQ(Run("print(1, 2.5, nil, 'z')"), "1\t2.5\tnil\tz\n");
    EXPECT_EQ(Run("print(setmetatable({}, {__tostring = function() return 'T' end}))"), "T\n");
}

TEST_F(LogTest, PrintNeedsTostringToGiveAString) {
    // print looks up the global tostring when called, so the replacement takes effect at once. It
    // lasts until TearDown() closes this interpreter.
    std::string r = Run("tostring = function() return {} end print('a')");
    EXPECT_NE(r.find("'tostring' must return a string to 'print'"), std::string::npos) << r;
}

} // namespace
