// Windows: a header (title, control buttons on the right and the left) over
// a page that takes the window's children. Dragging the header drags the
// window when the window is draggable.
#include <string.h>

#include "lv_widgets.h"

namespace {

// Saved once, from the first window, header and button made, before this file swaps in its own
// functions. The swapped-in functions call these to get the ordinary behaviour, so each must be
// read before the replacement is set. header_design calls its saved function with no null check
// and relies on lv_win_create having filled it first.
lv_signal_cb_t win_ancestor, btn_ancestor;
lv_design_cb_t header_ancestor_design;

// Null for a null object or one without a record. It does not check the widget's type, so callers
// must pass a window.
lv_win_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_win_ext_t *>(o->ext_attr) : nullptr;
}

// Left buttons are told apart by their signal function.
lv_res_t left_btn_signal(lv_obj_t *btn, lv_signal_t sign, void *param) {
    // Adds no behaviour: the function's address is the mark. realign, header_design and the
    // copying in lv_win_create compare signal_cb with it, so a left button given another signal
    // function would be laid out on the right.
    return LV_ANCESTOR_SIGNAL(btn_ancestor, btn, sign, param);
}

lv_coord_t header_pad(const lv_obj_t *header, bool top) {
    return top ? lv_obj_get_style_pad_top(header, LV_OBJ_PART_MAIN)
               : lv_obj_get_style_pad_bottom(header, LV_OBJ_PART_MAIN);
}

// The header across the top, the content below it, the buttons from the
// header's sides inwards (the oldest nearest the side).
void realign(lv_obj_t *win) {
    // Runs after each change of size, style, header height, button width or button count. It
    // returns early while the header or the page is not there yet, or once cleanup has cleared
    // them.
    lv_win_ext_t *e = ext_of(win);
    if (!e || !e->header || !e->page) return;
    lv_coord_t w = lv_obj_get_width(win), h = lv_obj_get_height(win);
    lv_obj_set_pos(e->header, 0, 0);
    lv_obj_set_size(e->header, w, e->header_height);
    lv_obj_set_pos(e->page, 0, e->header_height);
    // A window shorter than its header gets a page of height 0, not a negative one.
    lv_obj_set_size(e->page, w, (lv_coord_t)LV_MATH_MAX(0, h - e->header_height));
    lv_obj_t *hd = e->header;
    lv_coord_t pl = lv_obj_get_style_pad_left(hd, 0), pr = lv_obj_get_style_pad_right(hd, 0);
    lv_coord_t in = lv_obj_get_style_pad_inner(hd, 0);
    // Header height 65 with paddings of 5 and 5 gives buttons 55 high at y = (65 - 55) / 2 = 5.
    // Unequal paddings change the height only, as the button is still centred in the whole header.
    lv_coord_t bh =
        (lv_coord_t)LV_MATH_MAX(1, e->header_height - header_pad(hd, true) - header_pad(hd, false));
    lv_coord_t xl = pl, xr = (lv_coord_t)(w - pr);
    lv_obj_t *b;
    // New children go to the head of the list, so reading from the back meets the oldest first.
    // With w 240, paddings 10, inner gap 5 and btn_w 50, the right buttons land at x 180 and 125,
    // the left ones at 10 and 65.
    _LV_LL_READ_BACK(hd->child_ll, b) {
        lv_obj_set_size(b, e->btn_w, bh);
        lv_coord_t y = (lv_coord_t)((e->header_height - bh) / 2);
        if (b->signal_cb == left_btn_signal) {
            lv_obj_set_pos(b, xl, y);
            xl = (lv_coord_t)(xl + e->btn_w + in);
        } else {
            xr = (lv_coord_t)(xr - e->btn_w);
            lv_obj_set_pos(b, xr, y);
            xr = (lv_coord_t)(xr - in);
        }
    }
}

lv_design_res_t header_design(lv_obj_t *header, const lv_area_t *clip, lv_design_mode_t mode) {
    // The ancestor draws the background first, so that the title lies over it. Its result is
    // returned in every mode, since the title changes nothing about what the header covers.
    lv_design_res_t r = header_ancestor_design(header, clip, mode);
    if (mode != LV_DESIGN_DRAW_MAIN) return r;
    lv_win_ext_t *e = ext_of(header->parent);
    if (!e || !e->title_txt || !e->title_txt[0]) return r;
    // The title between the buttons, centred vertically.
    lv_coord_t pl = lv_obj_get_style_pad_left(header, 0), pr = lv_obj_get_style_pad_right(header, 0);
    lv_coord_t in = lv_obj_get_style_pad_inner(header, 0);
    lv_area_t a = header->coords;
    a.x1 = (lv_coord_t)(a.x1 + pl);
    a.x2 = (lv_coord_t)(a.x2 - pr);
    lv_obj_t *b;
    _LV_LL_READ(header->child_ll, b) {
        // A hidden button gives its room to the title, though realign still keeps its place in the
        // row.
        if (b->hidden) continue;
        // Each side keeps the tightest limit, so the order of the buttons does not matter. In a
        // header from x 0 to 239 with gap 5, a left button at 10..59 moves the start to 65 and a
        // right one at 180..229 moves the end to 174.
        if (b->signal_cb == left_btn_signal)
            a.x1 = LV_MATH_MAX(a.x1, (lv_coord_t)(b->coords.x2 + 1 + in));
        else
            a.x2 = LV_MATH_MIN(a.x2, (lv_coord_t)(b->coords.x1 - 1 - in));
    }
    // The buttons left no room, so no title is drawn.
    if (a.x2 < a.x1) return r;
    lv_draw_label_dsc_t d;
    lv_draw_label_dsc_init(&d);
    lv_obj_init_draw_label_dsc(header, LV_OBJ_PART_MAIN, &d);
    lv_coord_t lh = lv_font_get_line_height(d.font);
    // Coordinates are inclusive, hence the - 1 below: a 20 high line in a 65 high header at y 0
    // takes rows 22 to 41.
    a.y1 = (lv_coord_t)(header->coords.y1 + (lv_obj_get_height(header) - lh) / 2);
    a.y2 = (lv_coord_t)(a.y1 + lh - 1);
    uint8_t al = e->title_txt_align;
    // The alignment is stored as given, so both the text flags and the label alignments are
    // understood here. Other values leave the text at the left.
    if (al == LV_TXT_FLAG_CENTER || al == LV_LABEL_ALIGN_CENTER)
        d.flag |= LV_TXT_FLAG_CENTER;
    else if (al == LV_TXT_FLAG_RIGHT || al == LV_LABEL_ALIGN_RIGHT)
        d.flag |= LV_TXT_FLAG_RIGHT;
    lv_area_t c;
    if (_lv_area_intersect(&c, clip, &header->coords)) lv_draw_label(&a, &c, &d, e->title_txt, nullptr);
    return r;
}

lv_res_t win_signal(lv_obj_t *win, lv_signal_t sign, void *param) {
    lv_win_ext_t *e = ext_of(win);
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        // The parts belong to different objects: the window itself, its header and its page. The
        // result points to the owner's own list, so a style added to a part through the window
        // reaches the child that draws it.
        switch (info->part) {
        case LV_WIN_PART_BG:
            info->result = &win->style_list;
            return LV_RES_OK;
        case LV_WIN_PART_HEADER:
            info->result = e->header ? &e->header->style_list : nullptr;
            return LV_RES_OK;
        case LV_WIN_PART_CONTENT_SCROLLABLE:
            info->result = e->page ? lv_obj_get_style_list(e->page, LV_PAGE_PART_SCROLLABLE) : nullptr;
            return LV_RES_OK;
        case LV_WIN_PART_SCROLLBAR:
            info->result = e->page ? lv_obj_get_style_list(e->page, LV_PAGE_PART_SCROLLBAR) : nullptr;
            return LV_RES_OK;
        default:
            return LV_ANCESTOR_SIGNAL(win_ancestor, win, sign, param);
        }
    }
    // The ancestor goes first. In LVGL a result other than LV_RES_OK can mean the object was
    // deleted, so e must not be touched after it.
    lv_res_t r = LV_ANCESTOR_SIGNAL(win_ancestor, win, sign, param);
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_win");
    case LV_SIGNAL_CHILD_CHG: {
        // Until both parts are known, they could not be told from children that have to be moved.
        if (!e->page || !e->header) break;
        // Children made on the window go into its content.
        lv_obj_t *c = lv_obj_get_child(win, nullptr);
        while (c) {
            // Fetched before the move, because c leaves the window's list when its parent changes.
            // Children protected against a change of parent stay on the window.
            lv_obj_t *next = lv_obj_get_child(win, c);
            if (c != e->page && c != e->header && !lv_obj_is_protected(c, LV_PROTECT_PARENT))
                lv_obj_set_parent(c, e->page);
            c = next;
        }
        break;
    }
    case LV_SIGNAL_COORD_CHG: {
        // param holds the old area. A plain move needs no new layout, as the header, page and
        // buttons are placed relative to their parents.
        auto *ori = static_cast<lv_area_t *>(param);
        if (lv_area_get_width(ori) != lv_obj_get_width(win) ||
            lv_area_get_height(ori) != lv_obj_get_height(win))
            realign(win);
        break;
    }
    case LV_SIGNAL_STYLE_CHG:
        realign(win);
        break;
    case LV_SIGNAL_CLEANUP:
        // The title is the record's only heap string. The header and page are child objects, so
        // just the pointers are cleared, which makes realign and the child handling do nothing
        // from here on.
        lv_mem_free(e->title_txt);
        e->title_txt = nullptr;
        e->header = e->page = nullptr;
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

lv_obj_t *add_btn(lv_obj_t *win, const void *img_src, bool left) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, nullptr);
    LV_NULL_RETURN(e->header, nullptr);
    lv_obj_t *btn = lv_btn_create(e->header, nullptr);
    if (!btn) return nullptr;
    // Must be read before left_btn_signal is set, or that function would end up calling itself.
    if (!btn_ancestor) btn_ancestor = lv_obj_get_signal_cb(btn);
    // The mark has to be set before realign below, which chooses the side by it.
    if (left) lv_obj_set_signal_cb(btn, left_btn_signal);
    lv_theme_apply(btn, LV_THEME_WIN_BTN);
    if (img_src) {
        lv_obj_t *img = lv_img_create(btn, nullptr);
        if (img) {
            // Presses on the picture then go to the button under it.
            lv_obj_set_click(img, false);
            lv_img_set_src(img, img_src);
        }
    }
    realign(win);
    lv_obj_invalidate(e->header);
    return btn;
}

} // namespace

char *_lv_strdup(const char *s) {
    // Null is copied as an empty string of one byte, so a null result can only mean that memory
    // ran out. The caller frees the copy with lv_mem_free.
    if (!s) s = "";
    size_t n = strlen(s) + 1;
    auto *c = static_cast<char *>(lv_mem_alloc(n));
    if (c) memcpy(c, s, n);
    return c;
}

extern "C" lv_obj_t *lv_win_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *win = lv_obj_create(par, copy);
    if (!win) return nullptr;
    if (!win_ancestor) win_ancestor = lv_obj_get_signal_cb(win);
    auto *e = static_cast<lv_win_ext_t *>(lv_obj_allocate_ext_attr(win, sizeof(lv_win_ext_t)));
    if (!e) {
        lv_obj_del(win);
        return nullptr;
    }
    memset(e, 0, sizeof *e);
    const lv_win_ext_t *ce = ext_of(copy);
    e->header_height = ce ? ce->header_height : (lv_coord_t)(LV_DPI / 2);
    e->btn_w = ce ? ce->btn_w : (lv_coord_t)(LV_DPI / 2);
    e->title_txt_align = ce ? ce->title_txt_align : (uint8_t)LV_TXT_FLAG_NONE;
    e->title_txt = _lv_strdup(ce && ce->title_txt ? ce->title_txt : "");
    // For a copy, the source's header and page serve as models. The header's buttons do not come
    // with it and are added again below.
    e->header = lv_obj_create(win, ce ? ce->header : nullptr);
    e->page = e->header ? lv_page_create(win, ce ? ce->page : nullptr) : nullptr;
    if (!e->title_txt || !e->header || !e->page) {
        lv_obj_del(win);
        return nullptr;
    }
    // Taken only from the first window's header. A header copied from another window may already
    // carry header_design, which would then call itself.
    if (!header_ancestor_design) header_ancestor_design = lv_obj_get_design_cb(e->header);
    lv_obj_set_design_cb(e->header, header_design);
    lv_obj_set_drag_parent(e->header, true);
    // win_signal reads the record without a null check, so it is installed only once the record is
    // filled and both children exist.
    lv_obj_set_signal_cb(win, win_signal);
    if (!copy) {
        // The header starts as a plain object; its default styles are dropped so that the theme
        // alone decides its look. A copy skips this whole branch and keeps the source's size and
        // styles.
        lv_obj_clean_style_list(e->header, LV_OBJ_PART_MAIN);
        if (par) lv_obj_set_size(win, lv_obj_get_width(par), lv_obj_get_height(par));
        lv_theme_apply(win, LV_THEME_WIN);
    } else {
        lv_obj_t *b;
        // Read oldest first, so the buttons are added in their original order and get the same
        // places. The picture is taken from the button's newest child.
        _LV_LL_READ_BACK(ce->header->child_ll, b) {
            lv_obj_t *img = lv_obj_get_child(b, nullptr);
            add_btn(win, img ? lv_img_get_src(img) : nullptr, b->signal_cb == left_btn_signal);
        }
    }
    realign(win);
    return win;
}

extern "C" void lv_win_clean(lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    // Only the content is emptied; the header, its title and its buttons stay.
    lv_page_clean(e->page);
}

extern "C" lv_obj_t *lv_win_add_btn_right(lv_obj_t *win, const void *img_src) {
    return add_btn(win, img_src, false);
}
extern "C" lv_obj_t *lv_win_add_btn_left(lv_obj_t *win, const void *img_src) {
    return add_btn(win, img_src, true);
}
extern "C" lv_obj_t *lv_win_add_btn(lv_obj_t *win, const void *img_src) {
    return add_btn(win, img_src, false);
}

extern "C" void lv_win_set_title(lv_obj_t *win, const char *title) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    // The copy is made before the old title is freed: when memory runs out the old title stays,
    // and a pointer got from lv_win_get_title can be passed back in.
    char *t = _lv_strdup(title);
    if (!t) return;
    lv_mem_free(e->title_txt);
    e->title_txt = t;
    lv_obj_invalidate(e->header);
}

extern "C" void lv_win_set_header_height(lv_obj_t *win, lv_coord_t size) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    // A negative height becomes 0 and the page then fills the window. realign still gives the
    // buttons a height of at least 1.
    e->header_height = LV_MATH_MAX((lv_coord_t)0, size);
    realign(win);
    lv_obj_invalidate(win);
}

extern "C" void lv_win_set_btn_width(lv_obj_t *win, lv_coord_t width) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    // Applies to the buttons already in the header as well as to later ones.
    e->btn_w = LV_MATH_MAX((lv_coord_t)1, width);
    realign(win);
    lv_obj_invalidate(win);
}

// The window sized so its content area is w x h.
extern "C" void lv_win_set_content_size(lv_obj_t *win, lv_coord_t w, lv_coord_t h) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    // Content of 240 x 200 under a 65 high header makes a 240 x 265 window. The page's own
    // paddings lie inside that area, and a later change of header height alters the page, not the
    // window.
    lv_obj_set_size(win, w, (lv_coord_t)(h + e->header_height));
}

extern "C" void lv_win_set_layout(lv_obj_t *win, lv_layout_t layout) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    // Layout, scrollbars, animation time and scrolling are the page's own settings, so these calls
    // pass straight on. e->page needs no check, as lv_win_create fails without a page.
    lv_page_set_scrl_layout(e->page, layout);
}
extern "C" void lv_win_set_scrollbar_mode(lv_obj_t *win, lv_scrollbar_mode_t sb_mode) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    lv_page_set_scrollbar_mode(e->page, sb_mode);
}
extern "C" void lv_win_set_anim_time(lv_obj_t *win, uint16_t anim_time) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    lv_page_set_anim_time(e->page, anim_time);
}
extern "C" void lv_win_set_drag(lv_obj_t *win, bool en) {
    LV_NULL_RETURN(ext_of(win));
    lv_obj_set_drag(win, en);
}
extern "C" void lv_win_title_set_alignment(lv_obj_t *win, uint8_t alignment) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    e->title_txt_align = alignment;
    lv_obj_invalidate(e->header);
}

extern "C" const char *lv_win_get_title(const lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, "");
    // The text stays the window's: it is valid until the next lv_win_set_title or the window's
    // deletion, and must not be freed.
    return e->title_txt ? e->title_txt : "";
}
extern "C" lv_obj_t *lv_win_get_content(const lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, nullptr);
    // The page remains part of the window and must not be deleted on its own, since the record
    // keeps pointing to it.
    return e->page;
}
extern "C" lv_coord_t lv_win_get_header_height(const lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, 0);
    return e->header_height;
}
extern "C" lv_coord_t lv_win_get_btn_width(lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, 0);
    return e->btn_w;
}
// The window of a header button.
extern "C" lv_obj_t *lv_win_get_from_btn(const lv_obj_t *ctrl_btn) {
    LV_NULL_RETURN(ctrl_btn, nullptr);
    lv_obj_t *header = ctrl_btn->parent;
    lv_obj_t *win = header ? header->parent : nullptr;
    // The signal function is checked before the record is read, as another widget's record would
    // have a different shape. The header comparison then rejects other grandchildren of the
    // window, such as the page's scrollable.
    lv_win_ext_t *e = win && win->signal_cb == win_signal ? ext_of(win) : nullptr;
    return e && e->header == header ? win : nullptr;
}
extern "C" lv_layout_t lv_win_get_layout(lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, LV_LAYOUT_OFF);
    return lv_page_get_scrl_layout(e->page);
}
extern "C" lv_scrollbar_mode_t lv_win_get_sb_mode(lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, LV_SCROLLBAR_MODE_OFF);
    return lv_page_get_scrollbar_mode(e->page);
}
extern "C" uint16_t lv_win_get_anim_time(const lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, 0);
    return lv_page_get_anim_time(e->page);
}
// The width children of the content can take.
extern "C" lv_coord_t lv_win_get_width(lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, 0);
    return lv_page_get_width_fit(e->page);
}
extern "C" bool lv_win_get_drag(const lv_obj_t *win) {
    LV_NULL_RETURN(ext_of(win), false);
    return lv_obj_get_drag(win);
}
extern "C" uint8_t lv_win_title_get_alignment(lv_obj_t *win) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e, 0);
    return e->title_txt_align;
}

extern "C" void lv_win_focus(lv_obj_t *win, lv_obj_t *obj, lv_anim_enable_t anim_en) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    // The page does the scrolling, so obj should be inside the content, not in the header.
    lv_page_focus(e->page, obj, anim_en);
}
extern "C" void lv_win_scroll_hor(lv_obj_t *win, lv_coord_t dist) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    lv_page_scroll_hor(e->page, dist);
}
extern "C" void lv_win_scroll_ver(lv_obj_t *win, lv_coord_t dist) {
    lv_win_ext_t *e = ext_of(win);
    LV_NULL_RETURN(e);
    lv_page_scroll_ver(e->page, dist);
}
