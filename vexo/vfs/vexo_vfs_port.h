// The runtime logger and board mutexes, as the VFS and its drivers use them.
#pragma once

#if __has_include("vexo_log.h")
#include "vexo_log.h"
#else
extern "C" void vexo_log_log(int level, const char *tag, const char *fmt, ...);
#endif

#define VFS_LOG_DEBUG 1
#define VFS_LOG_WARN 3
#define VFS_LOG_ERROR 4

#if __has_include("vexo_rtos.h")
#include "vexo_rtos.h"
#else
extern "C" {
void *vexo_mutex_create(void);
int vexo_mutex_lock(void *mutex);
int vexo_mutex_unlock(void *mutex);
}
#endif
