// Drop-down lists: a button showing the selected option (or a fixed text)
// and a symbol; a click opens the options as a page on the screen, a click
// on an option selects it and closes the list. Keys move the selection in
// the open list, ENTER keeps it, ESC restores the one before.
#include <string.h>

#include "lv_widgets.h"

namespace {

// Keeps the options as one string with newlines between them, so an option is an index that
// option_span turns into bytes and row_area into a strip of the open list. lv_dropdown_open puts
// the list on the screen, not under the button, and links the two both ways: e->page leads to the
// list and ddlist back. Pointer input on the list is handled in list_signal, keys and clicks on
// the button in dd_signal. Both work on sel_opt_id, the selection shown, and compare it with
// sel_opt_id_orig, the last settled one, to decide on an event.
constexpr uint32_t kPosLast = 0xFFFF;
// Marks that no row is pressed. count_options stops at 0xFFFE, so the indexes it allows never
// reach this value.
constexpr uint16_t kNone = 0xFFFF;

// The first pair is filled in by lv_dropdown_create, the second when a list is first opened.
lv_signal_cb_t dd_ancestor, list_ancestor;
lv_design_cb_t dd_ancestor_design, list_ancestor_design;

// The open list: a page that knows its drop-down.
struct list_ext_t {
    // Has to stay the first member: the page's own code reads the same extension as an
    // lv_page_ext_t.
    lv_page_ext_t page;
    lv_obj_t *ddlist;
};

lv_dropdown_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_dropdown_ext_t *>(o->ext_attr) : nullptr;
}

// The label is the one child that lv_dropdown_open puts into the scrollable, so asking for the
// first child finds it. Null until it has been created, which is why callers that can run that
// early test for it.
lv_obj_t *list_label(const lv_obj_t *page) {
    lv_obj_t *scrl = lv_page_get_scrollable(page);
    return scrl ? lv_obj_get_child(scrl, nullptr) : nullptr;
}

uint16_t count_options(const char *s) {
    if (!s) return 0;
    // Options are one more than the newlines, so "A\nB" counts 2 and an empty string counts as one
    // empty option.
    uint32_t n = 1;
    for (; *s; s++)
        if (*s == '\n') n++;
    return (uint16_t)LV_MATH_MIN(n, (uint32_t)0xFFFE);
}

// The bytes of option `id` in `opts`: start and length.
bool option_span(const char *opts, uint16_t id, size_t *start, size_t *len) {
    // Walks from the start past `id` newlines, so the cost grows with the index. In "A\nBB\nC"
    // option 1 starts at 2 and is 2 long; option 3 gives false and leaves both outputs unset.
    if (!opts) return false;
    size_t i = 0;
    for (uint16_t k = 0; k < id; k++) {
        const char *nl = strchr(opts + i, '\n');
        if (!nl) return false;
        i = (size_t)(nl - opts) + 1;
    }
    const char *nl = strchr(opts + i, '\n');
    *start = i;
    *len = nl ? (size_t)(nl - opts) - i : strlen(opts + i);
    return true;
}

// The height of one option in the open list, the line space included.
lv_coord_t row_height(const lv_obj_t *label) {
    // Measured on the label itself, because rows have to match the lines as it draws them.
    const lv_font_t *font = lv_obj_get_style_text_font(label, LV_LABEL_PART_MAIN);
    return (lv_coord_t)(lv_font_get_line_height(font) +
                        lv_obj_get_style_text_line_space(label, LV_LABEL_PART_MAIN));
}

lv_area_t row_area(const lv_obj_t *page, uint16_t id) {
    lv_obj_t *label = list_label(page);
    lv_coord_t rh = row_height(label);
    lv_coord_t ls = lv_obj_get_style_text_line_space(label, LV_LABEL_PART_MAIN);
    lv_area_t a;
    a.x1 = page->coords.x1;
    a.x2 = page->coords.x2;
    // Half the line space goes above the text and the rest below. With a 20 pixel font and a space
    // of 12 a row is 32 high, and row 2 covers offsets 58 to 89 from the label's top.
    a.y1 = (lv_coord_t)(label->coords.y1 + id * rh - ls / 2);
    a.y2 = (lv_coord_t)(a.y1 + rh - 1);
    return a;
}

// The selected option in the middle of the open list (as far as it goes).
void scroll_to_selected(lv_obj_t *dd) {
    // Does nothing while the list is closed, so callers needn't check. It uses the page's height,
    // so the page must have its final size first.
    lv_dropdown_ext_t *e = ext_of(dd);
    if (!e->page) return;
    lv_obj_t *label = list_label(e->page);
    lv_obj_t *scrl = lv_page_get_scrollable(e->page);
    if (!label || !scrl) return;
    lv_coord_t rh = row_height(label);
    lv_coord_t top = lv_obj_get_style_pad_top(e->page, LV_PAGE_PART_BG);
    lv_coord_t inner = (lv_coord_t)(lv_obj_get_height(e->page) - top -
                                    lv_obj_get_style_pad_bottom(e->page, LV_PAGE_PART_BG));
    // With 6 pixels of padding, 200 of inner height, rows of 32 and option 5 the scrollable goes
    // to 6 + 84 - 160 = -70, less the label's own offset in it.
    lv_obj_set_y(scrl, (lv_coord_t)(top + (inner - rh) / 2 - e->sel_opt_id * rh - lv_obj_get_y(label)));
    lv_obj_invalidate(e->page);
}

// The reverse of row_area, for a screen y; kNone if there is no label or no option.
uint16_t option_at(const lv_obj_t *dd, const lv_obj_t *page, lv_coord_t y) {
    lv_dropdown_ext_t *e = ext_of(dd);
    lv_obj_t *label = list_label(page);
    if (!label || e->option_cnt == 0) return kNone;
    lv_coord_t rh = row_height(label);
    lv_coord_t ls = lv_obj_get_style_text_line_space(label, LV_LABEL_PART_MAIN);
    // With rows of 32 and a space of 12, offset 58 gives (58 + 6) / 32 = 2 and so does 89. The
    // lower limit of 1 on the height avoids dividing by zero.
    int32_t id = (y - label->coords.y1 + ls / 2) / LV_MATH_MAX(rh, (lv_coord_t)1);
    if (y < label->coords.y1 - ls / 2) id = 0;
    // Points above the first row or below the last one, as in the padding, count as that row.
    return (uint16_t)LV_MATH_MIN(LV_MATH_MAX(id, 0), e->option_cnt - 1);
}

// Draws option `id`'s row in the SELECTED part's look for `state`, its
// text again over it in that part's text colour.
void draw_row(lv_obj_t *dd, lv_obj_t *page, uint16_t id, lv_state_t state, const lv_area_t *clip, bool text) {
    lv_dropdown_ext_t *e = ext_of(dd);
    lv_obj_t *label = list_label(page);
    // The index may be out of date when the options have changed under an open list.
    if (!label || id >= e->option_cnt) return;
    lv_area_t row = row_area(page, id), c;
    if (!_lv_area_intersect(&c, clip, &row) || !_lv_area_intersect(&c, &c, &page->coords)) return;
    // Has to be set before the styles are read: dd_signal reports this as the SELECTED part's
    // state, which picks the pressed or the checked look. It is put back at the end so that later
    // lookups get the default.
    e->sel_draw_state = state;
    if (!text) {
        lv_draw_rect_dsc_t d;
        lv_draw_rect_dsc_init(&d);
        lv_obj_init_draw_rect_dsc(dd, LV_DROPDOWN_PART_SELECTED, &d);
        lv_draw_rect(&row, &c, &d);
    } else {
        lv_draw_label_dsc_t d;
        lv_draw_label_dsc_init(&d);
        lv_obj_init_draw_label_dsc(dd, LV_DROPDOWN_PART_SELECTED, &d);
        // Line space and font are the label's own, so that the second drawing falls exactly on the
        // first.
        d.line_space = lv_obj_get_style_text_line_space(label, LV_LABEL_PART_MAIN);
        d.font = lv_obj_get_style_text_font(label, LV_LABEL_PART_MAIN);
        // Draws the whole text at the label's place but clipped to the row, so just that line
        // changes colour.
        lv_draw_label(&label->coords, &c, &d, lv_label_get_text(label), nullptr);
    }
    e->sel_draw_state = LV_STATE_DEFAULT;
}

lv_design_res_t list_design(lv_obj_t *page, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) return list_ancestor_design(page, clip, mode);
    lv_obj_t *dd = static_cast<list_ext_t *>(page->ext_attr)->ddlist;
    lv_dropdown_ext_t *e = ext_of(dd);
    if (mode == LV_DESIGN_DRAW_MAIN) {
        // The row backgrounds go over the page's background but under the label, which as a child
        // is drawn after this pass.
        list_ancestor_design(page, clip, mode);
        // When the pressed row is also the selected one, only the checked look is drawn.
        if (e->pr_opt_id != kNone && e->pr_opt_id != e->sel_opt_id)
            draw_row(dd, page, e->pr_opt_id, LV_STATE_PRESSED, clip, false);
        draw_row(dd, page, e->sel_opt_id, LV_STATE_CHECKED, clip, false);
        return LV_DESIGN_RES_OK;
    }
    // This pass comes after the children, so the recoloured text covers the label's own. What the
    // ancestor draws in it comes on top.
    if (e->pr_opt_id != kNone && e->pr_opt_id != e->sel_opt_id)
        draw_row(dd, page, e->pr_opt_id, LV_STATE_PRESSED, clip, true);
    draw_row(dd, page, e->sel_opt_id, LV_STATE_CHECKED, clip, true);
    return list_ancestor_design(page, clip, mode);
}

lv_res_t list_signal(lv_obj_t *page, lv_signal_t sign, void *param) {
    // Read before the ancestor handles the signal, since a cleanup may take the page's extension
    // away.
    lv_obj_t *dd = static_cast<list_ext_t *>(page->ext_attr)->ddlist;
    lv_dropdown_ext_t *e = ext_of(dd);
    if (sign == _LV_SIGNAL_SCRL_INPUT) {
        auto *in = static_cast<const _lv_scrl_input_t *>(param);
        // Keys reach the list through dd_signal, so other input is passed over here.
        if (!in->indev || in->indev->driver.type != LV_INDEV_TYPE_POINTER) return LV_RES_OK;
        lv_point_t p;
        lv_indev_get_point(in->indev, &p);
        bool dragging = lv_indev_is_dragging(in->indev);
        if (in->sign == LV_SIGNAL_PRESSED || in->sign == LV_SIGNAL_PRESSING) {
            // Once the finger drags it is scrolling, and the pressed mark goes away.
            uint16_t id = dragging ? kNone : option_at(dd, page, p.y);
            if (id != e->pr_opt_id) {
                e->pr_opt_id = id;
                lv_obj_invalidate(page);
            }
        } else if (in->sign == LV_SIGNAL_PRESS_LOST || in->sign == LV_SIGNAL_DRAG_END) {
            e->pr_opt_id = kNone;
            lv_obj_invalidate(page);
        } else if (in->sign == LV_SIGNAL_RELEASED && !dragging) {
            uint16_t id = option_at(dd, page, p.y);
            if (id == kNone) return LV_RES_OK;
            e->sel_opt_id = id;
            // Deletes `page`, so from here on only the drop-down may be used.
            lv_dropdown_close(dd);
            lv_obj_invalidate(dd);
            // Compared with the settled option, not the one shown, as keys may have moved the
            // selection in the meantime. Choosing the settled one again closes the list without an
            // event.
            if (e->sel_opt_id_orig != id) {
                e->sel_opt_id_orig = id;
                // The event data points at this local, so a handler has to copy the value if it
                // wants to keep it.
                uint32_t v = id;
                lv_event_send(dd, LV_EVENT_VALUE_CHANGED, &v);
            }
            return LV_RES_INV; // the list is gone
        }
        return LV_RES_OK;
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(list_ancestor, page, sign, param);
    if (r != LV_RES_OK) return r;
    // Reached when something other than lv_dropdown_close deletes the page, such as clearing the
    // screen. lv_dropdown_close clears e->page beforehand, so its own deletion skips this.
    if (sign == LV_SIGNAL_CLEANUP && e && e->page == page) {
        e->page = nullptr;
        e->pr_opt_id = kNone;
    }
    return LV_RES_OK;
}

void draw_text(lv_obj_t *dd, const lv_area_t *clip) {
    lv_dropdown_ext_t *e = ext_of(dd);
    lv_draw_label_dsc_t d;
    lv_draw_label_dsc_init(&d);
    lv_obj_init_draw_label_dsc(dd, LV_DROPDOWN_PART_MAIN, &d);
    lv_area_t in = dd->coords;
    in.x1 = (lv_coord_t)(in.x1 + lv_obj_get_style_pad_left(dd, LV_DROPDOWN_PART_MAIN));
    in.x2 = (lv_coord_t)(in.x2 - lv_obj_get_style_pad_right(dd, LV_DROPDOWN_PART_MAIN));
    lv_coord_t fh = lv_font_get_line_height(d.font);
    // One line of text, centred in the button's height.
    lv_coord_t y1 = (lv_coord_t)(dd->coords.y1 + (lv_obj_get_height(dd) - fh) / 2);
    lv_area_t clip_in;
    if (!_lv_area_intersect(&clip_in, clip, &dd->coords)) return;
    if (e->symbol && e->symbol[0]) {
        lv_point_t s;
        _lv_txt_get_size(&s, e->symbol, d.font, d.letter_space, d.line_space, LV_COORD_MAX, LV_TXT_FLAG_NONE);
        lv_area_t a = {0, y1, 0, (lv_coord_t)(y1 + fh - 1)};
        // The symbol sits on the side the list opens to when that is the left, and at the right
        // end otherwise. `in` is then narrowed so that the text can't run into it.
        if (e->dir == LV_DROPDOWN_DIR_LEFT) {
            a.x1 = in.x1;
            in.x1 = (lv_coord_t)(in.x1 + s.x + lv_obj_get_style_pad_inner(dd, LV_DROPDOWN_PART_MAIN));
        } else {
            // With in.x2 at 189 and a symbol 12 wide it covers 178 to 189; an inner padding of 10
            // then ends the text at 167.
            a.x1 = (lv_coord_t)(in.x2 - s.x + 1);
            in.x2 = (lv_coord_t)(a.x1 - lv_obj_get_style_pad_inner(dd, LV_DROPDOWN_PART_MAIN) - 1);
        }
        a.x2 = (lv_coord_t)(a.x1 + s.x - 1);
        lv_draw_label(&a, &clip_in, &d, e->symbol, nullptr);
    }
    char small[64];
    char *txt = nullptr;
    if (e->show_selected) {
        size_t st, len;
        if (!option_span(e->options, e->sel_opt_id, &st, &len)) return;
        // An option has no terminator of its own within the string, so it is copied out. Up to 63
        // bytes fit the local buffer, which saves an allocation on most redraws of short texts.
        txt = len < sizeof small ? small : static_cast<char *>(lv_mem_alloc(len + 1));
        if (!txt) return;
        memcpy(txt, e->options + st, len);
        txt[len] = 0;
    }
    const char *shown = e->show_selected ? txt : e->text;
    if (shown && shown[0] && in.x2 >= in.x1) {
        lv_area_t a = {in.x1, y1, in.x2, (lv_coord_t)(y1 + fh - 1)};
        lv_area_t c;
        if (_lv_area_intersect(&c, &clip_in, &a)) lv_draw_label(&a, &c, &d, shown, nullptr);
    }
    // Only the allocated copy is freed; e->text is never held in txt.
    if (txt && txt != small) lv_mem_free(txt);
}

lv_design_res_t dd_design(lv_obj_t *dd, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode != LV_DESIGN_DRAW_MAIN) return dd_ancestor_design(dd, clip, mode);
    dd_ancestor_design(dd, clip, mode);
    draw_text(dd, clip);
    return LV_DESIGN_RES_OK;
}

// Runs on each style change, so the height follows font and padding and replaces one set by hand.
// The width is left alone.
void refresh_height(lv_obj_t *dd) {
    const lv_font_t *font = lv_obj_get_style_text_font(dd, LV_DROPDOWN_PART_MAIN);
    lv_obj_set_height(dd, (lv_coord_t)(lv_obj_get_style_pad_top(dd, LV_DROPDOWN_PART_MAIN) +
                                       lv_obj_get_style_pad_bottom(dd, LV_DROPDOWN_PART_MAIN) +
                                       lv_font_get_line_height(font)));
}

lv_res_t dd_signal(lv_obj_t *dd, lv_signal_t sign, void *param) {
    lv_dropdown_ext_t *e = ext_of(dd);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        switch (info->part) {
        case LV_DROPDOWN_PART_MAIN:
            info->result = &dd->style_list;
            return LV_RES_OK;
        case LV_DROPDOWN_PART_LIST:
            info->result = &e->style_page;
            return LV_RES_OK;
        case LV_DROPDOWN_PART_SCROLLBAR:
            info->result = &e->style_scrlbar;
            return LV_RES_OK;
        case LV_DROPDOWN_PART_SELECTED:
            info->result = &e->style_selected;
            return LV_RES_OK;
        default:
            return LV_ANCESTOR_SIGNAL(dd_ancestor, dd, sign, param);
        }
    }
    if (sign == LV_SIGNAL_GET_STATE_DSC) {
        auto *info = static_cast<lv_get_state_info_t *>(param);
        if (info->part == LV_DROPDOWN_PART_SELECTED) {
            // Changed by draw_row around its style lookups, so one part can look pressed in one
            // row and checked in another.
            info->result = e->sel_draw_state;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(dd_ancestor, dd, sign, param);
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(dd_ancestor, dd, sign, param);
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_dropdown");
    case LV_SIGNAL_STYLE_CHG:
        refresh_height(dd);
        if (e->page) {
            // The open list works on copies of these style lists, so changes on the drop-down have
            // to be copied over and refreshed.
            lv_style_list_copy(&e->page->style_list, &e->style_page);
            lv_style_list_copy(&static_cast<lv_page_ext_t *>(e->page->ext_attr)->style_sb, &e->style_scrlbar);
            lv_obj_refresh_style(e->page, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
        }
        break;
    case LV_SIGNAL_RELEASED: {
        lv_indev_t *indev = lv_indev_get_act();
        // A release that ends a drag isn't a click.
        if (indev && lv_indev_is_dragging(indev)) break;
        if (!e->page) {
            lv_dropdown_open(dd);
            break;
        }
        lv_dropdown_close(dd);
        // A click on the button or ENTER settles what the keys have chosen. Nothing is sent if the
        // selection came back to where it started.
        if (e->sel_opt_id_orig != e->sel_opt_id) {
            e->sel_opt_id_orig = e->sel_opt_id;
            lv_obj_invalidate(dd);
            uint32_t v = e->sel_opt_id;
            // The handler may delete the drop-down, so its result is returned at once and `e`
            // isn't used again.
            return lv_event_send(dd, LV_EVENT_VALUE_CHANGED, &v);
        }
        break;
    }
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<const uint32_t *>(param);
        if (c == LV_KEY_RIGHT || c == LV_KEY_DOWN) {
            // Only right and down open a closed list; left and up do nothing until it is open. The
            // move stops at the last option and doesn't wrap.
            if (!e->page) {
                lv_dropdown_open(dd);
            } else if (e->sel_opt_id + 1 < e->option_cnt) {
                e->sel_opt_id++;
                scroll_to_selected(dd);
                lv_obj_invalidate(dd);
            }
        } else if (c == LV_KEY_LEFT || c == LV_KEY_UP) {
            if (e->page && e->sel_opt_id > 0) {
                e->sel_opt_id--;
                scroll_to_selected(dd);
                lv_obj_invalidate(dd);
            }
        } else if (c == LV_KEY_ESC) {
            // No event is needed, as none was sent for the moves that are undone here.
            e->sel_opt_id = e->sel_opt_id_orig;
            lv_dropdown_close(dd);
            lv_obj_invalidate(dd);
        }
        break;
    }
    case LV_SIGNAL_DEFOCUS:
    case LV_SIGNAL_LEAVE:
        lv_dropdown_close(dd);
        break;
    // Lets an encoder enter edit mode on the drop-down, so that turning it moves the selection and
    // not the focus.
    case LV_SIGNAL_GET_EDITABLE:
        *static_cast<bool *>(param) = true;
        break;
    case LV_SIGNAL_CLEANUP:
        // The list isn't a child of the drop-down and would outlive it with a pointer to a deleted
        // object. It also has to go before the texts and styles are freed.
        lv_dropdown_close(dd);
        // A static text belongs to the caller.
        if (!e->static_txt) lv_mem_free(e->options);
        lv_mem_free(e->text);
        e->options = nullptr;
        e->text = nullptr;
        _lv_style_list_reset(&e->style_page);
        _lv_style_list_reset(&e->style_scrlbar);
        _lv_style_list_reset(&e->style_selected);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

// Options of our own from here on (a static text is copied first).
bool own_options(lv_dropdown_ext_t *e) {
    if (!e->static_txt) return true;
    char *c = _lv_strdup(e->options ? e->options : "");
    if (!c) return false;
    e->options = c;
    e->static_txt = 0;
    return true;
}

void options_changed(lv_obj_t *dd) {
    lv_dropdown_ext_t *e = ext_of(dd);
    // An open list has its own copy of the text in the label, so it is given the new one and
    // scrolled again.
    if (e->page) {
        lv_obj_t *label = list_label(e->page);
        if (label) lv_label_set_text(label, e->options ? e->options : "");
        scroll_to_selected(dd);
    }
    lv_obj_invalidate(dd);
}

// The drop-down's own styles, made for the active theme.
struct Styles {
    // Shared by all drop-downs, which hold pointers to them, so they have static life.
    lv_style_t main, list, sb, sel;
};
Styles st;
_lv_theme_stamp stamp;

void make(int kind) {
    // Goes on only when the styles have to be built again for this kind.
    if (!_lv_theme_styles_renew(&stamp, kind, {&st.main, &st.list, &st.sb, &st.sel})) return;
    _lv_widget_palette p = _lv_widget_palette_get(kind);
    lv_coord_t pad = p.mono ? 4 : 10;
    lv_style_set_pad_top(&st.main, LV_STATE_DEFAULT, (lv_coord_t)(pad - 2));
    lv_style_set_pad_bottom(&st.main, LV_STATE_DEFAULT, (lv_coord_t)(pad - 2));
    lv_style_set_pad_left(&st.main, LV_STATE_DEFAULT, pad);
    lv_style_set_pad_right(&st.main, LV_STATE_DEFAULT, pad);
    lv_style_set_pad_inner(&st.main, LV_STATE_DEFAULT, pad);
    lv_style_set_border_color(&st.main, LV_STATE_FOCUSED, p.primary);
    if (p.mono) lv_style_set_radius(&st.main, LV_STATE_DEFAULT, 0);

    lv_style_set_bg_opa(&st.list, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.list, LV_STATE_DEFAULT, p.bg);
    lv_style_set_border_width(&st.list, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&st.list, LV_STATE_DEFAULT, p.border);
    lv_style_set_radius(&st.list, LV_STATE_DEFAULT, p.mono ? 0 : 7);
    lv_style_set_clip_corner(&st.list, LV_STATE_DEFAULT, true);
    lv_style_set_text_color(&st.list, LV_STATE_DEFAULT, p.fg);
    // Text settings on the page are inherited by its label, so this space and the font set the row
    // height used by row_height.
    lv_style_set_text_line_space(&st.list, LV_STATE_DEFAULT, p.mono ? 4 : 12);
    lv_style_set_pad_top(&st.list, LV_STATE_DEFAULT, p.mono ? 2 : 6);
    lv_style_set_pad_bottom(&st.list, LV_STATE_DEFAULT, p.mono ? 2 : 6);
    lv_style_set_pad_left(&st.list, LV_STATE_DEFAULT, pad);
    lv_style_set_pad_right(&st.list, LV_STATE_DEFAULT, pad);

    lv_style_set_bg_opa(&st.sb, LV_STATE_DEFAULT, p.mono ? LV_OPA_COVER : LV_OPA_40);
    lv_style_set_bg_color(&st.sb, LV_STATE_DEFAULT, p.mono ? p.fg : p.border);
    lv_style_set_radius(&st.sb, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    lv_style_set_size(&st.sb, LV_STATE_DEFAULT, p.mono ? 3 : 5);
    lv_style_set_pad_right(&st.sb, LV_STATE_DEFAULT, 3);
    lv_style_set_pad_bottom(&st.sb, LV_STATE_DEFAULT, 3);

    // No colour is set for the checked state, so the selected row falls back on these defaults;
    // only the pressed row has its own background below.
    lv_style_set_bg_opa(&st.sel, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.sel, LV_STATE_DEFAULT, p.primary);
    lv_style_set_text_color(&st.sel, LV_STATE_DEFAULT, p.mono ? p.bg : LV_COLOR_WHITE);
    lv_style_set_bg_color(&st.sel, LV_STATE_PRESSED, p.mono ? p.fg : lv_color_lighten(p.primary, LV_OPA_40));
}

} // namespace

void _lv_dropdown_theme(lv_obj_t *dd, int kind) {
    if (kind) make(kind);
    // The container look comes first and st.main is added after it, so that its values win where
    // both set one.
    lv_theme_apply(dd, LV_THEME_CONT);
    for (uint8_t part : {LV_DROPDOWN_PART_LIST, LV_DROPDOWN_PART_SCROLLBAR, LV_DROPDOWN_PART_SELECTED})
        lv_obj_clean_style_list(dd, part);
    // Kind 0 leaves the three list parts without theme styles.
    if (!kind) return;
    lv_obj_add_style(dd, LV_DROPDOWN_PART_MAIN, &st.main);
    lv_obj_add_style(dd, LV_DROPDOWN_PART_LIST, &st.list);
    lv_obj_add_style(dd, LV_DROPDOWN_PART_SCROLLBAR, &st.sb);
    lv_obj_add_style(dd, LV_DROPDOWN_PART_SELECTED, &st.sel);
}

extern "C" lv_obj_t *lv_dropdown_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *dd = lv_obj_create(par, copy);
    auto *e = _lv_widget_ext_new<lv_dropdown_ext_t>(dd, &dd_ancestor, &dd_ancestor_design);
    if (!e) return nullptr;
    lv_style_list_init(&e->style_page);
    lv_style_list_init(&e->style_scrlbar);
    lv_style_list_init(&e->style_selected);
    e->symbol = LV_SYMBOL_DOWN;
    e->show_selected = 1;
    // Set along with the other fields before the callbacks, which read them as soon as the size,
    // options or theme are set.
    e->pr_opt_id = kNone;
    e->dir = LV_DROPDOWN_DIR_DOWN;
    // Three quarters of the display's height: 360 on a display 480 high.
    e->max_height = (lv_coord_t)(3 * lv_disp_get_ver_res(nullptr) / 4);
    lv_obj_set_signal_cb(dd, dd_signal);
    lv_obj_set_design_cb(dd, dd_design);
    const lv_dropdown_ext_t *ce = ext_of(copy);
    if (!ce) {
        lv_obj_set_click(dd, true);
        // Scales 150 pixels at 160 DPI to the display, with 80 added to round to the nearest.
        lv_obj_set_width(dd, (lv_coord_t)((LV_DPI * 150 + 80) / 160));
        lv_dropdown_set_options_static(dd, "Option 1\nOption 2\nOption 3");
        lv_theme_apply(dd, LV_THEME_DROPDOWN);
    } else {
        // A static text is shared, while an owned one is duplicated so that each drop-down frees
        // its own. If the copy fails, the count below becomes 0 to match.
        e->options = ce->static_txt ? ce->options : _lv_strdup(ce->options ? ce->options : "");
        e->static_txt = ce->static_txt;
        e->option_cnt = e->options ? ce->option_cnt : 0;
        // Takes the settled option: a move by keys in the source's open list isn't copied.
        e->sel_opt_id = e->sel_opt_id_orig = ce->sel_opt_id_orig;
        e->text = ce->text ? _lv_strdup(ce->text) : nullptr;
        e->symbol = ce->symbol;
        e->dir = ce->dir;
        e->show_selected = ce->show_selected;
        e->max_height = ce->max_height;
        lv_style_list_copy(&e->style_page, &ce->style_page);
        lv_style_list_copy(&e->style_scrlbar, &ce->style_scrlbar);
        lv_style_list_copy(&e->style_selected, &ce->style_selected);
        lv_obj_refresh_style(dd, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
    }
    return dd;
}

// Declares `e` and returns `ret` when there is no extension, so it relies on a parameter named
// ddlist and on `e` being free. Functions without a result leave the argument empty.
#define DD_EXT(ret)                                                                                          \
    lv_dropdown_ext_t *e = ext_of(ddlist);                                                                   \
    LV_NULL_RETURN(e, ret)

// The text is copied: a caller's string may not outlive the call.
extern "C" void lv_dropdown_set_text(lv_obj_t *ddlist, const char *txt) {
    DD_EXT();
    // Copied before the old text is freed, so a failed allocation changes nothing and passing the
    // current text works. Null removes the text.
    char *c = txt ? _lv_strdup(txt) : nullptr;
    if (txt && !c) return;
    lv_mem_free(e->text);
    e->text = c;
    lv_obj_invalidate(ddlist);
}

extern "C" void lv_dropdown_clear_options(lv_obj_t *ddlist) {
    DD_EXT();
    if (!e->static_txt) lv_mem_free(e->options);
    e->options = nullptr;
    e->static_txt = 0;
    e->option_cnt = 0;
    // Both selections go back to the first option, so that neither points past the new options.
    e->sel_opt_id = e->sel_opt_id_orig = 0;
    options_changed(ddlist);
}

extern "C" void lv_dropdown_set_options(lv_obj_t *ddlist, const char *options) {
    DD_EXT();
    LV_NULL_RETURN(options);
    // The copy comes first: the caller may pass what lv_dropdown_get_options returned, which is
    // freed below.
    char *c = _lv_strdup(options);
    if (!c) return;
    if (!e->static_txt) lv_mem_free(e->options);
    e->options = c;
    e->static_txt = 0;
    e->option_cnt = count_options(c);
    e->sel_opt_id = e->sel_opt_id_orig = 0;
    options_changed(ddlist);
}

// Only the pointer is kept, so the text has to live as long as the drop-down uses it.
extern "C" void lv_dropdown_set_options_static(lv_obj_t *ddlist, const char *options) {
    DD_EXT();
    LV_NULL_RETURN(options);
    if (!e->static_txt) lv_mem_free(e->options);
    e->options = const_cast<char *>(options);
    e->static_txt = 1;
    e->option_cnt = count_options(options);
    e->sel_opt_id = e->sel_opt_id_orig = 0;
    options_changed(ddlist);
}

// A new option before option `pos`, or after the last one.
extern "C" void lv_dropdown_add_option(lv_obj_t *ddlist, const char *option, uint32_t pos) {
    DD_EXT();
    LV_NULL_RETURN(option);
    // The text is replaced and freed below, so it has to be heap memory of our own by then.
    if (!own_options(e)) return;
    size_t old = e->options ? strlen(e->options) : 0, ins = strlen(option);
    // Two extra bytes, for one newline and the terminator. Putting "B" at 1 into "A\nC" needs 3 +
    // 1 + 2 = 6 and gives "A\nB\nC".
    char *n = static_cast<char *>(lv_mem_alloc(old + ins + 2));
    if (!n) return;
    size_t at = old;
    bool last = pos == kPosLast || pos >= e->option_cnt;
    if (!last) {
        size_t st, len;
        at = option_span(e->options, (uint16_t)pos, &st, &len) ? st : old;
    }
    if (at) memcpy(n, e->options, at);
    size_t k = at;
    // At the end the newline goes before the new option, and is left out when there was none
    // before it. Elsewhere it goes after, to part it from the option it pushes down.
    if (last && e->option_cnt > 0) n[k++] = '\n';
    memcpy(n + k, option, ins);
    k += ins;
    if (!last) n[k++] = '\n';
    if (old > at) memcpy(n + k, e->options + at, old - at);
    k += old - at;
    n[k] = 0;
    lv_mem_free(e->options);
    e->options = n;
    e->option_cnt = (uint16_t)(e->option_cnt + 1);
    options_changed(ddlist);
}

extern "C" void lv_dropdown_set_selected(lv_obj_t *ddlist, uint16_t sel_opt) {
    DD_EXT();
    if (e->option_cnt == 0) return;
    // An index past the end selects the last option. Both fields are set, so ESC returns to this
    // choice; no event is sent.
    e->sel_opt_id = e->sel_opt_id_orig = sel_opt < e->option_cnt ? sel_opt : (uint16_t)(e->option_cnt - 1);
    scroll_to_selected(ddlist);
    lv_obj_invalidate(ddlist);
}

extern "C" void lv_dropdown_set_dir(lv_obj_t *ddlist, lv_dropdown_dir_t dir) {
    DD_EXT();
    if (dir > LV_DROPDOWN_DIR_RIGHT) return;
    // Moves the symbol at once, while an open list stays where it is until it is opened again.
    e->dir = dir;
    lv_obj_invalidate(ddlist);
}

extern "C" void lv_dropdown_set_max_height(lv_obj_t *ddlist, lv_coord_t h) {
    DD_EXT();
    if (e->max_height == h) return;
    e->max_height = h;
    // Size and place are worked out only on opening, so an open list is opened afresh.
    if (e->page) {
        lv_dropdown_close(ddlist);
        lv_dropdown_open(ddlist);
    }
}

// The symbol is kept as given.
extern "C" void lv_dropdown_set_symbol(lv_obj_t *ddlist, const char *symbol) {
    DD_EXT();
    e->symbol = symbol;
    lv_obj_invalidate(ddlist);
}

extern "C" void lv_dropdown_set_show_selected(lv_obj_t *ddlist, bool show) {
    DD_EXT();
    e->show_selected = show;
    lv_obj_invalidate(ddlist);
}

extern "C" const char *lv_dropdown_get_text(lv_obj_t *ddlist) {
    DD_EXT(nullptr);
    // Points at the drop-down's own copy, which is valid until the text is set again or the
    // drop-down is deleted.
    return e->text;
}

extern "C" const char *lv_dropdown_get_options(const lv_obj_t *ddlist) {
    DD_EXT("");
    return e->options ? e->options : "";
}

extern "C" uint16_t lv_dropdown_get_selected(const lv_obj_t *ddlist) {
    DD_EXT(0);
    // Already follows the keys while the list is open, before ENTER or a click settles the choice.
    return e->sel_opt_id;
}

extern "C" uint16_t lv_dropdown_get_option_cnt(const lv_obj_t *ddlist) {
    DD_EXT(0);
    return e->option_cnt;
}

// The selected option's text, cut to fit the buffer (a size of 0: no limit).
extern "C" void lv_dropdown_get_selected_str(const lv_obj_t *ddlist, char *buf, uint32_t buf_size) {
    LV_NULL_RETURN(buf);
    // Done before the extension is tested, so that a sized buffer holds an empty string when there
    // is nothing to copy.
    if (buf_size) buf[0] = 0;
    DD_EXT();
    size_t st, len;
    if (!option_span(e->options, e->sel_opt_id, &st, &len)) return;
    // One byte is kept for the terminator: a buffer of 4 gets "Hel" from "Hello". With a size of 0
    // the caller has to provide enough room.
    if (buf_size && len > buf_size - 1) len = buf_size - 1;
    memcpy(buf, e->options + st, len);
    buf[len] = 0;
}

extern "C" lv_coord_t lv_dropdown_get_max_height(const lv_obj_t *ddlist) {
    DD_EXT(0);
    return e->max_height;
}

extern "C" const char *lv_dropdown_get_symbol(lv_obj_t *ddlist) {
    DD_EXT(nullptr);
    return e->symbol;
}

extern "C" lv_dropdown_dir_t lv_dropdown_get_dir(const lv_obj_t *ddlist) {
    DD_EXT(LV_DROPDOWN_DIR_DOWN);
    return e->dir;
}

extern "C" bool lv_dropdown_get_show_selected(lv_obj_t *ddlist) {
    DD_EXT(false);
    return e->show_selected;
}

// The options as a page on the drop-down's screen, beside the drop-down in
// its direction (down turns up when there is more room above).
extern "C" void lv_dropdown_open(lv_obj_t *ddlist) {
    DD_EXT();
    if (e->page) return;
    lv_obj_t *scr = lv_obj_get_screen(ddlist);
    lv_obj_t *page = _lv_page_create_as(scr, nullptr, sizeof(list_ext_t));
    if (!page) return;
    // Kept from the first page, and read before they are replaced below; later lists are created
    // the same way and share them.
    if (!list_ancestor) {
        list_ancestor = lv_obj_get_signal_cb(page);
        list_ancestor_design = lv_obj_get_design_cb(page);
    }
    // Has to be set before the callbacks, as both read it on each call.
    static_cast<list_ext_t *>(page->ext_attr)->ddlist = ddlist;
    lv_obj_set_signal_cb(page, list_signal);
    lv_obj_set_design_cb(page, list_design);
    // Recorded early, so that lv_dropdown_close can clean up if the label can't be created.
    e->page = page;
    e->pr_opt_id = kNone;
    lv_style_list_copy(&page->style_list, &e->style_page);
    lv_style_list_copy(&static_cast<lv_page_ext_t *>(page->ext_attr)->style_sb, &e->style_scrlbar);
    // The scrollable takes the page's width and the label's height, so a text taller than the page
    // can be scrolled.
    lv_page_set_scrollable_fit2(page, LV_FIT_PARENT, LV_FIT_TIGHT);
    lv_obj_t *label = lv_label_create(page, nullptr);
    if (!label) {
        lv_dropdown_close(ddlist);
        return;
    }
    // Presses then go through to the scrollable, from where list_signal gets them as scroll input.
    lv_obj_set_click(label, false);
    lv_label_set_text(label, e->options ? e->options : "");
    lv_obj_refresh_style(page, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
    // The refresh sends signals, and `page` may be used further only if the list is still open.
    if (!e->page) return;

    lv_coord_t w = lv_obj_get_width(ddlist);
    lv_coord_t h = (lv_coord_t)(lv_obj_get_height(label) + lv_obj_get_style_pad_top(page, LV_PAGE_PART_BG) +
                                lv_obj_get_style_pad_bottom(page, LV_PAGE_PART_BG));
    // A limit of 0 or less means none.
    if (e->max_height > 0) h = LV_MATH_MIN(h, e->max_height);
    lv_coord_t sh = lv_obj_get_height(scr), sx = scr->coords.x1, sy = scr->coords.y1;
    const lv_area_t &d = ddlist->coords;
    lv_coord_t x = d.x1, y = (lv_coord_t)(d.y2 + 1);
    switch (e->dir) {
    case LV_DROPDOWN_DIR_UP:
    case LV_DROPDOWN_DIR_DOWN: {
        // On a screen 480 high with the button from 300 to 339 there are 140 pixels below and 300
        // above.
        lv_coord_t below = (lv_coord_t)(sy + sh - d.y2 - 1), above = (lv_coord_t)(d.y1 - sy);
        // The wished side is kept if the list fits or if the other side has no more room. In that
        // example a list of 200 set to open down doesn't fit in 140, so it opens up, from 100 to
        // 299.
        bool up = e->dir == LV_DROPDOWN_DIR_UP ? !(h > above && below > above) : (h > below && above > below);
        h = LV_MATH_MIN(h, up ? above : below);
        y = up ? (lv_coord_t)(d.y1 - h) : (lv_coord_t)(d.y2 + 1);
        break;
    }
    case LV_DROPDOWN_DIR_LEFT:
        x = (lv_coord_t)(d.x1 - w);
        y = d.y1;
        break;
    default:
        x = (lv_coord_t)(d.x2 + 1);
        y = d.y1;
        break;
    }
    // LEFT and RIGHT lists start level with the button's top and are cut at the bottom of the
    // screen.
    if (e->dir >= LV_DROPDOWN_DIR_LEFT) h = LV_MATH_MIN(h, (lv_coord_t)(sy + sh - y));
    lv_obj_set_size(page, w, LV_MATH_MAX(h, (lv_coord_t)1));
    // The values so far are absolute, while a position is relative to the parent, here the screen.
    lv_obj_set_pos(page, (lv_coord_t)(x - sx), (lv_coord_t)(y - sy));
    // Only now does the page have the height that the centring needs.
    scroll_to_selected(ddlist);
    lv_obj_invalidate(ddlist);
}

// Leaves the selection alone and sends no event; both are up to the caller. Does nothing when no
// list is open.
extern "C" void lv_dropdown_close(lv_obj_t *ddlist) {
    DD_EXT();
    lv_obj_t *page = e->page;
    if (!page) return;
    // Cleared before the deletion, so that signals sent while the page goes find the list closed
    // and don't try to close it again.
    e->page = nullptr;
    e->pr_opt_id = kNone;
    lv_obj_del(page);
    lv_obj_invalidate(ddlist);
}
#undef DD_EXT
