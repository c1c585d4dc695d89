// Themes: what a new object of each kind looks like. Applying a theme clears
// the styles of the object's parts and adds the theme's. Three themes:
// material (light or dark, optional transitions and focus outlines), mono
// (black and white) and empty (only the font).
#include <string.h>

#include "lv_internal.h"

namespace {

// Stays null until lv_theme_set_act is called, and until then lv_theme_apply leaves objects as
// they are. Only the pointer is kept, so a caller's own theme must stay alive for as long as it is
// active.
lv_theme_t *act_theme;

// The parts each kind of object has, so applying clears all of them.
struct Parts {
    uint8_t name;
    uint8_t parts[4];
    // How many entries of parts are in use. The unused slots are zero, and zero is itself a valid
    // part number in LVGL (the main part), so the end of the list can't be found from the values.
    uint8_t count;
};
constexpr Parts kParts[] = {
    {LV_THEME_BAR, {LV_BAR_PART_BG, LV_BAR_PART_INDIC}, 2},
    {LV_THEME_SLIDER, {LV_SLIDER_PART_BG, LV_SLIDER_PART_INDIC, LV_SLIDER_PART_KNOB}, 3},
    {LV_THEME_SWITCH, {LV_SWITCH_PART_BG, LV_SWITCH_PART_INDIC, LV_SWITCH_PART_KNOB}, 3},
    {LV_THEME_ARC, {LV_ARC_PART_BG, LV_ARC_PART_INDIC, LV_ARC_PART_KNOB}, 3},
    {LV_THEME_CHECKBOX, {LV_CHECKBOX_PART_BG, LV_CHECKBOX_PART_BULLET}, 2},
};

// Looks the kind up by linear search. A slider matches the second row and has three lists cleaned;
// a button has no row, so the loop falls through and its main part alone is cleaned.
void clear_parts(lv_obj_t *obj, uint8_t name) {
    for (const Parts &p : kParts)
        if (p.name == name) {
            for (uint8_t i = 0; i < p.count; i++)
                lv_obj_clean_style_list(obj, p.parts[i]);
            // Without this return the fallback below would run as well for a kind that has its own
            // row.
            return;
        }
    lv_obj_clean_style_list(obj, LV_OBJ_PART_MAIN);
}

// ---- material ----

struct MaterialStyles {
    // False at start because statics are zeroed. It tells reset whether the styles may already own
    // memory.
    bool inited;
    lv_style_t scr, bg, btn, pad, bar_bg, indic, knob, sw_knob, bullet, led, arc_bg, arc_indic, line, focus;
} mat;

struct MonoStyles {
    bool inited;
    lv_style_t scr, bg, btn, bar_bg, indic, knob, bullet, arc, line;
} mono;

struct EmptyStyles {
    bool inited;
    lv_style_t scr;
} empty;

// One fixed instance per built-in theme. Initialising a theme again overwrites it in place, so
// pointers returned earlier see the new settings. lv_theme_apply also recognises material and mono
// by these addresses, so a copy of one of them would not be treated as that theme for the widget
// kinds.
lv_theme_t theme_mat, theme_mono, theme_empty;

// A style keeps its properties in allocated memory. The first time it has to be initialised, since
// there is nothing to free; later it must be reset, because initialising a filled style again
// would drop the pointer and leak that memory. The flag is read here but set by the caller.
void reset(lv_style_t *s, bool *inited) {
    if (*inited)
        lv_style_reset(s);
    else
        lv_style_init(s);
}

// Rebuilds the shared styles from the theme's colours, fonts and flags, so fill must have run on
// th first. The transition and focus flags are negative: with flags 0 the result is the light
// palette with transitions and focus outlines on.
void material_styles(const lv_theme_t *th) {
    bool dark = (th->flags & LV_THEME_MATERIAL_FLAG_DARK) != 0;
    bool trans = !(th->flags & LV_THEME_MATERIAL_FLAG_NO_TRANSITION);
    bool focus = !(th->flags & LV_THEME_MATERIAL_FLAG_NO_FOCUS);
    lv_style_t *all[] = {&mat.scr,       &mat.bg,   &mat.btn,    &mat.pad, &mat.bar_bg,
                         &mat.indic,     &mat.knob, &mat.bullet, &mat.led, &mat.arc_bg,
                         &mat.arc_indic, &mat.line, &mat.focus};
    for (lv_style_t *s : all)
        reset(s, &mat.inited);
    // Set after the loop, because reset reads the flag through its pointer and the whole loop must
    // see the same answer. Setting it earlier would send untouched styles to lv_style_reset on the
    // first run.
    mat.inited = true;
    lv_color_t scr_bg = dark ? lv_color_hex(0x444B5A) : lv_color_hex(0xEAEFF3);
    lv_color_t text = dark ? lv_color_hex(0xE7E9EC) : lv_color_hex(0x3B3E42);
    lv_color_t bg = dark ? lv_color_hex(0x586273) : LV_COLOR_WHITE;
    lv_color_t border = dark ? lv_color_hex(0x808A97) : lv_color_hex(0xD6DDE3);
    lv_color_t sec = dark ? lv_color_hex(0x45494D) : lv_color_hex(0xD4D7D9);
    lv_color_t disabled = dark ? lv_color_hex(0x5A5F66) : lv_color_hex(0xE6E6E6);

    // The screen is the root of the object tree, so it has to be opaque. Text colour and font are
    // inherited in LVGL, so setting them here also reaches labels and other children that set none
    // of their own.
    lv_style_set_bg_opa(&mat.scr, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mat.scr, LV_STATE_DEFAULT, scr_bg);
    lv_style_set_text_color(&mat.scr, LV_STATE_DEFAULT, text);
    lv_style_set_text_font(&mat.scr, LV_STATE_DEFAULT, th->font_normal);
    lv_style_set_value_font(&mat.scr, LV_STATE_DEFAULT, th->font_normal);
    lv_style_set_value_color(&mat.scr, LV_STATE_DEFAULT, text);

    lv_style_set_radius(&mat.bg, LV_STATE_DEFAULT, 7);
    lv_style_set_bg_opa(&mat.bg, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mat.bg, LV_STATE_DEFAULT, bg);
    lv_style_set_border_color(&mat.bg, LV_STATE_DEFAULT, border);
    lv_style_set_border_width(&mat.bg, LV_STATE_DEFAULT, 1);
    lv_style_set_pad_left(&mat.bg, LV_STATE_DEFAULT, 12);
    lv_style_set_pad_right(&mat.bg, LV_STATE_DEFAULT, 12);
    lv_style_set_pad_top(&mat.bg, LV_STATE_DEFAULT, 12);
    lv_style_set_pad_bottom(&mat.bg, LV_STATE_DEFAULT, 12);
    lv_style_set_pad_inner(&mat.bg, LV_STATE_DEFAULT, 10);
    lv_style_set_text_color(&mat.bg, LV_STATE_DEFAULT, text);

    lv_style_set_radius(&mat.btn, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    lv_style_set_bg_opa(&mat.btn, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mat.btn, LV_STATE_DEFAULT, bg);
    lv_style_set_bg_color(&mat.btn, LV_STATE_PRESSED, lv_color_darken(bg, LV_OPA_20));
    lv_style_set_bg_color(&mat.btn, LV_STATE_CHECKED, th->color_primary);
    // The combined state needs its own entry. LVGL picks the matching entry with the highest state
    // value, and pressed ranks above checked, so without this line a checked button would flash to
    // the darkened plain background while held down.
    lv_style_set_bg_color(&mat.btn, LV_STATE_CHECKED | LV_STATE_PRESSED,
                          lv_color_darken(th->color_primary, LV_OPA_30));
    lv_style_set_bg_color(&mat.btn, LV_STATE_DISABLED, disabled);
    lv_style_set_border_color(&mat.btn, LV_STATE_DEFAULT, th->color_primary);
    lv_style_set_border_color(&mat.btn, LV_STATE_DISABLED, border);
    lv_style_set_border_width(&mat.btn, LV_STATE_DEFAULT, 2);
    lv_style_set_text_color(&mat.btn, LV_STATE_DEFAULT, th->color_primary);
    lv_style_set_text_color(&mat.btn, LV_STATE_CHECKED, LV_COLOR_WHITE);
    // Disabled text reuses the border grey, so the label fades together with the outline of the
    // button.
    lv_style_set_text_color(&mat.btn, LV_STATE_DISABLED, border);
    lv_style_set_value_color(&mat.btn, LV_STATE_DEFAULT, th->color_primary);
    lv_style_set_pad_left(&mat.btn, LV_STATE_DEFAULT, 32);
    lv_style_set_pad_right(&mat.btn, LV_STATE_DEFAULT, 32);
    lv_style_set_pad_top(&mat.btn, LV_STATE_DEFAULT, 12);
    lv_style_set_pad_bottom(&mat.btn, LV_STATE_DEFAULT, 12);
    lv_style_set_pad_inner(&mat.btn, LV_STATE_DEFAULT, 16);
    // Animates background and border colour over 150 ms when the state changes. Text colour is not
    // listed, so it switches at once. With transitions off the properties stay unset and colours
    // change immediately.
    if (trans) {
        lv_style_set_transition_time(&mat.btn, LV_STATE_DEFAULT, 150);
        lv_style_set_transition_prop_1(&mat.btn, LV_STATE_DEFAULT, LV_STYLE_BG_COLOR);
        lv_style_set_transition_prop_2(&mat.btn, LV_STATE_DEFAULT, LV_STYLE_BORDER_COLOR);
    }

    // When outlines are switched off this style stays empty, yet material_apply still adds it.
    // That keeps the apply code free of flags, and initialising again with outlines on brings them
    // back on objects that already hold the style.
    if (focus) {
        lv_style_set_outline_width(&mat.focus, LV_STATE_FOCUSED, 3);
        lv_style_set_outline_opa(&mat.focus, LV_STATE_FOCUSED, LV_OPA_50);
        lv_style_set_outline_color(&mat.focus, LV_STATE_FOCUSED, th->color_primary);
        // Only the colour changes while editing. An object being edited with an encoder is also
        // focused, so width and opacity still come from the focused entries, while the edited
        // colour wins by its higher state value.
        lv_style_set_outline_color(&mat.focus, LV_STATE_EDITED, th->color_secondary);
    }

    lv_style_set_bg_opa(&mat.bar_bg, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mat.bar_bg, LV_STATE_DEFAULT, sec);
    lv_style_set_radius(&mat.bar_bg, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    lv_style_set_value_color(&mat.bar_bg, LV_STATE_DEFAULT, text);

    lv_style_set_bg_opa(&mat.indic, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mat.indic, LV_STATE_DEFAULT, th->color_primary);
    lv_style_set_bg_color(&mat.indic, LV_STATE_DISABLED, border);
    lv_style_set_radius(&mat.indic, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);

    lv_style_set_bg_opa(&mat.knob, LV_STATE_DEFAULT, LV_OPA_COVER);
    // On the dark palette a white knob stands out from the indicator, which has the primary
    // colour; on the light one both share the primary colour.
    lv_style_set_bg_color(&mat.knob, LV_STATE_DEFAULT, dark ? LV_COLOR_WHITE : th->color_primary);
    lv_style_set_radius(&mat.knob, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    // Positive padding makes the knob larger than the bar is thick: on a slider 10 pixels high, 6
    // on both sides gives a knob of 22.
    lv_style_set_pad_left(&mat.knob, LV_STATE_DEFAULT, 6);
    lv_style_set_pad_right(&mat.knob, LV_STATE_DEFAULT, 6);
    lv_style_set_pad_top(&mat.knob, LV_STATE_DEFAULT, 6);
    lv_style_set_pad_bottom(&mat.knob, LV_STATE_DEFAULT, 6);

    // A switch's knob sits inside its track.
    lv_style_set_bg_opa(&mat.sw_knob, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mat.sw_knob, LV_STATE_DEFAULT, LV_COLOR_WHITE);
    lv_style_set_radius(&mat.sw_knob, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    lv_style_set_pad_left(&mat.sw_knob, LV_STATE_DEFAULT, -3);
    lv_style_set_pad_right(&mat.sw_knob, LV_STATE_DEFAULT, -3);
    lv_style_set_pad_top(&mat.sw_knob, LV_STATE_DEFAULT, -3);
    lv_style_set_pad_bottom(&mat.sw_knob, LV_STATE_DEFAULT, -3);

    lv_style_set_radius(&mat.bullet, LV_STATE_DEFAULT, 3);
    lv_style_set_bg_opa(&mat.bullet, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mat.bullet, LV_STATE_DEFAULT, bg);
    lv_style_set_bg_color(&mat.bullet, LV_STATE_CHECKED, th->color_primary);
    lv_style_set_border_width(&mat.bullet, LV_STATE_DEFAULT, 2);
    lv_style_set_border_color(&mat.bullet, LV_STATE_DEFAULT, border);
    lv_style_set_border_color(&mat.bullet, LV_STATE_CHECKED, th->color_primary);
    // The tick is a symbol, which is text drawn from a font rather than a bitmap. That is why the
    // checked state also sets a text font, which must contain this glyph, and a recolour to make
    // the tick white on the primary colour.
    lv_style_set_pattern_image(&mat.bullet, LV_STATE_CHECKED, LV_SYMBOL_OK);
    lv_style_set_pattern_recolor(&mat.bullet, LV_STATE_CHECKED, LV_COLOR_WHITE);
    lv_style_set_text_font(&mat.bullet, LV_STATE_CHECKED, th->font_small);

    lv_style_set_radius(&mat.led, LV_STATE_DEFAULT, LV_RADIUS_CIRCLE);
    lv_style_set_bg_opa(&mat.led, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mat.led, LV_STATE_DEFAULT, th->color_primary);
    lv_style_set_border_width(&mat.led, LV_STATE_DEFAULT, 2);
    lv_style_set_border_opa(&mat.led, LV_STATE_DEFAULT, LV_OPA_50);
    lv_style_set_border_color(&mat.led, LV_STATE_DEFAULT, lv_color_lighten(th->color_primary, LV_OPA_30));
    // A shadow in the LED's own colour, widened by the spread, reads as a glow around it.
    lv_style_set_shadow_width(&mat.led, LV_STATE_DEFAULT, 12);
    lv_style_set_shadow_color(&mat.led, LV_STATE_DEFAULT, th->color_primary);
    lv_style_set_shadow_spread(&mat.led, LV_STATE_DEFAULT, 3);

    lv_style_set_line_color(&mat.arc_bg, LV_STATE_DEFAULT, sec);
    lv_style_set_line_width(&mat.arc_bg, LV_STATE_DEFAULT, 15);
    lv_style_set_line_rounded(&mat.arc_bg, LV_STATE_DEFAULT, true);
    lv_style_set_pad_left(&mat.arc_bg, LV_STATE_DEFAULT, 4);
    lv_style_set_pad_right(&mat.arc_bg, LV_STATE_DEFAULT, 4);
    lv_style_set_pad_top(&mat.arc_bg, LV_STATE_DEFAULT, 4);
    lv_style_set_pad_bottom(&mat.arc_bg, LV_STATE_DEFAULT, 4);
    lv_style_set_line_color(&mat.arc_indic, LV_STATE_DEFAULT, th->color_primary);
    lv_style_set_line_width(&mat.arc_indic, LV_STATE_DEFAULT, 15);
    lv_style_set_line_rounded(&mat.arc_indic, LV_STATE_DEFAULT, true);

    lv_style_set_line_color(&mat.line, LV_STATE_DEFAULT, text);
    lv_style_set_line_width(&mat.line, LV_STATE_DEFAULT, 1);
}

// The theme argument is unnamed because the styles are found in mat, not in the theme. Kinds
// without a case get nothing added and show LVGL's defaults plus whatever they inherit from their
// parent.
void material_apply(lv_theme_t *, lv_obj_t *obj, uint8_t name) {
    switch (name) {
    case LV_THEME_SCR:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mat.scr);
        break;
    case LV_THEME_OBJ:
    case LV_THEME_CONT:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mat.bg);
        break;
    case LV_THEME_BTN:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mat.btn);
        // Added after the button style. In LVGL the style added last wins where two set the same
        // property, so the order of these calls matters wherever styles overlap.
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mat.focus);
        break;
    case LV_THEME_BAR:
        lv_obj_add_style(obj, LV_BAR_PART_BG, &mat.bar_bg);
        lv_obj_add_style(obj, LV_BAR_PART_INDIC, &mat.indic);
        break;
    case LV_THEME_SLIDER:
    case LV_THEME_SWITCH:
        // Slider and switch share this branch, so the switch is addressed through the slider's
        // part constants. That relies on background, indicator and knob having the same numbers
        // for both widgets; only the knob style differs.
        lv_obj_add_style(obj, LV_SLIDER_PART_BG, &mat.bar_bg);
        lv_obj_add_style(obj, LV_SLIDER_PART_BG, &mat.focus);
        lv_obj_add_style(obj, LV_SLIDER_PART_INDIC, &mat.indic);
        lv_obj_add_style(obj, LV_SLIDER_PART_KNOB, name == LV_THEME_SWITCH ? &mat.sw_knob : &mat.knob);
        break;
    case LV_THEME_CHECKBOX:
        lv_obj_add_style(obj, LV_CHECKBOX_PART_BULLET, &mat.bullet);
        break;
    case LV_THEME_LED:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mat.led);
        break;
    case LV_THEME_ARC:
        lv_obj_add_style(obj, LV_ARC_PART_BG, &mat.bg);
        // Has to follow mat.bg on the same part: both set padding, and the later style wins, so
        // the arc gets 4 pixels instead of 12 while keeping the panel's background, border and
        // radius.
        lv_obj_add_style(obj, LV_ARC_PART_BG, &mat.arc_bg);
        lv_obj_add_style(obj, LV_ARC_PART_INDIC, &mat.arc_indic);
        lv_obj_add_style(obj, LV_ARC_PART_KNOB, &mat.knob);
        break;
    case LV_THEME_LINE:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mat.line);
        break;
    default:
        break;
    }
}

// Same scheme as material_styles, but the two colours are fixed: the theme's primary and secondary
// colours and its flags are not read here, only its normal font.
void mono_styles(const lv_theme_t *th) {
    lv_style_t *all[] = {&mono.scr,  &mono.bg,     &mono.btn, &mono.bar_bg, &mono.indic,
                         &mono.knob, &mono.bullet, &mono.arc, &mono.line};
    for (lv_style_t *s : all)
        reset(s, &mono.inited);
    mono.inited = true;
    lv_color_t fg = LV_COLOR_BLACK, bgc = LV_COLOR_WHITE;
    lv_style_set_bg_opa(&mono.scr, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mono.scr, LV_STATE_DEFAULT, bgc);
    lv_style_set_text_color(&mono.scr, LV_STATE_DEFAULT, fg);
    lv_style_set_text_font(&mono.scr, LV_STATE_DEFAULT, th->font_normal);
    lv_style_set_value_font(&mono.scr, LV_STATE_DEFAULT, th->font_normal);

    lv_style_set_bg_opa(&mono.bg, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mono.bg, LV_STATE_DEFAULT, bgc);
    lv_style_set_border_width(&mono.bg, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&mono.bg, LV_STATE_DEFAULT, fg);
    lv_style_set_pad_left(&mono.bg, LV_STATE_DEFAULT, 6);
    lv_style_set_pad_right(&mono.bg, LV_STATE_DEFAULT, 6);
    lv_style_set_pad_top(&mono.bg, LV_STATE_DEFAULT, 6);
    lv_style_set_pad_bottom(&mono.bg, LV_STATE_DEFAULT, 6);
    lv_style_set_pad_inner(&mono.bg, LV_STATE_DEFAULT, 6);
    lv_style_set_text_color(&mono.bg, LV_STATE_DEFAULT, fg);

    lv_style_set_bg_opa(&mono.btn, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mono.btn, LV_STATE_DEFAULT, bgc);
    lv_style_set_bg_color(&mono.btn, LV_STATE_PRESSED, fg);
    // Pressed and checked both invert the button, black behind white text. As the two agree, no
    // entry for the combined state is needed.
    lv_style_set_bg_color(&mono.btn, LV_STATE_CHECKED, fg);
    lv_style_set_text_color(&mono.btn, LV_STATE_DEFAULT, fg);
    lv_style_set_text_color(&mono.btn, LV_STATE_PRESSED, bgc);
    lv_style_set_text_color(&mono.btn, LV_STATE_CHECKED, bgc);
    lv_style_set_border_width(&mono.btn, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&mono.btn, LV_STATE_DEFAULT, fg);
    // The outline sits 1 pixel away from the border. Without that gap it would merge with the
    // black border and focus would look merely like a thicker edge.
    lv_style_set_outline_width(&mono.btn, LV_STATE_FOCUSED, 1);
    lv_style_set_outline_pad(&mono.btn, LV_STATE_FOCUSED, 1);
    lv_style_set_outline_color(&mono.btn, LV_STATE_FOCUSED, fg);
    lv_style_set_pad_left(&mono.btn, LV_STATE_DEFAULT, 8);
    lv_style_set_pad_right(&mono.btn, LV_STATE_DEFAULT, 8);
    lv_style_set_pad_top(&mono.btn, LV_STATE_DEFAULT, 4);
    lv_style_set_pad_bottom(&mono.btn, LV_STATE_DEFAULT, 4);

    lv_style_set_bg_opa(&mono.bar_bg, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mono.bar_bg, LV_STATE_DEFAULT, bgc);
    lv_style_set_border_width(&mono.bar_bg, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&mono.bar_bg, LV_STATE_DEFAULT, fg);
    // Leaves a white gap between the black border and the black indicator, so the filled part can
    // be told from the frame.
    lv_style_set_pad_left(&mono.bar_bg, LV_STATE_DEFAULT, 2);
    lv_style_set_pad_right(&mono.bar_bg, LV_STATE_DEFAULT, 2);
    lv_style_set_pad_top(&mono.bar_bg, LV_STATE_DEFAULT, 2);
    lv_style_set_pad_bottom(&mono.bar_bg, LV_STATE_DEFAULT, 2);
    lv_style_set_bg_opa(&mono.indic, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mono.indic, LV_STATE_DEFAULT, fg);
    lv_style_set_bg_opa(&mono.knob, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mono.knob, LV_STATE_DEFAULT, bgc);
    lv_style_set_border_width(&mono.knob, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&mono.knob, LV_STATE_DEFAULT, fg);
    lv_style_set_bg_opa(&mono.bullet, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_style_set_bg_color(&mono.bullet, LV_STATE_DEFAULT, bgc);
    lv_style_set_bg_color(&mono.bullet, LV_STATE_CHECKED, fg);
    lv_style_set_border_width(&mono.bullet, LV_STATE_DEFAULT, 1);
    lv_style_set_border_color(&mono.bullet, LV_STATE_DEFAULT, fg);
    lv_style_set_line_color(&mono.arc, LV_STATE_DEFAULT, fg);
    lv_style_set_line_width(&mono.arc, LV_STATE_DEFAULT, 2);
    lv_style_set_line_color(&mono.line, LV_STATE_DEFAULT, fg);
    lv_style_set_line_width(&mono.line, LV_STATE_DEFAULT, 1);
}

// Focus is part of the button style here, so there is no separate focus style to add, and sliders
// and switches get no outline from this theme.
void mono_apply(lv_theme_t *, lv_obj_t *obj, uint8_t name) {
    switch (name) {
    case LV_THEME_SCR:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mono.scr);
        break;
    case LV_THEME_OBJ:
    case LV_THEME_CONT:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mono.bg);
        break;
    case LV_THEME_BTN:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mono.btn);
        break;
    case LV_THEME_BAR:
        lv_obj_add_style(obj, LV_BAR_PART_BG, &mono.bar_bg);
        lv_obj_add_style(obj, LV_BAR_PART_INDIC, &mono.indic);
        break;
    case LV_THEME_SLIDER:
    case LV_THEME_SWITCH:
        lv_obj_add_style(obj, LV_SLIDER_PART_BG, &mono.bar_bg);
        lv_obj_add_style(obj, LV_SLIDER_PART_INDIC, &mono.indic);
        lv_obj_add_style(obj, LV_SLIDER_PART_KNOB, &mono.knob);
        break;
    case LV_THEME_CHECKBOX:
        lv_obj_add_style(obj, LV_CHECKBOX_PART_BULLET, &mono.bullet);
        break;
    case LV_THEME_LED:
        // An LED is drawn with the indicator style, a plain black fill, so no LED style of its own
        // is kept.
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mono.indic);
        break;
    case LV_THEME_ARC:
        lv_obj_add_style(obj, LV_ARC_PART_BG, &mono.arc);
        lv_obj_add_style(obj, LV_ARC_PART_INDIC, &mono.arc);
        break;
    case LV_THEME_LINE:
        lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &mono.line);
        break;
    default:
        break;
    }
}

// Other kinds have had their parts cleaned by lv_theme_apply and receive nothing, which leaves
// them with LVGL's defaults. The text font still reaches them by inheritance from the screen.
void empty_apply(lv_theme_t *, lv_obj_t *obj, uint8_t name) {
    if (name == LV_THEME_SCR) lv_obj_add_style(obj, LV_OBJ_PART_MAIN, &empty.scr);
}

// Writes a complete theme in place. Each font falls back by itself: passing only fn sets the
// normal font and leaves the other three at Montserrat 14, so no font pointer is null afterwards.
void fill(lv_theme_t *th, lv_theme_apply_cb_t cb, lv_color_t p, lv_color_t s, uint32_t flags,
          const lv_font_t *fs, const lv_font_t *fn, const lv_font_t *fst, const lv_font_t *ft) {
    // Also clears base, so a theme that was chained to another must be linked again after it is
    // initialised.
    memset(th, 0, sizeof *th);
    th->apply_cb = cb;
    th->color_primary = p;
    th->color_secondary = s;
    th->flags = flags;
    th->font_small = fs ? fs : &lv_font_montserrat_14;
    th->font_normal = fn ? fn : &lv_font_montserrat_14;
    th->font_subtitle = fst ? fst : &lv_font_montserrat_14;
    th->font_title = ft ? ft : &lv_font_montserrat_14;
}

} // namespace

// The order matters: fill stores the settings, material_styles reads them, then existing objects
// are told. The theme is not made active here; that takes lv_theme_set_act.
extern "C" lv_theme_t *lv_theme_material_init(lv_color_t p, lv_color_t s, uint32_t flags, const lv_font_t *fs,
                                              const lv_font_t *fn, const lv_font_t *fst,
                                              const lv_font_t *ft) {
    fill(&theme_mat, material_apply, p, s, flags, fs, fn, fst, ft);
    material_styles(&theme_mat);
    // Null means any style may have changed, so LVGL refreshes the existing objects. They hold
    // pointers to styles that were just rewritten and would otherwise keep their old layout and
    // colours until something else refreshed them.
    lv_obj_report_style_mod(nullptr);
    return &theme_mat;
}

extern "C" lv_theme_t *lv_theme_mono_init(lv_color_t p, lv_color_t s, uint32_t flags, const lv_font_t *fs,
                                          const lv_font_t *fn, const lv_font_t *fst, const lv_font_t *ft) {
    fill(&theme_mono, mono_apply, p, s, flags, fs, fn, fst, ft);
    mono_styles(&theme_mono);
    // Needed for the same reason as in the material theme: objects may already point at the mono
    // styles.
    lv_obj_report_style_mod(nullptr);
    return &theme_mono;
}

extern "C" lv_theme_t *lv_theme_empty_init(lv_color_t p, lv_color_t s, uint32_t flags, const lv_font_t *fs,
                                           const lv_font_t *fn, const lv_font_t *fst, const lv_font_t *ft) {
    fill(&theme_empty, empty_apply, p, s, flags, fs, fn, fst, ft);
    reset(&empty.scr, &empty.inited);
    empty.inited = true;
    lv_style_set_text_font(&empty.scr, LV_STATE_DEFAULT, theme_empty.font_normal);
    lv_style_set_value_font(&empty.scr, LV_STATE_DEFAULT, theme_empty.font_normal);
    // Opaque with no colour given, so the screen covers what lies behind it in LVGL's default
    // background colour.
    lv_style_set_bg_opa(&empty.scr, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_obj_report_style_mod(nullptr);
    return &theme_empty;
}

// Changes what later calls of lv_theme_apply use. Objects that already exist are not restyled and
// keep the previous theme's styles until the theme is applied to them again.
extern "C" void lv_theme_set_act(lv_theme_t *th) {
    LV_NULL_RETURN(th);
    act_theme = th;
}

extern "C" lv_theme_t *lv_theme_get_act(void) {
    return act_theme;
}

// Applying is repeatable, since old styles are removed before new ones are added. It also means
// that styles a caller put on those parts are lost, so add your own after this call.
extern "C" void lv_theme_apply(lv_obj_t *obj, uint8_t name) {
    LV_NULL_RETURN(obj);
    if (!act_theme) return;
    // This split depends on the order of the LV_THEME_ values: kinds from LV_THEME_PAGE upwards
    // never reach clear_parts or the theme callbacks, so a case for one of them in material_apply
    // would have no effect.
    if (name >= LV_THEME_PAGE) {
        // The widgets' kinds: their styles live with the widgets.
        _lv_widget_theme_apply(obj, name, act_theme == &theme_mat ? 1 : act_theme == &theme_mono ? 2 : 0);
        lv_obj_refresh_style(obj, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
        return;
    }
    clear_parts(obj, name);
    for (lv_theme_t *t = act_theme->base; t; t = t->base)
        if (t->apply_cb) t->apply_cb(t, obj, name);
    // The active theme goes last so that its styles win over those added by its bases. A theme
    // built on material can therefore override a few properties and keep the rest.
    if (act_theme->apply_cb) act_theme->apply_cb(act_theme, obj, name);
    lv_obj_refresh_style(obj, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
}

// Usable before a theme is set. The font check matters for themes not built by fill, which may
// carry no normal font.
extern "C" const lv_font_t *lv_theme_get_font_normal(void) {
    return act_theme && act_theme->font_normal ? act_theme->font_normal : &lv_font_montserrat_14;
}
