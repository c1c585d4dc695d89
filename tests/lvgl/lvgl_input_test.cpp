// Input devices, events, groups and themes: a pointer's press, drag and
// release in their order, a keypad on a group, focus and the states it
// sets, the three themes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lv_test_display.h"

using lvtest::Display;

namespace {

// The tests write these and the read callbacks copy them out when LVGL polls, so a change has no
// effect until Run has let a read period pass.
lv_indev_data_t pointer_data, key_data;
bool read_pointer(lv_indev_drv_t *, lv_indev_data_t *d) {
    *d = pointer_data;
    // False tells LVGL that no further buffered samples are waiting, so it reads once per period.
    return false;
}
bool read_keys(lv_indev_drv_t *, lv_indev_data_t *d) {
    *d = key_data;
    return false;
}

// Filled by record in the order the events arrive; SetUp empties it, and the tests empty it again
// between their steps.
std::vector<std::string> events;
// The event's value is the index, so the names must stay in the order of lv_event_t. The table has
// 22 entries, and a value of 22 or more gives "?" instead of reading past it.
const char *Name(lv_event_t e) {
    static const char *const names[] = {
        "PRESSED", "PRESSING", "PRESS_LOST", "SHORT_CLICKED", "LONG_PRESSED",  "LONG_REPEAT",
        "CLICKED", "RELEASED", "DRAG_BEGIN", "DRAG_END",      "DRAG_THROW",    "GESTURE",
        "KEY",     "FOCUSED",  "DEFOCUSED",  "LEAVE",         "VALUE_CHANGED", "INSERT",
        "REFRESH", "APPLY",    "CANCEL",     "DELETE"};
    return e < 22 ? names[e] : "?";
}
void record(lv_obj_t *, lv_event_t e) {
    // PRESSING repeats for as long as the press lasts, so its count depends on timing and would
    // spoil the comparisons with exact lists.
    if (e != LV_EVENT_PRESSING) events.push_back(Name(e));
}

} // namespace

class LvglInput : public ::testing::Test {
  protected:
    void SetUp() override {
        Display::Start();
        events.clear();
        // The devices outlive a single test. Without this check every SetUp would register another
        // pair, and several pointers would read the same data.
        if (!pointer_) {
            lv_indev_drv_t d;
            lv_indev_drv_init(&d);
            d.type = LV_INDEV_TYPE_POINTER;
            d.read_cb = read_pointer;
            pointer_ = lv_indev_drv_register(&d);
            // The struct can be set up again for the keypad because registering copies the driver
            // into the device.
            lv_indev_drv_init(&d);
            d.type = LV_INDEV_TYPE_KEYPAD;
            d.read_cb = read_keys;
            keypad_ = lv_indev_drv_register(&d);
        }
    }
    // Runs the task handler for `ms` in 10 ms ticks.
    static void Run(int ms) {
        // Rounds up to whole ticks: Run(25) makes three passes and advances the clock by 30 ms.
        for (int t = 0; t < ms; t += 10) {
            // The clock moves before the handler runs, so that timers due within this step fire in
            // it.
            lv_tick_inc(10);
            lv_task_handler();
        }
    }
    static void Press(lv_coord_t x, lv_coord_t y) {
        pointer_data.point = {x, y};
        pointer_data.state = LV_INDEV_STATE_PR;
        // Longer than the 30 ms read period, so the new state is read at least once before the
        // call returns.
        Run(40);
    }
    static void Release() {
        pointer_data.state = LV_INDEV_STATE_REL;
        Run(40);
    }
    // A full press and release. The key code stays in key_data during the release, so the release
    // is reported for the same key.
    static void Key(uint32_t k) {
        key_data.key = k;
        key_data.state = LV_INDEV_STATE_PR;
        Run(40);
        key_data.state = LV_INDEV_STATE_REL;
        Run(40);
    }
    // Static, since gtest makes a new fixture object for each test; they start as null, which
    // SetUp relies on.
    static inline lv_indev_t *pointer_, *keypad_;
};

TEST_F(LvglInput, PressAndReleaseOnAButtonInOrder) {
    lv_obj_t *btn = lv_btn_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(btn, 20, 20);
    lv_obj_set_size(btn, 80, 40);
    lv_obj_set_event_cb(btn, record);
    // Inside the button, which covers x 20 to 99 and y 20 to 59.
    Press(50, 40);
    EXPECT_TRUE(lv_obj_get_state(btn, 0) & LV_STATE_PRESSED);
    Release();
    EXPECT_EQ(events, (std::vector<std::string>{"PRESSED", "SHORT_CLICKED", "CLICKED", "RELEASED"}));
    EXPECT_FALSE(lv_obj_get_state(btn, 0) & LV_STATE_PRESSED);
    // Long press: no short click; sliding off: press lost, no click.
    events.clear();
    Press(50, 40);
    // With the 40 ms of Press the button is held for about 540 ms, enough for a long press.
    Run(500);
    Release();
    // Stops the test before events[1] is read from a list that is too short. The exact length is
    // left open, because repeats may follow the long press.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "LONG_PRESSED");
    EXPECT_EQ(std::count(events.begin(), events.end(), "SHORT_CLICKED"), 0);
    EXPECT_EQ(events.back(), "RELEASED");
    events.clear();
    Press(50, 40);
    // The pointer is still down, so this is a move off the button and not a second press. The
    // release then happens outside and adds no event.
    Press(200, 200);
    Release();
    EXPECT_EQ(events, (std::vector<std::string>{"PRESSED", "PRESS_LOST"}));
    // A child without a handler of its own, the parent told (parent_event).
    events.clear();
    lv_obj_t *label = lv_label_create(btn, nullptr);
    lv_obj_set_click(label, true);
    lv_obj_set_parent_event(label, true);
    lv_obj_set_pos(label, 0, 0);
    // The label's absolute coordinates, one pixel in from its corner, so the press lands on the
    // label and not on the button around it.
    Press((lv_coord_t)(label->coords.x1 + 1), (lv_coord_t)(label->coords.y1 + 1));
    Release();
    EXPECT_EQ(events, (std::vector<std::string>{"PRESSED", "SHORT_CLICKED", "CLICKED", "RELEASED"}));
}

TEST_F(LvglInput, DeletedInItsPressedEventStopsTheSequence) {
    lv_obj_t *btn = lv_btn_create(lv_scr_act(), nullptr);
    lv_obj_set_size(btn, 80, 40);
    lv_obj_set_event_cb(btn, [](lv_obj_t *obj, lv_event_t e) {
        // Recorded before the deletion, because lv_obj_del sends DELETE to this same callback; the
        // other way round DELETE would be listed first.
        record(obj, e);
        if (e == LV_EVENT_PRESSED) lv_obj_del(obj);
    });
    Press(10, 10);
    Release();
    EXPECT_EQ(events, (std::vector<std::string>{"PRESSED", "DELETE"}));
    EXPECT_EQ(lv_obj_count_children(lv_scr_act()), 0);
}

TEST_F(LvglInput, DragMovesADraggableObject) {
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(o, 10, 10);
    lv_obj_set_size(o, 50, 50);
    lv_obj_set_drag(o, true);
    lv_obj_set_event_cb(o, record);
    Press(20, 20);
    // Forty pixels in steps of two, all with the pointer down. The object starts at 10, so it must
    // end at 10 + 40 = 50.
    for (int x = 22; x <= 60; x += 2)
        Press((lv_coord_t)x, 20);
    Release();
    EXPECT_EQ(lv_obj_get_x(o), 50);
    EXPECT_EQ(lv_obj_get_y(o), 10);
    EXPECT_NE(std::find(events.begin(), events.end(), "DRAG_BEGIN"), events.end());
    EXPECT_EQ(std::count(events.begin(), events.end(), "CLICKED"), 0) << "a drag is no click";
    EXPECT_EQ(events.back(), "DRAG_END");
}

// Released while dragged, an object with drag throw moves on at the speed
// it had, slowing by the driver's drag_throw percent each read period, and
// the drag ends when it stops; a new press ends a throw at once.
TEST_F(LvglInput, DragThrowCarriesOnAndSlowsDown) {
    // One read period per point.
    auto swipe = [](lv_coord_t x, lv_coord_t y, int steps, lv_coord_t dx) {
        pointer_data.state = LV_INDEV_STATE_PR;
        for (int k = 0; k <= steps; k++) {
            pointer_data.point = {(lv_coord_t)(x + k * dx), y};
            Run(30);
        }
        // Sets the release without running the handler, so the caller can take the position before
        // LVGL reads it.
        pointer_data.state = LV_INDEV_STATE_REL;
    };
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_set_size(o, 40, 40);
    lv_obj_set_drag(o, true);
    lv_obj_set_event_cb(o, record);
    // How far a release after a steady swipe carries the object, and how
    // its steps go; every case starts from the same place and swipe.
    auto thrown = [&](bool throw_on, uint8_t percent, std::vector<lv_coord_t> *steps) {
        lv_obj_set_pos(o, 10, 100);
        lv_obj_set_drag_throw(o, throw_on);
        // The setting belongs to the shared pointer device, not to the object, and is put back to
        // its default at the end of the test.
        pointer_->driver.drag_throw = percent;
        events.clear();
        swipe(20, 120, 6, 10);
        // The release has not been read yet, so whatever distance is added from here on comes from
        // the throw.
        lv_coord_t at_release = lv_obj_get_x(o), last = at_release;
        // Forty periods of 30 ms give 1.2 s for the throw to come to rest.
        for (int k = 0; k < 40; k++) {
            Run(30);
            // Periods without movement are left out, so the standstill at the end does not break
            // the check that the steps keep shrinking.
            if (steps && lv_obj_get_x(o) != last) steps->push_back((lv_coord_t)(lv_obj_get_x(o) - last));
            last = lv_obj_get_x(o);
        }
        EXPECT_EQ(lv_obj_get_y(o), 100) << "thrown along the swipe only";
        return (lv_coord_t)(lv_obj_get_x(o) - at_release);
    };
    std::vector<lv_coord_t> steps;
    lv_coord_t far = thrown(true, 10, &steps);
    EXPECT_GT(far, 20);
    ASSERT_GE(steps.size(), 3u);
    for (size_t k = 1; k < steps.size(); k++)
        EXPECT_LT(steps[k], steps[k - 1]) << "each period slower, step " << k;
    // The position of the first such event, or events.size() if there is none.
    auto at = [&](const char *e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("RELEASED"), at("DRAG_THROW"));
    EXPECT_EQ(events.back(), "DRAG_END") << "the drag ends once the throw stops";
    EXPECT_EQ(std::count(events.begin(), events.end(), "DRAG_END"), 1);

    lv_coord_t near = thrown(true, 50, nullptr);
    EXPECT_GT(near, 0);
    EXPECT_LT(near, far) << "a larger drag_throw stops sooner";
    EXPECT_EQ(thrown(false, 10, nullptr), 0) << "no throw without drag_throw";
    EXPECT_EQ(std::count(events.begin(), events.end(), "DRAG_THROW"), 0);
    EXPECT_EQ(events.back(), "DRAG_END");

    // A press during the throw ends it before the press is handled.
    lv_obj_set_pos(o, 10, 100);
    lv_obj_set_drag_throw(o, true);
    pointer_->driver.drag_throw = 10;
    events.clear();
    swipe(20, 120, 6, 10);
    // One period of throw, so the object is on the move when the press comes.
    Run(30);
    lv_coord_t stopped = lv_obj_get_x(o);
    // Far from the object, which lies around y 100 to 139: the throw has to end because of the
    // press, not because the object was caught.
    pointer_data.point = {200, 300};
    pointer_data.state = LV_INDEV_STATE_PR;
    Run(30);
    pointer_data.state = LV_INDEV_STATE_REL;
    Run(300);
    EXPECT_EQ(lv_obj_get_x(o), stopped);
    EXPECT_EQ(events.back(), "DRAG_END");
    pointer_->driver.drag_throw = LV_INDEV_DEF_DRAG_THROW;
    lv_obj_del(o);
}

TEST_F(LvglInput, KeypadMovesFocusAndClicksInItsGroup) {
    lv_group_t *g = lv_group_create();
    lv_indev_set_group(keypad_, g);
    lv_obj_t *a = lv_btn_create(lv_scr_act(), nullptr), *b = lv_btn_create(lv_scr_act(), nullptr);
    lv_obj_t *c = lv_btn_create(lv_scr_act(), nullptr);
    for (lv_obj_t *o : {a, b, c})
        lv_group_add_obj(g, o);
    // Hidden after it joined the group, so the skipping happens when the focus moves and not when
    // objects are added.
    lv_obj_set_hidden(b, true);
    EXPECT_EQ(lv_group_get_focused(g), a) << "the first one added";
    EXPECT_TRUE(lv_obj_get_state(a, 0) & LV_STATE_FOCUSED);
    Key(LV_KEY_NEXT);
    EXPECT_EQ(lv_group_get_focused(g), c) << "hidden ones are skipped";
    EXPECT_FALSE(lv_obj_get_state(a, 0) & LV_STATE_FOCUSED);
    Key(LV_KEY_NEXT);
    EXPECT_EQ(lv_group_get_focused(g), a) << "wraps";
    // Without wrapping there is nothing before a, the first object, so PREV must leave the focus
    // where it is.
    lv_group_set_wrap(g, false);
    Key(LV_KEY_PREV);
    EXPECT_EQ(lv_group_get_focused(g), a);
    // Set after the focus moves, so their events stay out of the list. ENTER acts on the button
    // like a pointer's press and release, while RIGHT arrives as a plain KEY.
    lv_obj_set_event_cb(a, record);
    Key(LV_KEY_ENTER);
    Key(LV_KEY_RIGHT);
    EXPECT_EQ(events, (std::vector<std::string>{"PRESSED", "SHORT_CLICKED", "CLICKED", "RELEASED", "KEY"}));
    lv_group_set_editing(g, true);
    EXPECT_TRUE(lv_obj_get_state(a, 0) & LV_STATE_EDITED);
    // Deleting the focused object hands the focus on; deleting the group frees it.
    lv_group_set_wrap(g, true);
    // With b hidden, c is the one object left that can take the focus.
    lv_obj_del(a);
    EXPECT_EQ(lv_group_get_focused(g), c);
    lv_group_del(g);
    EXPECT_EQ(lv_obj_get_group(c), nullptr);
}

TEST_F(LvglInput, ThemesStyleNewObjects) {
    lv_theme_t *m = lv_theme_material_init(
        lv_color_hex(0x01A2B1), lv_color_hex(0x44D1B6), LV_THEME_MATERIAL_FLAG_LIGHT, &lv_font_montserrat_14,
        &lv_font_montserrat_14, &lv_font_montserrat_14, &lv_font_montserrat_14);
    lv_theme_set_act(m);
    lv_obj_t *btn = lv_btn_create(lv_scr_act(), nullptr);
    lv_btn_set_checkable(btn, true);
    lv_btn_toggle(btn);
    Run(300); // past the transition
    // Both sides go through 16 bits, so the comparison does not depend on the colour depth the
    // style keeps.
    EXPECT_EQ(lv_color_to16(lv_obj_get_style_bg_color(btn, 0)), lv_color_to16(lv_color_hex(0x01A2B1)));
    EXPECT_GT(lv_obj_get_style_transition_time(btn, 0), 0);
    EXPECT_EQ(lv_obj_get_style_radius(btn, 0), LV_RADIUS_CIRCLE);
    // Without transitions and focus outlines.
    lv_theme_set_act(lv_theme_material_init(
        lv_color_hex(0x01A2B1), lv_color_hex(0x44D1B6),
        LV_THEME_MATERIAL_FLAG_DARK | LV_THEME_MATERIAL_FLAG_NO_TRANSITION | LV_THEME_MATERIAL_FLAG_NO_FOCUS,
        nullptr, nullptr, nullptr, nullptr));
    // A new button for each theme, because the theme styles an object when it is created; btn
    // would keep the look of the first theme.
    lv_obj_t *b2 = lv_btn_create(lv_scr_act(), nullptr);
    lv_obj_add_state(b2, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_style_transition_time(b2, 0), 0);
    EXPECT_EQ(lv_obj_get_style_outline_width(b2, 0), 0);
    lv_theme_set_act(
        lv_theme_mono_init(LV_COLOR_BLACK, LV_COLOR_WHITE, 0, nullptr, nullptr, nullptr, nullptr));
    lv_obj_t *b3 = lv_btn_create(lv_scr_act(), nullptr);
    lv_obj_add_state(b3, LV_STATE_PRESSED);
    EXPECT_EQ(lv_obj_get_style_bg_color(b3, 0).full, LV_COLOR_BLACK.full);
    lv_theme_set_act(
        lv_theme_empty_init(LV_COLOR_BLACK, LV_COLOR_WHITE, 0, nullptr, nullptr, nullptr, nullptr));
    lv_obj_t *b4 = lv_btn_create(lv_scr_act(), nullptr);
    // The empty theme gives the button no background, and the text font reads as Montserrat 14
    // although null fonts were passed in.
    EXPECT_EQ(lv_obj_get_style_bg_opa(b4, 0), LV_OPA_TRANSP);
    EXPECT_EQ(lv_obj_get_style_text_font(b4, 0), &lv_font_montserrat_14);
}
