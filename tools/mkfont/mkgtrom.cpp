// Renders our font ROM image (components/gtfont/include/gt_rom.h) from a CJK
// outline font through FreeType at build time: ASCII and every GB2312
// character at each strike size, 1 bit per pixel.
//
//   mkgtrom OUT.rom FONTFILE
#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gt_rom.h"

namespace {

// The Unicode character of a GB2312 code, 0 for an empty cell.
unsigned long GbToUnicode(iconv_t cd, unsigned hi, unsigned lo) {
    char in[2] = {static_cast<char>(hi), static_cast<char>(lo)};
    unsigned char u[4];
    char *ip = in, *op = reinterpret_cast<char *>(u);
    size_t il = 2, ol = 4;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 0) return 0;
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<unsigned long>(u[3]) << 24);
}

struct Strike {
    FT_Face face;
    unsigned size;
    int baseline; // cell row of the baseline
};

// One cell: the marker, then the glyph placed on the strike's baseline.
void RenderCell(const Strike &s, unsigned long ch, bool ascii, uint8_t *cell) {
    const unsigned stride = (s.size + 7) / 8;
    memset(cell, 0, gt_rom_cell_bytes(s.size));
    cell[0] = static_cast<uint8_t>(s.size);
    if (ch == 0 || FT_Get_Char_Index(s.face, ch) == 0) return;
    // Grey coverage cut at half keeps thin strokes that the monochrome
    // rasteriser drops at these sizes.
    if (FT_Load_Char(s.face, ch, FT_LOAD_RENDER)) return;
    const FT_GlyphSlot g = s.face->glyph;
    const FT_Bitmap &bm = g->bitmap;
    // Ideographs are centred by their bitmap box; Latin starts at the left.
    int left = ascii ? (g->bitmap_left > 0 ? g->bitmap_left : 0)
                     : (static_cast<int>(s.size) - static_cast<int>(bm.width)) / 2;
    const int top = s.baseline - g->bitmap_top;
    for (unsigned r = 0; r < bm.rows; r++) {
        const int y = top + static_cast<int>(r);
        if (y < 0 || y >= static_cast<int>(s.size)) continue;
        const unsigned char *row = bm.buffer + static_cast<int>(r) * bm.pitch;
        for (unsigned c = 0; c < bm.width; c++) {
            const int x = left + static_cast<int>(c);
            if (x < 0 || x >= static_cast<int>(s.size)) continue;
            bool on =
                bm.pixel_mode == FT_PIXEL_MODE_MONO ? (row[c >> 3] >> (7 - (c & 7))) & 1 : row[c] >= 128;
            if (on)
                cell[1 + static_cast<unsigned>(y) * stride + static_cast<unsigned>(x) / 8] |=
                    static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
}

// The baseline row that centres a full-height ideograph in the cell.
int Baseline(FT_Face face, unsigned size) {
    if (FT_Load_Char(face, 0x56FD, FT_LOAD_RENDER)) // 国
        return static_cast<int>(size * 7 / 8);
    const int h = static_cast<int>(face->glyph->bitmap.rows);
    return (static_cast<int>(size) - h) / 2 + face->glyph->bitmap_top;
}

// The collection's face with hand-tuned bitmaps for the small sizes where it
// has one (outlines elsewhere), else its first face.
FT_Face OpenFace(FT_Library lib, const char *path) {
    FT_Face face;
    if (FT_New_Face(lib, path, 0, &face)) throw std::runtime_error(std::string("cannot open ") + path);
    for (FT_Long i = 1; i < face->num_faces && face->num_fixed_sizes == 0; i++) {
        FT_Face other;
        if (FT_New_Face(lib, path, i, &other)) continue;
        if (other->num_fixed_sizes > 0) {
            FT_Done_Face(face);
            face = other;
        } else {
            FT_Done_Face(other);
        }
    }
    return face;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkgtrom OUT.rom FONTFILE\n");
        return 2;
    }
    try {
        iconv_t cd = iconv_open("UTF-32LE", "GB2312");
        if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no GB2312");
        FT_Library lib;
        if (FT_Init_FreeType(&lib)) throw std::runtime_error("FreeType did not start");
        FT_Face face = OpenFace(lib, argv[2]);
        std::vector<uint8_t> rom(gt_rom_image_size(), 0);
        memcpy(rom.data(), GT_ROM_MAGIC, 8);
        rom[8] = static_cast<uint8_t>(GT_ROM_STRIKES);
        for (size_t i = 0; i < GT_ROM_STRIKES; i++) {
            rom[9 + i] = gt_rom_sizes[i];
            Strike s{face, gt_rom_sizes[i], 0};
            if (FT_Set_Pixel_Sizes(face, s.size, s.size)) throw std::runtime_error("bad size");
            s.baseline = Baseline(face, s.size);
            for (unsigned code = 0; code < GT_ROM_ASCII_CELLS; code++)
                RenderCell(s, code >= 0x21 && code < 0x7F ? code : 0, true,
                           &rom[gt_rom_cell_address(i, gt_rom_cell(code, 0))]);
            for (unsigned hi = GT_ROM_GB_FIRST; hi < GT_ROM_GB_FIRST + GT_ROM_GB_ROWS; hi++)
                for (unsigned lo = GT_ROM_GB_FIRST; lo < GT_ROM_GB_FIRST + GT_ROM_GB_COLS; lo++) {
                    const unsigned code = hi << 8 | lo;
                    RenderCell(s, GbToUnicode(cd, hi, lo), false,
                               &rom[gt_rom_cell_address(i, gt_rom_cell(code, 1))]);
                }
        }
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
        iconv_close(cd);
        std::ofstream out(argv[1], std::ios::binary);
        out.write(reinterpret_cast<const char *>(rom.data()), static_cast<std::streamsize>(rom.size()));
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mkgtrom: %s\n", e.what());
        return 1;
    }
    return 0;
}
