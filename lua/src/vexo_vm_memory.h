// What the script pool's allocator tells the libraries about its last failed
// request, so a memory error can name the pool's figures and the request.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 with the pool's total and used bytes at the last failed request and its
// size; 0 when no allocator reports failures (the stock message then stands).
int vexo_vm_last_failure(size_t *total, size_t *used, size_t *request);

// After a protected call ended with LUA_ERRMEM: replaces the error object on
// top of L with the pool's message (kept as is when even that cannot be had).
// pcall, xpcall, coroutine.resume and wrap do this; C callers may too.
struct lua_State;
void vexo_vm_name_memory_error(struct lua_State *L);

#ifdef __cplusplus
}
#endif
