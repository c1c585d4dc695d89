// The kit's frame buffer and what draws on it: rotation, pixels, lines,
// boxes, circles, ellipses, triangles, bitmaps and text.
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "u8g2.h"

extern "C" {
// Draws monochrome graphics and text into a RAM frame buffer and hands that buffer to the
// controller a tile row at a time. Shapes, bitmaps and glyph runs are broken into single pixels,
// which Put turns by the chosen rotation and PutPhys clips and writes as one bit. Circle and
// Ellipse only generate outline points; the callers mirror them into quadrants or collect them
// into spans. The u8g2_t carries the shared state: colour, rotation, font and buffer. SetupDisplay
// has to run before SetupBuffer, a buffer has to be present before drawing has an effect, and
// nothing reaches the panel until SendBuffer.
const u8g2_cb_t u8g2_cb_r0 = {0};
const u8g2_cb_t u8g2_cb_r1 = {1};
const u8g2_cb_t u8g2_cb_r2 = {2};
const u8g2_cb_t u8g2_cb_r3 = {3};
}

namespace {

// Size before rotation. It reads display_info, which is null until the display callback has
// handled SETUP_MEMORY, so nothing that needs a size may run earlier.
uint16_t PhysWidth(const u8g2_t *g) {
    return g->u8x8.display_info->pixel_width;
}
// The smaller of buffer height and panel height, so that pixels are clipped to rows that exist in
// both. A buffer of 4 tile rows on a 64-pixel panel gives 32.
uint16_t PhysHeight(const u8g2_t *g) {
    uint16_t h = static_cast<uint16_t>(g->tile_buf_height * 8);
    return h < g->u8x8.display_info->pixel_height ? h : g->u8x8.display_info->pixel_height;
}

// One pixel of the buffer in a colour: 0 clears, 1 sets, 2 inverts.
void PutPhys(u8g2_t *g, int x, int y, uint8_t color) {
    // The one clipping test behind the drawing calls: callers may pass coordinates far outside the
    // surface, negative ones too. A null buffer turns drawing into a no-op.
    if (g->tile_buf_ptr == nullptr || x < 0 || y < 0 || x >= PhysWidth(g) || y >= PhysHeight(g)) return;
    // With 16 tiles per row, pixel (10, 20) lies in page 2, so its byte is 2 * 128 + 10 = 266 and
    // its bit is 20 & 7 = 4.
    uint8_t *p = g->tile_buf_ptr + (y >> 3) * g->u8x8.display_info->tile_width * 8 + x;
    const uint8_t bit = static_cast<uint8_t>(1u << (y & 7));
    if (color == 0)
        *p = static_cast<uint8_t>(*p & ~bit);
    else if (color == 1)
        *p |= bit;
    else
        *p ^= bit;
}

// Maps a point of the rotated surface to the unrotated buffer. The buffer layout never changes, so
// pixels drawn before a rotation change stay where they are.
void Put(u8g2_t *g, int x, int y, uint8_t color) {
    const int w = PhysWidth(g), h = PhysHeight(g);
    switch (g->cb ? g->cb->rotation : 0) {
    case 1:
        // Surface row y becomes a buffer column counted from the right. On a 128x64 panel the
        // surface origin (0, 0) lands at (127, 0), the top right corner.
        PutPhys(g, w - 1 - y, x, color);
        break;
    case 2:
        PutPhys(g, w - 1 - x, h - 1 - y, color);
        break;
    case 3:
        // The opposite quarter turn: on a 128x64 panel the surface origin lands at (0, 63), the
        // bottom left corner.
        PutPhys(g, y, h - 1 - x, color);
        break;
    default:
        PutPhys(g, x, y, color);
        break;
    }
}

void Dot(u8g2_t *g, int x, int y) {
    Put(g, x, y, g->draw_color);
}

// The colour of background pixels in solid mode; 255: none.
uint8_t Inverse(const u8g2_t *g) {
    // Inverting has no opposite colour, so colour 2 gives 255, and TextRun and DrawXBM then leave
    // the background untouched.
    return g->draw_color == 1 ? 0 : g->draw_color == 0 ? 1 : 255;
}

// Draws nothing for a zero or negative width; the box and rounded shape code relies on that when a
// gap between corners is empty.
void HLine(u8g2_t *g, int x, int y, int w) {
    for (int i = 0; i < w; i++)
        Dot(g, x + i, y);
}
void VLine(u8g2_t *g, int x, int y, int h) {
    for (int i = 0; i < h; i++)
        Dot(g, x, y + i);
}

// Mirrors one first-octant point into the chosen quadrants, two pixels for each: (x, y) and its
// reflection (y, x). The two coincide when x equals y, which DrawCircle handles itself.
void CircleSection(u8g2_t *g, int x, int y, int x0, int y0, uint8_t opt) {
    if (opt & U8G2_DRAW_UPPER_RIGHT) Dot(g, x0 + x, y0 - y), Dot(g, x0 + y, y0 - x);
    if (opt & U8G2_DRAW_UPPER_LEFT) Dot(g, x0 - x, y0 - y), Dot(g, x0 - y, y0 - x);
    if (opt & U8G2_DRAW_LOWER_RIGHT) Dot(g, x0 + x, y0 + y), Dot(g, x0 + y, y0 + x);
    if (opt & U8G2_DRAW_LOWER_LEFT) Dot(g, x0 - x, y0 + y), Dot(g, x0 - y, y0 + x);
}

// Like CircleSection, but each point becomes a column running between the outline and the centre
// row, the centre row included, so the columns of a whole octant fill the quadrant.
void DiscSection(u8g2_t *g, int x, int y, int x0, int y0, uint8_t opt) {
    if (opt & U8G2_DRAW_UPPER_RIGHT) VLine(g, x0 + x, y0 - y, y + 1), VLine(g, x0 + y, y0 - x, x + 1);
    if (opt & U8G2_DRAW_UPPER_LEFT) VLine(g, x0 - x, y0 - y, y + 1), VLine(g, x0 - y, y0 - x, x + 1);
    if (opt & U8G2_DRAW_LOWER_RIGHT) VLine(g, x0 + x, y0, y + 1), VLine(g, x0 + y, y0, x + 1);
    if (opt & U8G2_DRAW_LOWER_LEFT) VLine(g, x0 - x, y0, y + 1), VLine(g, x0 - y, y0, x + 1);
}

// Midpoint circle: each step of the first octant, x <= y, hands (x, y) to
// the section drawer.
template <typename F> void Circle(int rad, F section) {
    // f tells whether the next point would fall outside the circle, and ddx and ddy are its
    // running increments, so no multiplication is needed in the loop. Radius 3 yields (0, 3), (1,
    // 3) and (2, 2).
    int f = 1 - rad, ddx = 1, ddy = -2 * rad, x = 0, y = rad;
    section(x, y);
    while (x < y) {
        if (f >= 0) {
            y--;
            ddy += 2;
            f += ddy;
        }
        x++;
        ddx += 2;
        f += ddx;
        // Past the diagonal the points are the mirror of ones already drawn.
        if (x <= y) section(x, y);
    }
}

// Midpoint ellipse: every boundary point (x, y) of one quadrant, once.
template <typename F> void Ellipse(int rx, int ry, F point) {
    const long a2 = static_cast<long>(rx) * rx, b2 = static_cast<long>(ry) * ry;
    long x = 0, y = ry;
    // Decision value for the flat upper part of the curve, where x moves on every step and y only
    // sometimes. The squares are kept as long since the products grow much faster than the radii.
    long d = b2 - a2 * ry + a2 / 4;
    // Runs until the slope reaches 45 degrees. For rx 4 and ry 2 this part yields (0, 2), (1, 2),
    // (2, 2) and (3, 1), and leaves (4, 0) to the second loop.
    while (b2 * x < a2 * y) {
        point(static_cast<int>(x), static_cast<int>(y));
        if (d < 0) {
            d += b2 * (2 * x + 3);
        } else {
            d += b2 * (2 * x + 3) + a2 * (-2 * y + 2);
            y--;
        }
        x++;
    }
    // The steep part needs a fresh decision value, computed from the point where the first loop
    // stopped. That point has not been reported yet, so the second loop begins with it and nothing
    // is repeated.
    d = b2 * (2 * x + 1) * (2 * x + 1) / 4 + a2 * (y - 1) * (y - 1) - a2 * b2;
    // Here y falls on every step and x moves only sometimes, down to and including the row y = 0.
    while (y >= 0) {
        point(static_cast<int>(x), static_cast<int>(y));
        if (d > 0) {
            d += a2 * (-2 * y + 3);
        } else {
            d += b2 * (2 * x + 2) + a2 * (-2 * y + 3);
            x++;
        }
        y--;
    }
}

struct TextCtx {
    u8g2_t *g;
};

// Receives the runs of u8g2_font_decode_glyph; ctx must point to a TextCtx. Ink takes the draw
// colour and background its opposite.
void TextRun(void *ctx, int16_t x, int16_t y, uint16_t len, uint8_t dir, uint8_t fg) {
    u8g2_t *g = static_cast<TextCtx *>(ctx)->g;
    uint8_t color = fg ? g->draw_color : Inverse(g);
    // Only a background run in the inverting colour gets here: flipping it would turn the whole
    // glyph box over and not just the ink.
    if (color == 255) return;
    static const int kStep[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (int i = 0; i < len; i++)
        Put(g, x + kStep[dir][0] * i, y + kStep[dir][1] * i, color);
}

// Pen advance of one code point, without drawing. Both DrawUTF8 and GetUTF8Width use it, so
// measured and drawn widths agree. No font or a missing glyph advances by 0.
int GlyphAdvance(u8g2_t *g, uint16_t code) {
    if (g->font == nullptr) return 0;
    const uint8_t *data = u8g2_font_get_glyph_data(g->font, code);
    if (data == nullptr) return 0;
    u8g2_glyph_t box;
    u8g2_font_glyph_box(&g->font_info, data, &box);
    // The cut rule covers code points up to 127 only; others keep the advance stored in the font.
    return code <= 127 ? vexo_u8g2_need_ascii_cut(box.dx) : box.dx;
}

} // namespace

extern "C" {

// Wipes the u8x8 part except user_ptr, so pins, I2C address and the like must be set after this
// call. user_ptr is read before the wipe and so must already hold a defined value.
void u8g2_SetupDisplay(u8g2_t *u8g2, u8x8_msg_cb display_cb, u8x8_msg_cb cad_cb, u8x8_msg_cb byte_cb,
                       u8x8_msg_cb gpio_and_delay_cb) {
    u8x8_t *u = &u8g2->u8x8;
    void *user = u->user_ptr;
    memset(u, 0, sizeof *u);
    u->user_ptr = user;
    // Pin index 0 could be a real pin, so unassigned pins are marked with U8X8_PIN_NONE after the
    // zeroing.
    memset(u->pins, U8X8_PIN_NONE, sizeof u->pins);
    u->display_cb = display_cb;
    u->cad_cb = cad_cb;
    u->byte_cb = byte_cb;
    u->gpio_and_delay_cb = gpio_and_delay_cb;
    // Must come last: the handler receives a struct whose callbacks are already in place, and the
    // size calls depend on the display_info it leaves behind.
    display_cb(u, U8X8_MSG_DISPLAY_SETUP_MEMORY, 0, nullptr);
}

// Resets the drawing state to colour 1, solid bitmaps and text, direction 0 and no font. buf may
// be null here and be supplied later through SetBufferPtr.
void u8g2_SetupBuffer(u8g2_t *u8g2, uint8_t *buf, uint8_t tile_buf_height, const u8g2_cb_t *rotation) {
    u8g2->tile_buf_ptr = buf;
    u8g2->tile_buf_height = tile_buf_height;
    u8g2->draw_color = 1;
    u8g2->bitmap_transparency = 0;
    u8g2->font_transparent = 0;
    u8g2->font_dir = 0;
    u8g2->font = nullptr;
    // Needs tile_buf_height set first, because the surface height is derived from it.
    u8g2_SetDisplayRotation(u8g2, rotation);
}

// Recomputes the surface size; null means no rotation. Odd quarter turns swap the sides, so 128x64
// becomes 64x128 with R1 or R3.
void u8g2_SetDisplayRotation(u8g2_t *u8g2, const u8g2_cb_t *rotation) {
    u8g2->cb = rotation ? rotation : U8G2_R0;
    const uint16_t w = PhysWidth(u8g2), h = PhysHeight(u8g2);
    const bool turned = u8g2->cb->rotation & 1;
    u8g2->width = turned ? h : w;
    u8g2->height = turned ? w : h;
}

// This and the next three calls pass straight to the controller callback and drop its result, so a
// failed transfer is not reported to the caller.
void u8g2_InitDisplay(u8g2_t *u8g2) {
    u8g2->u8x8.display_cb(&u8g2->u8x8, U8X8_MSG_DISPLAY_INIT, 0, nullptr);
}
void u8g2_SetPowerSave(u8g2_t *u8g2, uint8_t is_enable) {
    u8g2->u8x8.display_cb(&u8g2->u8x8, U8X8_MSG_DISPLAY_SET_POWER_SAVE, is_enable, nullptr);
}
void u8g2_SetFlipMode(u8g2_t *u8g2, uint8_t mode) {
    u8g2->u8x8.display_cb(&u8g2->u8x8, U8X8_MSG_DISPLAY_SET_FLIP_MODE, mode, nullptr);
}
void u8g2_SetContrast(u8g2_t *u8g2, uint8_t value) {
    u8g2->u8x8.display_cb(&u8g2->u8x8, U8X8_MSG_DISPLAY_SET_CONTRAST, value, nullptr);
}

// Sends the full buffer in its unrotated layout, since rotation was applied when the pixels were
// written. Without a buffer neither tiles nor REFRESH are sent.
void u8g2_SendBuffer(u8g2_t *u8g2) {
    if (u8g2->tile_buf_ptr == nullptr) return;
    const uint8_t tw = u8g2->u8x8.display_info->tile_width;
    for (uint8_t row = 0; row < u8g2->tile_buf_height; row++) {
        // One run covers a whole tile row starting at column 0. With 16 tiles per row, row 3
        // starts at byte 3 * 16 * 8 = 384. The descriptor lives on the stack and is valid only
        // during the callback.
        u8x8_tile_t t{u8g2->tile_buf_ptr + row * tw * 8, tw, 0, row};
        u8g2->u8x8.display_cb(&u8g2->u8x8, U8X8_MSG_DISPLAY_DRAW_TILE, 1, &t);
    }
    u8g2->u8x8.display_cb(&u8g2->u8x8, U8X8_MSG_DISPLAY_REFRESH, 0, nullptr);
}

// Zeroes the memory whatever the draw colour is; the panel keeps its picture until the next
// SendBuffer.
void u8g2_ClearBuffer(u8g2_t *u8g2) {
    if (u8g2->tile_buf_ptr) memset(u8g2->tile_buf_ptr, 0, u8g2_GetBufferSize(u8g2));
}

uint8_t *u8g2_GetBufferPtr(u8g2_t *u8g2) {
    return u8g2->tile_buf_ptr;
}
// Only stores the pointer: the memory is neither cleared nor freed here, and it must hold at least
// GetBufferSize bytes.
void u8g2_SetBufferPtr(u8g2_t *u8g2, uint8_t *buf) {
    u8g2->tile_buf_ptr = buf;
}
uint8_t u8g2_GetBufferTileWidth(u8g2_t *u8g2) {
    return u8g2->u8x8.display_info->tile_width;
}
uint8_t u8g2_GetBufferTileHeight(u8g2_t *u8g2) {
    return u8g2->tile_buf_height;
}
size_t u8g2_GetBufferSize(u8g2_t *u8g2) {
    // 16 tile columns by 8 tile rows give 16 * 8 * 8 = 1024 bytes. Widening before the
    // multiplication keeps the result out of narrower types.
    return static_cast<size_t>(u8g2->u8x8.display_info->tile_width) * u8g2->tile_buf_height * 8;
}
uint16_t u8g2_GetDisplayWidth(u8g2_t *u8g2) {
    return u8g2->width;
}
uint16_t u8g2_GetDisplayHeight(u8g2_t *u8g2) {
    return u8g2->height;
}

void u8g2_SetDrawColor(u8g2_t *u8g2, uint8_t color) {
    // Values above 2 fall back to 1, since PutPhys would treat them as inverting.
    u8g2->draw_color = color > 2 ? 1 : color;
}
void u8g2_SetBitmapMode(u8g2_t *u8g2, uint8_t is_transparent) {
    u8g2->bitmap_transparency = is_transparent;
}

void u8g2_DrawPixel(u8g2_t *g, int16_t x, int16_t y) {
    Dot(g, x, y);
}
void u8g2_DrawHLine(u8g2_t *g, int16_t x, int16_t y, int16_t w) {
    HLine(g, x, y, w);
}
void u8g2_DrawVLine(u8g2_t *g, int16_t x, int16_t y, int16_t h) {
    VLine(g, x, y, h);
}

// Bresenham, both end points included.
void u8g2_DrawLine(u8g2_t *g, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    // dy is kept negative so that a single error term serves both axes. A line from (0, 0) to (4,
    // 2) starts with err = 4 - 2 = 2 and visits (0, 0), (1, 1), (2, 1), (3, 2), (4, 2).
    int dx = abs(x2 - x1), dy = -abs(y2 - y1);
    int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    int err = dx + dy, x = x1, y = y1;
    for (;;) {
        Dot(g, x, y);
        if (x == x2 && y == y2) break;
        // Both tests must use the same e2, taken before err changes; when both pass, the step is
        // diagonal.
        int e2 = 2 * err;
        if (e2 >= dy) err += dy, x += sx;
        if (e2 <= dx) err += dx, y += sy;
    }
}

void u8g2_DrawBox(u8g2_t *g, int16_t x, int16_t y, int16_t w, int16_t h) {
    for (int i = 0; i < h; i++)
        HLine(g, x, y + i, w);
}

void u8g2_DrawFrame(u8g2_t *g, int16_t x, int16_t y, int16_t w, int16_t h) {
    // HLine would ignore an empty width by itself, but the side lines would still be drawn.
    if (w <= 0 || h <= 0) return;
    HLine(g, x, y, w);
    // With h equal to 1 the bottom edge is the top edge, and drawing it again would undo it in the
    // inverting colour. The side lines skip both end rows for the same reason at the corners.
    if (h > 1) HLine(g, x, y + h - 1, w);
    if (h > 2) VLine(g, x, y + 1, h - 2), VLine(g, x + w - 1, y + 1, h - 2);
}

// Rounded boxes need room for both corners on each side.
void u8g2_DrawRBox(u8g2_t *g, int16_t x, int16_t y, int16_t w, int16_t h, int16_t r) {
    // Radius 3 needs at least 8 pixels each way. Anything smaller draws nothing at all, with no
    // fallback to a smaller radius.
    if (r < 0 || w < 2 * (r + 1) || h < 2 * (r + 1)) return;
    // Centres of the four corner arcs. At the minimum size the left and right centres are
    // neighbours, so the strips between them have zero width.
    const int xl = x + r, yu = y + r, xr = x + w - r - 1, yl = y + h - r - 1;
    Circle(r, [&](int cx, int cy) {
        DiscSection(g, cx, cy, xl, yu, U8G2_DRAW_UPPER_LEFT);
        DiscSection(g, cx, cy, xr, yu, U8G2_DRAW_UPPER_RIGHT);
        DiscSection(g, cx, cy, xl, yl, U8G2_DRAW_LOWER_LEFT);
        DiscSection(g, cx, cy, xr, yl, U8G2_DRAW_LOWER_RIGHT);
    });
    // The disc sections cover their corner squares; fill between them.
    u8g2_DrawBox(g, static_cast<int16_t>(xl + 1), y, static_cast<int16_t>(xr - xl - 1),
                 static_cast<int16_t>(r + 1));
    // Starts on the lower centre row, and its r + 1 rows end exactly on the bottom row y + h - 1.
    u8g2_DrawBox(g, static_cast<int16_t>(xl + 1), static_cast<int16_t>(yl), static_cast<int16_t>(xr - xl - 1),
                 static_cast<int16_t>(r + 1));
    // The full-width middle part, strictly between the two centre rows; it is empty at the minimum
    // height.
    u8g2_DrawBox(g, x, static_cast<int16_t>(yu + 1), w, static_cast<int16_t>(yl - yu - 1));
}

void u8g2_DrawRFrame(u8g2_t *g, int16_t x, int16_t y, int16_t w, int16_t h, int16_t r) {
    if (r < 0 || w < 2 * (r + 1) || h < 2 * (r + 1)) return;
    const int xl = x + r, yu = y + r, xr = x + w - r - 1, yl = y + h - r - 1;
    Circle(r, [&](int cx, int cy) {
        CircleSection(g, cx, cy, xl, yu, U8G2_DRAW_UPPER_LEFT);
        CircleSection(g, cx, cy, xr, yu, U8G2_DRAW_UPPER_RIGHT);
        CircleSection(g, cx, cy, xl, yl, U8G2_DRAW_LOWER_LEFT);
        CircleSection(g, cx, cy, xr, yl, U8G2_DRAW_LOWER_RIGHT);
    });
    // The straight edges start one pixel past each arc centre, because the arcs already contain
    // the pixels in line with their centres.
    HLine(g, xl + 1, y, xr - xl - 1);
    HLine(g, xl + 1, y + h - 1, xr - xl - 1);
    VLine(g, x, yu + 1, yl - yu - 1);
    VLine(g, x + w - 1, yu + 1, yl - yu - 1);
}

void u8g2_DrawCircle(u8g2_t *g, int16_t x0, int16_t y0, int16_t rad, uint8_t option) {
    if (rad < 0) return;
    Circle(rad, [&](int x, int y) {
        // Octant seams (x == 0, x == y) would be drawn twice, which an
        // inverting colour would undo.
        uint8_t opt = option;
        // The four axis pixels are each shared by two quadrants and are drawn if either is
        // selected. Radius 3 gives 4 pixels here, 8 from (1, 3) and 4 from the diagonal point (2,
        // 2).
        if (x == 0) {
            if (opt & (U8G2_DRAW_UPPER_RIGHT | U8G2_DRAW_UPPER_LEFT)) Dot(g, x0, y0 - y);
            if (opt & (U8G2_DRAW_LOWER_RIGHT | U8G2_DRAW_LOWER_LEFT)) Dot(g, x0, y0 + y);
            if (opt & (U8G2_DRAW_UPPER_RIGHT | U8G2_DRAW_LOWER_RIGHT)) Dot(g, x0 + y, y0);
            if (opt & (U8G2_DRAW_UPPER_LEFT | U8G2_DRAW_LOWER_LEFT)) Dot(g, x0 - y, y0);
            return;
        }
        // On the diagonal a point and its reflection are the same pixel, so each quadrant gets one
        // dot instead of the two of CircleSection.
        if (x == y) {
            if (opt & U8G2_DRAW_UPPER_RIGHT) Dot(g, x0 + x, y0 - y);
            if (opt & U8G2_DRAW_UPPER_LEFT) Dot(g, x0 - x, y0 - y);
            if (opt & U8G2_DRAW_LOWER_RIGHT) Dot(g, x0 + x, y0 + y);
            if (opt & U8G2_DRAW_LOWER_LEFT) Dot(g, x0 - x, y0 + y);
            return;
        }
        CircleSection(g, x, y, x0, y0, opt);
    });
}

void u8g2_DrawDisc(u8g2_t *g, int16_t x0, int16_t y0, int16_t rad, uint8_t option) {
    if (rad < 0) return;
    // Each row's span is the widest the circle reaches on it.
    for (int dy = -rad; dy <= rad; dy++) {
        // The outline is generated again for every row, which costs time proportional to the
        // radius squared but needs no heap memory. For radius 3 the half widths are 3, 3, 2 and 1
        // for rows 0 to 3.
        int span = -1;
        Circle(rad, [&](int x, int y) {
            if (y == abs(dy) && x > span) span = x;
            if (x == abs(dy) && y > span) span = y;
        });
        const bool upper = dy <= 0, lower = dy >= 0;
        for (int dx = -span; dx <= span; dx++) {
            // The centre column counts as both left and right, and the centre row as both upper
            // and lower. The combined test still draws each pixel at most once, which the
            // inverting colour needs.
            const bool right = dx >= 0, left = dx <= 0;
            const bool in = (upper && right && (option & U8G2_DRAW_UPPER_RIGHT)) ||
                            (upper && left && (option & U8G2_DRAW_UPPER_LEFT)) ||
                            (lower && right && (option & U8G2_DRAW_LOWER_RIGHT)) ||
                            (lower && left && (option & U8G2_DRAW_LOWER_LEFT));
            if (in) Dot(g, x0 + dx, y0 + dy);
        }
    }
}

void u8g2_DrawEllipse(u8g2_t *g, int16_t x0, int16_t y0, int16_t rx, int16_t ry, uint8_t option) {
    if (rx < 0 || ry < 0) return;
    std::pair<int, int> last{-1, -1};
    Ellipse(rx, ry, [&](int x, int y) {
        if (std::make_pair(x, y) == last) return;
        last = {x, y};
        // Axis pixels belong to one side only: x = 0 to the right quadrants and y = 0 to the upper
        // ones. A full ellipse thus does not draw them twice, but a lower left quadrant on its own
        // leaves both axes out.
        if (option & U8G2_DRAW_UPPER_RIGHT) Dot(g, x0 + x, y0 - y);
        if ((option & U8G2_DRAW_UPPER_LEFT) && x) Dot(g, x0 - x, y0 - y);
        if ((option & U8G2_DRAW_LOWER_RIGHT) && y) Dot(g, x0 + x, y0 + y);
        if ((option & U8G2_DRAW_LOWER_LEFT) && x && y) Dot(g, x0 - x, y0 + y);
    });
}

void u8g2_DrawFilledEllipse(u8g2_t *g, int16_t x0, int16_t y0, int16_t rx, int16_t ry, uint8_t option) {
    if (rx < 0 || ry < 0) return;
    // The widest x the outline reaches on each row, then the rows as spans.
    int *span = static_cast<int *>(calloc(static_cast<size_t>(ry) + 1, sizeof(int)));
    // If the heap cannot supply the row table, nothing is drawn and the caller is not told.
    if (span == nullptr) return;
    for (int i = 0; i <= ry; i++)
        span[i] = -1;
    Ellipse(rx, ry, [&](int x, int y) {
        // Several outline points can share a row, and the largest x wins. For rx 4 and ry 2 the
        // table becomes 4, 3, 2 for rows 0 to 2.
        if (y >= 0 && y <= ry && x > span[y]) span[y] = x;
    });
    for (int y = 0; y <= ry; y++) {
        for (int x = 0; x <= span[y]; x++) {
            // The axis rule is the same as in DrawEllipse, so the outline and the filled form
            // cover matching quadrants.
            if (option & U8G2_DRAW_UPPER_RIGHT) Dot(g, x0 + x, y0 - y);
            if ((option & U8G2_DRAW_UPPER_LEFT) && x) Dot(g, x0 - x, y0 - y);
            if ((option & U8G2_DRAW_LOWER_RIGHT) && y) Dot(g, x0 + x, y0 + y);
            if ((option & U8G2_DRAW_LOWER_LEFT) && x && y) Dot(g, x0 - x, y0 + y);
        }
    }
    free(span);
}

// Filled triangle by rows: on each row the span between the edges, ends
// included (a pixel covered by two edges' spans is drawn once).
void u8g2_DrawTriangle(u8g2_t *g, int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    int lo = ys[0], hi = ys[0];
    for (int i = 1; i < 3; i++)
        lo = ys[i] < lo ? ys[i] : lo, hi = ys[i] > hi ? ys[i] : hi;
    for (int y = lo; y <= hi; y++) {
        // Start values that form an empty span; each edge crossing the row then widens it.
        int a = 0x7FFF, b = -0x7FFF;
        for (int i = 0; i < 3; i++) {
            int j = (i + 1) % 3;
            int ya = ys[i], yb = ys[j], xa = xs[i], xb = xs[j];
            // A level edge contributes both its ends and must skip the division below, where its
            // height would be a zero divisor.
            if (ya == yb) {
                if (y == ya)
                    a = xa < a ? xa : a, a = xb < a ? xb : a, b = xa > b ? xa : b, b = xb > b ? xb : b;
                continue;
            }
            if (y < (ya < yb ? ya : yb) || y > (ya > yb ? ya : yb)) continue;
            // x on the edge, rounded to the nearest pixel.
            long num = static_cast<long>(xb - xa) * (y - ya) * 2 + (yb - ya);
            // Doubling both terms lets half a pixel be added in whole numbers. On the edge (0, 0)
            // to (3, 2), row 1 gives num = 8 and den = 4, so 1.5 becomes 2.
            long den = static_cast<long>(yb - ya) * 2;
            if (den < 0) num = -num, den = -den;
            // C++ division truncates toward zero, so negative values are rounded down by hand.
            // Halves then go to the right on both sides of zero, and an edge gives the same pixels
            // whichever end comes first.
            long x = xa + (num >= 0 ? num / den : -((-num + den - 1) / den));
            a = x < a ? static_cast<int>(x) : a;
            b = x > b ? static_cast<int>(x) : b;
        }
        if (a <= b) HLine(g, a, y, b - a + 1);
    }
}

void u8g2_DrawXBM(u8g2_t *g, int16_t x, int16_t y, int16_t w, int16_t h, const uint8_t *bitmap) {
    if (w <= 0 || h <= 0) return;
    const int stride = (w + 7) / 8;
    // Clear bits are painted in the opposite colour only in solid mode; transparent mode, like the
    // inverting colour, leaves them alone.
    const uint8_t bg = g->bitmap_transparency ? 255 : Inverse(g);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            // Rows start on a byte boundary: with w = 10 the stride is 2, and column 9 is bit 1 of
            // the second byte.
            if ((bitmap[r * stride + c / 8] >> (c % 8)) & 1)
                Dot(g, x + c, y + r);
            else if (bg != 255)
                Put(g, x + c, y + r, bg);
        }
}

// The font array is not copied and must outlive its use. A null font leaves the old font_info in
// place, so readers of font_info test font first. The equal-width flag updated here is shared with
// the other font users.
void u8g2_SetFont(u8g2_t *u8g2, const uint8_t *font) {
    u8g2->font = font;
    if (font) u8g2_read_font_info(&u8g2->font_info, font);
    vexo_u8g2_check_equal_width(font);
}
void u8g2_SetFontMode(u8g2_t *u8g2, uint8_t is_transparent) {
    u8g2->font_transparent = is_transparent;
}
void u8g2_SetFontDirection(u8g2_t *u8g2, uint8_t dir) {
    // Masked because the direction indexes the four-entry step tables.
    u8g2->font_dir = dir & 3;
}

// Returns the advance stored in the font, without the ASCII cut rule; DrawUTF8 therefore takes its
// pen steps from GlyphAdvance and ignores this result.
int16_t u8g2_DrawGlyph(u8g2_t *g, int16_t x, int16_t y, uint16_t encoding) {
    if (g->font == nullptr) return 0;
    const uint8_t *data = u8g2_font_get_glyph_data(g->font, encoding);
    if (data == nullptr) return 0;
    TextCtx ctx{g};
    return u8g2_font_decode_glyph(&g->font_info, data, x, y, g->font_dir, !g->font_transparent, TextRun,
                                  &ctx);
}

int16_t u8g2_DrawUTF8(u8g2_t *g, int16_t x, int16_t y, const char *str) {
    if (g->font == nullptr || str == nullptr) return 0;
    u8g2_utf8_t u{};
    int total = 0;
    static const int kStep[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (const char *p = str;; p++) {
        uint16_t code = u8g2_utf8_next(&u, static_cast<uint8_t>(*p));
        if (code == U8G2_UTF8_END) break;
        // A multi-byte character is still open, so the pen stays put until its last byte arrives.
        if (code == U8G2_UTF8_NONE) continue;
        u8g2_DrawGlyph(g, x, y, code);
        int adv = GlyphAdvance(g, code);
        // The pen follows the font direction: right, down, left or up. The returned total is a
        // plain sum of advances and is the same kind of value in each direction.
        x = static_cast<int16_t>(x + kStep[g->font_dir][0] * adv);
        y = static_cast<int16_t>(y + kStep[g->font_dir][1] * adv);
        total += adv;
    }
    return static_cast<int16_t>(total);
}

// Has to decode and sum exactly as DrawUTF8 does, because DrawButtonUTF8 sizes its box from this
// before drawing the text.
int16_t u8g2_GetUTF8Width(u8g2_t *g, const char *str) {
    if (g->font == nullptr || str == nullptr) return 0;
    u8g2_utf8_t u{};
    int total = 0;
    for (const char *p = str;; p++) {
        uint16_t code = u8g2_utf8_next(&u, static_cast<uint8_t>(*p));
        if (code == U8G2_UTF8_END) break;
        if (code != U8G2_UTF8_NONE) total += GlyphAdvance(g, code);
    }
    return static_cast<int16_t>(total);
}

int8_t u8g2_GetAscent(u8g2_t *g) {
    return g->font ? g->font_info.ascent_A : 0;
}
// DrawButtonUTF8 subtracts this value, so a descent of -2 puts the bottom of the button 2 rows
// lower.
int8_t u8g2_GetDescent(u8g2_t *g) {
    return g->font ? g->font_info.descent_g : 0;
}

// A text button: the text at (x, y) (its centre with HCENTER), padded to at
// least `width`, then `flags & 7` frames around it, a shadow of
// `(flags >> 3) & 3` pixels below and right, an inverted inside with INV and
// a frame one pixel further out with XFRAME.
void u8g2_DrawButtonUTF8(u8g2_t *g, int16_t x, int16_t y, uint16_t flags, int16_t width, int16_t padding_h,
                         int16_t padding_v, const char *text) {
    const int tw = u8g2_GetUTF8Width(g, text);
    int inner = tw > width ? tw : width;
    int tx = x;
    if (flags & U8G2_BTN_HCENTER) tx = x - tw / 2;
    // Extra width is split on both sides of the text. With text 20 wide at x = 10, width 30 and
    // padding 2, x0 is 10 - 2 - 5 = 3 and x1 is 36.
    int x0 = tx - padding_h - (inner - tw) / 2;
    int x1 = x0 + inner + 2 * padding_h - 1;
    int y0 = y - u8g2_GetAscent(g) - padding_v;
    int y1 = y - u8g2_GetDescent(g) + padding_v - 1;
    const uint8_t color = g->draw_color;
    // The text goes first so that the inverting box below flips ink and background together; solid
    // text drawn afterwards would paint its own background over the box.
    u8g2_DrawUTF8(g, static_cast<int16_t>(tx), y, text);
    if (flags & U8G2_BTN_INV) {
        g->draw_color = 2;
        u8g2_DrawBox(g, static_cast<int16_t>(x0), static_cast<int16_t>(y0), static_cast<int16_t>(x1 - x0 + 1),
                     static_cast<int16_t>(y1 - y0 + 1));
        // Put back before the frames and shadow, which are drawn in the caller's colour.
        g->draw_color = color;
    }
    const int bw = flags & 7;
    for (int i = 1; i <= bw; i++)
        u8g2_DrawFrame(g, static_cast<int16_t>(x0 - i), static_cast<int16_t>(y0 - i),
                       static_cast<int16_t>(x1 - x0 + 1 + 2 * i), static_cast<int16_t>(y1 - y0 + 1 + 2 * i));
    // The field holds the pixel count directly, so U8G2_BTN_SHADOW0 (0x08) already means 1 pixel
    // and U8G2_BTN_SHADOW2 (0x18) means 3.
    const int shadow = (flags >> 3) & 3;
    for (int s = 1; s <= shadow; s++) {
        // Each step is the bottom and right edge of the framed box moved s pixels right and down,
        // which gives a drop shadow that starts offset from the left and top.
        HLine(g, x0 - bw + s, y1 + bw + s, x1 - x0 + 1 + 2 * bw);
        VLine(g, x1 + bw + s, y0 - bw + s, y1 - y0 + 1 + 2 * bw);
    }
    if (flags & U8G2_BTN_XFRAME) {
        // The 2 leaves one empty pixel outside the frames. The size also grows by the shadow, so
        // with one frame and one shadow pixel the left edge is x0 - 3 and the right edge x1 + 4.
        const int o = bw + 2;
        u8g2_DrawFrame(g, static_cast<int16_t>(x0 - o), static_cast<int16_t>(y0 - o),
                       static_cast<int16_t>(x1 - x0 + 1 + 2 * o + shadow),
                       static_cast<int16_t>(y1 - y0 + 1 + 2 * o + shadow));
    }
}

} // extern "C"
