// Drawing into the active draw buffer: blending, the five mask types,
// rectangles (background with gradient, border, outline, shadow, pattern,
// value text), lines and arcs. Shapes are drawn row by row: a row of coverage
// from the shape, then from the global masks, then blended.
#include <string.h>

#include <vector>

#include "lv_internal.h"

namespace {

// ---- blending ----------------------------------------------------------------------

inline lv_color_t mix(lv_color_t fg, lv_color_t bg, unsigned a) {
    // The two ends return early, so full and zero coverage give the exact input colour. Between
    // them each 5-6-5 channel is a weighted mean, and the added 127 rounds to nearest: red 31 over
    // red 0 at a = 128 gives (3968 + 127) / 255 = 16.
    if (a >= 255) return fg;
    if (a == 0) return bg;
    unsigned n = 255 - a;
    return lv_c_565((lv_c_r5(fg) * a + lv_c_r5(bg) * n + 127) / 255,
                    (lv_c_g6(fg) * a + lv_c_g6(bg) * n + 127) / 255,
                    (lv_c_b5(fg) * a + lv_c_b5(bg) * n + 127) / 255);
}

// Additive and subtractive modes first replace fg with the combined colour, then go through the
// same mix as normal mode. Coverage and opacity therefore fade the effect itself, and a pixel with
// a = 0 keeps its background in each mode.
inline lv_color_t blend_px(lv_color_t fg, lv_color_t bg, unsigned a, lv_blend_mode_t mode) {
    if (mode == LV_BLEND_MODE_ADDITIVE) {
        // The sum is capped per channel at the channel's largest value, 31 or 63. Without the cap,
        // red 20 + 20 = 40 would not fit in five bits.
        fg =
            lv_c_565(LV_MATH_MIN(31u, lv_c_r5(bg) + lv_c_r5(fg)), LV_MATH_MIN(63u, lv_c_g6(bg) + lv_c_g6(fg)),
                     LV_MATH_MIN(31u, lv_c_b5(bg) + lv_c_b5(fg)));
    } else if (mode == LV_BLEND_MODE_SUBTRACTIVE) {
        // Comparing before subtracting stops each channel at 0 instead of letting it wrap around.
        fg = lv_c_565(lv_c_r5(bg) > lv_c_r5(fg) ? lv_c_r5(bg) - lv_c_r5(fg) : 0,
                      lv_c_g6(bg) > lv_c_g6(fg) ? lv_c_g6(bg) - lv_c_g6(fg) : 0,
                      lv_c_b5(bg) > lv_c_b5(fg) ? lv_c_b5(bg) - lv_c_b5(fg) : 0);
    }
    return mix(fg, bg, a);
}

// A rounded rectangle's coverage of the pixel (x, y): 0..255.
inline unsigned rr_cov(lv_coord_t x, lv_coord_t y, const lv_area_t &a, int r) {
    // Areas are inclusive at both ends, so x2 and y2 still belong to the rectangle.
    if (x < a.x1 || x > a.x2 || y < a.y1 || y > a.y2) return 0;
    if (r <= 0) return 255;
    // Coverage is measured at the pixel's centre, hence the half. The right and bottom edges lie
    // at x2 + 1 and y2 + 1 for the same reason.
    float px = x + 0.5f, py = y + 0.5f;
    float cx, cy;
    // The pixel needs corner treatment when both its column and its row fall in a corner band. If
    // either one is in the straight middle part, the pixel is fully covered and the square root is
    // skipped.
    if (px < a.x1 + r)
        cx = (float)(a.x1 + r);
    else if (px > a.x2 + 1 - r)
        cx = (float)(a.x2 + 1 - r);
    else
        return 255;
    if (py < a.y1 + r)
        cy = (float)(a.y1 + r);
    else if (py > a.y2 + 1 - r)
        cy = (float)(a.y2 + 1 - r);
    else
        return 255;
    float dx = px - cx, dy = py - cy;
    float d = sqrtf(dx * dx + dy * dy);
    // Coverage falls from 1 to 0 over one pixel around the arc. With the corner at (0, 0) and r =
    // 4, pixel (1, 1) lies 3.54 from the centre (4, 4), so c = 0.96 and the result is 246, while
    // pixel (0, 0) lies 4.95 away and gets 0.
    float c = r - d + 0.5f;
    if (c >= 1.f) return 255;
    if (c <= 0.f) return 0;
    return (unsigned)(c * 255.f + 0.5f);
}

// Limits a radius to half the shorter side, so that opposite corner arcs cannot overlap. A 10 x 7
// area allows at most 3, so a request of 20 gives 3. Negative values become 0.
int clamp_radius(const lv_area_t &a, int r) {
    int w = lv_area_get_width(&a), h = lv_area_get_height(&a);
    int m = LV_MATH_MIN(w, h) / 2;
    return r > m ? m : r < 0 ? 0 : r;
}

// The global masks.
struct MaskSlot {
    // A null param marks a free slot. The slot keeps just the pointer, so the caller's mask
    // parameters must stay alive and in place until the mask is removed.
    void *param;
    void *custom_id;
};
// The slot index is the id that lv_draw_mask_add hands out, and the order in the array is the
// order in which masks are applied.
MaskSlot masks[LV_MASK_MAX_NUM];

// Draws a shape over `area` (clipped): cov(x, y) gives its coverage, col(x, y)
// its colour.
template <typename Cov, typename Col>
void draw_shape(const lv_area_t &area, const lv_area_t *clip, lv_opa_t opa, lv_blend_mode_t mode, Cov cov,
                Col col) {
    // Without an active target there is nothing to draw into, and opacities up to LV_OPA_MIN count
    // as invisible.
    lv_draw_target *t = lv_draw_target_get();
    if (!t || opa <= LV_OPA_MIN) return;
    lv_area_t a;
    // The area is cut to the clip and then to the target. The second cut is what keeps the buffer
    // index below within the target's area.
    if (!_lv_area_intersect(&a, &area, clip)) return;
    if (!_lv_area_intersect(&a, &a, &t->area)) return;
    lv_coord_t w = lv_area_get_width(&a);
    std::vector<lv_opa_t> row((size_t)w);
    // The count is read once for the whole shape, so the set of masks must not change while a
    // shape is being drawn.
    bool any_mask = lv_draw_mask_get_cnt() > 0;
    for (lv_coord_t y = a.y1; y <= a.y2; y++) {
        // The row is refilled for each y because the masks change it in place. The cast to
        // lv_opa_t narrows the value, so cov must return 0..255.
        for (lv_coord_t i = 0; i < w; i++)
            row[(size_t)i] = (lv_opa_t)cov((lv_coord_t)(a.x1 + i), y);
        // A transparent result means no pixel of this row is visible, so blending is skipped for
        // the row alone and the next row is still drawn.
        if (any_mask && lv_draw_mask_apply(row.data(), a.x1, y, w) == LV_DRAW_MASK_RES_TRANSP) continue;
        // Screen coordinates become buffer offsets by subtracting the target's origin, with stride
        // as the distance between rows. With the origin at (0, 40) and a stride of 320, pixel (10,
        // 42) is at 2 * 320 + 10 = 650.
        lv_color_t *dst = t->buf + (size_t)(y - t->area.y1) * (size_t)t->stride + (size_t)(a.x1 - t->area.x1);
        for (lv_coord_t i = 0; i < w; i++) {
            unsigned m = row[(size_t)i];
            // Skipping uncovered pixels also saves the call to col, which for a gradient does the
            // colour calculation.
            if (m == 0) continue;
            // Coverage and opacity are multiplied on a scale of 255: coverage 128 at opacity 128
            // gives (16384 + 127) / 255 = 64. From LV_OPA_MAX_COVER upwards the coverage is taken
            // unchanged.
            unsigned al = opa >= LV_OPA_MAX_COVER ? m : (m * opa + 127) / 255;
            dst[i] = blend_px(col((lv_coord_t)(a.x1 + i), y), dst[i], al, mode);
        }
    }
}

// A solid fill without a coverage function. It goes through _lv_blend_fill, which still applies
// the global masks, so a caller may choose it over draw_shape purely for speed. Note that the clip
// and the area swap places in that call.
void fill_plain(const lv_area_t &area, const lv_area_t *clip, lv_color_t color, lv_opa_t opa,
                lv_blend_mode_t mode) {
    _lv_blend_fill(clip, &area, color, nullptr, LV_DRAW_MASK_RES_FULL_COVER, opa, mode);
}

// Colour at step pos of a gradient len pixels long. The position is put on a 0..255 scale, the
// same one the two colour stops use, and a length of 1 stays at 0 to avoid dividing by zero.
lv_color_t grad_at(const lv_draw_rect_dsc_t *d, int pos, int len) {
    int frac = len > 1 ? pos * 255 / (len - 1) : 0;
    int s1 = d->bg_main_color_stop, s2 = d->bg_grad_color_stop;
    if (frac <= s1) return d->bg_color;
    if (frac >= s2) return d->bg_grad_color;
    // Here s1 < frac < s2 holds, so the divisor is positive. With stops 64 and 192 and frac 127,
    // the grad colour's weight is 63 * 255 / 128 = 125, close to half.
    return mix(d->bg_grad_color, d->bg_color, (unsigned)((frac - s1) * 255 / (s2 - s1)));
}

// Signed distance from (px, py) to a rounded rectangle's edge (negative inside).
float rr_dist(float px, float py, const lv_area_t &a, float r) {
    // The rectangle is treated as a smaller core box grown by r: hx and hy are the core's half
    // sizes, and qx and qy say how far the point lies beyond the core on each axis.
    float cx = (a.x1 + a.x2 + 1) / 2.f, cy = (a.y1 + a.y2 + 1) / 2.f;
    float hx = (a.x2 + 1 - a.x1) / 2.f - r, hy = (a.y2 + 1 - a.y1) / 2.f - r;
    float qx = fabsf(px - cx) - hx, qy = fabsf(py - cy) - hy;
    float ox = qx > 0 ? qx : 0, oy = qy > 0 ? qy : 0;
    // Outside the core the length of (ox, oy) counts and this term is 0. Inside it the larger,
    // negative axis distance counts. For an area 0..9 square with r = 2, the point (12, 5) gives 4
    // + 0 - 2 = 2 and the centre gives 0 - 3 - 2 = -5.
    float in = LV_MATH_MIN(LV_MATH_MAX(qx, qy), 0.f);
    return sqrtf(ox * ox + oy * oy) + in - r;
}

void draw_shadow(const lv_area_t *coords, const lv_area_t *clip, const lv_draw_rect_dsc_t *d, int r) {
    // Leaving on width 0 also protects the division by sw further down.
    if (d->shadow_width == 0 || d->shadow_opa <= LV_OPA_MIN) return;
    lv_area_t sh = *coords;
    lv_area_move(&sh, d->shadow_ofs_x, d->shadow_ofs_y);
    // The spread grows the moved rectangle equally on all sides, and a negative spread shrinks it.
    // The radius grows by the same amount and is then clamped to the new size.
    sh.x1 -= d->shadow_spread;
    sh.y1 -= d->shadow_spread;
    sh.x2 += d->shadow_spread;
    sh.y2 += d->shadow_spread;
    float sw = d->shadow_width;
    float sr = (float)clamp_radius(sh, r + d->shadow_spread);
    lv_area_t draw = sh;
    // The blur is centred on the shadow's edge and reaches zero half a shadow width outside it, so
    // the drawn area needs that margin, plus one pixel for rounding.
    lv_coord_t ext = (lv_coord_t)(d->shadow_width / 2 + 1);
    draw.x1 -= ext;
    draw.y1 -= ext;
    draw.x2 += ext;
    draw.y2 += ext;
    int cr = clamp_radius(*coords, r);
    lv_color_t color = d->shadow_color;
    draw_shape(
        draw, clip, d->shadow_opa, d->shadow_blend_mode,
        [&](lv_coord_t x, lv_coord_t y) -> unsigned {
            // No shadow is painted under the rectangle itself, so it does not show through a
            // translucent background. Fully covered pixels leave early, before the distance is
            // calculated.
            unsigned inside = rr_cov(x, y, *coords, cr);
            if (inside == 255) return 0;
            float dist = rr_dist(x + 0.5f, y + 0.5f, sh, sr);
            // c runs from 1 to 0 across sw pixels and is 0.5 on the edge. The cubic c * c * (3 -
            // 2c) softens both ends of that ramp: on the edge the value is 127, and a quarter
            // width outside, where c = 0.25, it is 39.
            float c = 0.5f - dist / sw;
            unsigned v = c >= 1.f ? 255u : c <= 0.f ? 0u : (unsigned)(c * c * (3 - 2 * c) * 255.f);
            // At anti-aliased corners the shadow gets just the share of the pixel that the
            // rectangle leaves free, so no gap or dark rim appears between the two.
            return v * (255 - inside) / 255;
        },
        [&](lv_coord_t, lv_coord_t) { return color; });
}

void draw_bg(const lv_area_t *coords, const lv_area_t *clip, const lv_draw_rect_dsc_t *d, int r) {
    if (d->bg_opa <= LV_OPA_MIN) return;
    // A gradient between two equal colours is treated as solid, which keeps the fast fill
    // available for it.
    bool grad = d->bg_grad_dir != LV_GRAD_DIR_NONE && d->bg_color.full != d->bg_grad_color.full;
    if (r == 0 && !grad) {
        fill_plain(*coords, clip, d->bg_color, d->bg_opa, d->bg_blend_mode);
        return;
    }
    int w = lv_area_get_width(coords), h = lv_area_get_height(coords);
    draw_shape(
        *coords, clip, d->bg_opa, d->bg_blend_mode,
        [&](lv_coord_t x, lv_coord_t y) { return rr_cov(x, y, *coords, r); },
        [&](lv_coord_t x, lv_coord_t y) {
            if (!grad) return d->bg_color;
            // Positions are taken from the rectangle's own corner and not from the clip, so the
            // gradient stays in place when just a part of the rectangle is redrawn.
            if (d->bg_grad_dir == LV_GRAD_DIR_VER) return grad_at(d, y - coords->y1, h);
            return grad_at(d, x - coords->x1, w);
        });
}

// The ring between an outer and an inner rounded rectangle.
void draw_ring(const lv_area_t &outer, int r_out, const lv_area_t &inner, int r_in, const lv_area_t *clip,
               lv_color_t color, lv_opa_t opa, lv_blend_mode_t mode) {
    if (opa <= LV_OPA_MIN) return;
    // The columns strictly between in_core.x1 and in_core.x2 lie clear of the inner corners. The
    // coverage function uses them to reject the hollow middle cheaply.
    lv_area_t in_core = {(lv_coord_t)(inner.x1 + r_in), (lv_coord_t)(inner.y1 + r_in),
                         (lv_coord_t)(inner.x2 - r_in), (lv_coord_t)(inner.y2 - r_in)};
    if (r_out == 0 && r_in == 0) {
        // Straight edges: four bands, no per-pixel work.
        lv_area_t bands[4] = {{outer.x1, outer.y1, outer.x2, (lv_coord_t)(inner.y1 - 1)},
                              {outer.x1, (lv_coord_t)(inner.y2 + 1), outer.x2, outer.y2},
                              {outer.x1, LV_MATH_MAX(inner.y1, outer.y1), (lv_coord_t)(inner.x1 - 1),
                               LV_MATH_MIN(inner.y2, outer.y2)},
                              {(lv_coord_t)(inner.x2 + 1), LV_MATH_MAX(inner.y1, outer.y1), outer.x2,
                               LV_MATH_MIN(inner.y2, outer.y2)}};
        // The top and bottom bands take the full width and the side bands just the rows between
        // them, so a translucent colour is not blended twice at the corners. For outer 0..9 and
        // inner 2..7 these are rows 0-1, rows 8-9, and columns 0-1 and 8-9 of rows 2-7. Where the
        // inner area reaches past the outer one, the band comes out reversed and is skipped.
        for (auto &b : bands) {
            lv_area_t c;
            if (b.x1 <= b.x2 && b.y1 <= b.y2 && _lv_area_intersect(&c, &b, &outer))
                fill_plain(c, clip, color, opa, mode);
        }
        return;
    }
    draw_shape(
        outer, clip, opa, mode,
        [&](lv_coord_t x, lv_coord_t y) -> unsigned {
            // This is a shortcut, not a change of shape: the inner rectangle covers these pixels
            // fully, so the product below would be 0 anyway.
            if (x > in_core.x1 && x < in_core.x2 && y > inner.y1 && y < inner.y2) return 0;
            unsigned o = rr_cov(x, y, outer, r_out);
            if (!o) return 0;
            unsigned i = rr_cov(x, y, inner, r_in);
            // The ring is the outer coverage times what the inner shape leaves free, which makes
            // both edges soft. A pixel with o = 255 and i = 64 gets 191.
            return o * (255 - i) / 255;
        },
        [&](lv_coord_t, lv_coord_t) { return color; });
}

void draw_border(const lv_area_t *coords, const lv_area_t *clip, const lv_draw_rect_dsc_t *d, int r) {
    if (d->border_width <= 0 || d->border_opa <= LV_OPA_MIN || d->border_side == LV_BORDER_SIDE_NONE) return;
    lv_coord_t bw = d->border_width;
    lv_area_t in = *coords;
    // A side without border reaches past the edge, so the ring stops there.
    lv_coord_t far = (lv_coord_t)(r + bw + 1);
    // Moving a borderless side out by r + bw + 1 takes the inner shape's corners outside the
    // rectangle as well. With r = 4 and a width of 2 the side moves 7 pixels out, and the
    // neighbouring borders run straight to the edge.
    in.x1 = (lv_coord_t)((d->border_side & LV_BORDER_SIDE_LEFT) ? in.x1 + bw : in.x1 - far);
    in.x2 = (lv_coord_t)((d->border_side & LV_BORDER_SIDE_RIGHT) ? in.x2 - bw : in.x2 + far);
    in.y1 = (lv_coord_t)((d->border_side & LV_BORDER_SIDE_TOP) ? in.y1 + bw : in.y1 - far);
    in.y2 = (lv_coord_t)((d->border_side & LV_BORDER_SIDE_BOTTOM) ? in.y2 - bw : in.y2 + far);
    // Taking the width off the radius keeps inner and outer corners concentric, so the border is
    // equally thick around the bend. A border wider than the radius has square inner corners.
    int r_in = LV_MATH_MAX(0, r - bw);
    // Borders that meet or overlap leave no hollow, for example a width of 5 on a rectangle 8
    // pixels wide. The whole rounded rectangle is then painted in the border colour.
    if (in.x1 > in.x2 || in.y1 > in.y2) {
        lv_color_t bc = d->border_color;
        draw_shape(
            *coords, clip, d->border_opa, d->border_blend_mode,
            [&](lv_coord_t x, lv_coord_t y) { return rr_cov(x, y, *coords, r); },
            [&](lv_coord_t, lv_coord_t) { return bc; });
        return;
    }
    lv_area_t c;
    if (!_lv_area_intersect(&c, clip, coords)) return;
    draw_ring(*coords, r, in, r_in, &c, d->border_color, d->border_opa, d->border_blend_mode);
}

void draw_outline(const lv_area_t *coords, const lv_area_t *clip, const lv_draw_rect_dsc_t *d, int r) {
    if (d->outline_width <= 0 || d->outline_opa <= LV_OPA_MIN) return;
    lv_area_t in = *coords;
    in.x1 -= d->outline_pad;
    in.y1 -= d->outline_pad;
    in.x2 += d->outline_pad;
    in.y2 += d->outline_pad;
    lv_area_t out = in;
    out.x1 -= d->outline_width;
    out.y1 -= d->outline_width;
    out.x2 += d->outline_width;
    out.y2 += d->outline_width;
    // Square corners stay square however large the pad is. Rounded ones grow with the distance:
    // radius 4, pad 3 and width 2 give an inner radius of 7 and an outer one of 9, both limited by
    // their areas.
    int r_in = r ? clamp_radius(in, r + d->outline_pad) : 0;
    int r_out = r ? clamp_radius(out, r_in + d->outline_width) : 0;
    draw_ring(out, r_out, in, r_in, clip, d->outline_color, d->outline_opa, d->outline_blend_mode);
}

void draw_pattern(const lv_area_t *coords, const lv_area_t *clip, const lv_draw_rect_dsc_t *d) {
    if (!d->pattern_image || d->pattern_opa <= LV_OPA_MIN) return;
    lv_img_src_t t = lv_img_src_get_type(d->pattern_image);
    lv_area_t c;
    // The pattern is cut to the rectangle's bounds, so an image or symbol larger than the
    // rectangle does not spill out.
    if (!_lv_area_intersect(&c, clip, coords)) return;
    // For a symbol, pattern_image is a text string, which is measured and drawn as a label with
    // the recolour as its text colour.
    if (t == LV_IMG_SRC_SYMBOL) {
        lv_draw_label_dsc_t l;
        lv_draw_label_dsc_init(&l);
        l.color = d->pattern_recolor;
        l.opa = d->pattern_opa;
        l.font = d->pattern_font ? d->pattern_font : lv_theme_get_font_normal();
        lv_point_t s;
        _lv_txt_get_size(&s, static_cast<const char *>(d->pattern_image), l.font, 0, 0, LV_COORD_MAX, 0);
        // The area starts at the origin with inclusive ends, hence the minus one. The aligned
        // point can therefore be used directly as the distance to move it.
        lv_area_t a = {0, 0, (lv_coord_t)(s.x - 1), (lv_coord_t)(s.y - 1)};
        lv_point_t p;
        _lv_area_align(coords, &a, LV_ALIGN_CENTER, &p);
        lv_area_move(&a, p.x, p.y);
        lv_draw_label(&a, &c, &l, static_cast<const char *>(d->pattern_image), nullptr);
        return;
    }
    lv_img_header_t h;
    // Besides undecodable images this rejects zero sizes, which the tiling loops must not see:
    // they step by h.w and h.h and would not advance.
    if (lv_img_decoder_get_info(d->pattern_image, &h) != LV_RES_OK || h.w == 0 || h.h == 0) return;
    lv_draw_img_dsc_t img;
    lv_draw_img_dsc_init(&img);
    img.opa = d->pattern_opa;
    img.recolor = d->pattern_recolor;
    img.recolor_opa = d->pattern_recolor_opa;
    if (d->pattern_repeat) {
        // Tiles start at the rectangle's top left corner and not at the clip's, so the pattern
        // does not shift between partial redraws. Tiles overhanging the right and bottom edges are
        // cut by c.
        for (lv_coord_t y = coords->y1; y <= coords->y2; y = (lv_coord_t)(y + h.h))
            for (lv_coord_t x = coords->x1; x <= coords->x2; x = (lv_coord_t)(x + h.w)) {
                lv_area_t a = {x, y, (lv_coord_t)(x + h.w - 1), (lv_coord_t)(y + h.h - 1)};
                lv_draw_img(&a, &c, d->pattern_image, &img);
            }
    } else {
        lv_area_t a = {0, 0, (lv_coord_t)(h.w - 1), (lv_coord_t)(h.h - 1)};
        lv_point_t p;
        _lv_area_align(coords, &a, LV_ALIGN_CENTER, &p);
        lv_area_move(&a, p.x, p.y);
        lv_draw_img(&a, &c, d->pattern_image, &img);
    }
}

void draw_value(const lv_area_t *coords, const lv_area_t *clip, const lv_draw_rect_dsc_t *d) {
    if (!d->value_str || !d->value_str[0] || d->value_opa <= LV_OPA_MIN) return;
    const lv_font_t *f = d->value_font ? d->value_font : lv_theme_get_font_normal();
    lv_point_t s;
    // Measuring uses the same font and spacing that the label gets below. If they differed, the
    // text would not fit the area it is aligned by.
    _lv_txt_get_size(&s, d->value_str, f, d->value_letter_space, d->value_line_space, LV_COORD_MAX, 0);
    lv_area_t a = {0, 0, (lv_coord_t)(s.x - 1), (lv_coord_t)(s.y - 1)};
    lv_point_t p;
    _lv_area_align(coords, &a, d->value_align, &p);
    // The offsets are added after aligning. Drawing then uses the caller's clip, not the
    // rectangle, so a value text may lie partly or wholly outside the rectangle.
    lv_area_move(&a, (lv_coord_t)(p.x + d->value_ofs_x), (lv_coord_t)(p.y + d->value_ofs_y));
    lv_draw_label_dsc_t l;
    lv_draw_label_dsc_init(&l);
    l.color = d->value_color;
    l.opa = d->value_opa;
    l.font = f;
    l.letter_space = d->value_letter_space;
    l.line_space = d->value_line_space;
    l.blend_mode = d->value_blend_mode;
    lv_draw_label(&a, clip, &l, d->value_str, nullptr);
}

} // namespace

// ---- the blend calls the widgets and the label drawer share ----------------------------

extern "C" void _lv_blend_fill(const lv_area_t *clip, const lv_area_t *fill, lv_color_t color, lv_opa_t *mask,
                               lv_draw_mask_res_t mask_res, lv_opa_t opa, lv_blend_mode_t mode) {
    // A caller's mask holds one byte per pixel of the whole fill area, row by row, not of the
    // clipped part. Its pointer is used just when mask_res is LV_DRAW_MASK_RES_CHANGED, and a
    // transparent result ends the call.
    lv_draw_target *t = lv_draw_target_get();
    if (!t || !clip || !fill || opa <= LV_OPA_MIN || mask_res == LV_DRAW_MASK_RES_TRANSP) return;
    lv_area_t a;
    if (!_lv_area_intersect(&a, fill, clip) || !_lv_area_intersect(&a, &a, &t->area)) return;
    lv_coord_t fw = lv_area_get_width(fill);
    bool use_mask = mask && mask_res == LV_DRAW_MASK_RES_CHANGED;
    bool any_global = lv_draw_mask_get_cnt() > 0;
    lv_coord_t w = lv_area_get_width(&a);
    std::vector<lv_opa_t> row;
    if (any_global) row.resize((size_t)w);
    for (lv_coord_t y = a.y1; y <= a.y2; y++) {
        lv_color_t *dst = t->buf + (size_t)(y - t->area.y1) * (size_t)t->stride + (size_t)(a.x1 - t->area.x1);
        const lv_opa_t *m = nullptr;
        // The index skips the rows and columns that clipping removed. With a fill 20 wide from
        // (10, 5) and a visible part from (14, 7), the first mask byte is 2 * 20 + 4 = 44.
        if (use_mask) m = mask + (size_t)(y - fill->y1) * (size_t)fw + (size_t)(a.x1 - fill->x1);
        // Global masks write into the buffer they are given, so they work on a copy of the
        // caller's row, or on a fully covered row if there is no mask. The caller's mask stays
        // unchanged.
        if (any_global) {
            if (m)
                memcpy(row.data(), m, row.size());
            else
                memset(row.data(), 0xFF, row.size());
            if (lv_draw_mask_apply(row.data(), a.x1, y, w) == LV_DRAW_MASK_RES_TRANSP) continue;
            m = row.data();
        }
        // With no mask, full opacity and normal mode the result is the colour itself, so the row
        // is written without reading the background.
        if (!m && opa >= LV_OPA_MAX_COVER && mode == LV_BLEND_MODE_NORMAL) {
            for (lv_coord_t i = 0; i < w; i++)
                dst[i] = color;
            continue;
        }
        for (lv_coord_t i = 0; i < w; i++) {
            // Mask and opacity are multiplied and rounded down: 200 at opacity 128 gives 100. A
            // result of 0 leaves the pixel alone.
            unsigned al = m ? (unsigned)m[i] * opa / 255 : opa;
            if (al) dst[i] = blend_px(color, dst[i], al, mode);
        }
    }
}

extern "C" void _lv_blend_map(const lv_area_t *clip, const lv_area_t *map_area, const lv_color_t *map,
                              lv_opa_t *mask, lv_draw_mask_res_t mask_res, lv_opa_t opa,
                              lv_blend_mode_t mode) {
    lv_draw_target *t = lv_draw_target_get();
    if (!t || !clip || !map_area || !map || opa <= LV_OPA_MIN || mask_res == LV_DRAW_MASK_RES_TRANSP) return;
    lv_area_t a;
    if (!_lv_area_intersect(&a, map_area, clip) || !_lv_area_intersect(&a, &a, &t->area)) return;
    lv_coord_t mw = lv_area_get_width(map_area);
    bool use_mask = mask && mask_res == LV_DRAW_MASK_RES_CHANGED;
    for (lv_coord_t y = a.y1; y <= a.y2; y++) {
        lv_color_t *dst = t->buf + (size_t)(y - t->area.y1) * (size_t)t->stride + (size_t)(a.x1 - t->area.x1);
        // The map, like its mask, is laid out by the width of the unclipped map area, while the
        // target rows use the target's stride. Both offsets therefore have to be worked out
        // separately for each row.
        const lv_color_t *src = map + (size_t)(y - map_area->y1) * (size_t)mw + (size_t)(a.x1 - map_area->x1);
        const lv_opa_t *m =
            use_mask ? mask + (size_t)(y - map_area->y1) * (size_t)mw + (size_t)(a.x1 - map_area->x1)
                     : nullptr;
        for (lv_coord_t i = 0; i < lv_area_get_width(&a); i++) {
            unsigned al = m ? (unsigned)m[i] * opa / 255 : opa;
            if (al) dst[i] = blend_px(src[i], dst[i], al, mode);
        }
    }
}

// ---- rectangles ----------------------------------------------------------------------

extern "C" void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t *d) {
    LV_NULL_RETURN(d);
    // Zeroed widths and null image and text pointers mean that border, outline, shadow, pattern
    // and value draw nothing at first, although their opacities are set to full below. A caller
    // switches one on by setting its width or source.
    memset(d, 0, sizeof *d);
    d->bg_grad_color = LV_COLOR_BLACK;
    d->border_color = LV_COLOR_BLACK;
    d->pattern_recolor = LV_COLOR_BLACK;
    d->value_color = LV_COLOR_BLACK;
    d->shadow_color = LV_COLOR_BLACK;
    // With the main stop at 0 from the memset, this end stop spreads a gradient over the full
    // length.
    d->bg_grad_color_stop = 0xFF;
    d->bg_opa = LV_OPA_COVER;
    d->outline_opa = LV_OPA_COVER;
    d->border_opa = LV_OPA_COVER;
    d->pattern_opa = LV_OPA_COVER;
    d->pattern_font = nullptr;
    d->value_opa = LV_OPA_COVER;
    d->value_font = nullptr;
    d->shadow_opa = LV_OPA_COVER;
    d->border_side = LV_BORDER_SIDE_FULL;
}

extern "C" void lv_draw_rect(const lv_area_t *coords, const lv_area_t *clip, const lv_draw_rect_dsc_t *d) {
    LV_NULL_RETURN(coords);
    LV_NULL_RETURN(clip);
    LV_NULL_RETURN(d);
    if (lv_area_get_width(coords) <= 0 || lv_area_get_height(coords) <= 0) return;
    // The radius is clamped once and shared by the parts, so background, border and shadow cut-out
    // follow the same corner. An r of exactly 0 also selects their fast paths.
    int r = clamp_radius(*coords, d->radius);
    // The order is the stacking order: the border covers the pattern's edge, the value text lies
    // over the border, and the outline comes last. Each part checks its own opacity and returns
    // early if it has nothing to draw.
    draw_shadow(coords, clip, d, r);
    draw_bg(coords, clip, d, r);
    draw_pattern(coords, clip, d);
    draw_border(coords, clip, d, r);
    draw_value(coords, clip, d);
    draw_outline(coords, clip, d, r);
}

extern "C" void lv_draw_px(const lv_point_t *point, const lv_area_t *clip, const lv_style_t *style) {
    LV_NULL_RETURN(point);
    LV_NULL_RETURN(clip);
    LV_NULL_RETURN(style);
    // These presets give an opaque black pixel unless the style lookups overwrite them.
    lv_color_t c = LV_COLOR_BLACK;
    lv_opa_t o = LV_OPA_COVER;
    _lv_style_get_color(style, LV_STYLE_BG_COLOR, &c);
    _lv_style_get_opa(style, LV_STYLE_BG_OPA, &o);
    lv_area_t a = {point->x, point->y, point->x, point->y};
    fill_plain(a, clip, c, o, LV_BLEND_MODE_NORMAL);
}

// ---- lines and arcs ---------------------------------------------------------------------

extern "C" void lv_draw_line_dsc_init(lv_draw_line_dsc_t *d) {
    LV_NULL_RETURN(d);
    memset(d, 0, sizeof *d);
    d->width = 1;
    d->opa = LV_OPA_COVER;
    d->color = LV_COLOR_BLACK;
}

extern "C" void lv_draw_line(const lv_point_t *p1, const lv_point_t *p2, const lv_area_t *clip,
                             const lv_draw_line_dsc_t *d) {
    LV_NULL_RETURN(p1);
    LV_NULL_RETURN(p2);
    LV_NULL_RETURN(clip);
    LV_NULL_RETURN(d);
    if (d->width <= 0 || d->opa <= LV_OPA_MIN) return;
    float hw = d->width / 2.f;
    bool dashed = d->dash_width > 0 && d->dash_gap > 0;
    // Straight lines without round ends or dashes: a filled band.
    if ((p1->x == p2->x || p1->y == p2->y) && !dashed && !d->round_start && !d->round_end) {
        lv_area_t a;
        // An even width cannot be centred on a pixel row, so the extra row goes to the lower
        // coordinate: width 4 covers y - 2 to y + 1, and width 3 covers y - 1 to y + 1.
        lv_coord_t lo = (lv_coord_t)(d->width / 2), hi = (lv_coord_t)((d->width - 1) / 2);
        if (p1->y == p2->y) {
            a = {LV_MATH_MIN(p1->x, p2->x), (lv_coord_t)(p1->y - lo), LV_MATH_MAX(p1->x, p2->x),
                 (lv_coord_t)(p1->y + hi)};
            // Without raw_end the band loses its pixel with the highest coordinate, whichever way
            // the points run: 10 to 20 covers 10..19. A line of zero length keeps its single
            // pixel. The vertical case does the same with y2.
            if (!d->raw_end && p1->x != p2->x) a.x2 = (lv_coord_t)(a.x2 - 1);
        } else {
            a = {(lv_coord_t)(p1->x - lo), LV_MATH_MIN(p1->y, p2->y), (lv_coord_t)(p1->x + hi),
                 LV_MATH_MAX(p1->y, p2->y)};
            if (!d->raw_end && p1->y != p2->y) a.y2 = (lv_coord_t)(a.y2 - 1);
        }
        fill_plain(a, clip, d->color, d->opa, d->blend_mode);
        return;
    }
    float ax = p1->x + 0.5f, ay = p1->y + 0.5f, bx = p2->x + 0.5f, by = p2->y + 0.5f;
    float dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy, len = sqrtf(len2);
    // The bounding box needs half the width plus room for the soft edge, as pixels outside the box
    // are not considered at all.
    lv_coord_t ext = (lv_coord_t)(hw + 2);
    lv_area_t box = {
        (lv_coord_t)(LV_MATH_MIN(p1->x, p2->x) - ext), (lv_coord_t)(LV_MATH_MIN(p1->y, p2->y) - ext),
        (lv_coord_t)(LV_MATH_MAX(p1->x, p2->x) + ext), (lv_coord_t)(LV_MATH_MAX(p1->y, p2->y) + ext)};
    int period = d->dash_width + d->dash_gap;
    lv_color_t color = d->color;
    draw_shape(
        box, clip, d->opa, d->blend_mode,
        [&](lv_coord_t x, lv_coord_t y) -> unsigned {
            float px = x + 0.5f - ax, py = y + 0.5f - ay;
            // t is the pixel's position projected onto the line, 0 at p1 and 1 at p2. Values
            // outside that range lie beyond an end and are handled by its cap, and along is the
            // same position in pixels.
            float t = len2 > 0 ? (px * dx + py * dy) / len2 : 0;
            float along = t * len;
            float dist;
            if (t < 0 || t > 1) {
                bool round = t < 0 ? d->round_start : d->round_end;
                if (!round) {
                    // A flat end stops half a pixel past the end point's centre, which is the
                    // outer edge of that pixel.
                    float over = t < 0 ? -along : along - len;
                    if (over > 0.5f) return 0;
                }
                float qx = t < 0 ? px : px - dx, qy = t < 0 ? py : py - dy;
                // A round end measures the distance to the end point, giving a half disc. A flat
                // end keeps the distance to the line, which is the cross product divided by the
                // length.
                dist = round ? sqrtf(qx * qx + qy * qy) : fabsf(px * dy - py * dx) / (len > 0 ? len : 1);
            } else {
                dist = fabsf(px * dy - py * dx) / (len > 0 ? len : 1);
            }
            // Dashes are counted from p1. With a dash of 6 and a gap of 4, a pixel at 13.2 gives
            // 13 % 10 = 3 and is drawn, while one at 17 gives 7 and falls in the gap. Testing
            // dashed first also keeps a zero period out of the modulo.
            if (dashed && (int)along % period >= d->dash_width) return 0;
            // The edge fades over one pixel centred on half the width. For width 3, a distance of
            // 1 is fully covered and a distance of 1.5 gives 127.
            float c = hw - dist + 0.5f;
            return c >= 1 ? 255u : c <= 0 ? 0u : (unsigned)(c * 255.f);
        },
        [&](lv_coord_t, lv_coord_t) { return color; });
}

namespace {
// Whether angle a (degrees) lies in [start, end], going clockwise.
bool angle_in(float a, float start, float end) {
    // A start above the end means the range passes through 0. For 350 to 20, angle 5 is accepted
    // by the second test and angle 100 by neither.
    if (start <= end) return a >= start && a <= end;
    return a >= start || a <= end;
}
} // namespace

extern "C" void lv_draw_arc(lv_coord_t cx, lv_coord_t cy, uint16_t radius, uint16_t start, uint16_t end,
                            const lv_area_t *clip, const lv_draw_line_dsc_t *d) {
    LV_NULL_RETURN(clip);
    LV_NULL_RETURN(d);
    if (d->opa <= LV_OPA_MIN || d->width <= 0 || radius == 0) return;
    // After this step 0 and 360 are equal, so an arc from 0 to 360, like one with two equal
    // angles, is drawn as a full ring.
    start %= 360;
    end %= 360;
    bool full = start == end;
    // The radius is the outer edge and the width grows inwards. A width above the radius would
    // make the inner radius negative, so it is held at 0.
    float r_out = radius, r_in = (float)radius - d->width;
    if (r_in < 0) r_in = 0;
    // Round ends are discs centred in the middle of the ring with half its thickness as their
    // radius. Radius 50 and width 10 give an inner radius of 40, mid 45 and half 5.
    float mid = (r_out + r_in) / 2, half = (r_out - r_in) / 2;
    float ocx = cx + 0.5f, ocy = cy + 0.5f;
    auto end_point = [&](uint16_t deg, float &ex, float &ey) {
        // Angle 0 points right, and because y grows downwards, rising angles run clockwise on the
        // screen. The atan2f further down follows the same convention.
        ex = ocx + mid * cosf(deg * (float)M_PI / 180.f);
        ey = ocy + mid * sinf(deg * (float)M_PI / 180.f);
    };
    float sx, sy, ex, ey;
    end_point(start, sx, sy);
    end_point(end, ex, ey);
    lv_area_t box = {(lv_coord_t)(cx - radius - 1), (lv_coord_t)(cy - radius - 1),
                     (lv_coord_t)(cx + radius + 1), (lv_coord_t)(cy + radius + 1)};
    lv_color_t color = d->color;
    draw_shape(
        box, clip, d->opa, d->blend_mode,
        [&](lv_coord_t x, lv_coord_t y) -> unsigned {
            float px = x + 0.5f - ocx, py = y + 0.5f - ocy;
            float dist = sqrtf(px * px + py * py);
            float co = r_out - dist + 0.5f, ci = dist - r_in + 0.5f;
            // The nearer of the two edges decides the ring's coverage. Pixels off the ring return
            // before the costlier cap and angle calculations.
            float c = LV_MATH_MIN(co, ci);
            if (c <= 0) return 0;
            if (c > 1) c = 1;
            float cap = 0;
            if (d->round_start || d->round_end) {
                auto capc = [&](float qx, float qy) {
                    float dd = sqrtf((x + 0.5f - qx) * (x + 0.5f - qx) + (y + 0.5f - qy) * (y + 0.5f - qy));
                    float v = half - dd + 0.5f;
                    return v > 1 ? 1.f : v < 0 ? 0.f : v;
                };
                if (d->round_start) cap = LV_MATH_MAX(cap, capc(sx, sy));
                if (d->round_end) cap = LV_MATH_MAX(cap, capc(ex, ey));
            }
            if (!full) {
                float a = atan2f(py, px) * 180.f / (float)M_PI;
                if (a < 0) a += 360.f;
                // Half a pixel's angle, for a soft edge.
                float soft = dist > 1 ? 28.6f / dist : 45.f;
                float ac;
                if (angle_in(a, start, end)) {
                    // Adding 360 before fmodf keeps the distances positive across the 0 mark: from
                    // start 350 to angle 5 it gives 15.
                    float to_s = fmodf(a - start + 360.f, 360.f), to_e = fmodf(end - a + 360.f, 360.f);
                    float m = LV_MATH_MIN(to_s, to_e);
                    // The edge has coverage 0.5 and changes over half a pixel to each side. At
                    // distance 28.6 soft is 1 degree, so half a degree inside the arc gives 0.75
                    // and half a degree outside gives 0.25.
                    ac = m >= soft ? 1.f : 0.5f + 0.5f * m / soft;
                } else {
                    float to_s = fmodf(start - a + 360.f, 360.f), to_e = fmodf(a - end + 360.f, 360.f);
                    float m = LV_MATH_MIN(to_s, to_e);
                    ac = m >= soft ? 0.f : 0.5f - 0.5f * m / soft;
                }
                c *= ac;
            }
            // Taking the larger value instead of adding a cap as a second shape keeps the overlap
            // of arc and cap from being blended twice with a translucent colour.
            c = LV_MATH_MAX(c, cap);
            return (unsigned)(c * 255.f);
        },
        [&](lv_coord_t, lv_coord_t) { return color; });
}

// ---- masks ----------------------------------------------------------------------------------

extern "C" int16_t lv_draw_mask_add(void *param, void *custom_id) {
    LV_NULL_RETURN(param, LV_MASK_ID_INV);
    // The first free slot is taken, so an id freed by a removal is used again. Adding the same
    // param twice fills two slots and applies the mask twice.
    for (int16_t i = 0; i < LV_MASK_MAX_NUM; i++)
        if (!masks[i].param) {
            masks[i] = {param, custom_id};
            return i;
        }
    LV_LOG_WARN("no place to add the mask");
    return LV_MASK_ID_INV;
}

extern "C" lv_draw_mask_res_t lv_draw_mask_apply(lv_opa_t *buf, lv_coord_t x, lv_coord_t y, lv_coord_t len) {
    LV_NULL_RETURN(buf, LV_DRAW_MASK_RES_FULL_COVER);
    bool changed = false;
    for (auto &m : masks) {
        if (!m.param) continue;
        // Each parameter struct must begin with the common descriptor, since that is how the
        // callback is found. The callback itself then receives the complete struct.
        auto *c = static_cast<lv_draw_mask_common_dsc_t *>(m.param);
        // The callbacks work on buf one after another, so the coverages of several masks multiply.
        lv_draw_mask_res_t r = c->cb(buf, x, y, len, m.param);
        // Once one mask hides the whole row the others cannot bring it back, so they are not
        // called. draw_shape and _lv_blend_fill skip the row on this result.
        if (r == LV_DRAW_MASK_RES_TRANSP) return r;
        if (r == LV_DRAW_MASK_RES_CHANGED) changed = true;
    }
    return changed ? LV_DRAW_MASK_RES_CHANGED : LV_DRAW_MASK_RES_FULL_COVER;
}

extern "C" void *lv_draw_mask_remove_id(int16_t id) {
    if (id < 0 || id >= LV_MASK_MAX_NUM) return nullptr;
    // The parameter pointer goes back to the caller, who can then release it. An invalid id or an
    // empty slot gives null. Other slots are not moved, so their ids stay valid.
    void *p = masks[id].param;
    masks[id] = {nullptr, nullptr};
    return p;
}

extern "C" void *lv_draw_mask_remove_custom(void *custom_id) {
    void *p = nullptr;
    // Clears every slot with this custom_id but returns just the last one found, or null if there
    // was none. A null custom_id matches the masks that were added with a null id.
    for (auto &m : masks)
        if (m.param && m.custom_id == custom_id) {
            p = m.param;
            m = {nullptr, nullptr};
        }
    return p;
}

extern "C" uint8_t lv_draw_mask_get_cnt(void) {
    uint8_t n = 0;
    for (auto &m : masks)
        if (m.param) n++;
    return n;
}

extern "C" bool lv_draw_mask_is_any(const lv_area_t *) {
    return lv_draw_mask_get_cnt() > 0;
}

namespace {

// Turns a processed row into a result code. A row without any remaining coverage is reported as
// transparent, so the caller can skip it, even if it was already empty before this mask.
lv_draw_mask_res_t finish(lv_opa_t *buf, lv_coord_t len, bool touched) {
    if (!touched) return LV_DRAW_MASK_RES_FULL_COVER;
    for (lv_coord_t i = 0; i < len; i++)
        if (buf[i]) return LV_DRAW_MASK_RES_CHANGED;
    return LV_DRAW_MASK_RES_TRANSP;
}

// Masks can lower a coverage but not raise it: 200 scaled by 128 gives 200 * 128 / 255 = 100. A
// value of 255 changes nothing and skips the division.
inline void scale(lv_opa_t &v, unsigned cov) {
    if (cov >= 255) return;
    v = (lv_opa_t)(v * cov / 255);
}

lv_draw_mask_res_t line_cb(lv_opa_t *buf, lv_coord_t x0, lv_coord_t y, lv_coord_t len, void *vp) {
    auto *p = static_cast<lv_draw_mask_line_param_t *>(vp);
    float x1 = p->cfg.p1.x, y1 = p->cfg.p1.y, x2 = p->cfg.p2.x, y2 = p->cfg.p2.y;
    float dx = x2 - x1, dy = y2 - y1;
    lv_draw_mask_line_side_t side = p->cfg.side;
    // A vertical line has no y for a given x, and the top and bottom test would divide by dx = 0.
    // The side is therefore turned into left or right, and a horizontal line is handled the other
    // way round below.
    if (dx == 0 && (side == LV_DRAW_MASK_LINE_SIDE_TOP || side == LV_DRAW_MASK_LINE_SIDE_BOTTOM))
        side =
            side == LV_DRAW_MASK_LINE_SIDE_TOP ? LV_DRAW_MASK_LINE_SIDE_LEFT : LV_DRAW_MASK_LINE_SIDE_RIGHT;
    if (dy == 0 && (side == LV_DRAW_MASK_LINE_SIDE_LEFT || side == LV_DRAW_MASK_LINE_SIDE_RIGHT))
        side =
            side == LV_DRAW_MASK_LINE_SIDE_LEFT ? LV_DRAW_MASK_LINE_SIDE_TOP : LV_DRAW_MASK_LINE_SIDE_BOTTOM;
    for (lv_coord_t i = 0; i < len; i++) {
        float px = (float)(x0 + i), py = (float)y;
        float c;
        if (side == LV_DRAW_MASK_LINE_SIDE_LEFT || side == LV_DRAW_MASK_LINE_SIDE_RIGHT) {
            // The line is extended without limit beyond both points, so rows above p1 and below p2
            // are masked too.
            float xl = x1 + (py - y1) * dx / dy;
            // The pixel on the line itself is half covered. For a vertical line at x = 10 keeping
            // the left side, column 9 gets 255, column 10 gets 127 and column 11 gets 0.
            c = side == LV_DRAW_MASK_LINE_SIDE_LEFT ? xl - px + 0.5f : px - xl + 0.5f;
        } else {
            float yl = y1 + (px - x1) * dy / dx;
            c = side == LV_DRAW_MASK_LINE_SIDE_TOP ? yl - py + 0.5f : py - yl + 0.5f;
        }
        scale(buf[i], c >= 1 ? 255u : c <= 0 ? 0u : (unsigned)(c * 255.f));
    }
    return finish(buf, len, true);
}

lv_draw_mask_res_t angle_cb(lv_opa_t *buf, lv_coord_t x0, lv_coord_t y, lv_coord_t len, void *vp) {
    auto *p = static_cast<lv_draw_mask_angle_param_t *>(vp);
    // An end of 360 becomes 0, which angle_in treats as a range through 0: 270 to 360 still
    // selects the last quarter.
    float start = (float)(p->cfg.start_angle % 360), end = (float)(p->cfg.end_angle % 360);
    if (start < 0) start += 360;
    if (end < 0) end += 360;
    float vx = p->cfg.vertex_p.x + 0.5f, vy = p->cfg.vertex_p.y + 0.5f;
    for (lv_coord_t i = 0; i < len; i++) {
        float px = x0 + i + 0.5f - vx, py = y + 0.5f - vy;
        float a = atan2f(py, px) * 180.f / (float)M_PI;
        if (a < 0) a += 360;
        float dist = sqrtf(px * px + py * py);
        float soft = dist > 1 ? 28.6f / dist : 45.f;
        float c;
        if (angle_in(a, start, end)) {
            // The edge softening is the same as in lv_draw_arc, so an arc and an angle mask with
            // equal centre and angles have matching edges.
            float m = LV_MATH_MIN(fmodf(a - start + 360.f, 360.f), fmodf(end - a + 360.f, 360.f));
            c = m >= soft ? 1.f : 0.5f + 0.5f * m / soft;
        } else {
            float m = LV_MATH_MIN(fmodf(start - a + 360.f, 360.f), fmodf(a - end + 360.f, 360.f));
            c = m >= soft ? 0.f : 0.5f - 0.5f * m / soft;
        }
        scale(buf[i], (unsigned)(c * 255.f));
    }
    return finish(buf, len, true);
}

lv_draw_mask_res_t radius_cb(lv_opa_t *buf, lv_coord_t x0, lv_coord_t y, lv_coord_t len, void *vp) {
    auto *p = static_cast<lv_draw_mask_radius_param_t *>(vp);
    const lv_area_t &r = p->cfg.rect;
    int rad = clamp_radius(r, p->cfg.radius);
    bool outer = p->cfg.outer;
    // Rows above or below the rectangle need no pixel work: a mask that keeps the inside clears
    // the row, and one that keeps the outside leaves it untouched.
    if (!outer && (y < r.y1 || y > r.y2)) {
        memset(buf, 0, (size_t)len);
        return LV_DRAW_MASK_RES_TRANSP;
    }
    if (outer && (y < r.y1 || y > r.y2)) return LV_DRAW_MASK_RES_FULL_COVER;
    for (lv_coord_t i = 0; i < len; i++) {
        unsigned c = rr_cov((lv_coord_t)(x0 + i), y, r, rad);
        // Keeping the outside uses the complement of the same coverage, so an inner and an outer
        // mask of one rectangle meet without a gap.
        scale(buf[i], outer ? 255 - c : c);
    }
    return finish(buf, len, true);
}

lv_draw_mask_res_t fade_cb(lv_opa_t *buf, lv_coord_t x0, lv_coord_t y, lv_coord_t len, void *vp) {
    auto *p = static_cast<lv_draw_mask_fade_param_t *>(vp);
    const lv_area_t &c = p->cfg.coords;
    // The fade acts inside its coords alone. Other rows, and columns outside them, keep their
    // coverage instead of being hidden.
    if (y < c.y1 || y > c.y2) return LV_DRAW_MASK_RES_FULL_COVER;
    unsigned opa;
    // Above y_top and below y_bottom the end opacities hold, with a linear change between them.
    // From 255 at y = 10 to 55 at y = 20, row 15 gets 255 + (-200 * 5) / 10 = 155.
    if (y <= p->cfg.y_top)
        opa = p->cfg.opa_top;
    else if (y >= p->cfg.y_bottom)
        opa = p->cfg.opa_bottom;
    else
        opa = (unsigned)(p->cfg.opa_top + (p->cfg.opa_bottom - p->cfg.opa_top) * (y - p->cfg.y_top) /
                                              LV_MATH_MAX(1, p->cfg.y_bottom - p->cfg.y_top));
    for (lv_coord_t i = 0; i < len; i++) {
        lv_coord_t x = (lv_coord_t)(x0 + i);
        if (x >= c.x1 && x <= c.x2) scale(buf[i], opa);
    }
    return finish(buf, len, true);
}

lv_draw_mask_res_t map_cb(lv_opa_t *buf, lv_coord_t x0, lv_coord_t y, lv_coord_t len, void *vp) {
    auto *p = static_cast<lv_draw_mask_map_param_t *>(vp);
    const lv_area_t &c = p->cfg.coords;
    // Like the fade, the map leaves coverage outside its coords unchanged, and so does a mask
    // without a map.
    if (y < c.y1 || y > c.y2 || !p->cfg.map) return LV_DRAW_MASK_RES_FULL_COVER;
    // The map holds one byte per pixel, row by row, with the width of coords as its row length.
    lv_coord_t w = lv_area_get_width(&c);
    for (lv_coord_t i = 0; i < len; i++) {
        lv_coord_t x = (lv_coord_t)(x0 + i);
        if (x >= c.x1 && x <= c.x2)
            scale(buf[i], p->cfg.map[(size_t)(y - c.y1) * (size_t)w + (size_t)(x - c.x1)]);
    }
    return finish(buf, len, true);
}

} // namespace

extern "C" void lv_draw_mask_line_points_init(lv_draw_mask_line_param_t *p, lv_coord_t p1x, lv_coord_t p1y,
                                              lv_coord_t p2x, lv_coord_t p2y, lv_draw_mask_line_side_t side) {
    LV_NULL_RETURN(p);
    memset(p, 0, sizeof *p);
    if (p1y > p2y) { // keep p1 above
        lv_coord_t t = p1x;
        p1x = p2x;
        p2x = t;
        t = p1y;
        p1y = p2y;
        p2y = t;
    }
    // Swapping the points does not alter which half is kept, because the sides are defined by
    // screen directions and not by the direction of the line.
    p->cfg.p1 = {p1x, p1y};
    p->cfg.p2 = {p2x, p2y};
    p->cfg.side = side & 3;
    p->origo = {p1x, p1y};
    int32_t dx = p2x - p1x, dy = p2y - p1y;
    p->flat = LV_MATH_ABS(dx) > LV_MATH_ABS(dy);
    // Slopes are fixed-point numbers with 10 fraction bits: dx = 3 and dy = 2 give 3072 / 2 =
    // 1536, or 1.5. A zero divisor gives 0.
    p->xy_steep = dy ? (dx << 10) / dy : 0;
    p->yx_steep = dx ? (dy << 10) / dx : 0;
    p->steep = p->flat ? p->yx_steep : p->xy_steep;
    p->spx = p->steep >> 2;
    p->inv = side == LV_DRAW_MASK_LINE_SIDE_LEFT || side == LV_DRAW_MASK_LINE_SIDE_TOP;
    p->dsc.cb = line_cb;
    p->dsc.type = LV_DRAW_MASK_TYPE_LINE;
}

extern "C" void lv_draw_mask_line_angle_init(lv_draw_mask_line_param_t *p, lv_coord_t px, lv_coord_t py,
                                             int16_t angle, lv_draw_mask_line_side_t side) {
    LV_NULL_RETURN(p);
    // The mask line has no ends, so an angle and the same angle minus 180 describe the same line:
    // 200 becomes 20.
    if (angle > 180) angle = (int16_t)(angle - 180);
    // The second point is placed about 100 pixels away. The sine of angle + 90 serves as the
    // cosine, and the shift by 15 removes the fraction bits of the sine value. At 30 degrees the
    // point lies about 50 pixels lower.
    lv_coord_t p2x = (lv_coord_t)(((_lv_trigo_sin((int16_t)(angle + 90)) * 100) >> 15) + px);
    lv_coord_t p2y = (lv_coord_t)(((_lv_trigo_sin(angle) * 100) >> 15) + py);
    lv_draw_mask_line_points_init(p, px, py, p2x, p2y, side);
}

extern "C" void lv_draw_mask_angle_init(lv_draw_mask_angle_param_t *p, lv_coord_t vx, lv_coord_t vy,
                                        lv_coord_t start, lv_coord_t end) {
    LV_NULL_RETURN(p);
    memset(p, 0, sizeof *p);
    start = (lv_coord_t)LV_MATH_MIN(LV_MATH_MAX(start, 0), 360);
    end = (lv_coord_t)LV_MATH_MIN(LV_MATH_MAX(end, 0), 360);
    p->cfg.vertex_p = {vx, vy};
    p->cfg.start_angle = start;
    p->cfg.end_angle = end;
    // A sweep that passes 0 is counted in two parts: start 300 and end 60 give 360 - 300 + 60 =
    // 120 degrees.
    p->delta_deg = (uint16_t)(end >= start ? end - start : 360 - start + end);
    lv_draw_mask_line_angle_init(&p->start_line, vx, vy, start, LV_DRAW_MASK_LINE_SIDE_RIGHT);
    lv_draw_mask_line_angle_init(&p->end_line, vx, vy, end, LV_DRAW_MASK_LINE_SIDE_LEFT);
    p->dsc.cb = angle_cb;
    p->dsc.type = LV_DRAW_MASK_TYPE_ANGLE;
}

extern "C" void lv_draw_mask_radius_init(lv_draw_mask_radius_param_t *p, const lv_area_t *rect,
                                         lv_coord_t radius, bool inv) {
    LV_NULL_RETURN(p);
    LV_NULL_RETURN(rect);
    memset(p, 0, sizeof *p);
    // The rectangle is copied, so the caller's area may change or go away afterwards. The
    // parameter struct itself must outlive its registration.
    p->cfg.rect = *rect;
    p->cfg.radius = (lv_coord_t)clamp_radius(*rect, radius);
    p->cfg.outer = inv;
    p->y_prev = INT32_MIN;
    p->dsc.cb = radius_cb;
    p->dsc.type = LV_DRAW_MASK_TYPE_RADIUS;
}

extern "C" void lv_draw_mask_fade_init(lv_draw_mask_fade_param_t *p, const lv_area_t *coords,
                                       lv_opa_t opa_top, lv_coord_t y_top, lv_opa_t opa_bottom,
                                       lv_coord_t y_bottom) {
    LV_NULL_RETURN(p);
    LV_NULL_RETURN(coords);
    memset(p, 0, sizeof *p);
    p->cfg.coords = *coords;
    p->cfg.opa_top = opa_top;
    p->cfg.opa_bottom = opa_bottom;
    p->cfg.y_top = y_top;
    p->cfg.y_bottom = y_bottom;
    p->dsc.cb = fade_cb;
    p->dsc.type = LV_DRAW_MASK_TYPE_FADE;
}

extern "C" void lv_draw_mask_map_init(lv_draw_mask_map_param_t *p, const lv_area_t *coords,
                                      const lv_opa_t *map) {
    LV_NULL_RETURN(p);
    LV_NULL_RETURN(coords);
    memset(p, 0, sizeof *p);
    p->cfg.coords = *coords;
    // Just the pointer is stored here, unlike coords, so the map's bytes must remain valid for as
    // long as the mask is in use.
    p->cfg.map = map;
    p->dsc.cb = map_cb;
    p->dsc.type = LV_DRAW_MASK_TYPE_MAP;
}
