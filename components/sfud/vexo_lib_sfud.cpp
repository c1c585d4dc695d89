// The sfud library: one SPI NOR flash through the serial-flash layer, on a
// script bus (its hardware chip select) or an SPI device; raw reads, writes
// and erases, and flash file system volumes mounted into the VFS.
#include <string.h>

#include "rotable2.h"
#include "sfud.h"
#include "vexo_fs.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_sfud_lfs2.h"
#include "vexo_spi.h"

// Lets scripts set up and use the flash in the device table's first record. sfud.init must come
// first: it points that record at a bus or an SPI device and starts the layer, after which the
// script fetches the record with getDevice and passes it to the other calls. Erases and writes
// return the layer's error number, with 0 for success, while read returns a string and mount a
// boolean.
#define VEXO_LOG_TAG "sfud"

namespace {

// Static because the device record keeps a pointer to it, which is followed on each transfer long
// after sfud.init has returned.
vexo_spi_t sfud_spi_flash;  // the bus form's configuration
int device_ref = LUA_NOREF; // keeps the device form's object alive

// The flash argument: a record of the device table, nothing else.
sfud_flash *prvFlash(lua_State *L, int arg) {
    void *p = lua_touserdata(L, arg);
    // Compares addresses only, so a foreign userdata is never dereferenced. An argument that is no
    // userdata yields null, which matches no record.
    for (size_t i = 0; i < sfud_get_device_num(); i++)
        if (p == sfud_get_device(i)) return sfud_get_device(i);
    // Raises a Lua error and does not come back, so callers need no null check.
    luaL_argerror(L, arg, "not a flash of sfud.getDevice");
    return nullptr;
}

// Reads an optional unsigned 32-bit argument. Negative values and those above 0xFFFFFFFF raise an
// error instead of being cut down to some other address.
uint32_t prvU32(lua_State *L, int arg, lua_Integer def) {
    lua_Integer v = luaL_optinteger(L, arg, def);
    luaL_argcheck(L, v >= 0 && v <= 0xFFFFFFFF, arg, "out of range");
    return static_cast<uint32_t>(v);
}

// sfud.init(spi_id, cs, bit_rate) or sfud.init(device): true when the flash
// was found and set up.
int l_sfud_init(lua_State *L) {
    sfud_flash *f = sfud_get_device(0);
    if (lua_isinteger(L, 1)) {
        vexo_spi_t &c = sfud_spi_flash;
        c = vexo_spi_t{};
        c.id = static_cast<int>(lua_tointeger(L, 1));
        c.cs = static_cast<int>(luaL_optinteger(L, 2, 0));
        c.bandrate = static_cast<int>(luaL_optinteger(L, 3, 20000000));
        // Clock polarity and phase both 1 make SPI mode 3, which 25-series flashes accept as well
        // as mode 0.
        c.CPHA = 1;
        c.CPOL = 1;
        c.dataw = 8;
        c.bit_dict = 1;
        c.master = 1;
        c.mode = 0;
        vexo_spi_setup(&c);
        f->vexo_sfud.vexo_spi = VEXO_SFUD_BUS;
        f->vexo_sfud.user_data = &sfud_spi_flash;
    } else if (auto *d = static_cast<vexo_spi_device_t *>(luaL_testudata(L, 1, VEXO_SPI_META_DEVICE))) {
        // Drops the previous device's reference and takes one on the new object, since the record
        // holds only a bare pointer that the garbage collector cannot see. Passing the same device
        // again works, as the stack keeps it alive meanwhile.
        luaL_unref(L, LUA_REGISTRYINDEX, device_ref);
        lua_pushvalue(L, 1);
        device_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        f->vexo_sfud.vexo_spi = VEXO_SFUD_DEVICE;
        f->vexo_sfud.user_data = d;
    }
    // A first argument of neither form leaves the record as it was: an earlier setup is
    // initialised again, and without one the result is false.
    lua_pushboolean(L, f->vexo_sfud.user_data != nullptr && sfud_init() == SFUD_SUCCESS);
    return 1;
}

int l_sfud_get_device_num(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(sfud_get_device_num()));
    return 1;
}

// sfud.getDevice(index): the device of the table at index (from 0), or nil.
int l_sfud_get_device(lua_State *L) {
    lua_Integer i = luaL_checkinteger(L, 1);
    sfud_flash *f = i >= 0 ? sfud_get_device(static_cast<size_t>(i)) : nullptr;
    if (!f) return 0;
    lua_pushlightuserdata(L, f);
    return 1;
}

int l_sfud_get_device_table(lua_State *L) {
    // The table starts with its first record, so this pointer equals getDevice(0) and is accepted
    // as a flash argument too.
    lua_pushlightuserdata(L, const_cast<sfud_flash *>(sfud_get_device_table()));
    return 1;
}

int l_sfud_erase(lua_State *L) {
    sfud_flash *f = prvFlash(L, 1);
    // Address and size both default to 0, so leaving out the size erases nothing and returns 0.
    lua_pushinteger(L, sfud_erase(f, prvU32(L, 2, 0), prvU32(L, 3, 0)));
    return 1;
}

int l_sfud_chip_erase(lua_State *L) {
    lua_pushinteger(L, sfud_chip_erase(prvFlash(L, 1)));
    return 1;
}

int l_sfud_read(lua_State *L) {
    sfud_flash *f = prvFlash(L, 1);
    uint32_t addr = prvU32(L, 2, 0), size = prvU32(L, 3, 0);
    uint8_t *buf = nullptr;
    sfud_err e = SFUD_ERR_ADDR_OUT_OF_BOUND;
    // Checked before allocating, so a script cannot ask for a buffer larger than the flash.
    // sfud_read still checks the address together with the size.
    if (f->init_ok && size <= f->chip.capacity) {
        // A zero-length read still asks for one byte, so a null pointer can only mean that memory
        // ran out.
        buf = static_cast<uint8_t *>(vexo_heap_malloc(size ? size : 1));
        e = buf ? sfud_read(f, addr, size, buf) : SFUD_ERR_READ;
    }
    if (e != SFUD_SUCCESS) {
        VLOGD("sfud_read re %d", e);
        // Failure gives an empty string, the same result as a read of size 0.
        lua_pushliteral(L, "");
    } else {
        lua_pushlstring(L, reinterpret_cast<const char *>(buf), size);
    }
    vexo_heap_free(buf);
    return 1;
}

int l_sfud_write(lua_State *L) {
    sfud_flash *f = prvFlash(L, 1);
    size_t len = 0;
    uint32_t addr = prvU32(L, 2, 0);
    // The length comes from the Lua string itself, so zero bytes inside the data are written like
    // any others.
    const char *data = luaL_checklstring(L, 3, &len);
    lua_pushinteger(L, sfud_write(f, addr, len, reinterpret_cast<const uint8_t *>(data)));
    return 1;
}

int l_sfud_erase_write(lua_State *L) {
    sfud_flash *f = prvFlash(L, 1);
    size_t len = 0;
    uint32_t addr = prvU32(L, 2, 0);
    const char *data = luaL_checklstring(L, 3, &len);
    lua_pushinteger(L, sfud_erase_write(f, addr, len, reinterpret_cast<const uint8_t *>(data)));
    return 1;
}

int l_sfud_get_info(lua_State *L) {
    sfud_flash *f = prvFlash(L, 1);
    // Returns the capacity, then the smallest erase size, both in bytes. Both are 0 before the
    // first sfud.init.
    lua_pushinteger(L, f->chip.capacity);
    lua_pushinteger(L, f->chip.erase_gran);
    return 2;
}

// sfud.mount(flash, mount_point, offset, maxsize): true once the volume is
// mounted into the VFS.
int l_sfud_mount(lua_State *L) {
    sfud_flash *f = prvFlash(L, 1);
    const char *mount_point = luaL_checkstring(L, 2);
    uint32_t offset = prvU32(L, 3, 0), maxsize = prvU32(L, 4, 0);
    flashfs_t *fs = vexo_sfud_lfs2_mount(f, offset, maxsize);
    if (!fs) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // The volume's pointer travels in the field typed as a string, so it must not be read as text.
    vexo_fs_conf_t conf{reinterpret_cast<char *>(fs), 0, "lfs2", mount_point};
    int ret = vexo_fs_mount(&conf);
    VLOGD("vfs mount %s ret %d", mount_point, ret);
    // The volume was already mounted on the flash by this point, so a refusal by the VFS has to
    // unmount and free it here.
    if (ret != 0) vexo_sfud_lfs2_free(fs);
    lua_pushboolean(L, ret == 0);
    return 1;
}

const rotable_Reg_t reg_sfud[] = {
    {"init", ROREG_FUNC(l_sfud_init)},
    {"getDeviceNum", ROREG_FUNC(l_sfud_get_device_num)},
    {"getDevice", ROREG_FUNC(l_sfud_get_device)},
    {"getDeviceTable", ROREG_FUNC(l_sfud_get_device_table)},
    {"erase", ROREG_FUNC(l_sfud_erase)},
    {"chipErase", ROREG_FUNC(l_sfud_chip_erase)},
    {"read", ROREG_FUNC(l_sfud_read)},
    {"write", ROREG_FUNC(l_sfud_write)},
    {"eraseWrite", ROREG_FUNC(l_sfud_erase_write)},
    {"getInfo", ROREG_FUNC(l_sfud_get_info)},
    {"mount", ROREG_FUNC(l_sfud_mount)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_sfud(lua_State *L) {
    vexo_newlib2(L, reg_sfud);
    return 1;
}
