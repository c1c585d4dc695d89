// The base object: the tree, geometry and alignment, styles per part, states,
// signals and events, deletion, and how a plain object draws itself.
#include <string.h>

#include "lv_internal.h"

namespace {

constexpr lv_coord_t kDefWidth = 81;  // 100 density-independent pixels at 130 DPI
constexpr lv_coord_t kDefHeight = 41; // 50 of them

// Events in flight, innermost first: deleting an object inside its own
// event callback must stop the senders from touching it again.
struct EventFrame {
    // The object the event is for. mark_deleted compares it by address, so it stays usable as a
    // key even once the object itself is freed.
    lv_obj_t *obj;
    // Set by mark_deleted while the callback is still running. lv_event_send_func reads it from
    // its own frame afterwards, because the object can no longer be asked.
    bool deleted;
    // The frame of the event that was being sent when this one began. Frames live on the stack of
    // lv_event_send_func, so each must be unlinked before that function returns.
    EventFrame *prev;
};
// Head of the chain of frames, null when no event is being sent. This pointer and event_data are
// plain globals without a lock, so events must be sent from one thread.
EventFrame *event_frames;
// Payload of the innermost event, handed out by lv_event_get_data. A nested send replaces it and
// puts the outer value back when it finishes.
const void *event_data;

// Gives the list that obj is a node of: the child list of its parent, or for a screen the screen
// list of its display. The result is null for a screen that is found on no display, so callers
// have to check it.
lv_ll_t *siblings_of(const lv_obj_t *obj) {
    if (obj->parent) return &obj->parent->child_ll;
    lv_disp_t *d = lv_obj_get_disp(obj);
    return d ? &d->scr_ll : nullptr;
}

// Marks every frame that is sending to obj, not just the innermost, since the same object can have
// several nested events in flight. Each of those senders then returns LV_RES_INV without touching
// obj.
void mark_deleted(lv_obj_t *obj) {
    for (EventFrame *f = event_frames; f; f = f->prev)
        if (f->obj == obj) f->deleted = true;
}

// Coordinates are absolute, so moving an object means shifting its whole subtree by the same
// distance. The descendants get no signal, because their positions relative to their parents do
// not change.
void move_children(lv_obj_t *obj, lv_coord_t dx, lv_coord_t dy) {
    lv_obj_t *c;
    _LV_LL_READ(obj->child_ll, c) {
        lv_area_move(&c->coords, dx, dy);
        move_children(c, dx, dy);
    }
}

// Tells the parent that obj changed, so that a container can react, for instance by laying out its
// children again. A screen has no parent and nothing is sent.
void parent_child_chg(lv_obj_t *obj) {
    if (obj->parent) lv_signal_send(obj->parent, LV_SIGNAL_CHILD_CHG, obj);
}

// Deletes obj and its subtree from the leaves upwards. The order matters: user code hears of the
// deletion while the object is still whole, everything that refers to it is detached next, and the
// memory goes last.
void del_core(lv_obj_t *obj) {
    // The delete event runs user code, which may itself delete obj. Any result other than
    // LV_RES_OK ends the work here, because going on could use or free memory that is already
    // gone.
    if (lv_event_send(obj, LV_EVENT_DELETE, nullptr) != LV_RES_OK) return;
    lv_group_remove_obj(obj);
    // A null callback removes every animation whose variable is obj, including a running fade. One
    // that was left would later write through a dangling pointer.
    lv_anim_del(obj, nullptr);
    _lv_obj_trans_del(obj);
    vexo_lv_user_data_free(obj);
    // The head is fetched anew after each deletion instead of stepping to a next node, since
    // del_core frees the node and the delete event of a child may also remove its siblings.
    lv_obj_t *c = static_cast<lv_obj_t *>(_lv_ll_get_head(&obj->child_ll));
    while (c) {
        del_core(c);
        c = static_cast<lv_obj_t *>(_lv_ll_get_head(&obj->child_ll));
    }
    // Done before the memory is released, so a sender further up the stack that is still in a
    // callback for obj learns that it must not use it again.
    mark_deleted(obj);
    _lv_indev_obj_deleted(obj);
    // The list and the display are looked up while obj is still linked. For a screen,
    // lv_obj_get_disp works by searching the screen lists and would find nothing after the
    // removal.
    lv_ll_t *sib = siblings_of(obj);
    lv_disp_t *d = obj->parent ? nullptr : lv_obj_get_disp(obj);
    // Only a screen gets here with a display. Its pointers to the screen are cleared so that later
    // drawing or screen loading does not follow freed memory.
    if (d) {
        if (d->act_scr == obj) d->act_scr = nullptr;
        if (d->prev_scr == obj) d->prev_scr = nullptr;
        if (d->scr_to_load == obj) d->scr_to_load = nullptr;
    }
    // The last signal the object gets. It comes before ext_attr is freed because a widget's
    // handler may need that data to release what it owns, and lv_obj_signal drops the style list
    // here.
    if (obj->signal_cb) obj->signal_cb(obj, LV_SIGNAL_CLEANUP, nullptr);
    // The object is itself the list node, so it has to be unlinked before lv_mem_free, or its
    // neighbours would point at freed memory.
    if (sib) _lv_ll_remove(sib, obj);
    lv_mem_free(obj->ext_attr);
    lv_mem_free(obj);
}

// Limits a pad to what its uint8_t field can hold: -5 becomes 0 and 300 becomes 255. Without this
// the cast in lv_obj_set_ext_click_area would wrap 300 round to 44.
lv_coord_t clamp_pad(lv_coord_t v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Shared by all the align functions. It computes an absolute target, turns it into a position
// relative to the parent, moves the object through lv_obj_set_pos and remembers the request for
// lv_obj_realign. An axis whose flag is false keeps its present position.
void align_core(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, bool x_set, bool y_set,
                lv_coord_t x_ofs, lv_coord_t y_ofs, bool mid) {
    // Without a base the object is aligned to its parent. A screen has no parent, so for a screen
    // without a base the call ends here with nothing moved or stored.
    if (!base) base = obj->parent;
    LV_NULL_RETURN(base);
    lv_point_t p;
    if (mid) {
        // Ends are inclusive, so this area has width -1 - 0 + 1 = 0. Aligning it yields a bare
        // point, on which the middle of obj is then placed. Centred in a base from x 0 to 99 the
        // point is 50, and an object 20 wide starts at 50 - 10 = 40.
        lv_area_t dot = {0, 0, -1, -1};
        _lv_area_align(&base->coords, &dot, align, &p);
        p.x -= lv_obj_get_width(obj) / 2;
        p.y -= lv_obj_get_height(obj) / 2;
    } else {
        _lv_area_align(&base->coords, &obj->coords, align, &p);
    }
    // The aligned point is absolute while lv_obj_set_pos expects a position inside the parent, so
    // the parent's corner is subtracted. The base need not be the parent: any object works, since
    // both are in absolute coordinates.
    lv_coord_t px = obj->parent ? obj->parent->coords.x1 : 0, py = obj->parent ? obj->parent->coords.y1 : 0;
    lv_coord_t x = x_set ? (lv_coord_t)(p.x - px + x_ofs) : lv_obj_get_x(obj);
    lv_coord_t y = y_set ? (lv_coord_t)(p.y - py + y_ofs) : lv_obj_get_y(obj);
    lv_obj_set_pos(obj, x, y);
    // Stored after the move, and even when the object was already in place. The base is kept as a
    // pointer, so it must still exist when a later realign uses it.
    obj->realign.align = align;
    obj->realign.xofs = x_ofs;
    obj->realign.yofs = y_ofs;
    obj->realign.base = base;
    obj->realign.mid_align = mid;
}

} // namespace

// ---- creation and deletion ----------------------------------------------------------

extern "C" lv_obj_t *lv_obj_create(lv_obj_t *parent, const lv_obj_t *copy) {
    // The new object is allocated as a node of its parent's child list, or of the default
    // display's screen list when there is no parent. It goes in at the head, which is the
    // foreground end, so a new object covers its older siblings.
    lv_obj_t *obj;
    if (!parent) {
        lv_disp_t *d = lv_disp_get_default();
        if (!d) {
            LV_LOG_WARN("no display to create a screen on");
            return nullptr;
        }
        obj = static_cast<lv_obj_t *>(_lv_ll_ins_head(&d->scr_ll));
        if (!obj) return nullptr;
        // Clears the whole node, so every field not set below starts as null, zero or false. It
        // has to come before the child list and the style list are initialised.
        memset(obj, 0, sizeof *obj);
        // A screen fills the display. Both ends are inclusive, hence the -1: with 480 pixels
        // across, x runs from 0 to 479.
        obj->coords = {0, 0, (lv_coord_t)(lv_disp_get_hor_res(d) - 1),
                       (lv_coord_t)(lv_disp_get_ver_res(d) - 1)};
        obj->base_dir = LV_BIDI_DIR_LTR;
    } else {
        obj = static_cast<lv_obj_t *>(_lv_ll_ins_head(&parent->child_ll));
        if (!obj) return nullptr;
        memset(obj, 0, sizeof *obj);
        obj->parent = parent;
        // A child starts in its parent's top left corner at the default size, and takes its base
        // direction from the parent until one is set.
        obj->coords.x1 = parent->coords.x1;
        obj->coords.y1 = parent->coords.y1;
        obj->coords.x2 = (lv_coord_t)(parent->coords.x1 + kDefWidth - 1);
        obj->coords.y2 = (lv_coord_t)(parent->coords.y1 + kDefHeight - 1);
        obj->base_dir = LV_BIDI_DIR_INHERIT;
        obj->gesture_parent = 1;
    }
    // The nodes of the child list are whole lv_obj_t structures, which is why creating a child
    // needs no separate allocation for the list.
    _lv_ll_init(&obj->child_ll, sizeof(lv_obj_t));
    lv_style_list_init(&obj->style_list);
    obj->signal_cb = lv_obj_signal;
    obj->design_cb = lv_obj_design;
    obj->click = 1;
    obj->drag_dir = LV_DRAG_DIR_BOTH;
    obj->realign.align = LV_ALIGN_CENTER;
    obj->state = LV_STATE_DEFAULT;

    // A copy takes over attributes, event callback, state and styles, but not the children,
    // ext_attr, or the signal and design callbacks. A widget built on this object has to install
    // those itself.
    if (copy) {
        obj->user_data = copy->user_data;
        obj->realign = copy->realign;
        obj->ext_click_pad_hor = copy->ext_click_pad_hor;
        obj->ext_click_pad_ver = copy->ext_click_pad_ver;
        obj->ext_draw_pad = copy->ext_draw_pad;
        obj->event_cb = copy->event_cb;
        obj->click = copy->click;
        obj->drag = copy->drag;
        obj->drag_dir = copy->drag_dir;
        obj->drag_throw = copy->drag_throw;
        obj->drag_parent = copy->drag_parent;
        obj->hidden = copy->hidden;
        obj->top = copy->top;
        obj->parent_event = copy->parent_event;
        obj->gesture_parent = copy->gesture_parent;
        obj->focus_parent = copy->focus_parent;
        obj->adv_hittest = copy->adv_hittest;
        obj->base_dir = copy->base_dir;
        obj->protect = copy->protect;
        obj->state = copy->state;
        lv_style_list_copy(&obj->style_list, &copy->style_list);
        // Keeps the source's size and its offset inside its parent. A source at x 30 in a parent
        // at 10 has offset 20, so under a parent at 100 the copy starts at 120. A copied screen
        // skips this and keeps the full display size.
        if (parent) {
            lv_area_t c = copy->coords;
            lv_coord_t dx = (lv_coord_t)(c.x1 - (copy->parent ? copy->parent->coords.x1 : 0));
            lv_coord_t dy = (lv_coord_t)(c.y1 - (copy->parent ? copy->parent->coords.y1 : 0));
            obj->coords = {(lv_coord_t)(parent->coords.x1 + dx), (lv_coord_t)(parent->coords.y1 + dy),
                           (lv_coord_t)(parent->coords.x1 + dx + lv_area_get_width(&c) - 1),
                           (lv_coord_t)(parent->coords.y1 + dy + lv_area_get_height(&c) - 1)};
        }
        if (copy->group_p) lv_group_add_obj(static_cast<lv_group_t *>(copy->group_p), obj);
    } else {
        // The theme is applied only to an object made from scratch, as a copy already received its
        // styles from the source.
        lv_theme_apply(obj, parent ? LV_THEME_OBJ : LV_THEME_SCR);
    }
    if (parent) {
        parent_child_chg(obj);
        lv_obj_invalidate(obj);
    }
    return obj;
}

// Deletes obj with its subtree and returns LV_RES_INV in every case, so a callback can pass the
// result on to say that its object is gone. The pointer must not be used afterwards.
extern "C" lv_res_t lv_obj_del(lv_obj_t *obj) {
    LV_NULL_RETURN(obj, LV_RES_INV);
    // The area has to be reported while the object is still in the tree, since visibility is
    // worked out from its parents and its screen.
    lv_obj_invalidate(obj);
    // Read beforehand because obj is freed by del_core. The parent then gets the child-changed
    // signal with a null parameter, as there is no child left to name.
    lv_obj_t *par = obj->parent;
    del_core(obj);
    if (par) lv_signal_send(par, LV_SIGNAL_CHILD_CHG, nullptr);
    return LV_RES_INV;
}

namespace {
void del_async_cb(lv_task_t *t) {
    lv_obj_del(static_cast<lv_obj_t *>(t->user_data));
    lv_task_del(t);
}
} // namespace

// Puts the deletion off to a task with period 0, so it happens on a later pass of the task handler
// and not inside the caller. That suits code that still needs the object after the call, such as
// its own callback. The object must still exist when the task runs.
extern "C" void lv_obj_del_async(struct _lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    lv_task_t *t = lv_task_create(del_async_cb, 0, LV_TASK_PRIO_HIGHEST, obj);
    if (t) lv_task_set_repeat_count(t, 1);
}

// Deletes the children but keeps obj. It takes the head each time, because the deleted node cannot
// be used to find the next one.
extern "C" void lv_obj_clean(lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    lv_obj_t *c;
    while ((c = static_cast<lv_obj_t *>(_lv_ll_get_head(&obj->child_ll))))
        lv_obj_del(c);
}

// Searches the events in flight for one whose object was already deleted. The pointer is only
// compared, never followed, so it may be stale. Once the last frame for the object is unlinked the
// answer is false.
bool _lv_obj_is_deleting(const lv_obj_t *obj) {
    for (EventFrame *f = event_frames; f; f = f->prev)
        if (f->obj == obj && f->deleted) return true;
    return false;
}

// ---- invalidation -------------------------------------------------------------------

extern "C" bool lv_obj_area_is_visible(const lv_obj_t *obj, lv_area_t *area) {
    LV_NULL_RETURN(obj, false);
    LV_NULL_RETURN(area, false);
    if (obj->hidden) return false;
    lv_obj_t *scr = lv_obj_get_screen(obj);
    lv_disp_t *d = lv_obj_get_disp(scr);
    // Only screens that can be on the display count. The previous screen is among them because it
    // can still be in view while a screen change is animated.
    if (!d || (scr != d->act_scr && scr != d->top_layer && scr != d->sys_layer && scr != d->prev_scr))
        return false;
    // The object may draw outside its coordinates by ext_draw_pad, for a shadow for example, so
    // its own limit is widened by that much. The ancestors below clip at their plain coordinates,
    // so a shadow that leaves the parent is cut off.
    lv_area_t own = obj->coords;
    own.x1 -= obj->ext_draw_pad;
    own.y1 -= obj->ext_draw_pad;
    own.x2 += obj->ext_draw_pad;
    own.y2 += obj->ext_draw_pad;
    if (!_lv_area_intersect(area, area, &own)) return false;
    for (const lv_obj_t *p = obj->parent; p; p = p->parent) {
        if (p->hidden) return false;
        if (!_lv_area_intersect(area, area, &p->coords)) return false;
    }
    return true;
}

// Tests the plain coordinates without the draw pad, so an object of which just the shadow shows
// counts as not visible.
extern "C" bool lv_obj_is_visible(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, false);
    lv_area_t a = obj->coords;
    return lv_obj_area_is_visible(obj, &a);
}

// Works on a copy, since the visibility test clips the area it is given. What remains is queued
// for redrawing on the object's display; nothing is drawn here.
extern "C" void lv_obj_invalidate_area(const lv_obj_t *obj, const lv_area_t *area) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(area);
    lv_area_t a = *area;
    if (lv_obj_area_is_visible(obj, &a)) _lv_inv_area(lv_obj_get_disp(obj), &a);
}

// Covers the object with its draw pad. Code that moves, resizes or restyles an object calls this
// before and after the change: the first call erases the old picture, the second draws the new
// one.
extern "C" void lv_obj_invalidate(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    lv_area_t a = obj->coords;
    a.x1 -= obj->ext_draw_pad;
    a.y1 -= obj->ext_draw_pad;
    a.x2 += obj->ext_draw_pad;
    a.y2 += obj->ext_draw_pad;
    lv_obj_invalidate_area(obj, &a);
}

// ---- tree ----------------------------------------------------------------------------

extern "C" void lv_obj_set_parent(lv_obj_t *obj, lv_obj_t *parent) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(parent);
    if (!obj->parent) {
        LV_LOG_WARN("a screen has no parent to change");
        return;
    }
    if (obj->parent == parent) return;
    // Walks from the new parent up to its screen. Meeting obj on the way would mean that the move
    // closes a loop, and every walk up the parents would then never end.
    for (lv_obj_t *p = parent; p; p = p->parent)
        if (p == obj) {
            LV_LOG_WARN("an object cannot become its own descendant");
            return;
        }
    // The old place has to be reported before the object leaves its old parent, because clipping
    // follows the present ancestors.
    lv_obj_invalidate(obj);
    // Taken before the parent changes, since both are computed from it. For an object at 15 in a
    // parent at 10, x is 5; under a new parent at 100 the shift below is 100 + 5 - 15 = 90.
    lv_coord_t x = lv_obj_get_x(obj), y = lv_obj_get_y(obj);
    lv_obj_t *old = obj->parent;
    // The last argument puts the object at the head of the new list, so it lands in front of its
    // new siblings.
    _lv_ll_chg_list(&old->child_ll, &parent->child_ll, obj, true);
    obj->parent = parent;
    // The object keeps its place relative to the new parent.
    lv_coord_t dx = (lv_coord_t)(parent->coords.x1 + x - obj->coords.x1);
    lv_coord_t dy = (lv_coord_t)(parent->coords.y1 + y - obj->coords.y1);
    lv_area_move(&obj->coords, dx, dy);
    move_children(obj, dx, dy);
    // The old parent gets null, as the child has left it, while the new parent gets the child
    // itself.
    lv_signal_send(old, LV_SIGNAL_CHILD_CHG, nullptr);
    lv_signal_send(parent, LV_SIGNAL_CHILD_CHG, obj);
    // Inherited style values now come from a different parent, so the whole subtree has to be
    // refreshed.
    lv_obj_refresh_style_all(obj);
    lv_obj_invalidate(obj);
}

// The head of the list is drawn last and so lies on top. Nothing happens if the object is there
// already, which spares a redraw and a signal to the parent.
extern "C" void lv_obj_move_foreground(lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    lv_ll_t *sib = siblings_of(obj);
    if (!sib || _lv_ll_get_head(sib) == obj) return;
    lv_obj_invalidate(obj);
    _lv_ll_move_before(sib, obj, _lv_ll_get_head(sib));
    parent_child_chg(obj);
    lv_obj_invalidate(obj);
}

extern "C" void lv_obj_move_background(lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    lv_ll_t *sib = siblings_of(obj);
    if (!sib || _lv_ll_get_tail(sib) == obj) return;
    lv_obj_invalidate(obj);
    // A null reference node means the end of the list, which is drawn first and so lies beneath
    // all siblings.
    _lv_ll_move_before(sib, obj, nullptr);
    parent_child_chg(obj);
    lv_obj_invalidate(obj);
}

// ---- geometry ------------------------------------------------------------------------

extern "C" void lv_obj_set_pos(lv_obj_t *obj, lv_coord_t x, lv_coord_t y) {
    LV_NULL_RETURN(obj);
    if (obj->parent) {
        x = (lv_coord_t)(x + obj->parent->coords.x1);
        y = (lv_coord_t)(y + obj->parent->coords.y1);
    }
    lv_coord_t dx = (lv_coord_t)(x - obj->coords.x1), dy = (lv_coord_t)(y - obj->coords.y1);
    if (dx == 0 && dy == 0) return;
    lv_obj_invalidate(obj);
    // The handlers of the coordinate signal receive the area from before the move, so they can
    // work out what has changed.
    lv_area_t ori = obj->coords;
    lv_area_move(&obj->coords, dx, dy);
    move_children(obj, dx, dy);
    lv_signal_send(obj, LV_SIGNAL_COORD_CHG, &ori);
    parent_child_chg(obj);
    lv_obj_invalidate(obj);
}

extern "C" void lv_obj_set_x(lv_obj_t *obj, lv_coord_t x) {
    LV_NULL_RETURN(obj);
    lv_obj_set_pos(obj, x, lv_obj_get_y(obj));
}
extern "C" void lv_obj_set_y(lv_obj_t *obj, lv_coord_t y) {
    LV_NULL_RETURN(obj);
    lv_obj_set_pos(obj, lv_obj_get_x(obj), y);
}

// Resizes by moving the right and bottom edges, while the top left corner and the children stay
// put. An equal size returns at once, so a layout handler that repeats its result does not recurse
// endlessly.
extern "C" void lv_obj_set_size(lv_obj_t *obj, lv_coord_t w, lv_coord_t h) {
    LV_NULL_RETURN(obj);
    if (lv_obj_get_width(obj) == w && lv_obj_get_height(obj) == h) return;
    lv_obj_invalidate(obj);
    lv_area_t ori = obj->coords;
    // Ends are inclusive: with x1 at 10 and a width of 81, x2 is 90.
    obj->coords.x2 = (lv_coord_t)(obj->coords.x1 + w - 1);
    obj->coords.y2 = (lv_coord_t)(obj->coords.y1 + h - 1);
    lv_signal_send(obj, LV_SIGNAL_COORD_CHG, &ori);
    parent_child_chg(obj);
    lv_obj_t *c;
    // Children learn of the new size after the object and its parent have handled it. The
    // parameter is the parent's old area, from which they can derive the change.
    _LV_LL_READ(obj->child_ll, c) lv_signal_send(c, LV_SIGNAL_PARENT_SIZE_CHG, &ori);
    // A different size shifts the point that the stored alignment leads to: an object centred by
    // lv_obj_align has to move by half the growth to stay centred.
    if (obj->realign.auto_realign) lv_obj_realign(obj);
    lv_obj_invalidate(obj);
}

extern "C" void lv_obj_set_width(lv_obj_t *obj, lv_coord_t w) {
    LV_NULL_RETURN(obj);
    lv_obj_set_size(obj, w, lv_obj_get_height(obj));
}
extern "C" void lv_obj_set_height(lv_obj_t *obj, lv_coord_t h) {
    LV_NULL_RETURN(obj);
    lv_obj_set_size(obj, lv_obj_get_width(obj), h);
}
// Takes the left and right padding off w and sets what remains as the full width. With w 100 and
// paddings of 10 the object becomes 80 wide, and lv_obj_get_width_fit then gives 60.
extern "C" void lv_obj_set_width_fit(lv_obj_t *obj, lv_coord_t w) {
    LV_NULL_RETURN(obj);
    lv_obj_set_width(obj, (lv_coord_t)(w - lv_obj_get_style_pad_left(obj, LV_OBJ_PART_MAIN) -
                                       lv_obj_get_style_pad_right(obj, LV_OBJ_PART_MAIN)));
}
extern "C" void lv_obj_set_height_fit(lv_obj_t *obj, lv_coord_t h) {
    LV_NULL_RETURN(obj);
    lv_obj_set_height(obj, (lv_coord_t)(h - lv_obj_get_style_pad_top(obj, LV_OBJ_PART_MAIN) -
                                        lv_obj_get_style_pad_bottom(obj, LV_OBJ_PART_MAIN)));
}
// Here w is the room the object takes up with its margins. With w 100 and margins of 5 the width
// becomes 90, and lv_obj_get_width_margin gives 100 again.
extern "C" void lv_obj_set_width_margin(lv_obj_t *obj, lv_coord_t w) {
    LV_NULL_RETURN(obj);
    lv_obj_set_width(obj, (lv_coord_t)(w - lv_obj_get_style_margin_left(obj, LV_OBJ_PART_MAIN) -
                                       lv_obj_get_style_margin_right(obj, LV_OBJ_PART_MAIN)));
}
extern "C" void lv_obj_set_height_margin(lv_obj_t *obj, lv_coord_t h) {
    LV_NULL_RETURN(obj);
    lv_obj_set_height(obj, (lv_coord_t)(h - lv_obj_get_style_margin_top(obj, LV_OBJ_PART_MAIN) -
                                        lv_obj_get_style_margin_bottom(obj, LV_OBJ_PART_MAIN)));
}

// Places obj against base by its edges and size. Use the mid variants below to put the middle of
// obj on the point instead.
extern "C" void lv_obj_align(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t x,
                             lv_coord_t y) {
    LV_NULL_RETURN(obj);
    align_core(obj, base, align, true, true, x, y, false);
}
extern "C" void lv_obj_align_x(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t x) {
    LV_NULL_RETURN(obj);
    align_core(obj, base, align, true, false, x, 0, false);
}
extern "C" void lv_obj_align_y(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t y) {
    LV_NULL_RETURN(obj);
    align_core(obj, base, align, false, true, 0, y, false);
}
extern "C" void lv_obj_align_mid(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t x,
                                 lv_coord_t y) {
    LV_NULL_RETURN(obj);
    align_core(obj, base, align, true, true, x, y, true);
}
extern "C" void lv_obj_align_mid_x(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t x) {
    LV_NULL_RETURN(obj);
    align_core(obj, base, align, true, false, x, 0, true);
}
extern "C" void lv_obj_align_mid_y(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t y) {
    LV_NULL_RETURN(obj);
    align_core(obj, base, align, false, true, 0, y, true);
}
// The older names of the middle alignments.
extern "C" void lv_obj_align_origo(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t x,
                                   lv_coord_t y) {
    lv_obj_align_mid(obj, base, align, x, y);
}
extern "C" void lv_obj_align_origo_x(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t x) {
    lv_obj_align_mid_x(obj, base, align, x);
}
extern "C" void lv_obj_align_origo_y(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, lv_coord_t y) {
    lv_obj_align_mid_y(obj, base, align, y);
}

// Repeats the last alignment with the current sizes and positions. It always runs the form for
// both axes, whichever align function stored the request. An object that was never aligned is
// centred in its parent, as lv_obj_create sets that default.
extern "C" void lv_obj_realign(lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    // A copy is used because the align call writes the stored request again while it runs.
    lv_realign_t r = obj->realign;
    if (r.mid_align)
        lv_obj_align_mid(obj, r.base, r.align, r.xofs, r.yofs);
    else
        lv_obj_align(obj, r.base, r.align, r.xofs, r.yofs);
    obj->realign.auto_realign = r.auto_realign;
}

// Only stores the flag. It takes effect at the next lv_obj_set_size that changes something; moving
// or resizing the base does not set it off from here.
extern "C" void lv_obj_set_auto_realign(lv_obj_t *obj, bool en) {
    LV_NULL_RETURN(obj);
    obj->realign.auto_realign = en;
}

// Just one value is kept for each axis, the larger of the two sides. With left 5 and right 20,
// both sides are extended by 20 and both getters return 20.
extern "C" void lv_obj_set_ext_click_area(lv_obj_t *obj, lv_coord_t left, lv_coord_t right, lv_coord_t top,
                                          lv_coord_t bottom) {
    LV_NULL_RETURN(obj);
    obj->ext_click_pad_hor = (uint8_t)clamp_pad(LV_MATH_MAX(left, right));
    obj->ext_click_pad_ver = (uint8_t)clamp_pad(LV_MATH_MAX(top, bottom));
}

// ---- styles --------------------------------------------------------------------------

extern "C" lv_style_list_t *lv_obj_get_style_list(const lv_obj_t *obj, uint8_t part) {
    LV_NULL_RETURN(obj, nullptr);
    if (part == LV_OBJ_PART_MAIN) return const_cast<lv_style_list_t *>(&obj->style_list);
    lv_get_style_info_t info{part, nullptr};
    lv_signal_send(const_cast<lv_obj_t *>(obj), LV_SIGNAL_GET_STYLE, &info);
    return info.result;
}

extern "C" void lv_obj_add_style(lv_obj_t *obj, uint8_t part, lv_style_t *style) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(style);
    lv_style_list_t *list = lv_obj_get_style_list(obj, part);
    if (!list) {
        LV_LOG_WARN("object has no part %d", part);
        return;
    }
    // The list holds the caller's pointer, as uses_style relies on by comparing addresses. The
    // style must therefore live as long as any object uses it, and cannot be a local variable.
    _lv_style_list_add_style(list, style);
    lv_obj_refresh_style(obj, part, LV_STYLE_PROP_ALL);
}

extern "C" void lv_obj_remove_style(lv_obj_t *obj, uint8_t part, lv_style_t *style) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(style);
    lv_style_list_t *list = lv_obj_get_style_list(obj, part);
    if (!list) return;
    _lv_style_list_remove_style(list, style);
    lv_obj_refresh_style(obj, part, LV_STYLE_PROP_ALL);
}

// Empties the list without a refresh, so the object keeps its old look until something else
// refreshes it. lv_obj_reset_style_list does both.
extern "C" void lv_obj_clean_style_list(lv_obj_t *obj, uint8_t part) {
    LV_NULL_RETURN(obj);
    lv_style_list_t *list = lv_obj_get_style_list(obj, part);
    if (list) _lv_style_list_reset(list);
}

extern "C" void lv_obj_reset_style_list(lv_obj_t *obj, uint8_t part) {
    LV_NULL_RETURN(obj);
    lv_obj_clean_style_list(obj, part);
    lv_obj_refresh_style(obj, part, LV_STYLE_PROP_ALL);
}

namespace {
// Goes through the whole subtree, since an inherited value can reach any depth. The area is
// reported on both sides of the signal because the handler may change the draw pad and with it the
// area to redraw.
void refresh_children(lv_obj_t *obj) {
    lv_obj_t *c;
    _LV_LL_READ(obj->child_ll, c) {
        lv_obj_invalidate(c);
        lv_signal_send(c, LV_SIGNAL_STYLE_CHG, nullptr);
        lv_obj_invalidate(c);
        refresh_children(c);
    }
}
} // namespace

// Must follow every change to an object's styles: it recomputes what depends on them and asks for
// a redraw. The part does not narrow the work. Children are included only if the property can be
// inherited or all properties are meant.
extern "C" void lv_obj_refresh_style(lv_obj_t *obj, uint8_t part, lv_style_property_t prop) {
    LV_NULL_RETURN(obj);
    (void)part;
    lv_obj_invalidate(obj);
    lv_signal_send(obj, LV_SIGNAL_STYLE_CHG, nullptr);
    lv_obj_invalidate(obj);
    bool inherit = prop == LV_STYLE_PROP_ALL || (prop & LV_STYLE_INHERIT_MASK);
    if (inherit) refresh_children(obj);
}

void lv_obj_refresh_style_all(lv_obj_t *obj) {
    lv_obj_refresh_style(obj, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
}

namespace {
// Tells whether any part of obj has this very style in its list, by address and not by content.
// The counter is wider than a byte so that the loop can end; a uint8_t would never reach 256.
bool uses_style(lv_obj_t *obj, lv_style_t *style) {
    for (unsigned part = 0; part < 256; part++) {
        lv_style_list_t *l = lv_obj_get_style_list(obj, (uint8_t)part);
        // Part numbers have gaps, so a missing part up to 0x48 is passed over. Above that the
        // first missing part ends the scan, which avoids sending a signal for each remaining
        // number.
        if (!l) {
            if (part == 0) continue;
            if (part > 0x48) break;
            continue;
        }
        for (uint32_t i = 0; i < l->style_cnt; i++)
            if (l->style_list[i] == style) return true;
    }
    return false;
}
// Visits obj and all its descendants. A null style matches every object, which refreshes the
// entire tree.
void report_tree(lv_obj_t *obj, lv_style_t *style) {
    if (!style || uses_style(obj, style)) lv_obj_refresh_style(obj, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
    lv_obj_t *c;
    _LV_LL_READ(obj->child_ll, c) report_tree(c, style);
}
} // namespace

// To be called after a style was changed in place. Objects hold just a pointer to it and are not
// told, so the screens of all displays are searched for its users. Pass null to refresh
// everything.
extern "C" void lv_obj_report_style_mod(lv_style_t *style) {
    for (lv_disp_t *d = lv_disp_get_next(nullptr); d; d = lv_disp_get_next(d)) {
        lv_obj_t *s;
        _LV_LL_READ(d->scr_ll, s) report_tree(s, style);
    }
}

extern "C" bool lv_obj_remove_style_local_prop(lv_obj_t *obj, uint8_t part, lv_style_property_t prop) {
    LV_NULL_RETURN(obj, false);
    lv_style_t *local = lv_obj_get_local_style(obj, part);
    if (!local) return false;
    bool res = lv_style_remove_prop(local, prop);
    // Refreshing only after a real removal saves a redraw. Passing the property on lets the
    // refresh leave the children alone when it is not inherited.
    if (res) lv_obj_refresh_style(obj, part, prop);
    return res;
}

extern "C" lv_style_t *lv_obj_get_local_style(lv_obj_t *obj, uint8_t part) {
    LV_NULL_RETURN(obj, nullptr);
    lv_style_list_t *l = lv_obj_get_style_list(obj, part);
    return l ? lv_style_list_get_local_style(l) : nullptr;
}

// ---- attributes -------------------------------------------------------------------------

extern "C" void lv_obj_set_hidden(lv_obj_t *obj, bool en) {
    LV_NULL_RETURN(obj);
    // Hidden objects are treated as invisible by the invalidation code. An object being hidden is
    // therefore reported before the flag changes, and one being shown is reported after it.
    if (!obj->hidden) lv_obj_invalidate(obj);
    obj->hidden = en;
    if (!obj->hidden) lv_obj_invalidate(obj);
    parent_child_chg(obj);
}

// Produces a setter and a getter for a one-bit attribute. The setter just stores the value,
// without a signal or a redraw, so attributes that alter the picture or the layout, such as
// hidden, need a function of their own.
#define LV_FLAG(name, field)                                                                                 \
    extern "C" void lv_obj_set_##name(lv_obj_t *obj, bool en) {                                              \
        LV_NULL_RETURN(obj);                                                                                 \
        obj->field = en;                                                                                     \
    }                                                                                                        \
    extern "C" bool lv_obj_get_##name(const lv_obj_t *obj) {                                                 \
        LV_NULL_RETURN(obj, false);                                                                          \
        return obj->field;                                                                                   \
    }
LV_FLAG(adv_hittest, adv_hittest)
LV_FLAG(click, click)
LV_FLAG(top, top)
LV_FLAG(drag_throw, drag_throw)
LV_FLAG(drag_parent, drag_parent)
LV_FLAG(focus_parent, focus_parent)
LV_FLAG(gesture_parent, gesture_parent)
LV_FLAG(parent_event, parent_event)
#undef LV_FLAG

extern "C" void lv_obj_set_drag(lv_obj_t *obj, bool en) {
    LV_NULL_RETURN(obj);
    // Switching dragging off later leaves click on, since it may have been wanted for its own
    // sake.
    if (en) obj->click = 1; // dragging needs presses
    obj->drag = en;
}
extern "C" bool lv_obj_get_drag(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, false);
    return obj->drag;
}
extern "C" bool lv_obj_get_hidden(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, false);
    return obj->hidden;
}
extern "C" void lv_obj_set_drag_dir(lv_obj_t *obj, lv_drag_dir_t dir) {
    LV_NULL_RETURN(obj);
    obj->drag_dir = dir;
    // A direction switches dragging on as well. Passing zero leaves the drag flag as it was; use
    // lv_obj_set_drag to turn it off.
    if (dir) lv_obj_set_drag(obj, true);
}
extern "C" lv_drag_dir_t lv_obj_get_drag_dir(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->drag_dir;
}

namespace {
// Signals obj and then those descendants that inherit their direction. A child with a direction of
// its own is not affected, and neither is anything below it, so the recursion stops there.
void base_dir_chg(lv_obj_t *obj) {
    lv_signal_send(obj, LV_SIGNAL_BASE_DIR_CHG, nullptr);
    lv_obj_t *c;
    _LV_LL_READ(obj->child_ll, c) if (c->base_dir == LV_BIDI_DIR_INHERIT) base_dir_chg(c);
}
} // namespace

extern "C" void lv_obj_set_base_dir(lv_obj_t *obj, lv_bidi_dir_t dir) {
    LV_NULL_RETURN(obj);
    if (dir != LV_BIDI_DIR_LTR && dir != LV_BIDI_DIR_RTL && dir != LV_BIDI_DIR_AUTO &&
        dir != LV_BIDI_DIR_INHERIT) {
        LV_LOG_WARN("invalid base direction %d", dir);
        return;
    }
    obj->base_dir = dir;
    base_dir_chg(obj);
}

extern "C" lv_bidi_dir_t lv_obj_get_base_dir(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, LV_BIDI_DIR_LTR);
    // The nearest ancestor that does not inherit decides, starting with obj itself. If even the
    // screen inherits, the answer is left to right.
    for (const lv_obj_t *p = obj; p; p = p->parent)
        if (p->base_dir != LV_BIDI_DIR_INHERIT) return p->base_dir;
    return LV_BIDI_DIR_LTR;
}

extern "C" void lv_obj_add_protect(lv_obj_t *obj, uint8_t prot) {
    LV_NULL_RETURN(obj);
    obj->protect |= prot;
}
// The complement is cast back to a byte because ~ works on int. Protections that are not named in
// prot stay set.
extern "C" void lv_obj_clear_protect(lv_obj_t *obj, uint8_t prot) {
    LV_NULL_RETURN(obj);
    obj->protect &= (uint8_t)~prot;
}
extern "C" uint8_t lv_obj_get_protect(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->protect;
}
// True if at least one of the given bits is set, not necessarily all of them.
extern "C" bool lv_obj_is_protected(const lv_obj_t *obj, uint8_t prot) {
    LV_NULL_RETURN(obj, false);
    return (obj->protect & prot) != 0;
}

// ---- states -----------------------------------------------------------------------------

extern "C" void lv_obj_set_state(lv_obj_t *obj, lv_state_t state) {
    LV_NULL_RETURN(obj);
    if (obj->state == state) return;
    lv_state_t prev = obj->state;
    // Stored before the transition and the refresh, since both lead to code that reads the state
    // from the object. The previous one is passed along separately.
    obj->state = state;
    _lv_obj_state_trans(obj, prev, state);
    lv_obj_refresh_style(obj, LV_OBJ_PART_ALL, LV_STYLE_PROP_ALL);
}
// States are bits that can be combined: adding pressed to a focused object leaves it both focused
// and pressed.
extern "C" void lv_obj_add_state(lv_obj_t *obj, lv_state_t state) {
    LV_NULL_RETURN(obj);
    lv_obj_set_state(obj, (lv_state_t)(obj->state | state));
}
extern "C" void lv_obj_clear_state(lv_obj_t *obj, lv_state_t state) {
    LV_NULL_RETURN(obj);
    lv_obj_set_state(obj, (lv_state_t)(obj->state & ~state));
}

extern "C" lv_state_t lv_obj_get_state(const lv_obj_t *obj, uint8_t part) {
    LV_NULL_RETURN(obj, LV_STATE_DEFAULT);
    // Parts below this limit share the object's state. The others have a state of their own, which
    // the widget reports through a signal; without an answer it is the default state.
    if (part < _LV_OBJ_PART_REAL_FIRST) return obj->state;
    lv_get_state_info_t info{part, LV_STATE_DEFAULT};
    lv_signal_send(const_cast<lv_obj_t *>(obj), LV_SIGNAL_GET_STATE_DSC, &info);
    return info.result;
}

// ---- extension data ---------------------------------------------------------------------

extern "C" void *lv_obj_allocate_ext_attr(lv_obj_t *obj, uint16_t ext_size) {
    LV_NULL_RETURN(obj, nullptr);
    size_t old = lv_mem_size(obj->ext_attr);
    void *n = lv_mem_realloc(obj->ext_attr, ext_size);
    // ext_attr has not been changed at this point, so on failure the object keeps the pointer it
    // had.
    if (!n) return nullptr;
    // Only the added bytes are cleared. Growing from 8 to 20 bytes zeroes the 12 bytes from offset
    // 8 on and leaves the ancestor's data alone.
    if (ext_size > old) memset(static_cast<uint8_t *>(n) + old, 0, ext_size - old);
    obj->ext_attr = n;
    return n;
}

extern "C" void lv_obj_refresh_ext_draw_pad(lv_obj_t *obj) {
    LV_NULL_RETURN(obj);
    // The handlers only ever raise the pad to the largest need, so it has to start from zero or it
    // could never shrink, for example after a shadow is removed. The area with the old pad must be
    // reported by the caller beforehand, as lv_obj_refresh_style does.
    obj->ext_draw_pad = 0;
    lv_signal_send(obj, LV_SIGNAL_REFR_EXT_DRAW_PAD, nullptr);
    lv_obj_invalidate(obj);
}

// ---- getters ---------------------------------------------------------------------------

extern "C" lv_obj_t *lv_obj_get_screen(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    const lv_obj_t *p = obj;
    while (p->parent)
        p = p->parent;
    return const_cast<lv_obj_t *>(p);
}

// An object does not store its display, so the root screen is searched for in the screen list of
// each display. The cost grows with the number of screens, and the result is null if none holds
// it.
extern "C" lv_disp_t *lv_obj_get_disp(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    const lv_obj_t *scr = obj;
    while (scr->parent)
        scr = scr->parent;
    for (lv_disp_t *d = lv_disp_get_next(nullptr); d; d = lv_disp_get_next(d)) {
        lv_obj_t *s;
        _LV_LL_READ(d->scr_ll, s) if (s == scr) return d;
    }
    return nullptr;
}

extern "C" lv_obj_t *lv_obj_get_parent(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    return obj->parent;
}

// Steps through the children from the newest, in front, to the oldest. Pass null to start and then
// the child last returned; null comes back at the end. A child must not be deleted before the step
// to the next one.
extern "C" lv_obj_t *lv_obj_get_child(const lv_obj_t *obj, const lv_obj_t *child) {
    LV_NULL_RETURN(obj, nullptr);
    return static_cast<lv_obj_t *>(child ? _lv_ll_get_next(&obj->child_ll, child)
                                         : _lv_ll_get_head(&obj->child_ll));
}
// The same walk in the other direction, from the rearmost child to the front.
extern "C" lv_obj_t *lv_obj_get_child_back(const lv_obj_t *obj, const lv_obj_t *child) {
    LV_NULL_RETURN(obj, nullptr);
    return static_cast<lv_obj_t *>(child ? _lv_ll_get_prev(&obj->child_ll, child)
                                         : _lv_ll_get_tail(&obj->child_ll));
}
extern "C" uint16_t lv_obj_count_children(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return (uint16_t)_lv_ll_get_len(&obj->child_ll);
}
// Counts all descendants without obj itself. Two children, one of which has three of its own, make
// 5.
extern "C" uint16_t lv_obj_count_children_recursive(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    uint16_t n = 0;
    lv_obj_t *c;
    _LV_LL_READ(obj->child_ll, c) n = (uint16_t)(n + 1 + lv_obj_count_children_recursive(c));
    return n;
}

extern "C" void lv_obj_get_coords(const lv_obj_t *obj, lv_area_t *cords_p) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(cords_p);
    *cords_p = obj->coords;
}

extern "C" void lv_obj_get_inner_coords(const lv_obj_t *obj, lv_area_t *a) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(a);
    *a = obj->coords;
    // The border takes away room only on the sides where it is drawn: at width 2 with just the
    // left and top sides, x1 and y1 grow by 2 while x2 and y2 stay.
    lv_border_side_t side = (lv_border_side_t)lv_obj_get_style_border_side(obj, LV_OBJ_PART_MAIN);
    lv_coord_t bw = lv_obj_get_style_border_width(obj, LV_OBJ_PART_MAIN);
    if (side & LV_BORDER_SIDE_LEFT) a->x1 += bw;
    if (side & LV_BORDER_SIDE_RIGHT) a->x2 -= bw;
    if (side & LV_BORDER_SIDE_TOP) a->y1 += bw;
    if (side & LV_BORDER_SIDE_BOTTOM) a->y2 -= bw;
}

extern "C" lv_coord_t lv_obj_get_x(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->parent ? (lv_coord_t)(obj->coords.x1 - obj->parent->coords.x1) : obj->coords.x1;
}
extern "C" lv_coord_t lv_obj_get_y(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->parent ? (lv_coord_t)(obj->coords.y1 - obj->parent->coords.y1) : obj->coords.y1;
}
extern "C" lv_coord_t lv_obj_get_width(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return lv_area_get_width(&obj->coords);
}
extern "C" lv_coord_t lv_obj_get_height(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return lv_area_get_height(&obj->coords);
}
extern "C" lv_coord_t lv_obj_get_width_fit(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return (lv_coord_t)(lv_obj_get_width(obj) - lv_obj_get_style_pad_left(obj, LV_OBJ_PART_MAIN) -
                        lv_obj_get_style_pad_right(obj, LV_OBJ_PART_MAIN));
}
extern "C" lv_coord_t lv_obj_get_height_fit(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return (lv_coord_t)(lv_obj_get_height(obj) - lv_obj_get_style_pad_top(obj, LV_OBJ_PART_MAIN) -
                        lv_obj_get_style_pad_bottom(obj, LV_OBJ_PART_MAIN));
}
extern "C" lv_coord_t lv_obj_get_height_margin(lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return (lv_coord_t)(lv_obj_get_height(obj) + lv_obj_get_style_margin_top(obj, LV_OBJ_PART_MAIN) +
                        lv_obj_get_style_margin_bottom(obj, LV_OBJ_PART_MAIN));
}
extern "C" lv_coord_t lv_obj_get_width_margin(lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return (lv_coord_t)(lv_obj_get_width(obj) + lv_obj_get_style_margin_left(obj, LV_OBJ_PART_MAIN) +
                        lv_obj_get_style_margin_right(obj, LV_OBJ_PART_MAIN));
}

namespace {
// Size of span cells when size is split into div equal cells with a gap of inner between them. For
// size 100, inner 10, div 3 and span 2, a cell is (100 - 20) / 3 = 26, and two cells with the gap
// between them make 62. The remainder of the division is dropped, so three cells fill just 98.
// Zero for div or span gives 0.
lv_coord_t grid(lv_coord_t size, lv_coord_t inner, uint8_t div, uint8_t span) {
    if (div == 0) return 0;
    lv_coord_t r = (lv_coord_t)((size - (div - 1) * inner) / div);
    return (lv_coord_t)(r * span + (span > 0 ? (span - 1) * inner : 0));
}
} // namespace

extern "C" lv_coord_t lv_obj_get_width_grid(lv_obj_t *obj, uint8_t div, uint8_t span) {
    LV_NULL_RETURN(obj, 0);
    return grid(lv_obj_get_width_fit(obj), lv_obj_get_style_pad_inner(obj, LV_OBJ_PART_MAIN), div, span);
}
extern "C" lv_coord_t lv_obj_get_height_grid(lv_obj_t *obj, uint8_t div, uint8_t span) {
    LV_NULL_RETURN(obj, 0);
    return grid(lv_obj_get_height_fit(obj), lv_obj_get_style_pad_inner(obj, LV_OBJ_PART_MAIN), div, span);
}

extern "C" bool lv_obj_get_auto_realign(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, false);
    return obj->realign.auto_realign;
}
extern "C" lv_coord_t lv_obj_get_ext_click_pad_left(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->ext_click_pad_hor;
}
extern "C" lv_coord_t lv_obj_get_ext_click_pad_right(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->ext_click_pad_hor;
}
extern "C" lv_coord_t lv_obj_get_ext_click_pad_top(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->ext_click_pad_ver;
}
extern "C" lv_coord_t lv_obj_get_ext_click_pad_bottom(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->ext_click_pad_ver;
}
extern "C" lv_coord_t lv_obj_get_ext_draw_pad(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, 0);
    return obj->ext_draw_pad;
}

// The test uses the area widened by the extra click pads, so a small object can be easier to touch
// than it looks.
extern "C" bool lv_obj_is_point_on_coords(lv_obj_t *obj, const lv_point_t *point) {
    LV_NULL_RETURN(obj, false);
    LV_NULL_RETURN(point, false);
    lv_area_t a = obj->coords;
    a.x1 -= obj->ext_click_pad_hor;
    a.x2 += obj->ext_click_pad_hor;
    a.y1 -= obj->ext_click_pad_ver;
    a.y2 += obj->ext_click_pad_ver;
    return _lv_area_is_point_on(&a, point, 0);
}

extern "C" bool lv_obj_hittest(lv_obj_t *obj, lv_point_t *point) {
    LV_NULL_RETURN(obj, false);
    LV_NULL_RETURN(point, false);
    // Widgets that are not rectangular decide for themselves. The result starts as false, so if no
    // handler answers the signal the object is not hit.
    if (obj->adv_hittest) {
        lv_hit_test_info_t info{point, false};
        lv_signal_send(obj, LV_SIGNAL_HIT_TEST, &info);
        return info.result;
    }
    return lv_obj_is_point_on_coords(obj, point);
}

extern "C" void *lv_obj_get_ext_attr(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    return obj->ext_attr;
}

// Fills buf with the type names from the object's own type to the most basic one. Each signal
// handler calls its ancestor first, so the names arrive the other way round in tmp and are
// reversed below.
extern "C" void lv_obj_get_type(const lv_obj_t *obj, lv_obj_type_t *buf) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(buf);
    lv_obj_type_t tmp;
    memset(&tmp, 0, sizeof tmp);
    memset(buf, 0, sizeof *buf);
    lv_signal_send(const_cast<lv_obj_t *>(obj), LV_SIGNAL_GET_TYPE, &tmp);
    // The signal chain fills the ancestors first; the object's own type goes first.
    int n = 0;
    while (n < LV_MAX_ANCESTOR_NUM && tmp.type[n])
        n++;
    for (int i = 0; i < n; i++)
        buf->type[i] = tmp.type[n - 1 - i];
}

extern "C" lv_res_t lv_obj_handle_get_type_signal(lv_obj_type_t *buf, const char *name) {
    LV_NULL_RETURN(buf, LV_RES_OK);
    // Takes the first free slot but never the last one, so the list stays terminated by a null
    // entry. If the others are taken, the name is dropped.
    for (int i = 0; i < LV_MAX_ANCESTOR_NUM - 1; i++)
        if (!buf->type[i]) {
            buf->type[i] = name;
            break;
        }
    return LV_RES_OK;
}

extern "C" lv_obj_user_data_t lv_obj_get_user_data(const lv_obj_t *obj) {
    if (!obj) {
        LV_LOG_WARN("null obj");
        lv_obj_user_data_t z{};
        return z;
    }
    return obj->user_data;
}
// Points at the field in the object, so changes through it take effect at once. It is valid only
// as long as the object exists.
extern "C" lv_obj_user_data_t *lv_obj_get_user_data_ptr(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    return const_cast<lv_obj_user_data_t *>(&obj->user_data);
}
extern "C" void lv_obj_set_user_data(lv_obj_t *obj, lv_obj_user_data_t data) {
    LV_NULL_RETURN(obj);
    obj->user_data = data;
}

extern "C" void *lv_obj_get_group(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    return obj->group_p;
}
extern "C" bool lv_obj_is_focused(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, false);
    // Belonging to a group is not enough; the object must be the one the group has in focus at
    // this moment.
    return obj->group_p && lv_group_get_focused(static_cast<lv_group_t *>(obj->group_p)) == obj;
}
extern "C" lv_obj_t *lv_obj_get_focused_obj(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    const lv_obj_t *f = obj;
    // Climbs past the objects that hand their focus to the parent and stops at the first that
    // keeps it. The result is null if even the screen has the flag set.
    while (f && f->focus_parent)
        f = f->parent;
    return const_cast<lv_obj_t *>(f);
}

// ---- draw descriptors from the styles ------------------------------------------------

namespace {
// Combines a part's own opacity with the object's overall scale, through which a fade dims all its
// drawing at once.
lv_opa_t scaled(lv_opa_t o, lv_opa_t scale) {
    return lv_opa_mix(o, scale);
}
} // namespace

// Fills d from the styles of one part. The caller must have initialised d, because a field is left
// alone when the feature it belongs to is off. Background, border or outline can be excluded by
// setting its opacity to transparent beforehand; pattern, shadow and value text ignore such a
// setting.
extern "C" void lv_obj_init_draw_rect_dsc(lv_obj_t *obj, uint8_t part, lv_draw_rect_dsc_t *d) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(d);
    lv_opa_t scale = lv_obj_get_style_opa_scale(obj, part);
    d->radius = lv_obj_get_style_radius(obj, part);
    if (d->bg_opa != LV_OPA_TRANSP) {
        d->bg_opa = scaled(lv_obj_get_style_bg_opa(obj, part), scale);
        // A background too faint to be seen needs no colours, so looking them up is skipped.
        if (d->bg_opa > LV_OPA_MIN) {
            d->bg_color = lv_obj_get_style_bg_color(obj, part);
            d->bg_grad_dir = lv_obj_get_style_bg_grad_dir(obj, part);
            if (d->bg_grad_dir != LV_GRAD_DIR_NONE)
                d->bg_grad_color = lv_obj_get_style_bg_grad_color(obj, part);
            d->bg_main_color_stop = lv_obj_get_style_bg_main_stop(obj, part);
            d->bg_grad_color_stop = lv_obj_get_style_bg_grad_stop(obj, part);
            d->bg_blend_mode = lv_obj_get_style_bg_blend_mode(obj, part);
        }
    }
    d->border_width = lv_obj_get_style_border_width(obj, part);
    // From here on a feature without width, image or text ends its group early. Every getter
    // searches the style list, so this saves time each time the object is drawn.
    if (d->border_width) {
        if (d->border_opa != LV_OPA_TRANSP)
            d->border_opa = scaled(lv_obj_get_style_border_opa(obj, part), scale);
        d->border_color = lv_obj_get_style_border_color(obj, part);
        d->border_side = lv_obj_get_style_border_side(obj, part);
        d->border_post = lv_obj_get_style_border_post(obj, part);
        d->border_blend_mode = lv_obj_get_style_border_blend_mode(obj, part);
    }
    d->outline_width = lv_obj_get_style_outline_width(obj, part);
    if (d->outline_width) {
        if (d->outline_opa != LV_OPA_TRANSP)
            d->outline_opa = scaled(lv_obj_get_style_outline_opa(obj, part), scale);
        d->outline_pad = lv_obj_get_style_outline_pad(obj, part);
        d->outline_color = lv_obj_get_style_outline_color(obj, part);
        d->outline_blend_mode = lv_obj_get_style_outline_blend_mode(obj, part);
    }
    d->pattern_image = lv_obj_get_style_pattern_image(obj, part);
    if (d->pattern_image) {
        d->pattern_opa = scaled(lv_obj_get_style_pattern_opa(obj, part), scale);
        d->pattern_recolor_opa = lv_obj_get_style_pattern_recolor_opa(obj, part);
        d->pattern_recolor = lv_obj_get_style_pattern_recolor(obj, part);
        d->pattern_repeat = lv_obj_get_style_pattern_repeat(obj, part);
        d->pattern_blend_mode = lv_obj_get_style_pattern_blend_mode(obj, part);
        // In LVGL a pattern may also be a symbol, which is drawn as text and so needs a font.
        d->pattern_font = lv_obj_get_style_text_font(obj, part);
    }
    d->shadow_width = lv_obj_get_style_shadow_width(obj, part);
    if (d->shadow_width) {
        d->shadow_opa = scaled(lv_obj_get_style_shadow_opa(obj, part), scale);
        d->shadow_ofs_x = lv_obj_get_style_shadow_ofs_x(obj, part);
        d->shadow_ofs_y = lv_obj_get_style_shadow_ofs_y(obj, part);
        d->shadow_spread = lv_obj_get_style_shadow_spread(obj, part);
        d->shadow_color = lv_obj_get_style_shadow_color(obj, part);
        d->shadow_blend_mode = lv_obj_get_style_shadow_blend_mode(obj, part);
    }
    d->value_str = lv_obj_get_style_value_str(obj, part);
    if (d->value_str) {
        d->value_opa = scaled(lv_obj_get_style_value_opa(obj, part), scale);
        d->value_ofs_x = lv_obj_get_style_value_ofs_x(obj, part);
        d->value_ofs_y = lv_obj_get_style_value_ofs_y(obj, part);
        d->value_color = lv_obj_get_style_value_color(obj, part);
        d->value_font = lv_obj_get_style_value_font(obj, part);
        d->value_letter_space = lv_obj_get_style_value_letter_space(obj, part);
        d->value_line_space = lv_obj_get_style_value_line_space(obj, part);
        d->value_align = lv_obj_get_style_value_align(obj, part);
        d->value_blend_mode = lv_obj_get_style_value_blend_mode(obj, part);
    }
}

// The caller initialises d and sets any text selection first, since the selection colours are
// looked up only when both ends are given. For text too faint to see just the opacity is filled
// in, and the caller is expected to check it.
extern "C" void lv_obj_init_draw_label_dsc(lv_obj_t *obj, uint8_t part, lv_draw_label_dsc_t *d) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(d);
    d->opa = scaled(lv_obj_get_style_text_opa(obj, part), lv_obj_get_style_opa_scale(obj, part));
    if (d->opa <= LV_OPA_MIN) return;
    d->color = lv_obj_get_style_text_color(obj, part);
    d->letter_space = lv_obj_get_style_text_letter_space(obj, part);
    d->line_space = lv_obj_get_style_text_line_space(obj, part);
    d->decor = lv_obj_get_style_text_decor(obj, part);
    d->blend_mode = lv_obj_get_style_text_blend_mode(obj, part);
    d->font = lv_obj_get_style_text_font(obj, part);
    if (d->sel_start != LV_DRAW_LABEL_NO_TXT_SEL && d->sel_end != LV_DRAW_LABEL_NO_TXT_SEL) {
        d->sel_color = lv_obj_get_style_text_sel_color(obj, part);
        d->sel_bg_color = lv_obj_get_style_text_sel_bg_color(obj, part);
    }
    d->bidi_dir = lv_obj_get_base_dir(obj);
}

extern "C" void lv_obj_init_draw_img_dsc(lv_obj_t *obj, uint8_t part, lv_draw_img_dsc_t *d) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(d);
    d->opa = scaled(lv_obj_get_style_image_opa(obj, part), lv_obj_get_style_opa_scale(obj, part));
    if (d->opa <= LV_OPA_MIN) return;
    // Rotation and zoom are reset to none here, so a caller that wants them must set them after
    // this call.
    d->angle = 0;
    d->zoom = LV_IMG_ZOOM_NONE;
    // Turning and zooming are centred on the middle of the object, measured from its top left
    // corner: 40 for a width of 81.
    d->pivot.x = (lv_coord_t)(lv_area_get_width(&obj->coords) / 2);
    d->pivot.y = (lv_coord_t)(lv_area_get_height(&obj->coords) / 2);
    d->recolor_opa = lv_obj_get_style_image_recolor_opa(obj, part);
    if (d->recolor_opa > 0) d->recolor = lv_obj_get_style_image_recolor(obj, part);
    d->blend_mode = lv_obj_get_style_image_blend_mode(obj, part);
}

extern "C" void lv_obj_init_draw_line_dsc(lv_obj_t *obj, uint8_t part, lv_draw_line_dsc_t *d) {
    LV_NULL_RETURN(obj);
    LV_NULL_RETURN(d);
    d->width = lv_obj_get_style_line_width(obj, part);
    // For a line without width the opacity is left as the caller set it, so the width has to be
    // checked too.
    if (d->width == 0) return;
    d->opa = scaled(lv_obj_get_style_line_opa(obj, part), lv_obj_get_style_opa_scale(obj, part));
    if (d->opa <= LV_OPA_MIN) return;
    d->color = lv_obj_get_style_line_color(obj, part);
    d->dash_width = lv_obj_get_style_line_dash_width(obj, part);
    if (d->dash_width) d->dash_gap = lv_obj_get_style_line_dash_gap(obj, part);
    d->round_start = lv_obj_get_style_line_rounded(obj, part);
    d->round_end = d->round_start;
    d->blend_mode = lv_obj_get_style_line_blend_mode(obj, part) & 3;
}

// Works out how far the part's drawing reaches beyond the object's coordinates. One number serves
// all four sides, so it is the largest need of any feature and not the sum.
extern "C" lv_coord_t lv_obj_get_draw_rect_ext_pad_size(lv_obj_t *obj, uint8_t part) {
    LV_NULL_RETURN(obj, 0);
    lv_coord_t s = 0;
    lv_coord_t sh_w = lv_obj_get_style_shadow_width(obj, part);
    if (sh_w && lv_obj_get_style_shadow_opa(obj, part) > LV_OPA_MIN) {
        // The offset can push the shadow either way, so its size counts and not its sign. A shadow
        // of width 20 with spread 2 and offsets 0 and -5 needs 10 + 1 + 2 + 5 = 18.
        lv_coord_t ofs = LV_MATH_MAX(LV_MATH_ABS(lv_obj_get_style_shadow_ofs_x(obj, part)),
                                     LV_MATH_ABS(lv_obj_get_style_shadow_ofs_y(obj, part)));
        s = (lv_coord_t)LV_MATH_MAX(s, sh_w / 2 + 1 + lv_obj_get_style_shadow_spread(obj, part) + ofs);
    }
    const char *val = lv_obj_get_style_value_str(obj, part);
    if (val && lv_obj_get_style_value_opa(obj, part) > LV_OPA_MIN) {
        const lv_font_t *f = lv_obj_get_style_value_font(obj, part);
        lv_point_t size;
        // The value text can be aligned outside the object, so it is measured and placed as it
        // will be drawn, and its overhang is then taken on each side. Sides on which it stays
        // inside give zero or less and do not affect the maximum.
        _lv_txt_get_size(&size, val, f, lv_obj_get_style_value_letter_space(obj, part),
                         lv_obj_get_style_value_line_space(obj, part), LV_COORD_MAX, LV_TXT_FLAG_NONE);
        lv_area_t va = {0, 0, (lv_coord_t)(size.x - 1), (lv_coord_t)(size.y - 1)};
        lv_point_t p;
        _lv_area_align(&obj->coords, &va, lv_obj_get_style_value_align(obj, part), &p);
        lv_area_move(&va, (lv_coord_t)(p.x + lv_obj_get_style_value_ofs_x(obj, part)),
                     (lv_coord_t)(p.y + lv_obj_get_style_value_ofs_y(obj, part)));
        s = LV_MATH_MAX(s, (lv_coord_t)(obj->coords.x1 - va.x1));
        s = LV_MATH_MAX(s, (lv_coord_t)(obj->coords.y1 - va.y1));
        s = LV_MATH_MAX(s, (lv_coord_t)(va.x2 - obj->coords.x2));
        s = LV_MATH_MAX(s, (lv_coord_t)(va.y2 - obj->coords.y2));
    }
    lv_coord_t ow = lv_obj_get_style_outline_width(obj, part);
    if (ow && lv_obj_get_style_outline_opa(obj, part) > LV_OPA_MIN)
        s = (lv_coord_t)LV_MATH_MAX(s, lv_obj_get_style_outline_pad(obj, part) + ow);
    lv_coord_t tw = lv_obj_get_style_transform_width(obj, part),
               th = lv_obj_get_style_transform_height(obj, part);
    s = (lv_coord_t)LV_MATH_MAX(s, LV_MATH_MAX(tw, th));
    return s;
}

// ---- signals, events and drawing --------------------------------------------------------

extern "C" lv_res_t lv_signal_send(lv_obj_t *obj, lv_signal_t signal, void *param) {
    if (!obj) return LV_RES_OK;
    return obj->signal_cb ? obj->signal_cb(obj, signal, param) : (lv_res_t)LV_RES_OK;
}

extern "C" lv_res_t lv_event_send(lv_obj_t *obj, lv_event_t event, const void *data) {
    if (!obj) return LV_RES_OK;
    return lv_event_send_func(obj->event_cb, obj, event, data);
}

// Calls cb for obj and then passes the event on to the parent if obj asks for it. It returns
// LV_RES_INV when the object, or one the event was passed to, was deleted meanwhile; the caller
// must then stop using obj. obj may be null, in which case no frame is kept.
extern "C" lv_res_t lv_event_send_func(lv_event_cb_t cb, lv_obj_t *obj, lv_event_t event, const void *data) {
    EventFrame frame{obj, false, event_frames};
    if (obj) event_frames = &frame;
    const void *saved = event_data;
    event_data = data;
    lv_indev_t *indev = lv_indev_get_act();
    // The driver's feedback, such as a sound or a vibration, comes before the callback and happens
    // even if there is none. It applies only while an input device is being processed.
    if (indev && indev->driver.feedback_cb) indev->driver.feedback_cb(&indev->driver, event);
    if (cb) cb(obj, event);
    event_data = saved;
    // The frame is on this function's stack, so it must be off the list before any return. It is
    // removed through its own prev, which does not need obj to be alive.
    if (obj) event_frames = frame.prev;
    // This test must come before obj is read again, since the callback may have freed it.
    if (frame.deleted) return LV_RES_INV;
    if (obj && obj->parent_event && obj->parent) {
        // The parent is given the same data, and its own parent_event flag decides whether the
        // event climbs further. Deleting an ancestor also deletes obj, so its failure is passed
        // down to the original sender.
        if (lv_event_send(obj->parent, event, data) != LV_RES_OK) return LV_RES_INV;
    }
    return LV_RES_OK;
}

// Meaningful only inside an event callback; outside one it returns null. The data belongs to the
// sender and should not be kept after the callback.
extern "C" const void *lv_event_get_data(void) {
    return event_data;
}

extern "C" void lv_obj_set_event_cb(lv_obj_t *obj, lv_event_cb_t event_cb) {
    LV_NULL_RETURN(obj);
    obj->event_cb = event_cb;
}
// Replaces the handler and does not chain it. A widget has to save the old one with the getter and
// call it from its own, or the base behaviour is lost, including the release of the styles at
// cleanup.
extern "C" void lv_obj_set_signal_cb(lv_obj_t *obj, lv_signal_cb_t signal_cb) {
    LV_NULL_RETURN(obj);
    obj->signal_cb = signal_cb;
}
// Here too a widget keeps the old function if it still wants the plain background and border
// drawn. With null the object draws nothing, but its children are still drawn.
extern "C" void lv_obj_set_design_cb(lv_obj_t *obj, lv_design_cb_t design_cb) {
    LV_NULL_RETURN(obj);
    obj->design_cb = design_cb;
}
extern "C" lv_signal_cb_t lv_obj_get_signal_cb(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    return obj->signal_cb;
}
extern "C" lv_design_cb_t lv_obj_get_design_cb(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    return obj->design_cb;
}
extern "C" lv_event_cb_t lv_obj_get_event_cb(const lv_obj_t *obj) {
    LV_NULL_RETURN(obj, nullptr);
    return obj->event_cb;
}

// Default behaviour of every object, normally reached through the handlers of derived widgets.
// Signals it does not know are accepted with LV_RES_OK.
extern "C" lv_res_t lv_obj_signal(lv_obj_t *obj, lv_signal_t sign, void *param) {
    switch (sign) {
    case LV_SIGNAL_GET_STYLE: {
        auto *info = static_cast<lv_get_style_info_t *>(param);
        // The main part is the only one a plain object has. For others result is left as it is, so
        // a value set by a derived widget survives.
        if (info->part == LV_OBJ_PART_MAIN) info->result = &obj->style_list;
        break;
    }
    case LV_SIGNAL_GET_TYPE:
        return lv_obj_handle_get_type_signal(static_cast<lv_obj_type_t *>(param), "lv_obj");
    case LV_SIGNAL_REFR_EXT_DRAW_PAD: {
        lv_coord_t p = lv_obj_get_draw_rect_ext_pad_size(obj, LV_OBJ_PART_MAIN);
        // The maximum keeps a larger pad that another handler in the chain may have set. This
        // works because lv_obj_refresh_ext_draw_pad starts from zero.
        obj->ext_draw_pad = LV_MATH_MAX(obj->ext_draw_pad, p);
        break;
    }
    case LV_SIGNAL_STYLE_CHG:
        // Shadow, outline and value text come from the styles, so the room they need has to be
        // computed again after each change.
        lv_obj_refresh_ext_draw_pad(obj);
        break;
    case LV_SIGNAL_PRESSED:
        lv_obj_add_state(obj, LV_STATE_PRESSED);
        break;
    case LV_SIGNAL_RELEASED:
    case LV_SIGNAL_PRESS_LOST:
        lv_obj_clear_state(obj, LV_STATE_PRESSED);
        break;
    case LV_SIGNAL_FOCUS: {
        // Focus and editing are merged into one new state and set in a single step. Two separate
        // calls would refresh the styles twice and could start a transition to a state in between.
        lv_state_t s = (lv_state_t)(obj->state | LV_STATE_FOCUSED);
        if (obj->group_p && lv_group_get_editing(static_cast<lv_group_t *>(obj->group_p)))
            s |= LV_STATE_EDITED;
        else
            s &= (lv_state_t)~LV_STATE_EDITED;
        lv_obj_set_state(obj, s);
        break;
    }
    case LV_SIGNAL_DEFOCUS:
        lv_obj_clear_state(obj, LV_STATE_FOCUSED | LV_STATE_EDITED);
        break;
    case LV_SIGNAL_CLEANUP:
        // Frees the object's style list, without a refresh, as the object is about to go.
        _lv_style_list_reset(&obj->style_list);
        break;
    default:
        break;
    }
    return LV_RES_OK;
}

// Answers in COVER_CHK mode whether obj hides everything behind it within clip, which lets drawing
// start at it instead of at the screen. In the other modes it draws the part that lies under the
// children or the part above them.
extern "C" lv_design_res_t lv_obj_design(lv_obj_t *obj, const lv_area_t *clip, lv_design_mode_t mode) {
    if (mode == LV_DESIGN_COVER_CHK) {
        // With clipped corners a mask has to be active while the children are drawn, so the object
        // must not be taken as a plain cover even if it is opaque.
        if (lv_obj_get_style_clip_corner(obj, LV_OBJ_PART_MAIN)) return LV_DESIGN_RES_MASKED;
        lv_coord_t r = lv_obj_get_style_radius(obj, LV_OBJ_PART_MAIN);
        // The radius is taken into account because the corners let the background through. The
        // area has to lie inside the rounded shape, not just inside the rectangle.
        if (!_lv_area_is_in(clip, &obj->coords, r)) return LV_DESIGN_RES_NOT_COVER;
        if (lv_obj_get_style_bg_opa(obj, LV_OBJ_PART_MAIN) < LV_OPA_MAX_COVER) return LV_DESIGN_RES_NOT_COVER;
        if (lv_obj_get_style_bg_blend_mode(obj, LV_OBJ_PART_MAIN) != LV_BLEND_MODE_NORMAL)
            return LV_DESIGN_RES_NOT_COVER;
        // Even an opaque background becomes translucent during a fade, so the overall scale has to
        // be checked as well.
        if (lv_obj_get_style_opa_scale(obj, LV_OBJ_PART_MAIN) < LV_OPA_MAX_COVER)
            return LV_DESIGN_RES_NOT_COVER;
        return LV_DESIGN_RES_COVER;
    }
    if (mode == LV_DESIGN_DRAW_MAIN) {
        lv_draw_rect_dsc_t d;
        lv_draw_rect_dsc_init(&d);
        // With border_post the border is drawn over the children, after them.
        if (lv_obj_get_style_border_post(obj, LV_OBJ_PART_MAIN)) d.border_opa = LV_OPA_TRANSP;
        lv_obj_init_draw_rect_dsc(obj, LV_OBJ_PART_MAIN, &d);
        lv_draw_rect(&obj->coords, clip, &d);
        // The mask is added after the object's own rectangle and stays active for all the
        // children, so they are cut at the rounded corners. It is registered under obj, by which
        // the post step finds it. If memory runs out, the children are drawn without clipping.
        if (lv_obj_get_style_clip_corner(obj, LV_OBJ_PART_MAIN)) {
            auto *mp =
                static_cast<lv_draw_mask_radius_param_t *>(lv_mem_alloc(sizeof(lv_draw_mask_radius_param_t)));
            if (mp) {
                lv_draw_mask_radius_init(mp, &obj->coords, lv_obj_get_style_radius(obj, LV_OBJ_PART_MAIN),
                                         false);
                lv_draw_mask_add(mp, obj);
            }
        }
    } else if (mode == LV_DESIGN_DRAW_POST) {
        // Takes the mask away once the children are done and frees the block that the main step
        // allocated. It has to happen before the next sibling is drawn, or that one would be
        // clipped as well.
        if (lv_obj_get_style_clip_corner(obj, LV_OBJ_PART_MAIN)) lv_mem_free(lv_draw_mask_remove_custom(obj));
        if (lv_obj_get_style_border_post(obj, LV_OBJ_PART_MAIN)) {
            lv_draw_rect_dsc_t d;
            lv_draw_rect_dsc_init(&d);
            d.bg_opa = LV_OPA_TRANSP;
            d.pattern_opa = LV_OPA_TRANSP;
            d.shadow_opa = LV_OPA_TRANSP;
            d.value_opa = LV_OPA_TRANSP;
            d.outline_opa = LV_OPA_TRANSP;
            lv_obj_init_draw_rect_dsc(obj, LV_OBJ_PART_MAIN, &d);
            // Filling the descriptor set the pattern, shadow and value opacities again, so the
            // features are switched off once more by width or pointer. Only the border is left to
            // draw; otherwise the rest would cover the children.
            d.bg_opa = LV_OPA_TRANSP;
            d.shadow_width = 0;
            d.outline_width = 0;
            d.value_str = nullptr;
            d.pattern_image = nullptr;
            lv_draw_rect(&obj->coords, clip, &d);
        }
    }
    return LV_DESIGN_RES_OK;
}

// Draws obj and its children within clip: the main part, the children from
// the oldest (bottom) to the newest, then the post part.
void _lv_obj_draw_tree(lv_obj_t *obj, const lv_area_t *clip) {
    if (obj->hidden) return;
    // The object itself may draw into its pad, so it is skipped only when clip misses this wider
    // area too. Its children are then skipped with it.
    lv_area_t own = obj->coords;
    own.x1 -= obj->ext_draw_pad;
    own.y1 -= obj->ext_draw_pad;
    own.x2 += obj->ext_draw_pad;
    own.y2 += obj->ext_draw_pad;
    lv_area_t c;
    if (!_lv_area_intersect(&c, clip, &own)) return;
    if (obj->design_cb) obj->design_cb(obj, &c, LV_DESIGN_DRAW_MAIN);
    lv_area_t inner;
    // Children are clipped at the object's plain coordinates, without the pad, and each level
    // narrows the area further. The post part below runs even if this area is empty, so that a
    // mask added in the main part is removed.
    if (_lv_area_intersect(&inner, clip, &obj->coords)) {
        lv_obj_t *ch;
        _LV_LL_READ_BACK(obj->child_ll, ch) _lv_obj_draw_tree(ch, &inner);
    }
    if (obj->design_cb) obj->design_cb(obj, &c, LV_DESIGN_DRAW_POST);
}

// ---- fading: an animation of the opacity scale ------------------------------------------

namespace {
// Called by the animation with each new value. It writes a local style property of the object, so
// the value stays in its style after the animation has ended.
void fade_cb(void *obj, lv_anim_value_t v) {
    lv_obj_set_style_local_opa_scale(static_cast<lv_obj_t *>(obj), LV_OBJ_PART_MAIN, LV_STATE_DEFAULT,
                                     (lv_opa_t)v);
}
void fade(lv_obj_t *obj, uint32_t time, uint32_t delay, lv_opa_t from, lv_opa_t to) {
    lv_anim_t a;
    lv_anim_init(&a);
    // The object serves as the animation's variable, which is how del_core finds and stops a fade
    // when the object is deleted.
    lv_anim_set_var(&a, obj);
    lv_anim_set_values(&a, from, to);
    lv_anim_set_exec_cb(&a, fade_cb);
    lv_anim_set_time(&a, time);
    lv_anim_set_delay(&a, delay);
    lv_anim_start(&a);
}
} // namespace

extern "C" void lv_obj_fade_in(lv_obj_t *obj, uint32_t time, uint32_t delay) {
    LV_NULL_RETURN(obj);
    fade(obj, time, delay, LV_OPA_TRANSP, LV_OPA_COVER);
}
// At the end the object is fully transparent but still in the tree, and its hidden flag is not
// set. Hide or delete it separately if it should also stop taking input.
extern "C" void lv_obj_fade_out(lv_obj_t *obj, uint32_t time, uint32_t delay) {
    LV_NULL_RETURN(obj);
    fade(obj, time, delay, LV_OPA_COVER, LV_OPA_TRANSP);
}
