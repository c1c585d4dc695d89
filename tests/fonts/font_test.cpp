// The kit's font format: what the encoder writes the decoder reads back, the
// built-in fonts match FreeType's rendering of their source fonts, text runs
// turn with the pen direction, the equal-width test and the ASCII cut rule.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "font_encoder.h"
#include "u8g2_font.h"
#include "vexofonts.h"

namespace {

using vx::fontenc::Glyph;

// Pixels drawn by the decoder, foreground and background apart.
struct Canvas {
    // A key exists once a run has covered that pixel and its value is the run's fg flag, so size()
    // counts ink and background together, and a background pixel can be told from one never
    // touched.
    std::map<std::pair<int, int>, int> px;
    static void Run(void *ctx, int16_t x, int16_t y, uint16_t len, uint8_t dir, uint8_t fg) {
        auto *c = static_cast<Canvas *>(ctx);
        // Indexed by dir: right, down, left, up, with y growing downwards. A run of length 3 from
        // (5, 5) in direction 1 covers (5, 5), (5, 6) and (5, 7).
        static const int kStep[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        for (int i = 0; i < len; i++) {
            auto key = std::make_pair(x + kStep[dir][0] * i, y + kStep[dir][1] * i);
            // Tested before the store, which would otherwise hide an overlap: the later run would
            // simply overwrite the earlier value.
            EXPECT_EQ(c->px.count(key), 0u) << "pixel drawn twice";
            c->px[key] = fg;
        }
    }
    std::set<std::pair<int, int>> Ink() const {
        std::set<std::pair<int, int>> s;
        for (auto &[k, v] : px)
            if (v) s.insert(k);
        return s;
    }
};

// The ink of a glyph placed at baseline origin (x, y), direction 0.
std::set<std::pair<int, int>> InkOf(const Glyph &g, int x, int y) {
    // g.y is the height of the box's bottom edge above the baseline, while canvas rows grow
    // downwards. With h = 10, y = -3 and a baseline of 100 the rows are 93 to 102, so three of
    // them lie at or below the baseline coordinate.
    std::set<std::pair<int, int>> s;
    for (int r = 0; r < g.h; r++)
        for (int c = 0; c < g.w; c++)
            if (g.px[static_cast<size_t>(r * g.w + c)]) s.insert({x + g.x + c, y - (g.h + g.y) + r});
    return s;
}

// density is a percentage: rng() % 100 gives 0 to 99, so 0 leaves the box blank and 100 fills it.
// Each pixel takes one number from rng, so adding or resizing a glyph changes the bitmaps made
// after it.
Glyph Make(uint16_t code, int w, int h, int x, int y, int dx, std::mt19937 &rng, int density) {
    Glyph g{code, w, h, x, y, dx, {}};
    g.px.resize(static_cast<size_t>(w * h));
    for (auto &p : g.px)
        p = static_cast<int>(rng() % 100) < density;
    return g;
}

TEST(FontFormat, EncodedGlyphsDecodeToTheirBitmaps) {
    // The standard fixes the output of mt19937 for a given seed, so a failure repeats with the
    // same bitmaps.
    std::mt19937 rng(7);
    std::vector<Glyph> glyphs;
    // Sparse, dense, solid and empty boxes, negative offsets, long runs past
    // every run width, and enough Unicode glyphs for several jump blocks.
    glyphs.push_back(Make(' ', 0, 0, 0, 0, 4, rng, 0));
    glyphs.push_back(Make('A', 9, 11, 0, 0, 10, rng, 40));
    glyphs.push_back(Make('a', 7, 7, -1, 0, 7, rng, 90));
    glyphs.push_back(Make('g', 7, 10, 0, -3, 8, rng, 10));
    glyphs.push_back(Make('~', 60, 60, -5, -8, 61, rng, 100));
    glyphs.push_back(Make(0xFF, 3, 2, 2, 9, -2, rng, 50));
    // An all-background box still has to be covered by runs. Its code also comes after 0xFF, so
    // the look-ups below must work for glyphs handed over out of code order.
    glyphs.push_back(Make('B', 40, 1, 0, 0, 40, rng, 0));
    for (uint16_t u = 0x4E00; u < 0x4E00 + 250; u++)
        glyphs.push_back(Make(u, 12, 12, 0, -1, 12, rng, 35));
    glyphs.push_back(Make(0xFFFE, 5, 5, 0, 0, 6, rng, 60));
    std::vector<uint8_t> font = vx::fontenc::Encode(glyphs);

    u8g2_font_info_t info;
    u8g2_read_font_info(&info, font.data());
    // These three follow from the list above: the width of '~', the height of 'A' and the y offset
    // of 'g'. Changing those glyphs means changing these numbers.
    EXPECT_EQ(info.max_char_width, 60);
    EXPECT_EQ(info.ascent_A, 11);
    EXPECT_EQ(info.descent_g, -3);
    for (const Glyph &g : glyphs) {
        SCOPED_TRACE(g.code);
        const uint8_t *data = u8g2_font_get_glyph_data(font.data(), g.code);
        ASSERT_NE(data, nullptr);
        Canvas c;
        EXPECT_EQ(u8g2_font_decode_glyph(&info, data, 100, 100, 0, 1, Canvas::Run, &c), g.dx);
        EXPECT_EQ(c.px.size(), static_cast<size_t>(g.w * g.h)) << "ink and background cover the box";
        EXPECT_EQ(c.Ink(), InkOf(g, 100, 100));
    }
    // A gap between two 8-bit glyphs, a code below the first one, both neighbours of the 250-glyph
    // block, and a code above the last glyph.
    for (uint16_t missing :
         {uint16_t{'C'}, uint16_t{1}, uint16_t{0x4DFF}, uint16_t{0x4E00 + 250}, uint16_t{0xFFFF}})
        EXPECT_EQ(u8g2_font_get_glyph_data(font.data(), missing), nullptr) << missing;
    // A font of 8-bit glyphs only still answers Unicode look-ups.
    std::vector<uint8_t> small = vx::fontenc::Encode({Make('x', 2, 2, 0, 0, 3, rng, 50)});
    EXPECT_EQ(u8g2_font_get_glyph_data(small.data(), 0x4E2D), nullptr);
    EXPECT_NE(u8g2_font_get_glyph_data(small.data(), 'x'), nullptr);
}

TEST(FontFormat, RunsTurnWithThePen) {
    std::mt19937 rng(3);
    std::vector<uint8_t> font = vx::fontenc::Encode({Make('L', 5, 8, 1, -2, 7, rng, 50)});
    vexo_font_engine_t e;
    vexo_font_engine_set_font(&e, font.data());
    Canvas base;
    // Two advances of 7. The engine was not initialised before set_font, so this reference drawing
    // relies on that call to leave the direction at 0.
    EXPECT_EQ(vexo_font_engine_draw_utf8(&e, 0, 0, "LL", 2, Canvas::Run, &base), 14);
    for (uint8_t dir = 1; dir < 4; dir++) {
        e.dir = dir;
        Canvas c;
        vexo_font_engine_draw_utf8(&e, 0, 0, "LL", 2, Canvas::Run, &c);
        std::set<std::pair<int, int>> want;
        for (auto [x, y] : base.Ink()) {
            // A quarter turn clockwise per direction step around the origin.
            int tx = x, ty = y;
            // With y downwards, (x, y) to (-y, x) is clockwise: (2, -5) becomes (5, 2), then (-2,
            // 5), then (-5, -2). make_pair copies both values before tie assigns them, so tx is
            // not overwritten too early.
            for (int k = 0; k < dir; k++)
                std::tie(tx, ty) = std::make_pair(-ty, tx);
            want.insert({tx, ty});
        }
        EXPECT_EQ(c.Ink(), want) << "direction " << int(dir);
    }
}

// The built-in fonts hold FreeType's mono rendering of their sources.
TEST(BuiltinFonts, MatchFreeTypeRendering) {
    struct Case {
        const uint8_t *font;
        const char *file;
        int px;
        std::vector<uint32_t> codes;
    };
    // px has to be the size the built-in font was made at, and codes must fit 16 bits because the
    // look-up takes a uint16_t. A source font that cannot be opened ends the test.
    const Case cases[] = {
        {u8g2_font_opposansm12, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 12, {'A', 'g', '(', 0xE9}},
        {u8g2_font_opposansm32, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 32, {'W', '@', '1'}},
        {u8g2_font_opposansm12_chinese,
         "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
         12,
         {'a', 0x4E2D, 0x9F44}},
        {u8g2_font_unifont_t_symbols,
         "/usr/share/fonts/opentype/unifont/unifont.otf",
         16,
         {0x2190, 0x2603, 'Z'}},
    };
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    for (const Case &c : cases) {
        FT_Face face;
        ASSERT_EQ(FT_New_Face(lib, c.file, 0, &face), 0) << c.file;
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(c.px));
        u8g2_font_info_t info;
        u8g2_read_font_info(&info, c.font);
        for (uint32_t code : c.codes) {
            SCOPED_TRACE(std::string(c.file) + " " + std::to_string(code));
            ASSERT_EQ(FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO), 0);
            // This refers to the face's single glyph slot, so it describes the current character
            // only until the next FT_Load_Char.
            const FT_Bitmap &bm = face->glyph->bitmap;
            std::set<std::pair<int, int>> want;
            for (unsigned r = 0; r < bm.rows; r++)
                for (unsigned col = 0; col < bm.width; col++) {
                    // Mono bitmaps pack eight pixels to a byte, leftmost in the top bit: column 10
                    // is bit 5 of byte 1. Other modes are read as one byte per pixel and cut at
                    // half intensity. Rows are taken to run top down, with a positive pitch.
                    bool on =
                        bm.pixel_mode == FT_PIXEL_MODE_MONO
                            ? (bm.buffer[r * static_cast<unsigned>(bm.pitch) + col / 8] >> (7 - col % 8)) & 1
                            : bm.buffer[r * static_cast<unsigned>(bm.pitch) + col] >= 128;
                    if (on)
                        want.insert({50 + face->glyph->bitmap_left + static_cast<int>(col),
                                     50 - face->glyph->bitmap_top + static_cast<int>(r)});
                }
            const uint8_t *data = u8g2_font_get_glyph_data(c.font, static_cast<uint16_t>(code));
            ASSERT_NE(data, nullptr);
            Canvas got;
            int dx = u8g2_font_decode_glyph(&info, data, 50, 50, 0, 0, Canvas::Run, &got);
            // The advance is in 1/64 pixel, and adding 32 rounds it to the nearest pixel: 490
            // gives 522 >> 6 = 8.
            EXPECT_EQ(dx, (face->glyph->advance.x + 32) >> 6);
            // Without this, a character that renders blank would match an empty decode and prove
            // nothing.
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(got.Ink(), want);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    // The weather icons sit at '@' and on; the Chinese font holds GB2312.
    EXPECT_NE(u8g2_font_get_glyph_data(u8g2_font_open_iconic_weather_6x_t, '@'), nullptr);
    EXPECT_NE(u8g2_font_get_glyph_data(u8g2_font_opposansm12_chinese, 0x554A), nullptr); // first hanzi, B0A1
}

TEST(FontEngine, EqualWidthTestAndAsciiCut) {
    std::mt19937 rng(1);
    // 'a' advancing by the widest box: equal-width; proportional otherwise.
    std::vector<uint8_t> equal =
        vx::fontenc::Encode({Make('a', 12, 12, 0, 0, 12, rng, 50), Make(0x4E2D, 12, 12, 0, 0, 12, rng, 50)});
    std::vector<uint8_t> proportional =
        vx::fontenc::Encode({Make('a', 6, 7, 0, 0, 7, rng, 50), Make('W', 12, 9, 0, 0, 12, rng, 50)});
    std::vector<uint8_t> no_a = vx::fontenc::Encode({Make('b', 12, 12, 0, 0, 12, rng, 50)});
    struct Case {
        const std::vector<uint8_t> *font;
        uint8_t indentation;
        int advance; // of "a" after the rule
        int wide;    // of U+4E2D, never cut
    };
    // With an advance of 12, an indentation of 4 leaves 8, while 12 or 255 reaches the advance and
    // halves it to 6. The proportional font keeps its 7, and a font without 'a' advances by 0. A
    // wide of 0 skips the second check, as those fonts lack U+4E2D.
    const Case cases[] = {
        {&equal, 255, 6, 12}, {&equal, 4, 8, 12},         {&equal, 0, 12, 12},
        {&equal, 12, 6, 12},  {&proportional, 255, 7, 0}, {&no_a, 255, 0, 0},
    };
    for (const Case &c : cases) {
        vexo_font_engine_t e;
        vexo_font_engine_set_font(&e, c.font->data());
        // The indentation is a global, so it is set for every case; otherwise the previous case's
        // value would carry over.
        vexo_u8g2_ascii_indentation = c.indentation;
        Canvas cv;
        EXPECT_EQ(vexo_font_engine_draw_utf8(&e, 0, 20, "a", 1, Canvas::Run, &cv), c.advance)
            << "indentation " << int(c.indentation);
        if (c.wide) {
            Canvas wide;
            EXPECT_EQ(vexo_font_engine_draw(&e, 0, 20, 0x4E2D, Canvas::Run, &wide), c.wide);
        }
    }
    EXPECT_EQ(vexo_u8g2_is_equal_width, 0) << "the last font set decides";
    // The rule itself: ceil(advance / 2) once the indentation reaches the advance.
    vexo_u8g2_is_equal_width = 1;
    // The flag is set by hand because no font is loaded here. Odd advances show the rounding up,
    // which the 12 in the table cannot: 13 gives 7 and 1 stays 1.
    vexo_u8g2_ascii_indentation = 255;
    EXPECT_EQ(vexo_u8g2_need_ascii_cut(13), 7);
    EXPECT_EQ(vexo_u8g2_need_ascii_cut(1), 1);
    // Both globals outlive the test, so they are reset to keep the cut out of tests run later in
    // the same process.
    vexo_u8g2_is_equal_width = 0;
    vexo_u8g2_ascii_indentation = 0;
}

TEST(FontEngine, Utf8Decoder) {
    struct Case {
        const char *text;
        std::vector<uint16_t> codes;
    };
    // In the second text E4 B8 AD carries the bits 4, 0x38 and 0x2D, which join as 0x4000 + 0xE00
    // + 0x2D = 0x4E2D.
    const Case cases[] = {
        {"A\x7F", {0x41, 0x7F}},
        {"\xE4\xB8\xAD\xC3\xA9", {0x4E2D, 0xE9}},
        {"\xF0\x9F\x98\x80", {0xF600}}, // beyond 16 bits: the low 16 kept
        {"\x80x", {0x80, 'x'}},         // a stray continuation byte passes as it is
    };
    for (const Case &c : cases) {
        // The state holds a partly read sequence between calls, so each text starts with a zeroed
        // one.
        u8g2_utf8_t u{};
        std::vector<uint16_t> got;
        // The loop has no bound of its own: the terminating zero byte is fed in as well, and the
        // END it yields is what stops the reading.
        for (const char *p = c.text;; p++) {
            uint16_t code = u8g2_utf8_next(&u, static_cast<uint8_t>(*p));
            if (code == U8G2_UTF8_END) break;
            // NONE means the sequence is still incomplete, so a three-byte character adds one
            // code, on its last byte.
            if (code != U8G2_UTF8_NONE) got.push_back(code);
        }
        EXPECT_EQ(got, c.codes) << c.text;
    }
}

} // namespace
