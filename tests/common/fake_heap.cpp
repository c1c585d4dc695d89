#include "fake_heap.h"

#include <stdlib.h>

#include <set>

#include "vexo_mem.h"

namespace {
std::set<void *> &blocks() {
    static std::set<void *> b;
    return b;
}
} // namespace

size_t fake_heap::live() {
    return blocks().size();
}

extern "C" void *vexo_heap_malloc(size_t len) {
    void *p = malloc(len ? len : 1);
    blocks().insert(p);
    return p;
}

extern "C" void vexo_heap_free(void *ptr) {
    if (!ptr) return;
    // Freeing what this heap never gave out is a fault of the caller.
    if (!blocks().erase(ptr)) abort();
    free(ptr);
}
