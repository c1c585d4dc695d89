// The widgets' extension data. Each begins with its ancestor's, so an object
// can be read as any of the types it was made from.
#pragma once

#include <initializer_list>
#include <string.h>

#include "../src/lv_internal.h"

struct lv_cont_ext_t {
    uint8_t layout;
    uint8_t fit_left, fit_right, fit_top, fit_bottom;
};

struct lv_btn_ext_t {
    lv_cont_ext_t cont;
    uint8_t checkable;
};

struct lv_label_ext_t {
    char *text;
    uint8_t static_txt;
    uint8_t long_mode;
    uint8_t align;
    uint8_t recolor;
    uint8_t expand;
    uint16_t anim_speed;
    lv_point_t offset;
    uint32_t sel_start, sel_end;
    lv_draw_label_hint_t hint;
};

struct lv_bar_ext_t {
    int16_t min_value, max_value, cur_value, start_value;
    uint8_t type;
    uint16_t anim_time;
    int32_t cur_anim_from, cur_anim_to, cur_anim_state; // state: 0..256, -1 none
    lv_style_list_t style_indic;
};

struct lv_slider_ext_t {
    lv_bar_ext_t bar;
    lv_style_list_t style_knob;
    uint8_t dragging;
    uint8_t left_knob_focus;
};

struct lv_switch_ext_t {
    lv_bar_ext_t bar;
    lv_style_list_t style_knob;
    uint8_t dragged;
};

struct lv_checkbox_ext_t {
    lv_btn_ext_t btn;
    lv_obj_t *bullet;
    lv_obj_t *label;
};

struct lv_led_ext_t {
    uint8_t bright;
};

struct lv_img_ext_t {
    const void *src; // file paths and symbols are our own copies
    lv_point_t offset;
    lv_coord_t w, h;
    uint16_t angle;
    lv_point_t pivot;
    uint16_t zoom;
    uint8_t src_type;
    uint8_t auto_size;
    uint8_t cf;
    uint8_t antialias;
};

struct lv_line_ext_t {
    lv_point_t *points; // owned: freed with lv_port_free
    uint16_t point_num;
    uint8_t auto_size;
    uint8_t y_inv;
};

struct lv_arc_ext_t {
    uint16_t rotation_angle;
    uint16_t arc_angle_start, arc_angle_end;
    uint16_t bg_angle_start, bg_angle_end;
    lv_style_list_t style_arc;
    lv_style_list_t style_knob;
    int16_t min_value, max_value, cur_value;
    uint16_t chg_rate;
    uint8_t type;
    uint8_t dragging;
    uint8_t adjustable;
    uint32_t last_tick;
    int16_t last_angle;
};

// The image widget's own image for the QR code: a 1-bit indexed picture.
struct lv_qrcode_ext_t {
    lv_img_ext_t img;
    lv_img_dsc_t dsc;
    uint8_t *buf;
};

// Sends the signal to the ancestor's handler.
#define LV_ANCESTOR_SIGNAL(cb, obj, sign, param) ((cb) ? (cb)(obj, sign, param) : (lv_res_t)LV_RES_OK)

// Grows an area by a part's padding (a knob larger than its bar).
inline void _lv_area_add_pad(const lv_obj_t *obj, uint8_t part, lv_area_t *a) {
    a->x1 = (lv_coord_t)(a->x1 - lv_obj_get_style_pad_left(obj, part));
    a->x2 = (lv_coord_t)(a->x2 + lv_obj_get_style_pad_right(obj, part));
    a->y1 = (lv_coord_t)(a->y1 - lv_obj_get_style_pad_top(obj, part));
    a->y2 = (lv_coord_t)(a->y2 + lv_obj_get_style_pad_bottom(obj, part));
}

lv_obj_t *_lv_cont_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);
void _lv_cont_refresh(lv_obj_t *cont);

// Pages: a background and a scrollable container the children live in.
struct lv_page_ext_t {
    lv_cont_ext_t bg;
    lv_obj_t *scrl;
    lv_style_list_t style_sb;
    lv_style_list_t style_flash;
    lv_area_t sb_hor, sb_ver; // relative to the page
    uint8_t sb_hor_draw, sb_ver_draw;
    uint8_t sb_mode;
    uint8_t flash_en;
    uint8_t flash_edge; // the edge flashing now (an LV_PAGE_EDGE_* value), 0 for none
    lv_anim_value_t flash_state;
    uint16_t anim_time;
    uint8_t scroll_prop;
};

// Lists: a page of buttons, each an image and a label.
struct lv_list_ext_t {
    lv_page_ext_t page;
    lv_obj_t *last_sel_btn;
    lv_obj_t *act_sel_btn;
};

lv_obj_t *_lv_page_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);
// The page a scrollable belongs to, or null.
lv_obj_t *_lv_page_of_scrl(const lv_obj_t *obj);

// Windows: a header with a title and buttons over a page for the content.
struct lv_win_ext_t {
    lv_obj_t *page;
    lv_obj_t *header;
    char *title_txt;
    lv_coord_t btn_w;
    lv_coord_t header_height;
    uint8_t title_txt_align;
};

// A heap copy of a string (lv_mem_alloc), null when out of memory.
char *_lv_strdup(const char *s);

// Text areas: a page holding a label, with a cursor, a placeholder and a
// password mode (the label shows bullets, pwd_tmp keeps the text).
struct lv_textarea_ext_t {
    lv_page_ext_t page;
    lv_obj_t *label;
    char *placeholder_txt;
    lv_style_list_t style_placeholder;
    char *pwd_tmp;
    char *accepted_chars;
    uint32_t max_length;
    uint16_t pwd_show_time;
    uint16_t cursor_blink_time;
    lv_style_list_t style_cursor;
    uint32_t cursor_pos;
    lv_coord_t cursor_valid_x;
    lv_area_t cursor_area; // absolute, where it was drawn last
    lv_task_t *blink_task;
    uint8_t cursor_state; // 1: shown in the blink
    uint8_t cursor_hidden;
    uint8_t cursor_click_pos;
    uint8_t pwd_mode;
    uint8_t one_line;
    uint8_t text_sel_en;
    uint8_t text_sel_in_prog;
    uint32_t sel_anchor;
};

lv_obj_t *_lv_textarea_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);

// What a page's scrollable passes on to its page when pressed, so widgets
// built on pages (text areas) can follow the pointer.
constexpr lv_signal_t _LV_SIGNAL_SCRL_INPUT = 0xF0;
struct _lv_scrl_input_t {
    lv_signal_t sign; // PRESSED, PRESSING, RELEASED, PRESS_LOST or DRAG_END
    lv_indev_t *indev;
};

// Button matrices: buttons drawn from a map of texts ("\n" starts a row, ""
// ends it), each with its control bits (the low three a relative width).
struct lv_btnmatrix_ext_t {
    const char **map_p;      // the caller's map, kept as given
    lv_area_t *button_areas; // relative to the matrix
    lv_btnmatrix_ctrl_t *ctrl_bits;
    lv_style_list_t style_btn;
    uint16_t btn_cnt;
    uint16_t btn_id_pr;
    uint16_t btn_id_focused;
    uint16_t btn_id_act;
    uint8_t recolor;
    uint8_t one_check;
    uint8_t align;
};

lv_obj_t *_lv_btnmatrix_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);

// Message boxes: a container with a text and, once added, a button matrix.
struct lv_msgbox_ext_t {
    lv_cont_ext_t bg;
    lv_obj_t *text;
    lv_obj_t *btnm;
    uint16_t anim_time;
};

// Tab views: tab buttons (a button matrix) with an indicator, and a content
// page whose scrollable holds the tabs (pages) in a row.
struct lv_tabview_ext_t {
    char **tab_names; // our own copies, tab_cnt of them
    const char **map; // the buttons' map built from the names
    lv_obj_t *btns;
    lv_obj_t *indic;
    lv_obj_t *content;
    uint16_t tab_cur;
    uint16_t tab_cnt;
    uint16_t anim_time;
    uint8_t btns_pos;
};

// Keyboards: a button matrix with the maps of four modes, typing into a
// text area.
struct lv_keyboard_ext_t {
    lv_btnmatrix_ext_t btnm;
    lv_obj_t *ta;
    uint8_t mode;
    uint8_t cursor_mng;
};

// A widget's zeroed extension record on obj, the object made by its
// ancestor's create; the first object of the kind keeps the ancestor's
// signal and design functions. Null when obj is null, or when the record
// cannot be had (obj is then deleted).
template <class Ext>
Ext *_lv_widget_ext_new(lv_obj_t *obj, lv_signal_cb_t *ancestor, lv_design_cb_t *ancestor_design) {
    if (!obj) return nullptr;
    if (!*ancestor) {
        *ancestor = lv_obj_get_signal_cb(obj);
        *ancestor_design = lv_obj_get_design_cb(obj);
    }
    auto *e = static_cast<Ext *>(lv_obj_allocate_ext_attr(obj, sizeof(Ext)));
    if (!e) {
        lv_obj_del(obj);
        return nullptr;
    }
    memset(e, 0, sizeof *e);
    return e;
}

// The theme's colours for widget styles (kind 1 material, 2 mono) and a
// stamp telling when a widget's styles must be made again: the first time,
// and when the active theme, its primary colour or its flags changed.
struct _lv_widget_palette {
    lv_color_t fg, bg, border, primary;
    bool mono, dark;
};
inline _lv_widget_palette _lv_widget_palette_get(int kind) {
    const lv_theme_t *th = lv_theme_get_act();
    _lv_widget_palette p;
    p.mono = kind == 2;
    p.dark = !p.mono && th && (th->flags & LV_THEME_MATERIAL_FLAG_DARK);
    p.fg = p.mono ? LV_COLOR_BLACK : p.dark ? lv_color_hex(0xE7E9EC) : lv_color_hex(0x3B3E42);
    p.bg = p.mono ? LV_COLOR_WHITE : p.dark ? lv_color_hex(0x586273) : LV_COLOR_WHITE;
    p.border = p.mono ? LV_COLOR_BLACK : p.dark ? lv_color_hex(0x808A97) : lv_color_hex(0xD6DDE3);
    p.primary = p.mono || !th ? LV_COLOR_BLACK : th->color_primary;
    return p;
}
struct _lv_theme_stamp {
    const lv_theme_t *th = nullptr;
    int kind = -1;
    uint16_t primary = 0;
    uint32_t flags = 0;
    bool made = false;
    bool renew(int k) {
        const lv_theme_t *t = lv_theme_get_act();
        if (made && t == th && k == kind && t && t->color_primary.full == primary && t->flags == flags)
            return false;
        th = t;
        kind = k;
        primary = t ? t->color_primary.full : 0;
        flags = t ? t->flags : 0;
        return true;
    }
};
// Resets (or first makes) a widget's styles when its stamp says so: true
// when they are to be filled for the active theme.
inline bool _lv_theme_styles_renew(_lv_theme_stamp *stamp, int kind,
                                   std::initializer_list<lv_style_t *> styles) {
    if (!stamp->renew(kind)) return false;
    for (lv_style_t *s : styles) {
        if (stamp->made)
            lv_style_reset(s);
        else
            lv_style_init(s);
    }
    stamp->made = true;
    return true;
}

// Tables: rows and columns of cells, each a format byte then its text.
constexpr uint16_t _LV_TABLE_COL_MAX = 12;
struct lv_table_ext_t {
    uint16_t col_cnt;
    uint16_t row_cnt;
    char **cell_data; // row_cnt * col_cnt, null for an empty cell
    lv_coord_t *row_h;
    lv_coord_t col_w[_LV_TABLE_COL_MAX];
    lv_style_list_t cell_style[4];
    uint16_t pressed_row, pressed_col; // 0xFFFF: none
};

// Tile views: a page whose scrollable holds the tiles side by side; only the
// valid positions can be shown.
struct lv_tileview_ext_t {
    lv_page_ext_t page;
    lv_point_t *valid_pos; // owned (lv_port_free) unless it is the default
    uint16_t valid_pos_cnt;
    uint16_t anim_time;
    lv_point_t act_id;
};

// Calendars: a header with the month and its arrows, the day names and six
// weeks of dates.
struct lv_calendar_ext_t {
    lv_calendar_date_t today;
    lv_calendar_date_t showed;
    lv_calendar_date_t pressed;
    lv_calendar_date_t *highlighted; // owned (lv_port_free)
    uint16_t highlighted_num;
    int8_t btn_pressing; // -1 the previous month's arrow, 1 the next one's
    uint8_t pressing;    // a date is held down now
    lv_style_list_t style_header;
    lv_style_list_t style_day_names;
    lv_style_list_t style_date_nums;
};

// Colour pickers: a hue (or saturation, or value) disc or bar with a knob.
struct lv_cpicker_ext_t {
    lv_color_hsv_t hsv;
    lv_style_list_t style_knob;
    lv_point_t knob_pos; // relative to the picker
    uint32_t last_click_time;
    uint8_t type;
    uint8_t color_mode;
    uint8_t color_mode_fixed;
    uint8_t knob_colored;
    uint8_t in_center; // the press began in the disc's hole
};

// Object masks: a container whose masks (kept relative to it) apply to all
// it draws.
struct _lv_objmask_node_t;
struct lv_objmask_ext_t {
    lv_cont_ext_t cont;
    _lv_objmask_node_t *masks;
    void **drawn; // the masks moved to the screen while drawing, then freed
    uint16_t drawn_cnt;
};

// Theme styles of these widgets (kind 1 material, 2 mono, 0 none).
void _lv_table_theme_apply(lv_obj_t *obj, int kind);
void _lv_calendar_theme_apply(lv_obj_t *obj, int kind);
void _lv_cpicker_theme_apply(lv_obj_t *obj, int kind);
// Drop-down lists: the options show on a page of the screen while open.
struct lv_dropdown_ext_t {
    lv_obj_t *page;
    char *text;         // our own copy
    const char *symbol; // kept as given
    char *options;      // our own copy unless static_txt
    lv_style_list_t style_page, style_scrlbar, style_selected;
    lv_coord_t max_height;
    uint16_t option_cnt, sel_opt_id, sel_opt_id_orig, pr_opt_id;
    lv_state_t sel_draw_state; // the SELECTED part's state while a row is drawn
    uint8_t dir, show_selected, static_txt;
};
void _lv_dropdown_theme(lv_obj_t *dd, int kind);

// Rollers: a page whose scrollable holds the options as a label.
struct lv_roller_ext_t {
    lv_page_ext_t page;
    lv_style_list_t style_sel;
    uint16_t option_cnt; // rows of the label: in infinite mode the options repeated
    uint16_t sel_opt_id, sel_opt_id_ori;
    uint8_t mode, auto_fit;
    uint8_t row_cnt; // rows shown
    uint8_t refreshing;
};
void _lv_roller_theme(lv_obj_t *roller, int kind);

// Spin boxes: a one-line text area showing a number; the cursor marks the
// digit the step changes.
struct lv_spinbox_ext_t {
    lv_textarea_ext_t ta;
    int32_t value, range_max, range_min, step;
    uint8_t rollover;
    uint8_t digit_count, dec_point_pos, digit_padding_left;
};
void _lv_spinbox_theme(lv_obj_t *spinbox, int kind);

// Spinners: an arc whose indicator runs round for ever.
struct lv_spinner_ext_t {
    lv_arc_ext_t arc;
    lv_anim_value_t arc_length;  // now: a fill-spin changes it
    lv_anim_value_t base_length; // as set
    uint16_t time;
    uint8_t anim_type, anim_dir;
};
void _lv_spinner_theme(lv_obj_t *spinner, int kind);

// Image buttons: a button drawn as the image of its state.
struct lv_imgbtn_ext_t {
    lv_btn_ext_t btn;
    const void *img_src[6]; // by lv_btn_state_t, kept as given
};
void _lv_imgbtn_theme(lv_obj_t *imgbtn, int kind);


// Charts: series of points drawn as lines (with points) or columns over a
// background with division lines, cursors, and ticks with labels on the x,
// the y and the secondary y axis.
struct lv_chart_axis_cfg_t {
    char *list_of_values; // our own copy, null for none
    uint8_t num_tick_marks;
    uint8_t major_tick_len;
    uint8_t minor_tick_len;
    uint8_t options;
};
struct lv_chart_ext_t {
    lv_ll_t series_ll;
    lv_ll_t cursors_ll;
    lv_coord_t ymin[2], ymax[2];
    uint8_t hdiv_cnt, vdiv_cnt;
    uint16_t point_cnt;
    lv_style_list_t style_series_bg;
    lv_style_list_t style_series;
    lv_style_list_t style_cursor;
    uint8_t type;
    uint8_t update_mode;
    lv_chart_axis_cfg_t x_axis, y_axis, secondary_y_axis;
};

// The theme styles of charts, canvases, line meters and gauges (lv_meter_theme.cpp).
void _lv_meter_theme_apply(lv_obj_t *obj, uint8_t name, int kind);

// Canvases: an image widget showing its own descriptor over a caller's
// buffer, which the canvas draws into.
struct lv_canvas_ext_t {
    lv_img_ext_t img;
    lv_img_dsc_t dsc;
};

// Line meters: a scale of radial lines, those up to the value in the
// line colour (shading to the gradient colour), the rest in the end colour.
struct lv_linemeter_ext_t {
    uint16_t scale_angle;
    uint16_t angle_ofs;
    uint16_t line_cnt;
    int32_t cur_value;
    int32_t min_value;
    int32_t max_value;
    uint8_t mirrored;
};

// Gauges: a line meter whose value is the critical one, with major lines
// and their labels, and needles (lines of their colours, or an image).
struct lv_gauge_ext_t {
    lv_linemeter_ext_t lmeter;
    int32_t *values;
    const lv_color_t *needle_colors; // the caller's, needle_count of them, or null
    const void *needle_img;          // a path or symbol is our own copy
    lv_point_t needle_img_pivot;
    lv_style_list_t style_needle;
    lv_style_list_t style_strong;
    uint8_t needle_count;
    uint8_t label_count;
};
