// Line meters: radial lines over an angle, symmetric about the bottom and
// turned by the angle offset; the lines up to the value are drawn in the line
// colour shading to the gradient colour, the others in the end colour and
// width. Mirrored, the value grows counter-clockwise.
#include "lv_widgets.h"

namespace {

// Draws a dial of radial lines whose first part, up to the current value, is highlighted. The
// setters clamp or normalise their input into the extension data and invalidate the object; the
// redraw then passes through lmeter_design to lv_linemeter_draw_scale, which derives all angles
// and colours anew. Creation is split so that a widget with larger extension data can build on the
// same base and callbacks. The two ancestor callbacks are shared by all line meters and are filled
// in by the first one created.
lv_signal_cb_t lmeter_ancestor;
lv_design_cb_t lmeter_ancestor_design;

lv_linemeter_ext_t *lmeter_ext(const lv_obj_t *o) {
    // An object of a smaller kind is refused rather than written past.
    return o && o->ext_attr && lv_mem_size(o->ext_attr) >= sizeof(lv_linemeter_ext_t)
               ? static_cast<lv_linemeter_ext_t *>(o->ext_attr)
               : nullptr;
}

lv_design_res_t lmeter_design(lv_obj_t *lmeter, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode != LV_DESIGN_DRAW_MAIN) return lmeter_ancestor_design(lmeter, clip, mode);
    // The ancestor paints first, so that the scale lines lie on top of its background.
    lmeter_ancestor_design(lmeter, clip, mode);
    lv_linemeter_draw_scale(lmeter, clip, LV_LINEMETER_PART_MAIN);
    return LV_DESIGN_RES_OK;
}

lv_res_t lmeter_signal(lv_obj_t *lmeter, lv_signal_t sign, void *param) {
    // Only the main part is resolved here; other parts go on to the ancestor.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_LINEMETER_PART_MAIN) {
            info->result = &lmeter->style_list;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(lmeter_ancestor, lmeter, sign, param);
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(lmeter_ancestor, lmeter, sign, param);
    if (r != LV_RES_OK) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_linemeter");
    return LV_RES_OK;
}

} // namespace

// The scale's geometry, shared with the gauge: centre, outer radius, the
// angle of the first line (degrees, 0 at the right, clockwise).
void _lv_linemeter_geometry(const lv_obj_t *lmeter, uint8_t part, lv_point_t *center, lv_coord_t *r_out,
                            int32_t *start_angle) {
    const lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    lv_coord_t left = lv_obj_get_style_pad_left(lmeter, part),
               right = lv_obj_get_style_pad_right(lmeter, part);
    lv_coord_t top = lv_obj_get_style_pad_top(lmeter, part);
    lv_coord_t w = (lv_coord_t)(lv_obj_get_width(lmeter) - left - right);
    lv_coord_t h = (lv_coord_t)(lv_obj_get_height(lmeter) - top - lv_obj_get_style_pad_bottom(lmeter, part));
    *r_out = (lv_coord_t)(LV_MATH_MIN(w, h) / 2);
    // The centre is that of the padded area, while the radius follows its shorter side. An area of
    // 200 by 100 gives a radius of 50 around (100, 50) from its corner.
    center->x = (lv_coord_t)(lmeter->coords.x1 + left + w / 2);
    center->y = (lv_coord_t)(lmeter->coords.y1 + top + h / 2);
    *start_angle = 90 + (360 - e->scale_angle) / 2 + e->angle_ofs;
}

// ext_size lets a derived widget reserve a larger structure that begins with the line meter's
// data. It must not be below sizeof(lv_linemeter_ext_t), or lmeter_ext would refuse the object. No
// theme is applied here, which leaves the choice to the caller.
lv_obj_t *_lv_linemeter_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size) {
    lv_obj_t *lmeter = lv_obj_create(par, copy);
    if (!lmeter) return nullptr;
    // Both callbacks must be read before they are replaced below, or the line meter's handlers
    // would end up calling themselves.
    if (!lmeter_ancestor) {
        lmeter_ancestor = lv_obj_get_signal_cb(lmeter);
        lmeter_ancestor_design = lv_obj_get_design_cb(lmeter);
    }
    auto *e = static_cast<lv_linemeter_ext_t *>(lv_obj_allocate_ext_attr(lmeter, ext_size));
    if (!e) {
        lv_obj_del(lmeter);
        return nullptr;
    }
    e->min_value = 0;
    e->max_value = 100;
    e->cur_value = 0;
    e->line_cnt = 18;
    e->scale_angle = 240;
    e->angle_ofs = 0;
    e->mirrored = 0;
    lv_obj_set_signal_cb(lmeter, lmeter_signal);
    lv_obj_set_design_cb(lmeter, lmeter_design);
    if (!copy) {
        // Only a new object gets the default size. A copy takes the source's line meter data in
        // one assignment; anything a derived widget keeps beyond that is for the widget itself to
        // copy.
        lv_obj_set_size(lmeter, LV_DPI * 3 / 2, LV_DPI * 3 / 2);
    } else if (const lv_linemeter_ext_t *ce = lmeter_ext(copy)) {
        *e = *ce;
        lv_obj_refresh_style(lmeter, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
    }
    return lmeter;
}

extern "C" lv_obj_t *lv_linemeter_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *lmeter = _lv_linemeter_create_as(par, copy, sizeof(lv_linemeter_ext_t));
    // A copy is not themed again, which could override the styles it was given.
    if (lmeter && !copy) lv_theme_apply(lmeter, LV_THEME_LINEMETER);
    return lmeter;
}

extern "C" void lv_linemeter_set_value(lv_obj_t *lmeter, int32_t value) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e);
    // Values outside the range are pulled to its nearer end, and one that leaves the stored value
    // unchanged causes no redraw.
    value = LV_MATH_MIN(LV_MATH_MAX(value, e->min_value), e->max_value);
    if (value == e->cur_value) return;
    e->cur_value = value;
    lv_obj_invalidate(lmeter);
}

extern "C" void lv_linemeter_set_range(lv_obj_t *lmeter, int32_t min, int32_t max) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e);
    // An inverted range is refused and the old one stays. Equal bounds are accepted; drawing
    // handles that case without dividing by zero.
    if (min > max) {
        LV_LOG_WARN("the minimum is above the maximum");
        return;
    }
    e->min_value = min;
    e->max_value = max;
    // Keeps the current value inside the new range: with a value of 80, a change to 0..50 leaves
    // 50.
    e->cur_value = LV_MATH_MIN(LV_MATH_MAX(e->cur_value, min), max);
    lv_obj_invalidate(lmeter);
}

extern "C" void lv_linemeter_set_scale(lv_obj_t *lmeter, uint16_t angle, uint16_t line_cnt) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e);
    // The angle is capped at a full turn. A line count of 0 is stored as it is and makes the scale
    // draw nothing.
    e->scale_angle = LV_MATH_MIN(angle, (uint16_t)360);
    e->line_cnt = line_cnt;
    lv_obj_invalidate(lmeter);
}

extern "C" void lv_linemeter_set_angle_offset(lv_obj_t *lmeter, uint16_t angle) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e);
    // Whole turns are removed, so 450 is stored and read back as 90.
    e->angle_ofs = (uint16_t)(angle % 360);
    lv_obj_invalidate(lmeter);
}

extern "C" void lv_linemeter_set_mirror(lv_obj_t *lmeter, bool mirror) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e);
    e->mirrored = mirror;
    lv_obj_invalidate(lmeter);
}

extern "C" int32_t lv_linemeter_get_value(const lv_obj_t *lmeter) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e, 0);
    return e->cur_value;
}
extern "C" int32_t lv_linemeter_get_min_value(const lv_obj_t *lmeter) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e, 0);
    return e->min_value;
}
extern "C" int32_t lv_linemeter_get_max_value(const lv_obj_t *lmeter) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e, 0);
    return e->max_value;
}
extern "C" uint16_t lv_linemeter_get_line_count(const lv_obj_t *lmeter) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e, 0);
    return e->line_cnt;
}
extern "C" uint16_t lv_linemeter_get_scale_angle(const lv_obj_t *lmeter) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e, 0);
    return e->scale_angle;
}
extern "C" uint16_t lv_linemeter_get_angle_offset(lv_obj_t *lmeter) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e, 0);
    return e->angle_ofs;
}
extern "C" bool lv_linemeter_get_mirror(lv_obj_t *lmeter) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e, false);
    return e->mirrored;
}

// Colours and widths come from the given part's styles, while value, range and angles come from
// the object.
extern "C" void lv_linemeter_draw_scale(lv_obj_t *lmeter, const lv_area_t *clip_area, uint8_t part) {
    lv_linemeter_ext_t *e = lmeter_ext(lmeter);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(clip_area);
    if (e->line_cnt == 0) return;
    lv_point_t c;
    lv_coord_t r_out;
    int32_t start;
    // With the default angle of 240 and no offset, the first line is at 90 + (360 - 240) / 2 = 150
    // degrees and the last at 390, that is 30, leaving a gap of 120 centred on the bottom.
    _lv_linemeter_geometry(lmeter, part, &c, &r_out, &start);
    // The inner end stays at least 1 from the centre when the scale width reaches or exceeds the
    // radius.
    lv_coord_t r_in = (lv_coord_t)LV_MATH_MAX(1, r_out - lv_obj_get_style_scale_width(lmeter, part));
    lv_draw_line_dsc_t ld;
    lv_draw_line_dsc_init(&ld);
    lv_obj_init_draw_line_dsc(lmeter, part, &ld);
    lv_color_t main_c = lv_obj_get_style_line_color(lmeter, part);
    lv_color_t grad_c = lv_obj_get_style_scale_grad_color(lmeter, part);
    lv_color_t end_c = lv_obj_get_style_scale_end_color(lmeter, part);
    lv_style_int_t main_w = lv_obj_get_style_line_width(lmeter, part);
    lv_style_int_t end_w = lv_obj_get_style_scale_end_line_width(lmeter, part);
    int32_t range = e->max_value - e->min_value;
    // 18 lines enclose 17 intervals. The minimum of 1 avoids a division by zero with a single
    // line.
    int32_t steps = LV_MATH_MAX(1, e->line_cnt - 1);
    int32_t level = range > 0 ? (e->cur_value - e->min_value) * steps / range : 0;
    for (int32_t i = 0; i < e->line_cnt; i++) {
        // Line i stands for value min + range * i / steps; mirrored, from the end.
        int32_t pos = e->mirrored ? steps - i : i;
        float a = (float)(start + (int32_t)e->scale_angle * pos / steps) * (float)M_PI / 180.f;
        float ca = cosf(a), sa = sinf(a);
        // Screen y grows downwards, so adding the sine makes angles run clockwise.
        lv_point_t p1 = {(lv_coord_t)lroundf(c.x + ca * r_in), (lv_coord_t)lroundf(c.y + sa * r_in)};
        lv_point_t p2 = {(lv_coord_t)lroundf(c.x + ca * r_out), (lv_coord_t)lroundf(c.y + sa * r_out)};
        if (i <= level) {
            ld.color = lv_color_mix(grad_c, main_c, (lv_opa_t)(i * 255 / steps));
            ld.width = main_w;
        } else {
            // The descriptor is reused for every line, so both branches must set colour and width.
            ld.color = end_c;
            ld.width = end_w;
        }
        lv_draw_line(&p1, &p2, clip_area, &ld);
    }
}
