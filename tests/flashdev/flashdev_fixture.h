// The flash-device libraries on the virtual board, each case a script task in
// its own process: a W25Q-class NOR model on script SPI bus 2 behind PB3 (as
// vexora-sim --spiflash attaches it), the internal flash's key-value area, and
// Lua helpers that read the model behind the driver's back.
#pragma once

#include <string.h>

#include <memory>
#include <string>

#include "core_dma.h"
#include "core_gpio.h"
#include "spi.h"
#include "spi_nor.h"
#include "test_rtos_fixture.h"
#include "vexo_fs.h"
#include "vexo_lib_io.h"
#include "../../vexo/vfs/vexo_vfs_lfs2.h"
#include "vexo_zbuff.h"
#include "zk8810.h"

extern "C" int luaopen_zbuff(lua_State *L);
extern "C" int luaopen_spi(lua_State *L);
extern "C" int luaopen_sfd(lua_State *L);
extern "C" int luaopen_sfud(lua_State *L);
extern "C" int luaopen_fskv(lua_State *L);
extern "C" int luaopen_pack(lua_State *L);
extern "C" int luaopen_json(lua_State *L);

namespace flashdev {

using namespace vx::sim;

constexpr unsigned kNorPort = 3; // SPI2 in the model's numbering
constexpr int kNorCs = 19;       // PB3

inline std::unique_ptr<spinor::SpiNor> g_nor;

// A NOR part of `size` bytes with its JEDEC memory type, in memory or over
// an image file (which then gives the size).
inline void AttachNor(size_t size = 4u << 20, uint8_t type = 0x40, const std::string &path = "") {
    std::lock_guard g(board_lock());
    g_nor = std::make_unique<spinor::SpiNor>();
    spinor::Config c;
    c.size = size;
    c.memory_type = type;
    std::string error;
    ASSERT_TRUE(g_nor->open(path, c, error)) << error;
    spi::attach(kNorPort, g_nor.get(), kNorCs);
}

// nor_bytes(offset, len): what the part holds.
inline int NorBytes(lua_State *L) {
    auto off = static_cast<size_t>(luaL_checkinteger(L, 1)),
         len = static_cast<size_t>(luaL_checkinteger(L, 2));
    std::lock_guard g(board_lock());
    if (off + len > g_nor->size()) return luaL_error(L, "past the part");
    lua_pushlstring(L, reinterpret_cast<const char *>(g_nor->memory() + off), len);
    return 1;
}

// nor_stats(): page programs, erases, instructions the part ignored.
inline int NorStats(lua_State *L) {
    std::lock_guard g(board_lock());
    const spinor::Stats &s = g_nor->stats();
    lua_pushinteger(L, s.page_programs);
    lua_pushinteger(L, s.erases);
    lua_pushinteger(L, s.ignored);
    return 3;
}

// flash_bytes(addr, len): the internal flash at addr.
inline int FlashBytes(lua_State *L) {
    auto addr = static_cast<uintptr_t>(luaL_checkinteger(L, 1));
    auto len = static_cast<size_t>(luaL_checkinteger(L, 2));
    lua_pushlstring(L, reinterpret_cast<const char *>(addr), len);
    return 1;
}

class FlashDevTest : public ScriptTest {
  protected:
    // Runs the script with zbuff, spi, sfd, sfud, pack, json, fskv and the board's io and fs
    // (over the VFS with the lfs2 driver) as globals; `before` runs first.
    [[noreturn]] void Run(const char *script, std::function<void(lua_State *)> before = {}) {
        before_ = std::move(before);
        script_ = script;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "spi", luaopen_spi, 1);
            luaL_requiref(L, "sfd", luaopen_sfd, 1);
            luaL_requiref(L, "sfud", luaopen_sfud, 1);
            luaL_requiref(L, "pack", luaopen_pack, 1);
            luaL_requiref(L, "json", luaopen_json, 1);
            luaL_requiref(L, "fskv", luaopen_fskv, 1);
            vexo_vfs_init(nullptr);
            vexo_vfs_reg(&vfs_fs_lfs2);
            // The board's io replaces the stock one, file metatable included.
            lua_pushnil(L);
            lua_setfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
            vexo_luaopen_io(L);
            lua_setglobal(L, "io");
            luaopen_fs(L);
            lua_setglobal(L, "fs");
            vexo_luaopen_os(L);
            lua_setglobal(L, "os");
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "nor_bytes", NorBytes);
            lua_register(L, "nor_stats", NorStats);
            lua_register(L, "flash_bytes", FlashBytes);
            if (before_) before_(L);
            Exec(L, script_);
        });
    }
    static inline std::function<void(lua_State *)> before_;
    static inline const char *script_ = nullptr;
};

} // namespace flashdev
