// Images: what a source is (a descriptor in memory, a file path, a symbol),
// the decoders that open them (the built-in one for descriptors; ports add
// file formats), the one-entry cache, and drawing with zoom, rotation and
// recolouring.
#include <string.h>

#include <vector>

#include "lv_internal.h"

namespace {

// Decoders sit in one list, and a single open source is held between draws. Drawing asks the cache
// for an open descriptor; on a miss, the list is walked until one decoder accepts the source with
// its info callback and then opens it. A sampler turns the opened data, whole or read row by row,
// into colour and alpha, which the draw loop blends into the target buffer. Symbols skip all of
// this and go to label drawing. The list and the cache are file-wide state, so removing a decoder
// must empty the cache first.
lv_ll_t decoder_ll;
bool decoders_ready;

// Accepts a descriptor by a range check on its colour format, which relies on the enum order from
// true colour up to 8-bit alpha. The header is copied out only on success.
lv_res_t builtin_info(lv_img_decoder_t *, const void *src, lv_img_header_t *h) {
    if (lv_img_src_get_type(src) != LV_IMG_SRC_VARIABLE) return LV_RES_INV;
    auto *d = static_cast<const lv_img_dsc_t *>(src);
    if (d->header.cf < LV_IMG_CF_TRUE_COLOR || d->header.cf > LV_IMG_CF_ALPHA_8BIT) return LV_RES_INV;
    *h = d->header;
    return LV_RES_OK;
}

// Nothing is copied: img_data points straight at the caller's pixels, so they must stay in place
// as long as the source is open, including while it sits in the cache.
lv_res_t builtin_open(lv_img_decoder_t *, lv_img_decoder_dsc_t *dsc) {
    if (dsc->src_type != LV_IMG_SRC_VARIABLE) return LV_RES_INV;
    auto *d = static_cast<const lv_img_dsc_t *>(dsc->src);
    if (!d->data) return LV_RES_INV;
    dsc->img_data = d->data;
    return LV_RES_OK;
}

} // namespace

void _lv_img_decoder_init(void) {
    if (decoders_ready) return;
    // Set before the create call below, because lv_img_decoder_create calls back into this
    // initialisation. Setting it later would recurse without end.
    decoders_ready = true;
    _lv_ll_init(&decoder_ll, sizeof(lv_img_decoder_t));
    lv_img_decoder_t *d = lv_img_decoder_create();
    if (!d) return;
    d->info_cb = builtin_info;
    d->open_cb = builtin_open;
}

namespace {

void init_decoders() {
    _lv_img_decoder_init();
}

// The one cache entry: the last opened source stays open.
struct Cache {
    bool used;
    lv_img_decoder_dsc_t dsc;
} cache;

// Closes the held source through its decoder, so any pointer handed out by cache_open is stale
// afterwards. Does nothing when the cache is empty.
void cache_drop() {
    if (cache.used) {
        lv_img_decoder_close(&cache.dsc);
        cache.used = false;
    }
}

} // namespace

// Tells the kinds apart by the first byte alone: printable ASCII starts a path, 0x80 and above
// starts a UTF-8 symbol, and anything below 0x20 is taken as a descriptor. A path must therefore
// begin with an ASCII character.
extern "C" lv_img_src_t lv_img_src_get_type(const void *src) {
    if (!src) return LV_IMG_SRC_UNKNOWN;
    auto *u8 = static_cast<const uint8_t *>(src);
    if (u8[0] >= 0x20 && u8[0] <= 0x7F) return LV_IMG_SRC_FILE;
    if (u8[0] >= 0x80) return LV_IMG_SRC_SYMBOL;
    return LV_IMG_SRC_VARIABLE;
}

// Bits per pixel as stored, so true colour with alpha is 24: 16 of colour plus an alpha byte.
// Formats outside the list give 0.
extern "C" uint8_t lv_img_cf_get_px_size(lv_img_cf_t cf) {
    switch (cf) {
    case LV_IMG_CF_TRUE_COLOR:
    case LV_IMG_CF_TRUE_COLOR_CHROMA_KEYED:
        return 16;
    case LV_IMG_CF_TRUE_COLOR_ALPHA:
        return 24;
    case LV_IMG_CF_INDEXED_1BIT:
    case LV_IMG_CF_ALPHA_1BIT:
        return 1;
    case LV_IMG_CF_INDEXED_2BIT:
    case LV_IMG_CF_ALPHA_2BIT:
        return 2;
    case LV_IMG_CF_INDEXED_4BIT:
    case LV_IMG_CF_ALPHA_4BIT:
        return 4;
    case LV_IMG_CF_INDEXED_8BIT:
    case LV_IMG_CF_ALPHA_8BIT:
        return 8;
    default:
        return 0;
    }
}

extern "C" lv_img_decoder_t *lv_img_decoder_create(void) {
    init_decoders();
    // New decoders go to the head and the list is read from there, so a later registration is
    // asked before earlier ones and the built-in decoder comes last.
    auto *d = static_cast<lv_img_decoder_t *>(_lv_ll_ins_head(&decoder_ll));
    // Callbacks start out null, which is what the lookups test to skip a decoder that is not fully
    // set up.
    if (d) memset(d, 0, sizeof *d);
    return d;
}
extern "C" void lv_img_decoder_delete(lv_img_decoder_t *d) {
    LV_NULL_RETURN(d);
    // The cached source may belong to this decoder, and closing it calls the decoder's close_cb,
    // so this has to come before the node is unlinked and freed.
    cache_drop();
    _lv_ll_remove(&decoder_ll, d);
    lv_mem_free(d);
}
extern "C" void lv_img_decoder_set_info_cb(lv_img_decoder_t *d, lv_img_decoder_info_f_t cb) {
    if (d) d->info_cb = cb;
}
extern "C" void lv_img_decoder_set_open_cb(lv_img_decoder_t *d, lv_img_decoder_open_f_t cb) {
    if (d) d->open_cb = cb;
}
extern "C" void lv_img_decoder_set_read_line_cb(lv_img_decoder_t *d, lv_img_decoder_read_line_f_t cb) {
    if (d) d->read_line_cb = cb;
}
extern "C" void lv_img_decoder_set_close_cb(lv_img_decoder_t *d, lv_img_decoder_close_f_t cb) {
    if (d) d->close_cb = cb;
}

extern "C" lv_res_t lv_img_decoder_get_info(const void *src, lv_img_header_t *header) {
    LV_NULL_RETURN(header, LV_RES_INV);
    memset(header, 0, sizeof *header);
    if (!src) return LV_RES_INV;
    // A descriptor without pixel data is refused here, before any decoder is asked.
    if (lv_img_src_get_type(src) == LV_IMG_SRC_VARIABLE && !static_cast<const lv_img_dsc_t *>(src)->data)
        return LV_RES_INV;
    init_decoders();
    lv_img_decoder_t *d;
    _LV_LL_READ(decoder_ll, d) {
        if (d->info_cb && d->info_cb(d, src, header) == LV_RES_OK) return LV_RES_OK;
    }
    return LV_RES_INV;
}

extern "C" lv_res_t lv_img_decoder_open(lv_img_decoder_dsc_t *dsc, const void *src, lv_color_t color) {
    LV_NULL_RETURN(dsc, LV_RES_INV);
    memset(dsc, 0, sizeof *dsc);
    if (!src) return LV_RES_INV;
    init_decoders();
    dsc->color = color;
    dsc->src_type = lv_img_src_get_type(src);
    if (dsc->src_type == LV_IMG_SRC_FILE) {
        // The path is copied, terminator included, so the caller may reuse or free its string
        // while the source stays open. Other kinds keep the caller's pointer.
        size_t n = strlen(static_cast<const char *>(src)) + 1;
        char *copy = static_cast<char *>(lv_mem_alloc(n));
        if (!copy) return LV_RES_INV;
        memcpy(copy, src, n);
        dsc->src = copy;
    } else {
        dsc->src = src;
    }
    lv_img_decoder_t *d;
    _LV_LL_READ(decoder_ll, d) {
        if (!d->info_cb || !d->open_cb) continue;
        // The header is filled in before open_cb runs, so that callback can rely on the size and
        // format.
        if (d->info_cb(d, src, &dsc->header) != LV_RES_OK) continue;
        dsc->decoder = d;
        if (d->open_cb(d, dsc) == LV_RES_OK) return LV_RES_OK;
        // After a failed open the next decoder is tried. The close_cb of the failed one is not
        // called, so an open_cb must release its own resources before returning an error.
        dsc->decoder = nullptr;
    }
    if (dsc->src_type == LV_IMG_SRC_FILE) lv_mem_free(dsc->src);
    dsc->src = nullptr;
    return LV_RES_INV;
}

extern "C" lv_res_t lv_img_decoder_read_line(lv_img_decoder_dsc_t *dsc, lv_coord_t x, lv_coord_t y,
                                             lv_coord_t len, uint8_t *buf) {
    LV_NULL_RETURN(dsc, LV_RES_INV);
    if (!dsc->decoder || !dsc->decoder->read_line_cb) return LV_RES_INV;
    return dsc->decoder->read_line_cb(dsc->decoder, dsc, x, y, len, buf);
}

extern "C" void lv_img_decoder_close(lv_img_decoder_dsc_t *dsc) {
    LV_NULL_RETURN(dsc);
    // The callback runs first because it may still need dsc->src, which is freed and cleared right
    // after.
    if (dsc->decoder && dsc->decoder->close_cb) dsc->decoder->close_cb(dsc->decoder, dsc);
    if (dsc->src_type == LV_IMG_SRC_FILE) lv_mem_free(dsc->src);
    dsc->src = nullptr;
    dsc->decoder = nullptr;
}

// Needed when a descriptor is changed in place: the cache matches it by address and would keep
// using the header copied at open time. A null source drops whatever is held.
extern "C" void lv_img_cache_invalidate_src(const void *src) {
    if (!cache.used) return;
    // Paths are compared by content, since the cache holds its own copy at another address. The
    // null test comes first so that the later type check and strcmp never see a null source.
    bool same = !src || cache.dsc.src == src ||
                (cache.dsc.src_type == LV_IMG_SRC_FILE && lv_img_src_get_type(src) == LV_IMG_SRC_FILE &&
                 strcmp(static_cast<const char *>(cache.dsc.src), static_cast<const char *>(src)) == 0);
    if (same) cache_drop();
}

namespace {

// Returns the cache's own descriptor, which the caller must not close and which lasts only until
// the next miss or invalidation. The colour reaches a decoder only on a miss.
lv_img_decoder_dsc_t *cache_open(const void *src, lv_color_t color) {
    if (cache.used) {
        bool same = cache.dsc.src == src ||
                    (cache.dsc.src_type == LV_IMG_SRC_FILE && lv_img_src_get_type(src) == LV_IMG_SRC_FILE &&
                     strcmp(static_cast<const char *>(cache.dsc.src), static_cast<const char *>(src)) == 0);
        if (same) return &cache.dsc;
        cache_drop();
    }
    if (lv_img_decoder_open(&cache.dsc, src, color) != LV_RES_OK) return nullptr;
    // Marked only after a successful open, so a failure leaves the cache empty.
    cache.used = true;
    return &cache.dsc;
}

// One source pixel: its colour and alpha.
struct Px {
    lv_color_t c;
    uint8_t a;
};

// Reads single pixels from an open source. It lives for one draw call, and so does its row buffer.
struct Sampler {
    const lv_img_decoder_dsc_t *dsc;
    lv_img_cf_t cf;
    int w, h;
    const uint8_t *data;
    lv_color_t recolor_base;
    std::vector<uint8_t> line; // line-read decoders
    // Row now held in the buffer; -1 matches no valid y, so the first access always reads.
    int line_y = -1;

    Px at(int x, int y) {
        Px p;
        p.c.full = 0;
        p.a = 0;
        // Outside the image the pixel is fully transparent. The transformed path counts on this
        // for the right and bottom edges.
        if (x < 0 || y < 0 || x >= w || y >= h) return p;
        if (!data) {
            // Moving along one row costs a single read, while a rotated image that jumps between
            // rows reads again at each change.
            if (line_y != y) {
                // Line decoders deliver three bytes per pixel: two of colour, then alpha.
                line.resize((size_t)w * 3);
                if (lv_img_decoder_read_line(const_cast<lv_img_decoder_dsc_t *>(dsc), 0, (lv_coord_t)y,
                                             (lv_coord_t)w, line.data()) != LV_RES_OK)
                    return p;
                line_y = y;
            }
            memcpy(&p.c.full, &line[(size_t)x * 3], 2);
            p.a = line[(size_t)x * 3 + 2];
            return p;
        }
        size_t i = (size_t)y * (size_t)w + (size_t)x;
        switch (cf) {
        case LV_IMG_CF_TRUE_COLOR:
            memcpy(&p.c.full, data + i * 2, 2);
            p.a = 255;
            break;
        case LV_IMG_CF_TRUE_COLOR_CHROMA_KEYED:
            memcpy(&p.c.full, data + i * 2, 2);
            // Only an exact match with the key colour turns transparent.
            p.a = p.c.full == LV_COLOR_LIME.full ? 0 : 255;
            break;
        case LV_IMG_CF_TRUE_COLOR_ALPHA:
            memcpy(&p.c.full, data + i * 3, 2);
            p.a = data[i * 3 + 2];
            break;
        case LV_IMG_CF_ALPHA_1BIT:
        case LV_IMG_CF_ALPHA_2BIT:
        case LV_IMG_CF_ALPHA_4BIT:
        case LV_IMG_CF_ALPHA_8BIT: {
            int bpp = lv_img_cf_get_px_size(cf);
            p.c = recolor_base;
            // Stretches the value to the full range: 10 in a 4-bit image gives 10 * 255 / 15 =
            // 170.
            p.a = (uint8_t)(bits(data, bpp, w, x, y) * 255 / ((1 << bpp) - 1));
            break;
        }
        case LV_IMG_CF_INDEXED_1BIT:
        case LV_IMG_CF_INDEXED_2BIT:
        case LV_IMG_CF_INDEXED_4BIT:
        case LV_IMG_CF_INDEXED_8BIT: {
            int bpp = lv_img_cf_get_px_size(cf);
            const uint8_t *pal = data; // 32-bit entries: blue, green, red, alpha
            // The palette comes first, four bytes for each of the 2^bpp entries, so the indices of
            // a 2-bit image start at byte 16.
            unsigned idx = bits(data + (4u << bpp), bpp, w, x, y);
            const uint8_t *e = pal + idx * 4;
            p.c = lv_color_make(e[2], e[1], e[0]);
            p.a = e[3];
            break;
        }
        default:
            break;
        }
        return p;
    }

    // Rows start on a byte for packed formats.
    static unsigned bits(const uint8_t *d, int bpp, int w, int x, int y) {
        size_t stride = ((size_t)w * (size_t)bpp + 7) / 8;
        size_t bit = (size_t)x * (size_t)bpp;
        uint8_t byte = d[(size_t)y * stride + bit / 8];
        unsigned shift = 8 - (unsigned)bpp - (unsigned)(bit % 8);
        return (byte >> shift) & ((1u << bpp) - 1);
    }
};

inline lv_color_t mixc(lv_color_t fg, lv_color_t bg, unsigned a) {
    return lv_color_mix(fg, bg, (uint8_t)a);
}

} // namespace

// The defaults draw the image opaque and unscaled. The zeroed fields mean no rotation and no
// recolouring.
extern "C" void lv_draw_img_dsc_init(lv_draw_img_dsc_t *d) {
    LV_NULL_RETURN(d);
    memset(d, 0, sizeof *d);
    d->recolor = LV_COLOR_BLACK;
    d->opa = LV_OPA_COVER;
    d->zoom = LV_IMG_ZOOM_NONE;
    d->antialias = 1;
}

extern "C" void lv_draw_img(const lv_area_t *coords, const lv_area_t *clip, const void *src,
                            const lv_draw_img_dsc_t *d) {
    LV_NULL_RETURN(coords);
    LV_NULL_RETURN(clip);
    LV_NULL_RETURN(d);
    if (!src) {
        LV_LOG_WARN("image source is null");
        return;
    }
    if (d->opa <= LV_OPA_MIN) return;
    lv_draw_target *t = lv_draw_target_get();
    if (!t) return;
    // Symbols are text, so they are drawn as a label in the recolour colour and leave the cached
    // image alone.
    if (lv_img_src_get_type(src) == LV_IMG_SRC_SYMBOL) {
        lv_draw_label_dsc_t l;
        lv_draw_label_dsc_init(&l);
        l.color = d->recolor;
        l.opa = d->opa;
        l.font = lv_theme_get_font_normal();
        lv_draw_label(coords, clip, &l, static_cast<const char *>(src), nullptr);
        return;
    }
    lv_img_decoder_dsc_t *dsc = cache_open(src, d->recolor);
    if (!dsc) {
        LV_LOG_WARN("image could not be opened");
        return;
    }
    Sampler s{dsc,
              (lv_img_cf_t)dsc->header.cf,
              (int)dsc->header.w,
              (int)dsc->header.h,
              dsc->img_data,
              d->recolor,
              {},
              -1};
    if (s.w == 0 || s.h == 0) return;
    bool transformed = d->angle != 0 || d->zoom != LV_IMG_ZOOM_NONE;
    lv_area_t map = *coords;
    // Zoom is in 1/256 steps and the angle in tenths of a degree: 128 is half size, 450 is 45
    // degrees.
    float zoom = d->zoom / 256.f;
    float ang = (d->angle / 10.f) * (float)M_PI / 180.f;
    float ca = cosf(ang), sa = sinf(ang);
    // The pivot is given relative to the image's top left corner; here it becomes a screen
    // position.
    float pvx = coords->x1 + d->pivot.x, pvy = coords->y1 + d->pivot.y;
    if (transformed) {
        // The bounding box of the transformed image around the pivot.
        float xs[4] = {(float)coords->x1, (float)(coords->x1 + s.w), (float)coords->x1,
                       (float)(coords->x1 + s.w)};
        float ys[4] = {(float)coords->y1, (float)coords->y1, (float)(coords->y1 + s.h),
                       (float)(coords->y1 + s.h)};
        float mnx = 1e9f, mny = 1e9f, mxx = -1e9f, mxy = -1e9f;
        for (int i = 0; i < 4; i++) {
            float dx = (xs[i] - pvx) * zoom, dy = (ys[i] - pvy) * zoom;
            float rx = pvx + dx * ca - dy * sa, ry = pvy + dx * sa + dy * ca;
            mnx = LV_MATH_MIN(mnx, rx);
            mny = LV_MATH_MIN(mny, ry);
            mxx = LV_MATH_MAX(mxx, rx);
            mxy = LV_MATH_MAX(mxy, ry);
        }
        // Rounded outwards so no edge pixel is lost. A 10 by 10 image at 0,0 with pivot 5,5 and
        // double zoom spans -5 to 15; column 15 maps back to source x 10.25, which the sampler
        // treats as transparent.
        map = {(lv_coord_t)floorf(mnx), (lv_coord_t)floorf(mny), (lv_coord_t)ceilf(mxx),
               (lv_coord_t)ceilf(mxy)};
    } else {
        // The size comes from the image header, so only the top left corner of coords matters.
        map.x2 = (lv_coord_t)(map.x1 + s.w - 1);
        map.y2 = (lv_coord_t)(map.y1 + s.h - 1);
    }
    lv_area_t a;
    // Besides clipping, this keeps the writes to dst within the target's area.
    if (!_lv_area_intersect(&a, &map, clip) || !_lv_area_intersect(&a, &a, &t->area)) return;
    lv_coord_t w = lv_area_get_width(&a);
    std::vector<lv_opa_t> row((size_t)w);
    bool any_mask = lv_draw_mask_get_cnt() > 0;
    for (lv_coord_t y = a.y1; y <= a.y2; y++) {
        // Masks change the row in place, so it must return to full cover before each line.
        memset(row.data(), 0xFF, row.size());
        if (any_mask && lv_draw_mask_apply(row.data(), a.x1, y, w) == LV_DRAW_MASK_RES_TRANSP) continue;
        // The buffer begins at the target area's corner, and stride counts pixels, not bytes.
        lv_color_t *dst = t->buf + (size_t)(y - t->area.y1) * (size_t)t->stride + (size_t)(a.x1 - t->area.x1);
        for (lv_coord_t i = 0; i < w; i++) {
            lv_coord_t x = (lv_coord_t)(a.x1 + i);
            Px p;
            if (transformed) {
                // Goes backwards from the screen pixel's centre to the source, turning by the
                // negative angle and then dividing by the zoom, so every target pixel gets a value
                // without holes. At double zoom with pivot 0, screen x 2 and 3 give 1.25 and 1.75,
                // both source column 1.
                float dx = x + 0.5f - pvx, dy = y + 0.5f - pvy;
                float sx = (dx * ca + dy * sa) / zoom + pvx - coords->x1;
                float sy = (-dx * sa + dy * ca) / zoom + pvy - coords->y1;
                // The cast truncates towards zero, so -0.4 would become 0 and repeat the first row
                // or column outside the image.
                if (sx < 0 || sy < 0) continue;
                p = s.at((int)sx, (int)sy);
            } else {
                p = s.at(x - coords->x1, y - coords->y1);
            }
            if (p.a == 0) continue;
            lv_color_t c = p.c;
            if (d->recolor_opa > LV_OPA_MIN) c = mixc(d->recolor, c, d->recolor_opa);
            // Pixel alpha, mask and overall opacity multiply together, each step scaled back to
            // 0..255: alpha 128, mask 255 and opacity 128 give 64.
            unsigned al = (unsigned)p.a * row[(size_t)i] / 255 * d->opa / 255;
            if (!al) continue;
            if (d->blend_mode == LV_BLEND_MODE_NORMAL)
                dst[i] = mixc(c, dst[i], al);
            else {
                lv_area_t px = {x, y, x, y};
                // Other blend modes go through the general fill one pixel at a time. The mask is
                // already part of al, so none is passed, or it would count twice.
                _lv_blend_fill(&px, &px, c, nullptr, LV_DRAW_MASK_RES_FULL_COVER, (lv_opa_t)al,
                               d->blend_mode);
            }
        }
    }
}
