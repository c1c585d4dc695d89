// Encoder of the kit's font format; see font_encoder.h and u8g2_font.h.
#include "font_encoder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vx::fontenc {
namespace {

// Packs glyph bitmaps into one byte array: a fixed header, records for codes up to 255, then a
// jump table with blocks of records for higher codes. Encoding first measures all glyphs to fix
// the field widths, then tries run-length widths by packing every glyph, and finally packs again
// with the winning pair. Measuring and writing use the same packing routine, so the sizes tested
// are the sizes stored. Offsets in the header count from the end of the header, and a value that
// does not fit its field throws.
constexpr size_t kHeaderSize = 23;
constexpr size_t kUnicodeBlock = 100; // glyphs per jump-table entry

// Fills bytes from the lowest bit up, low bit of the value first. Putting 5 in 3 bits and then 1
// in 2 bits gives 0b01101. `pos` is the next free bit of the last byte, and 0 means a new byte is
// due, so unused high bits at the end stay 0.
struct BitWriter {
    std::vector<uint8_t> out;
    unsigned pos = 0;
    void Put(unsigned v, unsigned cnt) {
        for (unsigned i = 0; i < cnt; i++) {
            if (pos == 0) out.push_back(0);
            out.back() = static_cast<uint8_t>(out.back() | (((v >> i) & 1u) << pos));
            pos = (pos + 1) & 7;
        }
    }
};

// Smallest width, at least 1, whose range reaches `max`: 7 needs 3 bits, 8 needs 4.
unsigned UnsignedBits(int max) {
    unsigned b = 1;
    while ((1 << b) <= max)
        b++;
    return b;
}

// Smallest two's complement width holding both ends. For -3 to 10, 4 bits reach only 7, so the
// result is 5, with a range of -16 to 15.
unsigned SignedBits(int lo, int hi) {
    unsigned b = 1;
    while (lo < -(1 << (b - 1)) || hi > (1 << (b - 1)) - 1)
        b++;
    return b;
}

struct Widths {
    unsigned w, h, x, y, dx;
};

// Packs the size, position and advance, then the pixels as pairs of a run of zeros and a run of
// ones. Runs cross row ends, because the pixels are taken as one sequence. The code and record
// length are not included; Encode adds them.
std::vector<uint8_t> GlyphBits(const Glyph &g, const Widths &wd, unsigned bp0, unsigned bp1) {
    BitWriter bw;
    bw.Put(static_cast<unsigned>(g.w), wd.w);
    bw.Put(static_cast<unsigned>(g.h), wd.h);
    // Signed fields are stored with half their range added, so they are never negative: with 5
    // bits, -3 is stored as 13.
    bw.Put(static_cast<unsigned>(g.x + (1 << (wd.x - 1))), wd.x);
    bw.Put(static_cast<unsigned>(g.y + (1 << (wd.y - 1))), wd.y);
    bw.Put(static_cast<unsigned>(g.dx + (1 << (wd.dx - 1))), wd.dx);
    const size_t n = static_cast<size_t>(g.w) * static_cast<size_t>(g.h);
    // A blank glyph, such as a space, ends after its five fields.
    if (n == 0) return bw.out;
    const unsigned max0 = (1u << bp0) - 1, max1 = (1u << bp1) - 1;
    std::vector<std::pair<unsigned, unsigned>> pairs;
    for (size_t i = 0; i < n;) {
        unsigned a = 0, b = 0;
        while (i < n && g.px[i] == 0 && a < max0)
            a++, i++;
        // When the zero run is full and more zeros follow, the run of ones must stay 0. With both
        // widths at 2, five zeros and two ones become (3,0) and (2,2). A run of ones that is too
        // long continues in a pair with zero zeros.
        if (!(a == max0 && i < n && g.px[i] == 0))
            while (i < n && g.px[i] != 0 && b < max1)
                b++, i++;
        pairs.emplace_back(a, b);
    }
    for (size_t i = 0; i < pairs.size();) {
        bw.Put(pairs[i].first, bp0);
        bw.Put(pairs[i].second, bp1);
        size_t j = i + 1;
        // A 1 bit repeats the pair just written and a 0 bit ends the repeats, so three equal pairs
        // cost one pair plus the bits 1, 1, 0.
        while (j < pairs.size() && pairs[j] == pairs[i])
            bw.Put(1, 1), j++;
        bw.Put(0, 1);
        i = j;
    }
    return bw.out;
}

// High byte first. Throws instead of cutting an offset that needs more than 16 bits.
void PutWord(std::vector<uint8_t> &v, size_t at, size_t value) {
    if (value > 0xFFFF) throw std::runtime_error("font offset beyond 16 bits");
    v[at] = static_cast<uint8_t>(value >> 8);
    v[at + 1] = static_cast<uint8_t>(value);
}

} // namespace

// Finds the smallest box around the set pixels and copies it out. The advance stays as it was, so
// a blank glyph loses its box but still moves the pen.
void Trim(Glyph &g) {
    int top = g.h, bottom = -1, left = g.w, right = -1;
    for (int r = 0; r < g.h; r++)
        for (int c = 0; c < g.w; c++)
            if (g.px[static_cast<size_t>(r * g.w + c)]) {
                top = std::min(top, r), bottom = std::max(bottom, r);
                left = std::min(left, c), right = std::max(right, c);
            }
    if (bottom < 0) {
        g.w = g.h = g.x = g.y = 0;
        g.px.clear();
        return;
    }
    const int nw = right - left + 1, nh = bottom - top + 1;
    std::vector<uint8_t> px(static_cast<size_t>(nw * nh));
    for (int r = 0; r < nh; r++)
        for (int c = 0; c < nw; c++)
            px[static_cast<size_t>(r * nw + c)] = g.px[static_cast<size_t>((r + top) * g.w + c + left)];
    // The bottom edge rises by the empty rows cut below.
    g.y += g.h - 1 - bottom;
    // The copy and the y shift above need the old width and height, so those are replaced last.
    // With 10 rows and the last ink in row 7, y has grown by 2.
    g.x += left;
    g.w = nw, g.h = nh;
    g.px = std::move(px);
}

std::vector<uint8_t> Encode(std::vector<Glyph> glyphs) {
    // unique only merges neighbours, so sorting comes first. The order also puts codes up to 255
    // ahead of the rest, which the two writing loops below depend on.
    std::sort(glyphs.begin(), glyphs.end(), [](const Glyph &a, const Glyph &b) { return a.code < b.code; });
    glyphs.erase(std::unique(glyphs.begin(), glyphs.end(),
                             [](const Glyph &a, const Glyph &b) { return a.code == b.code; }),
                 glyphs.end());
    // Starting at 0 keeps 0 inside each signed range, and gives valid widths for an empty list.
    int max_w = 0, max_h = 0, min_x = 0, max_x = 0, min_y = 0, max_y = 0, min_dx = 0, max_dx = 0;
    int box_x = 127, box_y = 127;
    for (const Glyph &g : glyphs) {
        // A zero code marks the end of a glyph list in the array, so such a glyph would cut the
        // list short.
        if (g.code == 0) throw std::runtime_error("code 0 cannot be a glyph");
        max_w = std::max(max_w, g.w), max_h = std::max(max_h, g.h);
        min_x = std::min(min_x, g.x), max_x = std::max(max_x, g.x);
        min_y = std::min(min_y, g.y), max_y = std::max(max_y, g.y);
        min_dx = std::min(min_dx, g.dx), max_dx = std::max(max_dx, g.dx);
        if (g.w && g.h) box_x = std::min(box_x, g.x), box_y = std::min(box_y, g.y);
    }
    if (max_w > 127 || max_h > 127) throw std::runtime_error("glyph larger than 127 pixels");
    // No glyph had ink, so the box origin falls back to 0 instead of the starting value.
    if (box_x == 127) box_x = box_y = 0;
    const Widths wd{UnsignedBits(max_w), UnsignedBits(max_h), SignedBits(min_x, max_x),
                    SignedBits(min_y, max_y), SignedBits(min_dx, max_dx)};

    // The run widths that give the smallest font with every record in range.
    size_t best = SIZE_MAX;
    unsigned bp0 = 0, bp1 = 0;
    for (unsigned a = 1; a <= 8; a++)
        for (unsigned b = 1; b <= 8; b++) {
            size_t total = 0;
            for (const Glyph &g : glyphs) {
                // The extra bytes are the code and the length byte: 1 + 1 up to code 255, 2 + 1
                // above.
                size_t rec = GlyphBits(g, wd, a, b).size() + (g.code > 255 ? 3 : 2);
                // The length is stored in one byte and covers the whole record, so one glyph that
                // is too long rules out this pair of widths.
                if (rec > 255) {
                    total = SIZE_MAX;
                    break;
                }
                total += rec;
            }
            // The strict comparison keeps the first of equal totals, which has the narrower zero
            // run width.
            if (total < best) best = total, bp0 = a, bp1 = b;
        }
    if (best == SIZE_MAX) throw std::runtime_error("a glyph needs more than 255 bytes");

    std::vector<uint8_t> font(kHeaderSize, 0);
    // Looks up the top or bottom edge of a reference character; a font without it gets 0.
    auto metric = [&](uint16_t code, bool top) -> int {
        for (const Glyph &g : glyphs)
            if (g.code == code) return top ? g.h + g.y : g.y;
        return 0;
    };
    // One byte, so 255 also stands for any larger number of glyphs.
    font[0] = static_cast<uint8_t>(std::min<size_t>(glyphs.size(), 255));
    font[1] = 0;
    font[2] = static_cast<uint8_t>(bp0);
    font[3] = static_cast<uint8_t>(bp1);
    font[4] = static_cast<uint8_t>(wd.w);
    font[5] = static_cast<uint8_t>(wd.h);
    font[6] = static_cast<uint8_t>(wd.x);
    font[7] = static_cast<uint8_t>(wd.y);
    font[8] = static_cast<uint8_t>(wd.dx);
    font[9] = static_cast<uint8_t>(max_w);
    font[10] = static_cast<uint8_t>(max_h);
    font[11] = static_cast<uint8_t>(static_cast<int8_t>(box_x));
    font[12] = static_cast<uint8_t>(static_cast<int8_t>(box_y));
    font[13] = static_cast<uint8_t>(static_cast<int8_t>(metric('A', true)));
    font[14] = static_cast<uint8_t>(static_cast<int8_t>(metric('g', false)));
    font[15] = static_cast<uint8_t>(static_cast<int8_t>(metric('(', true)));
    font[16] = static_cast<uint8_t>(static_cast<int8_t>(metric('(', false)));

    // Glyphs below 256, with the starts of 'A' and 'a'.
    size_t pos_A = SIZE_MAX, pos_a = SIZE_MAX;
    size_t i = 0;
    for (; i < glyphs.size() && glyphs[i].code <= 255; i++) {
        const Glyph &g = glyphs[i];
        const size_t at = font.size() - kHeaderSize;
        // The first code at or past the letter counts, so a font without 'A' still gets a start
        // for the codes after it.
        if (g.code >= 'A' && pos_A == SIZE_MAX) pos_A = at;
        if (g.code >= 'a' && pos_a == SIZE_MAX) pos_a = at;
        std::vector<uint8_t> bits = GlyphBits(g, wd, bp0, bp1);
        font.push_back(static_cast<uint8_t>(g.code));
        font.push_back(static_cast<uint8_t>(bits.size() + 2));
        font.insert(font.end(), bits.begin(), bits.end());
    }
    const size_t end8 = font.size() - kHeaderSize;
    font.push_back(0);
    font.push_back(0);
    // SIZE_MAX means no such code was met; the offset then points at the zero pair that ends this
    // part.
    PutWord(font, 17, std::min(pos_A, end8));
    PutWord(font, 19, std::min(pos_a, end8));

    // The Unicode part: jump table, blocks, end marker.
    const size_t table = font.size();
    PutWord(font, 21, table - kHeaderSize);
    const size_t rest = glyphs.size() - i;
    const size_t blocks = (rest + kUnicodeBlock - 1) / kUnicodeBlock;
    // Four bytes per block plus a closing entry. With 150 glyphs left there are 2 blocks, so the
    // table takes 12 bytes and the first distance is 12.
    font.resize(table + 4 * (blocks + 1), 0);
    size_t prev = table;
    for (size_t blk = 0; blk < blocks; blk++) {
        const size_t start = font.size();
        // Distances chain: the first runs from the table to block 0, later ones from one block
        // start to the next. A reader adds them up until the entry's last code, written after the
        // block, reaches the code it wants.
        PutWord(font, table + 4 * blk, start - prev);
        uint16_t last = 0;
        for (size_t k = 0; k < kUnicodeBlock && i < glyphs.size(); k++, i++) {
            const Glyph &g = glyphs[i];
            std::vector<uint8_t> bits = GlyphBits(g, wd, bp0, bp1);
            font.push_back(static_cast<uint8_t>(g.code >> 8));
            font.push_back(static_cast<uint8_t>(g.code));
            font.push_back(static_cast<uint8_t>(bits.size() + 3));
            font.insert(font.end(), bits.begin(), bits.end());
            last = g.code;
        }
        PutWord(font, table + 4 * blk + 2, last);
        prev = start;
    }
    // The closing entry leads past the last block to the end marker, and its code 0xFFFF catches
    // any code above the last glyph.
    PutWord(font, table + 4 * blocks, font.size() - prev);
    PutWord(font, table + 4 * blocks + 2, 0xFFFF);
    font.push_back(0);
    font.push_back(0);
    return font;
}

std::string ToC(const std::vector<uint8_t> &font, const std::string &name) {
    std::string s = "/* Generated by tools/mkfont at build time. */\n#include <stdint.h>\nconst uint8_t " +
                    name + "[" + std::to_string(font.size()) + "] = {";
    // The longest item, "255,", takes 5 bytes with its NUL.
    char buf[8];
    for (size_t i = 0; i < font.size(); i++) {
        if (i % 24 == 0) s += "\n";
        std::snprintf(buf, sizeof buf, "%u,", font[i]);
        s += buf;
    }
    s += "\n};\n";
    return s;
}

} // namespace vx::fontenc
