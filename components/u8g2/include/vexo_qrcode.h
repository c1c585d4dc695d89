// QR codes for the display libraries: one encoding (low error correction,
// versions 1 to 40, automatic mask, correction boosted), one size check and
// one set of messages, each logged under the caller's tag.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexo_qrcode {
    uint8_t *qr; // the symbol (qrcodegen's layout), from the board heap
    int n;       // modules per side
    int scale;   // pixels per module: max(1, size / n)
    int margin;  // (size - n * scale) / 2
} vexo_qrcode_t;

// Encodes text for a square of size pixels. 0 with the symbol in q; -1 when
// it failed ("qrcode out of memory", "qrcodegen_encodeText false") or the
// square is smaller than the symbol ("size must be greater than qr_size %d").
int vexo_qrcode_encode(const char *tag, const char *text, int size, vexo_qrcode_t *q);
// Whether module (i, j) (column, row) is dark.
int vexo_qrcode_dark(const vexo_qrcode_t *q, int i, int j);
void vexo_qrcode_free(vexo_qrcode_t *q);

#ifdef __cplusplus
}
#endif
