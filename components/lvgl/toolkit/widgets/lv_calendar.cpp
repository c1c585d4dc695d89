// Calendars: a header with the shown month and arrows to the previous and
// next one, the day names, and six weeks of dates from Sunday. Each date is
// drawn in the DATE part's style with its own state: DISABLED for days of
// the neighbouring months, CHECKED when highlighted, FOCUSED for today,
// PRESSED while pressed. A date released on sends VALUE_CHANGED with
// lv_calendar_get_pressed_date telling which; the arrows (and the arrow
// keys) change the month.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "lv_widgets.h"

namespace {

// The callbacks of the underlying object, filled in through _lv_widget_ext_new at creation;
// cal_signal and cal_design call them before doing their own work.
lv_signal_cb_t cal_ancestor;
lv_design_cb_t cal_ancestor_design;

// Starts with Sunday to match lv_calendar_get_day_of_week, where Sunday is 0, and the columns of
// the dates' grid.
const char *const kDayNames[7] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
const char *const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

lv_calendar_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_calendar_ext_t *>(o->ext_attr) : nullptr;
}

bool leap(uint32_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in(int32_t year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month out of range gets 31 rather than an index outside the table.
    if (month < 1 || month > 12) return 31;
    // February has 29 days in leap years: 2024 and 2000 give 29, 1900 gives 28.
    return month == 2 && leap((uint32_t)year) ? 29 : kDays[month - 1];
}

// The calendar's three bands in absolute coordinates. They are computed anew for each drawing and
// each hit test and never stored, so they always follow the current size and styles.
struct Layout {
    lv_area_t header, day_names, dates;
};

lv_coord_t line_of(const lv_obj_t *cal, uint8_t part) {
    return lv_font_get_line_height(lv_obj_get_style_text_font(cal, part));
}

// Stacks the bands from the top. The header and the day names are one text line plus their own
// padding, and the dates get whatever height is left, which can be nothing in a small calendar.
Layout layout_of(const lv_obj_t *cal) {
    Layout l;
    lv_area_t in = cal->coords;
    in.x1 = (lv_coord_t)(in.x1 + lv_obj_get_style_pad_left(cal, LV_CALENDAR_PART_BG));
    in.x2 = (lv_coord_t)(in.x2 - lv_obj_get_style_pad_right(cal, LV_CALENDAR_PART_BG));
    in.y1 = (lv_coord_t)(in.y1 + lv_obj_get_style_pad_top(cal, LV_CALENDAR_PART_BG));
    in.y2 = (lv_coord_t)(in.y2 - lv_obj_get_style_pad_bottom(cal, LV_CALENDAR_PART_BG));
    lv_coord_t gap = lv_obj_get_style_pad_inner(cal, LV_CALENDAR_PART_BG);
    lv_coord_t hh = (lv_coord_t)(line_of(cal, LV_CALENDAR_PART_HEADER) +
                                 lv_obj_get_style_pad_top(cal, LV_CALENDAR_PART_HEADER) +
                                 lv_obj_get_style_pad_bottom(cal, LV_CALENDAR_PART_HEADER));
    lv_coord_t dh = (lv_coord_t)(line_of(cal, LV_CALENDAR_PART_DAY_NAMES) +
                                 lv_obj_get_style_pad_top(cal, LV_CALENDAR_PART_DAY_NAMES) +
                                 lv_obj_get_style_pad_bottom(cal, LV_CALENDAR_PART_DAY_NAMES));
    l.header = {in.x1, in.y1, in.x2, (lv_coord_t)(in.y1 + hh - 1)};
    // Areas include their last pixel, hence the + 1 for a start and none for an end. With a header
    // from 0 to 27, a gap of 5 and dh 22, the day names take 33 to 54 and the dates start at 60.
    l.day_names = {in.x1, (lv_coord_t)(l.header.y2 + 1 + gap), in.x2, (lv_coord_t)(l.header.y2 + gap + dh)};
    l.dates = {in.x1, (lv_coord_t)(l.day_names.y2 + 1 + gap), in.x2, in.y2};
    return l;
}

// Cell i (0..41) of the dates' grid: its date and whether it is of the shown month.
lv_calendar_date_t date_of_cell(const lv_calendar_ext_t *e, int i, bool *own) {
    // The weekday of the 1st is also the number of cells before it. March 2024 starts on a Friday,
    // so first is 5 and cell 5 is the 1st.
    int first = lv_calendar_get_day_of_week(e->showed.year, (uint32_t)e->showed.month, 1);
    int day = i - first + 1;
    lv_calendar_date_t d = e->showed;
    int n = days_in(e->showed.year, e->showed.month);
    *own = day >= 1 && day <= n;
    if (day < 1) {
        d.month = (int8_t)(d.month - 1);
        if (d.month < 1) {
            d.month = 12;
            d.year = (uint16_t)(d.year - 1);
        }
        // day is zero or negative here and counts back from the end of the previous month: for
        // March 2024, cell 0 gives -4, and -4 + 29 is 25 February. At most six cells come before
        // the 1st, so one month back is enough.
        day += days_in(d.year, d.month);
    } else if (day > n) {
        // Days past the end run on into the next month: for March 2024, cell 36 gives 32, which
        // becomes 1 April. At most 14 cells are left over, so this never goes beyond that one
        // month.
        day -= n;
        d.month = (int8_t)(d.month + 1);
        if (d.month > 12) {
            d.month = 1;
            d.year = (uint16_t)(d.year + 1);
        }
    }
    d.day = (int8_t)day;
    return d;
}

// Serves both grids: six rows mean the dates, any other count the line of day names. The columns
// come from the dates' area in both cases, so names and dates line up.
lv_area_t cell_area(const Layout &l, int col, int row, int rows) {
    lv_coord_t w = lv_area_get_width(&l.dates), h = lv_area_get_height(rows == 6 ? &l.dates : &l.day_names);
    lv_coord_t y0 = rows == 6 ? l.dates.y1 : l.day_names.y1;
    // Both edges are computed from the full width or height, so neighbouring cells meet without
    // gaps and the last one ends at the area's edge. With a width of 100, column 0 spans 0 to 13,
    // column 1 spans 14 to 27 and column 6 spans 85 to 99.
    return {(lv_coord_t)(l.dates.x1 + w * col / 7), (lv_coord_t)(y0 + h * row / rows),
            (lv_coord_t)(l.dates.x1 + w * (col + 1) / 7 - 1), (lv_coord_t)(y0 + h * (row + 1) / rows - 1)};
}

bool same(const lv_calendar_date_t &a, const lv_calendar_date_t &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Draws a text centred in an area with the part's style in the given state.
void draw_text(lv_obj_t *cal, uint8_t part, lv_state_t state, const lv_area_t *a, const lv_area_t *clip,
               const char *txt, bool with_rect) {
    // The style lookups read the object's state, so it is swapped while the descriptors are filled
    // and put back before drawing. Returning in between would leave the calendar in the state of
    // one cell.
    lv_state_t own = cal->state;
    cal->state = state;
    lv_draw_label_dsc_t l;
    lv_draw_label_dsc_init(&l);
    lv_obj_init_draw_label_dsc(cal, part, &l);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    if (with_rect) lv_obj_init_draw_rect_dsc(cal, part, &d);
    cal->state = own;
    if (with_rect) lv_draw_rect(a, clip, &d);
    l.flag |= LV_TXT_FLAG_CENTER;
    lv_coord_t lh = lv_font_get_line_height(l.font);
    lv_area_t ta = *a;
    // One line of text is assumed: in an area 30 high with a line height of 16, the text starts 7
    // below the top.
    ta.y1 = (lv_coord_t)(a->y1 + (lv_area_get_height(a) - lh) / 2);
    ta.y2 = (lv_coord_t)(ta.y1 + lh - 1);
    lv_area_t tc;
    // The text is limited to its own area, so a wide number or name can't run into the next cell.
    if (_lv_area_intersect(&tc, clip, a)) lv_draw_label(&ta, &tc, &l, txt, nullptr);
}

lv_design_res_t cal_design(lv_obj_t *cal, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode != LV_DESIGN_DRAW_MAIN) return cal_ancestor_design(cal, clip, mode);
    cal_ancestor_design(cal, clip, mode);
    lv_calendar_ext_t *e = ext_of(cal);
    Layout l = layout_of(cal);
    // These states carry a meaning of their own for single dates and arrows, so the calendar's own
    // are removed first. Otherwise a focused calendar would mark every date as today.
    lv_state_t base = cal->state & (lv_state_t) ~(LV_STATE_PRESSED | LV_STATE_CHECKED | LV_STATE_FOCUSED |
                                                  LV_STATE_DISABLED);

    // The header: its box, the month in the middle, the arrows at the sides.
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_obj_init_draw_rect_dsc(cal, LV_CALENDAR_PART_HEADER, &d);
    lv_draw_rect(&l.header, clip, &d);
    char title[32];
    // The getter hands out a writable pointer to the shown date, so the month can be out of range
    // despite the setter's check; the table is then read at January.
    int m = e->showed.month >= 1 && e->showed.month <= 12 ? e->showed.month : 1;
    snprintf(title, sizeof title, "%u %s", (unsigned)e->showed.year, kMonthNames[m - 1]);
    lv_area_t inner = l.header;
    inner.x1 = (lv_coord_t)(inner.x1 + lv_obj_get_style_pad_left(cal, LV_CALENDAR_PART_HEADER));
    inner.x2 = (lv_coord_t)(inner.x2 - lv_obj_get_style_pad_right(cal, LV_CALENDAR_PART_HEADER));
    draw_text(cal, LV_CALENDAR_PART_HEADER, base, &inner, clip, title, false);
    lv_coord_t aw = (lv_coord_t)(lv_area_get_width(&l.header) / 7);
    // Each arrow takes a seventh of the header's width, inside its padding. hit uses the same
    // measure plus the padding, so the two must be changed together.
    lv_area_t left = {inner.x1, inner.y1, (lv_coord_t)(inner.x1 + aw - 1), inner.y2};
    lv_area_t right = {(lv_coord_t)(inner.x2 - aw + 1), inner.y1, inner.x2, inner.y2};
    draw_text(cal, LV_CALENDAR_PART_HEADER, base | (e->btn_pressing < 0 ? LV_STATE_PRESSED : 0), &left, clip,
              LV_SYMBOL_LEFT, false);
    draw_text(cal, LV_CALENDAR_PART_HEADER, base | (e->btn_pressing > 0 ? LV_STATE_PRESSED : 0), &right, clip,
              LV_SYMBOL_RIGHT, false);

    for (int c = 0; c < 7; c++) {
        lv_area_t a = cell_area(l, c, 0, 1);
        draw_text(cal, LV_CALENDAR_PART_DAY_NAMES, base, &a, clip, kDayNames[c], false);
    }

    for (int i = 0; i < 42; i++) {
        lv_area_t a = cell_area(l, i % 7, i / 7, 6);
        lv_area_t ca;
        if (!_lv_area_intersect(&ca, clip, &a)) continue;
        bool own = false;
        lv_calendar_date_t date = date_of_cell(e, i, &own);
        lv_state_t s = base;
        // The marks add up, so one date can be today, highlighted and pressed at once. Whole dates
        // are compared, which means that a neighbouring month's days in the grid get their marks
        // too.
        if (!own) s |= LV_STATE_DISABLED;
        if (same(date, e->today)) s |= LV_STATE_FOCUSED;
        for (uint16_t h = 0; h < e->highlighted_num; h++)
            if (same(date, e->highlighted[h])) s |= LV_STATE_CHECKED;
        if (e->pressing && same(date, e->pressed)) s |= LV_STATE_PRESSED;
        char num[8];
        snprintf(num, sizeof num, "%d", date.day);
        draw_text(cal, LV_CALENDAR_PART_DATE, s, &a, clip, num, true);
    }
    return LV_DESIGN_RES_OK;
}

// Moves one month back (-1) or on (1), carrying into the year: January 2024 with -1 becomes
// December 2023. No event is sent, and the day in showed stays as it was.
void step_month(lv_obj_t *cal, int dir) {
    lv_calendar_ext_t *e = ext_of(cal);
    int m = e->showed.month + dir;
    if (m < 1) {
        m = 12;
        e->showed.year = (uint16_t)(e->showed.year - 1);
    } else if (m > 12) {
        m = 1;
        e->showed.year = (uint16_t)(e->showed.year + 1);
    }
    e->showed.month = (int8_t)m;
    lv_obj_invalidate(cal);
}

// What is under an absolute point: an arrow (-1, 1) or a date.
void hit(lv_obj_t *cal, const lv_point_t *p) {
    lv_calendar_ext_t *e = ext_of(cal);
    Layout l = layout_of(cal);
    // Both marks are cleared first, so sliding onto the title, the day names or outside the
    // calendar leaves nothing pressed. The date in pressed is kept.
    e->btn_pressing = 0;
    e->pressing = 0;
    if (_lv_area_is_point_on(&l.header, p, 0)) {
        lv_coord_t aw = (lv_coord_t)(lv_area_get_width(&l.header) / 7);
        // The padding outside the arrow counts as part of it, so a touch at the very edge of the
        // header works as well.
        if (p->x < l.header.x1 + aw + lv_obj_get_style_pad_left(cal, LV_CALENDAR_PART_HEADER))
            e->btn_pressing = -1;
        else if (p->x > l.header.x2 - aw - lv_obj_get_style_pad_right(cal, LV_CALENDAR_PART_HEADER))
            e->btn_pressing = 1;
    } else if (_lv_area_is_point_on(&l.dates, p, 0) && lv_area_get_height(&l.dates) > 0) {
        // Scales the offset to a column: 50 pixels into a width of 100 gives 350 / 100 = 3. The
        // test above has ruled out a height of zero for the row's division.
        int col = (p->x - l.dates.x1) * 7 / lv_area_get_width(&l.dates);
        int row = (p->y - l.dates.y1) * 6 / lv_area_get_height(&l.dates);
        bool own;
        // Stores a full date, so a day of a neighbouring month is reported with its own month and
        // year. The shown month does not change.
        e->pressed = date_of_cell(e, LV_MATH_MIN(row, 5) * 7 + LV_MATH_MIN(col, 6), &own);
        e->pressing = 1;
    }
}

lv_res_t cal_signal(lv_obj_t *cal, lv_signal_t sign, void *param) {
    lv_calendar_ext_t *e = ext_of(cal);
    // Handled before the ancestor, since the lists of the three extra parts are kept in the
    // calendar's extended data.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        switch (info->part) {
        case LV_CALENDAR_PART_BG:
            info->result = &cal->style_list;
            return LV_RES_OK;
        case LV_CALENDAR_PART_HEADER:
            info->result = &e->style_header;
            return LV_RES_OK;
        case LV_CALENDAR_PART_DAY_NAMES:
            info->result = &e->style_day_names;
            return LV_RES_OK;
        case LV_CALENDAR_PART_DATE:
            info->result = &e->style_date_nums;
            return LV_RES_OK;
        default:
            return LV_ANCESTOR_SIGNAL(cal_ancestor, cal, sign, param);
        }
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(cal_ancestor, cal, sign, param);
    if (r != LV_RES_OK) return r;
    // Only meaningful for the press signals; the other cases read param as something else or not
    // at all.
    auto *indev = static_cast<lv_indev_t *>(param);
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_calendar");
    case LV_SIGNAL_CLEANUP:
        // The calendar owns the highlighted dates, whether handed over by the caller or allocated
        // when copying.
        lv_port_free(e->highlighted);
        e->highlighted = nullptr;
        e->highlighted_num = 0;
        _lv_style_list_reset(&e->style_header);
        _lv_style_list_reset(&e->style_day_names);
        _lv_style_list_reset(&e->style_date_nums);
        break;
    case LV_SIGNAL_PRESSED:
    case LV_SIGNAL_PRESSING: {
        // Only pointers have a position to test. Other devices leave both marks at zero, so their
        // release does nothing below.
        if (!indev || indev->driver.type != LV_INDEV_TYPE_POINTER) break;
        lv_point_t p;
        lv_indev_get_point(indev, &p);
        lv_calendar_date_t was = e->pressed;
        int8_t arrow = e->btn_pressing;
        uint8_t pressing = e->pressing;
        hit(cal, &p);
        // PRESSING arrives again and again while the finger is down, so the calendar is redrawn
        // only when the target has changed.
        if (arrow != e->btn_pressing || pressing != e->pressing || !same(was, e->pressed))
            lv_obj_invalidate(cal);
        break;
    }
    case LV_SIGNAL_PRESS_LOST:
        // Forgetting the target here keeps a release that comes later from changing the month or
        // reporting a date.
        e->btn_pressing = 0;
        e->pressing = 0;
        lv_obj_invalidate(cal);
        break;
    case LV_SIGNAL_RELEASED:
        // What counts is the target at the last press signal, not the one first touched. An arrow
        // changes the month without an event; a date sends one.
        if (e->btn_pressing) {
            step_month(cal, e->btn_pressing);
            e->btn_pressing = 0;
        } else if (e->pressing) {
            // Only the mark is cleared; pressed keeps the date, so that the handler can read it.
            // The event goes last and its result is returned, so nothing here touches the calendar
            // afterwards.
            e->pressing = 0;
            lv_obj_invalidate(cal);
            return lv_event_send(cal, LV_EVENT_VALUE_CHANGED, nullptr);
        }
        break;
    case LV_SIGNAL_CONTROL: {
        uint32_t c = *static_cast<const uint32_t *>(param);
        if (c == LV_KEY_RIGHT || c == LV_KEY_UP) step_month(cal, 1);
        if (c == LV_KEY_LEFT || c == LV_KEY_DOWN) step_month(cal, -1);
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

} // namespace

extern "C" lv_obj_t *lv_calendar_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *cal = lv_obj_create(par, copy);
    auto *e = _lv_widget_ext_new<lv_calendar_ext_t>(cal, &cal_ancestor, &cal_ancestor_design);
    if (!e) return nullptr;
    e->today = {2018, 1, 1};
    e->showed = {2018, 1, 1};
    lv_style_list_init(&e->style_header);
    lv_style_list_init(&e->style_day_names);
    lv_style_list_init(&e->style_date_nums);
    // The signal callback hands out the style lists, so they are initialised before it is
    // installed.
    lv_obj_set_signal_cb(cal, cal_signal);
    lv_obj_set_design_cb(cal, cal_design);
    const lv_calendar_ext_t *ce = ext_of(copy);
    if (ce) {
        e->today = ce->today;
        e->showed = ce->showed;
        if (ce->highlighted_num) {
            size_t n = sizeof(lv_calendar_date_t) * ce->highlighted_num;
            // The copy needs an array of its own: each calendar frees its highlighted dates, and a
            // shared one would be freed twice.
            e->highlighted = static_cast<lv_calendar_date_t *>(lv_port_alloc(n));
            if (e->highlighted) {
                memcpy(e->highlighted, ce->highlighted, n);
                // Set only after the allocation has succeeded, as drawing reads that many entries
                // from the array.
                e->highlighted_num = ce->highlighted_num;
            }
        }
        lv_style_list_copy(&e->style_header, &ce->style_header);
        lv_style_list_copy(&e->style_day_names, &ce->style_day_names);
        lv_style_list_copy(&e->style_date_nums, &ce->style_date_nums);
        lv_obj_refresh_style_all(cal);
    } else {
        lv_obj_set_size(cal, 2 * LV_DPI, 2 * LV_DPI);
        lv_theme_apply(cal, LV_THEME_CALENDAR);
    }
    return cal;
}

extern "C" void lv_calendar_set_today_date(lv_obj_t *calendar, lv_calendar_date_t *today) {
    lv_calendar_ext_t *e = ext_of(calendar);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(today);
    // The date is copied, so the caller's variable may go away. It only moves the today mark; the
    // shown month stays.
    e->today = *today;
    lv_obj_invalidate(calendar);
}

// Months outside 1 to 12 are refused.
extern "C" void lv_calendar_set_showed_date(lv_obj_t *calendar, lv_calendar_date_t *showed) {
    lv_calendar_ext_t *e = ext_of(calendar);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(showed);
    if (showed->month < 1 || showed->month > 12) {
        LV_LOG_WARN("calendar: no such month");
        return;
    }
    e->showed = *showed;
    lv_obj_invalidate(calendar);
}

// The array is taken over (freed with lv_port_free when replaced or when the
// calendar is deleted).
extern "C" void lv_calendar_set_highlighted_dates(lv_obj_t *calendar, lv_calendar_date_t highlighted[],
                                                  uint16_t date_num) {
    lv_calendar_ext_t *e = ext_of(calendar);
    LV_NULL_RETURN(e);
    // Passing the array that is already in use must not free it, so a caller can edit it in place
    // and set it again with a new count. Any other array must come from the allocator that
    // lv_port_free belongs to.
    if (e->highlighted != highlighted) lv_port_free(e->highlighted);
    e->highlighted = highlighted;
    // A null array clears the highlights whatever count comes with it.
    e->highlighted_num = highlighted ? date_num : 0;
    lv_obj_invalidate(calendar);
}

extern "C" lv_calendar_date_t *lv_calendar_get_today_date(const lv_obj_t *calendar) {
    lv_calendar_ext_t *e = ext_of(calendar);
    LV_NULL_RETURN(e, nullptr);
    // Points into the calendar's own data: it is valid until the calendar is deleted, and a change
    // made through it shows only at the next redraw.
    return &e->today;
}

extern "C" lv_calendar_date_t *lv_calendar_get_showed_date(const lv_obj_t *calendar) {
    lv_calendar_ext_t *e = ext_of(calendar);
    LV_NULL_RETURN(e, nullptr);
    return &e->showed;
}

// The date pressed last, null before any.
extern "C" lv_calendar_date_t *lv_calendar_get_pressed_date(const lv_obj_t *calendar) {
    lv_calendar_ext_t *e = ext_of(calendar);
    LV_NULL_RETURN(e, nullptr);
    // Every date that hit stores has a day of at least 1, so year and day both zero mean that
    // nothing has been pressed yet.
    return e->pressed.year || e->pressed.day ? &e->pressed : nullptr;
}

extern "C" lv_calendar_date_t *lv_calendar_get_highlighted_dates(const lv_obj_t *calendar) {
    lv_calendar_ext_t *e = ext_of(calendar);
    LV_NULL_RETURN(e, nullptr);
    // Still owned by the calendar: callers must not free it, and it is gone once another array is
    // set.
    return e->highlighted;
}

extern "C" uint16_t lv_calendar_get_highlighted_dates_num(const lv_obj_t *calendar) {
    lv_calendar_ext_t *e = ext_of(calendar);
    LV_NULL_RETURN(e, 0);
    return e->highlighted_num;
}

// 0 for Sunday to 6 for Saturday, in the Gregorian calendar.
extern "C" uint8_t lv_calendar_get_day_of_week(uint32_t year, uint32_t month, uint32_t day) {
    // January and February are counted as the end of the year before, which puts the leap day
    // last. For 1 January 2018, a is 1 and b is 2017, the sum is 1 + 28 + 2017 + 504 - 20 + 5 =
    // 2535, and the remainder by 7 is 1, a Monday.
    uint32_t a = month < 3 ? 1 : 0;
    uint32_t b = year - a;
    return (uint8_t)((day + (31 * (month - 2 + 12 * a) / 12) + b + b / 4 - b / 100 + b / 400) % 7);
}

namespace {
// Shared by all calendars that use the theme, so they must outlive every one of them, and a
// rebuild changes them all.
lv_style_t header_st, day_names_st, date_st;
_lv_theme_stamp stamp;
} // namespace

void _lv_calendar_theme_apply(lv_obj_t *obj, int kind) {
    if (kind && stamp.renew(kind)) {
        for (lv_style_t *s : {&header_st, &day_names_st, &date_st}) {
            // A style is initialised once, before its first use; after that it holds properties,
            // which a reset has to release before it is filled again.
            if (stamp.made)
                lv_style_reset(s);
            else
                lv_style_init(s);
        }
        stamp.made = true;
        _lv_widget_palette p = _lv_widget_palette_get(kind);
        lv_coord_t pad = p.mono ? 2 : 6;
        lv_style_set_text_color(&header_st, LV_STATE_DEFAULT, p.fg);
        lv_style_set_text_color(&header_st, LV_STATE_PRESSED, p.primary);
        lv_style_set_pad_left(&header_st, LV_STATE_DEFAULT, pad);
        lv_style_set_pad_right(&header_st, LV_STATE_DEFAULT, pad);
        lv_style_set_pad_top(&header_st, LV_STATE_DEFAULT, pad);
        lv_style_set_pad_bottom(&header_st, LV_STATE_DEFAULT, pad);
        lv_style_set_text_color(&day_names_st, LV_STATE_DEFAULT, p.mono ? p.fg : lv_color_hex(0x8A8A8A));
        lv_style_set_pad_bottom(&day_names_st, LV_STATE_DEFAULT, pad);
        lv_style_set_radius(&date_st, LV_STATE_DEFAULT, p.mono ? 0 : 4);
        lv_style_set_text_color(&date_st, LV_STATE_DEFAULT, p.fg);
        lv_style_set_text_color(&date_st, LV_STATE_DISABLED, p.mono ? p.fg : p.border);
        // Highlighted dates are filled and today gets a border, so a date that is both shows both
        // marks.
        lv_style_set_bg_opa(&date_st, LV_STATE_CHECKED, LV_OPA_COVER);
        lv_style_set_bg_color(&date_st, LV_STATE_CHECKED, p.primary);
        lv_style_set_text_color(&date_st, LV_STATE_CHECKED, p.bg);
        lv_style_set_border_width(&date_st, LV_STATE_FOCUSED, p.mono ? 1 : 2);
        lv_style_set_border_color(&date_st, LV_STATE_FOCUSED, p.primary);
        lv_style_set_bg_opa(&date_st, LV_STATE_PRESSED, LV_OPA_30);
        lv_style_set_bg_color(&date_st, LV_STATE_PRESSED, p.fg);
    }
    // The calendar's background takes the container's theme; only the three other parts have
    // styles of their own here.
    lv_theme_apply(obj, LV_THEME_CONT);
    // Emptying the lists first keeps styles from piling up when the theme is applied again.
    lv_obj_clean_style_list(obj, LV_CALENDAR_PART_HEADER);
    lv_obj_clean_style_list(obj, LV_CALENDAR_PART_DAY_NAMES);
    lv_obj_clean_style_list(obj, LV_CALENDAR_PART_DATE);
    // Kind 0 stops here, with the parts' lists left empty.
    if (!kind) return;
    lv_obj_add_style(obj, LV_CALENDAR_PART_HEADER, &header_st);
    lv_obj_add_style(obj, LV_CALENDAR_PART_DAY_NAMES, &day_names_st);
    lv_obj_add_style(obj, LV_CALENDAR_PART_DATE, &date_st);
}
