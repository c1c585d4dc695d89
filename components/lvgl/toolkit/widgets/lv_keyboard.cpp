// Keyboards: a button matrix with lower and upper case letters, specials and
// a number pad. The default event handler types into the assigned text area,
// switches the modes, and answers the close and OK keys (CANCEL and APPLY to
// a handler of the user's own; without one, close deletes the keyboard).
#include <string.h>

#include "lv_widgets.h"

namespace {

lv_signal_cb_t kb_ancestor;

// For keys that act once per tap: holding doesn't repeat them, and they fire on the click instead
// of the press, so the map isn't swapped while the finger is still down.
constexpr lv_btnmatrix_ctrl_t kCtrl = LV_BTNMATRIX_CTRL_NO_REPEAT | LV_BTNMATRIX_CTRL_CLICK_TRIG;

// A "\n" entry ends a row and the empty string ends the map; neither is a button. These 44 entries
// make 40 buttons. The labels double as commands: lv_keyboard_def_event_cb compares them by text,
// so a renamed key must be changed there too.
const char *kLower[] = {"1#",
                        "q",
                        "w",
                        "e",
                        "r",
                        "t",
                        "y",
                        "u",
                        "i",
                        "o",
                        "p",
                        LV_SYMBOL_BACKSPACE,
                        "\n",
                        "ABC",
                        "a",
                        "s",
                        "d",
                        "f",
                        "g",
                        "h",
                        "j",
                        "k",
                        "l",
                        LV_SYMBOL_NEW_LINE,
                        "\n",
                        "_",
                        "-",
                        "z",
                        "x",
                        "c",
                        "v",
                        "b",
                        "n",
                        "m",
                        ".",
                        ",",
                        ":",
                        "\n",
                        LV_SYMBOL_CLOSE,
                        LV_SYMBOL_LEFT,
                        " ",
                        LV_SYMBOL_RIGHT,
                        LV_SYMBOL_OK,
                        ""};
// Shares kTextCtrl with kLower, so both maps must keep the same number and order of buttons.
const char *kUpper[] = {"1#",
                        "Q",
                        "W",
                        "E",
                        "R",
                        "T",
                        "Y",
                        "U",
                        "I",
                        "O",
                        "P",
                        LV_SYMBOL_BACKSPACE,
                        "\n",
                        "abc",
                        "A",
                        "S",
                        "D",
                        "F",
                        "G",
                        "H",
                        "J",
                        "K",
                        "L",
                        LV_SYMBOL_NEW_LINE,
                        "\n",
                        "_",
                        "-",
                        "Z",
                        "X",
                        "C",
                        "V",
                        "B",
                        "N",
                        "M",
                        ".",
                        ",",
                        ":",
                        "\n",
                        LV_SYMBOL_CLOSE,
                        LV_SYMBOL_LEFT,
                        " ",
                        LV_SYMBOL_RIGHT,
                        LV_SYMBOL_OK,
                        ""};
// Widths of the letter rows' buttons (the mode, backspace and enter keys wider).
const lv_btnmatrix_ctrl_t kTextCtrl[] = {
    kCtrl | 5, 4, 4,         4,        4, 4, 4, 4, 4, 4, 4,         LV_BTNMATRIX_CTRL_NO_REPEAT | 7,
    kCtrl | 6, 3, 3,         3,        3, 3, 3, 3, 3, 3, kCtrl | 7, 1,
    1,         1, 1,         1,        1, 1, 1, 1, 1, 1, 1,         kCtrl | 2,
    kCtrl | 2, 6, kCtrl | 2, kCtrl | 2};
// Has no key for upper case; "abc" leads back to the lower case letters.
const char *kSpecial[] = {"1",
                          "2",
                          "3",
                          "4",
                          "5",
                          "6",
                          "7",
                          "8",
                          "9",
                          "0",
                          LV_SYMBOL_BACKSPACE,
                          "\n",
                          "abc",
                          "+",
                          "-",
                          "/",
                          "*",
                          "=",
                          "%",
                          "!",
                          "?",
                          "#",
                          "<",
                          ">",
                          "\n",
                          "\\",
                          "@",
                          "$",
                          "(",
                          ")",
                          "{",
                          "}",
                          "[",
                          "]",
                          ";",
                          "\"",
                          "'",
                          "\n",
                          LV_SYMBOL_CLOSE,
                          LV_SYMBOL_LEFT,
                          " ",
                          LV_SYMBOL_RIGHT,
                          LV_SYMBOL_OK,
                          ""};
// One entry per button in map order, with the row breaks left out: 11 + 12 + 12 + 5 = 40. The low
// bits are the width relative to the other buttons of the row, so in the last row the space bar
// takes 6 of 14 parts.
const lv_btnmatrix_ctrl_t kSpecialCtrl[] = {
    1,         1, 1,         1,         1, 1,         1,        1, 1, 1, LV_BTNMATRIX_CTRL_NO_REPEAT | 2,
    kCtrl | 2, 1, 1,         1,         1, 1,         1,        1, 1, 1, 1,
    1,         1, 1,         1,         1, 1,         1,        1, 1, 1, 1,
    1,         1, kCtrl | 2, kCtrl | 2, 6, kCtrl | 2, kCtrl | 2};
// No key here switches the mode, so the number pad is entered and left through
// lv_keyboard_set_mode.
const char *kNum[] = {
    "1", "2", "3", LV_SYMBOL_CLOSE,     "\n", "4",   "5", "6", LV_SYMBOL_OK,   "\n",
    "7", "8", "9", LV_SYMBOL_BACKSPACE, "\n", "+/-", "0", ".", LV_SYMBOL_LEFT, LV_SYMBOL_RIGHT,
    ""};
// Each row adds up to 5 parts, so the two arrows of the last row fit exactly under the
// double-width keys above them. Backspace carries no flags here, so it repeats while held.
const lv_btnmatrix_ctrl_t kNumCtrl[] = {1, 1, 1, kCtrl | 2, 1, 1, 1, kCtrl | 2, 1, 1, 1, 2, 1, 1, 1, 1, 1};

// A layout: its map, the control word of each button, and how many control words there are. n
// counts buttons, not map entries, so for the number pad it is 17 and not 21.
struct Mode {
    const char **map;
    const lv_btnmatrix_ctrl_t *ctrl;
    size_t n;
};
// Indexed by lv_keyboard_mode_t, so the order must follow the enum: lower, upper, special, number.
const Mode kModes[] = {
    {kLower, kTextCtrl, sizeof kTextCtrl / sizeof kTextCtrl[0]},
    {kUpper, kTextCtrl, sizeof kTextCtrl / sizeof kTextCtrl[0]},
    {kSpecial, kSpecialCtrl, sizeof kSpecialCtrl / sizeof kSpecialCtrl[0]},
    {kNum, kNumCtrl, sizeof kNumCtrl / sizeof kNumCtrl[0]},
};

lv_keyboard_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_keyboard_ext_t *>(o->ext_attr) : nullptr;
}

// Loads the layout of e->mode into the button matrix. It doesn't compare with the layout already
// shown, so callers decide whether a change is needed.
void apply_mode(lv_obj_t *kb) {
    lv_keyboard_ext_t *e = ext_of(kb);
    const Mode &m = kModes[e->mode < 4 ? e->mode : 0];
    // Comes first because it sets the button count that the loop below is bounded by.
    lv_btnmatrix_set_map(kb, m.map);
    // Clears the flags of the previous layout, so that a button beyond the end of m.ctrl would not
    // keep old ones.
    lv_btnmatrix_clear_btn_ctrl_all(kb, 0xFFFF);
    // Bounded by both counts, so a map and a control table of different lengths can't read or
    // write past either. The words are written straight into the matrix, which is why the layout
    // signal has to follow.
    for (size_t i = 0; i < m.n && i < e->btnm.btn_cnt; i++)
        e->btnm.ctrl_bits[i] = m.ctrl[i];
    lv_obj_realign(kb);
    lv_signal_send(kb, LV_SIGNAL_STYLE_CHG, nullptr); // lays the buttons out again
}

// The button matrix handles each signal first. If it doesn't return LV_RES_OK the keyboard may
// already be deleted, so the result is passed on without touching it.
lv_res_t kb_signal(lv_obj_t *kb, lv_signal_t sign, void *param) {
    lv_res_t r = LV_ANCESTOR_SIGNAL(kb_ancestor, kb, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_keyboard");
    // The text area is only borrowed: the link is dropped and the text area itself is left alone.
    if (sign == LV_SIGNAL_CLEANUP) ext_of(kb)->ta = nullptr;
    return LV_RES_OK;
}

// Turns "123" into "-123" and back, keeping the cursor on its digit.
void toggle_sign(lv_obj_t *ta) {
    const char *t = lv_textarea_get_text(ta);
    uint32_t cur = lv_textarea_get_cursor_pos(ta);
    // A sign already there is swapped, not removed: "-123" becomes "+123" and the next press gives
    // "-123" again. The length stays the same, so the old cursor position is still right.
    if (t[0] == '-') {
        // lv_textarea_del_char removes the character before the cursor, so position 1 deletes the
        // sign and leaves the cursor at 0 for the new one.
        lv_textarea_set_cursor_pos(ta, 1);
        lv_textarea_del_char(ta);
        lv_textarea_add_char(ta, '+');
        lv_textarea_set_cursor_pos(ta, (int32_t)cur);
    } else if (t[0] == '+') {
        lv_textarea_set_cursor_pos(ta, 1);
        lv_textarea_del_char(ta);
        lv_textarea_add_char(ta, '-');
        lv_textarea_set_cursor_pos(ta, (int32_t)cur);
    } else {
        lv_textarea_set_cursor_pos(ta, 0);
        lv_textarea_add_char(ta, '-');
        // The added sign moves the digits one place to the right: with "123" and the cursor at 2,
        // it goes to 3 in "-123".
        lv_textarea_set_cursor_pos(ta, (int32_t)cur + 1);
    }
}

} // namespace

// Also callable from a handler of the user's own. The CANCEL and APPLY it sends come back to that
// handler, and if they are passed on here they are ignored as not VALUE_CHANGED, so this doesn't
// loop.
extern "C" void lv_keyboard_def_event_cb(lv_obj_t *kb, lv_event_t event) {
    lv_keyboard_ext_t *e = ext_of(kb);
    LV_NULL_RETURN(e);
    if (event != LV_EVENT_VALUE_CHANGED) return;
    uint16_t id = lv_btnmatrix_get_active_btn(kb);
    // Happens when no button is active; there is no label to act on then.
    if (id == LV_BTNMATRIX_BTN_NONE) return;
    if (lv_btnmatrix_get_btn_ctrl(kb, id, LV_BTNMATRIX_CTRL_HIDDEN | LV_BTNMATRIX_CTRL_DISABLED)) return;
    const char *txt = lv_btnmatrix_get_active_btn_text(kb);
    if (!txt) return;
    // The mode, close and OK keys are tested before the text area is looked at, so they work
    // without one. Each returns at once, because id and txt belong to the layout that was just
    // replaced or to a deleted keyboard.
    if (strcmp(txt, "abc") == 0) {
        lv_keyboard_set_mode(kb, LV_KEYBOARD_MODE_TEXT_LOWER);
        return;
    }
    if (strcmp(txt, "ABC") == 0) {
        lv_keyboard_set_mode(kb, LV_KEYBOARD_MODE_TEXT_UPPER);
        return;
    }
    if (strcmp(txt, "1#") == 0) {
        lv_keyboard_set_mode(kb, LV_KEYBOARD_MODE_SPECIAL);
        return;
    }
    if (strcmp(txt, LV_SYMBOL_CLOSE) == 0) {
        if (kb->event_cb != lv_keyboard_def_event_cb) {
            lv_event_send(kb, LV_EVENT_CANCEL, nullptr);
        } else {
            // Detached before the deletion so that a managed cursor is hidden in the text area,
            // which lives on. kb must not be used after lv_obj_del.
            lv_keyboard_set_textarea(kb, nullptr);
            lv_obj_del(kb);
        }
        return;
    }
    // Under the default handler, OK detaches the text area but leaves the keyboard on screen; its
    // typing keys then do nothing until a text area is assigned again.
    if (strcmp(txt, LV_SYMBOL_OK) == 0) {
        if (kb->event_cb != lv_keyboard_def_event_cb)
            lv_event_send(kb, LV_EVENT_APPLY, nullptr);
        else
            lv_keyboard_set_textarea(kb, nullptr);
        return;
    }
    lv_obj_t *ta = e->ta;
    if (!ta) return;
    // Labels are compared by content, and whatever matches none of these commands is typed as it
    // stands. A new command key therefore needs its own test before the last branch.
    if (strcmp(txt, "Enter") == 0 || strcmp(txt, LV_SYMBOL_NEW_LINE) == 0)
        lv_textarea_add_char(ta, '\n');
    else if (strcmp(txt, LV_SYMBOL_LEFT) == 0)
        lv_textarea_cursor_left(ta);
    else if (strcmp(txt, LV_SYMBOL_RIGHT) == 0)
        lv_textarea_cursor_right(ta);
    else if (strcmp(txt, LV_SYMBOL_BACKSPACE) == 0)
        lv_textarea_del_char(ta);
    else if (strcmp(txt, "+/-") == 0)
        toggle_sign(ta);
    else
        lv_textarea_add_text(ta, txt);
}

extern "C" lv_obj_t *lv_keyboard_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *kb = _lv_btnmatrix_create_as(par, copy, sizeof(lv_keyboard_ext_t));
    if (!kb) return nullptr;
    // Read once, before kb_signal is installed below; afterwards it would return kb_signal, which
    // would then call itself.
    if (!kb_ancestor) kb_ancestor = lv_obj_get_signal_cb(kb);
    lv_keyboard_ext_t *e = ext_of(kb);
    const lv_keyboard_ext_t *ce = ext_of(copy);
    // A copy takes over the mode and the cursor setting but not the text area, so two keyboards
    // don't type into the same field unless told to.
    e->ta = nullptr;
    e->mode = ce ? ce->mode : (uint8_t)LV_KEYBOARD_MODE_TEXT_LOWER;
    e->cursor_mng = ce ? ce->cursor_mng : 0;
    lv_obj_set_signal_cb(kb, kb_signal);
    // A copy skips the default handler, size, position and theme given here.
    if (!copy) {
        lv_obj_set_event_cb(kb, lv_keyboard_def_event_cb);
        // The lower half of the parent, across its width.
        lv_obj_t *p = par ? par : lv_scr_act();
        if (p) {
            // Half of the parent's inner height: 480 gives 240. A null parent means a screen was
            // created, which is measured against the active one.
            lv_obj_set_size(kb, lv_obj_get_width_fit(p), (lv_coord_t)(lv_obj_get_height_fit(p) / 2));
            lv_obj_align(kb, nullptr, LV_ALIGN_IN_BOTTOM_MID, 0, 0);
        }
        lv_theme_apply(kb, LV_THEME_KEYBOARD);
    }
    // Called directly since e->mode was already set above, and lv_keyboard_set_mode would return
    // early on an equal mode. It runs for copies as well.
    apply_mode(kb);
    return kb;
}

extern "C" void lv_keyboard_set_textarea(lv_obj_t *kb, lv_obj_t *ta) {
    lv_keyboard_ext_t *e = ext_of(kb);
    LV_NULL_RETURN(e);
    // The old text area's cursor is hidden before the new one's is shown. If both are the same
    // text area, it ends up visible; the other order would leave it hidden. Null just detaches.
    if (e->cursor_mng && e->ta) lv_textarea_set_cursor_hidden(e->ta, true);
    e->ta = ta;
    if (e->cursor_mng && ta) lv_textarea_set_cursor_hidden(ta, false);
}

extern "C" void lv_keyboard_set_mode(lv_obj_t *kb, lv_keyboard_mode_t mode) {
    lv_keyboard_ext_t *e = ext_of(kb);
    LV_NULL_RETURN(e);
    // An unknown mode is ignored and the current one stays. An equal mode returns early, so the
    // layout isn't rebuilt for nothing.
    if (mode > LV_KEYBOARD_MODE_NUM || e->mode == mode) return;
    e->mode = mode;
    apply_mode(kb);
}

extern "C" void lv_keyboard_set_cursor_manage(lv_obj_t *kb, bool en) {
    lv_keyboard_ext_t *e = ext_of(kb);
    LV_NULL_RETURN(e);
    if ((bool)e->cursor_mng == en) return;
    e->cursor_mng = en;
    // Brings the assigned text area in line at once: turning management on shows its cursor,
    // turning it off hides it. Without a text area, the setting takes effect at the next
    // lv_keyboard_set_textarea.
    if (e->ta) lv_textarea_set_cursor_hidden(e->ta, !en);
}

extern "C" lv_obj_t *lv_keyboard_get_textarea(const lv_obj_t *kb) {
    lv_keyboard_ext_t *e = ext_of(kb);
    LV_NULL_RETURN(e, nullptr);
    // Null both when no text area is assigned and when kb itself is null.
    return e->ta;
}
extern "C" lv_keyboard_mode_t lv_keyboard_get_mode(const lv_obj_t *kb) {
    lv_keyboard_ext_t *e = ext_of(kb);
    LV_NULL_RETURN(e, LV_KEYBOARD_MODE_TEXT_LOWER);
    return e->mode;
}
extern "C" bool lv_keyboard_get_cursor_manage(const lv_obj_t *kb) {
    lv_keyboard_ext_t *e = ext_of(kb);
    LV_NULL_RETURN(e, false);
    return e->cursor_mng;
}
