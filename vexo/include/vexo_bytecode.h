// Binary chunks of Lua 5.3 in two layouts: the board's (every size 4: int,
// size_t, Instruction, a 32-bit lua_Integer and a single float) and the
// virtual board's interpreter's (8-byte size_t, lua_Integer and double).
// vexo_chunk_translate rewrites a chunk from one layout to the other while
// reading it; every count and length is bounded by the bytes actually read,
// so a damaged chunk ends in a reason, never outside the input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Byte widths of size_t, lua_Integer and lua_Number (int and Instruction are 4).
typedef struct vexo_chunk_format {
    uint8_t size_t_len;
    uint8_t integer_len;
    uint8_t number_len;
} vexo_chunk_format_t;

extern const vexo_chunk_format_t vexo_chunk_board;  // 4, 4, 4
extern const vexo_chunk_format_t vexo_chunk_native; // 8, 8, 8

// Bytes of the header up to and including the five size bytes.
#define VEXO_CHUNK_SIZES_END 17

// Up to n bytes of input into dst; fewer only at the end of the input.
typedef size_t (*vexo_chunk_pull)(void *ud, void *dst, size_t n);
// Appends n bytes to the output; 0 when out of memory.
typedef int (*vexo_chunk_push)(void *ud, const void *src, size_t n);

// 1 when the chunk's first len bytes claim layout fmt: the signature and the
// size of size_t, where the two layouts first differ (the header's other
// checks are the translation's).
int vexo_chunk_is_format(const void *head, size_t len, const vexo_chunk_format_t *fmt);

// Reads a chunk in layout `from` and writes it in layout `to`. main_source,
// when not null, becomes the top-level function's source if the chunk has
// none (stripped byte code then names its file in tracebacks). Returns null
// on success, else the reason as the interpreter words it ("truncated",
// "corrupted", "float format mismatch in", ...); *nomem is set when the
// output could not grow.
const char *vexo_chunk_translate(const vexo_chunk_format_t *from, const vexo_chunk_format_t *to,
                                 vexo_chunk_pull pull, void *pull_ud, vexo_chunk_push push, void *push_ud,
                                 const char *main_source, int *nomem);

// The same over len bytes at in.
const char *vexo_chunk_translate_mem(const vexo_chunk_format_t *from, const vexo_chunk_format_t *to,
                                     const void *in, size_t len, vexo_chunk_push push, void *push_ud,
                                     const char *main_source, int *nomem);

#ifdef __cplusplus
}
#endif
