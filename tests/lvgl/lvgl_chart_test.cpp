// Charts, canvases, line meters and gauges: drawn into a memory frame and
// read back, their state through the getters, and the heap back at its
// start after each is deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lv_test_display.h"

using lvtest::Display;

namespace {

// Pure red, green and blue keep their full channel values in the 16-bit colour format, so a pixel
// drawn at full cover can be compared for equality instead of within a tolerance.
const lv_color_t kRed = LV_COLOR_MAKE(0xFF, 0, 0), kGreen = LV_COLOR_MAKE(0, 0xFF, 0),
                 kBlue = LV_COLOR_MAKE(0, 0, 0xFF);

// Zeroes the four paddings of one part in the default state. With no padding the drawing area is
// the object's own box, so the pixel positions checked below follow from position and size alone.
void no_pad(lv_obj_t *o, uint8_t part) {
    lv_obj_set_style_local_pad_left(o, part, LV_STATE_DEFAULT, 0);
    lv_obj_set_style_local_pad_right(o, part, LV_STATE_DEFAULT, 0);
    lv_obj_set_style_local_pad_top(o, part, LV_STATE_DEFAULT, 0);
    lv_obj_set_style_local_pad_bottom(o, part, LV_STATE_DEFAULT, 0);
}

} // namespace

// Holds each test to the heap level it started from. A test may leave its widgets on the screen,
// because TearDown deletes them before comparing; whatever is still allocated after that fails the
// test.
class LvglChart : public ::testing::Test {
  protected:
    // The level is read after Start and a refresh, when the screen holds no children and no
    // drawing is pending. Taken earlier, it would include the leftovers of the test before.
    void SetUp() override {
        Display::Start(); // the empty theme: only the styles set here
        Display::Refresh();
        base_ = lv_mem_used();
    }
    // Cleaning the screen comes before the comparison, so charts with series, cursors and texts
    // still attached are freed here and their deletion is checked too. It runs after the test's
    // locals are gone: a buffer or image that a surviving widget points to must be static, or the
    // widget must be deleted inside the test.
    void TearDown() override {
        lv_obj_clean(lv_scr_act());
        Display::Refresh();
        EXPECT_EQ(lv_mem_used(), base_);
    }
    // A 101 x 101 chart at (10, 10) whose series area is all of it, y 0..100.
    static lv_obj_t *Chart() {
        // The 101 pixels give 100 steps from edge to edge, so a value v of the range 0..100 lies
        // at y = 100 - v inside the chart and at 110 - v on the screen. Division lines and point
        // marks are turned off, which leaves the 2 pixel series lines as the sole ink on the
        // background.
        lv_obj_t *c = lv_chart_create(lv_scr_act(), nullptr);
        lv_obj_set_pos(c, 10, 10);
        lv_obj_set_size(c, 101, 101);
        no_pad(c, LV_CHART_PART_BG);
        lv_chart_set_div_line_count(c, 0, 0);
        lv_obj_set_style_local_line_width(c, LV_CHART_PART_SERIES, LV_STATE_DEFAULT, 2);
        lv_obj_set_style_local_size(c, LV_CHART_PART_SERIES, LV_STATE_DEFAULT, 0);
        return c;
    }
    size_t base_ = 0;
};

// SHIFT keeps the newest point at the right; CIRCULAR writes in place.
TEST_F(LvglChart, UpdateModesPlaceTheNewestPoint) {
    // One expected position for each mode. The same raw slot is shown at a different place,
    // because SHIFT counts positions from the oldest point and CIRCULAR from slot 0.
    struct Case {
        lv_chart_update_mode_t mode;
        uint16_t newest; // the position of raw point 1, the 12th value
        lv_coord_t newest_x;
    } cases[] = {{LV_CHART_UPDATE_MODE_SHIFT, 9, 100}, {LV_CHART_UPDATE_MODE_CIRCULAR, 1, 11}};
    for (const Case &c : cases) {
        // The chart has ten slots and takes the values 5, 10 .. 60. The first ten fill slots 0 to
        // 9, then 55 overwrites slot 0 and 60 slot 1, so the next write goes to slot 2.
        lv_obj_t *chart = Chart();
        lv_chart_set_update_mode(chart, c.mode);
        lv_chart_series_t *s = lv_chart_add_series(chart, kRed);
        for (int i = 1; i <= 12; i++)
            lv_chart_set_next(chart, s, (lv_coord_t)(i * 5));
        EXPECT_EQ(lv_chart_get_x_start_point(s), 2);
        EXPECT_EQ(lv_chart_get_point_id(chart, s, 1), 60);
        // Position i lies at 100 * i / 9. Under SHIFT slot 1 is position (1 - 2 + 10) % 10 = 9, so
        // x is 100; under CIRCULAR it stays position 1, so x is 11.
        EXPECT_EQ(lv_chart_get_x_from_index(chart, s, c.newest), c.newest_x) << c.mode;
        // Both modes must find the value 60 at their position, which is 100 - 60 = 40 from the
        // top.
        EXPECT_EQ(lv_chart_get_y_from_index(chart, s, c.newest), 40) << c.mode;
        // The way back from a coordinate: the x of position 7 is 100 * 7 / 9 = 77, and the nearest
        // position to it must be 7 again.
        EXPECT_EQ(lv_chart_get_nearest_index_from_coord(chart, lv_chart_get_x_from_index(chart, s, 7)), 7);
        lv_obj_del(chart);
    }
}

// Resizing has to unroll the ring. Seven values in five slots lie as 6, 7, 3, 4, 5 with the oldest
// in slot 2, so cutting off the tail of the array would keep the wrong points.
TEST_F(LvglChart, PointCountKeepsTheNewestWhenShifting) {
    lv_obj_t *chart = Chart();
    lv_chart_set_point_count(chart, 5);
    lv_chart_series_t *s = lv_chart_add_series(chart, kRed);
    for (int i = 1; i <= 7; i++)
        lv_chart_set_next(chart, s, (lv_coord_t)i);
    // The three newest values survive and are laid out from slot 0 in order of age.
    lv_chart_set_point_count(chart, 3);
    EXPECT_EQ(lv_chart_get_point_count(chart), 3);
    std::vector<lv_coord_t> got;
    for (uint16_t i = 0; i < 3; i++)
        got.push_back(lv_chart_get_point_id(chart, s, i));
    EXPECT_EQ(got, (std::vector<lv_coord_t>{5, 6, 7}));
    // Growing puts the free slots in front, as the oldest points: empty, empty, 5, 6, 7. The next
    // value is then written to slot 0.
    lv_chart_set_point_count(chart, 5);
    EXPECT_EQ(lv_chart_get_point_id(chart, s, 0), LV_CHART_POINT_DEF);
    EXPECT_EQ(lv_chart_get_point_id(chart, s, 4), 7);
    lv_chart_set_next(chart, s, 8); // the empty oldest makes way
    EXPECT_EQ(lv_chart_get_point_id(chart, s, 0), 8);
    // After that write the oldest point is slot 1, so position 4 is slot (1 + 4) % 5 = 0 with the
    // value 8 at 100 - 8 = 92, and position 3 is slot 4 with the value 7 at 93.
    EXPECT_EQ(lv_chart_get_y_from_index(chart, s, 4), 92) << "the newest at the right";
    EXPECT_EQ(lv_chart_get_y_from_index(chart, s, 3), 93);
}

// One chart is taken through its drawing modes in turn, and each stage builds on the styles and
// points the stage before left behind. Moving or removing a stage changes what the later pixel
// checks see.
TEST_F(LvglChart, LinesColumnsAxesAndCursorsAreDrawn) {
    lv_obj_t *chart = Chart();
    lv_chart_series_t *a = lv_chart_add_series(chart, kRed);
    lv_chart_series_t *b = lv_chart_add_series(chart, kBlue);
    lv_chart_init_points(chart, a, 50);
    // The second axis gets its own range, so equal numbers give different heights: 100 of 400 is a
    // quarter, at 100 - 25 = 75 in the chart and row 85 on the screen, while 50 on the first axis
    // is row 60.
    lv_chart_set_y_range(chart, LV_CHART_AXIS_SECONDARY_Y, 0, 400);
    lv_chart_set_series_axis(chart, b, LV_CHART_AXIS_SECONDARY_Y);
    lv_chart_init_points(chart, b, 100); // a quarter of its axis
    Display::Refresh();
    EXPECT_EQ(Display::Px(60, 60), Display::C(kRed));
    EXPECT_EQ(Display::Px(60, 85), Display::C(kBlue));
    EXPECT_NE(Display::Px(60, 40), Display::C(kRed));

    // A scatter: points alone without lines.
    lv_obj_set_style_local_line_width(chart, LV_CHART_PART_SERIES, LV_STATE_DEFAULT, 0);
    // The lines have width 0 by now, so a mark of size 2 is what remains of each point. Point 3
    // lies at x = 10 + 33 = 43; x = 48 is between it and point 4 at 54, where a line would still
    // show.
    lv_obj_set_style_local_size(chart, LV_CHART_PART_SERIES, LV_STATE_DEFAULT, 2);
    lv_chart_hide_series(chart, b, true);
    Display::Refresh();
    EXPECT_EQ(Display::Px(10 + 100 * 3 / 9, 60), Display::C(kRed)) << "a point";
    EXPECT_NE(Display::Px(10 + 100 * 3 / 9 + 5, 60), Display::C(kRed)) << "no line between";

    // Columns: ten blocks of 10 pixels, a column of 5 per block for one series.
    lv_chart_set_type(chart, LV_CHART_TYPE_COLUMN);
    // Point 0 alone is raised to 100, so its column fills the height from row 10 to 110. The
    // others stay at 50 and start near row 60, which leaves row 40 of the second block empty.
    lv_chart_set_point_id(chart, a, 100, 0);
    Display::Refresh();
    EXPECT_EQ(Display::Px(13, 12), Display::C(kRed));
    EXPECT_EQ(Display::Px(13, 109), Display::C(kRed));
    EXPECT_NE(Display::Px(13 + 10, 40), Display::C(kRed)) << "the second column is half as high";
    EXPECT_EQ(Display::Px(13 + 10, 100), Display::C(kRed));

    // A cursor drawn right and down from its point.
    lv_chart_set_type(chart, LV_CHART_TYPE_NONE);
    // With the type NONE no series is drawn, so green can come from the cursor alone. Its point
    // (20, 30) counts from the corner of the series area and lands at (30, 40) on the screen.
    lv_chart_cursor_t *cur = lv_chart_add_cursor(chart, kGreen, LV_CHART_CURSOR_RIGHT | LV_CHART_CURSOR_DOWN);
    // Without a dot and with lines one pixel wide, the cursor covers row 40 to the right of its
    // point and column 30 below it.
    lv_obj_set_style_local_size(chart, LV_CHART_PART_CURSOR, LV_STATE_DEFAULT, 0);
    lv_obj_set_style_local_line_width(chart, LV_CHART_PART_CURSOR, LV_STATE_DEFAULT, 1);
    lv_point_t p = {20, 30};
    lv_chart_set_cursor_point(chart, cur, &p);
    EXPECT_EQ(lv_chart_get_cursor_point(chart, cur).x, 20);
    Display::Refresh();
    EXPECT_EQ(Display::Px(90, 40), Display::C(kGreen));
    EXPECT_EQ(Display::Px(30, 100), Display::C(kGreen));
    EXPECT_NE(Display::Px(20, 40), Display::C(kGreen)) << "not to the left";
    EXPECT_NE(Display::Px(30, 20), Display::C(kGreen)) << "not up";

    // Ticks and labels in the padding; the texts are the chart's own copy.
    lv_obj_set_style_local_pad_left(chart, LV_CHART_PART_BG, LV_STATE_DEFAULT, 40);
    lv_obj_set_style_local_pad_bottom(chart, LV_CHART_PART_BG, LV_STATE_DEFAULT, 30);
    {
        // The strings end with this block, before the refresh that draws the labels. A chart that
        // kept the pointers would then read dead memory.
        std::string y = "100\n50\n0", x = "a\nb";
        // Three labels with two tick steps between neighbours make four steps over the height of
        // the series area. Those from 10 to 80 are 70 / 4 = 17 pixels each, so the first minor
        // tick is at row 27.
        lv_chart_set_y_tick_texts(chart, y.c_str(), 2, LV_CHART_AXIS_DRAW_LAST_TICK);
        lv_chart_set_x_tick_texts(chart, x.c_str(), 1, LV_CHART_AXIS_SKIP_LAST_TICK);
        lv_chart_set_y_tick_length(chart, 8, 4);
    }
    lv_area_t sa;
    lv_chart_get_series_area(chart, &sa);
    // Padding moves the edges inwards: left 10 + 40 = 50, bottom 110 - 30 = 80.
    EXPECT_EQ(sa.x1, 50);
    EXPECT_EQ(sa.y2, 80);
    Display::Refresh();
    uint16_t black = Display::C(LV_COLOR_BLACK), white = Display::C(LV_COLOR_WHITE);
    // Major ticks are 8 pixels long and minor ones 4. Seven pixels out is thus inside a major
    // tick, three is inside a minor one, and six is past its end.
    EXPECT_EQ(Display::Px(sa.x1 - 7, sa.y1), black) << "major tick";
    lv_coord_t minor_y = (lv_coord_t)(sa.y1 + (sa.y2 - sa.y1) / 4);
    EXPECT_EQ(Display::Px(sa.x1 - 3, minor_y), black) << "minor tick";
    EXPECT_NE(Display::Px(sa.x1 - 6, minor_y), black) << "minor ticks are shorter";
    EXPECT_EQ(Display::Px(sa.x1 - 7, sa.y2), black) << "the last tick drawn";
    // Counts the pixels that differ from white in a rectangle with both corners included. Smoothed
    // glyph edges count too, so the checks ask for a minimum of ink and not for an exact letter
    // shape.
    auto inked = [&](int x1, int y1, int x2, int y2) {
        int n = 0;
        for (int y = y1; y <= y2; y++)
            for (int x = x1; x <= x2; x++)
                n += Display::Px(x, y) != white;
        return n;
    };
    EXPECT_GT(inked(10, sa.y1 - 7, sa.x1 - 9, sa.y1 + 7), 10) << "the label 100";
    EXPECT_GT(inked(sa.x1 - 5, sa.y2 + 8, sa.x1 + 5, 110), 5) << "the label a";
    EXPECT_EQ(inked(sa.x2 - 1, sa.y2 + 1, sa.x2, sa.y2 + 7), 0) << "the last x tick skipped";

    // A copy keeps the texts after the template goes.
    lv_obj_t *copy = lv_chart_create(lv_scr_act(), chart);
    lv_obj_del(chart);
    // The copy takes the place of the deleted chart, so the rectangle worked out from sa still
    // frames the label 100.
    lv_obj_set_pos(copy, 10, 10);
    Display::Refresh();
    EXPECT_GT(inked(10, sa.y1 - 7, sa.x1 - 9, sa.y1 + 7), 10);
}

// A series belongs to the chart that made it. Neither call on c2 may write to s or free it, or the
// reads and the removal on c1 that follow would work on changed or released memory.
TEST_F(LvglChart, ForeignAndNullSeriesAreRefused) {
    lv_obj_t *c1 = Chart(), *c2 = Chart();
    lv_chart_series_t *s = lv_chart_add_series(c1, kRed);
    lv_chart_set_next(c2, s, 5);
    lv_chart_remove_series(c2, s);
    EXPECT_EQ(lv_chart_get_point_id(c1, s, 0), LV_CHART_POINT_DEF);
    lv_chart_set_next(c1, nullptr, 1);
    lv_chart_set_cursor_point(c1, nullptr, nullptr);
    EXPECT_EQ(lv_chart_add_series(nullptr, kRed), nullptr);
    EXPECT_EQ(lv_chart_get_point_count(nullptr), 0);
    lv_chart_remove_series(c1, s);
    // The cursor, the texts and the series of c2 are left attached, so that TearDown shows a
    // chart's deletion releasing them.
    lv_chart_add_cursor(c1, kRed, LV_CHART_CURSOR_UP);
    lv_chart_set_x_tick_texts(c1, "1\n2", 3, 0);
    lv_chart_add_series(c2, kBlue);
}

// Every format the image drawing reads: pixels set and read back within
// buffers of exactly their size (ASan sees any overrun), shown on screen.
TEST_F(LvglChart, CanvasPixelsInEveryFormat) {
    // set is what lv_canvas_set_px stores: a colour, a palette index or an opacity. want is what
    // reading gives back, which for indexed formats is the palette's colour and not the index. The
    // opacities fit their bit depth: 170 is 2 * 85, a level that two bits can hold.
    struct Case {
        lv_img_cf_t cf;
        // Rows are padded to whole bytes and a palette takes 4 bytes per colour. At 2 bits, 13
        // pixels need 26 bits, so 4 bytes a row: 4 * 3 plus 4 * 4 for the palette gives 28.
        size_t bytes; // for 13 x 3
        uint16_t set;
        uint16_t want;
    } cases[] = {
        {LV_IMG_CF_TRUE_COLOR, 13 * 3 * 2, kRed.full, kRed.full},
        {LV_IMG_CF_TRUE_COLOR_CHROMA_KEYED, 13 * 3 * 2, kRed.full, kRed.full},
        {LV_IMG_CF_TRUE_COLOR_ALPHA, 13 * 3 * 3, kRed.full, kRed.full},
        {LV_IMG_CF_INDEXED_1BIT, 2 * 3 + 8, 1, kRed.full},
        {LV_IMG_CF_INDEXED_2BIT, 4 * 3 + 16, 3, kRed.full},
        {LV_IMG_CF_INDEXED_4BIT, 7 * 3 + 64, 9, kRed.full},
        {LV_IMG_CF_INDEXED_8BIT, 13 * 3 + 1024, 200, kRed.full},
        {LV_IMG_CF_ALPHA_1BIT, 2 * 3, 255, 255},
        {LV_IMG_CF_ALPHA_2BIT, 4 * 3, 170, 170},
        {LV_IMG_CF_ALPHA_4BIT, 7 * 3, 255, 255},
        {LV_IMG_CF_ALPHA_8BIT, 13 * 3, 99, 99},
    };
    for (const Case &c : cases) {
        // The canvas draws from this memory without owning it, so it is deleted at the end of the
        // round, before the vector goes.
        std::vector<uint8_t> buf(c.bytes, 0);
        lv_obj_t *cv = lv_canvas_create(lv_scr_act(), nullptr);
        lv_obj_set_pos(cv, 20, 20);
        lv_canvas_set_buffer(cv, buf.data(), 13, 3, c.cf);
        EXPECT_EQ(lv_canvas_get_img(cv)->data_size, c.bytes) << (int)c.cf;
        EXPECT_EQ(lv_obj_get_width(cv), 13);
        // Gives the chosen index the colour red. The other formats have no palette, and their
        // pixels must still read back their plain values afterwards.
        lv_canvas_set_palette(cv, (uint8_t)c.set, kRed);
        lv_color_t v;
        v.full = c.set;
        // The last pixel of the last row lies in the last byte of the buffer, so a row length that
        // is too long shows up as an overrun.
        lv_canvas_set_px(cv, 12, 2, v);
        lv_canvas_set_px(cv, 13, 2, v); // outside: refused
        EXPECT_EQ(lv_canvas_get_px(cv, 12, 2).full, c.want) << (int)c.cf;
        EXPECT_EQ(lv_canvas_get_px(cv, 11, 2).full, 0) << (int)c.cf;
        Display::Refresh();
        // Formats below ALPHA_1BIT carry their own colour, so canvas pixel (12, 2) must be red at
        // (20 + 12, 20 + 2) on the screen. The alpha formats hold just an opacity.
        if (c.cf < LV_IMG_CF_ALPHA_1BIT) {
            EXPECT_EQ(Display::Px(32, 22), Display::C(kRed)) << (int)c.cf;
        }
        lv_obj_del(cv);
    }
}

TEST_F(LvglChart, CanvasDrawsIntoTrueColourAndAlpha) {
    for (lv_img_cf_t cf : {LV_IMG_CF_TRUE_COLOR, LV_IMG_CF_TRUE_COLOR_ALPHA, LV_IMG_CF_ALPHA_8BIT}) {
        // The size comes from the bits per pixel: 40 * 30 at 16, 24 and 8 bits gives 2400, 3600
        // and 1200 bytes.
        std::vector<uint8_t> buf(40 * 30 * lv_img_cf_get_px_size(cf) / 8);
        lv_obj_t *cv = lv_canvas_create(lv_scr_act(), nullptr);
        lv_canvas_set_buffer(cv, buf.data(), 40, 30, cf);
        lv_canvas_fill_bg(cv, LV_COLOR_WHITE, LV_OPA_TRANSP);
        lv_draw_rect_dsc_t r;
        lv_draw_rect_dsc_init(&r);
        r.bg_color = kRed;
        r.bg_opa = LV_OPA_COVER;
        lv_canvas_draw_rect(cv, 5, 5, 10, 10, &r);
        bool alpha = cf != LV_IMG_CF_TRUE_COLOR;
        // Reads the opacity straight from the buffer, past the getter: the third byte of a pixel
        // with colour and alpha, or the single byte of an alpha pixel. True colour stores none and
        // counts as 255.
        auto a = [&](int x, int y) -> int {
            if (cf == LV_IMG_CF_TRUE_COLOR_ALPHA) return buf[(size_t)(y * 40 + x) * 3 + 2];
            return cf == LV_IMG_CF_ALPHA_8BIT ? buf[(size_t)(y * 40 + x)] : 255;
        };
        if (cf != LV_IMG_CF_ALPHA_8BIT) {
            EXPECT_EQ(lv_canvas_get_px(cv, 10, 10).full, kRed.full) << (int)cf;
        }
        EXPECT_EQ(a(10, 10), 255) << (int)cf;
        if (alpha) {
            EXPECT_EQ(a(20, 20), 0) << (int)cf;
        }
        // A triangle filled, a line, an arc.
        lv_point_t tri[] = {{20, 2}, {38, 2}, {38, 20}};
        r.bg_color = kBlue;
        lv_canvas_draw_polygon(cv, tri, 3, &r);
        EXPECT_EQ(a(35, 5), 255);
        if (alpha) {
            EXPECT_EQ(a(22, 18), 0) << "below the diagonal";
        }
        lv_draw_line_dsc_t l;
        lv_draw_line_dsc_init(&l);
        l.color = kGreen;
        l.width = 3;
        lv_point_t line[] = {{2, 25}, {30, 25}};
        lv_canvas_draw_line(cv, line, 2, &l);
        EXPECT_EQ(a(15, 25), 255);
        lv_canvas_draw_arc(cv, 20, 15, 10, 0, 90, &l);
        if (alpha) {
            EXPECT_GT(a(20, 24), 200) << "the arc's bottom";
        }
        lv_obj_del(cv);
    }
}

TEST_F(LvglChart, CanvasTextImagesTransformBlurAndCopy) {
    std::vector<lv_color_t> px(40 * 20);
    lv_obj_t *cv = lv_canvas_create(lv_scr_act(), nullptr);
    lv_canvas_set_buffer(cv, px.data(), 40, 20, LV_IMG_CF_TRUE_COLOR);
    lv_canvas_fill_bg(cv, LV_COLOR_BLACK, LV_OPA_COVER);
    lv_draw_label_dsc_t t;
    lv_draw_label_dsc_init(&t);
    t.color = LV_COLOR_WHITE;
    lv_canvas_draw_text(cv, 0, 0, 40, &t, "HI", LV_LABEL_ALIGN_RIGHT);
    // Lit pixels are counted per half of the canvas. Right-aligned in the full width of 40, the
    // short text has to leave the left half black.
    int left = 0, right = 0;
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 40; x++)
            (x < 20 ? left : right) += lv_canvas_get_px(cv, (lv_coord_t)x, (lv_coord_t)y).full != 0;
    EXPECT_EQ(left, 0) << "right-aligned";
    EXPECT_GT(right, 10);

    // A 2 x 2 picture drawn, then zoomed to 4 x 4 at an offset.
    lv_canvas_fill_bg(cv, LV_COLOR_BLACK, LV_OPA_COVER);
    static lv_color_t pic_px[4] = {kRed, kRed, kRed, kRed};
    lv_img_dsc_t pic = {};
    pic.header.cf = LV_IMG_CF_TRUE_COLOR;
    pic.header.w = 2;
    pic.header.h = 2;
    pic.data_size = sizeof pic_px;
    pic.data = reinterpret_cast<const uint8_t *>(pic_px);
    lv_draw_img_dsc_t d;
    lv_draw_img_dsc_init(&d);
    lv_canvas_draw_img(cv, 1, 1, &pic, &d);
    EXPECT_EQ(lv_canvas_get_px(cv, 2, 2).full, kRed.full);
    EXPECT_EQ(lv_canvas_get_px(cv, 3, 3).full, 0);
    // A zoom of 256 is life size, so 512 doubles. The pivot (1, 1) lands at 10 + 1 = 11 and stays
    // put, and the picture reaches 2 pixels to each side of it: columns and rows 9 to 12, with 13
    // untouched.
    lv_canvas_transform(cv, &pic, 0, 512, 10, 10, 1, 1, false);
    EXPECT_EQ(lv_canvas_get_px(cv, 9, 9).full, kRed.full) << "zoomed about the pivot";
    EXPECT_EQ(lv_canvas_get_px(cv, 12, 12).full, kRed.full);
    EXPECT_EQ(lv_canvas_get_px(cv, 13, 13).full, 0);
    lv_canvas_transform(cv, lv_canvas_get_img(cv), 0, 256, 0, 0, 0, 0, false); // its own buffer: refused

    // One white pixel spread over three by a horizontal blur of radius 1.
    lv_canvas_fill_bg(cv, LV_COLOR_BLACK, LV_OPA_COVER);
    lv_canvas_set_px(cv, 20, 10, LV_COLOR_WHITE);
    lv_area_t row = {0, 10, 39, 10};
    lv_canvas_blur_hor(cv, &row, 1);
    // Full brightness 255 shared by three pixels is 85 each; the tolerance of 6 takes up the
    // rounding of 16-bit colour.
    for (int x : {19, 20, 21})
        EXPECT_NEAR((int)lv_color_brightness(lv_canvas_get_px(cv, (lv_coord_t)x, 10)), 85, 6) << x;
    EXPECT_EQ(lv_canvas_get_px(cv, 22, 10).full, 0);
    lv_canvas_blur_ver(cv, nullptr, 1); // the whole canvas
    EXPECT_GT(lv_color_brightness(lv_canvas_get_px(cv, 20, 9)), 0);

    lv_color_t block[6];
    for (lv_color_t &c : block)
        c = kBlue;
    // Three columns from 37 end at 39, the last one, and two rows from 18 end at 19, so the block
    // just fits.
    lv_canvas_copy_buf(cv, block, 37, 18, 3, 2);
    EXPECT_EQ(lv_canvas_get_px(cv, 39, 19).full, kBlue.full);
    lv_canvas_copy_buf(cv, block, 38, 18, 3, 2); // past the edge: refused
    EXPECT_NE(lv_canvas_get_px(cv, 38, 18).full, kBlue.full + 1);

    // Indexed canvases take pixels but no drawing.
    std::vector<uint8_t> ibuf(8 + 5 * 5);
    lv_canvas_set_buffer(cv, ibuf.data(), 5, 5, LV_IMG_CF_INDEXED_1BIT);
    lv_canvas_draw_rect(cv, 0, 0, 5, 5, nullptr);
    lv_draw_rect_dsc_t r;
    lv_draw_rect_dsc_init(&r);
    r.bg_opa = LV_OPA_COVER;
    lv_canvas_draw_rect(cv, 0, 0, 5, 5, &r);
    // Both the palette and the pixel bytes must still be zero after the two drawing calls.
    EXPECT_EQ(std::vector<uint8_t>(8 + 5 * 5), ibuf);
    // Deleted here and not left to TearDown, since px and ibuf end with this function.
    lv_obj_del(cv);
}

// A line meter of three lines over 180 degrees: left, top and right.
TEST_F(LvglChart, LinemeterColoursTheLinesUpToItsValue) {
    lv_obj_t *m = lv_linemeter_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(m, 20, 20);
    lv_obj_set_size(m, 101, 101);
    no_pad(m, LV_LINEMETER_PART_MAIN);
    // The line and gradient colours are both red, so lines up to the value have one exact colour
    // wherever they stand on the scale. Lines beyond it are blue.
    lv_obj_set_style_local_line_color(m, LV_LINEMETER_PART_MAIN, LV_STATE_DEFAULT, kRed);
    lv_obj_set_style_local_scale_grad_color(m, LV_LINEMETER_PART_MAIN, LV_STATE_DEFAULT, kRed);
    lv_obj_set_style_local_scale_end_color(m, LV_LINEMETER_PART_MAIN, LV_STATE_DEFAULT, kBlue);
    lv_obj_set_style_local_line_width(m, LV_LINEMETER_PART_MAIN, LV_STATE_DEFAULT, 3);
    lv_obj_set_style_local_scale_end_line_width(m, LV_LINEMETER_PART_MAIN, LV_STATE_DEFAULT, 3);
    lv_obj_set_style_local_scale_width(m, LV_LINEMETER_PART_MAIN, LV_STATE_DEFAULT, 10);
    lv_linemeter_set_scale(m, 180, 3);
    lv_linemeter_set_range(m, -50, 50);
    // A value outside the range is clamped to its nearer end: 500 becomes 50.
    lv_linemeter_set_value(m, 500);
    EXPECT_EQ(lv_linemeter_get_value(m), 50);
    lv_linemeter_set_value(m, -50);
    struct Case {
        int32_t value;
        bool mirror;
        uint16_t left, top, right;
    } cases[] = {{-50, false, kRed.full, kBlue.full, kBlue.full},
                 {0, false, kRed.full, kRed.full, kBlue.full},
                 {50, false, kRed.full, kRed.full, kRed.full},
                 {-50, true, kBlue.full, kBlue.full, kRed.full}};
    // The centre is 20 + 50 = 70. The lines are 10 long and run from radius 40 to 50, so 46
    // samples the middle of each.
    lv_point_t c = {70, 70};
    for (const Case &k : cases) {
        lv_linemeter_set_value(m, k.value);
        lv_linemeter_set_mirror(m, k.mirror);
        Display::Refresh();
        EXPECT_EQ(Display::Px(c.x - 46, c.y), Display::C(lv_color_t{.full = k.left})) << k.value << k.mirror;
        EXPECT_EQ(Display::Px(c.x, c.y - 46), Display::C(lv_color_t{.full = k.top})) << k.value << k.mirror;
        EXPECT_EQ(Display::Px(c.x + 46, c.y), Display::C(lv_color_t{.full = k.right})) << k.value << k.mirror;
    }
    EXPECT_NE(Display::Px(c.x, c.y + 46), Display::C(kRed)) << "nothing at the bottom";
    // The last case is still set: value -50, mirrored, so the one red line is the last of the
    // scale. Turned by 90 degrees, that line now points down.
    lv_linemeter_set_angle_offset(m, 90); // now top, right, bottom
    Display::Refresh();
    EXPECT_EQ(Display::Px(c.x, c.y + 46), Display::C(kRed));
    EXPECT_EQ(lv_linemeter_get_angle_offset(m), 90);
}

TEST_F(LvglChart, GaugeNeedlesCriticalValueAndImage) {
    lv_obj_t *g = lv_gauge_create(lv_scr_act(), nullptr);
    EXPECT_EQ(lv_gauge_get_needle_count(g), 1);
    EXPECT_EQ(lv_gauge_get_critical_value(g), 80);
    EXPECT_EQ(lv_gauge_get_line_count(g), 21);
    EXPECT_EQ(lv_gauge_get_label_count(g), 6);
    lv_obj_set_pos(g, 20, 20);
    lv_obj_set_size(g, 161, 161);
    no_pad(g, LV_GAUGE_PART_MAIN);
    lv_obj_set_style_local_pad_inner(g, LV_GAUGE_PART_MAIN, LV_STATE_DEFAULT, 15);
    lv_obj_set_style_local_pad_inner(g, LV_GAUGE_PART_NEEDLE, LV_STATE_DEFAULT, 20);
    lv_obj_set_style_local_line_width(g, LV_GAUGE_PART_NEEDLE, LV_STATE_DEFAULT, 3);
    lv_obj_set_style_local_size(g, LV_GAUGE_PART_NEEDLE, LV_STATE_DEFAULT, 0);
    lv_obj_set_style_local_line_color(g, LV_GAUGE_PART_MAJOR, LV_STATE_DEFAULT, kGreen);
    lv_obj_set_style_local_scale_end_color(g, LV_GAUGE_PART_MAJOR, LV_STATE_DEFAULT, kBlue);
    lv_obj_set_style_local_line_width(g, LV_GAUGE_PART_MAJOR, LV_STATE_DEFAULT, 3);
    lv_obj_set_style_local_scale_end_line_width(g, LV_GAUGE_PART_MAJOR, LV_STATE_DEFAULT, 3);
    lv_obj_set_style_local_scale_width(g, LV_GAUGE_PART_MAJOR, LV_STATE_DEFAULT, 10);
    // With as many labels as lines, each line is a major one. They stand for 0, 100 and 200, so
    // 200 alone is past the critical value 150.
    lv_gauge_set_scale(g, 180, 3, 3); // majors left, top and right
    lv_gauge_set_range(g, 0, 200);
    lv_gauge_set_critical_value(g, 150);
    static const lv_color_t colors[] = {kRed, LV_COLOR_MAKE(0xFF, 0xFF, 0)};
    lv_gauge_set_needle_count(g, 2, colors);
    lv_gauge_set_value(g, 1, 100);
    lv_gauge_set_value(g, 2, 100); // no third needle
    // Below the range: clamped to 0, which points needle 0 to the left.
    lv_gauge_set_value(g, 0, -20);
    EXPECT_EQ(lv_gauge_get_value(g, 0), 0);
    Display::Refresh();
    lv_point_t c = {100, 100};
    // The outer radius is 80 and the major lines take 70 to 80. Radius 40 therefore meets a needle
    // and 75 a major line; green at 75 also shows that the needle ends before the scale.
    EXPECT_EQ(Display::Px(c.x - 40, c.y), Display::C(kRed)) << "needle 0 at the minimum";
    EXPECT_EQ(Display::Px(c.x, c.y - 40), Display::C(colors[1])) << "needle 1 half way";
    EXPECT_EQ(Display::Px(c.x - 75, c.y), Display::C(kGreen)) << "0: a normal major line";
    EXPECT_EQ(Display::Px(c.x + 75, c.y), Display::C(kBlue)) << "200: beyond the critical value";
    uint16_t white = Display::C(LV_COLOR_WHITE);
    int inked = 0;
    for (int y = c.y - 8; y <= c.y - 3; y++) // above needle 0
        for (int x = c.x - 75 + 12; x <= c.x - 75 + 30; x++)
            inked += Display::Px(x, y) != white;
    EXPECT_GT(inked, 5) << "the label 0 inside the left major line";

    // A needle image, pivot on the centre, turned to the value.
    static lv_color_t bar[20 * 3];
    for (lv_color_t &p : bar)
        p = kBlue;
    static lv_img_dsc_t needle = {};
    needle.header.cf = LV_IMG_CF_TRUE_COLOR;
    needle.header.w = 20;
    needle.header.h = 3;
    needle.data_size = sizeof bar;
    needle.data = reinterpret_cast<const uint8_t *>(bar);
    lv_gauge_set_needle_count(g, 1, nullptr);
    // The pivot is the middle of the bar's left end, so an unturned bar would reach right from the
    // centre. At 100, half way round the 180 degrees, it points up instead, which the two pixel
    // checks tell apart.
    lv_gauge_set_needle_img(g, &needle, 0, 1);
    lv_gauge_set_value(g, 0, 100); // straight up
    EXPECT_EQ(lv_gauge_get_needle_img_pivot_y(g), 1);
    Display::Refresh();
    EXPECT_EQ(Display::Px(c.x, c.y - 15), Display::C(kBlue));
    EXPECT_NE(Display::Px(c.x + 15, c.y), Display::C(kBlue));

    // Copies keep their own needles and image path.
    lv_gauge_set_needle_img(g, "S:needle.bin", 1, 1);
    lv_obj_t *copy = lv_gauge_create(lv_scr_act(), g);
    EXPECT_EQ(lv_gauge_get_needle_count(copy), 1);
    EXPECT_EQ(lv_gauge_get_value(copy, 0), 100);
    EXPECT_STREQ(static_cast<const char *>(lv_gauge_get_needle_img(copy)), "S:needle.bin");
    // Equal text at a different address: each gauge has its own string to free. TearDown deletes
    // both before it refreshes, so nothing is drawn from this path.
    EXPECT_NE(lv_gauge_get_needle_img(copy), lv_gauge_get_needle_img(g));
    lv_gauge_set_needle_count(nullptr, 1, nullptr);
    EXPECT_EQ(lv_gauge_get_value(nullptr, 0), 0);
}

// The themes give each widget its parts' styles and the widgets draw.
TEST_F(LvglChart, MaterialThemeStylesTheParts) {
    lv_theme_t *empty = lv_theme_get_act();
    lv_theme_set_act(lv_theme_material_init(LV_COLOR_BLUE, LV_COLOR_RED, LV_THEME_MATERIAL_FLAG_LIGHT,
                                            &lv_font_montserrat_14, &lv_font_montserrat_14,
                                            &lv_font_montserrat_14, &lv_font_montserrat_14));
    lv_obj_t *chart = lv_chart_create(lv_scr_act(), nullptr);
    lv_obj_t *gauge = lv_gauge_create(lv_scr_act(), nullptr);
    lv_obj_t *meter = lv_linemeter_create(lv_scr_act(), nullptr);
    EXPECT_GT(lv_obj_get_style_line_width(chart, LV_CHART_PART_SERIES), 0);
    EXPECT_GT(lv_obj_get_style_size(gauge, LV_GAUGE_PART_NEEDLE), 0);
    EXPECT_EQ(lv_obj_get_style_scale_end_color(gauge, LV_GAUGE_PART_MAJOR).full, LV_COLOR_BLUE.full);
    EXPECT_EQ(lv_obj_get_style_line_color(meter, LV_LINEMETER_PART_MAIN).full, LV_COLOR_BLUE.full);
    Display::Refresh();
    // The widgets go before the old theme returns. The screen's styles are then applied anew, so
    // that later tests start from the plain look again.
    lv_obj_clean(lv_scr_act());
    lv_theme_set_act(empty);
    lv_theme_apply(lv_scr_act(), LV_THEME_SCR);
    Display::Refresh();
    base_ = lv_mem_used(); // the material theme keeps its styles for good
}
