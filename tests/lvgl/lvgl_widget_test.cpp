// The widgets: each group made, called with valid arguments and deleted with
// the heap back where it started; values, sizes and states as they behave;
// copies that keep their own data.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lv_test_display.h"

using lvtest::Display;

namespace {

lv_indev_data_t pointer_data;
bool read_pointer(lv_indev_drv_t *, lv_indev_data_t *d) {
    *d = pointer_data;
    return false;
}

int value_changes;
void count_changes(lv_obj_t *, lv_event_t e) {
    if (e == LV_EVENT_VALUE_CHANGED) value_changes++;
}

} // namespace

class LvglWidget : public ::testing::Test {
  protected:
    void SetUp() override {
        Display::Start(false); // the material theme, as the board starts
        value_changes = 0;
        if (!pointer_) {
            lv_indev_drv_t d;
            lv_indev_drv_init(&d);
            d.type = LV_INDEV_TYPE_POINTER;
            d.read_cb = read_pointer;
            pointer_ = lv_indev_drv_register(&d);
        }
        lv_refr_now(nullptr);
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
    size_t base_ = 0;
    static inline lv_indev_t *pointer_;
};

// Per group: create, call its setters and getters, draw, delete.
TEST_F(LvglWidget, EveryGroupCreatesDrawsAndFreesItsHeap) {
    static lv_point_t *pts;
    struct Group {
        const char *name;
        std::function<lv_obj_t *(lv_obj_t *)> make;
    } groups[] = {
        {"obj", [](lv_obj_t *p) { return lv_obj_create(p, nullptr); }},
        {"cont",
         [](lv_obj_t *p) {
             lv_obj_t *c = lv_cont_create(p, nullptr);
             lv_cont_set_layout(c, LV_LAYOUT_COLUMN_MID);
             lv_cont_set_fit(c, LV_FIT_TIGHT);
             lv_btn_create(c, nullptr);
             return c;
         }},
        {"btn",
         [](lv_obj_t *p) {
             lv_obj_t *b = lv_btn_create(p, nullptr);
             lv_btn_set_checkable(b, true);
             lv_btn_set_state(b, LV_BTN_STATE_CHECKED_RELEASED);
             lv_btn_set_fit2(b, LV_FIT_TIGHT, LV_FIT_NONE);
             lv_label_create(b, nullptr);
             return b;
         }},
        {"label",
         [](lv_obj_t *p) {
             lv_obj_t *l = lv_label_create(p, nullptr);
             lv_label_set_text(l, "a #ff0000 red# word that wraps");
             lv_label_set_recolor(l, true);
             lv_label_set_long_mode(l, LV_LABEL_LONG_SROLL_CIRC);
             lv_obj_set_width(l, 40);
             lv_label_ins_text(l, 0, ">");
             lv_label_cut_text(l, 0, 1);
             lv_label_set_text_sel_start(l, 1);
             lv_label_set_text_sel_end(l, 3);
             return l;
         }},
        {"img",
         [](lv_obj_t *p) {
             lv_obj_t *i = lv_img_create(p, nullptr);
             lv_img_set_src(i, LV_SYMBOL_OK LV_SYMBOL_WIFI);
             lv_img_set_angle(i, 450);
             return i;
         }},
        {"line",
         [](lv_obj_t *p) {
             lv_obj_t *l = lv_line_create(p, nullptr);
             pts = static_cast<lv_point_t *>(lv_port_alloc(2 * sizeof(lv_point_t)));
             pts[0] = {0, 0};
             pts[1] = {30, 20};
             lv_line_set_points(l, pts, 2);
             lv_line_set_y_invert(l, true);
             return l;
         }},
        {"bar",
         [](lv_obj_t *p) {
             lv_obj_t *b = lv_bar_create(p, nullptr);
             lv_bar_set_range(b, -50, 50);
             lv_bar_set_type(b, LV_BAR_TYPE_SYMMETRICAL);
             lv_bar_set_value(b, 20, LV_ANIM_ON);
             return b;
         }},
        {"slider",
         [](lv_obj_t *p) {
             lv_obj_t *s = lv_slider_create(p, nullptr);
             lv_slider_set_value(s, 40, LV_ANIM_ON);
             lv_slider_set_type(s, LV_SLIDER_TYPE_RANGE);
             lv_slider_set_left_value(s, 10, LV_ANIM_OFF);
             return s;
         }},
        {"switch",
         [](lv_obj_t *p) {
             lv_obj_t *s = lv_switch_create(p, nullptr);
             lv_switch_toggle(s, LV_ANIM_ON);
             return s;
         }},
        {"checkbox",
         [](lv_obj_t *p) {
             lv_obj_t *c = lv_checkbox_create(p, nullptr);
             lv_checkbox_set_text(c, "Option");
             lv_checkbox_set_checked(c, true);
             return c;
         }},
        {"led",
         [](lv_obj_t *p) {
             lv_obj_t *l = lv_led_create(p, nullptr);
             lv_led_set_bright(l, 180);
             lv_led_toggle(l);
             return l;
         }},
        {"arc",
         [](lv_obj_t *p) {
             lv_obj_t *a = lv_arc_create(p, nullptr);
             lv_arc_set_type(a, LV_ARC_TYPE_REVERSE);
             lv_arc_set_value(a, 30);
             lv_arc_set_adjustable(a, true);
             lv_arc_set_rotation(a, 90);
             return a;
         }},
        {"qrcode",
         [](lv_obj_t *p) {
             lv_obj_t *q = lv_qrcode_create(p, 60, LV_COLOR_BLACK, LV_COLOR_WHITE);
             lv_qrcode_update(q, "hello", 5);
             return q;
         }},
    };
    for (const Group &g : groups) {
        SCOPED_TRACE(g.name);
        lv_obj_t *o = g.make(lv_scr_act());
        ASSERT_NE(o, nullptr);
        lv_obj_type_t type;
        lv_obj_get_type(o, &type);
        EXPECT_STREQ(type.type[0], (std::string("lv_") + g.name).c_str());
        lv_obj_invalidate(lv_scr_act());
        Run(300);
        lv_obj_del(o);
        Run(50);
        EXPECT_EQ(lv_mem_used(), base_);
    }
}

TEST_F(LvglWidget, CopiesKeepTheirOwnTextAndPoints) {
    lv_obj_t *l = lv_label_create(lv_scr_act(), nullptr);
    lv_label_set_text(l, "first");
    lv_obj_t *lc = lv_label_create(lv_scr_act(), l);
    lv_label_set_text(l, "second");
    EXPECT_STREQ(lv_label_get_text(lc), "first");
    lv_point_t *pts = static_cast<lv_point_t *>(lv_port_alloc(2 * sizeof(lv_point_t)));
    pts[0] = {0, 0};
    pts[1] = {10, 10};
    lv_obj_t *line = lv_line_create(lv_scr_act(), nullptr);
    lv_line_set_points(line, pts, 2);
    lv_obj_t *line2 = lv_line_create(lv_scr_act(), line);
    lv_obj_del(line); // frees pts; the copy's points are its own
    EXPECT_EQ(lv_obj_get_width(line2), 11);
    lv_obj_t *s = lv_slider_create(lv_scr_act(), nullptr);
    lv_slider_set_range(s, 5, 15);
    lv_obj_t *sc = lv_slider_create(lv_scr_act(), s);
    EXPECT_EQ(lv_slider_get_max_value(sc), 15);
    for (lv_obj_t *o : {l, lc, line2, s, sc})
        if (o != line) lv_obj_del(o);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglWidget, LabelSizesFollowTheLongMode) {
    lv_obj_t *l = lv_label_create(lv_scr_act(), nullptr);
    lv_label_set_text(l, "one two three four");
    lv_coord_t one_line = lv_obj_get_height(l), wide = lv_obj_get_width(l);
    lv_label_set_long_mode(l, LV_LABEL_LONG_BREAK);
    lv_obj_set_width(l, (lv_coord_t)(wide / 2));
    EXPECT_GE(lv_obj_get_height(l), 2 * one_line);
    lv_label_set_long_mode(l, LV_LABEL_LONG_CROP);
    lv_obj_set_height(l, one_line);
    EXPECT_EQ(lv_obj_get_height(l), one_line);
    lv_label_set_long_mode(l, LV_LABEL_LONG_EXPAND);
    EXPECT_EQ(lv_obj_get_width(l), wide);
    lv_point_t p;
    lv_label_get_letter_pos(l, 4, &p);
    EXPECT_GT(p.x, 0);
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(lv_label_get_letter_on(l, &p), 4u);
    lv_label_set_text_static(l, "static");
    EXPECT_STREQ(lv_label_get_text(l), "static");
}

TEST_F(LvglWidget, SliderFollowsThePointerAndSwitchToggles) {
    lv_obj_t *s = lv_slider_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(s, 20, 50);
    lv_obj_set_width(s, 201);
    lv_obj_set_event_cb(s, count_changes);
    Touch(120, 56, true); // the middle
    EXPECT_NEAR(lv_slider_get_value(s), 50, 1);
    EXPECT_TRUE(lv_slider_is_dragged(s));
    Touch(220, 56, true);
    EXPECT_EQ(lv_slider_get_value(s), 100);
    Touch(220, 56, false);
    EXPECT_GE(value_changes, 2);
    lv_obj_t *sw = lv_switch_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(sw, 20, 150);
    lv_obj_set_event_cb(sw, count_changes);
    value_changes = 0;
    Touch(30, 160, true);
    Touch(30, 160, false);
    EXPECT_TRUE(lv_switch_get_state(sw));
    EXPECT_TRUE(lv_obj_get_state(sw, 0) & LV_STATE_CHECKED);
    Touch(30, 160, true);
    Touch(30, 160, false);
    EXPECT_FALSE(lv_switch_get_state(sw));
    EXPECT_EQ(value_changes, 2);
    lv_obj_t *cb = lv_checkbox_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(cb, 20, 220);
    Touch((lv_coord_t)(cb->coords.x1 + 5), (lv_coord_t)(cb->coords.y1 + 5), true);
    Touch((lv_coord_t)(cb->coords.x1 + 5), (lv_coord_t)(cb->coords.y1 + 5), false);
    EXPECT_TRUE(lv_checkbox_is_checked(cb));
    EXPECT_TRUE(lv_obj_get_state(cb, LV_CHECKBOX_PART_BULLET) & LV_STATE_CHECKED) << "the bullet follows";
}

TEST_F(LvglWidget, BarAndArcValues) {
    lv_obj_t *b = lv_bar_create(lv_scr_act(), nullptr);
    lv_bar_set_range(b, 0, 10);
    lv_bar_set_value(b, 20, LV_ANIM_OFF);
    EXPECT_EQ(lv_bar_get_value(b), 10) << "kept in range";
    lv_bar_set_range(b, 10, 0); // refused
    EXPECT_EQ(lv_bar_get_max_value(b), 10);
    lv_obj_t *a = lv_arc_create(lv_scr_act(), nullptr);
    lv_arc_set_bg_angles(a, 0, 180);
    lv_arc_set_range(a, 0, 100);
    lv_arc_set_value(a, 50);
    EXPECT_EQ(lv_arc_get_angle_start(a), 0);
    EXPECT_EQ(lv_arc_get_angle_end(a), 90);
    lv_arc_set_type(a, LV_ARC_TYPE_REVERSE);
    lv_arc_set_value(a, 25);
    EXPECT_EQ(lv_arc_get_angle_start(a), 135);
    EXPECT_EQ(lv_arc_get_angle_end(a), 180);
    lv_obj_t *led = lv_led_create(lv_scr_act(), nullptr);
    lv_led_off(led);
    EXPECT_EQ(lv_led_get_bright(led), 120);
    lv_led_toggle(led);
    EXPECT_EQ(lv_led_get_bright(led), 255);
}
