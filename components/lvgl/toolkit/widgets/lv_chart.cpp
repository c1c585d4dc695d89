// Charts: series of values over a range per y axis, drawn as lines through
// their points (a line width of 0 leaves the points alone, a scatter) or as
// columns side by side, over a series background with division lines;
// cursors; ticks with labels below the x axis and beside both y axes. A
// SHIFT chart adds each new point at the right and scrolls the others left;
// a CIRCULAR one writes over the oldest point in place.
#include <string.h>

#include <vector>

#include "lv_widgets.h"

namespace {

// The base object's handlers, recorded from the first chart before its own are installed.
// chart_signal and chart_design call them for the behaviour every object shares.
lv_signal_cb_t chart_ancestor;
lv_design_cb_t chart_ancestor_design;

lv_chart_ext_t *chart_ext(const lv_obj_t *o) {
    // An object of a smaller kind is refused rather than written past.
    return o && o->ext_attr && lv_mem_size(o->ext_attr) >= sizeof(lv_chart_ext_t)
               ? static_cast<lv_chart_ext_t *>(o->ext_attr)
               : nullptr;
}

// A series of this chart (a pointer from elsewhere is refused).
bool owns(const lv_chart_ext_t *e, const lv_chart_series_t *ser) {
    if (!ser) return false;
    const lv_chart_series_t *s;
    // Only addresses are compared; ser itself is not read, so a pointer that is no longer valid
    // can be turned down without touching its memory.
    _LV_LL_READ(e->series_ll, s)
    if (s == ser) return true;
    return false;
}
bool owns_cursor(const lv_chart_ext_t *e, const lv_chart_cursor_t *cur) {
    if (!cur) return false;
    const lv_chart_cursor_t *c;
    _LV_LL_READ(e->cursors_ll, c)
    if (c == cur) return true;
    return false;
}

// For an extension just allocated: the text pointer is overwritten, not freed. It has to run
// before axis_copy or set_ticks, which both free the pointer they find.
void axis_init(lv_chart_axis_cfg_t *a) {
    a->list_of_values = nullptr;
    a->num_tick_marks = 0;
    a->major_tick_len = LV_CHART_TICK_LENGTH_AUTO;
    a->minor_tick_len = LV_CHART_TICK_LENGTH_AUTO;
    a->options = LV_CHART_AXIS_SKIP_LAST_TICK;
}

// The old text is freed before the assignment overwrites its pointer. The assignment then leaves
// both charts with the same text, so the copy is given a duplicate at once; otherwise both would
// free it. If the duplicate fails, the axis keeps its ticks and has no labels.
void axis_copy(lv_chart_axis_cfg_t *to, const lv_chart_axis_cfg_t *from) {
    lv_mem_free(to->list_of_values);
    *to = *from;
    to->list_of_values = from->list_of_values ? _lv_strdup(from->list_of_values) : nullptr;
}

// Turns the automatic setting into a length: 6 for major ticks and half the major length for minor
// ones, so 3 by default, or 5 when the major length is set to 10.
uint8_t major_len(const lv_chart_axis_cfg_t *a) {
    return a->major_tick_len == LV_CHART_TICK_LENGTH_AUTO ? 6 : a->major_tick_len;
}
uint8_t minor_len(const lv_chart_axis_cfg_t *a) {
    return a->minor_tick_len == LV_CHART_TICK_LENGTH_AUTO ? (uint8_t)(major_len(a) / 2) : a->minor_tick_len;
}

// The chart's rectangle less its padding, in screen coordinates with both ends included. Ticks and
// labels are drawn into the padding. Padding larger than the chart gives an area whose end lies
// before its start, which chart_design tests for.
lv_area_t series_area(const lv_obj_t *chart) {
    lv_area_t a = chart->coords;
    a.x1 = (lv_coord_t)(a.x1 + lv_obj_get_style_pad_left(chart, LV_CHART_PART_BG));
    a.x2 = (lv_coord_t)(a.x2 - lv_obj_get_style_pad_right(chart, LV_CHART_PART_BG));
    a.y1 = (lv_coord_t)(a.y1 + lv_obj_get_style_pad_top(chart, LV_CHART_PART_BG));
    a.y2 = (lv_coord_t)(a.y2 - lv_obj_get_style_pad_bottom(chart, LV_CHART_PART_BG));
    return a;
}

// Hidden series take up no room, so hiding one makes the columns of the others wider. x_of and
// draw_columns both divide by this count plus one.
uint16_t visible_series(const lv_chart_ext_t *e) {
    uint16_t n = 0;
    const lv_chart_series_t *s;
    _LV_LL_READ(e->series_ll, s)
    if (!s->hidden) n++;
    return n;
}

// Where the point at a position (0 the leftmost) sits, relative to the
// series area.
lv_coord_t x_of(const lv_obj_t *chart, const lv_chart_ext_t *e, const lv_chart_series_t *ser, int32_t pos) {
    // Must agree with draw_columns on block, column width and series order, or positions reported
    // to callers will miss the columns. With a width of 200, 10 points and 2 visible series, a
    // block is 20 and a column 6 wide; position 3 gives 60 + 3 + 3 = 66 for the first series and
    // 72 for the second.
    lv_area_t sa = series_area(chart);
    int32_t w = lv_area_get_width(&sa);
    if (e->type == LV_CHART_TYPE_COLUMN) {
        // The middle of the series' column in the position's block.
        int32_t block = w / LV_MATH_MAX(e->point_cnt, 1);
        int32_t col_w = block / (visible_series(e) + 1);
        int32_t idx = 0;
        const lv_chart_series_t *s;
        // New series go in at the head of the list, so walking it backwards gives the order in
        // which they were added, the same as when drawing.
        _LV_LL_READ_BACK(e->series_ll, s) {
            if (s == ser) break;
            if (!s->hidden) idx++;
        }
        return (lv_coord_t)(block * pos + col_w / 2 + idx * col_w + col_w / 2);
    }
    // A single point sits at the left edge; the formula below would divide by zero for it.
    if (e->point_cnt < 2) return 0;
    // The first point falls on the left edge and the last on the right: with a width of 201 and 11
    // points, position 3 lies at 200 * 3 / 10 = 60.
    return (lv_coord_t)((w - 1) * pos / (e->point_cnt - 1));
}

lv_coord_t y_of(const lv_obj_t *chart, const lv_chart_ext_t *e, const lv_chart_series_t *ser, lv_coord_t v) {
    lv_area_t sa = series_area(chart);
    // The distance between the first and last rows, so that both limits of the range land on rows
    // inside the area.
    int32_t h = lv_area_get_height(&sa) - 1;
    int32_t lo = e->ymin[ser->y_axis], hi = e->ymax[ser->y_axis];
    int32_t range = hi - lo;
    // Equal limits would otherwise divide by zero.
    if (range == 0) range = 1;
    // Rows count downwards, so the scaled value is taken from the bottom. With h = 200 and a range
    // of 0 to 100, 25 gives 200 - 50 = 150. Values outside the range fall outside the area and are
    // left to the clipping.
    return (lv_coord_t)(h - (int32_t)(v - lo) * h / range);
}

void draw_div_lines(lv_obj_t *chart, const lv_chart_ext_t *e, const lv_area_t *sa, const lv_area_t *clip) {
    if (!e->hdiv_cnt && !e->vdiv_cnt) return;
    lv_draw_line_dsc_t d;
    lv_draw_line_dsc_init(&d);
    lv_obj_init_draw_line_dsc(chart, LV_CHART_PART_SERIES_BG, &d);
    // The width and opacity come from the style of the series background; with either at nothing
    // the loops are skipped.
    if (d.width <= 0 || d.opa <= LV_OPA_MIN) return;
    int32_t w = lv_area_get_width(sa) - 1, h = lv_area_get_height(sa) - 1;
    for (int i = 1; i <= e->hdiv_cnt; i++) {
        // Splits the area into hdiv_cnt + 1 bands, leaving its borders free: 3 lines over a height
        // of 200 lie at 50, 100 and 150.
        lv_coord_t y = (lv_coord_t)(sa->y1 + h * i / (e->hdiv_cnt + 1));
        lv_point_t p1 = {sa->x1, y}, p2 = {sa->x2, y};
        lv_draw_line(&p1, &p2, clip, &d);
    }
    for (int i = 1; i <= e->vdiv_cnt; i++) {
        lv_coord_t x = (lv_coord_t)(sa->x1 + w * i / (e->vdiv_cnt + 1));
        lv_point_t p1 = {x, sa->y1}, p2 = {x, sa->y2};
        lv_draw_line(&p1, &p2, clip, &d);
    }
}

// The raw point ids of a series in the order they are drawn, left to right.
uint16_t nth_id(const lv_chart_ext_t *e, const lv_chart_series_t *ser, uint16_t n) {
    // In shift mode start_point is the oldest value and so the leftmost: with 10 points and a
    // start of 7, position 4 is id 11 % 10 = 1. In circular mode ids and positions are the same.
    // The remainder needs a point count above zero.
    if (e->update_mode != LV_CHART_UPDATE_MODE_SHIFT) return n;
    return (uint16_t)((ser->start_point + n) % e->point_cnt);
}

// Walks the series by position, joining each value to the one before it. sa gives the geometry and
// clip the limits of painting; clip may be wider than sa, so that circles at the edges stay whole.
void draw_lines(lv_obj_t *chart, const lv_chart_ext_t *e, const lv_area_t *sa, const lv_area_t *clip) {
    lv_draw_line_dsc_t ld;
    lv_draw_line_dsc_init(&ld);
    lv_obj_init_draw_line_dsc(chart, LV_CHART_PART_SERIES, &ld);
    lv_coord_t r = lv_obj_get_style_size(chart, LV_CHART_PART_SERIES);
    lv_draw_rect_dsc_t pd;
    lv_draw_rect_dsc_init(&pd);
    pd.radius = LV_RADIUS_CIRCLE;
    const lv_chart_series_t *s;
    // Backwards through the list means in the order of adding, so a series added later is painted
    // over the earlier ones.
    _LV_LL_READ_BACK(e->series_ll, s) {
        if (s->hidden) continue;
        ld.color = s->color;
        pd.bg_color = s->color;
        lv_point_t prev = {0, 0};
        bool have_prev = false;
        for (uint16_t n = 0; n < e->point_cnt; n++) {
            uint16_t id = nth_id(e, s, n);
            lv_coord_t v = s->points[id];
            if (v == LV_CHART_POINT_DEF) {
                // An empty point breaks the line: the next value starts a new stretch instead of
                // being joined across the gap.
                have_prev = false;
                continue;
            }
            lv_point_t p = {(lv_coord_t)(sa->x1 + x_of(chart, e, s, n)),
                            (lv_coord_t)(sa->y1 + y_of(chart, e, s, v))};
            if (have_prev && ld.width > 0) lv_draw_line(&prev, &p, clip, &ld);
            if (r > 0) {
                // A square of side 2r + 1 around the point, made a circle by the radius set above:
                // r = 3 gives 7 by 7 pixels.
                lv_area_t pa = {(lv_coord_t)(p.x - r), (lv_coord_t)(p.y - r), (lv_coord_t)(p.x + r),
                                (lv_coord_t)(p.y + r)};
                lv_draw_rect(&pa, clip, &pd);
            }
            prev = p;
            have_prev = true;
        }
    }
}

void draw_columns(lv_obj_t *chart, const lv_chart_ext_t *e, const lv_area_t *sa, const lv_area_t *clip) {
    lv_draw_rect_dsc_t cd;
    lv_draw_rect_dsc_init(&cd);
    lv_obj_init_draw_rect_dsc(chart, LV_CHART_PART_SERIES, &cd);
    // The style supplies shape and border, while the fill has to be the series' own colour, so
    // gradient and opacity from the style are overridden.
    cd.bg_grad_dir = LV_GRAD_DIR_NONE;
    cd.bg_opa = LV_OPA_COVER;
    int32_t w = lv_area_get_width(sa);
    int32_t block = w / LV_MATH_MAX(e->point_cnt, 1);
    // Dividing by one more than the number of visible series leaves about one column's width free
    // per block, half of it on either side, which separates neighbouring positions.
    int32_t col_w = block / (visible_series(e) + 1);
    // With too many points for the width nothing can be drawn: 30 pixels for 10 points and 3
    // series give blocks of 3 and 3 / 4 = 0.
    if (col_w <= 0) return;
    int32_t idx = 0;
    const lv_chart_series_t *s;
    _LV_LL_READ_BACK(e->series_ll, s) {
        if (s->hidden) continue;
        cd.bg_color = s->color;
        for (uint16_t n = 0; n < e->point_cnt; n++) {
            uint16_t id = nth_id(e, s, n);
            lv_coord_t v = s->points[id];
            if (v == LV_CHART_POINT_DEF) continue;
            // The left edge of the column whose middle x_of reports; a change here needs the same
            // change there.
            lv_coord_t x = (lv_coord_t)(sa->x1 + block * n + col_w / 2 + idx * col_w);
            lv_area_t ca = {x, (lv_coord_t)(sa->y1 + y_of(chart, e, s, v)), (lv_coord_t)(x + col_w - 1),
                            sa->y2};
            // A value below the range has its top under the area's bottom and is left out. One
            // equal to the lower limit still gets a column one pixel high.
            if (ca.y1 > ca.y2) continue;
            lv_draw_rect(&ca, clip, &cd);
        }
        // Hidden series have already been skipped, so idx counts visible ones, as x_of does.
        idx++;
    }
}

// A cursor's point is relative to the series area, as lv_chart_set_cursor_point stores it. From
// there a ray runs to the edge of the area for each direction set in its axes, and the circle is
// painted last, covering the place where the rays meet.
void draw_cursors(lv_obj_t *chart, const lv_chart_ext_t *e, const lv_area_t *sa, const lv_area_t *clip) {
    lv_draw_line_dsc_t ld;
    lv_draw_line_dsc_init(&ld);
    lv_obj_init_draw_line_dsc(chart, LV_CHART_PART_CURSOR, &ld);
    lv_coord_t r = lv_obj_get_style_size(chart, LV_CHART_PART_CURSOR);
    lv_draw_rect_dsc_t pd;
    lv_draw_rect_dsc_init(&pd);
    lv_obj_init_draw_rect_dsc(chart, LV_CHART_PART_CURSOR, &pd);
    pd.radius = LV_RADIUS_CIRCLE;
    pd.bg_opa = LV_OPA_COVER;
    const lv_chart_cursor_t *c;
    _LV_LL_READ_BACK(e->cursors_ll, c) {
        ld.color = c->color;
        // Each cursor's own colour replaces the one from the style, for both its rays and its
        // circle.
        pd.bg_color = c->color;
        lv_point_t p = {(lv_coord_t)(sa->x1 + c->point.x), (lv_coord_t)(sa->y1 + c->point.y)};
        struct {
            lv_cursor_direction_t dir;
            lv_point_t to;
        } rays[] = {{LV_CHART_CURSOR_RIGHT, {sa->x2, p.y}},
                    {LV_CHART_CURSOR_UP, {p.x, sa->y1}},
                    {LV_CHART_CURSOR_LEFT, {sa->x1, p.y}},
                    {LV_CHART_CURSOR_DOWN, {p.x, sa->y2}}};
        if (ld.width > 0)
            for (auto &ray : rays)
                if (c->axes & ray.dir) lv_draw_line(&p, &ray.to, clip, &ld);
        if (r > 0) {
            lv_area_t pa = {(lv_coord_t)(p.x - r), (lv_coord_t)(p.y - r), (lv_coord_t)(p.x + r),
                            (lv_coord_t)(p.y + r)};
            lv_draw_rect(&pa, clip, &pd);
        }
    }
}

// The n-th label of a "\n"-separated list, or null past its end.
const char *nth_label(const char *list, uint16_t n, uint32_t *len) {
    // The result points into the list and is not terminated at the label's end, so the length has
    // to go with it: for "a\nbc\nd" and n = 1 it points at "bc\nd" with *len = 2. *len stays unset
    // when null is returned.
    if (!list) return nullptr;
    const char *p = list;
    for (uint16_t i = 0; i < n; i++) {
        p = strchr(p, '\n');
        if (!p) return nullptr;
        p++;
    }
    const char *end = strchr(p, '\n');
    *len = end ? (uint32_t)(end - p) : (uint32_t)strlen(p);
    return p;
}

// Counts separators plus one, so an empty line still holds its place on the axis: "a\n\nc" gives 3
// labels, of which draw_axis leaves the middle one blank. A null or empty list has none.
uint16_t label_count(const char *list) {
    if (!list || !*list) return 0;
    uint16_t n = 1;
    for (const char *p = list; *p; p++)
        if (*p == '\n') n++;
    return n;
}

// Ticks and labels of one axis: which 'x' (below), 'y' (left) or 's' (right).
void draw_axis(lv_obj_t *chart, const lv_chart_axis_cfg_t *ax, char which, const lv_area_t *sa,
               const lv_area_t *clip) {
    // Ticks are spread evenly along the area's side, every per-th one being major and carrying the
    // next label. Each tick starts just outside the series area and each label is set beyond the
    // tick's end, both in the chart's padding.
    uint16_t labels = label_count(ax->list_of_values);
    if (!labels && !ax->num_tick_marks) return;
    uint16_t per = ax->num_tick_marks ? ax->num_tick_marks : 1;
    // num_tick_marks is the number of steps from one label to the next: 3 labels with 5 marks give
    // 5 * 2 = 10 steps, majors at 0, 5 and 10. With fewer than two labels the marks cover the
    // whole axis. Since per is at least 1, ticks is never zero as a divisor.
    uint16_t ticks = labels < 2 ? per : (uint16_t)(per * (labels - 1));
    bool hor = which == 'x';
    int32_t len = hor ? lv_area_get_width(sa) - 1 : lv_area_get_height(sa) - 1;
    lv_draw_line_dsc_t ld;
    lv_draw_line_dsc_init(&ld);
    lv_obj_init_draw_line_dsc(chart, LV_CHART_PART_BG, &ld);
    // Ticks stay visible even if the style sets no line width.
    if (ld.width <= 0) ld.width = 1;
    lv_draw_label_dsc_t td;
    lv_draw_label_dsc_init(&td);
    lv_obj_init_draw_label_dsc(chart, LV_CHART_PART_BG, &td);
    // Ticks take the colour of the label text, not the style's line colour.
    ld.color = td.color;
    lv_coord_t gap = 2;
    lv_coord_t line_h = lv_font_get_line_height(td.font);
    // Both ends are included, so there is one tick more than there are steps.
    for (uint16_t i = 0; i <= ticks; i++) {
        bool major = i % per == 0;
        // Positions run left to right and, for the y axes, top to bottom.
        lv_coord_t at = (lv_coord_t)((hor ? sa->x1 : sa->y1) + len * i / ticks);
        lv_coord_t tl = major ? major_len(ax) : minor_len(ax);
        lv_point_t p1, p2;
        if (which == 'x') {
            p1 = {at, (lv_coord_t)(sa->y2 + 1)};
            p2 = {at, (lv_coord_t)(sa->y2 + tl)};
        } else if (which == 'y') {
            p1 = {(lv_coord_t)(sa->x1 - 1), at};
            p2 = {(lv_coord_t)(sa->x1 - tl), at};
        } else {
            p1 = {(lv_coord_t)(sa->x2 + 1), at};
            p2 = {(lv_coord_t)(sa->x2 + tl), at};
        }
        bool last = i == ticks;
        // Leaving out the last tick affects its line alone; the label at that place is still drawn
        // below.
        if (tl > 0 && (!last || (ax->options & LV_CHART_AXIS_DRAW_LAST_TICK)))
            lv_draw_line(&p1, &p2, clip, &ld);
        if (!major || !labels) continue;
        uint16_t n = (uint16_t)(i / per);
        // On a y axis the first label is at the top. The option turns the list round, so with 3
        // labels the top one shows entry 2 and the bottom one entry 0.
        if (ax->options & LV_CHART_AXIS_INVERSE_LABELS_ORDER) n = (uint16_t)(labels - 1 - n);
        uint32_t tlen = 0;
        const char *t = nth_label(ax->list_of_values, n, &tlen);
        // Covers empty entries, and also the far end of an axis with a single label, where n
        // points past the list and nth_label returns null.
        if (!t || !tlen) continue;
        char buf[64];
        // The drawing call needs a terminated string, so the label is copied out of the list; 63
        // bytes fit and longer text is cut.
        tlen = LV_MATH_MIN(tlen, (uint32_t)sizeof buf - 1);
        memcpy(buf, t, tlen);
        buf[tlen] = 0;
        lv_coord_t tw = _lv_txt_get_width(buf, tlen, td.font, td.letter_space, LV_TXT_FLAG_NONE);
        lv_area_t a;
        if (which == 'x') {
            // Below the x axis labels are centred on their tick. On the left they end a gap before
            // the tick, on the right they begin a gap after it, and on both sides they are centred
            // on it vertically.
            a.x1 = (lv_coord_t)(at - tw / 2);
            a.y1 = (lv_coord_t)(p2.y + gap);
        } else if (which == 'y') {
            a.x1 = (lv_coord_t)(p2.x - gap - tw);
            a.y1 = (lv_coord_t)(at - line_h / 2);
        } else {
            a.x1 = (lv_coord_t)(p2.x + gap);
            a.y1 = (lv_coord_t)(at - line_h / 2);
        }
        a.x2 = (lv_coord_t)(a.x1 + tw - 1);
        a.y2 = (lv_coord_t)(a.y1 + line_h - 1);
        lv_draw_label(&a, clip, &td, buf, nullptr);
    }
}

lv_design_res_t chart_design(lv_obj_t *chart, const lv_area_t *clip, lv_design_mode_t mode) {
    // The chart adds nothing to the cover check or to the drawing after the children; the base
    // object answers both.
    if (mode == LV_DESIGN_COVER_CHK) return chart_ancestor_design(chart, clip, mode);
    if (mode == LV_DESIGN_DRAW_POST) return chart_ancestor_design(chart, clip, mode);
    // The main pass goes from back to front: the object's own background, the series area,
    // division lines, series, cursors, then the axes.
    chart_ancestor_design(chart, clip, mode);
    lv_chart_ext_t *e = chart_ext(chart);
    lv_area_t sa = series_area(chart);
    // Padding that leaves no area also ends the drawing before the axes, whose positions are all
    // derived from it.
    if (sa.x1 > sa.x2 || sa.y1 > sa.y2) return LV_DESIGN_RES_OK;
    lv_draw_rect_dsc_t bg;
    lv_draw_rect_dsc_init(&bg);
    lv_obj_init_draw_rect_dsc(chart, LV_CHART_PART_SERIES_BG, &bg);
    lv_draw_rect(&sa, clip, &bg);
    lv_area_t inner;
    // Division lines and cursors are cut at the series area. When the part being redrawn does not
    // touch the area, they and the series are skipped and only the axes follow.
    if (_lv_area_intersect(&inner, &sa, clip)) {
        draw_div_lines(chart, e, &sa, &inner);
        if (e->point_cnt) {
            // Points of a line chart may reach out of the area by their radius.
            lv_coord_t r = lv_obj_get_style_size(chart, LV_CHART_PART_SERIES);
            lv_area_t wide = sa;
            if (e->type == LV_CHART_TYPE_LINE) {
                wide.x1 = (lv_coord_t)(wide.x1 - r);
                wide.y1 = (lv_coord_t)(wide.y1 - r);
                wide.x2 = (lv_coord_t)(wide.x2 + r);
                wide.y2 = (lv_coord_t)(wide.y2 + r);
            }
            lv_area_t sc;
            // The geometry still comes from sa; only the clipping grows. Handing the wider area on
            // as sa would shift and stretch the points.
            if (_lv_area_intersect(&sc, &wide, clip)) {
                if (e->type == LV_CHART_TYPE_LINE) draw_lines(chart, e, &sa, &sc);
                if (e->type == LV_CHART_TYPE_COLUMN) draw_columns(chart, e, &sa, &sc);
            }
        }
        draw_cursors(chart, e, &sa, &inner);
    }
    // The axes get the full clip, because they lie outside the series area.
    draw_axis(chart, &e->x_axis, 'x', &sa, clip);
    draw_axis(chart, &e->y_axis, 'y', &sa, clip);
    draw_axis(chart, &e->secondary_y_axis, 's', &sa, clip);
    return LV_DESIGN_RES_OK;
}

lv_res_t chart_signal(lv_obj_t *chart, lv_signal_t sign, void *param) {
    lv_chart_ext_t *e = chart_ext(chart);
    // Answered before the base object is asked, as the extra parts are known only here. The result
    // is a pointer to the style list inside the object or its extension. Unknown parts go on to
    // the ancestor.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        switch (info->part) {
        case LV_CHART_PART_BG:
            info->result = &chart->style_list;
            break;
        case LV_CHART_PART_SERIES_BG:
            info->result = &e->style_series_bg;
            break;
        case LV_CHART_PART_SERIES:
            info->result = &e->style_series;
            break;
        case LV_CHART_PART_CURSOR:
            info->result = &e->style_cursor;
            break;
        default:
            return LV_ANCESTOR_SIGNAL(chart_ancestor, chart, sign, param);
        }
        return LV_RES_OK;
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(chart_ancestor, chart, sign, param);
    // Anything but LV_RES_OK means the object may be gone, so neither chart nor its extension may
    // be touched afterwards.
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_chart");
    // Gives back what the chart owns apart from the extension itself: the value arrays, the list
    // nodes, the axis texts and the style lists.
    case LV_SIGNAL_CLEANUP: {
        lv_chart_series_t *s;
        // The arrays are separate allocations reached only through the nodes, so they go before
        // the list is cleared.
        _LV_LL_READ(e->series_ll, s)
        lv_mem_free(s->points);
        _lv_ll_clear(&e->series_ll);
        _lv_ll_clear(&e->cursors_ll);
        for (lv_chart_axis_cfg_t *a : {&e->x_axis, &e->y_axis, &e->secondary_y_axis}) {
            lv_mem_free(a->list_of_values);
            // Cleared so that no pointer to freed text remains in the extension.
            a->list_of_values = nullptr;
        }
        _lv_style_list_reset(&e->style_series_bg);
        _lv_style_list_reset(&e->style_series);
        _lv_style_list_reset(&e->style_cursor);
        break;
    }
    case LV_SIGNAL_REFR_EXT_DRAW_PAD:
        // The point circles at the series area's edges.
        chart->ext_draw_pad =
            LV_MATH_MAX(chart->ext_draw_pad, lv_obj_get_style_size(chart, LV_CHART_PART_SERIES));
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

lv_chart_ext_t *checked(lv_obj_t *chart) {
    return chart_ext(chart);
}

} // namespace

extern "C" lv_obj_t *lv_chart_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *chart = lv_obj_create(par, copy);
    if (!chart) return nullptr;
    // Recorded once, before the chart's own handlers replace them below; reading them afterwards
    // would make the chart forward to itself.
    if (!chart_ancestor) {
        chart_ancestor = lv_obj_get_signal_cb(chart);
        chart_ancestor_design = lv_obj_get_design_cb(chart);
    }
    auto *e = static_cast<lv_chart_ext_t *>(lv_obj_allocate_ext_attr(chart, sizeof(lv_chart_ext_t)));
    // Without the extension the object is no chart, so it is deleted rather than returned half
    // built.
    if (!e) {
        lv_obj_del(chart);
        return nullptr;
    }
    _lv_ll_init(&e->series_ll, sizeof(lv_chart_series_t));
    _lv_ll_init(&e->cursors_ll, sizeof(lv_chart_cursor_t));
    // Index 0 and 1 are the two y axes, chosen by a series' y_axis.
    e->ymin[0] = e->ymin[1] = 0;
    e->ymax[0] = e->ymax[1] = 100;
    e->hdiv_cnt = 3;
    e->vdiv_cnt = 5;
    e->point_cnt = 10;
    e->type = LV_CHART_TYPE_LINE;
    e->update_mode = LV_CHART_UPDATE_MODE_SHIFT;
    lv_style_list_init(&e->style_series_bg);
    lv_style_list_init(&e->style_series);
    lv_style_list_init(&e->style_cursor);
    axis_init(&e->x_axis);
    axis_init(&e->y_axis);
    axis_init(&e->secondary_y_axis);
    // Installed only when lists, styles and axes are set up, because both handlers read the
    // extension as soon as a signal or a redraw arrives.
    lv_obj_set_signal_cb(chart, chart_signal);
    lv_obj_set_design_cb(chart, chart_design);
    // A new chart gets a default size and the theme; a copy takes its settings and styles from the
    // template instead.
    if (!copy) {
        lv_obj_set_size(chart, LV_DPI * 3, LV_DPI * 2);
        lv_theme_apply(chart, LV_THEME_CHART);
    } else if (const lv_chart_ext_t *ce = chart_ext(copy)) {
        // The settings; the series and cursors stay the template's.
        memcpy(e->ymin, ce->ymin, sizeof e->ymin);
        memcpy(e->ymax, ce->ymax, sizeof e->ymax);
        e->hdiv_cnt = ce->hdiv_cnt;
        e->vdiv_cnt = ce->vdiv_cnt;
        e->point_cnt = ce->point_cnt;
        e->type = ce->type;
        e->update_mode = ce->update_mode;
        // Depends on axis_init having run above: axis_copy frees the text it finds, which must be
        // null or allocated.
        axis_copy(&e->x_axis, &ce->x_axis);
        axis_copy(&e->y_axis, &ce->y_axis);
        axis_copy(&e->secondary_y_axis, &ce->secondary_y_axis);
        lv_style_list_copy(&e->style_series_bg, &ce->style_series_bg);
        lv_style_list_copy(&e->style_series, &ce->style_series);
        lv_style_list_copy(&e->style_cursor, &ce->style_cursor);
        // The style lists were replaced directly, so the object has to be told to work out its
        // styles again.
        lv_obj_refresh_style(chart, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
    }
    return chart;
}

// Returns a series without values on the primary y axis. The chart owns it: the pointer stays good
// until lv_chart_remove_series or the end of the chart, and the other calls take it as a handle.
extern "C" lv_chart_series_t *lv_chart_add_series(lv_obj_t *chart, lv_color_t color) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e, nullptr);
    auto *s = static_cast<lv_chart_series_t *>(_lv_ll_ins_head(&e->series_ll));
    if (!s) return nullptr;
    // Also sets start_point to 0 and leaves the series visible.
    memset(s, 0, sizeof *s);
    s->color = color;
    s->y_axis = LV_CHART_AXIS_PRIMARY_Y;
    s->points = static_cast<lv_coord_t *>(lv_mem_alloc(sizeof(lv_coord_t) * LV_MATH_MAX(e->point_cnt, 1)));
    if (!s->points) {
        // Undoes the insertion when there is no memory for the values, so no series with a null
        // array stays in the list. Unlinking does not free the node, hence the separate call.
        _lv_ll_remove(&e->series_ll, s);
        lv_mem_free(s);
        return nullptr;
    }
    for (uint16_t i = 0; i < e->point_cnt; i++)
        s->points[i] = LV_CHART_POINT_DEF;
    lv_obj_invalidate(chart);
    return s;
}

extern "C" void lv_chart_remove_series(lv_obj_t *chart, lv_chart_series_t *series) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(series);
    if (!owns(e, series)) {
        LV_LOG_WARN("not a series of this chart");
        return;
    }
    // The values go first, since their pointer is in the node freed below. The caller's handle is
    // dead after this.
    lv_mem_free(series->points);
    _lv_ll_remove(&e->series_ll, series);
    lv_mem_free(series);
    lv_obj_invalidate(chart);
}

// A new cursor sits at (0, 0), the top left corner of the series area, until
// lv_chart_set_cursor_point moves it.
extern "C" lv_chart_cursor_t *lv_chart_add_cursor(lv_obj_t *chart, lv_color_t color,
                                                  lv_cursor_direction_t dir) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e, nullptr);
    auto *c = static_cast<lv_chart_cursor_t *>(_lv_ll_ins_head(&e->cursors_ll));
    if (!c) return nullptr;
    memset(c, 0, sizeof *c);
    c->color = color;
    c->axes = (lv_cursor_direction_t)(dir & 0x0F);
    lv_obj_invalidate(chart);
    return c;
}

// Empties the values and starts again at slot 0; colour, axis, visibility and the array itself are
// kept. A series of another chart is ignored.
extern "C" void lv_chart_clear_series(lv_obj_t *chart, lv_chart_series_t *series) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(series);
    if (!owns(e, series)) return;
    for (uint16_t i = 0; i < e->point_cnt; i++)
        series->points[i] = LV_CHART_POINT_DEF;
    series->start_point = 0;
    lv_obj_invalidate(chart);
}

// The values stay and can still be changed while hidden. In a column chart the remaining series
// are laid out anew, since only visible ones are counted.
extern "C" void lv_chart_hide_series(lv_obj_t *chart, lv_chart_series_t *series, bool hide) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(series);
    if (!owns(e, series)) return;
    series->hidden = hide;
    lv_obj_invalidate(chart);
}

extern "C" void lv_chart_set_div_line_count(lv_obj_t *chart, uint8_t hdiv, uint8_t vdiv) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    e->hdiv_cnt = hdiv;
    e->vdiv_cnt = vdiv;
    lv_obj_invalidate(chart);
}

extern "C" void lv_chart_set_y_range(lv_obj_t *chart, lv_chart_axis_t axis, lv_coord_t ymin,
                                     lv_coord_t ymax) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    // The axis is used as an index into the two-element limit arrays, so anything beyond the
    // second is refused.
    if (axis > LV_CHART_AXIS_SECONDARY_Y) {
        LV_LOG_WARN("no such axis");
        return;
    }
    // Stored as given. Limits in reverse order turn the axis over: from 100 to 0 over a height of
    // 200, y_of puts 25 at 50 instead of 150.
    e->ymin[axis] = ymin;
    e->ymax[axis] = ymax;
    lv_obj_invalidate(chart);
}

extern "C" void lv_chart_set_type(lv_obj_t *chart, lv_chart_type_t type) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    // Not checked: chart_design draws series for the line and column types, and any other value
    // leaves just the background, cursors and axes.
    e->type = type;
    lv_obj_invalidate(chart);
}

extern "C" void lv_chart_set_point_count(lv_obj_t *chart, uint16_t point_cnt) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    // At least one point, because nth_id and lv_chart_set_next take remainders by the count.
    if (point_cnt < 1) point_cnt = 1;
    if (point_cnt == e->point_cnt) return;
    // The count the present arrays were made for, needed to bound the copying below.
    uint16_t old = e->point_cnt;
    // Every series' new array first, so running out of memory changes none.
    std::vector<lv_coord_t *> arrays;
    lv_chart_series_t *s;
    _LV_LL_READ(e->series_ll, s) {
        auto *np = static_cast<lv_coord_t *>(lv_mem_alloc(sizeof(lv_coord_t) * point_cnt));
        if (!np) {
            // Gives back the arrays obtained so far; the series still have their old ones and the
            // count has not changed.
            for (lv_coord_t *a : arrays)
                lv_mem_free(a);
            return;
        }
        arrays.push_back(np);
    }
    // The second walk visits the series in the same order as the first, so the k-th array belongs
    // to the k-th series.
    size_t k = 0;
    _LV_LL_READ(e->series_ll, s) {
        lv_coord_t *np = arrays[k++];
        if (e->update_mode == LV_CHART_UPDATE_MODE_SHIFT) {
            // Oldest first, the newest kept at the right: a larger chart gets
            // its empty points at the left, a smaller one drops the oldest.
            int32_t drop = (int32_t)old - point_cnt;
            for (uint16_t i = 0; i < point_cnt; i++) {
                int32_t from = i + drop;
                np[i] = from >= 0 ? s->points[nth_id(e, s, (uint16_t)from)] : LV_CHART_POINT_DEF;
            }
            // The new array is already in order from the oldest, so the ring starts at its
            // beginning.
            s->start_point = 0;
        } else {
            // In place; new points are empty.
            for (uint16_t i = 0; i < point_cnt; i++)
                np[i] = i < old ? s->points[i] : LV_CHART_POINT_DEF;
            // A write position beyond the shortened array goes back to the first slot.
            if (s->start_point >= point_cnt) s->start_point = 0;
        }
        lv_mem_free(s->points);
        s->points = np;
    }
    // Set only after the loop: nth_id reads e->point_cnt while copying and needs the old count to
    // follow the old ring.
    e->point_cnt = point_cnt;
    lv_obj_invalidate(chart);
}

// Gives the whole series one value, replacing what was there, and restarts it at slot 0. The value
// that marks empty points has the same effect as lv_chart_clear_series.
extern "C" void lv_chart_init_points(lv_obj_t *chart, lv_chart_series_t *ser, lv_coord_t y) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(ser);
    if (!owns(e, ser)) return;
    for (uint16_t i = 0; i < e->point_cnt; i++)
        ser->points[i] = y;
    ser->start_point = 0;
    lv_obj_invalidate(chart);
}

extern "C" void lv_chart_set_next(lv_obj_t *chart, lv_chart_series_t *ser, lv_coord_t y) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(ser);
    if (!owns(e, ser)) return;
    // start_point is the oldest slot and therefore the next to be overwritten; then it moves on,
    // from 9 back to 0 with 10 points. In shift mode drawing starts at the new start_point, so the
    // value just written appears at the far right; in circular mode it appears at its own slot.
    ser->points[ser->start_point] = y;
    ser->start_point = (uint16_t)((ser->start_point + 1) % e->point_cnt);
    lv_obj_invalidate(chart);
}

extern "C" void lv_chart_set_update_mode(lv_obj_t *chart, lv_chart_update_mode_t update_mode) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    if (update_mode > LV_CHART_UPDATE_MODE_CIRCULAR || e->update_mode == update_mode) return;
    // No values are moved. The same ring is read from start_point in one mode and from slot 0 in
    // the other, so the picture may jump while the data stays.
    e->update_mode = update_mode;
    lv_obj_invalidate(chart);
}

namespace {
// Shared by the three axes through a pointer to member. It uses the extension without a null
// check, so the public functions test the object first.
void set_tick_len(lv_obj_t *chart, lv_chart_axis_cfg_t lv_chart_ext_t::*axis, uint8_t major, uint8_t minor) {
    lv_chart_ext_t *e = chart_ext(chart);
    (e->*axis).major_tick_len = major;
    (e->*axis).minor_tick_len = minor;
    lv_obj_invalidate(chart);
}
// Replaces the text, tick count and options of one axis together. A null list removes the labels
// and leaves plain ticks. As with set_tick_len, the caller has to have checked the object.
void set_ticks(lv_obj_t *chart, lv_chart_axis_cfg_t lv_chart_ext_t::*axis, const char *list, uint8_t num,
               lv_chart_axis_options_t options) {
    lv_chart_ext_t *e = chart_ext(chart);
    lv_chart_axis_cfg_t &a = e->*axis;
    // Our own copy: the caller's text need not outlive the call.
    char *copy = list ? _lv_strdup(list) : nullptr;
    // Out of memory: the axis keeps its old text, count and options. Since the copy is made before
    // the old text is freed, the list passed in may even be the axis's own.
    if (list && !copy) return;
    lv_mem_free(a.list_of_values);
    a.list_of_values = copy;
    a.num_tick_marks = num;
    a.options = options;
    lv_obj_invalidate(chart);
}
} // namespace

extern "C" void lv_chart_set_x_tick_length(lv_obj_t *chart, uint8_t major_tick_len, uint8_t minor_tick_len) {
    // Has to come before the helper, which would otherwise follow a null extension; the other tick
    // functions below do the same.
    LV_NULL_RETURN(checked(chart));
    set_tick_len(chart, &lv_chart_ext_t::x_axis, major_tick_len, minor_tick_len);
}
extern "C" void lv_chart_set_y_tick_length(lv_obj_t *chart, uint8_t major_tick_len, uint8_t minor_tick_len) {
    LV_NULL_RETURN(checked(chart));
    set_tick_len(chart, &lv_chart_ext_t::y_axis, major_tick_len, minor_tick_len);
}
extern "C" void lv_chart_set_secondary_y_tick_length(lv_obj_t *chart, uint8_t major_tick_len,
                                                     uint8_t minor_tick_len) {
    LV_NULL_RETURN(checked(chart));
    set_tick_len(chart, &lv_chart_ext_t::secondary_y_axis, major_tick_len, minor_tick_len);
}
extern "C" void lv_chart_set_x_tick_texts(lv_obj_t *chart, const char *list_of_values, uint8_t num_tick_marks,
                                          lv_chart_axis_options_t options) {
    LV_NULL_RETURN(checked(chart));
    set_ticks(chart, &lv_chart_ext_t::x_axis, list_of_values, num_tick_marks, options);
}
extern "C" void lv_chart_set_secondary_y_tick_texts(lv_obj_t *chart, const char *list_of_values,
                                                    uint8_t num_tick_marks, lv_chart_axis_options_t options) {
    LV_NULL_RETURN(checked(chart));
    set_ticks(chart, &lv_chart_ext_t::secondary_y_axis, list_of_values, num_tick_marks, options);
}
extern "C" void lv_chart_set_y_tick_texts(lv_obj_t *chart, const char *list_of_values, uint8_t num_tick_marks,
                                          lv_chart_axis_options_t options) {
    LV_NULL_RETURN(checked(chart));
    set_ticks(chart, &lv_chart_ext_t::y_axis, list_of_values, num_tick_marks, options);
}

// Moves the slot the next value is written to; in shift mode it also becomes the leftmost point.
// An id beyond the point count is ignored, which keeps start_point a valid index.
extern "C" void lv_chart_set_x_start_point(lv_obj_t *chart, lv_chart_series_t *ser, uint16_t id) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(ser);
    if (!owns(e, ser) || id >= e->point_cnt) return;
    ser->start_point = id;
    lv_obj_invalidate(chart);
}

// Writes a raw slot of the array, whatever its place on screen: in shift mode with a start of 7,
// id 7 is the leftmost point. start_point does not move.
extern "C" void lv_chart_set_point_id(lv_obj_t *chart, lv_chart_series_t *ser, lv_coord_t value,
                                      uint16_t id) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(ser);
    if (!owns(e, ser) || id >= e->point_cnt) return;
    ser->points[id] = value;
    lv_obj_invalidate(chart);
}

extern "C" void lv_chart_set_series_axis(lv_obj_t *chart, lv_chart_series_t *ser, lv_chart_axis_t axis) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(ser);
    // y_of uses the axis as an index without checking it, so other values are kept out here.
    if (!owns(e, ser) || axis > LV_CHART_AXIS_SECONDARY_Y) return;
    ser->y_axis = axis;
    lv_obj_invalidate(chart);
}

// The point is relative to the series area's top left corner and is copied, so the caller's
// variable need not stay. It is tied to pixels, not to a value, and does not move with new data or
// a new range.
extern "C" void lv_chart_set_cursor_point(lv_obj_t *chart, lv_chart_cursor_t *cursor, lv_point_t *point) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(cursor);
    LV_NULL_RETURN(point);
    if (!owns_cursor(e, cursor)) return;
    cursor->point = *point;
    lv_obj_invalidate(chart);
}

extern "C" lv_chart_type_t lv_chart_get_type(const lv_obj_t *chart) {
    lv_chart_ext_t *e = chart_ext(chart);
    LV_NULL_RETURN(e, LV_CHART_TYPE_NONE);
    return e->type;
}

extern "C" uint16_t lv_chart_get_point_count(const lv_obj_t *chart) {
    lv_chart_ext_t *e = chart_ext(chart);
    LV_NULL_RETURN(e, 0);
    return e->point_cnt;
}

extern "C" uint16_t lv_chart_get_x_start_point(lv_chart_series_t *ser) {
    LV_NULL_RETURN(ser, 0);
    return ser->start_point;
}

// An id out of range reads slot 0, while a series of another chart gives 0. An empty slot returns
// LV_CHART_POINT_DEF, which callers should compare against before using the number.
extern "C" lv_coord_t lv_chart_get_point_id(lv_obj_t *chart, lv_chart_series_t *ser, uint16_t id) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e, 0);
    LV_NULL_RETURN(ser, 0);
    if (!owns(e, ser)) return 0;
    if (id >= e->point_cnt) id = 0;
    return ser->points[id];
}

extern "C" lv_chart_axis_t lv_chart_get_series_axis(lv_obj_t *chart, lv_chart_series_t *ser) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e, LV_CHART_AXIS_PRIMARY_Y);
    LV_NULL_RETURN(ser, LV_CHART_AXIS_PRIMARY_Y);
    return ser->y_axis;
}

// Gives screen coordinates. Subtract its x1 from a screen position to get the x that
// lv_chart_get_nearest_index_from_coord takes.
extern "C" void lv_chart_get_series_area(lv_obj_t *chart, lv_area_t *area) {
    LV_NULL_RETURN(checked(chart));
    LV_NULL_RETURN(area);
    *area = series_area(chart);
}

// A cursor the chart does not own gives (0, 0), the same as a cursor that was never moved.
extern "C" lv_point_t lv_chart_get_cursor_point(lv_obj_t *chart, lv_chart_cursor_t *cursor) {
    lv_point_t none = {0, 0};
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e, none);
    LV_NULL_RETURN(cursor, none);
    if (!owns_cursor(e, cursor)) return none;
    return cursor->point;
}

// The three take and give positions from the left (the oldest point first
// while shifting), x relative to the series area; set_point_id and
// get_point_id take the series' raw ids.
extern "C" uint16_t lv_chart_get_nearest_index_from_coord(lv_obj_t *chart, lv_coord_t x) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e, 0);
    lv_area_t sa = series_area(chart);
    int32_t w = lv_area_get_width(&sa);
    if (x <= 0 || e->point_cnt < 2) return 0;
    // Together with the test above this takes care of both ends, and of areas so narrow that w or
    // w - 1 would be zero as a divisor below.
    if (x >= w - 1) return (uint16_t)(e->point_cnt - 1);
    // A column chart divides the width into equal blocks: with a width of 200 and 10 points, x =
    // 65 falls in block 3.
    if (e->type == LV_CHART_TYPE_COLUMN) return (uint16_t)LV_MATH_MIN(x * e->point_cnt / w, e->point_cnt - 1);
    // The inverse of x_of for lines, rounded to the nearer point: with a width of 201 and 11
    // points, x = 47 gives (470 + 100) / 200 = 2 and x = 50 gives 3.
    return (uint16_t)((x * (e->point_cnt - 1) + (w - 1) / 2) / (w - 1));
}

// id is a position from the left, so no nth_id here. The series matters only in a column chart,
// where its place among the visible ones shifts the result.
extern "C" lv_coord_t lv_chart_get_x_from_index(lv_obj_t *chart, lv_chart_series_t *ser, uint16_t id) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e, 0);
    LV_NULL_RETURN(ser, 0);
    if (!owns(e, ser) || id >= e->point_cnt) return 0;
    return x_of(chart, e, ser, id);
}

extern "C" lv_coord_t lv_chart_get_y_from_index(lv_obj_t *chart, lv_chart_series_t *ser, uint16_t id) {
    lv_chart_ext_t *e = checked(chart);
    LV_NULL_RETURN(e, 0);
    LV_NULL_RETURN(ser, 0);
    if (!owns(e, ser) || id >= e->point_cnt) return 0;
    // The position is turned into a raw id first, so that the value read is the one drawn at that
    // place, matching lv_chart_get_x_from_index.
    return y_of(chart, e, ser, ser->points[nth_id(e, ser, id)]);
}

// Only asks for a redraw. The setters do this themselves; it is needed after writing to a series'
// points array directly.
extern "C" void lv_chart_refresh(lv_obj_t *chart) {
    LV_NULL_RETURN(checked(chart));
    lv_obj_invalidate(chart);
}

// The previous version's names, kept for old scripts.
extern "C" void lv_chart_set_range(lv_obj_t *chart, lv_coord_t ymin, lv_coord_t ymax) {
    // The older call had no axis to choose, so it sets the primary one and leaves the secondary
    // range alone.
    lv_chart_set_y_range(chart, LV_CHART_AXIS_PRIMARY_Y, ymin, ymax);
}
extern "C" void lv_chart_clear_serie(lv_obj_t *chart, lv_chart_series_t *series) {
    lv_chart_clear_series(chart, series);
}
