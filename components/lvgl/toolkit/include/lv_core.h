// Calls outside the wrapped surface: the display and input driver set-up, the
// tick and the task handler, memory, logging, linked lists, the typed style
// accessors the property functions use, text and font helpers, and the hooks
// a port overrides.
#pragma once

#include <stdarg.h>

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- port hooks: weak defaults (host heap, lv_tick_inc time, 30 ms period) ----
void *lv_port_alloc(size_t size);
// Pairs with lv_port_alloc: a port that overrides one must override the other, or a block from one
// heap is handed to another.
void lv_port_free(void *p);
// 0 when the toolkit keeps its own millisecond count from lv_tick_inc.
uint32_t lv_port_tick_get(void);
// Zero is also a normal reading of a port clock that has just started or wrapped, so the tick
// source is asked for here and not inferred from lv_port_tick_get.
bool lv_port_has_tick(void);
uint32_t lv_port_refr_period(void);
// Called for every deleted object after its delete event, before its children go.
void vexo_lv_user_data_free(lv_obj_t *obj);
// Called for each running animation made from a template (its user data
// copied), and for each one discarded (after its ready callback).
void vexo_lv_anim_user_data_copied(lv_anim_t *a);
// User data holds plain integer references, so a struct copy duplicates the numbers only. Releases
// here must balance what lv_port code took in the copied hook, or two animations would give up the
// same reference.
void vexo_lv_anim_user_data_free(lv_anim_t *a);

// ---- memory ----
void *lv_mem_alloc(size_t size);
void lv_mem_free(const void *p);
// As with realloc, the block may move: replace each saved copy of p with the returned pointer.
void *lv_mem_realloc(void *p, size_t new_size);
// Bytes the toolkit holds now, and its largest holding since start.
size_t lv_mem_used(void);
size_t lv_mem_max_used(void);

// ---- logging: a null object or style is logged, never followed ----
enum { LV_LOG_LEVEL_TRACE = 0, LV_LOG_LEVEL_INFO, LV_LOG_LEVEL_WARN, LV_LOG_LEVEL_ERROR, LV_LOG_LEVEL_USER };
// The callback receives desc as one finished string; the variable arguments of _lv_log_add do not
// reach it.
typedef void (*lv_log_print_g_cb_t)(int8_t level, const char *file, uint32_t line, const char *fn,
                                    const char *desc);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
void _lv_log_add(int8_t level, const char *file, int line, const char *func, const char *format, ...);
// These are macros so that file, line and function name the place of the call. The first argument
// must be the format; an empty argument list does not compile.
#define LV_LOG_WARN(...) _lv_log_add(LV_LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) _lv_log_add(LV_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...) _lv_log_add(LV_LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- linked lists: the payload first, then the links ----
void _lv_ll_init(lv_ll_t *ll_p, uint32_t node_size);
// The returned pointer is the payload itself, node_size bytes as given to _lv_ll_init, and the
// same pointer is what the other calls take as the node.
void *_lv_ll_ins_head(lv_ll_t *ll_p);
void *_lv_ll_ins_prev(lv_ll_t *ll_p, void *n_act);
void *_lv_ll_ins_tail(lv_ll_t *ll_p);
void _lv_ll_remove(lv_ll_t *ll_p, void *node_p);
void _lv_ll_clear(lv_ll_t *ll_p);
// Links sit behind the payload at an offset set by the node size, so both lists must have been
// initialised with the same node_size.
void _lv_ll_chg_list(lv_ll_t *ll_ori_p, lv_ll_t *ll_new_p, void *node, bool head);
void *_lv_ll_get_head(const lv_ll_t *ll_p);
void *_lv_ll_get_tail(const lv_ll_t *ll_p);
// Needs the list as well as the node, because the list's n_size tells where the links begin. Null
// marks the end, which is what stops the loops below.
void *_lv_ll_get_next(const lv_ll_t *ll_p, const void *n_act);
void *_lv_ll_get_prev(const lv_ll_t *ll_p, const void *n_act);
uint32_t _lv_ll_get_len(const lv_ll_t *ll_p);
void _lv_ll_move_before(lv_ll_t *ll_p, void *n_act, void *n_after);
#ifdef __cplusplus
// Pass the list itself, not a pointer, and a pointer variable already declared. The next node is
// read from i after the body has run, so a body that frees i must fetch its successor first and
// loop by hand. The cast is there because C++ does not convert void pointers implicitly.
#define _LV_LL_READ(list, i)                                                                                 \
    for (i = (decltype(i))_lv_ll_get_head(&list); i != NULL; i = (decltype(i))_lv_ll_get_next(&list, i))
#define _LV_LL_READ_BACK(list, i)                                                                            \
    for (i = (decltype(i))_lv_ll_get_tail(&list); i != NULL; i = (decltype(i))_lv_ll_get_prev(&list, i))
#else
#define _LV_LL_READ(list, i) for (i = _lv_ll_get_head(&list); i != NULL; i = _lv_ll_get_next(&list, i))
#define _LV_LL_READ_BACK(list, i) for (i = _lv_ll_get_tail(&list); i != NULL; i = _lv_ll_get_prev(&list, i))
#endif

// ---- tick and tasks ----
void lv_tick_inc(uint32_t tick_period);
uint32_t lv_tick_get(void);
// Compare an age from this with a duration, not two stamps with each other: the 32-bit millisecond
// count wraps after 4294967296 ms, about 49.7 days, and a plain "now > then" test fails there.
uint32_t lv_tick_elaps(uint32_t prev_tick);
// Returns the milliseconds until the next task is due, or LV_NO_TASK_READY when none is waiting.
// That value is 0xFFFFFFFF, so a caller that sleeps for the result should cap it. Like the rest of
// LVGL, it must not run concurrently with other toolkit calls.
uint32_t lv_task_handler(void);
lv_task_t *lv_task_create_basic(void);
lv_task_t *lv_task_create(lv_task_cb_t task_xcb, uint32_t period, lv_task_prio_t prio, void *user_data);
void lv_task_del(lv_task_t *task);
void lv_task_set_prio(lv_task_t *task, lv_task_prio_t prio);
void lv_task_set_period(lv_task_t *task, uint32_t period);
// Makes the task due at the next lv_task_handler pass; the callback is not run from inside this
// call.
void lv_task_ready(lv_task_t *task);
// A count of -1 repeats forever; a positive count is used up run by run, and the task is deleted
// when it is spent.
void lv_task_set_repeat_count(lv_task_t *task, int32_t repeat_count);
void lv_task_reset(lv_task_t *task);
// Takes no task: it switches the handling of all tasks on or off, display refresh and input
// reading included.
void lv_task_enable(bool en);
uint8_t lv_task_get_idle(void);

// ---- display driver ----
void lv_disp_buf_init(lv_disp_buf_t *disp_buf, void *buf1, void *buf2, uint32_t size_in_px_cnt);
void lv_disp_drv_init(lv_disp_drv_t *driver);
// Order matters: lv_disp_drv_init for the defaults, then the members, then this. lv_disp_t holds
// the driver by value, so later edits to the caller's struct do not reach the display, but its
// buffer member is a pointer and the lv_disp_buf_t must outlive the display.
lv_disp_t *lv_disp_drv_register(lv_disp_drv_t *driver);
void lv_disp_remove(lv_disp_t *disp);
// The flush callback, or the transfer-complete interrupt it starts, must lead here once the pixels
// are out. Until then the refresh treats the buffer as busy and waits before reusing it.
void lv_disp_flush_ready(lv_disp_drv_t *disp_drv);
bool lv_disp_flush_is_last(lv_disp_drv_t *disp_drv);
lv_disp_t *lv_disp_get_default(void);
void lv_disp_set_default(lv_disp_t *disp);
lv_disp_t *lv_disp_get_next(lv_disp_t *disp);
lv_disp_buf_t *lv_disp_get_buf(lv_disp_t *disp);
lv_obj_t *lv_disp_get_scr_act(lv_disp_t *disp);
lv_obj_t *lv_disp_get_scr_prev(lv_disp_t *disp);
lv_obj_t *lv_disp_get_layer_top(lv_disp_t *disp);
lv_obj_t *lv_disp_get_layer_sys(lv_disp_t *disp);
void lv_disp_load_scr(lv_obj_t *scr);
void lv_disp_clean_dcache(lv_disp_t *disp);
// Drawing is deferred: the area is noted in the display's inv_areas, which has LV_INV_BUF_SIZE
// (32) entries, and is painted when _lv_disp_refr_task next runs.
void _lv_inv_area(lv_disp_t *disp, const lv_area_t *area_p);
lv_disp_t *_lv_refr_get_disp_refreshing(void);
void _lv_disp_refr_task(lv_task_t *task);

// ---- input device driver ----
void lv_indev_drv_init(lv_indev_drv_t *driver);
lv_indev_t *lv_indev_get_next(lv_indev_t *indev);
lv_indev_t *lv_indev_get_act(void);
void lv_indev_set_group(lv_indev_t *indev, lv_group_t *group);
void lv_indev_set_cursor(lv_indev_t *indev, lv_obj_t *cur_obj);
// The device state keeps raw object pointers between reads (act_obj, last_obj, last_pressed), so
// an object that goes away has to be dropped from it.
void lv_indev_reset(lv_indev_t *indev, lv_obj_t *obj);
void lv_indev_get_point(const lv_indev_t *indev, lv_point_t *point);
uint32_t lv_indev_get_key(const lv_indev_t *indev);
bool lv_indev_is_dragging(const lv_indev_t *indev);
lv_obj_t *lv_indev_get_obj_act(void);
lv_obj_t *lv_indev_search_obj(lv_obj_t *obj, lv_point_t *point);
void lv_indev_wait_release(lv_indev_t *indev);
void _lv_indev_read_task(lv_task_t *task);

// ---- styles: typed accessors over a state-tagged property ----
void _lv_style_set_int(lv_style_t *style, lv_style_property_t prop, lv_style_int_t value);
// The property decides the value's type, so set and read it with the accessor of the same kind:
// integers and colours take two bytes, an opacity one, a pointer the platform's width.
void _lv_style_set_color(lv_style_t *style, lv_style_property_t prop, lv_color_t color);
void _lv_style_set_opa(lv_style_t *style, lv_style_property_t prop, lv_opa_t opa);
// Stores the pointer, not what it points to: a font, image or string set this way must live as
// long as the style uses it.
void _lv_style_set_ptr(lv_style_t *style, lv_style_property_t prop, const void *p);
// Weight of the best match (-1: none).
int16_t _lv_style_get_int(const lv_style_t *style, lv_style_property_t prop, void *res);
int16_t _lv_style_get_color(const lv_style_t *style, lv_style_property_t prop, void *res);
int16_t _lv_style_get_opa(const lv_style_t *style, lv_style_property_t prop, void *res);
int16_t _lv_style_get_ptr(const lv_style_t *style, lv_style_property_t prop, const void **res);
// The list stores the address of the style, so the style must outlive its use there. style_cnt has
// six bits, which limits a list to 63 styles.
void _lv_style_list_add_style(lv_style_list_t *list, lv_style_t *style);
void _lv_style_list_remove_style(lv_style_list_t *list, lv_style_t *style);
void _lv_style_list_reset(lv_style_list_t *style_list);
// LVGL keeps the transition style first, then the local style, then the shared ones, and has_trans
// and has_local tell which of the first two exist.
lv_style_t *_lv_style_list_get_transition_style(lv_style_list_t *list);
lv_style_t *_lv_style_list_add_trans_style(lv_style_list_t *list);
// Gives the resolved value: the object's styles for the part in its present state, then the
// parents' if the property inherits, then the property's default. The three getters below work
// alike for their types.
lv_style_int_t _lv_obj_get_style_int(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop);
lv_color_t _lv_obj_get_style_color(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop);
lv_opa_t _lv_obj_get_style_opa(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop);
const void *_lv_obj_get_style_ptr(const lv_obj_t *obj, uint8_t part, lv_style_property_t prop);
void _lv_obj_set_style_local_int(lv_obj_t *obj, uint8_t part, lv_style_property_t prop, lv_style_int_t value);
void _lv_obj_set_style_local_color(lv_obj_t *obj, uint8_t part, lv_style_property_t prop, lv_color_t color);
void _lv_obj_set_style_local_opa(lv_obj_t *obj, uint8_t part, lv_style_property_t prop, lv_opa_t opa);
void _lv_obj_set_style_local_ptr(lv_obj_t *obj, uint8_t part, lv_style_property_t prop, const void *value);
void lv_obj_set_design_cb(lv_obj_t *obj, lv_design_cb_t design_cb);
// Read the current function before replacing it and call it from the new one; otherwise the widget
// loses the handling it inherits.
lv_signal_cb_t lv_obj_get_signal_cb(const lv_obj_t *obj);
lv_design_cb_t lv_obj_get_design_cb(const lv_obj_t *obj);
lv_event_cb_t lv_obj_get_event_cb(const lv_obj_t *obj);
// A result of LV_RES_INV means the object was deleted while the signal was handled; the caller
// must not touch obj afterwards.
lv_res_t lv_signal_send(lv_obj_t *obj, lv_signal_t signal, void *param);
lv_res_t lv_event_send_func(lv_event_cb_t event_xcb, lv_obj_t *obj, lv_event_t event, const void *data);
// Valid only while an event callback runs: event callbacks have no data parameter, so the pointer
// given to lv_event_send_func is fetched here.
const void *lv_event_get_data(void);
lv_res_t lv_obj_signal(lv_obj_t *obj, lv_signal_t sign, void *param);
lv_design_res_t lv_obj_design(lv_obj_t *obj, const lv_area_t *clip_area, lv_design_mode_t mode);
bool _lv_obj_is_deleting(const lv_obj_t *obj);

// ---- themes ----
// What a theme styles: the object kinds and their parts.
enum {
    LV_THEME_NONE = 0,
    LV_THEME_SCR,
    LV_THEME_OBJ,
    LV_THEME_CONT,
    LV_THEME_BTN,
    LV_THEME_LABEL,
    LV_THEME_IMG,
    LV_THEME_LINE,
    LV_THEME_BAR,
    LV_THEME_SLIDER,
    LV_THEME_SWITCH,
    LV_THEME_CHECKBOX,
    LV_THEME_LED,
    LV_THEME_ARC,
    LV_THEME_QRCODE,
    // This is 15, so LV_THEME_PAGE is 16 and the last kind, LV_THEME_LINEMETER, is 40. A kind
    // inserted earlier renumbers those after it. Kinds travel as uint8_t, so they must stay below
    // 256.
    LV_THEME_OTHER,
    // Kinds the widgets' own theme styles answer (widgets/lv_widget_theme.cpp).
    LV_THEME_PAGE,
    LV_THEME_LIST,
    LV_THEME_LIST_BTN,
    LV_THEME_WIN,
    LV_THEME_WIN_BTN,
    LV_THEME_TEXTAREA,
    LV_THEME_TABVIEW,
    LV_THEME_TABVIEW_PAGE,
    LV_THEME_TILEVIEW,
    LV_THEME_MSGBOX,
    LV_THEME_DROPDOWN,
    LV_THEME_ROLLER,
    LV_THEME_SPINBOX,
    LV_THEME_KEYBOARD,
    LV_THEME_BTNMATRIX,
    LV_THEME_TABLE,
    LV_THEME_CALENDAR,
    LV_THEME_CPICKER,
    LV_THEME_OBJMASK,
    LV_THEME_SPINNER,
    LV_THEME_IMGBTN,
    LV_THEME_CHART,
    LV_THEME_CANVAS,
    LV_THEME_GAUGE,
    LV_THEME_LINEMETER,
};
lv_theme_t *lv_theme_get_act(void);
void lv_theme_apply(lv_obj_t *obj, uint8_t name);
const lv_font_t *lv_theme_get_font_normal(void);
// The theme keeps the font pointers, so the fonts must outlive it. The mono and empty variants
// share this signature and can be exchanged for it.
lv_theme_t *lv_theme_material_init(lv_color_t color_primary, lv_color_t color_secondary, uint32_t flags,
                                   const lv_font_t *font_small, const lv_font_t *font_normal,
                                   const lv_font_t *font_subtitle, const lv_font_t *font_title);
lv_theme_t *lv_theme_mono_init(lv_color_t color_primary, lv_color_t color_secondary, uint32_t flags,
                               const lv_font_t *font_small, const lv_font_t *font_normal,
                               const lv_font_t *font_subtitle, const lv_font_t *font_title);
lv_theme_t *lv_theme_empty_init(lv_color_t color_primary, lv_color_t color_secondary, uint32_t flags,
                                const lv_font_t *font_small, const lv_font_t *font_normal,
                                const lv_font_t *font_subtitle, const lv_font_t *font_title);
// Separate bits to be combined with OR: dark without transitions is 0x01 | 0x10 = 0x11.
enum {
    LV_THEME_MATERIAL_FLAG_DARK = 0x01,
    LV_THEME_MATERIAL_FLAG_LIGHT = 0x02,
    LV_THEME_MATERIAL_FLAG_NO_TRANSITION = 0x10,
    LV_THEME_MATERIAL_FLAG_NO_FOCUS = 0x20,
};

// ---- fonts and text ----
extern const lv_font_t lv_font_montserrat_14;
// 16 pixels with GB2312's common hanzi: the themes' font.
extern const lv_font_t lv_font_opposans_m_16;
bool lv_font_get_glyph_dsc(const lv_font_t *font_p, lv_font_glyph_dsc_t *dsc_out, uint32_t letter,
                           uint32_t letter_next);
const uint8_t *lv_font_get_glyph_bitmap(const lv_font_t *font_p, uint32_t letter);
uint16_t lv_font_get_glyph_width(const lv_font_t *font, uint32_t letter, uint32_t letter_next);
lv_coord_t lv_font_get_line_height(const lv_font_t *font_p);
// A font in the binary format from memory; the bytes are copied.
lv_font_t *lv_font_load_from_buffer(const uint8_t *data, size_t size);
// The index counts bytes and is moved past the letter read. A common hanzi takes three bytes in
// UTF-8, so i goes from 0 to 3 for one letter.
uint32_t _lv_txt_encoded_next(const char *txt, uint32_t *i);
uint32_t _lv_txt_get_encoded_length(const char *txt);
void _lv_txt_get_size(lv_point_t *size_res, const char *text, const lv_font_t *font, lv_coord_t letter_space,
                      lv_coord_t line_space, lv_coord_t max_width, lv_txt_flag_t flag);
// Returns a byte offset from txt to the start of the next line; callers add it up to walk a
// wrapped text.
uint32_t _lv_txt_get_next_line(const char *txt, const lv_font_t *font, lv_coord_t letter_space,
                               lv_coord_t max_width, lv_txt_flag_t flag);
lv_coord_t _lv_txt_get_width(const char *txt, uint32_t length, const lv_font_t *font, lv_coord_t letter_space,
                             lv_txt_flag_t flag);

// ---- file system: drivers by drive letter; a path is "L:rest" or "Lrest" ----
typedef struct {
    // The driver's own state for one open file, handed back to its callbacks as an untyped
    // pointer; drv->file_size gives its size.
    void *file_d;
    lv_fs_drv_t *drv;
} lv_fs_file_t;
typedef struct {
    void *dir_d;
    lv_fs_drv_t *drv;
} lv_fs_dir_t;
void lv_fs_drv_init(lv_fs_drv_t *drv);
void lv_fs_drv_register(lv_fs_drv_t *drv_p);
lv_fs_drv_t *lv_fs_get_drv(char letter);
bool lv_fs_is_ready(char letter);
lv_fs_res_t lv_fs_open(lv_fs_file_t *file_p, const char *path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t *file_p);
// End of file is not an error: the result can be LV_FS_RES_OK with *br smaller than btr, so
// compare the two.
lv_fs_res_t lv_fs_read(lv_fs_file_t *file_p, void *buf, uint32_t btr, uint32_t *br);
lv_fs_res_t lv_fs_write(lv_fs_file_t *file_p, const void *buf, uint32_t btw, uint32_t *bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t *file_p, uint32_t pos);
lv_fs_res_t lv_fs_tell(lv_fs_file_t *file_p, uint32_t *pos);
lv_fs_res_t lv_fs_size(lv_fs_file_t *file_p, uint32_t *size);
lv_fs_res_t lv_fs_remove(const char *path);
const char *lv_fs_get_real_path(const char *path);

// ---- images: sources and decoders ----
lv_img_src_t lv_img_src_get_type(const void *src);
struct _lv_img_decoder;
struct _lv_img_decoder_dsc;
// Also decides ownership of a source: decoders are asked in turn, and the one that answers
// LV_RES_OK is used to open it.
typedef lv_res_t (*lv_img_decoder_info_f_t)(struct _lv_img_decoder *, const void *, lv_img_header_t *);
typedef lv_res_t (*lv_img_decoder_open_f_t)(struct _lv_img_decoder *, struct _lv_img_decoder_dsc *);
// The three coordinates are x, y and the length in pixels. The buffer must hold length times
// LV_IMG_PX_SIZE_ALPHA_BYTE bytes: 100 pixels need 300.
typedef lv_res_t (*lv_img_decoder_read_line_f_t)(struct _lv_img_decoder *, struct _lv_img_decoder_dsc *,
                                                 lv_coord_t, lv_coord_t, lv_coord_t, uint8_t *);
typedef void (*lv_img_decoder_close_f_t)(struct _lv_img_decoder *, struct _lv_img_decoder_dsc *);
typedef struct _lv_img_decoder {
    lv_img_decoder_info_f_t info_cb;
    lv_img_decoder_open_f_t open_cb;
    lv_img_decoder_read_line_f_t read_line_cb;
    lv_img_decoder_close_f_t close_cb;
    void *user_data;
} lv_img_decoder_t;
// One open image, from lv_img_decoder_open to the matching lv_img_decoder_close. Its user_data is
// for this opening alone, while the decoder's user_data is shared by all of its openings.
typedef struct _lv_img_decoder_dsc {
    lv_img_decoder_t *decoder;
    const void *src;
    lv_color_t color;
    lv_img_src_t src_type;
    lv_img_header_t header;
    // The whole decoded image, or null when it is read line by line
    // (LV_IMG_CF_TRUE_COLOR_ALPHA lines then).
    const uint8_t *img_data;
    uint32_t time_to_open;
    const char *error_msg;
    void *user_data;
} lv_img_decoder_dsc_t;
lv_img_decoder_t *lv_img_decoder_create(void);
void lv_img_decoder_delete(lv_img_decoder_t *decoder);
void lv_img_decoder_set_info_cb(lv_img_decoder_t *decoder, lv_img_decoder_info_f_t info_cb);
void lv_img_decoder_set_open_cb(lv_img_decoder_t *decoder, lv_img_decoder_open_f_t open_cb);
void lv_img_decoder_set_read_line_cb(lv_img_decoder_t *decoder, lv_img_decoder_read_line_f_t read_line_cb);
void lv_img_decoder_set_close_cb(lv_img_decoder_t *decoder, lv_img_decoder_close_f_t close_cb);
lv_res_t lv_img_decoder_get_info(const void *src, lv_img_header_t *header);
lv_res_t lv_img_decoder_open(lv_img_decoder_dsc_t *dsc, const void *src, lv_color_t color);
lv_res_t lv_img_decoder_read_line(lv_img_decoder_dsc_t *dsc, lv_coord_t x, lv_coord_t y, lv_coord_t len,
                                  uint8_t *buf);
void lv_img_decoder_close(lv_img_decoder_dsc_t *dsc);
// Call this after changing the pixels or file behind an unchanged src; the cache recognises an
// image by its source and would go on showing the old content.
void lv_img_cache_invalidate_src(const void *src);
// The answer is in bits, not bytes: 16 for true colour here and 24 with alpha, so divide by 8 when
// sizing a buffer.
uint8_t lv_img_cf_get_px_size(lv_img_cf_t cf);
// The file decoders: PNG (decoded whole when opened) and JPEG or split JPEG
// (decoded one band of rows at a time as lines are read). Each registers
// once; later calls do nothing.
void lv_png_init(void);
void lv_split_jpeg_init(void);

// ---- canvas drawing outside the wrapped surface: point arrays ----
void lv_canvas_draw_line(lv_obj_t *canvas, const lv_point_t points[], uint32_t point_cnt,
                         const lv_draw_line_dsc_t *line_draw_dsc);
void lv_canvas_draw_polygon(lv_obj_t *canvas, const lv_point_t points[], uint32_t point_cnt,
                            const lv_draw_rect_dsc_t *poly_draw_dsc);

// ---- drawing internals the widgets share ----
void _lv_blend_fill(const lv_area_t *clip_area, const lv_area_t *fill_area, lv_color_t color, lv_opa_t *mask,
                    lv_draw_mask_res_t mask_res, lv_opa_t opa, lv_blend_mode_t mode);
// map_area says where map_buf lies and how long its rows are; clip_area only limits what is
// written. Do not shrink map_area to clip, or the rows are read with the wrong stride.
void _lv_blend_map(const lv_area_t *clip_area, const lv_area_t *map_area, const lv_color_t *map_buf,
                   lv_opa_t *mask, lv_draw_mask_res_t mask_res, lv_opa_t opa, lv_blend_mode_t mode);
bool lv_draw_mask_is_any(const lv_area_t *a);
void lv_draw_mask_free_param(void *p);
uint16_t _lv_sqrt_u32(uint32_t x);
// Takes whole degrees and returns a sine scaled so that 32767 stands for 1. For a radius of 100 at
// 30 degrees: 100 * 16384 >> 15 = 50.
int16_t _lv_trigo_sin(int16_t angle);
// The arguments come as x, y, the reverse of the C library's atan2(y, x).
uint16_t _lv_atan2(int x, int y);
// Areas include both edges: 0..99 and 50..149 meet in 50..99, which is 50 pixels wide. On false
// there is no overlap and the result must not be used as an area.
bool _lv_area_intersect(lv_area_t *res_p, const lv_area_t *a1_p, const lv_area_t *a2_p);
// Gives the bounding box, gap included: 0..9 joined with 20..29 is 0..29.
void _lv_area_join(lv_area_t *a_res_p, const lv_area_t *a1_p, const lv_area_t *a2_p);
bool _lv_area_is_point_on(const lv_area_t *a_p, const lv_point_t *p_p, lv_coord_t radius);
bool _lv_area_is_on(const lv_area_t *a1_p, const lv_area_t *a2_p);
bool _lv_area_is_in(const lv_area_t *ain_p, const lv_area_t *aholder_p, lv_coord_t radius);
void _lv_area_align(const lv_area_t *base, const lv_area_t *to_align, lv_align_t align, lv_point_t *res);
void lv_area_move(lv_area_t *area, lv_coord_t x_ofs, lv_coord_t y_ofs);

// The chosen argument is evaluated twice, so pass nothing with side effects: LV_MATH_MIN(i++, n)
// can advance i by two.
#define LV_MATH_MIN(a, b) ((a) < (b) ? (a) : (b))
#define LV_MATH_MAX(a, b) ((a) > (b) ? (a) : (b))
// The result for an lv_coord_t is an int: -32768 gives 32768, which no longer fits in an
// lv_coord_t.
#define LV_MATH_ABS(x) ((x) > 0 ? (x) : (-(x)))

#ifdef __cplusplus
}
#endif
