// Build configuration of the toolkit, as the firmware's GUI binding needs it:
// 16-bit colour with its two bytes exchanged, per-object and per-animation
// user data of script references, 130 DPI, 32 invalidated areas.
#pragma once

#include <stdint.h>

#define LV_COLOR_DEPTH 16
#define LV_COLOR_16_SWAP 1
#define LV_USE_USER_DATA 1
#define LV_INV_BUF_SIZE 32
#define LV_MAX_ANCESTOR_NUM 8
#define LV_HOR_RES_MAX 480
#define LV_VER_RES_MAX 320
#define LV_DISP_DEF_REFR_PERIOD 30
#define LV_DISP_SMALL_LIMIT 30
#define LV_DISP_MEDIUM_LIMIT 50
#define LV_DISP_LARGE_LIMIT 70
#define LV_INDEV_DEF_READ_PERIOD 30
#define LV_INDEV_DEF_DRAG_LIMIT 10
#define LV_INDEV_DEF_DRAG_THROW 10
#define LV_INDEV_DEF_LONG_PRESS_TIME 400
#define LV_INDEV_DEF_LONG_PRESS_REP_TIME 100
#define LV_INDEV_DEF_GESTURE_LIMIT 50
#define LV_INDEV_DEF_GESTURE_MIN_VELOCITY 3
#define LV_IMG_CACHE_DEF_SIZE 1
#define LV_LABEL_DEF_SCROLL_SPEED 25
#define LV_LABEL_WAIT_CHAR_COUNT 3
#define LV_TXT_BREAK_CHARS " ,.;:-_"
#define LV_TXT_LINE_BREAK_LONG_LEN 0

// Per-object user data: the script references of its event and signal
// functions, zeroed at creation.
typedef struct vexo_lv_userdata {
    int event_cb_ref;
    int signal_cb_ref;
} vexo_lv_userdata;

// Per-animation user data: the script references of its callbacks and the
// object it animates.
typedef struct lv_anim_mydata_t {
    int exec_cb_ref;
    int ready_cb_ref;
    void *obj;
} lv_anim_mydata_t;

typedef vexo_lv_userdata lv_obj_user_data_t;
typedef lv_anim_mydata_t lv_anim_user_data_t;
typedef void *lv_disp_drv_user_data_t;
typedef void *lv_indev_drv_user_data_t;
typedef void *lv_font_user_data_t;
typedef void *lv_fs_drv_user_data_t;
typedef void *lv_group_user_data_t;
