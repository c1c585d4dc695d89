// Colour pickers: a ring (DISC) or a bar (RECT) showing one channel of the
// hue-saturation-value colour across its length (hue 0 to 359, saturation
// and value 0 to 100), with a knob at the current one. The pointer on the
// ring or bar and the arrow keys change that channel and send VALUE_CHANGED;
// a double click in the ring's hole cycles the channel (unless fixed) and a
// long press there puts the channel back to its default.
#include <string.h>

#include <initializer_list>

#include "lv_widgets.h"

namespace {

// Holds one colour as hue, saturation and value, and maps the channel chosen by color_mode to a
// position along the ring or bar. Signals reach cp_signal, which turns a point or key into a
// channel value and passes it through set_channel to lv_cpicker_set_hsv; that normalises and
// stores the colour, marks what to redraw, and its result decides whether an event goes out.
// Geometry is worked out afresh for each use, but knob_pos is cached, so a change of colour, mode,
// type, size or style has to be followed by refr_knob_pos. The ancestor callbacks are filled in by
// lv_cpicker_create.
lv_signal_cb_t cp_ancestor;
lv_design_cb_t cp_ancestor_design;

// In milliseconds, from one press in the hole to the next.
constexpr uint32_t kDoubleClickTime = 600;
constexpr int kDiscStep = 3; // degrees per drawn piece of the ring

// Null for a null object as well as for one without an extension, so the public functions need a
// single test. The cast isn't checked: the object has to be a picker.
lv_cpicker_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_cpicker_ext_t *>(o->ext_attr) : nullptr;
}

// The channel's range and value.
int range_of(const lv_cpicker_ext_t *e) {
    // A count of values, not the highest one; where the top value is needed, callers take range -
    // 1.
    return e->color_mode == LV_CPICKER_COLOR_MODE_HUE ? 360 : 101;
}
int channel(const lv_cpicker_ext_t *e) {
    switch (e->color_mode) {
    case LV_CPICKER_COLOR_MODE_SATURATION:
        return e->hsv.s;
    case LV_CPICKER_COLOR_MODE_VALUE:
        return e->hsv.v;
    default:
        return e->hsv.h;
    }
}

// The colour at position t (0 .. 1023) along the ring or bar.
lv_color_t color_at(const lv_cpicker_ext_t *e, int32_t t) {
    switch (e->color_mode) {
    case LV_CPICKER_COLOR_MODE_SATURATION:
        // The two channels not shown come from the stored colour, so a change in either recolours
        // the whole ring or bar. Position 512 gives 512 * 100 / 1023 = 50.
        return lv_color_hsv_to_rgb(e->hsv.h, (uint8_t)(t * 100 / 1023), e->hsv.v);
    case LV_CPICKER_COLOR_MODE_VALUE:
        return lv_color_hsv_to_rgb(e->hsv.h, e->hsv.s, (uint8_t)(t * 100 / 1023));
    default:
        // Scaled by 359, so the far end is the last hue and not 0 again; position 512 gives hue
        // 179.
        return lv_color_hsv_to_rgb((uint16_t)(t * 359 / 1023), e->hsv.s, e->hsv.v);
    }
}

// Screen coordinates made on demand by geometry_of and not stored, so they follow size and style.
// The fields for both shapes are filled, and the user picks by type.
struct Geometry {
    lv_point_t c; // the ring's centre
    lv_coord_t r_out, ring;
    lv_area_t bar;
};

Geometry geometry_of(const lv_obj_t *cp) {
    Geometry g;
    lv_coord_t w = lv_obj_get_width(cp), h = lv_obj_get_height(cp);
    g.c = {(lv_coord_t)(cp->coords.x1 + w / 2), (lv_coord_t)(cp->coords.y1 + h / 2)};
    // The largest circle that fits: a widget of 200 by 120 pixels gets a radius of 60.
    g.r_out = (lv_coord_t)(LV_MATH_MIN(w, h) / 2);
    g.ring = lv_obj_get_style_scale_width(cp, LV_CPICKER_PART_MAIN);
    // Without a width in the style the ring takes a quarter of the radius, 15 of 60. The next line
    // holds a wide ring to the radius, where the hole has shrunk to nothing.
    if (g.ring <= 0) g.ring = (lv_coord_t)LV_MATH_MAX(1, g.r_out / 4);
    if (g.ring > g.r_out) g.ring = g.r_out;
    g.bar = cp->coords;
    return g;
}

// Where the knob is for the current value, relative to the picker.
void refr_knob_pos(lv_obj_t *cp) {
    // The place is kept relative, so moving the widget leaves it right. Run this before the knob
    // is drawn or invalidated at its new place.
    lv_cpicker_ext_t *e = ext_of(cp);
    Geometry g = geometry_of(cp);
    int32_t v = channel(e), range = range_of(e);
    if (e->type == LV_CPICKER_TYPE_DISC) {
        // Dividing by the count keeps the two ends of the scale apart on the ring: saturation 100
        // lands on 100 * 360 / 101 = 356 degrees, not back on 0.
        int32_t deg = v * 360 / range;
        lv_coord_t r = (lv_coord_t)(g.r_out - g.ring / 2);
        // The sines are in Q15, hence the shift by 15, and the cosine is the sine 90 degrees
        // further on. Screen y grows downwards, so angles run clockwise from the right: hue 90
        // puts the knob straight below the centre.
        e->knob_pos = {(lv_coord_t)(g.c.x - cp->coords.x1 + ((int32_t)r * lv_sin_deg_q15(deg + 90) >> 15)),
                       (lv_coord_t)(g.c.y - cp->coords.y1 + ((int32_t)r * lv_sin_deg_q15(deg) >> 15))};
    } else {
        lv_coord_t w = lv_area_get_width(&g.bar);
        // Here the last value has to reach the last pixel, hence the -1 on both sides: in a bar
        // 101 pixels wide hue 180 is at 100 * 180 / 359 = 50 and hue 359 at 100.
        e->knob_pos = {(lv_coord_t)((int32_t)(w - 1) * v / (range - 1)),
                       (lv_coord_t)(lv_obj_get_height(cp) / 2)};
    }
}

// Reads the cached knob_pos, so it gives the old place until refr_knob_pos has run.
// lv_cpicker_set_hsv relies on that to repaint both places.
lv_area_t knob_area(const lv_obj_t *cp) {
    const lv_cpicker_ext_t *e = ext_of(cp);
    Geometry g = geometry_of(cp);
    lv_coord_t r =
        e->type == LV_CPICKER_TYPE_DISC ? (lv_coord_t)(g.ring / 2) : (lv_coord_t)(lv_obj_get_height(cp) / 2);
    lv_coord_t x = (lv_coord_t)(cp->coords.x1 + e->knob_pos.x),
               y = (lv_coord_t)(cp->coords.y1 + e->knob_pos.y);
    lv_area_t a = {(lv_coord_t)(x - r), (lv_coord_t)(y - r), (lv_coord_t)(x + r), (lv_coord_t)(y + r)};
    _lv_area_add_pad(cp, LV_CPICKER_PART_KNOB, &a);
    return a;
}

void invalidate_knob(lv_obj_t *cp) {
    lv_area_t a = knob_area(cp);
    // Shadows and the like are drawn outside the knob's box; without this margin a moving knob
    // would leave traces of them.
    lv_coord_t pad = lv_obj_get_draw_rect_ext_pad_size(cp, LV_CPICKER_PART_KNOB);
    a = {(lv_coord_t)(a.x1 - pad), (lv_coord_t)(a.y1 - pad), (lv_coord_t)(a.x2 + pad),
         (lv_coord_t)(a.y2 + pad)};
    lv_obj_invalidate_area(cp, &a);
}

lv_design_res_t cp_design(lv_obj_t *cp, const lv_area_t *clip, lv_design_mode_t mode) {
    // The ring leaves its hole and the widget's corners open to what lies behind, so that must
    // still be drawn.
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    if (mode != LV_DESIGN_DRAW_MAIN) return cp_ancestor_design(cp, clip, mode);
    lv_cpicker_ext_t *e = ext_of(cp);
    Geometry g = geometry_of(cp);
    lv_opa_t opa = lv_obj_get_style_opa_scale(cp, LV_CPICKER_PART_MAIN);
    if (e->type == LV_CPICKER_TYPE_DISC) {
        lv_draw_line_dsc_t l;
        lv_draw_line_dsc_init(&l);
        l.width = g.ring;
        l.opa = opa;
        // In a widget 120 pixels wide the centre is at offset 60 and the last column at 119, so a
        // radius of 60 would reach one pixel past it.
        lv_coord_t r = (lv_coord_t)(g.r_out - 1);
        lv_coord_t r_in = (lv_coord_t)(r - g.ring);
        for (int a = 0; a < 360; a += kDiscStep) {
            // Only the pieces in the clip: a piece is within its corners' box.
            lv_area_t box = {LV_COORD_MAX, LV_COORD_MAX, LV_COORD_MIN, LV_COORD_MIN};
            for (int deg : {a, a + kDiscStep + 1})
                for (lv_coord_t rr : {r_in, r}) {
                    lv_coord_t x = (lv_coord_t)(g.c.x + ((int32_t)rr * lv_sin_deg_q15(deg + 90) >> 15));
                    lv_coord_t y = (lv_coord_t)(g.c.y + ((int32_t)rr * lv_sin_deg_q15(deg) >> 15));
                    box = {LV_MATH_MIN(box.x1, x), LV_MATH_MIN(box.y1, y), LV_MATH_MAX(box.x2, x),
                           LV_MATH_MAX(box.y2, y)};
                }
            // Room for rounding and for the arc bulging slightly beyond its corners.
            box = {(lv_coord_t)(box.x1 - 3), (lv_coord_t)(box.y1 - 3), (lv_coord_t)(box.x2 + 3),
                   (lv_coord_t)(box.y2 + 3)};
            lv_area_t tmp;
            if (!_lv_area_intersect(&tmp, clip, &box)) continue;
            // The colour is taken near the middle of the piece: at a = 90 the position is 91 *
            // 1023 / 359 = 259, which color_at turns into hue 90.
            l.color = color_at(e, (int32_t)(a + kDiscStep / 2) * 1023 / 359);
            // Each piece reaches over the next one's start so no seam shows.
            lv_draw_arc(g.c.x, g.c.y, (uint16_t)r, (uint16_t)a, (uint16_t)((a + kDiscStep + 1) % 360), clip,
                        &l);
        }
    } else {
        lv_draw_rect_dsc_t d;
        lv_draw_rect_dsc_init(&d);
        d.bg_opa = opa;
        lv_coord_t w = lv_area_get_width(&g.bar);
        lv_coord_t x0 = LV_MATH_MAX(g.bar.x1, clip->x1), x1 = LV_MATH_MIN(g.bar.x2, clip->x2);
        for (lv_coord_t x = x0; x <= x1;) {
            // A bar one pixel wide has no length to scale by, so it takes position 0 instead of
            // dividing by zero.
            lv_color_t c = color_at(e, w > 1 ? (int32_t)(x - g.bar.x1) * 1023 / (w - 1) : 0);
            lv_coord_t end = x;
            // Neighbouring columns can share a colour, above all in a wide bar, and are gathered
            // into one rectangle to save draw calls.
            while (end + 1 <= x1 &&
                   color_at(e, w > 1 ? (int32_t)(end + 1 - g.bar.x1) * 1023 / (w - 1) : 0).full == c.full)
                end++;
            d.bg_color = c;
            lv_area_t a = {x, g.bar.y1, end, g.bar.y2};
            lv_draw_rect(&a, clip, &d);
            x = (lv_coord_t)(end + 1);
        }
    }
    // The knob is drawn last so that it lies over the ring or bar.
    lv_draw_rect_dsc_t k;
    lv_draw_rect_dsc_init(&k);
    lv_obj_init_draw_rect_dsc(cp, LV_CPICKER_PART_KNOB, &k);
    if (e->knob_colored) k.bg_color = lv_cpicker_get_color(cp);
    lv_area_t ka = knob_area(cp);
    lv_draw_rect(&ka, clip, &k);
    return LV_DESIGN_RES_OK;
}

// Sets the channel, wrapping the hue and holding the others in 0..100; true
// when it changed.
bool set_channel(lv_obj_t *cp, int32_t v) {
    // Works on a copy and leaves storing and redrawing to lv_cpicker_set_hsv. The value is signed
    // because a key can step below 0.
    lv_cpicker_ext_t *e = ext_of(cp);
    lv_color_hsv_t hsv = e->hsv;
    switch (e->color_mode) {
    case LV_CPICKER_COLOR_MODE_SATURATION:
        // The clamp has to come before the cast: -1 would turn into 255 and end up as 100 instead
        // of 0.
        hsv.s = (uint8_t)LV_MATH_MAX(0, LV_MATH_MIN(100, v));
        break;
    case LV_CPICKER_COLOR_MODE_VALUE:
        hsv.v = (uint8_t)LV_MATH_MAX(0, LV_MATH_MIN(100, v));
        break;
    default:
        // A remainder of a negative number is negative in C++, hence the added 360: a step left
        // from hue 0 gives (-1 + 360) % 360 = 359.
        hsv.h = (uint16_t)(((v % 360) + 360) % 360);
        break;
    }
    return lv_cpicker_set_hsv(cp, hsv);
}

lv_res_t changed(lv_obj_t *cp) {
    // The handler may delete the picker, so callers return this result at once and don't touch the
    // extension again.
    return lv_event_send(cp, LV_EVENT_VALUE_CHANGED, nullptr);
}

// The channel's value at an absolute point on the ring or bar.
int32_t value_at(const lv_obj_t *cp, const lv_point_t *p) {
    const lv_cpicker_ext_t *e = ext_of(cp);
    Geometry g = geometry_of(cp);
    int32_t range = range_of(e);
    if (e->type == LV_CPICKER_TYPE_DISC) {
        // Only the direction from the centre counts, so a drag can leave the ring and still change
        // the channel. 180 degrees with 101 values gives 180 * 101 / 360 = 50.
        uint16_t deg = lv_atan2_deg(p->x - g.c.x, p->y - g.c.y);
        return (int32_t)deg * range / 360;
    }
    lv_coord_t w = lv_area_get_width(&g.bar);
    int32_t x = LV_MATH_MAX(0, LV_MATH_MIN(w - 1, p->x - g.bar.x1));
    // Half the divisor is added to round to the nearest value: in a bar 101 pixels wide x = 50
    // gives (50 * 359 + 50) / 100 = 180, the hue whose knob sits there.
    return w > 1 ? (x * (range - 1) + (w - 1) / 2) / (w - 1) : 0;
}

// Compares squares to save a root. With a radius of 60 and a ring of 15 the hole reaches 45
// pixels; a point exactly 45 away counts as on the ring.
bool in_hole(const lv_obj_t *cp, const lv_point_t *p) {
    Geometry g = geometry_of(cp);
    int32_t dx = p->x - g.c.x, dy = p->y - g.c.y, r = g.r_out - g.ring;
    return dx * dx + dy * dy < r * r;
}

lv_res_t cp_signal(lv_obj_t *cp, lv_signal_t sign, void *param) {
    lv_cpicker_ext_t *e = ext_of(cp);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_CPICKER_PART_MAIN) {
            info->result = &cp->style_list;
            return LV_RES_OK;
        }
        if (info->part == LV_CPICKER_PART_KNOB) {
            info->result = &e->style_knob;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(cp_ancestor, cp, sign, param);
    }
    // The ancestor goes first, and a result other than LV_RES_OK ends the work here, as the object
    // may be gone.
    lv_res_t r = LV_ANCESTOR_SIGNAL(cp_ancestor, cp, sign, param);
    if (r != LV_RES_OK) return r;
    auto *indev = static_cast<lv_indev_t *>(param);
    bool pointer = indev && indev->driver.type == LV_INDEV_TYPE_POINTER &&
                   (sign == LV_SIGNAL_PRESSED || sign == LV_SIGNAL_PRESSING || sign == LV_SIGNAL_LONG_PRESS);
    lv_point_t p = {0, 0};
    if (pointer) lv_indev_get_point(indev, &p);
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_cpicker");
    case LV_SIGNAL_CLEANUP:
        _lv_style_list_reset(&e->style_knob);
        break;
    case LV_SIGNAL_STYLE_CHG:
    case LV_SIGNAL_COORD_CHG:
        // A new size, ring width or padding moves the knob and changes how far it reaches, so both
        // are renewed before the redraw is asked for.
        refr_knob_pos(cp);
        lv_obj_refresh_ext_draw_pad(cp);
        lv_obj_invalidate(cp);
        break;
    case LV_SIGNAL_REFR_EXT_DRAW_PAD: {
        // The knob may reach past the bar's ends and sides.
        lv_area_t a = knob_area(cp);
        // Half the knob's box, since its centre can sit right on the bar's end, plus one for
        // rounding and the room for its shadow.
        lv_coord_t r2 = (lv_coord_t)(lv_area_get_width(&a) / 2 + 1 +
                                     lv_obj_get_draw_rect_ext_pad_size(cp, LV_CPICKER_PART_KNOB));
        cp->ext_draw_pad = LV_MATH_MAX(cp->ext_draw_pad, r2);
        break;
    }
    case LV_SIGNAL_PRESSED:
        if (!pointer) break;
        // Decided at the press and kept while it lasts: a drag begun in the hole leaves the
        // channel alone when it crosses the ring, and one begun on the ring goes on through the
        // hole.
        e->in_center = e->type == LV_CPICKER_TYPE_DISC && in_hole(cp, &p);
        if (e->in_center) {
            uint32_t now = lv_tick_get();
            if (!e->color_mode_fixed && e->last_click_time &&
                lv_tick_elaps(e->last_click_time) < kDoubleClickTime) {
                lv_cpicker_set_color_mode(cp, (lv_cpicker_color_mode_t)((e->color_mode + 1) % 3));
                // 0 means that no first click is waiting, so a third quick click starts a new pair
                // instead of switching again.
                e->last_click_time = 0;
            } else {
                // A tick of 0 is stored as 1, to keep it apart from the mark for no click.
                e->last_click_time = now ? now : 1;
            }
            break;
        }
        if (set_channel(cp, value_at(cp, &p))) return changed(cp);
        break;
    case LV_SIGNAL_PRESSING:
        if (!pointer || e->in_center) break;
        if (set_channel(cp, value_at(cp, &p))) return changed(cp);
        break;
    case LV_SIGNAL_LONG_PRESS:
        if (!pointer || !e->in_center) break;
        // The same defaults as in lv_cpicker_create.
        if (set_channel(cp, e->color_mode == LV_CPICKER_COLOR_MODE_HUE ? 0 : 100)) return changed(cp);
        break;
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<const uint32_t *>(param);
        int step = c == LV_KEY_RIGHT || c == LV_KEY_UP ? 1 : c == LV_KEY_LEFT || c == LV_KEY_DOWN ? -1 : 0;
        // A step that changes nothing, such as right at saturation 100, sends no event.
        if (step && set_channel(cp, channel(e) + step)) return changed(cp);
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_cpicker_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *cp = lv_obj_create(par, copy);
    auto *e = _lv_widget_ext_new<lv_cpicker_ext_t>(cp, &cp_ancestor, &cp_ancestor_design);
    if (!e) return nullptr;
    // Set before the callbacks are installed, because setting the size or theme sends signals that
    // make cp_signal read these fields.
    e->hsv = {0, 100, 100};
    e->type = LV_CPICKER_TYPE_DISC;
    e->color_mode = LV_CPICKER_COLOR_MODE_HUE;
    e->knob_colored = 1;
    lv_style_list_init(&e->style_knob);
    lv_obj_set_signal_cb(cp, cp_signal);
    lv_obj_set_design_cb(cp, cp_design);
    const lv_cpicker_ext_t *ce = ext_of(copy);
    // The press state and click time aren't taken over; they belong to the touch on the source.
    if (ce) {
        e->hsv = ce->hsv;
        e->type = ce->type;
        e->color_mode = ce->color_mode;
        e->color_mode_fixed = ce->color_mode_fixed;
        e->knob_colored = ce->knob_colored;
        lv_style_list_copy(&e->style_knob, &ce->style_knob);
        lv_obj_refresh_style_all(cp);
    } else {
        lv_obj_set_size(cp, 2 * LV_DPI, 2 * LV_DPI);
        lv_theme_apply(cp, LV_THEME_CPICKER);
    }
    refr_knob_pos(cp);
    lv_obj_refresh_ext_draw_pad(cp);
    return cp;
}

extern "C" void lv_cpicker_set_type(lv_obj_t *cpicker, lv_cpicker_type_t type) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e);
    // DISC is the highest valid type. The size stays, so a ring turned into a bar fills the same
    // rectangle.
    if (type > LV_CPICKER_TYPE_DISC || type == e->type) return;
    e->type = type;
    refr_knob_pos(cpicker);
    lv_obj_refresh_ext_draw_pad(cpicker);
    lv_obj_invalidate(cpicker);
}

// Hues wrap at 360; saturation and value above 100 are 100. False when
// nothing changed.
extern "C" bool lv_cpicker_set_hsv(lv_obj_t *cpicker, lv_color_hsv_t hsv) {
    // The colour setters and the user's input all end here, which keeps the stored colour in
    // range. No event is sent from here, only from cp_signal.
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, false);
    hsv.h = (uint16_t)(hsv.h % 360);
    if (hsv.s > 100) hsv.s = 100;
    if (hsv.v > 100) hsv.v = 100;
    if (hsv.h == e->hsv.h && hsv.s == e->hsv.s && hsv.v == e->hsv.v) return false;
    // The ring or bar shows the other channels: when only the shown one
    // changed, just the knob moves.
    lv_color_hsv_t was = e->hsv;
    int mode = e->color_mode;
    // In hue mode a move from hue 10 to 20 leaves the ring's colours as they were, while a new
    // saturation changes them.
    bool others = (mode != LV_CPICKER_COLOR_MODE_HUE && was.h != hsv.h) ||
                  (mode != LV_CPICKER_COLOR_MODE_SATURATION && was.s != hsv.s) ||
                  (mode != LV_CPICKER_COLOR_MODE_VALUE && was.v != hsv.v);
    // Called while knob_pos is still the old one, so that the spot the knob leaves is repainted.
    invalidate_knob(cpicker);
    e->hsv = hsv;
    refr_knob_pos(cpicker);
    if (others)
        lv_obj_invalidate(cpicker);
    else
        invalidate_knob(cpicker);
    return true;
}

// The other two channels are kept. False means either no change or no picker; 360 counts as hue 0.
extern "C" bool lv_cpicker_set_hue(lv_obj_t *cpicker, uint16_t hue) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, false);
    lv_color_hsv_t hsv = e->hsv;
    hsv.h = hue;
    return lv_cpicker_set_hsv(cpicker, hsv);
}

extern "C" bool lv_cpicker_set_saturation(lv_obj_t *cpicker, uint8_t saturation) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, false);
    lv_color_hsv_t hsv = e->hsv;
    hsv.s = saturation;
    return lv_cpicker_set_hsv(cpicker, hsv);
}

extern "C" bool lv_cpicker_set_value(lv_obj_t *cpicker, uint8_t val) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, false);
    lv_color_hsv_t hsv = e->hsv;
    hsv.v = val;
    return lv_cpicker_set_hsv(cpicker, hsv);
}

// Replaces all three channels, also those the current mode doesn't show.
extern "C" bool lv_cpicker_set_color(lv_obj_t *cpicker, lv_color_t color) {
    LV_NULL_RETURN(ext_of(cpicker), false);
    return lv_cpicker_set_hsv(cpicker, lv_color_to_hsv(color));
}

// The colour stays and the knob jumps to the other channel's value: on a ring with hue 180 and
// saturation 100 it goes from 180 to 356 degrees. The fixed flag holds back only the double click,
// not this call.
extern "C" void lv_cpicker_set_color_mode(lv_obj_t *cpicker, lv_cpicker_color_mode_t mode) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e);
    if (mode > LV_CPICKER_COLOR_MODE_VALUE) return;
    invalidate_knob(cpicker);
    e->color_mode = mode;
    refr_knob_pos(cpicker);
    lv_obj_invalidate(cpicker);
}

extern "C" void lv_cpicker_set_color_mode_fixed(lv_obj_t *cpicker, bool fixed) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e);
    e->color_mode_fixed = fixed;
}

extern "C" void lv_cpicker_set_knob_colored(lv_obj_t *cpicker, bool en) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e);
    e->knob_colored = en;
    invalidate_knob(cpicker);
}

extern "C" lv_cpicker_color_mode_t lv_cpicker_get_color_mode(lv_obj_t *cpicker) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, LV_CPICKER_COLOR_MODE_HUE);
    return (lv_cpicker_color_mode_t)e->color_mode;
}

extern "C" bool lv_cpicker_get_color_mode_fixed(lv_obj_t *cpicker) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, false);
    return e->color_mode_fixed;
}

extern "C" uint16_t lv_cpicker_get_hue(lv_obj_t *cpicker) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, 0);
    return e->hsv.h;
}

extern "C" uint8_t lv_cpicker_get_saturation(lv_obj_t *cpicker) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, 0);
    return e->hsv.s;
}

extern "C" uint8_t lv_cpicker_get_value(lv_obj_t *cpicker) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, 0);
    return e->hsv.v;
}

extern "C" lv_color_hsv_t lv_cpicker_get_hsv(lv_obj_t *cpicker) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    LV_NULL_RETURN(e, (lv_color_hsv_t{0, 0, 0}));
    return e->hsv;
}

extern "C" lv_color_t lv_cpicker_get_color(lv_obj_t *cpicker) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, LV_COLOR_BLACK);
    return lv_color_hsv_to_rgb(e->hsv.h, e->hsv.s, e->hsv.v);
}

extern "C" bool lv_cpicker_get_knob_colored(lv_obj_t *cpicker) {
    lv_cpicker_ext_t *e = ext_of(cpicker);
    LV_NULL_RETURN(e, false);
    return e->knob_colored;
}

namespace {
// One set serves all pickers. Objects keep pointers to their styles, so these need static life.
lv_style_t main_st, knob_st;
_lv_theme_stamp stamp;
} // namespace

// Kind 0 takes the styles off both parts and adds none.
void _lv_cpicker_theme_apply(lv_obj_t *obj, int kind) {
    if (kind && stamp.renew(kind)) {
        for (lv_style_t *s : {&main_st, &knob_st}) {
            // Styles built before are reset, which frees their properties; on the first run there
            // is nothing valid to reset, so they are initialised.
            if (stamp.made)
                lv_style_reset(s);
            else
                lv_style_init(s);
        }
        stamp.made = true;
        _lv_widget_palette p = _lv_widget_palette_get(kind);
        // geometry_of reads this as the ring's width.
        lv_style_set_scale_width(&main_st, LV_STATE_DEFAULT, p.mono ? 10 : LV_DPI / 5);
        lv_style_set_bg_opa(&knob_st, LV_STATE_DEFAULT, LV_OPA_COVER);
        lv_style_set_bg_color(&knob_st, LV_STATE_DEFAULT, p.bg);
        lv_style_set_radius(&knob_st, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
        lv_style_set_border_width(&knob_st, LV_STATE_DEFAULT, 2);
        lv_style_set_border_color(&knob_st, LV_STATE_DEFAULT, p.mono ? p.fg : p.bg);
        lv_style_set_border_color(&knob_st, LV_STATE_FOCUSED, p.primary);
        for (auto set :
             {lv_style_set_pad_left, lv_style_set_pad_right, lv_style_set_pad_top, lv_style_set_pad_bottom})
            set(&knob_st, LV_STATE_DEFAULT, p.mono ? 2 : 4);
    }
    lv_obj_clean_style_list(obj, LV_CPICKER_PART_MAIN);
    lv_obj_clean_style_list(obj, LV_CPICKER_PART_KNOB);
    if (!kind) return;
    lv_obj_add_style(obj, LV_CPICKER_PART_MAIN, &main_st);
    lv_obj_add_style(obj, LV_CPICKER_PART_KNOB, &knob_st);
}
