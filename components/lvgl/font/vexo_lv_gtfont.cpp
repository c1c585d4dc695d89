// The font-chip font: glyphs rendered by the chip's glyph layer into the
// font's buffer (grey levels by Gray_Process), a small cache of rendered
// glyphs that ages the ones not looked up, and advance widths of printable
// ASCII measured once from their ink.
#include "vexo_lv_gtfont.h"

#include <string.h>

#include "vexo_gtfont.h"

namespace {

gt_font_param_t *param_of(const lv_font_t *font) {
    return static_cast<gt_font_param_t *>(font->dsc);
}

// Must agree with the buffer size lv_font_new_gt allocates behind the struct: size 16 at 4 bpp
// gives 64 x 64 = 4096 bytes.
size_t buf_bytes(const gt_font_param_t *p) {
    size_t w = static_cast<size_t>(p->size) * p->bpp;
    return w * w;
}

// Rows are padded to a multiple of 8 pixels so that each starts on a byte: dot 10, size 16, 4 bpp
// gives 16 x 16 x 4 / 8 = 128 bytes.
size_t bitmap_bytes(const gt_font_param_t *p, uint32_t dot) {
    return static_cast<size_t>((dot + 7) & ~7u) * p->size * p->bpp / 8;
}

// The slot for code: a hit, the first free slot, or the weakest glyph,
// which is cleared for reuse. Null without a cache.
gt_font_char_t **cache_open(gt_font_param_t *p, uint16_t code) {
    gt_font_cache_t *c = p->cache;
    if (c == nullptr) return nullptr;
    // Slots fill from the front, so the first null ends the used ones. Each lookup takes one life
    // from every stored glyph; the floor keeps the counter from overflowing.
    for (uint16_t i = 0; i < c->i && c->chars[i] != nullptr; i++) {
        if (c->chars[i]->life > -2147483647) c->chars[i]->life--;
    }
    for (uint16_t i = 0; i < c->i; i++) {
        gt_font_char_t *g = c->chars[i];
        if (g == nullptr) return &c->chars[i];
        if (g->code == code) {
            // Gives back the point just taken, so a hit glyph stands still while the others sink.
            // After three lookups for other codes and one for its own, a new glyph is at -3.
            if (g->life < 1000) g->life++;
            return &c->chars[i];
        }
    }
    uint16_t low = 0;
    // Every slot is filled by now; on a tie the lowest index goes.
    for (uint16_t i = 1; i < c->i; i++)
        if (c->chars[i]->life < c->chars[low]->life) low = i;
    c->chars[low]->life = 0;
    c->chars[low]->code = 0;
    return &c->chars[low];
}

void render(gt_font_param_t *p, uint16_t code) {
    gt_font_char_t **slot = cache_open(p, code);
    // A slot that is not null may be a reclaimed one, so its code is compared before its bitmap is
    // used.
    if (slot != nullptr && *slot != nullptr && (*slot)->code == code) {
        p->dot = (*slot)->dot;
        p->code = code;
        memcpy(p->buf, (*slot)->bitmap, bitmap_bytes(p, p->dot));
        return;
    }
    unsigned style = (code >= 0x20 && code <= 0x7E) ? p->sty_en : p->sty_zh;
    // Ink left from the previous glyph would be counted by measure.
    memset(p->buf, 0, buf_bytes(p));
    auto w = static_cast<uint8_t>(p->size * p->bpp);
    // The glyph is drawn bpp times larger in both directions and then reduced to grey levels, so
    // the returned width is divided by bpp: 40 at 4 bpp becomes 10 pixels.
    unsigned width = get_font(p->buf, style, code, w, w, p->thickness & 0xFF);
    p->code = code;
    p->dot = width / p->bpp;
    Gray_Process(p->buf, p->dot, p->size, p->bpp);
    if (slot == nullptr) return;
    size_t n = bitmap_bytes(p, p->dot);
    // A glyph block that cannot be had leaves the slot as it was: the
    // render buffer still holds the glyph.
    auto *g = static_cast<gt_font_char_t *>(lv_mem_realloc(*slot, sizeof(gt_font_char_t) + n));
    if (g == nullptr) return;
    g->life = 0;
    g->code = code;
    g->dot = static_cast<uint16_t>(p->dot);
    memcpy(g->bitmap, p->buf, n);
    *slot = g;
}

// Works on whatever glyph is in buf, so the caller renders the wanted one first. The result counts
// from column 0 to the rightmost ink, keeping the blank on the left and dropping that on the
// right.
uint16_t measure(const gt_font_param_t *p) {
    unsigned row_px = (p->dot + 7) & ~7u;
    size_t row_bytes = static_cast<size_t>(row_px) * p->bpp / 8;
    int right = -1;
    for (unsigned y = 0; y < p->size; y++) {
        const uint8_t *row = p->buf + y * row_bytes;
        for (unsigned x = 0; x < p->dot; x++) {
            unsigned bit = x * p->bpp;
            // Pixels are packed from the high bits down. At 4 bpp, x = 5 starts at bit 20: byte 2,
            // shift 0, the low four bits.
            unsigned v = (row[bit / 8] >> (8 - p->bpp - bit % 8)) & ((1u << p->bpp) - 1);
            if (v != 0 && static_cast<int>(x) > right) right = static_cast<int>(x);
        }
    }
    // A glyph without ink still advances by one pixel.
    return static_cast<uint16_t>(right + 1 > 0 ? right + 1 : 1);
}

uint16_t code_of(uint32_t letter) {
    return unicodetogb2312(static_cast<uint16_t>(letter));
}

} // namespace

extern "C" {

bool gt_font_get_glyph_dsc(const lv_font_t *font, lv_font_glyph_dsc_t *dsc, uint32_t letter, uint32_t) {
    gt_font_param_t *p = param_of(font);
    uint16_t code = code_of(letter);
    // The glyph is rendered now when it is not the current one, so its box
    // is its own width, as the bitmap call will hand it over.
    if (p->code != code) render(p, code);
    if (code >= 33 && code <= 126) {
        // Both paths through render leave this code's glyph in buf, so the measurement belongs to
        // it.
        if (p->adv_w[code - 33] == 0xFFFF) p->adv_w[code - 33] = measure(p);
        dsc->adv_w = p->adv_w[code - 33];
    } else if (code == 32) {
        // A space has no ink to measure, so it takes half the size.
        dsc->adv_w = p->size / 2;
    } else {
        dsc->adv_w = p->size;
    }
    dsc->box_h = p->size;
    // Has to match the padded rows in buf, so the box can be wider than the advance: dot 10 gives
    // 16.
    dsc->box_w = static_cast<uint16_t>((p->dot + 7) & ~7u);
    dsc->ofs_x = 0;
    dsc->ofs_y = 0;
    dsc->bpp = static_cast<uint8_t>(p->bpp);
    return true;
}

// The pointer is to the font's single buffer, so its content lasts only until another letter is
// rendered with this font, by either callback.
const uint8_t *gt_font_get_glyph_bitmap(const lv_font_t *font, uint32_t letter) {
    gt_font_param_t *p = param_of(font);
    uint16_t code = code_of(letter);
    if (p->code != code) render(p, code);
    return p->buf;
}

bool lv_font_is_gt(const lv_font_t *font) {
    return font != nullptr && font->get_glyph_dsc == gt_font_get_glyph_dsc;
}

// Also takes a half-built font from lv_font_new_gt, whose zeroed fields show what was not yet
// allocated. Blocks go from the inside out, since each holds the pointers to the next ones freed.
void lv_font_del_gt(lv_font_t *font) {
    if (font == nullptr) return;
    gt_font_param_t *p = param_of(font);
    if (p != nullptr) {
        if (p->cache != nullptr) {
            if (p->cache->chars != nullptr) {
                for (uint16_t i = 0; i < p->cache->i; i++)
                    if (p->cache->chars[i] != nullptr) lv_mem_free(p->cache->chars[i]);
                lv_mem_free(p->cache->chars);
            }
            lv_mem_free(p->cache);
        }
        lv_mem_free(p);
    }
    lv_mem_free(font);
}

lv_font_t *lv_font_new_gt(uint8_t sty_zh, uint8_t sty_en, uint8_t size, uint8_t bpp, uint16_t thickness,
                          uint8_t cache_size) {
    auto *font = static_cast<lv_font_t *>(lv_mem_alloc(sizeof(lv_font_t)));
    if (font == nullptr) return nullptr;
    // A null dsc lets lv_font_del_gt clean up if the next allocation fails.
    memset(font, 0, sizeof *font);
    font->get_glyph_dsc = gt_font_get_glyph_dsc;
    font->get_glyph_bitmap = gt_font_get_glyph_bitmap;
    font->line_height = size;
    size_t w = static_cast<size_t>(size) * bpp;
    // The render buffer shares the block and is sized here once, so size and bpp must not grow
    // later.
    auto *p = static_cast<gt_font_param_t *>(lv_mem_alloc(sizeof(gt_font_param_t) + w * w));
    if (p == nullptr) {
        lv_font_del_gt(font);
        return nullptr;
    }
    memset(p, 0, sizeof(gt_font_param_t) + w * w);
    font->dsc = p;
    // Zero would pass for a measured width, so each entry gets the unmeasured mark.
    for (uint16_t &a : p->adv_w)
        a = 0xFFFF;
    p->sty_zh = sty_zh;
    p->sty_en = sty_en;
    p->size = size;
    p->bpp = bpp;
    p->thickness = thickness;
    if (cache_size != 0) {
        p->cache = static_cast<gt_font_cache_t *>(lv_mem_alloc(sizeof(gt_font_cache_t)));
        if (p->cache == nullptr) {
            lv_font_del_gt(font);
            return nullptr;
        }
        p->cache->i = cache_size;
        p->cache->chars = nullptr;
        p->cache->chars = static_cast<gt_font_char_t **>(lv_mem_alloc(cache_size * sizeof(gt_font_char_t *)));
        if (p->cache->chars == nullptr) {
            lv_font_del_gt(font);
            return nullptr;
        }
        // Null marks a free slot for cache_open and lv_font_del_gt; glyph blocks are allocated as
        // letters are first rendered.
        memset(p->cache->chars, 0, cache_size * sizeof(gt_font_char_t *));
    }
    return font;
}

} // extern "C"
