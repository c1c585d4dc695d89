// A growable text buffer on the board heap. A failed growth is sticky: the
// buffer keeps its text and ignores later appends until freed.
#pragma once

#include <stddef.h>
#include <string.h>

typedef struct {
    char *buf;
    size_t size;   // allocated bytes
    size_t length; // bytes used, not counting the terminating NUL
    int increment; // kept for the record layout; growth follows strbuf_resize
    int dynamic;   // 1 when the record itself is on the heap
    int is_err;
} strbuf_t;

// size = len + 1, or 1,023 when len <= 0; -1 when the allocation fails.
int strbuf_init(strbuf_t *s, int len);
strbuf_t *strbuf_new(int len);
// Room for len bytes of text plus the NUL; 0, or -1 with is_err set.
int strbuf_resize(strbuf_t *s, size_t len);
void strbuf_free(strbuf_t *s);

// Room for n more bytes behind the text; false once is_err is set.
static inline bool strbuf_reserve(strbuf_t *s, size_t n) {
    if (s->is_err) return false;
    if (s->length + n + 1 >= s->size && strbuf_resize(s, s->length + n) != 0) return false;
    return true;
}
static inline void strbuf_append_mem(strbuf_t *s, const char *p, size_t n) {
    if (!strbuf_reserve(s, n)) return;
    memcpy(s->buf + s->length, p, n);
    s->length += n;
    s->buf[s->length] = 0;
}
static inline void strbuf_append_char(strbuf_t *s, char c) {
    if (!strbuf_reserve(s, 1)) return;
    s->buf[s->length++] = c;
    s->buf[s->length] = 0;
}
static inline void strbuf_append_string(strbuf_t *s, const char *str) {
    strbuf_append_mem(s, str, strlen(str));
}
