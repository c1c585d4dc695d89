// The message bus over the script task's event queue: a message travels as an
// event whose ID is the handler's address and whose parameters are ptr, arg1
// and arg2. Firmware pointers fit in 32 bits on this board (and in the host
// build, whose image and memory lie below 4 GiB).
#include <string.h>

#include "vexo_msgbus.h"
#include "vexo_msgbus_log.h"
#include "vexo_rtos.h"

namespace {

// Written once by the script task before any library can post.
vexo_rtos_task_handle msgbus_task;

bool prvFits32(uintptr_t v) {
    return v <= UINT32_MAX;
}

} // namespace

extern "C" {

void vexo_msgbus_init(void) {
    msgbus_task = vexo_rtos_task_current();
}

int vexo_msgbus_put(rtos_msg_t *msg, size_t /*timeout*/) {
    if (!msgbus_task || !msg || !msg->handler) return -1;
    auto handler = reinterpret_cast<uintptr_t>(msg->handler);
    auto ptr = reinterpret_cast<uintptr_t>(msg->ptr);
    if (!prvFits32(handler) || !prvFits32(ptr)) {
        // A truncated pointer would be called or freed later: refuse it now.
        vexo_log_log(MSGBUS_LOG_ERROR, "msgbus", "message pointer beyond 32 bits dropped");
        return -1;
    }
    return vexo_send_event_to_task(msgbus_task, static_cast<uint32_t>(handler), static_cast<uint32_t>(ptr),
                                   static_cast<uint32_t>(msg->arg1), static_cast<uint32_t>(msg->arg2));
}

int vexo_msgbus_get(rtos_msg_t *msg, size_t timeout) {
    if (!msg) return -1;
    vexo_event_t ev{};
    int ret = vexo_wait_event_from_task(msgbus_task, 0, &ev, nullptr, static_cast<uint32_t>(timeout));
    if (ret != 0) return ret;
    msg->handler = reinterpret_cast<vexo_msg_handler>(static_cast<uintptr_t>(ev.id));
    msg->ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(ev.param1));
    msg->arg1 = static_cast<int>(ev.param2);
    msg->arg2 = static_cast<int>(ev.param3);
    return 0;
}

uint32_t vexo_msgbus_is_empty(void) {
    return vexo_rtos_task_event_count(msgbus_task) == 0 ? 1 : 0;
}

} // extern "C"
