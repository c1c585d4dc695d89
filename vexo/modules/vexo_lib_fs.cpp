// The fs library: file-system statistics, directories, and mounting and
// formatting by bus name. A script never hands the drivers a volume or an
// address: a bus name picks one of the board's volumes from the table below,
// and anything else is refused.
#include <string.h>

#include "rotable2.h"
#include "vexo_fs.h"
#include "vexo_lib_io.h"
#include "vexo_log.h"
#include "../vfs/vexo_vfs_lfs2.h"

#define VEXO_LOG_TAG "fs"

namespace {

// A volume a script may mount or format: its bus name, the driver that
// serves it and the instance the driver is given.
struct known_bus {
    const char *bus;
    const char *filesystem;
    char *(*instance)(void);
};

const known_bus kBuses[] = {
    {"mcu_flash", "lfs2", [] { return reinterpret_cast<char *>(&LFS); }},
    {"ram", "ram", [] { return static_cast<char *>(nullptr); }},
};

const known_bus *find_bus(const char *bus, const char *filesystem) {
    for (const known_bus &b : kBuses) {
        if (strcmp(b.bus, bus) == 0 && strcmp(b.filesystem, filesystem) == 0) return &b;
    }
    VLOGE("no volume on bus %s for %s", bus, filesystem);
    return nullptr;
}

int l_fs_fsstat(lua_State *L) {
    const char *path = luaL_optstring(L, 1, "/");
    vexo_fs_info_t info;
    memset(&info, 0, sizeof info);
    if (vexo_fs_info(path, &info) != 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(info.total_block));
    lua_pushinteger(L, static_cast<lua_Integer>(info.block_used));
    lua_pushinteger(L, static_cast<lua_Integer>(info.block_size));
    lua_pushlstring(L, info.filesystem, strnlen(info.filesystem, sizeof info.filesystem));
    return 5;
}

int l_fs_fsize(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(vexo_fs_fsize(luaL_checkstring(L, 1))));
    return 1;
}

int l_fs_mkdir(lua_State *L) {
    lua_pushinteger(L, vexo_fs_mkdir(luaL_checkstring(L, 1)));
    return 1;
}

int l_fs_rmdir(lua_State *L) {
    lua_pushinteger(L, vexo_fs_rmdir(luaL_checkstring(L, 1)));
    return 1;
}

// Formats the volume on that bus where it is mounted; -1 for an unknown bus
// or a volume that is not mounted.
int l_fs_mkfs(lua_State *L) {
    const char *bus = luaL_checkstring(L, 1);
    const char *filesystem = luaL_checkstring(L, 2);
    const known_bus *b = find_bus(bus, filesystem);
    if (b == nullptr) {
        lua_pushinteger(L, -1);
        return 1;
    }
    char *instance = b->instance();
    const vexo_vfs_t *vfs = vexo_vfs_self();
    for (const vexo_vfs_mount_t &m : vfs->mounted) {
        if (!m.ok || m.fs == nullptr || m.userdata != instance || strcmp(m.fs->name, filesystem) != 0)
            continue;
        char prefix[sizeof m.prefix];
        memcpy(prefix, m.prefix, sizeof prefix);
        prefix[sizeof prefix - 1] = '\0';
        vexo_fs_conf_t conf{instance, 0, filesystem, prefix};
        lua_pushinteger(L, vexo_fs_mkfs(&conf));
        return 1;
    }
    VLOGE("%s on bus %s is not mounted", filesystem, bus);
    lua_pushinteger(L, -1);
    return 1;
}

int l_fs_mount(lua_State *L) {
    const char *bus = luaL_checkstring(L, 1);
    const char *filesystem = luaL_checkstring(L, 2);
    const char *mount_point = luaL_checkstring(L, 3);
    luaL_optstring(L, 4, ""); // the volume's type is the driver's own
    const known_bus *b = find_bus(bus, filesystem);
    if (b == nullptr) {
        lua_pushinteger(L, -1);
        return 1;
    }
    vexo_fs_conf_t conf{b->instance(), 0, filesystem, mount_point};
    lua_pushinteger(L, vexo_fs_mount(&conf));
    return 1;
}

int l_fs_umount(lua_State *L) {
    vexo_fs_conf_t conf{nullptr, 0, nullptr, luaL_checkstring(L, 1)};
    lua_pushinteger(L, vexo_fs_umount(&conf));
    return 1;
}

const rotable_Reg_t reg_fs[] = {
    {"fsstat", ROREG_FUNC(l_fs_fsstat)}, {"fsize", ROREG_FUNC(l_fs_fsize)}, {"mkdir", ROREG_FUNC(l_fs_mkdir)},
    {"rmdir", ROREG_FUNC(l_fs_rmdir)},   {"mkfs", ROREG_FUNC(l_fs_mkfs)},   {"mount", ROREG_FUNC(l_fs_mount)},
    {"umount", ROREG_FUNC(l_fs_umount)}, {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_fs(lua_State *L) {
    vexo_newlib2(L, reg_fs);
    return 1;
}
