// Labels: a text in the object's font, its size following the text
// (expand), its width fixed and the text wrapped (break), cut with dots,
// scrolled, or cropped.
#include <string.h>

#include <vector>

#include "lv_widgets.h"

namespace {

// Draws a text label and keeps its size, scrolling and cursor geometry in step with the text. The
// state sits in the object's extension data, and the setters that change text, long mode,
// recolouring or speed end in lv_label_refr_text, which measures the text, then resizes the object
// or starts a scroll animation. That animation writes only the offset, which label_design reads on
// the next redraw. The position queries build a fresh layout on each call from the same flags as
// drawing. The text is either a heap copy owned by the label or a caller's static string, and
// static_txt decides whether it may be freed or edited.
lv_signal_cb_t ancestor_signal;
// Three letters and a terminator: label_design measures 3 of them and copies 4 bytes, so those
// numbers must change with this string.
constexpr const char *kDots = "...";

lv_label_ext_t *ext_of(const lv_obj_t *o) {
    return static_cast<lv_label_ext_t *>(o->ext_attr);
}

// Measuring, drawing and the cursor layout all take their flags from here, so they agree on where
// lines break and start. Left and auto alignment set no flag. The expand flag turns off wrapping
// at the width; the scroll modes get it through the expand bit that lv_label_set_long_mode sets.
lv_txt_flag_t flags_of(const lv_obj_t *label) {
    lv_label_ext_t *e = ext_of(label);
    lv_txt_flag_t f = LV_TXT_FLAG_NONE;
    if (e->recolor) f |= LV_TXT_FLAG_RECOLOR;
    if (e->expand || e->long_mode == LV_LABEL_LONG_EXPAND) f |= LV_TXT_FLAG_EXPAND;
    if (e->align == LV_LABEL_ALIGN_CENTER) f |= LV_TXT_FLAG_CENTER;
    if (e->align == LV_LABEL_ALIGN_RIGHT) f |= LV_TXT_FLAG_RIGHT;
    return f;
}

// Leaves a static string alone, since the caller owns it. static_txt still describes the old text
// at this point, so callers change it only after this call.
void free_text(lv_label_ext_t *e) {
    if (e->text && !e->static_txt) lv_mem_free(e->text);
    e->text = nullptr;
}

// Step of the horizontal scroll animation. The label is the animation's variable, which is why
// lv_anim_del(label, nullptr) elsewhere stops this callback and the vertical one alike. Values run
// from 0 downwards, moving the text left.
void scroll_x_cb(void *var, lv_anim_value_t v) {
    auto *label = static_cast<lv_obj_t *>(var);
    ext_of(label)->offset.x = v;
    lv_obj_invalidate(label);
}
void scroll_y_cb(void *var, lv_anim_value_t v) {
    auto *label = static_cast<lv_obj_t *>(var);
    ext_of(label)->offset.y = v;
    lv_obj_invalidate(label);
}

lv_design_res_t label_design(lv_obj_t *label, const lv_area_t *clip, lv_design_mode_t mode) {
    // The label never claims to cover an area, so whatever lies behind it is still drawn.
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    if (mode != LV_DESIGN_DRAW_MAIN) return LV_DESIGN_RES_OK;
    lv_draw_rect_dsc_t r;
    lv_draw_rect_dsc_init(&r);
    lv_obj_init_draw_rect_dsc(label, LV_LABEL_PART_MAIN, &r);
    lv_draw_rect(&label->coords, clip, &r);
    lv_label_ext_t *e = ext_of(label);
    if (!e->text) return LV_DESIGN_RES_OK;
    lv_area_t coords;
    lv_obj_get_coords(label, &coords);
    // The background filled the whole object; the text is confined to the area inside the padding,
    // which is also the width that lv_label_refr_text measures against.
    coords.x1 = (lv_coord_t)(coords.x1 + lv_obj_get_style_pad_left(label, 0));
    coords.x2 = (lv_coord_t)(coords.x2 - lv_obj_get_style_pad_right(label, 0));
    coords.y1 = (lv_coord_t)(coords.y1 + lv_obj_get_style_pad_top(label, 0));
    coords.y2 = (lv_coord_t)(coords.y2 - lv_obj_get_style_pad_bottom(label, 0));
    lv_draw_label_dsc_t d;
    lv_draw_label_dsc_init(&d);
    d.sel_start = e->sel_start;
    d.sel_end = e->sel_end;
    lv_obj_init_draw_label_dsc(label, LV_LABEL_PART_MAIN, &d);
    d.flag = flags_of(label);
    d.ofs_x = e->offset.x;
    d.ofs_y = e->offset.y;
    lv_area_t c;
    // Clipping to the padded area as well as the caller's clip keeps scrolled or overlong text out
    // of the padding. With no overlap there is nothing left to draw.
    if (!_lv_area_intersect(&c, clip, &coords)) return LV_DESIGN_RES_OK;
    const char *txt = e->text;
    char *dotted = nullptr;
    if (e->long_mode == LV_LABEL_LONG_DOT) {
        // Cut the text where it leaves the box and end it with dots.
        lv_point_t size;
        _lv_txt_get_size(&size, txt, d.font, d.letter_space, d.line_space, lv_area_get_width(&coords),
                         d.flag);
        if (size.y > lv_area_get_height(&coords)) {
            // The last line needs no spacing below it, so one spacing is added to the height
            // before dividing. With a height of 50, a font of 20 and a spacing of 2, (50 + 2) / 22
            // gives 2 lines. At least one line is kept even in a box lower than the font.
            lv_coord_t lh = (lv_coord_t)(d.font->line_height + d.line_space);
            int lines = LV_MATH_MAX(1, (lv_area_get_height(&coords) + d.line_space) / lh);
            uint32_t pos = 0;
            // Skips the lines that fit whole, leaving pos at the byte where the last visible line
            // starts.
            for (int l = 0; l < lines - 1; l++)
                pos += _lv_txt_get_next_line(txt + pos, d.font, d.letter_space, lv_area_get_width(&coords),
                                             d.flag);
            lv_coord_t dots_w = _lv_txt_get_width(kDots, 3, d.font, d.letter_space, d.flag);
            // The last line is broken at a width reduced by that of the dots, so that they fit
            // beside what remains of it.
            uint32_t last = _lv_txt_get_next_line(txt + pos, d.font, d.letter_space,
                                                  (lv_coord_t)(lv_area_get_width(&coords) - dots_w), d.flag);
            size_t len = pos + last;
            // Trailing spaces and line breaks are dropped so the dots follow the last visible
            // letter directly instead of landing on a new line.
            while (len > 0 && (txt[len - 1] == '\n' || txt[len - 1] == ' '))
                len--;
            // The label's own text stays uncut: the dots go into a temporary copy, with 4 bytes
            // for them and the terminator. If the allocation fails, the full text is drawn and
            // clipped.
            dotted = static_cast<char *>(lv_mem_alloc(len + 4));
            if (dotted) {
                memcpy(dotted, txt, len);
                memcpy(dotted + len, kDots, 4);
                txt = dotted;
            }
        }
    }
    lv_draw_label(&coords, &c, &d, txt, lv_area_get_size(&coords) > 0 ? &e->hint : nullptr);
    if (e->long_mode == LV_LABEL_LONG_SROLL_CIRC) {
        // The text again after its end, so it scrolls round.
        lv_point_t size;
        _lv_txt_get_size(&size, txt, d.font, d.letter_space, d.line_space, LV_COORD_MAX, d.flag);
        if (size.x > lv_area_get_width(&coords)) {
            // The second copy stands one text width plus a gap to the right. This distance must
            // equal the animation's full travel in lv_label_refr_text: for a text 150 wide and a
            // gap of 12 both are 162, so at offset -162 the second copy is where the first began
            // and the restart is not seen.
            d.ofs_x = (lv_coord_t)(d.ofs_x + size.x +
                                   lv_font_get_glyph_width(d.font, ' ', ' ') * LV_LABEL_WAIT_CHAR_COUNT);
            lv_draw_label(&coords, &c, &d, txt, nullptr);
        }
    }
    lv_mem_free(dotted);
    return LV_DESIGN_RES_OK;
}

lv_res_t label_signal(lv_obj_t *label, lv_signal_t sign, void *param) {
    // Style queries for the main part are answered before the ancestor is asked; every other
    // signal goes to the ancestor first and stops here if it does not return OK.
    if (sign == LV_SIGNAL_GET_STYLE) {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        if (info->part == LV_LABEL_PART_MAIN) {
            info->result = &label->style_list;
            return LV_RES_OK;
        }
        return LV_ANCESTOR_SIGNAL(ancestor_signal, label, sign, param);
    }
    lv_res_t r = LV_ANCESTOR_SIGNAL(ancestor_signal, label, sign, param);
    if (r != LV_RES_OK) return r;
    lv_label_ext_t *e = ext_of(label);
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_label");
    case LV_SIGNAL_CLEANUP:
        free_text(e);
        // The animation holds a pointer to the label and would go on writing to it after its
        // deletion.
        lv_anim_del(label, nullptr);
        break;
    case LV_SIGNAL_STYLE_CHG:
    case LV_SIGNAL_BASE_DIR_CHG:
        lv_label_refr_text(label);
        break;
    case LV_SIGNAL_COORD_CHG: {
        auto *ori = static_cast<lv_area_t *>(param);
        // The parameter holds the old coordinates. A mere move leaves the layout valid, and
        // skipping it also keeps a running scroll from restarting. A new size can change the
        // wrapping or the scroll distance.
        if (lv_area_get_width(ori) != lv_obj_get_width(label) ||
            lv_area_get_height(ori) != lv_obj_get_height(label))
            lv_label_refr_text(label);
        break;
    }
    default:
        break;
    }
    return LV_RES_OK;
}

// Entry guard of the public functions: they return quietly, or with a default, when the label is
// null or has no extension data. It does not test the kind of object, so passing a label is up to
// the caller.
lv_label_ext_t *checked(const lv_obj_t *label) {
    return label && label->ext_attr ? ext_of(label) : nullptr;
}

} // namespace

extern "C" lv_obj_t *lv_label_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *label = lv_obj_create(par, copy);
    if (!label) return nullptr;
    // Taken once, from the first label, before label_signal replaces the callback; taken later it
    // would make label_signal call itself.
    if (!ancestor_signal) ancestor_signal = lv_obj_get_signal_cb(label);
    auto *e = static_cast<lv_label_ext_t *>(lv_obj_allocate_ext_attr(label, sizeof(lv_label_ext_t)));
    if (!e) {
        lv_obj_del(label);
        return nullptr;
    }
    e->long_mode = LV_LABEL_LONG_EXPAND;
    e->align = LV_LABEL_ALIGN_AUTO;
    e->anim_speed = LV_LABEL_DEF_SCROLL_SPEED;
    // A copied label also starts without a selection, as the copy branch below does not carry it
    // over.
    e->sel_start = e->sel_end = LV_DRAW_LABEL_NO_TXT_SEL;
    lv_obj_set_design_cb(label, label_design);
    lv_obj_set_signal_cb(label, label_signal);
    if (!copy) {
        lv_obj_set_click(label, false);
        lv_theme_apply(label, LV_THEME_LABEL);
        lv_label_set_long_mode(label, LV_LABEL_LONG_EXPAND);
        lv_label_set_text(label, "Text");
    } else {
        const lv_label_ext_t *ce = checked(copy);
        if (ce) {
            e->long_mode = ce->long_mode;
            e->align = ce->align;
            e->recolor = ce->recolor;
            e->anim_speed = ce->anim_speed;
            // A static string is shared with the source label, while an owned text is duplicated,
            // so each label frees its own.
            if (ce->static_txt)
                lv_label_set_text_static(label, ce->text);
            else
                lv_label_set_text(label, ce->text);
        }
    }
    return label;
}

// Takes a private copy of the text, so the caller may reuse its buffer afterwards. Null keeps the
// present text and just lays it out again.
extern "C" void lv_label_set_text(lv_obj_t *label, const char *text) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    lv_obj_invalidate(label);
    if (!text) {
        lv_label_refr_text(label); // the text stays, the layout is refreshed
        return;
    }
    // The caller may have edited the label's own buffer in place through lv_label_get_text; no
    // copy is needed then, but the size may have changed.
    if (e->text == text && !e->static_txt) {
        lv_label_refr_text(label);
        return;
    }
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(lv_mem_alloc(n));
    // The old text is released only once the copy exists, so it survives a failed allocation, and
    // the new text may even point into the old one.
    if (!copy) return;
    memcpy(copy, text, n);
    free_text(e);
    e->text = copy;
    e->static_txt = 0;
    lv_label_refr_text(label);
}

// Stores the pointer without copying, so the string must outlive its use by the label. After
// changing its contents, call this again to have it measured anew. Inserting and cutting are
// refused while a static text is set.
extern "C" void lv_label_set_text_static(lv_obj_t *label, const char *text) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    if (!e->static_txt) free_text(e);
    e->static_txt = 1;
    e->text = const_cast<char *>(text);
    lv_label_refr_text(label);
}

extern "C" void lv_label_set_long_mode(lv_obj_t *label, lv_label_long_mode_t mode) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    // The refresh stops animations only in the scroll modes, so a label leaving such a mode must
    // be stopped and put back to offset 0 here, or it would keep moving.
    lv_anim_del(label, nullptr);
    e->offset = {0, 0};
    e->expand = mode == LV_LABEL_LONG_SROLL || mode == LV_LABEL_LONG_SROLL_CIRC;
    e->long_mode = mode;
    lv_label_refr_text(label);
}

extern "C" void lv_label_set_align(lv_obj_t *label, lv_label_align_t align) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    e->align = align;
    // Alignment shifts lines inside the box without changing their size, so a redraw is enough.
    lv_obj_invalidate(label);
}

extern "C" void lv_label_set_recolor(lv_obj_t *label, bool en) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    e->recolor = en;
    // Colour commands take no width when recolouring is on and are ordinary letters when it is
    // off, so the text has to be measured again.
    lv_label_refr_text(label);
}

extern "C" void lv_label_set_anim_speed(lv_obj_t *label, uint16_t speed) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    e->anim_speed = speed;
    // In a scroll mode this restarts the scroll from the beginning, and a speed of 0 leaves the
    // text standing there.
    lv_label_refr_text(label);
}

extern "C" void lv_label_set_text_sel_start(lv_obj_t *label, uint32_t index) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    e->sel_start = index;
    lv_obj_invalidate(label);
}
extern "C" void lv_label_set_text_sel_end(lv_obj_t *label, uint32_t index) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    e->sel_end = index;
    lv_obj_invalidate(label);
}

// Returns the label's own buffer, not a copy. The pointer goes stale when an owned text is
// replaced or inserted into.
extern "C" char *lv_label_get_text(const lv_obj_t *label) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, nullptr);
    return e->text;
}
extern "C" lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t *label) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, LV_LABEL_LONG_EXPAND);
    return e->long_mode;
}
extern "C" lv_label_align_t lv_label_get_align(const lv_obj_t *label) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, LV_LABEL_ALIGN_LEFT);
    return e->align;
}
extern "C" bool lv_label_get_recolor(const lv_obj_t *label) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, false);
    return e->recolor;
}
extern "C" uint16_t lv_label_get_anim_speed(const lv_obj_t *label) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, 0);
    return e->anim_speed;
}
extern "C" uint32_t lv_label_get_text_sel_start(const lv_obj_t *label) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, LV_DRAW_LABEL_NO_TXT_SEL);
    return e->sel_start;
}
extern "C" uint32_t lv_label_get_text_sel_end(const lv_obj_t *label) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, LV_DRAW_LABEL_NO_TXT_SEL);
    return e->sel_end;
}
extern "C" lv_style_list_t *lv_label_get_style(lv_obj_t *label, uint8_t type) {
    return lv_obj_get_style_list(label, type);
}

namespace {

// The text laid out as the label draws it, in the frame of its text area
// (the object inside its padding): a box per letter (recolour commands and
// line breaks have no width) and where a cursor after the last letter stands.
struct Letter {
    lv_coord_t x, w;
    uint32_t line;
};
struct Line {
    uint32_t first, count; // letters
    // x_end is where the next letter would start, so it includes the letter spacing after the last
    // one.
    lv_coord_t y, x0, x_end;
};
struct Layout {
    std::vector<Letter> letters;
    std::vector<Line> lines;
    lv_coord_t lh = 0;
    lv_point_t end = {0, 0};
};

// Walks the text line by line with the same line breaker as measuring. Every character gets an
// entry, even those without width, so a letter's index here matches the character index that
// byte_of counts. Without a font the layout stays empty.
Layout layout_of(const lv_obj_t *label) {
    Layout t;
    lv_label_ext_t *e = ext_of(label);
    const char *txt = e->text ? e->text : "";
    const lv_font_t *font = lv_obj_get_style_text_font(label, LV_LABEL_PART_MAIN);
    if (!font) return t;
    lv_coord_t ls = lv_obj_get_style_text_letter_space(label, LV_LABEL_PART_MAIN);
    lv_txt_flag_t flag = flags_of(label);
    lv_coord_t box_w = (lv_coord_t)(lv_obj_get_width(label) - lv_obj_get_style_pad_left(label, 0) -
                                    lv_obj_get_style_pad_right(label, 0));
    t.lh = (lv_coord_t)(font->line_height + lv_obj_get_style_text_line_space(label, LV_LABEL_PART_MAIN));
    auto x0_of = [&](uint32_t start, uint32_t n) -> lv_coord_t {
        if (!(flag & (LV_TXT_FLAG_CENTER | LV_TXT_FLAG_RIGHT))) return 0;
        lv_coord_t lw = _lv_txt_get_width(txt + start, n, font, ls, flag);
        // In a box 100 wide, a line of 60 starts at 20 when centred and at 40 when right-aligned.
        // A line wider than the box gets a negative start.
        return (flag & LV_TXT_FLAG_CENTER) ? (lv_coord_t)((box_w - lw) / 2) : (lv_coord_t)(box_w - lw);
    };
    // Lives outside the line loop because the command parser carries its state from one character
    // to the next, across line breaks too.
    lv_txt_cmd_state_t cmd = LV_TXT_CMD_STATE_WAIT;
    uint32_t start = 0;
    lv_coord_t y = 0;
    while (txt[start]) {
        uint32_t n = _lv_txt_get_next_line(txt + start, font, ls, box_w, flag);
        // A breaker that makes no progress would otherwise keep this loop running for ever.
        if (n == 0) break;
        Line line{(uint32_t)t.letters.size(), 0, y, x0_of(start, n), 0};
        lv_coord_t x = line.x0;
        for (uint32_t i = start, end = start + n; i < end;) {
            uint32_t c = _lv_txt_encoded_next(txt, &i);
            lv_coord_t w = 0;
            // _lv_txt_is_cmd advances the parser state, so it must see each character exactly once
            // and in order; it therefore stands before the line break tests, which could skip it.
            bool advances =
                !((flag & LV_TXT_FLAG_RECOLOR) && _lv_txt_is_cmd(&cmd, c)) && c != '\n' && c != '\r';
            if (advances) {
                // Looks at the next letter for kerning through a copy of the index, so the walk
                // itself does not move. The last letter of a line has no neighbour and is measured
                // against 0.
                uint32_t j = i;
                w = (lv_coord_t)lv_font_get_glyph_width(font, c, i < end ? _lv_txt_encoded_next(txt, &j) : 0);
            }
            t.letters.push_back({x, w, (uint32_t)t.lines.size()});
            if (advances) x = (lv_coord_t)(x + w + ls);
            line.count++;
        }
        line.x_end = x;
        t.lines.push_back(line);
        start += n;
        y = (lv_coord_t)(y + t.lh);
    }
    // After the last letter: on its line, or at the start of the empty line
    // a closing line break (or an empty text) leaves.
    if (!t.lines.empty() && txt[start - 1] != '\n' && txt[start - 1] != '\r') {
        const Line &last = t.lines.back();
        t.end = {last.x_end, last.y};
    } else {
        // For "ab" followed by a line break and a line height of 20, the single line holds three
        // letters at y 0 and the cursor stands at y 20.
        t.end = {x0_of(start, 0), y};
    }
    return t;
}

} // namespace

extern "C" void lv_label_get_letter_pos(const lv_obj_t *label, uint32_t index, lv_point_t *pos) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(pos);
    Layout t = layout_of(label);
    if (index < t.letters.size()) {
        const Letter &l = t.letters[index];
        *pos = {l.x, t.lines[l.line].y};
    } else {
        *pos = t.end; // the end of the text, also for an index beyond it
    }
}

// The letter whose box holds the point's x on the line the point is on
// (the last line below the text); right of a line's letters, the line's last
// letter, or the end of the text on its last line.
extern "C" uint32_t lv_label_get_letter_on(const lv_obj_t *label, lv_point_t *pos) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, 0);
    LV_NULL_RETURN(pos, 0);
    Layout t = layout_of(label);
    uint32_t len = (uint32_t)t.letters.size();
    if (t.lines.empty()) return 0;
    // The empty line after a closing line break is the end of the text.
    if (t.end.y > t.lines.back().y && pos->y >= t.end.y) return len;
    size_t li = 0;
    // A line reaches down through its spacing, so a point in the gap belongs to the line above.
    // Points above the text fall on the first line, points below it on the last.
    while (li + 1 < t.lines.size() && pos->y >= t.lines[li].y + t.lh)
        li++;
    const Line &line = t.lines[li];
    for (uint32_t k = line.first; k < line.first + line.count; k++) {
        const Letter &l = t.letters[k];
        // Letters without width are passed over. A point left of the line gives its first visible
        // letter, and one in the spacing between two letters gives the right-hand one.
        if (l.w > 0 && pos->x < l.x + l.w) return k;
    }
    // For "ab", a line break and "cd", a point right of the first line gives 2, the break itself,
    // and one right of the second gives 5, the end of the text.
    bool last = li + 1 == t.lines.size() && t.end.y == line.y;
    return last ? len : line.first + line.count - 1;
}

// Unlike lv_label_get_letter_on, which picks the nearest place, this wants a real hit: spacing
// between letters, the area beside a line and letters without width all give false.
extern "C" bool lv_label_is_char_under_pos(const lv_obj_t *label, lv_point_t *pos) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e, false);
    LV_NULL_RETURN(pos, false);
    Layout t = layout_of(label);
    for (const Letter &l : t.letters) {
        lv_coord_t y = t.lines[l.line].y;
        if (pos->x >= l.x && pos->x < l.x + l.w && pos->y >= y && pos->y < y + t.lh) return true;
    }
    return false;
}

namespace {
// Byte offset of the letter at `index` (the end when beyond).
uint32_t byte_of(const char *txt, uint32_t index) {
    uint32_t i = 0;
    for (uint32_t n = 0; n < index && txt[i]; n++)
        _lv_txt_encoded_next(txt, &i);
    return i;
}
} // namespace

// The position counts characters, not bytes, and one beyond the end appends. The result is built
// in a new buffer before the old is freed, so a failed allocation leaves the text as it was.
extern "C" void lv_label_ins_text(lv_obj_t *label, uint32_t pos, const char *txt) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    LV_NULL_RETURN(txt);
    if (e->static_txt) return; // a static text is the caller's
    const char *old = e->text ? e->text : "";
    if (pos == LV_LABEL_POS_LAST) pos = _lv_txt_get_encoded_length(old);
    uint32_t at = byte_of(old, pos);
    size_t ol = strlen(old), il = strlen(txt);
    char *n = static_cast<char *>(lv_mem_alloc(ol + il + 1));
    if (!n) return;
    memcpy(n, old, at);
    memcpy(n + at, txt, il);
    // The tail is copied with its terminator. Inserting "XY" at 2 into "abcd" copies 2, 2 and 3
    // bytes to give "abXYcd".
    memcpy(n + at + il, old + at, ol - at + 1);
    free_text(e);
    e->text = n;
    lv_label_refr_text(label);
}

extern "C" void lv_label_cut_text(lv_obj_t *label, uint32_t pos, uint32_t cnt) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    if (e->static_txt || !e->text) return;
    uint32_t a = byte_of(e->text, pos), b = byte_of(e->text, pos + cnt);
    // The ranges may overlap, hence memmove. Cutting 2 letters at 1 from "abcdef" moves "def" and
    // its terminator from byte 3 to byte 1, giving "adef". The buffer keeps its size.
    memmove(e->text + a, e->text + b, strlen(e->text + b) + 1);
    lv_label_refr_text(label);
}

// The single place where the text's measure is turned into an object size or a scroll. It must run
// after any change to text, font, spacing, padding or mode; without a text or a font it leaves the
// size alone.
extern "C" void lv_label_refr_text(lv_obj_t *label) {
    lv_label_ext_t *e = checked(label);
    LV_NULL_RETURN(e);
    if (!e->text) return;
    // The hint caches a drawing position for the old text and layout, so it must not outlive them.
    e->hint = {0, 0, 0};
    const lv_font_t *font = lv_obj_get_style_text_font(label, 0);
    if (!font) return;
    lv_coord_t ls = lv_obj_get_style_text_letter_space(label, 0),
               lns = lv_obj_get_style_text_line_space(label, 0);
    lv_coord_t pad_h =
        (lv_coord_t)(lv_obj_get_style_pad_left(label, 0) + lv_obj_get_style_pad_right(label, 0));
    lv_coord_t pad_v =
        (lv_coord_t)(lv_obj_get_style_pad_top(label, 0) + lv_obj_get_style_pad_bottom(label, 0));
    lv_coord_t max_w = (lv_coord_t)(lv_obj_get_width(label) - pad_h);
    lv_txt_flag_t flag = flags_of(label);
    lv_point_t size;
    _lv_txt_get_size(&size, e->text, font, ls, lns, max_w, flag);
    switch (e->long_mode) {
    case LV_LABEL_LONG_EXPAND:
        lv_obj_set_size(label, (lv_coord_t)(size.x + pad_h), (lv_coord_t)(size.y + pad_v));
        break;
    case LV_LABEL_LONG_BREAK:
        lv_obj_set_height(label, (lv_coord_t)(size.y + pad_v));
        break;
    case LV_LABEL_LONG_SROLL:
    case LV_LABEL_LONG_SROLL_CIRC: {
        // Each refresh starts the scroll afresh, so the old animation goes first; otherwise two
        // would write the same offset.
        lv_anim_del(label, nullptr);
        e->offset = {0, 0};
        lv_coord_t over = (lv_coord_t)(size.x - max_w);
        if (over > 0 && e->anim_speed) {
            lv_anim_t a;
            lv_anim_init(&a);
            lv_anim_set_var(&a, label);
            lv_anim_set_exec_cb(&a, scroll_x_cb);
            lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
            if (e->long_mode == LV_LABEL_LONG_SROLL) {
                // The text runs left until its end is visible, then back. A text of 150 in a width
                // of 100 moves between 0 and -50, resting 1000 ms at each end.
                lv_anim_set_values(&a, 0, (lv_anim_value_t)-over);
                lv_anim_set_playback_time(&a,
                                          lv_anim_speed_to_time(e->anim_speed, 0, (lv_anim_value_t)-over));
                lv_anim_set_playback_delay(&a, 1000);
                lv_anim_set_repeat_delay(&a, 1000);
            } else {
                lv_coord_t full =
                    (lv_coord_t)(size.x + lv_font_get_glyph_width(font, ' ', ' ') * LV_LABEL_WAIT_CHAR_COUNT);
                lv_anim_set_values(&a, 0, (lv_anim_value_t)-full);
            }
            // The duration is worked out from a.start and a.end, so the values must be set before
            // this.
            lv_anim_set_time(
                &a, lv_anim_speed_to_time(e->anim_speed, (lv_anim_value_t)a.start, (lv_anim_value_t)a.end));
            lv_anim_start(&a);
        } else if (size.y > lv_obj_get_height(label) - pad_v && e->anim_speed) {
            lv_anim_t a;
            lv_anim_init(&a);
            lv_anim_set_var(&a, label);
            lv_anim_set_exec_cb(&a, scroll_y_cb);
            lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
            // Vertical scrolling is used only when the width fits, in both scroll modes, and runs
            // back and forth. A text 60 high in an object of 50 with 4 of padding travels to -(60
            // - 50 + 4) = -14.
            lv_anim_set_values(&a, 0, (lv_anim_value_t) - (size.y - lv_obj_get_height(label) + pad_v));
            lv_anim_set_time(
                &a, lv_anim_speed_to_time(e->anim_speed, (lv_anim_value_t)a.start, (lv_anim_value_t)a.end));
            lv_anim_set_playback_time(&a, (uint32_t)a.time);
            lv_anim_start(&a);
        }
        break;
    }
    default:
        break; // dots and crop keep the size
    }
    lv_obj_invalidate(label);
}
