// The toolkit's files and fonts: a file-system driver over the firmware's
// file system (drive letter '/'), the built-in fonts by name, fonts loaded
// from files, and font-chip fonts.
#define VEXO_LOG_TAG "lvgl"
#include <string.h>

#include "vexo_fs.h"
#include "vexo_gtfont.h"
#include "vexo_log.h"
#include "vexo_lv_gen.h"
#include "vexo_lv_gtfont.h"

namespace {

// Counts the terminating zero and the leading slash that fs_open may add, so the longest full path
// is 127 characters. vexo_lv_font_load tests against the same limit before it calls the toolkit.
constexpr size_t kPathMax = 128;

// The toolkit allocates this per open file, from the file_size given at registration, and hands it
// to each callback as the file pointer.
struct file_d {
    int fd;
};

lv_fs_res_t fs_open(lv_fs_drv_t *, void *file, const char *path, lv_fs_mode_t mode) {
    // Zero-filled so that memcpy below needs no terminator of its own: the length check leaves at
    // least one zero byte at the end.
    char full[kPathMax] = {0};
    size_t len = strlen(path);
    bool slash = path[0] == '/';
    // A path the buffer cannot hold whole is refused, never cut short.
    if (len + (slash ? 0 : 1) >= kPathMax) return LV_FS_RES_NOT_EX;
    // The firmware file system gets an absolute path either way: "font.bin" (8 characters) becomes
    // "/font.bin", while "/font.bin" is copied as it is.
    if (!slash) full[0] = '/';
    memcpy(full + (slash ? 0 : 1), path, len);
    // Only a mode of exactly LV_FS_MODE_WR opens for writing; every other value opens for reading.
    int fd = vexo_fs_fopen(full, mode == LV_FS_MODE_WR ? "wb" : "rb");
    if (fd <= 0) return LV_FS_RES_NOT_EX;
    static_cast<file_d *>(file)->fd = fd;
    return LV_FS_RES_OK;
}

lv_fs_res_t fs_close(lv_fs_drv_t *, void *file) {
    if (file == nullptr) return LV_FS_RES_NOT_EX;
    vexo_fs_fclose(static_cast<file_d *>(file)->fd);
    return LV_FS_RES_OK;
}

// A short read succeeds, with the real count in br; zero bytes, as at the end of the file, is
// reported as an error.
lv_fs_res_t fs_read(lv_fs_drv_t *, void *file, void *buf, uint32_t n, uint32_t *br) {
    size_t got = vexo_fs_fread(buf, 1, n, static_cast<file_d *>(file)->fd);
    if (br != nullptr) *br = static_cast<uint32_t>(got);
    return got == 0 ? LV_FS_RES_FS_ERR : LV_FS_RES_OK;
}

lv_fs_res_t fs_seek(lv_fs_drv_t *, void *file, uint32_t pos) {
    return vexo_fs_fseek(static_cast<file_d *>(file)->fd, static_cast<long>(pos), SEEK_SET) != 0
               ? LV_FS_RES_FS_ERR
               : LV_FS_RES_OK;
}

lv_fs_res_t fs_tell(lv_fs_drv_t *, void *file, uint32_t *pos) {
    long p = vexo_fs_ftell(static_cast<file_d *>(file)->fd);
    // On failure pos is left untouched, so a caller must look at the result first.
    if (p < 0) return LV_FS_RES_FS_ERR;
    *pos = static_cast<uint32_t>(p);
    return LV_FS_RES_OK;
}

// Measured by seeking to the end and back, so a read after it continues where it was. A size that
// cannot be told comes out as 0, still with LV_FS_RES_OK.
lv_fs_res_t fs_size(lv_fs_drv_t *, void *file, uint32_t *size) {
    int fd = static_cast<file_d *>(file)->fd;
    long here = vexo_fs_ftell(fd);
    vexo_fs_fseek(fd, 0, SEEK_END);
    long end = vexo_fs_ftell(fd);
    vexo_fs_fseek(fd, here, SEEK_SET);
    *size = end < 0 ? 0 : static_cast<uint32_t>(end);
    return LV_FS_RES_OK;
}

bool fs_ready(lv_fs_drv_t *) {
    return true;
}

// A null name ends the table: the loops over it stop there and carry no count.
struct named_font {
    const char *name;
    const lv_font_t *font;
};

// The built-in fonts (the last slot empty).
const named_font *builtin_fonts() {
    static const named_font t[3] = {{"montserrat_14", &lv_font_montserrat_14},
                                    {"opposans_m_16", &lv_font_opposans_m_16},
                                    {nullptr, nullptr}};
    return t;
}

// Compares addresses, not names; vexo_lv_font_free uses it to keep static fonts away from the
// toolkit's free functions.
bool is_builtin(const void *f) {
    for (const named_font *n = builtin_fonts(); n->name != nullptr; n++)
        if (n->font == f) return true;
    return false;
}

} // namespace

extern "C" {

void vexo_lv_fs_init(void) {
    static lv_fs_drv_t drv;
    // Resets the whole descriptor, so it must come before the fields are set, and registration
    // comes last.
    lv_fs_drv_init(&drv);
    drv.letter = '/';
    drv.file_size = sizeof(file_d);
    drv.rddir_size = sizeof(file_d);
    drv.ready_cb = fs_ready;
    drv.open_cb = fs_open;
    drv.close_cb = fs_close;
    drv.read_cb = fs_read;
    drv.seek_cb = fs_seek;
    drv.tell_cb = fs_tell;
    drv.size_cb = fs_size;
    lv_fs_drv_register(&drv);
}

// The match is exact and case-sensitive. An unknown name returns nothing to the script and logs
// the names that would work.
int vexo_lv_font_get(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    if (name[0] == '\0') {
        VLOGE("字体名称不能是空字符串");
        return 0;
    }
    const named_font *t = builtin_fonts();
    for (const named_font *n = t; n->name != nullptr; n++) {
        if (strcmp(n->name, name) == 0) {
            lua_pushlightuserdata(L, const_cast<lv_font_t *>(n->font));
            return 1;
        }
    }
    VLOGE("没有找到对应的字体名称 %s", name);
    for (const named_font *n = t; n->name != nullptr; n++)
        VLOGI("本固件支持的字体名称: %s", n->name);
    return 0;
}

int vexo_lv_font_load(lua_State *L) {
    // The type of argument 1 picks the source: userdata is the SPI device of a font chip, anything
    // else must be a file path.
    if (lua_isuserdata(L, 1)) {
        auto *dev = static_cast<vexo_spi_device_t *>(lua_touserdata(L, 1));
        auto size = static_cast<uint8_t>(luaL_optinteger(L, 2, 16));
        auto bpp = static_cast<uint8_t>(luaL_optinteger(L, 3, 4));
        // The default follows the size and depth actually given: 16 at 4 bits gives 64, 24 at 2
        // bits gives 48.
        auto thickness = static_cast<uint16_t>(luaL_optinteger(L, 4, bpp * size));
        auto cache = static_cast<uint8_t>(luaL_optinteger(L, 5, 0));
        auto sty_zh = static_cast<uint8_t>(luaL_optinteger(L, 6, GT_TYPE_GB2312));
        auto sty_en = static_cast<uint8_t>(luaL_optinteger(L, 7, GT_TYPE_ASCII));
        // Tested before the device is set, so a refused depth leaves the current font-chip device
        // as it was.
        if (bpp != 1 && bpp != 2 && bpp != 4) return 0;
        vexo_gtfont_set_device(dev);
        lv_font_t *f = lv_font_new_gt(sty_zh, sty_en, size, bpp, thickness, cache);
        if (f == nullptr) return 0;
        lua_pushlightuserdata(L, f);
        return 1;
    }
    const char *path = luaL_checkstring(L, 1);
    VLOGD("从文件加载lvgl字体 %s", path);
    // A path that is too long is never passed on; it takes the same failure branch as a file that
    // does not load.
    lv_font_t *f = strlen(path) < kPathMax ? lv_font_load(path) : nullptr;
    if (f == nullptr) {
        VLOGE("从文件加载lvgl字体 %s 失败", path);
        return 0;
    }
    lua_pushlightuserdata(L, f);
    return 1;
}

int vexo_lv_font_free(lua_State *L) {
    auto *f = static_cast<lv_font_t *>(vx_lv_ptr(L, 1));
    // Built-in fonts are static: there is nothing to free.
    if (f == nullptr || is_builtin(f)) return 0;
    // Chip fonts and file fonts are built by different allocators, so each must go back through
    // its own function. The script's pointer is dead afterwards.
    if (lv_font_is_gt(f)) {
        lv_font_del_gt(f);
    } else {
        lv_font_free(f);
    }
    return 0;
}

} // extern "C"
