// A 240 x 320 screen in the material theme with 20 widgets (4 buttons with
// labels, 2 sliders, bars, switches, check boxes, an arc, LEDs, a QR code),
// drawn through a display driver with a 240 x 32 draw buffer whose flush
// copies into a frame: the full-screen refresh and one slider's redraw, in
// milliseconds of wall time (median of the runs), and the heap the toolkit
// holds after start and with the screen built. One line per figure.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "lvgl.h"

namespace {

constexpr int kW = 240, kH = 320, kRuns = 30;
lv_color_t frame[kW * kH];
lv_color_t buf[kW * 32];

void flush(lv_disp_drv_t *d, const lv_area_t *a, lv_color_t *px) {
    int w = a->x2 - a->x1 + 1;
    for (int y = a->y1; y <= a->y2; y++)
        memcpy(&frame[y * kW + a->x1], px + (y - a->y1) * w, (size_t)w * sizeof(lv_color_t));
    lv_disp_flush_ready(d);
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    lv_init();
    static lv_disp_buf_t db;
    lv_disp_buf_init(&db, buf, nullptr, kW * 32);
    lv_disp_drv_t drv;
    lv_disp_drv_init(&drv);
    drv.hor_res = kW;
    drv.ver_res = kH;
    drv.buffer = &db;
    drv.flush_cb = flush;
    lv_disp_drv_register(&drv);
    size_t heap_start = lv_mem_used();

    lv_obj_t *scr = lv_scr_act();
    lv_obj_t *slider = nullptr;
    int n = 0;
    for (int i = 0; i < 4; i++, n += 2) { // 4 buttons, each with a label
        lv_obj_t *b = lv_btn_create(scr, nullptr);
        lv_obj_set_size(b, 100, 36);
        lv_obj_set_pos(b, (lv_coord_t)(10 + (i % 2) * 120), (lv_coord_t)(8 + (i / 2) * 44));
        lv_label_set_text(lv_label_create(b, nullptr), i % 2 ? "Cancel" : "OK");
    }
    for (int i = 0; i < 2; i++, n++) {
        slider = lv_slider_create(scr, nullptr);
        lv_obj_set_width(slider, 200);
        lv_obj_set_pos(slider, 20, (lv_coord_t)(110 + i * 24));
        lv_slider_set_value(slider, (int16_t)(20 + i * 30), LV_ANIM_OFF);
    }
    for (int i = 0; i < 2; i++, n++) {
        lv_obj_t *bar = lv_bar_create(scr, nullptr);
        lv_obj_set_size(bar, 200, 10);
        lv_obj_set_pos(bar, 20, (lv_coord_t)(180 + i * 16));
        lv_bar_set_value(bar, (int16_t)(30 + i * 25), LV_ANIM_OFF);
    }
    for (int i = 0; i < 2; i++, n++) {
        lv_obj_t *sw = lv_switch_create(scr, nullptr);
        lv_obj_set_pos(sw, (lv_coord_t)(20 + i * 70), 236);
        if (i) lv_switch_on(sw, LV_ANIM_OFF);
    }
    for (int i = 0; i < 2; i++, n++) {
        lv_obj_t *cb = lv_checkbox_create(scr, nullptr);
        lv_checkbox_set_text(cb, i ? "Wi-Fi" : "GPS");
        lv_obj_set_pos(cb, 20, (lv_coord_t)(270 + i * 24));
        lv_checkbox_set_checked(cb, i == 0);
    }
    lv_obj_t *arc = lv_arc_create(scr, nullptr);
    lv_obj_set_size(arc, 70, 70);
    lv_obj_set_pos(arc, 160, 240);
    lv_arc_set_value(arc, 60);
    n++;
    for (int i = 0; i < 2; i++, n++) {
        lv_obj_t *led = lv_led_create(scr, nullptr);
        lv_obj_set_pos(led, (lv_coord_t)(170 + i * 30), 205);
        if (i) lv_led_off(led);
    }
    lv_obj_t *qr = lv_qrcode_create(scr, 40, LV_COLOR_BLACK, LV_COLOR_WHITE);
    lv_qrcode_update(qr, "https://example.com", 19);
    lv_obj_set_pos(qr, 120, 270);
    n++;
    size_t heap_screen = lv_mem_used();

    std::vector<double> full, one;
    for (int r = 0; r < kRuns; r++) {
        lv_obj_invalidate(scr);
        auto t0 = std::chrono::steady_clock::now();
        lv_refr_now(nullptr);
        full.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        lv_slider_set_value(slider, (int16_t)(r * 3), LV_ANIM_OFF);
        t0 = std::chrono::steady_clock::now();
        lv_refr_now(nullptr);
        one.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    printf("full-screen refresh, 240x320, %d widgets: %.2f ms\n", n, median_ms(full));
    printf("one slider's redraw: %.3f ms\n", median_ms(one));
    printf("toolkit heap after lv_init and the display: %zu bytes\n", heap_start);
    printf("toolkit heap with the %d widgets: %zu bytes\n", n, heap_screen);
    return 0;
}
