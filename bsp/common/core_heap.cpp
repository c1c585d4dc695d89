// Board heap front end: one pool over the RAM above the statics. Every pool call
// runs in a board critical section, because drivers free buffers from their
// completion interrupts. The heap-backed Buffer_Struct operations live here too.
#include "core_heap.h"

#include <string.h>

#include "core_debug.h"
#include "core_os.h"
#include "mem_pool.h"

namespace {

Pool_Ctrl prvHeap;

void prvHeapMisuse(Pool_Ctrl *, void *ptr, Pool_Misuse what) {
    DBG_Printf("%s %d:heap misuse %d at %p\r\n", __func__, __LINE__, static_cast<int>(what), ptr);
}

// Requests are 32-bit on the board; anything larger can never be served.
bool prvFits(size_t size) {
    return size <= 0xFFFFFFFFu;
}

} // namespace

extern "C" {

void OS_HeapInit(void *start, uint32_t len) {
    OS_CriticalGuard guard;
    Pool_Init(&prvHeap, start, len);
    prvHeap.on_misuse = prvHeapMisuse;
}

void *__wrap_malloc(size_t Size) {
    if (!prvFits(Size)) return nullptr;
    OS_CriticalGuard guard;
    return Pool_Get(&prvHeap, Size);
}

void *__wrap_zalloc(size_t Size) {
    if (!prvFits(Size)) return nullptr;
    OS_CriticalGuard guard;
    return Pool_GetZero(&prvHeap, Size);
}

void *__wrap_calloc(size_t count, size_t eltsize) {
    uint64_t total = static_cast<uint64_t>(count) * eltsize;
    if ((eltsize && total / eltsize != count) || !prvFits(total)) return nullptr;
    return __wrap_zalloc(static_cast<size_t>(total));
}

void *__wrap_realloc(void *buf, size_t size) {
    if (!prvFits(size)) return nullptr;
    OS_CriticalGuard guard;
    return Pool_Resize(&prvHeap, buf, size);
}

void __wrap_free(void *p) {
    // Null, constants in flash and statics are not the heap's: ignore them.
    // The range is fixed after OS_HeapInit, so this test needs no lock.
    if (!Pool_Contains(&prvHeap, p)) return;
    OS_CriticalGuard guard;
    Pool_Release(&prvHeap, p);
}

void *__wrap__malloc_r(void *, size_t Size) {
    return __wrap_malloc(Size);
}
void *__wrap__calloc_r(void *, size_t count, size_t eltsize) {
    return __wrap_calloc(count, eltsize);
}
void *__wrap__realloc_r(void *, void *buf, size_t size) {
    return __wrap_realloc(buf, size);
}
void __wrap__free_r(void *, void *p) {
    __wrap_free(p);
}
void *__wrap_pvPortMalloc(size_t Size) {
    return __wrap_malloc(Size);
}
void __wrap_vPortFree(void *p) {
    __wrap_free(p);
}

// The kernel allocates queues and frees deleted tasks through these names; on
// the chip the linker redirects them to the wrappers above, here they forward.
void *pvPortMalloc(size_t Size) {
    return __wrap_pvPortMalloc(Size);
}
void vPortFree(void *p) {
    __wrap_vPortFree(p);
}

void OS_MemInfo(uint32_t *curalloc, uint32_t *totfree, uint32_t *maxfree) {
    Pool_Stats stats;
    {
        OS_CriticalGuard guard;
        Pool_GetStats(&prvHeap, &stats);
    }
    if (curalloc) *curalloc = stats.in_use;
    if (totfree) *totfree = stats.free;
    if (maxfree) *maxfree = stats.largest_free;
}

uint32_t OS_MemMaxUsed(void) {
    OS_CriticalGuard guard;
    return prvHeap.peak;
}

uint32_t OS_InitBuffer(Buffer_Struct *Buf, uint32_t Size) {
    if (!Buf) return 0;
    Buf->Data = Size ? static_cast<uint8_t *>(__wrap_zalloc(Size)) : nullptr;
    Buf->Pos = 0;
    Buf->MaxLen = Buf->Data ? Size : 0;
    return Buf->MaxLen;
}

uint32_t OS_ReInitBuffer(Buffer_Struct *Buf, uint32_t Size) {
    if (!Buf) return 0;
    __wrap_free(Buf->Data);
    Buf->Data = nullptr;
    return OS_InitBuffer(Buf, Size);
}

void OS_DeInitBuffer(Buffer_Struct *Buf) {
    if (!Buf) return;
    __wrap_free(Buf->Data);
    Buf->Data = nullptr;
    Buf->Pos = 0;
    Buf->MaxLen = 0;
}

uint32_t OS_ReSizeBuffer(Buffer_Struct *Buf, uint32_t Size) {
    if (!Buf) return 0;
    if (!Size) {
        OS_DeInitBuffer(Buf);
        return 0;
    }
    auto *data = static_cast<uint8_t *>(__wrap_realloc(Buf->Data, Size));
    if (!data) return 0;
    Buf->Data = data;
    Buf->MaxLen = Size;
    // A shrink below the data drops the tail, so Pos never points past the block.
    if (Buf->Pos > Size) Buf->Pos = Size;
    return Size;
}

static int32_t prvBufferWrite(Buffer_Struct *Buf, const void *Data, uint32_t Len, bool grow) {
    if (!Len) return 0;
    if (!Buf || !Data) return -ERROR_PARAM_INVALID;
    if (!Buf->Data) {
        Buf->Data = static_cast<uint8_t *>(__wrap_zalloc(Len));
        if (!Buf->Data) return -ERROR_NO_MEMORY;
        Buf->Pos = 0;
        Buf->MaxLen = Len;
    }
    uint64_t need = static_cast<uint64_t>(Buf->Pos) + Len;
    if (need > Buf->MaxLen) {
        if (!grow || need > 0xFFFFFFFFu) return -ERROR_NO_MEMORY;
        if (!OS_ReSizeBuffer(Buf, static_cast<uint32_t>(need))) return -ERROR_NO_MEMORY;
    }
    memcpy(Buf->Data + Buf->Pos, Data, Len);
    Buf->Pos += Len;
    return 0;
}

int32_t OS_BufferWrite(Buffer_Struct *Buf, const void *Data, uint32_t Len) {
    return prvBufferWrite(Buf, Data, Len, true);
}

int32_t OS_BufferWriteLimit(Buffer_Struct *Buf, const void *Data, uint32_t Len) {
    return prvBufferWrite(Buf, Data, Len, false);
}

void OS_BufferRemove(Buffer_Struct *Buf, uint32_t Len) {
    if (!Buf || !Buf->Data) return;
    if (Len < Buf->Pos) {
        memmove(Buf->Data, Buf->Data + Len, Buf->Pos - Len);
        Buf->Pos -= Len;
    } else {
        Buf->Pos = 0;
    }
}

} // extern "C"
