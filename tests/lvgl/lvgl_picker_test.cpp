// Widgets that pick a value: drop-down lists, rollers, spin boxes, spinners
// and image buttons, drawn into the memory frame and driven by an emulated
// pointer and keypad; each gives the heap back when deleted.
#include <gtest/gtest.h>

#include <functional>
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
    lv_event_t e;
    uint32_t data; // the event's uint32 data, or 0xFFFFFFFF
};
std::vector<Event> events;
void record(lv_obj_t *o, lv_event_t e) {
    if (e != LV_EVENT_VALUE_CHANGED && e != LV_EVENT_CLICKED) return;
    auto *d = static_cast<const uint32_t *>(lv_event_get_data());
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
    for (size_t i = events.size(); i-- > 0;)
        if (events[i].e == LV_EVENT_VALUE_CHANGED) return events[i].data;
    return 0xFFFFFFFFu;
}

} // namespace

class LvglPicker : public ::testing::Test {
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
        pointer_data = {};
        key_data = {};
        Run(60);
        group_ = lv_group_create();
        lv_indev_set_group(keypad_, group_);
    }
    void TearDown() override {
        lv_group_del(group_);
        lv_indev_set_group(keypad_, nullptr);
    }
    // Counts the heap from after a first object of a kind, which may make
    // the theme's styles for it for good.
    void Baseline(lv_obj_t *(*create)(lv_obj_t *, const lv_obj_t *)) {
        lv_obj_del(create(lv_scr_act(), nullptr));
        Run(60);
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
    static lv_point_t Mid(const lv_obj_t *o) {
        return {(lv_coord_t)((o->coords.x1 + o->coords.x2) / 2),
                (lv_coord_t)((o->coords.y1 + o->coords.y2) / 2)};
    }
    size_t base_ = 0;
    lv_group_t *group_ = nullptr;
    static inline lv_indev_t *pointer_, *keypad_;
};

// ---- drop-down lists ----

namespace {
lv_obj_t *open_list(lv_obj_t *dd) {
    return static_cast<lv_dropdown_ext_t *>(dd->ext_attr)->page;
}
std::string selected_str(lv_obj_t *dd, uint32_t size = 64) {
    char buf[64] = "junk";
    lv_dropdown_get_selected_str(dd, buf, size);
    return buf;
}
} // namespace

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

    struct Case {
        std::function<void()> edit;
        const char *options;
        uint16_t cnt;
    };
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
    for (size_t i = 0; i < cases.size(); i++) {
        cases[i].edit();
        EXPECT_STREQ(lv_dropdown_get_options(dd), cases[i].options) << i;
        EXPECT_EQ(lv_dropdown_get_option_cnt(dd), cases[i].cnt) << i;
    }
    lv_dropdown_set_selected(dd, 9);
    EXPECT_EQ(lv_dropdown_get_selected(dd), 2u) << "the last one";
    EXPECT_EQ(selected_str(dd), "s3");
    lv_dropdown_set_options(dd, "a long option\nb");
    EXPECT_EQ(lv_dropdown_get_selected(dd), 0u);
    EXPECT_EQ(selected_str(dd, 5), "a lo") << "cut to the buffer";
    EXPECT_EQ(selected_str(dd, 0), "a long option") << "no limit";

    // The text is our own copy.
    char txt[] = "Pick";
    lv_dropdown_set_text(dd, txt);
    txt[0] = 'X';
    EXPECT_STREQ(lv_dropdown_get_text(dd), "Pick");

    lv_obj_t *copy = lv_dropdown_create(lv_scr_act(), dd);
    EXPECT_STREQ(lv_dropdown_get_options(copy), "a long option\nb");
    EXPECT_STREQ(lv_dropdown_get_text(copy), "Pick");
    lv_obj_del(copy);
    lv_obj_del(dd);
    Run(60);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPicker, DropdownOpensAndPicksWithThePointer) {
    Baseline(lv_dropdown_create);
    lv_obj_t *dd = lv_dropdown_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(dd, 20, 20);
    lv_obj_set_event_cb(dd, record);
    lv_dropdown_set_options(dd, "red\ngreen\nblue\ncyan");
    Run(60);
    lv_point_t m = Mid(dd);
    Click(m.x, m.y);
    lv_obj_t *list = open_list(dd);
    ASSERT_NE(list, nullptr) << "a click opens the list";
    EXPECT_EQ(list->coords.y1, dd->coords.y2 + 1) << "below the drop-down";
    EXPECT_EQ(lv_obj_get_width(list), lv_obj_get_width(dd));
    EXPECT_EQ(lv_obj_get_parent(list), lv_scr_act());
    Display::Refresh();
    // The selected row has the selection's colour.
    lv_color_t sel = lv_obj_get_style_bg_color(dd, LV_DROPDOWN_PART_SELECTED);
    lv_obj_t *label = lv_obj_get_child(lv_page_get_scrollable(list), nullptr);
    const lv_font_t *f = lv_obj_get_style_text_font(label, 0);
    lv_coord_t row = (lv_coord_t)(lv_font_get_line_height(f) + lv_obj_get_style_text_line_space(label, 0));
    EXPECT_EQ(Display::Px(list->coords.x1 + 3, label->coords.y1 + 1), Display::C(sel));
    EXPECT_NE(Display::Px(list->coords.x1 + 3, label->coords.y1 + row + 1), Display::C(sel));

    // The third option.
    Click((lv_coord_t)(list->coords.x1 + 20), (lv_coord_t)(label->coords.y1 + 2 * row + 4));
    EXPECT_EQ(open_list(dd), nullptr) << "closed after the pick";
    EXPECT_EQ(lv_dropdown_get_selected(dd), 2u);
    ASSERT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);
    EXPECT_EQ(last_value(), 2u);
    // Picking it again changes nothing.
    Click(m.x, m.y);
    ASSERT_NE(open_list(dd), nullptr);
    list = open_list(dd);
    label = lv_obj_get_child(lv_page_get_scrollable(list), nullptr);
    Click((lv_coord_t)(list->coords.x1 + 20), (lv_coord_t)(label->coords.y1 + 2 * row + 4));
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);

    // Upwards, and down turning up where there is no room below.
    lv_dropdown_set_dir(dd, LV_DROPDOWN_DIR_UP);
    lv_obj_set_y(dd, 200);
    lv_dropdown_open(dd);
    ASSERT_NE(open_list(dd), nullptr);
    EXPECT_EQ(open_list(dd)->coords.y2, dd->coords.y1 - 1);
    lv_dropdown_close(dd);
    lv_dropdown_set_dir(dd, LV_DROPDOWN_DIR_DOWN);
    lv_obj_set_y(dd, 300);
    lv_dropdown_open(dd);
    EXPECT_EQ(open_list(dd)->coords.y2, dd->coords.y1 - 1);
    lv_dropdown_close(dd);
    lv_dropdown_set_dir(dd, LV_DROPDOWN_DIR_RIGHT);
    lv_obj_set_y(dd, 100);
    lv_dropdown_set_max_height(dd, 30);
    lv_dropdown_open(dd);
    EXPECT_EQ(open_list(dd)->coords.x1, dd->coords.x2 + 1);
    EXPECT_EQ(lv_obj_get_height(open_list(dd)), 30);

    // Deleted while open: the list goes with it.
    lv_obj_del(dd);
    Run(60);
    EXPECT_EQ(lv_obj_count_children(lv_scr_act()), 0u);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPicker, DropdownKeys) {
    lv_obj_t *dd = lv_dropdown_create(lv_scr_act(), nullptr);
    lv_obj_set_event_cb(dd, record);
    lv_group_add_obj(group_, dd);
    Key(LV_KEY_ENTER);
    ASSERT_NE(open_list(dd), nullptr) << "ENTER opens";
    Key(LV_KEY_DOWN);
    Key(LV_KEY_DOWN);
    Key(LV_KEY_DOWN); // past the last: stays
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
    EXPECT_EQ(lv_dropdown_get_selected(dd), 1u);
    Key(LV_KEY_ESC);
    EXPECT_EQ(open_list(dd), nullptr);
    EXPECT_EQ(lv_dropdown_get_selected(dd), 2u);
    EXPECT_EQ(count(LV_EVENT_VALUE_CHANGED), 1u);
    // Losing the focus closes it.
    lv_dropdown_open(dd);
    lv_obj_t *other = lv_btn_create(lv_scr_act(), nullptr);
    lv_group_add_obj(group_, other);
    lv_group_focus_obj(other);
    EXPECT_EQ(open_list(dd), nullptr);
    lv_obj_del(other);
    lv_obj_del(dd);
}
