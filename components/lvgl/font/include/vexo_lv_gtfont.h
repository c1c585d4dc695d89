// A toolkit font whose glyphs come from the font chip on demand, with an
// optional glyph cache and measured advance widths for printable ASCII.
#pragma once

#include <stdint.h>

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gt_font_char {
    int32_t life;
    uint16_t code;
    uint16_t dot;
    uint8_t bitmap[]; // (dot rounded up to 8) x size x bpp / 8 bytes
} gt_font_char_t;

typedef struct gt_font_cache {
    uint16_t i; // slots
    gt_font_char_t **chars;
} gt_font_cache_t;

typedef struct gt_font_param {
    uint8_t sty_zh;
    uint8_t sty_en;
    uint16_t size;
    uint16_t bpp;
    uint16_t thickness;
    gt_font_cache_t *cache;
    uint16_t adv_w[94]; // codes 33 to 126; 0xFFFF: not measured yet
    uint16_t code;      // GB2312 code of the glyph in buf
    uint32_t dot;       // its width in pixels
    uint8_t buf[];      // (size x bpp)^2 bytes
} gt_font_param_t;

lv_font_t *lv_font_new_gt(uint8_t sty_zh, uint8_t sty_en, uint8_t size, uint8_t bpp, uint16_t thickness,
                          uint8_t cache_size);
void lv_font_del_gt(lv_font_t *font);
bool lv_font_is_gt(const lv_font_t *font);
bool gt_font_get_glyph_dsc(const lv_font_t *font, lv_font_glyph_dsc_t *dsc, uint32_t letter,
                           uint32_t letter_next);
const uint8_t *gt_font_get_glyph_bitmap(const lv_font_t *font, uint32_t letter);

#ifdef __cplusplus
}
#endif
