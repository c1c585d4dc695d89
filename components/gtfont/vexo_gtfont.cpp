// The font-chip glue: the chip's SPI device and read callback, the Unicode
// -> GB2312 lookup, and the routines that draw the glyph layer's 1-bit and
// grey bitmaps through a display's pixel call.
#include "vexo_gtfont.h"

#include <string.h>

extern "C" {

vexo_spi_device_t *gt_spi_dev = nullptr;
uint16_t lcd_str_fg_color = 0;

vexo_spi_device_t *vexo_gtfont_set_device(vexo_spi_device_t *device) {
    if (!gt_spi_dev) gt_spi_dev = device;
    return gt_spi_dev;
}

int vexo_gtfont_read(uint32_t address, uint32_t len, uint8_t *buffer) {
    if (!gt_spi_dev || len == 0) return 0;
    const char cmd[4] = {0x03, static_cast<char>(address >> 16), static_cast<char>(address >> 8),
                         static_cast<char>(address)};
    // The instruction goes out first and the data follows it within one
    // selection, whatever duplex the script gave the device: a full-duplex
    // exchange would clock the data in under the instruction bytes.
    vexo_spi_device_t d = *gt_spi_dev;
    d.spi_config.mode = 0;
    int r = vexo_spi_device_transfer(&d, cmd, sizeof cmd, reinterpret_cast<char *>(buffer), len);
    return r == static_cast<int>(len);
}

uint8_t r_dat_bat(uint32_t address, uint32_t len, uint8_t *buffer) {
    if (!vexo_gtfont_read(address, len, buffer)) return 0;
    return buffer[0];
}

uint16_t unicodetogb2312(uint16_t code) {
    if (code < 0x80) return code;
    uint32_t lo = 0, hi = uni2oem_count;
    for (int probe = 0; probe < 16 && lo < hi; probe++) {
        uint32_t mid = (lo + hi) / 2;
        uint16_t u = uni2oem[mid][0];
        if (u == code) return uni2oem[mid][1];
        if (u < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

uint16_t vexo_font_unicode_gb2312(uint16_t code) {
    return unicodetogb2312(code);
}

unsigned gtfont_draw_w(const uint8_t *bitmap, int x, int y, unsigned size, unsigned widt, unsigned high,
                       gtfont_point_fn point, void *userdata, int mode) {
    const unsigned row_bytes = (widt + 7) / 8;
    const unsigned skip = size > widt ? (size - widt) / 8 : 0;
    const bool draws = mode >= 0 && mode <= 2 && point;
    const uint32_t colour = mode == 0 ? lcd_str_fg_color : 0;
    unsigned right = 0; // right-most set column + 1
    const uint8_t *p = bitmap;
    for (unsigned row = 0; row < high; row++) {
        for (unsigned j = 0; j < row_bytes; j++) {
            const uint8_t b = *p++;
            unsigned bits = 8;
            if (size > widt && j == row_bytes - 1 && widt % 8) bits = widt % 8;
            for (unsigned k = 0; k < bits; k++) {
                if (!(b & (0x80u >> k))) continue;
                const unsigned col = 8 * j + k;
                if (col + 1 > right) right = col + 1;
                if (draws) point(userdata, x + static_cast<int>(col), y + static_cast<int>(row), colour);
            }
        }
        p += skip;
    }
    return right ? right : 1;
}

namespace {

// A 5-bit level as grey RGB565.
uint32_t Grey(unsigned g) {
    return g | g << 6 | g << 11;
}

unsigned Level(unsigned grade, unsigned v, bool inverted) {
    switch (grade) {
    case 2:
        return inverted ? (750 - 250 * v) / 24 : 250 * v / 24;
    case 3:
        return inverted ? ((1785 - 255 * v) / 7) / 8 : (255 * v / 7) / 8;
    default:
        return inverted ? (3825 - 255 * v) / 120 : 255 * v / 120;
    }
}

} // namespace

void gtfont_draw_gray_hz(const uint8_t *data, int x, int y, unsigned w, unsigned h, unsigned grade,
                         unsigned HB_par, gtfont_point_fn point, void *userdata, int mode) {
    if ((mode != 0 && mode != 1) || !point) return;
    const unsigned row_px = (w + 7) / 8 * 8;
    const bool inverted = HB_par == 1;
    if (grade < 2 || grade > 4) {
        for (unsigned row = 0; row < h; row++)
            for (unsigned col = 0; col < w; col++) {
                const unsigned bit = row * row_px + col;
                if (data[bit / 8] & (0x80u >> (bit % 8)))
                    point(userdata, x + static_cast<int>(col), y + static_cast<int>(row),
                          inverted ? 0 : 0xFFFF);
            }
        return;
    }
    // Pixels are a bit stream of `grade` bits each, most significant first.
    const uint32_t mask = (1u << grade) - 1;
    for (unsigned row = 0; row < h; row++)
        for (unsigned col = 0; col < w; col++) {
            const uint32_t bit = (row * row_px + col) * grade;
            uint32_t v = 0;
            for (unsigned i = 0; i < grade; i++) {
                const uint32_t b = bit + i;
                v = v << 1 | ((data[b / 8] >> (7 - b % 8)) & 1u);
            }
            point(userdata, x + static_cast<int>(col), y + static_cast<int>(row),
                  Grey(Level(grade, v & mask, inverted)));
        }
}

} // extern "C"
