// A small JPEG decoder's calls: prepare over an input callback and a work
// area, then decompress into blocks of RGB565 pixels (the processor's order)
// handed to an output callback. Decoding is Debian's libjpeg-turbo.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    JDR_OK = 0, // succeeded
    JDR_INTR,   // the output callback stopped it
    JDR_INP,    // the input stream failed or ended early
    JDR_MEM1,   // the work area is too small
    JDR_MEM2,   // the decoder's own memory ran out
    JDR_PAR,    // a bad parameter
    JDR_FMT1,   // a data format error
    JDR_FMT2,   // right format, not supported
    JDR_FMT3,   // not supported JPEG standard
} JRESULT;

// A block of the image, edges included.
typedef struct {
    uint16_t left, right, top, bottom;
} JRECT;

typedef struct JDEC JDEC;
// Reads up to n bytes into buf, or skips n bytes when buf is null; the bytes
// read or skipped (0 at the end of the stream).
typedef size_t (*jd_infunc_t)(JDEC *jd, uint8_t *buf, size_t n);
// Takes one block of RGB565 pixels, row by row; 0 stops the decoding.
typedef int (*jd_outfunc_t)(JDEC *jd, void *bitmap, JRECT *rect);

struct JDEC {
    uint16_t width, height; // of the image, after jd_prepare
    uint8_t scale;
    void *device; // the caller's context
    jd_infunc_t infunc;
    void *pool; // the work area: decoder state and input buffer
    size_t sz_pool;
};

// Blocks handed to the output callback are at most this many pixels a side.
#define JD_BLOCK_MAX 16

// Reads the image's headers. The work area holds the decoder's state and
// must stay until decoding ends.
JRESULT jd_prepare(JDEC *jd, jd_infunc_t infunc, void *pool, size_t sz_pool, void *dev);
// Decodes at 1 / 2^scale (scale 0 to 3) and hands the blocks over, left to
// right and top to bottom. The decoder's state is released in all cases.
JRESULT jd_decomp(JDEC *jd, jd_outfunc_t outfunc, uint8_t scale);

#ifdef __cplusplus
}
#endif
