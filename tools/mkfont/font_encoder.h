// Encoder of the kit's font format (components/u8g2/include/u8g2_font.h):
// glyph bitmaps in, one font array out. Used by mkfont at build time and by
// tests that need a font with chosen properties.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx::fontenc {

struct Glyph {
    uint16_t code = 0;
    int w = 0, h = 0;        // the ink box
    int x = 0, y = 0;        // box left from the pen, box bottom above the baseline
    int dx = 0;              // advance
    std::vector<uint8_t> px; // w * h pixels, row by row, 0 or 1
};

// Trims empty rows and columns from a glyph's box.
void Trim(Glyph &g);

// The font: glyphs sorted by code, run bit widths chosen for the smallest
// array. Throws std::runtime_error when a glyph does not fit a record.
std::vector<uint8_t> Encode(std::vector<Glyph> glyphs);

// The font as a C source defining `const uint8_t name[]`.
std::string ToC(const std::vector<uint8_t> &font, const std::string &name);

} // namespace vx::fontenc
