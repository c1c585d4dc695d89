// Widgets that pick a value: drop-down lists, rollers, spin boxes, spinners
// and image buttons, drawn into the memory frame and driven by an emulated
// pointer and keypad; each gives the heap back when deleted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../components/lvgl/toolkit/widgets/lv_widgets.h"
#include "lv_test_display.h"
#include "lv_test_input.h"

using lvtest::Display;

namespace {

// One recorded callback. The data word is copied out while the callback runs, so an entry stays
// readable after the event's own data is gone.
struct Event {
    lv_obj_t *obj;
    lv_event_t e;
    uint32_t data; // the event's uint32 data, or 0xFFFFFFFF
};
// Shared by the tests below: record() appends, count() and last_value() read. SetUp empties it,
// and a test may clear it again midway, so expected counts run from the last clear, not from the
// last action.
std::vector<Event> events;
void record(lv_obj_t *o, lv_event_t e) {
    // Value changes and clicks are kept; presses, focus changes and the like would make the exact
    // counts in the tests depend on how the input was fed.
    if (e != LV_EVENT_VALUE_CHANGED && e != LV_EVENT_CLICKED) return;
    auto *d = static_cast<const uint32_t *>(lv_event_get_data());
    // An event without data gets the sentinel, so a missing index cannot be mistaken for option 0.
    events.push_back({o, e, d ? *d : 0xFFFFFFFFu});
}
size_t count(lv_event_t e) {
    size_t n = 0;
    for (auto &ev : events)
        n += ev.e == e;
    return n;
}

// The data of the last VALUE_CHANGED.
uint32_t last_value() {
    // Walks backwards; testing i before decrementing it keeps the unsigned index from wrapping.
    // With three events it visits 2, 1, 0, and with none the loop is skipped.
    for (size_t i = events.size(); i-- > 0;)
        if (events[i].e == LV_EVENT_VALUE_CHANGED) return events[i].data;
    // The same value also stands for an event that carried no data, so the tests check the count
    // before they read the value.
    return 0xFFFFFFFFu;
}

} // namespace

// Gives each test a started display, a pointer and a keypad with its own focus group. A test that
// needs keys must add its object to group_; a test that checks for leaks calls Baseline before
// making objects and compares lv_mem_used() with base_ at its end.
class LvglPicker : public ::testing::Test, public lvtest::Input {
  protected:
    using lvtest::Input::Run; // not the test's own Run
    void SetUp() override {
        Display::Start(false);
        events.clear();
        RegisterInput();
        // Both input states are zeroed before time first runs, so the toolkit starts with nothing
        // pressed.
        pointer_data = {};
        key_data = {};
        Run(60);
        group_ = lv_group_create();
        // Keypad keys go to the focused object of this group. It starts empty, so keys reach
        // nothing until a test adds an object.
        lv_indev_set_group(keypad_, group_);
    }
    void TearDown() override {
        lv_group_del(group_);
        lv_indev_set_group(keypad_, nullptr);
    }
    // Counts the heap from after a first object of a kind, which may make
    // the theme's styles for it for good.
    void Baseline(lv_obj_t *(*create)(lv_obj_t *, const lv_obj_t *)) {
        // Makes and deletes one object, so that whatever the first of its kind allocates for good
        // is already in the count. Without this the test's own object would seem to leak those
        // bytes.
        lv_obj_del(create(lv_scr_act(), nullptr));
        // The tests run the same 60 ms between their last delete and the comparison, so both
        // readings are taken after the same settling time.
        Run(60);
        base_ = lv_mem_used();
    }
    // The middle in screen coordinates, usable as it is for Click and Display::Px. Both edges are
    // inclusive and the division drops the half: x1 = 40 and x2 = 99 give 69.
    static lv_point_t Mid(const lv_obj_t *o) {
        return {(lv_coord_t)((o->coords.x1 + o->coords.x2) / 2),
                (lv_coord_t)((o->coords.y1 + o->coords.y2) / 2)};
    }
    // Stays 0 unless Baseline runs, so a comparison with it means something only in tests that
    // call Baseline first.
    size_t base_ = 0;
    lv_group_t *group_ = nullptr;
};

// ---- drop-down lists ----

namespace {
// Reads the list straight from the widget's extended data; null means closed. The tests fetch it
// again after each opening rather than keep the old pointer.
lv_obj_t *open_list(lv_obj_t *dd) {
    return static_cast<lv_dropdown_ext_t *>(dd->ext_attr)->page;
}
// Size is the limit told to the widget, not the size of buf, so it must not exceed 64; with 0,
// meaning no limit, the option itself has to fit. The "junk" start makes a call that writes
// nothing show up as a wrong string.
std::string selected_str(lv_obj_t *dd, uint32_t size = 64) {
    char buf[64] = "junk";
    lv_dropdown_get_selected_str(dd, buf, size);
    return buf;
}
} // namespace

// Runs a chain of edits on one drop-down, then checks selection limits, text ownership and
// copying, and ends with the heap back at its baseline.
TEST_F(LvglPicker, DropdownOptionsEdits) {
    Baseline(lv_dropdown_create);
    lv_obj_t *dd = lv_dropdown_create(lv_scr_act(), nullptr);
    EXPECT_EQ(lv_dropdown_get_option_cnt(dd), 3u);
    EXPECT_EQ(selected_str(dd), "Option 1");
    EXPECT_STREQ(lv_dropdown_get_symbol(dd), LV_SYMBOL_DOWN);
    const lv_font_t *f = lv_obj_get_style_text_font(dd, LV_DROPDOWN_PART_MAIN);
    EXPECT_EQ(lv_obj_get_height(dd), lv_font_get_line_height(f) + lv_obj_get_style_pad_top(dd, 0) +
                                         lv_obj_get_style_pad_bottom(dd, 0))
        << "one line high";

    // A step of the chain: the edit, then the whole option text and the count expected after it.
    struct Case {
        std::function<void()> edit;
        const char *options;
        uint16_t cnt;
    };
    // The rows depend on their order, as each starts from the options the one before left.
    // Position 2 puts "mid" before the third option; 0xFFFF and 99 both append, since they lie
    // past the end; after the clear, position 5 makes "only" the first and sole option.
    std::vector<Case> cases = {
        {[&] { lv_dropdown_set_options(dd, "a\nbb\nccc"); }, "a\nbb\nccc", 3},
        {[&] { lv_dropdown_add_option(dd, "first", 0); }, "first\na\nbb\nccc", 4},
        {[&] { lv_dropdown_add_option(dd, "mid", 2); }, "first\na\nmid\nbb\nccc", 5},
        {[&] { lv_dropdown_add_option(dd, "end", 0xFFFF); }, "first\na\nmid\nbb\nccc\nend", 6},
        {[&] { lv_dropdown_add_option(dd, "past", 99); }, "first\na\nmid\nbb\nccc\nend\npast", 7},
        {[&] { lv_dropdown_clear_options(dd); }, "", 0},
        {[&] { lv_dropdown_add_option(dd, "only", 5); }, "only", 1},
        {[&] { lv_dropdown_set_options_static(dd, "s1\ns2"); }, "s1\ns2", 2},
        // A static text is copied before it changes.
        {[&] { lv_dropdown_add_option(dd, "s3", 0xFFFF); }, "s1\ns2\ns3", 3},
    };
    // The streamed index names the failing row, counted from 0. One bad edit can make the rows
    // after it fail too, so look at the lowest index first.
    for (size_t i = 0; i < cases.size(); i++) {
        cases[i].edit();
        EXPECT_STREQ(lv_dropdown_get_options(dd), cases[i].options) << i;
        EXPECT_EQ(lv_dropdown_get_option_cnt(dd), cases[i].cnt) << i;
    }
    // Three options are left, so index 9 is limited to 2.
    lv_dropdown_set_selected(dd, 9);
    EXPECT_EQ(lv_dropdown_get_selected(dd), 2u) << "the last one";
    EXPECT_EQ(selected_str(dd), "s3");
    // New options put the selection back from 2 to 0.
    lv_dropdown_set_options(dd, "a long option\nb");
    EXPECT_EQ(lv_dropdown_get_selected(dd), 0u);
    // A size of 5 leaves room for four characters and the terminator.
    EXPECT_EQ(selected_str(dd, 5), "a lo") << "cut to the buffer";
    EXPECT_EQ(selected_str(dd, 0), "a long option") << "no limit";

    // The text is our own copy.
    char txt[] = "Pick";
    lv_dropdown_set_text(dd, txt);
    // Changing the caller's array shows whether the widget kept the pointer: it would then read
    // "Xick".
    txt[0] = 'X';
    EXPECT_STREQ(lv_dropdown_get_text(dd), "Pick");

    // The copy must carry over options and text. Deleting it before the source, with the heap
    // check at the end, also shows that both gave back what they held.
    lv_obj_t *copy = lv_dropdown_create(lv_scr_act(), dd);
    EXPECT_STREQ(lv_dropdown_get_options(copy), "a long option\nb");
    EXPECT_STREQ(lv_dropdown_get_text(copy), "Pick");
    lv_obj_del(copy);
    lv_obj_del(dd);
    Run(60);
    EXPECT_EQ(lv_mem_used(), base_);
}

// Follows a drop-down through click, pick and repeated pick, then opens it in code to check where
// the list goes in each direction.
TEST_F(LvglPicker, DropdownOpensAndPicksWithThePointer) {
    Baseline(lv_dropdown_create);
    lv_obj_t *dd = lv_dropdown_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(dd, 20, 20);
    lv_obj_set_event_cb(dd, record);
    lv_dropdown_set_options(dd, "red\ngreen\nblue\ncyan");
    Run(60);
    // Taken after Run, once the position and the new options have had time to settle.
    lv_point_t m = Mid(dd);
    Click(m.x, m.y);
    lv_obj_t *list = open_list(dd);
    ASSERT_NE(list, nullptr) << "a click opens the list";
    // Edges are inclusive, so touching without overlap means one more: a drop-down ending at y 54
    // has its list starting at 55.
    EXPECT_EQ(list->coords.y1, dd->coords.y2 + 1) << "below the drop-down";
    EXPECT_EQ(lv_obj_get_width(list), lv_obj_get_width(dd));
    // The list is a child of the screen, not of the drop-down. That is why the end of this test
    // checks separately that deleting the drop-down removes it.
    EXPECT_EQ(lv_obj_get_parent(list), lv_scr_act());
    // Display::Px reads what was drawn, so the open list has to be rendered first.
    Display::Refresh();
    // The selected row has the selection's colour.
    lv_color_t sel = lv_obj_get_style_bg_color(dd, LV_DROPDOWN_PART_SELECTED);
    // One label holds the whole option text, so rows are found by offset from its top and not by
    // looking for an object per option.
    lv_obj_t *label = lv_obj_get_child(lv_page_get_scrollable(list), nullptr);
    const lv_font_t *f = lv_obj_get_style_text_font(label, 0);
    // Line height plus line space is the distance between rows. Option n starts at the label's y1
    // + n * row, so the clicks at 2 * row + 4 land four pixels into the third option.
    lv_coord_t row = (lv_coord_t)(lv_font_get_line_height(f) + lv_obj_get_style_text_line_space(label, 0));
    // Both samples use the same column near the left edge and differ by exactly one row, so the
    // selection's background is what tells them apart.
    EXPECT_EQ(Display::Px(list->coords.x1 + 3, label->coords.y1 + 1), Display::C(sel));
    EXPECT_NE(Display::Px(list->coords.x1 + 3, label->coords.y1 + row + 1), Display::C(sel));

    // The third option.
    Click((lv_coord_t)(list->coords.x1 + 20), (lv_coord_t)(label->coords.y1 + 2 * row + 4));
    EXPECT_EQ(open_list(dd), nullptr) << "closed after the pick";
    EXPECT_EQ(lv_dropdown_get_selected(dd), 2u);
    // The count is asserted first, because last_value() alone cannot tell a fresh report from an
    // older one.
    ASSERT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);
    EXPECT_EQ(last_value(), 2u);
    // Picking it again changes nothing.
    Click(m.x, m.y);
    ASSERT_NE(open_list(dd), nullptr);
    // The list and label of the first opening are no longer valid here; both are looked up again
    // before their coordinates are used.
    list = open_list(dd);
    label = lv_obj_get_child(lv_page_get_scrollable(list), nullptr);
    Click((lv_coord_t)(list->coords.x1 + 20), (lv_coord_t)(label->coords.y1 + 2 * row + 4));
    // Still the one report from the first pick: choosing the option already selected sends no
    // value change.
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);

    // Upwards, and down turning up where there is no room below.
    lv_dropdown_set_dir(dd, LV_DROPDOWN_DIR_UP);
    lv_obj_set_y(dd, 200);
    lv_dropdown_open(dd);
    ASSERT_NE(open_list(dd), nullptr);
    // Opening upwards, the list's last row of pixels is the one just above the drop-down.
    EXPECT_EQ(open_list(dd)->coords.y2, dd->coords.y1 - 1);
    lv_dropdown_close(dd);
    lv_dropdown_set_dir(dd, LV_DROPDOWN_DIR_DOWN);
    lv_obj_set_y(dd, 300);
    lv_dropdown_open(dd);
    EXPECT_EQ(open_list(dd)->coords.y2, dd->coords.y1 - 1);
    lv_dropdown_close(dd);
    lv_dropdown_set_dir(dd, LV_DROPDOWN_DIR_RIGHT);
    lv_obj_set_y(dd, 100);
    // Set before opening, so the list is built with the limit. Four options need more than 30
    // pixels, so the height comes out as exactly the limit.
    lv_dropdown_set_max_height(dd, 30);
    lv_dropdown_open(dd);
    EXPECT_EQ(open_list(dd)->coords.x1, dd->coords.x2 + 1);
    EXPECT_EQ(lv_obj_get_height(open_list(dd)), 30);

    // Deleted while open: the list goes with it.
    lv_obj_del(dd);
    Run(60);
    // The list was a child of the screen, so a count of zero shows that it went too; the heap
    // check below covers its memory.
    EXPECT_EQ(lv_obj_count_children(lv_scr_act()), 0u);
    EXPECT_EQ(lv_mem_used(), base_);
}

// Drives the default three options by keypad alone. The selection moves as soon as an arrow is
// pressed, while the report waits for ENTER.
TEST_F(LvglPicker, DropdownKeys) {
    lv_obj_t *dd = lv_dropdown_create(lv_scr_act(), nullptr);
    lv_obj_set_event_cb(dd, record);
    // The first object added to a group takes the focus, so the keys below go to this drop-down.
    lv_group_add_obj(group_, dd);
    Key(LV_KEY_ENTER);
    ASSERT_NE(open_list(dd), nullptr) << "ENTER opens";
    Key(LV_KEY_DOWN);
    Key(LV_KEY_DOWN);
    Key(LV_KEY_DOWN); // past the last: stays
    // From option 0 the three presses give 1, 2 and again 2. The getter shows the new selection
    // before it is confirmed.
    EXPECT_EQ(lv_dropdown_get_selected(dd), 2u);
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 0u) << "not before ENTER";
    Key(LV_KEY_ENTER);
    EXPECT_EQ(open_list(dd), nullptr);
    ASSERT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);
    EXPECT_EQ(last_value(), 2u);
    // ESC restores the selection from before the list opened.
    Key(LV_KEY_DOWN);
    ASSERT_NE(open_list(dd), nullptr) << "DOWN opens too";
    Key(LV_KEY_UP);
    // UP goes from 2 to 1, and ESC then brings back 2. As nothing was confirmed, the report count
    // stays at 1.
    EXPECT_EQ(lv_dropdown_get_selected(dd), 1u);
    Key(LV_KEY_ESC);
    EXPECT_EQ(open_list(dd), nullptr);
    EXPECT_EQ(lv_dropdown_get_selected(dd), 2u);
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);
    // Losing the focus closes it.
    lv_dropdown_open(dd);
    lv_obj_t *other = lv_btn_create(lv_scr_act(), nullptr);
    lv_group_add_obj(group_, other);
    // Moves the focus explicitly, as adding a second object to the group does not take it from the
    // first.
    lv_group_focus_obj(other);
    EXPECT_EQ(open_list(dd), nullptr);
    lv_obj_del(other);
    lv_obj_del(dd);
}

// ---- rollers ----

namespace {
// The roller's counterpart of selected_str, with the same limit of 64 on size.
std::string roller_str(lv_obj_t *r, uint32_t size = 64) {
    char buf[64] = "junk";
    lv_roller_get_selected_str(r, buf, size);
    return buf;
}
// The distance between two rows, from the roller's current style. A roller showing n rows is n *
// row high plus its top and bottom padding.
lv_coord_t roller_row(lv_obj_t *r) {
    return (lv_coord_t)(lv_font_get_line_height(lv_obj_get_style_text_font(r, LV_ROLLER_PART_BG)) +
                        lv_obj_get_style_text_line_space(r, LV_ROLLER_PART_BG));
}
} // namespace

// Checks the geometry: after every change the selected option's line must sit in the roller's
// middle row, where the selection colour is drawn.
TEST_F(LvglPicker, RollerShowsTheSelectedOptionInTheMiddleRow) {
    Baseline(lv_roller_create);
    lv_obj_t *r = lv_roller_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(r, 40, 40);
    EXPECT_EQ(lv_roller_get_option_cnt(r), 5u);
    EXPECT_EQ(roller_str(r), "Option 1");
    lv_coord_t row = roller_row(r);
    // A new roller shows three rows, which leaves one above and one below the selected one.
    EXPECT_EQ(lv_obj_get_height(r),
              3 * row + lv_obj_get_style_pad_top(r, 0) + lv_obj_get_style_pad_bottom(r, 0));
    // This pointer is used to the end of the test, through two option changes, so it relies on the
    // roller keeping one label and changing its text.
    lv_obj_t *label = lv_obj_get_child(lv_page_get_scrollable(r), nullptr);
    EXPECT_EQ(lv_obj_get_width(r),
              lv_obj_get_width(label) + lv_obj_get_style_pad_left(r, 0) + lv_obj_get_style_pad_right(r, 0))
        << "as wide as the options";
    Display::Refresh();
    lv_point_t m = Mid(r);
    lv_color_t sel = lv_obj_get_style_bg_color(r, LV_ROLLER_PART_SELECTED);
    EXPECT_EQ(Display::Px(r->coords.x1 + 3, m.y), Display::C(sel)) << "the middle row";
    EXPECT_NE(Display::Px(r->coords.x1 + 3, m.y - row), Display::C(sel));
    // The first option's text is in the middle row.
    EXPECT_NEAR(
        (label->coords.y1 + label->coords.y1 + lv_font_get_line_height(lv_obj_get_style_text_font(r, 0))) / 2,
        m.y, 2);

    struct Case {
        std::function<void()> edit;
        uint16_t sel;
        const char *str;
    };
    // These rows build on each other as well. Index 40 is limited to 4, the last of five; each new
    // option text returns the selection to 0; index 5 among three options ends at 2. Animations
    // are off so the position can be checked at once.
    std::vector<Case> cases = {
        {[&] { lv_roller_set_selected(r, 3, LV_ANIM_OFF); }, 3, "Option 4"},
        {[&] { lv_roller_set_selected(r, 40, LV_ANIM_OFF); }, 4, "Option 5"},
        {[&] { lv_roller_set_options(r, "a\nb\nc", LV_ROLLER_MODE_NORMAL); }, 0, "a"},
        {[&] { lv_roller_set_options(r, "x\ny\nz", LV_ROLLER_MODE_INFINITE); }, 0, "x"},
        {[&] { lv_roller_set_selected(r, 5, LV_ANIM_OFF); }, 2, "z"},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        cases[i].edit();
        EXPECT_EQ(lv_roller_get_selected(r), cases[i].sel) << i;
        EXPECT_EQ(roller_str(r), cases[i].str) << i;
        // The selected option's row is the middle one.
        lv_coord_t y = (lv_coord_t)(label->coords.y1 +
                                    static_cast<lv_roller_ext_t *>(r->ext_attr)->sel_opt_id * roller_row(r));
        // sel_opt_id counts rows of the label, where infinite mode repeats the options, so it may
        // be larger than the index lv_roller_get_selected returns. It is the right one for finding
        // the row on screen. Two pixels are allowed for the rounding of the halves.
        EXPECT_NEAR(y + lv_font_get_line_height(lv_obj_get_style_text_font(r, 0)) / 2, Mid(r).y, 2) << i;
    }
    // The text repeated for infinite mode does not count: three options stay three.
    EXPECT_EQ(lv_roller_get_option_cnt(r), 3u) << "the options once";
    // A size of 1 has room for the terminator alone.
    EXPECT_EQ(roller_str(r, 1), "") << "cut to the buffer";

    lv_roller_set_visible_row_count(r, 5);
    EXPECT_EQ(lv_obj_get_height(r),
              5 * row + lv_obj_get_style_pad_top(r, 0) + lv_obj_get_style_pad_bottom(r, 0));
    // Must go off before the width is set: with auto fit on, the roller takes its width from the
    // label, as checked above.
    lv_roller_set_auto_fit(r, false);
    lv_obj_set_width(r, 150);
    lv_roller_set_align(r, LV_LABEL_ALIGN_LEFT);
    EXPECT_EQ(lv_obj_get_width(r), 150);
    EXPECT_EQ(label->coords.x1, r->coords.x1 + lv_obj_get_style_pad_left(r, 0));
    lv_roller_set_align(r, LV_LABEL_ALIGN_RIGHT);
    // Both edges are inclusive, so the label's last column is the roller's last column less the
    // padding, with no extra one.
    EXPECT_EQ(label->coords.x2, r->coords.x2 - lv_obj_get_style_pad_right(r, 0));

    lv_obj_t *copy = lv_roller_create(lv_scr_act(), r);
    EXPECT_EQ(lv_roller_get_selected(copy), 2u);
    EXPECT_EQ(lv_roller_get_option_cnt(copy), 3u);
    EXPECT_EQ(lv_roller_get_align(copy), LV_LABEL_ALIGN_RIGHT);
    lv_obj_del(copy);
    lv_obj_del(r);
    Run(60);
    EXPECT_EQ(lv_mem_used(), base_);
}

// The moves here are animated, so 300 ms pass after each action before selection or position is
// checked.
TEST_F(LvglPicker, RollerClicksDragsAndKeys) {
    lv_obj_t *r = lv_roller_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(r, 40, 40);
    lv_obj_set_event_cb(r, record);
    lv_coord_t row = roller_row(r);
    lv_point_t m = Mid(r);
    Click(m.x, (lv_coord_t)(m.y + row));
    Run(300);
    EXPECT_EQ(lv_roller_get_selected(r), 1u) << "the row below the middle";
    ASSERT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);
    EXPECT_EQ(last_value(), 1u);
    lv_obj_t *label = lv_obj_get_child(lv_page_get_scrollable(r), nullptr);
    // With option 1 selected, the label's top plus one row plus half a line must be at the
    // roller's middle.
    EXPECT_NEAR(label->coords.y1 + row + lv_font_get_line_height(lv_obj_get_style_text_font(r, 0)) / 2, m.y,
                2);

    // Dragged up by about two rows: snaps to two options further.
    Drag({m.x, (lv_coord_t)(m.y + row)}, {m.x, (lv_coord_t)(m.y - row + 4)});
    Run(300);
    // The drag covers 2 * row - 4 pixels, just short of two rows, and the release snaps to the
    // nearest row: option 1 becomes 3.
    EXPECT_EQ(lv_roller_get_selected(r), 3u);
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 2u);
    EXPECT_EQ(last_value(), 3u);
    // Far down: the first one, no gap above it.
    Drag({m.x, m.y}, {m.x, 300});
    Run(300);
    EXPECT_EQ(lv_roller_get_selected(r), 0u);

    // Keys step without a report; ENTER reports.
    events.clear();
    // Joins the group here, since the pointer steps above need no focus.
    lv_group_add_obj(group_, r);
    Key(LV_KEY_DOWN);
    Key(LV_KEY_DOWN);
    Run(300);
    EXPECT_EQ(lv_roller_get_selected(r), 2u);
    // The arrows have already moved the selection to 2, but nothing is reported until ENTER.
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 0u);
    Key(LV_KEY_ENTER);
    ASSERT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);
    EXPECT_EQ(last_value(), 2u);
    // Infinite: up from the first comes round to the last.
    lv_roller_set_options(r, "a\nb\nc", LV_ROLLER_MODE_INFINITE);
    // The new options reset the selection to 0, so one step up has to wrap to 2.
    Key(LV_KEY_UP);
    Run(300);
    EXPECT_EQ(lv_roller_get_selected(r), 2u);
    EXPECT_EQ(roller_str(r), "c");
    for (int i = 0; i < 4; i++)
        Key(LV_KEY_DOWN);
    Run(300);
    // From 2 the four steps go 0, 1, 2, 0, crossing the end twice.
    EXPECT_EQ(lv_roller_get_selected(r), 0u) << "four down from the last";
    lv_obj_del(r);
}

// ---- spin boxes ----

TEST_F(LvglPicker, SpinboxFormatsStepsAndRolls) {
    Baseline(lv_spinbox_create);
    lv_obj_t *sb = lv_spinbox_create(lv_scr_act(), nullptr);
    lv_obj_set_event_cb(sb, record);
    EXPECT_STREQ(lv_textarea_get_text(sb), "+00000");
    // The cursor is an index into the text, so the sign, left padding and decimal point count too:
    // in "+00000" the ones are at 5.
    EXPECT_EQ(lv_textarea_get_cursor_pos(sb), 5u) << "on the ones";

    struct Case {
        std::function<void()> edit;
        const char *text;
        uint32_t cursor;
    };
    // Each row continues from the last. A step of 100 puts the cursor on the hundreds: index 3 in
    // "-00042", 2 in "-00.42". The range 0 to 500 raises -42 to 0 and drops the sign, and 9999 is
    // then cut to 500. Stepping from the hundreds to the tens goes from 3 to 5, over the point at
    // 4. The last row shows 10 digits for the 12 asked and no point.
    std::vector<Case> cases = {
        {[&] { lv_spinbox_set_value(sb, -42); }, "-00042", 5},
        {[&] { lv_spinbox_set_step(sb, 100); }, "-00042", 3},
        {[&] { lv_spinbox_set_digit_format(sb, 4, 2); }, "-00.42", 2},
        {[&] { lv_spinbox_set_range(sb, 0, 500); }, "00.00", 1},
        {[&] { lv_spinbox_set_value(sb, 9999); }, "05.00", 1},
        {[&] { lv_spinbox_set_padding_left(sb, 2); }, "  05.00", 3},
        {[&] { lv_spinbox_step_next(sb); }, "  05.00", 5},
        {[&] { lv_spinbox_step_next(sb); }, "  05.00", 6},
        {[&] { lv_spinbox_step_next(sb); }, "  05.00", 6},
        {[&] { lv_spinbox_step_prev(sb); }, "  05.00", 5},
        {[&] { lv_spinbox_step_prev(sb); }, "  05.00", 3},
        {[&] { lv_spinbox_step_prev(sb); }, "  05.00", 3}, // 1000 is past the range
        {[&] { lv_spinbox_set_digit_format(sb, 12, 12); }, "  0000000500", 9},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        cases[i].edit();
        EXPECT_STREQ(lv_textarea_get_text(sb), cases[i].text) << i;
        EXPECT_EQ(lv_textarea_get_cursor_pos(sb), cases[i].cursor) << i;
    }
    EXPECT_EQ(lv_spinbox_get_value(sb), 500);
    EXPECT_EQ(lv_spinbox_get_step(sb), 100);
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 0u) << "setters do not report";

    // Stepping stops at the ends, or rolls over when asked.
    lv_spinbox_set_padding_left(sb, 0);
    lv_spinbox_set_range(sb, -150, 250);
    lv_spinbox_set_value(sb, 200);
    std::vector<int32_t> seen;
    // inc and dec make one step and log the value after it, so the sequence can be compared in one
    // go.
    auto inc = [&] {
        lv_spinbox_increment(sb);
        seen.push_back(lv_spinbox_get_value(sb));
    };
    auto dec = [&] {
        lv_spinbox_decrement(sb);
        seen.push_back(lv_spinbox_get_value(sb));
    };
    inc();
    inc();
    lv_spinbox_set_rollover(sb, true);
    inc();
    dec();
    lv_spinbox_set_value(sb, -120);
    lv_spinbox_set_rollover(sb, false);
    dec();
    dec();
    // The step is still 100 and the range is -150 to 250. 200 stops at 250 and stays there; with
    // rollover on, a step up gives -150 and a step down 250. With rollover off again, -120 stops
    // at -150 and stays.
    EXPECT_EQ(seen, (std::vector<int32_t>{250, 250, -150, 250, -150, -150}));
    lv_spinbox_set_rollover(sb, true);
    dec();
    EXPECT_EQ(lv_spinbox_get_value(sb), 250);
    // One report for each of the seven steps, including the two that left the value where it was
    // at an end.
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 7u);
    EXPECT_TRUE(lv_spinbox_get_rollover(sb));

    lv_obj_t *copy = lv_spinbox_create(lv_scr_act(), sb);
    EXPECT_EQ(lv_spinbox_get_value(copy), 250);
    EXPECT_STREQ(lv_textarea_get_text(copy), lv_textarea_get_text(sb));
    lv_obj_del(copy);
    lv_obj_del(sb);
    Run(60);
    EXPECT_EQ(lv_mem_used(), base_);
}

// Covers the input side: arrows up and down change the value, left and right move the step, and a
// click picks the digit to step.
TEST_F(LvglPicker, SpinboxKeysAndClicks) {
    lv_obj_t *sb = lv_spinbox_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(sb, 20, 20);
    lv_spinbox_set_range(sb, 0, 9999);
    lv_spinbox_set_digit_format(sb, 4, 0);
    lv_obj_set_event_cb(sb, record);
    lv_group_add_obj(group_, sb);
    Key(LV_KEY_UP);
    Key(LV_KEY_UP);
    Key(LV_KEY_LEFT);
    Key(LV_KEY_UP);
    Key(LV_KEY_RIGHT);
    Key(LV_KEY_DOWN);
    Key('7'); // not an editing box
    // Two UPs give 2, LEFT makes the step 10, UP gives 12, RIGHT makes the step 1 again and DOWN
    // gives 11. The four value keys report; LEFT, RIGHT and '7' do not.
    EXPECT_EQ(lv_spinbox_get_value(sb), 11);
    EXPECT_STREQ(lv_textarea_get_text(sb), "0011");
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 4u);

    // The cursor is a block of the cursor's colour on the step's digit.
    Display::Refresh();
    lv_textarea_ext_t *ta = static_cast<lv_textarea_ext_t *>(sb->ext_attr);
    lv_color_t cur = lv_obj_get_style_bg_color(sb, LV_SPINBOX_PART_CURSOR);
    // cursor_area is used as screen coordinates; one pixel in from its corner is inside the block.
    EXPECT_EQ(Display::Px(ta->cursor_area.x1 + 1, ta->cursor_area.y1 + 1), Display::C(cur));

    // A click on the first digit makes the thousands the step.
    lv_obj_t *label = lv_textarea_get_label(sb);
    lv_point_t p;
    // The letter's position is relative to the label, so the label's own corner is added for the
    // click. Letter 0 is the thousands digit, as this range has no sign.
    lv_label_get_letter_pos(label, 0, &p);
    Click((lv_coord_t)(label->coords.x1 + p.x + 3), (lv_coord_t)(label->coords.y1 + 6));
    EXPECT_EQ(lv_spinbox_get_step(sb), 1000);
    EXPECT_EQ(lv_textarea_get_cursor_pos(sb), 0u);
    lv_obj_del(sb);
}
// ---- spinners ----

namespace {
// The indicator's length and its middle, in degrees clockwise from the top.
void spinner_angles(lv_obj_t *sp, int *len, int *mid) {
    // The arc's angles count from the right-hand side, hence the 90 added to make the top 0.
    // Adding 360 handles an arc across the zero: 350 to 50 has length 60 and its middle at 110. A
    // start of 240 and an end of 300 put the middle at 0. A full turn would read as length 0.
    int s = lv_arc_get_angle_start(sp), e = lv_arc_get_angle_end(sp);
    *len = (e - s + 360) % 360;
    *mid = (s + *len / 2 + 90) % 360;
}
int angle_diff(int a, int b) {
    // The shorter way round, 0 to 180. C++'s % keeps the sign, so 360 is added and reduced again:
    // 10 and 350 give -340, then 20. In the other order they give 340, which the last line turns
    // into 20.
    int d = ((a - b) % 360 + 360) % 360;
    return d > 180 ? 360 - d : d;
}
} // namespace

TEST_F(LvglPicker, SpinnerTurnsByTypeAndDirection) {
    Baseline(lv_spinner_create);
    // Read after Baseline has deleted its spinner, so this is the number without any spinner of
    // this test.
    size_t anims = lv_anim_count_running();
    lv_obj_t *sp = lv_spinner_create(lv_scr_act(), nullptr);
    EXPECT_EQ(lv_spinner_get_arc_length(sp), 60);
    EXPECT_EQ(lv_spinner_get_spin_time(sp), 1000u);
    EXPECT_EQ(lv_spinner_get_type(sp), LV_SPINNER_TYPE_SPINNING_ARC);
    EXPECT_EQ(lv_spinner_get_dir(sp), LV_SPINNER_DIR_FORWARD);
    EXPECT_EQ(lv_obj_get_width(sp), LV_DPI);
    lv_obj_set_pos(sp, 50, 50);

    // Constant: a quarter of the time, a quarter turn.
    struct Case {
        lv_spinner_type_t type;
        lv_spinner_dir_t dir;
        // -1 means that no exact place is expected; the loop then checks just that the middle has
        // left the top.
        int mid_at_quarter; // where the middle is after a quarter of the time
        int len_at_half;    // the length after half the time
    };
    // At 1000 ms a turn, 250 ms is 90 degrees forward, or 270 when turning backward. Of these
    // types the filling one changes its length by the half turn, from 60 to 180.
    const Case cases[] = {
        {LV_SPINNER_TYPE_CONSTANT_ARC, LV_SPINNER_DIR_FORWARD, 90, 60},
        {LV_SPINNER_TYPE_CONSTANT_ARC, LV_SPINNER_DIR_BACKWARD, 270, 60},
        {LV_SPINNER_TYPE_SPINNING_ARC, LV_SPINNER_DIR_FORWARD, -1, 60},
        {LV_SPINNER_TYPE_FILLSPIN_ARC, LV_SPINNER_DIR_FORWARD, -1, 180},
    };
    for (const Case &c : cases) {
        lv_spinner_set_type(sp, c.type);
        lv_spinner_set_dir(sp, c.dir);
        int len, mid, mid0;
        spinner_angles(sp, &len, &mid0);
        // Changing type or direction starts the animation again, so the rows do not depend on
        // where the one before stopped.
        EXPECT_EQ(mid0, 0) << "starts at the top";
        // The angles advance in timed steps, so they are compared with a margin: at 0.36 degrees a
        // millisecond, 12 degrees is about 33 ms.
        Run(250);
        spinner_angles(sp, &len, &mid);
        if (c.mid_at_quarter >= 0)
            EXPECT_LE(angle_diff(mid, c.mid_at_quarter), 12) << mid;
        else
            EXPECT_GT(angle_diff(mid, 0), 5) << "it turns";
        Run(250);
        spinner_angles(sp, &len, &mid);
        EXPECT_NEAR(len, c.len_at_half, 14) << (int)c.type;
    }

    // Drawn: the indicator in its colour over the ring in the ring's.
    lv_spinner_set_type(sp, LV_SPINNER_TYPE_CONSTANT_ARC);
    lv_spinner_set_dir(sp, LV_SPINNER_DIR_FORWARD);
    Run(250);
    Display::Refresh();
    int len, mid;
    spinner_angles(sp, &len, &mid);
    lv_point_t c = Mid(sp);
    lv_coord_t pad = lv_obj_get_style_pad_left(sp, LV_SPINNER_PART_BG);
    // The radius of the middle of the ring's line: half the default size, less the padding and
    // half the line width. Sampling there keeps clear of the ring's blended edges.
    lv_coord_t r = (lv_coord_t)(LV_DPI / 2 - pad - lv_obj_get_style_line_width(sp, LV_SPINNER_PART_BG) / 2);
    auto at = [&](int deg) {
        // Back from clockwise-from-the-top to the axis cos and sin use. Screen y grows downwards,
        // so a growing angle runs clockwise.
        double a = (deg - 90) * M_PI / 180;
        return Display::Px((int)lround(c.x + r * cos(a)), (int)lround(c.y + r * sin(a)));
    };
    EXPECT_EQ(at(mid), Display::C(lv_obj_get_style_line_color(sp, LV_SPINNER_PART_INDIC)));
    // The indicator is 60 degrees long, so the point opposite its middle shows the bare ring.
    EXPECT_EQ(at(mid + 180), Display::C(lv_obj_get_style_line_color(sp, LV_SPINNER_PART_BG)));

    lv_spinner_set_arc_length(sp, 120);
    lv_spinner_set_spin_time(sp, 2000);
    Run(100);
    spinner_angles(sp, &len, &mid);
    EXPECT_EQ(len, 120);
    lv_obj_t *copy = lv_spinner_create(lv_scr_act(), sp);
    EXPECT_EQ(lv_spinner_get_arc_length(copy), 120);
    EXPECT_EQ(lv_spinner_get_spin_time(copy), 2000u);
    EXPECT_EQ(lv_spinner_get_type(copy), LV_SPINNER_TYPE_CONSTANT_ARC);
    lv_obj_del(copy);
    lv_obj_del(sp);
    // Compared before any more time runs, so the animations have to end with the delete itself and
    // not at a later tick.
    EXPECT_EQ(lv_anim_count_running(), anims) << "its animations go with it";
    Run(60);
    EXPECT_EQ(lv_mem_used(), base_);
}

// ---- image buttons ----

namespace {
// A one-colour image in memory. The descriptor points into px, so a Picture must outlive the
// buttons that show it and must not be copied: the copy's descriptor would still point at the
// first one's pixels.
struct Picture {
    std::vector<lv_color_t> px;
    lv_img_dsc_t dsc{};
    Picture(int w, int h, lv_color_t c) : px((size_t)(w * h), c) {
        dsc.header.cf = LV_IMG_CF_TRUE_COLOR;
        dsc.header.w = (uint32_t)w;
        dsc.header.h = (uint32_t)h;
        // In bytes, not pixels: 20 by 10 pixels of two-byte colour would be 400.
        dsc.data_size = (uint32_t)(px.size() * sizeof(lv_color_t));
        dsc.data = reinterpret_cast<const uint8_t *>(px.data());
    }
};
} // namespace

TEST_F(LvglPicker, ImageButtonShowsTheImageOfItsState) {
    Baseline(lv_imgbtn_create);
    // The green picture has its own size, so the button's width shows which image is in use as
    // well as the pixel does.
    Picture red(20, 10, LV_COLOR_RED), green(30, 12, LV_COLOR_LIME), blue(20, 10, LV_COLOR_BLUE);
    lv_obj_t *ib = lv_imgbtn_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(ib, 30, 30);
    lv_obj_set_event_cb(ib, record);
    lv_imgbtn_set_src(ib, LV_BTN_STATE_RELEASED, &red.dsc);
    lv_imgbtn_set_src(ib, LV_BTN_STATE_PRESSED, &green.dsc);
    EXPECT_EQ(lv_obj_get_width(ib), 20);
    EXPECT_EQ(lv_obj_get_height(ib), 10);
    Display::Refresh();
    // The button starts at 30,30 and its smallest image is 20 by 10, so 35,35 lies inside it in
    // all the states tried.
    EXPECT_EQ(Display::Px(35, 35), Display::C(LV_COLOR_RED));

    // Pressed: the pressed image (darkened by the theme), sized to it.
    Touch(35, 35, true);
    Display::Refresh();
    EXPECT_EQ(lv_imgbtn_get_state(ib), LV_BTN_STATE_PRESSED);
    EXPECT_EQ(lv_obj_get_width(ib), 30);
    uint16_t pressed = Display::Px(35, 35);
    EXPECT_NE(pressed, Display::C(LV_COLOR_RED));
    // The pixel is RGB565 and 0x07E0 masks its green bits. The theme alters the colour, so the
    // exact value is not compared.
    EXPECT_GT(pressed & 0x07E0, 0u) << "green";
    Touch(35, 35, false);
    Display::Refresh();
    EXPECT_EQ(Display::Px(35, 35), Display::C(LV_COLOR_RED));
    EXPECT_EQ(lv_obj_get_width(ib), 20);
    EXPECT_EQ(count(LV_EVENT_CLICKED), 1u);

    // Checkable: checked shows the released image until it has its own.
    lv_imgbtn_set_checkable(ib, true);
    EXPECT_TRUE(lv_imgbtn_get_checkable(ib));
    Click(35, 35);
    EXPECT_EQ(lv_imgbtn_get_state(ib), LV_BTN_STATE_CHECKED_RELEASED);
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);
    Display::Refresh();
    EXPECT_EQ(Display::Px(35, 35), Display::C(LV_COLOR_RED));
    // The fallback is made when drawing: the state's own source stays null although the red image
    // is shown.
    EXPECT_EQ(lv_imgbtn_get_src(ib, LV_BTN_STATE_CHECKED_RELEASED), nullptr);
    lv_imgbtn_set_src(ib, LV_BTN_STATE_CHECKED_RELEASED, &blue.dsc);
    Display::Refresh();
    EXPECT_EQ(Display::Px(35, 35), Display::C(LV_COLOR_BLUE));
    lv_imgbtn_toggle(ib);
    EXPECT_EQ(lv_imgbtn_get_state(ib), LV_BTN_STATE_RELEASED);
    // This state has no image of its own either; it falls back to the checked one, so blue is
    // expected and not red.
    lv_imgbtn_set_state(ib, LV_BTN_STATE_CHECKED_DISABLED);
    EXPECT_EQ(lv_imgbtn_get_state(ib), LV_BTN_STATE_CHECKED_DISABLED);
    Display::Refresh();
    uint16_t faded = Display::Px(35, 35);
    EXPECT_NE(faded, Display::C(LV_COLOR_BLUE)) << "faded";
    // 0x001F masks the blue bits of RGB565.
    EXPECT_GT(faded & 0x001F, 0u) << "blue";

    lv_obj_t *copy = lv_imgbtn_create(lv_scr_act(), ib);
    // The copy refers to the same descriptor, compared by address, so the picture has to outlive
    // the copy too.
    EXPECT_EQ(lv_imgbtn_get_src(copy, LV_BTN_STATE_PRESSED), &green.dsc);
    lv_obj_del(copy);
    lv_obj_del(ib);
    Run(60);
    EXPECT_EQ(lv_mem_used(), base_);
}
// ---- null objects ----

TEST_F(LvglPicker, NullObjectsAreRefused) {
    // Shared by the two cases that read a selected string; the junk shows whether the call wrote
    // an empty string.
    char buf[8] = "junk";
    // Setters given a null object, a null text, a state out of range or an object of another type
    // have to return without harm, and getters have to give an empty string, 0, null or the
    // released state.
    std::vector<std::function<void()>> calls = {
        [] { lv_dropdown_set_text(nullptr, "x"); },
        [] { lv_dropdown_set_options(nullptr, "x"); },
        [] { lv_dropdown_set_options(lv_dropdown_create(lv_scr_act(), nullptr), nullptr); },
        [] { lv_dropdown_add_option(lv_dropdown_create(lv_scr_act(), nullptr), nullptr, 0); },
        [] { lv_dropdown_set_options_static(nullptr, "x"); },
        [] { lv_dropdown_add_option(nullptr, "x", 0); },
        [] { lv_dropdown_clear_options(nullptr); },
        [] { lv_dropdown_set_selected(nullptr, 1); },
        [] { lv_dropdown_set_symbol(nullptr, LV_SYMBOL_OK); },
        [] { lv_dropdown_open(nullptr); },
        [] { lv_dropdown_close(nullptr); },
        [] { EXPECT_STREQ(lv_dropdown_get_options(nullptr), ""); },
        [] { EXPECT_EQ(lv_dropdown_get_option_cnt(nullptr), 0u); },
        [] { EXPECT_EQ(lv_dropdown_get_text(nullptr), nullptr); },
        [&] {
            lv_dropdown_get_selected_str(nullptr, buf, sizeof buf);
            EXPECT_STREQ(buf, "");
        },
        [] { lv_dropdown_get_selected_str(lv_dropdown_create(lv_scr_act(), nullptr), nullptr, 4); },
        [] { lv_roller_set_options(nullptr, "x", LV_ROLLER_MODE_NORMAL); },
        [] {
            lv_roller_set_options(lv_roller_create(lv_scr_act(), nullptr), nullptr, LV_ROLLER_MODE_NORMAL);
        },
        [] { lv_roller_set_selected(nullptr, 1, LV_ANIM_ON); },
        [] { lv_roller_set_visible_row_count(nullptr, 2); },
        [] { EXPECT_EQ(lv_roller_get_selected(nullptr), 0u); },
        [] { EXPECT_STREQ(lv_roller_get_options(nullptr), ""); },
        [&] {
            // The drop-down case has already emptied the buffer, so it is filled again; otherwise
            // a call that wrote nothing would pass.
            strcpy(buf, "junk");
            lv_roller_get_selected_str(nullptr, buf, sizeof buf);
            EXPECT_STREQ(buf, "");
        },
        [] { lv_spinbox_set_value(nullptr, 1); },
        [] { lv_spinbox_set_digit_format(nullptr, 3, 1); },
        [] { lv_spinbox_increment(nullptr); },
        [] { lv_spinbox_step_prev(nullptr); },
        [] { EXPECT_EQ(lv_spinbox_get_value(nullptr), 0); },
        [] { lv_spinner_set_type(nullptr, LV_SPINNER_TYPE_FILLSPIN_ARC); },
        [] { lv_spinner_set_arc_length(nullptr, 10); },
        [] { EXPECT_EQ(lv_spinner_get_spin_time(nullptr), 0u); },
        [] { lv_imgbtn_set_src(nullptr, LV_BTN_STATE_RELEASED, LV_SYMBOL_OK); },
        [] { lv_imgbtn_set_src(lv_imgbtn_create(lv_scr_act(), nullptr), 9, LV_SYMBOL_OK); },
        [] { lv_imgbtn_set_state(nullptr, LV_BTN_STATE_PRESSED); },
        [] { lv_imgbtn_toggle(nullptr); },
        [] { EXPECT_EQ(lv_imgbtn_get_src(nullptr, LV_BTN_STATE_RELEASED), nullptr); },
        [] { EXPECT_EQ(lv_imgbtn_get_state(nullptr), LV_BTN_STATE_RELEASED); },
        // A plain object is none of them.
        [] { EXPECT_EQ(lv_dropdown_get_option_cnt(lv_obj_create(lv_scr_act(), nullptr)), 0u); },
        [] { lv_spinner_set_spin_time(lv_obj_create(lv_scr_act(), nullptr), 5); },
    };
    // A case without an EXPECT passes by returning at all.
    for (auto &c : calls)
        c();
}
