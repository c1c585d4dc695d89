// Text output of the board layer. Until the debug channel on UART0 exists,
// both calls write straight to the virtual board's console.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Log line (buffered on the real channel).
void DBG_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Blocking fatal trace with interrupts masked; ends with CR LF.
void DBG_Trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
