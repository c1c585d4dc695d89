// The toolkit's types. The structs the script binding exposes are written
// here member for member as the API facts give them; the build checks each
// against components/lvgl/gen/facts/toolkit7-structs.tsv (tools/lvgl_gen.py),
// so keep one member a declaration and function-pointer members unnamed
// in their parameters.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lv_conf.h"
#include "lv_api_consts.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sums are computed as int but cut to 16 bits when stored, so intermediate products belong in
// int32_t.
typedef int16_t lv_coord_t;
typedef int16_t lv_style_int_t;
// Narrower than the 32-bit start, current and end of lv_anim_t: an animated value must stay within
// -32768..32767 to reach the callback unchanged.
typedef int16_t lv_anim_value_t;
typedef uint8_t lv_opa_t;
typedef uint8_t lv_img_cf_t;
typedef uint8_t lv_fs_res_t;
typedef uint8_t lv_fs_mode_t;
typedef uint8_t lv_ll_node_t;

// Works out to 32768 - 1000 = 31768. The margin below the int16_t limit of 32767 lets a small
// offset be added to the largest coordinate without wrapping.
#define LV_COORD_MAX ((lv_coord_t)((uint32_t)((uint32_t)1 << (8 * sizeof(lv_coord_t) - 1)) - 1000))
#define LV_COORD_MIN (-LV_COORD_MAX)
#define LV_SIZE_AUTO (2001)
// The largest lv_style_int_t. Drawing limits a radius to half the shorter side, so this value
// rounds any size fully.
#define LV_RADIUS_CIRCLE (0x7FFF)
// Fills the 16-bit repeat_cnt, which leaves 65534 as the largest finite count.
#define LV_ANIM_REPEAT_INFINITE 0xFFFF
// Progress runs from 0 to 1024, and the shift below must stay its base-two logarithm. Going from 0
// to 200 at half time: 512 * 200 >> 10 = 100.
#define LV_ANIM_RESOLUTION 1024
#define LV_ANIM_RES_SHIFT 10
// A style property word packs the id in bits 0 to 7, the state in bits 8 to 14 and the inherit
// flag in bit 15. For 0x8289 the id is 0x89, the state is (0x8289 & 0x7F00) >> 8 = 2, and the
// property inherits.
#define LV_STYLE_STATE_POS 8
#define LV_STYLE_STATE_MASK 0x7F00
#define LV_STYLE_INHERIT_MASK 0x8000
#define LV_STYLE_ID_MASK 0x00FF
#define LV_STYLE_PROP_ALL 0xFF
#define LV_NO_TASK_READY 0xFFFFFFFF
// Two bytes of colour followed by one of opacity. It depends on LV_COLOR_DEPTH being 16 and must
// change with it.
#define LV_IMG_PX_SIZE_ALPHA_BYTE 3
#define LV_LABEL_DOT_NUM 3
#define LV_LABEL_POS_LAST 0xFFFF
#define LV_TEXTAREA_CURSOR_LAST (0x7FFF)
#define LV_BTNMATRIX_BTN_NONE 0xFFFF
#define LV_LABEL_TEXT_SEL_OFF LV_DRAW_LABEL_NO_TXT_SEL
// Selection bounds are uint32_t, so this marker is the plain number 65535 there, not the all-ones
// value a cast of -1 would give.
#define LV_DRAW_LABEL_NO_TXT_SEL (0xFFFF)
#define LV_MASK_ID_INV (-1)
#define LV_MASK_MAX_NUM 16
// Bar animations run from 0 to 256 so that scaling is a shift by LV_BAR_ANIM_STATE_NORM: a change
// of 50 at state 128 gives 50 * 128 >> 8 = 25. The -1 lies outside the range and means no
// animation is running.
#define LV_BAR_ANIM_STATE_START 0
#define LV_BAR_ANIM_STATE_END 256
#define LV_BAR_ANIM_STATE_INV -1
#define LV_BAR_ANIM_STATE_NORM 8
// Marks a point without a value, which the chart leaves undrawn; real data must therefore not use
// -31768.
#define LV_CHART_POINT_DEF LV_COORD_MIN
#define LV_CHART_TICK_LENGTH_AUTO 255

enum {
    // Image headers store these numbers in a five-bit field, so converted images depend on the
    // order. The last one here is 14, and 31 is the most that fits.
    LV_IMG_CF_UNKNOWN = 0,
    LV_IMG_CF_RAW,
    LV_IMG_CF_RAW_ALPHA,
    LV_IMG_CF_RAW_CHROMA_KEYED,
    LV_IMG_CF_TRUE_COLOR,
    LV_IMG_CF_TRUE_COLOR_ALPHA,
    LV_IMG_CF_TRUE_COLOR_CHROMA_KEYED,
    // Indexed data begins with its palette, four bytes an entry: 8 bytes for 1 bit, 1024 for 8
    // bits. Pixel rows are padded to whole bytes, so ten 1-bit pixels take two bytes.
    LV_IMG_CF_INDEXED_1BIT,
    LV_IMG_CF_INDEXED_2BIT,
    LV_IMG_CF_INDEXED_4BIT,
    LV_IMG_CF_INDEXED_8BIT,
    // Alpha formats carry opacity only; the colour is supplied when the image is drawn.
    LV_IMG_CF_ALPHA_1BIT,
    LV_IMG_CF_ALPHA_2BIT,
    LV_IMG_CF_ALPHA_4BIT,
    LV_IMG_CF_ALPHA_8BIT,
};

enum {
    LV_FS_RES_OK = 0,
    LV_FS_RES_HW_ERR,
    LV_FS_RES_FS_ERR,
    LV_FS_RES_NOT_EX,
    LV_FS_RES_FULL,
    LV_FS_RES_LOCKED,
    LV_FS_RES_DENIED,
    LV_FS_RES_BUSY,
    LV_FS_RES_TOUT,
    LV_FS_RES_NOT_IMP,
    LV_FS_RES_OUT_OF_MEM,
    LV_FS_RES_INV_PARAM,
    LV_FS_RES_UNKNOWN,
};
// Bits, not a sequence: opening for both is LV_FS_MODE_WR | LV_FS_MODE_RD = 3, so test with a
// mask, not with equality.
enum { LV_FS_MODE_WR = 0x01, LV_FS_MODE_RD = 0x02 };

// ---- geometry and colour ----------------------------------------------------

typedef struct {
    lv_coord_t x1;
    lv_coord_t y1;
    lv_coord_t x2;
    lv_coord_t y2;
} lv_area_t;

typedef struct {
    lv_coord_t x;
    lv_coord_t y;
} lv_point_t;

// The colour word as it goes to the panel: RGB565 with its bytes exchanged.
typedef union {
    // Fields fill from the lowest bit, so on a little-endian target the first byte in memory is
    // red with the upper three green bits, as the panel takes it. Pure red reads 0x00F8, green
    // 0xE007 and blue 0x1F00. The six green bits are green_h << 3 | green_l.
    struct {
        uint16_t green_h : 3;
        uint16_t red : 5;
        uint16_t blue : 5;
        uint16_t green_l : 3;
    } ch;
    // Good for copying and testing equality. Arithmetic or ordering on it is meaningless because
    // the bytes are exchanged; blend channel by channel.
    uint16_t full;
} lv_color16_t;
typedef lv_color16_t lv_color_t;

typedef struct {
    uint16_t h;
    uint8_t s;
    uint8_t v;
} lv_color_hsv_t;

#ifdef __cplusplus
// The initialisers follow the bit-field order: upper green, red, blue, lower green. For 255, 128,
// 0 they are 4, 31, 0, 0, giving 4 | 31 << 3 = 0x00FC, which is RGB565 0xFC00 with its bytes
// exchanged.
#define LV_COLOR_MAKE(r8, g8, b8)                                                                            \
    (lv_color_t{{(uint16_t)(((g8) >> 5) & 7), (uint16_t)(((r8) >> 3) & 0x1F),                                \
                 (uint16_t)(((b8) >> 3) & 0x1F), (uint16_t)(((g8) >> 2) & 7)}})
#else
#define LV_COLOR_MAKE(r8, g8, b8)                                                                            \
    ((lv_color_t){{(uint16_t)(((g8) >> 5) & 7), (uint16_t)(((r8) >> 3) & 0x1F),                              \
                   (uint16_t)(((b8) >> 3) & 0x1F), (uint16_t)(((g8) >> 2) & 7)}})
#endif

// Stores no length, so _lv_ll_get_len has to walk the nodes. An empty list has null in both head
// and tail.
typedef struct {
    uint32_t n_size;
    lv_ll_node_t *head;
    lv_ll_node_t *tail;
} lv_ll_t;

// ---- styles -------------------------------------------------------------------

typedef struct {
    // Copying the struct copies only this pointer, so two styles would then share one map; a
    // change or reset of one would pull it from under the other.
    uint8_t *map;
} lv_style_t;

typedef struct {
    lv_style_t **style_list;
    // The counter and the flags fill exactly 32 bits: 6 for the count and 26 single bits. One more
    // flag would start a second word in every object.
    uint32_t style_cnt : 6;
    uint32_t has_local : 1;
    uint32_t has_trans : 1;
    uint32_t skip_trans : 1;
    uint32_t ignore_trans : 1;
    // The flags from radius_zero on are remembered answers that let drawing skip lookups. They
    // mean something only while this is set, so a change of style must clear it.
    uint32_t valid_cache : 1;
    uint32_t ignore_cache : 1;
    uint32_t radius_zero : 1;
    uint32_t opa_scale_cover : 1;
    uint32_t clip_corner_off : 1;
    uint32_t transform_all_zero : 1;
    uint32_t pad_all_zero : 1;
    uint32_t margin_all_zero : 1;
    uint32_t blend_mode_all_normal : 1;
    // When this and bg_opa_cover are both clear, the opacity lies in between and has to be looked
    // up.
    uint32_t bg_opa_transp : 1;
    uint32_t bg_opa_cover : 1;
    uint32_t border_width_zero : 1;
    uint32_t border_side_full : 1;
    uint32_t border_post_off : 1;
    uint32_t outline_width_zero : 1;
    uint32_t pattern_img_null : 1;
    uint32_t shadow_width_zero : 1;
    uint32_t value_txt_str : 1;
    uint32_t img_recolor_opa_transp : 1;
    uint32_t text_space_zero : 1;
    uint32_t text_decor_none : 1;
    uint32_t text_font_normal : 1;
} lv_style_list_t;

// ---- animations ---------------------------------------------------------------

struct _lv_anim_t;
struct _lv_anim_path_t;
typedef lv_anim_value_t (*lv_anim_path_cb_t)(const struct _lv_anim_path_t *, const struct _lv_anim_t *);
// The first argument is the animation's var, so a setter of the form (object, value) can serve as
// the callback directly.
typedef void (*lv_anim_exec_xcb_t)(void *, lv_anim_value_t);
typedef void (*lv_anim_custom_exec_cb_t)(struct _lv_anim_t *, lv_anim_value_t);
typedef void (*lv_anim_ready_cb_t)(struct _lv_anim_t *);
typedef void (*lv_anim_start_cb_t)(struct _lv_anim_t *);

typedef struct _lv_anim_path_t {
    lv_anim_path_cb_t cb;
    void *user_data;
} lv_anim_path_t;

typedef struct _lv_anim_t {
    // Together with exec_cb this identifies an animation when one is looked up or deleted.
    void *var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_ready_cb_t ready_cb;
    lv_anim_user_data_t user_data;
    lv_anim_path_t path;
    int32_t start;
    int32_t current;
    int32_t end;
    int32_t time;
    // Signed because a start delay is kept as negative time: a delay of 200 ms begins at -200, and
    // the motion starts when it reaches 0.
    int32_t act_time;
    uint32_t playback_delay;
    uint32_t playback_time;
    uint32_t repeat_delay;
    uint16_t repeat_cnt;
    // Applies the start value at once, even while a delay is still running.
    uint8_t early_apply : 1;
    uint8_t playback_now : 1;
    // Marks animations already handled in the current pass, since callbacks may add or delete
    // animations and force the walk to begin again.
    uint8_t run_round : 1;
    uint32_t time_orig;
} lv_anim_t;

typedef struct {
    uint16_t year;
    int8_t month;
    int8_t day;
} lv_calendar_date_t;

// ---- images -------------------------------------------------------------------

typedef struct {
    uint32_t cf : 5;
    // Keeps the first byte of an image variable below 0x20. A path or symbol text starts at 0x20
    // or above, which is how lv_img_src_get_type tells them apart through a plain pointer.
    uint32_t always_zero : 3;
    uint32_t reserved : 2;
    // The header totals 5 + 3 + 2 + 11 + 11 = 32 bits; an 11-bit field holds at most 2047.
    uint32_t w : 11;
    uint32_t h : 11;
} lv_img_header_t;

typedef struct {
    lv_img_header_t header;
    uint32_t data_size;
    const uint8_t *data;
} lv_img_dsc_t;

// ---- fonts --------------------------------------------------------------------

typedef struct {
    uint16_t adv_w;
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    // Counted upward from the baseline. The glyph's top row is line_height - base_line - box_h -
    // ofs_y: with 18, 3, 10 and 0 it is row 5 of the line.
    int16_t ofs_y;
    uint8_t bpp;
} lv_font_glyph_dsc_t;

typedef struct _lv_font_struct {
    bool (*get_glyph_dsc)(const struct _lv_font_struct *, lv_font_glyph_dsc_t *, uint32_t, uint32_t);
    const uint8_t *(*get_glyph_bitmap)(const struct _lv_font_struct *, uint32_t);
    lv_coord_t line_height;
    // Measured from the bottom of the line, not from its top.
    lv_coord_t base_line;
    uint8_t subpx : 2;
    int8_t underline_position;
    int8_t underline_thickness;
    void *dsc;
    lv_font_user_data_t user_data;
} lv_font_t;

// ---- draw descriptors ---------------------------------------------------------

typedef struct {
    lv_style_int_t radius;
    lv_color_t bg_color;
    lv_color_t bg_grad_color;
    lv_grad_dir_t bg_grad_dir;
    lv_style_int_t bg_main_color_stop;
    lv_style_int_t bg_grad_color_stop;
    lv_opa_t bg_opa;
    lv_blend_mode_t bg_blend_mode;
    lv_color_t border_color;
    lv_style_int_t border_width;
    lv_style_int_t border_side;
    lv_opa_t border_opa;
    lv_blend_mode_t border_blend_mode;
    // Draws the border after the children, so that they do not cover it.
    uint8_t border_post : 1;
    lv_color_t outline_color;
    lv_style_int_t outline_width;
    lv_style_int_t outline_pad;
    lv_opa_t outline_opa;
    lv_blend_mode_t outline_blend_mode;
    lv_color_t shadow_color;
    lv_style_int_t shadow_width;
    lv_style_int_t shadow_ofs_x;
    lv_style_int_t shadow_ofs_y;
    lv_style_int_t shadow_spread;
    lv_opa_t shadow_opa;
    lv_blend_mode_t shadow_blend_mode;
    const void *pattern_image;
    // Used when pattern_image is a symbol text instead of an image.
    const lv_font_t *pattern_font;
    lv_color_t pattern_recolor;
    lv_opa_t pattern_opa;
    lv_opa_t pattern_recolor_opa;
    uint8_t pattern_repeat : 1;
    lv_blend_mode_t pattern_blend_mode;
    const char *value_str;
    const lv_font_t *value_font;
    lv_opa_t value_opa;
    lv_color_t value_color;
    lv_style_int_t value_ofs_x;
    lv_style_int_t value_ofs_y;
    lv_style_int_t value_letter_space;
    lv_style_int_t value_line_space;
    lv_align_t value_align;
    lv_blend_mode_t value_blend_mode;
} lv_draw_rect_dsc_t;

typedef struct {
    lv_color_t color;
    lv_color_t sel_color;
    lv_color_t sel_bg_color;
    const lv_font_t *font;
    lv_opa_t opa;
    lv_style_int_t line_space;
    lv_style_int_t letter_space;
    uint32_t sel_start;
    uint32_t sel_end;
    lv_coord_t ofs_x;
    lv_coord_t ofs_y;
    lv_bidi_dir_t bidi_dir;
    lv_txt_flag_t flag;
    lv_text_decor_t decor;
    lv_blend_mode_t blend_mode;
} lv_draw_label_dsc_t;

// Where drawing a long text last started, so a redraw can skip the lines above.
typedef struct {
    // Negative when there is no usable hint. coord_y records where the label stood when the hint
    // was saved, so a label that has moved far since then is searched from its top again.
    int32_t line_start;
    int32_t y;
    int32_t coord_y;
} lv_draw_label_hint_t;

typedef struct {
    lv_opa_t opa;
    // In tenths of a degree: 900 is a quarter turn. The zoom below is in 256ths: 256 keeps the
    // size and 128 halves it.
    uint16_t angle;
    lv_point_t pivot;
    uint16_t zoom;
    lv_opa_t recolor_opa;
    lv_color_t recolor;
    lv_blend_mode_t blend_mode;
    uint8_t antialias : 1;
} lv_draw_img_dsc_t;

typedef struct {
    lv_color_t color;
    lv_style_int_t width;
    // A line is dashed only when both dash_width and dash_gap are non-zero.
    lv_style_int_t dash_width;
    lv_style_int_t dash_gap;
    lv_opa_t opa;
    lv_blend_mode_t blend_mode : 2;
    uint8_t round_start : 1;
    uint8_t round_end : 1;
    uint8_t raw_end : 1;
} lv_draw_line_dsc_t;

// ---- masks --------------------------------------------------------------------

typedef struct {
    uint16_t i;
    uint16_t f;
} lv_sqrt_res_t;

// Changes the row of opacities in place. Its result tells the caller whether the row became fully
// transparent, stayed fully covered or was changed, so whole rows can be skipped.
typedef lv_draw_mask_res_t (*lv_draw_mask_xcb_t)(lv_opa_t *, lv_coord_t, lv_coord_t, lv_coord_t, void *);

// Every mask parameter struct below has this as its first member, so an untyped parameter pointer
// can be read as this type to find the callback and the kind. Keep it first.
typedef struct {
    lv_draw_mask_xcb_t cb;
    lv_draw_mask_type_t type;
} lv_draw_mask_common_dsc_t;

typedef struct {
    lv_draw_mask_common_dsc_t dsc;
    struct {
        lv_point_t p1;
        lv_point_t p2;
        lv_draw_mask_line_side_t side : 2;
    } cfg;
    lv_point_t origo;
    // Slopes are scaled by 1024: this one is the change of x over 1024 rows, the next the change
    // of y over 1024 columns. A line going 1 across and 2 down has 512 and 2048.
    int32_t xy_steep;
    int32_t yx_steep;
    int32_t steep;
    int32_t spx;
    uint8_t flat : 1;
    uint8_t inv : 1;
} lv_draw_mask_line_param_t;

typedef struct {
    lv_draw_mask_common_dsc_t dsc;
    struct {
        lv_point_t vertex_p;
        lv_coord_t start_angle;
        lv_coord_t end_angle;
    } cfg;
    // An angle mask is made of two line masks, one for each edge of the sector.
    lv_draw_mask_line_param_t start_line;
    lv_draw_mask_line_param_t end_line;
    uint16_t delta_deg;
} lv_draw_mask_angle_param_t;

typedef struct {
    lv_draw_mask_common_dsc_t dsc;
    struct {
        lv_area_t rect;
        lv_coord_t radius;
        uint8_t outer : 1;
    } cfg;
    // Remembers the last row worked out and its edge for the neighbouring row. Drawing therefore
    // writes to the parameter, which cannot be shared as a constant.
    int32_t y_prev;
    lv_sqrt_res_t y_prev_x;
} lv_draw_mask_radius_param_t;

typedef struct {
    lv_draw_mask_common_dsc_t dsc;
    struct {
        lv_area_t coords;
        lv_coord_t y_top;
        lv_coord_t y_bottom;
        lv_opa_t opa_top;
        lv_opa_t opa_bottom;
    } cfg;
} lv_draw_mask_fade_param_t;

typedef struct {
    lv_draw_mask_common_dsc_t dsc;
    struct {
        lv_area_t coords;
        const lv_opa_t *map;
    } cfg;
} lv_draw_mask_map_param_t;

// ---- tasks ---------------------------------------------------------------------

struct _lv_task_t;
typedef void (*lv_task_cb_t)(struct _lv_task_t *);

typedef struct _lv_task_t {
    uint32_t period;
    uint32_t last_run;
    lv_task_cb_t task_cb;
    void *user_data;
    int32_t repeat_count;
    // Three bits, so priorities above 7 cannot be stored.
    uint8_t prio : 3;
} lv_task_t;

// ---- display and input drivers ---------------------------------------------------

typedef struct {
    lv_point_t point;
    uint32_t key;
    uint32_t btn_id;
    // Signed steps since the previous read, not an absolute position; the driver must start again
    // from zero after reporting them.
    int16_t enc_diff;
    lv_indev_state_t state;
} lv_indev_data_t;

typedef struct {
    void *buf1;
    // May be null. With a second buffer the toolkit draws into one while the other is being sent.
    void *buf2;
    void *buf_act;
    // Counted in pixels, not bytes: 40 rows of 480 are 19200 here and occupy 38400 bytes.
    uint32_t size;
    lv_area_t area;
    // Volatile because lv_disp_flush_ready may clear it from an interrupt while the refresh loop
    // is waiting on it.
    volatile int flushing;
    volatile int flushing_last;
    volatile uint32_t last_area : 1;
    volatile uint32_t last_part : 1;
} lv_disp_buf_t;

struct _disp_t;

typedef struct _disp_drv_t {
    lv_coord_t hor_res;
    lv_coord_t ver_res;
    lv_disp_buf_t *buffer;
    uint32_t antialiasing : 1;
    uint32_t rotated : 2;
    uint32_t sw_rotate : 1;
    uint32_t dpi : 10;
    void (*flush_cb)(struct _disp_drv_t *, const lv_area_t *, lv_color_t *);
    // May only enlarge the area, for panels that accept certain boundaries: with even starts and
    // odd ends, 5..10 becomes 4..11.
    void (*rounder_cb)(struct _disp_drv_t *, lv_area_t *);
    void (*set_px_cb)(struct _disp_drv_t *, uint8_t *, lv_coord_t, lv_coord_t, lv_coord_t, lv_color_t,
                      lv_opa_t);
    void (*monitor_cb)(struct _disp_drv_t *, uint32_t, uint32_t);
    void (*wait_cb)(struct _disp_drv_t *);
    void (*clean_dcache_cb)(struct _disp_drv_t *);
    // Accelerated fills and blends may still be running when their callbacks return; this waits
    // for them before the processor touches the same pixels.
    void (*gpu_wait_cb)(struct _disp_drv_t *);
    void (*gpu_blend_cb)(struct _disp_drv_t *, lv_color_t *, const lv_color_t *, uint32_t, lv_opa_t);
    void (*gpu_fill_cb)(struct _disp_drv_t *, lv_color_t *, lv_coord_t, const lv_area_t *, lv_color_t);
    lv_color_t color_chroma_key;
    lv_disp_drv_user_data_t user_data;
} lv_disp_drv_t;

typedef struct _lv_indev_drv_t {
    lv_indev_type_t type;
    // Returning true means more input is buffered, and the callback is called again at once; a
    // driver without a queue returns false.
    bool (*read_cb)(struct _lv_indev_drv_t *, lv_indev_data_t *);
    void (*feedback_cb)(struct _lv_indev_drv_t *, uint8_t);
    lv_indev_drv_user_data_t user_data;
    struct _disp_t *disp;
    lv_task_t *read_task;
    uint8_t drag_limit;
    uint8_t drag_throw;
    uint8_t gesture_min_velocity;
    uint8_t gesture_limit;
    uint16_t long_press_time;
    uint16_t long_press_rep_time;
} lv_indev_drv_t;

// ---- file system ------------------------------------------------------------------

typedef struct _lv_fs_drv_t {
    char letter;
    uint16_t file_size;
    uint16_t rddir_size;
    // Callbacks a driver does not support stay null, and the corresponding call reports
    // LV_FS_RES_NOT_IMP.
    bool (*ready_cb)(struct _lv_fs_drv_t *);
    lv_fs_res_t (*open_cb)(struct _lv_fs_drv_t *, void *, const char *, lv_fs_mode_t);
    lv_fs_res_t (*close_cb)(struct _lv_fs_drv_t *, void *);
    lv_fs_res_t (*remove_cb)(struct _lv_fs_drv_t *, const char *);
    lv_fs_res_t (*read_cb)(struct _lv_fs_drv_t *, void *, void *, uint32_t, uint32_t *);
    lv_fs_res_t (*write_cb)(struct _lv_fs_drv_t *, void *, const void *, uint32_t, uint32_t *);
    lv_fs_res_t (*seek_cb)(struct _lv_fs_drv_t *, void *, uint32_t);
    lv_fs_res_t (*tell_cb)(struct _lv_fs_drv_t *, void *, uint32_t *);
    lv_fs_res_t (*trunc_cb)(struct _lv_fs_drv_t *, void *);
    lv_fs_res_t (*size_cb)(struct _lv_fs_drv_t *, void *, uint32_t *);
    lv_fs_res_t (*rename_cb)(struct _lv_fs_drv_t *, const char *, const char *);
    lv_fs_res_t (*free_space_cb)(struct _lv_fs_drv_t *, uint32_t *, uint32_t *);
    lv_fs_res_t (*dir_open_cb)(struct _lv_fs_drv_t *, void *, const char *);
    // Gives one name a call: a directory's name starts with a slash, and an empty name ends the
    // listing.
    lv_fs_res_t (*dir_read_cb)(struct _lv_fs_drv_t *, void *, char *);
    lv_fs_res_t (*dir_close_cb)(struct _lv_fs_drv_t *, void *);
    lv_fs_drv_user_data_t user_data;
} lv_fs_drv_t;

// ---- chart ----------------------------------------------------------------------------

typedef struct {
    lv_coord_t *points;
    lv_color_t color;
    // The oldest point's index when the array is used as a ring: with 10 points and a start of 3,
    // the order is 3..9, then 0..2.
    uint16_t start_point;
    // Set when points belongs to the caller; the chart must not free or resize it then.
    uint8_t ext_buf_assigned : 1;
    uint8_t hidden : 1;
    lv_chart_axis_t y_axis : 1;
} lv_chart_series_t;

typedef struct {
    lv_point_t point;
    lv_color_t color;
    lv_cursor_direction_t axes : 4;
} lv_chart_cursor_t;

// ---- objects --------------------------------------------------------------------------

struct _lv_obj_t;
typedef void (*lv_event_cb_t)(struct _lv_obj_t *, lv_event_t);
typedef lv_res_t (*lv_signal_cb_t)(struct _lv_obj_t *, lv_signal_t, void *);
typedef lv_design_res_t (*lv_design_cb_t)(struct _lv_obj_t *, const lv_area_t *, lv_design_mode_t);

// How an object re-aligns itself when its size or its base changes.
typedef struct {
    // Null stands for the object's parent.
    const struct _lv_obj_t *base;
    lv_coord_t xofs;
    lv_coord_t yofs;
    lv_align_t align;
    uint8_t auto_realign : 1;
    uint8_t mid_align : 1;
} lv_realign_t;

typedef struct _lv_obj_t {
    struct _lv_obj_t *parent;
    // New children go in at the head, which is the front. Drawing walks from the tail and hit
    // search from the head, so the topmost child is painted last and found first.
    lv_ll_t child_ll;
    // Absolute screen coordinates, not relative to the parent, so moving an object means moving
    // its whole subtree.
    lv_area_t coords;
    lv_event_cb_t event_cb;
    lv_signal_cb_t signal_cb;
    lv_design_cb_t design_cb;
    // The widget type's own data; code may cast it only after it knows the object's type.
    void *ext_attr;
    lv_style_list_t style_list;
    uint8_t ext_click_pad_hor;
    uint8_t ext_click_pad_ver;
    // How far shadows, outlines and the like reach beyond coords. Invalidation has to include it,
    // or traces remain when the object moves.
    lv_coord_t ext_draw_pad;
    uint8_t click : 1;
    uint8_t drag : 1;
    uint8_t drag_throw : 1;
    uint8_t drag_parent : 1;
    uint8_t hidden : 1;
    uint8_t top : 1;
    uint8_t parent_event : 1;
    uint8_t adv_hittest : 1;
    uint8_t gesture_parent : 1;
    uint8_t focus_parent : 1;
    lv_drag_dir_t drag_dir : 3;
    lv_bidi_dir_t base_dir : 2;
    void *group_p;
    uint8_t protect;
    lv_state_t state;
    lv_realign_t realign;
    lv_obj_user_data_t user_data;
} lv_obj_t;

typedef struct {
    const char *type[LV_MAX_ANCESTOR_NUM];
} lv_obj_type_t;

// What SIGNAL_GET_STYLE asks for and answers.
typedef struct {
    uint8_t part;
    lv_style_list_t *result;
} lv_get_style_info_t;

// What SIGNAL_GET_STATE_DSC asks for and answers.
typedef struct {
    uint8_t part;
    lv_state_t result;
} lv_get_state_info_t;

// What SIGNAL_HIT_TEST asks for and answers.
typedef struct {
    lv_point_t *point;
    bool result;
} lv_hit_test_info_t;

typedef struct {
    void *param;
} lv_objmask_mask_t;

// ---- display, input device, group, theme ----------------------------------------------

typedef struct _disp_t {
    lv_disp_drv_t driver;
    lv_task_t *refr_task;
    lv_ll_t scr_ll;
    struct _lv_obj_t *act_scr;
    struct _lv_obj_t *prev_scr;
    struct _lv_obj_t *scr_to_load;
    struct _lv_obj_t *top_layer;
    struct _lv_obj_t *sys_layer;
    uint8_t del_prev : 1;
    lv_color_t bg_color;
    const void *bg_img;
    lv_opa_t bg_opa;
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    // Set for an area merged into another one, so that the refresh skips it and does not paint it
    // twice.
    uint8_t inv_area_joined[LV_INV_BUF_SIZE];
    uint32_t inv_p : 10;
    uint32_t last_activity_time;
} lv_disp_t;

struct _lv_group_t;
typedef void (*lv_group_focus_cb_t)(struct _lv_group_t *);

typedef struct _lv_group_t {
    lv_ll_t obj_ll;
    // Points at a node of obj_ll, whose payload is the object pointer; hence two levels. It is
    // null when nothing has the focus.
    struct _lv_obj_t **obj_focus;
    lv_group_focus_cb_t focus_cb;
    lv_group_user_data_t user_data;
    uint8_t frozen : 1;
    uint8_t editing : 1;
    uint8_t click_focus : 1;
    uint8_t refocus_policy : 1;
    uint8_t wrap : 1;
} lv_group_t;

// The state of one input device between two reads.
typedef struct {
    uint8_t disabled : 1;
    uint8_t long_pr_sent : 1;
    uint8_t reset_query : 1;
    uint8_t wait_until_release : 1;
    lv_indev_state_t state;
    struct {
        lv_point_t act_point;
        lv_point_t last_point;
        lv_point_t vect;
        // Movement gathered since the press. Dragging starts only once it passes the driver's
        // drag_limit, so a shaky tap stays a click.
        lv_point_t drag_sum;
        lv_point_t drag_throw_vect;
        struct _lv_obj_t *act_obj;
        struct _lv_obj_t *last_obj;
        struct _lv_obj_t *last_pressed;
        uint8_t drag_limit_out : 1;
        uint8_t drag_in_prog : 1;
        lv_drag_dir_t drag_dir : 3;
    } pointer;
    struct {
        lv_indev_state_t last_state;
        uint32_t last_key;
    } keypad;
    // Start of the press. With the default times, a press at 1000 ms becomes a long press at 1400
    // and repeats about every 100 ms after that.
    uint32_t pr_timestamp;
    uint32_t longpr_rep_timestamp;
} lv_indev_proc_t;

typedef struct _lv_indev_t {
    lv_indev_drv_t driver;
    lv_indev_proc_t proc;
    struct _lv_obj_t *cursor;
    struct _lv_group_t *group;
    // Indexed by the btn_id the driver reports, so the array needs an entry for each id and must
    // outlive the device.
    const lv_point_t *btn_points;
} lv_indev_t;

struct _lv_theme_t;
typedef void (*lv_theme_apply_cb_t)(struct _lv_theme_t *, struct _lv_obj_t *, uint8_t);

typedef struct _lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    // Applied before this theme's own callback, so a theme can build on another and override parts
    // of it.
    struct _lv_theme_t *base;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t *font_small;
    const lv_font_t *font_normal;
    const lv_font_t *font_subtitle;
    const lv_font_t *font_title;
    uint32_t flags;
    void *user_data;
} lv_theme_t;

#ifdef __cplusplus
}
#endif
