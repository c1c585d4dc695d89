// Script timers. The slot table is written by the script task (start, stop)
// and read by the board timer's interrupt (lookup by id); a slot changes with
// a single pointer store, so the interrupt sees a timer or null, never half.
#include "vexo_timer.h"

#include "vexo_mem.h"
#include "vexo_rtos.h"

namespace {

vexo_timer_t *volatile timers[VEXO_TIMER_MAX];

constexpr int kMsgTimer = 1;

} // namespace

extern "C" {

int vexo_timer_start(vexo_timer_t *timer) {
    if (!timer) return -1;
    size_t slot = 0;
    while (slot < VEXO_TIMER_MAX && timers[slot])
        slot++;
    if (slot == VEXO_TIMER_MAX) return 1;
    void *param = reinterpret_cast<void *>(static_cast<uintptr_t>(timer->id));
    vexo_rtos_timer_t os_timer = vexo_create_rtos_timer(vexo_timer_callback, param, nullptr);
    if (!os_timer) return -1;
    timer->os_timer = os_timer;
    timers[slot] = timer; // visible before the first expiry can look for it
    uint32_t repeat = timer->repeat != 0;
    auto timeout = static_cast<uint32_t>(timer->timeout);
    int ret = timer->type == VEXO_TIMER_TYPE_US ? vexo_start_rtos_timer_us(os_timer, timeout, repeat)
                                                : vexo_start_rtos_timer(os_timer, timeout, repeat);
    if (ret != 0) {
        timers[slot] = nullptr;
        vexo_release_rtos_timer(os_timer);
        timer->os_timer = nullptr;
        return -1;
    }
    return 0;
}

int vexo_timer_stop(vexo_timer_t *timer) {
    if (!timer) return 1;
    for (size_t i = 0; i < VEXO_TIMER_MAX; i++) {
        if (timers[i] == timer) {
            timers[i] = nullptr;
            break;
        }
    }
    if (timer->os_timer) {
        vexo_release_rtos_timer(timer->os_timer);
        timer->os_timer = nullptr;
    }
    return 0;
}

vexo_timer_t *vexo_timer_get(size_t timer_id) {
    for (size_t i = 0; i < VEXO_TIMER_MAX; i++) {
        vexo_timer_t *t = timers[i];
        if (t && t->id == timer_id) return t;
    }
    return nullptr;
}

int vexo_timer_callback(void * /*pdata*/, void *param) {
    auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param));
    vexo_timer_t *timer = vexo_timer_get(id);
    if (!timer) return 0;
    rtos_msg_t msg{timer->func, timer, static_cast<int>(id), 0};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

int l_timer_handler(lua_State *L, void * /*ptr*/) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    // By id, not by ptr: the record is gone when the timer was stopped meanwhile.
    auto id = static_cast<uint32_t>(msg->arg1);
    vexo_timer_t *timer = vexo_timer_get(id);
    if (!timer) return 0;
    lua_pushinteger(L, kMsgTimer);
    lua_pushinteger(L, id);
    lua_pushinteger(L, timer->repeat);
    if (timer->repeat == 0) {
        vexo_timer_stop(timer);
        vexo_heap_free(timer);
    } else if (timer->repeat > 0) {
        timer->repeat--;
    }
    return 3;
}

} // extern "C"
