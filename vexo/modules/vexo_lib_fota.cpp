// The fota library: a firmware update fed piece by piece to the board's
// update writer, from strings, zbuffs or a file.
#include "rotable2.h"
#include "vexo_fota.h"
#include "vexo_fs.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_spi.h"
#include "vexo_zbuff.h"

#define VEXO_LOG_TAG "fota"

namespace {

constexpr size_t kFilePiece = 4096;

// fota.init(target, len, spi_device): target a file path, or a flash address
// (default -1: internal flash).
int l_fota_init(lua_State *L) {
    const char *path = nullptr;
    size_t pathlen = 0;
    uint32_t address = 0xFFFFFFFFu;
    if (lua_type(L, 1) == LUA_TSTRING)
        path = lua_tolstring(L, 1, &pathlen);
    else
        address = static_cast<uint32_t>(luaL_optinteger(L, 1, -1));
    auto len = static_cast<uint32_t>(luaL_optinteger(L, 2, 0));
    auto *device = static_cast<vexo_spi_device_t *>(luaL_testudata(L, 3, VEXO_SPI_META_DEVICE));
    lua_pushboolean(L, vexo_fota_init(address, len, device, path, static_cast<uint32_t>(pathlen)) == 0);
    return 1;
}

int l_fota_wait(lua_State *L) {
    lua_pushboolean(L, vexo_fota_wait_ready() == 1);
    return 1;
}

// success, done, code of a writer result: still storing (r > 0) true, false;
// all handed over (0) true, true; refused (r < 0) false, true.
int prvPushResult(lua_State *L, int r) {
    lua_pushboolean(L, r >= 0);
    lua_pushboolean(L, r <= 0);
    lua_pushinteger(L, r);
    return 3;
}

// fota.run(data, offset, length): a string, or a zbuff's used bytes from
// offset (default 0) for length (default: the rest of them).
int l_fota_run(lua_State *L) {
    const uint8_t *data;
    size_t len = 0;
    vexo_zbuff_t *buff = vexo_zbuff_test(L, 1);
    if (buff) {
        lua_Integer used = buff->used, offset = luaL_optinteger(L, 2, 0);
        lua_Integer length = luaL_optinteger(L, 3, used - offset);
        // Only the bytes the buffer holds are an update's bytes.
        if (offset < 0 || length < 0 || offset > used || length > used - offset) {
            VLOGE("len too long %d > %d", static_cast<int>(length), static_cast<int>(used));
            lua_pushboolean(L, 0);
            lua_pushboolean(L, 1);
            lua_pushinteger(L, -1);
            return 3;
        }
        data = buff->addr + offset;
        len = static_cast<size_t>(length);
    } else {
        data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 1, &len));
    }
    return prvPushResult(L, vexo_fota_write(data, static_cast<uint32_t>(len)));
}

// Not done: true, false. Done: whether it succeeded, true.
int l_fota_is_done(lua_State *L) {
    int r = vexo_fota_done();
    lua_pushboolean(L, r >= 0);
    lua_pushboolean(L, r <= 0);
    return 2;
}

int l_fota_finish(lua_State *L) {
    vexo_fota_end(static_cast<uint8_t>(lua_toboolean(L, 1)));
    lua_pushboolean(L, 1);
    return 1;
}

// fota.file(path): the whole file, in pieces of 4 KiB.
int l_fota_file(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    int fd = vexo_fs_fopen(path, "rb");
    if (fd == 0) {
        VLOGE("no such file for FOTA %s", path);
        lua_pushboolean(L, 0);
        lua_pushboolean(L, 0);
        lua_pushinteger(L, 0);
        return 3;
    }
    auto *buf = static_cast<uint8_t *>(vexo_heap_malloc(kFilePiece));
    if (!buf) {
        vexo_fs_fclose(fd);
        VLOGE("out of memory when reading file %s", path);
        lua_pushboolean(L, 0);
        lua_pushboolean(L, 0);
        lua_pushinteger(L, 0);
        return 3;
    }
    int r = 1;
    size_t n;
    while (r >= 0 && (n = vexo_fs_fread(buf, 1, kFilePiece, fd)) > 0)
        r = vexo_fota_write(buf, static_cast<uint32_t>(n));
    vexo_heap_free(buf);
    vexo_fs_fclose(fd);
    return prvPushResult(L, r);
}

const rotable_Reg_t reg_fota[] = {
    {"init", ROREG_FUNC(l_fota_init)},
    {"wait", ROREG_FUNC(l_fota_wait)},
    {"run", ROREG_FUNC(l_fota_run)},
    {"isDone", ROREG_FUNC(l_fota_is_done)},
    {"finish", ROREG_FUNC(l_fota_finish)},
    {"file", ROREG_FUNC(l_fota_file)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_fota(lua_State *L) {
    vexo_newlib2(L, reg_fota);
    return 1;
}
