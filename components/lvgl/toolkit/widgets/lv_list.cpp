// Lists: a page whose scrollable stacks buttons, each with an optional image
// and a label. The arrow keys move a selection through the buttons; ENTER
// clicks the selected one.
#include <string.h>

#include "lv_widgets.h"

namespace {

lv_signal_cb_t list_ancestor, list_btn_ancestor;

lv_list_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_list_ext_t *>(o->ext_attr) : nullptr;
}

lv_res_t list_btn_signal(lv_obj_t *btn, lv_signal_t sign, void *param);

bool is_list_btn(const lv_obj_t *o) {
    return o && o->signal_cb == list_btn_signal;
}

// The list a button is on: the page owning the button's parent.
lv_obj_t *list_of_btn(const lv_obj_t *btn) {
    return btn ? _lv_page_of_scrl(btn->parent) : nullptr;
}

void select(lv_obj_t *list, lv_obj_t *btn, bool anim) {
    lv_list_ext_t *e = ext_of(list);
    if (e->act_sel_btn == btn) return;
    if (e->act_sel_btn) lv_obj_clear_state(e->act_sel_btn, LV_STATE_FOCUSED);
    e->act_sel_btn = btn;
    if (btn) {
        e->last_sel_btn = btn;
        lv_obj_add_state(btn, LV_STATE_FOCUSED);
        lv_page_focus(list, btn, anim ? LV_ANIM_ON : LV_ANIM_OFF);
    }
}

lv_res_t list_btn_signal(lv_obj_t *btn, lv_signal_t sign, void *param) {
    lv_res_t r = LV_ANCESTOR_SIGNAL(list_btn_ancestor, btn, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE) return r;
    if (sign == LV_SIGNAL_CLEANUP) {
        // The list forgets a deleted button.
        lv_list_ext_t *e = ext_of(list_of_btn(btn));
        if (e && e->act_sel_btn == btn) e->act_sel_btn = nullptr;
        if (e && e->last_sel_btn == btn) e->last_sel_btn = nullptr;
    }
    return LV_RES_OK;
}

lv_res_t list_signal(lv_obj_t *list, lv_signal_t sign, void *param) {
    lv_res_t r = LV_ANCESTOR_SIGNAL(list_ancestor, list, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE || sign == LV_SIGNAL_GET_STATE_DSC) return r;
    lv_list_ext_t *e = ext_of(list);
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_list");
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<const uint32_t *>(param);
        if (c == LV_KEY_DOWN || c == LV_KEY_RIGHT || c == LV_KEY_UP || c == LV_KEY_LEFT) {
            bool down = c == LV_KEY_DOWN || c == LV_KEY_RIGHT;
            lv_obj_t *to;
            if (!e->act_sel_btn)
                to = lv_list_get_next_btn(list, nullptr);
            else
                to = down ? lv_list_get_next_btn(list, e->act_sel_btn)
                          : lv_list_get_prev_btn(list, e->act_sel_btn);
            if (to) select(list, to, true);
        }
        break;
    }
    case LV_SIGNAL_FOCUS:
        if (!e->act_sel_btn)
            select(list, e->last_sel_btn ? e->last_sel_btn : lv_list_get_next_btn(list, nullptr), false);
        break;
    case LV_SIGNAL_DEFOCUS: {
        lv_obj_t *last = e->act_sel_btn ? e->act_sel_btn : e->last_sel_btn;
        select(list, nullptr, false);
        e->last_sel_btn = last;
        break;
    }
    case LV_SIGNAL_RELEASED: {
        // A key release (ENTER) clicks the selected button.
        lv_indev_t *indev = lv_indev_get_act();
        if (indev && indev->driver.type != LV_INDEV_TYPE_POINTER && e->act_sel_btn) {
            lv_obj_t *b = e->act_sel_btn;
            if (lv_event_send(b, LV_EVENT_SHORT_CLICKED, nullptr) != LV_RES_OK) return LV_RES_INV;
            if (lv_event_send(b, LV_EVENT_CLICKED, nullptr) != LV_RES_OK) return LV_RES_INV;
            if (lv_event_send(b, LV_EVENT_RELEASED, nullptr) != LV_RES_OK) return LV_RES_INV;
        }
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

// Buttons from the top (the oldest child) down.
lv_obj_t *btn_after(const lv_obj_t *list, const lv_obj_t *btn, bool down) {
    lv_obj_t *scrl = lv_page_get_scrollable(list);
    lv_obj_t *c = const_cast<lv_obj_t *>(btn);
    do {
        c = down ? lv_obj_get_child_back(scrl, c) : lv_obj_get_child(scrl, c);
    } while (c && !is_list_btn(c));
    return c;
}

void anim_y(lv_obj_t *list, lv_coord_t y) {
    lv_obj_t *scrl = lv_page_get_scrollable(list);
    lv_page_scroll_ver(list, (lv_coord_t)(y - lv_obj_get_y(scrl)));
}

} // namespace

extern "C" lv_obj_t *lv_list_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *list = _lv_page_create_as(par, copy, sizeof(lv_list_ext_t));
    if (!list) return nullptr;
    if (!list_ancestor) list_ancestor = lv_obj_get_signal_cb(list);
    lv_list_ext_t *e = ext_of(list);
    e->last_sel_btn = e->act_sel_btn = nullptr;
    lv_obj_set_signal_cb(list, list_signal);
    if (!copy) {
        lv_obj_set_size(list, 2 * LV_DPI, 3 * LV_DPI);
        lv_page_set_scrl_layout(list, LV_LAYOUT_COLUMN_MID);
        lv_page_set_scrollable_fit2(list, LV_FIT_PARENT, LV_FIT_TIGHT);
        lv_theme_apply(list, LV_THEME_LIST);
    } else {
        // The copy gets buttons like the original's.
        for (lv_obj_t *b = lv_list_get_next_btn(copy, nullptr); b; b = lv_list_get_next_btn(copy, b)) {
            lv_obj_t *img = lv_list_get_btn_img(b);
            lv_list_add_btn(list, img ? lv_img_get_src(img) : nullptr, lv_list_get_btn_text(b));
        }
    }
    return list;
}

extern "C" void lv_list_clean(lv_obj_t *list) {
    lv_list_ext_t *e = ext_of(list);
    LV_NULL_RETURN(e);
    lv_page_clean(list);
    e->act_sel_btn = e->last_sel_btn = nullptr;
}

extern "C" lv_obj_t *lv_list_add_btn(lv_obj_t *list, const void *img_src, const char *txt) {
    lv_list_ext_t *e = ext_of(list);
    LV_NULL_RETURN(e, nullptr);
    lv_obj_t *btn = lv_btn_create(list, nullptr);
    if (!btn) return nullptr;
    if (!list_btn_ancestor) list_btn_ancestor = lv_obj_get_signal_cb(btn);
    lv_obj_set_signal_cb(btn, list_btn_signal);
    lv_theme_apply(btn, LV_THEME_LIST_BTN);
    lv_page_glue_obj(btn, true);
    lv_btn_set_layout(btn, LV_LAYOUT_ROW_MID);
    bool row = lv_list_get_layout(list) == LV_LAYOUT_ROW_MID;
    if (row)
        lv_btn_set_fit2(btn, LV_FIT_TIGHT, LV_FIT_PARENT);
    else
        lv_btn_set_fit2(btn, LV_FIT_PARENT, LV_FIT_TIGHT);
    lv_coord_t img_w = 0;
    if (img_src) {
        lv_obj_t *img = lv_img_create(btn, nullptr);
        if (img) {
            lv_img_set_src(img, img_src);
            lv_obj_set_click(img, false);
            img_w = (lv_coord_t)(lv_obj_get_width(img) + lv_obj_get_style_pad_inner(btn, LV_BTN_PART_MAIN));
        }
    }
    if (txt) {
        lv_obj_t *label = lv_label_create(btn, nullptr);
        if (label) {
            lv_label_set_text(label, txt);
            lv_obj_set_click(label, false);
            if (!row) {
                lv_label_set_long_mode(label, LV_LABEL_LONG_SROLL_CIRC);
                lv_coord_t w = (lv_coord_t)(lv_obj_get_width(btn) - lv_obj_get_style_pad_left(btn, 0) -
                                            lv_obj_get_style_pad_right(btn, 0) - img_w);
                lv_obj_set_width(label, LV_MATH_MAX(w, (lv_coord_t)1));
            }
        }
    }
    return btn;
}

extern "C" bool lv_list_remove(const lv_obj_t *list, uint16_t index) {
    LV_NULL_RETURN(ext_of(list), false);
    uint16_t i = 0;
    for (lv_obj_t *b = lv_list_get_next_btn(list, nullptr); b; b = lv_list_get_next_btn(list, b), i++)
        if (i == index) {
            lv_obj_del(b);
            return true;
        }
    return false;
}

extern "C" void lv_list_focus_btn(lv_obj_t *list, lv_obj_t *btn) {
    LV_NULL_RETURN(ext_of(list));
    if (btn && list_of_btn(btn) != list) return;
    select(list, btn, true);
}

extern "C" void lv_list_set_scrollbar_mode(lv_obj_t *list, lv_scrollbar_mode_t mode) {
    lv_page_set_scrollbar_mode(list, mode);
}
extern "C" void lv_list_set_scroll_propagation(lv_obj_t *list, bool en) {
    lv_page_set_scroll_propagation(list, en);
}
extern "C" void lv_list_set_edge_flash(lv_obj_t *list, bool en) {
    lv_page_set_edge_flash(list, en);
}
extern "C" void lv_list_set_anim_time(lv_obj_t *list, uint16_t anim_time) {
    lv_page_set_anim_time(list, anim_time);
}

// A column of full-width buttons or a row of full-height ones.
extern "C" void lv_list_set_layout(lv_obj_t *list, lv_layout_t layout) {
    LV_NULL_RETURN(ext_of(list));
    bool row = layout == LV_LAYOUT_ROW_MID || layout == LV_LAYOUT_ROW_TOP || layout == LV_LAYOUT_ROW_BOTTOM;
    lv_layout_t l = row ? LV_LAYOUT_ROW_MID : LV_LAYOUT_COLUMN_MID;
    for (lv_obj_t *b = lv_list_get_next_btn(list, nullptr); b; b = lv_list_get_next_btn(list, b)) {
        if (row)
            lv_btn_set_fit2(b, LV_FIT_TIGHT, LV_FIT_PARENT);
        else
            lv_btn_set_fit2(b, LV_FIT_PARENT, LV_FIT_TIGHT);
    }
    if (row)
        lv_page_set_scrollable_fit2(list, LV_FIT_TIGHT, LV_FIT_PARENT);
    else
        lv_page_set_scrollable_fit2(list, LV_FIT_PARENT, LV_FIT_TIGHT);
    lv_page_set_scrl_layout(list, l);
}

extern "C" lv_obj_t *lv_list_get_btn_label(const lv_obj_t *btn) {
    LV_NULL_RETURN(btn, nullptr);
    lv_obj_type_t t;
    for (lv_obj_t *c = lv_obj_get_child_back(btn, nullptr); c; c = lv_obj_get_child_back(btn, c)) {
        lv_obj_get_type(c, &t);
        if (t.type[0] && strcmp(t.type[0], "lv_label") == 0) return c;
    }
    return nullptr;
}

extern "C" lv_obj_t *lv_list_get_btn_img(const lv_obj_t *btn) {
    LV_NULL_RETURN(btn, nullptr);
    lv_obj_type_t t;
    for (lv_obj_t *c = lv_obj_get_child_back(btn, nullptr); c; c = lv_obj_get_child_back(btn, c)) {
        lv_obj_get_type(c, &t);
        if (t.type[0] && strcmp(t.type[0], "lv_img") == 0) return c;
    }
    return nullptr;
}

extern "C" const char *lv_list_get_btn_text(const lv_obj_t *btn) {
    lv_obj_t *label = lv_list_get_btn_label(btn);
    return label ? lv_label_get_text(label) : "";
}

// Starts from the bottom button.
extern "C" lv_obj_t *lv_list_get_prev_btn(const lv_obj_t *list, lv_obj_t *prev_btn) {
    LV_NULL_RETURN(ext_of(list), nullptr);
    return btn_after(list, prev_btn, false);
}

// Starts from the top button.
extern "C" lv_obj_t *lv_list_get_next_btn(const lv_obj_t *list, lv_obj_t *prev_btn) {
    LV_NULL_RETURN(ext_of(list), nullptr);
    return btn_after(list, prev_btn, true);
}

extern "C" int32_t lv_list_get_btn_index(const lv_obj_t *list, const lv_obj_t *btn) {
    LV_NULL_RETURN(btn, -1);
    if (!list) list = list_of_btn(btn);
    LV_NULL_RETURN(ext_of(list), -1);
    int32_t i = 0;
    for (lv_obj_t *b = lv_list_get_next_btn(list, nullptr); b; b = lv_list_get_next_btn(list, b), i++)
        if (b == btn) return i;
    return -1;
}

extern "C" uint16_t lv_list_get_size(const lv_obj_t *list) {
    LV_NULL_RETURN(ext_of(list), 0);
    uint16_t n = 0;
    for (lv_obj_t *b = lv_list_get_next_btn(list, nullptr); b; b = lv_list_get_next_btn(list, b))
        n++;
    return n;
}

extern "C" lv_obj_t *lv_list_get_btn_selected(const lv_obj_t *list) {
    lv_list_ext_t *e = ext_of(list);
    LV_NULL_RETURN(e, nullptr);
    return e->act_sel_btn;
}

extern "C" lv_layout_t lv_list_get_layout(lv_obj_t *list) {
    return lv_page_get_scrl_layout(list);
}
extern "C" lv_scrollbar_mode_t lv_list_get_scrollbar_mode(const lv_obj_t *list) {
    return lv_page_get_scrollbar_mode(list);
}
extern "C" bool lv_list_get_scroll_propagation(lv_obj_t *list) {
    return lv_page_get_scroll_propagation(list);
}
extern "C" bool lv_list_get_edge_flash(lv_obj_t *list) {
    return lv_page_get_edge_flash(list);
}
extern "C" uint16_t lv_list_get_anim_time(const lv_obj_t *list) {
    return lv_page_get_anim_time(list);
}

// Brings the first button hidden below the list to its bottom.
extern "C" void lv_list_up(const lv_obj_t *list) {
    LV_NULL_RETURN(ext_of(list));
    auto *l = const_cast<lv_obj_t *>(list);
    lv_coord_t bottom = (lv_coord_t)(list->coords.y2 - lv_obj_get_style_pad_bottom(list, LV_LIST_PART_BG));
    for (lv_obj_t *b = lv_list_get_next_btn(list, nullptr); b; b = lv_list_get_next_btn(list, b))
        if (b->coords.y2 > bottom) {
            lv_coord_t inner_h = (lv_coord_t)(bottom - list->coords.y1 + 1);
            anim_y(l, (lv_coord_t)(inner_h - (lv_obj_get_y(b) + lv_obj_get_height(b))));
            return;
        }
}

// Brings the last button hidden above the list to its top.
extern "C" void lv_list_down(const lv_obj_t *list) {
    LV_NULL_RETURN(ext_of(list));
    auto *l = const_cast<lv_obj_t *>(list);
    lv_coord_t top = (lv_coord_t)(list->coords.y1 + lv_obj_get_style_pad_top(list, LV_LIST_PART_BG));
    for (lv_obj_t *b = lv_list_get_prev_btn(list, nullptr); b; b = lv_list_get_prev_btn(list, b))
        if (b->coords.y1 < top) {
            anim_y(l, (lv_coord_t)(lv_obj_get_style_pad_top(list, LV_LIST_PART_BG) - lv_obj_get_y(b)));
            return;
        }
}

extern "C" void lv_list_focus(const lv_obj_t *btn, lv_anim_enable_t anim) {
    lv_obj_t *list = list_of_btn(btn);
    LV_NULL_RETURN(list);
    lv_page_focus(list, btn, anim);
}
