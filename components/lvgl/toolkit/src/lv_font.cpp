// Fonts in the toolkit's binary format (tables "head", "cmap", "loca",
// "glyf", optionally "kern"; glyphs as big-endian bit fields: advance, box x,
// y, width, height, then the pixels), loaded from memory or a file, and the
// glyph calls every text drawer goes through.
#include <string.h>

#include "lv_font_bin.h"
#include "lv_internal.h"

namespace {

struct Cmap {
    uint32_t range_start;
    uint16_t range_len;
    uint16_t glyph_id_start;
    uint16_t entries;
    uint8_t type;
    const uint16_t *codes; // sparse formats: code deltas
    const uint16_t *ids;   // sparse full: glyph id deltas
    const uint8_t *ids8;   // format 0 full: glyph id deltas
};

struct Glyph {
    uint16_t adv_w;
    uint16_t box_w, box_h;
    int16_t ofs_x, ofs_y;
    uint32_t bitmap; // offset in bitmaps
};

struct Parsed {
    uint8_t bpp;
    uint32_t glyph_cnt;
    Glyph *glyphs;
    uint8_t *bitmaps;
    uint32_t cmap_cnt;
    Cmap *cmaps;
    uint8_t *raw; // the cmap data the lists point into
};

// The fields of the head table that decoding needs.
struct Head {
    uint16_t font_size;
    uint16_t ascent;
    int16_t descent;
    int16_t underline_position;
    uint16_t underline_thickness;
    uint16_t default_adv;
    uint8_t loca_fmt, glyph_id_fmt, adv_fmt, bpp, xy_bits, wh_bits, adv_bits, compression;
};

uint16_t u16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

struct BitReader {
    const uint8_t *d;
    size_t size, bit;
    bool ok = true;
    uint32_t take(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++) {
            size_t byte = bit / 8;
            if (byte >= size) {
                ok = false;
                return 0;
            }
            v = (v << 1) | ((d[byte] >> (7 - bit % 8)) & 1);
            bit++;
        }
        return v;
    }
    int32_t take_signed(unsigned n) {
        uint32_t v = take(n);
        if (n && (v & (1u << (n - 1)))) v |= ~0u << n;
        return (int32_t)v;
    }
};

// Finds a table by its label; false when it is missing or runs past the end.
bool find_table(const uint8_t *d, size_t size, const char *label, const uint8_t **tab, uint32_t *len) {
    size_t pos = 0;
    while (pos + 8 <= size) {
        uint32_t l = u32(d + pos);
        if (l < 8 || pos + l > size) return false;
        if (memcmp(d + pos + 4, label, 4) == 0) {
            *tab = d + pos;
            *len = l;
            return true;
        }
        pos += l;
    }
    return false;
}

bool read_head(const uint8_t *d, size_t size, Head *h) {
    const uint8_t *t;
    uint32_t len;
    if (!find_table(d, size, "head", &t, &len) || len < 46) return false;
    h->font_size = u16(t + 14);
    h->ascent = u16(t + 16);
    h->descent = (int16_t)u16(t + 18);
    h->default_adv = u16(t + 30);
    h->loca_fmt = t[34];
    h->glyph_id_fmt = t[35];
    h->adv_fmt = t[36];
    h->bpp = t[37];
    h->xy_bits = t[38];
    h->wh_bits = t[39];
    h->adv_bits = t[40];
    h->compression = t[41];
    h->underline_position = (int16_t)u16(t + 44);
    h->underline_thickness = len >= 48 ? u16(t + 46) : 0;
    return true;
}

void free_parsed(Parsed *p) {
    if (!p) return;
    lv_mem_free(p->glyphs);
    lv_mem_free(p->bitmaps);
    lv_mem_free(p->cmaps);
    lv_mem_free(p->raw);
    lv_mem_free(p);
}

Parsed *parse(const uint8_t *d, size_t size) {
    Head h;
    if (!read_head(d, size, &h)) return nullptr;
    if (h.compression != 0 || !(h.bpp == 1 || h.bpp == 2 || h.bpp == 3 || h.bpp == 4 || h.bpp == 8)) {
        LV_LOG_WARN("font format not supported (bpp %d, compression %d)", h.bpp, h.compression);
        return nullptr;
    }
    const uint8_t *cmap, *loca, *glyf;
    uint32_t cmap_len, loca_len, glyf_len;
    if (!find_table(d, size, "cmap", &cmap, &cmap_len) || !find_table(d, size, "loca", &loca, &loca_len) ||
        !find_table(d, size, "glyf", &glyf, &glyf_len) || cmap_len < 12 || loca_len < 12)
        return nullptr;
    auto *p = static_cast<Parsed *>(lv_mem_alloc(sizeof(Parsed)));
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    p->bpp = h.bpp;

    // Character maps: the table is copied so the lists stay aligned.
    p->cmap_cnt = u32(cmap + 8);
    if ((uint64_t)p->cmap_cnt * 16 + 12 > cmap_len) goto fail;
    p->raw = static_cast<uint8_t *>(lv_mem_alloc(cmap_len + 4));
    p->cmaps = static_cast<Cmap *>(lv_mem_alloc(sizeof(Cmap) * (p->cmap_cnt ? p->cmap_cnt : 1)));
    if (!p->raw || !p->cmaps) goto fail;
    memcpy(p->raw, cmap, cmap_len);
    for (uint32_t i = 0; i < p->cmap_cnt; i++) {
        const uint8_t *s = cmap + 12 + i * 16;
        Cmap &c = p->cmaps[i];
        uint32_t off = u32(s);
        c.range_start = u32(s + 4);
        c.range_len = u16(s + 8);
        c.glyph_id_start = u16(s + 10);
        c.entries = u16(s + 12);
        c.type = s[14];
        c.codes = nullptr;
        c.ids = nullptr;
        c.ids8 = nullptr;
        size_t need = c.type == LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL   ? c.range_len
                      : c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL  ? (size_t)c.entries * 4
                      : c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY  ? (size_t)c.entries * 2
                      : c.type == LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY ? 0
                                                                    : SIZE_MAX;
        if (need == SIZE_MAX || off + need > cmap_len) goto fail;
        if (c.type == LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL) c.ids8 = p->raw + off;
        if (c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL || c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) {
            if (off % 2) goto fail;
            c.codes = reinterpret_cast<const uint16_t *>(p->raw + off);
            if (c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL) c.ids = c.codes + c.entries;
        }
    }

    {
        // Glyphs: their boxes, and their pixels re-packed to start on a byte.
        p->glyph_cnt = u32(loca + 8);
        size_t ent = h.loca_fmt ? 4 : 2;
        if (12 + (uint64_t)p->glyph_cnt * ent > loca_len) goto fail;
        p->glyphs = static_cast<Glyph *>(lv_mem_alloc(sizeof(Glyph) * (p->glyph_cnt ? p->glyph_cnt : 1)));
        if (!p->glyphs) goto fail;
        size_t total = 0;
        for (uint32_t g = 0; g < p->glyph_cnt; g++) {
            uint32_t off = h.loca_fmt ? u32(loca + 12 + g * 4) : u16(loca + 12 + g * 2);
            Glyph &gl = p->glyphs[g];
            memset(&gl, 0, sizeof gl);
            if (g == 0 || off >= glyf_len) continue; // id 0 is no glyph
            BitReader br{glyf + off, glyf_len - off, 0};
            uint32_t adv = h.adv_bits ? br.take(h.adv_bits) : h.default_adv;
            gl.adv_w = (uint16_t)(h.adv_fmt ? (adv + 8) >> 4 : adv);
            gl.ofs_x = (int16_t)br.take_signed(h.xy_bits);
            gl.ofs_y = (int16_t)br.take_signed(h.xy_bits);
            gl.box_w = (uint16_t)br.take(h.wh_bits);
            gl.box_h = (uint16_t)br.take(h.wh_bits);
            if (!br.ok) goto fail;
            total += ((size_t)gl.box_w * gl.box_h * h.bpp + 7) / 8;
        }
        p->bitmaps = static_cast<uint8_t *>(lv_mem_alloc(total ? total : 1));
        if (!p->bitmaps) goto fail;
        memset(p->bitmaps, 0, total ? total : 1);
        size_t at = 0;
        for (uint32_t g = 1; g < p->glyph_cnt; g++) {
            uint32_t off = h.loca_fmt ? u32(loca + 12 + g * 4) : u16(loca + 12 + g * 2);
            Glyph &gl = p->glyphs[g];
            gl.bitmap = (uint32_t)at;
            if (off >= glyf_len) continue;
            BitReader br{glyf + off, glyf_len - off, (size_t)h.adv_bits + 2u * h.xy_bits + 2u * h.wh_bits};
            size_t bits = (size_t)gl.box_w * gl.box_h * h.bpp;
            for (size_t b = 0; b < bits; b++)
                if (br.take(1)) p->bitmaps[at + b / 8] |= (uint8_t)(0x80 >> (b % 8));
            if (!br.ok) goto fail;
            at += (bits + 7) / 8;
        }
    }
    return p;
fail:
    LV_LOG_WARN("font data is damaged");
    free_parsed(p);
    return nullptr;
}

Parsed *parsed_of(const lv_font_t *f) {
    auto *s = static_cast<lv_font_bin_t *>(f->dsc);
    if (!s) return nullptr;
    if (!s->parsed && !s->failed) {
        s->parsed = parse(s->data, s->size);
        s->failed = s->parsed == nullptr;
    }
    return static_cast<Parsed *>(s->parsed);
}

uint32_t glyph_id(const Parsed *p, uint32_t code) {
    for (uint32_t i = 0; i < p->cmap_cnt; i++) {
        const Cmap &c = p->cmaps[i];
        if (code < c.range_start) continue;
        uint32_t rc = code - c.range_start;
        if (rc >= c.range_len) continue;
        switch (c.type) {
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
            return c.glyph_id_start + rc;
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL:
            return c.glyph_id_start + c.ids8[rc];
        default: {
            uint32_t lo = 0, hi = c.entries;
            while (lo < hi) {
                uint32_t mid = (lo + hi) / 2;
                uint16_t v;
                memcpy(&v, &c.codes[mid], 2);
                if (v == rc) {
                    if (c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) return c.glyph_id_start + mid;
                    uint16_t id;
                    memcpy(&id, &c.ids[mid], 2);
                    return c.glyph_id_start + id;
                }
                if (v < rc)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            break;
        }
        }
    }
    return 0;
}

} // namespace

bool lv_font_bin_get_glyph_dsc(const lv_font_t *font, lv_font_glyph_dsc_t *out, uint32_t letter, uint32_t) {
    Parsed *p = parsed_of(font);
    if (!p) return false;
    uint32_t gid = glyph_id(p, letter);
    if (gid == 0 || gid >= p->glyph_cnt) return false;
    const Glyph &g = p->glyphs[gid];
    out->adv_w = g.adv_w;
    out->box_w = g.box_w;
    out->box_h = g.box_h;
    out->ofs_x = g.ofs_x;
    out->ofs_y = g.ofs_y;
    out->bpp = p->bpp;
    return true;
}

const uint8_t *lv_font_bin_get_glyph_bitmap(const lv_font_t *font, uint32_t letter) {
    Parsed *p = parsed_of(font);
    if (!p) return nullptr;
    uint32_t gid = glyph_id(p, letter);
    if (gid == 0 || gid >= p->glyph_cnt) return nullptr;
    return p->bitmaps + p->glyphs[gid].bitmap;
}

extern "C" lv_font_t *lv_font_load_from_buffer(const uint8_t *data, size_t size) {
    LV_NULL_RETURN(data, nullptr);
    Head h;
    if (!read_head(data, size, &h)) {
        LV_LOG_WARN("not a font in the binary format");
        return nullptr;
    }
    Parsed *p = parse(data, size);
    if (!p) return nullptr;
    auto *f = static_cast<lv_font_t *>(lv_mem_alloc(sizeof(lv_font_t)));
    auto *s = static_cast<lv_font_bin_t *>(lv_mem_alloc(sizeof(lv_font_bin_t)));
    if (!f || !s) {
        lv_mem_free(f);
        lv_mem_free(s);
        free_parsed(p);
        return nullptr;
    }
    memset(f, 0, sizeof *f);
    *s = {nullptr, 0, p, false, false};
    f->get_glyph_dsc = lv_font_bin_get_glyph_dsc;
    f->get_glyph_bitmap = lv_font_bin_get_glyph_bitmap;
    f->line_height = (lv_coord_t)(h.ascent - h.descent);
    f->base_line = (lv_coord_t)-h.descent;
    f->underline_position = (int8_t)h.underline_position;
    f->underline_thickness = (int8_t)h.underline_thickness;
    f->dsc = s;
    return f;
}

extern "C" lv_font_t *lv_font_load(const char *path) {
    LV_NULL_RETURN(path, nullptr);
    lv_fs_file_t file;
    if (lv_fs_open(&file, path, LV_FS_MODE_RD) != LV_FS_RES_OK) {
        LV_LOG_WARN("cannot open %s", path);
        return nullptr;
    }
    uint32_t size = 0;
    lv_font_t *font = nullptr;
    if (lv_fs_size(&file, &size) == LV_FS_RES_OK && size > 0 && size < (1u << 24)) {
        auto *buf = static_cast<uint8_t *>(lv_mem_alloc(size));
        uint32_t got = 0;
        if (buf && lv_fs_read(&file, buf, size, &got) == LV_FS_RES_OK && got == size)
            font = lv_font_load_from_buffer(buf, size);
        lv_mem_free(buf);
    }
    lv_fs_close(&file);
    return font;
}

extern "C" void lv_font_free(lv_font_t *font) {
    if (!font) return;
    auto *s = static_cast<lv_font_bin_t *>(font->dsc);
    if (font->get_glyph_dsc != lv_font_bin_get_glyph_dsc || !s || s->builtin) {
        LV_LOG_WARN("only a loaded font can be freed");
        return;
    }
    free_parsed(static_cast<Parsed *>(s->parsed));
    lv_mem_free(s);
    lv_mem_free(font);
}

// The built-in fonts are parsed at start, so a draw never waits on it and the
// heap they take is part of what the toolkit holds from the beginning.
void _lv_font_builtin_init(void) {
    lv_font_glyph_dsc_t g;
    lv_font_get_glyph_dsc(&lv_font_montserrat_14, &g, ' ', 0);
}

// ---- the calls every text drawer goes through --------------------------------------

extern "C" bool lv_font_get_glyph_dsc(const lv_font_t *font, lv_font_glyph_dsc_t *out, uint32_t letter,
                                      uint32_t next) {
    LV_NULL_RETURN(font, false);
    LV_NULL_RETURN(out, false);
    memset(out, 0, sizeof *out);
    return font->get_glyph_dsc && font->get_glyph_dsc(font, out, letter, next);
}

extern "C" const uint8_t *lv_font_get_glyph_bitmap(const lv_font_t *font, uint32_t letter) {
    LV_NULL_RETURN(font, nullptr);
    return font->get_glyph_bitmap ? font->get_glyph_bitmap(font, letter) : nullptr;
}

extern "C" uint16_t lv_font_get_glyph_width(const lv_font_t *font, uint32_t letter, uint32_t next) {
    lv_font_glyph_dsc_t g;
    return lv_font_get_glyph_dsc(font, &g, letter, next) ? g.adv_w : 0;
}

extern "C" lv_coord_t lv_font_get_line_height(const lv_font_t *font) {
    LV_NULL_RETURN(font, 0);
    return font->line_height;
}
