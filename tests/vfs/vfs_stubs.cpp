/*
 * Answers the heap, log and mutex calls of the code under test with malloc, a list of formatted
 * lines and std::mutex, so that tests can ration allocations and look up messages.
 */
#include "vfs_stubs.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include "vexo_mem.h"

namespace vfs_stubs {

namespace {
std::vector<std::string> lines;
std::mutex lines_mutex;
int alloc_budget = -1;

// A budget of 2 lets two calls through and leaves 0, which refuses later ones until it is set
// again; malloc and realloc share the count.
bool take_budget() {
    if (alloc_budget < 0) return true;
    if (alloc_budget == 0) return false;
    alloc_budget--;
    return true;
}
} // namespace

std::vector<std::string> &log_lines() {
    return lines;
}

bool logged(const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void set_alloc_budget(int n) {
    alloc_budget = n;
}

} // namespace vfs_stubs

extern "C" {

void vexo_log_log(int level, const char *tag, const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(vfs_stubs::lines_mutex);
    vfs_stubs::lines.push_back(std::to_string(level) + " " + tag + " " + msg);
}

void *vexo_heap_malloc(size_t len) {
    return vfs_stubs::take_budget() ? malloc(len) : nullptr;
}
void vexo_heap_free(void *ptr) {
    free(ptr);
}
// A refused call leaves ptr's block untouched and still owned by the caller, as a failed realloc
// does.
void *vexo_heap_realloc(void *ptr, size_t len) {
    return vfs_stubs::take_budget() ? realloc(ptr, len) : nullptr;
}

void *vexo_mutex_create(void) {
    return new std::mutex;
}
int vexo_mutex_lock(void *m) {
    static_cast<std::mutex *>(m)->lock();
    return 0;
}
int vexo_mutex_unlock(void *m) {
    static_cast<std::mutex *>(m)->unlock();
    return 0;
}
int vexo_mutex_release(void *m) {
    delete static_cast<std::mutex *>(m);
    return 0;
}
}
