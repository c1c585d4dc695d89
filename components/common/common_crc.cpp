// Bitwise CRC-16 and table-driven reflected CRC-32.
#include "bsp_common.h"

namespace {

// Computes CRCs with the register passed in and returned as it stands, so a long message can go in
// pieces, each call taking the last result. Bit reversal serves both reflected forms: on the
// polynomial for CRC-16, on the table for CRC-32. The table must exist before CRC32_Cal reads it.
uint32_t prvReflect(uint32_t v, unsigned bits) {
    uint32_t r = 0;
    for (unsigned i = 0; i < bits; i++) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

} // namespace

extern "C" {

uint16_t CRC16Cal(const uint8_t *Data, uint16_t Len, uint16_t CRC16Last, uint16_t CRCRoot,
                  uint8_t IsReverse) {
    uint32_t crc = CRC16Last;
    if (IsReverse) {
        // 0x8005 becomes 0xA001 here.
        uint32_t poly = prvReflect(CRCRoot, 16);
        for (uint16_t i = 0; i < Len; i++) {
            crc ^= Data[i];
            for (int bit = 0; bit < 8; bit++)
                crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
        }
        return static_cast<uint16_t>(crc);
    }
    for (uint16_t i = 0; i < Len; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            bool out = crc & 0x8000;
            crc = (crc << 1) & 0xFFFF;
            if (out) crc ^= CRCRoot;
            // Data bit and outgoing bit select the same XOR, so they cancel when both are set.
            if (Data[i] & (1u << bit)) crc ^= CRCRoot;
        }
    }
    return static_cast<uint16_t>(crc);
}

void CRC32_CreateTable(uint32_t *Tab, uint32_t Gen) {
    // A nonzero Tab[1] marks a finished table, so a new one must arrive zeroed, and a different
    // Gen does not rebuild it.
    if (Tab[1]) return;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t reg = prvReflect(i, 8) << 24;
        for (int step = 0; step < 8; step++)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ Gen : reg << 1;
        Tab[i] = prvReflect(reg, 32);
    }
}

uint32_t CRC32_Cal(const uint32_t *Table, const uint8_t *Buf, uint32_t Size, uint32_t CRC32Last) {
    uint32_t reg = CRC32Last;
    for (uint32_t i = 0; i < Size; i++)
        reg = Table[(reg ^ Buf[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

} // extern "C"
