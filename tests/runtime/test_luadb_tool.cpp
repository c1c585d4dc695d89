// The mkscriptimage tool end to end: a directory packed (with and without
// byte code) and read back by the firmware's reader; bad input refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core_heap.h"
#include "lua.hpp"
#include "sim/board.h"
#include "vexo_vfs_luadb.h"
#include "zk8810.h"

#ifdef MKSCRIPTIMAGE_PATH

namespace {

// Runs the packer as a child process on a temporary directory, then mounts its output with the
// firmware's reader and runs the packed script. SetUp() lays out the input and the board heap,
// Write() adds files, Tool() returns the exit status, and MountFile() loads the result. The tests
// expect status 0 for success, 1 for input that cannot be packed and 2 for wrong arguments.
class MkScriptImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexora-mkimage-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable array, and dir_ can
        // be set only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(system(("mkdir '" + dir_ + "/app' '" + dir_ + "/app/sub'").c_str()), 0);
        Write("app/main.lua", "return 6 * 7\n");
        // The explicit length keeps the leading zero byte, which would otherwise end the string.
        Write("app/logo.bin", std::string("\x00\x01\xFF", 3));
        Write("app/.hidden", "skipped");
        Write("app/sub/deeper.lua", "skipped: the image has no directories");
        vx::sim::board_init({});
        OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    void Write(const std::string &name, const std::string &data) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    }
    int Tool(const std::string &args) {
        int status = system((std::string(MKSCRIPTIMAGE_PATH) + " " + args + " >/dev/null 2>&1").c_str());
        // A tool killed by a signal gives -1, which matches none of the expected statuses.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Mounts the image file; null when it does not mount.
    luadb_fs_t *MountFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        // Held in the fixture because the mounted files point into it; the next MountFile() call
        // replaces it.
        image_ = s.str();
        return vexo_luadb_mount_area(reinterpret_cast<const uint8_t *>(image_.data()), image_.size());
    }
    // The value the chunk returns, run on a plain interpreter.
    static lua_Integer RunChunk(const luadb_file_t &f) {
        lua_State *L = luaL_newstate();
        // Stays -1 when loading or running fails, so a broken chunk cannot pass for 42. The mode
        // "bt" accepts both source and byte code.
        lua_Integer v = -1;
        if (luaL_loadbufferx(L, reinterpret_cast<const char *>(f.ptr), f.size, f.name, "bt") == LUA_OK &&
            lua_pcall(L, 0, 1, 0) == LUA_OK)
            v = lua_tointeger(L, -1);
        lua_close(L);
        return v;
    }

    std::string dir_, image_;
};

TEST_F(MkScriptImageTest, PacksTheDirectoryAsSourceOrByteCode) {
    struct Case {
        const char *flags;
        const char *script;
        bool binary;
    } cases[] = {{"", "main.lua", false}, {"--compile --version 7", "main.luac", true}};
    for (const Case &c : cases) {
        std::string out = dir_ + "/script.bin";
        ASSERT_EQ(Tool(std::string(c.flags) + " " + out + " " + dir_ + "/app"), 0) << c.flags;
        luadb_fs_t *fs = MountFile(out);
        ASSERT_NE(fs, nullptr) << c.flags;
        EXPECT_EQ(fs->version, c.binary ? 7 : 1);
        ASSERT_EQ(fs->filecount, 2) << "hidden files and sub-directories are left out";
        // main.lua was written first, yet logo.bin is expected first: the test relies on this
        // order in the image.
        EXPECT_STREQ(fs->files[0].name, "logo.bin");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(fs->files[0].ptr), fs->files[0].size),
                  std::string("\x00\x01\xFF", 3));
        EXPECT_STREQ(fs->files[1].name, c.script);
        EXPECT_EQ(fs->files[1].ptr[0] == 0x1B, c.binary) << "byte code starts with ESC";
        EXPECT_EQ(RunChunk(fs->files[1]), 42);
    }
}

TEST_F(MkScriptImageTest, RefusesBadInput) {
    Write("app/broken.lua", "x = = 1");
    std::string out = dir_ + "/script.bin";
    EXPECT_EQ(Tool("--compile " + out + " " + dir_ + "/app"), 1) << "a compile error";
    EXPECT_EQ(Tool(out + " " + dir_ + "/missing"), 1);
    Write("app/" + std::string(32, 'n'), "1");
    // Leaves out --compile, under which broken.lua already fails, so that the long name is what is
    // tested.
    EXPECT_EQ(Tool(out + " " + dir_ + "/app"), 1) << "a 32-byte name";
    EXPECT_EQ(Tool("--version 0 " + out + " " + dir_ + "/app/main.lua"), 2);
    EXPECT_EQ(Tool(out), 2);
    EXPECT_EQ(Tool(out + " " + dir_ + "/app/main.lua"), 0) << "one file";
}

} // namespace

#endif
