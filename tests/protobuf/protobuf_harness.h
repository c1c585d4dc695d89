// A plain interpreter with the protobuf library, a scratch directory, and
// protoc run on schemas written there.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lua.hpp"

class ProtobufTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The chunk's results through show(); "error: <message>" when it raised.
    std::string run(const std::string &code);
    // Writes <name>.proto, compiles it into a descriptor set and loads that
    // with protobuf.load; false (and a test failure) when any step fails.
    bool load_schema(const std::string &name, const std::string &proto);
    // protoc --encode / --decode on a schema written by load_schema; the
    // output, or "protoc failed" when it exits with an error.
    std::string protoc_encode(const std::string &name, const std::string &type, const std::string &text);
    std::string protoc_decode(const std::string &name, const std::string &type, const std::string &bytes);
    // Runs a chunk that returns one string; its bytes.
    std::string bytes_of(const std::string &code);
    void set_bytes(const char *global, const std::string &bytes);

    lua_State *L = nullptr;
    std::string dir;

  private:
    std::string protoc(const std::string &args, const std::string &input);
};

std::string write_file(const std::string &path, const std::string &data);
