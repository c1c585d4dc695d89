// The fatfs library: puts drive 0 on an SD card, the SDIO placeholder or a
// RAM disk, mounts its FAT volume at once (formatting a medium that holds no
// FAT volume when allowed) and attaches it to the VFS through the "fatfs"
// driver.
#include <string.h>

#include "diskio.h"
#include "rotable2.h"
#include "vexo_fatfs.h"
#include "vexo_fs.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_spi.h"

// Lua scripts call this library to bring up one FAT volume and reach it through the VFS. A mount
// call opens the disk for the chosen mode, mounts the volume with f_mount, formats and mounts
// again when no FAT volume is found, then hands the volume object to vexo_fs_mount. That object is
// one static allocation shared by later mount calls. The "fatfs" driver is registered when the
// library is opened, ahead of the mounts that name it. Mount and free-space failures reach the
// script as false or nil followed by a reason.
#define VEXO_LOG_TAG "fatfs"

namespace {

constexpr lua_Integer kDefaultSpeed = 10000000;
constexpr lua_Integer kDefaultRamDisk = 64 * 1024;
constexpr UINT kWorkArea = 512;

// Allocated and zeroed by the first mount call, then reused. It stays set when a mount fails, so a
// non-null pointer alone does not mean a mounted volume.
FATFS *fs;

// Formats drive 0 with every FAT type allowed; FatFs's result.
FRESULT format_volume() {
    void *work = vexo_heap_malloc(kWorkArea);
    if (work == nullptr) return FR_NOT_ENOUGH_CORE;
    // The zero fields pick f_mkfs defaults: two FATs, 512 root entries on FAT12/16 and a cluster
    // size chosen from the volume size.
    MKFS_PARM parm{FM_ANY, 0, 0, 0, 0};
    FRESULT re = f_mkfs("/", &parm, work, kWorkArea);
    vexo_heap_free(work);
    return re;
}

// Returns the count of pushed values, so a caller can return it straight to Lua. The second value
// is text here, while a mount that gets past open_disk gives a number in that place.
int fail(lua_State *L, const char *msg) {
    lua_pushboolean(L, 0);
    lua_pushstring(L, msg);
    return 2;
}

// Opens drive 0 for the mode; false (and the reason pushed) on failure.
bool open_disk(lua_State *L, int mode, int *pushed) {
    switch (mode) {
    case VEXO_FATFS_MODE_SPI: {
        auto *spi = static_cast<vexo_fatfs_spi_t *>(vexo_heap_malloc(sizeof(vexo_fatfs_spi_t)));
        if (spi == nullptr) {
            *pushed = fail(L, "out of memory when malloc vexo_fatfs_spi_t");
            return false;
        }
        memset(spi, 0, sizeof *spi);
        // Argument 3 decides how the rest is read. With a device object, argument 4 is the speed;
        // with a bus number, argument 4 is the chip select and argument 5 the speed.
        auto *device = static_cast<vexo_spi_device_t *>(luaL_testudata(L, 3, VEXO_SPI_META_DEVICE));
        if (device != nullptr) {
            // The card keeps using the device: keep the object alive with it.
            lua_pushvalue(L, 3);
            // luaL_ref pops the copy pushed above, so the stack is as before. The reference number
            // is not kept, so the registry holds the device until the Lua state closes.
            luaL_ref(L, LUA_REGISTRYINDEX);
            spi->type = 1;
            spi->spi_device = device;
            spi->fast_speed = static_cast<uint32_t>(luaL_optinteger(L, 4, kDefaultSpeed));
        } else {
            spi->type = 0;
            spi->spi_id = static_cast<uint8_t>(luaL_optinteger(L, 3, 0));
            spi->spi_cs = static_cast<uint8_t>(luaL_optinteger(L, 4, 3));
            spi->fast_speed = static_cast<uint32_t>(luaL_optinteger(L, 5, kDefaultSpeed));
            VLOGD("init sdcard at spi=%d cs=%d", spi->spi_id, spi->spi_cs);
        }
        diskio_open_spitf(0, spi);
        return true;
    }
    case VEXO_FATFS_MODE_SDIO: {
        auto *sdio = static_cast<vexo_fatfs_sdio_t *>(vexo_heap_malloc(sizeof(vexo_fatfs_sdio_t)));
        if (sdio == nullptr) {
            *pushed = fail(L, "out of memory when malloc vexo_fatfs_sdio_t");
            return false;
        }
        sdio->id = static_cast<uint8_t>(luaL_optinteger(L, 3, 0));
        sdio->rca = 0;
        VLOGD("init FatFS at sdio");
        diskio_open_sdio(0, sdio);
        return true;
    }
    case VEXO_FATFS_MODE_RAM: {
        lua_Integer len = luaL_optinteger(L, 3, kDefaultRamDisk);
        VLOGD("init ramdisk at FatFS");
        // A negative length would turn into a huge size_t, so zero and below are passed as 0.
        diskio_open_ramdisk(0, len > 0 ? static_cast<size_t>(len) : 0);
        return true;
    }
    case VEXO_FATFS_MODE_KEEP:
        return true;
    default:
        VLOGD("fatfs_mode error");
        *pushed = fail(L, "fatfs_mode error");
        return false;
    }
}

// fatfs.mount(mode, mount_point, spi_id | device, cs | speed, speed,
//             power_pin, power_delay, auto_format)
int l_fatfs_mount(lua_State *L) {
    if (FATFS_DEBUG) VLOGD("fatfs_init>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>");
    if (fs == nullptr) {
        fs = static_cast<FATFS *>(vexo_heap_malloc(sizeof(FATFS)));
        if (fs == nullptr) return fail(L, "out of memory when malloc FATFS");
        memset(fs, 0, sizeof *fs);
    }
    int mode = static_cast<int>(luaL_optinteger(L, 1, VEXO_FATFS_MODE_SPI));
    const char *mount_point = luaL_optstring(L, 2, "/fatfs");
    FATFS_POWER_PIN = static_cast<uint8_t>(luaL_optinteger(L, 6, 0xFF));
    FATFS_POWER_DELAY = static_cast<uint16_t>(luaL_optinteger(L, 7, 1));
    // Only an explicit false turns formatting off. An absent argument, nil or even the number 0
    // leaves it on.
    bool auto_format = !(lua_isboolean(L, 8) && !lua_toboolean(L, 8));
    int pushed = 0;
    if (!open_disk(L, mode, &pushed)) return pushed;

    // Mounted now, so a medium without a FAT volume is known at once.
    FRESULT re = f_mount(fs, "/", 1);
    if (re == FR_NO_FILESYSTEM) {
        if (auto_format) {
            VLOGD("mount failed, try auto format");
            re = format_volume();
            VLOGD("auto format ret %d", re);
            if (re == FR_OK) {
                re = f_mount(fs, "/", 1);
                VLOGD("remount again %d", re);
            }
        } else {
            VLOGI("sd/tf mount failed %d but auto-format is disabled", re);
        }
    } else if (re != FR_OK) {
        // Only a readable medium without a volume is formatted.
        VLOGD("mount failed %d, not formatted", re);
    }
    // FRESULT and the result of vexo_fs_mount share this variable because both use 0 for success.
    // The script gets the number as its second value, whichever step it came from.
    int result = re;
    if (re == FR_OK) {
        vexo_fs_conf_t conf{reinterpret_cast<char *>(fs), 0, "fatfs", mount_point};
        result = vexo_fs_mount(&conf);
    }
    if (FATFS_DEBUG) {
        if (result == 0) {
            VLOGD("[FatFS]fatfs_init success");
        } else {
            VLOGD("[FatFS]fatfs_init FAIL!! re=%d", result);
        }
        VLOGD("fatfs_init<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
    }
    lua_pushboolean(L, result == 0);
    lua_pushinteger(L, result);
    return 2;
}

// fatfs.getfree(path): sector and KB figures of the volume.
int l_fatfs_getfree(lua_State *L) {
    const char *path = luaL_optstring(L, 1, "");
    DWORD fre = 0;
    FATFS *vol = nullptr;
    FRESULT re = f_getfree(path, &fre, &vol);
    if (re != FR_OK) {
        lua_pushnil(L);
        lua_pushinteger(L, re);
        return 2;
    }
    // n_fatent counts two more than the real clusters. With csize 8 and n_fatent 1002 this gives 8
    // * 1000 = 8000 sectors, reported below as 4000 KB since a sector is 512 bytes. The cast keeps
    // the product in 64 bits.
    uint64_t total = static_cast<uint64_t>(vol->csize) * (vol->n_fatent - 2);
    uint64_t free_sect = static_cast<uint64_t>(vol->csize) * fre;
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, static_cast<lua_Integer>(total));
    lua_setfield(L, -2, "total_sectors");
    lua_pushinteger(L, static_cast<lua_Integer>(free_sect));
    lua_setfield(L, -2, "free_sectors");
    lua_pushinteger(L, static_cast<lua_Integer>(total / 2));
    lua_setfield(L, -2, "total_kb");
    lua_pushinteger(L, static_cast<lua_Integer>(free_sect / 2));
    lua_setfield(L, -2, "free_kb");
    return 1;
}

int l_fatfs_debug(lua_State *L) {
    // Called without an argument this turns the debug output on; 0 turns it off.
    FATFS_DEBUG = static_cast<uint8_t>(luaL_optinteger(L, 1, 1));
    return 0;
}

// "init" and "mount" are two names for one function. The row with the null name ends the table and
// must stay last.
const rotable_Reg_t reg_fatfs[] = {
    {"init", ROREG_FUNC(l_fatfs_mount)},      {"mount", ROREG_FUNC(l_fatfs_mount)},
    {"getfree", ROREG_FUNC(l_fatfs_getfree)}, {"debug", ROREG_FUNC(l_fatfs_debug)},
    {"SPI", ROREG_INT(VEXO_FATFS_MODE_SPI)},  {"SDIO", ROREG_INT(VEXO_FATFS_MODE_SDIO)},
    {"RAM", ROREG_INT(VEXO_FATFS_MODE_RAM)},  {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

FATFS *vexo_fatfs_volume(void) {
    return fs;
}

int luaopen_fatfs(lua_State *L) {
    vexo_vfs_reg(&vfs_fs_fatfs);
    vexo_newlib2(L, reg_fatfs);
    return 1;
}

} // extern "C"
