// The monochrome kit's font format and the font engine that the u8g2, lcd and
// eink libraries share.
//
// A font is one byte array: a 23-byte header, then the glyphs.
//   0 glyph count        1 bbx mode (0)      2 bits per background run
//   3 bits per foreground run                4..8 bits per w, h, x, y, dx
//   9 max char width    10 max char height  11 x offset   12 y offset (signed)
//  13 ascent of 'A'     14 descent of 'g'   15 ascent of '(' 16 descent of ')'
//  17 start of 'A'      19 start of 'a'     21 start of the Unicode table
// (the three starts are 16-bit, high byte first, counted from byte 23).
// Glyphs below 256 come first as {code, size, bits...}, sorted, ended by a
// record of size 0. The Unicode part starts with a jump table of 4-byte
// entries {offset, last code of the block} (offsets add up, the first from
// the table's start; the last entry's code is 0xFFFF), then the glyphs as
// {code high, code low, size, bits...}, ended by code 0.
// A glyph's bits are read least significant first: w and h (unsigned), x, y
// and dx (offset binary: value + 2^(bits-1)), then the bitmap of the w x h box
// as run pairs: a background pixels, b foreground pixels, then a 1 bit for
// every repetition of the same pair and a 0 bit after the last. Rows wrap at
// w; x is the box's left edge from the pen, y its bottom above the baseline.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define U8G2_FONT_HEADER_SIZE 23
#define U8G2_UTF8_NONE 0xFFFEu // more bytes needed
#define U8G2_UTF8_END 0xFFFFu  // the terminating zero

typedef struct u8g2_font_info {
    uint8_t glyph_cnt;
    uint8_t bbx_mode;
    uint8_t bits_per_0;
    uint8_t bits_per_1;
    uint8_t bits_per_char_width;
    uint8_t bits_per_char_height;
    uint8_t bits_per_char_x;
    uint8_t bits_per_char_y;
    uint8_t bits_per_delta_x;
    int8_t max_char_width;
    int8_t max_char_height;
    int8_t x_offset;
    int8_t y_offset;
    int8_t ascent_A;
    int8_t descent_g;
    int8_t ascent_para;
    int8_t descent_para;
    uint16_t start_pos_upper_A;
    uint16_t start_pos_lower_a;
    uint16_t start_pos_unicode;
} u8g2_font_info_t;

// A glyph's box and advance.
typedef struct u8g2_glyph {
    uint8_t w, h;
    int8_t x, y, dx;
} u8g2_glyph_t;

// One run of a glyph: len pixels from (x, y) in direction dir (0 right,
// 1 down, 2 left, 3 up); fg is 1 for ink, 0 for the box's background.
typedef void (*u8g2_font_run_fn)(void *ctx, int16_t x, int16_t y, uint16_t len, uint8_t dir, uint8_t fg);

void u8g2_read_font_info(u8g2_font_info_t *info, const uint8_t *font);
// The glyph's bit stream (past its code and size bytes), or NULL.
const uint8_t *u8g2_font_get_glyph_data(const uint8_t *font, uint16_t encoding);
// Reads the glyph's box and advance from its bit stream.
void u8g2_font_glyph_box(const u8g2_font_info_t *info, const uint8_t *data, u8g2_glyph_t *g);
// Calls fn for each run of the glyph placed with (x, y) as its baseline
// origin in direction dir; background runs only when with_bg. Returns dx.
int8_t u8g2_font_decode_glyph(const u8g2_font_info_t *info, const uint8_t *data, int16_t x, int16_t y,
                              uint8_t dir, uint8_t with_bg, u8g2_font_run_fn fn, void *ctx);

// Font-engine state shared by every library that sets fonts: the ASCII
// indentation (255: none given) and whether the font set last is equal-width.
extern uint8_t vexo_u8g2_ascii_indentation;
extern uint8_t vexo_u8g2_is_equal_width;
// The equal-width test, run on every font change: the advance of 'a' equals
// the maximum character width (a font without 'a' is not equal-width).
void vexo_u8g2_check_equal_width(const uint8_t *font);
// The advance of a code point up to 127 after the ASCII cut rule.
int vexo_u8g2_need_ascii_cut(int advance);

// The UTF-8 decoder of the text calls: a lead byte opens 1 to 5 continuation
// bytes, code points are kept in 16 bits and other bytes pass as they are.
typedef struct u8g2_utf8 {
    uint8_t state;
    uint16_t encoding;
} u8g2_utf8_t;
// The code point, U8G2_UTF8_NONE while a sequence is open, U8G2_UTF8_END for 0.
uint16_t u8g2_utf8_next(u8g2_utf8_t *u, uint8_t b);

// A font and its pen direction, for libraries that draw text on their own
// surfaces (the lcd and eink canvases).
typedef struct vexo_font_engine {
    const uint8_t *font; // NULL: none set
    u8g2_font_info_t info;
    uint8_t dir;     // 0..3
    uint8_t with_bg; // 1: background runs too (solid font mode)
} vexo_font_engine_t;

// Sets the font (runs the equal-width test) and clears dir and with_bg.
void vexo_font_engine_set_font(vexo_font_engine_t *e, const uint8_t *font);
// Draws one code point with (x, y) as the baseline origin; returns the pen
// advance (the ASCII cut rule applied up to 127; 0 for a missing glyph).
int vexo_font_engine_draw(vexo_font_engine_t *e, int16_t x, int16_t y, uint16_t code, u8g2_font_run_fn fn,
                          void *ctx);
// Draws a UTF-8 string up to its first zero byte or len bytes; returns the
// total advance. The pen moves in the engine's direction.
int vexo_font_engine_draw_utf8(vexo_font_engine_t *e, int16_t x, int16_t y, const char *s, uint32_t len,
                               u8g2_font_run_fn fn, void *ctx);

#ifdef __cplusplus
}
#endif
