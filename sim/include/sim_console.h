// Semihosting console: bring-up output straight to the host's stdout, before
// the debug UART exists.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void sim_console_write(const char *data, size_t len);
#ifdef __cplusplus
}
#endif
