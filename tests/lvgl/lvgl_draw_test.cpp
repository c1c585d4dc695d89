// Drawing, read back from the display's memory frame: rectangle parts,
// opacity, text in the built-in font, images, lines, arcs and the five mask
// types.
#include <gtest/gtest.h>

#include <functional>

#include "lv_test_display.h"

using lvtest::Box;
using lvtest::Display;

namespace {

// Channels of a frame pixel, 0..255.
struct Rgb {
    // Plain ints, so that subtracting channels can go below zero.
    int r, g, b;
};
// The frame is stored row by row, kW pixels to a row. The coordinates aren't checked, so they must
// lie on the display.
Rgb At(int x, int y) {
    uint32_t c = lv_color_to32(Display::frame[y * lvtest::kW + x]);
    return {(int)((c >> 16) & 0xFF), (int)((c >> 8) & 0xFF), (int)(c & 0xFF)};
}
// Each channel must be within tol by itself; errors aren't added up. With the default of 12, a
// channel of 243 matches 255 and 242 does not.
bool Near(Rgb a, lv_color_t c, int tol = 12) {
    uint32_t x = lv_color_to32(c);
    return std::abs(a.r - (int)((x >> 16) & 0xFF)) <= tol && std::abs(a.g - (int)((x >> 8) & 0xFF)) <= tol &&
           std::abs(a.b - (int)(x & 0xFF)) <= tol;
}

// An object that draws `body` with the drawing calls directly.
std::function<void(const lv_area_t *, const lv_area_t *)> body;
// Answering "not covered" makes the toolkit draw what lies beneath first, so white shows wherever
// a mask or shape leaves pixels out. An empty body draws nothing.
lv_design_res_t custom_design(lv_obj_t *obj, const lv_area_t *clip, lv_design_mode_t mode) {
    // There is one body for all canvases: a canvas redrawn after body is replaced draws with the
    // new one.
    if (mode == LV_DESIGN_DRAW_MAIN && body) body(&obj->coords, clip);
    return mode == LV_DESIGN_COVER_CHK ? LV_DESIGN_RES_NOT_COVER : LV_DESIGN_RES_OK;
}
lv_obj_t *Canvas(lv_coord_t x, lv_coord_t y, lv_coord_t w, lv_coord_t h) {
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(o, x, y);
    lv_obj_set_size(o, w, h);
    // Replacing the design callback also removes the object's own background, so only body's
    // drawing appears.
    lv_obj_set_design_cb(o, custom_design);
    return o;
}

// Fills coords with red through whatever masks are active.
void FillRed(const lv_area_t *coords, const lv_area_t *clip) {
    // The init call fills in the defaults, so only the colour needs setting. coords gives the
    // shape, while clip only limits which pixels are written.
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.bg_color = LV_COLOR_RED;
    lv_draw_rect(coords, clip, &d);
}

} // namespace

class LvglDraw : public ::testing::Test {
  protected:
    void SetUp() override {
        Display::Start();
        // The two zeros are the main part and the default state, here and in the style calls
        // below. White is the reference that the tests take for "nothing drawn".
        lv_obj_set_style_local_bg_color(lv_scr_act(), 0, 0, LV_COLOR_WHITE);
        // body is global and outlives a test, so the last test's drawing is removed here.
        body = nullptr;
    }
};

TEST_F(LvglDraw, RectangleRadiusBorderOutlineShadowGradient) {
    // The four boxes stand apart, so each group of effects can be checked without touching its
    // neighbours. This one covers x 20 to 79 and y 20 to 59.
    lv_obj_t *o = Box(20, 20, 60, 40, LV_COLOR_BLUE);
    lv_obj_set_style_local_radius(o, 0, 0, 12);
    lv_obj_set_style_local_border_width(o, 0, 0, 3);
    lv_obj_set_style_local_border_color(o, 0, 0, LV_COLOR_RED);
    lv_obj_t *p = Box(120, 20, 60, 40, LV_COLOR_BLUE);
    lv_obj_set_style_local_outline_width(p, 0, 0, 3);
    // The gap of 2 keeps rows 18 and 19 white, and the outline takes rows 15 to 17. The checks
    // read rows 16 and 18.
    lv_obj_set_style_local_outline_pad(p, 0, 0, 2);
    lv_obj_set_style_local_outline_color(p, 0, 0, LV_COLOR_LIME);
    lv_obj_set_style_local_border_side(p, 0, 0, LV_BORDER_SIDE_TOP);
    lv_obj_set_style_local_border_width(p, 0, 0, 4);
    lv_obj_set_style_local_border_color(p, 0, 0, LV_COLOR_RED);
    lv_obj_t *s = Box(20, 100, 60, 40, LV_COLOR_BLUE);
    lv_obj_set_style_local_shadow_width(s, 0, 0, 12);
    lv_obj_set_style_local_shadow_color(s, 0, 0, LV_COLOR_BLACK);
    lv_obj_t *g = Box(120, 100, 60, 100, LV_COLOR_RED);
    lv_obj_set_style_local_bg_grad_color(g, 0, 0, LV_COLOR_BLUE);
    lv_obj_set_style_local_bg_grad_dir(g, 0, 0, LV_GRAD_DIR_VER);
    Display::Refresh();
    // Rounded corner left out, border along the straight edge, blue inside.
    EXPECT_TRUE(Near(At(20, 20), LV_COLOR_WHITE));
    // The 3-pixel border covers rows 20 to 22 and columns 20 to 22, so 21 is its middle line in
    // both directions.
    EXPECT_TRUE(Near(At(50, 21), LV_COLOR_RED));
    EXPECT_TRUE(Near(At(50, 40), LV_COLOR_BLUE));
    EXPECT_TRUE(Near(At(21, 40), LV_COLOR_RED));
    // Outline outside the padding; a top-only border.
    EXPECT_TRUE(Near(At(150, 16), LV_COLOR_LIME)); // 20 - 2 (pad) - 2
    EXPECT_TRUE(Near(At(150, 18), LV_COLOR_WHITE));
    EXPECT_TRUE(Near(At(150, 21), LV_COLOR_RED));
    EXPECT_TRUE(Near(At(120, 40), LV_COLOR_BLUE)) << "no left border";
    // The shadow darkens just outside, fading away.
    Rgb near_edge = At(50, 141), further = At(50, 145), far = At(50, 160);
    // The box ends at row 139, so the samples lie 2, 6 and 21 rows below it. Black over white
    // changes all channels alike, so red alone is enough to compare.
    EXPECT_LT(near_edge.r, 200);
    EXPECT_GT(further.r, near_edge.r);
    EXPECT_TRUE(Near(far, LV_COLOR_WHITE));
    // Vertical gradient: red at the top, blue at the bottom.
    EXPECT_TRUE(Near(At(150, 100), LV_COLOR_RED, 16));
    // The box covers rows 100 to 199, so 199 is its last row. The wider tolerance leaves room for
    // a little of the other colour at either end.
    EXPECT_TRUE(Near(At(150, 199), LV_COLOR_BLUE, 16));
    Rgb mid = At(150, 150);
    // Halfway, both colours should be near 128. A floor of 80 for each proves a mix without fixing
    // the exact rounding.
    EXPECT_GT(mid.r, 80);
    EXPECT_GT(mid.b, 80);
}

TEST_F(LvglDraw, OpacityBlendsWithWhatIsBelow) {
    lv_obj_t *o = Box(10, 10, 20, 20, LV_COLOR_RED);
    // Two routes to the same result: bg_opa fades only the background, while opa_scale fades the
    // whole object. Half red over white keeps red at 255 and brings green and blue to about 128.
    lv_obj_set_style_local_bg_opa(o, 0, 0, LV_OPA_50);
    lv_obj_t *q = Box(40, 10, 20, 20, LV_COLOR_RED);
    lv_obj_set_style_local_opa_scale(q, 0, 0, LV_OPA_50);
    Display::Refresh();
    for (Rgb c : {At(20, 20), At(50, 20)}) {
        EXPECT_GT(c.r, 240);
        EXPECT_NEAR(c.g, 128, 12);
        EXPECT_NEAR(c.b, 128, 12);
    }
}

TEST_F(LvglDraw, LabelTextInkStaysInItsBox) {
    lv_obj_t *l = lv_label_create(lv_scr_act(), nullptr);
    lv_label_set_text(l, "Hello 123");
    lv_obj_set_pos(l, 30, 40);
    lv_obj_set_style_local_text_color(l, 0, 0, LV_COLOR_BLACK);
    Display::Refresh();
    // The label sizes itself to its text, so a single line is exactly one line height tall.
    EXPECT_EQ(lv_obj_get_height(l), lv_font_montserrat_14.line_height);
    EXPECT_GT(lv_obj_get_width(l), 50);
    int ink = 0, outside = 0;
    for (int y = 30; y < 70; y++)
        for (int x = 20; x < 140; x++) {
            // Only strongly dark pixels count; the pale edges of smoothed glyphs are ignored. The
            // scan reaches beyond the label on every side, so stray ink would be seen.
            bool dark = At(x, y).r < 128;
            bool in = x >= l->coords.x1 && x <= l->coords.x2 && y >= l->coords.y1 && y <= l->coords.y2;
            if (dark && in) ink++;
            if (dark && !in) outside++;
        }
    EXPECT_GT(ink, 80);
    EXPECT_EQ(outside, 0);
    // Wrapped to a width: two lines.
    lv_label_set_long_mode(l, LV_LABEL_LONG_BREAK);
    // The long mode is changed first because a label in its default mode takes its width from the
    // text. At 50 pixels "Hello 123" no longer fits and breaks at the space.
    lv_obj_set_width(l, 50);
    EXPECT_EQ(lv_obj_get_height(l), 2 * lv_font_montserrat_14.line_height);
    // Symbols come from the same font.
    lv_font_glyph_dsc_t g;
    uint32_t i = 0;
    // The symbol is a UTF-8 string, so it is decoded to a code point first, and i moves past the
    // bytes used. The final 0 in the glyph lookup means that no letter follows.
    uint32_t ok = _lv_txt_encoded_next(LV_SYMBOL_OK, &i);
    EXPECT_TRUE(lv_font_get_glyph_dsc(&lv_font_montserrat_14, &g, ok, 0));
    EXPECT_GT(g.box_w, 5);
}

TEST_F(LvglDraw, ImagesTrueColourZoomRecolourAlpha) {
    // Static, because the widgets keep a pointer to the descriptor and the descriptor points to
    // these pixels, rather than either being copied.
    static lv_color_t px[4 * 3];
    for (int i = 0; i < 12; i++)
        px[i] = i % 2 ? LV_COLOR_RED : LV_COLOR_BLUE;
    // Index 11 is column 3 of row 2, the bottom right corner. A different colour there shows up a
    // wrong row length or a lost last pixel.
    px[11] = LV_COLOR_LIME;
    static lv_img_dsc_t dsc;
    dsc.header.cf = LV_IMG_CF_TRUE_COLOR;
    dsc.header.w = 4;
    dsc.header.h = 3;
    dsc.data_size = sizeof px;
    dsc.data = reinterpret_cast<const uint8_t *>(px);
    lv_obj_t *a = lv_img_create(lv_scr_act(), nullptr);
    lv_img_set_src(a, &dsc);
    lv_obj_set_pos(a, 10, 10);
    EXPECT_EQ(lv_obj_get_width(a), 4);
    lv_obj_t *z = lv_img_create(lv_scr_act(), nullptr);
    lv_img_set_src(z, &dsc);
    // With the pivot at the top left, the zoomed picture grows right and down from (30, 10). 256
    // is normal size, so 512 doubles it, and source pixel (3, 2) lands on x 36-37 and y 14-15.
    lv_img_set_pivot(z, 0, 0);
    lv_img_set_zoom(z, 512);
    lv_obj_set_pos(z, 30, 10);
    lv_obj_t *r = lv_img_create(lv_scr_act(), nullptr);
    lv_img_set_src(r, &dsc);
    lv_obj_set_pos(r, 60, 10);
    lv_obj_set_style_local_image_recolor(r, 0, 0, LV_COLOR_BLACK);
    // Full recolour strength replaces the source colours entirely, so a pixel that was red must
    // come out black.
    lv_obj_set_style_local_image_recolor_opa(r, 0, 0, LV_OPA_COVER);
    static uint8_t apx[2 * 1 * 3];
    lv_color_t red = LV_COLOR_RED;
    // Pixels here are two colour bytes and an alpha byte, so the second one starts at odd offset
    // 3. Copying bytes avoids an unaligned 16-bit write.
    memcpy(apx, &red.full, 2);
    apx[2] = 0; // transparent
    memcpy(apx + 3, &red.full, 2);
    apx[5] = 255;
    static lv_img_dsc_t adsc;
    adsc.header.cf = LV_IMG_CF_TRUE_COLOR_ALPHA;
    adsc.header.w = 2;
    adsc.header.h = 1;
    adsc.data = apx;
    lv_obj_t *al = lv_img_create(lv_scr_act(), nullptr);
    lv_img_set_src(al, &adsc);
    lv_obj_set_pos(al, 90, 10);
    Display::Refresh();
    EXPECT_EQ(Display::Px(10, 10), Display::C(LV_COLOR_BLUE));
    EXPECT_EQ(Display::Px(11, 10), Display::C(LV_COLOR_RED));
    EXPECT_EQ(Display::Px(13, 12), Display::C(LV_COLOR_LIME));
    EXPECT_EQ(Display::Px(14, 12), Display::C(LV_COLOR_WHITE)) << "nothing past the image";
    // Twice the size: each source pixel is 2 x 2.
    EXPECT_EQ(Display::Px(36, 14), Display::C(LV_COLOR_LIME));
    EXPECT_EQ(Display::Px(37, 15), Display::C(LV_COLOR_LIME));
    EXPECT_EQ(Display::Px(32, 10), Display::C(LV_COLOR_RED));
    EXPECT_EQ(Display::Px(61, 10), Display::C(LV_COLOR_BLACK));
    // This pixel also stores red, but its alpha is 0, so the white screen must show through.
    EXPECT_EQ(Display::Px(90, 10), Display::C(LV_COLOR_WHITE));
    EXPECT_EQ(Display::Px(91, 10), Display::C(LV_COLOR_RED));
}

TEST_F(LvglDraw, LinesAndArcs) {
    static lv_point_t *pts;
    // The points must come from the toolkit's allocator because the line widget later frees them.
    pts = static_cast<lv_point_t *>(lv_port_alloc(sizeof(lv_point_t) * 3));
    pts[0] = {0, 10};
    pts[1] = {60, 10};
    pts[2] = {60, 50};
    lv_obj_t *line = lv_line_create(lv_scr_act(), nullptr);
    lv_line_set_points(line, pts, 3); // the line takes the array over
    // The points are relative to the widget, so the line runs from (10, 20) to (70, 20) and then
    // down to (70, 60). Width 3 covers rows 19 to 21 of the first segment.
    lv_obj_set_pos(line, 10, 10);
    lv_obj_set_style_local_line_width(line, 0, 0, 3);
    lv_obj_set_style_local_line_color(line, 0, 0, LV_COLOR_RED);
    lv_obj_t *arc = Canvas(100, 100, 100, 100);
    // Shapes are placed from the object's own coordinates, so they follow the canvas if it is
    // moved.
    body = [](const lv_area_t *c, const lv_area_t *clip) {
        lv_draw_line_dsc_t d;
        lv_draw_line_dsc_init(&d);
        d.color = LV_COLOR_BLUE;
        d.width = 6;
        lv_draw_arc((lv_coord_t)(c->x1 + 50), (lv_coord_t)(c->y1 + 50), 40, 90, 180, clip, &d);
        lv_point_t a = {(lv_coord_t)(c->x1 + 10), (lv_coord_t)(c->y1 + 10)},
                   b = {(lv_coord_t)(c->x1 + 40), (lv_coord_t)(c->y1 + 40)};
        lv_draw_line(&a, &b, clip, &d);
    };
    Display::Refresh();
    for (int dy = -1; dy <= 1; dy++)
        EXPECT_TRUE(Near(At(40, 20 + dy), LV_COLOR_RED));
    EXPECT_TRUE(Near(At(40, 23), LV_COLOR_WHITE));
    EXPECT_TRUE(Near(At(70, 40), LV_COLOR_RED)) << "the vertical segment";
    // Ring of radius 37..40 from 90 (down) to 180 (left): at 135 degrees, not at 45.
    int cx = 150, cy = 150;
    // The stroke is 6 wide and reaches inward from radius 40, so 37 is its middle. 37 * 0.707
    // truncates to 26, giving (124, 176) on the arc and (176, 176) off it.
    int r = 37;
    EXPECT_TRUE(Near(At(cx - (int)(r * 0.707), cy + (int)(r * 0.707)), LV_COLOR_BLUE, 40));
    EXPECT_TRUE(Near(At(cx + (int)(r * 0.707), cy + (int)(r * 0.707)), LV_COLOR_WHITE));
    EXPECT_TRUE(Near(At(cx, cy), LV_COLOR_WHITE));
    // The diagonal: on it blue, beside it white.
    EXPECT_TRUE(Near(At(125, 125), LV_COLOR_BLUE, 40));
    // This point lies about 14 pixels from the diagonal, far more than half the stroke width of 6.
    EXPECT_TRUE(Near(At(135, 115), LV_COLOR_WHITE));
    (void)arc;
    lv_obj_del(line); // frees the points (ASan tells otherwise)
}

TEST_F(LvglDraw, TheFiveMaskTypes) {
    // `make` sets up a mask for the given area and returns its parameters; `check` reads the frame
    // after drawing.
    struct Case {
        const char *name;
        std::function<void *(const lv_area_t *)> make;
        std::function<void(const lv_area_t *)> check;
    };
    // Static, so the captureless lambdas can reach them and the pointers that make returns stay
    // valid while the mask is active.
    static lv_draw_mask_line_param_t line;
    static lv_draw_mask_angle_param_t angle;
    static lv_draw_mask_radius_param_t radius;
    static lv_draw_mask_fade_param_t fade;
    static lv_draw_mask_map_param_t map;
    static lv_opa_t map_px[40 * 40];
    // The map is row by row and as large as the canvas, 40 x 40, so i % 40 is the column: the left
    // 20 are kept and the right 20 dropped.
    for (int i = 0; i < 40 * 40; i++)
        map_px[i] = (i % 40) < 20 ? LV_OPA_COVER : LV_OPA_TRANSP;
    Case cases[] = {
        {"line",
         [](const lv_area_t *c) -> void * {
             // A vertical line through the middle that keeps its left side, so column 5 is filled
             // and column 35 is not.
             lv_draw_mask_line_points_init(&line, (lv_coord_t)(c->x1 + 20), c->y1, (lv_coord_t)(c->x1 + 20),
                                           c->y2, LV_DRAW_MASK_LINE_SIDE_LEFT);
             return &line;
         },
         [](const lv_area_t *c) {
             EXPECT_TRUE(Near(At(c->x1 + 5, c->y1 + 20), LV_COLOR_RED));
             EXPECT_TRUE(Near(At(c->x1 + 35, c->y1 + 20), LV_COLOR_WHITE));
         }},
        {"angle",
         [](const lv_area_t *c) -> void * {
             // Angles run clockwise from the right because y grows downward, so 0 to 90 keeps the
             // lower right quarter.
             lv_draw_mask_angle_init(&angle, (lv_coord_t)(c->x1 + 20), (lv_coord_t)(c->y1 + 20), 0, 90);
             return &angle;
         },
         [](const lv_area_t *c) {
             EXPECT_TRUE(Near(At(c->x1 + 30, c->y1 + 30), LV_COLOR_RED)); // right and down
             EXPECT_TRUE(Near(At(c->x1 + 10, c->y1 + 10), LV_COLOR_WHITE));
             EXPECT_TRUE(Near(At(c->x1 + 30, c->y1 + 10), LV_COLOR_WHITE));
         }},
        {"radius",
         [](const lv_area_t *c) -> void * {
             // The circle radius turns the 40-pixel square into a disc of radius 20, and false
             // keeps the inside. The pixel at (1, 1) is about 27 from the centre and stays white.
             lv_draw_mask_radius_init(&radius, c, LV_RADIUS_CIRCLE, false);
             return &radius;
         },
         [](const lv_area_t *c) {
             EXPECT_TRUE(Near(At(c->x1 + 20, c->y1 + 20), LV_COLOR_RED));
             EXPECT_TRUE(Near(At(c->x1 + 1, c->y1 + 1), LV_COLOR_WHITE));
         }},
        {"fade",
         [](const lv_area_t *c) -> void * {
             // Opacity falls from full on the first row to none on the last. Green is 0 in red and
             // 255 in white, so halfway down it should be near the middle.
             lv_draw_mask_fade_init(&fade, c, LV_OPA_COVER, c->y1, LV_OPA_TRANSP, c->y2);
             return &fade;
         },
         [](const lv_area_t *c) {
             EXPECT_TRUE(Near(At(c->x1 + 20, c->y1), LV_COLOR_RED));
             EXPECT_TRUE(Near(At(c->x1 + 20, c->y2), LV_COLOR_WHITE, 16));
             Rgb m = At(c->x1 + 20, c->y1 + 20);
             EXPECT_GT(m.g, 60);
             EXPECT_LT(m.g, 200);
         }},
        {"map",
         [](const lv_area_t *c) -> void * {
             lv_draw_mask_map_init(&map, c, map_px);
             return &map;
         },
         [](const lv_area_t *c) {
             EXPECT_TRUE(Near(At(c->x1 + 10, c->y1 + 5), LV_COLOR_RED));
             EXPECT_TRUE(Near(At(c->x1 + 30, c->y1 + 5), LV_COLOR_WHITE));
         }},
    };
    int x = 10;
    // body is called later, from Refresh, and captures nothing, so the current case's function is
    // handed over through this static.
    static std::function<void *(const lv_area_t *)> make;
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        lv_obj_t *o = Canvas((lv_coord_t)x, 200, 40, 40);
        make = c.make;
        body = [](const lv_area_t *coords, const lv_area_t *clip) {
            // The mask is active only around this fill. Left in the list, it would also cut
            // whatever is drawn next, and each further call of body would add another.
            int16_t id = lv_draw_mask_add(make(coords), nullptr);
            FillRed(coords, clip);
            lv_draw_mask_remove_id(id);
        };
        Display::Refresh();
        // The check has to come between this refresh and the next round, which replaces both make
        // and body.
        c.check(&o->coords);
        EXPECT_EQ(lv_draw_mask_get_cnt(), 0);
        x += 45;
    }
}
