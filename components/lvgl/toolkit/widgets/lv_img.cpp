// Images (a descriptor, a file or a symbol; tiled with an offset, zoomed and
// rotated about a pivot), lines through a point array the line owns, and
// LEDs.
#include <string.h>

#include "lv_widgets.h"

namespace {

// Set by the first image created and shared by all later ones; img_signal passes signals on
// through it.
lv_signal_cb_t img_ancestor;
}
// Declared ahead because img_signal re-measures symbols with it, while the definition follows
// further down.
static void refr_size(lv_obj_t *img);
namespace {

// Does no checking, so it suits the callbacks, which are installed once the extension exists.
// Public functions go through checked_img.
lv_img_ext_t *img_ext(const lv_obj_t *o) {
    return static_cast<lv_img_ext_t *>(o->ext_attr);
}

// The stored kind decides ownership: paths and symbols are the image's own copies, while a
// descriptor belongs to the caller. Resetting the kind makes a second call free nothing.
void free_src(lv_img_ext_t *e) {
    if (e->src_type == LV_IMG_SRC_FILE || e->src_type == LV_IMG_SRC_SYMBOL) lv_mem_free(e->src);
    e->src = nullptr;
    e->src_type = LV_IMG_SRC_UNKNOWN;
}

lv_design_res_t img_design(lv_obj_t *img, const lv_area_t *clip, lv_design_mode_t mode) {
    lv_img_ext_t *e = img_ext(img);
    // An image never claims to cover its area, so whatever lies beneath it is still drawn.
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    if (mode != LV_DESIGN_DRAW_MAIN) return LV_DESIGN_RES_OK;
    lv_draw_rect_dsc_t r;
    lv_draw_rect_dsc_init(&r);
    lv_obj_init_draw_rect_dsc(img, LV_IMG_PART_MAIN, &r);
    lv_draw_rect(&img->coords, clip, &r);
    // The background above is drawn even without a picture. A zero width or height must stop here,
    // as the tiling below divides by both and steps by them.
    if (!e->src || e->w <= 0 || e->h <= 0) return LV_DESIGN_RES_OK;
    if (e->src_type == LV_IMG_SRC_SYMBOL) {
        lv_draw_label_dsc_t l;
        lv_draw_label_dsc_init(&l);
        lv_obj_init_draw_label_dsc(img, LV_IMG_PART_MAIN, &l);
        // A symbol is text, but it takes its colour from the image recolour property so that it
        // can be styled like a picture.
        l.color = lv_obj_get_style_image_recolor(img, LV_IMG_PART_MAIN);
        lv_draw_label(&img->coords, clip, &l, static_cast<const char *>(e->src), nullptr);
        return LV_DESIGN_RES_OK;
    }
    lv_draw_img_dsc_t d;
    lv_draw_img_dsc_init(&d);
    lv_obj_init_draw_img_dsc(img, LV_IMG_PART_MAIN, &d);
    d.angle = e->angle;
    d.zoom = e->zoom;
    d.pivot = e->pivot;
    d.antialias = e->antialias;
    lv_area_t c;
    // A turned or zoomed picture is drawn once from the object's top left corner, without tiling
    // or offset. It keeps the full clip because it may reach beyond the object into the extra draw
    // area.
    if (e->angle || e->zoom != LV_IMG_ZOOM_NONE) {
        lv_area_t a = {img->coords.x1, img->coords.y1, (lv_coord_t)(img->coords.x1 + e->w - 1),
                       (lv_coord_t)(img->coords.y1 + e->h - 1)};
        lv_draw_img(&a, clip, e->src, &d);
        return LV_DESIGN_RES_OK;
    }
    // Tiles may start before or end after the object, so they are clipped to its area.
    if (!_lv_area_intersect(&c, clip, &img->coords)) return LV_DESIGN_RES_OK;
    // Tiles across the object, shifted by the offset.
    lv_coord_t ox = (lv_coord_t)(e->offset.x % e->w), oy = (lv_coord_t)(e->offset.y % e->h);
    // The first tile has to start at or before the object's edge, or a gap would show. With a
    // width of 50, an offset of 20 becomes -30, so tiles start at -30, 20, 70 and so on; an offset
    // of -20 already fits.
    if (ox > 0) ox = (lv_coord_t)(ox - e->w);
    if (oy > 0) oy = (lv_coord_t)(oy - e->h);
    for (lv_coord_t y = (lv_coord_t)(img->coords.y1 + oy); y <= img->coords.y2; y = (lv_coord_t)(y + e->h))
        for (lv_coord_t x = (lv_coord_t)(img->coords.x1 + ox); x <= img->coords.x2;
             x = (lv_coord_t)(x + e->w)) {
            // Inclusive edges make neighbouring tiles meet without overlapping.
            lv_area_t a = {x, y, (lv_coord_t)(x + e->w - 1), (lv_coord_t)(y + e->h - 1)};
            lv_draw_img(&a, &c, e->src, &d);
        }
    return LV_DESIGN_RES_OK;
}

lv_res_t img_signal(lv_obj_t *img, lv_signal_t sign, void *param) {
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_IMG_PART_MAIN) {
            info->result = &img->style_list;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(img_ancestor, img, sign, param);
    }
    // The base object goes first, and a result other than OK ends the handling before the
    // extension is touched.
    lv_res_t r = LV_ANCESTOR_SIGNAL(img_ancestor, img, sign, param);
    if (r != LV_RES_OK) return r;
    lv_img_ext_t *e = img_ext(img);
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_img");
    case LV_SIGNAL_CLEANUP:
        free_src(e);
        break;
    case LV_SIGNAL_REFR_EXT_DRAW_PAD:
        // The diagonal is the longest reach of a turned picture, scaled by the zoom with 256 as
        // natural size. A 100 by 50 picture at 256 has a diagonal of 111, so the pad is 111 - 50 +
        // 1 = 62.
        if (e->angle || e->zoom != LV_IMG_ZOOM_NONE) {
            // Room for the turned and zoomed picture around the object.
            lv_coord_t diag = (lv_coord_t)(sqrtf((float)(e->w * e->w + e->h * e->h)) * e->zoom / 256);
            lv_coord_t pad = (lv_coord_t)(diag - LV_MATH_MIN(e->w, e->h) + 1);
            // Taking the larger value keeps the room already asked for by the base object, and
            // drops the negative pad that a strongly reduced picture gives.
            img->ext_draw_pad = LV_MATH_MAX(img->ext_draw_pad, pad);
        }
        break;
    // Font and spacing decide how large a symbol is, so it is measured again; the size of a bitmap
    // doesn't depend on the style.
    case LV_SIGNAL_STYLE_CHG:
        if (e->src_type == LV_IMG_SRC_SYMBOL) refr_size(img);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

lv_img_ext_t *checked_img(const lv_obj_t *o) {
    return o && o->ext_attr ? img_ext(o) : nullptr;
}

} // namespace

// Works out the natural size from the source, text measurement for a symbol and the decoded header
// for the rest, then brings the pivot, object size and draw pad into line with it.
void refr_size(lv_obj_t *img) {
    lv_img_ext_t *e = img_ext(img);
    lv_coord_t w = 0, h = 0;
    if (e->src_type == LV_IMG_SRC_SYMBOL) {
        lv_point_t s;
        _lv_txt_get_size(
            &s, static_cast<const char *>(e->src), lv_obj_get_style_text_font(img, LV_IMG_PART_MAIN),
            lv_obj_get_style_text_letter_space(img, LV_IMG_PART_MAIN),
            lv_obj_get_style_text_line_space(img, LV_IMG_PART_MAIN), LV_COORD_MAX, LV_TXT_FLAG_NONE);
        w = s.x;
        h = s.y;
    } else if (e->src) {
        lv_img_header_t hd;
        // If the header can't be read the size stays 0 by 0, and img_design then draws only the
        // background.
        if (lv_img_decoder_get_info(e->src, &hd) == LV_RES_OK) {
            w = (lv_coord_t)hd.w;
            h = (lv_coord_t)hd.h;
            e->cf = (uint8_t)hd.cf;
        } else {
            LV_LOG_WARN("image source not recognised");
        }
    }
    e->w = w;
    e->h = h;
    // The pivot returns to the middle on each refresh, so lv_img_set_pivot has to be called after
    // lv_img_set_src.
    e->pivot = {(lv_coord_t)(w / 2), (lv_coord_t)(h / 2)};
    if (e->auto_size) lv_obj_set_size(img, w, h);
    // Must follow the new width and height, because the pad is calculated from them.
    lv_obj_refresh_ext_draw_pad(img);
    lv_obj_invalidate(img);
}

// The extension size is a parameter so that a widget built on the image can reserve a larger block
// starting with the image's fields.
lv_obj_t *_lv_img_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size) {
    lv_obj_t *img = lv_obj_create(par, copy);
    if (!img) return nullptr;
    // Read before img_signal is installed below; otherwise the image would name itself as its
    // ancestor and recurse.
    if (!img_ancestor) img_ancestor = lv_obj_get_signal_cb(img);
    auto *e = static_cast<lv_img_ext_t *>(lv_obj_allocate_ext_attr(img, ext_size));
    if (!e) {
        lv_obj_del(img);
        return nullptr;
    }
    e->src_type = LV_IMG_SRC_UNKNOWN;
    e->auto_size = 1;
    e->zoom = LV_IMG_ZOOM_NONE;
    e->antialias = 1;
    lv_obj_set_signal_cb(img, img_signal);
    lv_obj_set_design_cb(img, img_design);
    if (!copy) {
        lv_obj_set_click(img, false);
        // Starts empty; automatic sizing gives the object its size once a source is set.
        lv_obj_set_size(img, 0, 0);
    } else if (copy->ext_attr) {
        const lv_img_ext_t *ce = img_ext(copy);
        // Automatic size, zoom and angle are set before the source, because lv_img_set_src ends in
        // refr_size, which needs them for the object size and draw pad.
        e->auto_size = ce->auto_size;
        e->zoom = ce->zoom;
        e->angle = ce->angle;
        e->antialias = ce->antialias;
        e->offset = ce->offset;
        e->pivot = ce->pivot;
        // Going through the setter gives the new image its own copy of a path or symbol, so the
        // two objects can be deleted in either order.
        lv_img_set_src(img, ce->src);
    }
    return img;
}

extern "C" lv_obj_t *lv_img_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *img = _lv_img_create_as(par, copy, sizeof(lv_img_ext_t));
    // The theme is applied here and not in _lv_img_create_as, which leaves its other callers free
    // to apply their own.
    if (img && !copy) lv_theme_apply(img, LV_THEME_IMG);
    return img;
}

// Paths and symbols are duplicated, while a descriptor is kept by pointer and must outlive its use
// by the image. Null removes the source.
extern "C" void lv_img_set_src(lv_obj_t *img, const void *src) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    // Marks the area of the old picture for redrawing before the size can change.
    lv_obj_invalidate(img);
    lv_img_cache_invalidate_src(e->src);
    if (!src) {
        // No source: nothing is drawn.
        free_src(e);
        refr_size(img);
        return;
    }
    lv_img_src_t t = lv_img_src_get_type(src);
    char *keep = nullptr;
    if (t == LV_IMG_SRC_FILE || t == LV_IMG_SRC_SYMBOL) {
        size_t n = strlen(static_cast<const char *>(src)) + 1;
        keep = static_cast<char *>(lv_mem_alloc(n));
        // The old source is still in place here, so running out of memory leaves the image as it
        // was.
        if (!keep) return;
        memcpy(keep, src, n);
    }
    if (e->src != src) free_src(e);
    e->src = keep ? keep : src;
    // Must match how the source was stored, since free_src decides from it whether to free the
    // pointer.
    e->src_type = t;
    refr_size(img);
}

// Only the flag changes here; the object is resized the next time refr_size runs, for instance on
// a new source.
extern "C" void lv_img_set_auto_size(lv_obj_t *img, bool en) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    e->auto_size = en;
}
// The offset counts only for the tiled drawing, so it has no visible effect while the picture is
// turned or zoomed.
extern "C" void lv_img_set_offset_x(lv_obj_t *img, lv_coord_t x) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    e->offset.x = x;
    lv_obj_invalidate(img);
}
extern "C" void lv_img_set_offset_y(lv_obj_t *img, lv_coord_t y) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    e->offset.y = y;
    lv_obj_invalidate(img);
}
extern "C" void lv_img_set_pivot(lv_obj_t *img, lv_coord_t x, lv_coord_t y) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    // The area is invalidated before the change, so the pixels of the old position are redrawn
    // too.
    lv_obj_invalidate(img);
    e->pivot = {x, y};
    lv_obj_refresh_ext_draw_pad(img);
}
extern "C" void lv_img_set_angle(lv_obj_t *img, int16_t angle) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    // Angles are tenths of a degree, brought into 0 to 3599: -900 becomes 2700, 3600 becomes 0.
    angle = (int16_t)(angle % 3600);
    if (angle < 0) angle = (int16_t)(angle + 3600);
    // The old outline is marked while the old angle and draw pad still apply; the pad is worked
    // out again afterwards.
    lv_obj_invalidate(img);
    e->angle = (uint16_t)angle;
    lv_obj_refresh_ext_draw_pad(img);
}
extern "C" void lv_img_set_zoom(lv_obj_t *img, uint16_t zoom) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    // Zero would shrink the picture to nothing, so the smallest factor is 1. 256 is natural size
    // and 512 doubles it.
    if (zoom == 0) zoom = 1;
    lv_obj_invalidate(img);
    e->zoom = zoom;
    lv_obj_refresh_ext_draw_pad(img);
}
extern "C" void lv_img_set_antialias(lv_obj_t *img, bool aa) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    e->antialias = aa;
    lv_obj_invalidate(img);
}
// For a path or symbol the pointer leads to the image's own copy, not to the text the caller
// passed in, and it dies when the source is replaced.
extern "C" const void *lv_img_get_src(lv_obj_t *img) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e, nullptr);
    return e->src;
}
extern "C" const char *lv_img_get_file_name(const lv_obj_t *img) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e, "");
    // Gives an empty string, not null, for symbols, descriptors and images without a source.
    return e->src_type == LV_IMG_SRC_FILE ? static_cast<const char *>(e->src) : "";
}
extern "C" bool lv_img_get_auto_size(const lv_obj_t *img) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e, false);
    return e->auto_size;
}
extern "C" lv_coord_t lv_img_get_offset_x(lv_obj_t *img) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e, 0);
    return e->offset.x;
}
extern "C" lv_coord_t lv_img_get_offset_y(lv_obj_t *img) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e, 0);
    return e->offset.y;
}
extern "C" uint16_t lv_img_get_angle(lv_obj_t *img) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e, 0);
    return e->angle;
}
// The output is left untouched when the object isn't usable, so the caller should set it
// beforehand.
extern "C" void lv_img_get_pivot(lv_obj_t *img, lv_point_t *center) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(center);
    *center = e->pivot;
}
extern "C" uint16_t lv_img_get_zoom(lv_obj_t *img) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e, LV_IMG_ZOOM_NONE);
    return e->zoom;
}
extern "C" bool lv_img_get_antialias(lv_obj_t *img) {
    lv_img_ext_t *e = checked_img(img);
    LV_NULL_RETURN(e, false);
    return e->antialias;
}

// ---- lines ----

namespace {
lv_signal_cb_t line_ancestor;
lv_line_ext_t *line_ext(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_line_ext_t *>(o->ext_attr) : nullptr;
}

// Sizes the object to reach the farthest point: points (0,0) and (40,30) give 41 by 31. The search
// starts at 0, so negative coordinates don't enlarge it. Without points the size stays as it is.
void line_refr_size(lv_obj_t *line) {
    lv_line_ext_t *e = line_ext(line);
    if (!e->auto_size || !e->points || e->point_num == 0) return;
    lv_coord_t xmax = 0, ymax = 0;
    for (uint16_t i = 0; i < e->point_num; i++) {
        xmax = LV_MATH_MAX(xmax, e->points[i].x);
        ymax = LV_MATH_MAX(ymax, e->points[i].y);
    }
    lv_coord_t w = lv_obj_get_style_line_width(line, LV_LINE_PART_MAIN);
    lv_obj_set_size(line, (lv_coord_t)(xmax + 1), (lv_coord_t)(ymax + 1));
    (void)w;
}

lv_design_res_t line_design(lv_obj_t *line, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    if (mode != LV_DESIGN_DRAW_MAIN) return LV_DESIGN_RES_OK;
    lv_line_ext_t *e = line_ext(line);
    // A segment needs two points, so a single point draws nothing.
    if (!e->points || e->point_num < 2) return LV_DESIGN_RES_OK;
    lv_draw_line_dsc_t d;
    lv_draw_line_dsc_init(&d);
    lv_obj_init_draw_line_dsc(line, LV_LINE_PART_MAIN, &d);
    lv_coord_t h = lv_obj_get_height(line);
    // Each pass joins point i to the next, so n points give n - 1 segments.
    for (uint16_t i = 0; i + 1 < e->point_num; i++) {
        lv_point_t a = e->points[i], b = e->points[i + 1];
        // Inverting measures y from the object's bottom edge: in a height of 50, y 30 becomes 20.
        // It has to happen before the screen position is added, as the height is relative to the
        // object.
        if (e->y_inv) {
            a.y = (lv_coord_t)(h - a.y);
            b.y = (lv_coord_t)(h - b.y);
        }
        a.x = (lv_coord_t)(a.x + line->coords.x1);
        a.y = (lv_coord_t)(a.y + line->coords.y1);
        b.x = (lv_coord_t)(b.x + line->coords.x1);
        b.y = (lv_coord_t)(b.y + line->coords.y1);
        // Inner joints are drawn whole so the segments meet.
        d.round_start = i > 0 ? 1 : d.round_start;
        // True for all segments but the last: with four points, the first two have it set and the
        // third does not.
        d.raw_end = i + 2 < e->point_num;
        lv_draw_line(&a, &b, clip, &d);
    }
    return LV_DESIGN_RES_OK;
}

lv_res_t line_signal(lv_obj_t *line, lv_signal_t sign, void *param) {
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_LINE_PART_MAIN) {
            info->result = &line->style_list;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(line_ancestor, line, sign, param);
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(line_ancestor, line, sign, param);
    if (r != LV_RES_OK) return r;
    lv_line_ext_t *e = line_ext(line);
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_line");
    case LV_SIGNAL_CLEANUP:
        // The line owns its points and releases them with lv_port_free, so the array must come
        // from the matching lv_port_alloc.
        lv_port_free(e->points);
        e->points = nullptr;
        break;
    // Lines are drawn around their points, so half the width sticks out of the object: a width of
    // 5 needs 5 / 2 + 1 = 3 pixels.
    case LV_SIGNAL_REFR_EXT_DRAW_PAD: {
        lv_coord_t w = lv_obj_get_style_line_width(line, LV_LINE_PART_MAIN);
        line->ext_draw_pad = LV_MATH_MAX(line->ext_draw_pad, (lv_coord_t)(w / 2 + 1));
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}
} // namespace

extern "C" lv_obj_t *lv_line_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *line = lv_obj_create(par, copy);
    if (!line) return nullptr;
    // Taken from the plain object before line_signal replaces the callback, for the same reason as
    // with images.
    if (!line_ancestor) line_ancestor = lv_obj_get_signal_cb(line);
    auto *e = static_cast<lv_line_ext_t *>(lv_obj_allocate_ext_attr(line, sizeof(lv_line_ext_t)));
    if (!e) {
        lv_obj_del(line);
        return nullptr;
    }
    e->auto_size = 1;
    lv_obj_set_signal_cb(line, line_signal);
    lv_obj_set_design_cb(line, line_design);
    if (!copy) {
        lv_obj_set_size(line, 0, 0);
        lv_obj_set_click(line, false);
        lv_theme_apply(line, LV_THEME_LINE);
    } else if (lv_line_ext_t *ce = line_ext(copy)) {
        e->auto_size = ce->auto_size;
        e->y_inv = ce->y_inv;
        if (ce->points && ce->point_num) {
            // The copy owns its own points.
            auto *p = static_cast<lv_point_t *>(lv_port_alloc(sizeof(lv_point_t) * ce->point_num));
            // Without memory the copy simply stays a line with no points.
            if (p) {
                memcpy(p, ce->points, sizeof(lv_point_t) * ce->point_num);
                // Passes ownership of the new array to the line, so it isn't freed here.
                lv_line_set_points(line, p, ce->point_num);
            }
        }
    }
    return line;
}

// Takes over the array: it is freed when replaced or when the line is deleted, so the caller must
// neither free it nor pass static data. Null clears the line and forces the count to 0.
extern "C" void lv_line_set_points(lv_obj_t *line, const lv_point_t *points, uint16_t n) {
    lv_line_ext_t *e = line_ext(line);
    LV_NULL_RETURN(e);
    // Passing the current array again doesn't free it, which allows points to be edited in place
    // and then announced with this call.
    if (e->points != points) lv_port_free(e->points);
    e->points = const_cast<lv_point_t *>(points);
    e->point_num = points ? n : 0;
    line_refr_size(line);
    lv_obj_refresh_ext_draw_pad(line);
    lv_obj_invalidate(line);
}
extern "C" void lv_line_set_auto_size(lv_obj_t *line, bool en) {
    lv_line_ext_t *e = line_ext(line);
    LV_NULL_RETURN(e);
    e->auto_size = en;
    // Applies at once when switched on; when switched off, the object keeps its last size.
    line_refr_size(line);
}
extern "C" void lv_line_set_y_invert(lv_obj_t *line, bool en) {
    lv_line_ext_t *e = line_ext(line);
    LV_NULL_RETURN(e);
    e->y_inv = en;
    lv_obj_invalidate(line);
}
extern "C" bool lv_line_get_auto_size(const lv_obj_t *line) {
    lv_line_ext_t *e = line_ext(line);
    LV_NULL_RETURN(e, false);
    return e->auto_size;
}
extern "C" bool lv_line_get_y_invert(const lv_obj_t *line) {
    lv_line_ext_t *e = line_ext(line);
    LV_NULL_RETURN(e, false);
    return e->y_inv;
}

// ---- LEDs: the background darkened and the glow narrowed as the brightness falls ----

namespace {
// The brightness of an LED stays within these bounds, so even one that is off keeps a dim colour.
constexpr uint8_t kBrightMin = 120, kBrightMax = 255;
lv_signal_cb_t led_ancestor;
lv_led_ext_t *led_ext(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_led_ext_t *>(o->ext_attr) : nullptr;
}

lv_design_res_t led_design(lv_obj_t *led, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    if (mode != LV_DESIGN_DRAW_MAIN) return LV_DESIGN_RES_OK;
    lv_led_ext_t *e = led_ext(led);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_obj_init_draw_rect_dsc(led, LV_LED_PART_MAIN, &d);
    // Stretches 120 to 255 into 0 to 255 for the glow: brightness 187 gives 67 * 255 / 135 = 126.
    // The subtraction relies on the brightness never falling below the minimum, which
    // lv_led_set_bright ensures; less would wrap to a huge unsigned number.
    unsigned k = (unsigned)(e->bright - kBrightMin) * 255 / (kBrightMax - kBrightMin);
    // The brightness is the share of the LED's own colour against black: 255 shows it unchanged,
    // 120 a little under half.
    d.bg_color = lv_color_mix(d.bg_color, LV_COLOR_BLACK, (uint8_t)e->bright);
    d.bg_grad_color = lv_color_mix(d.bg_grad_color, LV_COLOR_BLACK, (uint8_t)e->bright);
    d.border_color = lv_color_mix(d.border_color, LV_COLOR_BLACK, (uint8_t)e->bright);
    // The glow shrinks faster than the colours darken and is gone at the minimum. A shadow width
    // of 30 at brightness 187 becomes 30 * 126 / 255 = 14.
    d.shadow_width = (lv_style_int_t)(d.shadow_width * k / 255);
    d.shadow_spread = (lv_style_int_t)(d.shadow_spread * k / 255);
    lv_draw_rect(&led->coords, clip, &d);
    return LV_DESIGN_RES_OK;
}

// Style requests go to the base object too, as the LED has no parts or style lists of its own. It
// allocates nothing besides its extension, so there is no cleanup case.
lv_res_t led_signal(lv_obj_t *led, lv_signal_t sign, void *param) {
    lv_res_t r = LV_ANCESTOR_SIGNAL(led_ancestor, led, sign, param);
    if (r != LV_RES_OK) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_led");
    return LV_RES_OK;
}
} // namespace

extern "C" lv_obj_t *lv_led_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *led = lv_obj_create(par, copy);
    if (!led) return nullptr;
    if (!led_ancestor) led_ancestor = lv_obj_get_signal_cb(led);
    auto *e = static_cast<lv_led_ext_t *>(lv_obj_allocate_ext_attr(led, sizeof(lv_led_ext_t)));
    if (!e) {
        lv_obj_del(led);
        return nullptr;
    }
    // A new LED starts fully lit, unless the copy branch below takes over the source's brightness.
    e->bright = kBrightMax;
    lv_obj_set_signal_cb(led, led_signal);
    lv_obj_set_design_cb(led, led_design);
    if (!copy) {
        lv_obj_set_size(led, 23, 23);
        lv_theme_apply(led, LV_THEME_LED);
    } else if (lv_led_ext_t *ce = led_ext(copy)) {
        e->bright = ce->bright;
    }
    return led;
}

extern "C" void lv_led_set_bright(lv_obj_t *led, uint8_t bright) {
    lv_led_ext_t *e = led_ext(led);
    LV_NULL_RETURN(e);
    // Raises low values to the minimum, so 0 is stored as 120. led_design depends on this lower
    // limit.
    if (bright < kBrightMin) bright = kBrightMin;
    // An unchanged brightness causes no redraw, so repeated calls cost little.
    if (e->bright == bright) return;
    e->bright = bright;
    lv_obj_invalidate(led);
}
extern "C" void lv_led_on(lv_obj_t *led) {
    lv_led_set_bright(led, kBrightMax);
}
extern "C" void lv_led_off(lv_obj_t *led) {
    lv_led_set_bright(led, kBrightMin);
}
extern "C" void lv_led_toggle(lv_obj_t *led) {
    lv_led_ext_t *e = led_ext(led);
    LV_NULL_RETURN(e);
    // The halfway mark is (120 + 255) / 2 = 187. An LED at 188 or more is switched off, one at 187
    // or less is switched on.
    if (e->bright > (kBrightMin + kBrightMax) / 2)
        lv_led_off(led);
    else
        lv_led_on(led);
}
// An LED that is off reports 120, not 0; 0 comes back only for an object without an extension.
extern "C" uint8_t lv_led_get_bright(const lv_obj_t *led) {
    lv_led_ext_t *e = led_ext(led);
    LV_NULL_RETURN(e, 0);
    return e->bright;
}
