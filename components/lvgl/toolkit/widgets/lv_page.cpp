// Pages: a background holding a scrollable container. Children made on the
// page move into the scrollable, which the pointer drags and which never
// leaves a gap at the page's inner edges. Scrollbars and an edge flash are
// drawn over the children.
#include <string.h>

#include "lv_widgets.h"

namespace {

// Both are filled once, by the first page made, from the callbacks that _lv_cont_create_as
// installed. page_signal and scrl_signal replace those callbacks and pass signals on through
// these, so all pages share them.
lv_signal_cb_t page_ancestor, scrl_ancestor;
lv_design_cb_t page_ancestor_design;

constexpr lv_coord_t kSbMin = 12;      // the shortest scrollbar
constexpr lv_coord_t kFlashSize = 40;  // how far the edge flash reaches in
constexpr uint16_t kFlashTime = 300;   // in and out, each
constexpr uint16_t kDefAnimTime = 400; // focus and scroll animations

// The cast isn't checked, so the object has to be a page or something built on one. A null object
// or one without extension data gives null, which the public functions test with LV_NULL_RETURN.
lv_page_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_page_ext_t *>(o->ext_attr) : nullptr;
}

// The page's inner area: its coordinates less the background's padding.
lv_area_t inner_of(const lv_obj_t *page) {
    lv_area_t a = page->coords;
    a.x1 = (lv_coord_t)(a.x1 + lv_obj_get_style_pad_left(page, LV_PAGE_PART_BG));
    a.x2 = (lv_coord_t)(a.x2 - lv_obj_get_style_pad_right(page, LV_PAGE_PART_BG));
    a.y1 = (lv_coord_t)(a.y1 + lv_obj_get_style_pad_top(page, LV_PAGE_PART_BG));
    a.y2 = (lv_coord_t)(a.y2 - lv_obj_get_style_pad_bottom(page, LV_PAGE_PART_BG));
    return a;
}

// Works out which bars show and where, from the present size and position of the scrollable. The
// two areas are stored relative to the page's top left corner, so they stay valid when the page
// itself moves; page_design adds the page's coordinates when it draws.
void sb_refresh(lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    if (!e || !e->scrl) return;
    lv_obj_t *scrl = e->scrl;
    lv_coord_t size = lv_obj_get_style_size(page, LV_PAGE_PART_SCROLLBAR);
    if (size <= 0) size = 1;
    lv_coord_t pr = lv_obj_get_style_pad_right(page, LV_PAGE_PART_SCROLLBAR);
    lv_coord_t pb = lv_obj_get_style_pad_bottom(page, LV_PAGE_PART_SCROLLBAR);
    lv_coord_t pw = lv_obj_get_width(page), ph = lv_obj_get_height(page);
    lv_area_t in = inner_of(page);
    lv_coord_t iw = lv_area_get_width(&in), ih = lv_area_get_height(&in);
    lv_coord_t sw = lv_obj_get_width(scrl), sh = lv_obj_get_height(scrl);
    // Must come before the flags change: they still tell whether a bar is on the screen, and a bar
    // about to vanish or shift has to be redrawn at its old place. The call at the end covers the
    // new place.
    if (e->sb_hor_draw || e->sb_ver_draw) lv_obj_invalidate(page);
    bool hor_over = sw > iw, ver_over = sh > ih;
    // The low two bits hold the mode, while HIDE is a separate bit that overrules it. That way the
    // mode survives while the bars are hidden.
    uint8_t mode = e->sb_mode & 0x3;
    bool hidden = (e->sb_mode & LV_SCROLLBAR_MODE_HIDE) != 0;
    // The drag counts for this page when the pressed object is the scrollable or a direct child of
    // it, as with a glued object.
    bool dragging = lv_indev_is_dragging(lv_indev_get_act()) && lv_indev_get_obj_act() &&
                    (lv_indev_get_obj_act() == scrl || lv_obj_get_parent(lv_indev_get_obj_act()) == scrl);
    auto show = [&](bool over) {
        if (hidden) return false;
        switch (mode) {
        case LV_SCROLLBAR_MODE_ON:
            return true;
        case LV_SCROLLBAR_MODE_AUTO:
            return over;
        case LV_SCROLLBAR_MODE_DRAG:
            return over && dragging;
        default:
            return false;
        }
    };
    e->sb_hor_draw = show(hor_over);
    e->sb_ver_draw = show(ver_over);
    // Lengths in proportion to what shows, positions to how far it scrolled.
    lv_coord_t track_h = (lv_coord_t)(ph - 2 * pb - (e->sb_hor_draw ? size + pb : 0));
    // When both bars show, each track gives up the corner where they would cross. With a page 100
    // wide, padding 5, size 5 and the vertical bar drawn, the track is 100 - 10 - 10 = 80.
    lv_coord_t track_w = (lv_coord_t)(pw - 2 * pr - (e->sb_ver_draw ? size + pr : 0));
    // With a track of 80, an inner height of 100 and a scrollable 400 high, the bar is 80 * 100 /
    // 400 = 20 long. At a height of 1000 the share would be 8, so kSbMin raises it to 12. The
    // int32_t cast keeps the product from being cut to the coordinate type.
    lv_coord_t len_v = ver_over ? (lv_coord_t)LV_MATH_MAX(kSbMin, (int32_t)track_h * ih / sh) : track_h;
    lv_coord_t len_h = hor_over ? (lv_coord_t)LV_MATH_MAX(kSbMin, (int32_t)track_w * iw / sw) : track_w;
    lv_coord_t off_y = (lv_coord_t)(in.y1 - scrl->coords.y1), off_x = (lv_coord_t)(in.x1 - scrl->coords.x1);
    // Maps the scroll range onto the free part of the track: track 80, bar 20, heights 400 and
    // 100, scrolled by 150 gives 60 * 150 / 300 = 30. The divisor can't be zero, because ver_over
    // means sh is greater than ih.
    lv_coord_t pos_v = ver_over ? (lv_coord_t)((int32_t)(track_h - len_v) * off_y / (sh - ih)) : 0;
    lv_coord_t pos_h = hor_over ? (lv_coord_t)((int32_t)(track_w - len_h) * off_x / (sw - iw)) : 0;
    // Keeps the bar on its track if the scrollable is past an edge at this moment. The outer
    // maximum wins, so a track shorter than kSbMin gives position 0 and not a negative one.
    pos_v = LV_MATH_MAX(0, LV_MATH_MIN(pos_v, (lv_coord_t)(track_h - len_v)));
    pos_h = LV_MATH_MAX(0, LV_MATH_MIN(pos_h, (lv_coord_t)(track_w - len_h)));
    // Area corners are inclusive, hence the - 1 on the far sides.
    e->sb_ver = {(lv_coord_t)(pw - pr - size), (lv_coord_t)(pb + pos_v), (lv_coord_t)(pw - pr - 1),
                 (lv_coord_t)(pb + pos_v + len_v - 1)};
    e->sb_hor = {(lv_coord_t)(pr + pos_h), (lv_coord_t)(ph - pb - size), (lv_coord_t)(pr + pos_h + len_h - 1),
                 (lv_coord_t)(ph - pb - 1)};
    if (e->sb_hor_draw || e->sb_ver_draw) lv_obj_invalidate(page);
}

// The scrollable's position kept inside the page: a scrollable smaller than
// the inner area sits at its top left, a larger one leaves no gap at an edge.
// Returns the edges it was held at.
uint8_t scrl_limit(lv_obj_t *page, lv_coord_t *dx_out, lv_coord_t *dy_out) {
    // Needs a page that has its scrollable; scrl_moved makes sure of that through
    // _lv_page_of_scrl. The two outputs are the distance by which the scrollable was pushed back,
    // positive when it had gone too far right or down and 0 when it already stood right.
    lv_page_ext_t *e = ext_of(page);
    lv_obj_t *scrl = e->scrl;
    lv_area_t in = inner_of(page);
    lv_area_t s = scrl->coords;
    lv_coord_t nx = s.x1, ny = s.y1;
    uint8_t edges = 0;
    if (lv_area_get_width(&s) <= lv_area_get_width(&in)) {
        // A scrollable that fits has just one allowed place, so a shift either way counts as
        // hitting an edge: to the right it is the left edge, to the left the right edge.
        if (s.x1 != in.x1) edges |= s.x1 > in.x1 ? LV_PAGE_EDGE_LEFT : LV_PAGE_EDGE_RIGHT;
        nx = in.x1;
    } else if (s.x1 > in.x1) {
        nx = in.x1;
        edges |= LV_PAGE_EDGE_LEFT;
    } else if (s.x2 < in.x2) {
        // The + 1 comes from inclusive corners. With in.x2 = 99 and a scrollable 150 wide whose x2
        // has come to 90, nx is 99 - 150 + 1 = -50, which puts x2 back on 99. Its x1 was -59, so
        // dx_out becomes -9.
        nx = (lv_coord_t)(in.x2 - lv_area_get_width(&s) + 1);
        edges |= LV_PAGE_EDGE_RIGHT;
    }
    if (lv_area_get_height(&s) <= lv_area_get_height(&in)) {
        if (s.y1 != in.y1) edges |= s.y1 > in.y1 ? LV_PAGE_EDGE_TOP : LV_PAGE_EDGE_BOTTOM;
        ny = in.y1;
    } else if (s.y1 > in.y1) {
        ny = in.y1;
        edges |= LV_PAGE_EDGE_TOP;
    } else if (s.y2 < in.y2) {
        ny = (lv_coord_t)(in.y2 - lv_area_get_height(&s) + 1);
        edges |= LV_PAGE_EDGE_BOTTOM;
    }
    *dx_out = (lv_coord_t)(s.x1 - nx);
    *dy_out = (lv_coord_t)(s.y1 - ny);
    // lv_obj_set_pos takes a position relative to the parent, while the areas here are absolute.
    // The call is made just when something changes, and it comes back as a COORD_CHG signal on the
    // scrollable, which is why scrl_moved needs its guard.
    if (nx != s.x1 || ny != s.y1)
        lv_obj_set_pos(scrl, (lv_coord_t)(nx - page->coords.x1), (lv_coord_t)(ny - page->coords.y1));
    return edges;
}

// Set while scrl_moved corrects a position. One flag serves all pages, and a nested scrl_moved
// returns at once while it is set, so the correction doesn't recurse.
bool limiting;

// Reached from each coordinate or child change of the scrollable, whether it comes from a drag, an
// animation or a plain set call. Callers that move the scrollable therefore needn't check its
// range themselves.
void scrl_moved(lv_obj_t *scrl) {
    lv_obj_t *page = _lv_page_of_scrl(scrl);
    if (!page || limiting) return;
    limiting = true;
    lv_coord_t over_x = 0, over_y = 0;
    uint8_t edges = scrl_limit(page, &over_x, &over_y);
    // Moving it may refit it (its children's margins), which may need another hold.
    for (int i = 0; i < 3; i++) {
        // Up to three more holds, ending as soon as one finds nothing to correct; the bound stops
        // a refit that keeps shifting things from looping forever. Their distances are dropped,
        // since over_x and over_y from the first hold are what the drag itself overshot.
        lv_coord_t dx = 0, dy = 0;
        scrl_limit(page, &dx, &dy);
        if (dx == 0 && dy == 0) break;
    }
    // Has to be cleared before the outer page is moved below, or the outer scrollable's own
    // scrl_moved would return early and leave it unchecked.
    limiting = false;
    lv_page_ext_t *e = ext_of(page);
    lv_indev_t *indev = lv_indev_get_act();
    bool dragged = indev && lv_indev_is_dragging(indev);
    // Overshoot passes outward or flashes only under a dragging pointer. An animation or a set
    // call that runs past the edge is just held.
    if (dragged && edges) {
        // What this page cannot take, the page it sits in scrolls.
        lv_obj_t *outer = e->scroll_prop ? _lv_page_of_scrl(lv_obj_get_parent(page)) : nullptr;
        if (outer && (over_x || over_y)) {
            // If this page was held back by 9 pixels, the outer scrollable moves by those 9. The
            // move runs scrl_moved for the outer page, which can hand its own excess further out
            // in the same way.
            lv_obj_t *os = ext_of(outer)->scrl;
            lv_obj_set_pos(os, (lv_coord_t)(lv_obj_get_x(os) + over_x),
                           (lv_coord_t)(lv_obj_get_y(os) + over_y));
        } else if (e->flash_en) {
            // One edge is chosen, vertical before horizontal, so a drag into a corner flashes the
            // top or bottom. The sign of the overshoot has to agree with the edge.
            uint8_t hit = (over_y > 0 && (edges & LV_PAGE_EDGE_TOP))      ? LV_PAGE_EDGE_TOP
                          : (over_y < 0 && (edges & LV_PAGE_EDGE_BOTTOM)) ? LV_PAGE_EDGE_BOTTOM
                          : (over_x > 0 && (edges & LV_PAGE_EDGE_LEFT))   ? LV_PAGE_EDGE_LEFT
                          : (over_x < 0 && (edges & LV_PAGE_EDGE_RIGHT))  ? LV_PAGE_EDGE_RIGHT
                                                                          : 0;
            if (hit) lv_page_start_edge_flash(page, (lv_page_edge_t)hit);
        }
    }
    // Comes last, because the bars are computed from the final coordinates.
    sb_refresh(page);
}

// The container's handler runs first. A result other than LV_RES_OK ends the handling at once,
// since the object may no longer exist; GET_STYLE is returned early because the ancestor has
// already answered it.
lv_res_t scrl_signal(lv_obj_t *scrl, lv_signal_t sign, void *param) {
    lv_res_t r = LV_ANCESTOR_SIGNAL(scrl_ancestor, scrl, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_scrl");
    // Null once the page has let go of its scrollable in CLEANUP, so signals after that do nothing
    // more here.
    lv_obj_t *page = _lv_page_of_scrl(scrl);
    if (!page) return LV_RES_OK;
    switch (sign) {
    case LV_SIGNAL_COORD_CHG:
        scrl_moved(scrl);
        break;
    case LV_SIGNAL_CHILD_CHG:
        scrl_moved(scrl);
        break;
    // In DRAG mode this is where the bars appear, as sb_refresh now finds a drag going on.
    case LV_SIGNAL_DRAG_BEGIN:
        sb_refresh(page);
        break;
    case LV_SIGNAL_PRESSED:
    case LV_SIGNAL_PRESSING:
    case LV_SIGNAL_RELEASED:
    case LV_SIGNAL_PRESS_LOST:
    case LV_SIGNAL_DRAG_END: {
        if (sign == LV_SIGNAL_DRAG_END) {
            // Refreshed once the drag is over, so DRAG-mode bars go.
            sb_refresh(page);
            // Clears the bars whatever the drag test in sb_refresh still found. With the HIDE bit
            // set the comparison fails, but then sb_refresh has turned both bars off already.
            if (ext_of(page)->sb_mode == LV_SCROLLBAR_MODE_DRAG) {
                ext_of(page)->sb_hor_draw = ext_of(page)->sb_ver_draw = 0;
                lv_obj_invalidate(page);
            }
        }
        // Passes the pointer's doings to the page, so a widget built on a page can react to
        // presses that land on the scrollable; the roller does so in scrl_input. The struct lives
        // on this stack frame, so a receiver must not keep its address. The page's result is
        // returned for the sender to see if the object was deleted.
        _lv_scrl_input_t in{sign, static_cast<lv_indev_t *>(param)};
        return lv_signal_send(page, _LV_SIGNAL_SCRL_INPUT, &in);
    }
    case LV_SIGNAL_CLEANUP:
        // The page's handlers test this pointer, and from here on they leave the dying scrollable
        // alone.
        ext_of(page)->scrl = nullptr;
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

// flash_state is how many pixels the flash reaches in from flash_edge; flash_cb animates it. With
// no edge or a reach of 0 there is nothing to draw.
void draw_flash(lv_obj_t *page, const lv_area_t *clip) {
    lv_page_ext_t *e = ext_of(page);
    if (!e->flash_edge || e->flash_state <= 0) return;
    lv_coord_t w = lv_obj_get_width(page), h = lv_obj_get_height(page), s = e->flash_state;
    lv_area_t a = page->coords;
    // A flat ellipse whose rim comes in from the edge.
    switch (e->flash_edge) {
    case LV_PAGE_EDGE_TOP:
        // The shape is three page widths wide and lies nearly all outside the page. For a page at
        // 0,0 that is 100 wide and a reach of 40, it spans x -100 to 199 and y -260 to 40, so just
        // its lowest part shows. The other edges mirror this, the side ones using the height.
        a = {(lv_coord_t)(a.x1 - w), (lv_coord_t)(a.y1 - 3 * w + s), (lv_coord_t)(a.x2 + w),
             (lv_coord_t)(a.y1 + s)};
        break;
    case LV_PAGE_EDGE_BOTTOM:
        a = {(lv_coord_t)(a.x1 - w), (lv_coord_t)(a.y2 - s), (lv_coord_t)(a.x2 + w),
             (lv_coord_t)(a.y2 + 3 * w - s)};
        break;
    case LV_PAGE_EDGE_LEFT:
        a = {(lv_coord_t)(a.x1 - 3 * h + s), (lv_coord_t)(a.y1 - h), (lv_coord_t)(a.x1 + s),
             (lv_coord_t)(a.y2 + h)};
        break;
    // This is the right edge: lv_page_start_edge_flash lets no value but the four single edges
    // into flash_edge.
    default:
        a = {(lv_coord_t)(a.x2 - s), (lv_coord_t)(a.y1 - h), (lv_coord_t)(a.x2 + 3 * h - s),
             (lv_coord_t)(a.y2 + h)};
        break;
    }
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_obj_init_draw_rect_dsc(page, LV_PAGE_PART_EDGE_FLASH, &d);
    lv_area_t c;
    // The clip is narrowed to the page, or the oversized shape would paint over its neighbours.
    if (_lv_area_intersect(&c, clip, &page->coords)) lv_draw_rect(&a, &c, &d);
}

// DRAW_POST comes after the children are drawn, which is what puts the bars and the flash on top
// of them. Other modes go straight to the container.
lv_design_res_t page_design(lv_obj_t *page, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode != LV_DESIGN_DRAW_POST) return page_ancestor_design(page, clip, mode);
    lv_page_ext_t *e = ext_of(page);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_obj_init_draw_rect_dsc(page, LV_PAGE_PART_SCROLLBAR, &d);
    for (int i = 0; i < 2; i++) {
        if (!(i ? e->sb_ver_draw : e->sb_hor_draw)) continue;
        lv_area_t a = i ? e->sb_ver : e->sb_hor;
        // Moves a local copy; the stored area stays relative to the page.
        lv_area_move(&a, page->coords.x1, page->coords.y1);
        lv_draw_rect(&a, clip, &d);
    }
    draw_flash(page, clip);
    return page_ancestor_design(page, clip, mode);
}

// Style and state questions about the page's own parts are answered before the ancestor is called.
// Other signals go to the ancestor first and are then completed here.
lv_res_t page_signal(lv_obj_t *page, lv_signal_t sign, void *param) {
    lv_page_ext_t *e = ext_of(page);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        switch (info->part) {
        case LV_PAGE_PART_BG:
            info->result = &page->style_list;
            return LV_RES_OK;
        case LV_PAGE_PART_SCROLLBAR:
            info->result = &e->style_sb;
            return LV_RES_OK;
        case LV_PAGE_PART_EDGE_FLASH:
            info->result = &e->style_flash;
            return LV_RES_OK;
        case LV_PAGE_PART_SCROLLABLE:
            // The scrollable's styles live in its own object, so styling this part of the page
            // really styles the child.
            info->result = e->scrl ? &e->scrl->style_list : nullptr;
            return LV_RES_OK;
        default:
            return LV_ANCESTOR_SIGNAL(page_ancestor, page, sign, param);
        }
    }
    if (sign == LV_SIGNAL_GET_STATE_DSC) {
        auto *info = static_cast<lv_get_state_info_t *>(param);
        if (info->part == LV_PAGE_PART_SCROLLABLE && e->scrl) info->result = lv_obj_get_state(e->scrl, 0);
        return LV_RES_OK;
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(page_ancestor, page, sign, param);
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_page");
    case LV_SIGNAL_CHILD_CHG: {
        if (!e->scrl) break;
        // New children go into the scrollable; protected ones stay.
        lv_obj_t *c = lv_obj_get_child(page, nullptr);
        while (c) {
            // Fetched before the move, since lv_obj_set_parent takes c out of the list being
            // walked.
            lv_obj_t *next = lv_obj_get_child(page, c);
            if (c != e->scrl && !lv_obj_is_protected(c, LV_PROTECT_PARENT)) lv_obj_set_parent(c, e->scrl);
            c = next;
        }
        break;
    }
    case LV_SIGNAL_COORD_CHG:
    case LV_SIGNAL_STYLE_CHG:
        // A new size or padding changes the inner area. The scrollable is refitted to it first,
        // then held inside it, and the bars are updated along with that.
        if (e->scrl) {
            _lv_cont_refresh(e->scrl);
            scrl_moved(e->scrl);
        }
        break;
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<const uint32_t *>(param);
        // A key scrolls by a quarter of the page. DOWN moves the scrollable up to show what is
        // below, hence the minus: a page 200 high scrolls by -50.
        if (c == LV_KEY_DOWN) lv_page_scroll_ver(page, (lv_coord_t)(-lv_obj_get_height(page) / 4));
        if (c == LV_KEY_UP) lv_page_scroll_ver(page, (lv_coord_t)(lv_obj_get_height(page) / 4));
        if (c == LV_KEY_RIGHT) lv_page_scroll_hor(page, (lv_coord_t)(-lv_obj_get_width(page) / 4));
        if (c == LV_KEY_LEFT) lv_page_scroll_hor(page, (lv_coord_t)(lv_obj_get_width(page) / 4));
        break;
    }
    case LV_SIGNAL_GET_EDITABLE:
        *static_cast<bool *>(param) = true;
        break;
    case LV_SIGNAL_CLEANUP:
        _lv_style_list_reset(&e->style_sb);
        _lv_style_list_reset(&e->style_flash);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

void flash_cb(void *var, lv_anim_value_t v) {
    auto *page = static_cast<lv_obj_t *>(var);
    ext_of(page)->flash_state = v;
    lv_obj_invalidate(page);
}
// Runs when the flash has gone in and back out. Clearing flash_edge is what allows the next flash
// to start.
void flash_ready(lv_anim_t *a) {
    auto *page = static_cast<lv_obj_t *>(a->var);
    ext_of(page)->flash_state = 0;
    ext_of(page)->flash_edge = 0;
    lv_obj_invalidate(page);
}

// Each axis has its own callback, so the two can be animated at once and lv_anim_del can stop one
// without the other. Every step passes through scrl_moved and is held at the edges.
void scrl_x_cb(void *var, lv_anim_value_t v) {
    lv_obj_set_x(static_cast<lv_obj_t *>(var), (lv_coord_t)v);
}
void scrl_y_cb(void *var, lv_anim_value_t v) {
    lv_obj_set_y(static_cast<lv_obj_t *>(var), (lv_coord_t)v);
}

// Moves the scrollable to x or y, animated over the page's time when asked.
void scrl_move(lv_obj_t *page, bool hor, lv_coord_t to, bool anim) {
    lv_page_ext_t *e = ext_of(page);
    lv_obj_t *scrl = e->scrl;
    lv_anim_exec_xcb_t cb = hor ? scrl_x_cb : scrl_y_cb;
    // An earlier animation on this axis is stopped before the start position is read, or both
    // would go on setting the same coordinate.
    lv_anim_del(scrl, cb);
    lv_coord_t from = hor ? lv_obj_get_x(scrl) : lv_obj_get_y(scrl);
    if (!anim || e->anim_time == 0 || from == to) {
        cb(scrl, to);
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, scrl);
    lv_anim_set_exec_cb(&a, cb);
    lv_anim_set_values(&a, from, to);
    lv_anim_set_time(&a, e->anim_time);
    lv_anim_start(&a);
}

} // namespace

// Recognises a scrollable by its signal callback and by the page pointing back at it. The callback
// is compared before the parent's extension data is read, as ext_of doesn't check types. Any other
// object gives null, so it can be called on arbitrary parents, as scrl_moved does to find an outer
// page.
lv_obj_t *_lv_page_of_scrl(const lv_obj_t *obj) {
    if (!obj || !obj->parent || obj->signal_cb != scrl_signal) return nullptr;
    lv_page_ext_t *e = ext_of(obj->parent);
    return e && e->scrl == obj ? obj->parent : nullptr;
}

// Makes a page for lv_page_create and for widgets built on one. ext_size must be at least that of
// lv_page_ext_t, which has to stand first in a larger struct; the caller sets the fields beyond
// it. Returns null with nothing left behind if the scrollable can't be made.
lv_obj_t *_lv_page_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size) {
    lv_obj_t *page = _lv_cont_create_as(par, copy, ext_size);
    if (!page) return nullptr;
    // Has to be read before the page's own callbacks are installed below, or the handlers would
    // forward to themselves.
    if (!page_ancestor) {
        page_ancestor = lv_obj_get_signal_cb(page);
        page_ancestor_design = lv_obj_get_design_cb(page);
    }
    auto *e = static_cast<lv_page_ext_t *>(page->ext_attr);
    e->scrl = nullptr;
    lv_style_list_init(&e->style_sb);
    lv_style_list_init(&e->style_flash);
    e->sb_hor_draw = e->sb_ver_draw = 0;
    e->sb_mode = LV_SCROLLBAR_MODE_AUTO;
    e->flash_en = 0;
    e->flash_edge = 0;
    e->flash_state = 0;
    e->anim_time = kDefAnimTime;
    e->scroll_prop = 0;
    const lv_page_ext_t *ce = copy ? ext_of(copy) : nullptr;
    lv_obj_t *scrl = _lv_cont_create_as(page, ce && ce->scrl ? ce->scrl : nullptr, sizeof(lv_cont_ext_t));
    if (!scrl) {
        lv_obj_del(page);
        return nullptr;
    }
    if (!scrl_ancestor) scrl_ancestor = lv_obj_get_signal_cb(scrl);
    // Set before scrl_signal goes in, since that handler finds its page through this field.
    e->scrl = scrl;
    lv_obj_set_signal_cb(page, page_signal);
    lv_obj_set_design_cb(page, page_design);
    lv_obj_set_signal_cb(scrl, scrl_signal);
    // LV_PROTECT_PARENT keeps the scrollable on the page. LV_PROTECT_PRESS_LOST keeps the press
    // when the pointer slides off it during a drag.
    lv_obj_add_protect(scrl, LV_PROTECT_PARENT | LV_PROTECT_PRESS_LOST);
    lv_obj_set_drag(scrl, true);
    lv_obj_set_drag_throw(scrl, true);
    // Settings and styles are copied, but a flash in progress is not: the copy starts with
    // flash_edge at 0.
    if (ce) {
        e->sb_mode = ce->sb_mode;
        e->flash_en = ce->flash_en;
        e->anim_time = ce->anim_time;
        e->scroll_prop = ce->scroll_prop;
        lv_style_list_copy(&e->style_sb, &ce->style_sb);
        lv_style_list_copy(&e->style_flash, &ce->style_flash);
    } else {
        lv_obj_clean_style_list(scrl, LV_OBJ_PART_MAIN);
        lv_obj_set_size(page, 2 * LV_DPI, 2 * LV_DPI);
        // LV_FIT_MAX makes the scrollable at least as large as the page's inner area and larger
        // when its children need it, so an empty page can still be touched anywhere.
        lv_cont_set_fit(scrl, LV_FIT_MAX);
    }
    lv_obj_refresh_style_all(page);
    sb_refresh(page);
    return page;
}

extern "C" lv_obj_t *lv_page_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *page = _lv_page_create_as(par, copy, sizeof(lv_page_ext_t));
    // The theme is applied here and not in _lv_page_create_as, so that a derived widget can apply
    // its own. A copy keeps the styles it took over.
    if (page && !copy) lv_theme_apply(page, LV_THEME_PAGE);
    return page;
}

extern "C" void lv_page_clean(lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    // Deletes the content but keeps the scrollable, without which the page could hold no new
    // children.
    if (e->scrl) lv_obj_clean(e->scrl);
}

extern "C" lv_obj_t *lv_page_get_scrollable(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, nullptr);
    return e->scrl;
}

extern "C" uint16_t lv_page_get_anim_time(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, 0);
    return e->anim_time;
}

extern "C" void lv_page_set_scrollbar_mode(lv_obj_t *page, lv_scrollbar_mode_t sb_mode) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    // HIDE and UNHIDE touch just their bit, and a plain mode touches just the low two. After AUTO,
    // HIDE and ON the bars stay hidden; a later UNHIDE shows them in mode ON.
    if (sb_mode & LV_SCROLLBAR_MODE_HIDE)
        e->sb_mode |= LV_SCROLLBAR_MODE_HIDE;
    else if (sb_mode & LV_SCROLLBAR_MODE_UNHIDE)
        e->sb_mode &= (uint8_t)~LV_SCROLLBAR_MODE_HIDE;
    else
        e->sb_mode = (uint8_t)((e->sb_mode & LV_SCROLLBAR_MODE_HIDE) | (sb_mode & 0x3));
    lv_obj_invalidate(page);
    sb_refresh(page);
}

extern "C" void lv_page_set_anim_time(lv_obj_t *page, uint16_t anim_time) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    // Used by the next move; one already running keeps its time. With 0 the scrollable jumps.
    e->anim_time = anim_time;
}

extern "C" void lv_page_set_scroll_propagation(lv_obj_t *page, bool en) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    // Has an effect only when the page sits directly in another page's scrollable. While an outer
    // page takes the overshoot, this page doesn't flash.
    e->scroll_prop = en;
}

extern "C" void lv_page_set_edge_flash(lv_obj_t *page, bool en) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    e->flash_en = en;
}

extern "C" void lv_page_set_scrollable_fit4(lv_obj_t *page, lv_fit_t left, lv_fit_t right, lv_fit_t top,
                                            lv_fit_t bottom) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    lv_cont_set_fit4(e->scrl, left, right, top, bottom);
}
extern "C" void lv_page_set_scrollable_fit2(lv_obj_t *page, lv_fit_t hor, lv_fit_t ver) {
    lv_page_set_scrollable_fit4(page, hor, hor, ver, ver);
}
extern "C" void lv_page_set_scrollable_fit(lv_obj_t *page, lv_fit_t fit) {
    lv_page_set_scrollable_fit4(page, fit, fit, fit, fit);
}

extern "C" void lv_page_set_scrl_width(lv_obj_t *page, lv_coord_t w) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    lv_obj_set_width(e->scrl, w);
}
extern "C" void lv_page_set_scrl_height(lv_obj_t *page, lv_coord_t h) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    lv_obj_set_height(e->scrl, h);
}
extern "C" void lv_page_set_scrl_layout(lv_obj_t *page, lv_layout_t layout) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    lv_cont_set_layout(e->scrl, layout);
}

extern "C" lv_scrollbar_mode_t lv_page_get_scrollbar_mode(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, LV_SCROLLBAR_MODE_OFF);
    // The value can carry the HIDE bit along with the mode.
    return e->sb_mode;
}
extern "C" bool lv_page_get_scroll_propagation(lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, false);
    return e->scroll_prop;
}
extern "C" bool lv_page_get_edge_flash(lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, false);
    return e->flash_en;
}

// The size a child can take without making the page scroll.
extern "C" lv_coord_t lv_page_get_width_fit(lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, 0);
    // Both paddings come off, the page's and the scrollable's. A page 200 wide with 10 on each
    // side and a scrollable with 5 on each side leaves 200 - 20 - 10 = 170.
    lv_area_t in = inner_of(page);
    return (lv_coord_t)(lv_area_get_width(&in) - lv_obj_get_style_pad_left(e->scrl, 0) -
                        lv_obj_get_style_pad_right(e->scrl, 0));
}
extern "C" lv_coord_t lv_page_get_height_fit(lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, 0);
    lv_area_t in = inner_of(page);
    return (lv_coord_t)(lv_area_get_height(&in) - lv_obj_get_style_pad_top(e->scrl, 0) -
                        lv_obj_get_style_pad_bottom(e->scrl, 0));
}

namespace {
// The length of span columns out of div, with the gaps between them. For size 170, gap 10 and div
// 3, one column is (170 - 20) / 3 = 50, and a span of 2 is 50 * 2 + 10 = 110. The division drops
// any remainder; a div or span of 0 gives 0.
lv_coord_t grid(lv_coord_t size, lv_coord_t inner, uint8_t div, uint8_t span) {
    if (div == 0) return 0;
    lv_coord_t one = (lv_coord_t)((size - inner * (div - 1)) / div);
    return (lv_coord_t)(one * span + inner * (span > 0 ? span - 1 : 0));
}
} // namespace

extern "C" lv_coord_t lv_page_get_width_grid(lv_obj_t *page, uint8_t div, uint8_t span) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, 0);
    return grid(lv_page_get_width_fit(page), lv_obj_get_style_pad_inner(e->scrl, 0), div, span);
}
extern "C" lv_coord_t lv_page_get_height_grid(lv_obj_t *page, uint8_t div, uint8_t span) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, 0);
    return grid(lv_page_get_height_fit(page), lv_obj_get_style_pad_inner(e->scrl, 0), div, span);
}

extern "C" lv_coord_t lv_page_get_scrl_width(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, 0);
    return lv_obj_get_width(e->scrl);
}
extern "C" lv_coord_t lv_page_get_scrl_height(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, 0);
    return lv_obj_get_height(e->scrl);
}
extern "C" lv_layout_t lv_page_get_scrl_layout(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, LV_LAYOUT_OFF);
    return lv_cont_get_layout(e->scrl);
}
extern "C" lv_fit_t lv_page_get_scrl_fit_left(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, LV_FIT_NONE);
    return lv_cont_get_fit_left(e->scrl);
}
extern "C" lv_fit_t lv_page_get_scrl_fit_right(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, LV_FIT_NONE);
    return lv_cont_get_fit_right(e->scrl);
}
extern "C" lv_fit_t lv_page_get_scrl_fit_top(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, LV_FIT_NONE);
    return lv_cont_get_fit_top(e->scrl);
}
extern "C" lv_fit_t lv_page_get_scrl_fit_bottom(const lv_obj_t *page) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, LV_FIT_NONE);
    return lv_cont_get_fit_bottom(e->scrl);
}

// The edges may be combined, and one match is enough. A scrollable no larger than the inner area
// is on opposite edges at once.
extern "C" bool lv_page_on_edge(lv_obj_t *page, lv_page_edge_t edge) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e, false);
    lv_area_t in = inner_of(page), s = e->scrl->coords;
    if ((edge & LV_PAGE_EDGE_TOP) && s.y1 >= in.y1) return true;
    if ((edge & LV_PAGE_EDGE_BOTTOM) && s.y2 <= in.y2) return true;
    if ((edge & LV_PAGE_EDGE_LEFT) && s.x1 >= in.x1) return true;
    if ((edge & LV_PAGE_EDGE_RIGHT) && s.x2 <= in.x2) return true;
    return false;
}

// A glued object drags the scrollable instead of itself.
extern "C" void lv_page_glue_obj(lv_obj_t *obj, bool glue) {
    LV_NULL_RETURN(obj);
    // Both flags are needed: one makes the object react to dragging, the other hands the drag to
    // its parent.
    lv_obj_set_drag_parent(obj, glue);
    lv_obj_set_drag(obj, glue);
}

extern "C" void lv_page_focus(lv_obj_t *page, const lv_obj_t *obj, lv_anim_enable_t anim_en) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(obj);
    lv_obj_t *scrl = e->scrl;
    lv_area_t in = inner_of(page);
    // Vertically: the nearer edge of the object comes to the page's edge.
    lv_coord_t oy = (lv_coord_t)(obj->coords.y1 - scrl->coords.y1), oh = lv_obj_get_height(obj);
    // The errors tell how far the object sticks out above and below the view, positive when it
    // does. With padding 10, inner height 100, sy 10 and an object 20 high at oy 130, bot_err is
    // 50 and ny becomes 10 + 100 - 130 - 20 = -40, which sets the object's bottom on the inner
    // edge.
    lv_coord_t sy = lv_obj_get_y(scrl), ih = lv_area_get_height(&in);
    lv_coord_t ptop = lv_obj_get_style_pad_top(page, LV_PAGE_PART_BG);
    lv_coord_t top_err = (lv_coord_t)(ptop - (sy + oy));
    lv_coord_t bot_err = (lv_coord_t)(sy + oy + oh - (ptop + ih));
    lv_coord_t ny = sy;
    // An object that fits moves only if part of it is hidden. One taller than the view can't fit,
    // so the edge with the smaller error is lined up.
    if ((oh <= ih && top_err > 0) || (oh > ih && top_err < bot_err))
        ny = (lv_coord_t)(ptop - oy);
    else if ((oh <= ih && bot_err > 0) || (oh > ih && top_err >= bot_err))
        ny = (lv_coord_t)(ptop + ih - oy - oh);
    lv_coord_t ox = (lv_coord_t)(obj->coords.x1 - scrl->coords.x1), ow = lv_obj_get_width(obj);
    lv_coord_t sx = lv_obj_get_x(scrl), iw = lv_area_get_width(&in);
    lv_coord_t pleft = lv_obj_get_style_pad_left(page, LV_PAGE_PART_BG);
    lv_coord_t l_err = (lv_coord_t)(pleft - (sx + ox));
    lv_coord_t r_err = (lv_coord_t)(sx + ox + ow - (pleft + iw));
    lv_coord_t nx = sx;
    if ((ow <= iw && l_err > 0) || (ow > iw && l_err < r_err))
        nx = (lv_coord_t)(pleft - ox);
    else if ((ow <= iw && r_err > 0) || (ow > iw && l_err >= r_err))
        nx = (lv_coord_t)(pleft + iw - ox - ow);
    scrl_move(page, false, ny, anim_en == LV_ANIM_ON);
    scrl_move(page, true, nx, anim_en == LV_ANIM_ON);
}

// A positive distance shows what is left of or above the view.
extern "C" void lv_page_scroll_hor(lv_obj_t *page, lv_coord_t dist) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    // The distance counts from where the scrollable is now, not from the target of a running
    // animation, which scrl_move stops. A target beyond the edge is held by scrl_moved.
    scrl_move(page, true, (lv_coord_t)(lv_obj_get_x(e->scrl) + dist), true);
}
extern "C" void lv_page_scroll_ver(lv_obj_t *page, lv_coord_t dist) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    scrl_move(page, false, (lv_coord_t)(lv_obj_get_y(e->scrl) + dist), true);
}

extern "C" void lv_page_start_edge_flash(lv_obj_t *page, lv_page_edge_t edge) {
    lv_page_ext_t *e = ext_of(page);
    LV_NULL_RETURN(e);
    // While one flash runs, further requests are dropped, so a drag that keeps pushing at the edge
    // doesn't restart it at each step.
    if (!e->flash_en || e->flash_edge) return;
    if (edge != LV_PAGE_EDGE_TOP && edge != LV_PAGE_EDGE_BOTTOM && edge != LV_PAGE_EDGE_LEFT &&
        edge != LV_PAGE_EDGE_RIGHT)
        return;
    e->flash_edge = edge;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, page);
    lv_anim_set_exec_cb(&a, flash_cb);
    lv_anim_set_ready_cb(&a, flash_ready);
    // Grows from 0 to 40 pixels in 300 ms and plays back in another 300, after which flash_ready
    // frees the edge.
    lv_anim_set_values(&a, 0, kFlashSize);
    lv_anim_set_time(&a, kFlashTime);
    lv_anim_set_playback_time(&a, kFlashTime);
    lv_anim_start(&a);
}
