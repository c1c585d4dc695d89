// The sfd library and the C entry points: flash devices opened by scripts
// (W25Q over SPI, a zbuff, the on-chip area), the C side's on-chip device,
// and the key-value store's volume on it.
#include <string.h>

#include "rotable2.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_sfd.h"

// Calls from scripts and from C both end in the operation table of a device record. A script's
// record lives in a Lua userdata, while the C side's single on-chip record is on the heap. The
// file system reaches its device through callbacks that turn a block and offset into a flat offset
// and call the vexo_sfd functions. The C side creates the device first and then mounts the volume
// on it; each global is set only once its step has fully succeeded.
#define VEXO_LOG_TAG "sfd"

namespace {

constexpr const char *kMeta = "SFD*";
// 65536 / 4096 gives 16 blocks, one for each erasable sector.
constexpr uint32_t kVolumeBlocks = SFD_ONCHIP_SIZE / SFD_SECTOR;

// ------------------------------------------------------------- the volume

sfd_drv_t *Dev(const flashfs_config *c) {
    return static_cast<sfd_drv_t *>(c->context);
}

// Block 3 with off 256 is byte 3 * 4096 + 256 = 12544 of the device.
uint32_t At(const flashfs_config *c, uint32_t block, uint32_t off) {
    return block * c->block_size + off;
}

// Device failures reach the file system as I/O errors.
int lfs_read(const flashfs_config *c, uint32_t block, uint32_t off, void *buffer, uint32_t size) {
    // Drivers answer success with either 0 or a byte count, so only a negative result is an error.
    return vexo_sfd_read(Dev(c), static_cast<char *>(buffer), At(c, block, off), size) < 0 ? FLASHFS_ERR_IO
                                                                                           : 0;
}

int lfs_prog(const flashfs_config *c, uint32_t block, uint32_t off, const void *buffer, uint32_t size) {
    return vexo_sfd_write(Dev(c), static_cast<const char *>(buffer), At(c, block, off), size) < 0
               ? FLASHFS_ERR_IO
               : 0;
}

int lfs_erase(const flashfs_config *c, uint32_t block) {
    return vexo_sfd_erase(Dev(c), At(c, block, 0), c->block_size) != 0 ? FLASHFS_ERR_IO : 0;
}

// This layer buffers nothing between the file system and the driver, so there is nothing to flush.
int lfs_sync(const flashfs_config *) {
    return 0;
}

// The configuration points at buffers inside v itself, so v must stay at its address for as long
// as the volume is mounted. The sizes are taken from those arrays; the read and program buffers
// have to stay equal, because cache_size describes both.
void prvFillConfig(vexo_sfd_lfs_t *v, sfd_drv_t *drv) {
    flashfs_config &c = v->cfg;
    c.context = drv;
    c.read = lfs_read;
    c.prog = lfs_prog;
    c.erase = lfs_erase;
    c.sync = lfs_sync;
    c.read_size = sizeof v->read_buffer;
    c.prog_size = sizeof v->prog_buffer;
    c.block_size = SFD_SECTOR;
    c.block_count = kVolumeBlocks;
    c.block_cycles = 200;
    c.cache_size = sizeof v->read_buffer;
    c.lookahead_size = sizeof v->lookahead_buffer;
    c.name_max = 63;
    c.read_buffer = v->read_buffer;
    c.prog_buffer = v->prog_buffer;
    c.lookahead_buffer = v->lookahead_buffer;
}

// ------------------------------------------------------------ the library

sfd_drv_t *prvCheck(lua_State *L) {
    // Raises a Lua error unless argument 1 is a userdata made by sfd.init, so callers never see
    // null.
    return static_cast<sfd_drv_t *>(luaL_checkudata(L, 1, kMeta));
}

// An absent or nil argument gives def. A negative value or one above 0x7FFFFFFF raises a Lua
// error, which keeps the value within the int that drivers return as a count.
size_t prvSize(lua_State *L, int arg, lua_Integer def) {
    lua_Integer v = luaL_optinteger(L, arg, def);
    luaL_argcheck(L, v >= 0 && v <= 0x7FFFFFFF, arg, "out of range");
    return static_cast<size_t>(v);
}

// sfd.init("spi", bus, cs) / ("zbuff", zbuff) / ("onchip"): a device, or
// nothing when the type is unknown or the device does not start.
int l_sfd_init(lua_State *L) {
    const char *type = luaL_checkstring(L, 1);
    // Zeroed so that the page count and chip ID hold defined values until, or unless, the driver
    // fills them.
    sfd_drv_t d{};
    vexo_zbuff_t *zb = nullptr;
    if (strcmp(type, "spi") == 0) {
        d.type = SFD_TYPE_SPI;
        d.opts = &sfd_w25q_opts;
        d.cfg.spi.id = static_cast<int>(luaL_checkinteger(L, 2));
        d.cfg.spi.cs = static_cast<int>(luaL_checkinteger(L, 3));
    } else if (strcmp(type, "zbuff") == 0) {
        zb = vexo_zbuff_check(L, 2);
        d.type = SFD_TYPE_ZBUFF;
        d.opts = &sfd_mem_opts;
        d.cfg.zbuff = zb;
    } else if (strcmp(type, "onchip") == 0 && &sfd_onchip_opts != nullptr) {
        // The table is a weak symbol: without a chip port its address is null, and "onchip" is
        // then handled like an unknown type.
        d.type = SFD_TYPE_ONCHIP_SCRIPT;
        d.opts = &sfd_onchip_opts;
    } else {
        return 0;
    }
    auto *u = static_cast<sfd_drv_t *>(lua_newuserdata(L, sizeof(sfd_drv_t)));
    *u = d;
    luaL_setmetatable(L, kMeta);
    // The record holds only a raw pointer, which the garbage collector cannot see; the user value
    // gives it a real reference to the zbuff.
    if (zb) {
        // The device keeps its buffer alive.
        lua_pushvalue(L, 2);
        lua_setuservalue(L, -2);
    }
    // On failure the userdata is simply left for the garbage collector, as the record owns no
    // other memory here.
    if (u->opts->initialize(u) != 0) return 0;
    return 1;
}

int l_sfd_status(lua_State *L) {
    sfd_drv_t *d = prvCheck(L);
    // The number is the driver's own: a started W25Q gives 1, while a working zbuff device gives
    // 0.
    lua_pushinteger(L, d->opts->status(d));
    return 1;
}

// sfd.read(dev, offset, len): len bytes, or nil when the device failed.
int l_sfd_read(lua_State *L) {
    sfd_drv_t *d = prvCheck(L);
    size_t offset = prvSize(L, 2, 0), len = prvSize(L, 3, 0);
    luaL_Buffer b;
    char *p = luaL_buffinitsize(L, &b, len);
    // A driver may deliver less than asked. Reading 10 bytes at 16380 from a 16384-byte zbuff
    // yields 4 bytes of data and 6 of these zeros, still as a 10-byte string.
    memset(p, 0, len);
    if (d->opts->read(d, p, offset, len) < 0) {
        // Only the top value is returned, so anything the unfinished buffer left on the stack
        // below nil is dropped.
        lua_pushnil(L);
        return 1;
    }
    luaL_pushresultsize(&b, len);
    return 1;
}

int l_sfd_write(lua_State *L) {
    sfd_drv_t *d = prvCheck(L);
    size_t offset = prvSize(L, 2, 0), len = 0;
    const char *data = luaL_checklstring(L, 3, &len);
    // True means the driver reported no failure; a zbuff device that stored only the part inside
    // its buffer also gives true.
    lua_pushboolean(L, d->opts->write(d, data, offset, len) >= 0);
    return 1;
}

int l_sfd_erase(lua_State *L) {
    sfd_drv_t *d = prvCheck(L);
    // The default length is one sector, but an unaligned offset on SPI flash touches two: 5000
    // erases those at 4096 and 8192.
    size_t offset = prvSize(L, 2, 0), len = prvSize(L, 3, SFD_SECTOR);
    lua_pushboolean(L, d->opts->erase(d, offset, len) == 0);
    return 1;
}

int l_sfd_ioctl(lua_State *L) {
    sfd_drv_t *d = prvCheck(L);
    // The driver's result is dropped and its argument is null, so a script learns nothing from
    // this call.
    d->opts->ioctl(d, static_cast<size_t>(luaL_optinteger(L, 2, 0)), nullptr);
    return 0;
}

int l_sfd_id(lua_State *L) {
    sfd_drv_t *d = prvCheck(L);
    // The length is explicit because the ID is binary and may contain zero bytes. A zbuff device
    // returns eight zeros, as its driver sets no ID.
    lua_pushlstring(L, d->chip_id, sizeof d->chip_id);
    return 1;
}

const rotable_Reg_t reg_sfd[] = {
    {"init", ROREG_FUNC(l_sfd_init)},   {"status", ROREG_FUNC(l_sfd_status)},
    {"read", ROREG_FUNC(l_sfd_read)},   {"write", ROREG_FUNC(l_sfd_write)},
    {"erase", ROREG_FUNC(l_sfd_erase)}, {"ioctl", ROREG_FUNC(l_sfd_ioctl)},
    {"id", ROREG_FUNC(l_sfd_id)},       {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

sfd_drv_t *sfd_onchip;
vexo_sfd_lfs_t *sfd_lfs;

// Once the device exists, further calls do nothing. After a failure the global stays null, so a
// later call starts afresh.
int vexo_sfd_onchip_init(void) {
    if (sfd_onchip) return 0;
    if (&sfd_onchip_opts == nullptr) return -3;
    auto *d = static_cast<sfd_drv_t *>(vexo_heap_malloc(sizeof(sfd_drv_t)));
    if (!d) return -1;
    memset(d, 0, sizeof *d);
    auto *c = static_cast<sfd_onchip_t *>(vexo_heap_malloc(sizeof(sfd_onchip_t)));
    if (!c) {
        vexo_heap_free(d);
        return -2;
    }
    memset(c, 0, sizeof *c);
    d->type = SFD_TYPE_ONCHIP;
    d->opts = &sfd_onchip_opts;
    // The context is attached before initialising so that the driver can find it in the record.
    d->userdata = c;
    if (d->opts->initialize(d) != 0) {
        vexo_heap_free(c);
        vexo_heap_free(d);
        return -3;
    }
    sfd_onchip = d;
    return 0;
}

int vexo_sfd_read(sfd_drv_t *drv, char *buff, size_t offset, size_t len) {
    return drv ? drv->opts->read(drv, buff, offset, len) : -1;
}

int vexo_sfd_write(sfd_drv_t *drv, const char *buff, size_t offset, size_t len) {
    return drv ? drv->opts->write(drv, buff, offset, len) : -1;
}

int vexo_sfd_erase(sfd_drv_t *drv, size_t offset, size_t len) {
    return drv ? drv->opts->erase(drv, offset, len) : -1;
}

int vexo_sfd_lfs_init(sfd_drv_t *drv) {
    // With a volume already mounted, drv is ignored and the first device stays in use.
    if (sfd_lfs) return 0;
    auto *v = static_cast<vexo_sfd_lfs_t *>(vexo_heap_malloc(sizeof(vexo_sfd_lfs_t)));
    if (!v) {
        vexo_log_log(VEXO_LOG_ERROR, "lfs", "out of memory when malloc sfd_lfs");
        return -1;
    }
    memset(v, 0, sizeof *v);
    prvFillConfig(v, drv);
    int ret = flashfs_mount(&v->lfs, &v->cfg);
    // Any mount error leads to the format, which discards what the volume held.
    if (ret != 0) {
        vexo_log_log(VEXO_LOG_INFO, "lfs", "sfd_lfs mount ret %d, exec auto-format", ret);
        ret = flashfs_format(&v->lfs, &v->cfg);
        if (ret != 0) {
            vexo_log_log(VEXO_LOG_ERROR, "lfs", "sfd_lfs auto-format ret %d", ret);
        } else {
            // Formatting only writes an empty file system; it takes a second mount to make v
            // usable.
            ret = flashfs_mount(&v->lfs, &v->cfg);
            if (ret != 0) vexo_log_log(VEXO_LOG_ERROR, "lfs", "sfd_lfs remount ret %d", ret);
        }
        if (ret != 0) {
            vexo_heap_free(v);
            return ret;
        }
    }
    sfd_lfs = v;
    vexo_log_log(VEXO_LOG_DEBUG, "lfs", "init ok");
    return 0;
}

int luaopen_sfd(lua_State *L) {
    // This pushes the metatable whether it is new or already registered, so one pop balances both
    // cases. It must be registered before sfd.init attaches it. It gets no fields here, so scripts
    // call sfd.read(dev, ...) rather than dev:read(...).
    luaL_newmetatable(L, kMeta);
    lua_pop(L, 1);
    vexo_newlib2(L, reg_sfd);
    return 1;
}

} // extern "C"
