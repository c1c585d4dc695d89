// QR codes of the display libraries over Debian's libqrcodegen.
#include "vexo_qrcode.h"

#include <qrcodegen/qrcodegen.h>

#include "vexo_log.h"
#include "vexo_mem.h"

extern "C" {

// Encodes text as a QR symbol in a heap buffer and works out how to centre it in a square of size
// pixels. The caller then asks vexo_qrcode_dark for each module and ends with vexo_qrcode_free,
// which releases the buffer that q owns. On failure the result is -1 and q->qr stays null, so
// neither call has a symbol to work on.
int vexo_qrcode_encode(const char *tag, const char *text, int size, vexo_qrcode_t *q) {
    q->qr = nullptr;
    auto *qr = static_cast<uint8_t *>(vexo_heap_malloc(qrcodegen_BUFFER_LEN_MAX));
    auto *tmp = static_cast<uint8_t *>(vexo_heap_malloc(qrcodegen_BUFFER_LEN_MAX));
    if (qr == nullptr || tmp == nullptr) {
        vexo_log_log(VEXO_LOG_ERROR, tag, "qrcode out of memory");
        vexo_heap_free(qr);
        vexo_heap_free(tmp);
        return -1;
    }
    bool ok = qrcodegen_encodeText(text, tmp, qr, qrcodegen_Ecc_LOW, qrcodegen_VERSION_MIN,
                                   qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true);
    vexo_heap_free(tmp);
    if (!ok) {
        vexo_log_log(VEXO_LOG_ERROR, tag, "qrcodegen_encodeText false");
        vexo_heap_free(qr);
        return -1;
    }
    const int n = qrcodegen_getSize(qr);
    if (size < n) {
        vexo_log_log(VEXO_LOG_ERROR, tag, "size must be greater than qr_size %d", n);
        vexo_heap_free(qr);
        return -1;
    }
    q->qr = qr;
    q->n = n;
    // Modules get whole pixels and the remainder is split into a border: size 100 with n 29 gives
    // scale 3 and margin (100 - 87) / 2 = 6.
    q->scale = size / n > 1 ? size / n : 1;
    q->margin = (size - n * q->scale) / 2;
    return 0;
}

int vexo_qrcode_dark(const vexo_qrcode_t *q, int i, int j) {
    return qrcodegen_getModule(q->qr, i, j) ? 1 : 0;
}

void vexo_qrcode_free(vexo_qrcode_t *q) {
    vexo_heap_free(q->qr);
    q->qr = nullptr;
}

} // extern "C"
