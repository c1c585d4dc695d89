// The font chip: the SPI device it sits on, the read callback our glyph
// layer uses, the Unicode -> GB2312 conversion every font-chip caller shares,
// the glyph layer itself (get_font, Gray_Process), the two routines that draw
// its 1-bit and grey bitmaps through a display's pixel call, and the string
// drawing the display libraries share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexo_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

// The font chip's device: set by the first caller, kept afterwards.
extern vexo_spi_device_t *gt_spi_dev;
// Sets gt_spi_dev unless it is set; returns the device in use.
vexo_spi_device_t *vexo_gtfont_set_device(vexo_spi_device_t *device);

// The glyph layer's read callback: one transfer of 0x03, the 24-bit address
// high byte first, then len bytes into buffer. Returns the first byte read;
// 0, reading nothing, without a device.
uint8_t r_dat_bat(uint32_t address, uint32_t len, uint8_t *buffer);
// The same read, true only when the transfer moved every byte.
int vexo_gtfont_read(uint32_t address, uint32_t len, uint8_t *buffer);

// Unicode -> GB2312/GBK pairs of code page 936, sorted by Unicode, then a
// zero pair (generated at build time from iconv).
extern const uint16_t uni2oem[][2];
extern const uint32_t uni2oem_count;
// Codes below 0x80 unchanged; others looked up in uni2oem, 0 when absent.
uint16_t unicodetogb2312(uint16_t code);
uint16_t vexo_font_unicode_gb2312(uint16_t code);

// The lcd library's text colour, used by gtfont_draw_w in mode 0.
extern uint16_t lcd_str_fg_color;

// A display's pixel call.
typedef void (*gtfont_point_fn)(void *userdata, int x, int y, uint32_t color);

// Draws a 1-bit bitmap of `high` rows, each ceil(widt / 8) bytes (and
// (size - widt) / 8 skipped bytes when size exceeds widt), most significant
// bit first. Set bits call point in lcd_str_fg_color (mode 0) or 0 (modes 1
// and 2); other modes draw nothing. Returns the inked width: the right-most
// set column + 1, or 1 for a blank bitmap.
unsigned gtfont_draw_w(const uint8_t *bitmap, int x, int y, unsigned size, unsigned widt, unsigned high,
                       gtfont_point_fn point, void *userdata, int mode);
// Draws a grey bitmap made by Gray_Process: h rows of grade x ceil(w / 8)
// bytes, grade 2, 3 or 4 bits per pixel (others: 1 bit, set bits only), as
// grey RGB565, inverted when HB_par is 1. point is called in modes 0 and 1.
void gtfont_draw_gray_hz(const uint8_t *data, int x, int y, unsigned w, unsigned h, unsigned grade,
                         unsigned HB_par, gtfont_point_fn point, void *userdata, int mode);

// ---- our glyph layer ----
// Glyph types of get_font.
#define GT_TYPE_GB2312 1
#define GT_TYPE_ASCII 4
// Fills buffer with the glyph of `code` at width x height pixels: height
// rows of ceil(width / 8) bytes, most significant bit first. Returns the
// glyph cell's width (the requested width), or 0, the buffer cleared, when
// the code has no cell, the type is unknown or the chip could not be read.
// Our ROM holds bitmaps: thickness is the font's own.
unsigned get_font(uint8_t *buffer, unsigned type, uint32_t code, unsigned width, unsigned height,
                  unsigned thickness);
// Turns a bitmap fetched at grade times (width x height) into a grade-bit
// grey bitmap of width x height, in place, as gtfont_draw_gray_hz reads it.
// Grades other than 2, 3 and 4 leave the bitmap as it is.
void Gray_Process(uint8_t *buffer, unsigned width, unsigned height, unsigned grade);

// ---- strings on a display ----
// Bytes of the callers' glyph buffers: 1-bit glyphs up to 32 x 32, grey
// ones fetched at up to 128 x 128.
#define VEXO_GTFONT_BIT_BUFF 128
#define VEXO_GTFONT_GRAY_BUFF 2048
#define VEXO_GTFONT_MAX_SIZE 32

typedef struct vexo_gtfont_pen {
    gtfont_point_fn point;
    void *userdata;
    int mode;              // gtfont_draw_w / gtfont_draw_gray_hz mode
    uint8_t check_size;    // 1-bit: a glyph of another size logs and ends the call
    uint8_t ascii_advance; // 1-bit UTF-8: ASCII advances by its inked width
    // Called before each glyph is read: a display whose own task drives a
    // bus the chip may share lets its queued pixels out first (SPI users of
    // one bus must not overlap). May be null.
    void (*before_read)(void *userdata);
} vexo_gtfont_pen_t;

// Draws codes (GB2312, two bytes each, high first) or UTF-8 text from (x, y),
// the glyphs' top-left corner, at `size` pixels (clamped to 32): 1-bit, or
// grey at `grade` (2, 3 or 4; others draw 1 bit). Returns the pen's x after
// the text.
int vexo_gtfont_draw_text(const vexo_gtfont_pen_t *pen, const char *text, size_t len, int utf8, int size,
                          int gray, int grade, int x, int y);

#ifdef __cplusplus
}
#endif
