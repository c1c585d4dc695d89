// Renders a font in the kit's format from an outline or bitmap font file
// through FreeType, as a C source, at build time.
//
//   mkfont OUT.c NAME FONTFILE PIXELS SPEC...
// SPEC: a code range "32-126" or "0x2190-0x21FF", a single code, "gb2312"
// (every character of GB2312), or "CODE=SOURCE" (glyph CODE drawn from the
// font's SOURCE character). Characters the font lacks are left out.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "font_encoder.h"

namespace {

using vx::fontenc::Glyph;

// Expands the character specs into pairs of glyph code and source character, renders the pairs the
// font can supply, and passes the glyphs to the encoder, whose bytes are written as C source. The
// code stored in the font and the character drawn for it stay separate all the way, which is what
// lets one glyph stand in for another. Specs are parsed before FreeType starts, so a malformed one
// fails early. Errors travel as exceptions to main, which prints them and returns 1.
unsigned long Num(const std::string &s) {
    size_t used = 0;
    unsigned long v = std::stoul(s, &used, 0);
    // stoul stops at the first character it cannot use, so "12a" would pass as 12 without this
    // check.
    if (used != s.size()) throw std::runtime_error("bad number " + s);
    return v;
}

// Every GB2312 character as a Unicode code point.
std::vector<unsigned long> Gb2312() {
    std::vector<unsigned long> out;
    // Naming the byte order keeps a byte order mark out of the output, so one character fills
    // exactly the 4 bytes of `u`.
    iconv_t cd = iconv_open("UTF-32LE", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no GB2312");
    for (unsigned hi = 0xA1; hi <= 0xF7; hi++)
        for (unsigned lo = 0xA1; lo <= 0xFE; lo++) {
            char in[2] = {static_cast<char>(hi), static_cast<char>(lo)};
            unsigned char u[4];
            char *ip = in, *op = reinterpret_cast<char *>(u);
            size_t il = 2, ol = 4;
            // Resets the converter so that a failed cell cannot affect the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 0) continue;
            out.push_back(u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<unsigned long>(u[3]) << 24));
        }
    iconv_close(cd);
    return out;
}

// Returns false, with `g` untouched, when the font lacks the character or it cannot be loaded. A
// blank character such as a space returns true: Trim empties its box and keeps the advance.
bool Render(FT_Face face, unsigned long source, uint16_t code, Glyph &g) {
    // Index 0 is the font's missing-glyph shape; loading it would put a box in the output.
    if (FT_Get_Char_Index(face, source) == 0) return false;
    if (FT_Load_Char(face, source, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) return false;
    const FT_GlyphSlot s = face->glyph;
    const FT_Bitmap &bm = s->bitmap;
    g = Glyph{};
    g.code = code;
    g.w = static_cast<int>(bm.width);
    g.h = static_cast<int>(bm.rows);
    g.x = s->bitmap_left;
    // FreeType gives the top edge above the baseline, while a Glyph holds the bottom edge: a top
    // of 9 with 12 rows gives -3.
    g.y = s->bitmap_top - g.h;
    // The advance is in 1/64 pixel, and adding 32 rounds to the nearest: 480, or 7.5 pixels,
    // becomes 8.
    g.dx = static_cast<int>((s->advance.x + 32) >> 6);
    g.px.assign(static_cast<size_t>(g.w * g.h), 0);
    for (int r = 0; r < g.h; r++) {
        // Rows are pitch bytes apart, which can be more than the width needs.
        const unsigned char *row = bm.buffer + r * bm.pitch;
        for (int c = 0; c < g.w; c++) {
            // Monochrome rows hold 8 pixels per byte, leftmost in the highest bit, so column 10 is
            // bit 5 of byte 1. Embedded bitmaps may come in another mode, read here as one byte
            // per pixel and cut at half.
            bool on =
                bm.pixel_mode == FT_PIXEL_MODE_MONO ? (row[c >> 3] >> (7 - (c & 7))) & 1 : row[c] >= 128;
            g.px[static_cast<size_t>(r * g.w + c)] = on;
        }
    }
    vx::fontenc::Trim(g);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: mkfont OUT.c NAME FONTFILE PIXELS SPEC...\n");
        return 2;
    }
    try {
        std::vector<std::pair<uint16_t, unsigned long>> wanted; // code, source character
        for (int i = 5; i < argc; i++) {
            std::string spec = argv[i];
            if (spec == "gb2312") {
                for (unsigned long u : Gb2312())
                    if (u <= 0xFFFF) wanted.emplace_back(static_cast<uint16_t>(u), u);
            } else if (auto eq = spec.find('='); eq != std::string::npos) {
                wanted.emplace_back(static_cast<uint16_t>(Num(spec.substr(0, eq))), Num(spec.substr(eq + 1)));
            } else if (auto dash = spec.find('-'); dash != std::string::npos) {
                unsigned long lo = Num(spec.substr(0, dash)), hi = Num(spec.substr(dash + 1));
                // Code 0 is refused by the encoder, and the upper limit keeps the cast to uint16_t
                // exact.
                if (lo == 0 || hi > 0xFFFF || lo > hi) throw std::runtime_error("bad range " + spec);
                for (unsigned long u = lo; u <= hi; u++)
                    wanted.emplace_back(static_cast<uint16_t>(u), u);
            } else {
                unsigned long u = Num(spec);
                if (u == 0 || u > 0xFFFF) throw std::runtime_error("bad code " + spec);
                wanted.emplace_back(static_cast<uint16_t>(u), u);
            }
        }
        FT_Library lib;
        if (FT_Init_FreeType(&lib)) throw std::runtime_error("FreeType did not start");
        FT_Face face;
        if (FT_New_Face(lib, argv[3], 0, &face))
            throw std::runtime_error(std::string("cannot open ") + argv[3]);
        // A width of 0 tells FreeType to use the height for both.
        if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(Num(argv[4]))))
            throw std::runtime_error("bad size");
        std::vector<Glyph> glyphs;
        for (auto [code, source] : wanted) {
            Glyph g;
            // A character that cannot be rendered is dropped without a message; the run fails only
            // if none is left.
            if (Render(face, source, code, g)) glyphs.push_back(std::move(g));
        }
        // The glyphs own copies of their pixels, so the face can go before encoding.
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
        if (glyphs.empty()) throw std::runtime_error("the font has none of the characters");
        std::vector<uint8_t> font = vx::fontenc::Encode(std::move(glyphs));
        std::ofstream out(argv[1], std::ios::binary);
        out << vx::fontenc::ToC(font, argv[2]);
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mkfont: %s\n", e.what());
        return 1;
    }
    return 0;
}
