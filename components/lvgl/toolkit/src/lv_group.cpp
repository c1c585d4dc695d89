// Groups: the objects a keypad or encoder moves the focus between, and where
// its keys go.
#include <string.h>

#include "lv_internal.h"

namespace {

// The nodes are the lv_group_t structs themselves, so a group pointer is also its list node.
lv_ll_t group_ll;
bool group_ready;

lv_ll_t *groups() {
    if (!group_ready) {
        _lv_ll_init(&group_ll, sizeof(lv_group_t));
        group_ready = true;
    }
    return &group_ll;
}

// Moves the focus to a list node, which is a slot holding an object pointer, not the object. The
// old object hears DEFOCUS before the new one hears FOCUS, and focus_cb comes last. A node that
// already has the focus gets nothing.
void focus(lv_group_t *g, lv_obj_t **node) {
    if (g->obj_focus == node) return;
    if (g->obj_focus) {
        lv_obj_t *old = *g->obj_focus;
        // Cleared before the handlers run, so they find no focused object while the focus is on
        // its way.
        g->obj_focus = nullptr;
        lv_signal_send(old, LV_SIGNAL_DEFOCUS, nullptr);
        // Any other result stops the move, as the handler may have deleted things; the new node is
        // then not focused.
        if (lv_event_send(old, LV_EVENT_DEFOCUSED, nullptr) != LV_RES_OK) return;
    }
    g->obj_focus = node;
    if (node) {
        lv_signal_send(*node, LV_SIGNAL_FOCUS, nullptr);
        if (lv_event_send(*node, LV_EVENT_FOCUSED, nullptr) != LV_RES_OK) return;
        if (g->focus_cb) g->focus_cb(g);
    }
}

// Looks for the next object that can take the focus. With A focused, B hidden and C usable, a
// forward step passes B and focuses C.
void focus_step(lv_group_t *g, bool forward) {
    if (g->frozen) return;
    lv_obj_t **start = g->obj_focus, **n = start;
    // At most one round over the list plus one step, so the loop ends even when nothing can take
    // the focus.
    for (uint32_t guard = _lv_ll_get_len(&g->obj_ll) + 1; guard; guard--) {
        if (!n)
            n = static_cast<lv_obj_t **>(forward ? _lv_ll_get_head(&g->obj_ll) : _lv_ll_get_tail(&g->obj_ll));
        else {
            lv_obj_t **next = static_cast<lv_obj_t **>(forward ? _lv_ll_get_next(&g->obj_ll, n)
                                                               : _lv_ll_get_prev(&g->obj_ll, n));
            if (!next) {
                // Without wrap the focus stays where it is at either end of the list.
                if (!g->wrap) return;
                next = static_cast<lv_obj_t **>(forward ? _lv_ll_get_head(&g->obj_ll)
                                                        : _lv_ll_get_tail(&g->obj_ll));
            }
            n = next;
        }
        if (!n) return;
        if (n == start) return; // around once: nothing else can take the focus
        if (!lv_obj_get_hidden(*n) && !(lv_obj_get_state(*n, LV_OBJ_PART_MAIN) & LV_STATE_DISABLED)) {
            focus(g, n);
            return;
        }
        // When nothing was focused, the first object passed over marks where the round began, so
        // the test above can end it.
        if (!start) start = n;
    }
}

} // namespace

extern "C" lv_group_t *lv_group_create(void) {
    auto *g = static_cast<lv_group_t *>(_lv_ll_ins_head(groups()));
    if (!g) return nullptr;
    memset(g, 0, sizeof *g);
    // The nodes hold only object pointers; the group does not own its objects.
    _lv_ll_init(&g->obj_ll, sizeof(lv_obj_t *));
    g->refocus_policy = LV_GROUP_REFOCUS_POLICY_PREV;
    g->wrap = 1;
    g->click_focus = 1;
    return g;
}

extern "C" void lv_group_del(lv_group_t *g) {
    LV_NULL_RETURN(g);
    if (g->obj_focus) {
        lv_obj_t *f = *g->obj_focus;
        g->obj_focus = nullptr;
        lv_signal_send(f, LV_SIGNAL_DEFOCUS, nullptr);
        lv_event_send(f, LV_EVENT_DEFOCUSED, nullptr);
    }
    lv_obj_t **i;
    // The objects live on, so their back pointers must be cleared before the group is freed; so
    // must those of the input devices below.
    _LV_LL_READ(g->obj_ll, i)(*i)->group_p = nullptr;
    _lv_ll_clear(&g->obj_ll);
    for (lv_indev_t *in = lv_indev_get_next(nullptr); in; in = lv_indev_get_next(in))
        if (in->group == g) in->group = nullptr;
    // Removing only unlinks the node; its memory is freed separately.
    _lv_ll_remove(groups(), g);
    lv_mem_free(g);
}

extern "C" void lv_group_add_obj(lv_group_t *g, lv_obj_t *obj) {
    LV_NULL_RETURN(g);
    LV_NULL_RETURN(obj);
    if (obj->group_p == g) return;
    // An object belongs to one group at a time, so it leaves the old one first.
    if (obj->group_p) lv_group_remove_obj(obj);
    auto **n = static_cast<lv_obj_t **>(_lv_ll_ins_tail(&g->obj_ll));
    if (!n) return;
    *n = obj;
    obj->group_p = g;
    // The first object added gets the focus at once, handlers included.
    if (_lv_ll_get_head(&g->obj_ll) == n) focus(g, n);
}

extern "C" void lv_group_remove_obj(lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    auto *g = static_cast<lv_group_t *>(obj->group_p);
    if (!g) return;
    lv_obj_t **node = nullptr, **i;
    _LV_LL_READ(g->obj_ll, i) if (*i == obj) node = i;
    if (!node) return;
    if (g->obj_focus == node) {
        if (_lv_ll_get_len(&g->obj_ll) <= 1) {
            g->obj_focus = nullptr;
            lv_signal_send(obj, LV_SIGNAL_DEFOCUS, nullptr);
        } else {
            bool frozen = g->frozen;
            // focus_step does nothing in a frozen group, but the focus must leave an object that
            // is going away, so the freeze is lifted for this one step.
            g->frozen = 0;
            focus_step(g, g->refocus_policy == LV_GROUP_REFOCUS_POLICY_NEXT);
            g->frozen = frozen;
            // The focus may have had nowhere to go, with the others hidden or disabled or the list
            // at its end without wrap. It must not keep pointing at the node freed below.
            if (g->obj_focus == node) g->obj_focus = nullptr;
        }
    }
    // Only now, because focus_step needs the node in the list to find its neighbours.
    _lv_ll_remove(&g->obj_ll, node);
    lv_mem_free(node);
    obj->group_p = nullptr;
}

extern "C" void lv_group_remove_all_objs(lv_group_t *g) {
    LV_NULL_RETURN(g);
    if (g->obj_focus) {
        lv_obj_t *f = *g->obj_focus;
        g->obj_focus = nullptr;
        lv_signal_send(f, LV_SIGNAL_DEFOCUS, nullptr);
    }
    lv_obj_t **i;
    // Empties the group but keeps it and its settings for further use.
    _LV_LL_READ(g->obj_ll, i)(*i)->group_p = nullptr;
    _lv_ll_clear(&g->obj_ll);
}

extern "C" void lv_group_focus_obj(lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    auto *g = static_cast<lv_group_t *>(obj->group_p);
    if (!g || g->frozen) return;
    // Edit mode belongs to the object that had the focus, so it ends before the move.
    lv_group_set_editing(g, false);
    lv_obj_t **i;
    _LV_LL_READ(g->obj_ll, i) if (*i == obj) {
        focus(g, i);
        return;
    }
}

extern "C" void lv_group_focus_next(lv_group_t *g) {
    LV_NULL_RETURN(g);
    focus_step(g, true);
}
extern "C" void lv_group_focus_prev(lv_group_t *g) {
    LV_NULL_RETURN(g);
    focus_step(g, false);
}
extern "C" void lv_group_focus_freeze(lv_group_t *g, bool en) {
    LV_NULL_RETURN(g);
    g->frozen = en;
}

extern "C" lv_res_t lv_group_send_data(lv_group_t *g, uint32_t c) {
    LV_NULL_RETURN(g, LV_RES_OK);
    lv_obj_t *act = lv_group_get_focused(g);
    if (!act) return LV_RES_OK;
    if (lv_obj_get_state(act, LV_OBJ_PART_MAIN) & LV_STATE_DISABLED) return LV_RES_OK;
    // The object's signal function sees the key before the user's event handler does. The handlers
    // get the address of a local, valid only during the call.
    lv_res_t r = lv_signal_send(act, LV_SIGNAL_CONTROL, &c);
    if (r != LV_RES_OK) return r;
    return lv_event_send(act, LV_EVENT_KEY, &c);
}

extern "C" void lv_group_set_refocus_policy(lv_group_t *g, lv_group_refocus_policy_t policy) {
    LV_NULL_RETURN(g);
    g->refocus_policy = policy & 1;
}

extern "C" void lv_group_set_editing(lv_group_t *g, bool edit) {
    LV_NULL_RETURN(g);
    if (g->editing == edit) return;
    g->editing = edit;
    lv_obj_t *f = lv_group_get_focused(g);
    if (f) {
        // The focus does not move here, but the object gets FOCUS again on a change of mode, so
        // handlers must cope with a repeat.
        lv_signal_send(f, LV_SIGNAL_FOCUS, nullptr);
        lv_event_send(f, LV_EVENT_FOCUSED, nullptr);
    }
}

extern "C" void lv_group_set_click_focus(lv_group_t *g, bool en) {
    LV_NULL_RETURN(g);
    g->click_focus = en;
}
extern "C" void lv_group_set_wrap(lv_group_t *g, bool en) {
    LV_NULL_RETURN(g);
    g->wrap = en;
}
extern "C" lv_obj_t *lv_group_get_focused(const lv_group_t *g) {
    if (!g || !g->obj_focus) return nullptr;
    return *g->obj_focus;
}
extern "C" lv_group_user_data_t *lv_group_get_user_data(lv_group_t *g) {
    LV_NULL_RETURN(g, nullptr);
    return &g->user_data;
}
extern "C" bool lv_group_get_editing(const lv_group_t *g) {
    LV_NULL_RETURN(g, false);
    return g->editing;
}
extern "C" bool lv_group_get_click_focus(const lv_group_t *g) {
    LV_NULL_RETURN(g, false);
    return g->click_focus;
}
extern "C" bool lv_group_get_wrap(lv_group_t *g) {
    LV_NULL_RETURN(g, false);
    return g->wrap;
}
