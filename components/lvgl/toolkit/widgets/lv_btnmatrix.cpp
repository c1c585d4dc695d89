// Button matrices: rows of buttons from a map of texts, drawn by the matrix
// itself (no child objects). VALUE_CHANGED carries the button's index: on
// the press, or on the release for CLICK_TRIG buttons, and again on each
// long-press repeat unless NO_REPEAT. Checkable buttons toggle on release;
// with one_check at most one stays checked.
#include <string.h>

#include "lv_widgets.h"

namespace {

// The callbacks every matrix had from lv_obj_create, saved once when the first matrix is made.
// bm_signal and bm_design pass on to them, so both must be set before the matrix's own callbacks
// are installed.
lv_signal_cb_t bm_ancestor;
lv_design_cb_t bm_ancestor_design;

constexpr uint16_t kNone = LV_BTNMATRIX_BTN_NONE;
// The low three bits of a control word hold the relative width, 0 to 7; the flags share the same
// word, so width changes must mask these bits.
constexpr lv_btnmatrix_ctrl_t kWidthMask = 0x7;
const char *kDefMap[] = {"Btn1", "Btn2", "Btn3", "\n", "Btn4", "Btn5", ""};

// Null for a null object or one without extended data, which is what the public functions test
// for. The type of the object is not checked, and the internal helpers use the result untested, so
// they may only be given a matrix that is already set up.
lv_btnmatrix_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_btnmatrix_ext_t *>(o->ext_attr) : nullptr;
}

// Only an entry that is exactly one newline breaks the row. A text such as "A\nB" is an ordinary
// button with two lines.
bool is_newline(const char *s) {
    return s[0] == '\n' && s[1] == 0;
}

// A stored width of 0, as in freshly cleared control words, counts as 1. Every button thus adds at
// least one unit, and layout never divides by zero in a row that has buttons.
uint8_t width_of(lv_btnmatrix_ctrl_t c) {
    uint8_t w = c & kWidthMask;
    return w ? w : 1;
}

// The range test must come first: it keeps ids past the end, kNone included, from indexing
// ctrl_bits.
bool inactive(const lv_btnmatrix_ext_t *e, uint16_t id) {
    return id >= e->btn_cnt || (e->ctrl_bits[id] & (LV_BTNMATRIX_CTRL_HIDDEN | LV_BTNMATRIX_CTRL_DISABLED));
}

// Rows share the inner height; in a row the buttons share the width by
// their relative widths.
void layout(lv_obj_t *bm) {
    // Fills button_areas from the map, the control widths, the padding and the object's size, so
    // it has to run again after a change to any of these. The areas are relative to the matrix's
    // top left corner; users of them add coords.x1 and coords.y1. btn_cnt must already match the
    // map, since the walk below indexes ctrl_bits by it.
    lv_btnmatrix_ext_t *e = ext_of(bm);
    if (!e->map_p || e->btn_cnt == 0) return;
    lv_coord_t pl = lv_obj_get_style_pad_left(bm, LV_BTNMATRIX_PART_BG);
    lv_coord_t pr = lv_obj_get_style_pad_right(bm, LV_BTNMATRIX_PART_BG);
    lv_coord_t pt = lv_obj_get_style_pad_top(bm, LV_BTNMATRIX_PART_BG);
    lv_coord_t pb = lv_obj_get_style_pad_bottom(bm, LV_BTNMATRIX_PART_BG);
    lv_coord_t in = lv_obj_get_style_pad_inner(bm, LV_BTNMATRIX_PART_BG);
    lv_coord_t w = (lv_coord_t)(lv_obj_get_width(bm) - pl - pr);
    lv_coord_t h = (lv_coord_t)(lv_obj_get_height(bm) - pt - pb);
    int rows = 1;
    for (const char **m = e->map_p; (*m)[0]; m++)
        if (is_newline(*m)) rows++;
    // The gaps between rows come off first. With h 101, a gap of 10 and two rows, each row gets 91
    // / 2 = 45.
    lv_coord_t row_h = (lv_coord_t)((h - in * (rows - 1)) / rows);
    uint16_t id = 0;
    const char **m = e->map_p;
    for (int r = 0; r < rows; r++) {
        // The row's buttons and their total width units.
        uint16_t first = id;
        unsigned units = 0;
        const char **s = m;
        for (; (*s)[0] && !is_newline(*s); s++, id++)
            units += width_of(e->ctrl_bits[id]);
        uint16_t n = (uint16_t)(id - first);
        lv_coord_t y1 = (lv_coord_t)(pt + r * (row_h + in));
        // The last row runs to the inner bottom edge and takes up the rounding remainder. In the
        // case of h 101 and no top padding, the rows are 0 to 44 and 55 to 100.
        lv_coord_t y2 = (lv_coord_t)(r == rows - 1 ? pt + h - 1 : y1 + row_h - 1);
        lv_coord_t avail = (lv_coord_t)(w - in * (n > 0 ? n - 1 : 0));
        unsigned used = 0;
        lv_coord_t x = pl;
        for (uint16_t i = first; i < id; i++) {
            used += width_of(e->ctrl_bits[i]);
            // Each right edge is computed from the units used so far rather than by adding rounded
            // widths, so rounding errors don't pile up and the last button ends at the inner edge.
            // With w 100, a gap of 10, no padding and widths 1, 2, 1, avail is 80 and the buttons
            // span 0 to 19, 30 to 69 and 80 to 99.
            lv_coord_t x_end = (lv_coord_t)(pl + (int32_t)avail * used / units + (i - first) * in);
            e->button_areas[i] = {x, y1, (lv_coord_t)(x_end - 1), y2};
            x = (lv_coord_t)(x_end + in);
        }
        // Step over the newline to the next row's first text, but stay on the empty string that
        // ends the map.
        m = (*s)[0] ? s + 1 : s;
    }
}

// Takes an absolute point and returns the index of the button under it, or kNone in the gaps and
// padding. Hidden and disabled buttons are found as well, so callers must test the result with
// inactive.
uint16_t btn_at(const lv_obj_t *bm, const lv_point_t *p) {
    lv_btnmatrix_ext_t *e = ext_of(bm);
    for (uint16_t i = 0; i < e->btn_cnt; i++) {
        lv_area_t a = e->button_areas[i];
        lv_area_move(&a, bm->coords.x1, bm->coords.y1);
        if (_lv_area_is_point_on(&a, p, 0)) return i;
    }
    return kNone;
}

void invalidate_btn(lv_obj_t *bm, uint16_t id) {
    lv_btnmatrix_ext_t *e = ext_of(bm);
    // Lets callers pass kNone or an outdated index without testing it first.
    if (id >= e->btn_cnt) return;
    lv_area_t a = e->button_areas[id];
    lv_area_move(&a, bm->coords.x1, bm->coords.y1);
    // A button's style may draw outside its box, for example a shadow, so the redrawn area grows
    // by that much on each side.
    lv_coord_t pad = lv_obj_get_draw_rect_ext_pad_size(bm, LV_BTNMATRIX_PART_BTN);
    a.x1 = (lv_coord_t)(a.x1 - pad);
    a.y1 = (lv_coord_t)(a.y1 - pad);
    a.x2 = (lv_coord_t)(a.x2 + pad);
    a.y2 = (lv_coord_t)(a.y2 + pad);
    lv_obj_invalidate_area(bm, &a);
}

// Counts through the map on each call, as newline entries make a button's index differ from its
// place in the map: in the default map, button 3 is entry 4, "Btn4". The result points at the
// map's own text, and is null for kNone or any index past the end.
const char *text_of(const lv_btnmatrix_ext_t *e, uint16_t id) {
    if (!e->map_p || id >= e->btn_cnt) return nullptr;
    uint16_t i = 0;
    for (const char **m = e->map_p; (*m)[0]; m++) {
        if (is_newline(*m)) continue;
        if (i == id) return *m;
        i++;
    }
    return nullptr;
}

lv_design_res_t bm_design(lv_obj_t *bm, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode != LV_DESIGN_DRAW_MAIN) return bm_ancestor_design(bm, clip, mode);
    bm_ancestor_design(bm, clip, mode);
    lv_btnmatrix_ext_t *e = ext_of(bm);
    lv_state_t own = bm->state;
    // The states that are decided per button are taken out here and added back below only where
    // they apply. Otherwise focusing the matrix would show every button as focused.
    lv_state_t base = own & (lv_state_t) ~(LV_STATE_PRESSED | LV_STATE_CHECKED | LV_STATE_FOCUSED |
                                           LV_STATE_EDITED | LV_STATE_DISABLED);
    for (uint16_t i = 0; i < e->btn_cnt; i++) {
        lv_btnmatrix_ctrl_t c = e->ctrl_bits[i];
        if (c & LV_BTNMATRIX_CTRL_HIDDEN) continue;
        lv_area_t a = e->button_areas[i];
        lv_area_move(&a, bm->coords.x1, bm->coords.y1);
        lv_area_t ca;
        // A button outside the clip area may still reach into it with a shadow or outline, so it
        // is skipped only when the style draws nothing beyond the box.
        if (!_lv_area_intersect(&ca, clip, &a) &&
            lv_obj_get_draw_rect_ext_pad_size(bm, LV_BTNMATRIX_PART_BTN) == 0)
            continue;
        // The button's own state for its style; the matrix's state is put back after.
        lv_state_t s = base;
        if (c & LV_BTNMATRIX_CTRL_DISABLED) s |= LV_STATE_DISABLED | (own & LV_STATE_DISABLED);
        if (own & LV_STATE_DISABLED) s |= LV_STATE_DISABLED;
        if (c & LV_BTNMATRIX_CTRL_CHECK_STATE) s |= LV_STATE_CHECKED;
        if (i == e->btn_id_pr) s |= LV_STATE_PRESSED;
        // The focus shows on one button, and only while the matrix itself has it; the edited state
        // goes with it.
        if (i == e->btn_id_focused && (own & LV_STATE_FOCUSED))
            s |= own & (LV_STATE_FOCUSED | LV_STATE_EDITED);
        bm->state = s;
        lv_draw_rect_dsc_t d;
        lv_draw_rect_dsc_init(&d);
        lv_obj_init_draw_rect_dsc(bm, LV_BTNMATRIX_PART_BTN, &d);
        lv_draw_label_dsc_t l;
        lv_draw_label_dsc_init(&l);
        lv_obj_init_draw_label_dsc(bm, LV_BTNMATRIX_PART_BTN, &l);
        // The style lookups above read the object's state, so it is restored as soon as both
        // descriptors are filled and before any drawing.
        bm->state = own;
        lv_draw_rect(&a, clip, &d);
        const char *txt = text_of(e, i);
        if (!txt || !txt[0]) continue;
        if (e->recolor) l.flag |= LV_TXT_FLAG_RECOLOR;
        if (e->align == LV_LABEL_ALIGN_RIGHT) {
            l.flag |= LV_TXT_FLAG_RIGHT;
        } else if (e->align != LV_LABEL_ALIGN_LEFT) {
            l.flag |= LV_TXT_FLAG_CENTER;
        }
        lv_point_t size;
        _lv_txt_get_size(&size, txt, l.font, l.letter_space, l.line_space, LV_COORD_MAX, l.flag);
        lv_area_t ta = a;
        // Centre the text's height in the button: with a button 40 high and a text 16 high, it
        // starts 12 below the top and ends at 27. The width stays the button's, and the flag set
        // above aligns the text within it.
        ta.y1 = (lv_coord_t)(a.y1 + (lv_area_get_height(&a) - size.y) / 2);
        ta.y2 = (lv_coord_t)(ta.y1 + size.y - 1);
        lv_area_t tc;
        // Clipping to the button keeps a text that is too long or too tall from running over its
        // neighbours.
        if (_lv_area_intersect(&tc, clip, &a)) lv_draw_label(&ta, &tc, &l, txt, nullptr);
    }
    return LV_DESIGN_RES_OK;
}

// The event data points at a local variable, so it is valid only while the handlers run. The
// result goes back through bm_signal to the sender of the signal, so callers return it instead of
// carrying on with the matrix.
lv_res_t changed(lv_obj_t *bm, uint16_t id) {
    uint32_t v = id;
    return lv_event_send(bm, LV_EVENT_VALUE_CHANGED, &v);
}

// Changes the check state without sending an event; does nothing unless the button is CHECKABLE.
// The id must be in range, as it is not tested here.
void toggle(lv_obj_t *bm, uint16_t id) {
    lv_btnmatrix_ext_t *e = ext_of(bm);
    if (!(e->ctrl_bits[id] & LV_BTNMATRIX_CTRL_CHECKABLE)) return;
    if (e->one_check) {
        // The pressed one becomes the checked one.
        for (uint16_t i = 0; i < e->btn_cnt; i++)
            if (i != id && (e->ctrl_bits[i] & LV_BTNMATRIX_CTRL_CHECK_STATE)) {
                e->ctrl_bits[i] &= (lv_btnmatrix_ctrl_t)~LV_BTNMATRIX_CTRL_CHECK_STATE;
                invalidate_btn(bm, i);
            }
        // Set, not flipped: with one_check, releasing the button that is already checked leaves it
        // checked.
        e->ctrl_bits[id] |= LV_BTNMATRIX_CTRL_CHECK_STATE;
    } else {
        e->ctrl_bits[id] ^= LV_BTNMATRIX_CTRL_CHECK_STATE;
    }
    invalidate_btn(bm, id);
}

lv_res_t bm_signal(lv_obj_t *bm, lv_signal_t sign, void *param) {
    lv_btnmatrix_ext_t *e = ext_of(bm);
    // Style requests are answered before the ancestor is asked, because the button part's style
    // list lives in this widget's extended data.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_BTNMATRIX_PART_BG) {
            info->result = &bm->style_list;
            return LV_RES_OK;
        }
        if (info->part == LV_BTNMATRIX_PART_BTN) {
            info->result = &e->style_btn;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(bm_ancestor, bm, sign, param);
    }
    // The ancestor handles every other signal first, and a result other than LV_RES_OK ends the
    // work here without touching the matrix again.
    lv_res_t r = LV_ANCESTOR_SIGNAL(bm_ancestor, bm, sign, param);
    if (r != LV_RES_OK) return r;
    auto *indev = static_cast<lv_indev_t *>(param);
    // What param points at depends on the signal, so the signal is tested before the input
    // device's type is read through it.
    bool pointer = indev &&
                   (sign == LV_SIGNAL_PRESSED || sign == LV_SIGNAL_PRESSING || sign == LV_SIGNAL_RELEASED) &&
                   indev->driver.type == LV_INDEV_TYPE_POINTER;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_btnmatrix");
    case LV_SIGNAL_CLEANUP:
        lv_mem_free(e->button_areas);
        lv_mem_free(e->ctrl_bits);
        e->button_areas = nullptr;
        e->ctrl_bits = nullptr;
        // With the count at 0, the loops and range checks elsewhere no longer reach the freed
        // arrays.
        e->btn_cnt = 0;
        _lv_style_list_reset(&e->style_btn);
        break;
    case LV_SIGNAL_STYLE_CHG:
    case LV_SIGNAL_COORD_CHG:
        // Both signals can change what layout starts from: a style change its padding, a
        // coordinate change the object's size.
        layout(bm);
        lv_obj_invalidate(bm);
        break;
    case LV_SIGNAL_REFR_EXT_DRAW_PAD:
        bm->ext_draw_pad =
            LV_MATH_MAX(bm->ext_draw_pad, lv_obj_get_draw_rect_ext_pad_size(bm, LV_BTNMATRIX_PART_BTN));
        break;
    case LV_SIGNAL_PRESSED: {
        // Keys and encoders have no position, so they press the focused button; a pointer replaces
        // this with the button it touches.
        uint16_t id = e->btn_id_focused;
        if (pointer) {
            lv_point_t p;
            lv_indev_get_point(indev, &p);
            id = btn_at(bm, &p);
        }
        invalidate_btn(bm, e->btn_id_pr);
        if (id == kNone || inactive(e, id)) {
            e->btn_id_pr = kNone;
            break;
        }
        // The state is updated before the event goes out, so a handler asking for the active
        // button gets this one. btn_id_act keeps the index after the release, while btn_id_pr goes
        // back to kNone.
        e->btn_id_pr = e->btn_id_act = id;
        if (pointer) e->btn_id_focused = id;
        invalidate_btn(bm, id);
        if (!(e->ctrl_bits[id] & LV_BTNMATRIX_CTRL_CLICK_TRIG)) return changed(bm, id);
        break;
    }
    case LV_SIGNAL_PRESSING: {
        if (!pointer) break;
        lv_point_t p;
        lv_indev_get_point(indev, &p);
        uint16_t id = btn_at(bm, &p);
        if (id != e->btn_id_pr) {
            // Sliding onto another button presses that one instead.
            invalidate_btn(bm, e->btn_id_pr);
            // Sliding into a gap or onto an inactive button leaves nothing pressed, so a release
            // there neither toggles nor sends anything.
            e->btn_id_pr = (id == kNone || inactive(e, id)) ? kNone : id;
            if (e->btn_id_pr != kNone) {
                e->btn_id_act = e->btn_id_focused = id;
                invalidate_btn(bm, id);
            }
        }
        break;
    }
    case LV_SIGNAL_RELEASED: {
        uint16_t id = e->btn_id_pr;
        if (id == kNone) break;
        e->btn_id_pr = kNone;
        invalidate_btn(bm, id);
        // Toggling comes before the event, so a CLICK_TRIG handler reads the new check state.
        toggle(bm, id);
        if (e->ctrl_bits[id] & LV_BTNMATRIX_CTRL_CLICK_TRIG) return changed(bm, id);
        break;
    }
    case LV_SIGNAL_LONG_PRESS_REP: {
        uint16_t id = e->btn_id_pr;
        if (id != kNone && !(e->ctrl_bits[id] & (LV_BTNMATRIX_CTRL_NO_REPEAT | LV_BTNMATRIX_CTRL_CLICK_TRIG)))
            return changed(bm, id);
        break;
    }
    case LV_SIGNAL_PRESS_LOST:
    case LV_SIGNAL_DEFOCUS:
        invalidate_btn(bm, e->btn_id_pr);
        e->btn_id_pr = kNone;
        lv_obj_invalidate(bm);
        break;
    case LV_SIGNAL_FOCUS:
        // Keep the earlier focus if that button can still be used; otherwise take the first one
        // that is neither hidden nor disabled. If there is none, both the focus and the active
        // index become kNone.
        if (e->btn_id_focused == kNone || inactive(e, e->btn_id_focused)) {
            e->btn_id_focused = kNone;
            for (uint16_t i = 0; i < e->btn_cnt; i++)
                if (!inactive(e, i)) {
                    e->btn_id_focused = i;
                    break;
                }
        }
        e->btn_id_act = e->btn_id_focused;
        lv_obj_invalidate(bm);
        break;
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<const uint32_t *>(param);
        if (e->btn_cnt == 0) break;
        uint16_t f = e->btn_id_focused == kNone ? 0 : e->btn_id_focused;
        if (c == LV_KEY_RIGHT || c == LV_KEY_LEFT) {
            int step = c == LV_KEY_RIGHT ? 1 : -1;
            // Moves in map order, passing over inactive buttons and from one row into the next.
            // There is no wrapping: at either end f stays as it was.
            for (int i = (int)f + step; i >= 0 && i < e->btn_cnt; i += step)
                if (!inactive(e, (uint16_t)i)) {
                    f = (uint16_t)i;
                    break;
                }
        } else if (c == LV_KEY_DOWN || c == LV_KEY_UP) {
            // The nearest button on the next row down or up, by its middle.
            lv_area_t cur = e->button_areas[f];
            lv_coord_t mid = (lv_coord_t)((cur.x1 + cur.x2) / 2);
            uint16_t best = f;
            int32_t best_d = INT32_MAX;
            // Holds the top of the closest row found so far. Going down, that is the smallest y1
            // below the current button; going up, the largest y1 above it.
            lv_coord_t row_y = c == LV_KEY_DOWN ? LV_COORD_MAX : LV_COORD_MIN;
            for (uint16_t i = 0; i < e->btn_cnt; i++) {
                if (inactive(e, i)) continue;
                lv_area_t a = e->button_areas[i];
                bool beyond = c == LV_KEY_DOWN ? a.y1 > cur.y2 : a.y2 < cur.y1;
                if (!beyond) continue;
                if (c == LV_KEY_DOWN ? a.y1 < row_y : a.y1 > row_y) {
                    row_y = a.y1;
                    // Distances measured in a row further away no longer count once a closer row
                    // turns up, which happens repeatedly when going up because the buttons are
                    // stored from the top.
                    best_d = INT32_MAX;
                }
                if (a.y1 != row_y) continue;
                int32_t d = LV_MATH_ABS((a.x1 + a.x2) / 2 - mid);
                // On a tie the earlier button wins. For the default map laid out 100 wide with
                // gaps of 10, Btn5 has its middle at 77 and the first row's are at 12, 49 and 86,
                // so going up picks Btn3 at a distance of 9.
                if (d < best_d) {
                    best_d = d;
                    best = i;
                }
            }
            f = best;
        } else {
            break;
        }
        invalidate_btn(bm, e->btn_id_focused);
        // Keys move the focus and the active index together, without sending VALUE_CHANGED.
        e->btn_id_focused = e->btn_id_act = f;
        invalidate_btn(bm, f);
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

// Also serves widgets that extend the matrix: ext_size may be larger than lv_btnmatrix_ext_t but
// never smaller, as that much is cleared and used here. The theme is left to the caller.
lv_obj_t *_lv_btnmatrix_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size) {
    lv_obj_t *bm = lv_obj_create(par, copy);
    if (!bm) return nullptr;
    if (!bm_ancestor) {
        bm_ancestor = lv_obj_get_signal_cb(bm);
        bm_ancestor_design = lv_obj_get_design_cb(bm);
    }
    auto *e = static_cast<lv_btnmatrix_ext_t *>(lv_obj_allocate_ext_attr(bm, ext_size));
    if (!e) {
        lv_obj_del(bm);
        return nullptr;
    }
    memset(e, 0, sizeof *e);
    lv_style_list_init(&e->style_btn);
    e->btn_id_pr = e->btn_id_focused = e->btn_id_act = kNone;
    e->align = LV_LABEL_ALIGN_CENTER;
    // bm_signal uses the extended data untested, so it is installed only after that data is filled
    // in.
    lv_obj_set_signal_cb(bm, bm_signal);
    lv_obj_set_design_cb(bm, bm_design);
    const lv_btnmatrix_ext_t *ce = ext_of(copy);
    if (ce) {
        lv_style_list_copy(&e->style_btn, &ce->style_btn);
        e->recolor = ce->recolor;
        e->one_check = ce->one_check;
        e->align = ce->align;
        if (ce->map_p) {
            lv_btnmatrix_set_map(bm, ce->map_p);
            // If set_map ran out of memory, the new matrix has no arrays to copy into; comparing
            // the counts guards against that.
            if (e->btn_cnt == ce->btn_cnt)
                memcpy(e->ctrl_bits, ce->ctrl_bits, e->btn_cnt * sizeof *e->ctrl_bits);
            // set_map laid the buttons out with cleared control words, so the copied widths need a
            // second pass.
            layout(bm);
        }
    } else {
        lv_obj_set_size(bm, LV_DPI * 2, LV_DPI);
        lv_btnmatrix_set_map(bm, kDefMap);
    }
    return bm;
}

extern "C" lv_obj_t *lv_btnmatrix_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *bm = _lv_btnmatrix_create_as(par, copy, sizeof(lv_btnmatrix_ext_t));
    if (bm && !copy) lv_theme_apply(bm, LV_THEME_BTNMATRIX);
    return bm;
}

// The map is kept, not copied: it must live as long as the matrix uses it.
extern "C" void lv_btnmatrix_set_map(lv_obj_t *btnm, const char **map) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(map);
    uint16_t n = 0;
    for (const char **m = map; *m && (*m)[0]; m++)
        if (!is_newline(*m)) n++;
    // With the same number of buttons the arrays are kept, and with them the control flags: a new
    // map can relabel the buttons without losing their widths or check states. A different count
    // starts with all flags cleared.
    if (n != e->btn_cnt || !e->button_areas) {
        auto *areas = static_cast<lv_area_t *>(lv_mem_alloc(sizeof(lv_area_t) * (n ? n : 1)));
        auto *ctrl =
            static_cast<lv_btnmatrix_ctrl_t *>(lv_mem_alloc(sizeof(lv_btnmatrix_ctrl_t) * (n ? n : 1)));
        // Nothing has been changed yet at this point, so on a failed allocation the matrix goes on
        // with its old map and arrays.
        if (!areas || !ctrl) {
            lv_mem_free(areas);
            lv_mem_free(ctrl);
            return;
        }
        memset(areas, 0, sizeof(lv_area_t) * (n ? n : 1));
        memset(ctrl, 0, sizeof(lv_btnmatrix_ctrl_t) * (n ? n : 1));
        lv_mem_free(e->button_areas);
        lv_mem_free(e->ctrl_bits);
        e->button_areas = areas;
        e->ctrl_bits = ctrl;
        e->btn_cnt = n;
    }
    e->map_p = map;
    // Indices that are still in range survive the new map; a press in progress is dropped in any
    // case.
    if (e->btn_id_focused >= n) e->btn_id_focused = kNone;
    if (e->btn_id_act >= n) e->btn_id_act = kNone;
    e->btn_id_pr = kNone;
    layout(btnm);
    lv_obj_invalidate(btnm);
}

// Accepts kNone to clear the focus and ignores other indices out of range. The active button is
// not changed.
extern "C" void lv_btnmatrix_set_focused_btn(lv_obj_t *btnm, uint16_t id) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    if (id >= e->btn_cnt && id != kNone) return;
    invalidate_btn(btnm, e->btn_id_focused);
    e->btn_id_focused = id;
    invalidate_btn(btnm, id);
}

extern "C" void lv_btnmatrix_set_recolor(const lv_obj_t *btnm, bool en) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    e->recolor = en;
    lv_obj_invalidate(btnm);
}

extern "C" void lv_btnmatrix_set_btn_ctrl(lv_obj_t *btnm, uint16_t btn_id, lv_btnmatrix_ctrl_t ctrl) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    if (btn_id >= e->btn_cnt) return;
    // Uncheck all the buttons first, so that the new one ends up as the only one checked.
    if (e->one_check && (ctrl & LV_BTNMATRIX_CTRL_CHECK_STATE))
        lv_btnmatrix_clear_btn_ctrl_all(btnm, LV_BTNMATRIX_CTRL_CHECK_STATE);
    e->ctrl_bits[btn_id] |= ctrl;
    // ctrl may carry width bits, so the areas are computed again.
    layout(btnm);
    lv_obj_invalidate(btnm);
}

extern "C" void lv_btnmatrix_clear_btn_ctrl(const lv_obj_t *btnm, uint16_t btn_id, lv_btnmatrix_ctrl_t ctrl) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    if (btn_id >= e->btn_cnt) return;
    e->ctrl_bits[btn_id] &= (lv_btnmatrix_ctrl_t)~ctrl;
    layout(const_cast<lv_obj_t *>(btnm));
    lv_obj_invalidate(btnm);
}

extern "C" void lv_btnmatrix_set_btn_ctrl_all(lv_obj_t *btnm, lv_btnmatrix_ctrl_t ctrl) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    for (uint16_t i = 0; i < e->btn_cnt; i++)
        lv_btnmatrix_set_btn_ctrl(btnm, i, ctrl);
}

extern "C" void lv_btnmatrix_clear_btn_ctrl_all(lv_obj_t *btnm, lv_btnmatrix_ctrl_t ctrl) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    for (uint16_t i = 0; i < e->btn_cnt; i++)
        lv_btnmatrix_clear_btn_ctrl(btnm, i, ctrl);
}

extern "C" void lv_btnmatrix_set_btn_width(lv_obj_t *btnm, uint16_t btn_id, uint8_t width) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    if (btn_id >= e->btn_cnt) return;
    // Replaces the width field, whereas set_btn_ctrl only adds bits: going from 1 to 2 here gives
    // 2, not 3. Just three bits are kept, so 8 is stored as 0 and laid out as 1.
    e->ctrl_bits[btn_id] = (lv_btnmatrix_ctrl_t)((e->ctrl_bits[btn_id] & ~kWidthMask) | (width & kWidthMask));
    layout(btnm);
    lv_obj_invalidate(btnm);
}

extern "C" void lv_btnmatrix_set_one_check(lv_obj_t *btnm, bool one_chk) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    e->one_check = one_chk;
    if (!one_chk) return;
    // Only the first checked button stays checked.
    bool seen = false;
    for (uint16_t i = 0; i < e->btn_cnt; i++)
        if (e->ctrl_bits[i] & LV_BTNMATRIX_CTRL_CHECK_STATE) {
            if (seen) e->ctrl_bits[i] &= (lv_btnmatrix_ctrl_t)~LV_BTNMATRIX_CTRL_CHECK_STATE;
            seen = true;
        }
    lv_obj_invalidate(btnm);
}

extern "C" void lv_btnmatrix_set_align(lv_obj_t *btnm, lv_label_align_t align) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e);
    e->align = align;
    lv_obj_invalidate(btnm);
}

extern "C" bool lv_btnmatrix_get_recolor(const lv_obj_t *btnm) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e, false);
    return e->recolor;
}
extern "C" uint16_t lv_btnmatrix_get_active_btn(const lv_obj_t *btnm) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e, kNone);
    return e->btn_id_act;
}
extern "C" const char *lv_btnmatrix_get_active_btn_text(const lv_obj_t *btnm) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e, nullptr);
    return text_of(e, e->btn_id_act);
}
extern "C" uint16_t lv_btnmatrix_get_focused_btn(const lv_obj_t *btnm) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e, kNone);
    return e->btn_id_focused;
}
extern "C" const char *lv_btnmatrix_get_btn_text(const lv_obj_t *btnm, uint16_t btn_id) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e, nullptr);
    return text_of(e, btn_id);
}
extern "C" bool lv_btnmatrix_get_btn_ctrl(lv_obj_t *btnm, uint16_t btn_id, lv_btnmatrix_ctrl_t ctrl) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e, false);
    if (btn_id >= e->btn_cnt) return false;
    // True if at least one of the given bits is set, not only when all of them are.
    return (e->ctrl_bits[btn_id] & ctrl) != 0;
}
extern "C" bool lv_btnmatrix_get_one_check(const lv_obj_t *btnm) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e, false);
    return e->one_check;
}
extern "C" lv_label_align_t lv_btnmatrix_get_align(const lv_obj_t *btnm) {
    lv_btnmatrix_ext_t *e = ext_of(btnm);
    LV_NULL_RETURN(e, LV_LABEL_ALIGN_CENTER);
    return e->align;
}
