// Input devices: each is read by a task; a pointer presses, drags and
// releases the object under it, a keypad (or encoder) works on its group's
// focused object. Every signal and event is followed by a check that the
// object was not deleted by it.
#include <string.h>

#include "lv_internal.h"

namespace {

lv_ll_t indev_ll;
bool indev_ready;
// The device being processed; null again when its read task ends.
lv_indev_t *indev_act;
// The object that device is working on. _lv_indev_obj_deleted clears it, which is how the code
// below notices a deletion in the middle of its events.
lv_obj_t *indev_obj_act;

lv_ll_t *indevs() {
    if (!indev_ready) {
        _lv_ll_init(&indev_ll, sizeof(lv_indev_t));
        indev_ready = true;
    }
    return &indev_ll;
}

// The object was deleted by what was just sent to it.
bool gone(lv_indev_t *i) {
    // reset_query is also set by lv_indev_reset, so a handler that resets the device ends the
    // current processing as well.
    return i->proc.reset_query || !indev_obj_act;
}

// Climbs as long as drag_parent is set: pressing a label with that flag inside a button drags the
// button.
lv_obj_t *drag_target(lv_obj_t *obj) {
    while (obj && obj->drag_parent && obj->parent)
        obj = obj->parent;
    return obj;
}

// One read period of a drag. Moves are only added up until drag_limit is reached; from then on the
// target follows the pointer in the allowed directions.
void drag(lv_indev_t *i) {
    auto &p = i->proc.pointer;
    lv_obj_t *target = drag_target(p.act_obj);
    if (!target || !target->drag) return;
    p.drag_sum.x = (lv_coord_t)(p.drag_sum.x + p.vect.x);
    p.drag_sum.y = (lv_coord_t)(p.drag_sum.y + p.vect.y);
    lv_drag_dir_t dir = target->drag_dir;
    if (!p.drag_limit_out) {
        bool hor = LV_MATH_ABS(p.drag_sum.x) >= i->driver.drag_limit,
             ver = LV_MATH_ABS(p.drag_sum.y) >= i->driver.drag_limit;
        // Reaching the limit counts only along an axis the target may move on; LV_DRAG_DIR_ONE
        // accepts either and settles on one just below.
        if (((dir & LV_DRAG_DIR_HOR) || dir == LV_DRAG_DIR_ONE) && hor) p.drag_limit_out = 1;
        if (((dir & LV_DRAG_DIR_VER) || dir == LV_DRAG_DIR_ONE) && ver) p.drag_limit_out = 1;
        if (!p.drag_limit_out) return;
        // The longer distance decides the axis for the rest of the drag: a sum of (12, 5) locks to
        // horizontal, and a tie goes to vertical.
        p.drag_dir = dir == LV_DRAG_DIR_ONE ? (LV_MATH_ABS(p.drag_sum.x) > LV_MATH_ABS(p.drag_sum.y)
                                                   ? (lv_drag_dir_t)LV_DRAG_DIR_HOR
                                                   : (lv_drag_dir_t)LV_DRAG_DIR_VER)
                                            : dir;
        lv_coord_t dx = (p.drag_dir & LV_DRAG_DIR_HOR) ? p.drag_sum.x : 0;
        lv_coord_t dy = (p.drag_dir & LV_DRAG_DIR_VER) ? p.drag_sum.y : 0;
        // The first step covers the whole distance since the press, so the object catches up with
        // the pointer. With a limit of 10 and three moves of 4, nothing happens twice, then the
        // object moves by 12.
        p.vect = {dx, dy};
    }
    lv_coord_t dx = (p.drag_dir & LV_DRAG_DIR_HOR) ? p.vect.x : 0;
    lv_coord_t dy = (p.drag_dir & LV_DRAG_DIR_VER) ? p.vect.y : 0;
    // DRAG_BEGIN waits for a move along an allowed axis.
    if (dx == 0 && dy == 0) return;
    if (!p.drag_in_prog) {
        p.drag_in_prog = 1;
        lv_signal_send(target, LV_SIGNAL_DRAG_BEGIN, i);
        if (gone(i)) return;
        lv_event_send(target, LV_EVENT_DRAG_BEGIN, nullptr);
        if (gone(i)) return;
    }
    lv_obj_set_pos(target, (lv_coord_t)(lv_obj_get_x(target) + dx), (lv_coord_t)(lv_obj_get_y(target) + dy));
}

// The drag is over: DRAG_END to what was dragged.
void throw_end(lv_indev_t *i, lv_obj_t *target) {
    auto &p = i->proc.pointer;
    // Cleared before the signals, so a DRAG_END handler that asks lv_indev_is_dragging gets false.
    p.drag_in_prog = 0;
    p.drag_throw_vect = {0, 0};
    if (!target) return;
    // Makes gone() watch the dragged object, which may be a parent of the one pressed.
    indev_obj_act = target;
    lv_signal_send(target, LV_SIGNAL_DRAG_END, i);
    if (gone(i)) return;
    lv_event_send(target, LV_EVENT_DRAG_END, nullptr);
}

// One read period of a throw: the released object moves on by the throw
// vector, which loses drag_throw percent each period; the throw ends when
// the vector is spent or the object no longer moves (held at an edge).
void drag_throw(lv_indev_t *i) {
    auto &p = i->proc.pointer;
    if (!p.drag_in_prog) return;
    // last_obj is used because proc_release has already cleared act_obj when a throw goes on.
    lv_obj_t *target = drag_target(p.last_obj);
    if (!target || !target->drag_throw) {
        throw_end(i, target);
        return;
    }
    // Capped at 100 so the subtraction cannot wrap. With drag_throw at 10, a vector of 20 becomes
    // 18, then 16, then 14, since the division drops fractions; the cast to int keeps negative
    // speeds negative.
    unsigned keep = 100u - LV_MATH_MIN(i->driver.drag_throw, (uint8_t)100);
    p.drag_throw_vect = {(lv_coord_t)(p.drag_throw_vect.x * (int)keep / 100),
                         (lv_coord_t)(p.drag_throw_vect.y * (int)keep / 100)};
    lv_coord_t dx = (p.drag_dir & LV_DRAG_DIR_HOR) ? p.drag_throw_vect.x : 0;
    lv_coord_t dy = (p.drag_dir & LV_DRAG_DIR_VER) ? p.drag_throw_vect.y : 0;
    if (dx == 0 && dy == 0) {
        throw_end(i, target);
        return;
    }
    indev_obj_act = target;
    lv_area_t before = target->coords;
    lv_obj_set_pos(target, (lv_coord_t)(lv_obj_get_x(target) + dx), (lv_coord_t)(lv_obj_get_y(target) + dy));
    if (gone(i)) return;
    // Compares the real position with the one before: lv_obj_set_pos may have been answered by a
    // move back. An axis without speed does not keep the throw alive.
    if ((dx == 0 || target->coords.x1 == before.x1) && (dy == 0 || target->coords.y1 == before.y1))
        throw_end(i, target);
}

void proc_press(lv_indev_t *i) {
    auto &p = i->proc.pointer;
    // A press ends the throw still going from the last release.
    if (!p.act_obj && p.drag_in_prog) {
        throw_end(i, drag_target(p.last_obj));
        // Only reset_query is tested, not gone(): with nothing to throw, indev_obj_act may rightly
        // be null here.
        if (i->proc.reset_query) return;
    }
    indev_obj_act = p.act_obj;
    // After lv_indev_wait_release a held press does nothing more until the pointer is let go.
    if (i->proc.wait_until_release) return;
    lv_disp_t *disp = i->driver.disp;
    bool new_search = false;
    if (!indev_obj_act)
        new_search = true;
    else if (!p.drag_in_prog && !lv_obj_is_protected(indev_obj_act, LV_PROTECT_PRESS_LOST))
        new_search = true;
    if (new_search && disp) {
        // Layers are searched from the top down: system layer, top layer, then the active screen.
        lv_obj_t *found = lv_indev_search_obj(disp->sys_layer, &p.act_point);
        if (!found) found = lv_indev_search_obj(disp->top_layer, &p.act_point);
        if (!found) found = lv_indev_search_obj(disp->act_scr, &p.act_point);
        indev_obj_act = found;
    }
    if (indev_obj_act != p.act_obj) {
        // Makes the move of this period zero, so a newly pressed object does not jump by the
        // distance from the last touch.
        p.last_point = p.act_point;
        if (p.act_obj) {
            lv_obj_t *lost = p.act_obj;
            lv_signal_send(lost, LV_SIGNAL_PRESS_LOST, i);
            // indev_obj_act can be null here simply because the pointer is now over nothing, so
            // only the reset flag tells of a deletion.
            if (i->proc.reset_query) return;
            lv_event_send(lost, LV_EVENT_PRESS_LOST, nullptr);
            if (i->proc.reset_query) return;
        }
        p.act_obj = indev_obj_act;
        p.last_obj = indev_obj_act;
        if (indev_obj_act) {
            // A new object starts a press of its own: the long press timer, the drag sum and the
            // throw speed begin again.
            i->proc.pr_timestamp = lv_tick_get();
            i->proc.long_pr_sent = 0;
            p.drag_limit_out = 0;
            p.drag_in_prog = 0;
            p.drag_sum = {0, 0};
            p.vect = {0, 0};
            p.drag_throw_vect = {0, 0};
            // Objects marked "top" come to the foreground when pressed.
            for (lv_obj_t *o = indev_obj_act; o; o = o->parent)
                if (o->top) {
                    lv_obj_move_foreground(o);
                    // Only the nearest marked object, going from the pressed one up through its
                    // parents, is raised.
                    break;
                }
            lv_signal_send(indev_obj_act, LV_SIGNAL_PRESSED, i);
            if (gone(i)) return;
            lv_event_send(indev_obj_act, LV_EVENT_PRESSED, nullptr);
            if (gone(i)) return;
            p.last_pressed = indev_obj_act;
        }
    }
    p.vect = {(lv_coord_t)(p.act_point.x - p.last_point.x), (lv_coord_t)(p.act_point.y - p.last_point.y)};
    // The throw speed: the recent moves, older ones fading.
    auto follow = [](lv_coord_t t, lv_coord_t v) {
        // Keeps 5/8 of the old speed, moves it one step towards zero so it dies out in spite of
        // rounding, then adds half of the new move. From rest, steady moves of 16 give 8, then 12,
        // then 14.
        t = (lv_coord_t)((t * 5) >> 3);
        if (t < 0) t++;
        if (t > 0) t--;
        return (lv_coord_t)(t + ((v * 4) >> 3));
    };
    p.drag_throw_vect = {follow(p.drag_throw_vect.x, p.vect.x), follow(p.drag_throw_vect.y, p.vect.y)};
    if (!indev_obj_act) return;
    // Before PRESSING, so its handlers see the object where the drag has put it.
    drag(i);
    if (gone(i)) return;
    lv_signal_send(indev_obj_act, LV_SIGNAL_PRESSING, i);
    if (gone(i)) return;
    lv_event_send(indev_obj_act, LV_EVENT_PRESSING, nullptr);
    if (gone(i)) return;
    // A drag is never a long press. The first long press is measured from pr_timestamp, the
    // repeats from the one sent last: with times of 400 and 100 ms they come after just over 400
    // ms and then at least 100 ms apart.
    if (!p.drag_in_prog && !i->proc.long_pr_sent &&
        lv_tick_elaps(i->proc.pr_timestamp) > i->driver.long_press_time) {
        lv_signal_send(indev_obj_act, LV_SIGNAL_LONG_PRESS, i);
        if (gone(i)) return;
        lv_event_send(indev_obj_act, LV_EVENT_LONG_PRESSED, nullptr);
        if (gone(i)) return;
        // Keeps the release from sending SHORT_CLICKED later, besides switching to the repeats.
        i->proc.long_pr_sent = 1;
        i->proc.longpr_rep_timestamp = lv_tick_get();
    } else if (!p.drag_in_prog && i->proc.long_pr_sent &&
               lv_tick_elaps(i->proc.longpr_rep_timestamp) > i->driver.long_press_rep_time) {
        lv_signal_send(indev_obj_act, LV_SIGNAL_LONG_PRESS_REP, i);
        if (gone(i)) return;
        lv_event_send(indev_obj_act, LV_EVENT_LONG_PRESSED_REPEAT, nullptr);
        if (gone(i)) return;
        i->proc.longpr_rep_timestamp = lv_tick_get();
    }
}

// Runs in each period while the pointer is up, not just at the moment of release; the later runs
// carry a throw on.
void proc_release(lv_indev_t *i) {
    auto &p = i->proc.pointer;
    if (i->proc.wait_until_release) {
        // The press being waited out ends silently: without act_obj the block below is skipped.
        // With last_obj cleared too, drag_throw finds no target and just ends a drag still in
        // progress.
        p.act_obj = nullptr;
        p.last_obj = nullptr;
        i->proc.pr_timestamp = 0;
        i->proc.longpr_rep_timestamp = 0;
        i->proc.wait_until_release = 0;
    }
    indev_obj_act = p.act_obj;
    if (indev_obj_act) {
        // Decides what the release means: without a drag the object gets SHORT_CLICKED (unless a
        // long press was sent), CLICKED and RELEASED, after a drag only RELEASED of these.
        bool dragged = p.drag_in_prog;
        lv_signal_send(indev_obj_act, LV_SIGNAL_RELEASED, i);
        if (gone(i)) return;
        if (!dragged) {
            if (!i->proc.long_pr_sent) {
                lv_event_send(indev_obj_act, LV_EVENT_SHORT_CLICKED, nullptr);
                if (gone(i)) return;
            }
            lv_event_send(indev_obj_act, LV_EVENT_CLICKED, nullptr);
            if (gone(i)) return;
        }
        lv_event_send(indev_obj_act, LV_EVENT_RELEASED, nullptr);
        if (gone(i)) return;
        // A click focuses the object in its group.
        if (!dragged) {
            lv_obj_t *f = lv_obj_get_focused_obj(indev_obj_act);
            auto *g = f ? static_cast<lv_group_t *>(f->group_p) : nullptr;
            // A group can opt out with lv_group_set_click_focus; lv_group_focus_obj also does
            // nothing while the group is frozen.
            if (g && lv_group_get_click_focus(g)) lv_group_focus_obj(f);
            if (gone(i)) return;
        }
        bool thrown = false;
        if (dragged) {
            lv_obj_t *target = drag_target(indev_obj_act);
            if (target->drag_throw) {
                // It goes on moving from the read periods that follow.
                thrown = true;
                // drag_throw finds the target through last_obj in the coming periods, while
                // act_obj is cleared below.
                p.last_obj = indev_obj_act;
                lv_signal_send(target, LV_SIGNAL_DRAG_THROW_BEGIN, nullptr);
                if (gone(i)) return;
                lv_event_send(target, LV_EVENT_DRAG_THROW_BEGIN, nullptr);
                if (gone(i)) return;
            } else {
                // Without a throw the drag ends here; with one, DRAG_END is sent only when the
                // throw is over.
                throw_end(i, target);
                if (gone(i)) return;
            }
        }
        p.act_obj = nullptr;
        i->proc.pr_timestamp = 0;
        i->proc.longpr_rep_timestamp = 0;
        p.drag_limit_out = 0;
        p.drag_sum = {0, 0};
        // After a throw has begun, drag_in_prog must stay set, since drag_throw gives up without
        // it.
        if (!thrown) {
            p.drag_in_prog = 0;
            return;
        }
    }
    p.drag_limit_out = 0;
    p.drag_sum = {0, 0};
    // Reached in the period of the release, for the first step of the throw, and in later released
    // periods. With no drag in progress it returns at once.
    drag_throw(i);
}

// Works out nothing itself but keeps the two points in order: act_point is set first, and
// last_point takes it over only after the processing, which needs the difference between them.
void pointer_proc(lv_indev_t *i, const lv_indev_data_t *d) {
    i->proc.pointer.act_point = d->point;
    if (i->cursor &&
        (i->proc.pointer.last_point.x != d->point.x || i->proc.pointer.last_point.y != d->point.y))
        lv_obj_set_pos(i->cursor, d->point.x, d->point.y);
    if (i->proc.state == LV_INDEV_STATE_PR)
        proc_press(i);
    else
        proc_release(i);
    i->proc.pointer.last_point = i->proc.pointer.act_point;
}

// Compares the new state with last_state to tell a press, a hold and a release apart. ENTER acts
// on the focused object like a pointer's press; other keys go to the group.
void keypad_proc(lv_indev_t *i, const lv_indev_data_t *d) {
    auto &k = i->proc.keypad;
    if (d->state == LV_INDEV_STATE_PR && i->proc.wait_until_release) return;
    if (d->state == LV_INDEV_STATE_REL && i->proc.wait_until_release) {
        i->proc.wait_until_release = 0;
        i->proc.pr_timestamp = 0;
        i->proc.long_pr_sent = 0;
        // With the last state set to released, the release that ends the waiting matches none of
        // the branches below, so no click is sent.
        k.last_state = LV_INDEV_STATE_REL;
    }
    lv_group_t *g = i->group;
    if (!g) return;
    indev_obj_act = lv_group_get_focused(g);
    if (!indev_obj_act) return;
    // On release the key saved at the press counts, whatever the driver reports then.
    uint32_t key = d->state == LV_INDEV_STATE_PR ? d->key : k.last_key;
    if (d->state == LV_INDEV_STATE_PR && k.last_state == LV_INDEV_STATE_REL) {
        i->proc.pr_timestamp = lv_tick_get();
        k.last_key = d->key;
        key = d->key;
        if (key == LV_KEY_ENTER) {
            lv_signal_send(indev_obj_act, LV_SIGNAL_PRESSED, i);
            if (gone(i)) return;
            lv_event_send(indev_obj_act, LV_EVENT_PRESSED, nullptr);
            if (gone(i)) return;
        } else if (key == LV_KEY_ESC) {
            // ESC reaches the object twice, first as a key and then as a CANCEL event, if it
            // survives the first.
            lv_group_send_data(g, LV_KEY_ESC);
            if (gone(i)) return;
            lv_event_send(indev_obj_act, LV_EVENT_CANCEL, nullptr);
            if (gone(i)) return;
        } else if (key == LV_KEY_NEXT) {
            // Edit mode is left before the focus moves, so the next object does not start out
            // being edited.
            lv_group_set_editing(g, false);
            lv_group_focus_next(g);
        } else if (key == LV_KEY_PREV) {
            lv_group_set_editing(g, false);
            lv_group_focus_prev(g);
        } else {
            lv_group_send_data(g, key);
        }
    } else if (d->state == LV_INDEV_STATE_PR && k.last_state == LV_INDEV_STATE_PR) {
        if (key == LV_KEY_ENTER) {
            lv_signal_send(indev_obj_act, LV_SIGNAL_PRESSING, i);
            if (gone(i)) return;
            lv_event_send(indev_obj_act, LV_EVENT_PRESSING, nullptr);
            if (gone(i)) return;
        }
        // The timer runs for any key, but only ENTER sends long press events. For the others
        // long_pr_sent just starts the repeats.
        if (!i->proc.long_pr_sent && lv_tick_elaps(i->proc.pr_timestamp) > i->driver.long_press_time) {
            i->proc.long_pr_sent = 1;
            i->proc.longpr_rep_timestamp = lv_tick_get();
            if (key == LV_KEY_ENTER) {
                lv_signal_send(indev_obj_act, LV_SIGNAL_LONG_PRESS, i);
                if (gone(i)) return;
                lv_event_send(indev_obj_act, LV_EVENT_LONG_PRESSED, nullptr);
                if (gone(i)) return;
            }
        } else if (i->proc.long_pr_sent &&
                   lv_tick_elaps(i->proc.longpr_rep_timestamp) > i->driver.long_press_rep_time) {
            i->proc.longpr_rep_timestamp = lv_tick_get();
            if (key == LV_KEY_ENTER) {
                lv_event_send(indev_obj_act, LV_EVENT_LONG_PRESSED_REPEAT, nullptr);
                if (gone(i)) return;
            } else if (key == LV_KEY_NEXT) {
                // A held NEXT or PREV keeps moving the focus, one object per repeat period.
                lv_group_focus_next(g);
            } else if (key == LV_KEY_PREV) {
                lv_group_focus_prev(g);
            } else {
                lv_group_send_data(g, key);
            }
        }
    } else if (d->state == LV_INDEV_STATE_REL && k.last_state == LV_INDEV_STATE_PR) {
        // The other keys did their work when pressed, so their release sends nothing.
        if (key == LV_KEY_ENTER) {
            lv_signal_send(indev_obj_act, LV_SIGNAL_RELEASED, i);
            if (gone(i)) return;
            if (!i->proc.long_pr_sent) {
                lv_event_send(indev_obj_act, LV_EVENT_SHORT_CLICKED, nullptr);
                if (gone(i)) return;
            }
            lv_event_send(indev_obj_act, LV_EVENT_CLICKED, nullptr);
            if (gone(i)) return;
            lv_event_send(indev_obj_act, LV_EVENT_RELEASED, nullptr);
            if (gone(i)) return;
        }
        i->proc.pr_timestamp = 0;
        i->proc.long_pr_sent = 0;
    }
    k.last_state = d->state;
}

// Turns the steps first and handles the button after, so in one reading the press goes to the
// object the turn has reached.
void encoder_proc(lv_indev_t *i, const lv_indev_data_t *d) {
    lv_group_t *g = i->group;
    if (!g) return;
    // Turning moves the focus (or, while editing, sends arrows); the button is ENTER.
    for (int16_t s = d->enc_diff; s > 0; s--) {
        if (lv_group_get_editing(g))
            lv_group_send_data(g, LV_KEY_RIGHT);
        else
            lv_group_focus_next(g);
    }
    // One action per step: enc_diff of -2 moves the focus back twice or sends LEFT twice. Edit
    // mode is asked anew at each step because a handler may change it.
    for (int16_t s = d->enc_diff; s < 0; s++) {
        if (lv_group_get_editing(g))
            lv_group_send_data(g, LV_KEY_LEFT);
        else
            lv_group_focus_prev(g);
    }
    // A copy, since the reading is const; with the key replaced, keypad_proc handles the button,
    // long press included.
    lv_indev_data_t k = *d;
    k.key = LV_KEY_ENTER;
    keypad_proc(i, &k);
}

void button_proc(lv_indev_t *i, const lv_indev_data_t *d) {
    if (!i->btn_points) return;
    lv_indev_data_t p = *d;
    // A hardware button stands for a fixed point on the screen and is then treated as a pointer
    // there. btn_id must be a valid index into btn_points.
    p.point = i->btn_points[d->btn_id];
    pointer_proc(i, &p);
}

} // namespace

extern "C" void lv_indev_drv_init(lv_indev_drv_t *drv) {
    LV_NULL_RETURN(drv);
    // Wipes the whole struct, so it must be called before the caller fills in its own fields.
    memset(drv, 0, sizeof *drv);
    drv->type = LV_INDEV_TYPE_NONE;
    drv->drag_limit = LV_INDEV_DEF_DRAG_LIMIT;
    drv->drag_throw = LV_INDEV_DEF_DRAG_THROW;
    drv->long_press_time = LV_INDEV_DEF_LONG_PRESS_TIME;
    drv->long_press_rep_time = LV_INDEV_DEF_LONG_PRESS_REP_TIME;
    drv->gesture_limit = LV_INDEV_DEF_GESTURE_LIMIT;
    drv->gesture_min_velocity = LV_INDEV_DEF_GESTURE_MIN_VELOCITY;
}

extern "C" lv_indev_t *lv_indev_drv_register(lv_indev_drv_t *drv) {
    LV_NULL_RETURN(drv, nullptr);
    if (!drv->disp) drv->disp = lv_disp_get_default();
    if (!drv->disp) {
        LV_LOG_WARN("no display for the input device");
        return nullptr;
    }
    auto *i = static_cast<lv_indev_t *>(_lv_ll_ins_head(indevs()));
    if (!i) return nullptr;
    memset(i, 0, sizeof *i);
    // The device keeps a copy, so later changes to drv have no effect on it. Only the chosen
    // display and the read task are written back to the caller's struct.
    i->driver = *drv;
    i->proc.reset_query = 1;
    // The task gets the device as user data, which is how _lv_indev_read_task finds it.
    i->driver.read_task = lv_task_create(_lv_indev_read_task, LV_INDEV_DEF_READ_PERIOD, LV_TASK_PRIO_HIGH, i);
    if (!i->driver.read_task) {
        // Without a task the device would never be read, so it is taken off the list again.
        _lv_ll_remove(indevs(), i);
        lv_mem_free(i);
        return nullptr;
    }
    drv->read_task = i->driver.read_task;
    return i;
}

// Reads the device as long as the driver reports more data, and runs each reading through the
// handler for its type.
extern "C" void _lv_indev_read_task(lv_task_t *task) {
    auto *i = static_cast<lv_indev_t *>(task->user_data);
    if (i->proc.disabled || !i->driver.read_cb) return;
    bool more;
    // At most 100 readings per run, so a driver that always reports more cannot hold up the other
    // tasks.
    int guard = 100;
    do {
        lv_indev_data_t d;
        memset(&d, 0, sizeof d);
        // The last point or key is filled in first, so a driver may leave it untouched, for
        // example when it reports a release.
        if (i->driver.type == LV_INDEV_TYPE_POINTER)
            d.point = i->proc.pointer.act_point;
        else if (i->driver.type == LV_INDEV_TYPE_KEYPAD)
            d.key = i->proc.keypad.last_key;
        more = i->driver.read_cb(&i->driver, &d);
        if (d.state == LV_INDEV_STATE_PR) lv_disp_trig_activity(i->driver.disp);
        indev_act = i;
        i->proc.state = d.state;
        // Handles a reset asked for between two runs, before old object pointers can be used.
        if (i->proc.reset_query) {
            // a reset clears what was pressed before
            i->proc.pointer.act_obj = nullptr;
            i->proc.pointer.last_obj = nullptr;
            i->proc.pointer.last_pressed = nullptr;
            i->proc.long_pr_sent = 0;
            i->proc.pr_timestamp = 0;
            i->proc.pointer.drag_in_prog = 0;
            i->proc.pointer.drag_limit_out = 0;
            i->proc.pointer.drag_sum = {0, 0};
            i->proc.reset_query = 0;
        }
        switch (i->driver.type) {
        case LV_INDEV_TYPE_POINTER:
            pointer_proc(i, &d);
            break;
        case LV_INDEV_TYPE_KEYPAD:
            keypad_proc(i, &d);
            break;
        case LV_INDEV_TYPE_ENCODER:
            encoder_proc(i, &d);
            break;
        case LV_INDEV_TYPE_BUTTON:
            button_proc(i, &d);
            break;
        default:
            break;
        }
        // Handles a reset raised by the events just sent, such as a deletion. It must happen
        // before the next round of the loop, as act_obj and last_obj may point to a deleted
        // object.
        if (i->proc.reset_query) {
            i->proc.pointer.act_obj = nullptr;
            i->proc.pointer.last_obj = nullptr;
            i->proc.pointer.drag_in_prog = 0;
            i->proc.reset_query = 0;
        }
    } while (more && --guard);
    indev_act = nullptr;
    indev_obj_act = nullptr;
}

// Has to be called when an object is deleted. It looks at each device, because one may hold an
// object that was deleted from another's event or from ordinary code.
void _lv_indev_obj_deleted(lv_obj_t *obj) {
    if (!indev_ready) return;
    lv_indev_t *i;
    _LV_LL_READ(indev_ll, i) {
        auto &p = i->proc.pointer;
        // act_obj and last_obj are not cleared here but by the read task, which sees the flag.
        if (p.act_obj == obj || p.last_obj == obj || p.last_pressed == obj) i->proc.reset_query = 1;
        if (p.last_pressed == obj) p.last_pressed = nullptr;
        if (i->cursor == obj) i->cursor = nullptr;
    }
    // Makes gone() true for the handler that is running now.
    if (indev_obj_act == obj) indev_obj_act = nullptr;
}

extern "C" lv_indev_t *lv_indev_get_next(lv_indev_t *i) {
    // Passing null starts the walk at the head of the list.
    return static_cast<lv_indev_t *>(i ? _lv_ll_get_next(indevs(), i) : _lv_ll_get_head(indevs()));
}
extern "C" lv_indev_t *lv_indev_get_act(void) {
    return indev_act;
}
extern "C" void lv_indev_set_group(lv_indev_t *i, lv_group_t *g) {
    LV_NULL_RETURN(i);
    // Other device types ignore the call, as only the keypad and encoder handlers use a group.
    if (i->driver.type == LV_INDEV_TYPE_KEYPAD || i->driver.type == LV_INDEV_TYPE_ENCODER) i->group = g;
}
extern "C" void lv_indev_set_cursor(lv_indev_t *i, lv_obj_t *cur) {
    LV_NULL_RETURN(i);
    if (i->driver.type != LV_INDEV_TYPE_POINTER) return;
    i->cursor = cur;
    if (cur) {
        // The system layer is above the others, so the cursor stays visible over the rest of the
        // screen.
        lv_obj_set_parent(cur, lv_disp_get_layer_sys(i->driver.disp));
        lv_obj_set_pos(cur, i->proc.pointer.act_point.x, i->proc.pointer.act_point.y);
        // Otherwise the search, which begins in the system layer, could find the cursor itself
        // under the point.
        lv_obj_set_click(cur, false);
    }
}
// A null obj resets the device whatever it holds; a given one only if it is pressed or was last
// pressed. A null device applies this to each one. The state is cleared at the device's next read,
// or at the end of the current one.
extern "C" void lv_indev_reset(lv_indev_t *i, lv_obj_t *obj) {
    if (i) {
        if (!obj || i->proc.pointer.act_obj == obj || i->proc.pointer.last_obj == obj)
            i->proc.reset_query = 1;
        return;
    }
    for (lv_indev_t *x = lv_indev_get_next(nullptr); x; x = lv_indev_get_next(x))
        lv_indev_reset(x, obj);
}
extern "C" void lv_indev_get_point(const lv_indev_t *i, lv_point_t *point) {
    LV_NULL_RETURN(i);
    LV_NULL_RETURN(point);
    // Devices that have no position report (-1, -1).
    if (i->driver.type != LV_INDEV_TYPE_POINTER && i->driver.type != LV_INDEV_TYPE_BUTTON)
        *point = {-1, -1};
    else
        *point = i->proc.pointer.act_point;
}
extern "C" uint32_t lv_indev_get_key(const lv_indev_t *i) {
    LV_NULL_RETURN(i, 0);
    // An encoder gives 0 too, although its button is handled as ENTER.
    return i->driver.type == LV_INDEV_TYPE_KEYPAD ? i->proc.keypad.last_key : 0;
}
extern "C" bool lv_indev_is_dragging(const lv_indev_t *i) {
    if (!i) return false;
    return i->proc.pointer.drag_in_prog;
}
extern "C" lv_obj_t *lv_indev_get_obj_act(void) {
    return indev_obj_act;
}
extern "C" void lv_indev_wait_release(lv_indev_t *i) {
    LV_NULL_RETURN(i);
    // Until the next release a held press sends nothing, and that release sends no click either.
    i->proc.wait_until_release = 1;
}

// The topmost clickable object under the point: children before their parent,
// the newest child first.
extern "C" lv_obj_t *lv_indev_search_obj(lv_obj_t *obj, lv_point_t *point) {
    if (!obj || !point || obj->hidden) return nullptr;
    // A miss ends the search for the children too, so a part of a child outside its parent's hit
    // area cannot be pressed.
    if (!lv_obj_hittest(obj, point)) return nullptr;
    lv_obj_t *c;
    _LV_LL_READ(obj->child_ll, c) {
        lv_obj_t *f = lv_indev_search_obj(c, point);
        if (f) return f;
    }
    if (!obj->click) return nullptr;
    // A disabled object lets the press through to what the caller tries next, a sibling or the
    // parent, unless it is protected with LV_PROTECT_EVENT_TO_DISABLED.
    if ((obj->state & LV_STATE_DISABLED) && !lv_obj_is_protected(obj, LV_PROTECT_EVENT_TO_DISABLED))
        return nullptr;
    return obj;
}
