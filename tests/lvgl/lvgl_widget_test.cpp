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

// The pointer's present position and state: Touch writes it, and read_pointer hands it to the
// toolkit whenever the input device is polled, so a touch lasts until the next Touch changes it.
lv_indev_data_t pointer_data;
bool read_pointer(lv_indev_drv_t *, lv_indev_data_t *d) {
    *d = pointer_data;
    // False tells the toolkit that no further samples are queued, so it stops asking until its
    // next poll.
    return false;
}

// Shared by all widgets that use count_changes as their event callback. SetUp clears it, and a
// test that moves on to another widget has to clear it again before counting.
int value_changes;
void count_changes(lv_obj_t *, lv_event_t e) {
    if (e == LV_EVENT_VALUE_CHANGED) value_changes++;
}

} // namespace

// Gives each test a started display, one emulated pointer and the heap use to return to. Time
// moves only when a test calls Run, directly or through Touch, so animations and input polling
// advance in steps the test controls.
class LvglWidget : public ::testing::Test {
  protected:
    void SetUp() override {
        Display::Start(false); // the material theme, as the board starts
        value_changes = 0;
        // pointer_ is static, so the device is registered by the first test to get here and kept
        // for the later ones; registering in each SetUp would add another pointer reading the same
        // data. It comes before base_ is taken, so its memory doesn't count against a test.
        if (!pointer_) {
            lv_indev_drv_t d;
            lv_indev_drv_init(&d);
            d.type = LV_INDEV_TYPE_POINTER;
            d.read_cb = read_pointer;
            pointer_ = lv_indev_drv_register(&d);
        }
        // Draws what is pending before the heap is measured, so that anything this first drawing
        // allocates and keeps is part of the baseline and doesn't look like a leak.
        lv_refr_now(nullptr);
        base_ = lv_mem_used();
    }
    // Emulates time without waiting: each step adds 10 ms to the toolkit's tick and then lets its
    // due tasks run. A time that isn't a multiple of 10 is rounded up, so Run(25) makes three
    // steps.
    static void Run(int ms) {
        for (int t = 0; t < ms; t += 10) {
            lv_tick_inc(10);
            lv_task_handler();
        }
    }
    // Sets the pointer and then runs 40 ms so the toolkit can notice it. A click takes two calls,
    // pressed and then released at the same point; two pressed calls at different points make a
    // drag.
    static void Touch(lv_coord_t x, lv_coord_t y, bool pressed) {
        pointer_data.point = {x, y};
        pointer_data.state = pressed ? LV_INDEV_STATE_PR : LV_INDEV_STATE_REL;
        Run(40);
    }
    // Heap use at the end of SetUp. Tests that delete all their objects compare lv_mem_used() with
    // it to show that nothing was left behind.
    size_t base_ = 0;
    static inline lv_indev_t *pointer_;
};

// Per group: create, call its setters and getters, draw, delete.
TEST_F(LvglWidget, EveryGroupCreatesDrawsAndFreesItsHeap) {
    // Static so that the line's lambda can use it without a capture.
    static lv_point_t *pts;
    // make returns the one object that the loop deletes, so whatever else it creates or allocates
    // must belong to that object, or the heap check fails.
    struct Group {
        // The widget's type name without its "lv_" prefix; the loop puts the prefix back and
        // compares, so "btn" must give "lv_btn".
        const char *name;
        std::function<lv_obj_t *(lv_obj_t *)> make;
    } groups[] = {
        {"obj", [](lv_obj_t *p) { return lv_obj_create(p, nullptr); }},
        {"cont",
         [](lv_obj_t *p) {
             lv_obj_t *c = lv_cont_create(p, nullptr);
             lv_cont_set_layout(c, LV_LAYOUT_COLUMN_MID);
             lv_cont_set_fit(c, LV_FIT_TIGHT);
             // No pointer to the button is kept: as a child it is deleted with the container.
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
             // Narrower than the text, so the circular scrolling has something to scroll while the
             // group runs.
             lv_obj_set_width(l, 40);
             // Inserting one letter at 0 and cutting one letter at 0 cancel out, so both editing
             // paths run and the text ends as it was set.
             lv_label_ins_text(l, 0, ">");
             lv_label_cut_text(l, 0, 1);
             lv_label_set_text_sel_start(l, 1);
             lv_label_set_text_sel_end(l, 3);
             return l;
         }},
        {"img",
         [](lv_obj_t *p) {
             lv_obj_t *i = lv_img_create(p, nullptr);
             // The two symbols are adjacent string literals and join into one text, so the image's
             // source is a symbol string and not picture data.
             lv_img_set_src(i, LV_SYMBOL_OK LV_SYMBOL_WIFI);
             // Angles are in tenths of a degree: 450 is 45 degrees.
             lv_img_set_angle(i, 450);
             return i;
         }},
        {"line",
         [](lv_obj_t *p) {
             lv_obj_t *l = lv_line_create(p, nullptr);
             // Taken from the toolkit's allocator because the line frees the array when it is
             // deleted; a static or stack array would not do here.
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
             // The left value belongs to the range type, so the type is set first. 10 stays below
             // the right value of 40.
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
             // The length is in bytes, without the closing zero: "hello" has 5.
             lv_qrcode_update(q, "hello", 5);
             return q;
         }},
    };
    for (const Group &g : groups) {
        // Adds the group's name to any failure below, since all groups share the same checks.
        SCOPED_TRACE(g.name);
        lv_obj_t *o = g.make(lv_scr_act());
        ASSERT_NE(o, nullptr);
        lv_obj_type_t type;
        lv_obj_get_type(o, &type);
        // type[0] is the object's own type; the entries after it are the types it is built on.
        EXPECT_STREQ(type.type[0], (std::string("lv_") + g.name).c_str());
        // Marks the whole screen for redrawing, so the 300 ms that follow cover drawing the widget
        // as well as the animations some groups start.
        lv_obj_invalidate(lv_scr_act());
        Run(300);
        lv_obj_del(o);
        // Lets the tasks run once more without the object, so the area it covered is redrawn
        // before the heap is compared.
        Run(50);
        EXPECT_EQ(lv_mem_used(), base_);
    }
}

TEST_F(LvglWidget, CopiesKeepTheirOwnTextAndPoints) {
    lv_obj_t *l = lv_label_create(lv_scr_act(), nullptr);
    lv_label_set_text(l, "first");
    lv_obj_t *lc = lv_label_create(lv_scr_act(), l);
    // Changed only after the copy was made: a copy sharing the original's buffer would no longer
    // read "first".
    lv_label_set_text(l, "second");
    EXPECT_STREQ(lv_label_get_text(lc), "first");
    lv_point_t *pts = static_cast<lv_point_t *>(lv_port_alloc(2 * sizeof(lv_point_t)));
    pts[0] = {0, 0};
    pts[1] = {10, 10};
    lv_obj_t *line = lv_line_create(lv_scr_act(), nullptr);
    lv_line_set_points(line, pts, 2);
    lv_obj_t *line2 = lv_line_create(lv_scr_act(), line);
    lv_obj_del(line); // frees pts; the copy's points are its own
    // The points run from x = 0 to x = 10 with both ends included, hence 11 pixels.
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
    // The label still follows its text here, so these are the size of the whole text on one line;
    // the later modes are measured against them.
    lv_coord_t one_line = lv_obj_get_height(l), wide = lv_obj_get_width(l);
    lv_label_set_long_mode(l, LV_LABEL_LONG_BREAK);
    // Half the full width can't hold the text on one line, so breaking must give at least two.
    lv_obj_set_width(l, (lv_coord_t)(wide / 2));
    EXPECT_GE(lv_obj_get_height(l), 2 * one_line);
    lv_label_set_long_mode(l, LV_LABEL_LONG_CROP);
    lv_obj_set_height(l, one_line);
    EXPECT_EQ(lv_obj_get_height(l), one_line);
    lv_label_set_long_mode(l, LV_LABEL_LONG_EXPAND);
    EXPECT_EQ(lv_obj_get_width(l), wide);
    lv_point_t p;
    // Letter 4 is the "t" of "two", after the three letters of "one" and a space. Asking for the
    // letter at the position just returned must give 4 again.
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
    // The slider covers x = 20 to 220, so 120 is (120 - 20) / 200, or 50 of its 100. One unit of
    // tolerance is left for rounding and padding.
    Touch(120, 56, true); // the middle
    EXPECT_NEAR(lv_slider_get_value(s), 50, 1);
    EXPECT_TRUE(lv_slider_is_dragged(s));
    // No release in between, so this continues the same drag, to the slider's last pixel: 20 + 201
    // - 1 = 220.
    Touch(220, 56, true);
    EXPECT_EQ(lv_slider_get_value(s), 100);
    Touch(220, 56, false);
    // At least one report for the value in the middle and one for the end; more are allowed, as a
    // drag may report in between.
    EXPECT_GE(value_changes, 2);
    lv_obj_t *sw = lv_switch_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(sw, 20, 150);
    lv_obj_set_event_cb(sw, count_changes);
    // Starts again from zero, so the exact count below holds only the switch's two clicks, one
    // change each.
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
    // The point is taken from the checkbox's own coordinates, 5 pixels in from its corner, so it
    // doesn't depend on the size the theme gives it.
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
    // Half the range covers half of the 180 degree background, so the indicator runs from 0 to 90.
    lv_arc_set_value(a, 50);
    EXPECT_EQ(lv_arc_get_angle_start(a), 0);
    EXPECT_EQ(lv_arc_get_angle_end(a), 90);
    lv_arc_set_type(a, LV_ARC_TYPE_REVERSE);
    // In reverse the indicator is fixed to the background's end and grows backwards: a quarter of
    // 180 is 45, so it starts at 180 - 45 = 135.
    lv_arc_set_value(a, 25);
    EXPECT_EQ(lv_arc_get_angle_start(a), 135);
    EXPECT_EQ(lv_arc_get_angle_end(a), 180);
    // 0..360 is the whole circle, for the background and a full indicator.
    lv_arc_set_type(a, LV_ARC_TYPE_NORMAL);
    lv_arc_set_bg_angles(a, 0, 360);
    EXPECT_EQ(lv_arc_get_bg_angle_end(a), 360);
    // The end must stay 360: wrapped to 0 it would equal the start, and a full indicator could not
    // be told from an empty one.
    lv_arc_set_value(a, 100);
    EXPECT_EQ(lv_arc_get_angle_start(a), 0);
    EXPECT_EQ(lv_arc_get_angle_end(a), 360);
    lv_obj_t *led = lv_led_create(lv_scr_act(), nullptr);
    // Off is a dim 120, not 0, and toggling from there goes to the full 255.
    lv_led_off(led);
    EXPECT_EQ(lv_led_get_bright(led), 120);
    lv_led_toggle(led);
    EXPECT_EQ(lv_led_get_bright(led), 255);
}

// A container fitting its children, inside another that fits it: growing the
// innermost child refits both, each around what it holds.
TEST_F(LvglWidget, NestedFitsRefitEachLevel) {
    lv_obj_t *outer = lv_cont_create(lv_scr_act(), nullptr);
    lv_obj_t *inner = lv_cont_create(outer, nullptr);
    lv_obj_t *leaf = lv_obj_create(inner, nullptr);
    lv_obj_set_size(leaf, 50, 30);
    lv_cont_set_fit(inner, LV_FIT_TIGHT);
    lv_cont_set_fit(outer, LV_FIT_TIGHT);
    // A tight fit is the children's extent plus the container's own padding. The padding is read
    // from the style, so the expected sizes hold for any theme.
    auto pads_w = [](lv_obj_t *c) {
        return lv_obj_get_style_pad_left(c, LV_CONT_PART_MAIN) +
               lv_obj_get_style_pad_right(c, LV_CONT_PART_MAIN);
    };
    auto pads_h = [](lv_obj_t *c) {
        return lv_obj_get_style_pad_top(c, LV_CONT_PART_MAIN) +
               lv_obj_get_style_pad_bottom(c, LV_CONT_PART_MAIN);
    };
    // The widths grow and then shrink, so a container that only ever grew would fail at 20. The
    // first step keeps the width of 50 and changes only the height, from 30 to 25.
    for (lv_coord_t w : {50, 80, 20}) {
        lv_obj_set_size(leaf, w, (lv_coord_t)(w / 2));
        EXPECT_EQ(lv_obj_get_width(inner), w + pads_w(inner)) << w;
        EXPECT_EQ(lv_obj_get_height(inner), w / 2 + pads_h(inner)) << w;
        // The outer container is checked against the inner one's new size, so a refit that stopped
        // at the inner level would show here.
        EXPECT_EQ(lv_obj_get_width(outer), lv_obj_get_width(inner) + pads_w(outer)) << w;
        EXPECT_EQ(lv_obj_get_height(outer), lv_obj_get_height(inner) + pads_h(outer)) << w;
    }
    lv_obj_del(outer);
    EXPECT_EQ(lv_mem_used(), base_);
}

// Letter positions and the letter under a point, in the label's text area:
// the end of the text, after a line break, wrapped lines, an empty text,
// centred and right alignment, padding and recolour commands.
TEST_F(LvglWidget, LabelLetterPositionsAndLettersOnPoints) {
    const lv_font_t *font = &lv_font_montserrat_14;
    lv_obj_t *l = lv_label_create(lv_scr_act(), nullptr);
    lv_obj_set_style_local_text_font(l, LV_LABEL_PART_MAIN, LV_STATE_DEFAULT, font);
    lv_obj_set_style_local_text_letter_space(l, LV_LABEL_PART_MAIN, LV_STATE_DEFAULT, 1);
    // Must equal the letter space set in the style above, as adv and wide calculate with it.
    const lv_coord_t ls = 1;
    // The distance from the top of one line to the top of the next, and so the y expected on a
    // second line.
    const auto lh = (lv_coord_t)(lv_font_get_line_height(font) + lv_obj_get_style_text_line_space(l, 0));
    // Where the drawing puts the letter after s (each letter and its space).
    auto adv = [&](const char *s) {
        lv_coord_t x = 0;
        // Each byte is taken as one letter, so this works for ASCII only. The 0 stands for no
        // following letter, which leaves kerning out.
        for (; *s; s++)
            x = (lv_coord_t)(x + lv_font_get_glyph_width(font, (uint8_t)*s, 0) + ls);
        return x;
    };
    // One letter space less than adv, because the space after a line's last letter isn't part of
    // its width. Alignment is worked out from this, while positions within the line use adv.
    auto wide = [&](const char *s) { return (lv_coord_t)(adv(s) - ls); }; // the line's drawn width
    struct Setup {
        const char *text;
        lv_label_align_t align;
        // The width of the text area alone; set adds the padding on both sides to get the label's
        // width.
        lv_coord_t width; // 0: the label follows its text
        lv_coord_t pad;
        bool recolor;
    };
    // Sets every property for every case, since all cases share one label and would otherwise
    // inherit from the one before. The long mode comes before the width because an expanding label
    // takes its width from its text.
    auto set = [&](const Setup &s) {
        lv_obj_set_style_local_pad_left(l, LV_LABEL_PART_MAIN, LV_STATE_DEFAULT, s.pad);
        lv_obj_set_style_local_pad_right(l, LV_LABEL_PART_MAIN, LV_STATE_DEFAULT, s.pad);
        lv_label_set_recolor(l, s.recolor);
        lv_label_set_align(l, s.align);
        lv_label_set_long_mode(l, s.width ? LV_LABEL_LONG_BREAK : LV_LABEL_LONG_EXPAND);
        if (s.width) lv_obj_set_width(l, (lv_coord_t)(s.width + 2 * s.pad));
        lv_label_set_text(l, s.text);
    };
    const Setup left{"ab", LV_LABEL_ALIGN_LEFT, 0, 0, false};
    struct PosCase {
        const char *what;
        Setup s;
        // Counts every letter of the text, including breaks and recolour commands. In "#ff0000
        // a#b" the command and its space take 0 to 7, "a" is 8, the closing mark 9 and "b" 10, yet
        // "b" is drawn just one letter in.
        uint32_t index;
        // Relative to the text area, so padding doesn't appear in it: the case with 20 pixels of
        // padding still expects x = 0.
        lv_point_t want;
    } pos_cases[] = {
        {"first letter", left, 0, {0, 0}},
        {"end of the text", left, 2, {adv("ab"), 0}},
        {"beyond the end", left, 9, {adv("ab"), 0}},
        {"line break itself", {"ab\ncd", LV_LABEL_ALIGN_LEFT, 0, 0, false}, 2, {adv("ab"), 0}},
        {"after a line break", {"ab\ncd", LV_LABEL_ALIGN_LEFT, 0, 0, false}, 3, {0, lh}},
        {"end after a line", {"ab\ncd", LV_LABEL_ALIGN_LEFT, 0, 0, false}, 5, {adv("cd"), lh}},
        {"after a closing break", {"ab\n", LV_LABEL_ALIGN_LEFT, 0, 0, false}, 3, {0, lh}},
        {"empty, left", {"", LV_LABEL_ALIGN_LEFT, 100, 0, false}, 0, {0, 0}},
        {"empty, centred", {"", LV_LABEL_ALIGN_CENTER, 100, 0, false}, 0, {50, 0}},
        {"empty, right", {"", LV_LABEL_ALIGN_RIGHT, 100, 0, false}, 0, {100, 0}},
        {"centred",
         {"ab", LV_LABEL_ALIGN_CENTER, 100, 0, false},
         1,
         {(lv_coord_t)((100 - wide("ab")) / 2 + adv("a")), 0}},
        {"right, end",
         {"ab", LV_LABEL_ALIGN_RIGHT, 100, 0, false},
         2,
         {(lv_coord_t)(100 - wide("ab") + adv("ab")), 0}},
        {"centred, after a closing break", {"ab\n", LV_LABEL_ALIGN_CENTER, 100, 0, false}, 3, {50, lh}},
        {"wrapped word", {"mmmm mmmm", LV_LABEL_ALIGN_LEFT, wide("mmmm m"), 0, false}, 5, {0, lh}},
        {"end of a wrapped text",
         {"mmmm mmmm", LV_LABEL_ALIGN_LEFT, wide("mmmm m"), 0, false},
         9,
         {adv("mmmm"), lh}},
        {"wrapped inside the padding",
         {"mmmm mmmm", LV_LABEL_ALIGN_LEFT, wide("mmmm m"), 20, false},
         5,
         {0, lh}},
        {"recolour commands", {"#ff0000 a#b", LV_LABEL_ALIGN_LEFT, 0, 0, true}, 10, {adv("a"), 0}},
    };
    for (const PosCase &c : pos_cases) {
        set(c.s);
        // No case expects a negative position, so a call that left the point unwritten would fail.
        lv_point_t p = {-1, -1};
        lv_label_get_letter_pos(l, c.index, &p);
        EXPECT_EQ(p.x, c.want.x) << c.what;
        EXPECT_EQ(p.y, c.want.y) << c.what;
    }

    struct OnCase {
        const char *what;
        Setup s;
        lv_point_t at;
        // A point past the text gives the letter count: 2 for "ab", 5 for "ab\ncd". Right of an
        // earlier line it gives the letter that ends that line: the break, 2, in "ab\ncd", or the
        // space, 4, in the wrapped "mmmm mmmm".
        uint32_t want;
    } on_cases[] = {
        {"on the first letter", left, {0, 0}, 0},
        {"on the second letter", left, {adv("a"), 2}, 1},
        {"right of the last line", left, {200, 2}, 2},
        {"below the text", {"ab\ncd", LV_LABEL_ALIGN_LEFT, 0, 0, false}, {200, (lv_coord_t)(3 * lh)}, 5},
        {"right of a broken line", {"ab\ncd", LV_LABEL_ALIGN_LEFT, 0, 0, false}, {200, 2}, 2},
        {"second line", {"ab\ncd", LV_LABEL_ALIGN_LEFT, 0, 0, false}, {adv("c"), (lv_coord_t)(lh + 2)}, 4},
        {"the line after a closing break",
         {"ab\n", LV_LABEL_ALIGN_LEFT, 100, 0, false},
         {10, (lv_coord_t)(lh + 2)},
         3},
        {"empty text", {"", LV_LABEL_ALIGN_CENTER, 100, 0, false}, {50, 2}, 0},
        {"left of a centred line", {"ab", LV_LABEL_ALIGN_CENTER, 100, 0, false}, {0, 2}, 0},
        {"right of a centred line", {"ab", LV_LABEL_ALIGN_CENTER, 100, 0, false}, {99, 2}, 2},
        {"right of a wrapped line",
         {"mmmm mmmm", LV_LABEL_ALIGN_LEFT, wide("mmmm m"), 0, false},
         {(lv_coord_t)(wide("mmmm m") - 1), 2},
         4},
        {"after recolour commands", {"#ff0000 a#b", LV_LABEL_ALIGN_LEFT, 0, 0, true}, {adv("a"), 2}, 10},
    };
    for (const OnCase &c : on_cases) {
        set(c.s);
        // The call takes a pointer to a non-const point and the case is const, so it gets a copy.
        lv_point_t p = c.at;
        EXPECT_EQ(lv_label_get_letter_on(l, &p), c.want) << c.what;
    }
    lv_obj_del(l);
}

// A selection counts every letter of the text, line breaks and recolour
// commands too, as the letter positions do: the selected letter is the one
// drawn on the selection's background.
TEST_F(LvglWidget, LabelSelectionCountsEveryLetter) {
    lv_obj_t *l = lv_label_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(l, 10, 10);
    lv_obj_set_style_local_text_sel_bg_color(l, LV_LABEL_PART_MAIN, LV_STATE_DEFAULT, LV_COLOR_RED);
    // Counts the red pixels in the box from this letter's position to the next one's, one line
    // high. When the next letter is on another line, its x says nothing about this one's width,
    // and 4 pixels are used instead.
    auto red_in_letter = [&](uint32_t index) {
        lv_point_t p, q;
        lv_label_get_letter_pos(l, index, &p);
        lv_label_get_letter_pos(l, index + 1, &q);
        // The selection was only just set, so the frame has to be redrawn before its pixels are
        // read.
        Display::Refresh();
        int n = 0;
        lv_coord_t h = lv_font_get_line_height(lv_obj_get_style_text_font(l, 0));
        for (lv_coord_t y = p.y; y < p.y + h; y++)
            for (lv_coord_t x = p.x; x < (q.y == p.y ? q.x : p.x + 4); x++)
                n += Display::Px(l->coords.x1 + x, l->coords.y1 + y) == Display::C(LV_COLOR_RED);
        return n;
    };
    struct {
        const char *text;
        bool recolor;
        // Both cases select "c" and compare it with "d". In "ab\ncd" the break is letter 2, so "c"
        // is 3; in "#00ff00 ab# cd" the command takes 0 to 7, "ab" 8 and 9, the closing mark 10
        // and the space 11, so "c" is 12.
        uint32_t selected, other;
    } cases[] = {
        {"ab\ncd", false, 3, 4},          // after a line break
        {"#00ff00 ab# cd", true, 12, 13}, // after recolour commands
    };
    for (const auto &c : cases) {
        lv_label_set_recolor(l, c.recolor);
        lv_label_set_text(l, c.text);
        lv_label_set_text_sel_start(l, c.selected);
        // The end is exclusive, so this selects a single letter.
        lv_label_set_text_sel_end(l, c.selected + 1);
        // The letter itself covers part of its background, so only a minimum of red is asked for;
        // the unselected neighbour must have none, which catches a selection shifted or widened by
        // one.
        EXPECT_GT(red_in_letter(c.selected), 10) << c.text;
        EXPECT_EQ(red_in_letter(c.other), 0) << c.text;
    }
    lv_obj_del(l);
}
