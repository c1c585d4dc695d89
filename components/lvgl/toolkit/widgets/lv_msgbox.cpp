// Message boxes: a column of a wrapped text and a row of buttons (a button
// matrix whose events reach the box too). Keys given to the box go to its
// buttons. An auto close shrinks the box after a delay and deletes it.
#include <string.h>

#include "lv_widgets.h"

namespace {

lv_signal_cb_t mbox_ancestor;

lv_msgbox_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_msgbox_ext_t *>(o->ext_attr) : nullptr;
}

lv_coord_t inner_width(const lv_obj_t *mbox) {
    return (lv_coord_t)(lv_obj_get_width(mbox) - lv_obj_get_style_pad_left(mbox, LV_MSGBOX_PART_BG) -
                        lv_obj_get_style_pad_right(mbox, LV_MSGBOX_PART_BG));
}

void refresh_children(lv_obj_t *mbox) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    lv_coord_t w = LV_MATH_MAX(inner_width(mbox), (lv_coord_t)1);
    if (e->text && lv_obj_get_width(e->text) != w) lv_obj_set_width(e->text, w);
    if (e->btnm) {
        const lv_font_t *font = lv_obj_get_style_text_font(e->btnm, LV_BTNMATRIX_PART_BTN);
        lv_coord_t h =
            (lv_coord_t)(lv_font_get_line_height(font) +
                         lv_obj_get_style_pad_top(e->btnm, LV_BTNMATRIX_PART_BG) +
                         lv_obj_get_style_pad_bottom(e->btnm, LV_BTNMATRIX_PART_BG) + 2 * (LV_DPI / 10));
        if (lv_obj_get_width(e->btnm) != w || lv_obj_get_height(e->btnm) != h) lv_obj_set_size(e->btnm, w, h);
    }
}

lv_res_t mbox_signal(lv_obj_t *mbox, lv_signal_t sign, void *param) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        switch (info->part) {
        case LV_MSGBOX_PART_BG:
            info->result = &mbox->style_list;
            return LV_RES_OK;
        case LV_MSGBOX_PART_BTN_BG:
            info->result = e->btnm ? lv_obj_get_style_list(e->btnm, LV_BTNMATRIX_PART_BG) : nullptr;
            return LV_RES_OK;
        case LV_MSGBOX_PART_BTN:
            info->result = e->btnm ? lv_obj_get_style_list(e->btnm, LV_BTNMATRIX_PART_BTN) : nullptr;
            return LV_RES_OK;
        default:
            return LV_ANCESTOR_SIGNAL(mbox_ancestor, mbox, sign, param);
        }
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(mbox_ancestor, mbox, sign, param);
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_msgbox");
    case LV_SIGNAL_COORD_CHG:
    case LV_SIGNAL_STYLE_CHG:
        refresh_children(mbox);
        break;
    case LV_SIGNAL_FOCUS:
    case LV_SIGNAL_DEFOCUS:
    case LV_SIGNAL_CONTROL:
    case LV_SIGNAL_GET_EDITABLE:
        if (e->btnm) return lv_signal_send(e->btnm, sign, param);
        break;
    case LV_SIGNAL_PRESSED:
    case LV_SIGNAL_RELEASED: {
        // A keypad's ENTER on the box presses its focused button.
        auto *indev = static_cast<lv_indev_t *>(param);
        if (e->btnm && indev && indev->driver.type != LV_INDEV_TYPE_POINTER) {
            lv_res_t res = lv_signal_send(e->btnm, sign, param);
            if (res != LV_RES_OK) return res;
        }
        break;
    }
    case LV_SIGNAL_CLEANUP:
        e->text = e->btnm = nullptr;
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

void close_cb(void *var, lv_anim_value_t v) {
    auto *mbox = static_cast<lv_obj_t *>(var);
    lv_obj_set_height(mbox, (lv_coord_t)v);
}
void close_ready(lv_anim_t *a) {
    lv_obj_del_async(static_cast<lv_obj_t *>(a->var));
}

} // namespace

extern "C" lv_obj_t *lv_msgbox_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *mbox = _lv_cont_create_as(par, copy, sizeof(lv_msgbox_ext_t));
    if (!mbox) return nullptr;
    if (!mbox_ancestor) mbox_ancestor = lv_obj_get_signal_cb(mbox);
    lv_msgbox_ext_t *e = ext_of(mbox);
    const lv_msgbox_ext_t *ce = ext_of(copy);
    e->text = e->btnm = nullptr;
    e->anim_time = ce ? ce->anim_time : 100;
    lv_obj_set_signal_cb(mbox, mbox_signal);
    e->text = lv_label_create(mbox, ce ? ce->text : nullptr);
    if (!e->text) {
        lv_obj_del(mbox);
        return nullptr;
    }
    if (!copy) {
        lv_label_set_long_mode(e->text, LV_LABEL_LONG_BREAK);
        lv_label_set_align(e->text, LV_LABEL_ALIGN_CENTER);
        lv_label_set_text(e->text, "Message");
        lv_cont_set_layout(mbox, LV_LAYOUT_COLUMN_MID);
        lv_cont_set_fit2(mbox, LV_FIT_NONE, LV_FIT_TIGHT);
        lv_coord_t w = par ? lv_obj_get_width_fit(par) : (lv_coord_t)(2 * LV_DPI);
        lv_obj_set_width(mbox, LV_MATH_MIN(w, (lv_coord_t)(2 * LV_DPI)));
        lv_obj_align(mbox, nullptr, LV_ALIGN_CENTER, 0, 0);
        lv_theme_apply(mbox, LV_THEME_MSGBOX);
    } else if (ce->btnm) {
        e->btnm = lv_btnmatrix_create(mbox, ce->btnm);
        if (e->btnm) lv_obj_set_parent_event(e->btnm, true);
    }
    refresh_children(mbox);
    return mbox;
}

// The map is kept by the buttons, not copied.
extern "C" void lv_msgbox_add_btns(lv_obj_t *mbox, const char **btn_map) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(btn_map);
    if (!e->btnm) {
        e->btnm = lv_btnmatrix_create(mbox, nullptr);
        if (!e->btnm) return;
        lv_obj_set_parent_event(e->btnm, true);
        // The buttons sit on the box's own background.
        lv_obj_clean_style_list(e->btnm, LV_BTNMATRIX_PART_BG);
        lv_obj_set_style_local_pad_inner(e->btnm, LV_BTNMATRIX_PART_BG, LV_STATE_DEFAULT, LV_DPI / 10);
        if (lv_obj_is_focused(mbox)) lv_signal_send(e->btnm, LV_SIGNAL_FOCUS, nullptr);
    }
    lv_btnmatrix_set_map(e->btnm, btn_map);
    lv_btnmatrix_set_recolor(e->btnm, lv_label_get_recolor(e->text));
    refresh_children(mbox);
}

extern "C" void lv_msgbox_set_text(lv_obj_t *mbox, const char *txt) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(txt);
    lv_label_set_text(e->text, txt);
}

extern "C" void lv_msgbox_set_anim_time(lv_obj_t *mbox, uint16_t anim_time) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e);
    e->anim_time = anim_time;
}

extern "C" void lv_msgbox_start_auto_close(lv_obj_t *mbox, uint16_t delay) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e);
    lv_anim_del(mbox, close_cb);
    // The box stops fitting its children while it shrinks.
    lv_cont_set_fit(mbox, LV_FIT_NONE);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, mbox);
    lv_anim_set_exec_cb(&a, close_cb);
    lv_anim_set_ready_cb(&a, close_ready);
    lv_anim_set_values(&a, lv_obj_get_height(mbox), 0);
    lv_anim_set_time(&a, e->anim_time);
    lv_anim_set_delay(&a, delay);
    lv_anim_start(&a);
}

extern "C" void lv_msgbox_stop_auto_close(lv_obj_t *mbox) {
    LV_NULL_RETURN(ext_of(mbox));
    lv_anim_del(mbox, close_cb);
}

extern "C" void lv_msgbox_set_recolor(lv_obj_t *mbox, bool en) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e);
    lv_label_set_recolor(e->text, en);
    if (e->btnm) lv_btnmatrix_set_recolor(e->btnm, en);
}

extern "C" const char *lv_msgbox_get_text(const lv_obj_t *mbox) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e, "");
    return lv_label_get_text(e->text);
}
extern "C" uint16_t lv_msgbox_get_active_btn(lv_obj_t *mbox) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e, LV_BTNMATRIX_BTN_NONE);
    return e->btnm ? lv_btnmatrix_get_active_btn(e->btnm) : (uint16_t)LV_BTNMATRIX_BTN_NONE;
}
extern "C" const char *lv_msgbox_get_active_btn_text(lv_obj_t *mbox) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e, nullptr);
    return e->btnm ? lv_btnmatrix_get_active_btn_text(e->btnm) : nullptr;
}
extern "C" uint16_t lv_msgbox_get_anim_time(const lv_obj_t *mbox) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e, 0);
    return e->anim_time;
}
extern "C" bool lv_msgbox_get_recolor(const lv_obj_t *mbox) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e, false);
    return lv_label_get_recolor(e->text);
}
extern "C" lv_obj_t *lv_msgbox_get_btnmatrix(lv_obj_t *mbox) {
    lv_msgbox_ext_t *e = ext_of(mbox);
    LV_NULL_RETURN(e, nullptr);
    return e->btnm;
}
