/*
 * Backs the runtime's C heap and log calls with the host's malloc family and one string. Each
 * block handed out stays in a shared set until it is freed or reallocated; a pointer outside the
 * set aborts the run.
 */
#include "zbuff_fakes.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>

#include "vexo_log.h"
#include "vexo_mem.h"

namespace {
std::set<void *> blocks;
bool failing = false;
std::string lines;
} // namespace

size_t fakes::live_blocks() {
    return blocks.size();
}
void fakes::fail_alloc(bool fail) {
    failing = fail;
}
std::string &fakes::log_lines() {
    return lines;
}

extern "C" void *vexo_heap_opt_malloc(VEXO_HEAP_TYPE_E, size_t len) {
    if (failing) return nullptr;
    void *p = malloc(len ? len : 1);
    blocks.insert(p);
    return p;
}

extern "C" void vexo_heap_opt_free(VEXO_HEAP_TYPE_E, void *ptr) {
    if (!ptr) return;
    if (!blocks.erase(ptr)) abort(); // not ours: a fault of the caller
    free(ptr);
}

extern "C" void *vexo_heap_opt_realloc(VEXO_HEAP_TYPE_E, void *ptr, size_t len) {
    // Returns before the erase, so after a refused resize the old block is still counted and still
    // the caller's.
    if (failing) return nullptr;
    if (ptr && !blocks.erase(ptr)) abort();
    void *p = realloc(ptr, len ? len : 1);
    blocks.insert(p);
    return p;
}

extern "C" void vexo_log_log(int level, const char *tag, const char *fmt, ...) {
    char msg[VEXO_LOG_MSG_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    lines += std::to_string(level) + "/" + tag + " " + msg + "\n";
}
