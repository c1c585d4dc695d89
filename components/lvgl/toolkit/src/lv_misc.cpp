// Memory, logging, linked lists, tick, tasks, areas, colours and the integer
// maths the drawing uses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lvgl.h"
#include "lv_internal.h"

// ---- port hooks ----------------------------------------------------------------

extern "C" {
// The hooks here are weak, so a strong definition of the same name elsewhere in the program
// replaces them at link time. Replace this one together with lv_port_free: a block obtained here
// is handed back there.
__attribute__((weak)) void *lv_port_alloc(size_t size) {
    return malloc(size);
}
__attribute__((weak)) void lv_port_free(void *p) {
    free(p);
}
// Used only while lv_port_has_tick returns true, so a port must replace both. With only
// lv_port_has_tick replaced, the clock would stand still at 0 and a task with a non-zero period
// would not come due.
__attribute__((weak)) uint32_t lv_port_tick_get(void) {
    return 0;
}
__attribute__((weak)) bool lv_port_has_tick(void) {
    return false;
}
__attribute__((weak)) uint32_t lv_port_refr_period(void) {
    return LV_DISP_DEF_REFR_PERIOD;
}
__attribute__((weak)) void vexo_lv_user_data_free(lv_obj_t *) {}
__attribute__((weak)) void vexo_lv_anim_user_data_copied(lv_anim_t *) {}
__attribute__((weak)) void vexo_lv_anim_user_data_free(lv_anim_t *) {}
}

// ---- memory: a size word ahead of every block, so realloc and the counts work ----

namespace {
// Sits directly in front of the pointer callers hold. lv_mem_free, lv_mem_realloc and lv_mem_size
// step back one MemHead to find it, so they accept only pointers that came from lv_mem_alloc.
struct MemHead {
    size_t size;
    size_t pad; // keeps the payload 16-byte aligned
};
// Both count payload bytes as requested, without the header, so the real heap use is higher.
size_t mem_used, mem_max_used;
} // namespace

extern "C" void *lv_mem_alloc(size_t size) {
    // A request for zero bytes still gets a block of its own, so a null result always means the
    // allocation failed.
    if (size == 0) size = 1;
    auto *h = static_cast<MemHead *>(lv_port_alloc(sizeof(MemHead) + size));
    if (!h) {
        LV_LOG_WARN("couldn't allocate memory (%zu bytes)", size);
        return nullptr;
    }
    h->size = size;
    mem_used += size;
    if (mem_used > mem_max_used) mem_max_used = mem_used;
    return h + 1;
}

extern "C" void lv_mem_free(const void *p) {
    if (!p) return;
    auto *h = const_cast<MemHead *>(static_cast<const MemHead *>(p)) - 1;
    mem_used -= h->size;
    lv_port_free(h);
}

// A block never shrinks in place: when the old size is enough, the same pointer comes back with
// its recorded size unchanged, so lv_mem_used does not drop. Growing allocates, copies and then
// frees, so both blocks count towards the peak for a moment.
extern "C" void *lv_mem_realloc(void *p, size_t new_size) {
    if (!p) return lv_mem_alloc(new_size);
    if (new_size == 0) {
        lv_mem_free(p);
        return nullptr;
    }
    auto *h = static_cast<MemHead *>(p) - 1;
    if (h->size >= new_size) return p;
    void *n = lv_mem_alloc(new_size);
    // The old block is left untouched on failure and still belongs to the caller, who must keep
    // the old pointer until the result is known.
    if (!n) return nullptr;
    memcpy(n, p, h->size);
    lv_mem_free(p);
    return n;
}

extern "C" size_t lv_mem_used(void) {
    return mem_used;
}
size_t lv_mem_size(const void *p) {
    return p ? (static_cast<const MemHead *>(p) - 1)->size : 0;
}
extern "C" size_t lv_mem_max_used(void) {
    return mem_max_used;
}

// ---- logging ---------------------------------------------------------------------

namespace {
lv_log_print_g_cb_t log_cb;
}

extern "C" void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) {
    log_cb = print_cb;
}

// Formats into a fixed stack buffer, so text beyond 191 characters is cut off. A registered
// callback takes the message instead of stderr, not in addition to it.
extern "C" void _lv_log_add(int8_t level, const char *file, int line, const char *func, const char *format,
                            ...) {
    char buf[192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (log_cb) {
        log_cb(level, file, static_cast<uint32_t>(line), func, buf);
        return;
    }
    static const char *const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    // A level outside 0..4 is printed as "User", which keeps the index inside the table.
    fprintf(stderr, "[lvgl %s] %s: %s\n", names[level < 0 || level > 4 ? 4 : level], func, buf);
}

// ---- linked lists: [payload n_size][prev][next] ----------------------------------

namespace {
constexpr size_t kLinkAlign = sizeof(void *);
// Rounds the payload up to a multiple of the pointer size so that the two links behind it are
// aligned. With 8-byte pointers, an n_size of 20 gives (20 + 7) / 8 * 8 = 24, so prev sits at
// offset 24 and next at 32.
size_t payload(const lv_ll_t *ll) {
    return (ll->n_size + kLinkAlign - 1) / kLinkAlign * kLinkAlign;
}
// Returns a reference to the link stored inside the node, so the same helper serves for reading
// and for assigning. The node must have been allocated for a list with the same payload size.
lv_ll_node_t *&prev_of(const lv_ll_t *ll, const void *n) {
    return *reinterpret_cast<lv_ll_node_t **>((uint8_t *)n + payload(ll));
}
lv_ll_node_t *&next_of(const lv_ll_t *ll, const void *n) {
    return *reinterpret_cast<lv_ll_node_t **>((uint8_t *)n + payload(ll) + sizeof(void *));
}
// The payload is not cleared, so whoever inserts a node has to fill in each field before it is
// read.
lv_ll_node_t *new_node(lv_ll_t *ll) {
    return static_cast<lv_ll_node_t *>(lv_mem_alloc(payload(ll) + 2 * sizeof(void *)));
}
} // namespace

// Only resets the ends and the size. Calling it on a list that still holds nodes loses them
// without freeing them.
extern "C" void _lv_ll_init(lv_ll_t *ll, uint32_t node_size) {
    ll->head = ll->tail = nullptr;
    ll->n_size = node_size;
}

extern "C" void *_lv_ll_ins_head(lv_ll_t *ll) {
    lv_ll_node_t *n = new_node(ll);
    if (!n) return nullptr;
    prev_of(ll, n) = nullptr;
    next_of(ll, n) = ll->head;
    if (ll->head) prev_of(ll, ll->head) = n;
    ll->head = n;
    if (!ll->tail) ll->tail = n;
    return n;
}

extern "C" void *_lv_ll_ins_tail(lv_ll_t *ll) {
    lv_ll_node_t *n = new_node(ll);
    if (!n) return nullptr;
    next_of(ll, n) = nullptr;
    prev_of(ll, n) = ll->tail;
    if (ll->tail) next_of(ll, ll->tail) = n;
    ll->tail = n;
    if (!ll->head) ll->head = n;
    return n;
}

extern "C" void *_lv_ll_ins_prev(lv_ll_t *ll, void *act) {
    if (!act) return nullptr;
    // The head has no predecessor to relink, so it takes the head path. After this line
    // prev_of(ll, act) is non-null and can be used without a check.
    if (_lv_ll_get_head(ll) == act) return _lv_ll_ins_head(ll);
    lv_ll_node_t *n = new_node(ll);
    if (!n) return nullptr;
    lv_ll_node_t *p = prev_of(ll, act);
    next_of(ll, p) = n;
    prev_of(ll, n) = p;
    next_of(ll, n) = static_cast<lv_ll_node_t *>(act);
    prev_of(ll, act) = n;
    return n;
}

namespace {
// Joins the neighbours of n, or moves head or tail when n is at an end. The links inside n keep
// their old values, so a caller that reinserts the node must overwrite both.
void unlink(lv_ll_t *ll, void *n) {
    lv_ll_node_t *p = prev_of(ll, n), *x = next_of(ll, n);
    if (p)
        next_of(ll, p) = x;
    else
        ll->head = x;
    if (x)
        prev_of(ll, x) = p;
    else
        ll->tail = p;
}
} // namespace

// Detaches the node but does not free it. The memory stays with the caller, as lv_task_del and
// _lv_ll_clear show by calling lv_mem_free afterwards.
extern "C" void _lv_ll_remove(lv_ll_t *ll, void *n) {
    if (!ll || !n) return;
    unlink(ll, n);
}

extern "C" void _lv_ll_clear(lv_ll_t *ll) {
    void *i = _lv_ll_get_head(ll);
    while (i) {
        // The successor is read before the node is freed, because the link lives inside the node's
        // own block.
        void *next = _lv_ll_get_next(ll, i);
        _lv_ll_remove(ll, i);
        lv_mem_free(i);
        i = next;
    }
}

// Moves the node itself without copying, so pointers to it stay valid. Both lists need the same
// payload size, since the links are found through `from` when unlinking and through `to` when
// inserting.
extern "C" void _lv_ll_chg_list(lv_ll_t *from, lv_ll_t *to, void *n, bool head) {
    unlink(from, n);
    if (head) {
        prev_of(to, n) = nullptr;
        next_of(to, n) = to->head;
        if (to->head) prev_of(to, to->head) = static_cast<lv_ll_node_t *>(n);
        to->head = static_cast<lv_ll_node_t *>(n);
        if (!to->tail) to->tail = static_cast<lv_ll_node_t *>(n);
    } else {
        next_of(to, n) = nullptr;
        prev_of(to, n) = to->tail;
        if (to->tail) next_of(to, to->tail) = static_cast<lv_ll_node_t *>(n);
        to->tail = static_cast<lv_ll_node_t *>(n);
        if (!to->head) to->head = static_cast<lv_ll_node_t *>(n);
    }
}

extern "C" void *_lv_ll_get_head(const lv_ll_t *ll) {
    return ll ? ll->head : nullptr;
}
extern "C" void *_lv_ll_get_tail(const lv_ll_t *ll) {
    return ll ? ll->tail : nullptr;
}
extern "C" void *_lv_ll_get_next(const lv_ll_t *ll, const void *n) {
    return n ? next_of(ll, n) : nullptr;
}
extern "C" void *_lv_ll_get_prev(const lv_ll_t *ll, const void *n) {
    return n ? prev_of(ll, n) : nullptr;
}

// Walks the whole list on each call, as no count is stored.
extern "C" uint32_t _lv_ll_get_len(const lv_ll_t *ll) {
    uint32_t c = 0;
    for (void *i = _lv_ll_get_head(ll); i; i = _lv_ll_get_next(ll, i))
        c++;
    return c;
}

// Moves n_act in front of n_after (null: to the tail).
extern "C" void _lv_ll_move_before(lv_ll_t *ll, void *act, void *after) {
    // Moving a node in front of itself must stop here: once unlinked, it would be made its own
    // neighbour.
    if (act == after) return;
    unlink(ll, act);
    if (!after) {
        next_of(ll, act) = nullptr;
        prev_of(ll, act) = ll->tail;
        if (ll->tail) next_of(ll, ll->tail) = static_cast<lv_ll_node_t *>(act);
        ll->tail = static_cast<lv_ll_node_t *>(act);
        if (!ll->head) ll->head = ll->tail;
        return;
    }
    // Read after the unlink, so it is right even when act already stood directly in front of
    // after. In A, B, C, moving B before C first leaves A, C; the predecessor of C is then A, and
    // B returns to the same place.
    lv_ll_node_t *p = prev_of(ll, after);
    prev_of(ll, act) = p;
    next_of(ll, act) = static_cast<lv_ll_node_t *>(after);
    prev_of(ll, after) = static_cast<lv_ll_node_t *>(act);
    if (p)
        next_of(ll, p) = static_cast<lv_ll_node_t *>(act);
    else
        ll->head = static_cast<lv_ll_node_t *>(act);
}

// ---- tick ---------------------------------------------------------------------

namespace {
// Advanced only by lv_tick_inc and ignored as long as the port supplies its own tick.
uint32_t sys_time;
}

extern "C" void lv_tick_inc(uint32_t tick_period) {
    sys_time += tick_period;
}
extern "C" uint32_t lv_tick_get(void) {
    return lv_port_has_tick() ? lv_port_tick_get() : sys_time;
}
// Unsigned subtraction keeps the result right across one wrap of the counter: from 0xFFFFFFF0 to
// 0x10 it gives 0x20, that is 32 ticks.
extern "C" uint32_t lv_tick_elaps(uint32_t prev_tick) {
    return lv_tick_get() - prev_tick;
}

// ---- tasks: run by priority, the highest first; a task created or deleted
// while the handler runs restarts the pass ----

namespace {
lv_ll_t task_ll;
// task_list_changed tells the handler that its saved next pointer may be stale. task_deleted tells
// task_exec that the task it is running has been freed by its own callback.
bool task_ll_ready, task_enabled = true, task_list_changed, task_deleted;
lv_task_t *task_act;
uint8_t idle_last;

// Sets the list up on first use, so tasks can be created before any explicit initialisation. Reach
// task_ll through this function.
lv_ll_t *tasks() {
    if (!task_ll_ready) {
        _lv_ll_init(&task_ll, sizeof(lv_task_t));
        task_ll_ready = true;
    }
    return &task_ll;
}

// The comparison comes first because an overdue task would make the unsigned subtraction wrap.
// With a period of 30, 12 elapsed ticks give 18 and 45 give 0.
uint32_t time_remaining(const lv_task_t *t) {
    uint32_t elp = lv_tick_elaps(t->last_run);
    return elp >= t->period ? 0 : t->period - elp;
}

bool task_exec(lv_task_t *t) {
    if (lv_tick_elaps(t->last_run) < t->period) return false;
    // Stamped before the callback, so the period counts from the start of the run, and a call to
    // lv_task_ready or lv_task_reset inside the callback is not overwritten.
    t->last_run = lv_tick_get();
    task_deleted = false;
    if (t->task_cb) t->task_cb(t);
    // task_deleted is tested first because t may already be freed. A negative count is never
    // decremented and means the task repeats without end; a count of 1 deletes the task after this
    // run.
    if (!task_deleted && t->repeat_count > 0) {
        if (--t->repeat_count == 0) lv_task_del(t);
    }
    return true;
}
} // namespace

extern "C" lv_task_t *lv_task_create_basic(void) {
    // The callback is null, which task_exec tolerates: the task comes due and is stamped, but
    // nothing is called until a callback is set.
    return lv_task_create(nullptr, 500, LV_TASK_PRIO_MID, nullptr);
}

extern "C" lv_task_t *lv_task_create(lv_task_cb_t cb, uint32_t period, lv_task_prio_t prio, void *user_data) {
    lv_ll_t *ll = tasks();
    // Keep the list ordered by priority, highest first.
    lv_task_t *t = nullptr;
    lv_task_t *i = static_cast<lv_task_t *>(_lv_ll_get_head(ll));
    // Passing over equal priorities puts the new task behind its peers, so they run in order of
    // creation. With priorities 4, 3, 3, 1 in the list, a new 3 goes in front of the 1.
    while (i && i->prio >= prio)
        i = static_cast<lv_task_t *>(_lv_ll_get_next(ll, i));
    t = static_cast<lv_task_t *>(i ? _lv_ll_ins_prev(ll, i) : _lv_ll_ins_tail(ll));
    if (!t) return nullptr;
    t->period = period;
    t->task_cb = cb;
    t->prio = prio;
    t->repeat_count = -1;
    // Counting starts now, so the first run comes one full period after creation unless
    // lv_task_ready is called.
    t->last_run = lv_tick_get();
    t->user_data = user_data;
    task_list_changed = true;
    return t;
}

extern "C" void lv_task_del(lv_task_t *t) {
    if (!t) return;
    _lv_ll_remove(tasks(), t);
    lv_mem_free(t);
    task_list_changed = true;
    // Only set when a task deletes itself from its callback, or when task_exec deletes it as its
    // repeat count runs out.
    if (task_act == t) task_deleted = true;
}

extern "C" void lv_task_set_prio(lv_task_t *t, lv_task_prio_t prio) {
    if (!t || t->prio == prio) return;
    lv_ll_t *ll = tasks();
    lv_task_t *i = static_cast<lv_task_t *>(_lv_ll_get_head(ll));
    // The task itself is skipped in the search, since its old priority could otherwise end the
    // walk at its own position and the move would do nothing.
    while (i && (i == t || i->prio >= prio))
        i = static_cast<lv_task_t *>(_lv_ll_get_next(ll, i));
    _lv_ll_move_before(ll, t, i);
    t->prio = prio;
    task_list_changed = true;
}

extern "C" void lv_task_set_period(lv_task_t *t, uint32_t period) {
    if (t) t->period = period;
}
extern "C" void lv_task_ready(lv_task_t *t) {
    // Backdates the last run to one tick more than a period ago, so the next handler call finds
    // the task due. It does not run the task itself.
    if (t) t->last_run = lv_tick_get() - t->period - 1;
}
extern "C" void lv_task_set_repeat_count(lv_task_t *t, int32_t n) {
    if (t) t->repeat_count = n;
}
extern "C" void lv_task_reset(lv_task_t *t) {
    if (t) t->last_run = lv_tick_get();
}
extern "C" void lv_task_enable(bool en) {
    task_enabled = en;
}
extern "C" uint8_t lv_task_get_idle(void) {
    return idle_last;
}

// Runs the due tasks and returns how many ticks remain until the next one is due. If a callback
// calls it again, or tasks are disabled, it does no work and returns 1.
extern "C" uint32_t lv_task_handler(void) {
    static bool running;
    if (running || !task_enabled) return 1;
    running = true;
    lv_ll_t *ll = tasks();
    uint32_t start = lv_tick_get();
    bool ran_any = false;
    bool again;
    do {
        again = false;
        task_list_changed = false;
        for (auto *t = static_cast<lv_task_t *>(_lv_ll_get_head(ll)); t;) {
            auto *next = static_cast<lv_task_t *>(_lv_ll_get_next(ll, t));
            // The list is sorted by priority and switched-off tasks come last, so the pass can end
            // at the first of them.
            if (t->prio == LV_TASK_PRIO_OFF) break;
            task_act = t;
            if (task_exec(t)) ran_any = true;
            task_act = nullptr;
            // Once a callback has created, deleted or reprioritised a task, `next` may point to
            // freed memory, so the pass starts over from the head. Tasks that already ran have a
            // fresh last_run and are skipped until their period is over again.
            if (task_list_changed) {
                again = true;
                break;
            }
            t = next;
        }
    } while (again);
    // Stays at this value when the list is empty or holds only switched-off tasks.
    uint32_t next_run = LV_NO_TASK_READY;
    for (auto *t = static_cast<lv_task_t *>(_lv_ll_get_head(ll)); t;
         t = static_cast<lv_task_t *>(_lv_ll_get_next(ll, t))) {
        if (t->prio == LV_TASK_PRIO_OFF) continue;
        uint32_t r = time_remaining(t);
        if (r < next_run) next_run = r;
    }
    // A coarse figure with two values: 0 when a task ran and the clock moved on during this call,
    // otherwise 100.
    idle_last = ran_any && lv_tick_elaps(start) > 0 ? 0 : 100;
    running = false;
    return next_run;
}

// ---- areas ----------------------------------------------------------------------

extern "C" void lv_area_set(lv_area_t *a, lv_coord_t x1, lv_coord_t y1, lv_coord_t x2, lv_coord_t y2) {
    if (!a) return;
    a->x1 = x1;
    a->y1 = y1;
    a->x2 = x2;
    a->y2 = y2;
}
extern "C" void lv_area_copy(lv_area_t *dest, const lv_area_t *src) {
    if (dest && src) *dest = *src;
}
// Both edges belong to the area, hence the + 1: x1 = 0 and x2 = 9 make a width of 10. The setters
// subtract 1 for the same reason, and a width of 0 puts x2 one to the left of x1.
extern "C" lv_coord_t lv_area_get_width(const lv_area_t *a) {
    return a ? (lv_coord_t)(a->x2 - a->x1 + 1) : 0;
}
extern "C" lv_coord_t lv_area_get_height(const lv_area_t *a) {
    return a ? (lv_coord_t)(a->y2 - a->y1 + 1) : 0;
}
extern "C" void lv_area_set_width(lv_area_t *a, lv_coord_t w) {
    if (a) a->x2 = a->x1 + w - 1;
}
extern "C" void lv_area_set_height(lv_area_t *a, lv_coord_t h) {
    if (a) a->y2 = a->y1 + h - 1;
}
extern "C" uint32_t lv_area_get_size(const lv_area_t *a) {
    if (!a) return 0;
    return (uint32_t)(a->x2 - a->x1 + 1) * (uint32_t)(a->y2 - a->y1 + 1);
}
extern "C" void lv_area_move(lv_area_t *a, lv_coord_t dx, lv_coord_t dy) {
    a->x1 += dx;
    a->x2 += dx;
    a->y1 += dy;
    a->y2 += dy;
}

// The result is built in a local first, so r may be the same object as a or b. It is written even
// when the areas do not meet; it is then inverted in at least one direction and the return value
// is false.
extern "C" bool _lv_area_intersect(lv_area_t *r, const lv_area_t *a, const lv_area_t *b) {
    lv_area_t t = {LV_MATH_MAX(a->x1, b->x1), LV_MATH_MAX(a->y1, b->y1), LV_MATH_MIN(a->x2, b->x2),
                   LV_MATH_MIN(a->y2, b->y2)};
    *r = t;
    return t.x1 <= t.x2 && t.y1 <= t.y2;
}

extern "C" void _lv_area_join(lv_area_t *r, const lv_area_t *a, const lv_area_t *b) {
    lv_area_t t = {LV_MATH_MIN(a->x1, b->x1), LV_MATH_MIN(a->y1, b->y1), LV_MATH_MAX(a->x2, b->x2),
                   LV_MATH_MAX(a->y2, b->y2)};
    *r = t;
}

// The edges are inclusive, so sharing one column is enough: 0..9 meets 9..20 but not 10..20.
extern "C" bool _lv_area_is_on(const lv_area_t *a, const lv_area_t *b) {
    return a->x1 <= b->x2 && a->x2 >= b->x1 && a->y1 <= b->y2 && a->y2 >= b->y1;
}

// Whether p lies in a, with rounded corners of `radius` left out.
extern "C" bool _lv_area_is_point_on(const lv_area_t *a, const lv_point_t *p, lv_coord_t radius) {
    if (p->x < a->x1 || p->x > a->x2 || p->y < a->y1 || p->y > a->y2) return false;
    lv_coord_t w = lv_area_get_width(a) / 2, h = lv_area_get_height(a) / 2;
    // The radius is capped at half the shorter side, so an oversized value gives fully rounded
    // ends instead of crossing corner circles.
    lv_coord_t r = LV_MATH_MIN(radius, LV_MATH_MIN(w, h));
    if (r <= 0) return true;
    // Clamps the point to the inner rectangle spanned by the corner centres; the point is inside
    // when it lies within r of the result. In a 0..99 square with r = 10 the centre near the
    // origin is (10, 10): (3, 3) gives 49 + 49 = 98 and is in, (2, 2) gives 64 + 64 = 128 and is
    // out.
    int cx = p->x < a->x1 + r ? a->x1 + r : p->x > a->x2 - r ? a->x2 - r : p->x;
    int cy = p->y < a->y1 + r ? a->y1 + r : p->y > a->y2 - r ? a->y2 - r : p->y;
    int dx = p->x - cx, dy = p->y - cy;
    return dx * dx + dy * dy <= r * r;
}

extern "C" bool _lv_area_is_in(const lv_area_t *in, const lv_area_t *holder, lv_coord_t radius) {
    if (in->x1 < holder->x1 || in->y1 < holder->y1 || in->x2 > holder->x2 || in->y2 > holder->y2)
        return false;
    if (radius == 0) return true;
    // A rounded rectangle is convex, so if the four corners of the inner area lie in it,
    // everything between them does too.
    lv_point_t c[4] = {{in->x1, in->y1}, {in->x2, in->y1}, {in->x1, in->y2}, {in->x2, in->y2}};
    for (auto &p : c)
        if (!_lv_area_is_point_on(holder, &p, radius)) return false;
    return true;
}

// Where to_align's top-left goes so that it sits at `align` of base.
extern "C" void _lv_area_align(const lv_area_t *base, const lv_area_t *to, lv_align_t align,
                               lv_point_t *res) {
    // Offsets are worked out relative to the top-left of base and shifted at the end. Only the
    // size of `to` matters, not its position. An unlisted alignment falls back to the top-left
    // corner of base.
    lv_coord_t bw = lv_area_get_width(base), bh = lv_area_get_height(base);
    lv_coord_t w = lv_area_get_width(to), h = lv_area_get_height(to);
    lv_coord_t x = 0, y = 0;
    switch (align) {
    case LV_ALIGN_CENTER:
        // The halves are divided separately, which can differ by one pixel from halving the
        // difference: 10 and 5 give 5 - 2 = 3, not 2.
        x = bw / 2 - w / 2;
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_IN_TOP_LEFT:
        break;
    case LV_ALIGN_IN_TOP_MID:
        x = bw / 2 - w / 2;
        break;
    case LV_ALIGN_IN_TOP_RIGHT:
        x = bw - w;
        break;
    case LV_ALIGN_IN_BOTTOM_LEFT:
        y = bh - h;
        break;
    case LV_ALIGN_IN_BOTTOM_MID:
        x = bw / 2 - w / 2;
        y = bh - h;
        break;
    case LV_ALIGN_IN_BOTTOM_RIGHT:
        x = bw - w;
        y = bh - h;
        break;
    case LV_ALIGN_IN_LEFT_MID:
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_IN_RIGHT_MID:
        x = bw - w;
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_OUT_TOP_LEFT:
        y = -h;
        break;
    case LV_ALIGN_OUT_TOP_MID:
        x = bw / 2 - w / 2;
        y = -h;
        break;
    case LV_ALIGN_OUT_TOP_RIGHT:
        x = bw - w;
        y = -h;
        break;
    case LV_ALIGN_OUT_BOTTOM_LEFT:
        // The height is one past the last row of base, so the two areas touch without overlapping:
        // for rows 10..19 the result is row 20.
        y = bh;
        break;
    case LV_ALIGN_OUT_BOTTOM_MID:
        x = bw / 2 - w / 2;
        y = bh;
        break;
    case LV_ALIGN_OUT_BOTTOM_RIGHT:
        x = bw - w;
        y = bh;
        break;
    case LV_ALIGN_OUT_LEFT_TOP:
        x = -w;
        break;
    case LV_ALIGN_OUT_LEFT_MID:
        x = -w;
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_OUT_LEFT_BOTTOM:
        x = -w;
        y = bh - h;
        break;
    case LV_ALIGN_OUT_RIGHT_TOP:
        x = bw;
        break;
    case LV_ALIGN_OUT_RIGHT_MID:
        x = bw;
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_OUT_RIGHT_BOTTOM:
        x = bw;
        y = bh - h;
        break;
    default:
        break;
    }
    res->x = x + base->x1;
    res->y = y + base->y1;
}

// ---- colours: 16-bit words with the bytes exchanged ----------------------------

extern "C" lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) {
    return LV_COLOR_MAKE(r, g, b);
}
extern "C" lv_color_t lv_color_hex(uint32_t c) {
    return lv_color_make((uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c);
}
extern "C" lv_color_t lv_color_hex3(uint32_t c) {
    // Each 4-bit digit is doubled to fill a byte, so 0xF80 becomes 0xFF, 0x88, 0x00 and the digit
    // F reaches full intensity.
    return lv_color_make((uint8_t)(((c >> 4) & 0xF0) | ((c >> 8) & 0xF)),
                         (uint8_t)((c & 0xF0) | ((c & 0xF0) >> 4)), (uint8_t)((c & 0xF) | ((c & 0xF) << 4)));
}
extern "C" uint8_t lv_color_to1(lv_color_t c) {
    // Gives 1 as soon as the top bit of one channel is set, so a pure red, green or blue also
    // counts as lit.
    return (lv_c_r5(c) & 0x10) || (lv_c_g6(c) & 0x20) || (lv_c_b5(c) & 0x10);
}
extern "C" uint8_t lv_color_to8(lv_color_t c) {
    // Keeps the top 3 bits of red, 3 of green and 2 of blue, packed in that order from the high
    // end.
    return (uint8_t)(((lv_c_r5(c) >> 2) << 5) | ((lv_c_g6(c) >> 3) << 2) | (lv_c_b5(c) >> 3));
}
extern "C" uint16_t lv_color_to16(lv_color_t c) {
    // Assembled from the channels, so the result has red in the high bits however the colour is
    // stored in memory.
    return (uint16_t)((lv_c_r5(c) << 11) | (lv_c_g6(c) << 5) | lv_c_b5(c));
}
extern "C" uint32_t lv_color_to32(lv_color_t c) {
    // Stretches 5 and 6 bits to the full 0..255 range with integers only: 31 * 263 + 7 = 8160, and
    // 8160 >> 5 = 255. Zero stays zero. A plain shift would leave white at 248.
    uint32_t r = (lv_c_r5(c) * 263 + 7) >> 5, g = (lv_c_g6(c) * 259 + 3) >> 6,
             b = (lv_c_b5(c) * 263 + 7) >> 5;
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}
extern "C" lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
    // mix is the weight of c1: 255 returns c1 and 0 returns c2. The + 128 rounds to nearest, so a
    // channel of 31 mixed with 0 at 128 gives 4096 / 255 = 16.
    unsigned m = mix, n = 255 - mix;
    return lv_c_565((lv_c_r5(c1) * m + lv_c_r5(c2) * n + 128) / 255,
                    (lv_c_g6(c1) * m + lv_c_g6(c2) * n + 128) / 255,
                    (lv_c_b5(c1) * m + lv_c_b5(c2) * n + 128) / 255);
}
// Does the c1 half of lv_color_mix once, for use against many backgrounds. lv_color_mix_premult
// gives the same result provided it is passed the same mix. The largest product, 63 * 255 = 16065,
// fits in 16 bits.
extern "C" void lv_color_premult(lv_color_t c, uint8_t mix, uint16_t *out) {
    if (!out) return;
    out[0] = (uint16_t)(lv_c_r5(c) * mix);
    out[1] = (uint16_t)(lv_c_g6(c) * mix);
    out[2] = (uint16_t)(lv_c_b5(c) * mix);
}
extern "C" lv_color_t lv_color_mix_premult(uint16_t *p, lv_color_t c2, uint8_t mix) {
    if (!p) return c2;
    unsigned n = 255 - mix;
    return lv_c_565((p[0] + lv_c_r5(c2) * n + 128) / 255, (p[1] + lv_c_g6(c2) * n + 128) / 255,
                    (p[2] + lv_c_b5(c2) * n + 128) / 255);
}
extern "C" void lv_color_mix_with_alpha(lv_color_t bg, lv_opa_t bg_opa, lv_color_t fg, lv_opa_t fg_opa,
                                        lv_color_t *res, lv_opa_t *res_opa) {
    if (!res || !res_opa) return;
    if (fg_opa >= LV_OPA_MAX_COVER || bg_opa <= LV_OPA_MIN) {
        *res = fg;
        *res_opa = fg_opa;
    } else if (fg_opa <= LV_OPA_MIN) {
        *res = bg;
        *res_opa = bg_opa;
    } else if (bg_opa >= LV_OPA_MAX_COVER) {
        *res = lv_color_mix(fg, bg, fg_opa);
        *res_opa = LV_OPA_COVER;
    } else {
        // Combined cover of two translucent layers; the mix then uses the foreground's share of
        // it. With both at 128, 127 * 127 >> 8 = 63, so o = 192 and the share is 128 * 255 / 192 =
        // 170. o is never below fg_opa, so the share fits in a byte.
        lv_opa_t o = (lv_opa_t)(255 - ((255 - fg_opa) * (255 - bg_opa) >> 8));
        *res = lv_color_mix(fg, bg, (uint8_t)(fg_opa * 255 / o));
        *res_opa = o;
    }
}
extern "C" uint8_t lv_color_brightness(lv_color_t c) {
    uint32_t x = lv_color_to32(c);
    return (uint8_t)((((x >> 16) & 0xFF) + ((x >> 8) & 0xFF) + (x & 0xFF)) / 3);
}
extern "C" void lv_color_fill(lv_color_t *buf, lv_color_t color, uint32_t px_num) {
    if (!buf) return;
    for (uint32_t i = 0; i < px_num; i++)
        buf[i] = color;
}
extern "C" lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t lvl) {
    return lv_color_mix(LV_COLOR_WHITE, c, lvl);
}
extern "C" lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl) {
    return lv_color_mix(LV_COLOR_BLACK, c, lvl);
}

extern "C" lv_color_t lv_color_hsv_to_rgb(uint16_t h, uint8_t s, uint8_t v) {
    // Takes h in degrees up to 360 and s and v in percent up to 100, and rescales each to 0..255.
    // Larger percentages would wrap in the 8-bit casts.
    h = (uint16_t)((uint32_t)h * 255 / 360);
    s = (uint8_t)((uint16_t)s * 255 / 100);
    v = (uint8_t)((uint16_t)v * 255 / 100);
    if (s == 0) return lv_color_make(v, v, v);
    // Splits the hue circle into six regions of 43 steps, with rem as the position inside one. Hue
    // 120 scales to 85, giving region 1 and rem 252; at full s and v that yields (3, 255, 0), so
    // integer rounding leaves a trace of red.
    uint8_t region = h / 43, rem = (uint8_t)((h - region * 43) * 6);
    uint8_t p = (uint8_t)((v * (255 - s)) >> 8), q = (uint8_t)((v * (255 - ((s * rem) >> 8))) >> 8),
            t = (uint8_t)((v * (255 - ((s * (255 - rem)) >> 8))) >> 8);
    switch (region) {
    case 0:
        return lv_color_make(v, t, p);
    case 1:
        return lv_color_make(q, v, p);
    case 2:
        return lv_color_make(p, v, t);
    case 3:
        return lv_color_make(p, q, v);
    case 4:
        return lv_color_make(t, p, v);
    default:
        return lv_color_make(v, p, q);
    }
}

extern "C" lv_color_hsv_t lv_color_rgb_to_hsv(uint8_t r8, uint8_t g8, uint8_t b8) {
    // Channels are scaled to 0..1024 so that later divisions by 1024 become shifts.
    int r = (r8 << 10) / 255, g = (g8 << 10) / 255, b = (b8 << 10) / 255;
    int mn = LV_MATH_MIN(r, LV_MATH_MIN(g, b)), mx = LV_MATH_MAX(r, LV_MATH_MAX(g, b));
    lv_color_hsv_t hsv{};
    hsv.v = (uint8_t)((100 * mx) >> 10);
    int delta = mx - mn;
    // Near-greys have no meaningful hue, so h and s stay 0. This also keeps delta and mx from
    // being zero in the divisions below.
    if (delta < 3) return hsv;
    hsv.s = (uint8_t)(100 * delta / mx);
    // Hue is measured in units of 1024 per 60 degrees, starting from the strongest channel: red at
    // 0, green at 2048 (120 degrees), blue at 4096 (240 degrees).
    int h;
    if (r == mx)
        h = (((g - b) << 10) / delta);
    else if (g == mx)
        h = (((b - r) << 10) / delta) + 2048;
    else
        h = (((r - g) << 10) / delta) + 4096;
    h *= 60;
    h >>= 10;
    // Negative when red is strongest and blue exceeds green, which belongs to the end of the
    // circle just below 360.
    if (h < 0) h += 360;
    hsv.h = (uint16_t)h;
    return hsv;
}

extern "C" lv_color_hsv_t lv_color_to_hsv(lv_color_t c) {
    uint32_t x = lv_color_to32(c);
    return lv_color_rgb_to_hsv((uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x);
}

// ---- maths -----------------------------------------------------------------------

extern "C" uint16_t _lv_sqrt_u32(uint32_t x) {
    // Finds the root one binary digit at a time and rounds down; bit runs through powers of four.
    // For x = 10 it starts at 4: x becomes 6 and r 4, then with bit 1 x becomes 1 and r 3. For x =
    // 0, bit drops to 0 and the result is 0.
    uint32_t r = 0, bit = 1u << 30;
    while (bit > x)
        bit >>= 2;
    while (bit) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return (uint16_t)r;
}

// sin(angle degrees) * 32767.
extern "C" int16_t _lv_trigo_sin(int16_t angle) {
    // Only the first quarter is stored, filled on the first call with floating-point sines; later
    // calls just look up.
    static int16_t table[91];
    static bool ready;
    if (!ready) {
        for (int i = 0; i <= 90; i++)
            table[i] = (int16_t)lv_sin_deg_q15(i);
        ready = true;
    }
    // The remainder keeps the sign of the angle, so negatives are shifted into 0..359 before the
    // quarters are mirrored. For -90 this gives 270, which reads -table[90] = -32767.
    int a = angle % 360;
    if (a < 0) a += 360;
    if (a <= 90) return table[a];
    if (a <= 180) return table[180 - a];
    if (a <= 270) return (int16_t)-table[a - 180];
    return (int16_t)-table[360 - a];
}

// Angle of (x, y) in degrees, 0..359, counted clockwise from +x with y down.
extern "C" uint16_t _lv_atan2(int x, int y) {
    // Rounds to the nearest degree, and an angle that rounds up to 360 comes back as 0. The point
    // (0, 1) gives 90.
    return lv_atan2_deg(x, y);
}
