// The themes' styles for charts, canvases, line meters and gauges. The
// background comes from the theme's container style; the widgets' own parts
// get styles made here from the theme's colours (material) or black and
// white (mono). The empty theme styles none of them.
#include "lv_widgets.h"

namespace {

struct Styles {
    lv_style_t chart_bg, series_bg, series, cursor, lmeter, gauge, gauge_major, needle;
};
Styles st;
_lv_theme_stamp stamp;

void pad_all(lv_style_t *s, lv_style_int_t v) {
    lv_style_set_pad_left(s, LV_STATE_DEFAULT, v);
    lv_style_set_pad_right(s, LV_STATE_DEFAULT, v);
    lv_style_set_pad_top(s, LV_STATE_DEFAULT, v);
    lv_style_set_pad_bottom(s, LV_STATE_DEFAULT, v);
}

void make(int kind) {
    if (!stamp.renew(kind)) return;
    lv_style_t *all[] = {&st.chart_bg, &st.series_bg, &st.series,      &st.cursor,
                         &st.lmeter,   &st.gauge,     &st.gauge_major, &st.needle};
    for (lv_style_t *s : all) {
        if (stamp.made)
            lv_style_reset(s);
        else
            lv_style_init(s);
    }
    stamp.made = true;
    _lv_widget_palette pal = _lv_widget_palette_get(kind);
    bool mono = pal.mono, dark = pal.dark;
    lv_color_t fg = pal.fg, border = pal.border, primary = pal.primary;
    lv_color_t grey = mono ? LV_COLOR_BLACK : lv_color_hex(0x888888);

    // Room for the y axis's labels at the left and the x axis's below.
    lv_style_set_text_color(&st.chart_bg, LV_STATE_DEFAULT, fg);
    lv_style_set_pad_left(&st.chart_bg, LV_STATE_DEFAULT, mono ? 24 : 36);
    lv_style_set_pad_bottom(&st.chart_bg, LV_STATE_DEFAULT, mono ? 16 : 24);
    lv_style_set_line_width(&st.series_bg, LV_STATE_DEFAULT, 1);
    lv_style_set_line_color(&st.series_bg, LV_STATE_DEFAULT, border);
    lv_style_set_line_width(&st.series, LV_STATE_DEFAULT, mono ? 1 : 3);
    lv_style_set_size(&st.series, LV_STATE_DEFAULT, mono ? 2 : 3);
    lv_style_set_radius(&st.series, LV_STATE_DEFAULT, mono ? 0 : 1);
    lv_style_set_line_width(&st.cursor, LV_STATE_DEFAULT, 1);
    lv_style_set_size(&st.cursor, LV_STATE_DEFAULT, mono ? 2 : 4);

    lv_style_set_radius(&st.lmeter, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    pad_all(&st.lmeter, mono ? 8 : 16);
    lv_style_set_scale_width(&st.lmeter, LV_STATE_DEFAULT, mono ? 10 : 20);
    lv_style_set_line_color(&st.lmeter, LV_STATE_DEFAULT, primary);
    lv_style_set_scale_grad_color(&st.lmeter, LV_STATE_DEFAULT, primary);
    lv_style_set_scale_end_color(&st.lmeter, LV_STATE_DEFAULT, mono ? LV_COLOR_WHITE : grey);
    lv_style_set_line_width(&st.lmeter, LV_STATE_DEFAULT, mono ? 2 : 8);
    lv_style_set_scale_end_line_width(&st.lmeter, LV_STATE_DEFAULT, mono ? 1 : 6);

    // A gauge: normal values grey, critical ones in the primary colour.
    lv_style_set_radius(&st.gauge, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    pad_all(&st.gauge, mono ? 8 : 16);
    lv_style_set_pad_inner(&st.gauge, LV_STATE_DEFAULT, mono ? 8 : 16);
    lv_style_set_scale_width(&st.gauge, LV_STATE_DEFAULT, mono ? 6 : 12);
    lv_style_set_line_color(&st.gauge, LV_STATE_DEFAULT, grey);
    lv_style_set_scale_grad_color(&st.gauge, LV_STATE_DEFAULT, grey);
    lv_style_set_scale_end_color(&st.gauge, LV_STATE_DEFAULT, primary);
    lv_style_set_line_width(&st.gauge, LV_STATE_DEFAULT, mono ? 1 : 4);
    lv_style_set_scale_end_line_width(&st.gauge, LV_STATE_DEFAULT, mono ? 1 : 3);
    lv_style_set_scale_width(&st.gauge_major, LV_STATE_DEFAULT, mono ? 10 : 20);
    lv_style_set_line_color(&st.gauge_major, LV_STATE_DEFAULT, grey);
    lv_style_set_scale_grad_color(&st.gauge_major, LV_STATE_DEFAULT, grey);
    lv_style_set_scale_end_color(&st.gauge_major, LV_STATE_DEFAULT, primary);
    lv_style_set_line_width(&st.gauge_major, LV_STATE_DEFAULT, mono ? 2 : 6);
    lv_style_set_scale_end_line_width(&st.gauge_major, LV_STATE_DEFAULT, mono ? 2 : 6);
    lv_style_set_text_color(&st.gauge_major, LV_STATE_DEFAULT, fg);
    lv_color_t needle = mono ? LV_COLOR_BLACK : dark ? LV_COLOR_WHITE : lv_color_hex(0x464B5B);
    lv_style_set_line_color(&st.needle, LV_STATE_DEFAULT, needle);
    lv_style_set_line_width(&st.needle, LV_STATE_DEFAULT, mono ? 2 : 6);
    lv_style_set_bg_opa(&st.needle, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&st.needle, LV_STATE_DEFAULT, needle);
    lv_style_set_radius(&st.needle, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    lv_style_set_size(&st.needle, LV_STATE_DEFAULT, mono ? 10 : 24);
    lv_style_set_pad_inner(&st.needle, LV_STATE_DEFAULT, mono ? 4 : 8);
}

void add(lv_obj_t *obj, uint8_t part, lv_style_t *s, int kind) {
    lv_obj_clean_style_list(obj, part);
    if (kind) lv_obj_add_style(obj, part, s);
}

} // namespace

void _lv_meter_theme_apply(lv_obj_t *obj, uint8_t name, int kind) {
    if (kind) make(kind);
    switch (name) {
    case LV_THEME_CHART:
        lv_theme_apply(obj, LV_THEME_CONT);
        if (kind) lv_obj_add_style(obj, LV_CHART_PART_BG, &st.chart_bg);
        add(obj, LV_CHART_PART_SERIES_BG, &st.series_bg, kind);
        add(obj, LV_CHART_PART_SERIES, &st.series, kind);
        add(obj, LV_CHART_PART_CURSOR, &st.cursor, kind);
        break;
    case LV_THEME_LINEMETER:
        lv_theme_apply(obj, LV_THEME_CONT);
        if (kind) lv_obj_add_style(obj, LV_LINEMETER_PART_MAIN, &st.lmeter);
        break;
    case LV_THEME_GAUGE:
        lv_theme_apply(obj, LV_THEME_CONT);
        if (kind) lv_obj_add_style(obj, LV_GAUGE_PART_MAIN, &st.gauge);
        add(obj, LV_GAUGE_PART_MAJOR, &st.gauge_major, kind);
        add(obj, LV_GAUGE_PART_NEEDLE, &st.needle, kind);
        break;
    default: // canvases: no style of their own
        lv_obj_clean_style_list(obj, LV_OBJ_PART_MAIN);
        break;
    }
}
