// The growable byte buffer used throughout the tool.
#include <cstdlib>
#include <cstring>

#include "flashpad.h"

// Keeps bytes in one heap block, where length counts those in use and capacity those that fit.
// Append adds at the end and grows the block to the exact need; Consume drops bytes from the front
// and moves the rest down, so pointers into data don't survive either. Init overwrites the old
// pointer, so a buffer that already owns a block goes through ReInit or Free.
void Buffer_Init(ByteBuffer *buf, uint32_t size) {
    buf->data = static_cast<uint8_t *>(malloc(size ? size : 1));
    buf->length = 0;
    buf->capacity = buf->data ? size : 0;
}

void Buffer_ReInit(ByteBuffer *buf, uint32_t size) {
    free(buf->data);
    buf->data = nullptr;
    Buffer_Init(buf, size);
}

int32_t Buffer_Grow(ByteBuffer *buf, uint32_t size) {
    if (!buf) return FP_ERR_PARAM;
    // Stored bytes are never cut off: length 10 and size 4 give a capacity of 10.
    uint32_t cap = size > buf->length ? size : buf->length;
    auto *p = static_cast<uint8_t *>(realloc(buf->data, cap ? cap : 1));
    // A failed realloc leaves the old block valid, so the buffer stays unchanged.
    if (!p) return FP_ERR_NO_MEMORY;
    buf->data = p;
    buf->capacity = cap;
    return FP_OK;
}

int32_t Buffer_Append(ByteBuffer *buf, const void *data, uint32_t len) {
    if (!buf) return FP_ERR_PARAM;
    if (len == 0) return FP_OK;
    if (!buf->data) {
        buf->data = static_cast<uint8_t *>(malloc(len));
        if (!buf->data) {
            buf->length = buf->capacity = 0;
            return FP_ERR_NO_MEMORY;
        }
        buf->length = 0;
        buf->capacity = len;
    }
    // The 64-bit sum keeps the 32-bit additions below from wrapping.
    if (uint64_t(buf->length) + len > UINT32_MAX) return FP_ERR_NO_MEMORY;
    if (buf->length + len > buf->capacity && Buffer_Grow(buf, buf->length + len) != FP_OK)
        return FP_ERR_NO_MEMORY;
    memcpy(buf->data + buf->length, data, len);
    buf->length += len;
    return FP_OK;
}

void Buffer_Consume(ByteBuffer *buf, uint32_t count) {
    if (count >= buf->length) {
        buf->length = 0;
        return;
    }
    memmove(buf->data, buf->data + count, buf->length - count);
    buf->length -= count;
}

void Buffer_Clear(ByteBuffer *buf) {
    buf->length = 0;
}

void Buffer_Free(ByteBuffer *buf) {
    free(buf->data);
    buf->data = nullptr;
    buf->length = buf->capacity = 0;
}
