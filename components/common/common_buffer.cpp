// Static buffers over caller memory and double buffers from the runtime heap.
#include <string.h>

#include "bsp_common.h"
#include "vexo_mem.h"

extern "C" {

// Wraps caller memory in an append cursor, and manages pairs of equal heap caches addressed as
// current and other. The pair's accessors pick a cache through one index helper, so a swap changes
// only CurCacheSn and moves no data. A pair for which either allocation failed ends up with null
// caches and MaxLen 0.
void Buffer_StaticInit(Buffer_Struct *Buf, void *Src, uint32_t MaxLen) {
    Buf->Data = static_cast<uint8_t *>(Src);
    Buf->Pos = 0;
    Buf->MaxLen = MaxLen;
}

int32_t Buffer_StaticWrite(Buffer_Struct *Buf, const void *Data, uint32_t Len) {
    if (!Len || !Buf || !Data) return -1;
    // A Pos beyond MaxLen counts as full instead of wrapping the subtraction. With MaxLen 10, Pos
    // 8 and Len 5, two bytes are copied and 2 is returned; a full buffer returns 0.
    uint32_t room = Buf->Pos < Buf->MaxLen ? Buf->MaxLen - Buf->Pos : 0;
    uint32_t n = Len < room ? Len : room;
    if (n) memcpy(Buf->Data + Buf->Pos, Data, n);
    Buf->Pos += n;
    return static_cast<int32_t>(n);
}

void DBuffer_Init(DBuffer_Struct *DBuf, uint32_t Size) {
    memset(DBuf, 0, sizeof(*DBuf));
    DBuf->pCache[0] = static_cast<uint8_t *>(vexo_heap_malloc(Size));
    DBuf->pCache[1] = static_cast<uint8_t *>(vexo_heap_malloc(Size));
    if (!DBuf->pCache[0] || !DBuf->pCache[1]) {
        // Half a double buffer is no use: report it as no buffer at all.
        DBuffer_DeInit(DBuf);
        return;
    }
    DBuf->MaxLen = Size;
}

void DBuffer_DeInit(DBuffer_Struct *DBuf) {
    for (uint8_t *&cache : DBuf->pCache) {
        vexo_heap_free(cache);
        cache = nullptr;
    }
    DBuf->pCacheLen[0] = DBuf->pCacheLen[1] = 0;
    DBuf->MaxLen = 0;
}

void DBuffer_ReInit(DBuffer_Struct *DBuf, uint32_t Size) {
    // Init zeroes the struct without freeing, so the old caches have to be released first.
    DBuffer_DeInit(DBuf);
    DBuffer_Init(DBuf, Size);
}

static uint8_t prvDBufferIndex(const DBuffer_Struct *DBuf, uint8_t IsCurrent) {
    uint8_t cur = DBuf->CurCacheSn & 1;
    return IsCurrent ? cur : cur ^ 1;
}

void *DBuffer_GetCache(DBuffer_Struct *DBuf, uint8_t IsCurrent) {
    return DBuf->pCache[prvDBufferIndex(DBuf, IsCurrent)];
}

void DBuffer_SwapCache(DBuffer_Struct *DBuf) {
    DBuf->CurCacheSn = (DBuf->CurCacheSn & 1) ^ 1;
}

void DBuffer_SetDataLen(DBuffer_Struct *DBuf, uint32_t Len, uint8_t IsCurrent) {
    DBuf->pCacheLen[prvDBufferIndex(DBuf, IsCurrent)] = Len;
}

uint32_t DBuffer_GetDataLen(DBuffer_Struct *DBuf, uint8_t IsCurrent) {
    return DBuf->pCacheLen[prvDBufferIndex(DBuf, IsCurrent)];
}

} // extern "C"
