// The themes' styles for pages and the widgets built on them. The background
// comes from the theme's container style; the parts of the widget's own get
// styles made here from the theme's colours (material) or black and white
// (mono). The empty theme styles none of them.
#include <initializer_list>

#include "lv_widgets.h"

namespace {

// One set of styles serves every widget themed here. LVGL objects keep pointers to the styles they
// are given, not copies, so the set must have static lifetime, and refilling it also changes what
// earlier widgets draw with.
struct Styles {
    lv_style_t tab_bg, tab_btn, indic, bm_btn, sb, flash, scrl, win_content, list_scrl, list_btn, header,
        cursor, placeholder, ta_bg;
};
Styles st;
// False until the first make(), which is what tells it to initialise raw memory rather than reset
// styles already in use.
bool inited;
// Together with the kind, primary colour and flags below, this records what the styles were last
// filled for.
const lv_theme_t *made_for;
int made_kind;
lv_color_t made_primary;
uint32_t made_flags;

// Fills the shared styles for a nonzero kind: 2 is black and white, any other takes the theme's
// colours. An active theme must be set, since its colour and flags are read without a null test.
// Calls with nothing changed return early, so it can run for each widget applied.
void make(int kind) {
    const lv_theme_t *th = lv_theme_get_act();
    // The theme pointer alone would not do: the same theme object can come back with another
    // primary colour or other flags. If only the dark flag flips, the pointers still match but the
    // flags differ, and everything is refilled. Colours are compared through their raw value,
    // full.
    if (inited && made_for == th && made_kind == kind && made_primary.full == th->color_primary.full &&
        made_flags == th->flags)
        return;
    // Must name each member of Styles. One left out would be written to without being initialised,
    // and would keep properties from the previous theme after a switch.
    lv_style_t *all[] = {&st.tab_bg, &st.tab_btn, &st.indic,       &st.bm_btn,    &st.win_content,
                         &st.sb,     &st.flash,   &st.scrl,        &st.list_scrl, &st.list_btn,
                         &st.header, &st.cursor,  &st.placeholder, &st.ta_bg};
    for (lv_style_t *s : all) {
        // Reset frees the properties a style has gathered; init merely clears the struct, so using
        // it on a filled style would leak them. Reset in turn needs a style that was initialised
        // once.
        if (inited)
            lv_style_reset(s);
        else
            lv_style_init(s);
    }
    inited = true;
    made_for = th;
    made_kind = kind;
    made_primary = th->color_primary;
    made_flags = th->flags;
    bool mono = kind == 2;
    // Mono wins over the dark flag. With the flag set, kind 1 gives text 0xE7E9EC on 0x586273,
    // while kind 2 still gives black on white.
    bool dark = !mono && (th->flags & LV_THEME_MATERIAL_FLAG_DARK);
    lv_color_t fg = mono ? LV_COLOR_BLACK : dark ? lv_color_hex(0xE7E9EC) : lv_color_hex(0x3B3E42);
    lv_color_t bg = mono ? LV_COLOR_WHITE : dark ? lv_color_hex(0x586273) : LV_COLOR_WHITE;
    lv_color_t border = mono ? LV_COLOR_BLACK : dark ? lv_color_hex(0x808A97) : lv_color_hex(0xD6DDE3);
    lv_color_t primary = mono ? LV_COLOR_BLACK : th->color_primary;

    // Mono uses full cover because a partly transparent black over white would come out as grey.
    lv_style_set_bg_opa(&st.sb, LV_STATE_DEFAULT, mono ? LV_OPA_COVER : LV_OPA_40);
    lv_style_set_bg_color(&st.sb, LV_STATE_DEFAULT, mono ? fg : border);
    lv_style_set_radius(&st.sb, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    // For a scrollbar, size is its thickness; the right and bottom padding hold the vertical and
    // horizontal bar 3 pixels off the page's edge.
    lv_style_set_size(&st.sb, LV_STATE_DEFAULT, mono ? 3 : 5);
    lv_style_set_pad_right(&st.sb, LV_STATE_DEFAULT, 3);
    lv_style_set_pad_bottom(&st.sb, LV_STATE_DEFAULT, 3);

    lv_style_set_bg_opa(&st.flash, LV_STATE_DEFAULT, mono ? LV_OPA_COVER : LV_OPA_20);
    lv_style_set_bg_color(&st.flash, LV_STATE_DEFAULT, mono ? fg : primary);
    lv_style_set_radius(&st.flash, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);

    lv_style_set_pad_inner(&st.scrl, LV_STATE_DEFAULT, mono ? 4 : 10);

    // The four setters share one signature, so the loop can go over them as function pointers and
    // give all sides the same padding.
    for (auto set :
         {lv_style_set_pad_left, lv_style_set_pad_right, lv_style_set_pad_top, lv_style_set_pad_bottom})
        set(&st.win_content, LV_STATE_DEFAULT, mono ? 4 : 12);
    lv_style_set_pad_inner(&st.win_content, LV_STATE_DEFAULT, mono ? 4 : 10);

    // A list's buttons touch each other and the list's sides.
    lv_style_set_pad_left(&st.list_scrl, LV_STATE_DEFAULT, 0);
    lv_style_set_pad_right(&st.list_scrl, LV_STATE_DEFAULT, 0);
    lv_style_set_pad_top(&st.list_scrl, LV_STATE_DEFAULT, 0);
    lv_style_set_pad_bottom(&st.list_scrl, LV_STATE_DEFAULT, 0);
    lv_style_set_pad_inner(&st.list_scrl, LV_STATE_DEFAULT, 0);

    // Set for the default state only: a state without a value of its own falls back to this one,
    // so pressed, checked and focused buttons are opaque too.
    lv_style_set_bg_opa(&st.list_btn, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.list_btn, LV_STATE_DEFAULT, bg);
    // Mono has no shades to darken to, so a press inverts the button: black here, with the text
    // turned white below. In colour the background darkens and the text keeps its colour.
    lv_style_set_bg_color(&st.list_btn, LV_STATE_PRESSED, mono ? fg : lv_color_darken(bg, LV_OPA_20));
    lv_style_set_bg_color(&st.list_btn, LV_STATE_CHECKED, primary);
    lv_style_set_bg_color(&st.list_btn, LV_STATE_FOCUSED, mono ? fg : lv_color_lighten(primary, LV_OPA_60));
    lv_style_set_text_color(&st.list_btn, LV_STATE_DEFAULT, fg);
    lv_style_set_text_color(&st.list_btn, LV_STATE_PRESSED, mono ? bg : fg);
    // Checked buttons are filled with the primary colour, so the text takes the background colour
    // to stand out; in mono that is white on black.
    lv_style_set_text_color(&st.list_btn, LV_STATE_CHECKED, bg);
    lv_style_set_text_color(&st.list_btn, LV_STATE_FOCUSED, mono ? bg : fg);
    lv_style_set_image_recolor(&st.list_btn, LV_STATE_DEFAULT, fg);
    // With no gap between the list's buttons, this single bottom line is what separates them.
    lv_style_set_border_side(&st.list_btn, LV_STATE_DEFAULT, LV_BORDER_SIDE_BOTTOM);
    lv_style_set_border_width(&st.list_btn, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&st.list_btn, LV_STATE_DEFAULT, border);
    lv_style_set_pad_left(&st.list_btn, LV_STATE_DEFAULT, mono ? 4 : 12);
    lv_style_set_pad_right(&st.list_btn, LV_STATE_DEFAULT, mono ? 4 : 12);
    lv_style_set_pad_top(&st.list_btn, LV_STATE_DEFAULT, mono ? 4 : 12);
    lv_style_set_pad_bottom(&st.list_btn, LV_STATE_DEFAULT, mono ? 4 : 12);
    lv_style_set_pad_inner(&st.list_btn, LV_STATE_DEFAULT, mono ? 4 : 10);

    lv_style_set_bg_opa(&st.header, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.header, LV_STATE_DEFAULT,
                          mono   ? bg
                          : dark ? lv_color_hex(0x45494D)
                                 : lv_color_hex(0xE4E7EA));
    lv_style_set_text_color(&st.header, LV_STATE_DEFAULT, fg);
    lv_style_set_border_side(&st.header, LV_STATE_DEFAULT, LV_BORDER_SIDE_BOTTOM);
    // The mono header is as white as the content below it and needs the line. In colour its own
    // shade sets it apart, so the width is 0 and the border colour has no effect.
    lv_style_set_border_width(&st.header, LV_STATE_DEFAULT, mono ? 1 : 0);
    lv_style_set_border_color(&st.header, LV_STATE_DEFAULT, fg);
    lv_style_set_pad_left(&st.header, LV_STATE_DEFAULT, mono ? 4 : 10);
    lv_style_set_pad_right(&st.header, LV_STATE_DEFAULT, mono ? 4 : 10);
    lv_style_set_pad_top(&st.header, LV_STATE_DEFAULT, mono ? 2 : 5);
    lv_style_set_pad_bottom(&st.header, LV_STATE_DEFAULT, mono ? 2 : 5);
    lv_style_set_pad_inner(&st.header, LV_STATE_DEFAULT, mono ? 4 : 8);

    // The cursor is drawn as just a left border 2 pixels wide, a thin bar with no background set.
    lv_style_set_border_color(&st.cursor, LV_STATE_DEFAULT, primary);
    lv_style_set_border_width(&st.cursor, LV_STATE_DEFAULT, 2);
    lv_style_set_border_side(&st.cursor, LV_STATE_DEFAULT, LV_BORDER_SIDE_LEFT);
    lv_style_set_pad_left(&st.cursor, LV_STATE_DEFAULT, 1);

    lv_style_set_text_color(&st.placeholder, LV_STATE_DEFAULT, mono ? fg : border);

    // Holds nothing but the focused border colour; the rest of a text area's background comes from
    // the container style it is added on top of.
    lv_style_set_border_color(&st.ta_bg, LV_STATE_FOCUSED, primary);

    lv_style_set_bg_opa(&st.tab_bg, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.tab_bg, LV_STATE_DEFAULT, bg);
    lv_style_set_border_side(&st.tab_bg, LV_STATE_DEFAULT, LV_BORDER_SIDE_BOTTOM);
    lv_style_set_border_width(&st.tab_bg, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&st.tab_bg, LV_STATE_DEFAULT, border);
    lv_style_set_text_color(&st.tab_btn, LV_STATE_DEFAULT, fg);
    lv_style_set_text_color(&st.tab_btn, LV_STATE_CHECKED, primary);
    // Tabs set no background for other states, so the bar's tab_bg shows through until a press
    // tints it.
    lv_style_set_bg_opa(&st.tab_btn, LV_STATE_PRESSED, LV_OPA_20);
    lv_style_set_bg_color(&st.tab_btn, LV_STATE_PRESSED, fg);
    lv_style_set_pad_top(&st.tab_btn, LV_STATE_DEFAULT, mono ? 4 : 10);
    lv_style_set_pad_bottom(&st.tab_btn, LV_STATE_DEFAULT, mono ? 4 : 10);
    lv_style_set_bg_opa(&st.indic, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.indic, LV_STATE_DEFAULT, primary);
    lv_style_set_size(&st.indic, LV_STATE_DEFAULT, mono ? 2 : 4);

    lv_style_set_radius(&st.bm_btn, LV_STATE_DEFAULT, mono ? 0 : 4);
    lv_style_set_bg_opa(&st.bm_btn, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.bm_btn, LV_STATE_DEFAULT, bg);
    lv_style_set_bg_color(&st.bm_btn, LV_STATE_PRESSED, mono ? fg : lv_color_darken(bg, LV_OPA_20));
    lv_style_set_bg_color(&st.bm_btn, LV_STATE_CHECKED, primary);
    lv_style_set_bg_color(&st.bm_btn, LV_STATE_DISABLED, mono ? bg : lv_color_hex(0xE6E6E6));
    lv_style_set_border_width(&st.bm_btn, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&st.bm_btn, LV_STATE_DEFAULT, border);
    lv_style_set_border_color(&st.bm_btn, LV_STATE_FOCUSED, primary);
    // Focus is shown by the border alone, going from 1 to 2 pixels in the primary colour, so a
    // checked button keeps its fill.
    lv_style_set_border_width(&st.bm_btn, LV_STATE_FOCUSED, 2);
    lv_style_set_text_color(&st.bm_btn, LV_STATE_DEFAULT, fg);
    lv_style_set_text_color(&st.bm_btn, LV_STATE_PRESSED, mono ? bg : fg);
    lv_style_set_text_color(&st.bm_btn, LV_STATE_CHECKED, bg);
    lv_style_set_text_color(&st.bm_btn, LV_STATE_DISABLED, border);
}

void clean(lv_obj_t *obj, std::initializer_list<uint8_t> parts) {
    for (uint8_t p : parts)
        lv_obj_clean_style_list(obj, p);
}

// Does nothing for kind 0, the empty theme. Callers clean a part and then call this without
// testing the kind, which leaves the part bare; the style may not even be initialised then.
void add(lv_obj_t *obj, uint8_t part, lv_style_t *s, int kind) {
    if (kind) lv_obj_add_style(obj, part, s);
}

} // namespace

// Applies the styles for one widget name. Parts are cleaned before styles are added, so applying
// again, after a theme change for instance, replaces styles instead of stacking them.
void _lv_widget_theme_apply(lv_obj_t *obj, uint8_t name, int kind) {
    // Must come before the switch, as the cases hand out pointers into st. It runs for names
    // passed on to other functions too, though those cannot reach st.
    if (kind) make(kind);
    switch (name) {
    case LV_THEME_PAGE:
    case LV_THEME_LIST:
    case LV_THEME_TEXTAREA:
    case LV_THEME_TABVIEW_PAGE:
    case LV_THEME_TILEVIEW: {
        // Tab pages and tile views get no background style, so what lies behind them shows
        // through; the others look like containers.
        bool plain = name == LV_THEME_TABVIEW_PAGE || name == LV_THEME_TILEVIEW;
        if (plain)
            lv_obj_clean_style_list(obj, LV_PAGE_PART_BG);
        else
            lv_theme_apply(obj, LV_THEME_CONT);
        clean(obj, {LV_PAGE_PART_SCROLLBAR, LV_PAGE_PART_EDGE_FLASH, LV_PAGE_PART_SCROLLABLE});
        add(obj, LV_PAGE_PART_SCROLLBAR, &st.sb, kind);
        add(obj, LV_PAGE_PART_EDGE_FLASH, &st.flash, kind);
        add(obj, LV_PAGE_PART_SCROLLABLE, name == LV_THEME_LIST ? &st.list_scrl : &st.scrl, kind);
        if (name == LV_THEME_TEXTAREA) {
            // Added after the container style because later styles take precedence in LVGL; the
            // other way round, the container's focused border could hide this one.
            add(obj, LV_TEXTAREA_PART_BG, &st.ta_bg, kind);
            clean(obj, {LV_TEXTAREA_PART_CURSOR, LV_TEXTAREA_PART_PLACEHOLDER});
            add(obj, LV_TEXTAREA_PART_CURSOR, &st.cursor, kind);
            add(obj, LV_TEXTAREA_PART_PLACEHOLDER, &st.placeholder, kind);
        }
        break;
    }
    case LV_THEME_BTNMATRIX:
    case LV_THEME_KEYBOARD:
        lv_theme_apply(obj, LV_THEME_CONT);
        lv_obj_clean_style_list(obj, LV_BTNMATRIX_PART_BTN);
        add(obj, LV_BTNMATRIX_PART_BTN, &st.bm_btn, kind);
        // Local styles outrank added ones, so these 4 pixels replace the container's padding and
        // gap and leave more room for the keys.
        if (kind && name == LV_THEME_KEYBOARD)
            for (auto set : {lv_obj_set_style_local_pad_left, lv_obj_set_style_local_pad_right,
                             lv_obj_set_style_local_pad_top, lv_obj_set_style_local_pad_bottom,
                             lv_obj_set_style_local_pad_inner})
                set(obj, LV_BTNMATRIX_PART_BG, LV_STATE_DEFAULT, 4);
        break;
    case LV_THEME_TABVIEW: {
        // Each child is themed only if it exists, so a tab view that is still being built can be
        // passed.
        auto *e = static_cast<lv_tabview_ext_t *>(obj->ext_attr);
        lv_obj_clean_style_list(obj, LV_TABVIEW_PART_BG);
        if (kind) lv_theme_apply(obj, LV_THEME_SCR);
        if (e && e->content) lv_theme_apply(e->content, LV_THEME_TABVIEW_PAGE);
        if (e && e->btns) {
            clean(e->btns, {LV_BTNMATRIX_PART_BG, LV_BTNMATRIX_PART_BTN});
            add(e->btns, LV_BTNMATRIX_PART_BG, &st.tab_bg, kind);
            add(e->btns, LV_BTNMATRIX_PART_BTN, &st.tab_btn, kind);
            // The button matrix had its style lists changed directly, not through a theme call of
            // its own, so it must be told to take up the new values.
            lv_obj_refresh_style(e->btns, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
        }
        if (e && e->indic) {
            lv_obj_clean_style_list(e->indic, LV_OBJ_PART_MAIN);
            add(e->indic, LV_OBJ_PART_MAIN, &st.indic, kind);
            lv_obj_refresh_style(e->indic, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
        }
        break;
    }
    case LV_THEME_MSGBOX:
        lv_theme_apply(obj, LV_THEME_CONT);
        break;
    case LV_THEME_LIST_BTN:
        lv_obj_clean_style_list(obj, LV_BTN_PART_MAIN);
        add(obj, LV_BTN_PART_MAIN, &st.list_btn, kind);
        break;
    case LV_THEME_WIN: {
        lv_theme_apply(obj, LV_THEME_CONT);
        lv_obj_clean_style_list(obj, LV_WIN_PART_HEADER);
        add(obj, LV_WIN_PART_HEADER, &st.header, kind);
        // The content: a plain page whose scrollable keeps the padding.
        lv_obj_t *page = lv_win_get_content(obj);
        // The page may not exist yet; the header is styled regardless.
        if (page) {
            lv_obj_clean_style_list(page, LV_PAGE_PART_BG);
            clean(page, {LV_PAGE_PART_SCROLLABLE, LV_PAGE_PART_SCROLLBAR, LV_PAGE_PART_EDGE_FLASH});
            add(page, LV_PAGE_PART_SCROLLBAR, &st.sb, kind);
            add(page, LV_PAGE_PART_EDGE_FLASH, &st.flash, kind);
            // Unlike the scrollable style of ordinary pages, which sets just a gap, this one also
            // pads all four sides: 12 pixels in colour, 4 in mono.
            add(page, LV_PAGE_PART_SCROLLABLE, &st.win_content, kind);
            lv_obj_refresh_style(page, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
        }
        break;
    }
    case LV_THEME_DROPDOWN:
        _lv_dropdown_theme(obj, kind);
        break;
    case LV_THEME_ROLLER:
        _lv_roller_theme(obj, kind);
        break;
    case LV_THEME_SPINBOX:
        _lv_spinbox_theme(obj, kind);
        break;
    case LV_THEME_SPINNER:
        _lv_spinner_theme(obj, kind);
        break;
    case LV_THEME_IMGBTN:
        _lv_imgbtn_theme(obj, kind);
        break;
    case LV_THEME_CHART:
    case LV_THEME_CANVAS:
    case LV_THEME_GAUGE:
    case LV_THEME_LINEMETER:
        // Four widgets share this function, so it needs the name as well as the kind.
        _lv_meter_theme_apply(obj, name, kind);
        break;
    case LV_THEME_WIN_BTN:
        lv_theme_apply(obj, LV_THEME_BTN);
        // A local style, so it beats the corner radius of the button style just applied. It is set
        // for kind 0 as well.
        lv_obj_set_style_local_radius(obj, LV_BTN_PART_MAIN, LV_STATE_DEFAULT, 0);
        break;
    case LV_THEME_TABLE:
        _lv_table_theme_apply(obj, kind);
        break;
    case LV_THEME_CALENDAR:
        _lv_calendar_theme_apply(obj, kind);
        break;
    case LV_THEME_CPICKER:
        _lv_cpicker_theme_apply(obj, kind);
        break;
    default:
        // A name without a case loses the styles of its main part, whatever the kind, and gets
        // none in return.
        lv_obj_clean_style_list(obj, LV_OBJ_PART_MAIN);
        break;
    }
}
