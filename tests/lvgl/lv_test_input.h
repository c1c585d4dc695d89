// An emulated pointer and keypad for the widget tests: the drivers read what
// the test last set, and each step lets 40 ms of toolkit time pass.
#pragma once

#include "lvgl.h"

namespace lvtest {

struct Input {
    static inline lv_indev_data_t pointer_data{}, key_data{};
    static inline lv_indev_t *pointer_ = nullptr, *keypad_ = nullptr;

    // Once per process: the display's drivers live as long as it does.
    static void RegisterInput() {
        if (pointer_) return;
        lv_indev_drv_t d;
        lv_indev_drv_init(&d);
        d.type = LV_INDEV_TYPE_POINTER;
        d.read_cb = [](lv_indev_drv_t *, lv_indev_data_t *out) {
            *out = pointer_data;
            return false;
        };
        pointer_ = lv_indev_drv_register(&d);
        lv_indev_drv_init(&d);
        d.type = LV_INDEV_TYPE_KEYPAD;
        d.read_cb = [](lv_indev_drv_t *, lv_indev_data_t *out) {
            *out = key_data;
            return false;
        };
        keypad_ = lv_indev_drv_register(&d);
    }
    static void Run(int ms) {
        for (int t = 0; t < ms; t += 10) {
            lv_tick_inc(10);
            lv_task_handler();
        }
    }
    static void Touch(lv_coord_t x, lv_coord_t y, bool pressed) {
        pointer_data.point = {x, y};
        pointer_data.state = pressed ? LV_INDEV_STATE_PR : LV_INDEV_STATE_REL;
        Run(40);
    }
    static void Click(lv_coord_t x, lv_coord_t y) {
        Touch(x, y, true);
        Touch(x, y, false);
    }
    // A press at from, moved in eight steps to to, held there for hold_ms
    // (long enough and nothing is thrown) and released.
    static void Drag(lv_point_t from, lv_point_t to, int hold_ms = 0) {
        Touch(from.x, from.y, true);
        for (int i = 1; i <= 8; i++)
            Touch((lv_coord_t)(from.x + (to.x - from.x) * i / 8),
                  (lv_coord_t)(from.y + (to.y - from.y) * i / 8), true);
        Run(hold_ms);
        Touch(to.x, to.y, false);
    }
    static void Key(uint32_t k) {
        key_data.key = k;
        key_data.state = LV_INDEV_STATE_PR;
        Run(40);
        key_data.state = LV_INDEV_STATE_REL;
        Run(40);
    }
};

} // namespace lvtest
