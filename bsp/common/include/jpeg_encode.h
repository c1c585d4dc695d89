// Streaming baseline JPEG encoder: the image goes in bands of 8 rows and the
// file comes out through a sink in pieces of at most 1,023 bytes, so neither
// the image nor the file is ever held whole. 8-bit, three components, all
// sampled 1 x 1 (4:4:4), the standard's Huffman tables.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void tje_write_func(void *context, void *data, int size);

#define JPEG_ENCODE_PIECE 1023u

typedef struct jpeg_encoder jpeg_encoder_t;

// Quality 1 (lowest, the standard's quantisation tables), 2 (those divided by
// 10) or 3 (highest, no quantisation). src_num_components 3 or 4 (the fourth
// byte of a pixel is skipped); width and height 1 to 65,535. Writes the file
// head through func at once. The context comes from the board heap; null when
// an argument is refused or memory is short.
jpeg_encoder_t *jpeg_encode_init(tje_write_func *func, void *context, uint8_t quality, uint32_t width,
                                 uint32_t height, uint8_t src_num_components);
// One band of the next min(8, rows left) rows of width pixels, each
// src_num_components bytes: R, G, B with is_rgb 1, else Y, Cb, Cr. Exactly
// that many bytes are read. A width or a last band that does not fill whole
// 8 x 8 blocks is padded by repeating the last column and row. Bands past the
// last row are ignored.
void jpeg_encode_run(jpeg_encoder_t *ctx, const uint8_t *src_data, uint8_t is_rgb);
// Bytes of the band jpeg_encode_run reads next (0 once every row is encoded).
uint32_t jpeg_encode_band_size(const jpeg_encoder_t *ctx);
// Rows never given are encoded mid-grey, so the file is always whole; then EOI
// and the remaining bytes go to the sink. The caller frees the context.
void jpeg_encode_end(jpeg_encoder_t *ctx);

#ifdef __cplusplus
}
#endif
