// Text areas: a page holding a label, a blinking cursor kept in view, a
// placeholder shown while empty, accepted characters and a maximum length,
// one-line and password modes. INSERT is sent before each insertion (and
// before a deletion, with the key as its text); the handler may replace the
// text with lv_textarea_set_insert_replace, an empty one dropping it.
#include <string.h>

#include <string>

#include "lv_widgets.h"

namespace {

// The page's own signal and design callbacks, taken from the first text area created and shared by
// all of them. ta_signal and ta_design pass on to these what they don't handle themselves.
lv_signal_cb_t ta_ancestor;
lv_design_cb_t ta_ancestor_design;
// One slot for all text areas, holding the handler's pointer without copying it. It is cleared
// before an INSERT event is sent and again once the answer has been read, so an old replacement
// cannot leak into a later insertion.
const char *insert_replace;

constexpr uint32_t kCursorLast = LV_TEXTAREA_CURSOR_LAST;
// One letter but three bytes. Letter positions therefore match between the bullets and the real
// text, while byte offsets do not and must be computed on the string being edited.
constexpr const char *kBullet = "\xE2\x80\xA2";

// Gives nullptr for a null object as well as for one without extra data, so the public functions
// need a single check. The object's type is not checked; the caller must pass a text area.
lv_textarea_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_textarea_ext_t *>(o->ext_attr) : nullptr;
}

// Byte offset of the letter at index (the end when beyond).
size_t byte_of(const char *s, uint32_t index) {
    // Letters take one to four bytes, so the string has to be walked: in "aéb" index 2 gives 1 + 2
    // = 3. Stopping at the terminator turns an index past the end into the byte length.
    uint32_t i = 0;
    for (uint32_t n = 0; n < index && s[i]; n++)
        _lv_txt_encoded_next(s, &i);
    return i;
}

// Encodes one code point as UTF-8, by size: 0xE9 is below 0x800 and becomes 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9. Code point 0 gives a single zero byte, which reads as an empty C string.
std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += (char)c;
    } else if (c < 0x800) {
        s += (char)(0xC0 | (c >> 6));
        s += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += (char)(0xE0 | (c >> 12));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    } else {
        s += (char)(0xF0 | (c >> 18));
        s += (char)(0x80 | ((c >> 12) & 0x3F));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    }
    return s;
}

// Checks the lead byte patterns and that the right number of continuation bytes follows. An empty
// string counts as invalid, which sends character 0 in lv_textarea_add_char down the code point
// path.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = (uint8_t)s[i];
        size_t n = b < 0x80             ? 1
                   : (b & 0xE0) == 0xC0 ? 2
                   : (b & 0xF0) == 0xE0 ? 3
                   : (b & 0xF8) == 0xF0 ? 4
                                        : 0;
        // Length 0 means a byte that cannot start a letter, such as a stray continuation byte; the
        // second test catches a letter cut off by the end of the string.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if (((uint8_t)s[i + k] & 0xC0) != 0x80) return false;
        i += n;
    }
    return !s.empty();
}

// In password mode the label holds bullets, so the real text comes from pwd_tmp. The pointer
// belongs to the area and may be freed by the next edit.
const char *text_of(const lv_textarea_ext_t *e) {
    if (e->pwd_mode) return e->pwd_tmp ? e->pwd_tmp : "";
    return e->label ? lv_label_get_text(e->label) : "";
}

// Counted in letters, not bytes, the same unit as cursor_pos and max_length.
uint32_t text_len(const lv_textarea_ext_t *e) {
    return _lv_txt_get_encoded_length(text_of(e));
}

// Copies before freeing, so s may point into the old string, and a failed allocation leaves the
// old value in place. Callers that get false give up before changing the label or the cursor.
bool replace_str(char **slot, const char *s) {
    char *c = _lv_strdup(s);
    if (!c) return false;
    lv_mem_free(*slot);
    *slot = c;
    return true;
}

// The label shows bullets in password mode; the last `shown` letters stay
// readable until the show time runs out.
void pwd_refresh_label(lv_obj_t *ta, uint32_t shown) {
    lv_textarea_ext_t *e = ext_of(ta);
    const char *real = e->pwd_tmp ? e->pwd_tmp : "";
    uint32_t n = _lv_txt_get_encoded_length(real);
    std::string s;
    // Adding shown to i instead of subtracting it from n avoids unsigned wraparound when shown
    // exceeds n. With n = 5 and shown = 1, i runs from 0 to 3 for four bullets, and the last
    // letter is added as it is.
    for (uint32_t i = 0; i + shown < n; i++)
        s += kBullet;
    if (shown) s += real + byte_of(real, n - LV_MATH_MIN(shown, n));
    lv_label_set_text(e->label, s.c_str());
}

// Does nothing: the animation serves as a one-shot timer whose work is done in pwd_hide_ready. The
// function's address also identifies the timer when lv_anim_del has to cancel it.
void pwd_hide_cb(void *, lv_anim_value_t) {}
void pwd_hide_ready(lv_anim_t *a) {
    auto *ta = static_cast<lv_obj_t *>(a->var);
    if (ext_of(ta) && ext_of(ta)->pwd_mode) pwd_refresh_label(ta, 0);
}

// Where a cursor before letter `pos` stands, relative to the label, and the
// width it covers (the letter's, a space's at a line end).
lv_point_t pos_of(const lv_obj_t *ta, uint32_t pos, lv_coord_t *w_out) {
    lv_textarea_ext_t *e = ext_of(ta);
    const char *shown = lv_label_get_text(e->label);
    uint32_t len = _lv_txt_get_encoded_length(shown);
    const lv_font_t *font = lv_obj_get_style_text_font(e->label, LV_LABEL_PART_MAIN);
    lv_point_t p = {0, 0};
    // Callers may pass a position beyond the text, such as kCursorLast during creation; it is
    // treated as the end.
    pos = LV_MATH_MIN(pos, len);
    lv_label_get_letter_pos(e->label, pos, &p);
    // The label's padding is added so that the point is measured from the label's outer corner,
    // which is what cursor_area adds it to.
    p.x = (lv_coord_t)(p.x + lv_obj_get_style_pad_left(e->label, LV_LABEL_PART_MAIN));
    p.y = (lv_coord_t)(p.y + lv_obj_get_style_pad_top(e->label, LV_LABEL_PART_MAIN));
    // The space width stands in where there is no letter to cover: at the end of the text and
    // before a newline.
    lv_coord_t w = (lv_coord_t)lv_font_get_glyph_width(font, ' ', 0);
    if (pos < len) {
        uint32_t i = (uint32_t)byte_of(shown, pos);
        uint32_t c = _lv_txt_encoded_next(shown, &i);
        if (c != '\n') w = (lv_coord_t)lv_font_get_glyph_width(font, c, 0);
    }
    // At least one pixel, so that a zero-width glyph still leaves a cursor to draw.
    if (w_out) *w_out = LV_MATH_MAX(w, (lv_coord_t)1);
    return p;
}

lv_point_t cursor_point(const lv_obj_t *ta, lv_coord_t *w_out) {
    return pos_of(ta, ext_of(ta)->cursor_pos, w_out);
}

// The cursor position nearest to a point relative to the label: on the line
// the point is on (the last line below the text), at the nearest gap.
uint32_t pos_at(const lv_obj_t *ta, lv_point_t q) {
    lv_textarea_ext_t *e = ext_of(ta);
    uint32_t len = _lv_txt_get_encoded_length(lv_label_get_text(e->label));
    // The first pass picks the lowest line whose top is not below the point: with tops at 0, 20
    // and 40, a y of 25 picks 20. Every pos_of call scans the text again, so the cost grows with
    // the square of its length.
    lv_coord_t line_y = 0;
    for (uint32_t i = 0; i <= len; i++) {
        lv_point_t p = pos_of(ta, i, nullptr);
        if (p.y <= q.y) line_y = LV_MATH_MAX(line_y, p.y);
    }
    // The second pass compares horizontal distance on that line alone. On a tie the earlier
    // position wins, and 0 is returned if no position lies on the line.
    uint32_t best = 0;
    int32_t best_d = INT32_MAX;
    for (uint32_t i = 0; i <= len; i++) {
        lv_point_t p = pos_of(ta, i, nullptr);
        if (p.y != line_y) continue;
        int32_t d = LV_MATH_ABS(p.x - q.x);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

// The cursor's rectangle in screen coordinates, from the label's present place. It goes out of
// date whenever the label moves, so it has to be taken again after scrolling.
lv_area_t cursor_area(const lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    lv_coord_t w;
    lv_point_t p = cursor_point(ta, &w);
    const lv_font_t *font = lv_obj_get_style_text_font(e->label, LV_LABEL_PART_MAIN);
    lv_area_t a;
    a.x1 = (lv_coord_t)(e->label->coords.x1 + p.x);
    a.y1 = (lv_coord_t)(e->label->coords.y1 + p.y);
    // Area ends are inclusive: x1 = 10 with a width of 8 ends at 17.
    a.x2 = (lv_coord_t)(a.x1 + w - 1);
    a.y2 = (lv_coord_t)(a.y1 + lv_font_get_line_height(font) - 1);
    return a;
}

void invalidate_cursor(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    // Uses the stored area, not the present position, so a call made before the area is updated
    // repaints the place the cursor is leaving. The sides are widened to take in the cursor's
    // border.
    lv_area_t a = e->cursor_area;
    lv_coord_t pad = (lv_coord_t)(lv_obj_get_style_border_width(ta, LV_TEXTAREA_PART_CURSOR) + 2);
    a.x1 = (lv_coord_t)(a.x1 - pad);
    a.x2 = (lv_coord_t)(a.x2 + pad);
    lv_obj_invalidate_area(ta, &a);
}

// Scrolls the page so the cursor's line shows.
void cursor_into_view(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    lv_obj_t *scrl = lv_page_get_scrollable(ta);
    if (!scrl) return;
    // Both rectangles are in screen coordinates, so their difference is directly the distance to
    // move the scrollable.
    lv_area_t c = cursor_area(ta);
    lv_area_t in = ta->coords;
    in.x1 = (lv_coord_t)(in.x1 + lv_obj_get_style_pad_left(ta, LV_TEXTAREA_PART_BG));
    in.x2 = (lv_coord_t)(in.x2 - lv_obj_get_style_pad_right(ta, LV_TEXTAREA_PART_BG));
    in.y1 = (lv_coord_t)(in.y1 + lv_obj_get_style_pad_top(ta, LV_TEXTAREA_PART_BG));
    in.y2 = (lv_coord_t)(in.y2 - lv_obj_get_style_pad_bottom(ta, LV_TEXTAREA_PART_BG));
    lv_coord_t dx = 0, dy = 0;
    // A bottom at 120 against a limit of 100 gives dy = -20 and moves the content up. The top is
    // tested first, so if the cursor is taller than the view and sticks out at both ends, its top
    // is brought in.
    if (c.y1 < in.y1)
        dy = (lv_coord_t)(in.y1 - c.y1);
    else if (c.y2 > in.y2)
        dy = (lv_coord_t)(in.y2 - c.y2);
    if (c.x1 < in.x1)
        dx = (lv_coord_t)(in.x1 - c.x1);
    else if (c.x2 > in.x2)
        dx = (lv_coord_t)(in.x2 - c.x2);
    // The position is left alone when the cursor already shows, which spares a needless move.
    if (dx || dy)
        lv_obj_set_pos(scrl, (lv_coord_t)(lv_obj_get_x(scrl) + dx), (lv_coord_t)(lv_obj_get_y(scrl) + dy));
    (void)e;
}

// To be called after the text and cursor_pos have been updated, since everything here is measured
// from the label. The order matters: repaint the old place, scroll, store the new area (scrolling
// has shifted it), then repaint the new place.
void cursor_moved(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    invalidate_cursor(ta);
    cursor_into_view(ta);
    e->cursor_area = cursor_area(ta);
    e->cursor_valid_x = cursor_point(ta, nullptr).x;
    e->cursor_state = 1; // shown right after a move
    // Restarts the blink period, so the cursor stays lit for a full interval after the move.
    if (e->blink_task) lv_task_reset(e->blink_task);
    invalidate_cursor(ta);
}

// The task holds a bare pointer to the area, which is why cleanup must delete the task before the
// object goes away.
void blink_cb(lv_task_t *t) {
    auto *ta = static_cast<lv_obj_t *>(t->user_data);
    lv_textarea_ext_t *e = ext_of(ta);
    e->cursor_state = !e->cursor_state;
    invalidate_cursor(ta);
}

void refresh_label_width(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    // In one-line mode the label sizes itself to its text, and a fixed width would stop it from
    // growing.
    if (!e->label || e->one_line) return;
    lv_coord_t w = lv_page_get_width_fit(ta);
    // Setting the width only when it differs keeps repeated style and coordinate signals from
    // laying out the text again for nothing.
    if (w > 0 && w != lv_obj_get_width(e->label)) lv_obj_set_width(e->label, w);
}

// Here len is the number of letters already held. A max_length of 0 means no limit, and a null or
// empty list accepts any letter, though one-line mode still refuses line breaks.
bool char_ok(const lv_textarea_ext_t *e, uint32_t c, uint32_t len) {
    if (e->one_line && (c == '\n' || c == '\r')) return false;
    if (e->max_length && len >= e->max_length) return false;
    if (e->accepted_chars && e->accepted_chars[0]) {
        // Compared as a UTF-8 string because a letter may take several bytes. In valid UTF-8 a
        // match cannot begin in the middle of another letter.
        std::string u = utf8(c);
        if (!strstr(e->accepted_chars, u.c_str())) return false;
    }
    return true;
}

// The letters of txt the area takes now, in order.
std::string filtered(const lv_textarea_ext_t *e, const char *txt) {
    std::string out;
    uint32_t len = text_len(e);
    for (uint32_t i = 0; txt[i];) {
        uint32_t c = _lv_txt_encoded_next(txt, &i);
        // A refused letter is skipped and the rest still tried. With digits accepted, a limit of 4
        // and 2 letters held, "1a23" yields "12": the "a" is not in the list and the "3" finds the
        // area full.
        if (!char_ok(e, c, len)) continue;
        out += utf8(c);
        len++;
    }
    return out;
}

// The path shared by lv_textarea_add_char and lv_textarea_add_text: ask the handler, filter,
// change the text, move the cursor, then report the change.
void insert(lv_obj_t *ta, const char *txt) {
    lv_textarea_ext_t *e = ext_of(ta);
    insert_replace = nullptr;
    // Any result but OK means the handler may have deleted the area, so e must not be touched
    // after it.
    if (lv_event_send(ta, LV_EVENT_INSERT, txt) != LV_RES_OK) return;
    // The replacement passes the same filter as typed text. An empty one leaves nothing to add, so
    // the function returns without a VALUE_CHANGED event.
    std::string src = insert_replace ? insert_replace : txt;
    insert_replace = nullptr;
    std::string add = filtered(e, src.c_str());
    if (add.empty()) return;
    uint32_t n = _lv_txt_get_encoded_length(add.c_str());
    if (e->pwd_mode) {
        std::string real = e->pwd_tmp ? e->pwd_tmp : "";
        // cursor_pos counts letters while std::string inserts by byte, hence the conversion.
        // lv_label_ins_text below takes the letter position directly.
        real.insert(byte_of(real.c_str(), e->cursor_pos), add);
        if (!replace_str(&e->pwd_tmp, real.c_str())) return;
        pwd_refresh_label(ta, e->pwd_show_time ? n : 0);
        if (e->pwd_show_time) {
            // Cancels the timer of an earlier insertion, so the show time starts over instead of
            // hiding the new letters early.
            lv_anim_del(ta, pwd_hide_cb);
            lv_anim_t a;
            lv_anim_init(&a);
            lv_anim_set_var(&a, ta);
            lv_anim_set_exec_cb(&a, pwd_hide_cb);
            lv_anim_set_ready_cb(&a, pwd_hide_ready);
            lv_anim_set_time(&a, e->pwd_show_time);
            lv_anim_set_values(&a, 0, 1);
            lv_anim_start(&a);
        }
    } else {
        lv_label_ins_text(e->label, e->cursor_pos, add.c_str());
    }
    // Advanced by letters, not bytes, and only once the text is in place: on the failed copy
    // above, the cursor still fits the old text.
    e->cursor_pos += n;
    lv_obj_invalidate(ta);
    cursor_moved(ta);
    // Sent last because the handler may change or delete the area; nothing here reads it
    // afterwards.
    lv_event_send(ta, LV_EVENT_VALUE_CHANGED, nullptr);
}

lv_design_res_t ta_design(lv_obj_t *ta, const lv_area_t *clip, lv_design_mode_t mode) {
    lv_textarea_ext_t *e = ext_of(ta);
    if (mode == LV_DESIGN_COVER_CHK) return ta_ancestor_design(ta, clip, mode);
    if (mode == LV_DESIGN_DRAW_MAIN) {
        ta_ancestor_design(ta, clip, mode);
        const char *txt = text_of(e);
        // Tests the real text, not the label's. The placeholder is drawn in the main phase, before
        // the children, from the label's top left corner so that it lies where typed text will
        // start.
        if ((!txt || !txt[0]) && e->placeholder_txt && e->placeholder_txt[0] && e->label) {
            lv_draw_label_dsc_t d;
            lv_draw_label_dsc_init(&d);
            lv_obj_init_draw_label_dsc(ta, LV_TEXTAREA_PART_PLACEHOLDER, &d);
            lv_area_t a = e->label->coords;
            // An empty one-line label has shrunk to almost no width, so the right edge is taken
            // from the area instead.
            if (e->one_line) a.x2 = (lv_coord_t)(ta->coords.x2 - lv_obj_get_style_pad_right(ta, 0));
            lv_area_t c;
            if (_lv_area_intersect(&c, clip, &ta->coords))
                lv_draw_label(&a, &c, &d, e->placeholder_txt, nullptr);
        }
        return LV_DESIGN_RES_OK;
    }
    // The cursor over the text, inside the page.
    if (!e->cursor_hidden && e->cursor_state && e->label) {
        lv_area_t a = cursor_area(ta);
        // Stores what is about to be painted, so the next invalidate_cursor covers this very place
        // even if the content has moved since the last cursor_moved.
        e->cursor_area = a;
        lv_draw_rect_dsc_t d;
        lv_draw_rect_dsc_init(&d);
        lv_obj_init_draw_rect_dsc(ta, LV_TEXTAREA_PART_CURSOR, &d);
        lv_area_t c;
        if (_lv_area_intersect(&c, clip, &ta->coords)) lv_draw_rect(&a, &c, &d);
    }
    return ta_ancestor_design(ta, clip, mode);
}

// Turns presses on the page into cursor moves and selection. The page reports them through
// _LV_SIGNAL_SCRL_INPUT, and input from keypads, encoders and other devices that are not pointers
// is ignored.
void pointer_input(lv_obj_t *ta, const _lv_scrl_input_t *in) {
    lv_textarea_ext_t *e = ext_of(ta);
    if (!in->indev || in->indev->driver.type != LV_INDEV_TYPE_POINTER || !e->label) return;
    lv_point_t p;
    lv_indev_get_point(in->indev, &p);
    lv_point_t rel = {(lv_coord_t)(p.x - e->label->coords.x1), (lv_coord_t)(p.y - e->label->coords.y1)};
    // A point above the label counts as being on the first line.
    if (rel.y < 0) rel.y = 0;
    uint32_t len = _lv_txt_get_encoded_length(lv_label_get_text(e->label));
    uint32_t at = pos_at(ta, rel);
    at = LV_MATH_MIN(at, len);
    if (in->sign == LV_SIGNAL_PRESSED) {
        if (e->cursor_click_pos) lv_textarea_set_cursor_pos(ta, (int32_t)at);
        if (e->text_sel_en) {
            // The pressed position stays fixed as one end of the selection while dragging moves
            // the other; the previous selection is dropped at once.
            e->sel_anchor = at;
            e->text_sel_in_prog = 1;
            lv_label_set_text_sel_start(e->label, LV_DRAW_LABEL_NO_TXT_SEL);
            lv_label_set_text_sel_end(e->label, LV_DRAW_LABEL_NO_TXT_SEL);
        }
    } else if (in->sign == LV_SIGNAL_PRESSING && e->text_sel_en && e->text_sel_in_prog) {
        // Until the pointer reaches another position nothing is selected, so a plain click leaves
        // no selection. Ordering the ends lets a drag run backwards: anchor 7 and position 3
        // select 3 to 7.
        if (at != e->sel_anchor) {
            lv_label_set_text_sel_start(e->label, LV_MATH_MIN(at, e->sel_anchor));
            lv_label_set_text_sel_end(e->label, LV_MATH_MAX(at, e->sel_anchor));
        }
        if (e->cursor_click_pos) lv_textarea_set_cursor_pos(ta, (int32_t)at);
    } else if (in->sign == LV_SIGNAL_RELEASED || in->sign == LV_SIGNAL_PRESS_LOST) {
        // Ends the drag but keeps the selection made by it.
        e->text_sel_in_prog = 0;
    }
}

lv_res_t ta_signal(lv_obj_t *ta, lv_signal_t sign, void *param) {
    lv_textarea_ext_t *e = ext_of(ta);
    // Style queries for the cursor and placeholder are answered from the area's own lists; other
    // parts belong to the page.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_TEXTAREA_PART_CURSOR) {
            info->result = &e->style_cursor;
            return LV_RES_OK;
        }
        if (info->part == LV_TEXTAREA_PART_PLACEHOLDER) {
            info->result = &e->style_placeholder;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(ta_ancestor, ta, sign, param);
    }
    if (sign == _LV_SIGNAL_SCRL_INPUT) {
        pointer_input(ta, static_cast<const _lv_scrl_input_t *>(param));
        return LV_RES_OK;
    }
    if (sign == LV_SIGNAL_CONTROL) {
        // Keys edit the text; the page's own scrolling keys are not used.
        uint32_t c = *static_cast<const uint32_t *>(param);
        switch (c) {
        case LV_KEY_RIGHT:
            lv_textarea_cursor_right(ta);
            break;
        case LV_KEY_LEFT:
            lv_textarea_cursor_left(ta);
            break;
        case LV_KEY_UP:
            lv_textarea_cursor_up(ta);
            break;
        case LV_KEY_DOWN:
            lv_textarea_cursor_down(ta);
            break;
        case LV_KEY_BACKSPACE:
            lv_textarea_del_char(ta);
            break;
        case LV_KEY_DEL:
            lv_textarea_del_char_forward(ta);
            break;
        case LV_KEY_HOME:
            lv_textarea_set_cursor_pos(ta, 0);
            break;
        case LV_KEY_END:
            lv_textarea_set_cursor_pos(ta, (int32_t)kCursorLast);
            break;
        default:
            // Control codes without a case above are ignored, except the newline, which char_ok
            // then refuses in one-line mode.
            if (c >= 0x20 || c == '\n') lv_textarea_add_char(ta, c);
            break;
        }
        return LV_RES_OK;
    }
    // The page handles the signal first. A result other than OK ends the handling, as the object
    // may no longer be valid.
    lv_res_t r = LV_ANCESTOR_SIGNAL(ta_ancestor, ta, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STATE_DSC) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_textarea");
    case LV_SIGNAL_COORD_CHG:
    case LV_SIGNAL_STYLE_CHG:
        // The label is still null while the area is being created and null again after cleanup,
        // and such signals can arrive then too.
        if (e->label) {
            refresh_label_width(ta);
            e->cursor_area = cursor_area(ta);
        }
        break;
    case LV_SIGNAL_CLEANUP:
        // The task and the animations hold pointers to this object and have to go before its
        // memory does. A null callback in lv_anim_del removes all animations of the area,
        // including the password timer.
        if (e->blink_task) lv_task_del(e->blink_task);
        e->blink_task = nullptr;
        lv_anim_del(ta, nullptr);
        lv_mem_free(e->placeholder_txt);
        lv_mem_free(e->pwd_tmp);
        lv_mem_free(e->accepted_chars);
        e->placeholder_txt = e->pwd_tmp = e->accepted_chars = nullptr;
        _lv_style_list_reset(&e->style_cursor);
        _lv_style_list_reset(&e->style_placeholder);
        // Only the pointer is dropped; the label is a child object and is deleted with the object
        // tree.
        e->label = nullptr;
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

// Replaces the task so that a new period takes effect. With a blink time of 0 no task is made, and
// the state set here keeps the cursor lit.
void start_blink(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    if (e->blink_task) {
        lv_task_del(e->blink_task);
        e->blink_task = nullptr;
    }
    e->cursor_state = 1;
    if (e->cursor_blink_time)
        e->blink_task = lv_task_create(blink_cb, e->cursor_blink_time, LV_TASK_PRIO_LOW, ta);
}

} // namespace

// Here ext_size lets a widget built on this one reserve a larger record, which must begin with
// lv_textarea_ext_t. With copy given, settings, styles and text come from it; otherwise the
// defaults and the theme apply.
lv_obj_t *_lv_textarea_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size) {
    lv_obj_t *ta = _lv_page_create_as(par, copy, ext_size);
    if (!ta) return nullptr;
    // Must run before ta_signal and ta_design are installed below, or the saved callbacks would
    // point back at themselves.
    if (!ta_ancestor) {
        ta_ancestor = lv_obj_get_signal_cb(ta);
        ta_ancestor_design = lv_obj_get_design_cb(ta);
    }
    lv_textarea_ext_t *e = ext_of(ta);
    const lv_textarea_ext_t *ce = ext_of(copy);
    // The fields are filled before the callbacks are installed, because a signal may reach
    // ta_signal as soon as it is set.
    e->label = nullptr;
    e->placeholder_txt = e->pwd_tmp = e->accepted_chars = nullptr;
    lv_style_list_init(&e->style_cursor);
    lv_style_list_init(&e->style_placeholder);
    e->max_length = ce ? ce->max_length : 0;
    e->pwd_show_time = ce ? ce->pwd_show_time : 1500;
    e->cursor_blink_time = ce ? ce->cursor_blink_time : 400;
    e->cursor_pos = 0;
    e->cursor_valid_x = 0;
    // An end before the start marks an empty area until the first cursor_moved fills it.
    e->cursor_area = {0, 0, -1, -1};
    e->blink_task = nullptr;
    e->cursor_state = 1;
    e->cursor_hidden = ce ? ce->cursor_hidden : 0;
    e->cursor_click_pos = ce ? ce->cursor_click_pos : 1;
    e->pwd_mode = ce ? ce->pwd_mode : 0;
    e->one_line = ce ? ce->one_line : 0;
    e->text_sel_en = ce ? ce->text_sel_en : 0;
    e->text_sel_in_prog = 0;
    e->sel_anchor = 0;
    lv_obj_set_signal_cb(ta, ta_signal);
    lv_obj_set_design_cb(ta, ta_design);
    e->label = lv_label_create(ta, ce ? ce->label : nullptr);
    if (!e->label) {
        // Deletion runs the cleanup signal, which releases the page and the style lists; the
        // fields set above make that possible at this point.
        lv_obj_del(ta);
        return nullptr;
    }
    // Presses have to reach the page beneath, which passes them on to pointer_input.
    lv_obj_set_click(e->label, false);
    if (ce) {
        lv_style_list_copy(&e->style_cursor, &ce->style_cursor);
        lv_style_list_copy(&e->style_placeholder, &ce->style_placeholder);
        // The strings are duplicated because each area frees its own in cleanup.
        if (ce->placeholder_txt) e->placeholder_txt = _lv_strdup(ce->placeholder_txt);
        if (ce->pwd_tmp) e->pwd_tmp = _lv_strdup(ce->pwd_tmp);
        if (ce->accepted_chars) e->accepted_chars = _lv_strdup(ce->accepted_chars);
        e->cursor_pos = ce->cursor_pos;
    } else {
        lv_obj_set_size(ta, 2 * LV_DPI, LV_DPI);
        // The content is as wide as the page and as tall as its lines, so long text scrolls
        // vertically.
        lv_page_set_scrollable_fit2(ta, LV_FIT_PARENT, LV_FIT_TIGHT);
        lv_page_set_scrollbar_mode(ta, LV_SCROLLBAR_MODE_DRAG);
        lv_label_set_long_mode(e->label, LV_LABEL_LONG_BREAK);
        lv_label_set_text(e->label, "Text area");
        // A marker, not a real position: the lv_textarea_set_cursor_pos call below turns it into
        // the text length, 9 for "Text area".
        e->cursor_pos = kCursorLast;
        lv_theme_apply(ta, LV_THEME_TEXTAREA);
    }
    refresh_label_width(ta);
    lv_textarea_set_cursor_pos(ta, (int32_t)e->cursor_pos);
    start_blink(ta);
    return ta;
}

extern "C" lv_obj_t *lv_textarea_create(lv_obj_t *par, const lv_obj_t *copy) {
    return _lv_textarea_create_as(par, copy, sizeof(lv_textarea_ext_t));
}

extern "C" void lv_textarea_add_char(lv_obj_t *ta, uint32_t c) {
    LV_NULL_RETURN(ext_of(ta));
    LV_NULL_RETURN(ext_of(ta)->label);
    // The character's UTF-8 bytes packed little-endian (an ASCII letter is
    // itself); a value that is not such bytes is taken as a code point.
    std::string s;
    // Unpacks from the low byte up: 0xA9C3 gives C3 A9, which is "é". The code point 0xE9 gives
    // the lone byte E9, which fails the check and is encoded to the same two bytes. A value that
    // fits both readings is taken as packed bytes.
    for (uint32_t v = c; v; v >>= 8)
        s += (char)(v & 0xFF);
    if (!valid_utf8(s)) s = utf8(c);
    insert(ta, s.c_str());
}

extern "C" void lv_textarea_add_text(lv_obj_t *ta, const char *txt) {
    LV_NULL_RETURN(ext_of(ta));
    LV_NULL_RETURN(ext_of(ta)->label);
    LV_NULL_RETURN(txt);
    // The whole text goes through one INSERT event, not one per letter.
    insert(ta, txt);
}

extern "C" void lv_textarea_del_char(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(e->label);
    if (e->cursor_pos == 0) return;
    char key[2] = {(char)LV_KEY_BACKSPACE, 0};
    insert_replace = nullptr;
    if (lv_event_send(ta, LV_EVENT_INSERT, key) != LV_RES_OK) return;
    // Only an empty replacement cancels the deletion; a non-empty one is ignored here.
    bool dropped = insert_replace && insert_replace[0] == 0;
    insert_replace = nullptr;
    if (dropped) return;
    if (e->pwd_mode) {
        std::string real = e->pwd_tmp ? e->pwd_tmp : "";
        // The letter before the cursor may span several bytes: in "aéb" with the cursor at 2,
        // bytes 1 up to 3 are erased.
        size_t b = byte_of(real.c_str(), e->cursor_pos - 1), end = byte_of(real.c_str(), e->cursor_pos);
        real.erase(b, end - b);
        if (!replace_str(&e->pwd_tmp, real.c_str())) return;
        pwd_refresh_label(ta, 0);
    } else {
        lv_label_cut_text(e->label, e->cursor_pos - 1, 1);
    }
    e->cursor_pos--;
    lv_obj_invalidate(ta);
    cursor_moved(ta);
    lv_event_send(ta, LV_EVENT_VALUE_CHANGED, nullptr);
}

extern "C" void lv_textarea_del_char_forward(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    uint32_t pos = e->cursor_pos;
    if (pos >= text_len(e)) return;
    // Deleting forward is stepping over the letter and deleting backwards: from 2 the cursor goes
    // to 3 and the deletion brings it back to 2. If it still stands at 3 afterwards, nothing was
    // deleted and it is put back.
    e->cursor_pos = pos + 1;
    lv_textarea_del_char(ta);
    if (e->cursor_pos == pos + 1) lv_textarea_set_cursor_pos(ta, (int32_t)pos); // dropped
}

// Replaces the whole text without an INSERT event, puts the cursor at the end and sends
// VALUE_CHANGED even if the text is the same. Null counts as empty.
extern "C" void lv_textarea_set_text(lv_obj_t *ta, const char *txt) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(e->label);
    if (!txt) txt = "";
    // Filtered against an empty area: the accepted characters and the length.
    std::string keep;
    {
        // Counting starts at 0 because the old text is going away. The result is built before the
        // label changes, so txt may point into the area's present text.
        uint32_t n = 0;
        for (uint32_t i = 0; txt[i];) {
            uint32_t c = _lv_txt_encoded_next(txt, &i);
            if (!char_ok(e, c, n)) continue;
            keep += utf8(c);
            n++;
        }
    }
    if (e->pwd_mode) {
        if (!replace_str(&e->pwd_tmp, keep.c_str())) return;
        pwd_refresh_label(ta, 0);
    } else {
        lv_label_set_text(e->label, keep.c_str());
    }
    e->cursor_pos = text_len(e);
    lv_obj_invalidate(ta);
    cursor_moved(ta);
    lv_event_send(ta, LV_EVENT_VALUE_CHANGED, nullptr);
}

extern "C" void lv_textarea_set_placeholder_text(lv_obj_t *ta, const char *txt) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    // Null is stored as an empty string, which ta_design does not draw.
    replace_str(&e->placeholder_txt, txt ? txt : "");
    lv_obj_invalidate(ta);
}

// Negative positions count from the end; past the end is the end.
extern "C" void lv_textarea_set_cursor_pos(lv_obj_t *ta, int32_t pos) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(e->label);
    int32_t len = (int32_t)text_len(e);
    // With 5 letters, -1 becomes 4 (before the last letter, not the end), -9 becomes -4 and then
    // 0, and 9 becomes 5.
    if (pos < 0) pos = len + pos;
    if (pos < 0) pos = 0;
    if (pos > len || pos == (int32_t)kCursorLast) pos = len;
    e->cursor_pos = (uint32_t)pos;
    cursor_moved(ta);
}

extern "C" void lv_textarea_set_cursor_hidden(lv_obj_t *ta, bool hide) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    e->cursor_hidden = hide;
    // Repaints in both directions, to erase the cursor or to bring it back; the blink task keeps
    // running meanwhile.
    invalidate_cursor(ta);
}

extern "C" void lv_textarea_set_cursor_click_pos(lv_obj_t *ta, bool en) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    e->cursor_click_pos = en;
}

extern "C" void lv_textarea_set_pwd_mode(lv_obj_t *ta, bool en) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(e->label);
    // Needed for more than speed: enabling the mode twice would save the label's bullets as the
    // real text.
    if ((bool)e->pwd_mode == en) return;
    if (en) {
        // The real text is saved before the label is overwritten. As each letter becomes one
        // bullet, cursor_pos stays valid in both directions.
        if (!replace_str(&e->pwd_tmp, lv_label_get_text(e->label))) return;
        e->pwd_mode = 1;
        pwd_refresh_label(ta, 0);
    } else {
        lv_anim_del(ta, pwd_hide_cb);
        e->pwd_mode = 0;
        // The label receives the text before pwd_tmp is freed. If the order were turned round, the
        // text would be lost.
        lv_label_set_text(e->label, e->pwd_tmp ? e->pwd_tmp : "");
        lv_mem_free(e->pwd_tmp);
        e->pwd_tmp = nullptr;
    }
    cursor_moved(ta);
}

extern "C" void lv_textarea_set_one_line(lv_obj_t *ta, bool en) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(e->label);
    if ((bool)e->one_line == en) return;
    // Set before the layout changes, since refresh_label_width reads it. Line breaks already in
    // the text stay; char_ok tests only letters added later.
    e->one_line = en;
    if (en) {
        const lv_font_t *font = lv_obj_get_style_text_font(e->label, LV_LABEL_PART_MAIN);
        lv_obj_t *scrl = lv_page_get_scrollable(ta);
        // One line plus the vertical padding of page and scrollable: a line of 18 with 6 + 6 and 2
        // + 2 gives 34.
        lv_coord_t h = (lv_coord_t)(lv_font_get_line_height(font) + lv_obj_get_style_pad_top(ta, 0) +
                                    lv_obj_get_style_pad_bottom(ta, 0) + lv_obj_get_style_pad_top(scrl, 0) +
                                    lv_obj_get_style_pad_bottom(scrl, 0));
        // The label now grows to the right with its text, and cursor_into_view scrolls it
        // sideways.
        lv_label_set_long_mode(e->label, LV_LABEL_LONG_EXPAND);
        lv_page_set_scrollable_fit2(ta, LV_FIT_MAX, LV_FIT_PARENT);
        lv_obj_set_height(ta, h);
    } else {
        lv_label_set_long_mode(e->label, LV_LABEL_LONG_BREAK);
        lv_page_set_scrollable_fit2(ta, LV_FIT_PARENT, LV_FIT_TIGHT);
        // Returns to the default height, not to the one the area had before one-line mode.
        lv_obj_set_height(ta, LV_DPI);
        refresh_label_width(ta);
    }
    cursor_moved(ta);
}

extern "C" void lv_textarea_set_text_align(lv_obj_t *ta, lv_label_align_t align) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(e->label);
    lv_label_set_align(e->label, align);
    // Alignment shifts the letters, so the cursor's place has to be measured again although its
    // position is unchanged.
    cursor_moved(ta);
}

extern "C" void lv_textarea_set_accepted_chars(lv_obj_t *ta, const char *list) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    // Null removes the restriction, and so in effect does an empty list. Text already present is
    // not filtered again.
    if (!list) {
        lv_mem_free(e->accepted_chars);
        e->accepted_chars = nullptr;
        return;
    }
    replace_str(&e->accepted_chars, list);
}

extern "C" void lv_textarea_set_max_length(lv_obj_t *ta, uint32_t num) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    // Counted in letters, with 0 for no limit. Longer text already present is not cut; it just
    // takes no more letters.
    e->max_length = num;
}

// Only meaningful inside an INSERT event handler.
extern "C" void lv_textarea_set_insert_replace(lv_obj_t *ta, const char *txt) {
    LV_NULL_RETURN(ext_of(ta));
    // The pointer is kept as it is, so the text must stay alive until the handler has returned and
    // insert has copied it.
    insert_replace = txt;
}

extern "C" void lv_textarea_set_scrollbar_mode(lv_obj_t *ta, lv_scrollbar_mode_t mode) {
    lv_page_set_scrollbar_mode(ta, mode);
}
extern "C" void lv_textarea_set_scroll_propagation(lv_obj_t *ta, bool en) {
    lv_page_set_scroll_propagation(ta, en);
}
extern "C" void lv_textarea_set_edge_flash(lv_obj_t *ta, bool en) {
    lv_page_set_edge_flash(ta, en);
}

extern "C" void lv_textarea_set_text_sel(lv_obj_t *ta, bool en) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    e->text_sel_en = en;
    // Selecting drags the pointer over the text, so the text stays put.
    lv_obj_set_drag(lv_page_get_scrollable(ta), !en);
    // Switching selection off also removes a highlight that is still showing.
    if (!en) lv_textarea_clear_selection(ta);
}

extern "C" void lv_textarea_set_pwd_show_time(lv_obj_t *ta, uint16_t time) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    // Takes effect at the next insertion; a timer already running keeps its old time. With 0 the
    // letters turn to bullets at once.
    e->pwd_show_time = time;
}

extern "C" void lv_textarea_set_cursor_blink_time(lv_obj_t *ta, uint16_t time) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    e->cursor_blink_time = time;
    start_blink(ta);
    invalidate_cursor(ta);
}

extern "C" const char *lv_textarea_get_text(const lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, "");
    // In password mode this is the real text, not the bullets.
    return text_of(e);
}
extern "C" const char *lv_textarea_get_placeholder_text(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, "");
    return e->placeholder_txt ? e->placeholder_txt : "";
}
extern "C" lv_obj_t *lv_textarea_get_label(const lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, nullptr);
    // In password mode the label's own text is bullets, so the content should be read with
    // lv_textarea_get_text.
    return e->label;
}
extern "C" uint32_t lv_textarea_get_cursor_pos(const lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, 0);
    return e->cursor_pos;
}
extern "C" bool lv_textarea_get_cursor_hidden(const lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, false);
    return e->cursor_hidden;
}
extern "C" bool lv_textarea_get_cursor_click_pos(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, false);
    return e->cursor_click_pos;
}
extern "C" bool lv_textarea_get_pwd_mode(const lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, false);
    return e->pwd_mode;
}
extern "C" bool lv_textarea_get_one_line(const lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, false);
    return e->one_line;
}
extern "C" const char *lv_textarea_get_accepted_chars(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, nullptr);
    // Null when no list is set, unlike the placeholder getter, which gives an empty string.
    return e->accepted_chars;
}
extern "C" uint32_t lv_textarea_get_max_length(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, 0);
    return e->max_length;
}
extern "C" lv_scrollbar_mode_t lv_textarea_get_scrollbar_mode(const lv_obj_t *ta) {
    return lv_page_get_scrollbar_mode(ta);
}
extern "C" bool lv_textarea_get_scroll_propagation(lv_obj_t *ta) {
    return lv_page_get_scroll_propagation(ta);
}
extern "C" bool lv_textarea_get_edge_flash(lv_obj_t *ta) {
    return lv_page_get_edge_flash(ta);
}
extern "C" bool lv_textarea_text_is_selected(const lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, false);
    LV_NULL_RETURN(e->label, false);
    uint32_t s = lv_label_get_text_sel_start(e->label), t = lv_label_get_text_sel_end(e->label);
    // Both ends must be set and differ; equal ends enclose no letter.
    return s != LV_DRAW_LABEL_NO_TXT_SEL && t != LV_DRAW_LABEL_NO_TXT_SEL && s != t;
}
extern "C" bool lv_textarea_get_text_sel_en(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, false);
    return e->text_sel_en;
}
extern "C" uint16_t lv_textarea_get_pwd_show_time(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, 0);
    return e->pwd_show_time;
}
extern "C" uint16_t lv_textarea_get_cursor_blink_time(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e, 0);
    return e->cursor_blink_time;
}

extern "C" void lv_textarea_clear_selection(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(e->label);
    if (lv_label_get_text_sel_start(e->label) == LV_DRAW_LABEL_NO_TXT_SEL) return;
    lv_label_set_text_sel_start(e->label, LV_DRAW_LABEL_NO_TXT_SEL);
    lv_label_set_text_sel_end(e->label, LV_DRAW_LABEL_NO_TXT_SEL);
    lv_obj_invalidate(ta);
}

extern "C" void lv_textarea_cursor_right(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    // At the end of the text the position is limited to the length, so the cursor stays there.
    lv_textarea_set_cursor_pos(ta, (int32_t)e->cursor_pos + 1);
}
extern "C" void lv_textarea_cursor_left(lv_obj_t *ta) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    // The test is needed because a position of -1 counts from the end and would make the cursor
    // jump there from the start.
    if (e->cursor_pos > 0) lv_textarea_set_cursor_pos(ta, (int32_t)e->cursor_pos - 1);
}

namespace {
// The line above or below, at the column the cursor was last moved to.
void cursor_vertical(lv_obj_t *ta, int dir) {
    lv_textarea_ext_t *e = ext_of(ta);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(e->label);
    lv_point_t p = cursor_point(ta, nullptr);
    const lv_font_t *font = lv_obj_get_style_text_font(e->label, LV_LABEL_PART_MAIN);
    lv_coord_t lh = (lv_coord_t)(lv_font_get_line_height(font) +
                                 lv_obj_get_style_text_line_space(e->label, LV_LABEL_PART_MAIN));
    // Aims at the top of the neighbouring line: from y = 20 with a line step of 24, down looks at
    // 44 and up at -4.
    lv_point_t q = {e->cursor_valid_x, (lv_coord_t)(p.y + dir * lh)};
    // Beyond the first or last line the cursor stays where it is.
    if (q.y < 0 || q.y >= lv_obj_get_height(e->label)) return;
    uint32_t at = pos_at(ta, q);
    lv_coord_t keep = e->cursor_valid_x;
    lv_textarea_set_cursor_pos(ta, (int32_t)at);
    e->cursor_valid_x = keep;
}
} // namespace

extern "C" void lv_textarea_cursor_down(lv_obj_t *ta) {
    cursor_vertical(ta, 1);
}
extern "C" void lv_textarea_cursor_up(lv_obj_t *ta) {
    cursor_vertical(ta, -1);
}
