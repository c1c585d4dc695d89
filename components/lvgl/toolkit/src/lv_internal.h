// Helpers the toolkit's sources share and nobody else needs.
#pragma once

#include <math.h>

#include "lvgl.h"

#define LV_OPA_MIN 2
#define LV_OPA_MAX_COVER 253
#define _LV_OBJ_PART_REAL_FIRST 0x40

// Logs and returns when a pointer argument is null.
#define LV_NULL_RETURN(p, ...)                                                                               \
    do {                                                                                                     \
        if (!(p)) {                                                                                          \
            _lv_log_add(LV_LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, "null " #p);                        \
            return __VA_ARGS__;                                                                              \
        }                                                                                                    \
    } while (0)

inline int lv_sin_deg_q15(int deg) {
    return (int)lround(sin(deg * M_PI / 180.0) * 32767.0);
}

inline uint16_t lv_atan2_deg(int x, int y) {
    double a = atan2((double)y, (double)x) * 180.0 / M_PI;
    if (a < 0) a += 360.0;
    int d = (int)lround(a);
    return (uint16_t)(d >= 360 ? d - 360 : d);
}

// The 16-bit colour's channels: red 5 bits, green 6, blue 5.
inline unsigned lv_c_r5(lv_color_t c) {
    return c.ch.red;
}
inline unsigned lv_c_g6(lv_color_t c) {
    return (unsigned)((c.ch.green_h << 3) | c.ch.green_l);
}
inline unsigned lv_c_b5(lv_color_t c) {
    return c.ch.blue;
}
inline lv_color_t lv_c_565(unsigned r, unsigned g, unsigned b) {
    lv_color_t c;
    c.ch.red = r & 0x1F;
    c.ch.green_h = (g >> 3) & 7;
    c.ch.green_l = g & 7;
    c.ch.blue = b & 0x1F;
    return c;
}

inline lv_opa_t lv_opa_mix(lv_opa_t a, lv_opa_t b) {
    if (a >= LV_OPA_MAX_COVER) return b;
    if (b >= LV_OPA_MAX_COVER) return a;
    return (lv_opa_t)((a * b + 127) / 255);
}

// The active draw target: the buffer of the display being refreshed and the
// area it stands for.
struct lv_draw_target {
    lv_color_t *buf;
    lv_area_t area;
    lv_coord_t stride;
};
lv_draw_target *lv_draw_target_get(void);
void lv_draw_target_set(lv_color_t *buf, const lv_area_t *area);

// Style list helpers (lv_style.cpp) and object internals (lv_obj.cpp).
size_t lv_mem_size(const void *p);
lv_style_t *_lv_style_list_get_local_alloc(lv_style_list_t *list);
void lv_obj_refresh_style_all(lv_obj_t *obj);
void _lv_obj_disp_init_screen(lv_disp_t *disp);
lv_obj_t *_lv_obj_create_screen(lv_disp_t *disp);
void _lv_obj_draw_tree(lv_obj_t *obj, const lv_area_t *clip);
void _lv_obj_trans_del(lv_obj_t *obj);
void _lv_obj_state_trans(lv_obj_t *obj, lv_state_t prev, lv_state_t now);
void _lv_indev_obj_deleted(lv_obj_t *obj);
void _lv_anim_core_init(void);
void _lv_font_builtin_init(void);
void _lv_img_decoder_init(void);
// True when c is part of a recolour command (lv_txt.cpp), the state kept
// from letter to letter as the drawing keeps it.
bool _lv_txt_is_cmd(lv_txt_cmd_state_t *state, uint32_t c);

// The widgets' theme styles: kind 1 material, 2 mono, 0 none (the empty theme).
void _lv_widget_theme_apply(lv_obj_t *obj, uint8_t name, int kind);
