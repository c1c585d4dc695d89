// Per-block LZMA compression with the LZMA SDK's one-call encoder.
#include <LzmaEnc.h>

#include <cstdlib>
#include <cstring>

#include "flashpad.h"

static void *SzAlloc(void *, size_t size) {
    return malloc(size);
}
static void SzFree(void *, void *address) {
    free(address);
}
static ISzAlloc g_alloc = {SzAlloc, SzFree};

uint32_t Lzma_PackBlock(const uint8_t *in, uint32_t len, uint8_t *out, uint8_t props[kLzmaPropsSize]) {
    CLzmaEncProps p;
    LzmaEncProps_Init(&p);
    p.level = 9;
    p.dictSize = 1u << 16;
    p.lc = 3;
    p.lp = 0;
    p.pb = 2;
    p.fb = 32;
    p.numThreads = 1;
    p.writeEndMark = 0;
    SizeT out_len = kLzmaBlockSize;
    SizeT props_len = kLzmaPropsSize;
    SRes res = LzmaEncode(out, &out_len, in, len, &p, props, &props_len, 0, nullptr, &g_alloc, &g_alloc);
    if (res == SZ_OK && props_len == kLzmaPropsSize && out_len <= kLzmaBlockSize) {
        return uint32_t(out_len);
    }
    // Does not fit (or the encoder failed): the block travels raw.
    memset(props, 0, kLzmaPropsSize);
    memcpy(out, in, len);
    return len;
}
