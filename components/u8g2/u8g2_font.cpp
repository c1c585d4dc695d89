// Decoding of the kit's font format (see u8g2_font.h), the ASCII cut rule and
// the equal-width test.
#include "u8g2_font.h"

// Turns a stored glyph into horizontal runs of pixels and hands each run to a caller's callback. A
// string passes through the UTF-8 decoder one byte at a time; each finished code is looked up in
// the font, its bit stream is decoded, and the pen moves on by the advance returned. The engine
// must be given its font before drawing, because that step parses the header whose bit widths the
// decoder needs. It also refreshes a global equal-width flag, which together with this indentation
// decides how far ASCII characters advance.
uint8_t vexo_u8g2_ascii_indentation = 0;
uint8_t vexo_u8g2_is_equal_width = 0;

namespace {

// Big-endian whatever the CPU's byte order: bytes 0x01, 0x2C give 300.
uint16_t Word(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// A bit reader over a glyph's stream, least significant bit first.
struct Bits {
    const uint8_t *p;
    uint8_t pos = 0;

    // Takes up to 8 bits, since at most two bytes are joined. With pos 6 and cnt 5, two bits come
    // from the current byte and three from the next, and pos ends at 3.
    unsigned Get(uint8_t cnt) {
        if (cnt == 0) return 0;
        unsigned val = static_cast<unsigned>(*p) >> pos;
        unsigned end = pos + cnt;
        // A field ending exactly on the byte boundary also steps on, which keeps pos within 0 to
        // 7.
        if (end >= 8) {
            p++;
            val |= static_cast<unsigned>(*p) << (8 - pos);
            end -= 8;
        }
        pos = static_cast<uint8_t>(end);
        return val & ((1u << cnt) - 1);
    }
    int GetSigned(uint8_t cnt) {
        if (cnt == 0) return 0;
        // Signed fields are stored with a bias of half their range, not as two's complement: with
        // 5 bits, raw 0 is -16, 16 is 0 and 31 is 15.
        return static_cast<int>(Get(cnt)) - (1 << (cnt - 1));
    }
};

// The reads must keep this order, as the fields lie back to back in the stream. Afterwards the
// reader stands on the first run pair.
void ReadBox(const u8g2_font_info_t *f, Bits &b, u8g2_glyph_t *g) {
    g->w = static_cast<uint8_t>(b.Get(f->bits_per_char_width));
    g->h = static_cast<uint8_t>(b.Get(f->bits_per_char_height));
    g->x = static_cast<int8_t>(b.GetSigned(f->bits_per_char_x));
    g->y = static_cast<int8_t>(b.GetSigned(f->bits_per_char_y));
    g->dx = static_cast<int8_t>(b.GetSigned(f->bits_per_delta_x));
}

// Offset (dx, dy) of the unrotated glyph turned to direction dir.
void Turn(uint8_t dir, int dx, int dy, int &ox, int &oy) {
    // Just the low two bits count. A step (1, 0) becomes (0, 1), (-1, 0) and (0, -1) for
    // directions 1, 2 and 3, with y growing downwards.
    switch (dir & 3) {
    case 0:
        ox = dx, oy = dy;
        break;
    case 1:
        ox = -dy, oy = dx;
        break;
    case 2:
        ox = -dx, oy = -dy;
        break;
    default:
        ox = dy, oy = -dx;
        break;
    }
}

} // namespace

extern "C" {

void u8g2_read_font_info(u8g2_font_info_t *f, const uint8_t *font) {
    f->glyph_cnt = font[0];
    f->bbx_mode = font[1];
    f->bits_per_0 = font[2];
    f->bits_per_1 = font[3];
    f->bits_per_char_width = font[4];
    f->bits_per_char_height = font[5];
    f->bits_per_char_x = font[6];
    f->bits_per_char_y = font[7];
    f->bits_per_delta_x = font[8];
    f->max_char_width = static_cast<int8_t>(font[9]);
    f->max_char_height = static_cast<int8_t>(font[10]);
    f->x_offset = static_cast<int8_t>(font[11]);
    f->y_offset = static_cast<int8_t>(font[12]);
    f->ascent_A = static_cast<int8_t>(font[13]);
    f->descent_g = static_cast<int8_t>(font[14]);
    f->ascent_para = static_cast<int8_t>(font[15]);
    f->descent_para = static_cast<int8_t>(font[16]);
    // The three start positions are counted from the first byte after the header, not from the
    // start of the font.
    f->start_pos_upper_A = Word(font + 17);
    f->start_pos_lower_a = Word(font + 19);
    f->start_pos_unicode = Word(font + 21);
}

// Returns the glyph's bit stream, past its record header, or null if the font lacks the code. Both
// searches stop early, so records must be in ascending order of encoding.
const uint8_t *u8g2_font_get_glyph_data(const uint8_t *font, uint16_t encoding) {
    const uint8_t *glyphs = font + U8G2_FONT_HEADER_SIZE;
    if (encoding <= 255) {
        const uint8_t *p = glyphs;
        if (encoding >= 'a')
            p += Word(font + 19);
        else if (encoding >= 'A')
            p += Word(font + 17);
        // A record here is encoding, total size, then data; a size of 0 ends the list.
        for (; p[1] != 0; p += p[1]) {
            if (p[0] == encoding) return p + 2;
            if (p[0] > encoding) break;
        }
        return nullptr;
    }
    const uint8_t *table = glyphs + Word(font + 21);
    const uint8_t *p = table;
    uint16_t last;
    do {
        // Each table entry holds a distance and the last encoding of its block. Distances add up
        // from the table's start: with entries (8, 0x4FF) and (100, 0xFFFF), code 0x500 is
        // searched from table + 108.
        p += Word(table);
        last = Word(table + 2);
        table += 4;
    } while (last < encoding);
    // These records have a two-byte encoding, so the size is at p[2], the data at p + 3, and
    // encoding 0 ends the list.
    for (uint16_t e; (e = Word(p)) != 0; p += p[2]) {
        if (e == encoding) return p + 3;
        if (e > encoding) break;
    }
    return nullptr;
}

void u8g2_font_glyph_box(const u8g2_font_info_t *info, const uint8_t *data, u8g2_glyph_t *g) {
    Bits b{data};
    ReadBox(info, b, g);
}

int8_t u8g2_font_decode_glyph(const u8g2_font_info_t *f, const uint8_t *data, int16_t x, int16_t y,
                              uint8_t dir, uint8_t with_bg, u8g2_font_run_fn fn, void *ctx) {
    Bits b{data};
    u8g2_glyph_t g;
    ReadBox(f, b, &g);
    // A glyph without pixels, such as a space, still moves the pen.
    if (g.w == 0 || g.h == 0) return g.dx;
    // The box's top-left corner, then each row's start, turned with the pen.
    int ox, oy;
    // g.y is the box's bottom edge above the pen, so a box with h 7 and y -2 starts 5 rows above
    // it.
    Turn(dir, g.x, -(g.h + g.y), ox, oy);
    const int x0 = x + ox, y0 = y + oy;
    unsigned col = 0, row = 0;
    // Runs flow over row ends: with w 5, col 3 and len 4, two pixels finish this row and two begin
    // the next.
    auto run = [&](unsigned len, uint8_t fg) {
        while (len > 0 && row < g.h) {
            unsigned n = g.w - col;
            if (n > len) n = len;
            // Background pixels are skipped unless wanted, but col and row below advance all the
            // same.
            if (fg || with_bg) {
                int rx, ry;
                Turn(dir, static_cast<int>(col), static_cast<int>(row), rx, ry);
                fn(ctx, static_cast<int16_t>(x0 + rx), static_cast<int16_t>(y0 + ry),
                   static_cast<uint16_t>(n), dir & 3, fg);
            }
            len -= n;
            col += n;
            if (col >= g.w) col = 0, row++;
        }
    };
    while (row < g.h) {
        unsigned a = b.Get(f->bits_per_0), c = b.Get(f->bits_per_1);
        if (a == 0 && c == 0 && f->bits_per_0 && f->bits_per_1) {
            // An empty pair never moves the pen: a broken stream.
            break;
        }
        // A 1 bit after the pair repeats it and a 0 bit calls for a new one, so identical rows
        // cost a single bit each.
        do {
            run(a, 0);
            run(c, 1);
        } while (b.Get(1) != 0 && row < g.h);
    }
    return g.dx;
}

void vexo_u8g2_check_equal_width(const uint8_t *font) {
    // Cleared first, so a null font or one without an 'a' counts as not equal-width.
    vexo_u8g2_is_equal_width = 0;
    if (font == nullptr) return;
    u8g2_font_info_t info;
    u8g2_read_font_info(&info, font);
    const uint8_t *a = u8g2_font_get_glyph_data(font, 'a');
    if (a == nullptr) return;
    u8g2_glyph_t g;
    u8g2_font_glyph_box(&info, a, &g);
    vexo_u8g2_is_equal_width = g.dx == info.max_char_width;
}

int vexo_u8g2_need_ascii_cut(int advance) {
    if (!vexo_u8g2_is_equal_width) return advance;
    int n = vexo_u8g2_ascii_indentation;
    if (n < advance) return advance - n;
    // An indentation as large as the advance would leave nothing, so half the advance, rounded up,
    // is used instead: 12 gives 6 and 7 gives 4.
    return ((advance - 1) >> 1) + 1;
}

// state counts the continuation bytes still due. For 0xC3 0xA9 the first byte stores 3 and returns
// NONE, the second gives (3 << 6) | 0x29 = 0xE9.
uint16_t u8g2_utf8_next(u8g2_utf8_t *u, uint8_t b) {
    if (b == 0) return U8G2_UTF8_END;
    if (u->state == 0) {
        if (b >= 0xFC) {
            u->state = 5, b &= 0x01;
        } else if (b >= 0xF8) {
            u->state = 4, b &= 0x03;
        } else if (b >= 0xF0) {
            u->state = 3, b &= 0x07;
        } else if (b >= 0xE0) {
            u->state = 2, b &= 0x0F;
        } else if (b >= 0xC0) {
            u->state = 1, b &= 0x1F;
        } else {
            return b;
        }
        u->encoding = b;
        return U8G2_UTF8_NONE;
    }
    u->state--;
    u->encoding = static_cast<uint16_t>((u->encoding << 6) | (b & 0x3F));
    return u->state != 0 ? U8G2_UTF8_NONE : u->encoding;
}

void vexo_font_engine_set_font(vexo_font_engine_t *e, const uint8_t *font) {
    e->font = font;
    e->dir = 0;
    e->with_bg = 0;
    // With a null font the old info stays, but drawing checks the font pointer before using it.
    if (font) u8g2_read_font_info(&e->info, font);
    vexo_u8g2_check_equal_width(font);
}

int vexo_font_engine_draw(vexo_font_engine_t *e, int16_t x, int16_t y, uint16_t code, u8g2_font_run_fn fn,
                          void *ctx) {
    if (e->font == nullptr) return 0;
    const uint8_t *data = u8g2_font_get_glyph_data(e->font, code);
    if (data == nullptr) return 0;
    int dx = u8g2_font_decode_glyph(&e->info, data, x, y, e->dir, e->with_bg, fn, ctx);
    // The cut shortens the advance alone; the glyph has already been drawn at full width.
    return code <= 127 ? vexo_u8g2_need_ascii_cut(dx) : dx;
}

int vexo_font_engine_draw_utf8(vexo_font_engine_t *e, int16_t x, int16_t y, const char *s, uint32_t len,
                               u8g2_font_run_fn fn, void *ctx) {
    u8g2_utf8_t u{};
    int total = 0;
    for (uint32_t i = 0; i < len; i++) {
        uint16_t code = u8g2_utf8_next(&u, static_cast<uint8_t>(s[i]));
        if (code == U8G2_UTF8_END) break;
        if (code == U8G2_UTF8_NONE) continue;
        int adv = vexo_font_engine_draw(e, x, y, code, fn, ctx);
        int ox, oy;
        // The pen follows the text direction, while total sums the unrotated advances.
        Turn(e->dir, adv, 0, ox, oy);
        x = static_cast<int16_t>(x + ox);
        y = static_cast<int16_t>(y + oy);
        total += adv;
    }
    return total;
}

} // extern "C"
