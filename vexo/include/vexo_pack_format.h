// The format strings shared by pack.pack/pack.unpack and zbuff:pack/unpack:
// letters with optional decimal counts, blanks and commas between them.
#pragma once

#include <stdint.h>

namespace vexo_pack {

struct Format {
    const char *p;
    const char *end;
    bool big = false;

    // The next letter and its count (1 when none is written); false at the end.
    // Counts stop at 0xFFFFFFFF: no string or stack can meet a larger one.
    bool next(char *letter, uint32_t *count, bool *counted) {
        while (p < end && (*p == ' ' || *p == ','))
            p++;
        if (p >= end) return false;
        *letter = *p++;
        uint64_t n = 0;
        *counted = false;
        while (p < end && *p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<uint64_t>(*p++ - '0');
            if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
            *counted = true;
        }
        *count = *counted ? static_cast<uint32_t>(n) : 1;
        return true;
    }
};

} // namespace vexo_pack
