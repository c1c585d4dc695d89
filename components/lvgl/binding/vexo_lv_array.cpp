// Wrappers that build C arrays from script tables on the board heap, fill
// caller buffers, take image sources, give a canvas its buffer, drive the QR
// code widget, and the names kept from the toolkit's previous version.
#define VEXO_LOG_TAG "lvgl"
#include <string.h>

#include <unordered_map>

#include "vexo_log.h"
#include "vexo_lv_gen.h"
#include "vexo_mem.h"
#include "vexo_zbuff.h"

namespace {

[[maybe_unused]] lv_obj_t *obj_arg(lua_State *L, int idx) {
    return static_cast<lv_obj_t *>(vx_lv_ptr(L, idx));
}

// Keeps the value at idx alive as long as the run, under obj's address:
// the toolkit holds its address (a string, a buffer) past the call.
[[maybe_unused]] void anchor(lua_State *L, const void *obj, int slot, int idx) {
    if (luaL_getsubtable(L, LUA_REGISTRYINDEX, "vexo.lvgl.anchors")) {
    }
    lua_pushlightuserdata(L, const_cast<char *>(static_cast<const char *>(obj)) + slot);
    lua_pushvalue(L, idx);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// A string map for the toolkit: heap copies of the table's strings, other
// elements skipped, always ending with "" (and a null after it). Null when
// the table is none or memory ran out; nothing half-made is kept.
[[maybe_unused]] const char **string_map(lua_State *L, int idx) {
    if (!lua_istable(L, idx)) return nullptr;
    lua_Integer n = luaL_len(L, idx);
    if (n < 0) n = 0;
    auto **map = static_cast<char **>(vexo_heap_calloc(static_cast<size_t>(n) + 2, sizeof(char *)));
    if (map == nullptr) return nullptr;
    size_t k = 0;
    bool ok = true;
    for (lua_Integer i = 1; i <= n && ok; i++) {
        if (lua_geti(L, idx, i) == LUA_TSTRING) {
            size_t len;
            const char *s = lua_tolstring(L, -1, &len);
            char *copy = static_cast<char *>(vexo_heap_malloc(len + 1));
            if (copy == nullptr) {
                ok = false;
            } else {
                memcpy(copy, s, len + 1);
                map[k++] = copy;
            }
        }
        lua_pop(L, 1);
    }
    if (ok && (k == 0 || map[k - 1][0] != '\0')) {
        map[k] = static_cast<char *>(vexo_heap_calloc(1, 1));
        ok = map[k] != nullptr;
    }
    if (!ok) {
        for (size_t i = 0; i < k; i++)
            vexo_heap_free(map[i]);
        vexo_heap_free(map);
        return nullptr;
    }
    return const_cast<const char **>(map);
}

// count points from a table of {x, y} tables; missing ones are (0, 0).
[[maybe_unused]] lv_point_t *point_array(lua_State *L, int idx, uint16_t count) {
    auto *pts = static_cast<lv_point_t *>(vexo_heap_calloc(count != 0 ? count : 1, sizeof(lv_point_t)));
    if (pts == nullptr || !lua_istable(L, idx)) return pts;
    for (uint16_t i = 0; i < count; i++) {
        if (lua_geti(L, idx, i + 1) == LUA_TTABLE) {
            lua_geti(L, -1, 1);
            lua_geti(L, -2, 2);
            pts[i].x = static_cast<lv_coord_t>(luaL_checkinteger(L, -2));
            pts[i].y = static_cast<lv_coord_t>(luaL_checkinteger(L, -1));
            lua_pop(L, 2);
        }
        lua_pop(L, 1);
    }
    return pts;
}

// An image source: a string (file path or symbol) or a zbuff's data.
[[maybe_unused]] const void *image_source(lua_State *L, int idx) {
    if (lua_type(L, idx) == LUA_TSTRING || lua_type(L, idx) == LUA_TNUMBER) return lua_tostring(L, idx);
    if (lua_isuserdata(L, idx)) return vexo_zbuff_check(L, idx)->addr;
    VLOGD("Bad src_img for img");
    return nullptr;
}

} // namespace

void vx_lv_anchor(lua_State *L, const void *obj, int slot, int idx) {
    if (obj != nullptr) anchor(L, obj, slot, idx);
}

extern "C" {

#if VX_LV_HAVE_btnmatrix_set_map
int vexo_lv_btnmatrix_set_map(lua_State *L) {
    const char **map = string_map(L, 2);
    if (map != nullptr) lv_btnmatrix_set_map(obj_arg(L, 1), map);
    return 0;
}
#endif

#if VX_LV_HAVE_msgbox_add_btns
int vexo_lv_msgbox_add_btns(lua_State *L) {
    const char **map = string_map(L, 2);
    if (map != nullptr) lv_msgbox_add_btns(obj_arg(L, 1), map);
    return 0;
}
#endif

#if VX_LV_HAVE_line_set_points
int vexo_lv_line_set_points(lua_State *L) {
    auto count = static_cast<uint16_t>(luaL_checkinteger(L, 3));
    lv_point_t *pts = point_array(L, 2, count);
    // The line takes the array over and frees the one it had.
    if (pts != nullptr) lv_line_set_points(obj_arg(L, 1), pts, count);
    return 0;
}
#endif

#if VX_LV_HAVE_tileview_set_valid_positions
int vexo_lv_tileview_set_valid_positions(lua_State *L) {
    auto count = static_cast<uint16_t>(luaL_checkinteger(L, 3));
    lv_point_t *pts = point_array(L, 2, count);
    if (pts != nullptr) lv_tileview_set_valid_positions(obj_arg(L, 1), pts, count);
    return 0;
}
#endif

#if VX_LV_HAVE_calendar_set_highlighted_dates
int vexo_lv_calendar_set_highlighted_dates(lua_State *L) {
    auto count = static_cast<uint16_t>(luaL_checkinteger(L, 3));
    auto *dates =
        static_cast<lv_calendar_date_t *>(vexo_heap_calloc(count ? count : 1, sizeof(lv_calendar_date_t)));
    if (dates == nullptr) return 0;
    if (lua_istable(L, 2)) {
        for (uint16_t i = 0; i < count; i++) {
            if (lua_geti(L, 2, i + 1) == LUA_TUSERDATA && lua_rawlen(L, -1) >= sizeof(lv_calendar_date_t))
                dates[i] = *static_cast<lv_calendar_date_t *>(lua_touserdata(L, -1));
            lua_pop(L, 1);
        }
    }
    lv_calendar_set_highlighted_dates(obj_arg(L, 1), dates, count);
    return 0;
}
#endif

#if VX_LV_HAVE_gauge_set_needle_count
int vexo_lv_gauge_set_needle_count(lua_State *L) {
    auto count = static_cast<uint8_t>(luaL_checkinteger(L, 2));
    auto *colors = static_cast<lv_color_t *>(vexo_heap_calloc(count ? count : 1, sizeof(lv_color_t)));
    if (colors == nullptr) return 0;
    if (lua_istable(L, 3)) {
        for (uint8_t i = 0; i < count; i++) {
            if (lua_geti(L, 3, i + 1) == LUA_TNUMBER)
                colors[i].full = static_cast<uint16_t>(luaL_checkinteger(L, -1));
            lua_pop(L, 1);
        }
    }
    lv_gauge_set_needle_count(obj_arg(L, 1), count, colors);
    return 0;
}
#endif

#if VX_LV_HAVE_canvas_set_buffer
namespace {
struct canvas_state {
    lv_signal_cb_t orig;
    void *buf;
};
std::unordered_map<const lv_obj_t *, canvas_state> &canvases() {
    static std::unordered_map<const lv_obj_t *, canvas_state> m;
    return m;
}
} // namespace

// The canvas's signal function while it has a buffer of ours: frees it at
// clean-up, after the canvas's own signal function has run.
lv_res_t _canvas_gc(lv_obj_t *canvas, lv_signal_t signal, void *param) {
    auto &m = canvases();
    auto it = m.find(canvas);
    if (it == m.end()) return LV_RES_OK;
    canvas_state st = it->second;
    lv_res_t res = LV_RES_OK;
    if (st.orig != nullptr) res = st.orig(canvas, signal, param);
    if (signal == LV_SIGNAL_CLEANUP) {
        vexo_heap_free(st.buf);
        m.erase(canvas);
    }
    return res;
}

int vexo_lv_canvas_set_buffer(lua_State *L) {
    lv_obj_t *canvas = obj_arg(L, 1);
    auto w = static_cast<lv_coord_t>(vx_lv_coord(L, 3));
    auto h = static_cast<lv_coord_t>(vx_lv_coord(L, 4));
    auto cf = static_cast<lv_img_cf_t>(luaL_checkinteger(L, 5) & 0xFF);
    if (canvas == nullptr || w <= 0 || h <= 0) return 0;
    // Rows start on a byte, and indexed formats begin with their palette
    // (four bytes an entry): w x h x bits / 8 alone would be overrun there.
    size_t bpp = lv_img_cf_get_px_size(cf);
    size_t bytes = (static_cast<size_t>(w) * bpp + 7) / 8 * static_cast<size_t>(h);
    if (cf >= LV_IMG_CF_INDEXED_1BIT && cf <= LV_IMG_CF_INDEXED_8BIT) bytes += 4u << bpp;
    void *buf = vexo_heap_calloc(1, bytes ? bytes : 1);
    if (buf == nullptr) return 0;
    lv_canvas_set_buffer(canvas, buf, w, h, cf);
    if (lv_canvas_get_img(canvas) == nullptr || lv_canvas_get_img(canvas)->data != buf) {
        // Refused (a size the image header cannot hold): the old buffer stays.
        vexo_heap_free(buf);
        return 0;
    }
    auto &m = canvases();
    auto it = m.find(canvas);
    if (it != m.end()) {
        // A replaced buffer of ours goes now.
        vexo_heap_free(it->second.buf);
        it->second.buf = buf;
    } else {
        m[canvas] = {lv_obj_get_signal_cb(canvas), buf};
        lv_obj_set_signal_cb(canvas, _canvas_gc);
    }
    return 0;
}
#endif

#if VX_LV_HAVE_roller_get_selected_str
int vexo_lv_roller_get_selected_str(lua_State *L) {
    char buf[32] = {0};
    lv_roller_get_selected_str(obj_arg(L, 1), buf, sizeof buf);
    buf[sizeof buf - 1] = 0;
    lua_pushstring(L, buf);
    return 1;
}
#endif

#if VX_LV_HAVE_dropdown_get_selected_str
int vexo_lv_dropdown_get_selected_str(lua_State *L) {
    lua_Integer size = luaL_checkinteger(L, 2);
    luaL_argcheck(L, size >= 1 && size <= 0xFFFF, 2, "size out of range");
    char *buf = static_cast<char *>(vexo_heap_calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) return 0;
    lv_dropdown_get_selected_str(obj_arg(L, 1), buf, static_cast<uint32_t>(size));
    buf[size - 1] = 0;
    lua_pushstring(L, buf);
    vexo_heap_free(buf);
    return 1;
}
#endif

#if VX_LV_HAVE_dropdown_set_symbol
int vexo_lv_dropdown_set_symbol(lua_State *L) {
    lv_obj_t *dd = obj_arg(L, 1);
    const char *sym = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
    if (dd != nullptr) anchor(L, dd, 0, 2);
    lv_dropdown_set_symbol(dd, sym);
    return 0;
}
#endif

#if VX_LV_HAVE_img_set_src
int vexo_lv_img_set_src(lua_State *L) {
    const void *src = image_source(L, 2);
    if (src == nullptr) return 0;
    lv_obj_t *img = obj_arg(L, 1);
    // A buffer is shown in place: it stays alive while the image may use it.
    if (img != nullptr && lua_isuserdata(L, 2)) anchor(L, img, 0, 2);
    lv_img_set_src(img, src);
    return 0;
}
#endif

#if VX_LV_HAVE_imgbtn_set_src
int vexo_lv_imgbtn_set_src(lua_State *L) {
    const void *src = image_source(L, 3);
    if (src == nullptr) return 0;
    lv_obj_t *btn = obj_arg(L, 1);
    auto state = static_cast<lv_btn_state_t>(luaL_checkinteger(L, 2) & 0xFF);
    // The image button keeps the source's address, so the source is kept too.
    if (btn != nullptr) anchor(L, btn, 1 + state, 3);
    lv_imgbtn_set_src(btn, state, src);
    return 0;
}
#endif

#if VX_LV_HAVE_qrcode_create
int vexo_lv_qrcode_create(lua_State *L) {
    auto size = static_cast<lv_coord_t>(luaL_checkinteger(L, 2));
    lv_color_t dark = lv_color_hex(static_cast<uint32_t>(luaL_optinteger(L, 3, 0x3333FF)));
    lv_color_t light = lv_color_hex(static_cast<uint32_t>(luaL_optinteger(L, 4, 0xEEEEFF)));
    vx_lv_push_ptr(L, lv_qrcode_create(obj_arg(L, 1), size, dark, light));
    return 1;
}
#endif

#if VX_LV_HAVE_qrcode_update
int vexo_lv_qrcode_update(lua_State *L) {
    size_t len;
    const char *data = luaL_checklstring(L, 2, &len);
    lua_pushboolean(L, lv_qrcode_update(obj_arg(L, 1), data, static_cast<uint32_t>(len)) == LV_RES_OK);
    return 1;
}
#endif

#if VX_LV_HAVE_qrcode_delete
int vexo_lv_qrcode_delete(lua_State *L) {
    lv_qrcode_delete(obj_arg(L, 1));
    return 0;
}
#endif

#if VX_LV_HAVE_chart_set_range
int vexo_lv_chart_set_range(lua_State *L) {
    lv_chart_set_y_range(obj_arg(L, 1), LV_CHART_AXIS_PRIMARY_Y,
                         static_cast<lv_coord_t>(luaL_checkinteger(L, 2)),
                         static_cast<lv_coord_t>(luaL_checkinteger(L, 3)));
    return 0;
}
#endif

#if VX_LV_HAVE_chart_clear_serie
int vexo_lv_chart_clear_serie(lua_State *L) {
    lv_chart_clear_series(obj_arg(L, 1), static_cast<lv_chart_series_t *>(vx_lv_ptr(L, 2)));
    return 0;
}
#endif

int vexo_lv_obj_align_origo(lua_State *L) {
    lv_obj_align_mid(obj_arg(L, 1), obj_arg(L, 2), static_cast<lv_align_t>(luaL_checkinteger(L, 3) & 0xFF),
                     static_cast<lv_coord_t>(luaL_checkinteger(L, 4)),
                     static_cast<lv_coord_t>(luaL_checkinteger(L, 5)));
    return 0;
}

int vexo_lv_obj_align_origo_x(lua_State *L) {
    lv_obj_align_mid_x(obj_arg(L, 1), obj_arg(L, 2), static_cast<lv_align_t>(luaL_checkinteger(L, 3) & 0xFF),
                       static_cast<lv_coord_t>(luaL_checkinteger(L, 4)));
    return 0;
}

int vexo_lv_obj_align_origo_y(lua_State *L) {
    lv_obj_align_mid_y(obj_arg(L, 1), obj_arg(L, 2), static_cast<lv_align_t>(luaL_checkinteger(L, 3) & 0xFF),
                       static_cast<lv_coord_t>(luaL_checkinteger(L, 4)));
    return 0;
}

#if VX_LV_HAVE_win_add_btn
int vexo_lv_win_add_btn(lua_State *L) {
    const char *src = luaL_checkstring(L, 2);
    lv_obj_t *win = obj_arg(L, 1);
    lv_obj_t *btn = lv_win_add_btn_right(win, src);
    if (btn != nullptr) anchor(L, btn, 0, 2);
    vx_lv_push_ptr(L, btn);
    return 1;
}
#endif

} // extern "C"
