// Canvases: an image widget over the caller's pixel buffer. Pixels are set
// and read in every format the image drawing knows; rectangles, text, lines,
// polygons, arcs, images and transformed images are drawn into true-colour
// buffers directly, and into buffers with alpha (true colour with alpha, the
// alpha-only formats) through two plain renderings, on black and on white,
// whose difference gives each pixel's coverage. Indexed buffers take pixels
// and palette entries only.
#include <string.h>

#include <algorithm>
#include <vector>

#include "lv_widgets.h"

// Defined with the image widget and declared here by hand. It builds the image object with an
// extension of the size asked for, so lv_canvas_create gets an image whose extension has room for
// the canvas's own descriptor.
lv_obj_t *_lv_img_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);

namespace {

// The image widget's signal handler, recorded when the first canvas is made. canvas_signal passes
// signals on to it, so it has to be filled in before that handler is installed.
lv_signal_cb_t canvas_ancestor;

lv_canvas_ext_t *canvas_ext(const lv_obj_t *o) {
    // An object of a smaller kind is refused rather than written past.
    return o && o->ext_attr && lv_mem_size(o->ext_attr) >= sizeof(lv_canvas_ext_t)
               ? static_cast<lv_canvas_ext_t *>(o->ext_attr)
               : nullptr;
}

// A range test: it relies on the indexed formats lying side by side in the enum, from one bit to
// eight. alpha_only relies on the same for its own formats.
bool indexed(lv_img_cf_t cf) {
    return cf >= LV_IMG_CF_INDEXED_1BIT && cf <= LV_IMG_CF_INDEXED_8BIT;
}
bool alpha_only(lv_img_cf_t cf) {
    return cf >= LV_IMG_CF_ALPHA_1BIT && cf <= LV_IMG_CF_ALPHA_8BIT;
}
// The only formats in which a pixel starts with a whole colour word. Buf::color, set_color and tc
// address whole bytes and are meant for these; bit-packed pixels go through get_bits and set_bits.
bool true_color(lv_img_cf_t cf) {
    return cf == LV_IMG_CF_TRUE_COLOR || cf == LV_IMG_CF_TRUE_COLOR_CHROMA_KEYED ||
           cf == LV_IMG_CF_TRUE_COLOR_ALPHA;
}

// A canvas's buffer as rows: where pixel (x, y) is.
struct Buf {
    // Borrowed: the memory belongs to whoever called lv_canvas_set_buffer, and nothing here frees
    // it.
    uint8_t *data;
    int w, h;
    lv_img_cf_t cf;
    // Bits per pixel, palette not counted. A format whose pixel size is reported as 0 makes ok()
    // fail, which keeps the divisions by (1 << bpp) - 1 away from zero.
    int bpp;

    // Takes a snapshot of the descriptor. A Buf built before the header or data changes goes on
    // using the old values, so callers build a fresh one per operation and lv_canvas_set_buffer
    // builds its own after filling in the header.
    explicit Buf(lv_canvas_ext_t *e)
        : data(const_cast<uint8_t *>(e->dsc.data)), w((int)e->dsc.header.w), h((int)e->dsc.header.h),
          cf((lv_img_cf_t)e->dsc.header.cf), bpp(lv_img_cf_get_px_size((lv_img_cf_t)e->dsc.header.cf)) {}

    // Has to hold before any pixel access; the accessors below check neither the buffer nor the
    // coordinates.
    bool ok() const { return data && w > 0 && h > 0 && bpp > 0; }
    bool in(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }
    // Indexed pixels follow their palette: four bytes an entry.
    uint8_t *pixels() const { return indexed(cf) ? data + (4u << bpp) : data; }
    // Rows of packed pixels are padded to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2
    // bytes. For whole-byte pixels the rounding adds nothing.
    size_t stride() const { return ((size_t)w * (size_t)bpp + 7) / 8; }

    // Packed pixels run from the high bits of a byte to the low ones. With 2 bits per pixel, x = 5
    // starts at bit 10: byte 1 of the row, shift 8 - 2 - 2 = 4, mask 3. At 8 bits the shift is 0
    // and the whole byte comes back.
    unsigned get_bits(int x, int y) const {
        size_t bit = (size_t)x * (size_t)bpp;
        uint8_t b = pixels()[(size_t)y * stride() + bit / 8];
        unsigned shift = 8 - (unsigned)bpp - (unsigned)(bit % 8);
        return (b >> shift) & ((1u << bpp) - 1);
    }
    // The counterpart of get_bits, with the same shift. The neighbours sharing the byte are kept
    // by the mask, and bits of v above the pixel's width are cut off rather than spilling into
    // them.
    void set_bits(int x, int y, unsigned v) {
        size_t bit = (size_t)x * (size_t)bpp;
        uint8_t *b = &pixels()[(size_t)y * stride() + bit / 8];
        unsigned shift = 8 - (unsigned)bpp - (unsigned)(bit % 8);
        unsigned mask = ((1u << bpp) - 1) << shift;
        *b = (uint8_t)((*b & ~mask) | ((v << shift) & mask));
    }
    // True-colour pixels: the colour word, and the alpha byte after it.
    uint8_t *tc(int x, int y) const { return data + ((size_t)y * (size_t)w + (size_t)x) * (size_t)(bpp / 8); }
    lv_color_t color(int x, int y) const {
        lv_color_t c;
        // Copied bytewise because a pixel with an alpha byte takes three bytes, so every other one
        // starts at an odd address where a direct 16-bit access might be misaligned.
        memcpy(&c.full, tc(x, y), 2);
        return c;
    }
    void set_color(int x, int y, lv_color_t c) { memcpy(tc(x, y), &c.full, 2); }
    uint8_t alpha(int x, int y) const {
        if (cf == LV_IMG_CF_TRUE_COLOR_ALPHA) return tc(x, y)[2];
        // Stretches the stored level to 0..255 so that the format's highest level means fully
        // opaque: with 2 bits, level 2 gives 2 * 255 / 3 = 170 and level 3 gives 255.
        if (alpha_only(cf)) return (uint8_t)(get_bits(x, y) * 255 / ((1u << bpp) - 1));
        return LV_OPA_COVER;
    }
    // Rounds to the nearest level the format can hold: 128 in a 2-bit format becomes (128 * 3 +
    // 127) / 255 = 2, which alpha() reads back as 170. Formats without alpha ignore the call, so
    // callers need not test for them.
    void set_alpha(int x, int y, uint8_t a) {
        if (cf == LV_IMG_CF_TRUE_COLOR_ALPHA) tc(x, y)[2] = a;
        if (alpha_only(cf)) set_bits(x, y, ((unsigned)a * ((1u << bpp) - 1) + 127) / 255);
    }
};

// Follows every change to the pixels or palette. The image cache may hold an opened copy of the
// descriptor, so that entry is dropped first and then the widget is marked for redrawing.
void changed(lv_obj_t *canvas, lv_canvas_ext_t *e) {
    lv_img_cache_invalidate_src(&e->dsc);
    lv_obj_invalidate(canvas);
}

// Runs a drawing with the canvas's buffer as the target, the whole canvas
// as the clip area, then puts the display's target back.
template <typename Draw> void draw_into(lv_obj_t *canvas, lv_canvas_ext_t *e, Draw draw) {
    Buf b(e);
    if (!b.ok()) {
        LV_LOG_WARN("the canvas has no buffer");
        return;
    }
    if (indexed(b.cf) || !(true_color(b.cf) || alpha_only(b.cf))) {
        LV_LOG_WARN("cannot draw on a canvas of this colour format");
        return;
    }
    // Kept by value, since the earlier buffer and area are needed again after other targets have
    // been set. A null buf records that there was no target, and the restore at the end then
    // passes no area either.
    lv_draw_target saved = {nullptr, {0, 0, 0, 0}, 0};
    if (lv_draw_target *t = lv_draw_target_get()) saved = *t;
    lv_area_t full = {0, 0, (lv_coord_t)(b.w - 1), (lv_coord_t)(b.h - 1)};
    // Without an alpha channel the buffer already is an array of colour words, so the drawing
    // blends straight into it and runs once.
    if (b.cf == LV_IMG_CF_TRUE_COLOR || b.cf == LV_IMG_CF_TRUE_COLOR_CHROMA_KEYED) {
        lv_draw_target_set(reinterpret_cast<lv_color_t *>(b.data), &full);
        draw(&full);
    } else {
        // Drawn on black and on white: the green channel (six bits) tells
        // the coverage, the drawing on black the colour times it.
        size_t n = (size_t)b.w * (size_t)b.h;
        // Two scratch renderings the size of the canvas, so drawing on an alpha format costs two
        // extra colour words per pixel for the length of the call. The draw callback runs twice
        // and must give the same result both times.
        std::vector<lv_color_t> on_black(n), on_white(n);
        for (size_t i = 0; i < n; i++) {
            on_black[i].full = 0;
            on_white[i] = LV_COLOR_WHITE;
        }
        lv_draw_target_set(on_black.data(), &full);
        draw(&full);
        lv_draw_target_set(on_white.data(), &full);
        draw(&full);
        for (int y = 0; y < b.h; y++)
            for (int x = 0; x < b.w; x++) {
                size_t i = (size_t)y * (size_t)b.w + (size_t)x;
                // Where nothing was drawn, white stays 63 and black stays 0, so the difference is
                // 63 and the coverage 0. An opaque pixel is the same on both and gives 255. A
                // difference of 31 gives 255 - 125 = 130, about half.
                int diff = (int)lv_c_g6(on_white[i]) - (int)lv_c_g6(on_black[i]);
                int a = 255 - diff * 255 / 63;
                // An untouched pixel keeps its old colour and alpha.
                if (a <= 0) continue;
                uint8_t da = b.alpha(x, y);
                // Alpha of new over old: coverage 130 over an empty pixel gives 130, over an
                // opaque one 130 + 255 * 125 / 255 = 255.
                int out = a + da * (255 - a) / 255;
                b.set_alpha(x, y, (uint8_t)LV_MATH_MIN(out, 255));
                if (b.cf != LV_IMG_CF_TRUE_COLOR_ALPHA) continue;
                lv_color_t k = on_black[i];
                // The rendering on black holds the colour already multiplied by the coverage;
                // dividing undoes that. A red of 16 at coverage 130 gives (16 * 255 + 65) / 130 =
                // 31, full red again. The limit catches results that rounding pushes past the
                // channel's range.
                auto un = [a](unsigned v, unsigned max) {
                    return (unsigned)LV_MATH_MIN(max, (v * 255 + (unsigned)a / 2) / (unsigned)a);
                };
                lv_color_t src = lv_c_565(un(lv_c_r5(k), 31), un(lv_c_g6(k), 63), un(lv_c_b5(k), 31));
                // The new colour over the old in the share the new one adds.
                b.set_color(x, y, lv_color_mix(src, b.color(x, y), (lv_opa_t)(out ? a * 255 / out : 255)));
            }
    }
    // Has to run after either branch: the target is shared by everything that draws, and the
    // scratch vectors behind it are already gone.
    lv_draw_target_set(saved.buf, saved.buf ? &saved.area : nullptr);
    changed(canvas, e);
}

lv_res_t canvas_signal(lv_obj_t *canvas, lv_signal_t sign, void *param) {
    // The image's handler goes first. Any result other than LV_RES_OK ends the handling here, as
    // the object may no longer exist.
    lv_res_t r = LV_ANCESTOR_SIGNAL(canvas_ancestor, canvas, sign, param);
    if (r != LV_RES_OK) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_canvas");
    return LV_RES_OK;
}

// A box blur of radius r along rows (hor) or columns of an area.
void blur(lv_obj_t *canvas, const lv_area_t *area, uint16_t r, bool hor) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    Buf b(e);
    if (!b.ok() || r == 0) return;
    if (!true_color(b.cf)) {
        LV_LOG_WARN("only true-colour canvases blur");
        return;
    }
    lv_area_t full = {0, 0, (lv_coord_t)(b.w - 1), (lv_coord_t)(b.h - 1)}, a = full;
    // The area is cut to the canvas; one lying wholly outside changes nothing. A null area means
    // the whole canvas.
    if (area && !_lv_area_intersect(&a, area, &full)) return;
    int lines_from = hor ? a.y1 : a.x1, lines_to = hor ? a.y2 : a.x2;
    int from = hor ? a.x1 : a.y1, to = hor ? a.x2 : a.y2;
    int len = to - from + 1;
    // Each line is copied out before it is written back. Averaging in place would feed pixels
    // already blurred into the windows of the ones after them.
    std::vector<lv_color_t> c((size_t)len);
    std::vector<uint8_t> al((size_t)len);
    bool has_alpha = b.cf == LV_IMG_CF_TRUE_COLOR_ALPHA;
    for (int l = lines_from; l <= lines_to; l++) {
        for (int i = 0; i < len; i++) {
            int x = hor ? from + i : l, y = hor ? l : from + i;
            c[(size_t)i] = b.color(x, y);
            al[(size_t)i] = b.alpha(x, y);
        }
        for (int i = 0; i < len; i++) {
            unsigned sr = 0, sg = 0, sb = 0, sa = 0, n = 0;
            // The window is cut off at the ends of the line instead of reading past them, and n
            // counts what was really summed. With r = 2 the first pixel averages 3 samples and one
            // in the middle 5.
            for (int k = LV_MATH_MAX(0, i - r); k <= LV_MATH_MIN(len - 1, i + r); k++) {
                sr += lv_c_r5(c[(size_t)k]);
                sg += lv_c_g6(c[(size_t)k]);
                sb += lv_c_b5(c[(size_t)k]);
                sa += al[(size_t)k];
                n++;
            }
            int x = hor ? from + i : l, y = hor ? l : from + i;
            // Adding n / 2 rounds to the nearest value; plain division would darken the picture a
            // little with each pass. A sum of 8 over 3 samples gives 3, not 2.
            b.set_color(x, y, lv_c_565((sr + n / 2) / n, (sg + n / 2) / n, (sb + n / 2) / n));
            if (has_alpha) b.set_alpha(x, y, (uint8_t)((sa + n / 2) / n));
        }
    }
    changed(canvas, e);
}

} // namespace

extern "C" lv_obj_t *lv_canvas_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *canvas = _lv_img_create_as(par, copy, sizeof(lv_canvas_ext_t));
    if (!canvas) return nullptr;
    // Must be read before canvas_signal is installed below; otherwise the canvas would record its
    // own handler and forward signals to itself without end.
    if (!canvas_ancestor) canvas_ancestor = lv_obj_get_signal_cb(canvas);
    lv_canvas_ext_t *e = canvas_ext(canvas);
    if (!e) {
        lv_obj_del(canvas);
        return nullptr;
    }
    // Clears whatever the descriptor holds, so data is null, Buf::ok() fails and drawing calls are
    // turned down until lv_canvas_set_buffer supplies memory.
    memset(&e->dsc, 0, sizeof e->dsc);
    e->dsc.header.cf = LV_IMG_CF_TRUE_COLOR;
    lv_obj_set_signal_cb(canvas, canvas_signal);
    // The image shows the descriptor once there is a buffer; a copy starts
    // without one, since the template's may go before it.
    if (!copy) lv_theme_apply(canvas, LV_THEME_CANVAS);
    return canvas;
}

// Ties the canvas to the caller's memory, which has to stay alive as long as the canvas shows it.
// The order matters: header and data first, then a Buf that reads them to work out the size, and
// the image source last, when the descriptor is complete.
extern "C" void lv_canvas_set_buffer(lv_obj_t *canvas, void *buf, lv_coord_t w, lv_coord_t h,
                                     lv_img_cf_t cf) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(buf);
    // The image header keeps width and height in 11 bits each, so a larger size would be cut off
    // silently. A refused size leaves the earlier buffer in place.
    if (w < 0 || h < 0 || w > 2047 || h > 2047) {
        LV_LOG_WARN("canvas size out of range");
        return;
    }
    e->dsc.header.cf = cf & 0x1F;
    e->dsc.header.w = (uint32_t)w;
    e->dsc.header.h = (uint32_t)h;
    e->dsc.data = static_cast<const uint8_t *>(buf);
    Buf b(e);
    // Palette plus rows: 100 by 50 pixels in the 1-bit indexed format take 50 rows of 13 bytes and
    // 8 bytes of palette, 658 in all.
    e->dsc.data_size = (uint32_t)(b.stride() * (size_t)h + (indexed(cf) ? (4u << b.bpp) : 0));
    lv_img_set_src(canvas, &e->dsc);
}

extern "C" void lv_canvas_set_px(lv_obj_t *canvas, lv_coord_t x, lv_coord_t y, lv_color_t c) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    Buf b(e);
    if (!b.ok() || !b.in(x, y)) {
        LV_LOG_WARN("pixel outside the canvas");
        return;
    }
    // Indexed formats take the palette index, alpha-only ones the opacity,
    // in the colour word; true colour with alpha becomes opaque.
    if (indexed(b.cf))
        b.set_bits(x, y, c.full);
    else if (alpha_only(b.cf))
        b.set_alpha(x, y, (uint8_t)c.full);
    else if (true_color(b.cf)) {
        b.set_color(x, y, c);
        b.set_alpha(x, y, LV_OPA_COVER);
    } else
        return;
    changed(canvas, e);
}

extern "C" void lv_canvas_set_palette(lv_obj_t *canvas, uint8_t id, lv_color_t c) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    Buf b(e);
    // The number of entries follows from the format: 2 with 1 bit per pixel, 256 with 8. A larger
    // id would write over the pixels that come right after the palette.
    if (!b.ok() || !indexed(b.cf) || id >= (1u << b.bpp)) {
        LV_LOG_WARN("no such palette entry");
        return;
    }
    // Blue, green, red, alpha.
    uint8_t *p = b.data + id * 4u;
    // Widens the 5- and 6-bit channels to 8 bits so that full stays full: 31 becomes 255 and 16
    // becomes 131.
    p[0] = (uint8_t)(lv_c_b5(c) * 255 / 31);
    p[1] = (uint8_t)(lv_c_g6(c) * 255 / 63);
    p[2] = (uint8_t)(lv_c_r5(c) * 255 / 31);
    p[3] = 0xFF;
    changed(canvas, e);
}

// The meaning of the result depends on the format: the palette's colour for indexed pixels, the
// opacity from 0 to 255 in the colour word for alpha-only ones, the stored colour otherwise. A
// pixel outside the canvas gives 0, which cannot be told from a real black or transparent one.
extern "C" lv_color_t lv_canvas_get_px(lv_obj_t *canvas, lv_coord_t x, lv_coord_t y) {
    lv_color_t none;
    none.full = 0;
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e, none);
    Buf b(e);
    if (!b.ok() || !b.in(x, y)) return none;
    if (indexed(b.cf)) {
        const uint8_t *p = b.data + b.get_bits(x, y) * 4u;
        return lv_color_make(p[2], p[1], p[0]);
    }
    if (alpha_only(b.cf)) {
        none.full = b.alpha(x, y);
        return none;
    }
    return true_color(b.cf) ? b.color(x, y) : none;
}

// Hands out the live descriptor, not a copy. It is part of the canvas's extension and goes when
// the canvas does.
extern "C" lv_img_dsc_t *lv_canvas_get_img(lv_obj_t *canvas) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e, nullptr);
    return &e->dsc;
}

extern "C" void lv_canvas_copy_buf(lv_obj_t *canvas, const void *to_copy, lv_coord_t x, lv_coord_t y,
                                   lv_coord_t w, lv_coord_t h) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(to_copy);
    Buf b(e);
    // Only formats with whole-byte pixels can be copied row by row; 1, 2 and 4 bits are refused.
    // The sums are computed as int, so a large x plus w does not wrap. The source holds w * h
    // pixels without gaps, in the canvas's own format.
    if (!b.ok() || b.bpp % 8 || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > b.w || y + h > b.h) {
        LV_LOG_WARN("the area to copy is outside the canvas");
        return;
    }
    size_t px = (size_t)b.bpp / 8;
    auto *src = static_cast<const uint8_t *>(to_copy);
    for (int r = 0; r < h; r++)
        memcpy(b.pixels() + ((size_t)(y + r) * (size_t)b.w + (size_t)x) * px,
               src + (size_t)r * (size_t)w * px, (size_t)w * px);
    changed(canvas, e);
}

extern "C" void lv_canvas_transform(lv_obj_t *canvas, lv_img_dsc_t *img, int16_t angle, uint16_t zoom,
                                    lv_coord_t offset_x, lv_coord_t offset_y, int32_t pivot_x,
                                    int32_t pivot_y, bool antialias) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(img);
    // Reading from the buffer being written would mix new pixels into the source. Comparing the
    // data pointers also catches a second descriptor over the same memory.
    if (img == &e->dsc || img->data == e->dsc.data) {
        LV_LOG_WARN("a canvas cannot transform its own buffer");
        return;
    }
    lv_draw_img_dsc_t d;
    lv_draw_img_dsc_init(&d);
    // Angles wrap at 3600, and % keeps the sign in C++, so negative ones are lifted: -450 becomes
    // 3150 and 4000 becomes 400.
    int a = angle % 3600;
    d.angle = (uint16_t)(a < 0 ? a + 3600 : a);
    // Keeps a zoom of zero from reaching the drawing code.
    d.zoom = zoom ? zoom : 1;
    d.pivot = {(lv_coord_t)pivot_x, (lv_coord_t)pivot_y};
    d.antialias = antialias;
    lv_area_t at = {offset_x, offset_y, (lv_coord_t)(offset_x + (lv_coord_t)img->header.w - 1),
                    (lv_coord_t)(offset_y + (lv_coord_t)img->header.h - 1)};
    draw_into(canvas, e, [&](const lv_area_t *clip) { lv_draw_img(&at, clip, img, &d); });
    lv_img_cache_invalidate_src(img);
}

extern "C" void lv_canvas_blur_hor(lv_obj_t *canvas, const lv_area_t *area, uint16_t r) {
    blur(canvas, area, r, true);
}

extern "C" void lv_canvas_blur_ver(lv_obj_t *canvas, const lv_area_t *area, uint16_t r) {
    blur(canvas, area, r, false);
}

// Overwrites pixels instead of blending. Indexed formats take the palette index from the colour
// word and ignore opa; alpha-only formats take opa and ignore the colour; true colour without
// alpha stores the colour alone.
extern "C" void lv_canvas_fill_bg(lv_obj_t *canvas, lv_color_t color, lv_opa_t opa) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    Buf b(e);
    if (!b.ok()) return;
    for (int y = 0; y < b.h; y++)
        for (int x = 0; x < b.w; x++) {
            if (indexed(b.cf))
                b.set_bits(x, y, color.full);
            else if (alpha_only(b.cf))
                b.set_alpha(x, y, opa);
            else if (true_color(b.cf)) {
                b.set_color(x, y, color);
                b.set_alpha(x, y, opa);
            }
        }
    changed(canvas, e);
}

extern "C" void lv_canvas_draw_rect(lv_obj_t *canvas, lv_coord_t x, lv_coord_t y, lv_coord_t w, lv_coord_t h,
                                    const lv_draw_rect_dsc_t *rect_dsc) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(rect_dsc);
    // Areas include both end points, hence the - 1: x = 10 with w = 5 covers 10 to 14.
    lv_area_t a = {x, y, (lv_coord_t)(x + w - 1), (lv_coord_t)(y + h - 1)};
    draw_into(canvas, e, [&](const lv_area_t *clip) { lv_draw_rect(&a, clip, rect_dsc); });
}

extern "C" void lv_canvas_draw_text(lv_obj_t *canvas, lv_coord_t x, lv_coord_t y, lv_coord_t max_w,
                                    lv_draw_label_dsc_t *label_draw_dsc, const char *txt,
                                    lv_label_align_t align) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(label_draw_dsc);
    LV_NULL_RETURN(txt);
    // A copy, so the alignment flags added below do not stay in the caller's descriptor for its
    // next use.
    lv_draw_label_dsc_t d = *label_draw_dsc;
    if (align == LV_LABEL_ALIGN_CENTER) d.flag = (lv_txt_flag_t)(d.flag | LV_TXT_FLAG_CENTER);
    if (align == LV_LABEL_ALIGN_RIGHT) d.flag = (lv_txt_flag_t)(d.flag | LV_TXT_FLAG_RIGHT);
    lv_area_t a = {x, y, (lv_coord_t)(x + max_w - 1), (lv_coord_t)(y + (lv_coord_t)e->dsc.header.h)};
    draw_into(canvas, e, [&](const lv_area_t *clip) { lv_draw_label(&a, clip, &d, txt, nullptr); });
}

extern "C" void lv_canvas_draw_img(lv_obj_t *canvas, lv_coord_t x, lv_coord_t y, const void *src,
                                   const lv_draw_img_dsc_t *img_draw_dsc) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(src);
    LV_NULL_RETURN(img_draw_dsc);
    if (src == &e->dsc) {
        LV_LOG_WARN("a canvas cannot draw itself");
        return;
    }
    lv_img_header_t hd;
    // The source may be anything a decoder recognises, so its size is asked for here; the area
    // drawn into is built from it.
    if (lv_img_decoder_get_info(src, &hd) != LV_RES_OK) {
        LV_LOG_WARN("image source not recognised");
        return;
    }
    lv_area_t a = {x, y, (lv_coord_t)(x + (lv_coord_t)hd.w - 1), (lv_coord_t)(y + (lv_coord_t)hd.h - 1)};
    draw_into(canvas, e, [&](const lv_area_t *clip) { lv_draw_img(&a, clip, src, img_draw_dsc); });
}

extern "C" void lv_canvas_draw_arc(lv_obj_t *canvas, lv_coord_t x, lv_coord_t y, lv_coord_t r,
                                   int32_t start_angle, int32_t end_angle,
                                   const lv_draw_line_dsc_t *arc_draw_dsc) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(arc_draw_dsc);
    if (r <= 0) return;
    // Brings any angle into 0..359 before the unsigned cast: -90 becomes 270 and 450 becomes 90.
    auto norm = [](int32_t a) { return (uint16_t)(((a % 360) + 360) % 360); };
    draw_into(canvas, e, [&](const lv_area_t *clip) {
        lv_draw_arc(x, y, (uint16_t)r, norm(start_angle), norm(end_angle), clip, arc_draw_dsc);
    });
}

extern "C" void lv_canvas_draw_line(lv_obj_t *canvas, const lv_point_t points[], uint32_t point_cnt,
                                    const lv_draw_line_dsc_t *line_draw_dsc) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(points);
    LV_NULL_RETURN(line_draw_dsc);
    if (point_cnt < 2) return;
    draw_into(canvas, e, [&](const lv_area_t *clip) {
        // The segments share their end points and the line is left open; a caller wanting a closed
        // outline repeats the first point at the end.
        for (uint32_t i = 0; i + 1 < point_cnt; i++)
            lv_draw_line(&points[i], &points[i + 1], clip, line_draw_dsc);
    });
}

extern "C" void lv_canvas_draw_polygon(lv_obj_t *canvas, const lv_point_t points[], uint32_t point_cnt,
                                       const lv_draw_rect_dsc_t *poly_draw_dsc) {
    lv_canvas_ext_t *e = canvas_ext(canvas);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(points);
    LV_NULL_RETURN(poly_draw_dsc);
    if (point_cnt < 3) return;
    // Even-odd fill, row by row through the pixel centres.
    draw_into(canvas, e, [&](const lv_area_t *clip) {
        std::vector<float> xs;
        for (lv_coord_t y = clip->y1; y <= clip->y2; y++) {
            float cy = y + 0.5f;
            xs.clear();
            for (uint32_t i = 0; i < point_cnt; i++) {
                const lv_point_t &a = points[i], &b = points[(i + 1) % point_cnt];
                float ay = a.y + 0.5f, by = b.y + 0.5f;
                // An edge counts when exactly one end is at or above the row's centre. A vertex
                // shared by two edges is then not counted twice along a side, crossings come in
                // pairs, and horizontal edges drop out, which keeps by - ay from being zero.
                if ((ay <= cy) == (by <= cy)) continue;
                xs.push_back(a.x + 0.5f + (cy - ay) * (float)(b.x - a.x) / (by - ay));
            }
            std::sort(xs.begin(), xs.end());
            // The sorted crossings are taken in pairs as entry and exit. Pixels whose centre lies
            // from the entry up to, but not including, the exit are filled: corners (2,2), (6,2),
            // (6,6), (2,6) cross row 2 at 2.5 and 6.5 and fill x = 2 to 5.
            for (size_t i = 0; i + 1 < xs.size(); i += 2) {
                lv_area_t span = {(lv_coord_t)ceilf(xs[i] - 0.5f), y,
                                  (lv_coord_t)(ceilf(xs[i + 1] - 0.5f) - 1), y};
                if (span.x1 > span.x2) continue;
                _lv_blend_fill(clip, &span, poly_draw_dsc->bg_color, nullptr, LV_DRAW_MASK_RES_FULL_COVER,
                               poly_draw_dsc->bg_opa, poly_draw_dsc->bg_blend_mode);
            }
        }
    });
}
