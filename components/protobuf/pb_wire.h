// Protobuf wire format: bounded reads from a byte slice. A failed read leaves
// the slice where the bad item began, so callers can report that offset.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace pb {

enum WireType : uint32_t {
    WT_VARINT = 0,
    WT_I64 = 1,
    WT_LEN = 2,
    WT_SGROUP = 3,
    WT_EGROUP = 4,
    WT_I32 = 5,
};

// Field numbers run from 1 to 2^29 - 1.
constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;
// Nested messages and groups deeper than this are refused, in data and in
// descriptors alike.
constexpr int kMaxDepth = 100;

struct Slice {
    const uint8_t *p;
    const uint8_t *end;

    size_t left() const { return (size_t)(end - p); }
    bool empty() const { return p >= end; }

    // At most ten bytes; bits past the 64th are dropped as other parsers do.
    bool varint(uint64_t &v) {
        uint64_t r = 0;
        const uint8_t *q = p;
        for (int shift = 0; shift < 70; shift += 7) {
            if (q >= end) return false;
            uint8_t b = *q++;
            if (shift < 64) r |= (uint64_t)(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                p = q;
                v = r;
                return true;
            }
        }
        return false;
    }
    bool fixed32(uint32_t &v) {
        if (left() < 4) return false;
        v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        p += 4;
        return true;
    }
    bool fixed64(uint64_t &v) {
        uint32_t lo = 0, hi = 0;
        const uint8_t *q = p;
        if (left() < 8 || !fixed32(lo) || !fixed32(hi)) {
            p = q;
            return false;
        }
        v = (uint64_t)hi << 32 | lo;
        return true;
    }
    // A length-delimited payload: the length varint and that many bytes.
    bool bytes(Slice &out) {
        const uint8_t *q = p;
        uint64_t n;
        if (!varint(n)) return false;
        if (n > left()) {
            p = q;
            return false;
        }
        out = Slice{p, p + n};
        p += n;
        return true;
    }
    // A tag with a field number in range and a wire type that exists.
    bool tag(uint32_t &number, uint32_t &wt) {
        const uint8_t *q = p;
        uint64_t t;
        if (!varint(t)) return false;
        number = (uint32_t)(t >> 3);
        wt = (uint32_t)(t & 7);
        if (t >> 32 || number == 0 || wt > WT_I32) {
            p = q;
            return false;
        }
        return true;
    }
};

// Skips the value of a field whose tag was just read; groups are skipped to
// their matching end tag, at most `depth` levels deep.
inline bool skip_value(Slice &s, uint32_t number, uint32_t wt, int depth) {
    uint64_t v = 0;
    Slice sub;
    switch (wt) {
    case WT_VARINT:
        return s.varint(v);
    case WT_I64:
        return s.fixed64(v);
    case WT_LEN:
        return s.bytes(sub);
    case WT_I32: {
        uint32_t w = 0;
        return s.fixed32(w);
    }
    case WT_SGROUP: {
        if (depth <= 0) return false;
        for (;;) {
            uint32_t n = 0, t = 0;
            if (!s.tag(n, t)) return false;
            if (t == WT_EGROUP) return n == number;
            if (!skip_value(s, n, t, depth - 1)) return false;
        }
    }
    default:
        return false;
    }
}

} // namespace pb
