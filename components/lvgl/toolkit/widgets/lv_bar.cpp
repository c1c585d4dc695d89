// Bars (a background and an indicator for a value in a range, optionally
// animated), sliders (a bar with a knob that follows the pointer or the
// arrow keys) and switches (a two-valued slider that toggles on a click).
#include <string.h>

#include "lv_widgets.h"

namespace {

// The callbacks each widget type replaced, shared by its instances. They are caught when the first
// one is created and form a chain: slider and switch signals go on to bar_signal, and bar signals
// to the base object.
lv_signal_cb_t bar_ancestor, slider_ancestor, switch_ancestor;
lv_design_cb_t bar_ancestor_design;

// Also used on sliders and switches, so their extension structs have to begin with the fields of
// lv_bar_ext_t.
lv_bar_ext_t *bar_ext(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_bar_ext_t *>(o->ext_attr) : nullptr;
}

// Direction follows from the current size; a square bar counts as horizontal.
bool horizontal(const lv_obj_t *bar) {
    return lv_obj_get_width(bar) >= lv_obj_get_height(bar);
}

// The value shown now: the animation's, while one runs.
int32_t shown(const lv_bar_ext_t *e) {
    // A negative state means that no animation runs. Otherwise the state is the progress towards
    // LV_BAR_ANIM_STATE_END: going from 20 to 60, half of it shows 40.
    if (e->cur_anim_state < 0) return e->cur_value;
    return e->cur_anim_from + (e->cur_anim_to - e->cur_anim_from) * e->cur_anim_state / LV_BAR_ANIM_STATE_END;
}

// The indicator's area inside the background's padding.
lv_area_t indic_area(const lv_obj_t *bar) {
    const lv_bar_ext_t *e = bar_ext(bar);
    lv_area_t a = bar->coords;
    a.x1 = (lv_coord_t)(a.x1 + lv_obj_get_style_pad_left(bar, LV_BAR_PART_BG));
    a.x2 = (lv_coord_t)(a.x2 - lv_obj_get_style_pad_right(bar, LV_BAR_PART_BG));
    a.y1 = (lv_coord_t)(a.y1 + lv_obj_get_style_pad_top(bar, LV_BAR_PART_BG));
    a.y2 = (lv_coord_t)(a.y2 - lv_obj_get_style_pad_bottom(bar, LV_BAR_PART_BG));
    int32_t range = e->max_value - e->min_value;
    // A range whose ends are equal would otherwise divide by zero below.
    if (range <= 0) range = 1;
    bool hor = horizontal(bar);
    int32_t len = hor ? lv_area_get_width(&a) : lv_area_get_height(&a);
    // The fixed end of the indicator. A symmetrical bar starts at 0, or at the nearest end of a
    // range without 0: for 10 to 100 it starts at 10.
    int32_t from = e->type == LV_BAR_TYPE_CUSTOM ? e->start_value
                   : e->type == LV_BAR_TYPE_SYMMETRICAL
                       ? LV_MATH_MAX(e->min_value, LV_MATH_MIN(0, e->max_value))
                       : e->min_value;
    int32_t to = shown(e);
    // The value may lie below the fixed end, as with negative values on a symmetrical bar; the
    // swap keeps the area the right way round.
    if (from > to) {
        int32_t t = from;
        from = to;
        to = t;
    }
    // With a range of 0 to 100 and 200 pixels, the value 25 gives p1 = 0 and p2 = 50, so the area
    // covers the first 50 pixels. If p1 equals p2, the end falls one pixel before the start, which
    // callers take as empty.
    int32_t p1 = (from - e->min_value) * len / range, p2 = (to - e->min_value) * len / range;
    if (hor) {
        lv_coord_t x0 = a.x1;
        a.x1 = (lv_coord_t)(x0 + p1);
        a.x2 = (lv_coord_t)(x0 + p2 - 1);
    } else {
        lv_coord_t y0 = a.y2; // vertical bars grow upwards
        a.y2 = (lv_coord_t)(y0 - p1);
        a.y1 = (lv_coord_t)(y0 - p2 + 1);
    }
    return a;
}

// Draws the background and then the indicator over it. The cover check says no, so whatever lies
// behind the bar is drawn too, and the pass after the children goes to the base object.
lv_design_res_t bar_design(lv_obj_t *bar, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    if (mode == LV_DESIGN_DRAW_POST) return bar_ancestor_design(bar, clip, mode);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_obj_init_draw_rect_dsc(bar, LV_BAR_PART_BG, &d);
    lv_draw_rect(&bar->coords, clip, &d);
    lv_area_t ia = indic_area(bar);
    if (ia.x1 <= ia.x2 && ia.y1 <= ia.y2) {
        lv_draw_rect_dsc_t i;
        lv_draw_rect_dsc_init(&i);
        lv_obj_init_draw_rect_dsc(bar, LV_BAR_PART_INDIC, &i);
        // A rounded indicator stays within the rounded background.
        lv_draw_mask_radius_param_t m;
        lv_draw_mask_radius_init(&m, &bar->coords, lv_obj_get_style_radius(bar, LV_BAR_PART_BG), false);
        int16_t id = lv_draw_mask_add(&m, nullptr);
        lv_draw_rect(&ia, clip, &i);
        // The mask has to go straight after the indicator, or it would also cut what is drawn
        // later, such as a slider's knob.
        lv_draw_mask_remove_id(id);
    }
    return LV_DESIGN_RES_OK;
}

lv_res_t bar_signal(lv_obj_t *bar, lv_signal_t sign, void *param) {
    lv_bar_ext_t *e = bar_ext(bar);
    // Style requests are answered before the ancestor is asked, because the indicator's list lives
    // in the extension. Parts unknown here are passed down.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_BAR_PART_BG)
            info->result = &bar->style_list;
        else if (info->part == LV_BAR_PART_INDIC)
            info->result = &e->style_indic;
        else
            return LV_ANCESTOR_SIGNAL(bar_ancestor, bar, sign, param);
        return LV_RES_OK;
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(bar_ancestor, bar, sign, param);
    // In LVGL a result other than LV_RES_OK can mean that the object was deleted, so nothing may
    // touch it after this.
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_bar");
    case LV_SIGNAL_CLEANUP:
        // A null callback removes the bar's animations whichever function they run, so none of
        // them calls back into a deleted object.
        lv_anim_del(bar, nullptr);
        _lv_style_list_reset(&e->style_indic);
        break;
    case LV_SIGNAL_REFR_EXT_DRAW_PAD:
        // The ancestor has set its own padding by now; taking the larger value keeps it.
        bar->ext_draw_pad =
            LV_MATH_MAX(bar->ext_draw_pad, lv_obj_get_draw_rect_ext_pad_size(bar, LV_BAR_PART_INDIC));
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

// v is the progress of the animation, not a bar value; shown() turns it into one at drawing time.
void bar_anim_cb(void *var, lv_anim_value_t v) {
    auto *bar = static_cast<lv_obj_t *>(var);
    bar_ext(bar)->cur_anim_state = v;
    lv_obj_invalidate(bar);
}
// Going back to the idle state makes shown() return cur_value, which lv_bar_set_value stored
// before the animation began.
void bar_anim_ready(lv_anim_t *a) {
    auto *bar = static_cast<lv_obj_t *>(a->var);
    bar_ext(bar)->cur_anim_state = LV_BAR_ANIM_STATE_INV;
    lv_obj_invalidate(bar);
}

} // namespace

// Shared constructor of bars, sliders and switches. ext_size is the size of the caller's own
// extension, which must be at least that of lv_bar_ext_t. The theme is left to the callers, as
// each applies its own; null is returned if memory runs out.
lv_obj_t *_lv_bar_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size) {
    lv_obj_t *bar = lv_obj_create(par, copy);
    if (!bar) return nullptr;
    if (!bar_ancestor) {
        // Read before the bar's own callbacks are installed; later the ancestor would be
        // bar_signal itself and the chain would not end.
        bar_ancestor = lv_obj_get_signal_cb(bar);
        bar_ancestor_design = lv_obj_get_design_cb(bar);
    }
    auto *e = static_cast<lv_bar_ext_t *>(lv_obj_allocate_ext_attr(bar, ext_size));
    if (!e) {
        lv_obj_del(bar);
        return nullptr;
    }
    e->min_value = 0;
    e->max_value = 100;
    e->anim_time = 200;
    e->cur_anim_state = LV_BAR_ANIM_STATE_INV;
    lv_style_list_init(&e->style_indic);
    // Installed after the extension and its style list are ready, because bar_signal and
    // bar_design use them without a check.
    lv_obj_set_signal_cb(bar, bar_signal);
    lv_obj_set_design_cb(bar, bar_design);
    if (!copy) {
        lv_obj_set_click(bar, false);
        lv_obj_set_size(bar, 200, 13);
    } else if (lv_bar_ext_t *ce = bar_ext(copy)) {
        // The values are copied but not a running animation: the copy stays idle and shows the
        // final value at once.
        e->min_value = ce->min_value;
        e->max_value = ce->max_value;
        e->cur_value = ce->cur_value;
        e->start_value = ce->start_value;
        e->type = ce->type;
        e->anim_time = ce->anim_time;
        lv_style_list_copy(&e->style_indic, &ce->style_indic);
    }
    return bar;
}

extern "C" lv_obj_t *lv_bar_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *bar = _lv_bar_create_as(par, copy, sizeof(lv_bar_ext_t));
    if (bar && !copy) lv_theme_apply(bar, LV_THEME_BAR);
    return bar;
}

// Stores the clamped value at once and lets only the picture lag behind when animated. Setting the
// value already held does nothing, so an animation towards it runs on.
extern "C" void lv_bar_set_value(lv_obj_t *bar, int16_t value, lv_anim_enable_t anim) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e);
    value = (int16_t)LV_MATH_MIN(LV_MATH_MAX(value, e->min_value), e->max_value);
    if (e->cur_value == value) return;
    // Has to be read before cur_value changes. If a move from 0 to 100 has reached 50 and 20 is
    // set, the new animation starts at 50 and does not jump.
    int32_t from = shown(e);
    e->cur_value = value;
    if (anim == LV_ANIM_ON && e->anim_time > 0) {
        e->cur_anim_from = from;
        e->cur_anim_to = value;
        e->cur_anim_state = LV_BAR_ANIM_STATE_START;
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_var(&a, bar);
        lv_anim_set_exec_cb(&a, bar_anim_cb);
        lv_anim_set_ready_cb(&a, bar_anim_ready);
        // Runs over the progress states rather than the values, so the same steps serve any
        // distance.
        lv_anim_set_values(&a, LV_BAR_ANIM_STATE_START, LV_BAR_ANIM_STATE_END);
        lv_anim_set_time(&a, e->anim_time);
        lv_anim_start(&a);
    } else {
        // An animation still running would keep writing its state and cover up the new value.
        lv_anim_del(bar, bar_anim_cb);
        e->cur_anim_state = LV_BAR_ANIM_STATE_INV;
    }
    lv_obj_invalidate(bar);
}

extern "C" void lv_bar_set_start_value(lv_obj_t *bar, int16_t v, lv_anim_enable_t) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e);
    // The start cannot be set above the current value. If the value later drops below it,
    // indic_area swaps the two. The animation argument is unused, so the change shows at once.
    e->start_value = (int16_t)LV_MATH_MIN(LV_MATH_MAX(v, e->min_value), e->cur_value);
    lv_obj_invalidate(bar);
}

// A reversed range is refused and the old one kept, since the clamps rely on the minimum not
// exceeding the maximum. Equal ends are accepted. The value and the start are pulled into the new
// range, without an event.
extern "C" void lv_bar_set_range(lv_obj_t *bar, int16_t min, int16_t max) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e);
    if (min > max) {
        LV_LOG_WARN("minimum above maximum");
        return;
    }
    e->min_value = min;
    e->max_value = max;
    e->cur_value = (int16_t)LV_MATH_MIN(LV_MATH_MAX(e->cur_value, min), max);
    e->start_value = (int16_t)LV_MATH_MIN(LV_MATH_MAX(e->start_value, min), max);
    lv_obj_invalidate(bar);
}

extern "C" void lv_bar_set_type(lv_obj_t *bar, lv_bar_type_t type) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e);
    e->type = type;
    // A start value has meaning for the custom type alone, so leaving that type drops it.
    if (type != LV_BAR_TYPE_CUSTOM) e->start_value = e->min_value;
    lv_obj_invalidate(bar);
}
extern "C" void lv_bar_set_anim_time(lv_obj_t *bar, uint16_t t) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e);
    e->anim_time = t;
}
// During an animation this is already the target, not what the screen shows. A null bar gives 0.
extern "C" int16_t lv_bar_get_value(const lv_obj_t *bar) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e, 0);
    return e->cur_value;
}
extern "C" int16_t lv_bar_get_start_value(const lv_obj_t *bar) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e, 0);
    // For the other types the minimum is reported, whatever the indicator's drawn start is.
    return e->type == LV_BAR_TYPE_CUSTOM ? e->start_value : e->min_value;
}
extern "C" int16_t lv_bar_get_min_value(const lv_obj_t *bar) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e, 0);
    return e->min_value;
}
extern "C" int16_t lv_bar_get_max_value(const lv_obj_t *bar) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e, 0);
    return e->max_value;
}
extern "C" lv_bar_type_t lv_bar_get_type(lv_obj_t *bar) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e, LV_BAR_TYPE_NORMAL);
    return e->type;
}
extern "C" uint16_t lv_bar_get_anim_time(const lv_obj_t *bar) {
    lv_bar_ext_t *e = bar_ext(bar);
    LV_NULL_RETURN(e, 0);
    return e->anim_time;
}

// ---- sliders ----

namespace {

lv_slider_ext_t *slider_ext(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_slider_ext_t *>(o->ext_attr) : nullptr;
}

// The knob: a square (or circle) as thick as the bar, around the value's end.
lv_area_t knob_area(const lv_obj_t *s, lv_style_list_t *) {
    lv_area_t ia = indic_area(s);
    bool hor = horizontal(s);
    lv_coord_t size = hor ? lv_obj_get_height(s) : lv_obj_get_width(s);
    // The far end of the indicator: right for a horizontal slider, top for a vertical one.
    lv_coord_t c = hor ? ia.x2 : ia.y1;
    // At the minimum a horizontal indicator is empty and its x2 lies one pixel left of x1, so the
    // knob is centred on x1 instead.
    if (bar_ext(s)->cur_value == bar_ext(s)->min_value && ia.x1 > ia.x2) c = hor ? ia.x1 : ia.y2;
    lv_area_t k;
    // The knob reaches size / 2 before c and is size pixels long: 20 pixels around c = 100 cover
    // 90 to 109.
    if (hor)
        k = {(lv_coord_t)(c - size / 2), s->coords.y1, (lv_coord_t)(c - size / 2 + size - 1), s->coords.y2};
    else
        k = {s->coords.x1, (lv_coord_t)(c - size / 2), s->coords.x2, (lv_coord_t)(c - size / 2 + size - 1)};
    _lv_area_add_pad(s, LV_SLIDER_PART_KNOB, &k);
    return k;
}

lv_design_res_t slider_design(lv_obj_t *s, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    // The bar goes first so that the knob lies on top of it. For the pass after the children this
    // call just reaches the base object.
    bar_design(s, clip, mode);
    if (mode == LV_DESIGN_DRAW_MAIN) {
        lv_area_t k = knob_area(s, nullptr);
        lv_draw_rect_dsc_t d;
        lv_draw_rect_dsc_init(&d);
        lv_obj_init_draw_rect_dsc(s, LV_SLIDER_PART_KNOB, &d);
        lv_draw_rect(&k, clip, &d);
    }
    return LV_DESIGN_RES_OK;
}

// Turns a position on the slider into a value and sends an event only if the value changes, so
// holding still sends nothing.
void value_from_point(lv_obj_t *s, const lv_point_t &p) {
    lv_bar_ext_t *e = bar_ext(s);
    bool hor = horizontal(s);
    lv_coord_t len = hor ? lv_obj_get_width(s) : lv_obj_get_height(s);
    // Vertical sliders count from the bottom edge, as their indicator grows upwards.
    lv_coord_t pos = hor ? (lv_coord_t)(p.x - s->coords.x1) : (lv_coord_t)(s->coords.y2 - p.y);
    // Divides by len - 1 so that the last pixel gives the maximum: 201 pixels and a range of 0 to
    // 100 give 50 at position 100. A slider one pixel long divides by 1.
    int32_t v = e->min_value + (int32_t)pos * (e->max_value - e->min_value) / LV_MATH_MAX(1, len - 1);
    // The pointer may be outside the slider during a drag, so the result has to be clamped.
    v = LV_MATH_MIN(LV_MATH_MAX(v, (int32_t)e->min_value), (int32_t)e->max_value);
    if (v != e->cur_value) {
        // Without animation, so the knob stays under the pointer.
        lv_bar_set_value(s, (int16_t)v, LV_ANIM_OFF);
        lv_event_send(s, LV_EVENT_VALUE_CHANGED, nullptr);
    }
}

lv_res_t slider_signal(lv_obj_t *s, lv_signal_t sign, void *param) {
    lv_slider_ext_t *e = slider_ext(s);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_SLIDER_PART_KNOB) {
            info->result = &e->style_knob;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(slider_ancestor, s, sign, param);
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(slider_ancestor, s, sign, param);
    if (r != LV_RES_OK) return r;
    // param is an input device for the press signals alone; other signals pass something else, so
    // indev must not be used in their cases.
    auto *indev = static_cast<lv_indev_t *>(param);
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_slider");
    case LV_SIGNAL_CLEANUP:
        _lv_style_list_reset(&e->style_knob);
        break;
    case LV_SIGNAL_PRESSED:
        // Falls through on purpose: a press moves the knob to the pointer at once, without waiting
        // for a movement.
        e->dragging = 1;
        [[fallthrough]];
    case LV_SIGNAL_PRESSING:
        // Keys and encoders have no position, so their presses do not move the knob.
        if (indev && indev->driver.type == LV_INDEV_TYPE_POINTER && e->dragging) {
            lv_point_t p;
            lv_indev_get_point(indev, &p);
            value_from_point(s, p);
        }
        break;
    case LV_SIGNAL_RELEASED:
    case LV_SIGNAL_PRESS_LOST:
        e->dragging = 0;
        break;
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<uint32_t *>(param);
        int16_t v = lv_bar_get_value(s);
        if (c == LV_KEY_RIGHT || c == LV_KEY_UP)
            v++;
        else if (c == LV_KEY_LEFT || c == LV_KEY_DOWN)
            v--;
        else
            break;
        int16_t before = lv_bar_get_value(s);
        lv_bar_set_value(s, v, LV_ANIM_ON);
        // At an end of the range lv_bar_set_value clamps the step away, the value stays the same
        // and no event goes out. The event's result is returned because a handler may delete the
        // slider.
        if (lv_bar_get_value(s) != before) return lv_event_send(s, LV_EVENT_VALUE_CHANGED, nullptr);
        break;
    }
    case LV_SIGNAL_GET_EDITABLE:
        *static_cast<bool *>(param) = true;
        break;
    case LV_SIGNAL_REFR_EXT_DRAW_PAD: {
        lv_coord_t pad = LV_MATH_MAX(lv_obj_get_style_pad_left(s, LV_SLIDER_PART_KNOB),
                                     lv_obj_get_style_pad_top(s, LV_SLIDER_PART_KNOB));
        // At the ends the knob sticks out by half the bar's thickness: a slider of 200 by 20
        // reserves 20 / 2 + 1 = 11 pixels, plus the knob's padding and its own drawing extras.
        lv_coord_t half = (lv_coord_t)(LV_MATH_MIN(lv_obj_get_width(s), lv_obj_get_height(s)) / 2 + 1);
        s->ext_draw_pad =
            LV_MATH_MAX(s->ext_draw_pad,
                        (lv_coord_t)(half + pad + lv_obj_get_draw_rect_ext_pad_size(s, LV_SLIDER_PART_KNOB)));
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_slider_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *s = _lv_bar_create_as(par, copy, sizeof(lv_slider_ext_t));
    if (!s) return nullptr;
    // At this point the callback is bar_signal, so slider signals reach the bar and through it the
    // base object.
    if (!slider_ancestor) slider_ancestor = lv_obj_get_signal_cb(s);
    lv_slider_ext_t *e = slider_ext(s);
    // The list has to be ready before slider_signal is installed, as that hands it out for the
    // knob part.
    lv_style_list_init(&e->style_knob);
    lv_obj_set_signal_cb(s, slider_signal);
    lv_obj_set_design_cb(s, slider_design);
    if (!copy) {
        lv_obj_set_click(s, true);
        // Keeps the press when the pointer slides off the slider, so a drag goes on.
        lv_obj_add_protect(s, LV_PROTECT_PRESS_LOST);
        // Ten extra pixels above and below make a thin slider easier to hit.
        lv_obj_set_ext_click_area(s, 0, 0, 10, 10);
        lv_theme_apply(s, LV_THEME_SLIDER);
    } else if (lv_slider_ext_t *ce = slider_ext(copy)) {
        lv_style_list_copy(&e->style_knob, &ce->style_knob);
    }
    // Needed again here: the padding depends on the knob, which bar_signal knows nothing of, and
    // on the styles just set.
    lv_obj_refresh_ext_draw_pad(s);
    return s;
}

extern "C" void lv_slider_set_value(lv_obj_t *s, int16_t v, lv_anim_enable_t anim) {
    lv_bar_set_value(s, v, anim);
}
extern "C" void lv_slider_set_left_value(lv_obj_t *s, int16_t v, lv_anim_enable_t anim) {
    lv_bar_set_start_value(s, v, anim);
}
extern "C" void lv_slider_set_range(lv_obj_t *s, int16_t min, int16_t max) {
    lv_bar_set_range(s, min, max);
}
extern "C" void lv_slider_set_anim_time(lv_obj_t *s, uint16_t t) {
    lv_bar_set_anim_time(s, t);
}
// Translates between two separate enums; a type it does not know becomes normal.
// lv_slider_get_type is the reverse.
extern "C" void lv_slider_set_type(lv_obj_t *s, lv_slider_type_t type) {
    lv_bar_set_type(s, type == LV_SLIDER_TYPE_RANGE         ? (lv_bar_type_t)LV_BAR_TYPE_CUSTOM
                       : type == LV_SLIDER_TYPE_SYMMETRICAL ? (lv_bar_type_t)LV_BAR_TYPE_SYMMETRICAL
                                                            : (lv_bar_type_t)LV_BAR_TYPE_NORMAL);
}
extern "C" int16_t lv_slider_get_value(const lv_obj_t *s) {
    return lv_bar_get_value(s);
}
extern "C" int16_t lv_slider_get_left_value(const lv_obj_t *s) {
    return lv_bar_get_start_value(s);
}
extern "C" int16_t lv_slider_get_min_value(const lv_obj_t *s) {
    return lv_bar_get_min_value(s);
}
extern "C" int16_t lv_slider_get_max_value(const lv_obj_t *s) {
    return lv_bar_get_max_value(s);
}
// True from the press until the release or the loss of the press, even if the knob has not moved.
extern "C" bool lv_slider_is_dragged(const lv_obj_t *s) {
    lv_slider_ext_t *e = slider_ext(s);
    LV_NULL_RETURN(e, false);
    return e->dragging;
}
extern "C" uint16_t lv_slider_get_anim_time(lv_obj_t *s) {
    return lv_bar_get_anim_time(s);
}
extern "C" lv_slider_type_t lv_slider_get_type(lv_obj_t *s) {
    lv_bar_type_t t = lv_bar_get_type(s);
    return t == LV_BAR_TYPE_CUSTOM        ? (lv_slider_type_t)LV_SLIDER_TYPE_RANGE
           : t == LV_BAR_TYPE_SYMMETRICAL ? (lv_slider_type_t)LV_SLIDER_TYPE_SYMMETRICAL
                                          : (lv_slider_type_t)LV_SLIDER_TYPE_NORMAL;
}

// ---- switches: a bar of 0..1 whose knob sits at one end ----

namespace {

lv_switch_ext_t *sw_ext(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_switch_ext_t *>(o->ext_attr) : nullptr;
}

// Draws background, indicator and knob itself instead of calling bar_design, because the knob
// travels within the switch and does not stick out at the ends.
lv_design_res_t switch_design(lv_obj_t *sw, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    if (mode != LV_DESIGN_DRAW_MAIN) return bar_ancestor_design(sw, clip, mode);
    lv_bar_ext_t *e = bar_ext(sw);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_obj_init_draw_rect_dsc(sw, LV_SWITCH_PART_BG, &d);
    lv_draw_rect(&sw->coords, clip, &d);
    // The indicator grows with the knob's travel.
    int32_t st = e->cur_anim_state < 0 ? (e->cur_value ? 256 : 0)
                                       : (e->cur_anim_to ? e->cur_anim_state : 256 - e->cur_anim_state);
    lv_coord_t h = lv_obj_get_height(sw), w = lv_obj_get_width(sw);
    lv_coord_t travel = (lv_coord_t)(w - h);
    // st runs from 0 (off) to 256 (on), so LV_BAR_ANIM_STATE_END has to be 256 as well. At 57 by
    // 28 the travel is 29: halfway the knob is 14 pixels in, and at 256 it ends on the last
    // column.
    lv_coord_t kx = (lv_coord_t)(sw->coords.x1 + travel * st / 256);
    lv_area_t ia = sw->coords;
    // The indicator reaches to the knob's right edge, so no gap shows between them.
    ia.x2 = (lv_coord_t)(kx + h - 1);
    if (st > 0) {
        lv_draw_rect_dsc_t i;
        lv_draw_rect_dsc_init(&i);
        lv_obj_init_draw_rect_dsc(sw, LV_SWITCH_PART_INDIC, &i);
        lv_draw_rect(&ia, clip, &i);
    }
    lv_area_t k = {kx, sw->coords.y1, (lv_coord_t)(kx + h - 1), sw->coords.y2};
    _lv_area_add_pad(sw, LV_SWITCH_PART_KNOB, &k);
    lv_draw_rect_dsc_t kd;
    lv_draw_rect_dsc_init(&kd);
    lv_obj_init_draw_rect_dsc(sw, LV_SWITCH_PART_KNOB, &kd);
    lv_draw_rect(&k, clip, &kd);
    return LV_DESIGN_RES_OK;
}

lv_res_t switch_signal(lv_obj_t *sw, lv_signal_t sign, void *param) {
    lv_switch_ext_t *e = sw_ext(sw);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_SWITCH_PART_KNOB) {
            info->result = &e->style_knob;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(switch_ancestor, sw, sign, param);
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(switch_ancestor, sw, sign, param);
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_switch");
    case LV_SIGNAL_CLEANUP:
        _lv_style_list_reset(&e->style_knob);
        break;
    case LV_SIGNAL_RELEASED: {
        // If the pointer was dragging something, such as a scrolled page, the release does not
        // toggle the switch.
        if (lv_indev_is_dragging(lv_indev_get_act())) break;
        uint32_t v = lv_switch_toggle(sw, LV_ANIM_ON);
        // v is a local variable, so the event's data is valid only while the handlers run.
        return lv_event_send(sw, LV_EVENT_VALUE_CHANGED, &v);
    }
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<uint32_t *>(param), v;
        if (c == LV_KEY_RIGHT || c == LV_KEY_UP) {
            // A key that asks for the present state changes nothing and sends no event.
            if (lv_switch_get_state(sw)) break;
            lv_switch_on(sw, LV_ANIM_ON);
            v = 1;
        } else if (c == LV_KEY_LEFT || c == LV_KEY_DOWN) {
            if (!lv_switch_get_state(sw)) break;
            lv_switch_off(sw, LV_ANIM_ON);
            v = 0;
        } else {
            break;
        }
        return lv_event_send(sw, LV_EVENT_VALUE_CHANGED, &v);
    }
    case LV_SIGNAL_REFR_EXT_DRAW_PAD: {
        // Just the padding counts, without the slider's half thickness, as the knob stays between
        // the ends.
        lv_coord_t pad = LV_MATH_MAX(lv_obj_get_style_pad_left(sw, LV_SWITCH_PART_KNOB),
                                     lv_obj_get_style_pad_top(sw, LV_SWITCH_PART_KNOB));
        sw->ext_draw_pad = LV_MATH_MAX(
            sw->ext_draw_pad, (lv_coord_t)(pad + lv_obj_get_draw_rect_ext_pad_size(sw, LV_SWITCH_PART_KNOB)));
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_switch_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *sw = _lv_bar_create_as(par, copy, sizeof(lv_switch_ext_t));
    if (!sw) return nullptr;
    if (!switch_ancestor) switch_ancestor = lv_obj_get_signal_cb(sw);
    lv_switch_ext_t *e = sw_ext(sw);
    lv_style_list_init(&e->style_knob);
    lv_obj_set_signal_cb(sw, switch_signal);
    lv_obj_set_design_cb(sw, switch_design);
    if (!copy) {
        // lv_switch_get_state compares the value with 1, so the range has to be 0 to 1. A copy
        // takes it from the original.
        lv_bar_set_range(sw, 0, 1);
        lv_obj_set_size(sw, 57, 28);
        lv_obj_set_click(sw, true);
        lv_obj_add_protect(sw, LV_PROTECT_PRESS_LOST);
        lv_theme_apply(sw, LV_THEME_SWITCH);
    } else if (lv_switch_ext_t *ce = sw_ext(copy)) {
        lv_style_list_copy(&e->style_knob, &ce->style_knob);
    }
    lv_obj_refresh_ext_draw_pad(sw);
    return sw;
}

// The value and the checked state have to change together: the value is what lv_switch_get_state
// reads, the state is what styles go by. Setting the bar's value directly would leave the state
// behind.
extern "C" void lv_switch_on(lv_obj_t *sw, lv_anim_enable_t anim) {
    LV_NULL_RETURN(sw);
    lv_bar_set_value(sw, 1, anim);
    lv_obj_add_state(sw, LV_STATE_CHECKED);
}
extern "C" void lv_switch_off(lv_obj_t *sw, lv_anim_enable_t anim) {
    LV_NULL_RETURN(sw);
    lv_bar_set_value(sw, 0, anim);
    lv_obj_clear_state(sw, LV_STATE_CHECKED);
}
// Returns the new state, which is valid at once even while the knob is still moving. It sends no
// event; switch_signal does that for user input.
extern "C" bool lv_switch_toggle(lv_obj_t *sw, lv_anim_enable_t anim) {
    LV_NULL_RETURN(sw, false);
    bool on = !lv_switch_get_state(sw);
    if (on)
        lv_switch_on(sw, anim);
    else
        lv_switch_off(sw, anim);
    return on;
}
extern "C" void lv_switch_set_anim_time(lv_obj_t *sw, uint16_t t) {
    lv_bar_set_anim_time(sw, t);
}
extern "C" bool lv_switch_get_state(const lv_obj_t *sw) {
    return lv_bar_get_value(sw) == 1;
}
extern "C" uint16_t lv_switch_get_anim_time(const lv_obj_t *sw) {
    return lv_bar_get_anim_time(sw);
}
