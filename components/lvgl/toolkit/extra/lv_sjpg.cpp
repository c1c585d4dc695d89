// JPEG pictures as images, through the board's small-decoder calls
// (tjpgd.h). A split JPEG holds its picture as bands of rows, each band a
// complete JPEG of its own, so only one band is ever decoded and kept:
//   0   "_SJPG__" and a zero byte
//   8   "V1.00" and a zero byte
//   14  width, height, the number of bands, the band height (16 bits each,
//       little-endian)
//   22  each band's length in bytes (16 bits each), then the bands in order.
// A plain JPEG file is shown as one band as tall as the picture.
#include <string.h>

#include "lv_internal.h"
#include "tjpgd.h"

namespace {

constexpr char kMagic[8] = {'_', 'S', 'J', 'P', 'G', '_', '_', 0};
constexpr char kVersion[6] = {'V', '1', '.', '0', '0', 0};
constexpr uint32_t kHeadBytes = 22;
constexpr unsigned kMaxSide = 2047; // the image header's 11 bits
constexpr size_t kWork = 10500;     // the decoder's state and input buffer
constexpr size_t kPxBytes = 3;      // lines go out as colour word and alpha

uint16_t le16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

bool read_all(lv_fs_file_t *f, void *buf, uint32_t n) {
    uint32_t got = 0;
    while (got < n) {
        uint32_t br = 0;
        if (lv_fs_read(f, static_cast<uint8_t *>(buf) + got, n - got, &br) != LV_FS_RES_OK || br == 0)
            return false;
        got += br;
    }
    return true;
}

bool read_u8(lv_fs_file_t *f, uint8_t *v) {
    return read_all(f, v, 1);
}

// The layout of a picture: its sides and where each band starts (count + 1
// offsets, the last one the end of the data).
struct Layout {
    uint32_t w, h, band_h, count;
    uint32_t *offsets; // heap, or null when only the sides were wanted
};

// A plain JPEG's sides, from the first frame header among its markers.
bool jpeg_sides(lv_fs_file_t *f, uint32_t *w, uint32_t *h) {
    uint8_t b[2];
    if (!read_all(f, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return false;
    for (int markers = 0; markers < 256; markers++) {
        uint8_t m;
        if (!read_u8(f, &m) || m != 0xFF) return false;
        do {
            if (!read_u8(f, &m)) return false;
        } while (m == 0xFF);
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;   // no length
        if (m == 0xD8 || m == 0xD9 || m == 0xDA) return false; // no frame before the data
        if (!read_all(f, b, 2)) return false;
        uint32_t len = (uint32_t)b[0] << 8 | b[1];
        if (len < 2) return false;
        bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            uint8_t sof[5];
            if (len < 7 || !read_all(f, sof, sizeof sof)) return false;
            *h = (uint32_t)sof[1] << 8 | sof[2];
            *w = (uint32_t)sof[3] << 8 | sof[4];
            return true;
        }
        uint32_t pos;
        if (lv_fs_tell(f, &pos) != LV_FS_RES_OK || lv_fs_seek(f, pos + len - 2) != LV_FS_RES_OK) return false;
    }
    return false;
}

// Reads the layout of the open file; with want_offsets the band table is
// kept (heap). Every band must be there, in the file, and the bands must
// cover the picture's rows exactly.
bool read_layout(lv_fs_file_t *f, Layout *l, bool want_offsets) {
    memset(l, 0, sizeof *l);
    uint32_t size = 0;
    if (lv_fs_size(f, &size) != LV_FS_RES_OK || lv_fs_seek(f, 0) != LV_FS_RES_OK) return false;
    uint8_t head[kHeadBytes];
    if (size < kHeadBytes || !read_all(f, head, 2)) return false;
    if (head[0] == 0xFF && head[1] == 0xD8) {
        if (lv_fs_seek(f, 0) != LV_FS_RES_OK || !jpeg_sides(f, &l->w, &l->h)) return false;
        l->band_h = l->h;
        l->count = 1;
        if (l->w == 0 || l->h == 0 || l->w > kMaxSide || l->h > kMaxSide) return false;
        if (want_offsets) {
            l->offsets = static_cast<uint32_t *>(lv_mem_alloc(2 * sizeof(uint32_t)));
            if (!l->offsets) return false;
            l->offsets[0] = 0;
            l->offsets[1] = size;
        }
        return true;
    }
    if (!read_all(f, head + 2, kHeadBytes - 2) || memcmp(head, kMagic, sizeof kMagic) != 0 ||
        memcmp(head + 8, kVersion, sizeof kVersion) != 0)
        return false;
    l->w = le16(head + 14);
    l->h = le16(head + 16);
    l->count = le16(head + 18);
    l->band_h = le16(head + 20);
    if (l->w == 0 || l->h == 0 || l->w > kMaxSide || l->h > kMaxSide || l->band_h == 0 ||
        l->count != (l->h + l->band_h - 1) / l->band_h)
        return false;
    uint32_t at = kHeadBytes + 2 * l->count;
    if (at > size) return false;
    if (want_offsets) {
        l->offsets = static_cast<uint32_t *>(lv_mem_alloc((l->count + 1) * sizeof(uint32_t)));
        if (!l->offsets) return false;
    }
    for (uint32_t i = 0; i < l->count; i++) {
        uint8_t b[2];
        if (!read_all(f, b, 2)) break;
        uint32_t len = le16(b);
        if (len == 0 || len > size - at) break;
        if (l->offsets) l->offsets[i] = at;
        at += len;
        if (i + 1 == l->count) {
            if (l->offsets) l->offsets[l->count] = at;
            return true;
        }
    }
    lv_mem_free(l->offsets);
    l->offsets = nullptr;
    return false;
}

// An open picture: the file, its layout and the one decoded band.
struct Picture {
    lv_fs_file_t f;
    Layout l;
    int band;          // the band in rows, -1 for none
    int bad_band;      // the last band that did not decode, not tried again
    lv_color_t *rows;  // w x band_h
    uint32_t rows_in;  // rows of the band in rows
    void *work;        // the decoder's work area
    uint32_t pos, end; // the band's bytes still to read
    JDEC jd;
};

size_t band_in(JDEC *jd, uint8_t *buf, size_t n) {
    auto *p = static_cast<Picture *>(jd->device);
    uint32_t left = p->end - p->pos;
    if (n > left) n = left;
    if (n == 0) return 0;
    if (!buf) {
        if (lv_fs_seek(&p->f, p->pos + (uint32_t)n) != LV_FS_RES_OK) return 0;
        p->pos += (uint32_t)n;
        return n;
    }
    uint32_t br = 0;
    if (lv_fs_read(&p->f, buf, (uint32_t)n, &br) != LV_FS_RES_OK) return 0;
    p->pos += br;
    return br;
}

int band_out(JDEC *jd, void *bitmap, JRECT *r) {
    auto *p = static_cast<Picture *>(jd->device);
    if (r->right >= p->l.w || r->bottom >= p->rows_in || r->left > r->right || r->top > r->bottom) return 0;
    const auto *src = static_cast<const uint16_t *>(bitmap);
    unsigned bw = r->right - r->left + 1u;
    for (unsigned y = r->top; y <= r->bottom; y++) {
        lv_color_t *dst = p->rows + (size_t)y * p->l.w + r->left;
        for (unsigned x = 0; x < bw; x++) {
            uint16_t v = *src++;
            dst[x].full = (uint16_t)(v >> 8 | v << 8); // the panel's byte order
        }
    }
    return 1;
}

int stop_out(JDEC *, void *, JRECT *) {
    return 0;
}

bool decode_band(Picture *p, int band) {
    p->band = -1;
    uint32_t top = (uint32_t)band * p->l.band_h;
    p->rows_in = LV_MATH_MIN(p->l.band_h, p->l.h - top);
    p->pos = p->l.offsets[band];
    p->end = p->l.offsets[band + 1];
    if (lv_fs_seek(&p->f, p->pos) != LV_FS_RES_OK) return false;
    JRESULT res = jd_prepare(&p->jd, band_in, p->work, kWork, p);
    if (res != JDR_OK) {
        LV_LOG_WARN("JPEG band %d: not decoded (%d)", band, (int)res);
        return false;
    }
    if (p->jd.width != p->l.w || p->jd.height != p->rows_in) {
        jd_decomp(&p->jd, stop_out, 0); // releases the decoder
        LV_LOG_WARN("JPEG band %d is %ux%u, not %ux%u", band, p->jd.width, p->jd.height, (unsigned)p->l.w,
                    (unsigned)p->rows_in);
        return false;
    }
    res = jd_decomp(&p->jd, band_out, 0);
    if (res != JDR_OK) {
        LV_LOG_WARN("JPEG band %d: not decoded (%d)", band, (int)res);
        return false;
    }
    p->band = band;
    return true;
}

lv_res_t sjpg_info(lv_img_decoder_t *, const void *src, lv_img_header_t *header) {
    if (lv_img_src_get_type(src) != LV_IMG_SRC_FILE) return LV_RES_INV;
    lv_fs_file_t f;
    if (lv_fs_open(&f, static_cast<const char *>(src), LV_FS_MODE_RD) != LV_FS_RES_OK) return LV_RES_INV;
    Layout l;
    bool ok = read_layout(&f, &l, false);
    lv_fs_close(&f);
    if (!ok) return LV_RES_INV;
    header->always_zero = 0;
    header->cf = LV_IMG_CF_TRUE_COLOR;
    header->w = l.w;
    header->h = l.h;
    return LV_RES_OK;
}

void free_picture(Picture *p) {
    if (p->f.drv) lv_fs_close(&p->f);
    lv_mem_free(p->l.offsets);
    lv_mem_free(p->rows);
    lv_mem_free(p->work);
    lv_mem_free(p);
}

lv_res_t sjpg_open(lv_img_decoder_t *, lv_img_decoder_dsc_t *dsc) {
    if (dsc->src_type != LV_IMG_SRC_FILE) return LV_RES_INV;
    auto *p = static_cast<Picture *>(lv_mem_alloc(sizeof(Picture)));
    if (!p) return LV_RES_INV;
    memset(p, 0, sizeof *p);
    p->band = -1;
    p->bad_band = -1;
    if (lv_fs_open(&p->f, static_cast<const char *>(dsc->src), LV_FS_MODE_RD) != LV_FS_RES_OK) {
        p->f.drv = nullptr;
        free_picture(p);
        return LV_RES_INV;
    }
    if (!read_layout(&p->f, &p->l, true)) {
        dsc->error_msg = "not a JPEG or split JPEG";
        free_picture(p);
        return LV_RES_INV;
    }
    p->rows = static_cast<lv_color_t *>(lv_mem_alloc((size_t)p->l.w * p->l.band_h * sizeof(lv_color_t)));
    p->work = lv_mem_alloc(kWork);
    if (!p->rows || !p->work) {
        LV_LOG_WARN("JPEG bands of %ux%u do not fit the heap", (unsigned)p->l.w, (unsigned)p->l.band_h);
        dsc->error_msg = "out of memory";
        free_picture(p);
        return LV_RES_INV;
    }
    dsc->user_data = p;
    dsc->img_data = nullptr; // read line by line
    return LV_RES_OK;
}

lv_res_t sjpg_read_line(lv_img_decoder_t *, lv_img_decoder_dsc_t *dsc, lv_coord_t x, lv_coord_t y,
                        lv_coord_t len, uint8_t *buf) {
    auto *p = static_cast<Picture *>(dsc->user_data);
    if (!p || x < 0 || y < 0 || len <= 0 || (uint32_t)y >= p->l.h || (uint32_t)x + (uint32_t)len > p->l.w)
        return LV_RES_INV;
    int band = (int)((uint32_t)y / p->l.band_h);
    if (band == p->bad_band) return LV_RES_INV;
    if (band != p->band && !decode_band(p, band)) {
        p->bad_band = band;
        return LV_RES_INV;
    }
    const lv_color_t *row = p->rows + (size_t)((uint32_t)y - (uint32_t)band * p->l.band_h) * p->l.w + x;
    for (lv_coord_t i = 0; i < len; i++) {
        memcpy(buf + (size_t)i * kPxBytes, &row[i].full, sizeof row[i].full);
        buf[(size_t)i * kPxBytes + 2] = LV_OPA_COVER;
    }
    return LV_RES_OK;
}

void sjpg_close(lv_img_decoder_t *, lv_img_decoder_dsc_t *dsc) {
    if (dsc->user_data) free_picture(static_cast<Picture *>(dsc->user_data));
    dsc->user_data = nullptr;
}

lv_img_decoder_t *sjpg_decoder;

} // namespace

extern "C" void lv_split_jpeg_init(void) {
    if (sjpg_decoder) return;
    sjpg_decoder = lv_img_decoder_create();
    if (!sjpg_decoder) return;
    lv_img_decoder_set_info_cb(sjpg_decoder, sjpg_info);
    lv_img_decoder_set_open_cb(sjpg_decoder, sjpg_open);
    lv_img_decoder_set_read_line_cb(sjpg_decoder, sjpg_read_line);
    lv_img_decoder_set_close_cb(sjpg_decoder, sjpg_close);
}
