// Containers: a layout that places the children (oldest first) and a fit
// that sizes the container to its children or its parent.
#include <string.h>

#include "lv_widgets.h"

namespace {

// Filled by _lv_cont_create_as from the callback a container has just before cont_signal replaces
// it. cont_signal forwards to it, so it has to be stored before the first container gets
// cont_signal.
lv_signal_cb_t ancestor_signal;

// The containers being refreshed now, innermost first: a container's own
// refresh is not entered again from inside it, while one inside another's
// (a nested fit) still runs.
struct Refreshing {
    // One frame lives on the stack of each running _lv_cont_refresh, and outer links to the frame
    // that was current when it began. If A's fit triggers B and B signals A back, the chain is B,
    // A, and the call for A is dropped.
    const lv_obj_t *cont;
    const Refreshing *outer;
};
const Refreshing *refreshing;

bool is_refreshing(const lv_obj_t *cont) {
    for (const Refreshing *r = refreshing; r; r = r->outer)
        if (r->cont == cont) return true;
    return false;
}

// The cast needs lv_cont_ext_t at the very start of the extension data, which is why a derived
// widget such as the button keeps its container part first.
lv_cont_ext_t *ext_of(const lv_obj_t *o) {
    return static_cast<lv_cont_ext_t *>(o->ext_attr);
}

// Children that fail this test take no room in a layout and are not moved. refr_autofit uses a
// looser test: it skips hidden children but still measures position-protected ones.
bool placed(lv_obj_t *c) {
    return !c->hidden && !lv_obj_is_protected(c, LV_PROTECT_POS);
}

// Works in two passes: the first adds up the sizes along the main axis, the second walks the
// children again and sets positions relative to the container. LV_LAYOUT_CENTER is handled as a
// column whose whole stack is also centred vertically.
void layout_col_row(lv_obj_t *cont, lv_layout_t layout) {
    lv_coord_t pl = lv_obj_get_style_pad_left(cont, 0), pr = lv_obj_get_style_pad_right(cont, 0);
    lv_coord_t pt = lv_obj_get_style_pad_top(cont, 0), pb = lv_obj_get_style_pad_bottom(cont, 0);
    lv_coord_t in = lv_obj_get_style_pad_inner(cont, 0);
    lv_coord_t w = lv_obj_get_width(cont), h = lv_obj_get_height(cont);
    bool column = layout == LV_LAYOUT_COLUMN_LEFT || layout == LV_LAYOUT_COLUMN_MID ||
                  layout == LV_LAYOUT_COLUMN_RIGHT || layout == LV_LAYOUT_CENTER;
    lv_coord_t total = 0;
    int n = 0;
    lv_obj_t *c;
    // The list is read from its tail because the oldest child sits there; both passes must use the
    // same direction and the same placed() test, or the total would not match what is placed.
    _LV_LL_READ_BACK(cont->child_ll, c) if (placed(c)) {
        total = (lv_coord_t)(total + (column ? lv_obj_get_height(c) : lv_obj_get_width(c)));
        n++;
    }
    if (n == 0) return;
    // There is one inner gap fewer than there are children; the early return above keeps n - 1
    // from being negative.
    total = (lv_coord_t)(total + in * (n - 1));
    lv_coord_t pos = column ? pt : pl;
    // With h = 100, two children 20 high and an inner gap of 10, total is 50 and the stack starts
    // at 25, so the children land at y = 25 and y = 55. The top and bottom padding play no part
    // here, and a stack taller than the container starts at a negative y.
    if (layout == LV_LAYOUT_CENTER) pos = (lv_coord_t)((h - total) / 2);
    _LV_LL_READ_BACK(cont->child_ll, c) {
        if (!placed(c)) continue;
        lv_coord_t cw = lv_obj_get_width(c), ch = lv_obj_get_height(c);
        lv_coord_t x, y;
        if (column) {
            y = pos;
            // The middle case serves both LV_LAYOUT_COLUMN_MID and LV_LAYOUT_CENTER and centres in
            // the full width, without regard to the left and right padding.
            x = layout == LV_LAYOUT_COLUMN_LEFT    ? pl
                : layout == LV_LAYOUT_COLUMN_RIGHT ? (lv_coord_t)(w - pr - cw)
                                                   : (lv_coord_t)((w - cw) / 2);
            pos = (lv_coord_t)(pos + ch + in);
        } else {
            x = pos;
            y = layout == LV_LAYOUT_ROW_TOP      ? pt
                : layout == LV_LAYOUT_ROW_BOTTOM ? (lv_coord_t)(h - pb - ch)
                                                 : (lv_coord_t)((h - ch) / 2);
            pos = (lv_coord_t)(pos + cw + in);
        }
        lv_obj_set_pos(c, x, y);
    }
}

// Rows that wrap at the inner width; the children of a row share its height.
void layout_pretty(lv_obj_t *cont, lv_layout_t layout) {
    // Each turn of the outer loop first finds how many children fit in a row, then places them,
    // since the gap and the vertical alignment depend on the finished row's width, count and
    // height.
    lv_coord_t pl = lv_obj_get_style_pad_left(cont, 0), pr = lv_obj_get_style_pad_right(cont, 0);
    lv_coord_t pt = lv_obj_get_style_pad_top(cont, 0);
    lv_coord_t in = lv_obj_get_style_pad_inner(cont, 0);
    lv_coord_t inner_w = (lv_coord_t)(lv_obj_get_width(cont) - pl - pr);
    lv_obj_t *row_start = static_cast<lv_obj_t *>(_lv_ll_get_tail(&cont->child_ll));
    lv_coord_t y = pt;
    while (row_start) {
        // Collect a row.
        lv_coord_t row_w = 0, row_h = 0;
        int n = 0;
        lv_obj_t *c = row_start, *row_end = nullptr;
        while (c) {
            if (placed(c)) {
                lv_coord_t cw = lv_obj_get_width(c);
                // The n > 0 test lets a child wider than the container have a row of its own;
                // without it the row would stay empty and the outer loop would never advance. With
                // inner_w = 100, in = 10 and three children 40 wide, the second makes 90 and fits,
                // while the third would make 140 and starts the next row.
                if (n > 0 && row_w + in + cw > inner_w) break;
                row_w = (lv_coord_t)(row_w + (n ? in : 0) + cw);
                row_h = LV_MATH_MAX(row_h, lv_obj_get_height(c));
                n++;
            }
            // Unplaced children are also taken into the row, so the list keeps moving forward. The
            // first child of a row never triggers the break, so row_end is set by the time the
            // placing loop needs it.
            row_end = c;
            c = static_cast<lv_obj_t *>(_lv_ll_get_prev(&cont->child_ll, c));
        }
        lv_coord_t gap = in;
        // The pretty layouts spread the leftover width over the gaps: a row 90 wide in an inner
        // width of 100 with two children gets a gap of 10 + 10 / 1 = 20, which brings the last
        // child to the right edge. The grid keeps the plain gap, and a lone child stays at the
        // left, which also avoids dividing by zero.
        if (layout != LV_LAYOUT_GRID && n > 1) gap = (lv_coord_t)(in + (inner_w - row_w) / (n - 1));
        lv_coord_t x = pl;
        for (lv_obj_t *i = row_start;; i = static_cast<lv_obj_t *>(_lv_ll_get_prev(&cont->child_ll, i))) {
            if (placed(i)) {
                lv_coord_t ch = lv_obj_get_height(i);
                // LV_LAYOUT_PRETTY_TOP and LV_LAYOUT_GRID both take the last branch and align to
                // the top of the row.
                lv_coord_t yy = layout == LV_LAYOUT_PRETTY_MID      ? (lv_coord_t)(y + (row_h - ch) / 2)
                                : layout == LV_LAYOUT_PRETTY_BOTTOM ? (lv_coord_t)(y + row_h - ch)
                                                                    : y;
                lv_obj_set_pos(i, x, yy);
                x = (lv_coord_t)(x + lv_obj_get_width(i) + gap);
            }
            if (i == row_end) break;
        }
        y = (lv_coord_t)(y + row_h + in);
        // c is the child that did not fit, or null once the list is used up, which ends the outer
        // loop.
        row_start = c;
    }
}

void refr_layout(lv_obj_t *cont) {
    lv_layout_t l = ext_of(cont)->layout;
    if (l == LV_LAYOUT_OFF) return;
    // This comparison depends on the order of the layout constants: the pretty layouts and the
    // grid must be numbered after the centre, column and row ones.
    if (l >= LV_LAYOUT_PRETTY_TOP)
        layout_pretty(cont, l);
    else
        layout_col_row(cont, l);
}

// Computes a new outer rectangle in screen coordinates, choosing each edge separately, then stores
// it and signals the container, its parent and its children. It measures the children where they
// are now, so a layout pass has to come first.
void refr_autofit(lv_obj_t *cont) {
    lv_cont_ext_t *e = ext_of(cont);
    // Relies on LV_FIT_NONE being zero.
    if (!e->fit_left && !e->fit_right && !e->fit_top && !e->fit_bottom) return;
    lv_obj_t *par = cont->parent;
    // pin is the area inside the parent's padding, used by the parent and max fits. A container
    // with no parent uses its own current area instead.
    lv_area_t pin = par ? par->coords : cont->coords;
    if (par) {
        pin.x1 = (lv_coord_t)(pin.x1 + lv_obj_get_style_pad_left(par, 0));
        pin.x2 = (lv_coord_t)(pin.x2 - lv_obj_get_style_pad_right(par, 0));
        pin.y1 = (lv_coord_t)(pin.y1 + lv_obj_get_style_pad_top(par, 0));
        pin.y2 = (lv_coord_t)(pin.y2 - lv_obj_get_style_pad_bottom(par, 0));
    }
    // The box starts inside out, so the first visible child replaces all four sides. If there is
    // none, the values mean nothing, and any tells pick not to use them.
    lv_area_t tight = {LV_COORD_MAX, LV_COORD_MAX, LV_COORD_MIN, LV_COORD_MIN};
    bool any = false;
    lv_obj_t *c;
    _LV_LL_READ(cont->child_ll, c) {
        if (c->hidden) continue;
        tight.x1 = LV_MATH_MIN(tight.x1, (lv_coord_t)(c->coords.x1 - lv_obj_get_style_margin_left(c, 0)));
        tight.y1 = LV_MATH_MIN(tight.y1, (lv_coord_t)(c->coords.y1 - lv_obj_get_style_margin_top(c, 0)));
        tight.x2 = LV_MATH_MAX(tight.x2, (lv_coord_t)(c->coords.x2 + lv_obj_get_style_margin_right(c, 0)));
        tight.y2 = LV_MATH_MAX(tight.y2, (lv_coord_t)(c->coords.y2 + lv_obj_get_style_margin_bottom(c, 0)));
        any = true;
    }
    if (any) {
        // The padding widens the box outwards: children spanning x 50 to 99 with 10 of padding on
        // both sides give edges of 40 and 109.
        tight.x1 = (lv_coord_t)(tight.x1 - lv_obj_get_style_pad_left(cont, 0));
        tight.x2 = (lv_coord_t)(tight.x2 + lv_obj_get_style_pad_right(cont, 0));
        tight.y1 = (lv_coord_t)(tight.y1 - lv_obj_get_style_pad_top(cont, 0));
        tight.y2 = (lv_coord_t)(tight.y2 + lv_obj_get_style_pad_bottom(cont, 0));
    }
    lv_area_t n = cont->coords;
    // cur is the present edge, t the edge around the children and p the edge at the parent; low
    // marks the left and top edges, where a smaller value means a larger container. For LV_FIT_MAX
    // with t = 40 and p = 10, a low edge becomes 10 and a high edge 40, so the result covers both
    // areas.
    auto pick = [&](uint8_t fit, lv_coord_t cur, lv_coord_t t, lv_coord_t p, bool low) -> lv_coord_t {
        switch (fit) {
        case LV_FIT_TIGHT:
            // A tight container with no visible children keeps its present edge.
            return any ? t : cur;
        case LV_FIT_PARENT:
            return p;
        case LV_FIT_MAX:
            return any ? (low ? LV_MATH_MIN(t, p) : LV_MATH_MAX(t, p)) : p;
        default:
            return cur;
        }
    };
    n.x1 =
        pick(e->fit_left, n.x1, tight.x1, (lv_coord_t)(pin.x1 + lv_obj_get_style_margin_left(cont, 0)), true);
    n.x2 = pick(e->fit_right, n.x2, tight.x2, (lv_coord_t)(pin.x2 - lv_obj_get_style_margin_right(cont, 0)),
                false);
    n.y1 =
        pick(e->fit_top, n.y1, tight.y1, (lv_coord_t)(pin.y1 + lv_obj_get_style_margin_top(cont, 0)), true);
    n.y2 = pick(e->fit_bottom, n.y2, tight.y2, (lv_coord_t)(pin.y2 - lv_obj_get_style_margin_bottom(cont, 0)),
                false);
    // Stopping when nothing has changed is what lets parents and children that refresh each other
    // settle, as no further signals go out.
    if (memcmp(&n, &cont->coords, sizeof n) == 0) return;
    // Invalidated once with the old area and again after the change, so that both the uncovered
    // and the newly covered pixels are redrawn.
    lv_obj_invalidate(cont);
    lv_area_t ori = cont->coords;
    cont->coords = n; // children keep their places on the screen
    // The receiver compares ori with the new size, so the old area must be copied before coords is
    // overwritten. Under _lv_cont_refresh, the refresh this signal asks for on the container
    // itself is refused, since its frame is still in the chain.
    lv_signal_send(cont, LV_SIGNAL_COORD_CHG, &ori);
    // A parent that is itself a container reacts by laying out and fitting again, unless its own
    // refresh is already under way.
    if (cont->parent) lv_signal_send(cont->parent, LV_SIGNAL_CHILD_CHG, cont);
    _LV_LL_READ(cont->child_ll, c) lv_signal_send(c, LV_SIGNAL_PARENT_SIZE_CHG, &ori);
    lv_obj_invalidate(cont);
}

lv_res_t cont_signal(lv_obj_t *cont, lv_signal_t sign, void *param) {
    // Style requests are answered before the ancestor is called; a part other than the main one is
    // left to the ancestor.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_CONT_PART_MAIN) {
            info->result = &cont->style_list;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(ancestor_signal, cont, sign, param);
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(ancestor_signal, cont, sign, param);
    // A result other than LV_RES_OK can mean the object was deleted on the way, so cont must not
    // be touched after it.
    if (r != LV_RES_OK) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_cont");
    switch (sign) {
    case LV_SIGNAL_STYLE_CHG:
    case LV_SIGNAL_CHILD_CHG:
    case LV_SIGNAL_PARENT_SIZE_CHG:
        _lv_cont_refresh(cont);
        break;
    case LV_SIGNAL_COORD_CHG: {
        auto *ori = static_cast<lv_area_t *>(param);
        // param holds the area from before the change. A pure move leaves the size equal and does
        // not start a refresh.
        if (lv_area_get_width(ori) != lv_obj_get_width(cont) ||
            lv_area_get_height(ori) != lv_obj_get_height(cont))
            _lv_cont_refresh(cont);
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

// The fit measures children that the first layout has placed, and the second layout places them
// relative to the resized container. Take LV_LAYOUT_COLUMN_RIGHT, width 200, padding 10 and a
// child 50 wide: the child goes to x = 140, a tight fit shrinks the width to 70, and the second
// pass sets x = 10, the same spot on the screen.
void _lv_cont_refresh(lv_obj_t *cont) {
    if (!cont->ext_attr || is_refreshing(cont)) return;
    Refreshing frame{cont, refreshing};
    // The frame is a local variable, so it must be unlinked before this function returns; an early
    // return added between here and the end would leave a dangling pointer.
    refreshing = &frame;
    refr_layout(cont);
    refr_autofit(cont);
    refr_layout(cont);
    refreshing = frame.outer;
}

// Shared by containers and widgets built on them. ext_size is the size of the caller's whole
// extension struct, which must begin with lv_cont_ext_t. Returns null if either allocation fails,
// after deleting the half-built object in the second case.
lv_obj_t *_lv_cont_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size) {
    lv_obj_t *cont = lv_obj_create(par, copy);
    if (!cont) return nullptr;
    if (!ancestor_signal) ancestor_signal = lv_obj_get_signal_cb(cont);
    auto *e = static_cast<lv_cont_ext_t *>(lv_obj_allocate_ext_attr(cont, ext_size));
    if (!e) {
        lv_obj_del(cont);
        return nullptr;
    }
    // Copies the container's own fields and no more; a derived widget has to copy its additional
    // fields itself, as _lv_btn_create_as does with checkable.
    if (copy && copy->ext_attr) *e = *static_cast<const lv_cont_ext_t *>(copy->ext_attr);
    lv_obj_set_signal_cb(cont, cont_signal);
    return cont;
}

extern "C" lv_obj_t *lv_cont_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *cont = _lv_cont_create_as(par, copy, sizeof(lv_cont_ext_t));
    // The theme is applied to new containers but not to copies.
    if (cont && !copy) lv_theme_apply(cont, LV_THEME_CONT);
    return cont;
}

extern "C" void lv_cont_set_layout(lv_obj_t *cont, lv_layout_t layout) {
    LV_NULL_RETURN(cont);
    LV_NULL_RETURN(cont->ext_attr);
    if (ext_of(cont)->layout == layout) return;
    ext_of(cont)->layout = layout;
    _lv_cont_refresh(cont);
}

// Stores all four edges before a single refresh, so the container is never fitted with a mix of
// old and new settings. The refresh runs even if the values are unchanged.
extern "C" void lv_cont_set_fit4(lv_obj_t *cont, lv_fit_t left, lv_fit_t right, lv_fit_t top,
                                 lv_fit_t bottom) {
    LV_NULL_RETURN(cont);
    LV_NULL_RETURN(cont->ext_attr);
    lv_cont_ext_t *e = ext_of(cont);
    e->fit_left = left;
    e->fit_right = right;
    e->fit_top = top;
    e->fit_bottom = bottom;
    _lv_cont_refresh(cont);
}
extern "C" void lv_cont_set_fit2(lv_obj_t *cont, lv_fit_t hor, lv_fit_t ver) {
    lv_cont_set_fit4(cont, hor, hor, ver, ver);
}
extern "C" void lv_cont_set_fit(lv_obj_t *cont, lv_fit_t fit) {
    lv_cont_set_fit4(cont, fit, fit, fit, fit);
}

// Generates one getter per use: name completes the function name and field selects the member. A
// null container or one without extension data yields 0.
#define LV_CONT_GET(name, field)                                                                             \
    extern "C" lv_fit_t lv_cont_get_##name(const lv_obj_t *cont) {                                           \
        LV_NULL_RETURN(cont, 0);                                                                             \
        LV_NULL_RETURN(cont->ext_attr, 0);                                                                   \
        return ext_of(cont)->field;                                                                          \
    }
LV_CONT_GET(layout, layout)
LV_CONT_GET(fit_left, fit_left)
LV_CONT_GET(fit_right, fit_right)
LV_CONT_GET(fit_top, fit_top)
LV_CONT_GET(fit_bottom, fit_bottom)
#undef LV_CONT_GET

// ---- buttons: containers that can be checked ----

namespace {
// Holds the container's signal callback, giving a chain from btn_signal to cont_signal to the base
// object.
lv_signal_cb_t btn_ancestor;

lv_res_t btn_signal(lv_obj_t *btn, lv_signal_t sign, void *param) {
    // Read before the ancestor runs, because handling a release clears the pressed state and the
    // test below would then fail.
    bool was_pressed = lv_obj_get_state(btn, 0) & LV_STATE_PRESSED;
    lv_res_t r = LV_ANCESTOR_SIGNAL(btn_ancestor, btn, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_btn");
    auto *e = static_cast<lv_btn_ext_t *>(btn->ext_attr);
    bool tgl = e && e->checkable;
    lv_indev_t *indev = lv_indev_get_act();
    // A release toggles the button only if it was pressed until then and the input device is not
    // dragging, so scrolling by a button does not change it.
    if (sign == LV_SIGNAL_RELEASED && tgl && was_pressed && !lv_indev_is_dragging(indev)) {
        uint32_t v;
        if (lv_obj_get_state(btn, 0) & LV_STATE_CHECKED) {
            lv_obj_clear_state(btn, LV_STATE_CHECKED);
            v = 0;
        } else {
            lv_obj_add_state(btn, LV_STATE_CHECKED);
            v = 1;
        }
        // The state is already updated when the event goes out, so a handler sees the new one. v
        // lives on the stack, so its address is good only during the call. The result is passed on
        // because a handler may delete the button.
        return lv_event_send(btn, LV_EVENT_VALUE_CHANGED, &v);
    }
    if (sign == LV_SIGNAL_CONTROL && tgl) {
        uint32_t c = *static_cast<uint32_t *>(param), v;
        // Keys set a fixed state instead of toggling: right and up check, left and down uncheck.
        // The event is sent even if the button was already in that state.
        if (c == LV_KEY_RIGHT || c == LV_KEY_UP) {
            lv_obj_add_state(btn, LV_STATE_CHECKED);
            v = 1;
            return lv_event_send(btn, LV_EVENT_VALUE_CHANGED, &v);
        }
        if (c == LV_KEY_LEFT || c == LV_KEY_DOWN) {
            lv_obj_clear_state(btn, LV_STATE_CHECKED);
            v = 0;
            return lv_event_send(btn, LV_EVENT_VALUE_CHANGED, &v);
        }
    }
    return LV_RES_OK;
}
} // namespace

lv_obj_t *_lv_btn_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size) {
    lv_obj_t *btn = _lv_cont_create_as(par, copy, ext_size);
    if (!btn) return nullptr;
    // Must be read before the next line installs btn_signal, otherwise the button would forward
    // signals to itself.
    if (!btn_ancestor) btn_ancestor = lv_obj_get_signal_cb(btn);
    lv_obj_set_signal_cb(btn, btn_signal);
    // copy has to be a button too, since its extension data is read as lv_btn_ext_t.
    if (copy && copy->ext_attr)
        static_cast<lv_btn_ext_t *>(btn->ext_attr)->checkable =
            static_cast<const lv_btn_ext_t *>(copy->ext_attr)->checkable;
    if (!copy) {
        lv_obj_set_click(btn, true);
        // Written straight to the field, so no refresh runs during creation. A copy keeps the
        // layout it took from its source.
        static_cast<lv_btn_ext_t *>(btn->ext_attr)->cont.layout = LV_LAYOUT_CENTER;
    }
    return btn;
}

extern "C" lv_obj_t *lv_btn_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *btn = _lv_btn_create_as(par, copy, sizeof(lv_btn_ext_t));
    if (btn && !copy) lv_theme_apply(btn, LV_THEME_BTN);
    return btn;
}

// Affects later releases and keys; the present checked state stays as it is.
extern "C" void lv_btn_set_checkable(lv_obj_t *btn, bool tgl) {
    LV_NULL_RETURN(btn);
    LV_NULL_RETURN(btn->ext_attr);
    static_cast<lv_btn_ext_t *>(btn->ext_attr)->checkable = tgl;
}

extern "C" void lv_btn_set_state(lv_obj_t *btn, lv_btn_state_t state) {
    LV_NULL_RETURN(btn);
    // Clears the three bits this call controls and keeps the others, such as focus: focused and
    // checked, set to LV_BTN_STATE_PRESSED, becomes focused and pressed. The released state adds
    // no bit and so falls to the default case.
    lv_state_t s =
        lv_obj_get_state(btn, 0) & (lv_state_t) ~(LV_STATE_PRESSED | LV_STATE_CHECKED | LV_STATE_DISABLED);
    switch (state) {
    case LV_BTN_STATE_PRESSED:
        s |= LV_STATE_PRESSED;
        break;
    case LV_BTN_STATE_DISABLED:
        s |= LV_STATE_DISABLED;
        break;
    case LV_BTN_STATE_CHECKED_RELEASED:
        s |= LV_STATE_CHECKED;
        break;
    case LV_BTN_STATE_CHECKED_PRESSED:
        s |= LV_STATE_CHECKED | LV_STATE_PRESSED;
        break;
    case LV_BTN_STATE_CHECKED_DISABLED:
        s |= LV_STATE_CHECKED | LV_STATE_DISABLED;
        break;
    default:
        break;
    }
    lv_obj_set_state(btn, s);
}

// Works whether or not the button is checkable, and does not send LV_EVENT_VALUE_CHANGED itself.
extern "C" void lv_btn_toggle(lv_obj_t *btn) {
    LV_NULL_RETURN(btn);
    if (lv_obj_get_state(btn, 0) & LV_STATE_CHECKED)
        lv_obj_clear_state(btn, LV_STATE_CHECKED);
    else
        lv_obj_add_state(btn, LV_STATE_CHECKED);
}

// Folds the state bits into one value, with disabled taking precedence over pressed: checked,
// pressed and disabled together give LV_BTN_STATE_CHECKED_DISABLED.
extern "C" lv_btn_state_t lv_btn_get_state(const lv_obj_t *btn) {
    LV_NULL_RETURN(btn, LV_BTN_STATE_RELEASED);
    lv_state_t s = lv_obj_get_state(btn, 0);
    if (s & LV_STATE_CHECKED) {
        if (s & LV_STATE_DISABLED) return LV_BTN_STATE_CHECKED_DISABLED;
        return (s & LV_STATE_PRESSED) ? LV_BTN_STATE_CHECKED_PRESSED : LV_BTN_STATE_CHECKED_RELEASED;
    }
    if (s & LV_STATE_DISABLED) return LV_BTN_STATE_DISABLED;
    return (s & LV_STATE_PRESSED) ? LV_BTN_STATE_PRESSED : LV_BTN_STATE_RELEASED;
}

extern "C" bool lv_btn_get_checkable(const lv_obj_t *btn) {
    LV_NULL_RETURN(btn, false);
    LV_NULL_RETURN(btn->ext_attr, false);
    return static_cast<const lv_btn_ext_t *>(btn->ext_attr)->checkable;
}

// This and the functions below can pass a button straight to the container calls because its
// extension data starts with the container's; null checks and refreshes happen there.
extern "C" void lv_btn_set_layout(lv_obj_t *btn, lv_layout_t layout) {
    lv_cont_set_layout(btn, layout);
}
extern "C" void lv_btn_set_fit4(lv_obj_t *btn, lv_fit_t l, lv_fit_t r, lv_fit_t t, lv_fit_t b) {
    lv_cont_set_fit4(btn, l, r, t, b);
}
extern "C" void lv_btn_set_fit2(lv_obj_t *btn, lv_fit_t hor, lv_fit_t ver) {
    lv_cont_set_fit2(btn, hor, ver);
}
extern "C" void lv_btn_set_fit(lv_obj_t *btn, lv_fit_t fit) {
    lv_cont_set_fit(btn, fit);
}
extern "C" lv_layout_t lv_btn_get_layout(const lv_obj_t *btn) {
    return lv_cont_get_layout(btn);
}
extern "C" lv_fit_t lv_btn_get_fit_left(const lv_obj_t *btn) {
    return lv_cont_get_fit_left(btn);
}
extern "C" lv_fit_t lv_btn_get_fit_right(const lv_obj_t *btn) {
    return lv_cont_get_fit_right(btn);
}
extern "C" lv_fit_t lv_btn_get_fit_top(const lv_obj_t *btn) {
    return lv_cont_get_fit_top(btn);
}
extern "C" lv_fit_t lv_btn_get_fit_bottom(const lv_obj_t *btn) {
    return lv_cont_get_fit_bottom(btn);
}
