// Tile views: a page whose scrollable holds tiles the size of the view side
// by side, tile (x, y) at x widths right and y heights down. Only the valid
// positions can be shown: a drag moves along one axis and, once over,
// settles on the neighbouring tile it went a fifth of a tile towards (when
// that one is valid), else back. VALUE_CHANGED carries the tile's index in
// the valid positions whenever one is loaded.
#include <string.h>

#include "lv_widgets.h"

namespace {

lv_signal_cb_t tv_ancestor;

constexpr uint16_t kDefAnimTime = 300;
lv_point_t kDefPos[] = {{0, 0}};

lv_tileview_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_tileview_ext_t *>(o->ext_attr) : nullptr;
}

int index_of(const lv_tileview_ext_t *e, lv_coord_t x, lv_coord_t y) {
    for (uint16_t i = 0; i < e->valid_pos_cnt; i++)
        if (e->valid_pos[i].x == x && e->valid_pos[i].y == y) return i;
    return -1;
}

void free_positions(lv_tileview_ext_t *e) {
    if (e->valid_pos != kDefPos) lv_port_free(e->valid_pos);
    e->valid_pos = kDefPos;
    e->valid_pos_cnt = 1;
}

lv_coord_t pad(const lv_obj_t *tv, bool top) {
    return top ? lv_obj_get_style_pad_top(tv, LV_TILEVIEW_PART_BG)
               : lv_obj_get_style_pad_left(tv, LV_TILEVIEW_PART_BG);
}

// A tile is the view's inner area.
lv_coord_t tile_w(const lv_obj_t *tv) {
    return (lv_coord_t)(lv_obj_get_width(tv) - pad(tv, false) -
                        lv_obj_get_style_pad_right(tv, LV_TILEVIEW_PART_BG));
}
lv_coord_t tile_h(const lv_obj_t *tv) {
    return (lv_coord_t)(lv_obj_get_height(tv) - pad(tv, true) -
                        lv_obj_get_style_pad_bottom(tv, LV_TILEVIEW_PART_BG));
}

void scrl_x_cb(void *var, lv_anim_value_t v) {
    lv_obj_set_x(static_cast<lv_obj_t *>(var), (lv_coord_t)v);
}
void scrl_y_cb(void *var, lv_anim_value_t v) {
    lv_obj_set_y(static_cast<lv_obj_t *>(var), (lv_coord_t)v);
}

void move(lv_obj_t *scrl, lv_anim_exec_xcb_t cb, lv_coord_t from, lv_coord_t to, uint16_t time) {
    lv_anim_del(scrl, cb);
    if (time == 0 || from == to) {
        cb(scrl, to);
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, scrl);
    lv_anim_set_exec_cb(&a, cb);
    lv_anim_set_values(&a, from, to);
    lv_anim_set_time(&a, time);
    lv_anim_start(&a);
}

// The scrollable is as large as the valid positions reach, then shows the
// active tile.
void show(lv_obj_t *tv, bool anim) {
    lv_tileview_ext_t *e = ext_of(tv);
    lv_obj_t *scrl = e->page.scrl;
    if (!scrl) return;
    lv_coord_t w = tile_w(tv), h = tile_h(tv);
    lv_coord_t mx = 0, my = 0;
    for (uint16_t i = 0; i < e->valid_pos_cnt; i++) {
        mx = LV_MATH_MAX(mx, e->valid_pos[i].x);
        my = LV_MATH_MAX(my, e->valid_pos[i].y);
    }
    lv_obj_set_size(scrl, (lv_coord_t)LV_MATH_MIN((int32_t)(mx + 1) * w, LV_COORD_MAX),
                    (lv_coord_t)LV_MATH_MIN((int32_t)(my + 1) * h, LV_COORD_MAX));
    uint16_t time = anim ? e->anim_time : 0;
    move(scrl, scrl_x_cb, lv_obj_get_x(scrl), (lv_coord_t)(pad(tv, false) - e->act_id.x * w), time);
    move(scrl, scrl_y_cb, lv_obj_get_y(scrl), (lv_coord_t)(pad(tv, true) - e->act_id.y * h), time);
}

// Loads a valid tile; false for one that is not valid.
bool load(lv_obj_t *tv, lv_coord_t x, lv_coord_t y, bool anim) {
    lv_tileview_ext_t *e = ext_of(tv);
    int id = index_of(e, x, y);
    if (id < 0) return false;
    e->act_id = {x, y};
    show(tv, anim);
    uint32_t v = (uint32_t)id;
    lv_event_send(tv, LV_EVENT_VALUE_CHANGED, &v);
    return true;
}

// After a drag: the neighbouring tile the scrollable went a fifth of a tile
// towards, when it is valid; else back to the active one.
void snap(lv_obj_t *tv) {
    lv_tileview_ext_t *e = ext_of(tv);
    lv_obj_t *scrl = e->page.scrl;
    lv_coord_t w = tile_w(tv), h = tile_h(tv);
    if (!scrl || w <= 0 || h <= 0) return;
    int32_t dx = (int32_t)pad(tv, false) - lv_obj_get_x(scrl) - (int32_t)e->act_id.x * w;
    int32_t dy = (int32_t)pad(tv, true) - lv_obj_get_y(scrl) - (int32_t)e->act_id.y * h;
    lv_coord_t tx = e->act_id.x, ty = e->act_id.y;
    if (dx > w / 5) tx++;
    if (dx < -w / 5) tx--;
    if (dy > h / 5) ty++;
    if (dy < -h / 5) ty--;
    if ((tx != e->act_id.x || ty != e->act_id.y) && load(tv, tx, ty, true)) return;
    show(tv, true);
}

lv_res_t tv_signal(lv_obj_t *tv, lv_signal_t sign, void *param) {
    lv_tileview_ext_t *e = ext_of(tv);
    if (sign == LV_SIGNAL_CONTROL) {
        // The arrows load the neighbouring tile, not a part of one.
        uint32_t c = *static_cast<const uint32_t *>(param);
        lv_coord_t x = e->act_id.x, y = e->act_id.y;
        if (c == LV_KEY_RIGHT) x++;
        if (c == LV_KEY_LEFT) x--;
        if (c == LV_KEY_DOWN) y++;
        if (c == LV_KEY_UP) y--;
        if (x != e->act_id.x || y != e->act_id.y) load(tv, x, y, true);
        return LV_RES_OK;
    }
    lv_area_t old = tv->coords;
    if (sign == LV_SIGNAL_COORD_CHG && param) old = *static_cast<const lv_area_t *>(param);
    lv_res_t r = LV_ANCESTOR_SIGNAL(tv_ancestor, tv, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE || sign == LV_SIGNAL_GET_STATE_DSC) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_tileview");
    case LV_SIGNAL_COORD_CHG:
        if (lv_area_get_width(&old) != lv_obj_get_width(tv) ||
            lv_area_get_height(&old) != lv_obj_get_height(tv))
            show(tv, false);
        break;
    case LV_SIGNAL_STYLE_CHG:
        show(tv, false);
        break;
    case _LV_SIGNAL_SCRL_INPUT:
        if (static_cast<const _lv_scrl_input_t *>(param)->sign == LV_SIGNAL_DRAG_END) snap(tv);
        break;
    case LV_SIGNAL_CLEANUP:
        free_positions(e);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_tileview_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *tv = _lv_page_create_as(par, copy, sizeof(lv_tileview_ext_t));
    if (!tv) return nullptr;
    if (!tv_ancestor) tv_ancestor = lv_obj_get_signal_cb(tv);
    lv_tileview_ext_t *e = ext_of(tv);
    e->valid_pos = kDefPos;
    e->valid_pos_cnt = 1;
    e->anim_time = kDefAnimTime;
    e->act_id = {0, 0};
    lv_obj_t *scrl = e->page.scrl;
    lv_cont_set_fit(scrl, LV_FIT_NONE);
    lv_obj_set_drag_throw(scrl, false);
    lv_obj_set_drag_dir(scrl, LV_DRAG_DIR_ONE);
    lv_page_set_scrollbar_mode(tv, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_signal_cb(tv, tv_signal);
    const lv_tileview_ext_t *ce = ext_of(copy);
    if (ce) {
        e->anim_time = ce->anim_time;
        e->act_id = ce->act_id;
        if (ce->valid_pos != kDefPos && ce->valid_pos_cnt) {
            auto *p = static_cast<lv_point_t *>(lv_port_alloc(sizeof(lv_point_t) * ce->valid_pos_cnt));
            if (p) {
                memcpy(p, ce->valid_pos, sizeof(lv_point_t) * ce->valid_pos_cnt);
                e->valid_pos = p;
                e->valid_pos_cnt = ce->valid_pos_cnt;
            } else {
                e->act_id = {0, 0};
            }
        }
        lv_obj_set_size(tv, lv_obj_get_width(copy), lv_obj_get_height(copy));
    } else {
        if (par) lv_obj_set_size(tv, lv_obj_get_width_fit(par), lv_obj_get_height_fit(par));
        lv_theme_apply(tv, LV_THEME_TILEVIEW);
    }
    show(tv, false);
    return tv;
}

// Tiles and their children pass their drags to the scrollable.
extern "C" void lv_tileview_add_element(lv_obj_t *tileview, lv_obj_t *element) {
    LV_NULL_RETURN(ext_of(tileview));
    LV_NULL_RETURN(element);
    lv_page_glue_obj(element, true);
}

// The array is taken over (freed with lv_port_free when replaced or when the
// view is deleted); none, or no positions, leave only tile (0, 0). When the
// active tile is not among them, the first position is shown.
extern "C" void lv_tileview_set_valid_positions(lv_obj_t *tileview, const lv_point_t valid_pos[],
                                                uint16_t valid_pos_cnt) {
    lv_tileview_ext_t *e = ext_of(tileview);
    LV_NULL_RETURN(e);
    if (e->valid_pos != valid_pos) free_positions(e);
    if (valid_pos && valid_pos_cnt) {
        e->valid_pos = const_cast<lv_point_t *>(valid_pos);
        e->valid_pos_cnt = valid_pos_cnt;
    } else {
        lv_port_free(const_cast<lv_point_t *>(valid_pos));
        e->valid_pos = kDefPos;
        e->valid_pos_cnt = 1;
    }
    if (index_of(e, e->act_id.x, e->act_id.y) < 0) e->act_id = e->valid_pos[0];
    show(tileview, false);
}

extern "C" void lv_tileview_set_tile_act(lv_obj_t *tileview, lv_coord_t x, lv_coord_t y,
                                         lv_anim_enable_t anim) {
    lv_tileview_ext_t *e = ext_of(tileview);
    LV_NULL_RETURN(e);
    if (!load(tileview, x, y, anim == LV_ANIM_ON)) LV_LOG_WARN("tileview: not a valid tile");
}

extern "C" void lv_tileview_set_edge_flash(lv_obj_t *tileview, bool en) {
    LV_NULL_RETURN(ext_of(tileview));
    lv_page_set_edge_flash(tileview, en);
}

extern "C" void lv_tileview_set_anim_time(lv_obj_t *tileview, uint16_t anim_time) {
    lv_tileview_ext_t *e = ext_of(tileview);
    LV_NULL_RETURN(e);
    e->anim_time = anim_time;
}

extern "C" void lv_tileview_get_tile_act(lv_obj_t *tileview, lv_coord_t *x, lv_coord_t *y) {
    lv_tileview_ext_t *e = ext_of(tileview);
    LV_NULL_RETURN(e);
    if (x) *x = e->act_id.x;
    if (y) *y = e->act_id.y;
}

extern "C" bool lv_tileview_get_edge_flash(lv_obj_t *tileview) {
    LV_NULL_RETURN(ext_of(tileview), false);
    return lv_page_get_edge_flash(tileview);
}

extern "C" uint16_t lv_tileview_get_anim_time(lv_obj_t *tileview) {
    lv_tileview_ext_t *e = ext_of(tileview);
    LV_NULL_RETURN(e, 0);
    return e->anim_time;
}
