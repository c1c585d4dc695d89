// Fonts in the toolkit's binary format (tables "head", "cmap", "loca",
// "glyf", optionally "kern"; glyphs as big-endian bit fields: advance, box x,
// y, width, height, then the pixels), loaded from memory or a file, and the
// glyph calls every text drawer goes through.
#include <string.h>

#include "lv_font_bin.h"
#include "lv_internal.h"

namespace {

// One run of character codes and its mapping to glyph ids. parse fills it and glyph_id reads it.
// codes and ids point into the font's own bytes, so they hold only as long as those bytes stay in
// place.
struct Cmap {
    uint32_t range_start;
    uint16_t range_len;
    uint16_t glyph_id_start;
    // Length of the code list in the sparse formats, and the upper bound of glyph_id's binary
    // search.
    uint16_t entries;
    uint8_t type;
    const uint8_t *codes; // sparse formats: 16-bit code deltas
    const uint8_t *ids;   // sparse full: 16-bit glyph id deltas; format 0 full: 8-bit ones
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

// A font read where its bytes are (flash for the built-in ones, one heap
// copy for a loaded one): glyphs are looked up in its tables when drawn, and
// only the last one asked for is unpacked to start on a byte.
struct Face {
    Head h;
    // Both point at the start of their table, at its length word. The offsets stored in loca count
    // from that start, not from the first glyph.
    const uint8_t *loca, *glyf;
    uint32_t glyf_len;
    // Ids from 1 to glyph_cnt - 1 can be drawn; id 0 means the font has no such character.
    uint32_t glyph_cnt;
    uint32_t cmap_cnt;
    Cmap *cmaps;
    uint8_t *bitmap; // the unpacked glyph
    // Glyph id held in bitmap, or UINT32_MAX while it holds none.
    uint32_t bitmap_gid;
    uint8_t *owned; // a loaded font's bytes
};

// The fields stored ahead of a glyph's pixels, decoded by read_glyph; adv_w is already rounded to
// whole pixels.
struct Glyph {
    uint16_t adv_w;
    uint16_t box_w, box_h;
    int16_t ofs_x, ofs_y;
};

// Little-endian, read byte by byte, so p needs no alignment: bytes 2E 01 give 0x012E, which is
// 302.
uint16_t u16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t u32(const uint8_t *p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 as a signed
    // int would overflow.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Reads fields of any bit width, the highest bit first. Once a read runs past size, ok turns false
// and stays so, which lets a caller take several fields and test ok once at the end.
struct BitReader {
    const uint8_t *d;
    size_t size, bit;
    bool ok = true;
    uint32_t take(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++) {
            size_t byte = bit / 8;
            if (byte >= size) {
                // A field that is cut off yields 0, not the bits read so far.
                ok = false;
                return 0;
            }
            // Bit 0 is the top bit of the first byte: with a first byte of 0xA0 (1010 0000),
            // take(3) gives binary 101, which is 5.
            v = (v << 1) | ((d[byte] >> (7 - bit % 8)) & 1);
            bit++;
        }
        return v;
    }
    int32_t take_signed(unsigned n) {
        uint32_t v = take(n);
        // Extends the sign of an n-bit two's complement value: with n = 4, binary 1110 has its top
        // bit set and becomes 0xFFFFFFFE, which is -2. A width of 0 is left out because the shift
        // by n - 1 would be undefined.
        if (n && (v & (1u << (n - 1)))) v |= ~0u << n;
        return (int32_t)v;
    }
};

// Finds a table by its label; false when it is missing or runs past the end.
bool find_table(const uint8_t *d, size_t size, const char *label, const uint8_t **tab, uint32_t *len) {
    size_t pos = 0;
    // A table starts with 8 bytes, a 32-bit length and a 4-character label, so fewer bytes than
    // that at the end cannot hold another one.
    while (pos + 8 <= size) {
        uint32_t l = u32(d + pos);
        // The length includes those 8 bytes. A smaller value is refused, as a length of 0 would
        // keep the loop on the same spot forever.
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
    // The last field that must be there, the underline position, ends at byte 45, hence the
    // minimum of 46. Offsets count from the table's length word.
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
    // The thickness lies in bytes 46 and 47, which a shorter table does not have; it then counts
    // as 0.
    h->underline_thickness = len >= 48 ? u16(t + 46) : 0;
    return true;
}

// Also takes a half-built face from parse, whose memset leaves the pointers not yet set at null.
// It frees the font's bytes as well when owned is set.
void free_face(Face *f) {
    if (!f) return;
    lv_mem_free(f->cmaps);
    lv_mem_free(f->bitmap);
    lv_mem_free(f->owned);
    lv_mem_free(f);
}

uint32_t glyph_offset(const Face *f, uint32_t gid) {
    // The entries follow 12 bytes of length, label and count, and are 16 or 32 bits wide by
    // loca_fmt: with 16-bit ones, glyph 5 is at byte 22. Nothing is checked here, so gid must be
    // below glyph_cnt.
    return f->h.loca_fmt ? u32(f->loca + 12 + gid * 4) : u16(f->loca + 12 + gid * 2);
}

unsigned header_bits(const Head &h) {
    // Must add up to exactly what read_glyph takes, since the pixels begin right after. With 8
    // advance bits, 4 for x and y and 5 for width and height it is 8 + 8 + 10 = 26, so the pixels
    // start at the third bit of the fourth byte.
    return h.adv_bits + 2u * h.xy_bits + 2u * h.wh_bits;
}

// A glyph's box and advance; false past the glyph data.
bool read_glyph(const Face *f, uint32_t gid, Glyph *g) {
    memset(g, 0, sizeof *g);
    uint32_t off = glyph_offset(f, gid);
    if (off >= f->glyf_len) return false;
    // The reader may go to the end of the glyph table, not just of this glyph. The fields have no
    // marks between them, so the order of the reads below is the format.
    BitReader br{f->glyf + off, f->glyf_len - off, 0};
    // With no advance bits the glyphs share the width from the head table.
    uint32_t adv = f->h.adv_bits ? br.take(f->h.adv_bits) : f->h.default_adv;
    // A nonzero adv_fmt means the advance has four fraction bits, and adding 8 rounds to the
    // nearest pixel: 135 (8.44 pixels) gives 143 >> 4 = 8, and 120 (7.5) gives 8 too.
    g->adv_w = (uint16_t)(f->h.adv_fmt ? (adv + 8) >> 4 : adv);
    g->ofs_x = (int16_t)br.take_signed(f->h.xy_bits);
    g->ofs_y = (int16_t)br.take_signed(f->h.xy_bits);
    g->box_w = (uint16_t)br.take(f->h.wh_bits);
    g->box_h = (uint16_t)br.take(f->h.wh_bits);
    return br.ok;
}

// Checks the tables once, so drawing never reads past them; the bytes must
// stay where they are while the face lives.
Face *parse(const uint8_t *d, size_t size) {
    // Builds a face that points into d. On failure it returns null and leaves d to the caller; on
    // success owned is still null, and make_font sets it when the bytes belong to the font.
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
    auto *f = static_cast<Face *>(lv_mem_alloc(sizeof(Face)));
    if (!f) return nullptr;
    // The fail path hands the face to free_face, so pointers not yet filled must be null.
    memset(f, 0, sizeof *f);
    f->h = h;
    f->loca = loca;
    f->glyf = glyf;
    f->glyf_len = glyf_len;
    // No id below a 32-bit glyph_cnt can equal this, so the first unpack is never taken for a
    // cached one.
    f->bitmap_gid = UINT32_MAX;
    // Starts at 1 so that a font with only empty glyphs still asks for a real buffer.
    size_t biggest = 1;

    f->cmap_cnt = u32(cmap + 8);
    // Worked out in 64 bits, because a huge count times 16 could wrap in 32 bits and pass the
    // test.
    if ((uint64_t)f->cmap_cnt * 16 + 12 > cmap_len) goto fail;
    f->cmaps = static_cast<Cmap *>(lv_mem_alloc(sizeof(Cmap) * (f->cmap_cnt ? f->cmap_cnt : 1)));
    if (!f->cmaps) goto fail;
    for (uint32_t i = 0; i < f->cmap_cnt; i++) {
        const uint8_t *s = cmap + 12 + i * 16;
        Cmap &c = f->cmaps[i];
        uint32_t off = u32(s);
        c.range_start = u32(s + 4);
        c.range_len = u16(s + 8);
        c.glyph_id_start = u16(s + 10);
        c.entries = u16(s + 12);
        c.type = s[14];
        c.codes = nullptr;
        c.ids = nullptr;
        // Bytes of mapping data by format: one id byte per code in the range, 4 per entry for
        // sparse full (a 16-bit code and a 16-bit id), 2 for sparse tiny, none for format 0 tiny.
        // Ten sparse full entries need 40 bytes.
        size_t need = c.type == LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL   ? c.range_len
                      : c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL  ? (size_t)c.entries * 4
                      : c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY  ? (size_t)c.entries * 2
                      : c.type == LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY ? 0
                                                                    : SIZE_MAX;
        // An unknown type fails the whole font, so the default case in glyph_id only meets the two
        // sparse types.
        if (need == SIZE_MAX || off + need > cmap_len) goto fail;
        if (c.type == LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL) c.ids = cmap + off;
        if (c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL || c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) {
            c.codes = cmap + off;
            // The id list follows the code list directly: with 10 entries the codes take bytes 0
            // to 19 and the ids start at 20.
            if (c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL) c.ids = c.codes + (size_t)c.entries * 2;
        }
    }

    // Every glyph's box and pixels lie inside the glyph table.
    f->glyph_cnt = u32(loca + 8);
    // Has to come before the loop, since glyph_offset reads the loca entries without a check of
    // its own.
    if (12 + (uint64_t)f->glyph_cnt * (h.loca_fmt ? 4 : 2) > loca_len) goto fail;
    // Id 0 is skipped because the glyph calls refuse it before reading anything.
    for (uint32_t g = 1; g < f->glyph_cnt; g++) {
        Glyph gl;
        uint32_t off = glyph_offset(f, g);
        if (!read_glyph(f, g, &gl)) goto fail;
        size_t bits = (size_t)gl.box_w * gl.box_h * h.bpp;
        if ((size_t)off * 8 + header_bits(h) + bits > (size_t)glyf_len * 8) goto fail;
        // The one shared buffer must fit the largest glyph, as unpack writes to it without
        // checking its size. A 10 by 12 box at 4 bits per pixel is 480 bits, or 60 bytes.
        biggest = LV_MATH_MAX(biggest, (bits + 7) / 8);
    }
    f->bitmap = static_cast<uint8_t *>(lv_mem_alloc(biggest));
    if (!f->bitmap) goto fail;
    return f;
fail:
    LV_LOG_WARN("font data is damaged");
    free_face(f);
    return nullptr;
}

// Parses the font on first use and remembers either outcome, so a font that cannot be parsed is
// not tried again for each letter drawn.
Face *face_of(const lv_font_t *font) {
    auto *s = static_cast<lv_font_bin_t *>(font->dsc);
    if (!s) return nullptr;
    if (!s->parsed && !s->failed) {
        s->parsed = parse(s->data, s->size);
        s->failed = s->parsed == nullptr;
    }
    return static_cast<Face *>(s->parsed);
}

// Tries the ranges in the order of the table and returns the first match, or 0. The id is not
// compared with glyph_cnt; the callers do that before they use it.
uint32_t glyph_id(const Face *f, uint32_t code) {
    for (uint32_t i = 0; i < f->cmap_cnt; i++) {
        const Cmap &c = f->cmaps[i];
        if (code < c.range_start) continue;
        // The tables store codes relative to the range start. In a format 0 tiny range from 32
        // with first glyph 1, code 65 gives rc 33 and glyph 34.
        uint32_t rc = code - c.range_start;
        if (rc >= c.range_len) continue;
        switch (c.type) {
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
            return c.glyph_id_start + rc;
        case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL:
            return c.glyph_id_start + c.ids[rc];
        default: {
            uint32_t lo = 0, hi = c.entries;
            // Binary search over the half-open span from lo to hi; it needs the codes in ascending
            // order.
            while (lo < hi) {
                uint32_t mid = (lo + hi) / 2;
                uint16_t v = u16(c.codes + (size_t)mid * 2);
                if (v == rc) {
                    // Sparse tiny has no id list: the position among the codes is itself the
                    // distance from the first glyph.
                    if (c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) return c.glyph_id_start + mid;
                    return c.glyph_id_start + u16(c.ids + (size_t)mid * 2);
                }
                if (v < rc)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // Leaves only the switch, so a code absent from this sparse range may still be found
            // in a later one.
            break;
        }
        }
    }
    return 0;
}

// The glyph's pixels shifted to start on a byte, rows packed.
const uint8_t *unpack(Face *f, uint32_t gid) {
    // The buffer holds one glyph. A pointer returned earlier shows other pixels once a different
    // glyph of the same font is unpacked.
    if (f->bitmap_gid == gid) return f->bitmap;
    Glyph g;
    if (!read_glyph(f, gid, &g)) return nullptr;
    size_t bits = (size_t)g.box_w * g.box_h * f->h.bpp;
    // Bit position of the first pixel in the glyph table. With the glyph at byte 100 and a 26-bit
    // header it is 826, so src starts at byte 103 and sh is 2.
    size_t start = (size_t)glyph_offset(f, gid) * 8 + header_bits(f->h);
    const uint8_t *src = f->glyf + start / 8;
    unsigned sh = (unsigned)(start % 8);
    size_t bytes = (bits + 7) / 8;
    size_t last = ((size_t)f->glyf_len * 8 - 1) / 8 - start / 8; // the last source byte there is
    for (size_t i = 0; i < bytes; i++) {
        unsigned v = (unsigned)src[i] << sh;
        // The low sh bits of an output byte are the top bits of the next source byte. At the very
        // end of the table there is no next byte, and it is not read.
        if (sh && i + 1 <= last) v |= src[i + 1] >> (8 - sh);
        f->bitmap[i] = (uint8_t)v;
    }
    // Clears what follows the last pixel, which belongs to the next glyph or is padding. With 3
    // bits used in the last byte, 0xFF00 >> 3 has the low byte 0xE0, which keeps the top three.
    if (bits % 8) f->bitmap[bytes - 1] &= (uint8_t)(0xFF00 >> (bits % 8));
    f->bitmap_gid = gid;
    return f->bitmap;
}

// A font record over checked bytes; owned bytes are the font's from now on.
lv_font_t *make_font(const uint8_t *data, size_t size, uint8_t *owned) {
    Head h;
    // Checked ahead of parse so that data of another kind gets a warning of its own.
    if (!read_head(data, size, &h)) {
        LV_LOG_WARN("not a font in the binary format");
        // Ownership passes with the call, even when it fails: a caller must not free the buffer
        // afterwards.
        lv_mem_free(owned);
        return nullptr;
    }
    Face *face = parse(data, size);
    auto *f = face ? static_cast<lv_font_t *>(lv_mem_alloc(sizeof(lv_font_t))) : nullptr;
    // Each allocation is tried only if the one before worked, so a null s stands for a failure at
    // any of the three steps.
    auto *s = f ? static_cast<lv_font_bin_t *>(lv_mem_alloc(sizeof(lv_font_bin_t))) : nullptr;
    if (!s) {
        lv_mem_free(f);
        free_face(face);
        lv_mem_free(owned);
        return nullptr;
    }
    // Set only once nothing can fail. Earlier, the cleanup above would free the bytes twice,
    // through free_face and directly.
    face->owned = owned;
    memset(f, 0, sizeof *f);
    *s = {data, size, face, false, false};
    f->get_glyph_dsc = lv_font_bin_get_glyph_dsc;
    f->get_glyph_bitmap = lv_font_bin_get_glyph_bitmap;
    // descent is signed and negative below the base line: ascent 13 and descent -3 give a line
    // height of 16 and a base line of 3.
    f->line_height = (lv_coord_t)(h.ascent - h.descent);
    f->base_line = (lv_coord_t)-h.descent;
    f->underline_position = (int8_t)h.underline_position;
    f->underline_thickness = (int8_t)h.underline_thickness;
    f->dsc = s;
    return f;
}

} // namespace

bool lv_font_bin_get_glyph_dsc(const lv_font_t *font, lv_font_glyph_dsc_t *out, uint32_t letter, uint32_t) {
    Face *f = face_of(font);
    if (!f) return false;
    uint32_t gid = glyph_id(f, letter);
    Glyph g;
    // The id must be tested before read_glyph, which would otherwise index the offsets out of
    // range. The following letter is ignored, so no kerning is applied.
    if (gid == 0 || gid >= f->glyph_cnt || !read_glyph(f, gid, &g)) return false;
    out->adv_w = g.adv_w;
    out->box_w = g.box_w;
    out->box_h = g.box_h;
    out->ofs_x = g.ofs_x;
    out->ofs_y = g.ofs_y;
    out->bpp = f->h.bpp;
    return true;
}

// The result points into the face's single buffer, so it must be used before another letter of
// this font is asked for, and not freed.
const uint8_t *lv_font_bin_get_glyph_bitmap(const lv_font_t *font, uint32_t letter) {
    Face *f = face_of(font);
    if (!f) return nullptr;
    uint32_t gid = glyph_id(f, letter);
    if (gid == 0 || gid >= f->glyph_cnt) return nullptr;
    return unpack(f, gid);
}

extern "C" lv_font_t *lv_font_load_from_buffer(const uint8_t *data, size_t size) {
    LV_NULL_RETURN(data, nullptr);
    // The bytes are copied, so the caller may release data right after the call. An empty input
    // still gets a buffer and is then rejected for having no head table.
    auto *copy = static_cast<uint8_t *>(lv_mem_alloc(size ? size : 1));
    if (!copy) return nullptr;
    memcpy(copy, data, size);
    return make_font(copy, size, copy);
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
    // Empty files and those of 16 MiB or more are refused before any memory is taken.
    if (lv_fs_size(&file, &size) == LV_FS_RES_OK && size > 0 && size < (1u << 24)) {
        auto *buf = static_cast<uint8_t *>(lv_mem_alloc(size));
        uint32_t got = 0;
        // A short read counts as a failure, because make_font would take the unread rest of the
        // buffer for font data.
        if (buf && lv_fs_read(&file, buf, size, &got) == LV_FS_RES_OK && got == size)
            font = make_font(buf, size, buf); // the font keeps the bytes
        else
            lv_mem_free(buf);
    }
    lv_fs_close(&file);
    return font;
}

extern "C" void lv_font_free(lv_font_t *font) {
    if (!font) return;
    auto *s = static_cast<lv_font_bin_t *>(font->dsc);
    // The glyph function tells whether dsc really is an lv_font_bin_t; a font of another kind
    // keeps something else there.
    if (font->get_glyph_dsc != lv_font_bin_get_glyph_dsc || !s || s->builtin) {
        LV_LOG_WARN("only a loaded font can be freed");
        return;
    }
    // Goes first, since the face is reached through s. It also frees the loaded bytes that s->data
    // points to.
    free_face(static_cast<Face *>(s->parsed));
    lv_mem_free(s);
    lv_mem_free(font);
}

// The built-in fonts are parsed at start, so a draw never waits on it and the
// heap they take is part of what the toolkit holds from the beginning.
void _lv_font_builtin_init(void) {
    lv_font_glyph_dsc_t g;
    // The glyph itself is not used: asking for one is what leads to the parse in face_of.
    lv_font_get_glyph_dsc(&lv_font_montserrat_14, &g, ' ', 0);
    lv_font_get_glyph_dsc(&lv_font_opposans_m_16, &g, ' ', 0);
}

// ---- the calls every text drawer goes through --------------------------------------

extern "C" bool lv_font_get_glyph_dsc(const lv_font_t *font, lv_font_glyph_dsc_t *out, uint32_t letter,
                                      uint32_t next) {
    LV_NULL_RETURN(font, false);
    LV_NULL_RETURN(out, false);
    // Cleared before the font is asked, so a false return from this font code leaves a descriptor
    // of zeros rather than old values.
    memset(out, 0, sizeof *out);
    return font->get_glyph_dsc && font->get_glyph_dsc(font, out, letter, next);
}

extern "C" const uint8_t *lv_font_get_glyph_bitmap(const lv_font_t *font, uint32_t letter) {
    LV_NULL_RETURN(font, nullptr);
    return font->get_glyph_bitmap ? font->get_glyph_bitmap(font, letter) : nullptr;
}

// A letter without a glyph has width 0, so it adds nothing to a measured line.
extern "C" uint16_t lv_font_get_glyph_width(const lv_font_t *font, uint32_t letter, uint32_t next) {
    lv_font_glyph_dsc_t g;
    return lv_font_get_glyph_dsc(font, &g, letter, next) ? g.adv_w : 0;
}

extern "C" lv_coord_t lv_font_get_line_height(const lv_font_t *font) {
    LV_NULL_RETURN(font, 0);
    return font->line_height;
}
