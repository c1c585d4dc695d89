/*
 * Allocates, grows and releases the text buffers. A record is set up in place or on the heap, and
 * its dynamic flag tells strbuf_free whether to release the record as well.
 */
#include "strbuf.h"

#include "vexo_mem.h"

int strbuf_init(strbuf_t *s, int len) {
    s->size = len <= 0 ? 1023 : (size_t)len + 1;
    s->length = 0;
    s->increment = 0;
    s->dynamic = 0;
    s->is_err = 0;
    s->buf = (char *)vexo_heap_opt_malloc(VEXO_HEAP_AUTO, s->size);
    if (!s->buf) {
        s->size = 0;
        s->is_err = 1;
        return -1;
    }
    s->buf[0] = 0;
    return 0;
}

strbuf_t *strbuf_new(int len) {
    strbuf_t *s = (strbuf_t *)vexo_heap_opt_malloc(VEXO_HEAP_AUTO, sizeof(strbuf_t));
    if (!s) return nullptr;
    if (strbuf_init(s, len) != 0) {
        vexo_heap_opt_free(VEXO_HEAP_AUTO, s);
        return nullptr;
    }
    s->dynamic = 1;
    return s;
}

int strbuf_resize(strbuf_t *s, size_t len) {
    if (s->is_err) return -1;
    // Sizes here include the NUL. From 1024 bytes, a len of 1500 is 477 over and grows to 2048.
    if (len + 1 < s->size) return 0;
    // Small overshoots grow by a page's worth; a big jump takes exactly what it needs.
    size_t nsize = len + 1 - s->size > 1022 ? len + 2 : s->size + 1024;
    // A failed realloc leaves the old block alive, so buf still holds the text and must still be
    // freed.
    char *p = (char *)vexo_heap_opt_realloc(VEXO_HEAP_AUTO, s->buf, nsize);
    if (!p) {
        s->is_err = 1;
        return -1;
    }
    s->buf = p;
    s->size = nsize;
    return 0;
}

void strbuf_free(strbuf_t *s) {
    if (!s) return;
    vexo_heap_opt_free(VEXO_HEAP_AUTO, s->buf);
    s->buf = nullptr;
    s->size = s->length = 0;
    if (s->dynamic) vexo_heap_opt_free(VEXO_HEAP_AUTO, s);
}
