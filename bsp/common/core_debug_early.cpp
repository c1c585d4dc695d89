// Early text output on the virtual board's console. Weak: the debug channel's
// own DBG_Printf and DBG_Trace replace these when they are linked in.
#include <stdarg.h>
#include <stdio.h>

#include "core_debug.h"
#include "zk8810.h"
#include "kernel.h"
#include "sim_console.h"

namespace {

void prvVWrite(const char *format, va_list ap, bool newline) {
    char line[256];
    int len = vsnprintf(line, sizeof(line) - 2, format, ap);
    if (len < 0) return;
    size_t n = static_cast<size_t>(len) < sizeof(line) - 2 ? static_cast<size_t>(len) : sizeof(line) - 3;
    if (newline) {
        line[n++] = '\r';
        line[n++] = '\n';
    }
    sim_console_write(line, n);
}

} // namespace

extern "C" {

__attribute__((weak)) void DBG_Printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    prvVWrite(format, ap, false);
    va_end(ap);
}

__attribute__((weak)) void DBG_Trace(const char *format, ...) {
    uint32_t primask = __get_PRIMASK();
    __disable_irq();
    va_list ap;
    va_start(ap, format);
    prvVWrite(format, ap, true);
    va_end(ap);
    if (!primask) __enable_irq();
}

} // extern "C"
