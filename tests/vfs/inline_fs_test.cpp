// The inline files at "/lua/": read-only, byte-exact, and byte code the
// interpreter loads.
#include <gtest/gtest.h>

#include <string>

#include "lua.hpp"
#include "vexo_fs.h"
#include "vfs_stubs.h"

namespace {

// Registers and mounts the RAM file system only to get "/lua/" along with it; no test of this
// fixture opens a file in "/ram/".
class InlineFs : public ::testing::Test {
  protected:
    void SetUp() override {
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_ram);
        vexo_fs_conf_t conf{nullptr, 0, "ram", "/ram/"}; // the first mount brings "/lua/" along
        ASSERT_EQ(vexo_fs_mount(&conf), 0);
    }
};

std::string read_all(const char *path, const char *mode) {
    int fd = vexo_fs_fopen(path, mode);
    if (fd == 0) return "<none>";
    std::string bytes;
    char buf[333];
    size_t n;
    while ((n = vexo_fs_fread(buf, 1, sizeof(buf), fd)) > 0)
        bytes.append(buf, n);
    EXPECT_EQ(vexo_fs_feof(fd), 1);
    vexo_fs_fclose(fd);
    return bytes;
}

TEST_F(InlineFs, ScriptsReadAsTheirByteCodeAndLoad) {
    for (const char *name : {"sys.lua", "sysplus.lua"}) {
        SCOPED_TRACE(name);
        std::string path = std::string("/lua/") + name;
        const luadb_file_t *entry = vexo_inline2_libs;
        // An entry with a null ptr closes the table. An unknown name stops there, and the
        // assertion after the loop catches it before ptr is used.
        while (entry->ptr != nullptr && std::string(entry->name) != name)
            entry++;
        ASSERT_NE(entry->ptr, nullptr);

        std::string bytes = read_all(path.c_str(), "rb");
        ASSERT_EQ(bytes.size(), entry->size);
        EXPECT_EQ(vexo_fs_fsize(path.c_str()), entry->size);
        EXPECT_EQ(bytes, std::string(reinterpret_cast<const char *>(entry->ptr), entry->size));
        EXPECT_EQ(bytes, read_all(path.c_str(), "r"));
        // LUA_SIGNATURE is ESC followed by "Lua", four bytes that tell byte code from source text.
        EXPECT_EQ(bytes.substr(0, 4), LUA_SIGNATURE);

        lua_State *L = luaL_newstate();
        // Mode "b" accepts byte code only. The chunk is loaded but not run, so this checks that
        // its format fits the linked interpreter.
        EXPECT_EQ(luaL_loadbufferx(L, bytes.data(), bytes.size(), name, "b"), LUA_OK) << lua_tostring(L, -1);
        lua_close(L);
    }
}

TEST_F(InlineFs, ReadOnlyAndExactNames) {
    for (const char *mode : {"w", "w+", "a", "r+", "rb+"})
        EXPECT_EQ(vexo_fs_fopen("/lua/sys.lua", mode), 0) << mode;
    EXPECT_EQ(vexo_fs_fopen("/lua/sys", "r"), 0);
    EXPECT_EQ(vexo_fs_fexist("/lua/sysplus.lua"), 1);
    EXPECT_EQ(vexo_fs_fexist("/lua/SYS.lua"), 0);
    EXPECT_EQ(vexo_fs_fsize("/lua/none.lua"), 0u);
    EXPECT_EQ(vexo_fs_remove("/lua/sys.lua"), -1);
    vexo_fs_info_t info;
    ASSERT_EQ(vexo_fs_info("/lua/", &info), 0);
    EXPECT_STREQ(info.filesystem, "inline");
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_EQ(info.total_block, 0u);
}

TEST_F(InlineFs, OpenWithoutMemory) {
    vfs_stubs::set_alloc_budget(0);
    EXPECT_EQ(vexo_fs_fopen("/lua/sys.lua", "r"), 0);
    // Lifted by hand, since this fixture has no TearDown that would do it.
    vfs_stubs::set_alloc_budget(-1);
    EXPECT_TRUE(vfs_stubs::logged("4 fs out of memory when malloc vexo_fs_inline_t"));
}

TEST_F(InlineFs, SeekStaysInsideTheFile) {
    size_t size = vexo_fs_fsize("/lua/sys.lua");
    int fd = vexo_fs_fopen("/lua/sys.lua", "rb");
    ASSERT_GT(fd, 0);
    EXPECT_EQ(vexo_fs_getc(fd), 0x1B);
    // The first getc moved the position to 1, so two more give 3, the last byte of ESC, L, u, a.
    EXPECT_EQ(vexo_fs_fseek(fd, 2, SEEK_CUR), 0);
    EXPECT_EQ(vexo_fs_getc(fd), 'a');
    vexo_fs_fseek(fd, -1, SEEK_END);
    EXPECT_EQ(vexo_fs_ftell(fd), static_cast<long>(size) - 1);
    EXPECT_NE(vexo_fs_getc(fd), -1);
    EXPECT_EQ(vexo_fs_getc(fd), -1);
    // Ten past the end is held at the size, and further down ten before the start is held at 0.
    vexo_fs_fseek(fd, 10, SEEK_END);
    EXPECT_EQ(vexo_fs_ftell(fd), static_cast<long>(size));
    char buf[4];
    EXPECT_EQ(vexo_fs_fread(buf, 1, 4, fd), 0u);
    vexo_fs_fseek(fd, -10, SEEK_SET);
    EXPECT_EQ(vexo_fs_ftell(fd), 0);
    vexo_fs_fclose(fd);
}

} // namespace
