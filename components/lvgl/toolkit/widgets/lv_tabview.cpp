// Tab views: a row (or column) of tab buttons with an indicator under the
// active one, and a content page holding the tabs side by side. A click on a
// button or a horizontal drag of the tabs changes the active tab, animated,
// and sends VALUE_CHANGED with the tab's index.
#include <string.h>

#include "lv_widgets.h"

namespace {

// Arranges three child objects inside one view: a page with the tabs in a row, a button matrix
// with their names, and a plain object as the indicator. tab_cur is the state they share: realign
// derives the page's scroll position and the indicator's place from it, and rebuild_map derives
// the checked button. Clicks, arrow keys and finished drags all go through select_tab, which sets
// the tab and sends the event if it changed. The content page and each tab get their own signal
// callback on top of the page's, and those callbacks also serve to recognise the objects.
lv_signal_cb_t tv_ancestor, tab_ancestor, content_ancestor;

lv_tabview_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_tabview_ext_t *>(o->ext_attr) : nullptr;
}

bool vertical_btns(const lv_tabview_ext_t *e) {
    return e->btns_pos == LV_TABVIEW_TAB_POS_LEFT || e->btns_pos == LV_TABVIEW_TAB_POS_RIGHT;
}

// Declared ahead because its body compares against tv_signal, which is defined after the handlers
// that call this.
lv_obj_t *tabview_of_content(const lv_obj_t *content);

// The map: the names, with "\n" between them when the buttons stand in a column.
bool rebuild_map(lv_obj_t *tv) {
    lv_tabview_ext_t *e = ext_of(tv);
    bool col = vertical_btns(e);
    // In a column, n names need n - 1 separators and an end entry, so 2n in total. In a row they
    // need n + 1. Three tabs take 6 or 4 entries, and a view without tabs takes just the end
    // entry.
    size_t n = e->tab_cnt ? (col ? 2 * e->tab_cnt : e->tab_cnt + 1) : 1;
    auto *map = static_cast<const char **>(lv_mem_alloc(n * sizeof(char *)));
    if (!map) return false;
    size_t k = 0;
    for (uint16_t i = 0; i < e->tab_cnt; i++) {
        if (col && i) map[k++] = "\n";
        // The map only borrows the name strings, which belong to tab_names. Replacing a name
        // therefore calls for a new map.
        map[k++] = e->tab_names[i];
    }
    map[k] = "";
    // The button matrix keeps a pointer to the map it is given, so it must switch to the new one
    // before the old one is freed.
    if (e->btns) lv_btnmatrix_set_map(e->btns, map);
    lv_mem_free(e->map);
    e->map = map;
    if (e->btns && e->tab_cnt) {
        // The new map's buttons are made checkable again, limited to one checked at a time, and
        // the active tab's button is checked.
        lv_btnmatrix_set_btn_ctrl_all(e->btns, LV_BTNMATRIX_CTRL_CHECKABLE);
        lv_btnmatrix_set_one_check(e->btns, true);
        lv_btnmatrix_set_btn_ctrl(e->btns, e->tab_cur, LV_BTNMATRIX_CTRL_CHECK_STATE);
    }
    return true;
}

lv_coord_t btns_size(const lv_obj_t *tv) {
    lv_tabview_ext_t *e = ext_of(tv);
    // Without buttons the bar takes no room, and the content gets the whole view.
    if (e->btns_pos == LV_TABVIEW_TAB_POS_NONE || !e->btns) return 0;
    // A column of buttons has a fixed width. Only a row is sized from the font and padding.
    if (vertical_btns(e)) return LV_DPI;
    const lv_font_t *font = lv_obj_get_style_text_font(tv, LV_TABVIEW_PART_TAB_BTN);
    return (lv_coord_t)(lv_font_get_line_height(font) +
                        lv_obj_get_style_pad_top(tv, LV_TABVIEW_PART_TAB_BTN) +
                        lv_obj_get_style_pad_bottom(tv, LV_TABVIEW_PART_TAB_BTN) +
                        lv_obj_get_style_pad_top(tv, LV_TABVIEW_PART_TAB_BG) +
                        lv_obj_get_style_pad_bottom(tv, LV_TABVIEW_PART_TAB_BG));
}

lv_coord_t tab_step(const lv_obj_t *tv) {
    lv_tabview_ext_t *e = ext_of(tv);
    // The distance from one tab's left edge to the next is the content's width plus the gap
    // between tabs. With width 200 and gap 10 the step is 210, so tab 2 is in view when the
    // scrollable is at x -420.
    return (lv_coord_t)(lv_obj_get_width(e->content) +
                        lv_obj_get_style_pad_inner(lv_page_get_scrollable(e->content), LV_OBJ_PART_MAIN));
}

void indic_x_cb(void *var, lv_anim_value_t v) {
    lv_obj_set_x(static_cast<lv_obj_t *>(var), (lv_coord_t)v);
}
void indic_y_cb(void *var, lv_anim_value_t v) {
    lv_obj_set_y(static_cast<lv_obj_t *>(var), (lv_coord_t)v);
}
void content_x_cb(void *var, lv_anim_value_t v) {
    lv_obj_set_x(static_cast<lv_obj_t *>(var), (lv_coord_t)v);
}

// Animations are identified by the object and the callback together, so a given movement must be
// passed with the same callback each time for the delete to find it.
void move(lv_obj_t *obj, lv_anim_exec_xcb_t cb, lv_coord_t from, lv_coord_t to, uint16_t time) {
    // A running animation is removed first, even for an immediate move, or it would go on
    // overwriting the new position.
    lv_anim_del(obj, cb);
    if (time == 0 || from == to) {
        cb(obj, to);
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, cb);
    lv_anim_set_values(&a, from, to);
    lv_anim_set_time(&a, time);
    lv_anim_start(&a);
}

// Puts the buttons, the indicator, the content and the tabs in their places.
void realign(lv_obj_t *tv, bool anim) {
    lv_tabview_ext_t *e = ext_of(tv);
    // The view's signal callback is installed before its children are created, so signals can
    // arrive while some are missing. Nothing is placed until all three exist. The same test covers
    // the time after cleanup.
    if (!e || !e->btns || !e->content || !e->indic) return;
    lv_coord_t w = lv_obj_get_width(tv), h = lv_obj_get_height(tv), bs = btns_size(tv);
    bool none = e->btns_pos == LV_TABVIEW_TAB_POS_NONE;
    lv_obj_set_hidden(e->btns, none);
    lv_obj_set_hidden(e->indic, none || e->tab_cnt == 0);
    // The indicator gets a minimum thickness from the display density, so a style with size 0
    // still shows one.
    lv_coord_t isz = LV_MATH_MAX(lv_obj_get_style_size(tv, LV_TABVIEW_PART_INDIC), (lv_coord_t)(LV_DPI / 40));
    switch (e->btns_pos) {
    case LV_TABVIEW_TAB_POS_BOTTOM:
        lv_obj_set_pos(e->content, 0, 0);
        lv_obj_set_size(e->content, w, (lv_coord_t)(h - bs));
        lv_obj_set_pos(e->btns, 0, (lv_coord_t)(h - bs));
        lv_obj_set_size(e->btns, w, bs);
        break;
    case LV_TABVIEW_TAB_POS_LEFT:
        lv_obj_set_pos(e->btns, 0, 0);
        lv_obj_set_size(e->btns, bs, h);
        lv_obj_set_pos(e->content, bs, 0);
        lv_obj_set_size(e->content, (lv_coord_t)(w - bs), h);
        break;
    case LV_TABVIEW_TAB_POS_RIGHT:
        lv_obj_set_pos(e->content, 0, 0);
        lv_obj_set_size(e->content, (lv_coord_t)(w - bs), h);
        lv_obj_set_pos(e->btns, (lv_coord_t)(w - bs), 0);
        lv_obj_set_size(e->btns, bs, h);
        break;
    case LV_TABVIEW_TAB_POS_NONE:
        lv_obj_set_pos(e->content, 0, 0);
        lv_obj_set_size(e->content, w, h);
        break;
    // The buttons are on top. With height 240 and a bar of 40, the content starts at y 40 and is
    // 200 high.
    default:
        lv_obj_set_pos(e->btns, 0, 0);
        lv_obj_set_size(e->btns, w, bs);
        lv_obj_set_pos(e->content, 0, bs);
        lv_obj_set_size(e->content, w, (lv_coord_t)(h - bs));
        break;
    }
    // The tabs as large as the content's view.
    lv_obj_t *scrl = lv_page_get_scrollable(e->content);
    // Read back after the switch, since the content's size has only just been set there.
    lv_coord_t tw = lv_obj_get_width(e->content), th = lv_obj_get_height(e->content);
    for (uint16_t i = 0; i < e->tab_cnt; i++) {
        lv_obj_t *tab = lv_tabview_get_tab(tv, i);
        if (tab) lv_obj_set_size(tab, tw, th);
    }
    uint16_t time = anim ? e->anim_time : 0;
    // The movement starts from the current x, so an unfinished slide or drag continues from where
    // it is. The index is widened to 32 bits before it is negated and multiplied.
    move(scrl, content_x_cb, lv_obj_get_x(scrl), (lv_coord_t)(-(int32_t)e->tab_cur * tab_step(tv)), time);
    // The divisions below need at least one tab, and a hidden indicator needs no place. The
    // content has already been moved by then.
    if (e->tab_cnt == 0 || none) return;
    if (vertical_btns(e)) {
        // The indicator covers an equal share of the height. With height 240 and 4 tabs each share
        // is 60, and tab 2 puts it at y 120.
        lv_coord_t bh = (lv_coord_t)(h / e->tab_cnt);
        lv_obj_set_size(e->indic, isz, bh);
        // The indicator lies on the edge of the buttons that faces the content: the right edge of
        // a left column, the left edge of a right one.
        lv_obj_set_x(e->indic, e->btns_pos == LV_TABVIEW_TAB_POS_LEFT ? (lv_coord_t)(bs - isz)
                               : bs == 0                              ? 0
                                                                      : (lv_coord_t)(w - bs));
        move(e->indic, indic_y_cb, lv_obj_get_y(e->indic), (lv_coord_t)(e->tab_cur * bh), time);
    } else {
        lv_coord_t bw = (lv_coord_t)(w / e->tab_cnt);
        lv_obj_set_size(e->indic, bw, isz);
        // The same edge for a row: the top of a bottom bar, or the bottom of a top bar less the
        // indicator's thickness.
        lv_obj_set_y(e->indic, e->btns_pos == LV_TABVIEW_TAB_POS_BOTTOM ? (lv_coord_t)(h - bs)
                                                                        : (lv_coord_t)(bs - isz));
        move(e->indic, indic_x_cb, lv_obj_get_x(e->indic), (lv_coord_t)(e->tab_cur * bw), time);
    }
}

void select_tab(lv_obj_t *tv, uint16_t id) {
    lv_tabview_ext_t *e = ext_of(tv);
    // Compared before the call below, which overwrites tab_cur.
    bool changed = id != e->tab_cur;
    // Called for the same tab too, because after a short drag the content has to slide back to it.
    lv_tabview_set_tab_act(tv, id, LV_ANIM_ON);
    if (changed) {
        // The event data points to this local variable, so a handler must copy the index if it
        // needs it after returning.
        uint32_t v = id;
        lv_event_send(tv, LV_EVENT_VALUE_CHANGED, &v);
    }
}

// After a drag of the tabs: the next tab when dragged a fifth of a tab or
// more, else back to the active one.
void snap(lv_obj_t *tv) {
    lv_tabview_ext_t *e = ext_of(tv);
    // Also accepts a null view, which tabview_of_content returns for a page that isn't the content
    // of a tab view.
    if (!e || e->tab_cnt == 0) return;
    lv_obj_t *scrl = lv_page_get_scrollable(e->content);
    lv_coord_t step = tab_step(tv);
    // A view too narrow to show a tab has no usable step, and the divisions below need a positive
    // one.
    if (step <= 0) return;
    // How far the tabs are from the active tab's resting place. It is positive when they were
    // dragged left, towards the next tab.
    int32_t delta = -(int32_t)lv_obj_get_x(scrl) - (int32_t)e->tab_cur * step;
    int32_t id = e->tab_cur;
    // With step 200 the threshold is 40. A delta of 40 stays, 50 gives 1 + 10 / 200 and moves one
    // tab on, and 250 gives 1 + 210 / 200 and moves two.
    if (delta > step / 5) id = e->tab_cur + 1 + (delta - step / 5) / step;
    if (delta < -step / 5) id = e->tab_cur - 1 - (-delta - step / 5) / step;
    // A drag past the first or last tab comes back to that tab. The early return for an empty view
    // keeps the upper limit from being negative.
    id = LV_MATH_MAX(0, LV_MATH_MIN(id, (int32_t)e->tab_cnt - 1));
    select_tab(tv, (uint16_t)id);
}

void btns_event(lv_obj_t *btns, lv_event_t event) {
    if (event != LV_EVENT_CLICKED) return;
    lv_obj_t *tv = lv_obj_get_parent(btns);
    uint16_t id = lv_btnmatrix_get_active_btn(btns);
    // The button index equals the tab index, since the line breaks in the map don't count as
    // buttons. A click that hit no button is ignored.
    if (id == LV_BTNMATRIX_BTN_NONE || !ext_of(tv) || id >= ext_of(tv)->tab_cnt) return;
    select_tab(tv, id);
}

bool snaps(const _lv_scrl_input_t *in) {
    // Once per gesture: the end of the drag (a release comes before it).
    return in->sign == LV_SIGNAL_DRAG_END;
}

// The content page: a release after dragging it snaps to a tab.
lv_res_t content_signal(lv_obj_t *content, lv_signal_t sign, void *param) {
    // The page handles the signal first, and anything but LV_RES_OK stops here, since the object
    // may have been deleted.
    lv_res_t r = LV_ANCESTOR_SIGNAL(content_ancestor, content, sign, param);
    if (r != LV_RES_OK) return r;
    if (sign == _LV_SIGNAL_SCRL_INPUT && snaps(static_cast<const _lv_scrl_input_t *>(param)))
        snap(tabview_of_content(content));
    return LV_RES_OK;
}

// A tab: its drags past its sides move the content (propagation), so its
// releases snap too.
lv_res_t tab_signal(lv_obj_t *tab, lv_signal_t sign, void *param) {
    lv_res_t r = LV_ANCESTOR_SIGNAL(tab_ancestor, tab, sign, param);
    if (r != LV_RES_OK) return r;
    if (sign == _LV_SIGNAL_SCRL_INPUT && snaps(static_cast<const _lv_scrl_input_t *>(param))) {
        // A tab's parent is the content's scrollable and not the content page itself, so the page
        // is looked up from it before the view is.
        lv_obj_t *content = _lv_page_of_scrl(lv_obj_get_parent(tab));
        if (content) snap(tabview_of_content(content));
    }
    return LV_RES_OK;
}

lv_res_t tv_signal(lv_obj_t *tv, lv_signal_t sign, void *param) {
    lv_tabview_ext_t *e = ext_of(tv);
    // Most parts of the view are really the style lists of its children, so requests are passed on
    // to the button matrix, the page or the indicator. Until a child exists, its part gives a null
    // list.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        switch (info->part) {
        case LV_TABVIEW_PART_BG:
            info->result = &tv->style_list;
            return LV_RES_OK;
        case LV_TABVIEW_PART_BG_SCROLLABLE:
            info->result = e->content ? lv_obj_get_style_list(e->content, LV_PAGE_PART_SCROLLABLE) : nullptr;
            return LV_RES_OK;
        case LV_TABVIEW_PART_TAB_BG:
            info->result = e->btns ? lv_obj_get_style_list(e->btns, LV_BTNMATRIX_PART_BG) : nullptr;
            return LV_RES_OK;
        case LV_TABVIEW_PART_TAB_BTN:
            info->result = e->btns ? lv_obj_get_style_list(e->btns, LV_BTNMATRIX_PART_BTN) : nullptr;
            return LV_RES_OK;
        case LV_TABVIEW_PART_INDIC:
            info->result = e->indic ? &e->indic->style_list : nullptr;
            return LV_RES_OK;
        default:
            return LV_ANCESTOR_SIGNAL(tv_ancestor, tv, sign, param);
        }
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(tv_ancestor, tv, sign, param);
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_tabview");
    case LV_SIGNAL_COORD_CHG: {
        auto *ori = static_cast<lv_area_t *>(param);
        // Only a change of size needs a new arrangement. When the view just moves, its children
        // move with it.
        if (lv_area_get_width(ori) != lv_obj_get_width(tv) ||
            lv_area_get_height(ori) != lv_obj_get_height(tv))
            realign(tv, false);
        break;
    }
    case LV_SIGNAL_STYLE_CHG:
        realign(tv, false);
        break;
    case LV_SIGNAL_FOCUS:
    case LV_SIGNAL_DEFOCUS:
    case LV_SIGNAL_GET_EDITABLE:
        // Focus and the editable question go to the button matrix, so that it reacts as if it were
        // focused itself.
        if (e->btns) return lv_signal_send(e->btns, sign, param);
        break;
    case LV_SIGNAL_CONTROL: {
        // The arrows change the tab.
        uint32_t c = *static_cast<const uint32_t *>(param);
        if (e->tab_cnt == 0) break;
        // The keys stop at the first and last tab and don't wrap round, so no event is sent there.
        if ((c == LV_KEY_RIGHT || c == LV_KEY_DOWN) && e->tab_cur + 1 < e->tab_cnt)
            select_tab(tv, (uint16_t)(e->tab_cur + 1));
        if ((c == LV_KEY_LEFT || c == LV_KEY_UP) && e->tab_cur > 0)
            select_tab(tv, (uint16_t)(e->tab_cur - 1));
        break;
    }
    case LV_SIGNAL_CLEANUP:
        // The strings are freed before the array that holds them. The map goes separately, as it
        // owns only its own pointers.
        for (uint16_t i = 0; i < e->tab_cnt; i++)
            lv_mem_free(e->tab_names[i]);
        lv_mem_free(e->tab_names);
        lv_mem_free(e->map);
        e->tab_names = nullptr;
        e->map = nullptr;
        e->tab_cnt = 0;
        // realign and the style lookup test these pointers, so clearing them makes later signals
        // harmless.
        e->btns = e->indic = e->content = nullptr;
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

lv_obj_t *tabview_of_content(const lv_obj_t *content) {
    lv_obj_t *tv = content ? content->parent : nullptr;
    // The signal callback is compared first, because only then may the extended data be read as a
    // tab view's. The page must also be this view's own content and not just some child of it.
    return tv && tv->signal_cb == tv_signal && ext_of(tv)->content == content ? tv : nullptr;
}

} // namespace

extern "C" lv_obj_t *lv_tabview_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *tv = lv_obj_create(par, copy);
    if (!tv) return nullptr;
    // Read before tv_signal is installed. If it were read afterwards, the handler would call
    // itself as its own ancestor.
    if (!tv_ancestor) tv_ancestor = lv_obj_get_signal_cb(tv);
    auto *e = static_cast<lv_tabview_ext_t *>(lv_obj_allocate_ext_attr(tv, sizeof(lv_tabview_ext_t)));
    if (!e) {
        lv_obj_del(tv);
        return nullptr;
    }
    // Zero means no tabs and no children yet, which the signal callback depends on as soon as it
    // is installed.
    memset(e, 0, sizeof *e);
    const lv_tabview_ext_t *ce = ext_of(copy);
    e->anim_time = ce ? ce->anim_time : 300;
    e->btns_pos = ce ? ce->btns_pos : (uint8_t)LV_TABVIEW_TAB_POS_TOP;
    lv_obj_set_signal_cb(tv, tv_signal);
    e->content = lv_page_create(tv, ce ? ce->content : nullptr);
    e->btns = e->content ? lv_btnmatrix_create(tv, ce ? ce->btns : nullptr) : nullptr;
    // Each child is created only if the one before it was, so testing the indicator alone below
    // covers all three.
    e->indic = e->btns ? lv_obj_create(tv, ce ? ce->indic : nullptr) : nullptr;
    if (!e->indic || !rebuild_map(tv)) {
        lv_obj_del(tv);
        return nullptr;
    }
    if (!content_ancestor) content_ancestor = lv_obj_get_signal_cb(e->content);
    lv_obj_set_signal_cb(e->content, content_signal);
    lv_obj_set_event_cb(e->btns, btns_event);
    // The indicator lies over the buttons, so it must let clicks through to them.
    lv_obj_set_click(e->indic, false);
    lv_obj_t *scrl = lv_page_get_scrollable(e->content);
    // The row layout puts the tabs side by side, and the tight fit makes the scrollable as wide as
    // they are together. That width is what can be dragged.
    lv_page_set_scrl_layout(e->content, LV_LAYOUT_ROW_TOP);
    lv_page_set_scrollable_fit(e->content, LV_FIT_TIGHT);
    lv_page_set_scrollbar_mode(e->content, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_drag_dir(scrl, LV_DRAG_DIR_HOR);
    if (!copy) {
        if (par) lv_obj_set_size(tv, lv_obj_get_width_fit(par), lv_obj_get_height_fit(par));
        lv_theme_apply(tv, LV_THEME_TABVIEW);
    } else {
        // The tabs of a copy are made anew from the source's names, through the same path as any
        // other tab.
        for (uint16_t i = 0; i < ce->tab_cnt; i++)
            lv_tabview_add_tab(tv, ce->tab_names[i]);
        // Adding a tab can fail, so the index is limited to the tabs that were really made, or 0
        // without any.
        e->tab_cur = LV_MATH_MIN(ce->tab_cur, (uint16_t)(e->tab_cnt ? e->tab_cnt - 1 : 0));
    }
    realign(tv, false);
    return tv;
}

extern "C" lv_obj_t *lv_tabview_add_tab(lv_obj_t *tabview, const char *name) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e, nullptr);
    LV_NULL_RETURN(e->content, nullptr);
    // The view keeps its own copy, so the caller's string need not stay. A null name becomes an
    // empty one.
    char *copy = _lv_strdup(name ? name : "");
    auto *names = static_cast<char **>(lv_mem_realloc(e->tab_names, (e->tab_cnt + 1u) * sizeof(char *)));
    if (!copy || !names) {
        lv_mem_free(copy);
        // A successful realloc may have moved the array, so the new pointer must be kept even when
        // the name copy failed. The spare slot does no harm because the count is unchanged.
        if (names) e->tab_names = names;
        return nullptr;
    }
    e->tab_names = names;
    lv_obj_t *tab = lv_page_create(lv_page_get_scrollable(e->content), nullptr);
    if (!tab) {
        lv_mem_free(copy);
        return nullptr;
    }
    // Counted only once the page exists, so the names and the pages keep the same number and
    // order.
    names[e->tab_cnt++] = copy;
    if (!tab_ancestor) tab_ancestor = lv_obj_get_signal_cb(tab);
    // This callback is how lv_tabview_get_tab tells tabs from other children, so it must be in
    // place before realign looks them up.
    lv_obj_set_signal_cb(tab, tab_signal);
    lv_theme_apply(tab, LV_THEME_TABVIEW_PAGE);
    // A sideways drag that the tab can't use itself is passed on to the content, which makes
    // swiping between tabs work.
    lv_page_set_scroll_propagation(tab, true);
    lv_page_set_scrollbar_mode(tab, LV_SCROLLBAR_MODE_AUTO);
    rebuild_map(tabview);
    realign(tabview, false);
    return tab;
}

extern "C" void lv_tabview_clean_tab(lv_obj_t *tab) {
    LV_NULL_RETURN(tab);
    // Only a tab (a page the view made) has a scrollable to clean.
    if (tab->signal_cb != tab_signal) {
        LV_LOG_WARN("not a tab");
        return;
    }
    lv_obj_t *scrl = lv_page_get_scrollable(tab);
    // Only what was put on the tab is deleted. The page, its name and its button stay.
    if (scrl) lv_obj_clean(scrl);
}

extern "C" void lv_tabview_set_tab_act(lv_obj_t *tabview, uint16_t id, lv_anim_enable_t anim) {
    // No event is sent from here. VALUE_CHANGED comes from select_tab, so a change made by the
    // program is silent.
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e);
    if (e->tab_cnt == 0) return;
    // An index past the end selects the last tab. The count is known to be above 0 here, so the
    // subtraction can't wrap.
    if (id >= e->tab_cnt) id = (uint16_t)(e->tab_cnt - 1);
    e->tab_cur = id;
    lv_btnmatrix_clear_btn_ctrl_all(e->btns, LV_BTNMATRIX_CTRL_CHECK_STATE);
    lv_btnmatrix_set_btn_ctrl(e->btns, id, LV_BTNMATRIX_CTRL_CHECK_STATE);
    realign(tabview, anim == LV_ANIM_ON);
}

extern "C" void lv_tabview_set_tab_name(lv_obj_t *tabview, uint16_t id, char *name) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(name);
    if (id >= e->tab_cnt) return;
    // Copied before the old name is freed, so a failed allocation keeps the old name.
    char *copy = _lv_strdup(name);
    if (!copy) return;
    lv_mem_free(e->tab_names[id]);
    e->tab_names[id] = copy;
    rebuild_map(tabview);
}

extern "C" void lv_tabview_set_anim_time(lv_obj_t *tabview, uint16_t anim_time) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e);
    // Used from the next animated change on. A slide already running keeps its own time.
    e->anim_time = anim_time;
}

extern "C" void lv_tabview_set_btns_pos(lv_obj_t *tabview, lv_tabview_btns_pos_t btns_pos) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e);
    if (btns_pos > LV_TABVIEW_TAB_POS_RIGHT) return;
    e->btns_pos = btns_pos;
    // Switching between a row and a column changes the line breaks in the map, so it is rebuilt
    // along with the new placement.
    rebuild_map(tabview);
    realign(tabview, false);
}

extern "C" uint16_t lv_tabview_get_tab_act(const lv_obj_t *tabview) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e, 0);
    return e->tab_cur;
}
extern "C" uint16_t lv_tabview_get_tab_count(const lv_obj_t *tabview) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e, 0);
    return e->tab_cnt;
}
// The tabs in the order they were added.
extern "C" lv_obj_t *lv_tabview_get_tab(const lv_obj_t *tabview, uint16_t id) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e, nullptr);
    lv_obj_t *scrl = lv_page_get_scrollable(e->content);
    uint16_t i = 0;
    // Walks the children from the oldest to the newest, which gives the order of adding.
    for (lv_obj_t *c = lv_obj_get_child_back(scrl, nullptr); c; c = lv_obj_get_child_back(scrl, c)) {
        // Other children of the scrollable are passed over without being counted, so they don't
        // shift the tab indexes. An index past the last tab ends in null.
        if (c->signal_cb != tab_signal) continue;
        if (i++ == id) return c;
    }
    return nullptr;
}
extern "C" uint16_t lv_tabview_get_anim_time(const lv_obj_t *tabview) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e, 0);
    return e->anim_time;
}
extern "C" lv_tabview_btns_pos_t lv_tabview_get_btns_pos(const lv_obj_t *tabview) {
    lv_tabview_ext_t *e = ext_of(tabview);
    LV_NULL_RETURN(e, LV_TABVIEW_TAB_POS_NONE);
    return e->btns_pos;
}
