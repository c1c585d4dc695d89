// Check boxes (a checkable button with a bullet and a label that share its
// state), arcs (a background arc, an indicator for a value, a knob when
// adjustable) and the QR code (an image the encoder draws into).
#include <string.h>

#include "lv_widgets.h"

#if VX_LV_QRCODE
#include <qrcodegen.h>
#endif

// Takes the size of the caller's extension, so the button's own fields (reached as e->btn) and the
// checkbox's bullet and label pointers live in one block.
lv_obj_t *_lv_btn_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);
// The same arrangement for widgets built on an image; the QR code uses it to keep its descriptor
// and buffer pointer with the image's data.
lv_obj_t *_lv_img_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);

namespace {

// The signal handler a button had before cb_signal replaced it. It is filled when the first
// checkbox is created and then shared by all checkboxes.
lv_signal_cb_t cb_ancestor;

// Gives null both for a null object and for one without an extension, so a single check covers
// both cases.
lv_checkbox_ext_t *cb_ext(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_checkbox_ext_t *>(o->ext_attr) : nullptr;
}

// The bullet is a separate object with a state of its own. Its look follows the checkbox only
// because this copies the state across after each change; code that changes the checkbox's state
// by another path must call it too.
void sync_bullet(lv_obj_t *cb) {
    lv_checkbox_ext_t *e = cb_ext(cb);
    if (e && e->bullet) lv_obj_set_state(e->bullet, lv_obj_get_state(cb, LV_CHECKBOX_PART_BG));
}

// Style and state queries are answered before the ancestor runs, because the bullet part belongs
// to this widget. Other signals go to the ancestor first, so that the button has already updated
// its state when sync_bullet copies it.
lv_res_t cb_signal(lv_obj_t *cb, lv_signal_t sign, void *param) {
    lv_checkbox_ext_t *e = cb_ext(cb);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_CHECKBOX_PART_BULLET) {
            // The bullet part has no style list in the checkbox itself. Handing out the child's
            // list makes styles set on this part of the checkbox land on the bullet object.
            info->result = e->bullet ? &e->bullet->style_list : nullptr;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(cb_ancestor, cb, sign, param);
    }
    if (sign == LV_SIGNAL_GET_STATE_DSC) {
        auto *info = static_cast<lv_get_state_info_t *>(param);
        // Part 0 is the bullet object's own main part. Without a bullet the result stays as the
        // caller set it.
        if (info->part == LV_CHECKBOX_PART_BULLET && e->bullet) info->result = lv_obj_get_state(e->bullet, 0);
        return LV_RES_OK;
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(cb_ancestor, cb, sign, param);
    // In LVGL a result other than LV_RES_OK can mean the object was deleted while handling the
    // signal, so neither cb nor e may be touched after it.
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_checkbox");
    case LV_SIGNAL_STYLE_CHG: {
        // Style changes can arrive before both children are recorded, and then there is nothing to
        // size yet.
        if (!e->bullet || !e->label) break;
        // The bullet is as high as the text.
        const lv_font_t *f = lv_obj_get_style_text_font(cb, LV_CHECKBOX_PART_BG);
        // Without a font the bullet falls back to 14 pixels. Width and height use the same number,
        // so it stays square.
        lv_coord_t h = f ? f->line_height : 14;
        lv_obj_set_size(e->bullet, h, h);
        sync_bullet(cb);
        break;
    }
    // These are the signals after which the button's state may differ: pressing, toggling on
    // release, focus and key input. A new signal that alters the state has to join this list.
    case LV_SIGNAL_PRESSED:
    case LV_SIGNAL_RELEASED:
    case LV_SIGNAL_PRESS_LOST:
    case LV_SIGNAL_FOCUS:
    case LV_SIGNAL_DEFOCUS:
    case LV_SIGNAL_CONTROL:
        sync_bullet(cb);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_checkbox_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *cb = _lv_btn_create_as(par, copy, sizeof(lv_checkbox_ext_t));
    if (!cb) return nullptr;
    // Must run before cb_signal is installed below. Read afterwards, it would give cb_signal
    // itself, which would then call itself without end.
    if (!cb_ancestor) cb_ancestor = lv_obj_get_signal_cb(cb);
    lv_checkbox_ext_t *e = cb_ext(cb);
    e->bullet = nullptr;
    e->label = nullptr;
    lv_obj_t *bullet = lv_obj_create(cb, nullptr);
    // When copying, the source's label serves as the template so that its text comes along. A
    // source without an extension gives a plain new label.
    lv_obj_t *label = lv_label_create(cb, copy ? cb_ext(copy) ? cb_ext(copy)->label : nullptr : nullptr);
    // Either child may fail for lack of memory. Deleting the checkbox also deletes whichever child
    // was made, since both have it as parent.
    if (!bullet || !label) {
        lv_obj_del(cb);
        return nullptr;
    }
    // A clickable bullet would catch presses on itself; without the flag they go to the checkbox,
    // which does the toggling.
    lv_obj_set_click(bullet, false);
    e->bullet = bullet;
    e->label = label;
    // Installed once both children are recorded, and before the theme is applied, because the
    // theme reaches the bullet part through this handler's style query.
    lv_obj_set_signal_cb(cb, cb_signal);
    if (!copy) {
        e->btn.checkable = 1;
        lv_label_set_text(label, "Check box");
        lv_cont_set_layout(cb, LV_LAYOUT_ROW_MID);
        lv_cont_set_fit(cb, LV_FIT_TIGHT);
        lv_theme_apply(cb, LV_THEME_CHECKBOX);
        // The box itself is transparent; its bullet and text show.
        lv_obj_clean_style_list(cb, LV_CHECKBOX_PART_BG);
        // Has to follow the cleaning above, which would drop this local style again. It is the gap
        // between bullet and text.
        lv_obj_set_style_local_pad_inner(cb, LV_CHECKBOX_PART_BG, LV_STATE_DEFAULT, 6);
    }
    // Sent by hand to give the bullet its first size and state; it has an effect only now that
    // both pointers and the handler are set.
    lv_signal_send(cb, LV_SIGNAL_STYLE_CHG, nullptr);
    // The row is laid out last, when the bullet's size and the label's text are known.
    _lv_cont_refresh(cb);
    return cb;
}

extern "C" void lv_checkbox_set_text(lv_obj_t *cb, const char *txt) {
    lv_checkbox_ext_t *e = cb_ext(cb);
    LV_NULL_RETURN(e);
    lv_label_set_text(e->label, txt);
    // A new text changes the label's width, so the tight-fitting container has to be laid out
    // again.
    _lv_cont_refresh(cb);
}
extern "C" void lv_checkbox_set_text_static(lv_obj_t *cb, const char *txt) {
    lv_checkbox_ext_t *e = cb_ext(cb);
    LV_NULL_RETURN(e);
    // The static variant keeps the caller's pointer instead of copying the text, so the string
    // must outlive the label's use of it.
    lv_label_set_text_static(e->label, txt);
    _lv_cont_refresh(cb);
}
// Changes only the checked bit, so a disabled or focused checkbox stays so. No event is sent from
// here.
extern "C" void lv_checkbox_set_checked(lv_obj_t *cb, bool checked) {
    LV_NULL_RETURN(cb);
    if (checked)
        lv_obj_add_state(cb, LV_STATE_CHECKED);
    else
        lv_obj_clear_state(cb, LV_STATE_CHECKED);
    sync_bullet(cb);
}
extern "C" void lv_checkbox_set_disabled(lv_obj_t *cb) {
    LV_NULL_RETURN(cb);
    lv_obj_add_state(cb, LV_STATE_DISABLED);
    sync_bullet(cb);
}
extern "C" void lv_checkbox_set_state(lv_obj_t *cb, lv_btn_state_t state) {
    lv_btn_set_state(cb, state);
    // Setting the button's state does not touch the bullet, hence the extra copy. A null cb is
    // harmless to this call, as cb_ext returns null for it.
    sync_bullet(cb);
}
extern "C" const char *lv_checkbox_get_text(const lv_obj_t *cb) {
    lv_checkbox_ext_t *e = cb_ext(cb);
    LV_NULL_RETURN(e, "");
    return lv_label_get_text(e->label);
}
extern "C" bool lv_checkbox_is_checked(const lv_obj_t *cb) {
    LV_NULL_RETURN(cb, false);
    // The state is a set of bits, so it is masked rather than compared: a checkbox that is checked
    // and pressed at once still counts as checked.
    return (lv_obj_get_state(cb, LV_CHECKBOX_PART_BG) & LV_STATE_CHECKED) != 0;
}
extern "C" bool lv_checkbox_is_inactive(const lv_obj_t *cb) {
    LV_NULL_RETURN(cb, false);
    return (lv_obj_get_state(cb, LV_CHECKBOX_PART_BG) & LV_STATE_DISABLED) != 0;
}
extern "C" lv_btn_state_t lv_checkbox_get_state(const lv_obj_t *cb) {
    return lv_btn_get_state(cb);
}

// ---- arcs ----

namespace {

// Handlers of the plain object under an arc, saved together when the first arc is created and
// shared by all arcs.
lv_signal_cb_t arc_ancestor;
lv_design_cb_t arc_ancestor_design;

lv_arc_ext_t *arc_ext(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_arc_ext_t *>(o->ext_attr) : nullptr;
}

// 360 stays 360, so 0..360 is the whole circle rather than nothing.
uint16_t norm(int32_t a) {
    // Other angles wrap into 0..359: 450 gives 90, -90 gives 270 and 720 gives 0. Only exactly 360
    // is kept.
    if (a == 360) return 360;
    a %= 360;
    return (uint16_t)(a < 0 ? a + 360 : a);
}

// The arc's centre and outer radius inside the background padding.
void geometry(const lv_obj_t *arc, lv_coord_t *cx, lv_coord_t *cy, lv_coord_t *r) {
    // Used for both drawing and dragging, so that a touch is measured from the same centre the arc
    // is drawn around. An arc of 130 by 130 without padding has radius 65.
    lv_coord_t l = lv_obj_get_style_pad_left(arc, LV_ARC_PART_BG),
               rt = lv_obj_get_style_pad_right(arc, LV_ARC_PART_BG);
    lv_coord_t t = lv_obj_get_style_pad_top(arc, LV_ARC_PART_BG),
               b = lv_obj_get_style_pad_bottom(arc, LV_ARC_PART_BG);
    lv_coord_t w = (lv_coord_t)(lv_obj_get_width(arc) - l - rt),
               h = (lv_coord_t)(lv_obj_get_height(arc) - t - b);
    *r = (lv_coord_t)(LV_MATH_MIN(w, h) / 2);
    *cx = (lv_coord_t)(arc->coords.x1 + l + w / 2);
    *cy = (lv_coord_t)(arc->coords.y1 + t + h / 2);
}

// Angles are stored without rotation, which is added only here. With a rotation of 90, a stored
// 135..45 is drawn as 225..135.
void draw_part(lv_obj_t *arc, uint8_t part, lv_coord_t cx, lv_coord_t cy, lv_coord_t r, uint16_t s,
               uint16_t e, const lv_area_t *clip) {
    lv_draw_line_dsc_t d;
    lv_draw_line_dsc_init(&d);
    lv_obj_init_draw_line_dsc(arc, part, &d);
    // Padding larger than the widget can make the radius zero or negative, which must not reach
    // the cast to unsigned below.
    if (r <= 0 || d.width <= 0) return;
    uint16_t rot = arc_ext(arc)->rotation_angle;
    lv_draw_arc(cx, cy, (uint16_t)r, norm(s + rot), norm(e + rot), clip, &d);
}

lv_design_res_t arc_design(lv_obj_t *arc, const lv_area_t *clip, lv_design_mode_t mode) {
    // An arc leaves parts of its area unpainted, so whatever lies behind it must be drawn as well.
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    if (mode != LV_DESIGN_DRAW_MAIN) return arc_ancestor_design(arc, clip, mode);
    lv_arc_ext_t *e = arc_ext(arc);
    lv_draw_rect_dsc_t bg;
    lv_draw_rect_dsc_init(&bg);
    lv_obj_init_draw_rect_dsc(arc, LV_ARC_PART_BG, &bg);
    lv_draw_rect(&arc->coords, clip, &bg);
    lv_coord_t cx, cy, r;
    geometry(arc, &cx, &cy, &r);
    // Equal angles mean an empty arc and are skipped. The background, indicator and knob are
    // painted in this order, each over the one before.
    if (e->bg_angle_start != e->bg_angle_end)
        draw_part(arc, LV_ARC_PART_BG, cx, cy, r, e->bg_angle_start, e->bg_angle_end, clip);
    // The indicator's left padding serves as its inset from the outer radius on all sides.
    lv_coord_t ri = (lv_coord_t)(r - lv_obj_get_style_pad_left(arc, LV_ARC_PART_INDIC));
    if (e->arc_angle_start != e->arc_angle_end)
        draw_part(arc, LV_ARC_PART_INDIC, cx, cy, ri, e->arc_angle_start, e->arc_angle_end, clip);
    if (e->adjustable) {
        lv_coord_t lw = lv_obj_get_style_line_width(arc, LV_ARC_PART_INDIC);
        // Angles start at the right and run clockwise, as screen y grows downwards: 270 degrees
        // gives cosine 0 and sine -1, so the knob sits at the top.
        float a = (float)(norm(e->arc_angle_end + e->rotation_angle)) * (float)M_PI / 180.f;
        // The middle of the indicator's stroke. With radius 65 and line width 20 the knob's centre
        // is 55 pixels from the arc's centre.
        lv_coord_t mid = (lv_coord_t)(ri - lw / 2);
        lv_coord_t kx = (lv_coord_t)(cx + lroundf(mid * cosf(a))),
                   ky = (lv_coord_t)(cy + lroundf(mid * sinf(a)));
        // A square as wide as the indicator's line, which the knob's four paddings then enlarge.
        lv_area_t k = {(lv_coord_t)(kx - lw / 2), (lv_coord_t)(ky - lw / 2), (lv_coord_t)(kx + lw / 2),
                       (lv_coord_t)(ky + lw / 2)};
        k.x1 = (lv_coord_t)(k.x1 - lv_obj_get_style_pad_left(arc, LV_ARC_PART_KNOB));
        k.x2 = (lv_coord_t)(k.x2 + lv_obj_get_style_pad_right(arc, LV_ARC_PART_KNOB));
        k.y1 = (lv_coord_t)(k.y1 - lv_obj_get_style_pad_top(arc, LV_ARC_PART_KNOB));
        k.y2 = (lv_coord_t)(k.y2 + lv_obj_get_style_pad_bottom(arc, LV_ARC_PART_KNOB));
        lv_draw_rect_dsc_t kd;
        lv_draw_rect_dsc_init(&kd);
        lv_obj_init_draw_rect_dsc(arc, LV_ARC_PART_KNOB, &kd);
        lv_draw_rect(&k, clip, &kd);
    }
    return LV_DESIGN_RES_OK;
}

// Angles of the indicator for the value, by the arc's type.
void value_to_angles(lv_obj_t *arc) {
    lv_arc_ext_t *e = arc_ext(arc);
    int32_t range = e->max_value - e->min_value;
    // With min equal to max there is no scale; returning here avoids the division by zero below
    // and leaves the angles as they were.
    if (range <= 0) return;
    // Adding 360 handles a background that passes through zero: 45 - 135 + 360 is 270. A full
    // circle comes out as 0 and is turned back into 360 on the next line.
    int32_t bg_span = (e->bg_angle_end - e->bg_angle_start + 360) % 360;
    if (bg_span == 0) bg_span = 360;
    int32_t pos = (e->cur_value - e->min_value) * bg_span / range;
    switch (e->type) {
    // The indicator grows from the middle of the background to either side. With a span of 270
    // from 135 the middle is 270: value 25 of 100 gives 202..270, value 75 gives 270..337. The
    // comparison uses angles not yet wrapped, since wrapped ones would lose their order past 360.
    case LV_ARC_TYPE_SYMMETRIC: {
        int32_t mid = e->bg_angle_start + bg_span / 2;
        int32_t vpos = e->bg_angle_start + pos;
        if (vpos < mid) {
            e->arc_angle_start = norm(vpos);
            e->arc_angle_end = norm(mid);
        } else {
            e->arc_angle_start = norm(mid);
            e->arc_angle_end = norm(vpos);
        }
        break;
    }
    // Grows backwards from the background's end: with the end at 45 and pos 135, the start is -90,
    // which wraps to 270.
    case LV_ARC_TYPE_REVERSE:
        e->arc_angle_start = norm(e->bg_angle_end - pos);
        e->arc_angle_end = e->bg_angle_end;
        break;
    default:
        e->arc_angle_start = e->bg_angle_start;
        e->arc_angle_end = norm(e->bg_angle_start + pos);
        break;
    }
    lv_obj_invalidate(arc);
}

lv_res_t arc_signal(lv_obj_t *arc, lv_signal_t sign, void *param) {
    lv_arc_ext_t *e = arc_ext(arc);
    // The indicator and knob styles live in the extension, the background's in the object itself.
    // Parts unknown here are left to the ancestor.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_ARC_PART_BG)
            info->result = &arc->style_list;
        else if (info->part == LV_ARC_PART_INDIC)
            info->result = &e->style_arc;
        else if (info->part == LV_ARC_PART_KNOB)
            info->result = &e->style_knob;
        else
            return LV_ANCESTOR_SIGNAL(arc_ancestor, arc, sign, param);
        return LV_RES_OK;
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(arc_ancestor, arc, sign, param);
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_arc");
    case LV_SIGNAL_CLEANUP:
        // These two lists belong to the arc's extension, so the arc has to release them itself.
        _lv_style_list_reset(&e->style_arc);
        _lv_style_list_reset(&e->style_knob);
        break;
    case LV_SIGNAL_PRESSED:
        // Latched at the press, so PRESSING signals move the value only when the arc was
        // adjustable at that moment.
        e->dragging = e->adjustable;
        break;
    case LV_SIGNAL_PRESSING: {
        if (!e->dragging) break;
        lv_point_t p;
        lv_indev_get_point(static_cast<lv_indev_t *>(param), &p);
        lv_coord_t cx, cy, rr;
        geometry(arc, &cx, &cy, &rr);
        int32_t a = _lv_atan2(p.x - cx, p.y - cy);
        // The touch angle relative to the background's start. Rotation and start are each at most
        // 360, so adding 720 keeps the sum from going negative before the remainder is taken.
        int32_t rel = (a - e->rotation_angle - e->bg_angle_start + 720) % 360;
        int32_t span = (e->bg_angle_end - e->bg_angle_start + 360) % 360;
        if (span == 0) span = 360;
        // With a span of 270 the gap is 90 degrees wide: rel 300 is 30 past the end and becomes
        // 270, while rel 330 is 60 past it and becomes 0.
        if (rel > span) rel = rel - span < (360 - span) / 2 ? span : 0; // past an end: the nearer end
        int16_t v = (int16_t)(e->min_value + rel * (e->max_value - e->min_value) / span);
        // PRESSING repeats while the finger is down, so the event is sent only when the value
        // really moved.
        if (v != e->cur_value) {
            lv_arc_set_value(arc, v);
            // The event's result is returned at once because a handler may delete the arc; nothing
            // may use e after this.
            return lv_event_send(arc, LV_EVENT_VALUE_CHANGED, nullptr);
        }
        break;
    }
    case LV_SIGNAL_RELEASED:
    case LV_SIGNAL_PRESS_LOST:
        e->dragging = 0;
        break;
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<uint32_t *>(param);
        int16_t old = e->cur_value;
        if (c == LV_KEY_RIGHT || c == LV_KEY_UP)
            lv_arc_set_value(arc, (int16_t)(old + 1));
        else if (c == LV_KEY_LEFT || c == LV_KEY_DOWN)
            lv_arc_set_value(arc, (int16_t)(old - 1));
        // lv_arc_set_value clamps, so a key press at the end of the range leaves the value as it
        // was and sends no event.
        if (e->cur_value != old) return lv_event_send(arc, LV_EVENT_VALUE_CHANGED, nullptr);
        break;
    }
    case LV_SIGNAL_REFR_EXT_DRAW_PAD: {
        lv_coord_t k = LV_MATH_MAX(lv_obj_get_style_pad_left(arc, LV_ARC_PART_KNOB),
                                   lv_obj_get_style_pad_top(arc, LV_ARC_PART_KNOB));
        // The knob's padding can reach outside the widget, and drawing there would be cut off
        // without this margin. A larger margin already set by the ancestor is kept.
        arc->ext_draw_pad = LV_MATH_MAX(arc->ext_draw_pad, (lv_coord_t)(k + 2));
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_arc_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *arc = lv_obj_create(par, copy);
    if (!arc) return nullptr;
    // Read before the arc's own handlers are installed, as otherwise they would end up calling
    // themselves.
    if (!arc_ancestor) {
        arc_ancestor = lv_obj_get_signal_cb(arc);
        arc_ancestor_design = lv_obj_get_design_cb(arc);
    }
    auto *e = static_cast<lv_arc_ext_t *>(lv_obj_allocate_ext_attr(arc, sizeof(lv_arc_ext_t)));
    if (!e) {
        lv_obj_del(arc);
        return nullptr;
    }
    e->arc_angle_start = 135;
    e->arc_angle_end = 270;
    e->bg_angle_start = 135;
    e->bg_angle_end = 45;
    e->min_value = 0;
    e->max_value = 100;
    e->chg_rate = 540;
    // Both lists must be valid before arc_signal is installed, since its style query hands out
    // pointers to them.
    lv_style_list_init(&e->style_arc);
    lv_style_list_init(&e->style_knob);
    lv_obj_set_signal_cb(arc, arc_signal);
    lv_obj_set_design_cb(arc, arc_design);
    if (!copy) {
        lv_obj_set_size(arc, 130, 130);
        lv_theme_apply(arc, LV_THEME_ARC);
    } else if (lv_arc_ext_t *ce = arc_ext(copy)) {
        // The struct assignment below would leave both arcs pointing at the same style data, to be
        // released twice. The new arc's own empty lists are put aside, restored, and then filled
        // with real copies.
        lv_style_list_t a = e->style_arc, k = e->style_knob;
        *e = *ce;
        e->style_arc = a;
        e->style_knob = k;
        lv_style_list_copy(&e->style_arc, &ce->style_arc);
        lv_style_list_copy(&e->style_knob, &ce->style_knob);
    }
    // The margin depends on the knob's padding, so it is computed after the theme or the copied
    // styles are in place.
    lv_obj_refresh_ext_draw_pad(arc);
    return arc;
}

// Declares e for the function it is used in and leaves early when the arc has no extension.
// Setters pass no argument; getters pass the value to return in that case.
#define ARC_EXT(ret)                                                                                         \
    lv_arc_ext_t *e = arc_ext(arc);                                                                          \
    LV_NULL_RETURN(e, ret)

// Moves the indicator without touching the value. The angles hold until value_to_angles next
// computes them, for example on a new value or background.
extern "C" void lv_arc_set_start_angle(lv_obj_t *arc, uint16_t start) {
    ARC_EXT();
    e->arc_angle_start = norm(start);
    lv_obj_invalidate(arc);
}
extern "C" void lv_arc_set_end_angle(lv_obj_t *arc, uint16_t end) {
    ARC_EXT();
    e->arc_angle_end = norm(end);
    lv_obj_invalidate(arc);
}
extern "C" void lv_arc_set_angles(lv_obj_t *arc, uint16_t start, uint16_t end) {
    lv_arc_set_start_angle(arc, start);
    lv_arc_set_end_angle(arc, end);
}
// The value is mapped onto the background's span, so the indicator is recomputed rather than just
// redrawn.
extern "C" void lv_arc_set_bg_start_angle(lv_obj_t *arc, uint16_t start) {
    ARC_EXT();
    e->bg_angle_start = norm(start);
    value_to_angles(arc);
}
extern "C" void lv_arc_set_bg_end_angle(lv_obj_t *arc, uint16_t end) {
    ARC_EXT();
    e->bg_angle_end = norm(end);
    value_to_angles(arc);
}
extern "C" void lv_arc_set_bg_angles(lv_obj_t *arc, uint16_t start, uint16_t end) {
    ARC_EXT();
    e->bg_angle_start = norm(start);
    e->bg_angle_end = norm(end);
    value_to_angles(arc);
}
// Stored angles do not include the rotation, so nothing needs recomputing and a redraw is enough.
extern "C" void lv_arc_set_rotation(lv_obj_t *arc, uint16_t rot) {
    ARC_EXT();
    e->rotation_angle = norm(rot);
    lv_obj_invalidate(arc);
}
extern "C" void lv_arc_set_type(lv_obj_t *arc, lv_arc_type_t type) {
    ARC_EXT();
    e->type = type;
    // Puts the value in the middle of the range, where a symmetric indicator is empty. The
    // previous value is lost.
    if (type == LV_ARC_TYPE_SYMMETRIC) e->cur_value = (int16_t)((e->min_value + e->max_value) / 2);
    value_to_angles(arc);
}
// Clamps to the range and sends no event; the drag and key handling send it themselves after
// calling this.
extern "C" void lv_arc_set_value(lv_obj_t *arc, int16_t value) {
    ARC_EXT();
    value = (int16_t)LV_MATH_MIN(LV_MATH_MAX(value, e->min_value), e->max_value);
    e->cur_value = value;
    value_to_angles(arc);
}
extern "C" void lv_arc_set_range(lv_obj_t *arc, int16_t min, int16_t max) {
    ARC_EXT();
    // A reversed range is ignored and the old one stays. Equal limits are accepted, and
    // value_to_angles copes with them.
    if (min > max) return;
    e->min_value = min;
    e->max_value = max;
    e->cur_value = (int16_t)LV_MATH_MIN(LV_MATH_MAX(e->cur_value, min), max);
    value_to_angles(arc);
}
extern "C" void lv_arc_set_chg_rate(lv_obj_t *arc, uint16_t threshold) {
    ARC_EXT();
    e->chg_rate = threshold;
}
extern "C" void lv_arc_set_adjustable(lv_obj_t *arc, bool adjustable) {
    ARC_EXT();
    e->adjustable = adjustable;
    // An arc that cannot be adjusted is not clickable either, so presses on it go to the object
    // behind it.
    lv_obj_set_click(arc, adjustable);
    lv_obj_invalidate(arc);
}
// The angle getters return the stored angles, without the rotation.
extern "C" uint16_t lv_arc_get_angle_start(lv_obj_t *arc) {
    ARC_EXT(0);
    return e->arc_angle_start;
}
extern "C" uint16_t lv_arc_get_angle_end(lv_obj_t *arc) {
    ARC_EXT(0);
    return e->arc_angle_end;
}
extern "C" uint16_t lv_arc_get_bg_angle_start(lv_obj_t *arc) {
    ARC_EXT(0);
    return e->bg_angle_start;
}
extern "C" uint16_t lv_arc_get_bg_angle_end(lv_obj_t *arc) {
    ARC_EXT(0);
    return e->bg_angle_end;
}
extern "C" lv_arc_type_t lv_arc_get_type(const lv_obj_t *arc) {
    ARC_EXT(LV_ARC_TYPE_NORMAL);
    return e->type;
}
extern "C" int16_t lv_arc_get_value(const lv_obj_t *arc) {
    ARC_EXT(0);
    return e->cur_value;
}
extern "C" int16_t lv_arc_get_min_value(const lv_obj_t *arc) {
    ARC_EXT(0);
    return e->min_value;
}
extern "C" int16_t lv_arc_get_max_value(const lv_obj_t *arc) {
    ARC_EXT(0);
    return e->max_value;
}
extern "C" bool lv_arc_is_dragged(const lv_obj_t *arc) {
    ARC_EXT(false);
    return e->dragging;
}
extern "C" bool lv_arc_get_adjustable(lv_obj_t *arc) {
    ARC_EXT(false);
    return e->adjustable;
}
#undef ARC_EXT

// ---- QR code: an image widget over its own 1-bit picture ----

namespace {
lv_signal_cb_t qr_ancestor;
lv_qrcode_ext_t *qr_ext(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_qrcode_ext_t *>(o->ext_attr) : nullptr;
}

lv_res_t qr_signal(lv_obj_t *qr, lv_signal_t sign, void *param) {
    // Fetched before the ancestor runs but used only after its result has been checked.
    lv_qrcode_ext_t *e = qr_ext(qr);
    lv_res_t r = LV_ANCESTOR_SIGNAL(qr_ancestor, qr, sign, param);
    if (r != LV_RES_OK) return r;
    if (sign == LV_SIGNAL_CLEANUP) {
        // The image cache may hold an entry that refers to this descriptor and its pixels, so it
        // is dropped before the buffer is freed.
        lv_img_cache_invalidate_src(&e->dsc);
        lv_mem_free(e->buf);
        e->buf = nullptr;
    }
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_qrcode");
    return LV_RES_OK;
}

// Bytes in one row of 1-bit pixels, rounded up to whole bytes: 100 pixels take 13.
size_t stride(lv_coord_t size) {
    return ((size_t)size + 7) / 8;
}

// Rows follow the 8 palette bytes, with the leftmost pixel in the highest bit. For size 100, x 10
// and y 2, the byte is 2 * 13 + 1 = 27 and the mask 0x20. Coordinates are not checked, so callers
// must stay within 0..size-1.
void set_px(lv_qrcode_ext_t *e, lv_coord_t size, int x, int y, bool dark) {
    uint8_t *bits = e->buf + 8;
    size_t i = (size_t)y * stride(size) + (size_t)x / 8;
    uint8_t m = (uint8_t)(0x80 >> (x % 8));
    if (dark)
        bits[i] |= m;
    else
        bits[i] &= (uint8_t)~m;
}
} // namespace

extern "C" lv_obj_t *lv_qrcode_create(lv_obj_t *parent, lv_coord_t size, lv_color_t dark, lv_color_t light) {
    if (size <= 0 || size > 1024) {
        LV_LOG_WARN("QR code size %d out of range", size);
        return nullptr;
    }
    lv_obj_t *qr = _lv_img_create_as(parent, nullptr, sizeof(lv_qrcode_ext_t));
    if (!qr) return nullptr;
    if (!qr_ancestor) qr_ancestor = lv_obj_get_signal_cb(qr);
    lv_qrcode_ext_t *e = qr_ext(qr);
    // Two palette entries of 4 bytes, then the rows: size 100 needs 8 + 13 * 100 = 1308 bytes.
    size_t bytes = 8 + stride(size) * (size_t)size;
    e->buf = static_cast<uint8_t *>(lv_mem_alloc(bytes));
    if (!e->buf) {
        lv_obj_del(qr);
        return nullptr;
    }
    // Zero bits select palette index 0, so a new widget shows the light colour all over until the
    // first update.
    memset(e->buf, 0, bytes);
    // Palette: index 0 light, 1 dark, as blue, green, red, alpha.
    uint32_t l = lv_color_to32(light), d = lv_color_to32(dark);
    uint8_t pal[8] = {(uint8_t)l, (uint8_t)(l >> 8), (uint8_t)(l >> 16), 0xFF,
                      (uint8_t)d, (uint8_t)(d >> 8), (uint8_t)(d >> 16), 0xFF};
    memcpy(e->buf, pal, 8);
    memset(&e->dsc, 0, sizeof e->dsc);
    e->dsc.header.cf = LV_IMG_CF_INDEXED_1BIT;
    e->dsc.header.w = (uint32_t)size;
    e->dsc.header.h = (uint32_t)size;
    e->dsc.data_size = (uint32_t)bytes;
    // The descriptor lies in the widget's extension and points at the widget's buffer, so both
    // last as long as the image shows them.
    e->dsc.data = e->buf;
    lv_obj_set_signal_cb(qr, qr_signal);
    // The descriptor has to be complete by now, because setting the source reads its format and
    // size.
    lv_img_set_src(qr, &e->dsc);
    lv_theme_apply(qr, LV_THEME_QRCODE);
    return qr;
}

// Erases the old picture before anything can fail, so after an error the widget shows plain light
// colour instead of an outdated code. The palette in the first 8 bytes is kept.
extern "C" lv_res_t lv_qrcode_update(lv_obj_t *qr, const void *data, uint32_t data_len) {
    lv_qrcode_ext_t *e = qr_ext(qr);
    LV_NULL_RETURN(e, LV_RES_INV);
    LV_NULL_RETURN(e->buf, LV_RES_INV);
    lv_coord_t size = (lv_coord_t)e->dsc.header.w;
    memset(e->buf + 8, 0, stride(size) * (size_t)size);
    // The pixels change behind an unchanged descriptor address, so a cached entry would not be
    // noticed as outdated.
    lv_img_cache_invalidate_src(&e->dsc);
    lv_obj_invalidate(qr);
#if VX_LV_QRCODE
    // Empty input is a valid way to clear the code, even with a null pointer. Null data with a
    // length, or data longer than the work buffer, is an error.
    if (!data || data_len == 0 || data_len > qrcodegen_BUFFER_LEN_MAX)
        return data_len == 0 ? LV_RES_OK : LV_RES_INV;
    // Static because buffers of this size would strain a small task stack. All QR codes share
    // them, so two updates must not run at the same time.
    static uint8_t tmp[qrcodegen_BUFFER_LEN_MAX], code[qrcodegen_BUFFER_LEN_MAX];
    // The encoder uses its input buffer as scratch space, so it gets a copy and the caller's data
    // stays intact.
    memcpy(tmp, data, data_len);
    // Picks the smallest version that holds the data and fails if none does. The last argument
    // lets it raise the error correction above medium where that needs no larger version.
    if (!qrcodegen_encodeBinary(tmp, data_len, code, qrcodegen_Ecc_MEDIUM, qrcodegen_VERSION_MIN,
                                qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true))
        return LV_RES_INV;
    int n = qrcodegen_getSize(code);
    // Whole pixels per module, with the remainder split into a margin. Size 100 with 29 modules
    // gives scale 3, 87 pixels used and an offset of 6.
    int scale = size / n;
    if (scale < 1) return LV_RES_INV; // too small to show every module
    int ofs = (size - n * scale) / 2;
    for (int my = 0; my < n; my++)
        for (int mx = 0; mx < n; mx++) {
            // Light modules need no work, as the buffer was zeroed above.
            if (!qrcodegen_getModule(code, mx, my)) continue;
            for (int y = 0; y < scale; y++)
                for (int x = 0; x < scale; x++)
                    set_px(e, size, ofs + mx * scale + x, ofs + my * scale + y, true);
        }
    return LV_RES_OK;
#else
    (void)data;
    // Without the encoder only clearing can succeed; any real data is refused after the picture
    // has been erased.
    return data_len == 0 ? LV_RES_OK : LV_RES_INV;
#endif
}

extern "C" void lv_qrcode_delete(lv_obj_t *qr) {
    LV_NULL_RETURN(qr);
    // Deleting sends the cleanup signal, and qr_signal frees the pixel buffer there.
    lv_obj_del(qr);
}
