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

#ifdef __cplusplus
}
#endif
