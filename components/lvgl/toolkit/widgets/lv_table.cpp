// Tables: rows and columns of text cells drawn by the table itself. Each
// cell is a heap string whose first byte holds its format (alignment, one of
// four cell styles, crop, merge with the cell on the right). A row is as
// tall as its tallest cell's wrapped text; the table takes the size of its
// columns and rows.
#include <string.h>

#include <initializer_list>

#include "lv_widgets.h"

namespace {

// Draws a whole grid in the table's own design callback, without child objects for the cells. The
// cell strings sit in one row-major array of pointers, beside a height for each row and a width
// for each column. The cell setters call reach first, then change a string or its format byte,
// then measure again with refresh or just redraw. Measuring, drawing and hit testing walk rows and
// columns in the same order and step over merged cells in the same way, so a change to one walk
// must be made in the others too. resize alone replaces the arrays, and it ends with a refresh.
lv_signal_cb_t table_ancestor;
lv_design_cb_t table_ancestor_design;

// Stands for no row or column in pressed_row and pressed_col. The two are set to it together, so
// testing the row is enough.
constexpr uint16_t kNone = 0xFFFF;

// The format byte: bits 0-1 alignment, 2-3 type (cell style 0..3), 4 crop,
// 5 merge right. Bit 7 is always set so the byte is never a terminator.
constexpr uint8_t kAlignMask = 0x03, kTypeShift = 2, kTypeMask = 0x0C, kCrop = 0x10, kMerge = 0x20,
                  kSet = 0x80;

// Gives null for a null object or one without extended data. The public functions test that
// result, while the internal helpers rely on it being set.
lv_table_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_table_ext_t *>(o->ext_attr) : nullptr;
}

// Row-major lookup without a range check, so callers must have checked row and col. With 3
// columns, row 2 and column 1 give index 7. The result is null for a cell that was never written.
char *cell(const lv_table_ext_t *e, uint16_t row, uint16_t col) {
    return e->cell_data[(size_t)row * e->col_cnt + col];
}

// A cell that was never written reads as the bare kSet byte: alignment 0, type 0, no crop and no
// merge. Reading a format therefore never allocates.
uint8_t format_of(const lv_table_ext_t *e, uint16_t row, uint16_t col) {
    const char *c = cell(e, row, col);
    return c ? (uint8_t)c[0] : (uint8_t)kSet;
}

// Makes the cell exist (an empty text) so its format can be kept; false when
// memory ran out.
bool ensure_cell(lv_table_ext_t *e, uint16_t row, uint16_t col) {
    char **slot = &e->cell_data[(size_t)row * e->col_cnt + col];
    if (*slot) return true;
    // Two bytes are the smallest valid cell, the format byte and the terminator of an empty text.
    char *c = static_cast<char *>(lv_mem_alloc(2));
    if (!c) return false;
    c[0] = (char)kSet;
    c[1] = 0;
    *slot = c;
    return true;
}

// Replaces only the bits in mask and leaves the text and the other format bits alone. Format 0x81
// with mask 0x0C and bits 0x08 becomes 0x89. When the cell can't be allocated, the request is
// dropped and the cell keeps its default format.
void set_format(lv_table_ext_t *e, uint16_t row, uint16_t col, uint8_t mask, uint8_t bits) {
    if (!ensure_cell(e, row, col)) return;
    char *c = cell(e, row, col);
    c[0] = (char)((((uint8_t)c[0]) & ~mask) | (bits & mask) | kSet);
}

// Sides are numbered 0 left, 1 right, 2 top, and anything else means bottom.
lv_coord_t bg_pad(const lv_obj_t *t, int side) {
    switch (side) {
    case 0:
        return lv_obj_get_style_pad_left(t, LV_TABLE_PART_BG);
    case 1:
        return lv_obj_get_style_pad_right(t, LV_TABLE_PART_BG);
    case 2:
        return lv_obj_get_style_pad_top(t, LV_TABLE_PART_BG);
    default:
        return lv_obj_get_style_pad_bottom(t, LV_TABLE_PART_BG);
    }
}

// Turns the type bits into a style part, which relies on the four cell parts having consecutive
// numbers. Format 0x88 has type 2 and gives CELL1 + 2, that is CELL3.
uint8_t part_of(uint8_t format) {
    return (uint8_t)(LV_TABLE_PART_CELL1 + ((format & kTypeMask) >> kTypeShift));
}

// The width of the cell with the cells merged into it.
lv_coord_t merged_width(const lv_table_ext_t *e, uint16_t row, uint16_t col, uint16_t *span) {
    lv_coord_t w = e->col_w[col];
    uint16_t c = col;
    // The merge bit is read from the cell just reached, so merges chain. With widths 50, 60 and 70
    // and the bit set in columns 0 and 1, column 0 gets width 180 and a span of 3. A merge bit in
    // the last column has no effect.
    while (c + 1 < e->col_cnt && (format_of(e, row, c) & kMerge)) {
        c++;
        w = (lv_coord_t)(w + e->col_w[c]);
    }
    // The span counts the starting cell, so it is 1 for a cell without a merge.
    if (span) *span = (uint16_t)(c - col + 1);
    return w;
}

lv_coord_t text_height(const lv_obj_t *t, uint8_t part, const char *txt, lv_coord_t w, bool crop) {
    const lv_font_t *font = lv_obj_get_style_text_font(t, part);
    lv_coord_t line = lv_font_get_line_height(font);
    // Cropped text is not wrapped and an empty cell still needs room, so both count as one line
    // and the width is not used.
    if (crop || !txt || !txt[0]) return line;
    lv_point_t size;
    _lv_txt_get_size(&size, txt, font, lv_obj_get_style_text_letter_space(t, part),
                     lv_obj_get_style_text_line_space(t, part), w, LV_TXT_FLAG_NONE);
    // The result is at least one line high, whatever the measured size is.
    return LV_MATH_MAX(line, size.y);
}

// Row heights from the cells' texts, then the table's own size.
void refresh(lv_obj_t *t) {
    // Needs row_h to have row_cnt entries, which is why resize installs its new arrays and counts
    // before calling this.
    lv_table_ext_t *e = ext_of(t);
    for (uint16_t r = 0; r < e->row_cnt; r++) {
        // Starting from 0 means that a table without columns gets rows of height 0.
        lv_coord_t h = 0;
        for (uint16_t c = 0; c < e->col_cnt; c++) {
            uint16_t span = 1;
            lv_coord_t w = merged_width(e, r, c, &span);
            uint8_t f = format_of(e, r, c);
            uint8_t part = part_of(f);
            lv_coord_t pl = lv_obj_get_style_pad_left(t, part), pr = lv_obj_get_style_pad_right(t, part);
            lv_coord_t pt = lv_obj_get_style_pad_top(t, part), pb = lv_obj_get_style_pad_bottom(t, part);
            // The text starts after the format byte. A missing cell passes null, which text_height
            // counts as one line.
            const char *txt = cell(e, r, c) ? cell(e, r, c) + 1 : nullptr;
            // Padding can be wider than the cell, so the wrapping width is kept at 1 or more.
            lv_coord_t tw = (lv_coord_t)LV_MATH_MAX(1, w - pl - pr);
            h = LV_MATH_MAX(h, (lv_coord_t)(text_height(t, part, txt, tw, f & kCrop) + pt + pb));
            // Steps over the merged cells, whose own texts must not affect the row height. A span
            // of 3 at column 0 sets c to 2, and the loop's increment goes on to 3.
            c = (uint16_t)(c + span - 1);
        }
        e->row_h[r] = h;
    }
    // The sums are kept in 32 bits because many rows or columns can add up to more than a
    // coordinate holds. They are cut to LV_COORD_MAX only when the size is set.
    int32_t w = bg_pad(t, 0) + bg_pad(t, 1), h = bg_pad(t, 2) + bg_pad(t, 3);
    for (uint16_t c = 0; c < e->col_cnt; c++)
        w += e->col_w[c];
    for (uint16_t r = 0; r < e->row_cnt; r++)
        h += e->row_h[r];
    lv_obj_set_size(t, (lv_coord_t)LV_MATH_MIN(w, LV_COORD_MAX), (lv_coord_t)LV_MATH_MIN(h, LV_COORD_MAX));
    // The contents may have changed while the size stayed the same, so a redraw is asked for in
    // either case.
    lv_obj_invalidate(t);
}

// Resizes the cell array to rows x cols, keeping the cells that stay.
bool resize(lv_obj_t *t, uint16_t rows, uint16_t cols) {
    lv_table_ext_t *e = ext_of(t);
    size_t n = (size_t)rows * cols;
    // Both new arrays are allocated before the old ones are touched, so running out of memory
    // leaves the table as it was. A count of 0 still allocates one element, so a null result can
    // only mean failure.
    auto **cells = static_cast<char **>(lv_mem_alloc(sizeof(char *) * (n ? n : 1)));
    auto *row_h = static_cast<lv_coord_t *>(lv_mem_alloc(sizeof(lv_coord_t) * (rows ? rows : 1)));
    if (!cells || !row_h) {
        lv_mem_free(cells);
        lv_mem_free(row_h);
        LV_LOG_WARN("table: out of memory");
        return false;
    }
    // Cells that are new after growing must be null, which the rest of the code reads as empty
    // with the default format.
    memset(cells, 0, sizeof(char *) * (n ? n : 1));
    memset(row_h, 0, sizeof(lv_coord_t) * (rows ? rows : 1));
    // The old counts must stay in e until this loop ends, because cell() computes the old index
    // from them. Each string is either moved to its new index or freed. Going from 2x3 to 2x2,
    // cell (1,0) moves from index 3 to 2, and the two cells of column 2 are freed.
    for (uint16_t r = 0; r < e->row_cnt; r++)
        for (uint16_t c = 0; c < e->col_cnt; c++) {
            char *old = cell(e, r, c);
            if (r < rows && c < cols)
                cells[(size_t)r * cols + c] = old;
            else
                lv_mem_free(old);
        }
    lv_mem_free(e->cell_data);
    lv_mem_free(e->row_h);
    e->cell_data = cells;
    e->row_h = row_h;
    e->row_cnt = rows;
    e->col_cnt = cols;
    // The pressed cell may no longer exist in the new shape, so it is forgotten even when the
    // table grew.
    e->pressed_row = e->pressed_col = kNone;
    refresh(t);
    return true;
}

lv_design_res_t table_design(lv_obj_t *t, const lv_area_t *clip, lv_design_mode_t mode) {
    // Cells are drawn only in the main phase. The other modes are answered by the base object
    // alone.
    if (mode != LV_DESIGN_DRAW_MAIN) return table_ancestor_design(t, clip, mode);
    // The base object draws first, so that its background lies under the cells.
    table_ancestor_design(t, clip, mode);
    lv_table_ext_t *e = ext_of(t);
    lv_coord_t y = (lv_coord_t)(t->coords.y1 + bg_pad(t, 2));
    // The comma order matters: y moves by the height of the current row before r is increased.
    // Because this is in the loop header, rows skipped with continue move y as well.
    for (uint16_t r = 0; r < e->row_cnt; y = (lv_coord_t)(y + e->row_h[r]), r++) {
        // Rows go downwards, so once one starts below the clip area the rest do too.
        if (y > clip->y2) break;
        if (y + e->row_h[r] - 1 < clip->y1) continue;
        lv_coord_t x = (lv_coord_t)(t->coords.x1 + bg_pad(t, 0));
        for (uint16_t c = 0; c < e->col_cnt; c++) {
            uint16_t span = 1;
            lv_coord_t w = merged_width(e, r, c, &span);
            lv_area_t a = {x, y, (lv_coord_t)(x + w - 1), (lv_coord_t)(y + e->row_h[r] - 1)};
            // x and c are moved past the cell and its merged neighbours before the clip test
            // below, so a skipped cell still leaves the next one in the right place.
            x = (lv_coord_t)(x + w);
            uint8_t f = format_of(e, r, c);
            uint8_t part = part_of(f);
            const char *txt = cell(e, r, c) ? cell(e, r, c) + 1 : "";
            c = (uint16_t)(c + span - 1);
            lv_area_t ca;
            if (!_lv_area_intersect(&ca, clip, &a)) continue;
            lv_draw_rect_dsc_t d;
            lv_draw_rect_dsc_init(&d);
            lv_obj_init_draw_rect_dsc(t, part, &d);
            // The full cell area is passed along with the clip, so borders stay on the cell's real
            // edges during a partial redraw.
            lv_draw_rect(&a, clip, &d);
            if (!txt[0]) continue;
            lv_draw_label_dsc_t l;
            lv_draw_label_dsc_init(&l);
            lv_obj_init_draw_label_dsc(t, part, &l);
            uint8_t align = f & kAlignMask;
            // Left alignment needs no flag, as it is what the label drawing does by default.
            if (align == LV_LABEL_ALIGN_CENTER) l.flag |= LV_TXT_FLAG_CENTER;
            if (align == LV_LABEL_ALIGN_RIGHT) l.flag |= LV_TXT_FLAG_RIGHT;
            // The expand flag turns off wrapping at the cell's width, matching the single line
            // that text_height counts for a cropped cell.
            if (f & kCrop) l.flag |= LV_TXT_FLAG_EXPAND;
            // The text area is the cell less the padding of its style, the same padding that
            // refresh subtracts when it measures the wrapping.
            lv_area_t ta = {(lv_coord_t)(a.x1 + lv_obj_get_style_pad_left(t, part)),
                            (lv_coord_t)(a.y1 + lv_obj_get_style_pad_top(t, part)),
                            (lv_coord_t)(a.x2 - lv_obj_get_style_pad_right(t, part)),
                            (lv_coord_t)(a.y2 - lv_obj_get_style_pad_bottom(t, part))};
            lv_area_t tc;
            // Cropped text is cut at the cell's inner edges.
            if (_lv_area_intersect(&tc, clip, (f & kCrop) ? &ta : &a))
                lv_draw_label(&ta, &tc, &l, txt, nullptr);
        }
    }
    return LV_DESIGN_RES_OK;
}

// The cell under an absolute point, false when none.
bool cell_at(const lv_obj_t *t, const lv_point_t *p, uint16_t *row, uint16_t *col) {
    lv_table_ext_t *e = ext_of(t);
    lv_coord_t y = (lv_coord_t)(t->coords.y1 + bg_pad(t, 2));
    for (uint16_t r = 0; r < e->row_cnt; r++) {
        // The start is included and the end is not, so two touching rows never both match. A row
        // at y 10 with height 20 takes 10 to 29. Columns are tested in the same way.
        if (p->y >= y && p->y < y + e->row_h[r]) {
            lv_coord_t x = (lv_coord_t)(t->coords.x1 + bg_pad(t, 0));
            for (uint16_t c = 0; c < e->col_cnt; c++) {
                uint16_t span = 1;
                lv_coord_t w = merged_width(e, r, c, &span);
                if (p->x >= x && p->x < x + w) {
                    *row = r;
                    *col = c;
                    // For merged cells the column reported is the first of the span, the one whose
                    // text is shown.
                    return true;
                }
                x = (lv_coord_t)(x + w);
                c = (uint16_t)(c + span - 1);
            }
            // The point is in this row but beside its cells, in the left or right padding, so no
            // later row can match. The outputs are left untouched whenever false is returned, and
            // the callers here then set kNone themselves.
            return false;
        }
        y = (lv_coord_t)(y + e->row_h[r]);
    }
    return false;
}

lv_res_t table_signal(lv_obj_t *t, lv_signal_t sign, void *param) {
    lv_table_ext_t *e = ext_of(t);
    // Style requests are answered before the base handler runs, because the four cell parts and
    // their style lists belong to the table.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_TABLE_PART_BG) {
            info->result = &t->style_list;
            return LV_RES_OK;
        }
        if (info->part >= LV_TABLE_PART_CELL1 && info->part <= LV_TABLE_PART_CELL4) {
            info->result = &e->cell_style[info->part - LV_TABLE_PART_CELL1];
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(table_ancestor, t, sign, param);
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(table_ancestor, t, sign, param);
    // A result other than LV_RES_OK can mean that the object was deleted during the signal, so e
    // must not be used after it.
    if (r != LV_RES_OK) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_table");
    case LV_SIGNAL_CLEANUP:
        // The strings are freed before the array that holds their pointers. The product is taken
        // as size_t so that it can't wrap at 16 bits.
        for (size_t i = 0; i < (size_t)e->row_cnt * e->col_cnt; i++)
            lv_mem_free(e->cell_data[i]);
        lv_mem_free(e->cell_data);
        lv_mem_free(e->row_h);
        // Cleared pointers and zero counts leave an empty table, so a later signal finds nothing
        // to walk or free again.
        e->cell_data = nullptr;
        e->row_h = nullptr;
        e->row_cnt = e->col_cnt = 0;
        for (auto &s : e->cell_style)
            _lv_style_list_reset(&s);
        break;
    case LV_SIGNAL_STYLE_CHG:
        // Fonts and padding decide the row heights, so a style change means measuring again. After
        // cleanup row_h is null and this is skipped.
        if (e->row_h) refresh(t);
        break;
    case LV_SIGNAL_PRESSED:
    case LV_SIGNAL_PRESSING: {
        auto *indev = static_cast<lv_indev_t *>(param);
        // Only pointer devices have a position on the screen. With keys or an encoder the stored
        // cell is left as it is.
        if (!indev || indev->driver.type != LV_INDEV_TYPE_POINTER) break;
        lv_point_t p;
        lv_indev_get_point(indev, &p);
        // This runs again while the press is held, so the stored cell follows the pointer. Sliding
        // off the cells clears it.
        if (!cell_at(t, &p, &e->pressed_row, &e->pressed_col)) e->pressed_row = e->pressed_col = kNone;
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

// Row and column in range (rows grow to take a cell below the last), or false.
bool reach(lv_obj_t *t, uint16_t row, uint16_t col) {
    // The cell setters call this before they use a cell index. Growing goes through resize, which
    // replaces cell_data and row_h, so a pointer into either array taken earlier is stale
    // afterwards.
    lv_table_ext_t *e = ext_of(t);
    if (col >= e->col_cnt) {
        LV_LOG_WARN("table: invalid column");
        return false;
    }
    if (row >= e->row_cnt && !resize(t, (uint16_t)(row + 1), e->col_cnt)) return false;
    return true;
}

} // namespace

extern "C" lv_obj_t *lv_table_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *t = lv_obj_create(par, copy);
    auto *e = _lv_widget_ext_new<lv_table_ext_t>(t, &table_ancestor, &table_ancestor_design);
    if (!e) return nullptr;
    for (auto &s : e->cell_style)
        lv_style_list_init(&s);
    // Every column slot gets a default width, not just those in use. resize leaves col_w alone, so
    // columns added later already have a width.
    for (auto &w : e->col_w)
        w = LV_DPI;
    e->pressed_row = e->pressed_col = kNone;
    // The callbacks are installed once the style lists are ready, because table_signal hands those
    // lists out on request.
    lv_obj_set_signal_cb(t, table_signal);
    lv_obj_set_design_cb(t, table_design);
    const lv_table_ext_t *ce = ext_of(copy);
    if (ce) {
        for (int i = 0; i < 4; i++)
            lv_style_list_copy(&e->cell_style[i], &ce->cell_style[i]);
        memcpy(e->col_w, ce->col_w, sizeof e->col_w);
        // The widths are copied first because resize measures the table. If it fails, the new
        // table is still returned, without the source's cells.
        if (resize(t, ce->row_cnt, ce->col_cnt)) {
            // The cells' texts and formats are copied too.
            for (uint16_t r = 0; r < ce->row_cnt; r++)
                for (uint16_t c = 0; c < ce->col_cnt; c++) {
                    const char *src = cell(ce, r, c);
                    if (!src) continue;
                    // The format byte is never zero, so strlen counts it with the text. A cell
                    // holding "ab" has length 3 and takes 4 bytes with its terminator.
                    size_t len = strlen(src) + 1;
                    char *dst = static_cast<char *>(lv_mem_alloc(len));
                    if (dst) memcpy(dst, src, len);
                    // A failed allocation stores null, so that one cell is empty and the copying
                    // goes on.
                    e->cell_data[(size_t)r * e->col_cnt + c] = dst;
                }
            // resize measured the rows while the cells were still empty, so the heights are
            // computed again with the texts.
            refresh(t);
        }
    } else {
        // A new table starts with a single empty cell. Only this branch applies the theme, since a
        // copy takes its styles from the source.
        resize(t, 1, 1);
        lv_theme_apply(t, LV_THEME_TABLE);
    }
    return t;
}

extern "C" void lv_table_set_cell_value(lv_obj_t *table, uint16_t row, uint16_t col, const char *txt) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(txt);
    if (!reach(table, row, col)) return;
    // The new string takes over the old format, so changing the text keeps alignment, type, crop
    // and merge.
    uint8_t f = format_of(e, row, col);
    size_t len = strlen(txt);
    // The two extra bytes are the format byte in front and the terminator behind. If memory runs
    // out, the old text stays.
    char *c = static_cast<char *>(lv_mem_alloc(len + 2));
    if (!c) return;
    c[0] = (char)f;
    memcpy(c + 1, txt, len + 1);
    char **slot = &e->cell_data[(size_t)row * e->col_cnt + col];
    // The old string is freed only after txt was copied, so txt may be the pointer that
    // lv_table_get_cell_value returned for this same cell.
    lv_mem_free(*slot);
    *slot = c;
    refresh(table);
}

extern "C" void lv_table_set_row_cnt(lv_obj_t *table, uint16_t row_cnt) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e);
    // Fewer rows free the cells that are cut off, and their texts don't return when the table
    // grows again.
    resize(table, row_cnt, e->col_cnt);
}

extern "C" void lv_table_set_col_cnt(lv_obj_t *table, uint16_t col_cnt) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e);
    // The width array has a fixed size, unlike the cells, so the column count is limited here.
    if (col_cnt > _LV_TABLE_COL_MAX) {
        LV_LOG_WARN("table: too many columns");
        return;
    }
    resize(table, e->row_cnt, col_cnt);
}

extern "C" void lv_table_set_col_width(lv_obj_t *table, uint16_t col_id, lv_coord_t w) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e);
    // The check is against the array's limit and not the current column count, so a width can be
    // set before its column exists.
    if (col_id >= _LV_TABLE_COL_MAX) return;
    e->col_w[col_id] = (lv_coord_t)LV_MATH_MAX(0, w);
    refresh(table);
}

extern "C" void lv_table_set_cell_align(lv_obj_t *table, uint16_t row, uint16_t col, lv_label_align_t align) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e);
    // The alignment is checked first, so that an invalid one doesn't make the table grow.
    if (align > LV_LABEL_ALIGN_RIGHT || !reach(table, row, col)) return;
    set_format(e, row, col, kAlignMask, align);
    // Alignment doesn't affect any size, so a redraw is enough and the rows aren't measured again.
    lv_obj_invalidate(table);
}

// Types are 1 to 4, the cell styles CELL1 to CELL4.
extern "C" void lv_table_set_cell_type(lv_obj_t *table, uint16_t row, uint16_t col, uint8_t type) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e);
    if (!reach(table, row, col)) return;
    // Out-of-range types are moved to the nearest valid one: 0 becomes 1 and 9 becomes 4. Type 3
    // is then stored as 2 in bits 2-3, which is 0x08.
    if (type == 0) type = 1;
    if (type > 4) type = 4;
    set_format(e, row, col, kTypeMask, (uint8_t)((type - 1) << kTypeShift));
    refresh(table);
}

extern "C" void lv_table_set_cell_crop(lv_obj_t *table, uint16_t row, uint16_t col, bool crop) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e);
    if (!reach(table, row, col)) return;
    set_format(e, row, col, kCrop, crop ? kCrop : 0);
    // Cropping switches the cell between wrapped height and one line, so its row may change
    // height.
    refresh(table);
}

extern "C" void lv_table_set_cell_merge_right(lv_obj_t *table, uint16_t row, uint16_t col, bool en) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e);
    if (!reach(table, row, col)) return;
    set_format(e, row, col, kMerge, en ? kMerge : 0);
    // A merge gives the text more width and hides the cell on the right. The hidden cell keeps its
    // string and shows again when the merge is turned off.
    refresh(table);
}

extern "C" const char *lv_table_get_cell_value(lv_obj_t *table, uint16_t row, uint16_t col) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, "");
    if (row >= e->row_cnt || col >= e->col_cnt || !cell(e, row, col)) return "";
    // The pointer leads into the table's own string, past the format byte. It is valid until the
    // cell gets a new text or is removed.
    return cell(e, row, col) + 1;
}

extern "C" uint16_t lv_table_get_row_cnt(lv_obj_t *table) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, 0);
    return e->row_cnt;
}

extern "C" uint16_t lv_table_get_col_cnt(lv_obj_t *table) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, 0);
    return e->col_cnt;
}

extern "C" lv_coord_t lv_table_get_col_width(lv_obj_t *table, uint16_t col_id) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, 0);
    return col_id < _LV_TABLE_COL_MAX ? e->col_w[col_id] : 0;
}

extern "C" lv_label_align_t lv_table_get_cell_align(lv_obj_t *table, uint16_t row, uint16_t col) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, LV_LABEL_ALIGN_LEFT);
    if (row >= e->row_cnt || col >= e->col_cnt) return LV_LABEL_ALIGN_LEFT;
    return (lv_label_align_t)(format_of(e, row, col) & kAlignMask);
}

extern "C" lv_label_align_t lv_table_get_cell_type(lv_obj_t *table, uint16_t row, uint16_t col) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, 0);
    if (row >= e->row_cnt || col >= e->col_cnt) return 0;
    // The stored value 0 to 3 is returned as type 1 to 4, so the 0 above can only mean a cell out
    // of range.
    return (lv_label_align_t)(((format_of(e, row, col) & kTypeMask) >> kTypeShift) + 1);
}

extern "C" lv_label_align_t lv_table_get_cell_crop(lv_obj_t *table, uint16_t row, uint16_t col) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, 0);
    if (row >= e->row_cnt || col >= e->col_cnt) return 0;
    return (lv_label_align_t)((format_of(e, row, col) & kCrop) ? 1 : 0);
}

extern "C" bool lv_table_get_cell_merge_right(lv_obj_t *table, uint16_t row, uint16_t col) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, false);
    if (row >= e->row_cnt || col >= e->col_cnt) return false;
    return (format_of(e, row, col) & kMerge) != 0;
}

// The cell under the pointer pressing the table now, else the one pressed
// last; LV_RES_INV when there is none.
extern "C" lv_res_t lv_table_get_pressed_cell(lv_obj_t *table, uint16_t *row, uint16_t *col) {
    lv_table_ext_t *e = ext_of(table);
    LV_NULL_RETURN(e, LV_RES_INV);
    lv_indev_t *indev = lv_indev_get_act();
    // The position is read only while this table is the object being handled by a pointer.
    // Otherwise the cell stored by the press signals is used.
    if (indev && indev->driver.type == LV_INDEV_TYPE_POINTER && lv_indev_get_obj_act() == table) {
        lv_point_t p;
        lv_indev_get_point(indev, &p);
        if (!cell_at(table, &p, &e->pressed_row, &e->pressed_col)) e->pressed_row = e->pressed_col = kNone;
    }
    if (e->pressed_row == kNone) return LV_RES_INV;
    // Either output may be null when the caller needs only one of the two.
    if (row) *row = e->pressed_row;
    if (col) *col = e->pressed_col;
    return LV_RES_OK;
}

namespace {
// These styles are shared by the tables the theme is applied to, so they must live as long as the
// program.
lv_style_t cell_st, cell_head_st;
_lv_theme_stamp stamp;
} // namespace

// The background is the theme's container; cells have lines between rows.
// CELL2 is a header cell in the primary colour.
void _lv_table_theme_apply(lv_obj_t *obj, int kind) {
    if (kind && stamp.renew(kind)) {
        for (lv_style_t *s : {&cell_st, &cell_head_st}) {
            // A style that is already in use is reset, which releases its properties, and init is
            // only for the first time. Calling init again would lose that memory.
            if (stamp.made)
                lv_style_reset(s);
            else
                lv_style_init(s);
        }
        stamp.made = true;
        _lv_widget_palette p = _lv_widget_palette_get(kind);
        lv_coord_t pad = p.mono ? 4 : 10;
        for (lv_style_t *s : {&cell_st, &cell_head_st}) {
            lv_style_set_border_color(s, LV_STATE_DEFAULT, p.border);
            lv_style_set_border_width(s, LV_STATE_DEFAULT, 1);
            lv_style_set_border_side(s, LV_STATE_DEFAULT, LV_BORDER_SIDE_TOP | LV_BORDER_SIDE_BOTTOM);
            lv_style_set_text_color(s, LV_STATE_DEFAULT, p.fg);
            lv_style_set_pad_left(s, LV_STATE_DEFAULT, pad);
            lv_style_set_pad_right(s, LV_STATE_DEFAULT, pad);
            lv_style_set_pad_top(s, LV_STATE_DEFAULT, pad);
            lv_style_set_pad_bottom(s, LV_STATE_DEFAULT, pad);
        }
        lv_style_set_bg_opa(&cell_head_st, LV_STATE_DEFAULT, LV_OPA_COVER);
        lv_style_set_bg_color(&cell_head_st, LV_STATE_DEFAULT, p.primary);
        // The header replaces the text colour set in the loop above, so this has to come after it.
        lv_style_set_text_color(&cell_head_st, LV_STATE_DEFAULT, p.bg);
    }
    lv_theme_apply(obj, LV_THEME_CONT);
    for (uint8_t part = LV_TABLE_PART_CELL1; part <= LV_TABLE_PART_CELL4; part++) {
        // The old styles are removed first, so applying the theme again doesn't stack them. With
        // kind 0 the cell parts are left without theme styles.
        lv_obj_clean_style_list(obj, part);
        if (kind) lv_obj_add_style(obj, part, part == LV_TABLE_PART_CELL2 ? &cell_head_st : &cell_st);
    }
}
