// An interpreter with the runtime's standard libraries, and a helper that
// runs a chunk and reports its error text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lua.hpp"
#include "vexo_stdlibs.h"

class LuaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        L = luaL_newstate();
        vexo_open_stdlibs(L);
    }
    void TearDown() override { lua_close(L); }
    // "" when the chunk ran, else its error message.
    std::string run(const char *code) {
        if (luaL_dostring(L, code) == LUA_OK) return "";
        std::string err = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
        lua_pop(L, 1);
        return err;
    }
    lua_State *L = nullptr;
};
