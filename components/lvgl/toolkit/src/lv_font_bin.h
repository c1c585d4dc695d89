// Fonts in the binary format: the state behind a font's descriptor pointer.
// Built-in fonts are byte arrays made at build time and parsed on first use.
#pragma once

#include "lvgl.h"

struct lv_font_bin_t {
    const uint8_t *data; // built-in fonts: the file's bytes
    size_t size;
    void *parsed;
    bool failed;
    bool builtin;
};

bool lv_font_bin_get_glyph_dsc(const lv_font_t *font, lv_font_glyph_dsc_t *out, uint32_t letter,
                               uint32_t next);
const uint8_t *lv_font_bin_get_glyph_bitmap(const lv_font_t *font, uint32_t letter);
