// Text: UTF-8, line breaking, sizes, and drawing labels glyph by glyph with
// alignment, recolouring commands ("#rrggbb text#"), selection and
// underline or strike-through.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lv_internal.h"

namespace {

// Compares the code point with the list one byte at a time, so a break character has to be a
// single byte to match as a unit. The loop stops at the terminator, so a code of 0 is not a break.
bool is_break_char(uint32_t c) {
    for (const char *p = LV_TXT_BREAK_CHARS; *p; p++)
        if ((uint32_t)(unsigned char)*p == c) return true;
    return false;
}

// Recolour commands: '#' opens "#rrggbb " and a second '#' closes; "##" is a '#'.
enum CmdState { CMD_STATE_WAIT, CMD_STATE_PAR, CMD_STATE_IN };

// Returns true when c belongs to a command and must be neither measured nor drawn. The caller
// keeps the state between characters and feeds them in text order. For "#ff0000 Hi#" the '#', the
// six digits and the space give true, 'H' and 'i' give false, and the last '#' gives true and
// returns the state to waiting.
bool is_cmd(CmdState *state, uint32_t c) {
    if (c == '#') {
        if (*state == CMD_STATE_WAIT) {
            *state = CMD_STATE_PAR;
            return true;
        }
        if (*state == CMD_STATE_PAR) {
            *state = CMD_STATE_WAIT; // "##": a literal '#'
            return false;
        }
        *state = CMD_STATE_WAIT;
        // Reached from CMD_STATE_IN, so this '#' closes the coloured run.
        return true;
    }
    if (*state == CMD_STATE_PAR) {
        // The first space ends the parameter, whatever came before it. The digits are not checked
        // here but by parse_color while drawing.
        if (c == ' ') *state = CMD_STATE_IN;
        return true;
    }
    return false;
}

uint32_t letter_width(const lv_font_t *font, uint32_t c, uint32_t next) {
    return lv_font_get_glyph_width(font, c, next);
}

} // namespace

// Decodes the character at byte offset *i and moves *i past it. At the terminator it returns 0 but
// still steps one byte on, so loops have to test txt[i] before calling. A null i reads the first
// character.
extern "C" uint32_t _lv_txt_encoded_next(const char *txt, uint32_t *i) {
    uint32_t tmp = 0;
    if (!i) i = &tmp;
    auto u = [&](uint32_t k) { return (uint32_t)(unsigned char)txt[k]; };
    uint32_t c = u(*i);
    if (c < 0x80) {
        (*i)++;
        return c;
    }
    // n is the number of continuation bytes that the lead byte announces; 0 covers a stray
    // continuation byte and an invalid lead.
    int n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    if (n == 0) {
        (*i)++;
        return c; // not a lead byte: taken as it is
    }
    // Keeps the payload bits of the lead byte. For C3 A9, n is 1 and the mask 0x1F leaves 3; the
    // loop then gives (3 << 6) | 0x29 = 0xE9.
    uint32_t r = c & (0x3F >> n);
    for (int k = 1; k <= n; k++) {
        uint32_t b = u(*i + (uint32_t)k);
        // A broken sequence gives its lead byte as the character and moves on by one byte. The
        // terminator also fails this test, so a sequence cut off at the end of the string is not
        // read past it.
        if ((b & 0xC0) != 0x80) {
            (*i)++;
            return c;
        }
        r = (r << 6) | (b & 0x3F);
    }
    *i += (uint32_t)n + 1;
    return r;
}

bool _lv_txt_is_cmd(lv_txt_cmd_state_t *state, uint32_t c) {
    auto st = static_cast<CmdState>(*state);
    bool r = is_cmd(&st, c);
    *state = static_cast<lv_txt_cmd_state_t>(st);
    return r;
}

// Counts characters, not bytes: a two-byte letter adds one. Commands and newlines count too, which
// matches the numbering lv_draw_label uses for selections.
extern "C" uint32_t _lv_txt_get_encoded_length(const char *txt) {
    if (!txt) return 0;
    uint32_t i = 0, n = 0;
    while (txt[i]) {
        _lv_txt_encoded_next(txt, &i);
        n++;
    }
    return n;
}

// Width in pixels of the first length bytes. length is a byte count, as _lv_txt_get_next_line
// returns it, and must not reach beyond the terminator.
extern "C" lv_coord_t _lv_txt_get_width(const char *txt, uint32_t length, const lv_font_t *font,
                                        lv_coord_t letter_space, lv_txt_flag_t flag) {
    if (!txt || !font || length == 0) return 0;
    uint32_t i = 0;
    lv_coord_t w = 0;
    CmdState st = CMD_STATE_WAIT;
    while (i < length) {
        uint32_t c = _lv_txt_encoded_next(txt, &i);
        if ((flag & LV_TXT_FLAG_RECOLOR) && is_cmd(&st, c)) continue;
        if (c == '\n' || c == '\r' || c == 0) continue;
        uint32_t j = i;
        // Peeks at the following letter through a copy of the offset, so that i stays where the
        // next round needs it.
        uint32_t next = txt[j] ? _lv_txt_encoded_next(txt, &j) : 0;
        lv_coord_t cw = (lv_coord_t)letter_width(font, c, next);
        // A glyph without width adds no letter space either. Three letters of 8 pixels with a
        // space of 2 add up to 30, and the line after the loop makes that 28.
        if (cw > 0) w = (lv_coord_t)(w + cw + letter_space);
    }
    if (w > 0) w = (lv_coord_t)(w - letter_space); // no space after the last letter
    return w;
}

// Bytes of the next line: up to and including a newline, or as many words as fit
// in max_width (a word longer than the width is broken between letters).
extern "C" uint32_t _lv_txt_get_next_line(const char *txt, const lv_font_t *font, lv_coord_t letter_space,
                                          lv_coord_t max_width, lv_txt_flag_t flag) {
    if (!txt || !txt[0] || !font) return 0;
    if (flag & LV_TXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    uint32_t i = 0, last_break = 0;
    int32_t w = 0;
    CmdState st = CMD_STATE_WAIT;
    while (txt[i]) {
        uint32_t start = i;
        uint32_t c = _lv_txt_encoded_next(txt, &i);
        if (c == '\n' || c == '\r') {
            // "\r\n" counts as one break; otherwise the '\n' would make an extra empty line.
            if (c == '\r' && txt[i] == '\n') i++;
            return i;
        }
        if ((flag & LV_TXT_FLAG_RECOLOR) && is_cmd(&st, c)) continue;
        uint32_t j = i;
        uint32_t next = txt[j] ? _lv_txt_encoded_next(txt, &j) : 0;
        int32_t cw = (int32_t)letter_width(font, c, next);
        // w already holds the space before this letter, and the space after it is not counted
        // against the width. Asking for start > 0 lets the first character through even if it is
        // too wide, so the result is above 0 for non-empty text and the callers' loops move on.
        if (w + cw > max_width && start > 0) {
            if (is_break_char(c)) return i; // the space ends this line
            // last_break is 0 until a break character has been passed. With letters of 8 pixels,
            // no letter space and a width of 60, "Hello world" overflows at the 'o' of "world" (56
            // + 8 = 64) and the line is the 6 bytes "Hello ".
            return last_break ? last_break : start;
        }
        w += cw + letter_space;
        // The offset lies behind the break character, so that character stays on the line it ends.
        if (is_break_char(c)) last_break = i;
    }
    return i;
}

// Runs the same line breaking as lv_draw_label and takes the widest line and the sum of the line
// heights. Both have to use the same font, spaces, width and flags, or the measured size will not
// fit the drawn text.
extern "C" void _lv_txt_get_size(lv_point_t *res, const char *text, const lv_font_t *font,
                                 lv_coord_t letter_space, lv_coord_t line_space, lv_coord_t max_width,
                                 lv_txt_flag_t flag) {
    LV_NULL_RETURN(res);
    res->x = res->y = 0;
    if (!text || !font) return;
    if (flag & LV_TXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    lv_coord_t lh = font->line_height;
    uint32_t start = 0;
    // Empty text is still one line high, with a width of 0.
    if (text[0] == 0) {
        res->y = lh;
        return;
    }
    while (text[start]) {
        uint32_t n = _lv_txt_get_next_line(text + start, font, letter_space, max_width, flag);
        if (n == 0) break;
        res->y = (lv_coord_t)(res->y + lh + line_space);
        lv_coord_t w = _lv_txt_get_width(text + start, n, font, letter_space, flag);
        res->x = LV_MATH_MAX(res->x, w);
        start += n;
    }
    // A closing newline starts one more (empty) line.
    if (start > 0 && (text[start - 1] == '\n' || text[start - 1] == '\r'))
        res->y = (lv_coord_t)(res->y + lh + line_space);
    // The loop adds a line space after each line, and the last one is taken off here: two lines of
    // 20 with a space of 4 give 48 - 4 = 44.
    if (res->y > 0) res->y = (lv_coord_t)(res->y - line_space);
}

extern "C" void lv_draw_label_dsc_init(lv_draw_label_dsc_t *d) {
    LV_NULL_RETURN(d);
    // Has to come first, since it would wipe the defaults set below. Offsets, spaces, flags and
    // decorations stay at 0.
    memset(d, 0, sizeof *d);
    d->opa = LV_OPA_COVER;
    d->color = LV_COLOR_BLACK;
    d->font = lv_theme_get_font_normal();
    d->sel_start = LV_DRAW_LABEL_NO_TXT_SEL;
    d->sel_end = LV_DRAW_LABEL_NO_TXT_SEL;
    d->sel_color = LV_COLOR_BLACK;
    d->sel_bg_color = LV_COLOR_BLUE;
    d->bidi_dir = LV_BIDI_DIR_LTR;
}

namespace {

// Draws one glyph with its origin at x in the line that starts at line_top. A letter with no
// glyph, an empty box or no bitmap draws nothing; the caller moves on by the letter's width
// regardless.
void draw_letter(lv_coord_t x, lv_coord_t line_top, const lv_area_t *clip, const lv_font_t *font,
                 uint32_t letter, uint32_t next, lv_color_t color, lv_opa_t opa, lv_blend_mode_t mode) {
    lv_font_glyph_dsc_t g;
    if (!lv_font_get_glyph_dsc(font, &g, letter, next)) return;
    if (g.box_w == 0 || g.box_h == 0) return;
    lv_coord_t px = (lv_coord_t)(x + g.ofs_x);
    // Measures from the baseline upwards. With a line height of 20, a base line of 4, a box 10
    // high and ofs_y 0, the box covers rows 6 to 15 of the line, just above the baseline at 16.
    lv_coord_t py = (lv_coord_t)(line_top + (font->line_height - font->base_line) - g.box_h - g.ofs_y);
    lv_area_t box = {px, py, (lv_coord_t)(px + g.box_w - 1), (lv_coord_t)(py + g.box_h - 1)};
    lv_area_t vis;
    if (!_lv_area_intersect(&vis, &box, clip)) return;
    const uint8_t *bmp = lv_font_get_glyph_bitmap(font, letter);
    if (!bmp) return;
    // A depth of 0 is taken as 1; otherwise maxv would be 0 and the scaling below would divide by
    // it.
    unsigned bpp = g.bpp ? g.bpp : 1, maxv = (1u << bpp) - 1;
    std::vector<lv_opa_t> row(g.box_w);
    for (lv_coord_t y = vis.y1; y <= vis.y2; y++) {
        // Rows are packed without padding, so a row can start in the middle of a byte: 5 pixels of
        // 4 bits put the second row at bit 20.
        size_t bit = (size_t)(y - py) * g.box_w * bpp;
        for (uint16_t i = 0; i < g.box_w; i++, bit += bpp) {
            unsigned v;
            if (bpp == 8)
                v = bmp[bit / 8];
            else
                v = (unsigned)((bmp[bit / 8] >> (8 - bpp - bit % 8)) & maxv);
            if (bpp != 8 && bit % 8 + bpp > 8) {
                // a value across a byte boundary (3 bits)
                unsigned hi = bmp[bit / 8] & ((1u << (8 - bit % 8)) - 1);
                unsigned lo_bits = (unsigned)(bit % 8 + bpp - 8);
                v = (hi << lo_bits) | (unsigned)(bmp[bit / 8 + 1] >> (8 - lo_bits));
            }
            // Stretches the value to the full opacity range: at 4 bits, 8 becomes 8 * 255 / 15 =
            // 136 and 15 becomes 255.
            row[i] = (lv_opa_t)(v * 255 / maxv);
        }
        // The area spans the whole box width because row has an entry for each of its pixels;
        // _lv_blend_fill gets the clip to cut the sides.
        lv_area_t ra = {px, y, box.x2, y};
        _lv_blend_fill(clip, &ra, color, row.data(), LV_DRAW_MASK_RES_CHANGED, opa, mode);
    }
}

// Reads six hex digits, which need no terminator after them. The copy keeps strtoul from running
// on into the text that follows, and a character it cannot read makes the call fail with out
// untouched.
bool parse_color(const char *s, uint32_t len, lv_color_t *out) {
    if (len < 6) return false;
    char buf[7];
    memcpy(buf, s, 6);
    buf[6] = 0;
    char *end;
    unsigned long v = strtoul(buf, &end, 16);
    if (*end) return false;
    *out = lv_color_hex((uint32_t)v);
    return true;
}

} // namespace

extern "C" void lv_draw_label(const lv_area_t *coords, const lv_area_t *mask, const lv_draw_label_dsc_t *d,
                              const char *txt, lv_draw_label_hint_t *hint) {
    LV_NULL_RETURN(coords);
    LV_NULL_RETURN(mask);
    LV_NULL_RETURN(d);
    if (!txt || !txt[0] || d->opa <= LV_OPA_MIN) return;
    const lv_font_t *font = d->font ? d->font : lv_theme_get_font_normal();
    if (!font) return;
    lv_area_t clip;
    if (!_lv_area_intersect(&clip, coords, mask)) return;
    // Lines are broken to the width of the label, not of the clip, so a partial redraw breaks the
    // text in the same places.
    lv_coord_t w = lv_area_get_width(coords);
    if (d->flag & LV_TXT_FLAG_EXPAND) w = LV_COORD_MAX;
    lv_coord_t lh = (lv_coord_t)(font->line_height + d->line_space);
    lv_coord_t y = (lv_coord_t)(coords->y1 + d->ofs_y);
    uint32_t start = 0;
    // Skip to where the last draw of this text found the first visible line.
    if (hint && hint->line_start > 0 && hint->coord_y == coords->y1 && y + hint->y <= clip.y1) {
        start = (uint32_t)hint->line_start;
        y = (lv_coord_t)(y + hint->y);
    }
    bool hint_set = false;
    CmdState st = CMD_STATE_WAIT;
    lv_color_t recolor = d->color;
    uint32_t sel_s = d->sel_start, sel_e = d->sel_end;
    // Lets a selection be given backwards, as when it is dragged from right to left.
    if (sel_s > sel_e) {
        uint32_t t = sel_s;
        sel_s = sel_e;
        sel_e = t;
    }
    uint32_t letter_index = 0;
    for (uint32_t k = 0; k < start; letter_index++) // the letters a hint skips
        _lv_txt_encoded_next(txt, &k);
    while (txt[start]) {
        uint32_t n = _lv_txt_get_next_line(txt + start, font, d->letter_space, w, d->flag);
        if (n == 0) break;
        if (y > clip.y2) break;
        // Lines above the clip are passed over, but their letters are still counted, because
        // selections use indexes from the start of the text.
        if (y + lh < clip.y1) {
            for (uint32_t k = start; k < start + n;) {
                _lv_txt_encoded_next(txt, &k);
                letter_index++;
            }
            start += n;
            y = (lv_coord_t)(y + lh);
            continue;
        }
        if (hint && !hint_set) {
            hint->line_start = (int32_t)start;
            // Stored without the label's position and ofs_y, which are added again when the hint
            // is used.
            hint->y = y - coords->y1 - d->ofs_y;
            hint->coord_y = coords->y1;
            hint_set = true;
        }
        lv_coord_t x = (lv_coord_t)(coords->x1 + d->ofs_x);
        if (d->flag & (LV_TXT_FLAG_CENTER | LV_TXT_FLAG_RIGHT)) {
            lv_coord_t lw = _lv_txt_get_width(txt + start, n, font, d->letter_space, d->flag);
            // Aligns within the label itself, since w may be LV_COORD_MAX. For a box of 100 and a
            // line of 60, centring shifts by 20 and right alignment by 40; centring wins if both
            // flags are set.
            lv_coord_t box = lv_area_get_width(coords);
            x = (lv_coord_t)(x + ((d->flag & LV_TXT_FLAG_CENTER) ? (box - lw) / 2 : box - lw));
        }
        lv_coord_t line_x0 = x;
        uint32_t i = start, end = start + n;
        while (i < end) {
            uint32_t cmd_at = i;
            uint32_t c = _lv_txt_encoded_next(txt, &i);
            // Selections count every letter of the text, commands and breaks too.
            uint32_t index = letter_index++;
            if (d->flag & LV_TXT_FLAG_RECOLOR) {
                CmdState before = st;
                if (is_cmd(&st, c)) {
                    if (before == CMD_STATE_WAIT && st == CMD_STATE_PAR) {
                        lv_color_t nc;
                        // The colour is read as soon as the '#' opens a command, from the bytes
                        // behind it on this line. Unreadable digits fall back to the label's
                        // colour, yet the command text stays hidden.
                        recolor = parse_color(txt + cmd_at + 1, end - cmd_at - 1, &nc) ? nc : d->color;
                    } else if (st == CMD_STATE_WAIT) {
                        recolor = d->color;
                    }
                    continue;
                }
            }
            if (c == '\n' || c == '\r') continue;
            uint32_t j = i;
            uint32_t next = i < end ? _lv_txt_encoded_next(txt, &j) : 0;
            lv_coord_t cw = (lv_coord_t)lv_font_get_glyph_width(font, c, next);
            // For "##" the state is back at waiting here, so the literal '#' gets the label's
            // colour although recolor was touched by the first '#'.
            lv_color_t col = (d->flag & LV_TXT_FLAG_RECOLOR) && st != CMD_STATE_WAIT ? recolor : d->color;
            // sel_e is exclusive: a selection from 2 to 5 marks letters 2, 3 and 4.
            bool selected = sel_s != LV_DRAW_LABEL_NO_TXT_SEL && index >= sel_s && index < sel_e;
            if (selected) {
                // Includes the letter space and the line space, so neighbouring selected letters
                // and lines join without gaps. It is filled before the letter, which would
                // otherwise be hidden.
                lv_area_t sa = {x, y, (lv_coord_t)(x + cw + d->letter_space - 1), (lv_coord_t)(y + lh - 1)};
                _lv_blend_fill(&clip, &sa, d->sel_bg_color, nullptr, LV_DRAW_MASK_RES_FULL_COVER, d->opa,
                               d->blend_mode);
                col = d->sel_color;
            }
            draw_letter(x, y, &clip, font, c, next, col, d->opa, d->blend_mode);
            x = (lv_coord_t)(x + cw + d->letter_space);
        }
        if (d->decor & (LV_TEXT_DECOR_UNDERLINE | LV_TEXT_DECOR_STRIKETHROUGH)) {
            lv_coord_t thick = font->underline_thickness > 0 ? font->underline_thickness : 1;
            if (d->decor & LV_TEXT_DECOR_UNDERLINE) {
                lv_coord_t uy = (lv_coord_t)(y + font->line_height - font->base_line + 1);
                // x has moved past the last letter and its space; taking off both the space and 1
                // gives the last column, as areas include their end.
                lv_area_t ua = {line_x0, uy, (lv_coord_t)(x - d->letter_space - 1),
                                (lv_coord_t)(uy + thick - 1)};
                _lv_blend_fill(&clip, &ua, d->color, nullptr, LV_DRAW_MASK_RES_FULL_COVER, d->opa,
                               d->blend_mode);
            }
            if (d->decor & LV_TEXT_DECOR_STRIKETHROUGH) {
                // Halfway between the top of the line and the baseline, one row lower: 9 rows down
                // for a line height of 20 and a base line of 4.
                lv_coord_t sy = (lv_coord_t)(y + (font->line_height - font->base_line) / 2 + 1);
                lv_area_t sa = {line_x0, sy, (lv_coord_t)(x - d->letter_space - 1),
                                (lv_coord_t)(sy + thick - 1)};
                _lv_blend_fill(&clip, &sa, d->color, nullptr, LV_DRAW_MASK_RES_FULL_COVER, d->opa,
                               d->blend_mode);
            }
        }
        start = end;
        y = (lv_coord_t)(y + lh);
    }
}
