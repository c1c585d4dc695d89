// Spinners: an arc whose indicator runs round a full background circle for
// ever. Spinning: eased in and out each turn; constant: at an even speed;
// fill-spin: eased, its length growing and shrinking as it turns.
#include <math.h>

#include "lv_widgets.h"

namespace {

constexpr lv_anim_value_t kDefArcLength = 60;
constexpr uint16_t kDefSpinTime = 1000;

// The arc's signal callback, saved by the first lv_spinner_create before sp_signal replaces it.
lv_signal_cb_t sp_ancestor;

lv_spinner_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_spinner_ext_t *>(o->ext_attr) : nullptr;
}

uint16_t norm(int32_t a) {
    // The remainder keeps the sign of a negative angle, so -120 needs 360 added to become 240; 360
    // itself becomes 0.
    a %= 360;
    return (uint16_t)(a < 0 ? a + 360 : a);
}

// The indicator centred on the animation's angle, measured from the top.
void anim_cb(void *var, lv_anim_value_t v) {
    auto *sp = static_cast<lv_obj_t *>(var);
    lv_spinner_ext_t *e = ext_of(sp);
    // LVGL's zero angle points right, so 90 is taken off to start at the top. With v = 0 and a
    // length of 60, start is -120, giving 240 to 300, centred on 270.
    int32_t start = v - e->arc_length / 2 - 90;
    lv_arc_set_angles(sp, norm(start), norm(start + e->arc_length));
}

// Only stores the length; anim_cb uses it the next time it sets the angles.
void length_cb(void *var, lv_anim_value_t v) {
    lv_spinner_ext_t *e = ext_of(static_cast<lv_obj_t *>(var));
    e->arc_length = v;
}

// Restarts the motion from the current fields. Each setter ends here, so a change also sends the
// indicator back to the top.
void start_anim(lv_obj_t *sp) {
    lv_spinner_ext_t *e = ext_of(sp);
    // Both animations go first, so none runs twice and the length stops changing when the type is
    // no longer fill-spin.
    lv_anim_del(sp, anim_cb);
    lv_anim_del(sp, length_cb);
    bool fwd = e->anim_dir == LV_SPINNER_DIR_FORWARD;
    lv_anim_path_t path;
    lv_anim_path_init(&path);
    // The path starts out linear, which the constant type keeps as its even speed.
    if (e->anim_type != LV_SPINNER_TYPE_CONSTANT_ARC) lv_anim_path_set_cb(&path, lv_anim_path_ease_in_out);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, sp);
    lv_anim_set_exec_cb(&a, anim_cb);
    lv_anim_set_path(&a, &path);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_set_time(&a, e->time);
    // Backward runs the same turn from 360 down to 0. Both ends are the same angle, so the endless
    // repeat shows no jump.
    lv_anim_set_values(&a, fwd ? 0 : 360, fwd ? 360 : 0);
    lv_anim_start(&a);
    if (e->anim_type == LV_SPINNER_TYPE_FILLSPIN_ARC) {
        lv_anim_t b;
        lv_anim_init(&b);
        lv_anim_set_var(&b, sp);
        lv_anim_set_exec_cb(&b, length_cb);
        lv_anim_set_path(&b, &path);
        lv_anim_set_repeat_count(&b, LV_ANIM_REPEAT_INFINITE);
        lv_anim_set_time(&b, e->time);
        // The length takes one turn to go from one end to the other and the next turn to come
        // back.
        lv_anim_set_playback_time(&b, e->time);
        // A base of 60 swings between 60 and 300. A base above 180 makes hi the smaller end, and
        // the swing still works.
        lv_anim_value_t lo = e->base_length, hi = (lv_anim_value_t)(360 - e->base_length);
        lv_anim_set_values(&b, fwd ? lo : hi, fwd ? hi : lo);
        lv_anim_start(&b);
    }
    // Sets the angles at once instead of waiting for the first animation step.
    anim_cb(sp, fwd ? 0 : 360);
}

// The background as a full ring, then the indicator over it.
lv_design_res_t sp_design(lv_obj_t *sp, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    // Other phases go to the plain object's drawing, not the arc's.
    if (mode != LV_DESIGN_DRAW_MAIN) return lv_obj_design(sp, clip, mode);
    lv_spinner_ext_t *e = ext_of(sp);
    lv_draw_rect_dsc_t bg;
    lv_draw_rect_dsc_init(&bg);
    lv_obj_init_draw_rect_dsc(sp, LV_SPINNER_PART_BG, &bg);
    lv_draw_rect(&sp->coords, clip, &bg);
    lv_coord_t l = lv_obj_get_style_pad_left(sp, LV_SPINNER_PART_BG),
               t = lv_obj_get_style_pad_top(sp, LV_SPINNER_PART_BG);
    lv_coord_t w = (lv_coord_t)(lv_obj_get_width(sp) - l -
                                lv_obj_get_style_pad_right(sp, LV_SPINNER_PART_BG)),
               h = (lv_coord_t)(lv_obj_get_height(sp) - t -
                                lv_obj_get_style_pad_bottom(sp, LV_SPINNER_PART_BG));
    // The ring fits the shorter side: a 100 by 100 spinner with 2 of padding all round has w = h =
    // 96 and a radius of 48.
    lv_coord_t r = (lv_coord_t)(LV_MATH_MIN(w, h) / 2);
    lv_coord_t cx = (lv_coord_t)(sp->coords.x1 + l + w / 2), cy = (lv_coord_t)(sp->coords.y1 + t + h / 2);
    // With no room left only the background rectangle is drawn. A negative radius would turn into
    // a huge one in the unsigned cast below.
    if (r <= 0) return LV_DESIGN_RES_OK;
    lv_draw_line_dsc_t d;
    lv_draw_line_dsc_init(&d);
    lv_obj_init_draw_line_dsc(sp, LV_SPINNER_PART_BG, &d);
    lv_draw_arc(cx, cy, (uint16_t)r, 0, 0, clip, &d);
    // The indicator's left padding moves it inward from the ring; with none it runs right on top.
    lv_coord_t ri = (lv_coord_t)(r - lv_obj_get_style_pad_left(sp, LV_SPINNER_PART_INDIC));
    const lv_arc_ext_t &a = e->arc;
    // Equal angles are what draws the full ring above, so an empty indicator has to be skipped.
    if (ri > 0 && a.arc_angle_start != a.arc_angle_end) {
        lv_draw_line_dsc_init(&d);
        lv_obj_init_draw_line_dsc(sp, LV_SPINNER_PART_INDIC, &d);
        // Adding the rotation can pass a full turn, so the sums are normalised: 300 + 90 becomes
        // 30.
        lv_draw_arc(cx, cy, (uint16_t)ri, norm(a.arc_angle_start + a.rotation_angle),
                    norm(a.arc_angle_end + a.rotation_angle), clip, &d);
    }
    return LV_DESIGN_RES_OK;
}

lv_res_t sp_signal(lv_obj_t *sp, lv_signal_t sign, void *param) {
    lv_res_t r = LV_ANCESTOR_SIGNAL(sp_ancestor, sp, sign, param);
    // Stop when the ancestor reports the object invalid, and leave its answer to a style query as
    // it is.
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE) return r;
    if (sign == LV_SIGNAL_GET_TYPE)
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_spinner");
    return LV_RES_OK;
}

// Shared by all spinners and referenced by them, so these must outlive every one.
struct Styles {
    lv_style_t bg, indic;
};
Styles st;
_lv_theme_stamp stamp;

void make(int kind) {
    if (!_lv_theme_styles_renew(&stamp, kind, {&st.bg, &st.indic})) return;
    _lv_widget_palette p = _lv_widget_palette_get(kind);
    // Ring and indicator get the same width, so the indicator covers the ring fully where it
    // passes.
    lv_coord_t w = p.mono ? 4 : 10;
    lv_color_t ring = p.mono ? p.bg : p.dark ? lv_color_hex(0x45494D) : lv_color_hex(0xD4D7D9);
    lv_style_set_line_color(&st.bg, LV_STATE_DEFAULT, ring);
    lv_style_set_line_width(&st.bg, LV_STATE_DEFAULT, w);
    lv_style_set_line_rounded(&st.bg, LV_STATE_DEFAULT, true);
    // The four setters share one signature, so a loop over them gives each side the same padding.
    for (auto set :
         {lv_style_set_pad_left, lv_style_set_pad_right, lv_style_set_pad_top, lv_style_set_pad_bottom})
        set(&st.bg, LV_STATE_DEFAULT, 2);
    lv_style_set_line_color(&st.indic, LV_STATE_DEFAULT, p.primary);
    lv_style_set_line_width(&st.indic, LV_STATE_DEFAULT, w);
    lv_style_set_line_rounded(&st.indic, LV_STATE_DEFAULT, true);
}

} // namespace

void _lv_spinner_theme(lv_obj_t *sp, int kind) {
    if (kind) make(kind);
    // The spinner is built on an arc, so styles already on the arc's parts are removed before its
    // own are added. This happens for kind 0 too, which then adds none.
    for (uint8_t part : {(uint8_t)LV_ARC_PART_BG, (uint8_t)LV_ARC_PART_INDIC, (uint8_t)LV_ARC_PART_KNOB})
        lv_obj_clean_style_list(sp, part);
    if (!kind) return;
    lv_obj_add_style(sp, LV_SPINNER_PART_BG, &st.bg);
    lv_obj_add_style(sp, LV_SPINNER_PART_INDIC, &st.indic);
}

extern "C" lv_obj_t *lv_spinner_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *sp = lv_arc_create(par, copy);
    if (!sp) return nullptr;
    // The arc's record grows into the spinner's.
    auto *e = static_cast<lv_spinner_ext_t *>(lv_obj_allocate_ext_attr(sp, sizeof(lv_spinner_ext_t)));
    if (!e) {
        // Without the larger record the object cannot serve as a spinner, so it is deleted and the
        // caller gets null.
        lv_obj_del(sp);
        return nullptr;
    }
    if (!sp_ancestor) sp_ancestor = lv_obj_get_signal_cb(sp);
    const lv_spinner_ext_t *ce = ext_of(copy);
    // The base length is copied, not the current one, which a fill-spin source may have at any
    // point of its swing.
    e->arc_length = e->base_length = ce ? ce->base_length : kDefArcLength;
    e->time = ce ? ce->time : kDefSpinTime;
    e->anim_type = ce ? ce->anim_type : (uint8_t)LV_SPINNER_TYPE_SPINNING_ARC;
    e->anim_dir = ce ? ce->anim_dir : (uint8_t)LV_SPINNER_DIR_FORWARD;
    lv_obj_set_signal_cb(sp, sp_signal);
    lv_obj_set_design_cb(sp, sp_design);
    lv_obj_set_click(sp, false);
    lv_arc_set_bg_angles(sp, 0, 360);
    if (!ce) {
        lv_obj_set_size(sp, LV_DPI, LV_DPI);
        lv_theme_apply(sp, LV_THEME_SPINNER);
    }
    // Last, because it reads length, time, type and direction. A copy gets animations of its own,
    // tied to the new object.
    start_anim(sp);
    return sp;
}

#define SP_EXT(ret)                                                                                          \
    lv_spinner_ext_t *e = ext_of(spinner);                                                                   \
    LV_NULL_RETURN(e, ret)

extern "C" void lv_spinner_set_arc_length(lv_obj_t *spinner, lv_anim_value_t deg) {
    SP_EXT();
    // Kept within 1 to 359 because at 360 both ends would normalise to the same angle and
    // sp_design would draw no indicator.
    deg = (lv_anim_value_t)LV_MATH_MIN(LV_MATH_MAX(deg, (lv_anim_value_t)1), (lv_anim_value_t)359);
    e->arc_length = e->base_length = deg;
    start_anim(spinner);
}

extern "C" void lv_spinner_set_spin_time(lv_obj_t *spinner, uint16_t time) {
    SP_EXT();
    // Zero becomes 1, so a turn has a nonzero duration.
    e->time = time ? time : 1;
    start_anim(spinner);
}

extern "C" void lv_spinner_set_type(lv_obj_t *spinner, lv_spinner_type_t type) {
    SP_EXT();
    if (type > LV_SPINNER_TYPE_CONSTANT_ARC) return;
    e->anim_type = type;
    // Fill-spin may have left the length anywhere in its swing, and the other types hold it fixed,
    // so it goes back to the base first.
    e->arc_length = e->base_length;
    start_anim(spinner);
}

extern "C" void lv_spinner_set_dir(lv_obj_t *spinner, lv_spinner_dir_t dir) {
    SP_EXT();
    if (dir > LV_SPINNER_DIR_BACKWARD) return;
    e->anim_dir = dir;
    e->arc_length = e->base_length;
    start_anim(spinner);
}

extern "C" lv_anim_value_t lv_spinner_get_arc_length(const lv_obj_t *spinner) {
    SP_EXT(0);
    // The length as set, not the one fill-spin is showing at the moment.
    return e->base_length;
}

extern "C" uint16_t lv_spinner_get_spin_time(const lv_obj_t *spinner) {
    SP_EXT(0);
    return e->time;
}

extern "C" lv_spinner_type_t lv_spinner_get_type(lv_obj_t *spinner) {
    SP_EXT(LV_SPINNER_TYPE_SPINNING_ARC);
    return e->anim_type;
}

extern "C" lv_spinner_dir_t lv_spinner_get_dir(lv_obj_t *spinner) {
    SP_EXT(LV_SPINNER_DIR_FORWARD);
    return e->anim_dir;
}
#undef SP_EXT
