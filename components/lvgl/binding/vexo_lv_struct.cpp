// Records scripts hand to the toolkit: write-only struct userdata set field
// by field, styles (collected ones reset their property data), style lists,
// animation templates and paths, and mask parameter blocks on the board heap.
// Every record starts zeroed, so collecting one never initialised frees
// nothing and no field is read before it is set.
#define VEXO_LOG_TAG "lvgl"
#include <string.h>

#include "vexo_log.h"
#include "vexo_lv_gen.h"
#include "vexo_mem.h"
#include "vexo_zbuff.h"

namespace {

// Runs inside __newindex, where the stack holds the record at 1, the key at 2 and the new value at
// 3; setters read the value from there.
template <typename T> using setter_t = void (*)(T *, lua_State *);
template <typename T> struct field {
    const char *name;
    setter_t<T> set;
};

// Assigning nil gives the default d, so it resets a field rather than raising an error; a value
// that is no integer does raise one.
lua_Integer opt(lua_State *L, lua_Integer d = 0) {
    return luaL_optinteger(L, 3, d);
}
// The number is the colour's raw 16-bit value, not 24-bit RGB; higher bits are dropped, so 0x1F800
// is stored as 0xF800.
lv_color_t color(lua_State *L) {
    lv_color_t c;
    c.full = static_cast<uint16_t>(opt(L));
    return c;
}
// Any value that is not userdata, nil included, sets the font to null.
const lv_font_t *font(lua_State *L) {
    return static_cast<const lv_font_t *>(vx_lv_ptr(L, 3));
}
// Keeps argument 3 in the record's user value under its key, so a string or
// buffer whose address a field holds lives as long as the record.
void anchor(lua_State *L) {
    // The table is made on the first anchored field. It is pushed twice because lua_setuservalue
    // pops one copy and the store below needs the other.
    if (lua_getuservalue(L, 1) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setuservalue(L, 1);
    }
    // One entry per field name: a new value replaces the old one, which may then be collected, and
    // nil removes the entry.
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}
const char *anchored_string(lua_State *L) {
    // Must run before anchor: a number is converted to a string in place at index 3, and that
    // string, whose address the field takes, is what has to be kept alive.
    const char *s = luaL_optstring(L, 3, nullptr);
    anchor(L);
    return s;
}

// Builds one table entry: the field's name as text and a captureless lambda, which converts to a
// plain function pointer. The cast to W narrows without a range check, so 65537 in a uint16_t
// field becomes 1.
#define I(T, f, W)                                                                                           \
    {                                                                                                        \
#f, [](T * r, lua_State * L) { r->f = static_cast<W>(opt(L)); }                                      \
    }
// For one-bit fields: only the lowest bit counts, so 1 and 3 set the flag while 0 and 2 clear it.
// d is the value that nil gives.
#define B(T, f, d)                                                                                           \
    {                                                                                                        \
#f, [](T * r, lua_State * L) { r->f = static_cast<uint8_t>(opt(L, d) & 1); }                         \
    }
#define C(T, f)                                                                                              \
    {                                                                                                        \
#f, [](T * r, lua_State * L) { r->f = color(L); }                                                    \
    }
#define FN(T, f)                                                                                             \
    {                                                                                                        \
#f, [](T * r, lua_State * L) { r->f = font(L); }                                                     \
    }
// For fields that store an address only: the string is anchored to the record, because the toolkit
// reads it later, when it draws.
#define S(T, f)                                                                                              \
    {                                                                                                        \
#f, [](T * r, lua_State * L) { r->f = anchored_string(L); }                                          \
    }

// The exec and ready callbacks are left out on purpose of this table's plain stores: they carry
// counted registry references, which vexo_lv_anim_set_exec_cb and vexo_lv_anim_set_ready_cb
// manage.
const field<lv_anim_t> kAnim[] = {
    I(lv_anim_t, start, int32_t),          I(lv_anim_t, end, int32_t),
    I(lv_anim_t, current, int32_t),        I(lv_anim_t, time, int32_t),
    I(lv_anim_t, act_time, int32_t),       I(lv_anim_t, playback_delay, uint32_t),
    I(lv_anim_t, playback_time, uint32_t), I(lv_anim_t, repeat_delay, uint32_t),
    I(lv_anim_t, repeat_cnt, uint16_t),    B(lv_anim_t, early_apply, 0),
};
// Both corners belong to the area, as the toolkit counts it: x1 = 0 and x2 = 9 is 10 pixels wide.
const field<lv_area_t> kArea[] = {
    I(lv_area_t, x1, lv_coord_t),
    I(lv_area_t, y1, lv_coord_t),
    I(lv_area_t, x2, lv_coord_t),
    I(lv_area_t, y2, lv_coord_t),
};
const field<lv_calendar_date_t> kDate[] = {
    I(lv_calendar_date_t, year, uint16_t),
    I(lv_calendar_date_t, month, int8_t),
    I(lv_calendar_date_t, day, int8_t),
};
using rect = lv_draw_rect_dsc_t;
// A new record is all zero and does not carry the toolkit's drawing defaults: bg_opa, for one, is
// 0, fully transparent, until a script sets it. The default 1 of border_post and pattern_repeat
// applies only when nil is assigned.
const field<rect> kRect[] = {
    C(rect, bg_color),
    C(rect, bg_grad_color),
    C(rect, border_color),
    C(rect, outline_color),
    C(rect, shadow_color),
    C(rect, pattern_recolor),
    C(rect, value_color),
    I(rect, radius, lv_style_int_t),
    I(rect, bg_main_color_stop, lv_style_int_t),
    I(rect, bg_grad_color_stop, lv_style_int_t),
    I(rect, border_width, lv_style_int_t),
    I(rect, border_side, lv_style_int_t),
    I(rect, outline_width, lv_style_int_t),
    I(rect, outline_pad, lv_style_int_t),
    I(rect, shadow_width, lv_style_int_t),
    I(rect, shadow_ofs_x, lv_style_int_t),
    I(rect, shadow_ofs_y, lv_style_int_t),
    I(rect, shadow_spread, lv_style_int_t),
    I(rect, value_ofs_x, lv_style_int_t),
    I(rect, value_ofs_y, lv_style_int_t),
    I(rect, value_letter_space, lv_style_int_t),
    I(rect, value_line_space, lv_style_int_t),
    I(rect, bg_grad_dir, lv_grad_dir_t),
    I(rect, bg_opa, lv_opa_t),
    I(rect, bg_blend_mode, lv_blend_mode_t),
    I(rect, border_opa, lv_opa_t),
    I(rect, border_blend_mode, lv_blend_mode_t),
    I(rect, outline_opa, lv_opa_t),
    I(rect, outline_blend_mode, lv_blend_mode_t),
    I(rect, shadow_opa, lv_opa_t),
    I(rect, shadow_blend_mode, lv_blend_mode_t),
    I(rect, pattern_opa, lv_opa_t),
    I(rect, pattern_recolor_opa, lv_opa_t),
    I(rect, pattern_blend_mode, lv_blend_mode_t),
    I(rect, value_opa, lv_opa_t),
    I(rect, value_align, lv_align_t),
    I(rect, value_blend_mode, lv_blend_mode_t),
    B(rect, border_post, 1),
    B(rect, pattern_repeat, 1),
    S(rect, pattern_image),
    S(rect, value_str),
    FN(rect, pattern_font),
    FN(rect, value_font),
};
using label = lv_draw_label_dsc_t;
// As in kRect, unset fields are zero, so opa has to be set before the text can show.
const field<label> kLabel[] = {
    C(label, color),
    C(label, sel_color),
    C(label, sel_bg_color),
    FN(label, font),
    I(label, opa, lv_opa_t),
    I(label, bidi_dir, lv_bidi_dir_t),
    I(label, flag, lv_txt_flag_t),
    I(label, decor, lv_text_decor_t),
    I(label, blend_mode, lv_blend_mode_t),
    I(label, line_space, lv_style_int_t),
    I(label, letter_space, lv_style_int_t),
    I(label, ofs_x, lv_coord_t),
    I(label, ofs_y, lv_coord_t),
    I(label, sel_start, uint32_t),
    I(label, sel_end, uint32_t),
};
using imgd = lv_draw_img_dsc_t;
// The toolkit takes angle in tenths of a degree (450 is 45 degrees) and zoom with 256 as actual
// size. A new record holds zoom 0, so a script has to set it.
const field<imgd> kImgDraw[] = {
    I(imgd, opa, lv_opa_t),
    I(imgd, angle, uint16_t),
    I(imgd, zoom, uint16_t),
    C(imgd, recolor),
    I(imgd, blend_mode, lv_blend_mode_t),
    B(imgd, antialias, 1),
};
// The header fields are bit-fields, so their setters are written out with masks: width and height
// keep 11 bits, at most 2047, and 2048 would wrap to 0. Assigning "header" itself is accepted and
// does nothing.
const field<lv_img_dsc_t> kImg[] = {
    {"header_cf",
     [](lv_img_dsc_t *r, lua_State *L) { r->header.cf = static_cast<uint32_t>(opt(L, 5) & 0x1F); }},
    {"header_w",
     [](lv_img_dsc_t *r, lua_State *L) { r->header.w = static_cast<uint32_t>(opt(L, 11) & 0x7FF); }},
    {"header_h",
     [](lv_img_dsc_t *r, lua_State *L) { r->header.h = static_cast<uint32_t>(opt(L, 11) & 0x7FF); }},
    {"data_size", [](lv_img_dsc_t *r, lua_State *L) { r->data_size = static_cast<uint32_t>(opt(L)); }},
    {"data",
     [](lv_img_dsc_t *r, lua_State *L) {
         // Takes the buffer's address as it is now and keeps the buffer alive with the record.
         // data_size is not derived from it; the script sets that separately.
         r->data = vexo_zbuff_check(L, 3)->addr;
         anchor(L);
     }},
    {"header", [](lv_img_dsc_t *, lua_State *) {}},
};
using line = lv_draw_line_dsc_t;
// blend_mode is written out to keep its two bits, 0 to 3; the other fields fit the shared macros.
const field<line> kLine[] = {
    C(line, color),
    I(line, width, lv_style_int_t),
    I(line, dash_width, lv_style_int_t),
    I(line, dash_gap, lv_style_int_t),
    I(line, opa, lv_opa_t),
    {"blend_mode", [](line *r, lua_State *L) { r->blend_mode = static_cast<uint8_t>(opt(L) & 3); }},
    B(line, round_start, 0),
    B(line, round_end, 0),
    B(line, raw_end, 0),
};

// The shared __newindex: luaL_checkudata raises an error for a record of another kind, then the
// table is searched in order and the first matching setter runs. An unknown key is ignored
// silently, so a misspelt field name has no effect.
template <typename T, size_t N> int newindex(lua_State *L, const char *mt, const field<T> (&fields)[N]) {
    T *r = static_cast<T *>(luaL_checkudata(L, 1, mt));
    const char *key = luaL_checkstring(L, 2);
    for (const field<T> &f : fields) {
        if (strcmp(f.name, key) == 0) {
            f.set(r, L);
            break;
        }
    }
    return 0;
}

// What new_record and vexo_lvgl_struct_init need for one kind of record: its metatable name, its
// size and its field setter.
struct record_kind {
    const char *mt;
    size_t size;
    lua_CFunction newindex;
};
// Names the metatable once for both uses, so the name a record is created under is the one its
// __newindex checks. The lambda captures nothing, as a lua_CFunction requires.
#define KIND(mt, T, tbl)                                                                                     \
    {                                                                                                        \
        mt, sizeof(T), [](lua_State *L) { return newindex(L, mt, tbl); }                                     \
    }
// The order is fixed: the constructors below pick their kind by index, and vexo_lvgl_struct_init
// gives the finalizer to entry 0. Add new kinds at the end.
const record_kind kKinds[] = {
    KIND("LV_ANIM*", lv_anim_t, kAnim),
    KIND("LV_AREA*", lv_area_t, kArea),
    KIND("LV_CALENDAR_DATE_T*", lv_calendar_date_t, kDate),
    KIND("LV_DRAW_RECT_DSC_T*", lv_draw_rect_dsc_t, kRect),
    KIND("LV_DRAW_LABEL_DSC_T*", lv_draw_label_dsc_t, kLabel),
    KIND("LV_DRAW_IMG_DSC_T*", lv_draw_img_dsc_t, kImgDraw),
    KIND("LV_IMG_DSC_T*", lv_img_dsc_t, kImg),
    KIND("LV_LINE_DSC_T*", lv_draw_line_dsc_t, kLine),
};

int new_record(lua_State *L, const record_kind &k) {
    void *p = lua_newuserdata(L, k.size);
    // Clear before the metatable goes on: from then on the collector may run the finalizer, which
    // reads the reference numbers in the record.
    memset(p, 0, k.size);
    luaL_setmetatable(L, k.mt);
    return 1;
}

const char kStyleMt[] = "LV_STYLE_T*";

// A collected animation record lets its script functions go.
int anim_gc(lua_State *L) {
    // Drops only this record's hold. With a running copy the count goes from 2 to 1 and the
    // function stays; the copy's own end takes it to 0 and posts the release.
    vx_lv_anim_release(static_cast<lv_anim_t *>(luaL_checkudata(L, 1, "LV_ANIM*")));
    return 0;
}

int style_gc(lua_State *L) {
    // Frees the property data the toolkit allocated for the style; the style structure itself is
    // userdata and goes with the collector.
    lv_style_reset(static_cast<lv_style_t *>(luaL_checkudata(L, 1, kStyleMt)));
    return 0;
}

// These blocks lie outside Lua's memory and reach scripts as bare pointers, so the collector never
// frees them: each needs its matching free or delete call.
void *heap_block(size_t n) {
    return vexo_heap_calloc(1, n);
}

const struct {
    const char *name;
    lv_anim_path_cb_t cb;
} kPaths[] = {
    {"linear", lv_anim_path_linear},       {"ease_in", lv_anim_path_ease_in},
    {"ease_out", lv_anim_path_ease_out},   {"ease_in_out", lv_anim_path_ease_in_out},
    {"overshoot", lv_anim_path_overshoot}, {"bounce", lv_anim_path_bounce},
    {"step", lv_anim_path_step},
};

// Null for an unknown name, which both callers take as leaving the current path unchanged.
lv_anim_path_cb_t path_named(const char *name) {
    for (const auto &p : kPaths)
        if (strcmp(p.name, name) == 0) return p.cb;
    return nullptr;
}

// When memory runs out the script gets a null pointer, not nil; free_block and
// vexo_lv_anim_path_set_cb both accept it.
int push_block(lua_State *L, size_t n) {
    lua_pushlightuserdata(L, heap_block(n));
    return 1;
}

// Takes blocks from heap_block only. Null and values that are not userdata are ignored; the
// script's pointer must not be used again after the call.
int free_block(lua_State *L) {
    void *p = vx_lv_ptr(L, 1);
    if (p != nullptr) vexo_heap_free(p);
    return 0;
}

} // namespace

extern "C" {

// Must run before any constructor here: luaL_setmetatable finds the metatable by name, and a
// record made earlier would have neither setters nor finalizer.
void vexo_lvgl_struct_init(lua_State *L) {
    for (const record_kind &k : kKinds) {
        luaL_newmetatable(L, k.mt);
        lua_pushcfunction(L, k.newindex);
        lua_setfield(L, -2, "__newindex");
        // Only the animation record holds something outside itself, its function references. The
        // others need no finalizer, since their anchored values sit in the user value and go with
        // them.
        if (&k == &kKinds[0]) {
            lua_pushcfunction(L, anim_gc);
            lua_setfield(L, -2, "__gc");
        }
        lua_pop(L, 1);
    }
    // Styles get a finalizer but no __newindex: properties are set through toolkit calls, not by
    // assigning fields.
    luaL_newmetatable(L, kStyleMt);
    lua_pushcfunction(L, style_gc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
}

int vexo_lv_anim_t(lua_State *L) {
    return new_record(L, kKinds[0]);
}
int vexo_lv_area_t(lua_State *L) {
    return new_record(L, kKinds[1]);
}
int vexo_lv_calendar_date_t(lua_State *L) {
    return new_record(L, kKinds[2]);
}
int vexo_lv_draw_rect_dsc_t(lua_State *L) {
    return new_record(L, kKinds[3]);
}
int vexo_lv_draw_label_dsc_t(lua_State *L) {
    return new_record(L, kKinds[4]);
}
int vexo_lv_draw_img_dsc_t(lua_State *L) {
    return new_record(L, kKinds[5]);
}
int vexo_lv_img_dsc_t(lua_State *L) {
    return new_record(L, kKinds[6]);
}
int vexo_lv_draw_line_dsc_t(lua_State *L) {
    return new_record(L, kKinds[7]);
}

// Zeroed and given its metatable at once, so the finalizer is in place before the first property
// is added.
int vexo_lv_style_t(lua_State *L) {
    void *p = lua_newuserdata(L, sizeof(lv_style_t));
    memset(p, 0, sizeof(lv_style_t));
    luaL_setmetatable(L, kStyleMt);
    return 1;
}

int vexo_lv_style_create(lua_State *L) {
    auto *s = static_cast<lv_style_t *>(lua_newuserdata(L, sizeof(lv_style_t)));
    memset(s, 0, sizeof *s);
    lv_style_init(s);
    return 1;
}

// Nothing to do: a style is userdata, so its memory belongs to the collector. Scripts can still
// make the call.
int vexo_lv_style_delete(lua_State *) {
    return 0;
}

// Unlike a style, a list is a heap block behind a bare pointer and lives until
// vexo_lv_style_list_delete. On failure the script gets no value.
int vexo_lv_style_list_create(lua_State *L) {
    auto *l = static_cast<lv_style_list_t *>(heap_block(sizeof(lv_style_list_t)));
    if (l == nullptr) {
        VLOGE("out of memory when create lv_style_list_t");
        return 0;
    }
    lv_style_list_init(l);
    lua_pushlightuserdata(L, l);
    return 1;
}

int vexo_lv_style_list_delete(lua_State *L) {
    return free_block(L);
}

int vexo_lv_style_set_transition_path(lua_State *L) {
    auto *s = vx_lv_rec<lv_style_t>(L, 1);
    auto state = static_cast<lv_style_property_t>(luaL_checkinteger(L, 2) & 0xFF);
    // The toolkit keeps the state in the high byte of the property number, so state 2 adds 0x0200
    // to LV_STYLE_TRANSITION_PATH. The style stores the path's address, not a copy: the path block
    // must stay allocated as long as the style uses it.
    _lv_style_set_ptr(s, static_cast<lv_style_property_t>((state << 8) | LV_STYLE_TRANSITION_PATH),
                      vx_lv_ptr(L, 3));
    return 0;
}

// Starts with the toolkit's defaults from lv_anim_init, whereas the record from vexo_lv_anim_t
// starts all zero. It is never collected, so the script must pass it to vexo_lv_anim_free.
int vexo_lv_anim_create(lua_State *L) {
    auto *a = static_cast<lv_anim_t *>(heap_block(sizeof(lv_anim_t)));
    if (a == nullptr) return 0;
    lv_anim_init(a);
    lua_pushlightuserdata(L, a);
    return 1;
}

int vexo_lv_anim_free(lua_State *L) {
    auto *a = static_cast<lv_anim_t *>(vx_lv_ptr(L, 1));
    if (a == nullptr) return 0;
    // The references go first, while the block can still be read; without this their counts would
    // never fall and the functions would stay in the registry. Animations already started run on
    // the toolkit's own copy.
    vx_lv_anim_release(a);
    vexo_heap_free(a);
    return 0;
}

// The block is zeroed, so its callback is null until vexo_lv_anim_path_set_cb names one.
int vexo_lv_anim_path_t(lua_State *L) {
    return push_block(L, sizeof(lv_anim_path_t));
}
int vexo_lv_anim_path_t_free(lua_State *L) {
    return free_block(L);
}

int vexo_lv_anim_path_set_cb(lua_State *L) {
    auto *p = static_cast<lv_anim_path_t *>(vx_lv_ptr(L, 1));
    if (p == nullptr) {
        VLOGW("path is NULL when set event cb");
        return 0;
    }
    lv_anim_path_cb_t cb = path_named(luaL_checkstring(L, 2));
    if (cb != nullptr) p->cb = cb;
    return 0;
}

// Writes into the animation's own embedded path, so no separate path block is needed or has to be
// kept alive.
int vexo_lv_anim_set_path_str(lua_State *L) {
    auto *a = static_cast<lv_anim_t *>(vx_lv_ptr(L, 1));
    if (a == nullptr) {
        VLOGW("obj is NULL when set event cb");
        return 0;
    }
    lv_anim_path_cb_t cb = path_named(luaL_checkstring(L, 2));
    if (cb != nullptr) {
        a->path.cb = cb;
        // Clears what an earlier custom path may have left, so no stale pointer stays beside the
        // built-in callback.
        a->path.user_data = nullptr;
    }
    return 0;
}

// The toolkit's mask list keeps this block's address while the mask is added, so free it only
// after the mask has been removed. The line and fade blocks follow the same rule.
int vexo_lv_draw_mask_radius_param_t(lua_State *L) {
    return push_block(L, sizeof(lv_draw_mask_radius_param_t));
}
int vexo_lv_draw_mask_line_param_t(lua_State *L) {
    return push_block(L, sizeof(lv_draw_mask_line_param_t));
}
int vexo_lv_draw_mask_fade_param_t(lua_State *L) {
    return push_block(L, sizeof(lv_draw_mask_fade_param_t));
}
int vexo_lv_draw_mask_radius_param_t_free(lua_State *L) {
    return free_block(L);
}
int vexo_lv_draw_mask_line_param_t_free(lua_State *L) {
    return free_block(L);
}
int vexo_lv_draw_mask_fade_param_t_free(lua_State *L) {
    return free_block(L);
}

} // extern "C"
