// Script functions on toolkit objects and animations. The toolkit calls its
// callbacks in the middle of its own work, so each C callback only posts a
// message; the script function runs when rtos.receive takes it. References
// live in the toolkit's per-object and per-animation user data.
#define VEXO_LOG_TAG "lvgl"
#include <math.h>

#include <unordered_map>

#include "vexo_log.h"
#include "vexo_lv_gen.h"
#include "vexo_msgbus.h"

extern "C" int lv_func_unref(lua_State *L, void *);

namespace {

// The signal function each object had before a script one took its place;
// the script's signal function passes every signal on to it, so the object
// still draws, answers style look-ups and cleans up.
std::unordered_map<const lv_obj_t *, lv_signal_cb_t> &original_signals() {
    static std::unordered_map<const lv_obj_t *, lv_signal_cb_t> m;
    return m;
}

void post(vexo_msg_handler h, void *ptr, int arg1, int arg2) {
    rtos_msg_t msg = {h, ptr, arg1, arg2};
    vexo_msgbus_put(&msg, 0);
}

// Animation references: a template and every running copy made from it hold
// the same numbers, so each number the binding took counts its holders; the
// last one to go releases it through the bus, after every message already
// posted for it. Numbers not taken here (toolkit animations) are ignored.
std::unordered_map<int, int> &anim_refs() {
    static std::unordered_map<int, int> m;
    return m;
}

void anim_hold(int ref) {
    auto it = anim_refs().find(ref);
    if (ref != 0 && it != anim_refs().end()) it->second++;
}

void anim_drop(int ref) {
    auto it = anim_refs().find(ref);
    if (ref == 0 || it == anim_refs().end() || --it->second > 0) return;
    anim_refs().erase(it);
    post(lv_func_unref, nullptr, ref, 0);
}

rtos_msg_t *message(lua_State *L) {
    return static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
}

void unref(lua_State *L, int ref) {
    if (ref != 0) luaL_unref(L, LUA_REGISTRYINDEX, ref);
}

// A reference of the function at idx, or 0 when it is not a function.
int take_ref(lua_State *L, int idx) {
    if (!lua_isfunction(L, idx)) return 0;
    lua_pushvalue(L, idx);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

// The function a reference holds, or nil.
void push_ref(lua_State *L, int ref) {
    if (ref == 0 || lua_rawgeti(L, LUA_REGISTRYINDEX, ref) != LUA_TFUNCTION) {
        if (ref != 0) lua_pop(L, 1);
        lua_pushnil(L);
    }
}

int call_ref(lua_State *L, int ref, void *ptr, bool with_arg, int arg) {
    if (lua_rawgeti(L, LUA_REGISTRYINDEX, ref) != LUA_TFUNCTION) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushlightuserdata(L, ptr);
    if (with_arg) lua_pushinteger(L, arg);
    lua_call(L, with_arg ? 2 : 1, 0);
    return 0;
}

} // namespace

extern "C" {

int l_obj_es_cb(lua_State *L, void *) {
    rtos_msg_t *m = message(L);
    return call_ref(L, m->arg1, m->ptr, true, m->arg2);
}

int l_obj_anim_cb(lua_State *L, void *) {
    rtos_msg_t *m = message(L);
    return call_ref(L, m->arg1, m->ptr, true, m->arg2);
}

int l_anim_ready_cb(lua_State *L, void *) {
    rtos_msg_t *m = message(L);
    return call_ref(L, m->arg1, m->ptr, false, 0);
}

int lv_func_unref(lua_State *L, void *) {
    rtos_msg_t *m = message(L);
    unref(L, m->arg1);
    unref(L, m->arg2);
    return 0;
}

void vexo_lv_obj_event_cb(lv_obj_t *obj, lv_event_t event) {
    lv_obj_user_data_t *ud = lv_obj_get_user_data_ptr(obj);
    if (ud != nullptr && ud->event_cb_ref != 0) post(l_obj_es_cb, obj, ud->event_cb_ref, event);
}

lv_res_t vexo_lv_obj_signal_cb(lv_obj_t *obj, lv_signal_t signal, void *param) {
    lv_obj_user_data_t *ud = lv_obj_get_user_data_ptr(obj);
    if (ud != nullptr && ud->signal_cb_ref != 0) post(l_obj_es_cb, obj, ud->signal_cb_ref, signal);
    auto &m = original_signals();
    auto it = m.find(obj);
    lv_res_t res = LV_RES_OK;
    if (it != m.end()) {
        lv_signal_cb_t orig = it->second;
        if (signal == LV_SIGNAL_CLEANUP) m.erase(it);
        if (orig != nullptr) res = orig(obj, signal, param);
    }
    return res;
}

void vexo_lv_anim_exec_cb(void *var, lv_anim_value_t value) {
    lv_anim_t *a = lv_anim_get(var, vexo_lv_anim_exec_cb);
    if (a == nullptr) {
        VLOGW("lv_anim_get return NULL!!!");
        return;
    }
    if (a->user_data.exec_cb_ref != 0) post(l_obj_anim_cb, var, a->user_data.exec_cb_ref, value);
}

void vexo_lv_anim_ready_cb(lv_anim_t *a) {
    if (a->user_data.ready_cb_ref != 0) post(l_anim_ready_cb, a, a->user_data.ready_cb_ref, 0);
}

void vexo_lv_user_data_free(lv_obj_t *obj) {
    if (obj == nullptr) return;
    lv_obj_user_data_t *ud = lv_obj_get_user_data_ptr(obj);
    if (ud == nullptr || (ud->event_cb_ref == 0 && ud->signal_cb_ref == 0)) return;
    post(lv_func_unref, nullptr, ud->event_cb_ref, ud->signal_cb_ref);
    ud->event_cb_ref = 0;
    ud->signal_cb_ref = 0;
}

void vexo_lv_anim_user_data_copied(lv_anim_t *a) {
    anim_hold(a->user_data.exec_cb_ref);
    anim_hold(a->user_data.ready_cb_ref);
}

void vexo_lv_anim_user_data_free(lv_anim_t *a) {
    anim_drop(a->user_data.exec_cb_ref);
    anim_drop(a->user_data.ready_cb_ref);
}

void vx_lv_anim_release(lv_anim_t *a) {
    vexo_lv_anim_user_data_free(a);
    a->user_data.exec_cb_ref = 0;
    a->user_data.ready_cb_ref = 0;
}

void vx_lv_obj_created(lua_State *L, lv_obj_t *obj, const lv_obj_t *copy) {
    if (obj == nullptr || copy == nullptr) return;
    lv_obj_user_data_t *ud = lv_obj_get_user_data_ptr(obj);
    if (ud == nullptr) return;
    // The template's numbers were copied with its user data: give the copy
    // references of its own, so deleting one never releases the other's.
    if (ud->event_cb_ref != 0) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, ud->event_cb_ref);
        ud->event_cb_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    // The copy has its type's own signal function, not the script's.
    ud->signal_cb_ref = 0;
}

} // extern "C"

namespace {

// The object's event function becomes the one at idx (anything else removes it).
// A replaced reference is released through the bus, after the messages
// already posted for it: released at once, its number could be taken again
// by the new function and those messages would call that one.
void release_later(int ref) {
    if (ref != 0) post(lv_func_unref, nullptr, ref, 0);
}

void set_event(lua_State *L, lv_obj_t *obj, int idx) {
    lv_obj_user_data_t *ud = lv_obj_get_user_data_ptr(obj);
    release_later(ud->event_cb_ref);
    ud->event_cb_ref = take_ref(L, idx);
    lv_obj_set_event_cb(obj, ud->event_cb_ref != 0 ? vexo_lv_obj_event_cb : nullptr);
}

// The same for the signal function; the object's own one stays behind it.
void set_signal(lua_State *L, lv_obj_t *obj, int idx) {
    lv_obj_user_data_t *ud = lv_obj_get_user_data_ptr(obj);
    release_later(ud->signal_cb_ref);
    ud->signal_cb_ref = take_ref(L, idx);
    auto &m = original_signals();
    lv_signal_cb_t cur = lv_obj_get_signal_cb(obj);
    if (ud->signal_cb_ref != 0) {
        if (cur != vexo_lv_obj_signal_cb) {
            m[obj] = cur;
            lv_obj_set_signal_cb(obj, vexo_lv_obj_signal_cb);
        }
    } else if (cur == vexo_lv_obj_signal_cb) {
        // Removed: the object gets its own signal function back.
        auto it = m.find(obj);
        lv_obj_set_signal_cb(obj, it != m.end() ? it->second : lv_obj_signal);
        if (it != m.end()) m.erase(it);
    }
}

lv_obj_t *target(lua_State *L) {
    auto *obj = static_cast<lv_obj_t *>(vx_lv_ptr(L, 1));
    if (obj == nullptr) VLOGW("obj is NULL when set event cb");
    return obj;
}

} // namespace

extern "C" {

int vexo_lv_obj_set_event_cb(lua_State *L) {
    if (lv_obj_t *obj = target(L)) set_event(L, obj, 2);
    return 0;
}

int vexo_lv_obj_set_signal_cb(lua_State *L) {
    if (lv_obj_t *obj = target(L)) set_signal(L, obj, 2);
    return 0;
}

// The object's user data as scripts see it: the event and signal functions
// its references hold (nil for none).
int vexo_lv_obj_get_user_data(lua_State *L) {
    lv_obj_user_data_t ud = lv_obj_get_user_data(static_cast<const lv_obj_t *>(vx_lv_ptr(L, 1)));
    push_ref(L, ud.event_cb_ref);
    push_ref(L, ud.signal_cb_ref);
    return 2;
}

// Sets both: obj_set_user_data(b, obj_get_user_data(a)) gives b a's
// functions, under references of its own.
int vexo_lv_obj_set_user_data(lua_State *L) {
    lv_obj_t *obj = target(L);
    if (obj == nullptr) return 0;
    set_event(L, obj, 2);
    set_signal(L, obj, 3);
    return 0;
}

int vexo_lv_anim_set_exec_cb(lua_State *L) {
    auto *a = static_cast<lv_anim_t *>(vx_lv_ptr(L, 1));
    if (a == nullptr) {
        VLOGW("obj is NULL when set event cb");
        return 0;
    }
    anim_drop(a->user_data.exec_cb_ref);
    a->user_data.exec_cb_ref = take_ref(L, 2);
    if (a->user_data.exec_cb_ref != 0) anim_refs()[a->user_data.exec_cb_ref] = 1;
    a->exec_cb = a->user_data.exec_cb_ref != 0 ? vexo_lv_anim_exec_cb : nullptr;
    return 0;
}

int vexo_lv_anim_set_ready_cb(lua_State *L) {
    auto *a = static_cast<lv_anim_t *>(vx_lv_ptr(L, 1));
    if (a == nullptr) {
        VLOGW("anim is NULL when set event cb");
        return 0;
    }
    anim_drop(a->user_data.ready_cb_ref);
    a->user_data.ready_cb_ref = take_ref(L, 2);
    if (a->user_data.ready_cb_ref != 0) anim_refs()[a->user_data.ready_cb_ref] = 1;
    a->ready_cb = a->user_data.ready_cb_ref != 0 ? vexo_lv_anim_ready_cb : nullptr;
    return 0;
}

int vexo_lv_event_send(lua_State *L) {
    auto *obj = static_cast<lv_obj_t *>(vx_lv_ptr(L, 1));
    if (obj == nullptr) {
        VLOGW("obj is NULL when event_send");
        return 0;
    }
    lv_res_t r = lv_event_send(obj, static_cast<lv_event_t>(luaL_checkinteger(L, 2) & 0xFF), nullptr);
    lua_pushboolean(L, r == LV_RES_OK);
    lua_pushinteger(L, r);
    return 2;
}

#if VX_LV_HAVE_keyboard_def_event_cb
// The toolkit's handler acts on VALUE_CHANGED only; other events are not
// passed on, so a script handler forwarding every event never hands back a
// keyboard its delete event has already freed.
int vexo_lv_keyboard_def_event_cb(lua_State *L) {
    auto event = static_cast<lv_event_t>(luaL_checkinteger(L, 2) & 0xFF);
    if (event == LV_EVENT_VALUE_CHANGED)
        lv_keyboard_def_event_cb(static_cast<lv_obj_t *>(vx_lv_ptr(L, 1)), event);
    return 0;
}
#endif

// ---- conversions shared by the wrappers ----

void *vx_lv_ptr(lua_State *L, int idx) {
    return lua_isuserdata(L, idx) ? lua_touserdata(L, idx) : nullptr;
}

static double toward_zero(lua_State *L, int idx) {
    double d = static_cast<double>(luaL_checknumber(L, idx));
    return isnan(d) ? 0.0 : trunc(d);
}

int16_t vx_lv_coord(lua_State *L, int idx) {
    double d = toward_zero(L, idx);
    int32_t v = d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(d);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v)));
}

uint32_t vx_lv_unumber(lua_State *L, int idx) {
    double d = toward_zero(L, idx);
    return d <= 0 ? 0u : d >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(d);
}

lv_color_t vx_lv_color(lua_State *L, int idx) {
    lv_color_t c;
    c.full = static_cast<uint16_t>(luaL_checkinteger(L, idx));
    return c;
}

void vx_lv_push_ptr(lua_State *L, const void *p) {
    if (p == nullptr) {
        lua_pushnil(L);
    } else {
        lua_pushlightuserdata(L, const_cast<void *>(p));
    }
}

} // extern "C"
