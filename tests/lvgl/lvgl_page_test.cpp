// Scrolling widgets: pages (children in a scrollable that the pointer drags
// and that never leaves a gap at an edge, scrollbars, focus, edge flash) and
// the widgets built on them, driven by an emulated pointer and keypad.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../components/lvgl/toolkit/widgets/lv_widgets.h"
#include "lv_test_display.h"
#include "lv_test_input.h"

using lvtest::Display;

namespace {

// Shared by record and on_insert and emptied in SetUp. The object is kept beside the event, so a
// test can tell which button was clicked.
std::vector<std::pair<lv_obj_t *, lv_event_t>> events;
void record(lv_obj_t *o, lv_event_t e) {
    if (e == LV_EVENT_CLICKED || e == LV_EVENT_VALUE_CHANGED) events.push_back({o, e});
}

} // namespace

// The pointer and keypad helpers come from lvtest::Input, while gtest makes and destroys the
// fixture around each test.
class LvglPage : public ::testing::Test, public lvtest::Input {
  protected:
    using lvtest::Input::Run; // not the test's own Run
    void SetUp() override {
        Display::Start(false);
        events.clear();
        RegisterInput();
        // The theme's styles for these widgets are made when the first one is.
        lv_obj_del(lv_list_create(lv_scr_act(), nullptr));
        // Drawn once before base_ is read, so memory that the first refresh keeps is not taken for
        // a leak later.
        lv_refr_now(nullptr);
        // The tests compare the heap with this at their end, so they must first delete every
        // object they made.
        base_ = lv_mem_used();
    }
    // Held still before the release, so nothing is thrown.
    static void Drag(lv_point_t from, lv_point_t to) { Input::Drag(from, to, 100); }
    // A page at (20, 20), 200 x 200, with n boxes 40 high stacked in a column.
    static lv_obj_t *PageWithBoxes(int n, std::vector<lv_obj_t *> *boxes = nullptr) {
        lv_obj_t *p = lv_page_create(lv_scr_act(), nullptr);
        lv_obj_set_pos(p, 20, 20);
        lv_obj_set_size(p, 200, 200);
        lv_page_set_scrl_layout(p, LV_LAYOUT_COLUMN_LEFT);
        // With n of 0 the page stays empty. The boxes are all made at (0, 0), and the column
        // layout puts them in their places.
        for (int i = 0; i < n; i++) {
            lv_obj_t *b = lvtest::Box(0, 0, 100, 40, LV_COLOR_GREEN, p);
            // Glued, a box passes a drag on to the page. The boxes cover much of the page, so
            // otherwise most drags would start on one and scroll nothing.
            lv_page_glue_obj(b, true);
            if (boxes) boxes->push_back(b);
        }
        return p;
    }
    size_t base_ = 0;
};

TEST_F(LvglPage, ChildrenGoIntoTheScrollableWhichStaysAtTheEdges) {
    std::vector<lv_obj_t *> boxes;
    lv_obj_t *p = PageWithBoxes(10, &boxes);
    lv_obj_t *scrl = lv_page_get_scrollable(p);
    ASSERT_NE(scrl, nullptr);
    EXPECT_EQ(lv_obj_get_parent(boxes[0]), scrl);
    EXPECT_EQ(lv_obj_count_children(p), 1u) << "only the scrollable is the page's own";
    // The scrollable's y is relative to the page, so the top padding is its resting place, not 0.
    lv_coord_t pad_top = lv_obj_get_style_pad_top(p, LV_PAGE_PART_BG);
    EXPECT_EQ(lv_obj_get_y(scrl), pad_top);
    EXPECT_GT(lv_page_get_scrl_height(p), 10 * 40) << "the scrollable grows with its children";
    EXPECT_TRUE(lv_page_on_edge(p, LV_PAGE_EDGE_TOP));
    EXPECT_FALSE(lv_page_on_edge(p, LV_PAGE_EDGE_BOTTOM));

    // Dragging up scrolls; dragging far down stops at the top, far up at the bottom.
    Drag({120, 180}, {120, 100});
    // The drag covers 180 - 100 = 80 pixels upwards. Two pixels of slack are left for the start of
    // the drag.
    EXPECT_NEAR(lv_obj_get_y(scrl), pad_top - 80, 2);
    // Asks for 150 pixels down where about 80 are left, so the page has to cut the movement short.
    Drag({120, 60}, {120, 210});
    EXPECT_EQ(lv_obj_get_y(scrl), pad_top) << "no gap at the top";
    // Four drags of 180 pixels ask for 720 in all, far more than ten boxes of 40 can need in a
    // page 200 high.
    for (int i = 0; i < 4; i++)
        Drag({120, 210}, {120, 30});
    lv_area_t in = p->coords;
    // The lowest row inside the page's padding, in screen coordinates like scrl->coords.
    in.y2 = (lv_coord_t)(in.y2 - lv_obj_get_style_pad_bottom(p, LV_PAGE_PART_BG));
    EXPECT_EQ(scrl->coords.y2, in.y2) << "no gap at the bottom";
    EXPECT_TRUE(lv_page_on_edge(p, LV_PAGE_EDGE_BOTTOM));

    // A scrollable smaller than the page is held at the top left.
    lv_obj_t *small = PageWithBoxes(1);
    lv_obj_set_pos(small, 0, 230);
    lv_obj_set_size(small, 200, 80);
    lv_obj_t *ss = lv_page_get_scrollable(small);
    // Moved by a call and not by the pointer: the page has to correct that too, and puts the
    // scrollable back at its top padding.
    lv_obj_set_y(ss, 40);
    EXPECT_EQ(lv_obj_get_y(ss), lv_obj_get_style_pad_top(small, LV_PAGE_PART_BG));
    lv_obj_del(p);
    lv_obj_del(small);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPage, ScrollbarShowsWhenTheContentIsTaller) {
    lv_obj_t *p = PageWithBoxes(2);
    // A plain red, opaque bar of known width without rounded ends, so that its length can be
    // counted as red pixels along one column.
    lv_obj_set_style_local_bg_color(p, LV_PAGE_PART_SCROLLBAR, LV_STATE_DEFAULT, LV_COLOR_RED);
    lv_obj_set_style_local_bg_opa(p, LV_PAGE_PART_SCROLLBAR, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_obj_set_style_local_size(p, LV_PAGE_PART_SCROLLBAR, LV_STATE_DEFAULT, 6);
    lv_obj_set_style_local_radius(p, LV_PAGE_PART_SCROLLBAR, LV_STATE_DEFAULT, 0);
    lv_obj_set_style_local_pad_right(p, LV_PAGE_PART_SCROLLBAR, LV_STATE_DEFAULT, 2);
    lv_obj_set_style_local_pad_bottom(p, LV_PAGE_PART_SCROLLBAR, LV_STATE_DEFAULT, 2);
    // The bar's column: x = 20 + 200 - 2 - 6 .. 20 + 200 - 3.
    auto bar_rows = [] {
        // Draws first, so that the count reflects the latest change of mode or content. Column 214
        // lies inside the bar, and the rows 20 to 219 are the page's full height.
        Display::Refresh();
        int n = 0;
        for (int y = 20; y < 220; y++)
            n += Display::Px(214, y) == Display::C(LV_COLOR_RED);
        return n;
    };
    EXPECT_EQ(bar_rows(), 0) << "AUTO: nothing to scroll, no bar";
    // Ten boxes now, at least 400 pixels of content in a page of 200, so the bar should fill about
    // half of its track. The limits of 30 and 150 leave room for padding and spacing.
    for (int i = 0; i < 8; i++)
        lv_page_glue_obj(lvtest::Box(0, 0, 100, 40, LV_COLOR_GREEN, p), true);
    int len = bar_rows();
    EXPECT_GT(len, 30);
    EXPECT_LT(len, 150) << "about the shown part of the content";
    lv_page_set_scrollbar_mode(p, LV_SCROLLBAR_MODE_OFF);
    EXPECT_EQ(bar_rows(), 0);
    lv_page_set_scrollbar_mode(p, LV_SCROLLBAR_MODE_ON);
    EXPECT_NEAR(bar_rows(), len, 10) << "the horizontal bar shows too and shortens the track";
    lv_page_set_scrollbar_mode(p, LV_SCROLLBAR_MODE_HIDE);
    EXPECT_EQ(bar_rows(), 0);
    // UNHIDE is not a mode that stays: it brings back the one in force before HIDE, here ON.
    lv_page_set_scrollbar_mode(p, LV_SCROLLBAR_MODE_UNHIDE);
    EXPECT_EQ(lv_page_get_scrollbar_mode(p), LV_SCROLLBAR_MODE_ON);
    EXPECT_NEAR(bar_rows(), len, 10);
    // DRAG: only while the content is dragged.
    lv_page_set_scrollbar_mode(p, LV_SCROLLBAR_MODE_DRAG);
    EXPECT_EQ(bar_rows(), 0);
    // Three touches without a release, so the drag is still going on when the bar is counted.
    Touch(120, 180, true);
    Touch(120, 150, true);
    Touch(120, 120, true);
    // Exactly len, unlike in ON mode: the content does not scroll sideways, so no horizontal bar
    // takes a part of the track.
    EXPECT_EQ(bar_rows(), len);
    Touch(120, 120, false);
    Run(600); // the content thrown by the release comes to rest
    EXPECT_EQ(bar_rows(), 0);
    lv_obj_del(p);
}

TEST_F(LvglPage, FocusScrollAndEdgeFlash) {
    std::vector<lv_obj_t *> boxes;
    lv_obj_t *p = PageWithBoxes(10, &boxes);
    lv_obj_t *scrl = lv_page_get_scrollable(p);
    // No animation time, so the positions can be checked right after the calls.
    lv_page_set_anim_time(p, 0);
    lv_page_focus(p, boxes[9], LV_ANIM_OFF);
    lv_coord_t in_bottom = (lv_coord_t)(p->coords.y2 - lv_obj_get_style_pad_bottom(p, LV_PAGE_PART_BG));
    EXPECT_EQ(boxes[9]->coords.y2, in_bottom) << "the last box's bottom at the page's";
    lv_page_focus(p, boxes[0], LV_ANIM_OFF);
    EXPECT_EQ(boxes[0]->coords.y1, p->coords.y1 + lv_obj_get_style_pad_top(p, LV_PAGE_PART_BG));
    // A negative distance moves the content up and shows what is further down, so the scrollable
    // ends 50 above its resting place.
    lv_page_scroll_ver(p, -50);
    EXPECT_EQ(lv_obj_get_y(scrl), lv_obj_get_style_pad_top(p, LV_PAGE_PART_BG) - 50);
    // Only 50 pixels are left up to the top, so the other 450 must be dropped.
    lv_page_scroll_ver(p, 500);
    EXPECT_TRUE(lv_page_on_edge(p, LV_PAGE_EDGE_TOP)) << "held at the top";

    // Animated: the scrollable gets there in the page's time.
    lv_page_set_anim_time(p, 200);
    lv_page_focus(p, boxes[9], LV_ANIM_ON);
    // The animation advances in the task handler, which has not run since the call.
    EXPECT_TRUE(lv_page_on_edge(p, LV_PAGE_EDGE_TOP)) << "not yet moved";
    // Longer than the 200 ms set above, so the animation is over when the position is checked.
    Run(300);
    EXPECT_EQ(boxes[9]->coords.y2, in_bottom);

    // Dragging past the bottom edge flashes it when enabled.
    lv_page_set_edge_flash(p, true);
    lv_obj_set_style_local_bg_color(p, LV_PAGE_PART_EDGE_FLASH, LV_STATE_DEFAULT, LV_COLOR_RED);
    lv_obj_set_style_local_bg_opa(p, LV_PAGE_PART_EDGE_FLASH, LV_STATE_DEFAULT, LV_OPA_COVER);
    // The page already stands at its bottom, so a further 60 pixels upwards cannot scroll it and
    // count as pushing against the edge.
    Touch(120, 150, true);
    Touch(120, 120, true);
    Touch(120, 90, true);
    Touch(120, 90, false);
    Display::Refresh();
    // The page ends at y = 219, so row 216 lies in the strip just above its bottom edge.
    EXPECT_EQ(Display::Px(120, 216), Display::C(LV_COLOR_RED)) << "the flash at the bottom edge";
    Run(700);
    Display::Refresh();
    EXPECT_NE(Display::Px(120, 216), Display::C(LV_COLOR_RED)) << "and gone after it";
    lv_obj_del(p);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPage, NestedPagePropagatesTheScroll) {
    lv_obj_t *outer = PageWithBoxes(0);
    // Made with the outer page as parent, so it lands in that page's scrollable and is laid out
    // with the boxes.
    lv_obj_t *inner = lv_page_create(outer, nullptr);
    lv_obj_set_size(inner, 150, 100);
    // Lets a drag that the inner page can no longer use go on to the outer one.
    lv_page_set_scroll_propagation(inner, true);
    for (int i = 0; i < 2; i++)
        lv_page_glue_obj(lvtest::Box(0, 0, 100, 40, LV_COLOR_BLUE, inner), true);
    // Together with the inner page of 100 these make at least 300 pixels in an outer page of 200,
    // so the outer page has room to scroll.
    for (int i = 0; i < 5; i++)
        lv_page_glue_obj(lvtest::Box(0, 0, 100, 40, LV_COLOR_GREEN, outer), true);
    // The drag below starts from the inner page's coordinates, so the inner page has to be in view
    // for the pointer to hit it.
    ASSERT_LT(inner->coords.y2, outer->coords.y2) << "the inner page first, in view";
    lv_obj_t *os = lv_page_get_scrollable(outer);
    lv_coord_t before = lv_obj_get_y(os);
    // Sixty pixels below the inner page's top, so that the drag up by 60 begins and ends on it.
    lv_coord_t y = (lv_coord_t)(inner->coords.y1 + 60);
    Drag({100, y}, {100, (lv_coord_t)(y - 60)});
    EXPECT_LT(lv_obj_get_y(os), before) << "the inner page was at its bottom: the outer one scrolled";
    lv_obj_del(outer);
}

TEST_F(LvglPage, ListButtonsSelectionAndKeys) {
    lv_obj_t *list = lv_list_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(list, 10, 10);
    lv_obj_set_size(list, 200, 150);
    std::vector<lv_obj_t *> btns;
    // Six names, so the indices run from 0 to 5; the checks below count on this order.
    const char *names[] = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"};
    for (const char *n : names) {
        lv_obj_t *b = lv_list_add_btn(list, LV_SYMBOL_OK, n);
        lv_obj_set_event_cb(b, record);
        btns.push_back(b);
    }
    EXPECT_EQ(lv_list_get_size(list), 6u);
    EXPECT_STREQ(lv_list_get_btn_text(btns[2]), "Gamma");
    EXPECT_NE(lv_list_get_btn_img(btns[2]), nullptr);
    EXPECT_EQ(lv_list_get_btn_index(list, btns[3]), 3);
    // Without a list the lookup has to find it from the button itself.
    EXPECT_EQ(lv_list_get_btn_index(nullptr, btns[3]), 3) << "the button knows its list";
    // A null button means "start from the end": next gives the first one, prev the last.
    EXPECT_EQ(lv_list_get_next_btn(list, nullptr), btns[0]) << "from the top";
    EXPECT_EQ(lv_list_get_prev_btn(list, nullptr), btns[5]) << "from the bottom";
    EXPECT_EQ(lv_list_get_next_btn(list, btns[1]), btns[2]);
    EXPECT_EQ(lv_list_get_prev_btn(list, btns[1]), btns[0]);
    EXPECT_EQ(lv_obj_get_width(btns[0]), lv_obj_get_width(lv_page_get_scrollable(list)))
        << "buttons as wide as the list";
    EXPECT_LT(btns[0]->coords.y2, btns[1]->coords.y1 + 1) << "stacked from the top";

    // A click on a button.
    lv_coord_t cy = (lv_coord_t)((btns[0]->coords.y1 + btns[0]->coords.y2) / 2);
    Touch(100, cy, true);
    Touch(100, cy, false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, btns[0]);

    // The keypad: the focused list selects with the arrows, ENTER clicks.
    lv_group_t *g = lv_group_create();
    lv_indev_set_group(keypad_, g);
    lv_group_add_obj(g, list);
    EXPECT_EQ(lv_list_get_btn_selected(list), btns[0]) << "focusing selects the first";
    EXPECT_TRUE(lv_obj_get_state(btns[0], 0) & LV_STATE_FOCUSED);
    // Scrolling at once, so the selected button's position can be checked directly after the keys.
    lv_list_set_anim_time(list, 0);
    // Focusing selected button 0, so five steps down reach button 5, the last.
    for (int i = 0; i < 5; i++)
        Key(LV_KEY_DOWN);
    EXPECT_EQ(lv_list_get_btn_selected(list), btns[5]);
    EXPECT_FALSE(lv_obj_get_state(btns[0], 0) & LV_STATE_FOCUSED);
    // Six buttons do not fit into 150 pixels, so reaching the last one has to scroll the list.
    EXPECT_LE(btns[5]->coords.y2, list->coords.y2) << "the selected one scrolled into view";
    Key(LV_KEY_DOWN);
    EXPECT_EQ(lv_list_get_btn_selected(list), btns[5]) << "stays at the last";
    Key(LV_KEY_UP);
    EXPECT_EQ(lv_list_get_btn_selected(list), btns[4]);
    // Empties out the click made with the pointer, so the ENTER below must account for the single
    // event.
    events.clear();
    Key(LV_KEY_ENTER);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, btns[4]);

    // Removing the selected button leaves no selection behind.
    EXPECT_TRUE(lv_list_remove(list, 4));
    EXPECT_EQ(lv_list_get_btn_selected(list), nullptr);
    // Past the last index: refused with false, and the count below stays at five.
    EXPECT_FALSE(lv_list_remove(list, 40));
    EXPECT_EQ(lv_list_get_size(list), 5u);
    events.clear();
    // The list still has the focus but no selection, so ENTER has no button to click.
    Key(LV_KEY_ENTER);
    EXPECT_TRUE(events.empty());
    lv_group_del(g);

    // Row layout: buttons side by side.
    lv_list_set_layout(list, LV_LAYOUT_ROW_MID);
    EXPECT_EQ(lv_list_get_layout(list), LV_LAYOUT_ROW_MID);
    // The same top edge and, below, separate x ranges: together they show that the buttons stand
    // in one row.
    EXPECT_EQ(btns[0]->coords.y1, btns[1]->coords.y1);
    EXPECT_LT(btns[0]->coords.x2, btns[1]->coords.x1);
    lv_list_clean(list);
    EXPECT_EQ(lv_list_get_size(list), 0u);
    lv_obj_del(list);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPage, ListUpAndDownShowTheNextHiddenButton) {
    lv_obj_t *list = lv_list_create(lv_scr_act(), nullptr);
    lv_obj_set_size(list, 200, 150);
    lv_list_set_anim_time(list, 0);
    std::vector<lv_obj_t *> btns;
    for (int i = 0; i < 8; i++)
        btns.push_back(lv_list_add_btn(list, nullptr, std::to_string(i).c_str()));
    // The last row in which a button counts as shown, above the list's bottom padding.
    lv_coord_t bottom = (lv_coord_t)(list->coords.y2 - lv_obj_get_style_pad_bottom(list, LV_LIST_PART_BG));
    int first_hidden = 0;
    // Finds the first button that is cut off or wholly hidden. Eight buttons are more than 150
    // pixels hold, so the search ends inside the vector.
    while (btns[first_hidden]->coords.y2 <= bottom)
        first_hidden++;
    // Moves the content up just far enough for that button's bottom to meet the edge of the view.
    lv_list_up(list);
    EXPECT_EQ(btns[first_hidden]->coords.y2, bottom);
    // The way back: the button hidden above the view is shown again, which returns the list to its
    // top.
    lv_list_down(list);
    EXPECT_TRUE(lv_page_on_edge(list, LV_PAGE_EDGE_TOP));
    // A copy has the same buttons.
    lv_obj_t *copy = lv_list_create(lv_scr_act(), list);
    EXPECT_EQ(lv_list_get_size(copy), 8u);
    EXPECT_STREQ(lv_list_get_btn_text(lv_list_get_next_btn(copy, nullptr)), "0");
    lv_obj_del(copy);
    lv_obj_del(list);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPage, WindowHeaderButtonsContentAndDrag) {
    lv_obj_t *win = lv_win_create(lv_scr_act(), nullptr);
    EXPECT_EQ(lv_obj_get_width(win), lvtest::kW) << "as large as its parent";
    lv_win_set_title(win, "Settings");
    EXPECT_STREQ(lv_win_get_title(win), "Settings");
    // Fixed place and size, on which the numbers below rest: the window covers 20 to 219 both
    // ways, and its header of 40 takes the rows 20 to 59.
    lv_obj_set_size(win, 200, 200);
    lv_obj_set_pos(win, 20, 20);
    lv_win_set_header_height(win, 40);
    lv_win_set_btn_width(win, 30);
    lv_obj_t *close = lv_win_add_btn_right(win, LV_SYMBOL_CLOSE);
    lv_obj_t *setup = lv_win_add_btn_right(win, LV_SYMBOL_SETTINGS);
    lv_obj_t *back = lv_win_add_btn_left(win, LV_SYMBOL_LEFT);
    EXPECT_EQ(lv_win_get_from_btn(close), win);
    // The window is not one of its own buttons, so the lookup has to answer null and not the
    // object it was given.
    EXPECT_EQ(lv_win_get_from_btn(win), nullptr);
    EXPECT_EQ(lv_obj_get_width(close), 30);
    EXPECT_LE(close->coords.x2, win->coords.x2) << "the first right button at the right";
    EXPECT_LT(setup->coords.x2, close->coords.x1) << "the next one left of it";
    EXPECT_LT(back->coords.x2, setup->coords.x1);
    EXPECT_GE(back->coords.x1, win->coords.x1);
    EXPECT_GE(close->coords.y1, win->coords.y1);
    EXPECT_LE(close->coords.y2, win->coords.y1 + 39) << "inside the header";

    // Children go into the content page, below the header.
    lv_obj_t *page = lv_win_get_content(win);
    lv_win_set_layout(win, LV_LAYOUT_COLUMN_LEFT);
    EXPECT_EQ(lv_win_get_layout(win), LV_LAYOUT_COLUMN_LEFT);
    // Made with the window as parent, yet it ends up in the content page's scrollable, one level
    // further down than in a plain object.
    lv_obj_t *box = lvtest::Box(0, 0, 50, 50, LV_COLOR_GREEN, win);
    EXPECT_EQ(lv_obj_get_parent(box), lv_page_get_scrollable(page));
    EXPECT_GE(box->coords.y1, win->coords.y1 + 40);
    // What the header leaves: 200 - 40 = 160.
    EXPECT_EQ(lv_obj_get_height(page), 160);
    // Sizes the content and not the window, so the window's height becomes 100 + 40 = 140.
    lv_win_set_content_size(win, 180, 100);
    EXPECT_EQ(lv_obj_get_height(win), 140);
    EXPECT_EQ(lv_obj_get_width(page), 180);

    // The title is drawn in the header, left of the right buttons.
    lv_obj_set_style_local_text_color(win, LV_WIN_PART_HEADER, LV_STATE_DEFAULT, LV_COLOR_RED);
    Display::Refresh();
    // Looks just between the left button and the nearer right one, so red pixels can come from the
    // title and not from a button's symbol.
    int red = 0;
    for (int y = 20; y < 60; y++)
        for (int x = back->coords.x2 + 1; x < setup->coords.x1; x++)
            red += Display::Px(x, y) == Display::C(LV_COLOR_RED);
    EXPECT_GT(red, 20) << "the title's pixels";

    // Dragging the header moves a draggable window; its content scrolls by itself.
    lv_win_set_drag(win, true);
    EXPECT_TRUE(lv_win_get_drag(win));
    // Halfway between the inner buttons, so that the drag takes hold of the header itself and does
    // not press a button.
    lv_coord_t hx = (lv_coord_t)((back->coords.x2 + setup->coords.x1) / 2);
    Drag({hx, 30}, {(lv_coord_t)(hx + 20), 60});
    // The drag went 20 right and 30 down, which moves the window from (20, 20) to (40, 50).
    EXPECT_EQ(win->coords.y1, 50);
    EXPECT_EQ(win->coords.x1, 40);

    lv_obj_t *copy = lv_win_create(lv_scr_act(), win);
    EXPECT_STREQ(lv_win_get_title(copy), "Settings");
    // The first child made is the header. Its three children are the buttons, two at the right and
    // one at the left; the title is not an object of its own.
    EXPECT_EQ(lv_obj_count_children(lv_obj_get_child_back(copy, nullptr)), 3u) << "the buttons copied";
    lv_win_clean(win);
    EXPECT_EQ(lv_obj_count_children(lv_page_get_scrollable(page)), 0u);
    lv_obj_del(copy);
    lv_obj_del(win);
    EXPECT_EQ(lv_mem_used(), base_);
}

namespace {
// What on_insert puts in place of the next insertion. Null lets the text through, and an empty
// string drops it.
const char *replace_with;
void on_insert(lv_obj_t *ta, lv_event_t e) {
    // INSERT comes before the text changes, so the replacement takes effect on the very insertion
    // being announced.
    if (e == LV_EVENT_INSERT && replace_with) lv_textarea_set_insert_replace(ta, replace_with);
    if (e == LV_EVENT_VALUE_CHANGED) events.push_back({ta, e});
}
} // namespace

TEST_F(LvglPage, TextAreaEditsAtTheCursor) {
    lv_obj_t *ta = lv_textarea_create(lv_scr_act(), nullptr);
    // A new text area comes with this default text, nine letters long, and the cursor behind it.
    EXPECT_STREQ(lv_textarea_get_text(ta), "Text area");
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 9u) << "at the end";
    lv_obj_set_event_cb(ta, on_insert);
    lv_textarea_set_text(ta, "Hello");
    lv_textarea_add_text(ta, " world");
    EXPECT_STREQ(lv_textarea_get_text(ta), "Hello world");
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 11u);
    lv_textarea_set_cursor_pos(ta, 5);
    lv_textarea_add_char(ta, ',');
    EXPECT_STREQ(lv_textarea_get_text(ta), "Hello, world");
    // The low byte goes first, so 0xA9C3 stands for the bytes C3 A9.
    lv_textarea_add_char(ta, 0xA9C3); // "é" as its UTF-8 bytes, as the keyboard packs them
    lv_textarea_add_char(ta, 0xE9);   // not UTF-8 bytes: a code point
    EXPECT_STREQ(lv_textarea_get_text(ta), "Hello,\xC3\xA9\xC3\xA9 world");
    // The cursor stood at 8, behind the comma and both letters. Three deletions take it back to 5,
    // so a letter of two bytes counts as one position and goes in one step.
    lv_textarea_del_char(ta);
    lv_textarea_del_char(ta);
    lv_textarea_del_char(ta);
    EXPECT_STREQ(lv_textarea_get_text(ta), "Hello world");
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 5u);
    // Takes the blank behind the cursor, so the cursor keeps its place while the text gets
    // shorter.
    lv_textarea_del_char_forward(ta);
    EXPECT_STREQ(lv_textarea_get_text(ta), "Helloworld");
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 5u);
    // A negative position counts back from the end: 10 letters - 2 = 8.
    lv_textarea_set_cursor_pos(ta, -2);
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 8u) << "from the end";
    // Beyond the text, so it is cut to the length, 10.
    lv_textarea_set_cursor_pos(ta, 1000);
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 10u);
    lv_textarea_set_cursor_pos(ta, 0);
    lv_textarea_del_char(ta);
    EXPECT_STREQ(lv_textarea_get_text(ta), "Helloworld") << "nothing before the cursor";
    EXPECT_GE(events.size(), 7u) << "VALUE_CHANGED for each edit";

    // The INSERT handler replaces the text, or drops it with "".
    lv_textarea_set_cursor_pos(ta, LV_TEXTAREA_CURSOR_LAST);
    replace_with = "!";
    lv_textarea_add_text(ta, "?");
    replace_with = "";
    lv_textarea_add_text(ta, "dropped");
    // Deleting asks the handler as well. With the empty replacement still set the deletion is
    // dropped, so the "!" stays.
    lv_textarea_del_char(ta);
    // Put back, since on_insert would otherwise go on replacing the insertions below.
    replace_with = nullptr;
    EXPECT_STREQ(lv_textarea_get_text(ta), "Helloworld!");

    // Accepted characters and the maximum length hold for insertions and set_text.
    lv_textarea_set_text(ta, "");
    lv_textarea_set_accepted_chars(ta, "0123456789");
    lv_textarea_set_max_length(ta, 4);
    // Letters that are not accepted do not use up the length: without the "a" the input is 12345,
    // of which four fit.
    lv_textarea_add_text(ta, "12a345");
    EXPECT_STREQ(lv_textarea_get_text(ta), "1234");
    lv_textarea_set_text(ta, "9x8");
    EXPECT_STREQ(lv_textarea_get_text(ta), "98");
    // Null accepts every character again and a length of 0 means no limit; the password text below
    // needs both.
    lv_textarea_set_accepted_chars(ta, nullptr);
    lv_textarea_set_max_length(ta, 0);

    // Password mode: bullets on the label, the text kept.
    lv_textarea_set_pwd_show_time(ta, 0);
    lv_textarea_set_text(ta, "abc");
    lv_textarea_set_pwd_mode(ta, true);
    // Three bullets of three bytes each. The label holds what is drawn, so the real text has to be
    // kept apart from it.
    EXPECT_STREQ(lv_label_get_text(lv_textarea_get_label(ta)), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_STREQ(lv_textarea_get_text(ta), "abc");
    lv_textarea_set_pwd_show_time(ta, 100);
    lv_textarea_add_char(ta, 'd');
    // The literal is split before "d" because a hex escape takes in all the hex digits that
    // follow, and d is one of them.
    EXPECT_STREQ(lv_label_get_text(lv_textarea_get_label(ta)), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                                                               "d")
        << "the new letter shows for a while";
    // Twice the showing time of 100 ms, so the last letter must have become a bullet.
    Run(200);
    EXPECT_STREQ(lv_label_get_text(lv_textarea_get_label(ta)),
                 "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    lv_textarea_del_char(ta);
    EXPECT_STREQ(lv_textarea_get_text(ta), "abc");
    lv_textarea_set_pwd_mode(ta, false);
    EXPECT_STREQ(lv_label_get_text(lv_textarea_get_label(ta)), "abc");

    lv_obj_t *copy = lv_textarea_create(lv_scr_act(), ta);
    EXPECT_STREQ(lv_textarea_get_text(copy), "abc");
    lv_obj_del(copy);
    lv_obj_del(ta);
    Run(100);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPage, TextAreaCursorPlaceholderOneLineAndKeys) {
    lv_obj_t *ta = lv_textarea_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(ta, 10, 10);
    lv_obj_set_size(ta, 200, 100);
    // Red for the cursor and blue for the placeholder, so that counting pixels of one colour tells
    // whether that part is drawn.
    lv_obj_set_style_local_border_color(ta, LV_TEXTAREA_PART_CURSOR, LV_STATE_DEFAULT, LV_COLOR_RED);
    lv_obj_set_style_local_border_width(ta, LV_TEXTAREA_PART_CURSOR, LV_STATE_DEFAULT, 2);
    lv_obj_set_style_local_border_opa(ta, LV_TEXTAREA_PART_CURSOR, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_obj_set_style_local_text_color(ta, LV_TEXTAREA_PART_PLACEHOLDER, LV_STATE_DEFAULT, LV_COLOR_BLUE);
    lv_textarea_set_placeholder_text(ta, "Name");
    lv_textarea_set_text(ta, "");
    // Refreshes and then counts over the text area's full box, 200 x 100 from (10, 10).
    auto count = [](lv_color_t c) {
        Display::Refresh();
        int n = 0;
        for (int y = 10; y < 110; y++)
            for (int x = 10; x < 210; x++)
                n += Display::Px(x, y) == Display::C(c);
        return n;
    };
    EXPECT_GT(count(LV_COLOR_BLUE), 10) << "the placeholder while empty";
    lv_textarea_set_text(ta, "Ab");
    EXPECT_EQ(count(LV_COLOR_BLUE), 0);
    int shown = count(LV_COLOR_RED);
    EXPECT_GT(shown, 10) << "the cursor";
    // The cursor blinks; hidden, it is not drawn.
    Run(400);
    int later = count(LV_COLOR_RED);
    // Compares whether the cursor is visible, not how many pixels it has: after 400 ms the blink
    // must be in its other half.
    EXPECT_NE(later > 0, shown > 0) << "a blink later";
    lv_textarea_set_cursor_blink_time(ta, 0);
    EXPECT_GT(count(LV_COLOR_RED), 10) << "no blinking: always shown";
    lv_textarea_set_cursor_hidden(ta, true);
    EXPECT_EQ(count(LV_COLOR_RED), 0);
    lv_textarea_set_cursor_hidden(ta, false);

    // Keys through a group.
    lv_group_t *g = lv_group_create();
    lv_indev_set_group(keypad_, g);
    lv_group_add_obj(g, ta);
    // From the end of "Ab" to between its letters, so the x lands in the middle.
    Key(LV_KEY_LEFT);
    Key('x');
    EXPECT_STREQ(lv_textarea_get_text(ta), "Axb");
    // Takes the x again, leaving "Ab". HOME then goes to 0, and DEL removes the letter behind the
    // cursor, the "A".
    Key(LV_KEY_BACKSPACE);
    Key(LV_KEY_HOME);
    Key(LV_KEY_DEL);
    EXPECT_STREQ(lv_textarea_get_text(ta), "b");
    lv_textarea_set_text(ta, "one\ntwo\nthree");
    // From the end of "three", column 5, to a line of three letters: the cursor stops at that
    // line's end, 4 + 3 = 7.
    Key(LV_KEY_UP);
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 7u) << "the end of \"two\"";
    // Up to the end of "one" and down again, which must lead back to the same place.
    Key(LV_KEY_UP);
    Key(LV_KEY_DOWN);
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 7u);
    Key(LV_KEY_END);
    // The whole length: two lines of three letters, two line breaks and the five letters of
    // "three".
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 13u);
    lv_group_del(g);

    // A click puts the cursor at the letter under the pointer.
    lv_obj_t *label = lv_textarea_get_label(ta);
    // Just inside the label's top left corner, so the nearest letter is the first one, at position
    // 0.
    Touch((lv_coord_t)(label->coords.x1 + 1), (lv_coord_t)(label->coords.y1 + 3), true);
    Touch((lv_coord_t)(label->coords.x1 + 1), (lv_coord_t)(label->coords.y1 + 3), false);
    EXPECT_EQ(lv_textarea_get_cursor_pos(ta), 0u);

    // One line: no new lines, one line high, scrolled to keep the cursor in view.
    lv_textarea_set_one_line(ta, true);
    lv_textarea_set_text(ta, "");
    // The line break is filtered out and the letters around it are kept.
    lv_textarea_add_text(ta, "a\nb");
    EXPECT_STREQ(lv_textarea_get_text(ta), "ab");
    // The height of 100 set earlier gives way to that of a single line.
    EXPECT_LT(lv_obj_get_height(ta), 60);
    lv_textarea_add_text(ta, "a long line of text that does not fit the width of the area");
    Display::Refresh();
    lv_obj_t *scrl = lv_page_get_scrollable(ta);
    // The cursor sits at the end of the long text, so the scrollable's left edge has to move out
    // of the area.
    EXPECT_LT(scrl->coords.x1, ta->coords.x1) << "scrolled left";
    lv_coord_t w;
    (void)w;
    lv_obj_del(ta);
    EXPECT_EQ(lv_mem_used(), base_);
}

namespace {
// The button numbers reported through on_bm, which serves the button matrix, message box and tab
// view tests.
std::vector<uint32_t> bm_values;
void on_bm(lv_obj_t *, lv_event_t e) {
    // The event data points at the button's number and is read here, during the event, where it
    // belongs to the event being sent.
    if (e == LV_EVENT_VALUE_CHANGED) bm_values.push_back(*static_cast<const uint32_t *>(lv_event_get_data()));
}
} // namespace

TEST_F(LvglPage, ButtonMatrixPressesChecksAndKeys) {
    // "\n" ends a row and "" ends the map, and neither is numbered, so A to E are 0 to 4. The map
    // is static because the button matrix keeps the pointer and not a copy.
    static const char *map[] = {"A", "B", "C", "\n", "D", "E", ""};
    lv_obj_t *bm = lv_btnmatrix_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(bm, 0, 0);
    lv_obj_set_size(bm, 240, 100);
    lv_btnmatrix_set_map(bm, map);
    lv_obj_set_event_cb(bm, on_bm);
    bm_values.clear();
    EXPECT_STREQ(lv_btnmatrix_get_btn_text(bm, 3), "D");
    EXPECT_EQ(lv_btnmatrix_get_btn_text(bm, 5), nullptr);
    // The centre of button id: found by pressing around.
    auto press = [&](lv_coord_t x, lv_coord_t y) {
        Touch(x, y, true);
        Touch(x, y, false);
    };
    // The top left button. The rows are about 50 high, A, B and C share 240 pixels in the first, D
    // and E share them in the second.
    press(20, 20);
    press(200, 80);
    EXPECT_EQ(bm_values, (std::vector<uint32_t>{0, 4})) << "A, then E on the second row";
    EXPECT_STREQ(lv_btnmatrix_get_active_btn_text(bm), "E");

    // Widths: D three times as wide as E.
    lv_btnmatrix_set_btn_width(bm, 3, 3);
    bm_values.clear();
    press(150, 80);
    EXPECT_EQ(bm_values, (std::vector<uint32_t>{3}));

    // CLICK_TRIG reports on release, hidden and disabled buttons not at all.
    lv_btnmatrix_set_btn_ctrl(bm, 1, LV_BTNMATRIX_CTRL_CLICK_TRIG);
    lv_btnmatrix_set_btn_ctrl(bm, 2, LV_BTNMATRIX_CTRL_DISABLED);
    bm_values.clear();
    // The middle of the first row, which is B. It must stay silent while held and report once
    // released.
    Touch(120, 20, true);
    EXPECT_TRUE(bm_values.empty());
    Touch(120, 20, false);
    EXPECT_EQ(bm_values, (std::vector<uint32_t>{1}));
    bm_values.clear();
    // On C, which is disabled, so neither the press nor the release may report it.
    press(220, 20);
    EXPECT_TRUE(bm_values.empty());
    EXPECT_TRUE(lv_btnmatrix_get_btn_ctrl(bm, 2, LV_BTNMATRIX_CTRL_DISABLED));
    EXPECT_TRUE(lv_btnmatrix_get_btn_ctrl(bm, 1, LV_BTNMATRIX_CTRL_CLICK_TRIG)) << "a control past a byte";

    // Checkable buttons toggle; with one_check only one stays checked.
    lv_btnmatrix_clear_btn_ctrl_all(bm, LV_BTNMATRIX_CTRL_DISABLED | LV_BTNMATRIX_CTRL_CLICK_TRIG);
    lv_btnmatrix_set_btn_ctrl_all(bm, LV_BTNMATRIX_CTRL_CHECKABLE);
    press(20, 20);
    EXPECT_TRUE(lv_btnmatrix_get_btn_ctrl(bm, 0, LV_BTNMATRIX_CTRL_CHECK_STATE));
    press(20, 20);
    EXPECT_FALSE(lv_btnmatrix_get_btn_ctrl(bm, 0, LV_BTNMATRIX_CTRL_CHECK_STATE));
    lv_btnmatrix_set_one_check(bm, true);
    // Checks A, and the press on B must then take the check away from it.
    press(20, 20);
    press(120, 20);
    EXPECT_FALSE(lv_btnmatrix_get_btn_ctrl(bm, 0, LV_BTNMATRIX_CTRL_CHECK_STATE));
    EXPECT_TRUE(lv_btnmatrix_get_btn_ctrl(bm, 1, LV_BTNMATRIX_CTRL_CHECK_STATE));
    // The checked button is drawn in its checked style.
    lv_obj_set_style_local_bg_color(bm, LV_BTNMATRIX_PART_BTN, LV_STATE_CHECKED, LV_COLOR_RED);
    Display::Refresh();
    EXPECT_EQ(Display::Px(120, 20), Display::C(LV_COLOR_RED));
    EXPECT_NE(Display::Px(20, 20), Display::C(LV_COLOR_RED));

    // Keys move the focus between rows and along them; ENTER presses the focused one.
    lv_btnmatrix_clear_btn_ctrl_all(bm, LV_BTNMATRIX_CTRL_CHECKABLE);
    lv_group_t *g = lv_group_create();
    lv_indev_set_group(keypad_, g);
    lv_group_add_obj(g, bm);
    EXPECT_EQ(lv_btnmatrix_get_focused_btn(bm), 1) << "the last one pressed";
    // A known start for the keys: two steps to the right lead from A to C.
    lv_btnmatrix_set_focused_btn(bm, 0);
    Key(LV_KEY_RIGHT);
    Key(LV_KEY_RIGHT);
    EXPECT_EQ(lv_btnmatrix_get_focused_btn(bm), 2);
    // C lies at the right end of the first row. Below it is E, since D fills the left three
    // quarters of the second row.
    Key(LV_KEY_DOWN);
    EXPECT_EQ(lv_btnmatrix_get_focused_btn(bm), 4) << "the nearest below";
    // From E to D, the button that ENTER must report as 3.
    Key(LV_KEY_LEFT);
    bm_values.clear();
    Key(LV_KEY_ENTER);
    EXPECT_EQ(bm_values, (std::vector<uint32_t>{3}));
    lv_group_del(g);

    // A map with another count: fresh controls, the copy takes the map.
    static const char *map2[] = {"1", "2", ""};
    // Two buttons in place of five. B was checked under the old map, and nothing of that may carry
    // over to the new button 1.
    lv_btnmatrix_set_map(bm, map2);
    EXPECT_FALSE(lv_btnmatrix_get_btn_ctrl(bm, 1, LV_BTNMATRIX_CTRL_CHECK_STATE));
    lv_obj_t *copy = lv_btnmatrix_create(lv_scr_act(), bm);
    EXPECT_STREQ(lv_btnmatrix_get_btn_text(copy, 1), "2");
    lv_obj_del(copy);
    lv_obj_del(bm);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPage, MessageBoxButtonsKeysAndAutoClose) {
    // Static for the same reason as the map of a button matrix, which is what shows these buttons.
    static const char *btns[] = {"Yes", "No", ""};
    lv_obj_t *mbox = lv_msgbox_create(lv_scr_act(), nullptr);
    lv_msgbox_set_text(mbox, "Delete the file?");
    EXPECT_STREQ(lv_msgbox_get_text(mbox), "Delete the file?");
    EXPECT_EQ(lv_msgbox_get_btnmatrix(mbox), nullptr);
    // The height with text alone, used as the measure before the buttons are added and again while
    // the box shrinks.
    lv_coord_t h0 = lv_obj_get_height(mbox);
    lv_msgbox_add_btns(mbox, btns);
    lv_obj_t *bm = lv_msgbox_get_btnmatrix(mbox);
    ASSERT_NE(bm, nullptr);
    EXPECT_GT(lv_obj_get_height(mbox), h0) << "the box grows to hold its buttons";
    EXPECT_GT(bm->coords.y1, lv_msgbox_get_text(mbox) ? mbox->coords.y1 : 0);
    EXPECT_LE(bm->coords.y2, mbox->coords.y2);
    // Set on the box and not on its button matrix: the matrix's event has to be handed up, with
    // the button's number still as its data.
    lv_obj_set_event_cb(mbox, on_bm);
    bm_values.clear();
    // A click on "No": the box's own callback hears it.
    lv_coord_t y = (lv_coord_t)((bm->coords.y1 + bm->coords.y2) / 2);
    // Ten pixels in from the right edge, which is on the last button, "No".
    Touch((lv_coord_t)(bm->coords.x2 - 10), y, true);
    Touch((lv_coord_t)(bm->coords.x2 - 10), y, false);
    EXPECT_EQ(bm_values, (std::vector<uint32_t>{1}));
    EXPECT_STREQ(lv_msgbox_get_active_btn_text(mbox), "No");
    // Keys on the box move over its buttons; ENTER presses one.
    lv_group_t *g = lv_group_create();
    lv_indev_set_group(keypad_, g);
    lv_group_add_obj(g, mbox);
    // "No" was pressed last and has the focus, so one step to the left leads to "Yes".
    Key(LV_KEY_LEFT);
    bm_values.clear();
    Key(LV_KEY_ENTER);
    EXPECT_EQ(bm_values, (std::vector<uint32_t>{0}));
    EXPECT_EQ(lv_msgbox_get_active_btn(mbox), 0);
    lv_group_del(g);

    lv_obj_t *copy = lv_msgbox_create(lv_scr_act(), mbox);
    EXPECT_STREQ(lv_btnmatrix_get_btn_text(lv_msgbox_get_btnmatrix(copy), 0), "Yes");
    lv_obj_del(copy);
    // Auto close: shrinks after the delay, then is gone; a stopped one stays.
    lv_obj_t *stay = lv_msgbox_create(lv_scr_act(), nullptr);
    // Stopped before any time has passed. The runs below go well beyond its 50 ms, so it would be
    // gone if the stop had failed.
    lv_msgbox_start_auto_close(stay, 50);
    lv_msgbox_stop_auto_close(stay);
    // Counted after the copy is deleted and with stay on the screen, so the one child to disappear
    // is mbox.
    uint16_t n = lv_obj_count_children(lv_scr_act());
    lv_msgbox_set_anim_time(mbox, 100);
    lv_msgbox_start_auto_close(mbox, 100);
    // The delay of 100 ms and about half of the 100 ms animation, so the box is caught while it
    // shrinks.
    Run(150);
    EXPECT_LT(lv_obj_get_height(mbox), h0 + 40) << "shrinking";
    // 350 ms in all, past the 200 ms that delay and animation take together.
    Run(200);
    EXPECT_EQ(lv_obj_count_children(lv_scr_act()), n - 1);
    lv_obj_del(stay);
    EXPECT_EQ(lv_mem_used(), base_);
}

TEST_F(LvglPage, TabViewButtonsDragAndKeys) {
    lv_obj_t *tv = lv_tabview_create(lv_scr_act(), nullptr);
    EXPECT_EQ(lv_obj_get_width(tv), lvtest::kW);
    lv_obj_t *t1 = lv_tabview_add_tab(tv, "One");
    lv_obj_t *t2 = lv_tabview_add_tab(tv, "Two");
    lv_obj_t *t3 = lv_tabview_add_tab(tv, "Three");
    EXPECT_EQ(lv_tabview_get_tab_count(tv), 3);
    EXPECT_EQ(lv_tabview_get_tab(tv, 1), t2);
    // The tabs are numbered 0 to 2, so 3 is refused with null.
    EXPECT_EQ(lv_tabview_get_tab(tv, 3), nullptr);
    EXPECT_EQ(lv_tabview_get_tab_act(tv), 0);
    lv_obj_t *label = lv_label_create(t2, nullptr);
    lv_label_set_text(label, "on the second tab");
    EXPECT_EQ(lv_obj_get_width(t1), lv_obj_get_width(t3));
    EXPECT_EQ(t1->coords.x1, tv->coords.x1) << "the first tab shows";
    EXPECT_GT(t2->coords.x1, tv->coords.x2) << "the second is off to the right";
    lv_obj_set_event_cb(tv, on_bm);
    bm_values.clear();

    // A click on the second button.
    lv_tabview_set_anim_time(tv, 100);
    // On the middle one of three equally wide buttons at the top. The event comes with the click,
    // before the content has finished sliding.
    Touch(120, 10, true);
    Touch(120, 10, false);
    EXPECT_EQ(bm_values, (std::vector<uint32_t>{1}));
    Run(200);
    EXPECT_EQ(lv_tabview_get_tab_act(tv), 1);
    EXPECT_EQ(t2->coords.x1, tv->coords.x1) << "the content slid to it";

    // Dragging the tab to the left shows the next one; a short drag goes back.
    lv_coord_t y = (lv_coord_t)(t2->coords.y1 + 100);
    // A hundred pixels to the left, enough to change to the next tab.
    Drag({200, y}, {100, y});
    Run(200);
    EXPECT_EQ(lv_tabview_get_tab_act(tv), 2);
    EXPECT_EQ(t3->coords.x1, tv->coords.x1);
    // Twenty pixels to the right are too few to change, so the tab slides back and no event is
    // added: the list below stays at 1 and 2.
    Drag({100, y}, {120, y});
    Run(200);
    EXPECT_EQ(lv_tabview_get_tab_act(tv), 2) << "a fifth of a tab or less: back";
    EXPECT_EQ(t3->coords.x1, tv->coords.x1);
    EXPECT_EQ(bm_values, (std::vector<uint32_t>{1, 2}));

    // Set without an event; keys; renaming; the buttons at the bottom.
    lv_tabview_set_tab_act(tv, 0, LV_ANIM_OFF);
    EXPECT_EQ(t1->coords.x1, tv->coords.x1);
    lv_group_t *g = lv_group_create();
    lv_indev_set_group(keypad_, g);
    lv_group_add_obj(g, tv);
    Key(LV_KEY_RIGHT);
    EXPECT_EQ(lv_tabview_get_tab_act(tv), 1);
    lv_group_del(g);
    char name[] = "Zwei";
    lv_tabview_set_tab_name(tv, 1, name);
    // The inner call gives the tab view's first child, the outer one the child made after it,
    // which is the button matrix. A change in the order of creation would break this lookup.
    lv_obj_t *btns = lv_obj_get_child_back(tv, lv_obj_get_child_back(tv, nullptr));
    EXPECT_STREQ(lv_btnmatrix_get_btn_text(btns, 1), "Zwei");
    lv_tabview_set_btns_pos(tv, LV_TABVIEW_TAB_POS_BOTTOM);
    EXPECT_EQ(lv_tabview_get_btns_pos(tv), LV_TABVIEW_TAB_POS_BOTTOM);
    // With the buttons at the bottom edge, the tabs have to begin at the very top.
    EXPECT_EQ(btns->coords.y2, tv->coords.y2);
    EXPECT_EQ(t1->coords.y1, tv->coords.y1);

    lv_obj_t *copy = lv_tabview_create(lv_scr_act(), tv);
    EXPECT_EQ(lv_tabview_get_tab_count(copy), 3);
    lv_obj_del(copy);
    // Empties the tab's scrollable of the label made above, while the tab itself stays in place.
    lv_tabview_clean_tab(t2);
    EXPECT_EQ(lv_obj_count_children(lv_page_get_scrollable(t2)), 0u);
    lv_obj_del(tv);
    Run(300);
    EXPECT_EQ(lv_mem_used(), base_);
}

namespace {
std::vector<lv_event_t> kb_events;
void on_kb(lv_obj_t *kb, lv_event_t e) {
    // Notes the two events that the keyboard sends to a handler of the user's own.
    if (e == LV_EVENT_APPLY || e == LV_EVENT_CANCEL) kb_events.push_back(e);
    // Setting a callback replaces the default one, which does the typing, so it has to be called
    // from here for the keys to go on working.
    lv_keyboard_def_event_cb(kb, e);
}
} // namespace

TEST_F(LvglPage, KeyboardTypesIntoItsTextArea) {
    lv_obj_t *ta = lv_textarea_create(lv_scr_act(), nullptr);
    lv_textarea_set_text(ta, "");
    lv_obj_t *kb = lv_keyboard_create(lv_scr_act(), nullptr);
    EXPECT_EQ(kb->coords.y2, lvtest::kH - 1) << "at the bottom";
    EXPECT_EQ(lv_obj_get_height(kb), lvtest::kH / 2);
    // Lets the keyboard show and hide the text area's cursor, which the check after closing relies
    // on.
    lv_keyboard_set_cursor_manage(kb, true);
    lv_keyboard_set_textarea(kb, ta);
    EXPECT_EQ(lv_keyboard_get_textarea(kb), ta);
    // Presses the button with this text.
    auto tap = [&](const char *txt) {
        // The button matrix's data is read through the keyboard's own, to find the buttons by
        // their text in the map in use at the moment. A text from another mode is therefore not
        // found.
        auto *e = static_cast<lv_btnmatrix_ext_t *>(kb->ext_attr);
        for (uint16_t i = 0; i < e->btn_cnt; i++)
            if (strcmp(lv_btnmatrix_get_btn_text(kb, i), txt) == 0) {
                // Relative to the keyboard, so the corner is added below; the middle of the area
                // is pressed.
                lv_area_t a = e->button_areas[i];
                lv_coord_t x = (lv_coord_t)(kb->coords.x1 + (a.x1 + a.x2) / 2);
                lv_coord_t y = (lv_coord_t)(kb->coords.y1 + (a.y1 + a.y2) / 2);
                Touch(x, y, true);
                Touch(x, y, false);
                // Leaves right after the touch: it may have changed the map or deleted the
                // keyboard, so neither e nor kb may be used again here.
                return;
            }
        // Names the text that was not found, as the checks after the tap would fail without saying
        // why.
        ADD_FAILURE() << "no button " << txt;
    };
    tap("h");
    tap("i");
    // The button that changes to capitals. It types nothing itself, so the text is still "hi".
    tap("ABC");
    EXPECT_EQ(lv_keyboard_get_mode(kb), LV_KEYBOARD_MODE_TEXT_UPPER);
    tap("Q");
    // From behind "hiQ" to before the "Q", so the backspace takes the "i" and leaves the cursor
    // between "h" and "Q".
    tap(LV_SYMBOL_LEFT);
    tap(LV_SYMBOL_BACKSPACE);
    EXPECT_STREQ(lv_textarea_get_text(ta), "hQ");
    // Changes to digits and signs, where the "7" is found, and "abc" below changes back. The
    // cursor stays between the two letters all the while.
    tap("1#");
    tap("7");
    tap("abc");
    tap(LV_SYMBOL_NEW_LINE);
    EXPECT_STREQ(lv_textarea_get_text(ta), "h7\nQ");
    lv_keyboard_set_mode(kb, LV_KEYBOARD_MODE_NUM);
    lv_textarea_set_text(ta, "12");
    // Puts a sign in front of the number, and a second press turns that sign round, wherever the
    // cursor is.
    tap("+/-");
    EXPECT_STREQ(lv_textarea_get_text(ta), "-12");
    tap("+/-");
    EXPECT_STREQ(lv_textarea_get_text(ta), "+12");

    // OK and close go to the user's handler as APPLY and CANCEL.
    lv_obj_set_event_cb(kb, on_kb);
    kb_events.clear();
    tap(LV_SYMBOL_OK);
    // With a handler of the user's own the keyboard is not deleted on closing, so kb can be used
    // again below.
    tap(LV_SYMBOL_CLOSE);
    EXPECT_EQ(kb_events, (std::vector<lv_event_t>{LV_EVENT_APPLY, LV_EVENT_CANCEL}));
    // With the default handler, close deletes the keyboard and hides the cursor.
    lv_obj_set_event_cb(kb, lv_keyboard_def_event_cb);
    // Counted just before the tap, so the one child missing afterwards is the keyboard.
    uint16_t n = lv_obj_count_children(lv_scr_act());
    tap(LV_SYMBOL_CLOSE);
    EXPECT_EQ(lv_obj_count_children(lv_scr_act()), n - 1);
    EXPECT_TRUE(lv_textarea_get_cursor_hidden(ta));
    lv_obj_del(ta);
    EXPECT_EQ(lv_mem_used(), base_);
}

// Every entry point with a null object logs and returns a neutral value.
TEST_F(LvglPage, NullObjectsAreRefused) {
    // The calls without an expectation pass by returning at all. Some use a real object with a
    // null text, map or child, or with a tab or button number out of range. The objects made here
    // stay on the screen, so the heap is not compared at the end.
    std::vector<std::function<void()>> calls = {
        [] { EXPECT_EQ(lv_page_get_scrollable(nullptr), nullptr); },
        [] { lv_page_clean(nullptr); },
        [] { lv_page_set_scrollbar_mode(nullptr, LV_SCROLLBAR_MODE_ON); },
        [] { lv_page_set_scrollable_fit(nullptr, LV_FIT_TIGHT); },
        [] { lv_page_set_scrl_layout(nullptr, LV_LAYOUT_CENTER); },
        [] { EXPECT_EQ(lv_page_get_width_fit(nullptr), 0); },
        [] { EXPECT_FALSE(lv_page_on_edge(nullptr, LV_PAGE_EDGE_TOP)); },
        [] { lv_page_glue_obj(nullptr, true); },
        [] { lv_page_focus(nullptr, nullptr, LV_ANIM_ON); },
        [] { lv_page_focus(lv_page_create(lv_scr_act(), nullptr), nullptr, LV_ANIM_ON); },
        [] { lv_page_scroll_hor(nullptr, 5); },
        [] { lv_page_start_edge_flash(nullptr, LV_PAGE_EDGE_TOP); },
        [] { EXPECT_EQ(lv_list_add_btn(nullptr, nullptr, "x"), nullptr); },
        [] { EXPECT_FALSE(lv_list_remove(nullptr, 0)); },
        [] { lv_list_focus_btn(nullptr, nullptr); },
        [] { EXPECT_STREQ(lv_list_get_btn_text(nullptr), ""); },
        [] { EXPECT_EQ(lv_list_get_btn_index(nullptr, nullptr), -1); },
        [] { EXPECT_EQ(lv_list_get_size(nullptr), 0u); },
        [] { lv_list_up(nullptr); },
        [] { lv_list_down(nullptr); },
        [] { lv_list_focus(nullptr, LV_ANIM_ON); },
        [] { lv_list_set_layout(nullptr, LV_LAYOUT_ROW_MID); },
        [] { EXPECT_EQ(lv_win_add_btn_right(nullptr, LV_SYMBOL_OK), nullptr); },
        [] { lv_win_set_title(nullptr, "x"); },
        [] { EXPECT_STREQ(lv_win_get_title(nullptr), ""); },
        [] { EXPECT_EQ(lv_win_get_from_btn(nullptr), nullptr); },
        [] { lv_win_set_content_size(nullptr, 1, 1); },
        [] { lv_win_focus(nullptr, nullptr, LV_ANIM_OFF); },
        [] { lv_win_set_title(lv_win_create(lv_scr_act(), nullptr), nullptr); },
        [] { lv_textarea_add_text(nullptr, "x"); },
        [] { lv_textarea_add_char(nullptr, 'x'); },
        [] { lv_textarea_del_char(nullptr); },
        [] { lv_textarea_set_text(nullptr, "x"); },
        [] { lv_textarea_set_text(lv_textarea_create(lv_scr_act(), nullptr), nullptr); },
        [] { lv_textarea_add_text(lv_textarea_create(lv_scr_act(), nullptr), nullptr); },
        [] { EXPECT_STREQ(lv_textarea_get_text(nullptr), ""); },
        [] { lv_textarea_set_cursor_pos(nullptr, 1); },
        [] { lv_textarea_cursor_up(nullptr); },
        [] { lv_textarea_set_pwd_mode(nullptr, true); },
        [] { EXPECT_FALSE(lv_textarea_text_is_selected(nullptr)); },
        [] { lv_btnmatrix_set_map(nullptr, nullptr); },
        [] { lv_msgbox_add_btns(nullptr, nullptr); },
        [] { lv_keyboard_set_textarea(nullptr, nullptr); },
        [] { lv_keyboard_def_event_cb(nullptr, LV_EVENT_VALUE_CHANGED); },
        [] { lv_keyboard_set_mode(lv_keyboard_create(lv_scr_act(), nullptr), 9); },
        [] { EXPECT_EQ(lv_keyboard_get_textarea(nullptr), nullptr); },
        [] { EXPECT_EQ(lv_tabview_add_tab(nullptr, "x"), nullptr); },
        [] { lv_tabview_add_tab(lv_tabview_create(lv_scr_act(), nullptr), nullptr); },
        [] { lv_tabview_set_tab_act(lv_tabview_create(lv_scr_act(), nullptr), 3, LV_ANIM_ON); },
        [] { lv_tabview_set_tab_name(nullptr, 0, nullptr); },
        [] { lv_tabview_clean_tab(nullptr); },
        [] { EXPECT_EQ(lv_tabview_get_tab(nullptr, 0), nullptr); },
        [] { lv_msgbox_add_btns(lv_msgbox_create(lv_scr_act(), nullptr), nullptr); },
        [] { lv_msgbox_set_text(lv_msgbox_create(lv_scr_act(), nullptr), nullptr); },
        [] { EXPECT_EQ(lv_msgbox_get_active_btn_text(lv_msgbox_create(lv_scr_act(), nullptr)), nullptr); },
        [] { lv_msgbox_start_auto_close(nullptr, 1); },
        [] { EXPECT_STREQ(lv_msgbox_get_text(nullptr), ""); },
        [] { lv_btnmatrix_set_map(lv_btnmatrix_create(lv_scr_act(), nullptr), nullptr); },
        [] { lv_btnmatrix_set_btn_ctrl(nullptr, 0, LV_BTNMATRIX_CTRL_HIDDEN); },
        [] { EXPECT_EQ(lv_btnmatrix_get_btn_text(nullptr, 0), nullptr); },
        [] { EXPECT_EQ(lv_btnmatrix_get_active_btn(nullptr), LV_BTNMATRIX_BTN_NONE); },
        [] { EXPECT_FALSE(lv_btnmatrix_get_btn_ctrl(lv_btnmatrix_create(lv_scr_act(), nullptr), 99, 1)); },
        // A plain object is not a page.
        [] { EXPECT_EQ(lv_list_get_btn_selected(lv_obj_create(lv_scr_act(), nullptr)), nullptr); },
    };
    for (auto &c : calls)
        c();
}
