// Character-set conversion as far as the barcode decoder needs it: UTF-8 text
// passes through unchanged, every other pair is refused.
#include <string.h>

#include "bsp_common.h"

namespace {

using ConvertFn = size_t (*)(char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);

// Finds a converter by its pair of names in a constant table and hands out the entry's address as
// the handle. The conversion call compares the handle with the table addresses before using it, so
// the invalid handle -1 is refused without being dereferenced. Nothing is allocated, which leaves
// closing with nothing to release.
struct Converter {
    const char *from;
    const char *to;
    ConvertFn convert;
};

size_t prvUtf8Identity(char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft) {
    // The smaller byte count is copied: with 10 bytes in and room for 4, the call returns 0 and
    // leaves *inbytesleft at 6.
    size_t n = *inbytesleft < *outbytesleft ? *inbytesleft : *outbytesleft;
    memcpy(*outbuf, *inbuf, n);
    *inbuf += n;
    *outbuf += n;
    *inbytesleft -= n;
    *outbytesleft -= n;
    return 0;
}

const Converter prvConverters[] = {{"UTF-8", "UTF-8", prvUtf8Identity}};

iconv_t prvInvalid() {
    return reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));
}

} // namespace

extern "C" {

iconv_t iconv_open_ext(const char *tocode, const char *fromcode) {
    if (!tocode || !fromcode) return prvInvalid();
    for (const Converter &c : prvConverters) {
        // strcmp is case-sensitive, so utf-8 in lower case finds no entry.
        if (!strcmp(c.to, tocode) && !strcmp(c.from, fromcode)) return const_cast<Converter *>(&c);
    }
    return prvInvalid();
}

size_t iconv_ext(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft) {
    const Converter *found = nullptr;
    for (const Converter &c : prvConverters) {
        if (cd == &c) found = &c;
    }
    if (!found || !inbuf || !*inbuf || !inbytesleft || !outbuf || !*outbuf || !outbytesleft)
        return static_cast<size_t>(-1);
    return found->convert(inbuf, inbytesleft, outbuf, outbytesleft);
}

int iconv_close_ext(iconv_t cd) {
    (void)cd;
    return 0;
}

} // extern "C"
