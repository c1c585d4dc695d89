// The runtime logger, as the message bus, the rtos library and the script
// timers use it.
#pragma once

#if __has_include("vexo_log.h")
#include "vexo_log.h"
#else
extern "C" void vexo_log_log(int level, const char *tag, const char *fmt, ...);
#endif

#define MSGBUS_LOG_DEBUG 1
#define MSGBUS_LOG_ERROR 4
