// CRC helpers: the CRC-16 catalogue by name, CRC-8, CRC-7, MODBUS and CRC-32.
#include "vexo_crc.h"

#include <string.h>

#include <zlib.h>

#include "bsp_common.h"

namespace {

// Computes CRCs of 7, 8, 16 and 32 bits over a byte buffer, each in one call that keeps no state
// afterwards. calcCRC16 takes its parameters from a table keyed by method name, or from the caller
// under USER-DEFINED, and runs one high-bit-first loop for plain and reflected variants alike by
// mirroring the input bytes and the final register. calcCRC8 reads a table built at compile time,
// crc7 builds its table on the stack at each call, calcCRC32 hands over to zlib, and the others
// work bit by bit.
struct crc16method {
    const char *name;
    // Normal form without the x^16 term: 0x8005 is x^16 + x^15 + x^2 + 1, also for the reflected
    // methods.
    uint16_t polynomial;
    uint16_t initial;
    uint16_t final_xor;
    bool in_reflected;
    bool out_reflected;
};

// CRC-16/ARC, /MAXIM-DOW, /USB, /MODBUS, /KERMIT, /IBM-3740, /IBM-SDLC,
// /XMODEM and /DNP of the CRC catalogue.
constexpr crc16method kMethods[] = {
    {"IBM", 0x8005, 0x0000, 0x0000, true, true},   {"MAXIM", 0x8005, 0x0000, 0xFFFF, true, true},
    {"USB", 0x8005, 0xFFFF, 0xFFFF, true, true},   {"MODBUS", 0x8005, 0xFFFF, 0x0000, true, true},
    {"CCITT", 0x1021, 0x0000, 0x0000, true, true}, {"CCITT-FALSE", 0x1021, 0xFFFF, 0x0000, false, false},
    {"X25", 0x1021, 0xFFFF, 0xFFFF, true, true},   {"XMODEM", 0x1021, 0x0000, 0x0000, false, false},
    {"DNP", 0x3D65, 0x0000, 0xFFFF, true, true},   {"USER-DEFINED", 0, 0, 0, false, false},
};

constexpr uint8_t reflect8(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (v & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

// Mirrors the bit order: 0x8005 becomes 0xA001.
constexpr uint16_t reflect16(uint16_t v) {
    uint16_t r = 0;
    for (int i = 0; i < 16; i++)
        if (v & (1u << i)) r |= static_cast<uint16_t>(0x8000u >> i);
    return r;
}

struct Crc8Table {
    uint8_t v[256];
    // Entry j is the register after j has gone through eight shifts with polynomial 0x07, so v[1]
    // is 0x07 and v[0x80] is 0x89.
    constexpr Crc8Table() : v() {
        for (int j = 0; j < 256; j++) {
            uint8_t crc = static_cast<uint8_t>(j);
            for (int k = 0; k < 8; k++)
                crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
            v[j] = crc;
        }
    }
};
constexpr Crc8Table kCrc8;

} // namespace

extern "C" {

uint8_t calcCRC8(const uint8_t *data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; i++)
        crc = kCrc8.v[crc ^ data[i]];
    return crc;
}

uint8_t calcCRC8_poly(const uint8_t *data, size_t length, uint8_t polynomial, uint8_t initial,
                      int reflected) {
    uint8_t crc = initial;
    // The caller passes the polynomial in normal form either way; the right-shifting branch needs
    // it mirrored. The initial value is not mirrored, so a reflected CRC takes it in register
    // order.
    const uint8_t rpoly = reflect8(polynomial);
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) {
            if (reflected)
                crc = static_cast<uint8_t>(crc & 1 ? (crc >> 1) ^ rpoly : crc >> 1);
            else
                crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ polynomial : crc << 1);
        }
    }
    return crc;
}

uint16_t calcCRC16(const uint8_t *data, const char *method, size_t length, uint16_t polynomial,
                   uint16_t initial, uint16_t final_xor, int in_reflected, int out_reflected) {
    const crc16method *m = nullptr;
    for (const crc16method &c : kMethods)
        if (method && strcmp(c.name, method) == 0) m = &c;
    // An unknown or null method gives 0, which a real CRC can also be.
    if (m == nullptr) return 0;
    // A catalogue entry overrides all five parameters of the caller.
    if (strcmp(m->name, "USER-DEFINED") != 0) {
        polynomial = m->polynomial;
        initial = m->initial;
        final_xor = m->final_xor;
        in_reflected = m->in_reflected;
        out_reflected = m->out_reflected;
    }
    uint16_t crc = initial;
    for (size_t i = 0; i < length; i++) {
        uint8_t b = in_reflected ? reflect8(data[i]) : data[i];
        crc ^= static_cast<uint16_t>(b << 8);
        for (int k = 0; k < 8; k++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ polynomial : crc << 1);
    }
    // The final XOR comes after the mirroring, so final_xor is given in the bit order of the
    // result.
    if (out_reflected) crc = reflect16(crc);
    return static_cast<uint16_t>(crc ^ final_xor);
}

// The reflected register: polynomial 0x8005 bit-reversed.
uint16_t calcCRC16_modbus(const uint8_t *data, size_t length, uint16_t initial) {
    uint16_t crc = initial;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++)
            crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// zlib's CRC-32 is the same register (reflected 0x04C11DB7, initial and
// final inversion) and the fastest one at hand.
uint32_t calcCRC32(const uint8_t *data, size_t length) {
    // crc32_z takes its length as size_t, where crc32 takes a uInt; 0 is the start value of a
    // fresh CRC.
    return static_cast<uint32_t>(crc32_z(0, data, length));
}

// The register holds the CRC in its low 7 bits and the result carries it in bits 7 to 1 with bit 0
// clear. With polynomial 0x89 and initial 0, the byte 0x01 reads table entry 0x09 and returns
// 0x12.
uint8_t crc7(const uint8_t *data, size_t length, uint8_t polynomial, uint8_t initial) {
    uint8_t table[256];
    for (int j = 0; j < 256; j++) {
        // A polynomial with bit 7 set clears that bit when XORed in, which keeps the entries below
        // 128.
        uint8_t v = static_cast<uint8_t>(j & 0x80 ? j ^ polynomial : j);
        for (int k = 0; k < 7; k++) {
            v = static_cast<uint8_t>(v << 1);
            if (v & 0x80) v ^= polynomial;
        }
        table[j] = v;
    }
    // Entries of 128 and more (other polynomials) would index past the table:
    // the index keeps its low 8 bits.
    uint8_t crc = initial;
    for (size_t i = 0; i < length; i++)
        crc = table[((crc << 1) ^ data[i]) & 0xFF];
    return static_cast<uint8_t>((crc << 1) & 0xFE);
}

} // extern "C"
