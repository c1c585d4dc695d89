// A plain interpreter with the json library and a few script helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lua.hpp"

class JsonTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The chunk's results joined by "," (strings as they are, other values
    // through tostring); "error: <message>" when it raised.
    std::string run(const std::string &code);
    lua_State *L = nullptr;
};
