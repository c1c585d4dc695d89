// A plain interpreter with the standard libraries and one board library
// opened, plus show(...), which renders results as one line: strings quoted
// with non-alphanumeric bytes as \xNN, other values through tostring.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lua.hpp"
#include "script_show.h"
#include "zbuff_fakes.h"

class ScriptCase : public ::testing::Test {
  protected:
    ScriptCase(const char *name, lua_CFunction open) : name_(name), open_(open) {}
    void SetUp() override {
        fakes::log_lines().clear();
        L = luaL_newstate();
        luaL_openlibs(L);
        luaL_requiref(L, name_, open_, 1);
        lua_pop(L, 1);
        ASSERT_EQ(luaL_dostring(L, kShow), LUA_OK);
    }
    void TearDown() override {
        if (L) lua_close(L);
    }
    // The chunk's first result as text; its error message when it raised.
    std::string run(const std::string &code) {
        if (luaL_dostring(L, code.c_str()) != LUA_OK) {
            std::string err = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + err;
        }
        std::string out = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        lua_settop(L, 0);
        return out;
    }
    struct Case {
        const char *what;
        const char *code;
        const char *expect;
    };
    template <size_t N> void check(const Case (&cases)[N]) {
        for (const Case &c : cases)
            EXPECT_EQ(run(c.code), c.expect) << c.what << ": " << c.code;
    }
    lua_State *L = nullptr;

  private:
    const char *name_;
    lua_CFunction open_;
};
