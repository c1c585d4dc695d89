// The runtime's logger: one line per call, a level letter, the tag and the
// message, through the debug channel's log buffer. The `log` script library
// sets the level; `print` writes through vexo_nprint.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VEXO_LOG_DEBUG = 1,
    VEXO_LOG_INFO = 2,
    VEXO_LOG_WARN = 3,
    VEXO_LOG_ERROR = 4,
    VEXO_LOG_SILENT = 7,
};

// Longest message of one line; longer ones are cut.
#define VEXO_LOG_MSG_MAX 1021

// Drops the line when the current level is above `level`. Otherwise writes
// "D/", "I/", "W/" or "E/" (any level other than info, warn and error is
// debug), the tag, a blank, the message and "\n" (none after an empty message).
void vexo_log_log(int level, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The current level; 1 at start. Levels are not checked: 7 silences all.
void vexo_log_set_level(int level);
int vexo_log_get_level(void);

// Raw bytes to the debug channel, unfiltered.
void vexo_log_write(const char *s, size_t len);
void vexo_nprint(const char *s, size_t len);

// Per-file shorthands: define VEXO_LOG_TAG before including this header.
#define VLOGD(...) vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, __VA_ARGS__)
#define VLOGI(...) vexo_log_log(VEXO_LOG_INFO, VEXO_LOG_TAG, __VA_ARGS__)
#define VLOGW(...) vexo_log_log(VEXO_LOG_WARN, VEXO_LOG_TAG, __VA_ARGS__)
#define VLOGE(...) vexo_log_log(VEXO_LOG_ERROR, VEXO_LOG_TAG, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
