// The shell on the zk8810's debug UART: once the runtime's base is up, the
// debug channel's received bytes wake the shell task, which drains UART0's
// receive cache into the REPL in 511-byte slices.
#include <stdio.h>
#include "core_debug.h"
#include "core_task.h"
#include "core_uart.h"
#include "vexo_init.h"
#include "vexo_repl.h"

namespace {

constexpr uint32_t kShellEvent = USER_EVENT_ID_START + 1;
constexpr uint32_t kShellStack = 2048;
constexpr uint32_t kShellPriority = 1;
constexpr uint32_t kSlice = 512;

void *prvShellTask = nullptr;

// UART interrupt: only wakes the task; -1 keeps the bytes in the cache.
int32_t prvShellRx(void *, void *) {
    Task_SendEvent(prvShellTask, kShellEvent, 0, 0, 0);
    return -1;
}

void prvShellLoop(void *) {
    char buf[kSlice];
    for (;;) {
        OS_EVENT event;
        Task_GetEvent(prvShellTask, CORE_EVENT_ID_ANY, &event, nullptr, 0);
        for (;;) {
            uint32_t n = Uart_RxBufferRead(DBG_UART_ID, reinterpret_cast<uint8_t *>(buf), kSlice - 1);
            if (!n) break;
            buf[n] = 0;
            vexo_shell_push(buf, n);
        }
    }
}

} // namespace

extern "C" {

void vexo_shell_poweron(int) {
    vexo_repl_init();
    if (!prvShellTask)
        prvShellTask = Task_Create(prvShellLoop, nullptr, kShellStack, kShellPriority, "vexo_shell");
    DBG_SetRxCB(prvShellRx);
}

void vexo_shell_write(const char *buff, size_t len) {
    DBG_DirectOut(buff, static_cast<uint32_t>(len));
}

} // extern "C"
