// Our glyph layer over the font ROM (gt_rom.h): a glyph is read from the
// strike nearest its size and scaled to the size asked for; grey glyphs are
// made from a bitmap fetched at grade times the size.
#include <string.h>

#include "gt_rom.h"
#include "vexo_gtfont.h"

namespace {

// The smallest strike that holds the size, else the largest.
size_t Strike(unsigned want) {
    for (size_t i = 0; i < GT_ROM_STRIKES; i++)
        if (gt_rom_sizes[i] >= want) return i;
    return GT_ROM_STRIKES - 1;
}

bool Bit(const uint8_t *rows, unsigned stride, unsigned x, unsigned y) {
    return (rows[y * stride + x / 8] >> (7 - x % 8)) & 1;
}

// Area sampling: 4 x 4 points per output pixel, inked when 6 or more land on
// ink, which keeps one-pixel strokes when shrinking and copies at 1:1.
void Scale(const uint8_t *src, unsigned s, uint8_t *dst, unsigned w, unsigned h) {
    const unsigned sstride = (s + 7) / 8, dstride = (w + 7) / 8;
    for (unsigned dy = 0; dy < h; dy++)
        for (unsigned dx = 0; dx < w; dx++) {
            unsigned hits = 0;
            for (unsigned i = 0; i < 4; i++) {
                const unsigned sy = ((dy * 4 + i) * 2 + 1) * s / (h * 8);
                for (unsigned j = 0; j < 4; j++) {
                    const unsigned sx = ((dx * 4 + j) * 2 + 1) * s / (w * 8);
                    hits += Bit(src, sstride, sx, sy);
                }
            }
            if (hits >= 6) dst[dy * dstride + dx / 8] |= static_cast<uint8_t>(0x80 >> (dx % 8));
        }
}

} // namespace

extern "C" {

unsigned get_font(uint8_t *buffer, unsigned type, uint32_t code, unsigned width, unsigned height,
                  unsigned thickness) {
    (void)thickness;
    if (!buffer || width == 0 || height == 0 || width > 255 || height > 255) return 0;
    memset(buffer, 0, (width + 7) / 8 * height);
    if (type != GT_TYPE_ASCII && type != GT_TYPE_GB2312) return 0;
    const int32_t cell = gt_rom_cell(code, type == GT_TYPE_GB2312);
    if (cell < 0) return 0;
    const size_t strike = Strike(width > height ? width : height);
    const unsigned s = gt_rom_sizes[strike];
    uint8_t raw[1 + (GT_ROM_MAX_SIZE + 7) / 8 * GT_ROM_MAX_SIZE];
    const uint32_t n = gt_rom_cell_bytes(s);
    // Every cell starts with its strike's size: a chip that is missing or
    // did not answer reads as ones or zeros and never passes as a glyph.
    if (!vexo_gtfont_read(gt_rom_cell_address(strike, cell), n, raw) || raw[0] != s) return 0;
    Scale(raw + 1, s, buffer, width, height);
    return width;
}

void Gray_Process(uint8_t *buffer, unsigned width, unsigned height, unsigned grade) {
    if (grade < 2 || grade > 4 || width == 0 || width > 255) return;
    const unsigned src_stride = (width * grade + 7) / 8;
    const unsigned out_stride = grade * ((width + 7) / 8);
    const unsigned cells = grade * grade, top = (1u << grade) - 1;
    // Output row r never reaches the source rows after its own, so each
    // source band is copied out before its row is written over it.
    uint8_t band[4 * ((255 * 4 + 7) / 8)];
    for (unsigned r = 0; r < height; r++) {
        memcpy(band, buffer + r * grade * src_stride, grade * src_stride);
        uint8_t *out = buffer + r * out_stride;
        memset(out, 0, out_stride);
        for (unsigned c = 0; c < width; c++) {
            unsigned ink = 0;
            for (unsigned i = 0; i < grade; i++)
                for (unsigned j = 0; j < grade; j++)
                    ink += Bit(band, src_stride, c * grade + j, i);
            const unsigned v = (ink * top + cells / 2) / cells;
            for (unsigned b = 0; b < grade; b++)
                if (v >> (grade - 1 - b) & 1) {
                    const unsigned bit = c * grade + b;
                    out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
                }
        }
    }
}

} // extern "C"
