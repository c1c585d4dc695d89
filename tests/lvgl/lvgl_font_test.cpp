// Fonts in the binary format: the files lv_font_conv wrote at build time
// loaded from memory give the built-in fonts' glyphs; damaged copies are
// refused; the built-in fonts take no heap for their glyphs and cover the
// characters they are made for.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lv_test_display.h"

namespace {

// A path that cannot be opened gives an empty vector and no error, so a missing font shows up
// later, as a size below 1000 or as a table that is not found.
std::vector<uint8_t> Read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Little endian: the bytes 28 00 00 00 give 40. There is no bounds check, so at + 4 must not pass
// the end of d.
uint32_t U32(const std::vector<uint8_t> &d, size_t at) {
    return (uint32_t)d[at] | (uint32_t)d[at + 1] << 8 | (uint32_t)d[at + 2] << 16 | (uint32_t)d[at + 3] << 24;
}

// Where a table starts in the file.
size_t Table(const std::vector<uint8_t> &d, const char *label) {
    // A table starts with its own length, followed by its four-letter label, so adding the length
    // to pos leads to the next table. The bound of 8 bytes keeps both fields inside the data.
    for (size_t pos = 0; pos + 8 <= d.size(); pos += U32(d, pos))
        if (memcmp(&d[pos + 4], label, 4) == 0) return pos;
    // Zero cannot stand for "not found", since the first table starts there.
    return SIZE_MAX;
}

// Compares the measurements first and the pixels last. A letter missing from both fonts counts as
// the same, a letter missing from one of them does not.
bool SameGlyph(const lv_font_t *a, const lv_font_t *b, uint32_t letter) {
    lv_font_glyph_dsc_t ga, gb;
    bool ha = lv_font_get_glyph_dsc(a, &ga, letter, 0), hb = lv_font_get_glyph_dsc(b, &gb, letter, 0);
    if (ha != hb) return false;
    if (!ha) return true;
    if (ga.adv_w != gb.adv_w || ga.box_w != gb.box_w || ga.box_h != gb.box_h || ga.ofs_x != gb.ofs_x ||
        ga.ofs_y != gb.ofs_y || ga.bpp != gb.bpp)
        return false;
    // The rows are taken as packed without padding and the total is rounded up to whole bytes: a 5
    // x 7 box at 4 bits is 140 bits, and (140 + 7) / 8 = 18 bytes.
    size_t bytes = ((size_t)ga.box_w * ga.box_h * ga.bpp + 7) / 8;
    std::vector<uint8_t> pa(bytes);
    const uint8_t *p = lv_font_get_glyph_bitmap(a, letter);
    if (bytes && !p) return false;
    // Copied out before b is asked, so the comparison holds even if both calls hand back the same
    // buffer.
    if (bytes) memcpy(pa.data(), p, bytes);
    const uint8_t *q = lv_font_get_glyph_bitmap(b, letter);
    return !bytes || (q && memcmp(pa.data(), q, bytes) == 0);
}

// First in this program: no theme is active yet.
TEST(LvglFonts, FirstDisplaysThemeUsesTheSixteenPixelFont) {
    lv_init();
    ASSERT_EQ(lv_theme_get_act(), nullptr);
    // The driver goes on using the buffer and its descriptor through pointers, so both are static.
    // The 2400 pixels are ten rows of 240.
    static lv_color_t buf[240 * 10];
    static lv_disp_buf_t disp_buf;
    static lv_disp_drv_t drv;
    lv_disp_buf_init(&disp_buf, buf, nullptr, 240 * 10);
    lv_disp_drv_init(&drv);
    drv.buffer = &disp_buf;
    // Nothing is shown, but the flush has to be reported as done, or LVGL would go on waiting for
    // the buffer.
    drv.flush_cb = [](lv_disp_drv_t *d, const lv_area_t *, lv_color_t *) { lv_disp_flush_ready(d); };
    lv_disp_t *d = lv_disp_drv_register(&drv);
    ASSERT_NE(d, nullptr);
    const lv_theme_t *th = lv_theme_get_act();
    ASSERT_NE(th, nullptr);
    EXPECT_EQ(th->font_small, &lv_font_opposans_m_16);
    EXPECT_EQ(th->font_normal, &lv_font_opposans_m_16);
    EXPECT_EQ(th->font_subtitle, &lv_font_opposans_m_16);
    EXPECT_EQ(th->font_title, &lv_font_opposans_m_16);
    lv_obj_t *l = lv_label_create(lv_scr_act(), nullptr);
    EXPECT_EQ(lv_obj_get_style_text_font(l, LV_LABEL_PART_MAIN), &lv_font_opposans_m_16);
    lv_disp_remove(d);
}

TEST(LvglFonts, FilesLoadedFromMemoryMatchTheBuiltInFonts) {
    lvtest::Display::Start();
    struct {
        const char *file;
        const lv_font_t *builtin;
        // Code points checked on top of 0x20 to 0x7E, which the loop below appends for both fonts.
        std::vector<uint32_t> letters;
    } fonts[] = {
        {"lv_font_montserrat_14.bin", &lv_font_montserrat_14, {}},
        {"lv_font_opposans_m_16.bin",
         &lv_font_opposans_m_16,
         {0x4E2D, 0x6587, 0x3002, 0xFF0C, 0x201C, 0xF00C}},
    };
    for (auto &f : fonts) {
        SCOPED_TRACE(f.file);
        std::vector<uint8_t> bytes = Read(std::string(LV_FONT_DIR) + "/" + f.file);
        ASSERT_GT(bytes.size(), 1000u);
        // Taken before loading, so that the check after lv_font_free shows whether the whole
        // allocation came back.
        size_t used = lv_mem_used();
        lv_font_t *font = lv_font_load_from_buffer(bytes.data(), bytes.size());
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->line_height, f.builtin->line_height);
        EXPECT_EQ(font->base_line, f.builtin->base_line);
        for (uint32_t c = 0x20; c < 0x7F; c++)
            f.letters.push_back(c);
        for (uint32_t c : f.letters)
            EXPECT_TRUE(SameGlyph(font, f.builtin, c)) << std::hex << c;
        // Glyphs asked for in turn and again: each answer is its own glyph.
        EXPECT_TRUE(SameGlyph(font, f.builtin, 'A'));
        EXPECT_TRUE(SameGlyph(font, f.builtin, 'A'));
        lv_font_free(font);
        EXPECT_EQ(lv_mem_used(), used);
    }
    // The built-in ones stay.
    lv_font_free(const_cast<lv_font_t *>(&lv_font_opposans_m_16));
    lv_font_glyph_dsc_t g;
    EXPECT_TRUE(lv_font_get_glyph_dsc(&lv_font_opposans_m_16, &g, 0x4E2D, 0));
}

TEST(LvglFonts, ThemesFontCoversCommonHanziAtSixteenPixels) {
    lvtest::Display::Start();
    size_t used = lv_mem_used();
    // GB2312's first-level hanzi, among them the first and the last, and
    // the common punctuation.
    for (uint32_t c :
         {0x554A /* first */, 0x5EA7 /* last */, 0x7684, 0x6211, 0x3001, 0x300A, 0xFF01, 0x2026}) {
        lv_font_glyph_dsc_t g;
        ASSERT_TRUE(lv_font_get_glyph_dsc(&lv_font_opposans_m_16, &g, c, 0)) << std::hex << c;
        EXPECT_LE(g.box_h, 18) << std::hex << c;
        EXPECT_NE(lv_font_get_glyph_bitmap(&lv_font_opposans_m_16, c), nullptr);
        // Lets through the four hanzi and also the full-width 0xFF01; the punctuation at 0x2026,
        // 0x3001 and 0x300A is not held to a width of 14.
        if (c >= 0x4E00) {
            EXPECT_GE(g.adv_w, 14) << std::hex << c;
        }
    }
    lv_font_glyph_dsc_t g;
    EXPECT_FALSE(lv_font_get_glyph_dsc(&lv_font_opposans_m_16, &g, 0x9F98, 0)); // not a common one
    EXPECT_EQ(lv_font_get_line_height(&lv_font_opposans_m_16) >= 16, true);
    EXPECT_EQ(lv_mem_used(), used) << "glyphs are read in place";
}

TEST(LvglFonts, DamagedFontsAreRefused) {
    lvtest::Display::Start();
    std::vector<uint8_t> good = Read(std::string(LV_FONT_DIR) + "/lv_font_montserrat_14.bin");
    size_t glyf = Table(good, "glyf"), loca = Table(good, "loca"), head = Table(good, "head");
    ASSERT_NE(glyf, SIZE_MAX);
    ASSERT_NE(loca, SIZE_MAX);
    // Takes the file by value and returns the changed copy, so good stays whole for the next case.
    // The low byte goes in first, the order U32 reads.
    auto set32 = [](std::vector<uint8_t> v, size_t at, uint32_t x) {
        for (int i = 0; i < 4; i++)
            v[at + i] = (uint8_t)(x >> (8 * i));
        return v;
    };
    std::vector<uint8_t> compressed = good;
    compressed[head + 41] = 1;
    // The first two cases make length and data disagree from opposite sides: one cuts the data 40
    // bytes into the glyph table and leaves its length, the other keeps the data and writes 40 as
    // the length. The last one drops the first 48 bytes of the file.
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"cut in the glyphs", std::vector<uint8_t>(good.begin(), good.begin() + (long)glyf + 40)},
        {"glyph table shorter than its glyphs", set32(good, glyf, 40)},
        {"more glyphs than locations", set32(good, loca + 8, 100000)},
        {"table past the end", set32(good, loca, 0x7FFFFFFF)},
        {"compressed", compressed},
        {"no head", std::vector<uint8_t>(good.begin() + 48, good.end())},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal must also give back whatever was allocated before the damage was noticed.
        size_t used = lv_mem_used();
        EXPECT_EQ(lv_font_load_from_buffer(c.bytes.data(), c.bytes.size()), nullptr);
        EXPECT_EQ(lv_mem_used(), used);
    }
}

} // namespace
