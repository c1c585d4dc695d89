// Displays: driver registration, screens and layers, invalidated areas and
// the refresh that draws them into the draw buffers and flushes them.
#include <string.h>

#include "lv_internal.h"

namespace {

lv_ll_t disp_ll;
bool inited;
// Stands in wherever a call gets a null display, and is where new screens are made. It is null
// while no display is registered.
lv_disp_t *disp_def;
lv_disp_t *disp_refr;
// Where drawing goes at the moment. A null buf means that no drawing is under way.
lv_draw_target target;

bool areas_joinable(const lv_area_t &a, const lv_area_t &b) {
    // Touching or overlapping, and the join costs less than drawing both.
    lv_area_t big = {(lv_coord_t)(a.x1 - 1), (lv_coord_t)(a.y1 - 1), (lv_coord_t)(a.x2 + 1),
                     (lv_coord_t)(a.y2 + 1)};
    if (!_lv_area_is_on(&big, &b)) return false;
    lv_area_t j;
    _lv_area_join(&j, &a, &b);
    // Two 10 by 10 areas overlapping by half a width join into 150 pixels, less than 200, so they
    // merge. Placed side by side they join into exactly 200 and stay apart.
    return lv_area_get_size(&j) < lv_area_get_size(&a) + lv_area_get_size(&b);
}

// Merges areas in place. The absorbed ones stay in the array, marked as joined, and the refresh
// skips them.
void join_areas(lv_disp_t *d) {
    for (uint32_t i = 0; i < d->inv_p; i++) {
        if (d->inv_area_joined[i]) continue;
        for (uint32_t j = 0; j < d->inv_p; j++) {
            if (i == j || d->inv_area_joined[j] || d->inv_area_joined[i]) continue;
            if (!areas_joinable(d->inv_areas[i], d->inv_areas[j])) continue;
            _lv_area_join(&d->inv_areas[i], &d->inv_areas[i], &d->inv_areas[j]);
            d->inv_area_joined[j] = 1;
            // The unsigned -1 becomes 0 at the loop's increment. The restarts come to an end
            // because each one has marked another area as joined.
            j = (uint32_t)-1; // the grown area may now reach earlier ones
        }
    }
}

// Loops until lv_disp_flush_ready clears the flag. Without a wait_cb this is a busy loop, so the
// flag must be cleared from an interrupt or another thread.
void wait_flush(lv_disp_t *d) {
    lv_disp_buf_t *b = d->driver.buffer;
    while (b->flushing) {
        if (d->driver.wait_cb) d->driver.wait_cb(&d->driver);
    }
}

// Draws one part of an area into the active buffer and hands it to the driver.
void refr_part(lv_disp_t *d, const lv_area_t &part, bool last) {
    lv_disp_buf_t *b = d->driver.buffer;
    // The driver may still be reading the pixels of the last part and holds a pointer to b->area,
    // so neither may be changed before it is done.
    wait_flush(d);
    b->area = part;
    lv_coord_t w = lv_area_get_width(&part);
    auto *buf = static_cast<lv_color_t *>(b->buf_act);
    // The display's background under the screen.
    lv_color_t bg = d->bg_color;
    uint32_t n = lv_area_get_size(&part);
    // Fills every pixel, so nothing of the previous part is left where no object draws.
    for (uint32_t i = 0; i < n; i++)
        buf[i] = bg;
    target.buf = buf;
    target.area = part;
    // The part is packed in the buffer with no gap between rows, so the stride is its own width in
    // pixels.
    target.stride = w;
    // Drawn from bottom to top. During a screen change the old screen lies under the new one, and
    // the layers stay above both.
    if (d->prev_scr) _lv_obj_draw_tree(d->prev_scr, &part);
    if (d->act_scr) _lv_obj_draw_tree(d->act_scr, &part);
    if (d->top_layer) _lv_obj_draw_tree(d->top_layer, &part);
    if (d->sys_layer) _lv_obj_draw_tree(d->sys_layer, &part);
    target.buf = nullptr;
    // Set before the callback, since a driver may call lv_disp_flush_ready from inside it. Set
    // afterwards, the flag would stay up and the next wait would not end.
    b->flushing = 1;
    b->flushing_last = last;
    b->last_part = last;
    if (d->driver.flush_cb)
        d->driver.flush_cb(&d->driver, &b->area, buf);
    else
        b->flushing = 0;
    // With two buffers the next part is drawn into the other one.
    if (b->buf1 && b->buf2) b->buf_act = b->buf_act == b->buf1 ? b->buf2 : b->buf1;
}

void refr_area(lv_disp_t *d, const lv_area_t &area, bool last_area) {
    lv_disp_buf_t *b = d->driver.buffer;
    lv_coord_t w = lv_area_get_width(&area), h = lv_area_get_height(&area);
    // The area is cut into strips of as many full rows as the buffer holds. With 3200 pixels and a
    // width of 320 that is 10 rows, so an area 25 rows high is drawn as 10, 10 and 5.
    lv_coord_t rows = (lv_coord_t)LV_MATH_MIN((uint32_t)h, b->size / (uint32_t)w);
    if (rows <= 0) return;
    for (lv_coord_t y = area.y1; y <= area.y2; y = (lv_coord_t)(y + rows)) {
        lv_area_t part = {area.x1, y, area.x2, (lv_coord_t)LV_MATH_MIN(area.y2, y + rows - 1)};
        if (d->driver.rounder_cb) d->driver.rounder_cb(&d->driver, &part);
        // Compared with >= because the rounder may have moved the lower edge past the area's end.
        refr_part(d, part, last_area && part.y2 >= area.y2);
    }
}

} // namespace

// Null outside a draw, so callers must check it.
lv_draw_target *lv_draw_target_get(void) {
    return target.buf ? &target : nullptr;
}
// Redirects drawing to another buffer. A null area keeps the current area and stride, which suits
// putting back a buffer of the same shape.
void lv_draw_target_set(lv_color_t *buf, const lv_area_t *area) {
    target.buf = buf;
    if (area) {
        target.area = *area;
        target.stride = lv_area_get_width(area);
    }
}

// Sets up the display list, the animations, the built-in fonts and the image decoder. A second
// call only logs a warning; lv_disp_drv_register calls it if nobody has yet.
extern "C" void lv_init(void) {
    if (inited) {
        LV_LOG_WARN("already initialised");
        return;
    }
    _lv_ll_init(&disp_ll, sizeof(lv_disp_t));
    _lv_anim_core_init();
    _lv_font_builtin_init();
    _lv_img_decoder_init();
    inited = true;
}

// ---- drivers -----------------------------------------------------------------------

extern "C" void lv_disp_buf_init(lv_disp_buf_t *b, void *buf1, void *buf2, uint32_t size_in_px_cnt) {
    // The size is in pixels, not bytes, and applies to each buffer. buf2 may be null, and then all
    // parts are drawn into buf1.
    LV_NULL_RETURN(b);
    memset(b, 0, sizeof *b);
    b->buf1 = buf1;
    b->buf2 = buf2;
    b->buf_act = buf1;
    b->size = size_in_px_cnt;
}

extern "C" void lv_disp_drv_init(lv_disp_drv_t *drv) {
    // Fills in defaults but no buffer, and registration refuses a driver without one, so it must
    // be set in between.
    LV_NULL_RETURN(drv);
    memset(drv, 0, sizeof *drv);
    drv->hor_res = LV_HOR_RES_MAX;
    drv->ver_res = LV_VER_RES_MAX;
    drv->antialiasing = 1;
    drv->dpi = LV_DPI;
    drv->color_chroma_key = LV_COLOR_LIME;
}

// Makes a display from the driver, with its refresh task, a first screen and two layers. Returns
// null if the driver is incomplete or something cannot be created, after undoing what was done.
extern "C" lv_disp_t *lv_disp_drv_register(lv_disp_drv_t *drv) {
    LV_NULL_RETURN(drv, nullptr);
    if (!inited) lv_init();
    if (!drv->buffer || !drv->buffer->buf1 || drv->buffer->size == 0 || drv->hor_res <= 0 ||
        drv->ver_res <= 0) {
        LV_LOG_WARN("a display needs a draw buffer and a size");
        return nullptr;
    }
    auto *d = static_cast<lv_disp_t *>(_lv_ll_ins_head(&disp_ll));
    if (!d) return nullptr;
    memset(d, 0, sizeof *d);
    // The driver struct is copied, so later changes to the caller's have no effect here. The
    // buffer is shared through its pointer and must live as long as the display.
    d->driver = *drv;
    _lv_ll_init(&d->scr_ll, sizeof(lv_obj_t));
    d->bg_color = LV_COLOR_WHITE;
    d->bg_opa = LV_OPA_COVER;
    d->last_activity_time = lv_tick_get();
    // Kept so that the first display stays the default: the new one takes the place only while its
    // screens are made.
    lv_disp_t *prev_def = disp_def;
    disp_def = d; // screens are made on it
    d->refr_task = lv_task_create(_lv_disp_refr_task, lv_port_refr_period(), LV_TASK_PRIO_MID, d);
    if (!d->refr_task) {
        // Undone by hand, because there are no screens yet and lv_disp_remove would also delete a
        // task that does not exist.
        _lv_ll_remove(&disp_ll, d);
        lv_mem_free(d);
        disp_def = prev_def;
        return nullptr;
    }
    // Set before the first screen is created, so that the screen can be styled by it. A theme
    // already chosen is left alone.
    if (!lv_theme_get_act()) {
        lv_theme_t *th = lv_theme_material_init(
            lv_color_hex(0x01A2B1), lv_color_hex(0x44D1B6), LV_THEME_MATERIAL_FLAG_LIGHT,
            &lv_font_opposans_m_16, &lv_font_opposans_m_16, &lv_font_opposans_m_16, &lv_font_opposans_m_16);
        lv_theme_set_act(th);
    }
    d->act_scr = lv_obj_create(nullptr, nullptr);
    d->top_layer = lv_obj_create(nullptr, nullptr);
    d->sys_layer = lv_obj_create(nullptr, nullptr);
    if (!d->act_scr || !d->top_layer || !d->sys_layer) {
        lv_disp_remove(d);
        disp_def = prev_def;
        return nullptr;
    }
    // The layers cover the whole screen. Without their theme styles they do not hide it, and with
    // clicks off they let presses through to it.
    lv_obj_reset_style_list(d->top_layer, LV_OBJ_PART_MAIN);
    lv_obj_reset_style_list(d->sys_layer, LV_OBJ_PART_MAIN);
    lv_obj_set_click(d->top_layer, false);
    lv_obj_set_click(d->sys_layer, false);
    lv_obj_invalidate(d->act_scr);
    if (prev_def) disp_def = prev_def;
    return d;
}

// Deletes the screens and layers while the display still exists, then the task, then the display
// itself. If it was the default, the head of the list takes over, or null if none is left.
extern "C" void lv_disp_remove(lv_disp_t *d) {
    LV_NULL_RETURN(d);
    bool was_def = disp_def == d;
    lv_obj_t *s;
    while ((s = static_cast<lv_obj_t *>(_lv_ll_get_head(&d->scr_ll))))
        lv_obj_del(s);
    lv_task_del(d->refr_task);
    _lv_ll_remove(&disp_ll, d);
    lv_mem_free(d);
    if (was_def) disp_def = static_cast<lv_disp_t *>(_lv_ll_get_head(&disp_ll));
}

// The driver calls this once the pixels are sent, and it lets wait_flush go on. It finds the
// buffer through its pointer, so the caller's own driver struct works as well as the display's
// copy.
extern "C" void lv_disp_flush_ready(lv_disp_drv_t *drv) {
    LV_NULL_RETURN(drv);
    drv->buffer->flushing = 0;
    drv->buffer->flushing_last = 0;
}

extern "C" bool lv_disp_flush_is_last(lv_disp_drv_t *drv) {
    LV_NULL_RETURN(drv, false);
    // Must be asked before lv_disp_flush_ready, which clears the flag.
    return drv->buffer->flushing_last;
}

extern "C" lv_disp_t *lv_disp_get_default(void) {
    return disp_def;
}
extern "C" void lv_disp_set_default(lv_disp_t *d) {
    disp_def = d;
}
// Null gives the first display, and null comes back after the last, so a loop can start and end
// with null.
extern "C" lv_disp_t *lv_disp_get_next(lv_disp_t *d) {
    if (!inited) return nullptr;
    return static_cast<lv_disp_t *>(d ? _lv_ll_get_next(&disp_ll, d) : _lv_ll_get_head(&disp_ll));
}
extern "C" lv_disp_buf_t *lv_disp_get_buf(lv_disp_t *d) {
    LV_NULL_RETURN(d, nullptr);
    return d->driver.buffer;
}

namespace {
// The result is still null when no display is registered, so callers test it.
lv_disp_t *or_default(lv_disp_t *d) {
    return d ? d : disp_def;
}
} // namespace

extern "C" lv_coord_t lv_disp_get_hor_res(lv_disp_t *d) {
    d = or_default(d);
    if (!d) return LV_HOR_RES_MAX;
    // Odd rotations are quarter turns and swap the sides: a 240 by 320 panel reports a width of
    // 320.
    return (d->driver.rotated & 1) ? d->driver.ver_res : d->driver.hor_res;
}
extern "C" lv_coord_t lv_disp_get_ver_res(lv_disp_t *d) {
    d = or_default(d);
    if (!d) return LV_VER_RES_MAX;
    return (d->driver.rotated & 1) ? d->driver.hor_res : d->driver.ver_res;
}
extern "C" bool lv_disp_get_antialiasing(lv_disp_t *d) {
    d = or_default(d);
    return d ? d->driver.antialiasing : false;
}
extern "C" lv_coord_t lv_disp_get_dpi(lv_disp_t *d) {
    d = or_default(d);
    return d ? (lv_coord_t)d->driver.dpi : LV_DPI;
}
extern "C" lv_disp_size_t lv_disp_get_size_category(lv_disp_t *d) {
    d = or_default(d);
    uint32_t w = d ? (uint32_t)lv_disp_get_hor_res(d) : LV_HOR_RES_MAX;
    // The width in tenths of an inch: 320 pixels at 130 dpi give 3200 / 130 = 24. The limits are
    // compared in that unit.
    w = w * 10 / (uint32_t)lv_disp_get_dpi(d);
    if (w < LV_DISP_SMALL_LIMIT) return LV_DISP_SIZE_SMALL;
    if (w < LV_DISP_MEDIUM_LIMIT) return LV_DISP_SIZE_MEDIUM;
    if (w < LV_DISP_LARGE_LIMIT) return LV_DISP_SIZE_LARGE;
    return LV_DISP_SIZE_EXTRA_LARGE;
}
extern "C" void lv_disp_set_rotation(lv_disp_t *d, lv_disp_rot_t rotation) {
    d = or_default(d);
    LV_NULL_RETURN(d);
    d->driver.rotated = (uint32_t)rotation & 3;
    lv_obj_t *s;
    // All screens and layers are resized, not just the active one, so a screen loaded later fits
    // too.
    _LV_LL_READ(d->scr_ll, s) {
        lv_obj_set_size(s, lv_disp_get_hor_res(d), lv_disp_get_ver_res(d));
    }
    if (d->act_scr) lv_obj_invalidate(d->act_scr);
}
extern "C" lv_disp_rot_t lv_disp_get_rotation(lv_disp_t *d) {
    d = or_default(d);
    return d ? (lv_disp_rot_t)d->driver.rotated : LV_DISP_ROT_NONE;
}
extern "C" void lv_disp_set_bg_color(lv_disp_t *d, lv_color_t color) {
    d = or_default(d);
    LV_NULL_RETURN(d);
    d->bg_color = color;
    // Area corners are inclusive, so the last column is the width minus one.
    lv_area_t a = {0, 0, (lv_coord_t)(lv_disp_get_hor_res(d) - 1), (lv_coord_t)(lv_disp_get_ver_res(d) - 1)};
    _lv_inv_area(d, &a);
}
extern "C" void lv_disp_set_bg_image(lv_disp_t *d, const void *img_src) {
    d = or_default(d);
    LV_NULL_RETURN(d);
    d->bg_img = img_src;
    lv_area_t a = {0, 0, (lv_coord_t)(lv_disp_get_hor_res(d) - 1), (lv_coord_t)(lv_disp_get_ver_res(d) - 1)};
    _lv_inv_area(d, &a);
}
extern "C" void lv_disp_set_bg_opa(lv_disp_t *d, lv_opa_t opa) {
    d = or_default(d);
    LV_NULL_RETURN(d);
    d->bg_opa = opa;
    lv_area_t a = {0, 0, (lv_coord_t)(lv_disp_get_hor_res(d) - 1), (lv_coord_t)(lv_disp_get_ver_res(d) - 1)};
    _lv_inv_area(d, &a);
}
extern "C" uint32_t lv_disp_get_inactive_time(const lv_disp_t *d) {
    if (d) return lv_tick_elaps(d->last_activity_time);
    // With no display given, the smallest idle time of all displays counts, so activity on one is
    // enough. Without displays the result is UINT32_MAX.
    uint32_t t = UINT32_MAX;
    for (lv_disp_t *i = lv_disp_get_next(nullptr); i; i = lv_disp_get_next(i))
        t = LV_MATH_MIN(t, lv_tick_elaps(i->last_activity_time));
    return t;
}
extern "C" void lv_disp_trig_activity(lv_disp_t *d) {
    d = or_default(d);
    LV_NULL_RETURN(d);
    d->last_activity_time = lv_tick_get();
}
extern "C" void lv_disp_clean_dcache(lv_disp_t *d) {
    d = or_default(d);
    if (d && d->driver.clean_dcache_cb) d->driver.clean_dcache_cb(&d->driver);
}

// ---- screens -------------------------------------------------------------------------

extern "C" lv_obj_t *lv_disp_get_scr_act(lv_disp_t *d) {
    d = or_default(d);
    LV_NULL_RETURN(d, nullptr);
    return d->act_scr;
}
extern "C" lv_obj_t *lv_disp_get_scr_prev(lv_disp_t *d) {
    d = or_default(d);
    LV_NULL_RETURN(d, nullptr);
    return d->prev_scr;
}
extern "C" lv_obj_t *lv_disp_get_layer_top(lv_disp_t *d) {
    d = or_default(d);
    LV_NULL_RETURN(d, nullptr);
    return d->top_layer;
}
extern "C" lv_obj_t *lv_disp_get_layer_sys(lv_disp_t *d) {
    d = or_default(d);
    LV_NULL_RETURN(d, nullptr);
    return d->sys_layer;
}
extern "C" lv_obj_t *lv_scr_act(void) {
    return lv_disp_get_scr_act(nullptr);
}
extern "C" lv_obj_t *lv_layer_top(void) {
    return lv_disp_get_layer_top(nullptr);
}
extern "C" lv_obj_t *lv_layer_sys(void) {
    return lv_disp_get_layer_sys(nullptr);
}

extern "C" void lv_disp_load_scr(lv_obj_t *scr) {
    // Switches at once. The screen that was active is neither deleted nor moved.
    LV_NULL_RETURN(scr);
    lv_disp_t *d = lv_obj_get_disp(scr);
    if (!d || scr->parent) {
        LV_LOG_WARN("only a screen can be loaded");
        return;
    }
    d->prev_scr = nullptr;
    d->scr_to_load = nullptr;
    d->act_scr = scr;
    lv_obj_invalidate(scr);
}
extern "C" void lv_scr_load(lv_obj_t *scr) {
    lv_disp_load_scr(scr);
}

namespace {

lv_disp_t *disp_of_anim(lv_anim_t *a) {
    return lv_obj_get_disp(static_cast<lv_obj_t *>(a->var));
}

// Runs when the delay is over. Until then the old screen stays active and the new one is known
// only through scr_to_load.
void scr_anim_start(lv_anim_t *a) {
    lv_disp_t *d = disp_of_anim(a);
    if (!d) return;
    d->prev_scr = d->act_scr;
    d->act_scr = static_cast<lv_obj_t *>(a->var);
    lv_obj_invalidate(d->act_scr);
}

void scr_anim_ready(lv_anim_t *a) {
    lv_disp_t *d = disp_of_anim(a);
    if (!d) return;
    lv_obj_t *prev = d->prev_scr;
    // Cleared before the old screen may be deleted, so the display does not point to it at that
    // time.
    d->prev_scr = nullptr;
    d->scr_to_load = nullptr;
    if (prev && prev != d->act_scr) {
        // A move leaves the old screen outside the display, so it is put back for the next time it
        // is loaded.
        lv_obj_set_pos(prev, 0, 0);
        lv_obj_remove_style_local_prop(prev, LV_OBJ_PART_MAIN, LV_STYLE_OPA_SCALE);
        if (d->del_prev) lv_obj_del(prev);
    }
    // The fade left a local opacity on the screen, which would otherwise go on overriding its
    // styles.
    lv_obj_remove_style_local_prop(static_cast<lv_obj_t *>(a->var), LV_OBJ_PART_MAIN, LV_STYLE_OPA_SCALE);
    lv_obj_invalidate(static_cast<lv_obj_t *>(a->var));
}

void set_x_cb(void *obj, lv_anim_value_t v) {
    lv_obj_set_x(static_cast<lv_obj_t *>(obj), v);
}
void set_y_cb(void *obj, lv_anim_value_t v) {
    lv_obj_set_y(static_cast<lv_obj_t *>(obj), v);
}
void opa_scale_cb(void *obj, lv_anim_value_t v) {
    lv_obj_set_style_local_opa_scale(static_cast<lv_obj_t *>(obj), LV_OBJ_PART_MAIN, LV_STATE_DEFAULT,
                                     (lv_opa_t)v);
}

} // namespace

extern "C" void lv_scr_load_anim(lv_obj_t *scr, lv_scr_load_anim_t anim_type, uint32_t time, uint32_t delay,
                                 bool auto_del) {
    LV_NULL_RETURN(scr);
    lv_disp_t *d = lv_obj_get_disp(scr);
    if (!d || scr->parent) {
        LV_LOG_WARN("only a screen can be loaded");
        return;
    }
    // Nothing to animate, and running on would treat the same screen as both old and new.
    if (d->act_scr == scr) return;
    // A load still running finishes first.
    if (d->scr_to_load) {
        lv_obj_t *pending = d->scr_to_load;
        // Deleting the animation skips its ready callback, so the pending load is completed by
        // hand on the next line.
        lv_anim_del(pending, nullptr);
        lv_disp_load_scr(pending);
    }
    if (d->prev_scr && d->del_prev && d->prev_scr != d->act_scr) lv_obj_del(d->prev_scr);
    d->prev_scr = nullptr;
    d->scr_to_load = scr;
    d->del_prev = auto_del;
    lv_obj_t *act = d->act_scr;
    // Leftover animations of any kind on either screen would fight the new ones over position or
    // opacity. The positions are then reset, as a stopped animation may leave a screen halfway.
    lv_anim_del(scr, nullptr);
    if (act) lv_anim_del(act, nullptr);
    lv_obj_set_pos(scr, 0, 0);
    if (act) lv_obj_set_pos(act, 0, 0);
    lv_coord_t w = lv_disp_get_hor_res(d), h = lv_disp_get_ver_res(d);
    lv_anim_t a_new, a_old;
    lv_anim_init(&a_new);
    lv_anim_set_var(&a_new, scr);
    a_new.start_cb = scr_anim_start;
    lv_anim_set_ready_cb(&a_new, scr_anim_ready);
    lv_anim_set_time(&a_new, time);
    lv_anim_set_delay(&a_new, delay);
    // Both screens stay as they are until the delay has passed.
    a_new.early_apply = 0;
    lv_anim_init(&a_old);
    lv_anim_set_var(&a_old, act);
    lv_anim_set_time(&a_old, time);
    lv_anim_set_delay(&a_old, delay);
    a_old.early_apply = 0;
    bool move_old = false;
    // The OVER kinds move only the new screen across the old one. The MOVE kinds shift both by the
    // same distance, and equal time, delay and path keep their edges together: at a width of 240,
    // halfway through MOVE_LEFT, the new screen is at 120 and the old at -120.
    switch (anim_type) {
    case LV_SCR_LOAD_ANIM_OVER_LEFT:
        lv_anim_set_exec_cb(&a_new, set_x_cb);
        lv_anim_set_values(&a_new, w, 0);
        break;
    case LV_SCR_LOAD_ANIM_OVER_RIGHT:
        lv_anim_set_exec_cb(&a_new, set_x_cb);
        lv_anim_set_values(&a_new, -w, 0);
        break;
    case LV_SCR_LOAD_ANIM_OVER_TOP:
        lv_anim_set_exec_cb(&a_new, set_y_cb);
        lv_anim_set_values(&a_new, h, 0);
        break;
    case LV_SCR_LOAD_ANIM_OVER_BOTTOM:
        lv_anim_set_exec_cb(&a_new, set_y_cb);
        lv_anim_set_values(&a_new, -h, 0);
        break;
    case LV_SCR_LOAD_ANIM_MOVE_LEFT:
        lv_anim_set_exec_cb(&a_new, set_x_cb);
        lv_anim_set_values(&a_new, w, 0);
        lv_anim_set_exec_cb(&a_old, set_x_cb);
        lv_anim_set_values(&a_old, 0, -w);
        move_old = true;
        break;
    case LV_SCR_LOAD_ANIM_MOVE_RIGHT:
        lv_anim_set_exec_cb(&a_new, set_x_cb);
        lv_anim_set_values(&a_new, -w, 0);
        lv_anim_set_exec_cb(&a_old, set_x_cb);
        lv_anim_set_values(&a_old, 0, w);
        move_old = true;
        break;
    case LV_SCR_LOAD_ANIM_MOVE_TOP:
        lv_anim_set_exec_cb(&a_new, set_y_cb);
        lv_anim_set_values(&a_new, h, 0);
        lv_anim_set_exec_cb(&a_old, set_y_cb);
        lv_anim_set_values(&a_old, 0, -h);
        move_old = true;
        break;
    case LV_SCR_LOAD_ANIM_MOVE_BOTTOM:
        lv_anim_set_exec_cb(&a_new, set_y_cb);
        lv_anim_set_values(&a_new, -h, 0);
        lv_anim_set_exec_cb(&a_old, set_y_cb);
        lv_anim_set_values(&a_old, 0, h);
        move_old = true;
        break;
    case LV_SCR_LOAD_ANIM_FADE_ON:
        lv_anim_set_exec_cb(&a_new, opa_scale_cb);
        lv_anim_set_values(&a_new, LV_OPA_TRANSP, LV_OPA_COVER);
        break;
    default:
        // Without an exec callback this animation only keeps time: its start callback switches the
        // screens after the delay and its ready callback tidies up.
        lv_anim_set_values(&a_new, 0, 0);
        break;
    }
    lv_anim_start(&a_new);
    // There may be no active screen, and then a_old has no object to move.
    if (move_old && act) lv_anim_start(&a_old);
}

// ---- invalidation and refresh ------------------------------------------------------------

extern "C" void _lv_inv_area(lv_disp_t *d, const lv_area_t *area) {
    // Notes an area for the next refresh without drawing anything. A null area instead drops all
    // that is waiting.
    d = or_default(d);
    if (!d) return;
    if (!area) {
        d->inv_p = 0;
        return;
    }
    lv_area_t scr = {0, 0, (lv_coord_t)(lv_disp_get_hor_res(d) - 1),
                     (lv_coord_t)(lv_disp_get_ver_res(d) - 1)};
    lv_area_t a;
    // Only the visible part is kept, and an area wholly outside the display is ignored.
    if (!_lv_area_intersect(&a, area, &scr)) return;
    // Rounded before the test below, so that areas are compared in the form in which they are
    // stored.
    if (d->driver.rounder_cb) d->driver.rounder_cb(&d->driver, &a);
    for (uint32_t i = 0; i < d->inv_p; i++)
        if (_lv_area_is_in(&a, &d->inv_areas[i], 0)) return;
    if (d->inv_p < LV_INV_BUF_SIZE) {
        d->inv_areas[d->inv_p] = a;
        d->inv_area_joined[d->inv_p] = 0;
        d->inv_p++;
    } else {
        // Out of slots: the whole screen.
        d->inv_p = 0;
        d->inv_areas[0] = scr;
        d->inv_area_joined[0] = 0;
        d->inv_p = 1;
    }
    if (d->refr_task && d->inv_p == 1) {
        // Nothing else to wait for: make sure the refresh runs in its period.
    }
}

// Null except while _lv_disp_refr_task is drawing.
extern "C" lv_disp_t *_lv_refr_get_disp_refreshing(void) {
    return disp_refr;
}

// Joins the waiting areas, draws those that remain strip by strip and empties the list. With
// nothing waiting it returns at once, so the monitor callback is not called either.
extern "C" void _lv_disp_refr_task(lv_task_t *task) {
    auto *d = static_cast<lv_disp_t *>(task->user_data);
    if (!d || d->inv_p == 0) return;
    uint32_t start = lv_tick_get();
    disp_refr = d;
    join_areas(d);
    // The last area to draw, so its last part is flagged.
    int last = -1;
    // Joined areas are not drawn, so the last slot need not be the last area drawn.
    for (uint32_t i = 0; i < d->inv_p; i++)
        if (!d->inv_area_joined[i]) last = (int)i;
    uint32_t px = 0;
    for (uint32_t i = 0; i < d->inv_p; i++) {
        if (d->inv_area_joined[i]) continue;
        refr_area(d, d->inv_areas[i], (int)i == last);
        // Counts joined areas at their merged size, so the overlap is not counted twice.
        px += lv_area_get_size(&d->inv_areas[i]);
    }
    // The last part may still be on its way to the panel. Waiting here includes it in the time
    // reported below.
    wait_flush(d);
    d->inv_p = 0;
    memset(d->inv_area_joined, 0, sizeof d->inv_area_joined);
    disp_refr = nullptr;
    if (d->driver.monitor_cb && px) d->driver.monitor_cb(&d->driver, lv_tick_elaps(start), px);
}

extern "C" void lv_refr_now(lv_disp_t *d) {
    // Animations are stepped first, so that the frame drawn next shows their values for this
    // moment.
    lv_anim_refr_now();
    if (d) {
        if (d->refr_task) _lv_disp_refr_task(d->refr_task);
        return;
    }
    for (lv_disp_t *i = lv_disp_get_next(nullptr); i; i = lv_disp_get_next(i))
        if (i->refr_task) _lv_disp_refr_task(i->refr_task);
}
