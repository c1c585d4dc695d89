// The runtime's byte buffer: a script object owning one block of bytes and a
// cursor. Libraries that move bytes take it in place of a string: they send
// the first `used` bytes and append what they receive behind them.
//
// A buffer can also be a frame of width x height pixels of `bit` bits, packed
// row by row without padding: 1 bit most significant first, 4 bits high
// nibble first, 16, 24 and 32 bits big-endian (a 16-bit frame is in panel
// order already). Displays and codecs take its storage from addr as it is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexo_mem.h"

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Metatable name of every buffer userdata.
#define VEXO_ZBUFF_META "ZBUFF*"

#define ZBUFF_SEEK_SET 0
#define ZBUFF_SEEK_CUR 1
#define ZBUFF_SEEK_END 2

typedef struct vexo_zbuff {
    uint8_t type; // VEXO_HEAP_TYPE_E, kept for the heap-selector calls
    uint8_t bit;  // bits per pixel of a frame; 0 for a plain buffer
    // Devices (DMA, displays) holding the storage; while non-zero the storage
    // is neither freed nor moved.
    uint16_t lent;
    uint8_t *addr;
    uint32_t len; // capacity in bytes
    union {
        uint32_t cursor; // read/write position
        uint32_t used;   // the same field: the bytes in use
    };
    uint32_t width; // frame size in pixels; 0 for a plain buffer
    uint32_t height;
} vexo_zbuff_t;

int luaopen_zbuff(lua_State *L);

// The buffer at idx, or an argument error.
vexo_zbuff_t *vexo_zbuff_check(lua_State *L, int idx);
// The buffer at idx, or null when it is something else.
vexo_zbuff_t *vexo_zbuff_test(lua_State *L, int idx);

// Moves the storage to new_size bytes (a block of 1 byte for 0, while len
// becomes 0); bytes gained are zero and the cursor is clamped. 0, or -1 with
// the buffer unchanged (no memory, or the storage is lent).
int __zbuff_resize(vexo_zbuff_t *buff, uint32_t new_size);

// A driver lends the storage before handing addr to a device and returns it
// on completion; the script object must stay referenced meanwhile. 0, or -1
// (lend: the counter is full; return: it was not lent).
int vexo_zbuff_lend(vexo_zbuff_t *buff);
int vexo_zbuff_return(vexo_zbuff_t *buff);

// Releases the storage and zeroes the record's sizes; -1 (nothing released)
// while the storage is lent.
int vexo_zbuff_release(vexo_zbuff_t *buff);

#ifdef __cplusplus
}
#endif
