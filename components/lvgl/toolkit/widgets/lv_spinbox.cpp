// Spin boxes: a one-line text area showing a number with a fixed count of
// digits, an optional decimal point and, when the range goes below zero, a
// sign. The cursor stands on the digit the step changes: UP and DOWN step
// the value, LEFT and RIGHT move to the digit beside, a click picks one.
#include <string.h>

#include "lv_widgets.h"

namespace {

// Ten digits are enough for any int32_t magnitude, the largest being 2147483648. The text and
// digit buffers in refresh are sized from this.
constexpr uint8_t kMaxDigits = 10;

// The text area's own callbacks, saved by the first lv_spinbox_create and called from sb_signal
// and sb_design. They must be read before the spin box installs its own, or those would call
// themselves.
lv_signal_cb_t sb_ancestor;
lv_design_cb_t sb_ancestor_design;

lv_spinbox_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_spinbox_ext_t *>(o->ext_attr) : nullptr;
}

// The result is 64 bits wide because ten digits give 10000000000, which does not fit in int32_t.
int64_t pow10(uint8_t n) {
    int64_t v = 1;
    while (n--)
        v *= 10;
    return v;
}

// Where digit k (0: the leftmost) stands in the text.
uint32_t char_of_digit(const lv_spinbox_ext_t *e, uint8_t k) {
    // The sign takes one column only when the range goes below zero, then come the padding spaces.
    // With a sign, no padding and the point after 3 digits, digit 3 stands at 1 + 0 + 3 + 1 = 5,
    // as in "+123.45".
    uint32_t i = (e->range_min < 0 ? 1u : 0u) + e->digit_padding_left + k;
    if (e->dec_point_pos && k >= e->dec_point_pos) i++;
    return i;
}

// The digit the step stands on: its power of ten counted from the right.
uint8_t step_digit(const lv_spinbox_ext_t *e) {
    // Counts the powers of ten in the step, so one that is not a power of ten stands on its
    // highest digit. With 5 digits a step of 100 gives s = 2 and digit 2, the middle one; a step
    // of 25 gives digit 3.
    uint8_t s = 0;
    for (int64_t v = e->step; v >= 10; v /= 10)
        s++;
    // A step with more digits than are shown falls back to the leftmost digit.
    return s < e->digit_count ? (uint8_t)(e->digit_count - 1 - s) : 0;
}

// Rebuilds the whole text from the fields and puts the cursor back on the step's digit. Setters
// call it after changing a field that affects either; it sends no event. The caller must have
// checked that the record exists.
void refresh(lv_obj_t *sb) {
    lv_spinbox_ext_t *e = ext_of(sb);
    if (!e->ta.label) return;
    // The longest text is a sign, 255 padding spaces, ten digits and a point, 267 characters plus
    // the closing zero, so the buffer holds it.
    char buf[kMaxDigits + 8 + 255];
    size_t n = 0;
    if (e->range_min < 0) buf[n++] = e->value >= 0 ? '+' : '-';
    for (uint8_t i = 0; i < e->digit_padding_left; i++)
        buf[n++] = ' ';
    // Widened before negating, since the negative of INT32_MIN does not fit in int32_t.
    int64_t v = e->value < 0 ? -(int64_t)e->value : e->value;
    char digits[kMaxDigits];
    // Filled from the right, which leaves leading zeros: 42 with 5 digits becomes "00042", and
    // with the point after 3 digits "000.42".
    for (int i = e->digit_count - 1; i >= 0; i--) {
        digits[i] = (char)('0' + v % 10);
        v /= 10;
    }
    for (uint8_t k = 0; k < e->digit_count; k++) {
        if (e->dec_point_pos && k == e->dec_point_pos) buf[n++] = '.';
        buf[n++] = digits[k];
    }
    buf[n] = 0;
    lv_label_set_text(e->ta.label, buf);
    // Set after the text, because the position counts characters of the new text, including sign,
    // padding and point.
    lv_textarea_set_cursor_pos(sb, (int32_t)char_of_digit(e, step_digit(e)));
    lv_obj_invalidate(sb);
}

// Used by increment and decrement only. The event goes out on each such call, also when a limit
// leaves the value as it was; the other setters just refresh.
void changed(lv_obj_t *sb) {
    refresh(sb);
    lv_event_send(sb, LV_EVENT_VALUE_CHANGED, nullptr);
}

// A click on a digit moves the step there.
void pointer_input(lv_obj_t *sb, const _lv_scrl_input_t *in) {
    lv_spinbox_ext_t *e = ext_of(sb);
    if (!in->indev || in->indev->driver.type != LV_INDEV_TYPE_POINTER || !e->ta.label) return;
    // Acts on release, and not at the end of a drag, so scrolling does not move the step.
    if (in->sign != LV_SIGNAL_RELEASED || lv_indev_is_dragging(in->indev)) return;
    lv_point_t p;
    lv_indev_get_point(in->indev, &p);
    // The letter lookup wants a point relative to the label. One line of text makes y = 0 enough.
    lv_point_t rel = {(lv_coord_t)(p.x - e->ta.label->coords.x1), 0};
    if (rel.x < 0) return;
    uint32_t at = lv_label_get_letter_on(e->ta.label, &rel);
    for (uint8_t k = 0; k < e->digit_count; k++)
        if (char_of_digit(e, k) == at) {
            // A hit on the sign, the padding or the point matches no digit and leaves the step
            // alone.
            int64_t step = pow10((uint8_t)(e->digit_count - 1 - k));
            // The larger magnitude of the two range ends. For 0 to 500 with 5 digits, a click on
            // the hundreds is taken and one on the thousands is ignored.
            int64_t limit = LV_MATH_MAX((int64_t)e->range_max, -(int64_t)e->range_min);
            // The lower bound of 1 keeps the units digit selectable even when the range is 0 to 0.
            if (step <= LV_MATH_MAX(limit, (int64_t)1)) e->step = (int32_t)step;
            break;
        }
    refresh(sb);
}

// The character under the cursor again, in the cursor's text colour.
lv_design_res_t sb_design(lv_obj_t *sb, const lv_area_t *clip, lv_design_mode_t mode) {
    lv_design_res_t r = sb_ancestor_design(sb, clip, mode);
    lv_spinbox_ext_t *e = ext_of(sb);
    // Drawn in the post phase after the text area's own drawing, so the character lands on top of
    // the cursor.
    if (mode != LV_DESIGN_DRAW_POST || e->ta.cursor_hidden || !e->ta.cursor_state || !e->ta.label) return r;
    const char *txt = lv_label_get_text(e->ta.label);
    uint32_t pos = e->ta.cursor_pos;
    // The text is plain ASCII from refresh, so the cursor's letter position is also a byte index.
    if (!txt || pos >= strlen(txt)) return r;
    char ch[2] = {txt[pos], 0};
    lv_draw_label_dsc_t d;
    lv_draw_label_dsc_init(&d);
    lv_obj_init_draw_label_dsc(sb, LV_SPINBOX_PART_CURSOR, &d);
    d.font = lv_obj_get_style_text_font(e->ta.label, LV_LABEL_PART_MAIN);
    lv_area_t a = e->ta.cursor_area, c;
    a.x2 = (lv_coord_t)(a.x1 + lv_font_get_glyph_width(d.font, (uint32_t)(uint8_t)ch[0], 0) + 1);
    // Clipped to the cursor and to the widget, so the recoloured character does not spill over its
    // neighbours.
    if (_lv_area_intersect(&c, clip, &e->ta.cursor_area) && _lv_area_intersect(&c, &c, &sb->coords))
        lv_draw_label(&a, &c, &d, ch, nullptr);
    return r;
}

lv_res_t sb_signal(lv_obj_t *sb, lv_signal_t sign, void *param) {
    lv_spinbox_ext_t *e = ext_of(sb);
    // Pointer input and keys are handled here and not passed to the text area, which would
    // otherwise treat them as text editing.
    if (sign == _LV_SIGNAL_SCRL_INPUT) {
        pointer_input(sb, static_cast<const _lv_scrl_input_t *>(param));
        return LV_RES_OK;
    }
    if (sign == LV_SIGNAL_CONTROL) {
        // The value is edited by steps only.
        uint32_t c = *static_cast<const uint32_t *>(param);
        if (c == LV_KEY_RIGHT)
            lv_spinbox_step_next(sb);
        else if (c == LV_KEY_LEFT)
            lv_spinbox_step_prev(sb);
        else if (c == LV_KEY_UP)
            lv_spinbox_increment(sb);
        else if (c == LV_KEY_DOWN)
            lv_spinbox_decrement(sb);
        return LV_RES_OK;
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(sb_ancestor, sb, sign, param);
    // A result other than LV_RES_OK means the object may be gone, so nothing more is done with it.
    // For the two queries the ancestor's answer stands.
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE || sign == LV_SIGNAL_GET_STATE_DSC) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_spinbox");
    (void)e;
    return LV_RES_OK;
}

// Shared by all spin boxes. LVGL styles are referenced by the objects that use them, so they must
// live as long as the program.
struct Styles {
    lv_style_t cursor;
};
Styles st;
_lv_theme_stamp stamp;

void make(int kind) {
    // Fills the style only when the renewal reports that it is needed for this kind; otherwise the
    // present content stays.
    if (!_lv_theme_styles_renew(&stamp, kind, {&st.cursor})) return;
    _lv_widget_palette p = _lv_widget_palette_get(kind);
    lv_style_set_bg_opa(&st.cursor, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.cursor, LV_STATE_DEFAULT, p.primary);
    lv_style_set_text_color(&st.cursor, LV_STATE_DEFAULT, p.mono ? p.bg : LV_COLOR_WHITE);
    lv_style_set_border_width(&st.cursor, LV_STATE_DEFAULT, 0);
}

} // namespace

void _lv_spinbox_theme(lv_obj_t *sb, int kind) {
    // The style is filled before it is added, and added after the text area's theme. With kind 0
    // only the text area's theme is applied.
    if (kind) make(kind);
    lv_theme_apply(sb, LV_THEME_TEXTAREA);
    if (kind) lv_obj_add_style(sb, LV_SPINBOX_PART_CURSOR, &st.cursor);
}

extern "C" lv_obj_t *lv_spinbox_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *sb = _lv_textarea_create_as(par, copy, sizeof(lv_spinbox_ext_t));
    if (!sb) return nullptr;
    if (!sb_ancestor) {
        sb_ancestor = lv_obj_get_signal_cb(sb);
        sb_ancestor_design = lv_obj_get_design_cb(sb);
    }
    lv_spinbox_ext_t *e = ext_of(sb);
    const lv_spinbox_ext_t *ce = ext_of(copy);
    // A copy takes over value, range, step and format; a new box starts at 0 with 5 digits, a
    // range of -99999 to 99999 and the step on the units.
    e->value = ce ? ce->value : 0;
    e->range_max = ce ? ce->range_max : 99999;
    e->range_min = ce ? ce->range_min : -99999;
    e->step = ce ? ce->step : 1;
    e->rollover = ce ? ce->rollover : 0;
    e->digit_count = ce ? ce->digit_count : 5;
    e->dec_point_pos = ce ? ce->dec_point_pos : 0;
    e->digit_padding_left = ce ? ce->digit_padding_left : 0;
    lv_obj_set_signal_cb(sb, sb_signal);
    lv_obj_set_design_cb(sb, sb_design);
    if (!ce) {
        lv_textarea_set_one_line(sb, true);
        // The text area's own click positioning is off, as pointer_input decides where the cursor
        // goes.
        lv_textarea_set_cursor_click_pos(sb, false);
        lv_obj_set_width(sb, LV_DPI);
        lv_theme_apply(sb, LV_THEME_SPINBOX);
    }
    refresh(sb);
    return sb;
}

// Declares e for the function and returns early when the object has no record. It relies on the
// parameter being named spinbox.
#define SB_EXT(ret)                                                                                          \
    lv_spinbox_ext_t *e = ext_of(spinbox);                                                                   \
    LV_NULL_RETURN(e, ret)

extern "C" void lv_spinbox_set_rollover(lv_obj_t *spinbox, bool b) {
    SB_EXT();
    e->rollover = b;
}

extern "C" void lv_spinbox_set_value(lv_obj_t *spinbox, int32_t i) {
    SB_EXT();
    e->value = LV_MATH_MIN(LV_MATH_MAX(i, e->range_min), e->range_max);
    refresh(spinbox);
}

// Up to ten digits; a decimal point after `separator_position` of them (none
// for 0 or a position past the last digit). The range shrinks to what the
// digits can show.
extern "C" void lv_spinbox_set_digit_format(lv_obj_t *spinbox, uint8_t digit_count,
                                            uint8_t separator_position) {
    SB_EXT();
    if (digit_count == 0) digit_count = 1;
    if (digit_count > kMaxDigits) digit_count = kMaxDigits;
    if (separator_position >= digit_count) separator_position = 0;
    e->digit_count = digit_count;
    e->dec_point_pos = separator_position;
    // The largest number the digits can show: 3 digits give 999. With ten digits it exceeds
    // int32_t, so neither comparison below changes the range and the casts stay in bounds.
    int64_t max = pow10(digit_count) - 1;
    if (e->range_max > max) e->range_max = (int32_t)max;
    if (e->range_min < -max) e->range_min = (int32_t)-max;
    e->value = LV_MATH_MIN(LV_MATH_MAX(e->value, e->range_min), e->range_max);
    // A step too large for the digits moves to the leftmost one: 1000 with 3 digits becomes 100.
    if (e->step > max) e->step = (int32_t)pow10((uint8_t)(digit_count - 1));
    refresh(spinbox);
}

extern "C" void lv_spinbox_set_step(lv_obj_t *spinbox, uint32_t step) {
    SB_EXT();
    if (step == 0) return;
    // Capped before the cast, so the stored step stays positive.
    e->step = (int32_t)LV_MATH_MIN(step, (uint32_t)INT32_MAX);
    refresh(spinbox);
}

extern "C" void lv_spinbox_set_range(lv_obj_t *spinbox, int32_t range_min, int32_t range_max) {
    SB_EXT();
    // A reversed range is ignored and the old one kept. Otherwise the value is pulled into the new
    // range; the sign column comes or goes with range_min.
    if (range_min > range_max) return;
    e->range_min = range_min;
    e->range_max = range_max;
    e->value = LV_MATH_MIN(LV_MATH_MAX(e->value, range_min), range_max);
    refresh(spinbox);
}

extern "C" void lv_spinbox_set_padding_left(lv_obj_t *spinbox, uint8_t padding) {
    SB_EXT();
    e->digit_padding_left = padding;
    refresh(spinbox);
}

extern "C" bool lv_spinbox_get_rollover(lv_obj_t *spinbox) {
    SB_EXT(false);
    return e->rollover;
}

extern "C" int32_t lv_spinbox_get_value(lv_obj_t *spinbox) {
    SB_EXT(0);
    return e->value;
}

extern "C" int32_t lv_spinbox_get_step(lv_obj_t *spinbox) {
    SB_EXT(0);
    return e->step;
}

// A finer step: the digit to the right.
extern "C" void lv_spinbox_step_next(lv_obj_t *spinbox) {
    SB_EXT();
    // The units are the end: 1 / 10 is 0, so a step of 1 stays.
    if (e->step / 10 > 0) e->step /= 10;
    refresh(spinbox);
}

// A coarser step: the digit to the left, as far as the range and the digits go.
extern "C" void lv_spinbox_step_prev(lv_obj_t *spinbox) {
    SB_EXT();
    int64_t next = (int64_t)e->step * 10;
    int64_t limit = LV_MATH_MAX((int64_t)e->range_max, -(int64_t)e->range_min);
    // Both limits must hold. With 5 digits and a range up to 99999, 1000 goes to 10000, but 100000
    // is refused.
    if (next <= limit && next <= pow10((uint8_t)(e->digit_count - 1))) e->step = (int32_t)next;
    refresh(spinbox);
}

extern "C" void lv_spinbox_increment(lv_obj_t *spinbox) {
    SB_EXT();
    // Added in 64 bits, so a value near INT32_MAX cannot overflow. A step that would pass the
    // maximum stops there first; only the next one wraps. With 0 to 100, step 30 and rollover, 90
    // goes to 100, then to 0.
    if ((int64_t)e->value + e->step <= e->range_max)
        e->value += e->step;
    else if (e->rollover && e->value == e->range_max)
        e->value = e->range_min;
    else
        e->value = e->range_max;
    changed(spinbox);
}

extern "C" void lv_spinbox_decrement(lv_obj_t *spinbox) {
    SB_EXT();
    // The mirror of lv_spinbox_increment: stop at the minimum first, then wrap to the maximum if
    // rollover is on.
    if ((int64_t)e->value - e->step >= e->range_min)
        e->value -= e->step;
    else if (e->rollover && e->value == e->range_min)
        e->value = e->range_max;
    else
        e->value = e->range_min;
    changed(spinbox);
}
#undef SB_EXT
