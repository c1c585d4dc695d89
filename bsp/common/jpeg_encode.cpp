// Streaming baseline JPEG encoder (sequential DCT, Huffman coded, 8-bit, one
// scan of three interleaved components at 1 x 1 sampling).
#include "jpeg_encode.h"

#include <math.h>
#include <string.h>

#include <array>

#include "core_debug.h"
#include "core_heap.h"

namespace {

// Zig-zag order: kZigzag[k] is the natural (row-major) index of the k-th coefficient.
constexpr uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The standard's example quantisation tables (natural order).
constexpr uint8_t kQuantLuma[64] = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99,
};
// Cb and Cr share this table: EncodeBlock uses table 1 for each component but the first.
constexpr uint8_t kQuantChroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// The standard's typical Huffman tables: code counts per length 1-16, then the symbols.
constexpr uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// A DC symbol is the category, that is the bit count, of the difference to the previous block's
// DC. 11 is enough because DC stays within about ±1024, so a difference is at most 11 bits long.
constexpr uint8_t kDcLumaVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChromaVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// An AC symbol holds the run of zeros before a coefficient in its high nibble and the
// coefficient's category in the low one: 0x21 is two zeros, then a 1-bit value. 0x00 and 0xF0 are
// the two special symbols EncodeBlock sends for end of block and sixteen zeros.
constexpr uint8_t kAcLumaVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
    0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
    0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
    0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
    0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
    0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};
constexpr uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChromaVals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
    0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
    0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
    0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
    0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
    0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr unsigned Count(const uint8_t (&bits)[16]) {
    unsigned n = 0;
    for (uint8_t b : bits)
        n += b;
    return n;
}
// Build and WriteHead trust the counts to match the symbol lists. A mismatch would read past a
// list or put a wrong DHT length in the file.
static_assert(Count(kDcLumaBits) == sizeof kDcLumaVals && Count(kDcChromaBits) == sizeof kDcChromaVals);
static_assert(Count(kAcLumaBits) == sizeof kAcLumaVals && Count(kAcChromaBits) == sizeof kAcChromaVals);

// Code and length of every symbol, derived from counts and symbols as the
// standard's canonical assignment does.
struct HuffCodes {
    std::array<uint16_t, 256> code{};
    // Length 0 marks a symbol without a code; Huff would then write no bits for it.
    std::array<uint8_t, 256> size{};
};

// Codes of one length are consecutive, and the next length goes on from the following code shifted
// left. For kDcLumaBits, symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets 1110.
constexpr HuffCodes Build(const uint8_t (&bits)[16], const uint8_t *vals) {
    HuffCodes h;
    unsigned code = 0, k = 0;
    for (unsigned len = 1; len <= 16; len++) {
        for (unsigned i = 0; i < bits[len - 1]; i++, k++) {
            h.code[vals[k]] = static_cast<uint16_t>(code++);
            h.size[vals[k]] = static_cast<uint8_t>(len);
        }
        code <<= 1;
    }
    return h;
}

constexpr HuffCodes kDcLuma = Build(kDcLumaBits, kDcLumaVals);
constexpr HuffCodes kDcChroma = Build(kDcChromaBits, kDcChromaVals);
constexpr HuffCodes kAcLuma = Build(kAcLumaBits, kAcLumaVals);
constexpr HuffCodes kAcChroma = Build(kAcChromaBits, kAcChromaVals);

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kAPP0 = 0xE0, kCOM = 0xFE, kDQT = 0xDB, kSOF0 = 0xC0, kDHT = 0xC4,
                  kSOS = 0xDA;
constexpr char kComment[] = "Created by JPEG Encoder";
constexpr unsigned kComponents = 3;
constexpr int kAcMax = 1023; // baseline AC coefficients fit 10 bits

// cos((2x + 1) u pi / 16) * C(u) / 2, the one-dimensional DCT-II of size 8.
struct DctMatrix {
    // The first index is the frequency, the second the sample position.
    float m[8][8];
    DctMatrix() {
        for (int u = 0; u < 8; u++)
            for (int x = 0; x < 8; x++)
                m[u][x] =
                    static_cast<float>((u == 0 ? M_SQRT1_2 : 1.0) * 0.5 * cos((2 * x + 1) * u * M_PI / 16.0));
    }
};

const DctMatrix &Dct() {
    // Built by the first block encoded, then shared by every encoder.
    static const DctMatrix d;
    return d;
}

} // namespace

struct jpeg_encoder {
    tje_write_func *func;
    void *context;
    uint32_t width, height;
    // Grows by BandRows after each band, so it ends exactly at height and never passes it.
    uint32_t rows_done;
    uint8_t comps;
    uint8_t quant[2][64]; // natural order: 0 luma, 1 chroma
    float scale[2][64];   // 1 / quant
    // Last quantised DC of each component, kept across blocks and bands for the whole scan.
    int dc_pred[kComponents];
    // Only the low bit_cnt bits are pending; bits above them were already sent and are ignored.
    uint32_t bit_buf;
    // Below 8 between calls of PutBits.
    uint32_t bit_cnt;
    uint32_t out_len;
    uint8_t out[JPEG_ENCODE_PIECE];
};

namespace {

// The sink gets the encoder's own buffer, which is refilled from the start afterwards, so it must
// use or copy the bytes before it returns.
void Flush(jpeg_encoder_t *e) {
    if (e->out_len) e->func(e->context, e->out, static_cast<int>(e->out_len));
    e->out_len = 0;
}

void PutByte(jpeg_encoder_t *e, uint8_t b) {
    // A full buffer is sent only when another byte arrives, so the last piece always needs an
    // explicit Flush.
    if (e->out_len == sizeof e->out) Flush(e);
    e->out[e->out_len++] = b;
}

void PutBe16(jpeg_encoder_t *e, unsigned v) {
    PutByte(e, static_cast<uint8_t>(v >> 8));
    PutByte(e, static_cast<uint8_t>(v));
}

// payload leaves out the two length bytes, which the JPEG length field does count: 14 is written
// as 16. With payload 0 no length follows, as SOI and EOI require.
void Marker(jpeg_encoder_t *e, uint8_t m, unsigned payload) {
    PutByte(e, 0xFF);
    PutByte(e, m);
    if (payload) PutBe16(e, payload + 2);
}

// Entropy-coded bits, most significant first; a 0xFF byte is followed by a stuffed 0.
void PutBits(jpeg_encoder_t *e, uint32_t bits, uint32_t count) {
    // The mask drops the sign bits of negative values from PutValue and the surplus ones from
    // PadBits. At most 7 bits wait and at most 16 arrive, so 23 fit easily in 32.
    e->bit_buf = (e->bit_buf << count) | (bits & ((1u << count) - 1));
    e->bit_cnt += count;
    while (e->bit_cnt >= 8) {
        auto b = static_cast<uint8_t>(e->bit_buf >> (e->bit_cnt - 8));
        PutByte(e, b);
        if (b == 0xFF) PutByte(e, 0);
        e->bit_cnt -= 8;
    }
}

// Fills the last byte with ones: with 3 bits pending, 5 more are added. Going through PutBits
// keeps the stuffing if that byte becomes 0xFF.
void PadBits(jpeg_encoder_t *e) {
    if (e->bit_cnt) PutBits(e, 0x7F, 8 - e->bit_cnt);
}

void Huff(jpeg_encoder_t *e, const HuffCodes &h, unsigned sym) {
    PutBits(e, h.code[sym], h.size[sym]);
}

// Magnitude category and the bits that follow it (one's complement for negatives).
unsigned Category(int v) {
    // Counts the bits of the absolute value: 0 gives 0, 1 gives 1, and both 5 and -5 give 3.
    unsigned a = static_cast<unsigned>(v < 0 ? -v : v), n = 0;
    while (a) {
        n++;
        a >>= 1;
    }
    return n;
}

void PutValue(jpeg_encoder_t *e, int v, unsigned cat) {
    // For -5 in category 3, v - 1 is -6, whose low three bits are 010, the complement of 101. The
    // leading 0 tells a decoder that the value is negative. Zero has category 0 and needs no bits.
    if (cat) PutBits(e, static_cast<uint32_t>(v < 0 ? v - 1 : v), cat);
}

// Segments go straight through PutByte, since only entropy-coded data is stuffed. Scan data must
// follow SOS directly, so nothing else may be written between this and the first block.
void WriteHead(jpeg_encoder_t *e) {
    Marker(e, kSOI, 0);
    // JFIF 1.02, 96 x 96 dots per inch, no thumbnail.
    Marker(e, kAPP0, 14);
    // The terminating zero is part of the identifier and counts in the 14 bytes.
    for (char c : {'J', 'F', 'I', 'F', '\0'})
        PutByte(e, static_cast<uint8_t>(c));
    PutByte(e, 1);
    PutByte(e, 2);
    PutByte(e, 1);
    PutBe16(e, 96);
    PutBe16(e, 96);
    PutByte(e, 0);
    PutByte(e, 0);
    Marker(e, kCOM, sizeof kComment - 1);
    for (const char *c = kComment; *c; c++)
        PutByte(e, static_cast<uint8_t>(*c));
    for (unsigned t = 0; t < 2; t++) {
        Marker(e, kDQT, 65);
        PutByte(e, static_cast<uint8_t>(t)); // 8-bit entries, table t
        // The file wants zig-zag order, while quant stays row-major to match the coefficients in
        // EncodeBlock.
        for (unsigned k = 0; k < 64; k++)
            PutByte(e, e->quant[t][kZigzag[k]]);
    }
    Marker(e, kSOF0, 6 + 3 * kComponents);
    PutByte(e, 8);
    // SOF0 takes the height before the width, 16 bits each, hence the 65,535 limit in
    // jpeg_encode_init.
    PutBe16(e, e->height);
    PutBe16(e, e->width);
    PutByte(e, kComponents);
    for (unsigned c = 0; c < kComponents; c++) {
        PutByte(e, static_cast<uint8_t>(c + 1));
        // Horizontal and vertical sampling factors, one per nibble.
        PutByte(e, 0x11);
        // Must agree with the table EncodeBlock picks for the same component.
        PutByte(e, c ? 1 : 0);
    }
    struct Table {
        // High nibble 0 for DC or 1 for AC, low nibble the table number.
        uint8_t cls_id;
        const uint8_t *bits;
        const uint8_t *vals;
        unsigned n;
    };
    const Table tables[] = {
        {0x00, kDcLumaBits, kDcLumaVals, sizeof kDcLumaVals},
        {0x10, kAcLumaBits, kAcLumaVals, sizeof kAcLumaVals},
        {0x01, kDcChromaBits, kDcChromaVals, sizeof kDcChromaVals},
        {0x11, kAcChromaBits, kAcChromaVals, sizeof kAcChromaVals},
    };
    for (const Table &t : tables) {
        Marker(e, kDHT, 1 + 16 + t.n);
        PutByte(e, t.cls_id);
        for (unsigned i = 0; i < 16; i++)
            PutByte(e, t.bits[i]);
        for (unsigned i = 0; i < t.n; i++)
            PutByte(e, t.vals[i]);
    }
    Marker(e, kSOS, 4 + 2 * kComponents);
    PutByte(e, kComponents);
    for (unsigned c = 0; c < kComponents; c++) {
        PutByte(e, static_cast<uint8_t>(c + 1));
        // DC table in the high nibble, AC table in the low one; the choice must match EncodeBlock.
        PutByte(e, c ? 0x11 : 0x00);
    }
    PutByte(e, 0);  // spectral selection start
    PutByte(e, 63); // and end
    PutByte(e, 0);  // no successive approximation
}

// One 8 x 8 block of level-shifted samples: DCT, quantisation, Huffman coding.
void EncodeBlock(jpeg_encoder_t *e, const float (&in)[64], unsigned comp) {
    const float(&m)[8][8] = Dct().m;
    float tmp[64], coef[64];
    // The transform is split into rows, then columns, which takes 1,024 multiplications instead of
    // 4,096 for the direct sum.
    for (int y = 0; y < 8; y++)
        for (int u = 0; u < 8; u++) {
            float s = 0;
            for (int x = 0; x < 8; x++)
                s += m[u][x] * in[y * 8 + x];
            tmp[y * 8 + u] = s;
        }
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
            float s = 0;
            for (int y = 0; y < 8; y++)
                s += m[v][y] * tmp[y * 8 + u];
            // Vertical frequency selects the row, so the layout is the natural order that kZigzag
            // and scale index.
            coef[v * 8 + u] = s;
        }
    unsigned t = comp ? 1 : 0;
    int q[64];
    for (unsigned k = 0; k < 64; k++) {
        unsigned n = kZigzag[k];
        // Multiplying by the reciprocal divides by the quantiser: -415 with 16 is -25.9 and rounds
        // to -26.
        int v = static_cast<int>(lrintf(coef[n] * e->scale[t][n]));
        // AC is clamped because the AC tables have no symbol above category 10. DC is left alone,
        // as its table reaches 11.
        q[k] = k && v > kAcMax ? kAcMax : (k && v < -kAcMax ? -kAcMax : v);
    }
    const HuffCodes &dc = t ? kDcChroma : kDcLuma;
    const HuffCodes &ac = t ? kAcChroma : kAcLuma;
    int diff = q[0] - e->dc_pred[comp];
    // Keeps the quantised value, since that is what a decoder adds the next difference to.
    e->dc_pred[comp] = q[0];
    unsigned cat = Category(diff);
    Huff(e, dc, cat);
    PutValue(e, diff, cat);
    unsigned run = 0;
    for (unsigned k = 1; k < 64; k++) {
        if (q[k] == 0) {
            run++;
            continue;
        }
        // After 35 zeros, two 0xF0 symbols leave a run of 3; a following category 2 value is then
        // symbol 0x32. Sent only once a nonzero value turns up, so trailing zeros cost a single
        // end of block.
        while (run >= 16) {
            Huff(e, ac, 0xF0); // sixteen zeros
            run -= 16;
        }
        cat = Category(q[k]);
        Huff(e, ac, (run << 4) | cat);
        PutValue(e, q[k], cat);
        run = 0;
    }
    // When coefficient 63 is nonzero the block is already complete, and an end of block here would
    // be read as part of the next one.
    if (run) Huff(e, ac, 0x00); // end of block
}

uint32_t BandRows(const jpeg_encoder_t *e) {
    // An image of 20 rows gives bands of 8, 8 and 4, then 0.
    uint32_t left = e->height - e->rows_done;
    return left < 8 ? left : 8;
}

} // namespace

extern "C" {

jpeg_encoder_t *jpeg_encode_init(tje_write_func *func, void *context, uint8_t quality, uint32_t width,
                                 uint32_t height, uint8_t src_num_components) {
    if (quality < 1 || quality > 3) {
        DBG_Printf("%s %d:Valid 'quality' %d values are 1 (lowest), 2, or 3 (highest)\r\n", __FUNCTION__,
                   __LINE__, quality);
        return nullptr;
    }
    if (!func || (src_num_components != 3 && src_num_components != 4) || width == 0 || height == 0 ||
        width > 0xFFFF || height > 0xFFFF)
        return nullptr;
    // rows_done, dc_pred, bit_cnt and out_len are not set below: they rely on zeroed memory.
    auto *e = static_cast<jpeg_encoder_t *>(__wrap_zalloc(sizeof(jpeg_encoder_t)));
    if (!e) return nullptr;
    e->func = func;
    e->context = context;
    e->width = width;
    e->height = height;
    e->comps = src_num_components;
    const uint8_t *base[2] = {kQuantLuma, kQuantChroma};
    for (unsigned t = 0; t < 2; t++)
        for (unsigned n = 0; n < 64; n++) {
            // Quality 2 turns 16 into 1 and 121 into 12 by integer division.
            unsigned v = quality == 1 ? base[t][n] : (quality == 2 ? base[t][n] / 10 : 1);
            e->quant[t][n] = static_cast<uint8_t>(v ? v : 1);
            e->scale[t][n] = 1.0f / e->quant[t][n];
        }
    WriteHead(e);
    // The head is 650 bytes, so it reaches the sink as one piece before any band is given.
    Flush(e);
    return e;
}

uint32_t jpeg_encode_band_size(const jpeg_encoder_t *ctx) {
    // At most 8 x 65,535 x 4 bytes, which fits 32 bits.
    return ctx ? BandRows(ctx) * ctx->width * ctx->comps : 0;
}

void jpeg_encode_run(jpeg_encoder_t *ctx, const uint8_t *src_data, uint8_t is_rgb) {
    if (!ctx || !src_data) return;
    uint32_t rows = BandRows(ctx);
    if (rows == 0) return;
    const uint32_t stride = ctx->width * ctx->comps;
    // A width of 10 gives two blocks; in the second, columns 10 to 15 repeat column 9.
    for (uint32_t bx = 0; bx < ctx->width; bx += 8) {
        float blk[kComponents][64];
        for (uint32_t y = 0; y < 8; y++) {
            // With 4 rows left, rows 4 to 7 of the block repeat row 3, so nothing past the band is
            // read.
            const uint8_t *row = src_data + (y < rows ? y : rows - 1) * stride;
            for (uint32_t x = 0; x < 8; x++) {
                uint32_t col = bx + x < ctx->width ? bx + x : ctx->width - 1;
                const uint8_t *p = row + col * ctx->comps;
                float a = p[0], b = p[1], c = p[2];
                float Y, Cb, Cr;
                if (is_rgb) {
                    // The weights sum to 1, and those of Cb and Cr to 0, so a grey pixel gets 128
                    // in both.
                    Y = 0.299f * a + 0.587f * b + 0.114f * c;
                    Cb = -0.168736f * a - 0.331264f * b + 0.5f * c + 128.0f;
                    Cr = 0.5f * a - 0.418688f * b - 0.081312f * c + 128.0f;
                } else {
                    Y = a;
                    Cb = b;
                    Cr = c;
                }
                // Centres samples on zero as the DCT expects: 0 to 255 becomes -128 to 127.
                blk[0][y * 8 + x] = Y - 128.0f;
                blk[1][y * 8 + x] = Cb - 128.0f;
                blk[2][y * 8 + x] = Cr - 128.0f;
            }
        }
        // One block of each component in turn is the interleaving announced in SOS; a decoder
        // relies on this order.
        for (unsigned c = 0; c < kComponents; c++)
            EncodeBlock(ctx, blk[c], c);
    }
    ctx->rows_done += rows;
}

void jpeg_encode_end(jpeg_encoder_t *ctx) {
    if (!ctx) return;
    // Zero after the level shift is sample value 128 in each component.
    static const float grey[64] = {};
    while (ctx->rows_done < ctx->height) {
        for (uint32_t bx = 0; bx < ctx->width; bx += 8)
            for (unsigned c = 0; c < kComponents; c++)
                EncodeBlock(ctx, grey, c);
        // BandRows must be read before rows_done changes; a short last band still took whole
        // blocks.
        ctx->rows_done += BandRows(ctx);
    }
    // Must come before EOI, because Marker bypasses the bit buffer and up to 7 pending bits would
    // be lost.
    PadBits(ctx);
    Marker(ctx, kEOI, 0);
    Flush(ctx);
}

} // extern "C"
