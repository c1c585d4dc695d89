// The fonts script library: the built-in fonts by name, their lists, and
// fonts loaded from files.
#include <string.h>

#include "rotable2.h"
#include "vexo_fs.h"
#include "vexo_mem.h"
#include "vexofonts.h"
#ifdef VX_HAVE_LVGL
#include "lvgl.h"
#endif

// Hands fonts to Lua scripts as light userdata, bare pointers that Lua neither frees nor checks.
// Built-in fonts are looked up by name in one of two constant tables, while load maps a file or
// copies it to the heap. In all three functions an optional last argument picks the font kind, and
// failures return no value instead of raising an error.
#define VEXO_LOG_TAG "fonts"
#include "vexo_log.h"

namespace {

// The pointer is untyped because one table holds u8g2 byte arrays and the other lv_font_t objects;
// only the choice of table tells them apart.
struct FontEntry {
    const char *name;
    const void *font;
};

const FontEntry u8g2_fonts[] = {
    {"unifont_t_symbols", u8g2_font_unifont_t_symbols},
    {"open_iconic_weather_6x_t", u8g2_font_open_iconic_weather_6x_t},
    {"opposansm10", u8g2_font_opposansm10},
    {"opposansm12", u8g2_font_opposansm12},
    {"opposansm16", u8g2_font_opposansm16},
    {"opposansm20", u8g2_font_opposansm20},
    {"opposansm24", u8g2_font_opposansm24},
    {"opposansm32", u8g2_font_opposansm32},
    {"opposansm12_chinese", u8g2_font_opposansm12_chinese},
};

// The GUI kit's built-in fonts; a firmware built without the kit lists the
// names and returns nothing.
#ifdef VX_HAVE_LVGL
const FontEntry lv_regs[] = {
    {"montserrat_14", &lv_font_montserrat_14},
    {"opposans_m_16", &lv_font_opposans_m_16},
};
#else
const FontEntry lv_regs[] = {
    {"montserrat_14", nullptr},
    {"opposans_m_16", nullptr},
};
#endif

// Taking the array by reference lets the compiler deduce N, so the tables need no end marker and
// may differ in length.
template <size_t N> const FontEntry *Find(const FontEntry (&table)[N], const char *name) {
    for (const FontEntry &e : table)
        if (strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

// A missing or nil argument means u8g2, and so does any string other than "lvgl".
bool IsLvgl(lua_State *L, int idx) {
    return strcmp(luaL_optstring(L, idx, "u8g2"), "lvgl") == 0;
}

int l_fonts_get(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    const FontEntry *e = IsLvgl(L, 2) ? Find(lv_regs, name) : Find(u8g2_fonts, name);
    // An unknown name and a listed font that this build lacks look the same to the script: no
    // value.
    if (!e || !e->font) return 0;
    lua_pushlightuserdata(L, const_cast<void *>(e->font));
    return 1;
}

template <size_t N> int PushNames(lua_State *L, const FontEntry (&table)[N]) {
    lua_createtable(L, static_cast<int>(N), 0);
    for (size_t i = 0; i < N; i++) {
        lua_pushstring(L, table[i].name);
        // Lua lists start at 1. lua_rawseti pops the name, which leaves the table on top for the
        // next round and for the return.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int l_fonts_list(lua_State *L) {
    return IsLvgl(L, 1) ? PushNames(L, lv_regs) : PushNames(L, u8g2_fonts);
}

// A font copied into memory is never freed: displays keep its light
// pointer, which holds nothing alive.
int l_fonts_load(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    if (IsLvgl(L, 2)) {
#ifdef VX_HAVE_LVGL
        lv_font_t *font = lv_font_load(path);
        if (!font) return 0;
        lua_pushlightuserdata(L, font);
        return 1;
#else
        return 0;
#endif
    }
    // A missing file counts as size 0, so it fails the same test as one too short to be a font.
    const size_t size = vexo_fs_fexist(path) ? vexo_fs_fsize(path) : 0;
    if (size <= 15) {
        VLOGE("not a good font file %s", path);
        return 0;
    }
    int fd = vexo_fs_fopen(path, "rb");
    if (!fd) {
        VLOGE("no such file %s", path);
        return 0;
    }
    // The pointer is used after the descriptor is closed, so a mapping must outlast its
    // descriptor. Without a mapping the file is copied below.
    if (void *mapped = vexo_fs_mmap(fd)) {
        VLOGD("load by mmap %s %p", path, mapped);
        vexo_fs_fclose(fd);
        lua_pushlightuserdata(L, mapped);
        return 1;
    }
    auto *block = static_cast<uint8_t *>(vexo_heap_malloc(size));
    if (!block) {
        vexo_fs_fclose(fd);
        VLOGE("no engouh memory for font %s", path);
        return 0;
    }
    size_t at = 0;
    while (at < size) {
        // Reads go in steps of at most 256 bytes: a 600-byte file takes 256, 256 and 88. A read of
        // 0 ends the loop early.
        size_t want = size - at < 256 ? size - at : 256;
        size_t n = vexo_fs_fread(block + at, 1, want, fd);
        if (n == 0) break;
        at += n;
    }
    if (at < size) memset(block + at, 0, size - at); // a short read leaves no stale heap bytes
    vexo_fs_fclose(fd);
    lua_pushlightuserdata(L, block);
    return 1;
}

const rotable_Reg_t reg_fonts[] = {
    {"get", ROREG_FUNC(l_fonts_get)},
    {"list", ROREG_FUNC(l_fonts_list)},
    {"load", ROREG_FUNC(l_fonts_load)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_fonts(lua_State *L) {
    vexo_newlib2(L, reg_fonts);
    return 1;
}
