// Gauges: a line meter whose value is the critical value (the scale beyond
// it in the end colour), major lines with their values as labels, and
// needles: lines from the centre in their own colours (or the needle part's
// line colour), or an image turned about its pivot; a knob in the centre.
#include <stdio.h>
#include <string.h>

#include "lv_widgets.h"

// The extension size is passed in so the line meter can allocate the gauge's larger block. The
// line meter setters and getters are then called on the gauge itself, and their state is read back
// here through the lmeter member.
lv_obj_t *_lv_linemeter_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);
// Both drawing helpers take the centre, outer radius and start angle from here, so major lines and
// needles keep to the same circle.
void _lv_linemeter_geometry(const lv_obj_t *lmeter, uint8_t part, lv_point_t *center, lv_coord_t *r_out,
                            int32_t *start_angle);

namespace {

// Both ancestor callbacks are taken once, from the first gauge created, and serve all later
// gauges.
lv_signal_cb_t gauge_ancestor;
lv_design_cb_t gauge_ancestor_design;

// The public functions pass the result to LV_NULL_RETURN, so a null object, one without an
// extension or one with too small a block ends the call quietly.
lv_gauge_ext_t *gauge_ext(const lv_obj_t *o) {
    // An object of a smaller kind is refused rather than written past.
    return o && o->ext_attr && lv_mem_size(o->ext_attr) >= sizeof(lv_gauge_ext_t)
               ? static_cast<lv_gauge_ext_t *>(o->ext_attr)
               : nullptr;
}

// Only file paths and symbols are freed, because lv_gauge_set_needle_img duplicated just those; an
// image descriptor still belongs to the caller. The kind is worked out again from the pointer, so
// this must run while the text is intact.
void free_img(lv_gauge_ext_t *e) {
    lv_img_src_t t = lv_img_src_get_type(e->needle_img);
    if (t == LV_IMG_SRC_FILE || t == LV_IMG_SRC_SYMBOL) lv_mem_free(e->needle_img);
    e->needle_img = nullptr;
}

// The angle (degrees) of a value on the scale.
float angle_of(const lv_gauge_ext_t *e, int32_t start, int32_t v) {
    // The value is clamped, then mapped linearly. With a 220 degree scale and a range of 0 to 100,
    // value 50 lies 110 degrees past the start. An empty range gives the start angle instead of a
    // division by zero.
    const lv_linemeter_ext_t &m = e->lmeter;
    int32_t range = m.max_value - m.min_value;
    v = LV_MATH_MIN(LV_MATH_MAX(v, m.min_value), m.max_value);
    return (float)start + (range > 0 ? (float)m.scale_angle * (float)(v - m.min_value) / (float)range : 0.f);
}

// Draws one major line and one label per step along the scale. With a label count of 0 neither is
// drawn.
void draw_major(lv_obj_t *gauge, const lv_gauge_ext_t *e, const lv_area_t *clip) {
    if (e->label_count == 0) return;
    const lv_linemeter_ext_t &m = e->lmeter;
    lv_point_t c;
    lv_coord_t r_out;
    int32_t start;
    _lv_linemeter_geometry(gauge, LV_GAUGE_PART_MAIN, &c, &r_out, &start);
    // The inner end is kept at least one pixel from the centre when the scale width exceeds the
    // radius.
    lv_coord_t r_in =
        (lv_coord_t)LV_MATH_MAX(1, r_out - lv_obj_get_style_scale_width(gauge, LV_GAUGE_PART_MAJOR));
    // Labels are centred on a smaller circle, inside the major lines by the main part's inner
    // padding.
    lv_coord_t r_label = (lv_coord_t)(r_in - lv_obj_get_style_pad_inner(gauge, LV_GAUGE_PART_MAIN));
    lv_draw_line_dsc_t ld;
    lv_draw_line_dsc_init(&ld);
    lv_obj_init_draw_line_dsc(gauge, LV_GAUGE_PART_MAJOR, &ld);
    lv_color_t main_c = lv_obj_get_style_line_color(gauge, LV_GAUGE_PART_MAJOR);
    lv_color_t end_c = lv_obj_get_style_scale_end_color(gauge, LV_GAUGE_PART_MAJOR);
    lv_style_int_t main_w = lv_obj_get_style_line_width(gauge, LV_GAUGE_PART_MAJOR);
    lv_style_int_t end_w = lv_obj_get_style_scale_end_line_width(gauge, LV_GAUGE_PART_MAJOR);
    lv_draw_label_dsc_t td;
    lv_draw_label_dsc_init(&td);
    lv_obj_init_draw_label_dsc(gauge, LV_GAUGE_PART_MAJOR, &td);
    // Six labels make five steps. A single label would make zero, so the divisor is held at 1 and
    // that label lands at the start of the scale.
    int32_t steps = LV_MATH_MAX(1, e->label_count - 1);
    for (int32_t i = 0; i < e->label_count; i++) {
        // Multiplying before dividing makes the last label hit the maximum exactly. A range of 0
        // to 10 with four labels gives 0, 3, 6 and 10, since fractions are dropped.
        int32_t v = m.min_value + (m.max_value - m.min_value) * i / steps;
        // The step is cut to whole degrees before the change to radians: 220 degrees over five
        // steps gives 0, 44, 88 and so on. Screen y grows downwards, so rising angles run
        // clockwise.
        float a = (float)(start + (int32_t)m.scale_angle * i / steps) * (float)M_PI / 180.f;
        float ca = cosf(a), sa = sinf(a);
        lv_point_t p1 = {(lv_coord_t)lroundf(c.x + ca * r_in), (lv_coord_t)lroundf(c.y + sa * r_in)};
        lv_point_t p2 = {(lv_coord_t)lroundf(c.x + ca * r_out), (lv_coord_t)lroundf(c.y + sa * r_out)};
        // The comparison is strict: with a critical value of 80 the line at 80 keeps the normal
        // colour and width, and the one at 100 takes the end style.
        bool critical = v > m.cur_value;
        ld.color = critical ? end_c : main_c;
        ld.width = critical ? end_w : main_w;
        lv_draw_line(&p1, &p2, clip, &ld);
        // Sixteen bytes hold the longest 32-bit value, eleven characters with its sign, plus the
        // terminator.
        char txt[16];
        snprintf(txt, sizeof txt, "%d", (int)v);
        lv_point_t sz;
        _lv_txt_get_size(&sz, txt, td.font, td.letter_space, td.line_space, LV_COORD_MAX, LV_TXT_FLAG_NONE);
        lv_coord_t lx = (lv_coord_t)lroundf(c.x + ca * r_label), ly = (lv_coord_t)lroundf(c.y + sa * r_label);
        // Area edges are inclusive, hence the minus one: a text 20 wide centred on x 100 covers 90
        // to 109.
        lv_area_t la = {(lv_coord_t)(lx - sz.x / 2), (lv_coord_t)(ly - sz.y / 2),
                        (lv_coord_t)(lx - sz.x / 2 + sz.x - 1), (lv_coord_t)(ly - sz.y / 2 + sz.y - 1)};
        lv_draw_label(&la, clip, &td, txt, nullptr);
    }
}

void draw_needles(lv_obj_t *gauge, const lv_gauge_ext_t *e, const lv_area_t *clip) {
    lv_point_t c;
    lv_coord_t r_out;
    int32_t start;
    _lv_linemeter_geometry(gauge, LV_GAUGE_PART_MAIN, &c, &r_out, &start);
    // The needle part's inner padding shortens the needles from the outer radius of the scale.
    lv_coord_t r = (lv_coord_t)(r_out - lv_obj_get_style_pad_inner(gauge, LV_GAUGE_PART_NEEDLE));
    lv_draw_line_dsc_t ld;
    lv_draw_line_dsc_init(&ld);
    lv_obj_init_draw_line_dsc(gauge, LV_GAUGE_PART_NEEDLE, &ld);
    // Used for each needle when no colour array was given.
    lv_color_t plain = ld.color;
    lv_draw_img_dsc_t id;
    lv_draw_img_dsc_init(&id);
    lv_obj_init_draw_img_dsc(gauge, LV_GAUGE_PART_NEEDLE, &id);
    lv_img_header_t hd;
    // The header is read once for all needles. If the decoder can't read the image, the needles
    // are drawn as lines and hd is not used.
    bool img = e->needle_img && lv_img_decoder_get_info(e->needle_img, &hd) == LV_RES_OK;
    for (uint8_t i = 0; i < e->needle_count; i++) {
        float deg = angle_of(e, start, e->values[i]);
        // The array is indexed by needle, so it must hold at least needle_count colours.
        lv_color_t col = e->needle_colors ? e->needle_colors[i] : plain;
        if (img) {
            // The image points to the right; its pivot sits on the centre.
            int a = (int)lroundf(deg * 10.f) % 3600;
            // Image angles are tenths of a degree, and the remainder keeps its sign in C++. So -30
            // degrees becomes -300 and then 3300, which fits the unsigned field.
            id.angle = (uint16_t)(a < 0 ? a + 3600 : a);
            id.pivot = e->needle_img_pivot;
            // Given colours tint the image at full strength; without them the recolouring from the
            // needle style stays as it is.
            if (e->needle_colors) {
                id.recolor = col;
                id.recolor_opa = LV_OPA_COVER;
            }
            // The area is shifted so that the pivot falls on the gauge's centre. The far corner is
            // filled in below from the decoded size, with inclusive edges: a width of 100 starting
            // at x 50 ends at 149.
            lv_area_t ia = {(lv_coord_t)(c.x - e->needle_img_pivot.x),
                            (lv_coord_t)(c.y - e->needle_img_pivot.y), 0, 0};
            ia.x2 = (lv_coord_t)(ia.x1 + (lv_coord_t)hd.w - 1);
            ia.y2 = (lv_coord_t)(ia.y1 + (lv_coord_t)hd.h - 1);
            lv_draw_img(&ia, clip, e->needle_img, &id);
            continue;
        }
        float a = deg * (float)M_PI / 180.f;
        lv_point_t p = {(lv_coord_t)lroundf(c.x + cosf(a) * r), (lv_coord_t)lroundf(c.y + sinf(a) * r)};
        ld.color = col;
        lv_draw_line(&c, &p, clip, &ld);
    }
    // The knob comes after the needle lines so it covers the point where they meet. An image
    // needle gets none. A size of 11 around x 100 covers 95 to 105.
    lv_coord_t k = lv_obj_get_style_size(gauge, LV_GAUGE_PART_NEEDLE);
    if (k > 0 && !img) {
        lv_draw_rect_dsc_t kd;
        lv_draw_rect_dsc_init(&kd);
        lv_obj_init_draw_rect_dsc(gauge, LV_GAUGE_PART_NEEDLE, &kd);
        lv_area_t ka = {(lv_coord_t)(c.x - k / 2), (lv_coord_t)(c.y - k / 2),
                        (lv_coord_t)(c.x - k / 2 + k - 1), (lv_coord_t)(c.y - k / 2 + k - 1)};
        lv_draw_rect(&ka, clip, &kd);
    }
}

// Modes other than the main drawing pass straight to the line meter. In the main pass the order is
// the stacking: background and minor lines, then major lines and labels, then needles on top.
lv_design_res_t gauge_design(lv_obj_t *gauge, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode != LV_DESIGN_DRAW_MAIN) return gauge_ancestor_design(gauge, clip, mode);
    // The line meter's design: the background and the minor lines.
    gauge_ancestor_design(gauge, clip, mode);
    lv_gauge_ext_t *e = gauge_ext(gauge);
    draw_major(gauge, e, clip);
    draw_needles(gauge, e, clip);
    return LV_DESIGN_RES_OK;
}

lv_res_t gauge_signal(lv_obj_t *gauge, lv_signal_t sign, void *param) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    // Style requests are answered first, because the major and needle parts have their style lists
    // in the gauge's own extension. Unknown parts go on to the line meter.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_GAUGE_PART_MAIN)
            info->result = &gauge->style_list;
        else if (info->part == LV_GAUGE_PART_MAJOR)
            info->result = &e->style_strong;
        else if (info->part == LV_GAUGE_PART_NEEDLE)
            info->result = &e->style_needle;
        else
            return LV_ANCESTOR_SIGNAL(gauge_ancestor, gauge, sign, param);
        return LV_RES_OK;
    }
    // The line meter handles the signal first, and any result but OK stops the gauge from acting
    // on it.
    lv_res_t r = LV_ANCESTOR_SIGNAL(gauge_ancestor, gauge, sign, param);
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_gauge");
    // Frees what the gauge allocated itself. The colour array is left alone because only the
    // caller's pointer was stored.
    case LV_SIGNAL_CLEANUP:
        lv_mem_free(e->values);
        e->values = nullptr;
        e->needle_count = 0;
        free_img(e);
        _lv_style_list_reset(&e->style_needle);
        _lv_style_list_reset(&e->style_strong);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_gauge_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *gauge = _lv_linemeter_create_as(par, copy, sizeof(lv_gauge_ext_t));
    if (!gauge) return nullptr;
    // This must happen before the gauge's own callbacks are installed. Read afterwards, the
    // ancestor would be gauge_signal itself and every signal would recurse without end.
    if (!gauge_ancestor) {
        gauge_ancestor = lv_obj_get_signal_cb(gauge);
        gauge_ancestor_design = lv_obj_get_design_cb(gauge);
    }
    lv_gauge_ext_t *e = gauge_ext(gauge);
    if (!e) {
        lv_obj_del(gauge);
        return nullptr;
    }
    // The setters called further down reallocate values and free the old needle image, so these
    // fields need defined contents first.
    e->values = nullptr;
    e->needle_colors = nullptr;
    e->needle_img = nullptr;
    e->needle_img_pivot = {0, 0};
    e->needle_count = 0;
    e->label_count = 6;
    // Both lists must be ready before gauge_signal is installed, since from then on it hands them
    // out to style requests.
    lv_style_list_init(&e->style_needle);
    lv_style_list_init(&e->style_strong);
    lv_obj_set_signal_cb(gauge, gauge_signal);
    lv_obj_set_design_cb(gauge, gauge_design);
    // A copy source whose block is too small for a gauge gives null here. The new gauge then gets
    // the defaults below, but no theme, because a copy was still asked for.
    const lv_gauge_ext_t *ce = copy ? gauge_ext(copy) : nullptr;
    if (!ce) {
        // 21 lines make 20 gaps and 6 labels make 5, so one labelled step spans four minor ones.
        lv_gauge_set_scale(gauge, 220, 21, 6);
        lv_gauge_set_needle_count(gauge, 1, nullptr);
        lv_gauge_set_critical_value(gauge, 80);
        lv_obj_set_size(gauge, LV_DPI * 2, LV_DPI * 2);
        if (!copy) lv_theme_apply(gauge, LV_THEME_GAUGE);
    } else {
        e->label_count = ce->label_count;
        // Needle values are duplicated, but both gauges then point to the same colour array.
        lv_gauge_set_needle_count(gauge, ce->needle_count, ce->needle_colors);
        // The new count is tested as well because it stays 0 if the array could not be allocated.
        for (uint8_t i = 0; i < e->needle_count && i < ce->needle_count; i++)
            e->values[i] = ce->values[i];
        // The setter duplicates a path or symbol, so each gauge frees its own text.
        lv_gauge_set_needle_img(gauge, ce->needle_img, ce->needle_img_pivot.x, ce->needle_img_pivot.y);
        lv_style_list_copy(&e->style_needle, &ce->style_needle);
        lv_style_list_copy(&e->style_strong, &ce->style_strong);
        lv_obj_refresh_style(gauge, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
    }
    return gauge;
}

// Resizes the value array and keeps the surviving values: going from one needle to three leaves
// the first and sets the other two to the minimum.
extern "C" void lv_gauge_set_needle_count(lv_obj_t *gauge, uint8_t needle_cnt, const lv_color_t *colors) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e);
    if (needle_cnt != e->needle_count) {
        int32_t *v = nullptr;
        if (needle_cnt) {
            v = static_cast<int32_t *>(lv_mem_realloc(e->values, sizeof(int32_t) * needle_cnt));
            // The old array, count and colours all stay in force when memory runs out.
            if (!v) return;
            // New needles start at the minimum.
            for (uint8_t i = e->needle_count; i < needle_cnt; i++)
                v[i] = e->lmeter.min_value;
        } else {
            lv_mem_free(e->values);
        }
        e->values = v;
        e->needle_count = needle_cnt;
    }
    // Only the pointer is kept, so the array must outlive its use by the gauge. It is replaced
    // even when the count is unchanged, and null brings back the needle part's line colour.
    e->needle_colors = colors;
    lv_obj_invalidate(gauge);
}

extern "C" void lv_gauge_set_value(lv_obj_t *gauge, uint8_t needle_id, int32_t value) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e);
    if (needle_id >= e->needle_count) {
        LV_LOG_WARN("no such needle");
        return;
    }
    // Out-of-range values stop at the nearer end: 130 on a scale of 0 to 100 is stored as 100.
    value = LV_MATH_MIN(LV_MATH_MAX(value, e->lmeter.min_value), e->lmeter.max_value);
    e->values[needle_id] = value;
    lv_obj_invalidate(gauge);
}

extern "C" void lv_gauge_set_range(lv_obj_t *gauge, int32_t min, int32_t max) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e);
    lv_linemeter_set_range(gauge, min, max);
    // A reversed range leaves the needle values as they were, since clamping between swapped
    // limits has no meaning.
    if (min > max) return;
    // Needles outside the new range move to its nearer end, so a needle at 80 goes to 50 when the
    // range becomes 0 to 50.
    for (uint8_t i = 0; i < e->needle_count; i++)
        e->values[i] = LV_MATH_MIN(LV_MATH_MAX(e->values[i], min), max);
    lv_obj_invalidate(gauge);
}

// The critical value is stored as the line meter's current value, which draw_major compares with
// each label.
extern "C" void lv_gauge_set_critical_value(lv_obj_t *gauge, int32_t value) {
    LV_NULL_RETURN(gauge_ext(gauge));
    lv_linemeter_set_value(gauge, value);
}

// The line count goes to the line meter for the minor lines, while the label count stays here and
// also sets the number of major lines.
extern "C" void lv_gauge_set_scale(lv_obj_t *gauge, uint16_t angle, uint8_t line_cnt, uint8_t label_cnt) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e);
    lv_linemeter_set_scale(gauge, angle, line_cnt);
    e->label_count = label_cnt;
    lv_obj_invalidate(gauge);
}

extern "C" void lv_gauge_set_angle_offset(lv_obj_t *gauge, uint16_t angle) {
    LV_NULL_RETURN(gauge_ext(gauge));
    lv_linemeter_set_angle_offset(gauge, angle);
}

// The new text is duplicated before the old image is released. A failed allocation therefore keeps
// the old needle image, and the pointer from lv_gauge_get_needle_img may be passed back in.
extern "C" void lv_gauge_set_needle_img(lv_obj_t *gauge, const void *img, lv_coord_t pivot_x,
                                        lv_coord_t pivot_y) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e);
    const void *keep = img;
    lv_img_src_t t = lv_img_src_get_type(img);
    if (t == LV_IMG_SRC_FILE || t == LV_IMG_SRC_SYMBOL) {
        // Paths and symbols are copied: the caller's text may go.
        char *c = _lv_strdup(static_cast<const char *>(img));
        if (!c) return;
        keep = c;
    }
    // The cache is told while the old pointer is still valid, before free_img releases the text
    // behind it.
    lv_img_cache_invalidate_src(e->needle_img);
    free_img(e);
    e->needle_img = keep;
    e->needle_img_pivot = {pivot_x, pivot_y};
    lv_obj_invalidate(gauge);
}

extern "C" int32_t lv_gauge_get_value(const lv_obj_t *gauge, uint8_t needle) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e, 0);
    // An unknown needle reads as the minimum, and an object that is no gauge as 0.
    if (needle >= e->needle_count) return e->lmeter.min_value;
    return e->values[needle];
}
extern "C" uint8_t lv_gauge_get_needle_count(const lv_obj_t *gauge) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e, 0);
    return e->needle_count;
}
extern "C" int32_t lv_gauge_get_min_value(const lv_obj_t *lmeter) {
    LV_NULL_RETURN(gauge_ext(lmeter), 0);
    return lv_linemeter_get_min_value(lmeter);
}
extern "C" int32_t lv_gauge_get_max_value(const lv_obj_t *lmeter) {
    LV_NULL_RETURN(gauge_ext(lmeter), 0);
    return lv_linemeter_get_max_value(lmeter);
}
extern "C" int32_t lv_gauge_get_critical_value(const lv_obj_t *gauge) {
    LV_NULL_RETURN(gauge_ext(gauge), 0);
    return lv_linemeter_get_value(gauge);
}
extern "C" uint8_t lv_gauge_get_label_count(const lv_obj_t *gauge) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e, 0);
    return e->label_count;
}
extern "C" uint16_t lv_gauge_get_line_count(const lv_obj_t *gauge) {
    LV_NULL_RETURN(gauge_ext(gauge), 0);
    return lv_linemeter_get_line_count(gauge);
}
extern "C" uint16_t lv_gauge_get_scale_angle(const lv_obj_t *gauge) {
    LV_NULL_RETURN(gauge_ext(gauge), 0);
    return lv_linemeter_get_scale_angle(gauge);
}
extern "C" uint16_t lv_gauge_get_angle_offset(lv_obj_t *gauge) {
    LV_NULL_RETURN(gauge_ext(gauge), 0);
    return lv_linemeter_get_angle_offset(gauge);
}
// For a path or symbol this is the gauge's own copy, valid until the next lv_gauge_set_needle_img
// or the gauge's deletion.
extern "C" const void *lv_gauge_get_needle_img(lv_obj_t *gauge) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e, nullptr);
    return e->needle_img;
}
extern "C" lv_coord_t lv_gauge_get_needle_img_pivot_x(lv_obj_t *gauge) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e, 0);
    return e->needle_img_pivot.x;
}
extern "C" lv_coord_t lv_gauge_get_needle_img_pivot_y(lv_obj_t *gauge) {
    lv_gauge_ext_t *e = gauge_ext(gauge);
    LV_NULL_RETURN(e, 0);
    return e->needle_img_pivot.y;
}
