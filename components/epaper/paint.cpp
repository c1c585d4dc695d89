// The e-paper canvases: 1-bit, rotated on drawing, with lines, rectangles and
// circles drawn as the library documents them.
#include <stdlib.h>
#include <string.h>

#include "epd_kit.h"

namespace {

// Draws into a 1-bit buffer that the caller supplies, through a Paint_t holding the pointer, a
// width rounded up to whole bytes, the height and the rotation. The shapes go pixel by pixel
// through Paint_DrawPixel, which turns rotated coordinates into buffer ones, and
// Paint_DrawAbsolutePixel, which clips and changes the bit. The buffer must hold width / 8 *
// height bytes of the rounded width: 122 by 250 becomes 128 by 250 and takes 4000 bytes.
uint16_t Round8(uint16_t w) {
    return static_cast<uint16_t>((w + 7) / 8 * 8);
}

} // namespace

extern "C" {

// Stores the pointer without copying or clearing, so the buffer must outlive the drawing and keeps
// its old pixels until Paint_Clear.
void Paint_Init(Paint_t *p, uint8_t *image, uint16_t width, uint16_t height) {
    p->image = image;
    p->width = Round8(width);
    p->height = height;
    p->rotate = 0;
    p->inited = 1;
}

void Paint_Clear(Paint_t *p, int colour) {
    memset(p->image, colour ? 0xFF : 0x00, static_cast<size_t>(p->width / 8) * p->height);
}

// The width is also the row stride: a new rounded width moves the pixels already drawn.
void Paint_SetWidth(Paint_t *p, uint16_t width) {
    p->width = Round8(width);
}
uint16_t Paint_GetWidth(Paint_t *p) {
    return p->width;
}
void Paint_SetHeight(Paint_t *p, uint16_t height) {
    p->height = height;
}
uint16_t Paint_GetHeight(Paint_t *p) {
    return p->height;
}
void Paint_SetRotate(Paint_t *p, uint16_t rotate) {
    p->rotate = rotate;
}
uint16_t Paint_GetRotate(Paint_t *p) {
    return p->rotate;
}

void Paint_DrawAbsolutePixel(Paint_t *p, int x, int y, int colour) {
    if (x < 0 || y < 0 || x >= p->width || y >= p->height) return;
    // Rows start on a byte because the width is a multiple of 8. At width 128, pixel (10, 2) is in
    // byte (10 + 256) / 8 = 33, under the mask 0x80 >> 2 = 0x20.
    uint8_t &b = p->image[(x + y * p->width) / 8];
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
    if (colour)
        b |= bit;
    else
        b = static_cast<uint8_t>(b & ~bit);
}

void Paint_DrawPixel(Paint_t *p, int x, int y, int colour) {
    const int w = p->width, h = p->height;
    // Rotations 1 and 3 swap the limits to h by w. On a 128 by 296 canvas (0, 0) lands on (127, 0)
    // for 1, (127, 295) for 2 and (0, 295) for 3. A value above 3 draws nothing.
    switch (p->rotate) {
    case 0:
        if (x >= 0 && x < w && y >= 0 && y < h) Paint_DrawAbsolutePixel(p, x, y, colour);
        break;
    case 1:
        if (x >= 0 && x < h && y >= 0 && y < w) Paint_DrawAbsolutePixel(p, w - 1 - y, x, colour);
        break;
    case 2:
        if (x >= 0 && x < w && y >= 0 && y < h) Paint_DrawAbsolutePixel(p, w - 1 - x, h - 1 - y, colour);
        break;
    case 3:
        if (x >= 0 && x < h && y >= 0 && y < w) Paint_DrawAbsolutePixel(p, y, h - 1 - x, colour);
        break;
    default:
        break;
    }
}

// Bresenham up to, not including, the end point.
void Paint_DrawLine(Paint_t *p, int x0, int y0, int x1, int y1, int colour) {
    const int dx = abs(x1 - x0), dy = abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx - dy, x = x0, y = y0;
    while (x != x1 || y != y1) {
        Paint_DrawPixel(p, x, y, colour);
        if (2 * err >= -dy) {
            err -= dy;
            x += sx;
        }
        if (2 * err <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void Paint_DrawHorizontalLine(Paint_t *p, int x, int y, int length, int colour) {
    for (int i = x; i < x + length; i++)
        Paint_DrawPixel(p, i, y, colour);
}

void Paint_DrawVerticalLine(Paint_t *p, int x, int y, int length, int colour) {
    for (int i = y; i < y + length; i++)
        Paint_DrawPixel(p, x, i, colour);
}

void Paint_DrawRectangle(Paint_t *p, int x0, int y0, int x1, int y1, int colour) {
    const int lx = x0 < x1 ? x0 : x1, hx = x0 < x1 ? x1 : x0;
    const int ly = y0 < y1 ? y0 : y1, hy = y0 < y1 ? y1 : y0;
    // Both corners belong to the outline, hence the + 1: 10 to 14 is 5 pixels.
    Paint_DrawHorizontalLine(p, lx, ly, hx - lx + 1, colour);
    Paint_DrawHorizontalLine(p, lx, hy, hx - lx + 1, colour);
    Paint_DrawVerticalLine(p, lx, ly, hy - ly + 1, colour);
    Paint_DrawVerticalLine(p, hx, ly, hy - ly + 1, colour);
}

void Paint_DrawFilledRectangle(Paint_t *p, int x0, int y0, int x1, int y1, int colour) {
    const int lx = x0 < x1 ? x0 : x1, hx = x0 < x1 ? x1 : x0;
    const int ly = y0 < y1 ? y0 : y1;
    for (int i = lx; i <= hx; i++)
        Paint_DrawVerticalLine(p, i, ly, abs(y1 - y0) + 1, colour);
}

namespace {
void Circle(Paint_t *p, int cx, int cy, int r, int colour, bool filled) {
    // x climbs from -r to 0 while y grows from 0, which traces a quarter arc that the four pixel
    // calls mirror. Radius 0 draws just the centre.
    int x = -r, y = 0, err = 2 - 2 * r;
    do {
        Paint_DrawPixel(p, cx - x, cy + y, colour);
        Paint_DrawPixel(p, cx + x, cy + y, colour);
        Paint_DrawPixel(p, cx + x, cy - y, colour);
        Paint_DrawPixel(p, cx - x, cy - y, colour);
        if (filled) {
            // Spans from the left arc point to its mirror on the right: x = -3 gives 7 pixels.
            Paint_DrawHorizontalLine(p, cx + x, cy + y, 2 * (-x) + 1, colour);
            Paint_DrawHorizontalLine(p, cx + x, cy - y, 2 * (-x) + 1, colour);
        }
        int e = err;
        if (e <= y) {
            y++;
            err += y * 2 + 1;
            // On the diagonal a zero e makes the x step below follow the y step.
            if (-x == y && e <= x) e = 0;
        }
        if (e > x) {
            x++;
            err += x * 2 + 1;
        }
    } while (x <= 0);
}
} // namespace

void Paint_DrawCircle(Paint_t *p, int x, int y, int radius, int colour) {
    Circle(p, x, y, radius, colour, false);
}

void Paint_DrawFilledCircle(Paint_t *p, int x, int y, int radius, int colour) {
    Circle(p, x, y, radius, colour, true);
}

} // extern "C"
