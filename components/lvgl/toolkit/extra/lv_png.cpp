// PNG files as images: decoded whole by Debian's lodepng when opened, into
// true colour with alpha on the toolkit's heap (the one-entry image cache
// keeps it while the picture stays in use).
#include <stdlib.h>
#include <string.h>

#include <lodepng.h>

#include "lv_internal.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The signature, then the IHDR chunk's length and type, width and height.
constexpr size_t kHeadBytes = 24;
// The header's 11-bit sides.
constexpr unsigned kMaxSide = 2047;
// True colour with alpha: the colour word, then the alpha byte.
constexpr size_t kPxBytes = 3;

uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

bool read_all(lv_fs_file_t *f, uint8_t *buf, uint32_t n) {
    uint32_t got = 0;
    while (got < n) {
        uint32_t br = 0;
        if (lv_fs_read(f, buf + got, n - got, &br) != LV_FS_RES_OK || br == 0) return false;
        got += br;
    }
    return true;
}

// The picture's sides from its first bytes; false for anything but a PNG
// the header can describe.
bool sides(const uint8_t *head, uint32_t *w, uint32_t *h) {
    if (memcmp(head, kSignature, sizeof kSignature) != 0 || memcmp(head + 12, "IHDR", 4) != 0) return false;
    *w = be32(head + 16);
    *h = be32(head + 20);
    return *w > 0 && *h > 0 && *w <= kMaxSide && *h <= kMaxSide;
}

lv_res_t png_info(lv_img_decoder_t *, const void *src, lv_img_header_t *header) {
    if (lv_img_src_get_type(src) != LV_IMG_SRC_FILE) return LV_RES_INV;
    lv_fs_file_t f;
    if (lv_fs_open(&f, static_cast<const char *>(src), LV_FS_MODE_RD) != LV_FS_RES_OK) return LV_RES_INV;
    uint8_t head[kHeadBytes];
    bool ok = read_all(&f, head, sizeof head);
    lv_fs_close(&f);
    uint32_t w, h;
    if (!ok || !sides(head, &w, &h)) return LV_RES_INV;
    header->always_zero = 0;
    header->cf = LV_IMG_CF_TRUE_COLOR_ALPHA;
    header->w = w;
    header->h = h;
    return LV_RES_OK;
}

// The file's bytes in a heap block; null when it cannot be read whole.
uint8_t *load(const char *path, uint32_t *size) {
    lv_fs_file_t f;
    if (lv_fs_open(&f, path, LV_FS_MODE_RD) != LV_FS_RES_OK) return nullptr;
    uint8_t *data = nullptr;
    if (lv_fs_size(&f, size) == LV_FS_RES_OK && *size >= kHeadBytes) {
        data = static_cast<uint8_t *>(lv_mem_alloc(*size));
        if (data && !read_all(&f, data, *size)) {
            lv_mem_free(data);
            data = nullptr;
        }
    }
    lv_fs_close(&f);
    return data;
}

lv_res_t png_open(lv_img_decoder_t *, lv_img_decoder_dsc_t *dsc) {
    if (dsc->src_type != LV_IMG_SRC_FILE) return LV_RES_INV;
    uint32_t size = 0;
    uint8_t *file = load(static_cast<const char *>(dsc->src), &size);
    if (!file) {
        dsc->error_msg = "cannot read the file";
        return LV_RES_INV;
    }
    uint32_t w, h;
    if (!sides(file, &w, &h)) {
        lv_mem_free(file);
        return LV_RES_INV;
    }
    // The file and the decoder's 32-bit output must fit the heap at once, as
    // on the board, where the output is then turned into the 24-bit form in
    // place and cut to size. Here the decoder's output comes from its own
    // allocator, so a heap block of its size stands for it meanwhile.
    const size_t px = (size_t)w * h;
    void *rgba_room = lv_mem_alloc(px * 4);
    if (!rgba_room) {
        LV_LOG_WARN("PNG %ux%u does not fit the heap", (unsigned)w, (unsigned)h);
        lv_mem_free(file);
        dsc->error_msg = "out of memory";
        return LV_RES_INV;
    }
    unsigned char *rgba = nullptr;
    unsigned dw = 0, dh = 0;
    unsigned err = lodepng_decode32(&rgba, &dw, &dh, file, size);
    lv_mem_free(file);
    lv_mem_free(rgba_room);
    auto *out = err ? nullptr : static_cast<uint8_t *>(lv_mem_alloc(px * kPxBytes));
    if (err || dw != w || dh != h || !out) {
        LV_LOG_WARN("PNG not decoded: %s", err ? lodepng_error_text(err) : "size or memory");
        free(rgba);
        lv_mem_free(out);
        dsc->error_msg = "bad PNG";
        return LV_RES_INV;
    }
    for (size_t i = 0; i < px; i++) {
        const unsigned char *s = rgba + i * 4;
        lv_color_t c = LV_COLOR_MAKE(s[0], s[1], s[2]);
        memcpy(out + i * kPxBytes, &c.full, sizeof c.full);
        out[i * kPxBytes + 2] = s[3];
    }
    free(rgba);
    dsc->img_data = out;
    return LV_RES_OK;
}

void png_close(lv_img_decoder_t *, lv_img_decoder_dsc_t *dsc) {
    lv_mem_free(dsc->img_data);
    dsc->img_data = nullptr;
}

lv_img_decoder_t *png_decoder;

} // namespace

extern "C" void lv_png_init(void) {
    if (png_decoder) return;
    png_decoder = lv_img_decoder_create();
    if (!png_decoder) return;
    lv_img_decoder_set_info_cb(png_decoder, png_info);
    lv_img_decoder_set_open_cb(png_decoder, png_open);
    lv_img_decoder_set_close_cb(png_decoder, png_close);
}
