// A 240 x 320 display whose flush callback copies each area into a memory
// frame and records it, with a draw buffer of 240 x 20 pixels.
#pragma once

#include <string.h>

#include <vector>

#include "lvgl.h"

namespace lvtest {

constexpr int kW = 240, kH = 320;

struct Display {
    static inline lv_color_t frame[kW * kH];
    static inline std::vector<lv_area_t> flushes;
    static inline std::vector<bool> last_flags;
    static inline lv_color_t buf[kW * 20];
    static inline lv_disp_buf_t disp_buf;
    static inline lv_disp_drv_t drv;
    static inline lv_disp_t *disp;

    static void flush(lv_disp_drv_t *d, const lv_area_t *a, lv_color_t *px) {
        flushes.push_back(*a);
        last_flags.push_back(lv_disp_flush_is_last(d));
        int w = a->x2 - a->x1 + 1;
        for (int y = a->y1; y <= a->y2; y++)
            memcpy(&frame[y * kW + a->x1], px + (y - a->y1) * w, (size_t)w * sizeof(lv_color_t));
        lv_disp_flush_ready(d);
    }

    // The toolkit with this display and the given theme (empty: plain objects).
    // Several tests in one process share the display: each starts on an
    // empty screen.
    static void Start(bool empty_theme = true) {
        if (disp) {
            lv_obj_clean(lv_scr_act());
            lv_theme_apply(lv_scr_act(), LV_THEME_SCR);
            Refresh();
            return;
        }
        lv_init();
        if (empty_theme)
            lv_theme_set_act(lv_theme_empty_init(LV_COLOR_BLUE, LV_COLOR_RED, 0, &lv_font_montserrat_14,
                                                 &lv_font_montserrat_14, &lv_font_montserrat_14,
                                                 &lv_font_montserrat_14));
        lv_disp_buf_init(&disp_buf, buf, nullptr, kW * 20);
        lv_disp_drv_init(&drv);
        drv.hor_res = kW;
        drv.ver_res = kH;
        drv.buffer = &disp_buf;
        drv.flush_cb = flush;
        disp = lv_disp_drv_register(&drv);
        Refresh();
    }

    static void Refresh() {
        flushes.clear();
        last_flags.clear();
        lv_refr_now(nullptr);
    }

    static uint16_t Px(int x, int y) { return lv_color_to16(frame[y * kW + x]); }
    static uint16_t C(lv_color_t c) { return lv_color_to16(c); }
};

// A plain rectangle on the active screen.
inline lv_obj_t *Box(lv_coord_t x, lv_coord_t y, lv_coord_t w, lv_coord_t h, lv_color_t color,
                     lv_obj_t *parent = nullptr) {
    lv_obj_t *o = lv_obj_create(parent ? parent : lv_scr_act(), nullptr);
    lv_obj_set_pos(o, x, y);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_local_bg_opa(o, LV_OBJ_PART_MAIN, LV_STATE_DEFAULT, LV_OPA_COVER);
    lv_obj_set_style_local_bg_color(o, LV_OBJ_PART_MAIN, LV_STATE_DEFAULT, color);
    return o;
}

} // namespace lvtest
