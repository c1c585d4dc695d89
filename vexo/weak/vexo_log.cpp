// The runtime's logger and its raw output path.
#include "vexo_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core_debug.h"

namespace {

constexpr size_t kMsgArea = 1024; // formatted with limit 1,022: at most 1,021 characters
constexpr size_t kHeadArea = 64;  // level letter, slash, tag and blank

uint8_t vexo_log_level_cur = VEXO_LOG_DEBUG;

const char *prvLevelPrefix(int level) {
    switch (level) {
    case VEXO_LOG_INFO:
        return "I/";
    case VEXO_LOG_WARN:
        return "W/";
    case VEXO_LOG_ERROR:
        return "E/";
    default:
        return "D/";
    }
}

} // namespace

extern "C" {

void vexo_log_set_level(int level) {
    vexo_log_level_cur = static_cast<uint8_t>(level);
}

int vexo_log_get_level(void) {
    return vexo_log_level_cur;
}

// Defaults; a port may send raw output elsewhere.
__attribute__((weak)) void vexo_log_write(const char *s, size_t len) {
    DBG_DirectOut(s, static_cast<uint32_t>(len));
}

__attribute__((weak)) void vexo_nprint(const char *s, size_t len) {
    DBG_DirectOut(s, static_cast<uint32_t>(len));
}

void vexo_log_log(int level, const char *tag, const char *fmt, ...) {
    if (vexo_log_level_cur > level) return;
    // Head and message in one buffer, written with one call: the channel keeps
    // each write whole, so lines of different tasks never mix.
    char line[kHeadArea + kMsgArea];
    size_t tagLen = tag ? strlen(tag) : 0;
    size_t head = 0;
    if (tagLen + 3 <= kHeadArea) {
        memcpy(line, prvLevelPrefix(level), 2);
        if (tagLen) memcpy(line + 2, tag, tagLen);
        line[2 + tagLen] = ' ';
        head = tagLen + 3;
    } else { // an outsized tag goes ahead on its own
        vexo_log_write(prvLevelPrefix(level), 2);
        vexo_log_write(tag, tagLen);
        vexo_log_write(" ", 1);
    }
    char *msg = line + head;
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(msg, VEXO_LOG_MSG_MAX + 1, fmt, ap);
    va_end(ap);
    size_t n = len <= 0                                      ? 0
               : static_cast<size_t>(len) < VEXO_LOG_MSG_MAX ? static_cast<size_t>(len)
                                                             : VEXO_LOG_MSG_MAX;
    if (n) msg[n++] = '\n';
    if (head + n) vexo_log_write(line, head + n);
}

} // extern "C"
