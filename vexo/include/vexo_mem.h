// The runtime's memory interface: the system heap (the board heap on this
// board) and the interpreter's own pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VEXO_HEAP_AUTO = 0,
    VEXO_HEAP_SRAM = 1,
    VEXO_HEAP_PSRAM = 2,
} VEXO_HEAP_TYPE_E;

// Bytes of the interpreter's pool.
#define VEXO_VM_POOL_SIZE (200 * 1024)

// System heap; null on failure.
void *vexo_heap_malloc(size_t len);
void vexo_heap_free(void *ptr);
void *vexo_heap_realloc(void *ptr, size_t len);
void *vexo_heap_calloc(size_t count, size_t size);
void *vexo_heap_zalloc(size_t size);

// Every kind is the board heap here; the kind is ignored.
void *vexo_heap_opt_malloc(VEXO_HEAP_TYPE_E type, size_t len);
void vexo_heap_opt_free(VEXO_HEAP_TYPE_E type, void *ptr);
void *vexo_heap_opt_realloc(VEXO_HEAP_TYPE_E type, void *ptr, size_t len);
void *vexo_heap_opt_zalloc(VEXO_HEAP_TYPE_E type, size_t size);

// total = used + free, used = in use now, max_used = highest use seen.
void vexo_meminfo_sys(size_t *total, size_t *used, size_t *max_used);
// VEXO_HEAP_PSRAM reports zeros; other kinds the board heap.
void vexo_meminfo_opt_sys(VEXO_HEAP_TYPE_E type, size_t *total, size_t *used, size_t *max_used);

// Interpreter pool, used by the script task only (no lock).
// Prepares the pool afresh; called once, at base init.
void vexo_vm_pool_init(void);
void *vexo_vm_malloc(size_t nsize);
void vexo_vm_free(void *ptr);
// The interpreter's allocator: reallocation always moves, pointers into flash
// are never freed, a failed shrink keeps the old block.
void *vexo_heap_alloc(void *ud, void *ptr, size_t osize, size_t nsize);
void vexo_meminfo_luavm(size_t *total, size_t *used, size_t *max_used);

#ifdef __cplusplus
}
#endif
