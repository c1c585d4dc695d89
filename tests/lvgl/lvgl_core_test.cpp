// The toolkit's core: the object tree and deletion order, geometry and
// alignment, styles (state matching, local styles, inheritance, every
// property), refresh with merged areas, tick and tasks, animations and
// transitions, null arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lv_test_display.h"

using lvtest::Display;

namespace {

// The delete events and the deletion hook write to this one list, which makes their order relative
// to each other visible.
std::vector<std::string> trail;

// Deletion is recorded and other events are ignored. The number comes from event_cb_ref, which
// Tagged uses as a plain label for the object.
void record_event(lv_obj_t *obj, lv_event_t e) {
    if (e == LV_EVENT_DELETE)
        trail.push_back("delete " + std::to_string(lv_obj_get_user_data(obj).event_cb_ref));
}

} // namespace

// The binding's deletion hook, seen from here.
extern "C" void vexo_lv_user_data_free(lv_obj_t *obj) {
    trail.push_back("free " + std::to_string(lv_obj_get_user_data(obj).event_cb_ref));
}

// Start cleans the screen of what the last test left, so a test need not delete its objects unless
// it checks the heap. Objects that use a style on the stack must still be deleted before the test
// returns.
class LvglCore : public ::testing::Test {
  protected:
    void SetUp() override {
        Display::Start();
        // Cleared after Start, because cleaning the screen deletes objects and adds to the list.
        trail.clear();
        base_heap_ = lv_mem_used();
    }
    // Makes an object whose deletion can be followed: the tag is stored in the user data and
    // record_event is attached to read it.
    lv_obj_t *Tagged(lv_obj_t *parent, int tag) {
        lv_obj_t *o = lv_obj_create(parent, nullptr);
        lv_obj_user_data_t u{tag, 0};
        lv_obj_set_user_data(o, u);
        lv_obj_set_event_cb(o, record_event);
        return o;
    }
    size_t base_heap_ = 0;
};

TEST_F(LvglCore, TreeOrderAndDeletionFreeEverything) {
    lv_obj_t *p = Tagged(lv_scr_act(), 1);
    lv_obj_t *a = Tagged(p, 2);
    lv_obj_t *b = Tagged(p, 3);
    Tagged(a, 4);
    // Children are linked newest first. A null start gives the newest, passing a child gives the
    // next older one, and the _back call walks the other way from the oldest.
    EXPECT_EQ(lv_obj_get_child(p, nullptr), b) << "newest child first";
    EXPECT_EQ(lv_obj_get_child(p, b), a);
    EXPECT_EQ(lv_obj_get_child_back(p, nullptr), a);
    EXPECT_EQ(lv_obj_count_children(p), 2);
    EXPECT_EQ(lv_obj_count_children_recursive(p), 3);
    EXPECT_EQ(lv_obj_get_screen(b), lv_scr_act());
    EXPECT_EQ(lv_obj_get_disp(b), Display::disp);
    // Deleting the root alone must release the tree. Object 3 is newer than 2 and goes first; 4 is
    // a child of 2 and therefore follows it.
    lv_obj_del(p);
    // Each object: its delete event, then the hook, then its children.
    std::vector<std::string> want = {"delete 1", "free 1", "delete 3", "free 3",
                                     "delete 2", "free 2", "delete 4", "free 4"};
    EXPECT_EQ(trail, want);
    EXPECT_EQ(lv_obj_count_children(lv_scr_act()), 0);
    EXPECT_EQ(lv_mem_used(), base_heap_);
}

TEST_F(LvglCore, DeletingInsideItsOwnEventStopsTheSender) {
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_set_event_cb(o, [](lv_obj_t *obj, lv_event_t e) {
        if (e == LV_EVENT_CLICKED) lv_obj_del(obj);
    });
    // LV_RES_INV tells the sender that the object is gone and must not be touched again.
    EXPECT_EQ(lv_event_send(o, LV_EVENT_CLICKED, nullptr), LV_RES_INV);
    EXPECT_EQ(lv_obj_count_children(lv_scr_act()), 0);
    EXPECT_EQ(lv_mem_used(), base_heap_);
}

TEST_F(LvglCore, ParentChangeKeepsRelativePlaceAndChildrenFollow) {
    lv_obj_t *p1 = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_t *p2 = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(p1, 10, 10);
    lv_obj_set_pos(p2, 100, 50);
    lv_obj_t *c = lv_obj_create(p1, nullptr);
    lv_obj_t *g = lv_obj_create(c, nullptr);
    lv_obj_set_pos(c, 5, 7);
    lv_obj_set_pos(g, 1, 2);
    // coords are screen positions while lv_obj_set_pos counts from the parent: c is at x 10 + 5 =
    // 15 and g at y 10 + 7 + 2 = 19.
    EXPECT_EQ(c->coords.x1, 15);
    EXPECT_EQ(g->coords.y1, 19);
    // The offset (5, 7) within the parent is kept and not the place on the screen, so c jumps to x
    // 100 + 5 = 105 and takes g along to 106.
    lv_obj_set_parent(c, p2);
    EXPECT_EQ(lv_obj_get_x(c), 5);
    EXPECT_EQ(c->coords.x1, 105);
    EXPECT_EQ(g->coords.x1, 106);
    EXPECT_EQ(g->coords.y1, 59);
    lv_obj_set_pos(p2, 0, 0);
    EXPECT_EQ(g->coords.x1, 6);
    // p2 is above c and c above g, so accepting this would close the tree into a ring.
    lv_obj_set_parent(p2, g); // its own descendant: refused
    EXPECT_EQ(lv_obj_get_parent(p2), lv_scr_act());
}

TEST_F(LvglCore, AlignmentsPlaceTheObjectAroundItsBase) {
    lv_obj_t *base = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_set_pos(base, 50, 60);
    lv_obj_set_size(base, 100, 50);
    // The base covers 50..149 by 60..109. CENTER gives x = 50 + (100 - 20) / 2 = 90 and y = 60 +
    // (50 - 10) / 2 = 80; OUT_RIGHT_BOTTOM gives x = 50 + 100 and y = 60 + 50 - 10.
    struct Case {
        lv_align_t align;
        lv_coord_t x, y; // expected top-left on the screen of a 20 x 10 object
    } cases[] = {
        {LV_ALIGN_CENTER, 90, 80},
        {LV_ALIGN_IN_TOP_LEFT, 50, 60},
        {LV_ALIGN_IN_TOP_MID, 90, 60},
        {LV_ALIGN_IN_TOP_RIGHT, 130, 60},
        {LV_ALIGN_IN_BOTTOM_LEFT, 50, 100},
        {LV_ALIGN_IN_BOTTOM_MID, 90, 100},
        {LV_ALIGN_IN_BOTTOM_RIGHT, 130, 100},
        {LV_ALIGN_IN_LEFT_MID, 50, 80},
        {LV_ALIGN_IN_RIGHT_MID, 130, 80},
        {LV_ALIGN_OUT_TOP_LEFT, 50, 50},
        {LV_ALIGN_OUT_TOP_MID, 90, 50},
        {LV_ALIGN_OUT_TOP_RIGHT, 130, 50},
        {LV_ALIGN_OUT_BOTTOM_LEFT, 50, 110},
        {LV_ALIGN_OUT_BOTTOM_MID, 90, 110},
        {LV_ALIGN_OUT_BOTTOM_RIGHT, 130, 110},
        {LV_ALIGN_OUT_LEFT_TOP, 30, 60},
        {LV_ALIGN_OUT_LEFT_MID, 30, 80},
        {LV_ALIGN_OUT_LEFT_BOTTOM, 30, 100},
        {LV_ALIGN_OUT_RIGHT_TOP, 150, 60},
        {LV_ALIGN_OUT_RIGHT_MID, 150, 80},
        {LV_ALIGN_OUT_RIGHT_BOTTOM, 150, 100},
    };
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_set_size(o, 20, 10);
    for (const Case &c : cases) {
        // The offsets 3 and -2 differ in size and sign, so a swapped axis or a lost sign shows in
        // each case.
        lv_obj_align(o, base, c.align, 3, -2);
        EXPECT_EQ(o->coords.x1, c.x + 3) << (int)c.align;
        EXPECT_EQ(o->coords.y1, c.y - 2) << (int)c.align;
    }
    // The middle of the object on the point; re-aligned when its size changes.
    lv_obj_align_mid(o, base, LV_ALIGN_IN_TOP_LEFT, 0, 0);
    // The corner (50, 60) less half of the 20 x 10 object.
    EXPECT_EQ(o->coords.x1, 40);
    EXPECT_EQ(o->coords.y1, 55);
    lv_obj_align(o, base, LV_ALIGN_IN_BOTTOM_RIGHT, 0, 0);
    // The alignment repeated on a size change is the last one set, so the align call comes first.
    // Growing to 40 x 20 must then keep the bottom right corner at (149, 109).
    lv_obj_set_auto_realign(o, true);
    lv_obj_set_size(o, 40, 20);
    EXPECT_EQ(o->coords.x2, 149);
    EXPECT_EQ(o->coords.y2, 109);
}

TEST_F(LvglCore, StyleStatesLocalStylesAndInheritance) {
    lv_style_t s1, s2;
    lv_style_init(&s1);
    lv_style_init(&s2);
    lv_style_set_bg_color(&s1, LV_STATE_DEFAULT, LV_COLOR_RED);
    lv_style_set_bg_color(&s1, LV_STATE_PRESSED, LV_COLOR_GREEN);
    lv_style_set_bg_color(&s1, LV_STATE_PRESSED | LV_STATE_CHECKED, LV_COLOR_BLUE);
    lv_style_set_text_color(&s1, LV_STATE_DEFAULT, LV_COLOR_NAVY);
    lv_obj_t *p = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_t *c = lv_obj_create(p, nullptr);
    lv_obj_add_style(p, LV_OBJ_PART_MAIN, &s1);
    // Reads the colour anew at each call, so the checks follow the state and styles as they
    // change.
    auto bg = [&] { return lv_obj_get_style_bg_color(p, LV_OBJ_PART_MAIN).full; };
    EXPECT_EQ(bg(), LV_COLOR_RED.full);
    lv_obj_add_state(p, LV_STATE_CHECKED);
    // The entry for PRESSED with CHECKED does not apply, since an entry must not ask for a state
    // the object lacks.
    EXPECT_EQ(bg(), LV_COLOR_RED.full) << "no CHECKED entry: DEFAULT is the best match";
    lv_obj_add_state(p, LV_STATE_PRESSED);
    // Three entries now fit: DEFAULT, PRESSED and the pair. The one naming the most states wins.
    EXPECT_EQ(bg(), LV_COLOR_BLUE.full);
    lv_obj_clear_state(p, LV_STATE_CHECKED);
    EXPECT_EQ(bg(), LV_COLOR_GREEN.full);
    lv_obj_clear_state(p, LV_STATE_PRESSED);
    // The newest added style wins over older ones; the local style over all.
    lv_style_set_bg_color(&s2, LV_STATE_DEFAULT, LV_COLOR_YELLOW);
    lv_obj_add_style(p, LV_OBJ_PART_MAIN, &s2);
    EXPECT_EQ(bg(), LV_COLOR_YELLOW.full);
    lv_obj_set_style_local_bg_color(p, LV_OBJ_PART_MAIN, LV_STATE_DEFAULT, LV_COLOR_PURPLE);
    EXPECT_EQ(bg(), LV_COLOR_PURPLE.full);
    // Taking away the local value uncovers s2 beneath it, and removing s2 then uncovers s1.
    EXPECT_TRUE(lv_obj_remove_style_local_prop(p, LV_OBJ_PART_MAIN, LV_STYLE_BG_COLOR));
    EXPECT_EQ(bg(), LV_COLOR_YELLOW.full);
    lv_obj_remove_style(p, LV_OBJ_PART_MAIN, &s2);
    EXPECT_EQ(bg(), LV_COLOR_RED.full);
    // Text colour is inherited, the background is not (its default is white).
    EXPECT_EQ(lv_obj_get_style_text_color(c, LV_OBJ_PART_MAIN).full, LV_COLOR_NAVY.full);
    EXPECT_EQ(lv_obj_get_style_bg_color(c, LV_OBJ_PART_MAIN).full, LV_COLOR_WHITE.full);
    // A changed style reaches the objects that use it when reported.
    lv_style_set_text_color(&s1, LV_STATE_DEFAULT, LV_COLOR_OLIVE);
    lv_obj_report_style_mod(&s1);
    EXPECT_EQ(lv_obj_get_style_text_color(c, LV_OBJ_PART_MAIN).full, LV_COLOR_OLIVE.full);
    // The object refers to s1, so it goes before the styles are reset and before they leave the
    // stack.
    lv_obj_del(p);
    lv_style_reset(&s1);
    lv_style_reset(&s2);
    EXPECT_EQ(lv_mem_used(), base_heap_);
}

// Every property of the facts: set locally, read back, removed.
TEST_F(LvglCore, EveryPropertyRoundTripsThroughTheLocalStyle) {
    std::ifstream in(LV_FACTS_DIR "/toolkit7-constants.tsv");
    ASSERT_TRUE(in) << LV_FACTS_DIR;
    std::string line;
    int n = 0;
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key, cname, value, type;
        std::getline(f, key, '\t');
        std::getline(f, cname, '\t');
        std::getline(f, value, '\t');
        std::getline(f, type, '\t');
        // Rows of other types are passed over before their value is converted, so a row without a
        // number there does no harm.
        if (type != "lv_style_property_t") continue;
        auto prop = (lv_style_property_t)std::stoi(value);
        // The low four bits of a property tell its value type: 0 to 8 an integer, 9 to B a colour,
        // C and D an opacity, E and F a pointer. They select the matching pair of setter and
        // getter.
        unsigned kind = prop & 0xF;
        static const char text[] = "x";
        static lv_anim_path_t path;
        const void *ptr = text;
        // Font and path properties get an object of their real type, so code that follows the
        // pointer finds what it expects; the text serves the rest.
        if (prop == LV_STYLE_TEXT_FONT || prop == LV_STYLE_VALUE_FONT) ptr = &lv_font_montserrat_14;
        if (prop == LV_STYLE_TRANSITION_PATH) ptr = &path;
        if (kind < 9) {
            _lv_obj_set_style_local_int(o, 0, prop, 17);
            EXPECT_EQ(_lv_obj_get_style_int(o, 0, prop), 17) << cname;
        } else if (kind < 0xC) {
            _lv_obj_set_style_local_color(o, 0, prop, LV_COLOR_TEAL);
            EXPECT_EQ(_lv_obj_get_style_color(o, 0, prop).full, LV_COLOR_TEAL.full) << cname;
        } else if (kind < 0xE) {
            _lv_obj_set_style_local_opa(o, 0, prop, 77);
            EXPECT_EQ(_lv_obj_get_style_opa(o, 0, prop), 77) << cname;
        } else {
            _lv_obj_set_style_local_ptr(o, 0, prop, ptr);
            EXPECT_EQ(_lv_obj_get_style_ptr(o, 0, prop), ptr) << cname;
        }
        n++;
    }
    // The count guards the loop itself: a file with no matching rows would otherwise pass without
    // testing anything.
    EXPECT_EQ(n, 93);
    lv_style_t *local = lv_obj_get_local_style(o, LV_OBJ_PART_MAIN);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(lv_style_remove_prop(local, LV_STYLE_RADIUS));
    // The 17 set above is gone, so the getter falls back to the property's default of 0.
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_OBJ_PART_MAIN), 0);
    lv_obj_del(o);
    EXPECT_EQ(lv_mem_used(), base_heap_);
}

TEST_F(LvglCore, StyleAndListCopiesAreIndependent) {
    lv_style_t a, b;
    lv_style_init(&a);
    lv_style_init(&b);
    lv_style_set_radius(&a, LV_STATE_DEFAULT, 5);
    lv_style_copy(&b, &a);
    lv_style_set_radius(&a, LV_STATE_DEFAULT, 9);
    lv_style_int_t r = 0;
    // A result of 0 or more means the property was found; a miss is negative and would leave r
    // untouched.
    EXPECT_GE(_lv_style_get_int(&b, LV_STYLE_RADIUS, &r), 0);
    EXPECT_EQ(r, 5);
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_set_style_local_radius(o, LV_OBJ_PART_MAIN, LV_STATE_DEFAULT, 3);
    lv_obj_t *copy = lv_obj_create(lv_scr_act(), o);
    lv_obj_set_style_local_radius(o, LV_OBJ_PART_MAIN, LV_STATE_DEFAULT, 8);
    // The template's local style was copied by value, so changing it to 8 afterwards does not
    // reach the copy.
    EXPECT_EQ(lv_obj_get_style_radius(copy, LV_OBJ_PART_MAIN), 3);
    lv_obj_del(o);
    lv_obj_del(copy);
    lv_style_reset(&a);
    lv_style_reset(&b);
    EXPECT_EQ(lv_mem_used(), base_heap_);
}

TEST_F(LvglCore, RefreshJoinsOverlappingAreasAndSplitsIntoBufferRows) {
    // Joined when the join is smaller than the two apart: 50 x 25 < 2 x 40 x 20.
    lv_area_t a = {10, 10, 49, 29}, b = {20, 15, 59, 34}, far = {200, 300, 209, 309};
    // Start has already refreshed, so these three areas are the only ones pending.
    _lv_inv_area(Display::disp, &a);
    _lv_inv_area(Display::disp, &b);
    _lv_inv_area(Display::disp, &far);
    Display::Refresh();
    ASSERT_EQ(Display::flushes.size(), 2u); // the join (10..59 x 10..34) fits the buffer at once
    EXPECT_EQ(Display::flushes[0].x1, 10);
    EXPECT_EQ(Display::flushes[0].y1, 10);
    EXPECT_EQ(Display::flushes[0].x2, 59);
    EXPECT_EQ(Display::flushes[0].y2, 34);
    EXPECT_EQ(Display::flushes[1].x1, 200);
    // The flag that ends the refresh comes with the final flush alone.
    EXPECT_EQ(Display::last_flags, (std::vector<bool>{false, true}));
    // More areas than slots: the whole screen, in 16 parts of the buffer's 20 rows.
    for (int i = 0; i < 40; i++) {
        lv_area_t s = {(lv_coord_t)(i * 5), (lv_coord_t)(i * 7), (lv_coord_t)(i * 5 + 1),
                       (lv_coord_t)(i * 7 + 1)};
        _lv_inv_area(Display::disp, &s);
    }
    Display::Refresh();
    // The full width of 240 times 20 rows fills the buffer, so 320 rows take 320 / 20 = 16
    // flushes.
    ASSERT_EQ(Display::flushes.size(), 16u);
    EXPECT_EQ(Display::flushes[15].y2, lvtest::kH - 1);
    // Nothing invalid: nothing flushed. Areas off the screen are cut to it.
    Display::Refresh();
    EXPECT_TRUE(Display::flushes.empty());
    lv_area_t off = {-50, -50, 5, 5};
    _lv_inv_area(Display::disp, &off);
    Display::Refresh();
    ASSERT_EQ(Display::flushes.size(), 1u);
    EXPECT_EQ(Display::flushes[0].x1, 0);
    // Of -50..5 only 0..5 is on the screen.
    EXPECT_EQ(Display::flushes[0].x2, 5);
}

TEST_F(LvglCore, MovingAnObjectRedrawsOldAndNewPlace) {
    lv_obj_t *o = lvtest::Box(10, 10, 20, 20, LV_COLOR_RED);
    Display::Refresh();
    EXPECT_EQ(Display::Px(15, 15), Display::C(LV_COLOR_RED));
    lv_obj_set_pos(o, 100, 100);
    Display::Refresh();
    // The old place must be repainted with the screen's own background, not just left out of the
    // new drawing.
    EXPECT_EQ(Display::Px(15, 15), Display::C(lv_obj_get_style_bg_color(lv_scr_act(), 0)));
    EXPECT_EQ(Display::Px(110, 110), Display::C(LV_COLOR_RED));
    lv_obj_set_hidden(o, true);
    Display::Refresh();
    EXPECT_NE(Display::Px(110, 110), Display::C(LV_COLOR_RED));
    // A child is clipped to its parent.
    lv_obj_set_hidden(o, false);
    lv_obj_t *c = lvtest::Box(15, 15, 20, 20, LV_COLOR_BLUE, o);
    Display::Refresh();
    // The parent covers 100 to 119 and the child starts at 115, so 117 is inside both and 121 is
    // in the child's box but beyond its parent.
    EXPECT_EQ(Display::Px(117, 117), Display::C(LV_COLOR_BLUE));
    EXPECT_NE(Display::Px(121, 121), Display::C(LV_COLOR_BLUE));
    // The newest sibling is on top until moved back.
    lv_obj_t *top = lvtest::Box(100, 100, 10, 10, LV_COLOR_LIME);
    Display::Refresh();
    // (105, 105) is covered by the two siblings but not by the blue child, so its colour tells
    // which sibling is drawn last.
    EXPECT_EQ(Display::Px(105, 105), Display::C(LV_COLOR_LIME));
    lv_obj_move_background(top);
    Display::Refresh();
    EXPECT_EQ(Display::Px(105, 105), Display::C(LV_COLOR_RED));
    (void)c;
}

TEST_F(LvglCore, TasksRunByPeriodAndPriority) {
    // Static because the callbacks are plain functions and cannot capture a local.
    static std::vector<int> runs;
    runs.clear();
    lv_task_t *slow = lv_task_create([](lv_task_t *) { runs.push_back(1); }, 100, LV_TASK_PRIO_LOW, nullptr);
    lv_task_t *fast = lv_task_create([](lv_task_t *) { runs.push_back(2); }, 30, LV_TASK_PRIO_HIGH, nullptr);
    lv_task_t *once = lv_task_create([](lv_task_t *) { runs.push_back(3); }, 10, LV_TASK_PRIO_MID, nullptr);
    lv_task_set_repeat_count(once, 1);
    for (int t = 0; t < 20; t++) { // 200 ms in 10 ms ticks
        lv_tick_inc(10);
        lv_task_handler();
    }
    // In 200 ms a period of 100 comes round twice, and one of 30 six times, at 30 up to 180. The
    // third task has a single run, after which the handler deletes it, so it is not deleted below.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 2);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 2), 6);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 3), 1);
    // Due together: the higher priority first.
    runs.clear();
    // Marked in the opposite order to their priority, so that running in order of marking would
    // fail.
    lv_task_ready(slow);
    lv_task_ready(fast);
    lv_task_handler();
    EXPECT_EQ(runs, (std::vector<int>{2, 1}));
    uint32_t next = lv_task_handler();
    // The handler returns the time until the next task is due. The fast one has just run, so that
    // is at most its period of 30.
    EXPECT_LE(next, 30u);
    // A task outlives the test unless it is deleted and would keep running under the later ones.
    lv_task_del(slow);
    lv_task_del(fast);
}

TEST_F(LvglCore, RefreshRunsFromTheTaskHandlerAtItsPeriod) {
    lvtest::Box(0, 0, 10, 10, LV_COLOR_RED);
    // The list is cleared by hand, since Display::Refresh would draw the box at once and leave the
    // task nothing to do.
    Display::flushes.clear();
    lv_tick_inc(5);
    lv_task_handler();
    EXPECT_TRUE(Display::flushes.empty()) << "before the refresh period";
    lv_tick_inc(30);
    lv_task_handler();
    EXPECT_FALSE(Display::flushes.empty());
}

TEST_F(LvglCore, TheSevenPathsShapeTheValue) {
    struct Case {
        lv_anim_path_cb_t path;
        const char *name;
    } paths[] = {{lv_anim_path_linear, "linear"},
                 {lv_anim_path_ease_in, "ease_in"},
                 {lv_anim_path_ease_out, "ease_out"},
                 {lv_anim_path_ease_in_out, "ease_in_out"},
                 {lv_anim_path_overshoot, "overshoot"},
                 {lv_anim_path_bounce, "bounce"},
                 {lv_anim_path_step, "step"}};
    for (const Case &c : paths) {
        // The path functions are called directly with a chosen act_time; the animation is never
        // started, so neither ticks nor tasks affect the values.
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_values(&a, 0, 1000);
        lv_anim_set_time(&a, 1000);
        lv_anim_path_t p;
        lv_anim_path_init(&p);
        lv_anim_path_set_cb(&p, c.path);
        int maxv = 0, at_end, mid;
        a.act_time = 500;
        mid = c.path(&p, &a);
        // The whole run is sampled for its highest value, because an overshoot passes 1000 before
        // the end and the start, middle and end values alone would miss it.
        for (int t = 0; t <= 1000; t += 10) {
            a.act_time = t;
            maxv = std::max<int>(maxv, c.path(&p, &a));
        }
        a.act_time = 1000;
        at_end = c.path(&p, &a);
        a.act_time = 0;
        EXPECT_EQ(c.path(&p, &a), 0) << c.name;
        EXPECT_EQ(at_end, 1000) << c.name;
        std::string n = c.name;
        if (n == "linear") {
            EXPECT_EQ(mid, 500);
        }
        if (n == "ease_in") {
            EXPECT_LT(mid, 400);
        }
        if (n == "ease_out") {
            EXPECT_GT(mid, 600);
        }
        if (n == "ease_in_out") {
            EXPECT_NEAR(mid, 500, 30);
        }
        if (n == "overshoot") {
            EXPECT_GT(maxv, 1000);
        }
        if (n == "bounce") {
            EXPECT_LE(maxv, 1000);
        }
        if (n == "step") {
            // The step path holds the start value until the time is up and then jumps to the end.
            EXPECT_EQ(mid, 0);
        }
    }
}

TEST_F(LvglCore, AnimationPlaybackRepeatAndReady) {
    static std::vector<int> values;
    static int ready;
    values.clear();
    ready = 0;
    // Its address identifies the animation when it is deleted below; the value itself is not used.
    static int var;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &var);
    lv_anim_set_exec_cb(&a, [](void *, lv_anim_value_t v) { values.push_back(v); });
    lv_anim_set_ready_cb(&a, [](lv_anim_t *) { ready++; });
    lv_anim_set_values(&a, 0, 100);
    lv_anim_set_time(&a, 100);
    lv_anim_set_playback_time(&a, 100);
    lv_anim_set_repeat_count(&a, 2);
    lv_anim_start(&a);
    EXPECT_EQ(lv_anim_count_running(), 1);
    // Two rounds of 100 ms up and 100 ms down take 400 ms, and 600 ms are run, so the animation
    // must have ended by itself.
    for (int t = 0; t < 60; t++) {
        lv_tick_inc(10);
        lv_task_handler();
    }
    // Ready is reported once for the whole animation, not once for each repeat.
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(lv_anim_count_running(), 0);
    // Up, down, up, down.
    int peaks = 0, troughs = 0;
    // A turn counts on arrival, when the value before it was different, so an end value written
    // twice in a row is not counted twice.
    for (size_t i = 1; i < values.size(); i++) {
        if (values[i] == 100 && values[i - 1] < 100) peaks++;
        if (values[i] == 0 && values[i - 1] > 0) troughs++;
    }
    EXPECT_EQ(peaks, 2);
    EXPECT_EQ(troughs, 2);
    EXPECT_EQ(values.back(), 0);
    // Deleting stops it without the ready callback.
    lv_anim_start(&a);
    // The null callback matches any animation of this variable. The 500 ms that follow would have
    // completed a surviving one.
    EXPECT_TRUE(lv_anim_del(&var, nullptr));
    lv_tick_inc(500);
    lv_task_handler();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(lv_mem_used(), base_heap_);
}

TEST_F(LvglCore, StateChangeTransitionsThroughTheTransitionStyle) {
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    lv_style_t s;
    lv_style_init(&s);
    lv_style_set_bg_color(&s, LV_STATE_DEFAULT, LV_COLOR_BLACK);
    lv_style_set_bg_color(&s, LV_STATE_PRESSED, LV_COLOR_WHITE);
    // Set for the default state, these also hold while PRESSED, which has no transition entries of
    // its own.
    lv_style_set_transition_time(&s, LV_STATE_DEFAULT, 100);
    lv_style_set_transition_prop_1(&s, LV_STATE_DEFAULT, LV_STYLE_BG_COLOR);
    lv_obj_add_style(o, LV_OBJ_PART_MAIN, &s);
    lv_obj_add_state(o, LV_STATE_PRESSED);
    EXPECT_EQ(lv_obj_get_style_bg_color(o, 0).full, LV_COLOR_BLACK.full) << "starts from the old value";
    // 60 of the 100 ms: the colour must have left black and not yet reached white.
    lv_tick_inc(60);
    lv_task_handler();
    uint16_t mid = lv_color_to16(lv_obj_get_style_bg_color(o, 0));
    EXPECT_NE(mid, lv_color_to16(LV_COLOR_BLACK));
    EXPECT_NE(mid, lv_color_to16(LV_COLOR_WHITE));
    for (int i = 0; i < 5; i++) {
        lv_tick_inc(30);
        lv_task_handler();
    }
    EXPECT_EQ(lv_obj_get_style_bg_color(o, 0).full, LV_COLOR_WHITE.full);
    // Deleted while a transition runs: nothing left behind.
    lv_obj_clear_state(o, LV_STATE_PRESSED);
    lv_tick_inc(30);
    lv_task_handler();
    // The way back is 30 ms into its 100. The 300 ms that follow would let a surviving animation
    // write to the deleted object.
    lv_obj_del(o);
    lv_tick_inc(300);
    lv_task_handler();
    lv_style_reset(&s);
    EXPECT_EQ(lv_anim_count_running(), 0);
    EXPECT_EQ(lv_mem_used(), base_heap_);
}

TEST_F(LvglCore, NullArgumentsAreLoggedNotFollowed) {
    static int logged;
    logged = 0;
    // Each logged message counts, whatever its text or level, so the total below is a lower bound
    // and not an exact number.
    lv_log_register_print_cb([](int8_t, const char *, uint32_t, const char *, const char *) { logged++; });
    lv_obj_set_pos(nullptr, 1, 2);
    lv_obj_set_size(nullptr, 1, 2);
    lv_obj_align(nullptr, nullptr, LV_ALIGN_CENTER, 0, 0);
    lv_obj_add_style(nullptr, 0, nullptr);
    lv_obj_set_style_local_bg_color(nullptr, 0, 0, LV_COLOR_RED);
    EXPECT_EQ(lv_obj_get_width(nullptr), 0);
    EXPECT_EQ(lv_obj_get_style_radius(nullptr, 0), 0);
    EXPECT_EQ(lv_obj_del(nullptr), LV_RES_INV);
    lv_style_set_radius(nullptr, 0, 1);
    lv_style_reset(nullptr);
    lv_obj_t *o = lv_obj_create(lv_scr_act(), nullptr);
    lv_obj_add_style(o, 0, nullptr);
    lv_obj_align(o, nullptr, LV_ALIGN_CENTER, 0, 0); // base: the parent
    lv_draw_rect(nullptr, nullptr, nullptr);
    lv_anim_start(nullptr);
    lv_group_add_obj(nullptr, o);
    lv_area_set(nullptr, 0, 0, 0, 0);
    EXPECT_GE(logged, 12);
    // The counter is taken off the log again, so messages of later tests do not reach it.
    lv_log_register_print_cb(nullptr);
}
