// A plain interpreter with the base, string, table and math libraries, the
// board's io, os, fs and zbuff, and the VFS mounted as at start-up: the root
// volume ("lfs2" on a RAM flash) at "", the inline scripts at "/lua/", RAM
// files at "/ram/", and on request a script image at "/luadb/". Scripts get
// show(...) and fail_heap(true | false | allocations still allowed).
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "iolib_fakes.h"
#include "vfs_stubs.h"
#include "lua.hpp"
#include "script_image.h"
#include "script_show.h"
#include "vexo_fs.h"
#include "vexo_lib_io.h"
#include "vexo_mem.h"
#include "vexo_vfs_lfs2.h"
#include "vexo_vfs_luadb.h"
#include "vexo_zbuff.h"

class IoLib : public ::testing::Test {
  protected:
    void SetUp() override {
        vfs_stubs::log_lines().clear();
        iolib_fakes::format_root();
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_lfs2);
        vexo_vfs_reg(&vfs_fs_ram);
        vexo_vfs_reg(&vfs_fs_luadb);
        vexo_fs_conf_t root{reinterpret_cast<char *>(&LFS), 0, "lfs2", ""};
        ASSERT_EQ(vexo_fs_mount(&root), 0);
        vexo_fs_conf_t ram{nullptr, 0, "ram", "/ram/"};
        ASSERT_EQ(vexo_fs_mount(&ram), 0);
        // RAM files outlive a test run in the same process; start without them.
        vexo_fs_dirent_t ents[8];
        int n = vexo_fs_lsdir("/ram/", ents, 0, 8);
        for (int i = 0; i < n; i++)
            vexo_fs_remove(("/ram/" + std::string(ents[i].d_name)).c_str());
        L = luaL_newstate();
        const luaL_Reg libs[] = {{"_G", luaopen_base},   {"string", luaopen_string}, {"table", luaopen_table},
                                 {"math", luaopen_math}, {"io", vexo_luaopen_io},    {"os", vexo_luaopen_os},
                                 {"fs", luaopen_fs},     {"zbuff", luaopen_zbuff},   {nullptr, nullptr}};
        for (const luaL_Reg *lib = libs; lib->name != nullptr; lib++) {
            luaL_requiref(L, lib->name, lib->func, 1);
            lua_pop(L, 1);
        }
        lua_register(L, "fail_heap", [](lua_State *S) {
            vfs_stubs::set_alloc_budget(lua_isinteger(S, 1)   ? static_cast<int>(lua_tointeger(S, 1))
                                        : lua_toboolean(S, 1) ? 0
                                                              : -1);
            return 0;
        });
        ASSERT_EQ(luaL_dostring(L, kShow), LUA_OK);
    }
    void TearDown() override {
        vfs_stubs::set_alloc_budget(-1);
        if (L) lua_close(L);
        // The script image's mounted state is the heap's, not the driver's.
        for (vexo_vfs_mount_t &m : vexo_vfs_self()->mounted) {
            if (m.fs == &vfs_fs_luadb) vexo_heap_free(m.userdata);
        }
    }

    // The chunk's first result as text; "error: " and the message when it raised.
    std::string run(const std::string &code) {
        if (luaL_dostring(L, code.c_str()) != LUA_OK) {
            std::string err = lua_tostring(L, -1);
            lua_settop(L, 0);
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
    template <size_t N> void check(const Case (&cases)[N], const std::string &prelude = "") {
        for (const Case &c : cases)
            EXPECT_EQ(run(prelude + c.code), c.expect) << c.what << ": " << c.code;
    }

    // Mounts a script image of these files at "/luadb/", as start-up does.
    void mount_luadb(const std::vector<vx::scriptimage::File> &files) {
        std::string image, error;
        ASSERT_TRUE(vx::scriptimage::build(files, &image, &error)) << error;
        area_.assign(VEXO_LUADB_AREA_SIZE, 0xFF);
        memcpy(area_.data(), image.data(), image.size());
        vexo_fs_conf_t conf{reinterpret_cast<char *>(area_.data()), 0, "luadb", "/luadb/"};
        ASSERT_EQ(vexo_fs_mount(&conf), 0);
    }

    // Every line logged so far, one a line.
    static std::string LogText() {
        std::string text;
        for (const std::string &l : vfs_stubs::log_lines())
            text += l + "\n";
        return text;
    }

    lua_State *L = nullptr;

  private:
    std::vector<uint8_t> area_;
};
