// Best-fit pool allocator.
//
// Every block starts with an 8-byte header {size of the physically previous
// block, size of this block | USED}; sizes are multiples of the 8-byte quantum
// and include the header. A free block keeps its free-list links (offsets from
// the pool base) in its payload, so the smallest block is 16 bytes. Free blocks
// sit in bins by the position of their highest size bit; within a bin the
// search is exhaustive, and every block of a higher bin is larger than any
// request that maps to a lower one, so the first fit found this way is the
// best fit. Neighbours are merged on every release. A used header of size 0 at
// the end of the range stops the walk to the right.
//
// Offsets are 32-bit, so a pool covers at most 4 GiB, wherever it lies.
//
// Under the address sanitizer the pool tells it what is a live allocation:
// headers, free blocks and the bytes past each request are poisoned, so an
// overrun or a use after release inside the pool is reported like one on the
// host heap. The allocator's own functions read and write the poisoned
// metadata directly (they are not instrumented).
#include "mem_pool.h"

#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#define POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_ASAN 1
#endif
#endif

#if POOL_ASAN
#include <sanitizer/asan_interface.h>
#define POOL_META __attribute__((no_sanitize_address))
#else
#define POOL_META
#endif

namespace {

// What the program may touch: the bytes it asked for, nothing else.
void prvHide(const void *p, size_t n) {
#if POOL_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}
void prvShow(const void *p, size_t n) {
#if POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

} // namespace

#ifndef POOL_CHECKS
#ifdef NDEBUG
#define POOL_CHECKS 0
#else
#define POOL_CHECKS 1
#endif
#endif

namespace {

constexpr uint32_t kQuantum = 8;
constexpr uint32_t kHeader = 8;
constexpr uint32_t kMinBlock = 16;
constexpr uint32_t kUsed = 1;
constexpr uint32_t kSizeMask = ~(kQuantum - 1);
constexpr uint32_t kNil = 0xFFFFFFFF;

struct Header {
    uint32_t prev; // size of the block to the left, 0 for the first block
    uint32_t size; // this block's size | kUsed
};

struct FreeLinks {
    uint32_t next;
    uint32_t prev;
};

POOL_META Header *prvHdr(const Pool_Ctrl *pool, uint32_t off) {
    return reinterpret_cast<Header *>(pool->base + off);
}

POOL_META FreeLinks *prvLinks(const Pool_Ctrl *pool, uint32_t off) {
    return reinterpret_cast<FreeLinks *>(pool->base + off + kHeader);
}

POOL_META uint32_t prvSize(const Header *h) {
    return h->size & kSizeMask;
}
POOL_META bool prvIsUsed(const Header *h) {
    return (h->size & kUsed) != 0;
}

POOL_META uint32_t prvBin(uint32_t size) {
    return 31 - static_cast<uint32_t>(__builtin_clz(size));
}

// Size of the block serving a request, 0 when no pool block can be that big.
POOL_META uint32_t prvNeed(size_t size) {
    if (size > 0xFFFFFFFFu - kHeader - kQuantum) return 0;
    uint32_t need = (static_cast<uint32_t>(size) + kHeader + kQuantum - 1) & kSizeMask;
    return need < kMinBlock ? kMinBlock : need;
}

POOL_META uint32_t prvOffset(const Pool_Ctrl *pool, const void *ptr) {
    return static_cast<uint32_t>(static_cast<const uint8_t *>(ptr) - pool->base) - kHeader;
}

POOL_META void prvPush(Pool_Ctrl *pool, uint32_t off) {
    uint32_t bin = prvBin(prvSize(prvHdr(pool, off)));
    uint32_t head = (pool->binmap & (1u << bin)) ? pool->bins[bin] : kNil;
    FreeLinks *l = prvLinks(pool, off);
    l->next = head;
    l->prev = kNil;
    if (head != kNil) prvLinks(pool, head)->prev = off;
    pool->bins[bin] = off;
    pool->binmap |= 1u << bin;
}

POOL_META void prvUnlink(Pool_Ctrl *pool, uint32_t off) {
    uint32_t bin = prvBin(prvSize(prvHdr(pool, off)));
    FreeLinks *l = prvLinks(pool, off);
    if (l->prev != kNil) {
        prvLinks(pool, l->prev)->next = l->next;
    } else {
        pool->bins[bin] = l->next;
        if (l->next == kNil) pool->binmap &= ~(1u << bin);
    }
    if (l->next != kNil) prvLinks(pool, l->next)->prev = l->prev;
}

// Sets a block's size and tells its right neighbour.
POOL_META void prvSetSize(Pool_Ctrl *pool, uint32_t off, uint32_t size, uint32_t flags) {
    prvHdr(pool, off)->size = size | flags;
    prvHdr(pool, off + size)->prev = size;
}

// Turns [off, off + size) into a free block, merged with a free right neighbour.
POOL_META void prvFreeTail(Pool_Ctrl *pool, uint32_t off, uint32_t size) {
    uint32_t right = off + size;
    Header *r = prvHdr(pool, right);
    if (!prvIsUsed(r)) {
        prvUnlink(pool, right);
        size += prvSize(r);
    }
    prvSetSize(pool, off, size, 0);
    prvPush(pool, off);
}

// Shrinks the used block at off to need bytes when the rest makes a block.
POOL_META void prvTrim(Pool_Ctrl *pool, uint32_t off, uint32_t need) {
    uint32_t size = prvSize(prvHdr(pool, off));
    if (size - need < kMinBlock) return;
    prvSetSize(pool, off, need, kUsed);
    pool->used -= size - need;
    prvFreeTail(pool, off + need, size - need);
}

POOL_META uint32_t prvFind(const Pool_Ctrl *pool, uint32_t need) {
    uint32_t bin = prvBin(need);
    uint32_t best = kNil;
    uint32_t best_size = 0;
    if (pool->binmap & (1u << bin)) {
        for (uint32_t off = pool->bins[bin]; off != kNil; off = prvLinks(pool, off)->next) {
            uint32_t size = prvSize(prvHdr(pool, off));
            if (size >= need && (best == kNil || size < best_size)) {
                best = off;
                best_size = size;
                if (size == need) break;
            }
        }
        if (best != kNil) return best;
    }
    uint32_t higher = bin < 31 ? pool->binmap & ~((2u << bin) - 1) : 0;
    if (!higher) return kNil;
    bin = static_cast<uint32_t>(__builtin_ctz(higher));
    for (uint32_t off = pool->bins[bin]; off != kNil; off = prvLinks(pool, off)->next) {
        uint32_t size = prvSize(prvHdr(pool, off));
        if (best == kNil || size < best_size) {
            best = off;
            best_size = size;
        }
    }
    return best;
}

POOL_META void prvMisuse(Pool_Ctrl *pool, void *ptr, Pool_Misuse what) {
    pool->misuse++;
    if (pool->on_misuse) pool->on_misuse(pool, ptr, what);
}

// 0 when ptr is the payload of a used block; otherwise the misuse it is.
POOL_META int prvValidate(const Pool_Ctrl *pool, const void *ptr) {
    if (!Pool_Contains(pool, ptr)) return POOL_MISUSE_OUTSIDE;
    if (static_cast<size_t>(static_cast<const uint8_t *>(ptr) - pool->base) < kHeader)
        return POOL_MISUSE_BAD_BLOCK;
    uint32_t off = prvOffset(pool, ptr);
    if (off % kQuantum) return POOL_MISUSE_BAD_BLOCK;
#if POOL_CHECKS
    const Header *h = prvHdr(pool, off);
    uint32_t size = prvSize(h);
    uint32_t end = pool->len - kHeader;
    bool shape = size >= kMinBlock && size <= end - off && prvHdr(pool, off + size)->prev == size &&
                 (h->prev == 0 ? off == 0
                               : h->prev <= off && h->prev % kQuantum == 0 &&
                                     prvSize(prvHdr(pool, off - h->prev)) == h->prev);
    // A released header keeps its size with the flag bits clear, also when it was merged away.
    if (!prvIsUsed(h)) return (h->size & ~kSizeMask) == 0 ? POOL_MISUSE_DOUBLE_FREE : POOL_MISUSE_BAD_BLOCK;
    if (!shape) return POOL_MISUSE_BAD_BLOCK;
#endif
    return 0;
}

} // namespace

extern "C" {

POOL_META uint32_t Pool_Init(Pool_Ctrl *pool, void *mem, size_t len) {
    memset(pool, 0, sizeof(*pool));
    uintptr_t start =
        (reinterpret_cast<uintptr_t>(mem) + kQuantum - 1) & ~static_cast<uintptr_t>(kQuantum - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(mem) + len) & ~static_cast<uintptr_t>(kQuantum - 1);
    if (!mem || end <= start || end - start < kMinBlock + kHeader) return 0;
    size_t span = end - start;
    if (span > (0xFFFFFFFFu & kSizeMask)) span = 0xFFFFFFFFu & kSizeMask;
    pool->base = reinterpret_cast<uint8_t *>(start);
    pool->len = static_cast<uint32_t>(span);
    uint32_t first = pool->len - kHeader;
    prvHdr(pool, 0)->prev = 0;
    Header *sentinel = prvHdr(pool, first);
    sentinel->size = kUsed;
    prvSetSize(pool, 0, first, 0);
    prvPush(pool, 0);
    prvHide(pool->base, pool->len);
    return first;
}

POOL_META void *Pool_Get(Pool_Ctrl *pool, size_t size) {
    uint32_t need = prvNeed(size);
    if (!pool->base || !need) return nullptr;
    uint32_t off = prvFind(pool, need);
    if (off == kNil) return nullptr;
    prvUnlink(pool, off);
    uint32_t have = prvSize(prvHdr(pool, off));
    prvSetSize(pool, off, have, kUsed);
    pool->used += have;
    prvTrim(pool, off, need);
    if (pool->used > pool->peak) pool->peak = pool->used;
    prvShow(pool->base + off + kHeader, size);
    return pool->base + off + kHeader;
}

POOL_META void *Pool_GetZero(Pool_Ctrl *pool, size_t size) {
    void *p = Pool_Get(pool, size);
    if (p) memset(p, 0, size);
    return p;
}

POOL_META void Pool_Release(Pool_Ctrl *pool, void *ptr) {
    if (!ptr) return;
    if (int bad = prvValidate(pool, ptr)) {
        prvMisuse(pool, ptr, static_cast<Pool_Misuse>(bad));
        return;
    }
    uint32_t off = prvOffset(pool, ptr);
    Header *h = prvHdr(pool, off);
    uint32_t size = prvSize(h);
    prvHide(ptr, size - kHeader);
    pool->used -= size;
    if (h->prev) {
        uint32_t left = off - h->prev;
        if (!prvIsUsed(prvHdr(pool, left))) {
            prvUnlink(pool, left);
            h->size = size; // a stale header reads as free: a second release is caught
            size += prvSize(prvHdr(pool, left));
            off = left;
        }
    }
    prvFreeTail(pool, off, size);
}

POOL_META void *Pool_Resize(Pool_Ctrl *pool, void *ptr, size_t size) {
    if (!ptr) return Pool_Get(pool, size);
    if (int bad = prvValidate(pool, ptr)) {
        prvMisuse(pool, ptr, static_cast<Pool_Misuse>(bad));
        return nullptr;
    }
    if (size == 0) {
        Pool_Release(pool, ptr);
        return nullptr;
    }
    uint32_t need = prvNeed(size);
    if (!need) return nullptr;
    uint32_t off = prvOffset(pool, ptr);
    uint32_t have = prvSize(prvHdr(pool, off));
    if (need <= have) {
        prvTrim(pool, off, need);
        prvHide(ptr, have - kHeader);
        prvShow(ptr, size);
        return ptr;
    }
    // Grow in place into a free right neighbour when it is big enough.
    Header *r = prvHdr(pool, off + have);
    if (!prvIsUsed(r) && have + prvSize(r) >= need) {
        uint32_t joined = have + prvSize(r);
        prvUnlink(pool, off + have);
        prvSetSize(pool, off, joined, kUsed);
        pool->used += joined - have;
        prvTrim(pool, off, need);
        if (pool->used > pool->peak) pool->peak = pool->used;
        prvShow(ptr, size);
        return ptr;
    }
    void *moved = Pool_Get(pool, size);
    if (!moved) return nullptr;
    prvShow(ptr, have - kHeader); // what lies past the old request is copied too
    memcpy(moved, ptr, have - kHeader);
    Pool_Release(pool, ptr);
    return moved;
}

POOL_META void Pool_GetStats(const Pool_Ctrl *pool, Pool_Stats *stats) {
    memset(stats, 0, sizeof(*stats));
    if (!pool->base) return;
    stats->in_use = pool->used;
    stats->free = pool->len - kHeader - pool->used;
    stats->peak_in_use = pool->peak;
    stats->misuse = pool->misuse;
    if (pool->binmap) {
        uint32_t bin = prvBin(pool->binmap);
        uint32_t largest = 0;
        for (uint32_t off = pool->bins[bin]; off != kNil; off = prvLinks(pool, off)->next) {
            uint32_t size = prvSize(prvHdr(pool, off));
            if (size > largest) largest = size;
        }
        stats->largest_free = largest - kHeader;
    }
}

POOL_META size_t Pool_BlockSize(const Pool_Ctrl *pool, const void *ptr) {
    if (!ptr || prvValidate(pool, ptr)) return 0;
    size_t cap = prvSize(prvHdr(pool, prvOffset(pool, ptr))) - kHeader;
#if POOL_ASAN
    // What may be touched: the request, as the sanitizer's own allocator says.
    if (const void *hidden = __asan_region_is_poisoned(const_cast<void *>(ptr), cap))
        return static_cast<size_t>(static_cast<const uint8_t *>(hidden) - static_cast<const uint8_t *>(ptr));
#endif
    return cap;
}

POOL_META int Pool_Contains(const Pool_Ctrl *pool, const void *ptr) {
    auto p = reinterpret_cast<uintptr_t>(ptr);
    auto base = reinterpret_cast<uintptr_t>(pool->base);
    return pool->base && p >= base && p < base + pool->len;
}

POOL_META int Pool_Check(const Pool_Ctrl *pool) {
    if (!pool->base) return 0;
    uint32_t end = pool->len - kHeader;
    uint32_t off = 0, prev = 0, used = 0, free_blocks = 0;
    bool prev_free = false;
    while (off < end) {
        const Header *h = prvHdr(pool, off);
        uint32_t size = prvSize(h);
        if (h->prev != prev || size < kMinBlock || size > end - off || (h->size & ~kSizeMask & ~kUsed))
            return -1;
        bool is_free = !prvIsUsed(h);
        if (is_free && prev_free) return -1; // neighbours left unmerged
        if (is_free) {
            free_blocks++;
        } else {
            used += size;
        }
        prev_free = is_free;
        prev = size;
        off += size;
    }
    const Header *sentinel = prvHdr(pool, end);
    if (off != end || sentinel->prev != prev || sentinel->size != kUsed || used != pool->used) return -1;
    uint32_t listed = 0;
    for (uint32_t bin = 0; bin < POOL_BINS; bin++) {
        if (!(pool->binmap & (1u << bin))) continue;
        uint32_t back = kNil;
        for (uint32_t at = pool->bins[bin]; at != kNil; at = prvLinks(pool, at)->next) {
            if (at >= end || at % kQuantum || ++listed > free_blocks) return -1;
            const Header *h = prvHdr(pool, at);
            if (prvIsUsed(h) || prvBin(prvSize(h)) != bin || prvLinks(pool, at)->prev != back) return -1;
            back = at;
        }
        if (back == kNil) return -1; // bin marked but empty
    }
    return listed == free_blocks ? 0 : -1;
}

} // extern "C"
