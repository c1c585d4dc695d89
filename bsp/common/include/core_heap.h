// Board heap front end: one pool over the RAM above the statics, shared by every
// task and interrupt handler, and the heap-backed Buffer_Struct operations.
// Firmware code calls these explicitly; the host's own allocator is untouched.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called once by start-up with __os_heap_start and __ram_end - __os_heap_start.
void OS_HeapInit(void *start, uint32_t len);

void *__wrap_malloc(size_t Size);
void *__wrap_zalloc(size_t Size);
// Null when count * eltsize does not fit 32 bits.
void *__wrap_calloc(size_t count, size_t eltsize);
// A failed resize returns null and leaves buf as it was.
void *__wrap_realloc(void *buf, size_t size);
// Pointers outside the heap (null, constants, statics) are ignored.
void __wrap_free(void *p);

void *__wrap__malloc_r(void *reent, size_t Size);
void *__wrap__calloc_r(void *reent, size_t count, size_t eltsize);
void *__wrap__realloc_r(void *reent, void *buf, size_t size);
void __wrap__free_r(void *reent, void *p);
void *__wrap_pvPortMalloc(size_t Size);
void __wrap_vPortFree(void *p);
// The kernel's own names for its allocator, forwarding to the two above.
void *pvPortMalloc(size_t Size);
void vPortFree(void *p);

// Bytes in use, bytes free, largest free block.
void OS_MemInfo(uint32_t *curalloc, uint32_t *totfree, uint32_t *maxfree);
// Highest use seen since OS_HeapInit.
uint32_t OS_MemMaxUsed(void);

// Size, or 0 with an empty buffer (MaxLen 0) when there is no buffer or memory.
// The block is zero-filled.
uint32_t OS_InitBuffer(Buffer_Struct *Buf, uint32_t Size);
// Frees the old data first, then as OS_InitBuffer.
uint32_t OS_ReInitBuffer(Buffer_Struct *Buf, uint32_t Size);
void OS_DeInitBuffer(Buffer_Struct *Buf);
// Size, or 0 when it failed (buffer unchanged). A shrink below Pos cuts Pos to
// Size; Size 0 frees the data as OS_DeInitBuffer does.
uint32_t OS_ReSizeBuffer(Buffer_Struct *Buf, uint32_t Size);
// 0 (also for Len 0), -ERROR_PARAM_INVALID (no buffer, or no data for Len > 0)
// or -ERROR_NO_MEMORY (buffer then unchanged).
int32_t OS_BufferWrite(Buffer_Struct *Buf, const void *Data, uint32_t Len);
// As OS_BufferWrite, but never grows an existing block.
int32_t OS_BufferWriteLimit(Buffer_Struct *Buf, const void *Data, uint32_t Len);
void OS_BufferRemove(Buffer_Struct *Buf, uint32_t Len);

#ifdef __cplusplus
}
#endif
