// The fixture of the zbuff tests: the pack tests' script case with the zbuff
// library, the counting heap reset before and checked for leaks after.
#pragma once

#include <gtest/gtest.h>

#include "lua.hpp"
#include "script_case.h"
#include "vexo_zbuff.h"
#include "zbuff_fakes.h"

class ZbuffTest : public ScriptCase {
  protected:
    ZbuffTest() : ScriptCase("zbuff", luaopen_zbuff) {}
    void SetUp() override {
        fakes::fail_alloc(false);
        ScriptCase::SetUp();
    }
    void TearDown() override {
        ScriptCase::TearDown();
        fakes::fail_alloc(false);
        EXPECT_EQ(fakes::live_blocks(), 0u) << "storage leaked";
    }
    // The buffer held by global `name`.
    vexo_zbuff_t *buffer(const char *name) {
        lua_getglobal(L, name);
        vexo_zbuff_t *b = vexo_zbuff_test(L, -1);
        lua_pop(L, 1);
        return b;
    }
};
