// Best-fit pool allocator: 8-byte quantum, one control record per pool, any
// number of independent pools. No locking: the owner of a pool serialises
// access (the board heap wraps every call in a critical section).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Misuse the pool detects and survives: the call is ignored and reported.
typedef enum {
    POOL_MISUSE_OUTSIDE = 1, // pointer not inside the pool's range
    POOL_MISUSE_DOUBLE_FREE, // block already free
    POOL_MISUSE_BAD_BLOCK,   // pointer is not the start of a block (or a header was overwritten)
} Pool_Misuse;

struct Pool_Ctrl;
typedef void (*Pool_MisuseHook)(struct Pool_Ctrl *pool, void *ptr, Pool_Misuse what);

#define POOL_BINS 32

// The control record lives outside the managed memory. A zeroed record is an
// empty pool: every request fails until Pool_Init.
typedef struct Pool_Ctrl {
    uint8_t *base;             // first byte of the managed range (8-byte aligned)
    uint32_t len;              // bytes managed, end sentinel included
    uint32_t used;             // bytes in allocated blocks, headers included
    uint32_t peak;             // highest `used` seen
    uint32_t misuse;           // misuse events detected
    uint32_t binmap;           // bit b set: bin b holds free blocks
    uint32_t bins[POOL_BINS];  // free-list heads (offsets into the range)
    Pool_MisuseHook on_misuse; // optional report of ignored calls
} Pool_Ctrl;

typedef struct {
    uint32_t in_use;       // bytes held by allocated blocks, headers included
    uint32_t free;         // bytes held by free blocks, headers included
    uint32_t largest_free; // largest request that can succeed now
    uint32_t peak_in_use;  // highest in_use since Pool_Init
    uint32_t misuse;       // ignored bad calls
} Pool_Stats;

// Takes over [mem, mem + len); alignment waste at both ends is dropped.
// Returns the usable bytes (in_use + free), 0 when the range is too small.
uint32_t Pool_Init(Pool_Ctrl *pool, void *mem, size_t len);
void *Pool_Get(Pool_Ctrl *pool, size_t size);
void *Pool_GetZero(Pool_Ctrl *pool, size_t size); // the `size` bytes asked for are zero
// Null ptr: Pool_Get. Size 0: release, null. On failure null, old block kept.
void *Pool_Resize(Pool_Ctrl *pool, void *ptr, size_t size);
void Pool_Release(Pool_Ctrl *pool, void *ptr);
void Pool_GetStats(const Pool_Ctrl *pool, Pool_Stats *stats);
// Bytes the block at ptr can hold (at least what was asked for; under the
// address sanitizer exactly what was asked for, the rest being poisoned).
size_t Pool_BlockSize(const Pool_Ctrl *pool, const void *ptr);
// 1 when ptr lies inside the pool's managed range.
int Pool_Contains(const Pool_Ctrl *pool, const void *ptr);
// Walks every block and free list; 0 when consistent, else -1.
int Pool_Check(const Pool_Ctrl *pool);

#ifdef __cplusplus
}
#endif
