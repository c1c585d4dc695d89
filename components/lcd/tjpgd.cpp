// The JPEG decoder's calls over libjpeg-turbo: its state and input buffer
// live in the caller's work area, the input comes through the caller's
// callback, and the output leaves in blocks of up to 16 x 16 RGB565 pixels
// cut from bands of 16 decoded rows.
#include "tjpgd.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr size_t kInputBuffer = 512;

struct Shim {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
    jmp_buf on_error;
    JRESULT error;
    JDEC *jd;
    uint16_t block[JD_BLOCK_MAX * JD_BLOCK_MAX];
    uint8_t input[kInputBuffer];
};

Shim *prvShim(j_decompress_ptr c) {
    return reinterpret_cast<Shim *>(reinterpret_cast<uint8_t *>(c) - offsetof(Shim, cinfo));
}

[[noreturn]] void prvErrorExit(j_common_ptr c) {
    Shim *s = prvShim(reinterpret_cast<j_decompress_ptr>(c));
    int code = c->err->msg_code;
    if (s->error == JDR_OK) s->error = code == JERR_OUT_OF_MEMORY ? JDR_MEM2 : JDR_FMT1;
    longjmp(s->on_error, 1);
}

void prvNoMessage(j_common_ptr) {}

void prvInitSource(j_decompress_ptr) {}

// An input that ends early is an error: the file is cut, so the decoder
// must not fill the rest of the picture as if it were whole.
boolean prvFill(j_decompress_ptr c) {
    Shim *s = prvShim(c);
    size_t n = s->jd->infunc(s->jd, s->input, sizeof s->input);
    if (n == 0) {
        s->error = JDR_INP;
        longjmp(s->on_error, 1);
    }
    s->src.next_input_byte = s->input;
    s->src.bytes_in_buffer = n;
    return TRUE;
}

void prvSkip(j_decompress_ptr c, long n) {
    Shim *s = prvShim(c);
    if (n <= 0) return;
    auto want = static_cast<size_t>(n);
    if (want <= s->src.bytes_in_buffer) {
        s->src.next_input_byte += want;
        s->src.bytes_in_buffer -= want;
        return;
    }
    want -= s->src.bytes_in_buffer;
    s->src.bytes_in_buffer = 0;
    if (s->jd->infunc(s->jd, nullptr, want) != want) {
        s->error = JDR_INP;
        longjmp(s->on_error, 1);
    }
}

void prvTermSource(j_decompress_ptr) {}

// The steps that may fail inside libjpeg, which leaves them by longjmp to
// the caller's setjmp; kept out of the functions that call setjmp, so their
// locals never change after it.
JRESULT prvHeader(Shim *s) {
    JDEC *jd = s->jd;
    jpeg_create_decompress(&s->cinfo);
    s->src.init_source = prvInitSource;
    s->src.fill_input_buffer = prvFill;
    s->src.skip_input_data = prvSkip;
    s->src.resync_to_restart = jpeg_resync_to_restart;
    s->src.term_source = prvTermSource;
    s->src.bytes_in_buffer = 0;
    s->src.next_input_byte = nullptr;
    s->cinfo.src = &s->src;
    jpeg_read_header(&s->cinfo, TRUE);
    if (s->cinfo.image_width > 0xFFFF || s->cinfo.image_height > 0xFFFF) {
        jpeg_destroy_decompress(&s->cinfo);
        return JDR_FMT3;
    }
    jd->width = static_cast<uint16_t>(s->cinfo.image_width);
    jd->height = static_cast<uint16_t>(s->cinfo.image_height);
    return JDR_OK;
}

JRESULT prvDecode(Shim *s, jd_outfunc_t outfunc, uint8_t scale) {
    JDEC *jd = s->jd;
    j_decompress_ptr c = &s->cinfo;
    c->scale_num = 1;
    c->scale_denom = 1u << scale;
    c->out_color_space = JCS_RGB565;
    c->dither_mode = JDITHER_NONE;
    jpeg_start_decompress(c);
    jd->scale = scale;
    const unsigned w = c->output_width, h = c->output_height;
    JSAMPARRAY rows = (*c->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE,
                                              w * sizeof(uint16_t), JD_BLOCK_MAX);
    for (unsigned top = 0; top < h; top += JD_BLOCK_MAX) {
        unsigned band = h - top < JD_BLOCK_MAX ? h - top : JD_BLOCK_MAX;
        for (unsigned got = 0; got < band;)
            got += jpeg_read_scanlines(c, rows + got, band - got);
        for (unsigned left = 0; left < w; left += JD_BLOCK_MAX) {
            unsigned bw = w - left < JD_BLOCK_MAX ? w - left : JD_BLOCK_MAX;
            for (unsigned y = 0; y < band; y++)
                memcpy(s->block + y * bw, rows[y] + left * sizeof(uint16_t), bw * sizeof(uint16_t));
            JRECT r = {static_cast<uint16_t>(left), static_cast<uint16_t>(left + bw - 1),
                       static_cast<uint16_t>(top), static_cast<uint16_t>(top + band - 1)};
            if (!outfunc(jd, s->block, &r)) {
                jpeg_destroy_decompress(c);
                return JDR_INTR;
            }
        }
    }
    jpeg_finish_decompress(c);
    jpeg_destroy_decompress(c);
    return JDR_OK;
}

} // namespace

extern "C" {

JRESULT jd_prepare(JDEC *jd, jd_infunc_t infunc, void *pool, size_t sz_pool, void *dev) {
    if (!jd || !infunc || !pool) return JDR_PAR;
    if (sz_pool < sizeof(Shim) || reinterpret_cast<uintptr_t>(pool) % alignof(Shim)) return JDR_MEM1;
    jd->infunc = infunc;
    jd->device = dev;
    jd->pool = pool;
    jd->sz_pool = sz_pool;
    jd->width = jd->height = 0;
    jd->scale = 0;
    auto *s = new (pool) Shim;
    s->error = JDR_OK;
    s->jd = jd;
    s->cinfo.err = jpeg_std_error(&s->err);
    s->err.error_exit = prvErrorExit;
    s->err.output_message = prvNoMessage;
    if (setjmp(s->on_error)) {
        jpeg_destroy_decompress(&s->cinfo);
        return s->error;
    }
    return prvHeader(s);
}

JRESULT jd_decomp(JDEC *jd, jd_outfunc_t outfunc, uint8_t scale) {
    if (!jd || !jd->pool || !outfunc) return JDR_PAR;
    auto *s = static_cast<Shim *>(jd->pool);
    if (scale > 3) {
        jpeg_destroy_decompress(&s->cinfo);
        return JDR_PAR;
    }
    if (setjmp(s->on_error)) {
        jpeg_destroy_decompress(&s->cinfo);
        return s->error;
    }
    return prvDecode(s, outfunc, scale);
}

} // extern "C"
