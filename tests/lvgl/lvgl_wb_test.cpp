// Tables, tile views, calendars, colour pickers and object masks: drawn into
// the memory frame and driven by an emulated pointer and keypad; each test's
// objects give the toolkit's heap back when deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../components/lvgl/toolkit/widgets/lv_widgets.h"
#include "lv_test_display.h"

using lvtest::Display;

namespace {

lv_indev_data_t pointer_data, key_data;
bool read_pointer(lv_indev_drv_t *, lv_indev_data_t *d) {
    *d = pointer_data;
    return false;
}
bool read_keys(lv_indev_drv_t *, lv_indev_data_t *d) {
    *d = key_data;
    return false;
}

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

class LvglWidgetsB : public ::testing::Test {
  protected:
    void SetUp() override {
        Display::Start(false);
        events.clear();
        if (!pointer_) {
            lv_indev_drv_t d;
            lv_indev_drv_init(&d);
            d.type = LV_INDEV_TYPE_POINTER;
            d.read_cb = read_pointer;
            pointer_ = lv_indev_drv_register(&d);
            lv_indev_drv_init(&d);
            d.type = LV_INDEV_TYPE_KEYPAD;
            d.read_cb = read_keys;
            keypad_ = lv_indev_drv_register(&d);
        }
        // The theme's styles of these kinds are made with the first objects.
        lv_obj_del(lv_table_create(lv_scr_act(), nullptr));
        Display::Refresh();
        base_ = lv_mem_used();
    }
    static void Run(int ms) {
        for (int t = 0; t < ms; t += 10) {
            lv_tick_inc(10);
            lv_task_handler();
        }
    }
    static void Touch(lv_coord_t x, lv_coord_t y, bool pressed) {
        pointer_data.point = {x, y};
        pointer_data.state = pressed ? LV_INDEV_STATE_PR : LV_INDEV_STATE_REL;
        Run(40);
    }
    static void Click(lv_coord_t x, lv_coord_t y) {
        Touch(x, y, true);
        Touch(x, y, false);
    }
    static void Drag(lv_point_t from, lv_point_t to) {
        Touch(from.x, from.y, true);
        for (int i = 1; i <= 8; i++)
            Touch((lv_coord_t)(from.x + (to.x - from.x) * i / 8),
                  (lv_coord_t)(from.y + (to.y - from.y) * i / 8), true);
        Touch(to.x, to.y, false);
    }
    static void Key(uint32_t k) {
        key_data.key = k;
        key_data.state = LV_INDEV_STATE_PR;
        Run(40);
        key_data.state = LV_INDEV_STATE_REL;
        Run(40);
    }
    size_t base_ = 0;
    static inline lv_indev_t *pointer_, *keypad_;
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
