/*
 * Gives each test a fresh Lua state with the protobuf library and its own scratch directory, and
 * compares against the real protoc through the shell. A schema goes from text to a .proto file,
 * through protoc into a descriptor set, then into the Lua global schema and protobuf.load. Lua
 * chunks come back either as shown text or as raw bytes, with the Lua stack restored to its
 * earlier height. load_schema has to come before encoding or decoding with protoc, since those
 * calls read the .proto file it wrote.
 */
#include "protobuf_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "script_show.h"
#include "vexo_protobuf.h"
#include "zbuff_fakes.h"

// The temporary stream closes at the end of its statement, so the data is flushed before the path
// is handed to protoc or a reader.
std::string write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

namespace {
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

void ProtobufTest::SetUp() {
    fakes::fail_alloc(false);
    fakes::log_lines().clear();
    char tmpl[] = "/tmp/vx-protobuf-XXXXXX";
    // If this fails, SetUp returns with L null and dir empty; TearDown still runs, which is why it
    // tests both.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "protobuf", luaopen_protobuf, 1);
    lua_pop(L, 1);
    ASSERT_EQ(luaL_dostring(L, kShow), LUA_OK);
}

void ProtobufTest::TearDown() {
    // Closing the state runs the finalizers of its objects, so it has to come before the count of
    // live blocks.
    if (L) lua_close(L);
    fakes::fail_alloc(false);
    EXPECT_EQ(fakes::live_blocks(), 0u) << "heap blocks leaked";
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

// show is pushed first so that the chunk's results land above it as its arguments. With three
// results the top is base + 4, and the call below passes 3.
std::string ProtobufTest::run(const std::string &code) {
    int base = lua_gettop(L);
    lua_getglobal(L, "show");
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        std::string err = lua_tostring(L, -1);
        lua_settop(L, base);
        // Without the chunk's name and line.
        if (err.rfind("[string \"", 0) == 0) {
            // For [string "return x"]:1: bad, the search starts at the closing quote, so a colon
            // inside the quoted source is not taken for the end of the prefix. What remains is
            // bad.
            size_t at = err.find("\"]:");
            if (at != std::string::npos) err.erase(0, err.find(": ", at) + 2);
        }
        return "error: " + err;
    }
    lua_pcall(L, lua_gettop(L) - base - 1, 1, 0);
    std::string out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_settop(L, base);
    return out;
}

std::string ProtobufTest::bytes_of(const std::string &code) {
    int base = lua_gettop(L);
    if (luaL_dostring(L, code.c_str()) != LUA_OK || !lua_isstring(L, -1)) {
        ADD_FAILURE() << code << ": " << (lua_tostring(L, -1) ? lua_tostring(L, -1) : "no string");
        lua_settop(L, base);
        return "";
    }
    size_t n;
    const char *s = lua_tolstring(L, -1, &n);
    std::string out(s, n);
    lua_settop(L, base);
    return out;
}

void ProtobufTest::set_bytes(const char *global, const std::string &bytes) {
    lua_pushlstring(L, bytes.data(), bytes.size());
    lua_setglobal(L, global);
}

// Runs inside dir, so args can name schemas by bare file name. Input and output go through files,
// which keeps binary messages intact. The text "protoc failed" is the failure signal load_schema
// compares against.
std::string ProtobufTest::protoc(const std::string &args, const std::string &input) {
    std::string in = write_file(dir + "/protoc.in", input);
    std::string out = dir + "/protoc.out";
    std::string cmd = "cd '" + dir + "' && protoc " + args + " < '" + in + "' > '" + out + "' 2> protoc.err";
    int rc = system(cmd.c_str());
    if (rc != 0) {
        ADD_FAILURE() << "protoc " << args << ": " << read_file(dir + "/protoc.err");
        return "protoc failed";
    }
    return read_file(out);
}

bool ProtobufTest::load_schema(const std::string &name, const std::string &proto) {
    write_file(dir + "/" + name + ".proto", proto);
    // With -o the descriptor set goes to the .pb file, so protoc's returned output matters here
    // only as the failure signal.
    if (protoc("-o " + name + ".pb " + name + ".proto", "") == "protoc failed") return false;
    set_bytes("schema", read_file(dir + "/" + name + ".pb"));
    std::string r = run("return protobuf.load(schema)");
    // run joins the results with commas, so a successful load, which also returns a position,
    // starts with "true,".
    if (r.rfind("true,", 0) != 0) {
        ADD_FAILURE() << "load of " << name << ": " << r;
        return false;
    }
    return true;
}

std::string ProtobufTest::protoc_encode(const std::string &name, const std::string &type,
                                        const std::string &text) {
    return protoc("--encode=" + type + " " + name + ".proto", text);
}

std::string ProtobufTest::protoc_decode(const std::string &name, const std::string &type,
                                        const std::string &bytes) {
    return protoc("--decode=" + type + " " + name + ".proto", bytes);
}

// The runtime's memory-error naming (linked for the library) sits beside print,
// which wants the log channel; these tests have none.
extern "C" void vexo_nprint(const char *, size_t) {}
