// The runtime's memory on the zk8810: the system heap is the board heap, and
// the interpreter has a pool of its own so a script that fills its memory
// cannot starve drivers, the network stack or the GUI toolkit.
#include <string.h>

#include "core_heap.h"
#include "mem_pool.h"
#include "vexo_mem.h"
#include "zk8810.h"

// The libraries' view of the last failed request (lua/src/vexo_vm_memory.h);
// declared here too, as the pool builds without the interpreter's headers.
extern "C" int vexo_vm_last_failure(size_t *total, size_t *used, size_t *request);

namespace {

// The script pool is the top of the board's static-data window (.data/.bss,
// SRAM_DATA_ADDR to SRAM_BSS_END), where the linker places it on the chip. It
// is taken from there, not from a host static, so its blocks lie in board RAM
// (bit 29 set) like every other firmware object the interpreter may free.
constexpr uintptr_t kVmPoolAddr = (SRAM_BSS_END - VEXO_VM_POOL_SIZE) & ~uintptr_t{7};
static_assert(kVmPoolAddr >= SRAM_DATA_ADDR, "script pool does not fit the static-data window");
uint8_t *const luavm_pool_data = reinterpret_cast<uint8_t *>(kVmPoolAddr);

Pool_Ctrl luavm_pool;

// The last growth the pool could not serve, for the script's error message.
struct VmFailure {
    bool seen;
    size_t total, used, request;
};
VmFailure vm_failure;

// Board RAM (script pool, board heap) has bit 29 set; in-place byte code
// leaves the interpreter pointers into flash, which have it clear.
constexpr uintptr_t kRamBit = 0x20000000;
bool prvInRam(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & kRamBit) != 0;
}

void prvMemInfo(uint32_t used, uint32_t free, uint32_t peak, size_t *total, size_t *used_out,
                size_t *max_used) {
    if (total) *total = static_cast<size_t>(used) + free;
    if (used_out) *used_out = used;
    if (max_used) *max_used = peak;
}

} // namespace

extern "C" {

void *vexo_heap_malloc(size_t len) {
    return __wrap_malloc(len);
}
void vexo_heap_free(void *ptr) {
    __wrap_free(ptr);
}
void *vexo_heap_realloc(void *ptr, size_t len) {
    return __wrap_realloc(ptr, len);
}
void *vexo_heap_calloc(size_t count, size_t size) {
    return __wrap_calloc(count, size);
}
void *vexo_heap_zalloc(size_t size) {
    return __wrap_zalloc(size);
}

void *vexo_heap_opt_malloc(VEXO_HEAP_TYPE_E, size_t len) {
    return __wrap_malloc(len);
}
void vexo_heap_opt_free(VEXO_HEAP_TYPE_E, void *ptr) {
    __wrap_free(ptr);
}
void *vexo_heap_opt_realloc(VEXO_HEAP_TYPE_E, void *ptr, size_t len) {
    return __wrap_realloc(ptr, len);
}
void *vexo_heap_opt_zalloc(VEXO_HEAP_TYPE_E, size_t size) {
    return __wrap_zalloc(size);
}

void vexo_meminfo_sys(size_t *total, size_t *used, size_t *max_used) {
    uint32_t cur = 0, free = 0;
    OS_MemInfo(&cur, &free, nullptr);
    prvMemInfo(cur, free, OS_MemMaxUsed(), total, used, max_used);
}

void vexo_meminfo_opt_sys(VEXO_HEAP_TYPE_E type, size_t *total, size_t *used, size_t *max_used) {
    if (type == VEXO_HEAP_PSRAM) {
        prvMemInfo(0, 0, 0, total, used, max_used); // this board has no external RAM
        return;
    }
    vexo_meminfo_sys(total, used, max_used);
}

void vexo_vm_pool_init(void) {
    Pool_Init(&luavm_pool, luavm_pool_data, VEXO_VM_POOL_SIZE);
    vm_failure = {};
}

void *vexo_vm_malloc(size_t nsize) {
    return Pool_Get(&luavm_pool, nsize);
}

void vexo_vm_free(void *ptr) {
    if (Pool_Contains(&luavm_pool, ptr)) Pool_Release(&luavm_pool, ptr);
}

void *vexo_heap_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    (void)ud;
    if (nsize == 0) {
        if (prvInRam(ptr)) vexo_vm_free(ptr);
        return nullptr;
    }
    void *block = vexo_vm_malloc(nsize);
    if (!block) {
        // A failed shrink keeps the old block; a failed growth reports null and
        // leaves ptr alone, so the interpreter can collect and retry.
        if (ptr != nullptr && nsize <= osize) return ptr;
        vm_failure.seen = true;
        vexo_meminfo_luavm(&vm_failure.total, &vm_failure.used, nullptr);
        vm_failure.request = nsize;
        return nullptr;
    }
    if (ptr) {
        memcpy(block, ptr, osize < nsize ? osize : nsize);
        if (prvInRam(ptr)) vexo_vm_free(ptr);
    }
    return block;
}

void vexo_meminfo_luavm(size_t *total, size_t *used, size_t *max_used) {
    Pool_Stats stats;
    Pool_GetStats(&luavm_pool, &stats);
    prvMemInfo(stats.in_use, stats.free, stats.peak_in_use, total, used, max_used);
}

int vexo_vm_last_failure(size_t *total, size_t *used, size_t *request) {
    if (!vm_failure.seen) return 0;
    *total = vm_failure.total;
    *used = vm_failure.used;
    *request = vm_failure.request;
    return 1;
}

} // extern "C"
