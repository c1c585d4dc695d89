// The controller descriptions: memory-access-control bytes for the four
// directions and the initialisation command lists. A list is written as
// groups "command data data ...;" in hexadecimal and turned into entries at
// compile time. The descriptions live in RAM: scripts may change them.
#include <string.h>

#include <array>
#include <string_view>

#include "vexo_lcd.h"

namespace {

// The -1 for any other character is what lets Walk tell separators from digits.
constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Calls f(entry) for each byte of the text: the first of a group is the
// command, the others its data.
template <class F> constexpr void Walk(std::string_view s, F f) {
    bool first = true;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == ';') {
            first = true;
            i++;
        } else if (HexDigit(c) >= 0) {
            // Digits are read in pairs without a check on the second one, so a byte must be
            // written with two digits. "B4 03; C1 C0" yields command B4, data 03, command C1, data
            // C0; spaces and repeated semicolons yield nothing.
            uint16_t v = static_cast<uint16_t>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1]));
            f(first ? VEXO_LCD_CMD(v) : VEXO_LCD_DATA(v));
            first = false;
            i += 2;
        } else {
            i++;
        }
    }
}

// A dry run of Walk that gives Parse its array size. As both use the same walk, the array is
// filled exactly.
constexpr size_t Count(std::string_view s) {
    size_t n = 0;
    Walk(s, [&n](uint16_t) { n++; });
    return n;
}

// Carries a string literal as a template argument, which a plain pointer to a literal cannot do.
// The member has to stay public for the type to be allowed there. N counts the closing zero, so
// view() leaves it out.
template <size_t N> struct Text {
    char s[N];
    constexpr Text(const char (&a)[N]) {
        for (size_t i = 0; i < N; i++)
            s[i] = a[i];
    }
    constexpr std::string_view view() const { return {s, N - 1}; }
};

// Takes the text as a template parameter because the array size must be a constant expression. The
// arrays below are not const, so their data() fits the writable init_cmds pointer.
template <Text T> constexpr auto Parse() {
    std::array<uint16_t, Count(T.view())> a{};
    size_t n = 0;
    Walk(T.view(), [&](uint16_t e) { a[n++] = e; });
    return a;
}

// The E0 and E1 groups carry 16 data bytes each, the longest in these lists. vexo_lcd_execute_cmds
// keeps at most VEXO_LCD_CMD_DATA_MAX bytes per command and drops the rest, so that limit must not
// fall below 16.
auto st7735_cmds =
    Parse<"B1 05 3C 3C; B2 05 3C 3C; B3 05 3C 3C 05 3C 3C; B4 03; C0 28 08 04; C1 C0; C2 0D 00;"
          "C3 8D 2A; C4 8D EE; C5 1A;"
          "E0 04 22 07 0A 2E 30 25 2A 28 26 2E 3A 00 01 03 13;"
          "E1 04 16 06 0D 2D 26 23 27 27 25 2D 3B 00 01 04 13; 3A 05">();
auto st7735v_cmds =
    Parse<"B1 05 3A 3A; B2 05 3A 3A; B3 05 3A 3A 05 3A 3A; B4 03; C0 62 02 04; C1 C0; C2 0D 00;"
          "C3 8D 6A; C4 8D EE; C5 0E;"
          "E0 10 0E 02 03 0E 07 02 07 0A 12 27 37 00 0D 0E 10;"
          "E1 10 0E 03 03 0F 06 02 08 0A 13 26 36 00 0D 0E 10; 3A 05">();
auto st7735s_cmds =
    Parse<"B1 05 3C 3C; B2 05 3C 3C; B3 05 3C 3C 05 3C 3C; B4 03; C0 AB 0B 04; C1 C5; C2 0D 00;"
          "C3 8D 6A; C4 8D EE; C5 0F;"
          "E0 07 0E 08 07 10 07 02 07 09 0F 25 36 00 08 04 10;"
          "E1 0A 0D 08 07 0F 07 02 07 09 0F 25 35 00 09 04 10; FC 80; 3A 05">();
// A group of one byte, like the closing 21, is a command without data. Being last, it is sent by
// the call after the loop in vexo_lcd_execute_cmds.
auto st7789_cmds = Parse<"3A 05; B2 0C 0C 00 33 33; B7 35; BB 32; C2 01; C3 15; C4 20; C6 0F; D0 A4 A1;"
                         "E0 D0 08 0E 09 09 05 31 33 48 17 14 15 31 34;"
                         "E1 D0 08 0E 09 09 15 31 33 48 17 14 15 31 34; 21">();
auto st7796_cmds = Parse<"F0 C3; F0 96; 3A 55; B4 01; B7 C6; E8 40 8A 00 00 29 19 A5 33; C1 06; C2 A7; C5 18;"
                         "E0 F0 09 0B 06 04 15 2F 54 42 3C 17 14 18 1B;"
                         "E1 F0 09 0B 06 04 03 2D 43 42 3B 16 14 17 1B; F0 3C; F0 69">();
// The order of the groups matters and repeats are deliberate entries: EF and EB 14 each occur
// twice, and the list is sent exactly as written.
auto gc9a01_cmds = Parse<"EF; EB 14; FE; EF; EB 14; 84 40; 85 FF; 86 FF; 87 FF; 88 0A; 89 21; 8A 00; 8B 80;"
                         "8C 01; 8D 01; 8E FF; 8F FF; B6 00 20; 3A 05; 90 08 08 08 08; BD 06; BC 00;"
                         "FF 60 01 04; C3 13; C4 13; C9 22; BE 11; E1 10 0E; DF 21 0C 02;"
                         "F0 45 09 08 08 26 2A; F1 43 70 72 36 37 6F; F2 45 09 08 08 26 2A;"
                         "F3 43 70 72 36 37 6F; ED 1B 0B; AE 77; CD 63; 70 07 07 04 0E 0F 09 07 08 03; E8 34;"
                         "62 18 0D 71 ED 70 70 18 0F 71 EF 70 70; 63 18 11 71 F1 70 70 18 13 71 F3 70 70;"
                         "64 28 29 F1 01 F1 00 07; 66 3C 00 CD 67 45 45 10 00 00 00;"
                         "67 00 3C 00 00 00 01 54 10 32 98; 74 10 85 80 00 00 4E 00; 98 3E 07; 35; 21">();
auto gc9106l_cmds = Parse<"FE; EF; B3 03; 21; 3A 05; B4 21; F0 2D 54 24 61 AB 2E 2F 00 20 10 10 17 13 0F;"
                          "F1 02 22 25 35 A8 08 08 00 00 09 09 17 18 0F; FE; FF">();
// This list sets a window and starts a memory write with 2A, 2B and 2C. Later drawing is not bound
// by it, since vexo_lcd_set_address sends its own window.
auto gc9306x_cmds = Parse<"FE; EF; 3A 05; AD 33; AF 55; AE 2B; A4 44 44; A5 42 42; AA 88 88; AE 2B; E8 11 0B;"
                          "E3 01 10; FF 61; AC 00; AF 67; A6 2A 2A; A7 2B 2B; A8 18 18; A9 2A 2A;"
                          "2A 00 00 00 EF; 2B 00 00 01 3F; 2C; F0 02 00 00 1B 1F 0B; F1 01 03 00 28 2B 0E;"
                          "F2 0B 08 3B 04 03 4C; F3 0E 07 46 04 05 51; F4 08 15 15 1F 22 0F;"
                          "F5 0B 13 11 1F 21 0F">();
auto ili9341_cmds =
    Parse<"CF 00 D9 30; ED 64 03 12 81; E8 85 10 78; CB 39 2C 00 34 02; F7 20; EA 00 00; C0 21;"
          "C1 12; C5 32 3C; C7 C1; C5 1A; 36 00; 3A 55; B1 00 18; B6 0A A2; F2 00; 26 01;"
          "E0 0F 20 1E 09 12 0B 50 BA 44 09 14 05 23 21 00;"
          "E1 00 19 19 00 12 07 2D 28 3F 02 0A 08 25 2D 0F">();
auto ili9486_cmds =
    Parse<"E0 00 07 0F 0D 1B 0A 3C 78 4A 07 0E 09 1B 1E 0F;"
          "E1 00 22 24 06 12 07 36 47 47 06 0A 07 30 37 0F; C0 10 10; C1 41; C5 00 22 80; 3A 55;"
          "B0 00; B1 B0 11; B4 02; B6 02 02; B7 C6; E9 00; F7 A9 51 2C 82">();
auto nv3037_cmds = Parse<"FD 06 08; 83 13; 86 07; F1 01; 78 84; 7A 2C; B0 0D 04 11 11 11 13 17 0F; B1 18 33;"
                         "B2 00 07 08 2C 2D 30; B3 0D 04 11 11 11 14 18 10; B4 17 34; B5 00 07 08 2C 2D 30;"
                         "F6 01 10 01; 3A 55">();

// The entry counts of the controllers' lists.
static_assert(st7735_cmds.size() == 70 && st7735v_cmds.size() == 70 && st7735s_cmds.size() == 72);
// A byte lost or added while editing a list stops the build here, so a wanted change must update
// the count too. The st7789 total is 23 entries up to D0, twice 15 for E0 and E1, and the closing
// 21, which makes 54.
static_assert(st7789_cmds.size() == 54 && st7796_cmds.size() == 59 && gc9a01_cmds.size() == 180);
static_assert(gc9106l_cmds.size() == 41 && gc9306x_cmds.size() == 98 && ili9341_cmds.size() == 81);
static_assert(ili9486_cmds.size() == 62 && nv3037_cmds.size() == 57);

// The array comes in by reference because the description keeps a pointer into it, so it must live
// as long as the program. Fields not set here stay zero, which makes the driver use its standard
// sleep and wake commands, its own bring-up and its own command writer.
template <class A>
vexo_lcd_opts_t Opts(const char *name, uint8_t d0, uint8_t d90, uint8_t d180, uint8_t d270, A &a) {
    vexo_lcd_opts_t o{};
    o.name = name;
    o.direction0 = d0;
    o.direction90 = d90;
    o.direction180 = d180;
    o.direction270 = d270;
    o.init_cmds_len = static_cast<uint16_t>(a.size());
    o.init_cmds = a.data();
    return o;
}

// The four bytes are for 0, 90, 180 and 270 degrees. lcd.init writes overrides from the script's
// table straight into these objects, so they stay in force for a later init of the same
// controller.
vexo_lcd_opts_t st7735 = Opts("st7735", 0xC0, 0x70, 0x00, 0xA0, st7735_cmds);
vexo_lcd_opts_t st7735v = Opts("st7735v", 0xC8, 0x78, 0x08, 0xA8, st7735v_cmds);
vexo_lcd_opts_t st7735s = Opts("st7735s", 0x08, 0xC8, 0x78, 0xA8, st7735s_cmds);
vexo_lcd_opts_t st7789 = Opts("st7789", 0x00, 0xC0, 0x70, 0xA0, st7789_cmds);
vexo_lcd_opts_t st7796 = Opts("st7796", 0x48, 0x88, 0x28, 0xE8, st7796_cmds);
vexo_lcd_opts_t gc9a01 = Opts("gc9a01", 0x08, 0xC8, 0x68, 0xA8, gc9a01_cmds);
vexo_lcd_opts_t gc9106l = Opts("gc9106l", 0xC8, 0x08, 0x68, 0xA8, gc9106l_cmds);
vexo_lcd_opts_t gc9306x = Opts("gc9306x", 0x48, 0xE8, 0x28, 0xF8, gc9306x_cmds);
vexo_lcd_opts_t ili9341 = Opts("ili9341", 0x08, 0xC8, 0x78, 0xA8, ili9341_cmds);
vexo_lcd_opts_t ili9486 = Opts("ili9486", 0x48, 0x88, 0x28, 0xE8, ili9486_cmds);
vexo_lcd_opts_t nv3037 = Opts("nv3037", 0x00, 0xC0, 0x70, 0xA0, nv3037_cmds);

} // namespace

extern "C" {

// Starts empty: lcd.init lends it a heap list and the script's bytes, and the driver frees the
// list and clears the pointer after bring-up. Its address is also how both recognise a custom
// panel.
vexo_lcd_opts_t lcd_opts_custom = {"custom", 0,       0,       0,       0,       0,      0,
                                   0,        nullptr, nullptr, nullptr, nullptr, nullptr};

// gc9306x and gc9306 share one description, so a change made under one name shows under the other.
// The null name at the end stops vexo_lcd_find and must stay last.
const vexo_lcd_reg_t lcd_regs[] = {
    {"custom", &lcd_opts_custom}, {"st7735", &st7735},  {"st7735v", &st7735v}, {"st7735s", &st7735s},
    {"st7789", &st7789},          {"st7796", &st7796},  {"gc9a01", &gc9a01},   {"gc9106l", &gc9106l},
    {"gc9306x", &gc9306x},        {"gc9306", &gc9306x}, {"ili9341", &ili9341}, {"ili9486", &ili9486},
    {"nv3037", &nv3037},          {nullptr, nullptr},
};

// Exact, case-sensitive match; an unknown name gives null, which lcd.init reports as an
// unsupported controller.
const vexo_lcd_reg_t *vexo_lcd_find(const char *name) {
    for (const vexo_lcd_reg_t *r = lcd_regs; r->name; r++)
        if (strcmp(r->name, name) == 0) return r;
    return nullptr;
}

} // extern "C"
