// CRCs against the catalogue check values, framing, hex text, buffers, arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flashpad.h"

namespace {
// Nine characters with no terminator, so the length 9 is passed explicitly.
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Crc, CatalogueCheckValues) {
    EXPECT_EQ(CRC16_Cal(kCheck, 9, kCRC16_BootROM), 0x29B1);    // CRC-16/IBM-3740
    EXPECT_EQ(CRC16_Cal(kCheck, 9, kCRC16_BootLoader), 0xE5CC); // CRC-16/SPI-FUJITSU
    // The table must start zeroed, because CRC32_CreateTable leaves one alone that looks built.
    uint32_t table[256] = {};
    CRC32_CreateTable(table);
    // CRC32_Update returns the raw register. The caller supplies the starting value and does the
    // final inversion, which is why both ~reg and reg have a catalogue value.
    uint32_t reg = CRC32_Update(table, 0xFFFFFFFFu, kCheck, 9);
    EXPECT_EQ(~reg, 0xCBF43926u); // CRC-32/ISO-HDLC
    EXPECT_EQ(reg, 0x340BC6D9u);  // CRC-32/JAMCRC
    // Split updates chain like one.
    EXPECT_EQ(CRC32_Update(table, CRC32_Update(table, 0xFFFFFFFFu, kCheck, 4), kCheck + 4, 5), reg);
}

// A nonzero entry 1 counts as the mark of a finished table. A real build would set entry 2 to a
// nonzero value, so finding 0 there shows that nothing was written.
TEST(Crc, TableIsBuiltOnlyOnce) {
    uint32_t table[256] = {};
    table[1] = 1; // looks built already
    CRC32_CreateTable(table);
    EXPECT_EQ(table[2], 0u);
    EXPECT_EQ(table[1], 1u);
}

TEST(Crc, BitReflection) {
    EXPECT_EQ(Bit_Reflect(8, 0x01), 0x80u);
    // The low four bits of 0xF1 are 0001, which reversed are 1000, or 8. The high nibble is
    // dropped.
    EXPECT_EQ(Bit_Reflect(4, 0xF1), 0x8u); // only the low bits count
    EXPECT_EQ(Bit_Reflect(32, 0x04C11DB7), 0xEDB88320u);
}

TEST(EspChecksum, SeedAndXor) {
    EXPECT_EQ(ESP_Checksum(nullptr, 0), 0xEF);
    const uint8_t d[] = {0x01, 0x02, 0xEF};
    // The seed 0xEF and the data byte 0xEF cancel, leaving 0x01 ^ 0x02 = 0x03.
    EXPECT_EQ(ESP_Checksum(d, 3), 0xEF ^ 0x01 ^ 0x02 ^ 0xEF);
}

// One framing example: in is the plain body, packed is the whole frame with both flags.
struct PackCase {
    const char *name;
    FrameCodes codes;
    std::vector<uint8_t> in, packed;
};

TEST(Frame, PackExamplesAndRoundTrip) {
    const PackCase cases[] = {
        {"bl flag", kFrameBootLoader, {0x7E}, {0x7E, 0x7D, 0x02, 0x7E}},
        {"bl code", kFrameBootLoader, {0x7D, 0x01}, {0x7E, 0x7D, 0x01, 0x01, 0x7E}},
        {"slip flag", kFrameSLIP, {0xC0}, {0xC0, 0xDB, 0xDC, 0xC0}},
        {"slip code", kFrameSLIP, {0x11, 0xDB}, {0xC0, 0x11, 0xDB, 0xDD, 0xC0}},
        {"empty", kFrameSLIP, {}, {0xC0, 0xC0}},
    };
    for (const auto &c : cases) {
        // In the worst case each byte is escaped into two, and the two flags come on top.
        std::vector<uint8_t> out(2 * c.in.size() + 2);
        uint32_t n = Frame_Pack(c.codes, c.in.data(), uint32_t(c.in.size()), out.data());
        out.resize(n);
        EXPECT_EQ(out, c.packed) << c.name;
        // The spare byte keeps the buffer nonempty when the body is empty.
        std::vector<uint8_t> back(c.in.size() + 1);
        // Frame_Unpack wants the body without its flags, hence the start at 1 and the length n -
        // 2. For the first case n is 4 and the body 7D 02 turns back into 7E.
        uint32_t m = Frame_Unpack(c.codes, out.data() + 1, n - 2, back.data());
        back.resize(m);
        EXPECT_EQ(back, c.in) << c.name;
    }
    // Every byte value survives both framings.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++)
        all[i] = uint8_t(i);
    for (const FrameCodes &fc : {kFrameBootLoader, kFrameSLIP}) {
        std::vector<uint8_t> out(2 * 256 + 2), back(256);
        uint32_t n = Frame_Pack(fc, all.data(), 256, out.data());
        // The flag value and the code value each grow by one byte and the frame adds two flags:
        // 256 + 2 + 2 = 260.
        EXPECT_EQ(n, 256u + 2 + 2); // two escaped bytes
        ASSERT_EQ(Frame_Unpack(fc, out.data() + 1, n - 2, back.data()), 256u);
        EXPECT_EQ(back, all);
    }
}

// A malformed body and an empty one both give 0, so a caller can't tell them apart by the return
// value.
TEST(Frame, BadBodiesDecodeToZero) {
    const std::vector<uint8_t> bad[] = {
        {0x01, 0x7D},       // code as the last byte
        {0x7D, 0x03, 0x01}, // code followed by something else
        {0x01, 0x7E, 0x02}, // bare flag
        {},                 // empty
    };
    uint8_t out[8];
    for (const auto &b : bad)
        EXPECT_EQ(Frame_Unpack(kFrameBootLoader, b.data(), uint32_t(b.size()), out), 0u);
}

TEST(HexText, EncodeAndKeyDecode) {
    const uint8_t d[] = {0x00, 0xAB, 0x7F};
    char out[7] = {};
    EXPECT_EQ(Hex_Encode(d, 3, out), 6u);
    EXPECT_STREQ(out, "00AB7F");

    std::string key;
    // Alternating "09" and "aF" gives 128 characters, or 64 bytes, and mixes upper and lower case
    // digits.
    for (int i = 0; i < 64; i++)
        key += (i % 2) ? "aF" : "09";
    uint8_t bytes[64];
    ASSERT_EQ(KeyText_Decode(key.c_str(), bytes), 64u);
    EXPECT_EQ(bytes[0], 0x09);
    EXPECT_EQ(bytes[1], 0xAF);

    // A 'g' at position 10 stops the decode; bytes 0-4 were decoded before it.
    std::string bad(128, '1');
    bad[10] = 'g';
    uint8_t partial[64];
    memset(partial, 0xEE, sizeof(partial));
    EXPECT_EQ(KeyText_Decode(bad.c_str(), partial), 0u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(partial[i], 0x11) << i;
    // The 0xEE fill is still there, so the decoder wrote nothing for the pair with the bad digit.
    EXPECT_EQ(partial[5], 0xEE);
    // A short text stops at its terminator.
    EXPECT_EQ(KeyText_Decode(std::string(127, 'A').c_str(), partial), 0u);
}

TEST(ByteBuffer, InitAppendGrow) {
    EXPECT_EQ(Buffer_Append(nullptr, "x", 1), FP_ERR_PARAM);

    ByteBuffer b{};
    // A zero length succeeds before the missing block matters.
    EXPECT_EQ(Buffer_Append(&b, "abc", 0), FP_OK); // nothing to do, nothing allocated
    EXPECT_EQ(b.data, nullptr);
    ASSERT_EQ(Buffer_Append(&b, "abc", 3), FP_OK); // a missing block is made at exactly len
    EXPECT_EQ(b.capacity, 3u);
    ASSERT_EQ(Buffer_Append(&b, "de", 2), FP_OK); // grown to exactly length + len
    EXPECT_EQ(b.capacity, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.length), "abcde");

    // Asking for 2 while 5 bytes are held succeeds without shrinking, so contents aren't cut off.
    EXPECT_EQ(Buffer_Grow(&b, 2), FP_OK); // never below the length
    EXPECT_EQ(b.capacity, 5u);
    EXPECT_EQ(Buffer_Grow(&b, 64), FP_OK);
    EXPECT_EQ(b.capacity, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.length), "abcde");

    // Consuming drops bytes from the front and moves the rest to the start of data: "abcde" less 2
    // is "cde".
    Buffer_Consume(&b, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.length), "cde");
    // Unlike Buffer_Grow, this discards the contents and may make the capacity smaller, here from
    // 64 to 16.
    Buffer_ReInit(&b, 16);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 16u);
    Buffer_Free(&b);
    EXPECT_EQ(b.data, nullptr);
}

TEST(ByteBuffer, AllocationFailureIsReported) {
    ByteBuffer b{};
    Buffer_Init(&b, 8);
    // With 8 bytes held, the append below needs 8 + 4294967291 = 4294967299 bytes. That is more
    // than 32 bits can hold: as a uint32_t it would wrap to 3.
    Buffer_Append(&b, "12345678", 8);
    // A growth the allocator cannot meet leaves the buffer as it was.
    EXPECT_EQ(Buffer_Append(&b, b.data, UINT32_MAX - 4), FP_ERR_NO_MEMORY);
    EXPECT_EQ(b.length, 8u);
    Buffer_Free(&b);
}

TEST(Args, UnsignedConversion) {
    // Each text is read in both bases. Text that is no number in a base gives 0, as "0x1000" does
    // in decimal, so 0 can mean either zero or bad input.
    struct {
        const char *text;
        uint32_t dec, hex;
    } cases[] = {
        {"115200", 115200, 0x115200}, {"0x1000", 0, 0x1000}, {"1000", 1000, 0x1000},
        {"FFFFFFFF", 0, 0xFFFFFFFF},  {"abc", 0, 0xABC},     {"zz", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Arg_Dec(c.text), c.dec) << c.text;
        EXPECT_EQ(Arg_Hex(c.text), c.hex) << c.text;
    }
}
} // namespace
