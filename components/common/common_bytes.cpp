// Byte access in both orders, bit arrays, the command-line splitter and
// byte-stuffed framing.
#include "bsp_common.h"

namespace {

// Reads and writes integers byte by byte, so neither alignment nor the processor's byte order
// matters. The 32-bit put helpers are built from the 16-bit ones, and the Buf variants add a
// cursor that they advance without checking MaxLen. The rest works on caller memory as well: bit
// arrays, a splitter that fills fixed-width rows, and a pack and unpack pair that must be given
// the same four marker bytes.
const uint8_t *prvIn(const void *p) {
    return static_cast<const uint8_t *>(p);
}
uint8_t *prvOut(void *p) {
    return static_cast<uint8_t *>(p);
}

} // namespace

extern "C" {

uint16_t BytesGetBe16(const void *ptr) {
    return static_cast<uint16_t>(prvIn(ptr)[0] << 8 | prvIn(ptr)[1]);
}

void BytesPutBe16(void *ptr, uint16_t val) {
    prvOut(ptr)[0] = static_cast<uint8_t>(val >> 8);
    prvOut(ptr)[1] = static_cast<uint8_t>(val);
}

uint32_t BytesGetBe32(const void *ptr) {
    const uint8_t *p = prvIn(ptr);
    // The casts come before the shifts because a byte promotes to signed int, where a set top bit
    // shifted by 24 would not fit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void BytesPutBe32(void *ptr, uint32_t val) {
    BytesPutBe16(ptr, static_cast<uint16_t>(val >> 16));
    BytesPutBe16(prvOut(ptr) + 2, static_cast<uint16_t>(val));
}

uint16_t BytesGetLe16(const void *ptr) {
    return static_cast<uint16_t>(prvIn(ptr)[1] << 8 | prvIn(ptr)[0]);
}

void BytesPutLe16(void *ptr, uint16_t val) {
    prvOut(ptr)[0] = static_cast<uint8_t>(val);
    prvOut(ptr)[1] = static_cast<uint8_t>(val >> 8);
}

uint32_t BytesGetLe32(const void *ptr) {
    return static_cast<uint32_t>(BytesGetLe16(prvIn(ptr) + 2)) << 16 | BytesGetLe16(ptr);
}

void BytesPutLe32(void *ptr, uint32_t val) {
    BytesPutLe16(ptr, static_cast<uint16_t>(val));
    BytesPutLe16(prvOut(ptr) + 2, static_cast<uint16_t>(val >> 16));
}

void BytesPut8ToBuf(Buffer_Struct *Buf, uint8_t val) {
    Buf->Data[Buf->Pos++] = val;
}

void BytesPutBe16ToBuf(Buffer_Struct *Buf, uint16_t val) {
    BytesPutBe16(Buf->Data + Buf->Pos, val);
    Buf->Pos += 2;
}

void BytesPutBe32ToBuf(Buffer_Struct *Buf, uint32_t val) {
    BytesPutBe32(Buf->Data + Buf->Pos, val);
    Buf->Pos += 4;
}

void BytesPutLe32ToBuf(Buffer_Struct *Buf, uint32_t val) {
    BytesPutLe32(Buf->Data + Buf->Pos, val);
    Buf->Pos += 4;
}

uint16_t BytesGetBe16FromBuf(Buffer_Struct *Buf) {
    uint16_t v = BytesGetBe16(Buf->Data + Buf->Pos);
    Buf->Pos += 2;
    return v;
}

uint32_t BytesGetBe32FromBuf(Buffer_Struct *Buf) {
    uint32_t v = BytesGetBe32(Buf->Data + Buf->Pos);
    Buf->Pos += 4;
    return v;
}

uint16_t BSP_Swap16(uint16_t n) {
    // 0x1234 becomes 0x123412 in int arithmetic, and the cast keeps 0x3412.
    return static_cast<uint16_t>(n << 8 | n >> 8);
}

void BSP_SetBit(uint8_t *Data, uint32_t Sn, uint8_t Value) {
    // Sn 10 gives byte 1 and mask 0x04.
    uint8_t mask = static_cast<uint8_t>(1u << (Sn % 8));
    if (Value) {
        Data[Sn / 8] |= mask;
    } else {
        Data[Sn / 8] &= static_cast<uint8_t>(~mask);
    }
}

uint8_t BSP_TestBit(uint8_t *Data, uint32_t Sn) {
    return (Data[Sn / 8] >> (Sn % 8)) & 1;
}

// Copies characters into row index at column col, dropping quotes and stopping at a carriage
// return. No terminator is written, so the caller supplies zeroed rows. With Cut ',', the text
// a,,b gives param_num 3 and an untouched middle row; an empty string gives 1.
uint32_t CmdParseParam(const int8_t *pStr, CmdParam *CP, int8_t Cut) {
    uint32_t index = 0;
    uint32_t col = 0;
    CP->param_num = 0;
    if (!CP->param_max_num) return 1;
    for (const int8_t *p = pStr; *p && *p != '\r'; p++) {
        if (*p == Cut) {
            // Text beyond the last row is ignored and the call still returns 1.
            if (++index >= CP->param_max_num) break;
            col = 0;
            continue;
        }
        if (*p == '"') continue;
        // Each row keeps a terminating zero, so every parameter reads as a string.
        if (col + 1 >= CP->param_max_len) return 0;
        CP->param_str[index * CP->param_max_len + col++] = *p;
    }
    CP->param_num = index < CP->param_max_num ? index + 1 : CP->param_max_num;
    return 1;
}

// With Flag 0x7E, Code 0x7D, F1 2 and F2 1, the body 7E 41 becomes 7E 7D 02 41 7E and the result
// is 5.
uint32_t TransferPack(uint8_t Flag, uint8_t Code, uint8_t F1, uint8_t F2, const uint8_t *InBuf, uint32_t Len,
                      uint8_t *OutBuf) {
    uint32_t n = 0;
    OutBuf[n++] = Flag;
    for (uint32_t i = 0; i < Len; i++) {
        if (InBuf[i] == Flag) {
            OutBuf[n++] = Code;
            OutBuf[n++] = F1;
        } else if (InBuf[i] == Code) {
            OutBuf[n++] = Code;
            OutBuf[n++] = F2;
        } else {
            OutBuf[n++] = InBuf[i];
        }
    }
    OutBuf[n++] = Flag;
    return n;
}

// Output never gets ahead of input, so OutBuf may be InBuf itself. An empty body also returns 0,
// the same as a bad one.
uint32_t TransferUnpack(uint8_t Flag, uint8_t Code, uint8_t F1, uint8_t F2, const uint8_t *InBuf,
                        uint32_t Len, uint8_t *OutBuf) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < Len; i++) {
        uint8_t b = InBuf[i];
        if (b == Flag) return 0;
        if (b == Code) {
            if (++i == Len) return 0;
            if (InBuf[i] == F1) {
                b = Flag;
            } else if (InBuf[i] == F2) {
                b = Code;
            } else {
                return 0;
            }
        }
        OutBuf[n++] = b;
    }
    return n;
}

} // extern "C"
