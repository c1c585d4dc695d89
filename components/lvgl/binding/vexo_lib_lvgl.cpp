// The lvgl library's frame: opening, the display driver over an LCD
// instance, the GUI tick switch, screens, themes and the two script-fed
// input devices; and the toolkit's port hooks on the board.
#define VEXO_LOG_TAG "lvgl"
#include <string.h>

#include "core_tick.h"
#include "vexo_init.h"
#include "vexo_lcd.h"
#include "vexo_log.h"
#include "vexo_lv_gen.h"
#include "vexo_mem.h"

// Defined elsewhere and handed to the toolkit through lv_port_refr_period as its refresh period.
extern "C" uint32_t gLVFlashTime;

namespace {

// State of the one display. disp is null until l_init registers it, and a non-null disp makes
// later init calls return false. disp_buf must outlive l_init because the driver keeps its
// address. The two references hold script-owned draw buffers in the registry so the collector
// can't reclaim them; they are 0 for heap blocks or an unused second buffer.
struct vexo_lv_t {
    lv_disp_t *disp;
    lv_disp_buf_t disp_buf;
    int buff_ref;
    int buff2_ref;
};
vexo_lv_t LV;
lv_disp_drv_t disp_drv;
// Panel that vexo_lv_disp_flush draws into; null until l_init has found one.
vexo_lcd_conf_t *lcd_conf;

// Latest input state written by the script. The toolkit reads it later through point_input_read,
// so both records must be static.
lv_indev_data_t point_emulator_data;
lv_indev_data_t keyboard_emulator_data;

const lv_font_t *theme_font() {
    return &lv_font_opposans_m_16;
}

// A draw buffer of bytes: a script block kept by a registry reference, or
// (heap) a board-heap block. Null when it cannot be had.
void *draw_block(lua_State *L, size_t bytes, bool heap, int *ref) {
    if (heap) return vexo_heap_malloc(bytes);
    // Lua raises an error when this allocation fails, so a null result comes only from the heap
    // branch. luaL_ref then pops the block, leaving the script's stack as it was.
    void *p = lua_newuserdata(L, bytes);
    *ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return p;
}

// Arguments are width, height, LCD instance, buffer size in pixels and mode. Returns false if a
// display already exists, nothing if there is no LCD or no memory, otherwise whether registration
// worked.
int l_init(lua_State *L) {
    if (LV.disp != nullptr) {
        lua_pushboolean(L, 0);
        return 1;
    }
    int w = 0, h = 0;
    // Unless both sizes are numbers they stay 0, and the range check below picks the panel size.
    if (lua_type(L, 1) == LUA_TNUMBER && lua_type(L, 2) == LUA_TNUMBER) {
        w = static_cast<int>(luaL_checkinteger(L, 1));
        h = static_cast<int>(luaL_checkinteger(L, 2));
    }
    vexo_lcd_conf_t *conf = vexo_lcd_get_default();
    // Only the LCD instance the lcd library set up is drawn into.
    if (lua_isuserdata(L, 3) && lua_touserdata(L, 3) != conf) conf = nullptr;
    if (conf == nullptr) {
        VLOGE("setup lcd first!!");
        return 0;
    }
    int lw = conf->w != 0 ? conf->w : 240;
    int lh = conf->h != 0 ? conf->h : 320;
    // The display never exceeds the panel: the buffer is sized from it.
    if (w <= 0 || h <= 0 || w > lw || h > lh) {
        w = lw;
        h = lh;
    }
    // Counted in pixels, not bytes. Ten rows are the minimum and argument 4 can only raise it: at
    // 240 x 320 the default is 2400, a request for 1000 stays 2400, and 100000 is cut to 76800.
    uint32_t n = static_cast<uint32_t>(w) * 10;
    if (lua_isinteger(L, 4) && static_cast<uint32_t>(lua_tointeger(L, 4)) > n) {
        n = static_cast<uint32_t>(lua_tointeger(L, 4));
    }
    // No more than a whole screen is ever drawn at once.
    if (n > static_cast<uint32_t>(w) * static_cast<uint32_t>(h)) n = static_cast<uint32_t>(w) * h;
    int mode = lua_isinteger(L, 5) ? static_cast<int>(lua_tointeger(L, 5)) : 0;
    VLOGD("w %d h %d buff %d mode %d", w, h, static_cast<int>(n), mode);
    lcd_conf = conf;

    // The toolkit draws each area packed at the area's width, so an LCD frame
    // buffer is never the draw buffer: the flush writes into it instead.
    bool heap = (mode & 2) != 0;
    bool two = (mode & 1) != 0;
    size_t bytes = static_cast<size_t>(n) * sizeof(lv_color_t);
    int ref1 = 0, ref2 = 0;
    void *b1 = draw_block(L, bytes, heap, &ref1);
    void *b2 = nullptr;
    if (b1 != nullptr && two) {
        b2 = draw_block(L, bytes, heap, &ref2);
        // A lone first heap block is given back, since no registry reference or collector would
        // free it.
        if (b2 == nullptr && heap) {
            vexo_heap_free(b1);
            b1 = nullptr;
        }
    }
    if (b1 == nullptr || (two && b2 == nullptr)) {
        VLOGD("not enough memory");
        return 0;
    }
    LV.buff_ref = ref1;
    LV.buff2_ref = ref2;
    lv_disp_buf_init(&LV.disp_buf, b1, b2, n);
    lv_disp_drv_init(&disp_drv);
    disp_drv.flush_cb = vexo_lv_disp_flush;
    disp_drv.hor_res = static_cast<lv_coord_t>(w);
    disp_drv.ver_res = static_cast<lv_coord_t>(h);
    disp_drv.buffer = &LV.disp_buf;
    LV.disp = lv_disp_drv_register(&disp_drv);
    lua_pushboolean(L, LV.disp != nullptr);
    // The same call as sleep(false); it is made even if registration returned null.
    vexo_lvgl_tick_sleep(0);
    return 1;
}

int l_sleep(lua_State *L) {
    vexo_lvgl_tick_sleep(lua_toboolean(L, 1) ? 1 : 0);
    return 0;
}

int l_scr_act(lua_State *L) {
    vx_lv_push_ptr(L, lv_scr_act());
    return 1;
}

int l_layer_top(lua_State *L) {
    vx_lv_push_ptr(L, lv_layer_top());
    return 1;
}

int l_layer_sys(lua_State *L) {
    vx_lv_push_ptr(L, lv_layer_sys());
    return 1;
}

int l_scr_load(lua_State *L) {
    lv_scr_load(static_cast<lv_obj_t *>(vx_lv_ptr(L, 1)));
    return 0;
}

int l_scr_load_anim(lua_State *L) {
    // After the screen come the animation type, its time and delay in milliseconds, and whether
    // the old screen is deleted afterwards.
    lv_scr_load_anim(static_cast<lv_obj_t *>(vx_lv_ptr(L, 1)),
                     static_cast<lv_scr_load_anim_t>(luaL_checkinteger(L, 2) & 0xFF),
                     static_cast<uint32_t>(luaL_checkinteger(L, 3)),
                     static_cast<uint32_t>(luaL_checkinteger(L, 4)), lua_toboolean(L, 5) != 0);
    return 0;
}

typedef lv_theme_t *(*theme_init_t)(lv_color_t, lv_color_t, uint32_t, const lv_font_t *, const lv_font_t *,
                                    const lv_font_t *, const lv_font_t *);
struct theme_entry {
    const char *name;
    theme_init_t init;
    uint32_t flag;
};
// Names are matched exactly and case-sensitively. "default" and "material_light" select the same
// theme.
const theme_entry kThemes[] = {
    {"default", lv_theme_material_init, LV_THEME_MATERIAL_FLAG_LIGHT},
    {"material_light", lv_theme_material_init, LV_THEME_MATERIAL_FLAG_LIGHT},
    {"material_dark", lv_theme_material_init, LV_THEME_MATERIAL_FLAG_DARK},
    {"material_no_transition", lv_theme_material_init, LV_THEME_MATERIAL_FLAG_NO_TRANSITION},
    {"material_no_focus", lv_theme_material_init, LV_THEME_MATERIAL_FLAG_NO_FOCUS},
    {"mono", lv_theme_mono_init, 2},
    {"empty", lv_theme_empty_init, 2},
};

// Builds the named theme with fixed primary and secondary colours and one font in all four font
// roles. Returns true, or nothing for an unknown name.
int l_theme_set_act(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    for (const theme_entry &t : kThemes) {
        if (strcmp(t.name, name) != 0) continue;
        const lv_font_t *f = theme_font();
        lv_theme_set_act(t.init(lv_color_hex(0x01A2B1), lv_color_hex(0x44D1B6), t.flag, f, f, f, f));
        VLOGD("theme_set_act %s", name);
        lua_pushboolean(L, 1);
        return 1;
    }
    VLOGW("no such theme %s", name);
    return 0;
}

// Shared by both devices: user_data tells which record to copy. False tells the toolkit that no
// further buffered samples wait, so it doesn't read again at once.
bool point_input_read(lv_indev_drv_t *drv, lv_indev_data_t *data) {
    memcpy(data, drv->user_data, sizeof(lv_indev_data_t));
    return false;
}

// "pointer" also needs "emulator" as its second argument; "keyboard" needs none. Any other
// combination of strings returns false before anything is registered.
int l_indev_drv_register(lua_State *L) {
    const char *type = luaL_checkstring(L, 1);
    lv_indev_drv_t drv;
    lv_indev_drv_init(&drv);
    lv_indev_data_t *data;
    if (strcmp(type, "pointer") == 0) {
        if (strcmp(luaL_checkstring(L, 2), "emulator") != 0) {
            lua_pushboolean(L, 0);
            return 1;
        }
        drv.type = LV_INDEV_TYPE_POINTER;
        data = &point_emulator_data;
    } else if (strcmp(type, "keyboard") == 0) {
        drv.type = LV_INDEV_TYPE_KEYPAD;
        data = &keyboard_emulator_data;
    } else {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Starts the device released, at point 0,0 and key 0. Registering the same type again also
    // resets the record that the earlier device reads.
    memset(data, 0, sizeof *data);
    drv.user_data = data;
    drv.read_cb = point_input_read;
    lua_pushboolean(L, lv_indev_drv_register(&drv) != nullptr);
    return 1;
}

// Only stores the sample; the toolkit picks it up at its next read. Without a third argument the
// state is 1, pressed, so a script must pass 0 to release.
int l_indev_point_emulator_update(lua_State *L) {
    point_emulator_data.point.x = static_cast<lv_coord_t>(luaL_checkinteger(L, 1));
    point_emulator_data.point.y = static_cast<lv_coord_t>(luaL_checkinteger(L, 2));
    point_emulator_data.state = static_cast<lv_indev_state_t>(luaL_optinteger(L, 3, 1) & 0xFF);
    return 0;
}

int l_indev_kb_update(lua_State *L) {
    // A missing argument stores key 0.
    keyboard_emulator_data.key = static_cast<uint32_t>(luaL_optinteger(L, 1, 0));
    return 0;
}

} // namespace

extern "C" {

void vexo_lv_disp_flush(lv_disp_drv_t *drv, const lv_area_t *a, lv_color_t *px) {
    if (lcd_conf != nullptr) {
        // The colour words are in the panel's byte order already.
        vexo_lcd_draw(lcd_conf, a->x1, a->y1, a->x2, a->y2, reinterpret_cast<vexo_color_t *>(px));
        // One refresh may arrive as several areas, so the panel is flushed only after the last.
        if (lv_disp_flush_is_last(drv)) vexo_lcd_flush(lcd_conf);
    }
    // Reported even without a panel, because the toolkit waits for it before reusing the draw
    // buffer.
    lv_disp_flush_ready(drv);
}

// These wrappers give the file-local functions C linkage, so they can be named outside this file.
int vexo_lv_init(lua_State *L) {
    return l_init(L);
}
int vexo_lv_sleep(lua_State *L) {
    return l_sleep(L);
}
int vexo_lv_scr_act(lua_State *L) {
    return l_scr_act(L);
}
int vexo_lv_layer_top(lua_State *L) {
    return l_layer_top(L);
}
int vexo_lv_layer_sys(lua_State *L) {
    return l_layer_sys(L);
}
int vexo_lv_scr_load(lua_State *L) {
    return l_scr_load(L);
}
int vexo_lv_scr_load_anim(lua_State *L) {
    return l_scr_load_anim(L);
}
int vexo_lv_theme_set_act(lua_State *L) {
    return l_theme_set_act(L);
}
int vexo_lv_indev_drv_register(lua_State *L) {
    return l_indev_drv_register(L);
}
int vexo_lv_indev_point_emulator_update(lua_State *L) {
    return l_indev_point_emulator_update(L);
}
int vexo_lv_indev_kb_update(lua_State *L) {
    return l_indev_kb_update(L);
}

int luaopen_lvgl(lua_State *L) {
    vexo_newlib2(L, reg_lvgl);
    // Must leave the library table on top of the stack, since that is the value returned.
    vexo_lvgl_struct_init(L);
    return 1;
}

// ---- the toolkit on the board: heap, millisecond tick, refresh period ----
void *lv_port_alloc(size_t size) {
    // Pairs with lv_port_free: both must use the same heap.
    return vexo_heap_malloc(size);
}
void lv_port_free(void *p) {
    vexo_heap_free(p);
}
bool lv_port_has_tick(void) {
    return true;
}
uint32_t lv_port_tick_get(void) {
    // Cut to 32 bits, so the millisecond count wraps after about 49.7 days.
    return static_cast<uint32_t>(GetSysTickMS());
}
uint32_t lv_port_refr_period(void) {
    return gLVFlashTime;
}

} // extern "C"
