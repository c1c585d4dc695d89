// The loader over a small virtual file system on the virtual board's memory:
// RAM files at the root (standing in for the flash file system) and at
// "/sd/", a script image in the flash window at "/luadb/", and an
// interpreter with the runtime's standard libraries and rtos.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core_heap.h"
#include "lua.hpp"
#include "script_image.h"
#include "sim/board.h"
#include "vexo_bytecode.h"
#include "vexo_fs.h"
#include "vexo_lib_rtos.h"
#include "vexo_loader.h"
#include "vexo_stdlibs.h"
#include "vexo_vfs_luadb.h"
#include "zk8810.h"

namespace loader_test {

// What the runtime logged and printed since the last Take().
std::string TakeOutput();

inline int CollectDump(lua_State *, const void *p, size_t n, void *ud) {
    static_cast<std::string *>(ud)->append(static_cast<const char *>(p), n);
    return 0;
}

// Byte code of src as Debian's interpreter writes it.
inline std::string Compile(const std::string &src, bool strip, const char *chunkname = "=src") {
    lua_State *S = luaL_newstate();
    std::string out;
    if (luaL_loadbufferx(S, src.data(), src.size(), chunkname, "t") == LUA_OK) {
        lua_dump(S, CollectDump, &out, strip);
    } else {
        ADD_FAILURE() << lua_tostring(S, -1);
    }
    lua_close(S);
    return out;
}

inline int PushString(void *ud, const void *src, size_t n) {
    static_cast<std::string *>(ud)->append(static_cast<const char *>(src), n);
    return 1;
}

// Rewrites a chunk between layouts; "" and the reason on failure.
inline std::string Translate(const std::string &in, const vexo_chunk_format_t &from,
                             const vexo_chunk_format_t &to, std::string *why = nullptr) {
    std::string out;
    const char *reason =
        vexo_chunk_translate_mem(&from, &to, in.data(), in.size(), PushString, &out, nullptr, nullptr);
    if (why != nullptr) *why = reason != nullptr ? reason : "";
    return reason != nullptr ? std::string() : out;
}

// The board's byte code for a chunk of Debian's interpreter.
inline std::string ToBoard(const std::string &native) {
    std::string why;
    std::string out = Translate(native, vexo_chunk_native, vexo_chunk_board, &why);
    EXPECT_EQ(why, "");
    return out;
}

class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Once per process: the file system's mutex, made on the board heap by
        // the first case, must not be handed out again by a fresh heap.
        static bool board_ready = [] {
            vx::sim::board_init({});
            OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
            return true;
        }();
        (void)board_ready;
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_ram);
        vexo_vfs_reg(&vfs_fs_luadb);
        vexo_fs_conf_t root = {nullptr, 0, "ram", ""};
        ASSERT_EQ(vexo_fs_mount(&root), 0);
        vexo_fs_conf_t sd = {nullptr, 0, "ram", "/sd/"};
        ASSERT_EQ(vexo_fs_mount(&sd), 0);
        // RAM files outlive a case; each starts without them (the driver
        // lists and removes its files by their stored names).
        vexo_fs_dirent_t ents[16];
        int n;
        while ((n = vfs_fs_ram.opts.lsdir(nullptr, "", ents, 0, 16)) > 0) {
            for (int i = 0; i < n; i++)
                ASSERT_EQ(vfs_fs_ram.opts.remove(nullptr, ents[i].d_name), 0) << ents[i].d_name;
        }
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        vexo_open_stdlibs(L);
        luaL_requiref(L, "rtos", luaopen_rtos, 1);
        lua_pop(L, 1);
        TakeOutput();
    }
    void TearDown() override { lua_close(L); }

    // Writes the script image into the flash window and mounts it (once per case).
    void Image(const std::vector<vx::scriptimage::File> &files) {
        std::string image, error;
        ASSERT_TRUE(vx::scriptimage::build(files, &image, &error)) << error;
        uint8_t *area = vx::sim::flash_memory() + vx::scriptimage::kAreaOffset;
        memset(area, 0xFF, vx::scriptimage::kAreaSize);
        memcpy(area, image.data(), image.size());
        vexo_fs_conf_t luadb = {reinterpret_cast<char *>(static_cast<uintptr_t>(0x01300000)), 0, "luadb",
                                "/luadb/"};
        ASSERT_EQ(vexo_fs_mount(&luadb), 0);
    }

    // A file in RAM: "/x.lua" at the root, "/sd/x.lua" on the stand-in card.
    static void Write(const std::string &path, const std::string &data) {
        int fd = vexo_fs_fopen(path.c_str(), "wb");
        ASSERT_NE(fd, 0) << path;
        ASSERT_EQ(vexo_fs_fwrite(data.data(), 1, data.size(), fd), data.size());
        vexo_fs_fclose(fd);
    }

    // Runs code; "" on success, else the error message.
    std::string Run(const std::string &code) {
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != LUA_OK ||
            lua_pcall(L, 0, 0, 0) != LUA_OK) {
            std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
            lua_pop(L, 1);
            return msg;
        }
        return "";
    }

    // vexo_loadfilex's status, with the message (or "") in *msg; the chunk is popped.
    int LoadFile(const char *path, std::string *msg, const char *mode = nullptr) {
        int top = lua_gettop(L);
        int status = vexo_loadfilex(L, path, mode);
        EXPECT_EQ(lua_gettop(L), top + 1);
        *msg = status == LUA_OK ? "" : lua_tostring(L, -1);
        lua_settop(L, top);
        return status;
    }

    // Loads and calls the file; its first result as a string, or "error: ...".
    std::string RunFile(const char *path) {
        if (vexo_loadfilex(L, path, nullptr) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
            std::string msg = std::string("error: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
            return msg;
        }
        std::string r = luaL_tolstring(L, -1, nullptr);
        lua_pop(L, 2);
        return r;
    }

    lua_State *L = nullptr;
};

} // namespace loader_test
