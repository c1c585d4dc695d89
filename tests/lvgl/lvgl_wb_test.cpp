// Tables, tile views, calendars, colour pickers and object masks: drawn into
// the memory frame and driven by an emulated pointer and keypad; each test's
// objects give the toolkit's heap back when deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../components/lvgl/toolkit/widgets/lv_widgets.h"
#include "lv_test_display.h"
#include "lv_test_input.h"

using lvtest::Display;

namespace {

struct Event {
    lv_obj_t *obj;
    lv_event_t event;
    uint32_t value; // the event's uint32_t data, when it has some
};
std::vector<Event> events;
void record(lv_obj_t *o, lv_event_t e) {
    if (e != LV_EVENT_CLICKED && e != LV_EVENT_VALUE_CHANGED) return;
    const void *d = lv_event_get_data();
    events.push_back({o, e, d ? *static_cast<const uint32_t *>(d) : 0xFFFFFFFFu});
}

// Counts the pixels of colour c in the area.
int count(lv_area_t a, lv_color_t c) {
    int n = 0;
    for (int y = a.y1; y <= a.y2; y++)
        for (int x = a.x1; x <= a.x2; x++)
            n += Display::Px(x, y) == Display::C(c);
    return n;
}

} // namespace

class LvglWidgetsB : public ::testing::Test, public lvtest::Input {
  protected:
    using lvtest::Input::Run; // not the test's own Run
    void SetUp() override {
        Display::Start(false);
        events.clear();
        RegisterInput();
        // The theme's styles of these kinds are made with the first objects.
        for (auto create : {lv_table_create, lv_calendar_create, lv_cpicker_create})
            lv_obj_del(create(lv_scr_act(), nullptr));
        Display::Refresh();
        base_ = lv_mem_used();
    }
    size_t base_ = 0;
};

TEST_F(LvglWidgetsB, TableCellsSizeTheTableAndDraw) {
    lv_obj_t *t = lv_table_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(t, 0, 0);
    lv_table_set_col_cnt(t, 2);
    lv_table_set_col_width(t, 0, 60);
    lv_table_set_col_width(t, 1, 100);
    lv_table_set_cell_value(t, 0, 0, "Name");
    lv_table_set_cell_value(t, 2, 1, "far");
    EXPECT_EQ(lv_table_get_row_cnt(t), 3) << "a cell below the last row adds rows";
    EXPECT_STREQ(lv_table_get_cell_value(t, 2, 1), "far");
    EXPECT_STREQ(lv_table_get_cell_value(t, 1, 1), "") << "an empty cell";
    EXPECT_STREQ(lv_table_get_cell_value(t, 9, 9), "") << "out of range";
    lv_table_set_cell_value(t, 0, 2, "x");
    EXPECT_EQ(lv_table_get_col_cnt(t), 2) << "no column is made by a value";
    lv_table_set_col_cnt(t, 13);
    EXPECT_EQ(lv_table_get_col_cnt(t), 2) << "at most 12 columns";
    EXPECT_EQ(lv_table_get_col_width(t, 12), 0);

    lv_coord_t pl = lv_obj_get_style_pad_left(t, LV_TABLE_PART_BG),
               pr = lv_obj_get_style_pad_right(t, LV_TABLE_PART_BG);
    EXPECT_EQ(lv_obj_get_width(t), 160 + pl + pr) << "the columns' widths";
    lv_coord_t h3 = lv_obj_get_height(t);
    // A long text in a narrow cell wraps and makes its row taller, unless cropped.
    lv_table_set_cell_value(t, 1, 0, "a long text that wraps");
    EXPECT_GT(lv_obj_get_height(t), h3 + 20);
    lv_table_set_cell_crop(t, 1, 0, true);
    EXPECT_EQ(lv_obj_get_height(t), h3);
    EXPECT_EQ(lv_table_get_cell_crop(t, 1, 0), 1);

    // Formats are per cell and survive a new value.
    lv_table_set_cell_align(t, 0, 0, LV_LABEL_ALIGN_RIGHT);
    lv_table_set_cell_type(t, 0, 0, 3);
    lv_table_set_cell_value(t, 0, 0, "Item");
    EXPECT_EQ(lv_table_get_cell_align(t, 0, 0), LV_LABEL_ALIGN_RIGHT);
    EXPECT_EQ(lv_table_get_cell_type(t, 0, 0), 3);
    EXPECT_EQ(lv_table_get_cell_type(t, 1, 1), 1) << "CELL1 by default";
    lv_table_set_cell_type(t, 1, 1, 9);
    EXPECT_EQ(lv_table_get_cell_type(t, 1, 1), 4) << "types above 4 are 4";
    EXPECT_STREQ(lv_table_get_cell_value(t, 0, 0), "Item");

    // Drawing: each cell in its type's style; a merged cell spans both columns.
    lv_obj_set_style_local_bg_opa(t, LV_TABLE_PART_CELL3, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_obj_set_style_local_bg_color(t, LV_TABLE_PART_CELL3, LV_STATE_DEFAULT, LV_COLOR_RED);
    // The 14-pixel font: "Item" leaves the left of its 60-pixel column clear.
    lv_obj_set_style_local_text_font(t, LV_TABLE_PART_CELL3, LV_STATE_DEFAULT, &lv_font_montserrat_14);
    lv_table_set_cell_type(t, 2, 0, 3);
    lv_table_set_cell_merge_right(t, 2, 0, true);
    EXPECT_TRUE(lv_table_get_cell_merge_right(t, 2, 0));
    Display::Refresh();
    lv_coord_t pt = lv_obj_get_style_pad_top(t, LV_TABLE_PART_BG);
    lv_coord_t row0_h = 0;
    for (int y = pt + 1; y < 100 && Display::Px(pl + 5, y) == Display::C(LV_COLOR_RED); y++)
        row0_h++;
    EXPECT_GT(row0_h, 14) << "cell (0, 0) is a CELL3 cell (under its top line)";
    EXPECT_NE(Display::Px(pl + 65, pt + 3), Display::C(LV_COLOR_RED)) << "cell (0, 1) is not";
    lv_coord_t y_last = (lv_coord_t)(t->coords.y2 - lv_obj_get_style_pad_bottom(t, LV_TABLE_PART_BG) - 3);
    EXPECT_EQ(Display::Px(pl + 150, y_last), Display::C(LV_COLOR_RED)) << "merged over the second column";
    // The text is drawn right-aligned in its cell: nothing in its left third.
    lv_coord_t tp = lv_obj_get_style_pad_top(t, LV_TABLE_PART_CELL3);
    lv_area_t left_half = {(lv_coord_t)(pl + 1), (lv_coord_t)(pt + tp), (lv_coord_t)(pl + 15),
                           (lv_coord_t)(pt + tp + 13)};
    lv_area_t right_half = {(lv_coord_t)(pl + 25), (lv_coord_t)(pt + tp), (lv_coord_t)(pl + 45),
                            (lv_coord_t)(pt + tp + 13)};
    int area = 15 * 14;
    EXPECT_EQ(count(left_half, LV_COLOR_RED), area);
    EXPECT_LT(count(right_half, LV_COLOR_RED), 21 * 14 - 40) << "text on the right";

    // A copy has the cells and formats; both give their memory back.
    lv_obj_t *c = lv_table_create(lv_scr_act(), t);
    EXPECT_STREQ(lv_table_get_cell_value(c, 2, 1), "far");
    EXPECT_EQ(lv_table_get_cell_align(c, 0, 0), LV_LABEL_ALIGN_RIGHT);
    EXPECT_EQ(lv_obj_get_height(c), lv_obj_get_height(t));
    lv_table_set_row_cnt(t, 1);
    EXPECT_STREQ(lv_table_get_cell_value(t, 2, 1), "");
    lv_obj_del(c);
    lv_obj_del(t);
    EXPECT_EQ(lv_mem_used(), base_);

    // Null tables are refused.
    lv_table_set_cell_value(nullptr, 0, 0, "x");
    EXPECT_STREQ(lv_table_get_cell_value(nullptr, 0, 0), "");
    EXPECT_EQ(lv_table_get_pressed_cell(nullptr, nullptr, nullptr), LV_RES_INV);
}

namespace {
uint16_t clicked_row, clicked_col;
void table_clicked(lv_obj_t *t, lv_event_t e) {
    if (e == LV_EVENT_CLICKED && lv_table_get_pressed_cell(t, &clicked_row, &clicked_col) != LV_RES_OK)
        clicked_row = clicked_col = 0xFFFF;
}
} // namespace

TEST_F(LvglWidgetsB, TablePressedCellUnderThePointer) {
    lv_obj_t *t = lv_table_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(t, 10, 10);
    lv_table_set_col_cnt(t, 3);
    for (uint16_t c = 0; c < 3; c++)
        lv_table_set_col_width(t, c, 60);
    lv_table_set_row_cnt(t, 4);
    lv_table_set_cell_merge_right(t, 3, 0, true);
    lv_obj_set_event_cb(t, table_clicked);
    uint16_t r = 0, c = 0;
    EXPECT_EQ(lv_table_get_pressed_cell(t, &r, &c), LV_RES_INV) << "nothing pressed yet";
    lv_coord_t x0 = (lv_coord_t)(10 + lv_obj_get_style_pad_left(t, LV_TABLE_PART_BG));
    lv_coord_t y0 = (lv_coord_t)(10 + lv_obj_get_style_pad_top(t, LV_TABLE_PART_BG));
    lv_coord_t row_h =
        (lv_coord_t)((lv_obj_get_height(t) - (y0 - 10) - lv_obj_get_style_pad_bottom(t, LV_TABLE_PART_BG)) /
                     4);
    Click((lv_coord_t)(x0 + 130), (lv_coord_t)(y0 + row_h + row_h / 2));
    EXPECT_EQ(clicked_row, 1);
    EXPECT_EQ(clicked_col, 2);
    Click((lv_coord_t)(x0 + 70), (lv_coord_t)(y0 + 3 * row_h + row_h / 2));
    EXPECT_EQ(clicked_row, 3);
    EXPECT_EQ(clicked_col, 0) << "the merged cell";
    lv_obj_del(t);
    EXPECT_EQ(lv_mem_used(), base_);
}

// Tiles of the view's size at (0, 0), (1, 0) and (1, 1): drags, keys and
// calls load only valid ones, and each load reports its index.
TEST_F(LvglWidgetsB, TileViewLoadsOnlyValidTiles) {
    lv_obj_t *tv = lv_tileview_create(lv_scr_act(), nullptr);
    EXPECT_EQ(lv_obj_get_width(tv), lvtest::kW) << "as large as its parent";
    lv_obj_set_event_cb(tv, record);
    lv_tileview_set_anim_time(tv, 100);
    EXPECT_EQ(lv_tileview_get_anim_time(tv), 100);
    auto *pos = static_cast<lv_point_t *>(lv_port_alloc(3 * sizeof(lv_point_t)));
    pos[0] = {0, 0};
    pos[1] = {1, 0};
    pos[2] = {1, 1};
    lv_tileview_set_valid_positions(tv, pos, 3);
    const lv_color_t colors[] = {LV_COLOR_RED, LV_COLOR_GREEN, LV_COLOR_BLUE};
    for (int i = 0; i < 3; i++) {
        lv_obj_t *tile = lvtest::Box(0, 0, lvtest::kW, lvtest::kH, colors[i], tv);
        lv_obj_set_pos(tile, (lv_coord_t)(pos[i].x * lvtest::kW), (lv_coord_t)(pos[i].y * lvtest::kH));
        lv_tileview_add_element(tv, tile);
    }
    auto shown = [] {
        Display::Refresh();
        return Display::Px(120, 160);
    };
    auto at = [&](lv_coord_t x, lv_coord_t y) {
        lv_coord_t ax = -1, ay = -1;
        lv_tileview_get_tile_act(tv, &ax, &ay);
        return ax == x && ay == y;
    };
    EXPECT_EQ(shown(), Display::C(LV_COLOR_RED));

    lv_tileview_set_tile_act(tv, 1, 0, LV_ANIM_OFF);
    EXPECT_EQ(shown(), Display::C(LV_COLOR_GREEN));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, LV_EVENT_VALUE_CHANGED);
    EXPECT_EQ(events[0].value, 1u);
    lv_tileview_set_tile_act(tv, 0, 1, LV_ANIM_OFF);
    EXPECT_TRUE(at(1, 0)) << "(0, 1) is not valid";
    EXPECT_EQ(events.size(), 1u);

    // Dragged left a third of a tile from (1, 0): nothing valid there, back.
    events.clear();
    Drag({200, 160}, {40, 160});
    Run(200);
    EXPECT_TRUE(at(1, 0));
    EXPECT_EQ(shown(), Display::C(LV_COLOR_GREEN));
    Drag({40, 160}, {200, 160});
    Run(200);
    EXPECT_TRUE(at(0, 0)) << "dragged right: the tile on the left";
    EXPECT_EQ(shown(), Display::C(LV_COLOR_RED));
    Drag({120, 300}, {120, 100});
    Run(200);
    EXPECT_TRUE(at(0, 0)) << "no tile below (0, 0)";
    // A small drag is not enough.
    Drag({200, 160}, {180, 160});
    Run(200);
    EXPECT_TRUE(at(0, 0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, 0u);

    // Keys: the arrows go to the neighbour when it is valid.
    lv_group_t *g = lv_group_create();
    lv_group_add_obj(g, tv);
    lv_indev_set_group(keypad_, g);
    Key(LV_KEY_RIGHT);
    Key(LV_KEY_DOWN);
    Run(200);
    EXPECT_TRUE(at(1, 1));
    EXPECT_EQ(shown(), Display::C(LV_COLOR_BLUE));
    Key(LV_KEY_LEFT);
    EXPECT_TRUE(at(1, 1));
    lv_indev_set_group(keypad_, nullptr);
    lv_group_del(g);

    // New positions without the active tile show the first of them; a copy
    // has its own array.
    auto *two = static_cast<lv_point_t *>(lv_port_alloc(2 * sizeof(lv_point_t)));
    two[0] = {1, 0};
    two[1] = {0, 0};
    lv_tileview_set_valid_positions(tv, two, 2);
    EXPECT_TRUE(at(1, 0));
    EXPECT_EQ(shown(), Display::C(LV_COLOR_GREEN));
    lv_tileview_set_tile_act(tv, 0, 0, LV_ANIM_OFF);
    EXPECT_EQ(shown(), Display::C(LV_COLOR_RED));
    lv_obj_t *copy = lv_tileview_create(lv_scr_act(), tv);
    lv_tileview_set_tile_act(copy, 0, 0, LV_ANIM_OFF);
    lv_coord_t cx = -1, cy = -1;
    lv_tileview_get_tile_act(copy, &cx, &cy);
    EXPECT_EQ(cx, 0);
    lv_obj_del(copy);
    lv_obj_del(tv);
    EXPECT_EQ(lv_mem_used(), base_);
    lv_tileview_set_valid_positions(nullptr, nullptr, 0);
    lv_tileview_get_tile_act(nullptr, &cx, &cy);
}

TEST_F(LvglWidgetsB, CalendarDaysOfTheWeek) {
    struct {
        uint32_t y, m, d;
        uint8_t want;
    } cases[] = {{2020, 1, 1, 3},   {2018, 1, 1, 1}, {2000, 2, 29, 2},
                 {2024, 12, 25, 3}, {1900, 3, 1, 4}, {2020, 3, 1, 0}};
    for (auto &c : cases)
        EXPECT_EQ(lv_calendar_get_day_of_week(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
}

// March 2020 starts on a Sunday: its dates fill the grid from the first cell.
TEST_F(LvglWidgetsB, CalendarHighlightsPressesAndMonths) {
    lv_obj_t *cal = lv_calendar_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(cal, 5, 5);
    lv_obj_set_size(cal, 230, 230);
    lv_obj_set_event_cb(cal, record);
    lv_calendar_date_t showed = {2020, 3, 1}, today = {2020, 3, 10};
    lv_calendar_set_showed_date(cal, &showed);
    lv_calendar_set_today_date(cal, &today);
    auto *hl = static_cast<lv_calendar_date_t *>(lv_port_alloc(2 * sizeof(lv_calendar_date_t)));
    hl[0] = {2020, 3, 5};
    hl[1] = {2020, 4, 2}; // shown in March's last row, among April's first days
    lv_calendar_set_highlighted_dates(cal, hl, 2);
    EXPECT_EQ(lv_calendar_get_highlighted_dates_num(cal), 2);
    EXPECT_EQ(lv_calendar_get_highlighted_dates(cal), hl);
    EXPECT_EQ(lv_calendar_get_pressed_date(cal), nullptr) << "nothing pressed yet";
    lv_obj_set_style_local_bg_color(cal, LV_CALENDAR_PART_DATE, LV_STATE_CHECKED, LV_COLOR_RED);
    lv_obj_set_style_local_bg_opa(cal, LV_CALENDAR_PART_DATE, LV_STATE_CHECKED, LV_OPA_COVER);
    lv_obj_set_style_local_radius(cal, LV_CALENDAR_PART_DATE, LV_STATE_CHECKED, 0);
    Display::Refresh();
    // The red cells: two, the first in the top row's fifth column (Thursday).
    std::vector<lv_area_t> boxes; // each red cell's extent
    for (int y = 5; y < 235; y++)
        for (int x = 5; x < 235; x++) {
            if (Display::Px(x, y) != Display::C(LV_COLOR_RED)) continue;
            bool found = false;
            for (auto &b : boxes)
                if (LV_MATH_ABS(b.x1 - x) < 40 && LV_MATH_ABS(b.y1 - y) < 40) {
                    b.x1 = LV_MATH_MIN(b.x1, (lv_coord_t)x);
                    b.x2 = LV_MATH_MAX(b.x2, (lv_coord_t)x);
                    b.y2 = LV_MATH_MAX(b.y2, (lv_coord_t)y);
                    found = true;
                }
            if (!found) boxes.push_back({(lv_coord_t)x, (lv_coord_t)y, (lv_coord_t)x, (lv_coord_t)y});
        }
    std::vector<lv_point_t> centres;
    for (auto &b : boxes)
        centres.push_back({(lv_coord_t)((b.x1 + b.x2) / 2), (lv_coord_t)((b.y1 + b.y2) / 2)});
    ASSERT_EQ(centres.size(), 2u);
    EXPECT_GT(centres[0].x, 5 + 230 * 4 / 7 - 5);
    EXPECT_LT(centres[0].x, 5 + 230 * 5 / 7 + 5);
    EXPECT_NEAR(centres[1].x, centres[0].x, 3) << "April 2 is a Thursday too";
    EXPECT_GT(centres[1].y, centres[0].y + 80) << "four weeks later";

    // Pressing a date reports it, from the shown month or the next.
    Click(centres[0].x, centres[0].y);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, LV_EVENT_VALUE_CHANGED);
    lv_calendar_date_t *p = lv_calendar_get_pressed_date(cal);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->year, 2020);
    EXPECT_EQ(p->month, 3);
    EXPECT_EQ(p->day, 5);
    Click(centres[1].x, centres[1].y);
    p = lv_calendar_get_pressed_date(cal);
    EXPECT_EQ(p->month, 4);
    EXPECT_EQ(p->day, 2);

    // The header's arrows step the month, across the year too; no event.
    events.clear();
    lv_coord_t hy = (lv_coord_t)(5 + lv_obj_get_style_pad_top(cal, LV_CALENDAR_PART_BG) + 8);
    lv_coord_t lx = (lv_coord_t)(5 + lv_obj_get_style_pad_left(cal, LV_CALENDAR_PART_BG) + 10);
    lv_coord_t rx = (lv_coord_t)(235 - lv_obj_get_style_pad_right(cal, LV_CALENDAR_PART_BG) - 10);
    Click(rx, hy);
    EXPECT_EQ(lv_calendar_get_showed_date(cal)->month, 4);
    for (int i = 0; i < 4; i++)
        Click(lx, hy);
    EXPECT_EQ(lv_calendar_get_showed_date(cal)->month, 12);
    EXPECT_EQ(lv_calendar_get_showed_date(cal)->year, 2019);
    for (auto &e : events)
        EXPECT_NE(e.event, LV_EVENT_VALUE_CHANGED);
    // Keys too.
    lv_group_t *g = lv_group_create();
    lv_group_add_obj(g, cal);
    lv_indev_set_group(keypad_, g);
    Key(LV_KEY_RIGHT);
    EXPECT_EQ(lv_calendar_get_showed_date(cal)->month, 1);
    EXPECT_EQ(lv_calendar_get_showed_date(cal)->year, 2020);
    lv_indev_set_group(keypad_, nullptr);
    lv_group_del(g);

    lv_calendar_date_t bad = {2020, 13, 1};
    lv_calendar_set_showed_date(cal, &bad);
    EXPECT_EQ(lv_calendar_get_showed_date(cal)->month, 1) << "no 13th month";
    lv_obj_t *copy = lv_calendar_create(lv_scr_act(), cal);
    EXPECT_EQ(lv_calendar_get_highlighted_dates_num(copy), 2);
    EXPECT_NE(lv_calendar_get_highlighted_dates(copy), hl) << "its own array";
    EXPECT_EQ(lv_calendar_get_today_date(copy)->day, 10);
    lv_obj_del(copy);
    lv_obj_del(cal);
    EXPECT_EQ(lv_mem_used(), base_);
    EXPECT_EQ(lv_calendar_get_showed_date(nullptr), nullptr);
    lv_calendar_set_highlighted_dates(nullptr, nullptr, 0);
}

namespace {
// The 16-bit colour's channels scaled to 0..255.
struct Rgb {
    int r, g, b;
};
Rgb rgb_of(uint16_t px) {
    return {(px >> 11) * 255 / 31, ((px >> 5) & 63) * 255 / 63, (px & 31) * 255 / 31};
}
} // namespace

// A 200-pixel disc at (20, 20): the ring shows the hues clockwise from the
// right; the pointer, keys and the hole's clicks work the channel.
TEST_F(LvglWidgetsB, ColourPickerDiscShowsAndTakesTheHue) {
    lv_obj_t *cp = lv_cpicker_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(cp, 20, 20);
    lv_obj_set_size(cp, 200, 200);
    lv_obj_set_style_local_scale_width(cp, LV_CPICKER_PART_MAIN, LV_STATE_DEFAULT, 30);
    lv_obj_set_event_cb(cp, record);
    lv_color_hsv_t hsv = lv_cpicker_get_hsv(cp);
    EXPECT_EQ(hsv.h, 0);
    EXPECT_EQ(hsv.s, 100);
    EXPECT_EQ(hsv.v, 100);
    EXPECT_EQ(Display::C(lv_cpicker_get_color(cp)), Display::C(LV_COLOR_RED));
    EXPECT_TRUE(lv_cpicker_set_hue(cp, 180));
    EXPECT_FALSE(lv_cpicker_set_hue(cp, 180)) << "no change";
    EXPECT_TRUE(lv_cpicker_set_hsv(cp, {400, 150, 50}));
    hsv = lv_cpicker_get_hsv(cp);
    EXPECT_EQ(hsv.h, 40) << "hues wrap";
    EXPECT_EQ(hsv.s, 100) << "saturation at most 100";
    EXPECT_EQ(hsv.v, 50);
    EXPECT_TRUE(lv_cpicker_set_color(cp, LV_COLOR_BLUE));
    EXPECT_NEAR(lv_cpicker_get_hue(cp), 240, 2);
    EXPECT_TRUE(events.empty()) << "calls send no events";

    lv_cpicker_set_hsv(cp, {180, 100, 100});
    Display::Refresh();
    // The ring's middle is 85 from the centre (120, 120).
    Rgb right = rgb_of(Display::Px(205, 120)), down = rgb_of(Display::Px(120, 205));
    EXPECT_GT(right.r, 200) << "hue 0: red";
    EXPECT_LT(right.g + right.b, 80);
    EXPECT_GT(down.g, 200) << "hue 90: yellowish green";
    EXPECT_LT(down.b, 40);
    EXPECT_EQ(Display::Px(35, 120), Display::C(lv_cpicker_get_color(cp))) << "the knob in the colour, at 180";
    lv_cpicker_set_knob_colored(cp, false);
    EXPECT_FALSE(lv_cpicker_get_knob_colored(cp));
    Display::Refresh();
    EXPECT_NE(Display::Px(35, 120), Display::C(lv_cpicker_get_color(cp)));

    // On the ring: the angle is the hue; each change reports.
    Touch(120, 205, true);
    EXPECT_NEAR(lv_cpicker_get_hue(cp), 90, 1);
    Touch(35, 120, true);
    Touch(35, 120, false);
    EXPECT_NEAR(lv_cpicker_get_hue(cp), 180, 1);
    int changes = 0;
    for (auto &e : events)
        changes += e.event == LV_EVENT_VALUE_CHANGED;
    EXPECT_EQ(changes, 2);

    // A double click in the hole moves to saturation; there the ring sets it.
    Click(120, 120);
    Click(120, 120);
    EXPECT_EQ(lv_cpicker_get_color_mode(cp), LV_CPICKER_COLOR_MODE_SATURATION);
    EXPECT_EQ(lv_cpicker_get_hue(cp), 180) << "the hole sets nothing";
    Click(120, 205);
    EXPECT_NEAR(lv_cpicker_get_saturation(cp), 25, 1);
    // A long press in the hole gives the channel its default.
    Touch(120, 120, true);
    Run(600);
    Touch(120, 120, false);
    EXPECT_EQ(lv_cpicker_get_saturation(cp), 100);
    lv_cpicker_set_color_mode_fixed(cp, true);
    Run(700);
    Click(120, 120);
    Click(120, 120);
    EXPECT_EQ(lv_cpicker_get_color_mode(cp), LV_CPICKER_COLOR_MODE_SATURATION) << "fixed";

    // Keys step the channel; the hue wraps.
    lv_cpicker_set_color_mode(cp, LV_CPICKER_COLOR_MODE_HUE);
    lv_cpicker_set_hue(cp, 359);
    lv_group_t *g = lv_group_create();
    lv_group_add_obj(g, cp);
    lv_indev_set_group(keypad_, g);
    Key(LV_KEY_RIGHT);
    EXPECT_EQ(lv_cpicker_get_hue(cp), 0);
    Key(LV_KEY_LEFT);
    Key(LV_KEY_LEFT);
    EXPECT_EQ(lv_cpicker_get_hue(cp), 358);
    lv_indev_set_group(keypad_, nullptr);
    lv_group_del(g);

    lv_obj_t *copy = lv_cpicker_create(lv_scr_act(), cp);
    EXPECT_EQ(lv_cpicker_get_hue(copy), 358);
    EXPECT_TRUE(lv_cpicker_get_color_mode_fixed(copy));
    lv_obj_del(copy);
    lv_obj_del(cp);
    EXPECT_EQ(lv_mem_used(), base_);
    EXPECT_FALSE(lv_cpicker_set_hsv(nullptr, {1, 1, 1}));
    EXPECT_EQ(lv_cpicker_get_value(nullptr), 0);
}

// A bar: the channel runs along its width.
TEST_F(LvglWidgetsB, ColourPickerBarRunsAlongItsWidth) {
    lv_obj_t *cp = lv_cpicker_create(lv_scr_act(), nullptr);
    lv_cpicker_set_type(cp, LV_CPICKER_TYPE_RECT);
    lv_obj_set_pos(cp, 20, 100);
    lv_obj_set_size(cp, 201, 30);
    lv_cpicker_set_color_mode(cp, LV_CPICKER_COLOR_MODE_VALUE);
    Click(20, 115);
    EXPECT_EQ(lv_cpicker_get_value(cp), 0);
    Click(120, 115);
    EXPECT_EQ(lv_cpicker_get_value(cp), 50);
    Click(220, 115);
    EXPECT_EQ(lv_cpicker_get_value(cp), 100) << "the last pixel";
    lv_cpicker_set_knob_colored(cp, false);
    Display::Refresh();
    Rgb left = rgb_of(Display::Px(25, 115)), mid = rgb_of(Display::Px(150, 115));
    EXPECT_LT(left.r, 30) << "value 0 is black";
    EXPECT_GT(mid.r, 120) << "hue 0 brighter to the right";
    EXPECT_LT(mid.g, 20);
    lv_obj_del(cp);
    EXPECT_EQ(lv_mem_used(), base_);
}

// Masks of an object mask are relative to it and apply to its children.
TEST_F(LvglWidgetsB, ObjectMaskClipsItsChildren) {
    lv_obj_t *om = lv_objmask_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(om, 20, 20);
    lv_obj_set_size(om, 100, 100);
    lv_obj_t *box = lvtest::Box(0, 0, 100, 100, LV_COLOR_RED, om);
    lv_obj_set_style_local_radius(box, LV_OBJ_PART_MAIN, LV_STATE_DEFAULT, 0);
    lv_obj_set_style_local_border_width(box, LV_OBJ_PART_MAIN, LV_STATE_DEFAULT, 0);
    auto red = [](int x, int y) { return Display::Px(x, y) == Display::C(LV_COLOR_RED); };
    Display::Refresh();
    EXPECT_TRUE(red(21, 21));

    lv_area_t all = {0, 0, 99, 99};
    lv_draw_mask_radius_param_t round;
    lv_draw_mask_radius_init(&round, &all, LV_RADIUS_CIRCLE, false);
    lv_objmask_mask_t *m = lv_objmask_add_mask(om, &round);
    ASSERT_NE(m, nullptr);
    memset(&round, 0, sizeof round); // the mask keeps its own copy
    Display::Refresh();
    EXPECT_FALSE(red(22, 22)) << "a round corner";
    EXPECT_TRUE(red(70, 70));
    EXPECT_EQ(lv_draw_mask_get_cnt(), 0) << "no mask left active after drawing";

    // Updated to the top-left quarter; moving the object moves the mask.
    lv_area_t quarter = {0, 0, 49, 49};
    lv_draw_mask_radius_param_t q;
    lv_draw_mask_radius_init(&q, &quarter, 0, false);
    lv_objmask_update_mask(om, m, &q);
    lv_obj_set_pos(om, 120, 120);
    Display::Refresh();
    EXPECT_TRUE(red(125, 125));
    EXPECT_FALSE(red(190, 190));
    // A second mask applies too: a line keeps what is below y = 20.
    lv_draw_mask_line_param_t line;
    lv_draw_mask_line_points_init(&line, 0, 20, 99, 20, LV_DRAW_MASK_LINE_SIDE_BOTTOM);
    lv_objmask_mask_t *m2 = lv_objmask_add_mask(om, &line);
    Display::Refresh();
    EXPECT_FALSE(red(125, 125));
    EXPECT_TRUE(red(125, 150));
    EXPECT_FALSE(red(190, 190));

    // Refusals: a parameter block of no known type, a mask not of this object.
    lv_draw_mask_radius_param_t bad = q;
    bad.dsc.type = (lv_draw_mask_type_t)9;
    EXPECT_EQ(lv_objmask_add_mask(om, &bad), nullptr);
    lv_obj_t *other = lv_objmask_create(lv_scr_act(), nullptr);
    lv_objmask_update_mask(other, m, &q);
    lv_objmask_remove_mask(other, m);
    lv_obj_del(other);

    lv_objmask_remove_mask(om, m);
    Display::Refresh();
    EXPECT_TRUE(red(190, 190));
    EXPECT_FALSE(red(125, 125)) << "the line stays";
    lv_obj_t *copy = lv_objmask_create(lv_scr_act(), om);
    lv_objmask_remove_mask(om, nullptr);
    Display::Refresh();
    EXPECT_TRUE(red(125, 125));
    (void)m2;
    lv_obj_del(copy);
    lv_obj_del(om);
    EXPECT_EQ(lv_mem_used(), base_);
    EXPECT_EQ(lv_objmask_add_mask(nullptr, &q), nullptr);
}
