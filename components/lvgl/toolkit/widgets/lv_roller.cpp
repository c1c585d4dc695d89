// Rollers: a page whose scrollable holds the options as a label, the
// selected one in the middle row. Dragging snaps to the nearest option, a
// click picks the one under it, the arrow keys step; a release (ENTER with
// a keypad) or the end of a drag reports VALUE_CHANGED with the option's
// index. In infinite mode the options repeat and the roller keeps itself
// in the middle copy.
#include <string.h>

#include "lv_widgets.h"

namespace {

// Odd, so that one copy is exactly in the middle, with index 7 / 2 = 3. Five options make 35 rows,
// of which 15 to 19 are the middle copy.
constexpr uint16_t kInfPages = 7;
constexpr uint16_t kDefAnimTime = 200;

// The page's handlers, read when the first roller is made and shared by all rollers.
lv_signal_cb_t roller_ancestor;
lv_design_cb_t roller_ancestor_design;

lv_roller_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_roller_ext_t *>(o->ext_attr) : nullptr;
}

// Takes the first child it is given, so the label has to remain the only child of the scrollable.
lv_obj_t *label_of(const lv_obj_t *roller) {
    lv_obj_t *scrl = lv_page_get_scrollable(roller);
    return scrl ? lv_obj_get_child(scrl, nullptr) : nullptr;
}

// option_cnt and sel_opt_id count rows of the label, repeats included. This turns the count back
// into the caller's: 35 / 7 = 5.
uint16_t real_cnt(const lv_roller_ext_t *e) {
    return e->mode == LV_ROLLER_MODE_INFINITE ? (uint16_t)(e->option_cnt / kInfPages) : e->option_cnt;
}

struct Rows {
    lv_coord_t font_h, ls, row_h, pad_top, inner_h;
};
Rows rows_of(const lv_obj_t *roller) {
    Rows r;
    const lv_font_t *font = lv_obj_get_style_text_font(roller, LV_ROLLER_PART_BG);
    r.font_h = lv_font_get_line_height(font);
    r.ls = lv_obj_get_style_text_line_space(roller, LV_ROLLER_PART_BG);
    // At least 1, because option_at and scrl_input divide by it.
    r.row_h = (lv_coord_t)LV_MATH_MAX(r.font_h + r.ls, 1);
    r.pad_top = lv_obj_get_style_pad_top(roller, LV_ROLLER_PART_BG);
    r.inner_h = (lv_coord_t)(lv_obj_get_height(roller) - r.pad_top -
                             lv_obj_get_style_pad_bottom(roller, LV_ROLLER_PART_BG));
    return r;
}

// The middle row, where the selected option stands.
lv_area_t sel_area(const lv_obj_t *roller) {
    // With height 90, no padding, font height 18 and line space 12, a row is 30 high and the band
    // starts at 36 - 6 = 30 and ends at 59, the middle one of three rows.
    Rows r = rows_of(roller);
    lv_area_t a = roller->coords;
    a.y1 = (lv_coord_t)(roller->coords.y1 + r.pad_top + (r.inner_h - r.font_h) / 2 - r.ls / 2);
    a.y2 = (lv_coord_t)(a.y1 + r.row_h - 1);
    return a;
}

// refresh_layout places the label so that option 0 is in the middle row when the scrollable is at
// pad_top. Each further option lifts it by one row: option 2 with rows of 30 and no padding gives
// -60.
lv_coord_t scrl_y_for(const lv_obj_t *roller, uint16_t id) {
    Rows r = rows_of(roller);
    return (lv_coord_t)(r.pad_top - id * r.row_h);
}

void scrl_y_cb(void *var, lv_anim_value_t v) {
    lv_obj_set_y(static_cast<lv_obj_t *>(var), (lv_coord_t)v);
}

// In infinite mode, back to the same option in the middle copy.
void normalize(lv_obj_t *roller) {
    // With 5 options, row 21 becomes 21 % 5 + 15 = 16. The copies show the same text, so the jump
    // can't be seen. It also gives the next drag several copies of room both ways. The early
    // return for n == 0 guards the modulo.
    lv_roller_ext_t *e = ext_of(roller);
    uint16_t n = real_cnt(e);
    if (e->mode != LV_ROLLER_MODE_INFINITE || n == 0) return;
    uint16_t id = (uint16_t)(e->sel_opt_id % n + n * (kInfPages / 2));
    e->sel_opt_id = e->sel_opt_id_ori = id;
    lv_obj_t *scrl = lv_page_get_scrollable(roller);
    if (scrl) lv_obj_set_y(scrl, scrl_y_for(roller, id));
}

void anim_ready(lv_anim_t *a) {
    // The animated object is the scrollable, so the roller is its parent. Normalizing waits until
    // here because jumping earlier would break the visible movement.
    lv_obj_t *roller = lv_obj_get_parent(static_cast<lv_obj_t *>(a->var));
    if (ext_of(roller)) normalize(roller);
}

void move_to_selected(lv_obj_t *roller, bool anim) {
    lv_roller_ext_t *e = ext_of(roller);
    lv_obj_t *scrl = lv_page_get_scrollable(roller);
    if (!scrl) return;
    // Stops a snap still under way, so that two animations don't pull the scrollable to different
    // rows.
    lv_anim_del(scrl, scrl_y_cb);
    lv_coord_t to = scrl_y_for(roller, e->sel_opt_id), from = lv_obj_get_y(scrl);
    uint16_t t = lv_page_get_anim_time(roller);
    if (!anim || t == 0 || from == to) {
        lv_obj_set_y(scrl, to);
        normalize(roller);
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, scrl);
    lv_anim_set_exec_cb(&a, scrl_y_cb);
    lv_anim_set_values(&a, from, to);
    lv_anim_set_time(&a, t);
    lv_anim_set_ready_cb(&a, anim_ready);
    lv_anim_start(&a);
}

// Sizes the scrollable so the first and the last option can reach the
// middle row, and places the label in it by the alignment.
void refresh_layout(lv_obj_t *roller) {
    lv_roller_ext_t *e = ext_of(roller);
    lv_obj_t *scrl = lv_page_get_scrollable(roller), *label = label_of(roller);
    // Sizing the roller below sends COORD_CHG to roller_signal, which calls this function again;
    // the refreshing flag ends that inner call.
    if (!scrl || !label || e->refreshing) return;
    e->refreshing = 1;
    if (e->row_cnt) {
        Rows r = rows_of(roller);
        lv_obj_set_height(roller, (lv_coord_t)(e->row_cnt * r.row_h + r.pad_top +
                                               lv_obj_get_style_pad_bottom(roller, LV_ROLLER_PART_BG)));
    }
    lv_coord_t pl = lv_obj_get_style_pad_left(roller, LV_ROLLER_PART_BG),
               pr = lv_obj_get_style_pad_right(roller, LV_ROLLER_PART_BG);
    if (e->auto_fit) lv_obj_set_width(roller, (lv_coord_t)(lv_obj_get_width(label) + pl + pr));
    // Read again because setting the height above may have changed inner_h.
    Rows r = rows_of(roller);
    lv_coord_t w = (lv_coord_t)LV_MATH_MAX(lv_obj_get_width(roller) - pl - pr, 1);
    // The extra height is what lets both ends reach the middle. Five options with font 18 and line
    // space 12 make a label 138 high; in an inner height of 90 the scrollable gets 138 + 72 = 210.
    // For the last option it stands at -120, so its bottom is at 90, right at the inner edge, and
    // the page's limit doesn't push it back.
    lv_obj_set_size(scrl, w, (lv_coord_t)LV_MATH_MAX(lv_obj_get_height(label) + r.inner_h - r.font_h, 1));
    lv_coord_t x = 0, lw = lv_obj_get_width(label);
    lv_label_align_t al = lv_label_get_align(label);
    if (al == LV_LABEL_ALIGN_CENTER) x = (lv_coord_t)((w - lw) / 2);
    if (al == LV_LABEL_ALIGN_RIGHT) x = (lv_coord_t)(w - lw);
    lv_obj_set_pos(label, x, (lv_coord_t)((r.inner_h - r.font_h) / 2));
    lv_obj_set_x(scrl, pl);
    // A running animation was aimed at the old row height, so it is dropped and the scrollable is
    // put on the selected row directly.
    lv_anim_del(scrl, scrl_y_cb);
    lv_obj_set_y(scrl, scrl_y_for(roller, e->sel_opt_id));
    lv_obj_invalidate(roller);
    e->refreshing = 0;
}

uint16_t option_at(const lv_obj_t *roller, lv_coord_t y) {
    lv_roller_ext_t *e = ext_of(roller);
    lv_obj_t *label = label_of(roller);
    if (!label || e->option_cnt == 0) return 0;
    Rows r = rows_of(roller);
    // y is a screen coordinate. Half the line space belongs to the row above and half to the row
    // below: with rows of 30, line space 12 and the label at 36, y = 70 gives 40 / 30, so option
    // 1.
    int32_t id = (y - label->coords.y1 + r.ls / 2) / r.row_h;
    if (y < label->coords.y1 - r.ls / 2) id = 0;
    // Points below the text pick the last row; the subtraction is why option_cnt of 0 returns
    // earlier.
    return (uint16_t)LV_MATH_MIN(LV_MATH_MAX(id, 0), e->option_cnt - 1);
}

// Makes the current option the confirmed one before telling the user. The event gets the index
// without repeats, in a local that is valid only during the call. Callers return the result
// straight away and don't touch the roller again, since the event handler may have deleted it.
lv_res_t report(lv_obj_t *roller) {
    lv_roller_ext_t *e = ext_of(roller);
    e->sel_opt_id_ori = e->sel_opt_id;
    uint32_t id = lv_roller_get_selected(roller);
    return lv_event_send(roller, LV_EVENT_VALUE_CHANGED, &id);
}

// Gets the pointer's signals from the scrollable by way of _LV_SIGNAL_SCRL_INPUT. Keys and
// encoders are handled in roller_signal instead.
lv_res_t scrl_input(lv_obj_t *roller, const _lv_scrl_input_t *in) {
    lv_roller_ext_t *e = ext_of(roller);
    lv_obj_t *scrl = lv_page_get_scrollable(roller);
    if (!in->indev || in->indev->driver.type != LV_INDEV_TYPE_POINTER || !scrl) return LV_RES_OK;
    if (in->sign == LV_SIGNAL_PRESSED) {
        // A press catches the roller where it is, even in the middle of a snap.
        lv_anim_del(scrl, scrl_y_cb);
    } else if (in->sign == LV_SIGNAL_DRAG_END) {
        // The option nearest the middle row.
        Rows r = rows_of(roller);
        int32_t d = r.pad_top - lv_obj_get_y(scrl);
        // Adding half a row rounds to the nearest: no padding, y = -70 and rows of 30 give (70 +
        // 15) / 30 = 2.
        int32_t id = (d + r.row_h / 2) / r.row_h;
        id = LV_MATH_MIN(LV_MATH_MAX(id, 0), (int32_t)e->option_cnt - 1);
        // With no options the upper bound above is -1, and this brings it back to 0.
        e->sel_opt_id = (uint16_t)LV_MATH_MAX(id, 0);
        move_to_selected(roller, true);
        return report(roller);
    } else if (in->sign == LV_SIGNAL_RELEASED && !lv_indev_is_dragging(in->indev)) {
        lv_point_t p;
        lv_indev_get_point(in->indev, &p);
        e->sel_opt_id = option_at(roller, p.y);
        move_to_selected(roller, true);
        return report(roller);
    }
    return LV_RES_OK;
}

lv_design_res_t roller_design(lv_obj_t *roller, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) return roller_ancestor_design(roller, clip, mode);
    lv_area_t sel = sel_area(roller), c;
    // The second test narrows c further, to the part of the band inside the roller, and runs only
    // if the first found something.
    bool visible = _lv_area_intersect(&c, clip, &sel) && _lv_area_intersect(&c, &c, &roller->coords);
    if (mode == LV_DESIGN_DRAW_MAIN) {
        // The order matters: background first, then the selection band, and the label is drawn
        // over both as a child.
        roller_ancestor_design(roller, clip, mode);
        if (visible) {
            lv_draw_rect_dsc_t d;
            lv_draw_rect_dsc_init(&d);
            lv_obj_init_draw_rect_dsc(roller, LV_ROLLER_PART_SELECTED, &d);
            lv_draw_rect(&sel, &c, &d);
        }
        return LV_DESIGN_RES_OK;
    }
    // The selected row's text again, in the selection's text colour.
    lv_obj_t *label = label_of(roller);
    if (visible && label) {
        lv_draw_label_dsc_t d;
        lv_draw_label_dsc_init(&d);
        lv_obj_init_draw_label_dsc(roller, LV_ROLLER_PART_SELECTED, &d);
        // Font and line space come from the label and not from the selected part, as other metrics
        // would shift the lines away from the text beneath.
        d.font = lv_obj_get_style_text_font(label, LV_LABEL_PART_MAIN);
        d.line_space = lv_obj_get_style_text_line_space(label, LV_LABEL_PART_MAIN);
        lv_label_align_t al = lv_label_get_align(label);
        d.flag = al == LV_LABEL_ALIGN_CENTER  ? LV_TXT_FLAG_CENTER
                 : al == LV_LABEL_ALIGN_RIGHT ? LV_TXT_FLAG_RIGHT
                                              : LV_TXT_FLAG_NONE;
        // The whole text is laid out at the label's own place, but the clip lets just the middle
        // band through, so a row crossing the band changes colour exactly at its border.
        lv_draw_label(&label->coords, &c, &d, lv_label_get_text(label), nullptr);
    }
    return roller_ancestor_design(roller, clip, mode);
}

lv_res_t roller_signal(lv_obj_t *roller, lv_signal_t sign, void *param) {
    lv_roller_ext_t *e = ext_of(roller);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_ROLLER_PART_SELECTED) {
            info->result = &e->style_sel;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(roller_ancestor, roller, sign, param);
    }
    if (sign == _LV_SIGNAL_SCRL_INPUT)
        return scrl_input(roller, static_cast<const _lv_scrl_input_t *>(param));
    if (sign == LV_SIGNAL_CONTROL) {
        // The arrows step; the page's own scrolling keys are not used.
        uint32_t c = *static_cast<const uint32_t *>(param);
        // A move without animation runs normalize at once, which in infinite mode overwrites
        // sel_opt_id_ori. Saving it keeps the confirmed option through an arrow step, which
        // reports nothing by itself.
        uint16_t ori = e->sel_opt_id_ori;
        if ((c == LV_KEY_DOWN || c == LV_KEY_RIGHT) && e->sel_opt_id + 1 < e->option_cnt) {
            e->sel_opt_id++;
            move_to_selected(roller, true);
        } else if ((c == LV_KEY_UP || c == LV_KEY_LEFT) && e->sel_opt_id > 0) {
            e->sel_opt_id--;
            move_to_selected(roller, true);
        }
        e->sel_opt_id_ori = ori;
        return LV_RES_OK;
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(roller_ancestor, roller, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STATE_DSC) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_roller");
    case LV_SIGNAL_STYLE_CHG:
        refresh_layout(roller);
        break;
    case LV_SIGNAL_COORD_CHG: {
        auto *old = static_cast<const lv_area_t *>(param);
        // The parameter holds the former coordinates. A mere move leaves the rows as they were, so
        // just a change of size needs a new layout.
        if (old && (lv_area_get_width(old) != lv_obj_get_width(roller) ||
                    lv_area_get_height(old) != lv_obj_get_height(roller)))
            refresh_layout(roller);
        break;
    }
    case LV_SIGNAL_RELEASED: {
        // A key's release (ENTER) confirms the option.
        lv_indev_t *indev = lv_indev_get_act();
        if (indev && indev->driver.type != LV_INDEV_TYPE_POINTER) return report(roller);
        break;
    }
    case LV_SIGNAL_DEFOCUS: {
        // Left with an encoder or keypad without ENTER: back to the confirmed option.
        lv_indev_t *indev = lv_indev_get_act();
        // Going back sends no event, as the confirmed value was never changed.
        if (indev && indev->driver.type == LV_INDEV_TYPE_ENCODER && e->sel_opt_id != e->sel_opt_id_ori) {
            e->sel_opt_id = e->sel_opt_id_ori;
            move_to_selected(roller, true);
        }
        break;
    }
    case LV_SIGNAL_CLEANUP:
        // Only the roller's own list is reset here; the page's lists went in the ancestor call
        // above.
        _lv_style_list_reset(&e->style_sel);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

struct Styles {
    lv_style_t bg, sel;
};
// Shared by all rollers, which are given pointers to these styles, so they have static storage.
Styles st;
_lv_theme_stamp stamp;

void make(int kind) {
    // When the helper reports that nothing needs renewing, the styles stay as they are.
    if (!_lv_theme_styles_renew(&stamp, kind, {&st.bg, &st.sel})) return;
    _lv_widget_palette p = _lv_widget_palette_get(kind);
    lv_style_set_text_line_space(&st.bg, LV_STATE_DEFAULT, p.mono ? 4 : 12);
    lv_style_set_pad_top(&st.bg, LV_STATE_DEFAULT, 0);
    lv_style_set_pad_bottom(&st.bg, LV_STATE_DEFAULT, 0);
    lv_style_set_border_color(&st.bg, LV_STATE_FOCUSED, p.primary);
    if (p.mono) lv_style_set_radius(&st.bg, LV_STATE_DEFAULT, 0);
    lv_style_set_bg_opa(&st.sel, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.sel, LV_STATE_DEFAULT, p.primary);
    lv_style_set_text_color(&st.sel, LV_STATE_DEFAULT, p.mono ? p.bg : LV_COLOR_WHITE);
}

} // namespace

void _lv_roller_theme(lv_obj_t *roller, int kind) {
    if (kind) make(kind);
    lv_theme_apply(roller, LV_THEME_CONT);
    for (uint8_t part : {(uint8_t)LV_PAGE_PART_SCROLLBAR, (uint8_t)LV_PAGE_PART_EDGE_FLASH,
                         (uint8_t)LV_PAGE_PART_SCROLLABLE, (uint8_t)LV_ROLLER_PART_SELECTED})
        lv_obj_clean_style_list(roller, part);
    if (!kind) return;
    // Added after the container's styles and after the selected part was emptied, so these take
    // precedence and applying the theme again doesn't pile up copies on that part. A kind of 0
    // stops before this and leaves the roller without them.
    lv_obj_add_style(roller, LV_ROLLER_PART_BG, &st.bg);
    lv_obj_add_style(roller, LV_ROLLER_PART_SELECTED, &st.sel);
}

extern "C" lv_obj_t *lv_roller_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *roller = _lv_page_create_as(par, copy, sizeof(lv_roller_ext_t));
    if (!roller) return nullptr;
    if (!roller_ancestor) {
        roller_ancestor = lv_obj_get_signal_cb(roller);
        roller_ancestor_design = lv_obj_get_design_cb(roller);
    }
    lv_roller_ext_t *e = ext_of(roller);
    // Null when there is no source, which is what tells a new roller from a copy further down.
    const lv_roller_ext_t *ce = ext_of(copy);
    lv_style_list_init(&e->style_sel);
    e->option_cnt = 0;
    e->sel_opt_id = e->sel_opt_id_ori = 0;
    e->mode = LV_ROLLER_MODE_NORMAL;
    e->auto_fit = 1;
    e->row_cnt = 3;
    e->refreshing = 0;
    // The fields above are set first because roller_signal reads them from its first signal on.
    lv_obj_set_signal_cb(roller, roller_signal);
    lv_obj_set_design_cb(roller, roller_design);
    lv_obj_t *scrl = lv_page_get_scrollable(roller);
    // Made on the roller, the label is moved into the scrollable by the page's CHILD_CHG handling,
    // where label_of looks for it.
    lv_obj_t *label = lv_label_create(roller, nullptr);
    if (!label || !scrl) {
        lv_obj_del(roller);
        return nullptr;
    }
    // The label takes no clicks, so presses on the text reach the scrollable and come back through
    // scrl_input.
    lv_obj_set_click(label, false);
    // refresh_layout sets the size itself, so no fit may change it. Throwing is switched off
    // because the end of a drag snaps to a row.
    lv_cont_set_fit(scrl, LV_FIT_NONE);
    lv_obj_set_drag_dir(scrl, LV_DRAG_DIR_VER);
    lv_obj_set_drag_throw(scrl, false);
    lv_page_set_scrollbar_mode(roller, LV_SCROLLBAR_MODE_OFF);
    if (!ce) {
        lv_page_set_anim_time(roller, kDefAnimTime);
        lv_label_set_align(label, LV_LABEL_ALIGN_CENTER);
        lv_theme_apply(roller, LV_THEME_ROLLER);
        lv_roller_set_options(roller, "Option 1\nOption 2\nOption 3\nOption 4\nOption 5",
                              LV_ROLLER_MODE_NORMAL);
    } else {
        lv_style_list_copy(&e->style_sel, &ce->style_sel);
        e->mode = ce->mode;
        e->auto_fit = ce->auto_fit;
        e->row_cnt = ce->row_cnt;
        // The raw counts go together with the label's text, which for an infinite source already
        // contains the repeats.
        e->option_cnt = ce->option_cnt;
        e->sel_opt_id = e->sel_opt_id_ori = ce->sel_opt_id;
        lv_obj_t *cl = label_of(copy);
        if (cl) {
            lv_label_set_align(label, lv_label_get_align(cl));
            lv_label_set_text(label, lv_label_get_text(cl));
        }
        lv_obj_refresh_style(roller, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
    }
    refresh_layout(roller);
    return roller;
}

// Opens the public functions: declares e and label and returns ret if either is missing. In void
// functions the argument is left empty.
#define ROLLER_EXT(ret)                                                                                      \
    lv_roller_ext_t *e = ext_of(roller);                                                                     \
    LV_NULL_RETURN(e, ret);                                                                                  \
    lv_obj_t *label = label_of(roller);                                                                      \
    LV_NULL_RETURN(label, ret)

extern "C" void lv_roller_set_options(lv_obj_t *roller, const char *options, lv_roller_mode_t mode) {
    ROLLER_EXT();
    LV_NULL_RETURN(options);
    uint16_t n = 1;
    for (const char *s = options; *s; s++)
        if (*s == '\n') n++;
    // 0xFFFE / 7 is 9362, and 9362 * 7 = 65534 still fits the 16-bit row count. A longer list
    // falls back to normal mode.
    if (mode == LV_ROLLER_MODE_INFINITE && n <= 0xFFFE / kInfPages) {
        size_t len = strlen(options);
        // Each copy takes its length plus one byte, a newline between copies and the terminator
        // after the last. "A\nB" needs 4 * 7 = 28 bytes. If the memory can't be had, the former
        // options stay.
        char *all = static_cast<char *>(lv_mem_alloc((len + 1) * kInfPages));
        if (!all) return;
        char *w = all;
        for (uint16_t i = 0; i < kInfPages; i++) {
            memcpy(w, options, len);
            w += len;
            *w++ = i + 1 < kInfPages ? '\n' : '\0';
        }
        lv_label_set_text(label, all);
        lv_mem_free(all);
        e->mode = LV_ROLLER_MODE_INFINITE;
        e->option_cnt = (uint16_t)(n * kInfPages);
        // Starts at the first option of the middle copy: row 15 for five options.
        e->sel_opt_id = e->sel_opt_id_ori = (uint16_t)(n * (kInfPages / 2));
    } else {
        lv_label_set_text(label, options);
        e->mode = LV_ROLLER_MODE_NORMAL;
        e->option_cnt = n;
        e->sel_opt_id = e->sel_opt_id_ori = 0;
    }
    refresh_layout(roller);
}

extern "C" void lv_roller_set_align(lv_obj_t *roller, lv_label_align_t align) {
    ROLLER_EXT();
    lv_label_set_align(label, align);
    refresh_layout(roller);
}

extern "C" void lv_roller_set_selected(lv_obj_t *roller, uint16_t sel_opt, lv_anim_enable_t anim) {
    ROLLER_EXT();
    uint16_t n = real_cnt(e);
    if (n == 0) return;
    // In infinite mode an index past the end wraps, so 7 of 5 options becomes 2 + 15 = 17. In
    // normal mode it stops at the last option.
    if (e->mode == LV_ROLLER_MODE_INFINITE)
        sel_opt = (uint16_t)(sel_opt % n + n * (kInfPages / 2));
    else if (sel_opt >= n)
        sel_opt = (uint16_t)(n - 1);
    if (sel_opt == e->sel_opt_id) return;
    // A selection set by code counts as confirmed at once, and no event is sent for it.
    e->sel_opt_id = e->sel_opt_id_ori = sel_opt;
    move_to_selected(roller, anim == LV_ANIM_ON);
}

extern "C" void lv_roller_set_visible_row_count(lv_obj_t *roller, uint8_t row_cnt) {
    ROLLER_EXT();
    // A count of 0 becomes 1, since refresh_layout would take 0 as leaving the height alone.
    e->row_cnt = row_cnt ? row_cnt : 1;
    refresh_layout(roller);
}

extern "C" void lv_roller_set_auto_fit(lv_obj_t *roller, bool auto_fit) {
    ROLLER_EXT();
    e->auto_fit = auto_fit;
    refresh_layout(roller);
}

extern "C" void lv_roller_set_anim_time(lv_obj_t *roller, uint16_t anim_time) {
    ROLLER_EXT();
    // The time is kept in the page part, where move_to_selected reads it.
    lv_page_set_anim_time(roller, anim_time);
}

extern "C" uint16_t lv_roller_get_selected(const lv_obj_t *roller) {
    ROLLER_EXT(0);
    uint16_t n = real_cnt(e);
    // Removes the repeats: row 17 of five options is option 2.
    return e->mode == LV_ROLLER_MODE_INFINITE && n ? (uint16_t)(e->sel_opt_id % n) : e->sel_opt_id;
}

extern "C" uint16_t lv_roller_get_option_cnt(const lv_obj_t *roller) {
    ROLLER_EXT(0);
    return real_cnt(e);
}

// The selected option's text, cut to fit the buffer (a size of 0: no limit).
extern "C" void lv_roller_get_selected_str(const lv_obj_t *roller, char *buf, uint32_t buf_size) {
    LV_NULL_RETURN(buf);
    // Done before the checks that may return early, so that a sized buffer then holds an empty
    // string.
    if (buf_size) buf[0] = 0;
    ROLLER_EXT();
    const char *t = lv_label_get_text(label);
    // Skips one line for each row before the selected one. The raw index is right in infinite mode
    // too, as the text holds the repeats.
    for (uint16_t k = 0; t && k < e->sel_opt_id; k++) {
        t = strchr(t, '\n');
        if (t) t++;
    }
    if (!t) return;
    const char *end = strchr(t, '\n');
    size_t len = end ? (size_t)(end - t) : strlen(t);
    // Leaves room for the terminator: a buffer of 5 gets "Opti" from "Option 1".
    if (buf_size && len > buf_size - 1) len = buf_size - 1;
    memcpy(buf, t, len);
    buf[len] = 0;
}

extern "C" lv_label_align_t lv_roller_get_align(const lv_obj_t *roller) {
    ROLLER_EXT(LV_LABEL_ALIGN_CENTER);
    return lv_label_get_align(label);
}

extern "C" bool lv_roller_get_auto_fit(lv_obj_t *roller) {
    ROLLER_EXT(false);
    return e->auto_fit;
}

// The label's text: in infinite mode the options repeated.
extern "C" const char *lv_roller_get_options(const lv_obj_t *roller) {
    ROLLER_EXT("");
    return lv_label_get_text(label);
}

extern "C" uint16_t lv_roller_get_anim_time(const lv_obj_t *roller) {
    ROLLER_EXT(0);
    return lv_page_get_anim_time(roller);
}
#undef ROLLER_EXT
