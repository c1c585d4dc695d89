// Hex text, CRCs, the ESP checksum, byte-stuffed framing and argument parsing.
#include <cstdlib>

#include "flashpad.h"

// Converts bytes to and from hex text, computes CRCs and an XOR checksum, byte-stuffs frames and
// parses numeric arguments. Nothing is kept between calls: callers own the CRC-32 table and
// running register, and must build the table before the first update. They also supply output
// buffers large enough for the worst case.
static const char kHexDigits[] = "0123456789ABCDEF";

uint32_t Hex_Encode(const uint8_t *data, uint32_t len, char *out) {
    for (uint32_t i = 0; i < len; i++) {
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
    }
    return 2 * len;
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs 128 hex digits. A terminator fails the digit test before anything past it is read, so
// short text returns 0, possibly with out part-filled.
uint32_t KeyText_Decode(const char *text, uint8_t out[64]) {
    for (uint32_t i = 0; i < 64; i++) {
        int hi = HexValue(text[2 * i]);
        if (hi < 0) return 0;
        int lo = HexValue(text[2 * i + 1]);
        if (lo < 0) return 0;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return 64;
}

uint32_t Bit_Reflect(uint32_t count, uint32_t value) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < count && i < 32; i++) {
        if (value & (1u << i)) r |= 1u << (count - 1 - i);
    }
    return r;
}

void CRC32_CreateTable(uint32_t table[256]) {
    // A nonzero table[1] marks a table already built, so the caller must zero the table before the
    // first call.
    if (table[1] != 0) return;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t reg = Bit_Reflect(8, i) << 24;
        for (int b = 0; b < 8; b++)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
        table[i] = Bit_Reflect(32, reg);
    }
}

// No inversion happens here: the caller seeds reg and applies any final XOR, so data can be fed in
// pieces.
uint32_t CRC32_Update(const uint32_t table[256], uint32_t reg, const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; i++)
        reg = table[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

uint16_t CRC16_Cal(const uint8_t *data, size_t len, uint16_t initial) {
    uint16_t crc = initial;
    for (size_t i = 0; i < len; i++) {
        crc ^= uint16_t(data[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint8_t ESP_Checksum(const uint8_t *data, size_t len) {
    uint8_t sum = 0xEF;
    for (size_t i = 0; i < len; i++)
        sum ^= data[i];
    return sum;
}

// Escaping doubles a byte, so out needs up to 2 * len + 2 bytes. A body of one flag byte becomes
// flag, code, f1, flag.
uint32_t Frame_Pack(uint8_t flag, uint8_t code, uint8_t f1, uint8_t f2, const uint8_t *in, uint32_t len,
                    uint8_t *out) {
    uint32_t n = 0;
    out[n++] = flag;
    for (uint32_t i = 0; i < len; i++) {
        if (in[i] == flag) {
            out[n++] = code;
            out[n++] = f1;
        } else if (in[i] == code) {
            out[n++] = code;
            out[n++] = f2;
        } else {
            out[n++] = in[i];
        }
    }
    out[n++] = flag;
    return n;
}

// Takes the body without its outer flags. Returns 0 for a bare flag, a cut-off or unknown escape,
// and also for empty input.
uint32_t Frame_Unpack(uint8_t flag, uint8_t code, uint8_t f1, uint8_t f2, const uint8_t *in, uint32_t len,
                      uint8_t *out) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (in[i] == flag) return 0;
        if (in[i] != code) {
            out[n++] = in[i];
            continue;
        }
        if (i + 1 >= len) return 0;
        uint8_t next = in[++i];
        if (next == f1) {
            out[n++] = flag;
        } else if (next == f2) {
            out[n++] = code;
        } else {
            return 0;
        }
    }
    return n;
}

uint32_t Arg_Dec(const char *text) {
    return text ? uint32_t(strtoul(text, nullptr, 10)) : 0;
}
uint32_t Arg_Hex(const char *text) {
    return text ? uint32_t(strtoul(text, nullptr, 16)) : 0;
}
