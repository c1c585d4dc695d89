// Animations: a task at the refresh period steps every running animation by
// the time that passed, through its path; playback, repeat and the ready
// callback. Also the style transitions a state change starts.
#include <string.h>

#include "lv_internal.h"

namespace {

// Nodes are heap copies of the descriptors given to lv_anim_start, newest at the head. A node
// lives until it finishes or is deleted.
lv_ll_t anim_ll;
// run_round flips on every pass of the task and marks the nodes already stepped. list_changed
// tells a running pass that nodes were added or removed, so its current pointer may be stale.
bool anim_ready, run_round, list_changed;
lv_task_t *anim_task;
uint32_t last_task_run;

// Cubic Bezier in fixed point, where 1024 stands for one. t must not exceed 1024, because 1024 - t
// is unsigned. The ends are exact: t 0 gives u0 and t 1024 gives u3. With 0, 50, 100, 1024 and t
// 512 the four terms are 0, 18, 37 and 128, so the result is 183.
int32_t bezier3(uint32_t t, int32_t u0, int32_t u1, int32_t u2, int32_t u3) {
    // t and the result in 0..1024
    uint64_t t_rem = 1024 - t, t_rem2 = t_rem * t_rem >> 10, t_rem3 = t_rem2 * t_rem >> 10;
    uint64_t t2 = (uint64_t)t * t >> 10, t3 = t2 * t >> 10;
    int64_t v1 = (int64_t)(t_rem3 * (uint64_t)u0 >> 10);
    int64_t v2 = (int64_t)(3 * t_rem2 * t) * u1 >> 20;
    int64_t v3 = (int64_t)(3 * t_rem * t2) * u2 >> 20;
    int64_t v4 = (int64_t)(t3 * (uint64_t)u3 >> 10);
    return (int32_t)(v1 + v2 + v3 + v4);
}

// Scales act_time to 0..1024, so 125 of 500 ms gives 256. It expects act_time not to be negative,
// which the task ensures before it calls a path. A time of zero counts as finished and avoids the
// division.
uint32_t progress(const lv_anim_t *a) {
    if (a->time <= 0) return 1024;
    return (uint32_t)((int64_t)LV_MATH_MIN(a->act_time, a->time) * 1024 / a->time);
}

// A step of 1024 is the whole way and a larger one goes past the end: from 0 to 100, 256 gives 25
// and 1120 gives 109. The product is taken in 64 bits before the shift.
lv_anim_value_t by_step(const lv_anim_t *a, int32_t step) {
    int64_t v = (int64_t)(a->end - a->start) * step >> 10;
    return (lv_anim_value_t)(a->start + v);
}

// Runs when a pass reaches its end, and either removes the animation or rewinds it for the next
// pass.
void ready_handler(lv_anim_t *a) {
    // Only forward passes use up the count, so a forward run and its playback are one repeat. With
    // a count of 1 and playback, the forward end makes it 0, but the node stays until the way back
    // is done.
    if (!a->playback_now && a->repeat_cnt > 0 && a->repeat_cnt != LV_ANIM_REPEAT_INFINITE) a->repeat_cnt--;
    if (a->repeat_cnt == 0 && (a->playback_time == 0 || a->playback_now)) {
        // The node is unlinked and freed before the callback, which gets a stack copy. It may
        // therefore start or delete animations on the same variable, but must not keep the
        // pointer. The user data is released after the call, so the callback can still use it.
        lv_anim_t copy = *a;
        _lv_ll_remove(&anim_ll, a);
        lv_mem_free(a);
        list_changed = true;
        if (copy.ready_cb) copy.ready_cb(&copy);
        vexo_lv_anim_user_data_free(&copy);
        return;
    }
    // A negative act_time is a delay still to run, and the task counts it up to zero.
    a->act_time = -(int32_t)a->repeat_delay;
    if (a->playback_time != 0) {
        if (!a->playback_now) a->act_time = -(int32_t)a->playback_delay;
        a->playback_now = !a->playback_now;
        // Swapping the ends makes the way back an ordinary run, so the paths need not know the
        // direction. The next swap restores them.
        int32_t t = a->start;
        a->start = a->end;
        a->end = t;
        // time is overwritten by the playback time here, which is why the forward duration is kept
        // in time_orig.
        a->time = a->playback_now ? (int32_t)a->playback_time : (int32_t)a->time_orig;
    }
}

// One pass over the list. A callback may change the list at any point, so after each one
// list_changed is tested before the node is touched again.
void anim_task_cb(lv_task_t *) {
    uint32_t elaps = lv_tick_elaps(last_task_run);
    // Animations started since the last run carry the old round and are stepped now.
    run_round = !run_round;
    for (auto *a = static_cast<lv_anim_t *>(_lv_ll_get_head(&anim_ll)); a;) {
        list_changed = false;
        if (a->run_round != run_round) {
            a->run_round = run_round;
            int32_t before = a->act_time;
            a->act_time += (int32_t)elaps;
            // Fires on the step that uses up the delay. With a delay of 100 and steps of 30,
            // act_time goes -70, -40, -10, 20 and the callback runs at 20.
            if (before <= 0 && a->act_time >= 0 && a->start_cb) a->start_cb(a);
            if (!list_changed && a->act_time >= 0) {
                // Clamping lets the path see exactly the full time, so the last value is the end
                // value however late the task runs.
                if (a->act_time > a->time) a->act_time = a->time;
                lv_anim_value_t v = a->path.cb ? a->path.cb(&a->path, a) : lv_anim_path_linear(&a->path, a);
                // exec_cb is called only for a new value. As current begins at the start value,
                // that value is not sent from here until it has changed.
                if (v != a->current) {
                    a->current = v;
                    if (a->exec_cb) a->exec_cb(a->var, v);
                }
                // If exec_cb changed the list, the end is handled in the next pass: act_time is
                // clamped again there, the value is unchanged and ready_handler runs.
                if (!list_changed && a->act_time >= a->time) ready_handler(a);
            }
        }
        // After a change the next pointer cannot be relied on, so the walk restarts at the head.
        // Nodes already stepped carry the new round and are passed over, so none moves twice.
        a = static_cast<lv_anim_t *>(list_changed ? _lv_ll_get_head(&anim_ll) : _lv_ll_get_next(&anim_ll, a));
    }
    last_task_run = lv_tick_get();
}

} // namespace

// Called by lv_init and, if that has not happened, by the first lv_anim_start. Later calls do
// nothing, so running animations are kept.
void _lv_anim_core_init(void) {
    if (anim_ready) return;
    _lv_ll_init(&anim_ll, sizeof(lv_anim_t));
    anim_task = lv_task_create(anim_task_cb, lv_port_refr_period(), LV_TASK_PRIO_HIGH, nullptr);
    last_task_run = lv_tick_get();
    anim_ready = true;
}

// Must come before the setters, since it clears the whole descriptor. The defaults are one linear
// run from 0 to 100 in 500 ms, with the start value applied at once.
extern "C" void lv_anim_init(lv_anim_t *a) {
    LV_NULL_RETURN(a);
    memset(a, 0, sizeof *a);
    a->time = 500;
    a->start = 0;
    a->end = 100;
    a->repeat_cnt = 1;
    a->path.cb = lv_anim_path_linear;
    a->early_apply = 1;
}

extern "C" void lv_anim_set_var(lv_anim_t *a, void *var) {
    LV_NULL_RETURN(a);
    a->var = var;
}
extern "C" void lv_anim_set_time(lv_anim_t *a, uint32_t duration) {
    LV_NULL_RETURN(a);
    a->time = (int32_t)duration;
}
extern "C" void lv_anim_set_delay(lv_anim_t *a, uint32_t delay) {
    LV_NULL_RETURN(a);
    // The delay has no field of its own: 100 ms is stored as an act_time of -100.
    a->act_time = -(int32_t)delay;
}
extern "C" void lv_anim_set_values(lv_anim_t *a, lv_anim_value_t start, lv_anim_value_t end) {
    LV_NULL_RETURN(a);
    a->start = start;
    a->current = start;
    a->end = end;
}
extern "C" void lv_anim_set_path(lv_anim_t *a, const lv_anim_path_t *path) {
    LV_NULL_RETURN(a);
    LV_NULL_RETURN(path);
    // The path struct is copied, so the caller's may go out of scope, but what its user_data
    // points to must stay valid.
    a->path = *path;
}
extern "C" void lv_anim_set_playback_time(lv_anim_t *a, uint32_t time) {
    LV_NULL_RETURN(a);
    // Any value but zero also turns playback on.
    a->playback_time = time;
}
extern "C" void lv_anim_set_playback_delay(lv_anim_t *a, uint32_t delay) {
    LV_NULL_RETURN(a);
    a->playback_delay = delay;
}
extern "C" void lv_anim_set_repeat_count(lv_anim_t *a, uint16_t cnt) {
    LV_NULL_RETURN(a);
    // LV_ANIM_REPEAT_INFINITE is not counted down, so such an animation runs until it is deleted.
    a->repeat_cnt = cnt;
}
extern "C" void lv_anim_set_repeat_delay(lv_anim_t *a, uint32_t delay) {
    LV_NULL_RETURN(a);
    a->repeat_delay = delay;
}
extern "C" void lv_anim_set_exec_cb(lv_anim_t *a, lv_anim_exec_xcb_t exec_cb) {
    LV_NULL_RETURN(a);
    a->exec_cb = exec_cb;
}
extern "C" void lv_anim_set_ready_cb(lv_anim_t *a, lv_anim_ready_cb_t ready_cb) {
    LV_NULL_RETURN(a);
    a->ready_cb = ready_cb;
}
extern "C" uint32_t lv_anim_get_delay(lv_anim_t *a) {
    LV_NULL_RETURN(a, 0);
    // On a running animation this is the delay still left, and 0 once it has begun.
    return a->act_time < 0 ? (uint32_t)-a->act_time : 0;
}

// Copies the descriptor into a new node, so the caller's may be a local variable. If no node can
// be allocated, nothing starts and no error is reported.
extern "C" void lv_anim_start(lv_anim_t *a) {
    LV_NULL_RETURN(a);
    if (!anim_ready) _lv_anim_core_init();
    // An older animation of the same variable and callback is replaced, or the two would write the
    // same value in turn. Without a callback this is skipped, because a null one would match every
    // animation of the variable.
    if (a->exec_cb) lv_anim_del(a->var, a->exec_cb);
    auto *n = static_cast<lv_anim_t *>(_lv_ll_ins_head(&anim_ll));
    if (!n) return;
    *n = *a;
    n->time_orig = (uint32_t)a->time;
    // Started from a callback during a pass, the node carries the current round and waits for the
    // next pass. Started between passes, it is stepped by the next one, which flips the round
    // first.
    n->run_round = run_round;
    n->current = a->start;
    // Paired with vexo_lv_anim_user_data_free, which runs wherever a node is dropped.
    vexo_lv_anim_user_data_copied(n);
    // Shows the start value already during the delay. With early_apply at 0 the variable is left
    // alone until the delay is over.
    if (n->early_apply && n->exec_cb && n->var) n->exec_cb(n->var, (lv_anim_value_t)n->start);
    list_changed = true;
}

// A null exec_cb matches all animations of var. The ready callback is not called for deleted
// animations, so the caller must do any clean-up that depends on it.
extern "C" bool lv_anim_del(void *var, lv_anim_exec_xcb_t exec_cb) {
    if (!anim_ready) return false;
    bool del = false;
    auto *a = static_cast<lv_anim_t *>(_lv_ll_get_head(&anim_ll));
    while (a) {
        // Read ahead, because the node may be freed below.
        auto *next = static_cast<lv_anim_t *>(_lv_ll_get_next(&anim_ll, a));
        if (a->var == var && (!exec_cb || a->exec_cb == exec_cb)) {
            _lv_ll_remove(&anim_ll, a);
            vexo_lv_anim_user_data_free(a);
            lv_mem_free(a);
            list_changed = true;
            del = true;
        }
        a = next;
    }
    return del;
}

extern "C" void lv_anim_del_all(void) {
    if (!anim_ready) return;
    lv_anim_t *a;
    // User data is released for the nodes while they still exist, before the list is cleared.
    _LV_LL_READ(anim_ll, a) vexo_lv_anim_user_data_free(a);
    _lv_ll_clear(&anim_ll);
    list_changed = true;
}

// Returns the most recently started match. The pointer is good only until that animation ends or
// is deleted.
extern "C" lv_anim_t *lv_anim_get(void *var, lv_anim_exec_xcb_t exec_cb) {
    if (!anim_ready) return nullptr;
    lv_anim_t *a;
    _LV_LL_READ(anim_ll, a) if (a->var == var && (!exec_cb || a->exec_cb == exec_cb)) return a;
    return nullptr;
}

extern "C" bool lv_anim_custom_del(lv_anim_t *a, lv_anim_custom_exec_cb_t exec_cb) {
    // The cast callback is only compared in lv_anim_del, not called through the other type.
    return lv_anim_del(a ? a->var : nullptr, reinterpret_cast<lv_anim_exec_xcb_t>(exec_cb));
}

extern "C" uint16_t lv_anim_count_running(void) {
    return anim_ready ? (uint16_t)_lv_ll_get_len(&anim_ll) : 0;
}

// Speed is in units per second and the result in milliseconds: 0 to 100 at speed 50 takes 100 *
// 1000 / 50 = 2000. A result rounded down to 0 is raised to 1, while a speed of 0 gives 0.
extern "C" uint32_t lv_anim_speed_to_time(uint32_t speed, lv_anim_value_t start, lv_anim_value_t end) {
    if (speed == 0) return 0;
    int32_t d = LV_MATH_ABS((int32_t)start - end);
    uint32_t t = (uint32_t)(d * 1000) / speed;
    return t ? t : 1;
}

extern "C" void lv_anim_refr_now(void) {
    // A full pass outside the task's own timing. The time is measured from the last pass, so the
    // task does not count it again.
    if (anim_ready) anim_task_cb(anim_task);
}

extern "C" void lv_anim_path_init(lv_anim_path_t *path) {
    LV_NULL_RETURN(path);
    memset(path, 0, sizeof *path);
    path->cb = lv_anim_path_linear;
}
extern "C" void lv_anim_path_set_cb(lv_anim_path_t *path, lv_anim_path_cb_t cb) {
    LV_NULL_RETURN(path);
    path->cb = cb;
}
extern "C" void lv_anim_path_set_user_data(lv_anim_path_t *path, void *user_data) {
    LV_NULL_RETURN(path);
    path->user_data = user_data;
}

// ---- the seven paths ----

extern "C" lv_anim_value_t lv_anim_path_linear(const lv_anim_path_t *, const lv_anim_t *a) {
    LV_NULL_RETURN(a, 0);
    return by_step(a, (int32_t)progress(a));
}
extern "C" lv_anim_value_t lv_anim_path_ease_in(const lv_anim_path_t *, const lv_anim_t *a) {
    LV_NULL_RETURN(a, 0);
    // Slow at first: half the time gives 183 of 1024.
    return by_step(a, bezier3(progress(a), 0, 50, 100, 1024));
}
extern "C" lv_anim_value_t lv_anim_path_ease_out(const lv_anim_path_t *, const lv_anim_t *a) {
    LV_NULL_RETURN(a, 0);
    // Fast at first: half the time gives 821 of 1024.
    return by_step(a, bezier3(progress(a), 0, 900, 950, 1024));
}
extern "C" lv_anim_value_t lv_anim_path_ease_in_out(const lv_anim_path_t *, const lv_anim_t *a) {
    LV_NULL_RETURN(a, 0);
    return by_step(a, bezier3(progress(a), 0, 50, 952, 1024));
}
extern "C" lv_anim_value_t lv_anim_path_overshoot(const lv_anim_path_t *, const lv_anim_t *a) {
    LV_NULL_RETURN(a, 0);
    // The third control value lies above 1024, so the curve passes the end and returns: at 768 it
    // gives 1120, which is 109 on the way from 0 to 100.
    return by_step(a, bezier3(progress(a), 0, 1000, 1300, 1024));
}
// Falls to the end and bounces back twice, each bounce lower.
extern "C" lv_anim_value_t lv_anim_path_bounce(const lv_anim_path_t *, const lv_anim_t *a) {
    LV_NULL_RETURN(a, 0);
    // The time is cut at 408, 614 and 819 of 1024, and each piece is scaled back to 0..1024. The
    // bounces are two curves each, out and back, meeting at 824, 944 and 999. At 511 the first
    // bounce is halfway, with step 824, or 80 between 0 and 100.
    int32_t t = (int32_t)progress(a), diff = a->end - a->start;
    int32_t step;
    if (t < 408) return by_step(a, bezier3((uint32_t)(t * 1024 / 408), 0, 50, 100, 1024)); // fall
    if (t < 614) {
        t = (t - 408) * 1024 / 206;
        step = t < 512 ? bezier3((uint32_t)(t * 2), 1024, 900, 950, 1024 - 200)
                       : bezier3((uint32_t)((t - 512) * 2), 1024 - 200, 1024 - 150, 1024 - 50, 1024);
        return (lv_anim_value_t)(a->start + ((int64_t)diff * step >> 10));
    }
    if (t < 819) {
        t = (t - 614) * 1024 / 205;
        step = t < 512 ? bezier3((uint32_t)(t * 2), 1024, 1000, 990, 1024 - 80)
                       : bezier3((uint32_t)((t - 512) * 2), 1024 - 80, 1024 - 60, 1024 - 20, 1024);
        return (lv_anim_value_t)(a->start + ((int64_t)diff * step >> 10));
    }
    t = (t - 819) * 1024 / 205;
    step = t < 512 ? bezier3((uint32_t)(t * 2), 1024, 1010, 1005, 1024 - 25)
                   : bezier3((uint32_t)((t - 512) * 2), 1024 - 25, 1024 - 20, 1024 - 5, 1024);
    return (lv_anim_value_t)(a->start + ((int64_t)diff * step >> 10));
}
extern "C" lv_anim_value_t lv_anim_path_step(const lv_anim_path_t *, const lv_anim_t *a) {
    LV_NULL_RETURN(a, 0);
    // Holds the start value, then jumps on the last step, where the task clamps act_time to
    // exactly time.
    return (lv_anim_value_t)(a->act_time >= a->time ? a->end : a->start);
}

// ---- style transitions: a state change animates the listed properties from
// their old value to the new one through the part's transition style ----

namespace {

// One running transition of one property on one part. Its address is the var of the animation that
// drives it, so that animation must be gone before the node is freed. kind(prop) decides which
// union member is valid.
struct Trans {
    lv_obj_t *obj;
    uint8_t part;
    lv_style_property_t prop;
    union {
        lv_style_int_t i;
        lv_color_t c;
        lv_opa_t o;
        const void *p;
    } start, end;
};

lv_ll_t trans_ll;
bool trans_ready;

// The low four bits of a property give its value type: 0..8 integer, 9..B colour, C..D opacity,
// E..F pointer. Reading and writing both choose the union member through this.
int kind(lv_style_property_t p) {
    unsigned low = p & 0xF;
    return low < 9 ? 0 : low < 0xC ? 1 : low < 0xE ? 2 : 3;
}

// Writes the value for progress v, 0 to 255, into the transition style of the part and refreshes
// the object. An integer going from 10 to 60 at v 51 becomes 10 + 50 * 51 / 255 = 20.
void trans_exec(void *var, lv_anim_value_t v) {
    auto *t = static_cast<Trans *>(var);
    lv_style_list_t *list = lv_obj_get_style_list(t->obj, t->part);
    if (!list) return;
    lv_style_t *st = _lv_style_list_add_trans_style(list);
    if (!st) return;
    switch (kind(t->prop)) {
    case 0:
        _lv_style_set_int(st, t->prop,
                          (lv_style_int_t)(t->start.i + (int32_t)(t->end.i - t->start.i) * v / 255));
        break;
    case 1:
        // From 255 up the end colour is taken as it is, which also keeps an overshooting v from
        // wrapping in the 8-bit cast.
        _lv_style_set_color(st, t->prop,
                            v >= 255 ? t->end.c : lv_color_mix(t->end.c, t->start.c, (uint8_t)v));
        break;
    case 2:
        _lv_style_set_opa(st, t->prop, (lv_opa_t)(t->start.o + (t->end.o - t->start.o) * v / 255));
        break;
    default:
        // Pointers cannot be blended, so they change over at the midpoint.
        _lv_style_set_ptr(st, t->prop, v < 128 ? t->start.p : t->end.p);
        break;
    }
    lv_obj_refresh_style(t->obj, t->part, t->prop);
}

// Takes the property out of the transition style, so that the ordinary styles apply again, and
// frees t. It does not stop the animation; the caller does that first, unless the animation has
// already ended.
void trans_remove(Trans *t) {
    lv_style_list_t *list = lv_obj_get_style_list(t->obj, t->part);
    if (list) {
        lv_style_t *st = _lv_style_list_get_transition_style(list);
        if (st) lv_style_remove_prop(st, t->prop);
    }
    _lv_ll_remove(&trans_ll, t);
    lv_mem_free(t);
}

void trans_ready_cb(lv_anim_t *a) {
    auto *t = static_cast<Trans *>(a->var);
    // Copied out, because trans_remove frees t and the refresh still needs them.
    lv_obj_t *obj = t->obj;
    uint8_t part = t->part;
    lv_style_property_t prop = t->prop;
    // Still in the list?
    Trans *i;
    _LV_LL_READ(trans_ll, i) if (i == t) {
        trans_remove(t);
        lv_obj_refresh_style(obj, part, prop);
        return;
    }
}

// Reads the value for the state the object holds at that moment, so the caller sets obj->state
// before each call.
void read_value(lv_obj_t *obj, uint8_t part, lv_style_property_t prop, Trans *t, bool end) {
    auto &dst = end ? t->end : t->start;
    switch (kind(prop)) {
    case 0:
        dst.i = _lv_obj_get_style_int(obj, part, prop);
        break;
    case 1:
        dst.c = _lv_obj_get_style_color(obj, part, prop);
        break;
    case 2:
        dst.o = _lv_obj_get_style_opa(obj, part, prop);
        break;
    default:
        dst.p = _lv_obj_get_style_ptr(obj, part, prop);
        break;
    }
}

} // namespace

// Drops the object's transitions without touching its style lists or refreshing it, unlike
// lv_obj_finish_transitions.
void _lv_obj_trans_del(lv_obj_t *obj) {
    if (!trans_ready) return;
    auto *t = static_cast<Trans *>(_lv_ll_get_head(&trans_ll));
    while (t) {
        auto *next = static_cast<Trans *>(_lv_ll_get_next(&trans_ll, t));
        if (t->obj == obj) {
            // The animation goes first, or its next step would write through a freed node.
            lv_anim_del(t, nullptr);
            _lv_ll_remove(&trans_ll, t);
            lv_mem_free(t);
        }
        t = next;
    }
}

// Ends transitions early: with the intermediate values removed, the object shows its final style
// at once. One refresh at the end covers all properties.
extern "C" void lv_obj_finish_transitions(lv_obj_t *obj, uint8_t part) {
    LV_NULL_RETURN(obj);
    if (!trans_ready) return;
    auto *t = static_cast<Trans *>(_lv_ll_get_head(&trans_ll));
    while (t) {
        auto *next = static_cast<Trans *>(_lv_ll_get_next(&trans_ll, t));
        if (t->obj == obj && (t->part == part || part == LV_OBJ_PART_ALL)) {
            lv_anim_del(t, nullptr);
            trans_remove(t);
        }
        t = next;
    }
    lv_obj_refresh_style(obj, part, LV_STYLE_PROP_ALL);
}

// Starts a transition for each property listed by each part that has a style list and a transition
// time. Times, delays, paths and property lists are read before obj->state is switched below.
void _lv_obj_state_trans(lv_obj_t *obj, lv_state_t prev, lv_state_t now) {
    if (!trans_ready) {
        _lv_ll_init(&trans_ll, sizeof(Trans));
        trans_ready = true;
    }
    for (unsigned part = 0; part < 0x50; part++) {
        lv_style_list_t *list = lv_obj_get_style_list(obj, (uint8_t)part);
        if (!list || list->ignore_trans) continue;
        lv_style_int_t time = lv_obj_get_style_transition_time(obj, (uint8_t)part);
        // Without a time the part simply takes its new look at once.
        if (time <= 0) continue;
        lv_style_int_t delay = lv_obj_get_style_transition_delay(obj, (uint8_t)part);
        const lv_anim_path_t *path = lv_obj_get_style_transition_path(obj, (uint8_t)part);
        lv_style_int_t props[6] = {lv_obj_get_style_transition_prop_1(obj, (uint8_t)part),
                                   lv_obj_get_style_transition_prop_2(obj, (uint8_t)part),
                                   lv_obj_get_style_transition_prop_3(obj, (uint8_t)part),
                                   lv_obj_get_style_transition_prop_4(obj, (uint8_t)part),
                                   lv_obj_get_style_transition_prop_5(obj, (uint8_t)part),
                                   lv_obj_get_style_transition_prop_6(obj, (uint8_t)part)};
        for (lv_style_int_t p : props) {
            // Zero is an empty slot. A property listed twice ends up with one transition, because
            // the second round removes the first one below.
            if (p == 0) continue;
            lv_style_property_t prop = (lv_style_property_t)p;
            // A transition of this property already running starts over from here.
            auto *old = static_cast<Trans *>(_lv_ll_get_head(&trans_ll));
            while (old) {
                auto *next = static_cast<Trans *>(_lv_ll_get_next(&trans_ll, old));
                if (old->obj == obj && old->part == part && old->prop == prop) {
                    lv_anim_del(old, nullptr);
                    trans_remove(old);
                }
                old = next;
            }
            auto *t = static_cast<Trans *>(_lv_ll_ins_head(&trans_ll));
            // Out of memory, the remaining properties and parts change without a transition.
            if (!t) return;
            t->obj = obj;
            t->part = (uint8_t)part;
            t->prop = prop;
            list->skip_trans = 1;
            // The object is put back in its old state just long enough to read the start value,
            // then into the new one for the end value. skip_trans is held around both reads and
            // must be cleared after them.
            obj->state = prev;
            read_value(obj, (uint8_t)part, prop, t, false);
            obj->state = now;
            read_value(obj, (uint8_t)part, prop, t, true);
            list->skip_trans = 0;
            lv_anim_t a;
            lv_anim_init(&a);
            lv_anim_set_var(&a, t);
            lv_anim_set_exec_cb(&a, trans_exec);
            lv_anim_set_ready_cb(&a, trans_ready_cb);
            // Every transition runs from 0 to 255 whatever the property's type; trans_exec does
            // the scaling.
            lv_anim_set_values(&a, 0, 255);
            lv_anim_set_time(&a, (uint32_t)time);
            lv_anim_set_delay(&a, (uint32_t)delay);
            if (path) lv_anim_set_path(&a, path);
            a.early_apply = 0;
            // Puts the old value in place now. As early_apply is 0, lv_anim_start does not do it,
            // and the object would show its new look during the delay and then jump back.
            trans_exec(t, 0);
            lv_anim_start(&a);
        }
    }
}
