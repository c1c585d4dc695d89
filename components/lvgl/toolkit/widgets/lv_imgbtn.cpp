// Image buttons: a button drawn as the image of its state, sized to it. A
// state without an image of its own shows the nearest one that has one
// (pressed and checked fall back to released, checked-pressed to checked).
// The sources are kept as given.
#include <string.h>

#include "lv_widgets.h"

// The last argument asks for room for the larger lv_imgbtn_ext_t, so the lv_btn calls and the
// image code below share one ext_attr.
lv_obj_t *_lv_btn_create_as(lv_obj_t *par, const lv_obj_t *copy, uint16_t ext_size);

namespace {

constexpr lv_btn_state_t kStates = LV_BTN_STATE_CHECKED_DISABLED + 1;

// Both callbacks are read from the first image button created, before its own are installed.
// ib_signal and ib_design pass on to them what they don't handle themselves.
lv_signal_cb_t ib_ancestor;
lv_design_cb_t ib_ancestor_design;

lv_imgbtn_ext_t *ext_of(const lv_obj_t *o) {
    return o && o->ext_attr ? static_cast<lv_imgbtn_ext_t *>(o->ext_attr) : nullptr;
}

// The source a state shows.
const void *src_of(const lv_imgbtn_ext_t *e, lv_btn_state_t s) {
    // Indexed by state, so the rows must stay in the enum's order. With only released and pressed
    // images set, checked-pressed finds its own slot empty, then checked-released empty, and shows
    // the pressed image.
    static constexpr lv_btn_state_t kFallback[][3] = {
        {LV_BTN_STATE_RELEASED, LV_BTN_STATE_RELEASED, LV_BTN_STATE_RELEASED},
        {LV_BTN_STATE_PRESSED, LV_BTN_STATE_RELEASED, LV_BTN_STATE_RELEASED},
        {LV_BTN_STATE_DISABLED, LV_BTN_STATE_RELEASED, LV_BTN_STATE_RELEASED},
        {LV_BTN_STATE_CHECKED_RELEASED, LV_BTN_STATE_RELEASED, LV_BTN_STATE_RELEASED},
        {LV_BTN_STATE_CHECKED_PRESSED, LV_BTN_STATE_CHECKED_RELEASED, LV_BTN_STATE_PRESSED},
        {LV_BTN_STATE_CHECKED_DISABLED, LV_BTN_STATE_CHECKED_RELEASED, LV_BTN_STATE_DISABLED},
    };
    if (s >= kStates) s = LV_BTN_STATE_RELEASED;
    for (lv_btn_state_t t : kFallback[s])
        if (e->img_src[t]) return e->img_src[t];
    // The checked-pressed and checked-disabled rows don't name released, so this is their last
    // resort. The result is null when released has no image either.
    return e->img_src[LV_BTN_STATE_RELEASED];
}

// A symbol is measured as one unwrapped run of text in the button's font; for an image the decoder
// reads just the header. On false, w and h are left unset and must not be used.
bool src_size(const lv_obj_t *ib, const void *src, lv_coord_t *w, lv_coord_t *h) {
    if (lv_img_src_get_type(src) == LV_IMG_SRC_SYMBOL) {
        lv_point_t s;
        _lv_txt_get_size(
            &s, static_cast<const char *>(src), lv_obj_get_style_text_font(ib, LV_IMGBTN_PART_MAIN),
            lv_obj_get_style_text_letter_space(ib, LV_IMGBTN_PART_MAIN),
            lv_obj_get_style_text_line_space(ib, LV_IMGBTN_PART_MAIN), LV_COORD_MAX, LV_TXT_FLAG_NONE);
        *w = s.x;
        *h = s.y;
        return true;
    }
    lv_img_header_t hd;
    if (lv_img_decoder_get_info(src, &hd) != LV_RES_OK) return false;
    *w = (lv_coord_t)hd.w;
    *h = (lv_coord_t)hd.h;
    return true;
}

// Sized to the image the state shows.
void refresh(lv_obj_t *ib) {
    lv_imgbtn_ext_t *e = ext_of(ib);
    const void *src = src_of(e, lv_btn_get_state(ib));
    lv_coord_t w, h;
    // With no source, or one the decoder can't read, the button keeps the size it had.
    if (src && src_size(ib, src, &w, &h)) lv_obj_set_size(ib, w, h);
    // Needed even after a resize call: two states may have images of equal size, and then just the
    // picture changes.
    lv_obj_invalidate(ib);
}

lv_design_res_t ib_design(lv_obj_t *ib, const lv_area_t *clip, lv_design_mode_t mode) {
    // An image may have transparent pixels, so the button never claims to hide what lies behind
    // it.
    if (mode == LV_DESIGN_COVER_CHK) return LV_DESIGN_RES_NOT_COVER;
    // The main pass is drawn wholly below and doesn't reach the ancestor, which is why no button
    // background appears under the image.
    if (mode != LV_DESIGN_DRAW_MAIN) return ib_ancestor_design(ib, clip, mode);
    const void *src = src_of(ext_of(ib), lv_btn_get_state(ib));
    if (!src) return LV_DESIGN_RES_OK;
    if (lv_img_src_get_type(src) == LV_IMG_SRC_SYMBOL) {
        lv_draw_label_dsc_t l;
        lv_draw_label_dsc_init(&l);
        lv_obj_init_draw_label_dsc(ib, LV_IMGBTN_PART_MAIN, &l);
        // A label has no partial recolor, so beyond the minimum opacity the recolor replaces the
        // text color in full. With the theme below, a pressed symbol turns plain black, not 30%
        // darker.
        if (lv_obj_get_style_image_recolor_opa(ib, LV_IMGBTN_PART_MAIN) > LV_OPA_MIN)
            l.color = lv_obj_get_style_image_recolor(ib, LV_IMGBTN_PART_MAIN);
        lv_draw_label(&ib->coords, clip, &l, static_cast<const char *>(src), nullptr);
        return LV_DESIGN_RES_OK;
    }
    lv_draw_img_dsc_t d;
    lv_draw_img_dsc_init(&d);
    lv_obj_init_draw_img_dsc(ib, LV_IMGBTN_PART_MAIN, &d);
    lv_coord_t w, h;
    if (!src_size(ib, src, &w, &h)) return LV_DESIGN_RES_OK;
    // Area ends are inclusive, hence the -1: x1 = 10 and w = 20 give x2 = 29.
    lv_area_t a = {ib->coords.x1, ib->coords.y1, (lv_coord_t)(ib->coords.x1 + w - 1),
                   (lv_coord_t)(ib->coords.y1 + h - 1)};
    lv_area_t c;
    // The image keeps its own size from the top left corner; if the button was made smaller, the
    // part outside it is cut off.
    if (_lv_area_intersect(&c, clip, &ib->coords)) lv_draw_img(&a, &c, src, &d);
    return LV_DESIGN_RES_OK;
}

lv_res_t ib_signal(lv_obj_t *ib, lv_signal_t sign, void *param) {
    // The ancestor goes first so that the button state is already updated when refresh reads it. A
    // result other than LV_RES_OK means the object may be gone, so it isn't touched again.
    lv_res_t r = LV_ANCESTOR_SIGNAL(ib_ancestor, ib, sign, param);
    if (r != LV_RES_OK || sign == LV_SIGNAL_GET_STYLE || sign == LV_SIGNAL_GET_STATE_DSC) return r;
    switch (sign) {
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_imgbtn");
    case LV_SIGNAL_PRESSED:
    case LV_SIGNAL_RELEASED:
    case LV_SIGNAL_PRESS_LOST:
    case LV_SIGNAL_STYLE_CHG:
        // A style change counts too, since a new font or letter spacing alters the size of a
        // symbol.
        refresh(ib);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

struct Styles {
    lv_style_t main;
};
Styles st;
_lv_theme_stamp stamp;

void make(int kind) {
    // The one style is shared by every themed image button, so it is filled again only when the
    // stamp asks for it.
    if (!_lv_theme_styles_renew(&stamp, kind, {&st.main})) return;
    _lv_widget_palette p = _lv_widget_palette_get(kind);
    // Pressed: the image darkened; disabled: faded.
    lv_style_set_image_recolor(&st.main, LV_STATE_DEFAULT, LV_COLOR_BLACK);
    // The black recolor is set once for the default state and takes effect through this opacity,
    // which is set for pressed alone.
    lv_style_set_image_recolor_opa(&st.main, LV_STATE_PRESSED, p.mono ? LV_OPA_50 : LV_OPA_30);
    lv_style_set_image_opa(&st.main, LV_STATE_DISABLED, LV_OPA_50);
    lv_style_set_text_color(&st.main, LV_STATE_DEFAULT, p.fg);
}

} // namespace

void _lv_imgbtn_theme(lv_obj_t *ib, int kind) {
    if (kind) make(kind);
    // Old styles go first, so applying a theme again doesn't stack them. Kind 0 stops here and
    // leaves the part without theme styles.
    lv_obj_clean_style_list(ib, LV_IMGBTN_PART_MAIN);
    if (kind) lv_obj_add_style(ib, LV_IMGBTN_PART_MAIN, &st.main);
}

extern "C" lv_obj_t *lv_imgbtn_create(lv_obj_t *par, const lv_obj_t *copy) {
    lv_obj_t *ib = _lv_btn_create_as(par, copy, sizeof(lv_imgbtn_ext_t));
    if (!ib) return nullptr;
    // Must run before lv_obj_set_signal_cb below; read later, the ancestor would be ib_signal
    // itself and would call itself without end.
    if (!ib_ancestor) {
        ib_ancestor = lv_obj_get_signal_cb(ib);
        ib_ancestor_design = lv_obj_get_design_cb(ib);
    }
    lv_imgbtn_ext_t *e = ext_of(ib);
    const lv_imgbtn_ext_t *ce = ext_of(copy);
    // Filled before the callbacks and the theme are set, because a style change signal leads to
    // refresh, which reads these slots. A copy shares the source pointers, not the image data.
    for (int i = 0; i < kStates; i++)
        e->img_src[i] = ce ? ce->img_src[i] : nullptr;
    lv_obj_set_signal_cb(ib, ib_signal);
    lv_obj_set_design_cb(ib, ib_design);
    if (!ce) lv_theme_apply(ib, LV_THEME_IMGBTN);
    refresh(ib);
    return ib;
}

// Declares e and leaves the function with ret when the object is null or has no extension. It
// relies on the parameter being called imgbtn; void functions pass nothing.
#define IB_EXT(ret)                                                                                          \
    lv_imgbtn_ext_t *e = ext_of(imgbtn);                                                                     \
    LV_NULL_RETURN(e, ret)

// The source is kept as given: the caller keeps it alive.
extern "C" void lv_imgbtn_set_src(lv_obj_t *imgbtn, lv_btn_state_t state, const void *src) {
    IB_EXT();
    if (state >= kStates) return;
    // Null empties the slot and brings the fallback back. The refresh isn't limited to the current
    // state, as this slot may be the one that state falls back to.
    e->img_src[state] = src;
    refresh(imgbtn);
}

extern "C" void lv_imgbtn_set_state(lv_obj_t *imgbtn, lv_btn_state_t state) {
    IB_EXT();
    lv_btn_set_state(imgbtn, state);
    // The new state may show an image of another size, so the button is measured again.
    refresh(imgbtn);
}

extern "C" void lv_imgbtn_toggle(lv_obj_t *imgbtn) {
    IB_EXT();
    lv_btn_toggle(imgbtn);
    refresh(imgbtn);
}

extern "C" void lv_imgbtn_set_checkable(lv_obj_t *imgbtn, bool tgl) {
    IB_EXT();
    lv_btn_set_checkable(imgbtn, tgl);
}

// The source set for the state itself (null when it shows another's).
extern "C" const void *lv_imgbtn_get_src(lv_obj_t *imgbtn, lv_btn_state_t state) {
    IB_EXT(nullptr);
    return state < kStates ? e->img_src[state] : nullptr;
}

extern "C" lv_btn_state_t lv_imgbtn_get_state(const lv_obj_t *imgbtn) {
    IB_EXT(LV_BTN_STATE_RELEASED);
    return lv_btn_get_state(imgbtn);
}

extern "C" bool lv_imgbtn_get_checkable(const lv_obj_t *imgbtn) {
    IB_EXT(false);
    return lv_btn_get_checkable(imgbtn);
}
#undef IB_EXT
