// The MP3 decoder port: four calls over one decoder record of
// MP3_DECODER_STATE_SIZE bytes from the board heap. Frames are found by our
// own header parser and decoded one at a time by libmpg123. A frame at the
// start of the data is taken as it is; one found after skipped bytes counts
// only when the next header, if the data reaches it, agrees with it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MP3_DECODER_STATE_SIZE 6668u
// 16-bit PCM of the largest frame: 1,152 samples of two channels.
#define MP3_DECODER_MAX_PCM_BYTES 4608u

typedef struct {
    uint32_t SampleRate;
    uint32_t FrameLen; // bytes, header included
    uint16_t Samples;  // per channel
    uint8_t Channels;
    uint8_t Version; // 0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1
    uint8_t Layer;   // 1, 2 or 3
} mp3_frame_head_t;

// 1 when the four bytes are a frame header we can decode (free format and
// reserved values refused), with its figures; else 0.
int mp3_frame_head_parse(const uint8_t *p, mp3_frame_head_t *head);

// Null when the heap refuses.
void *mp3_decoder_create(void);
// Zeroes the state and starts a fresh decoder; 0, or -1 when the decoder
// cannot be made.
int mp3_decoder_init(void *decoder);
// Ends the decoder and frees the record (null is ignored).
void mp3_decoder_free(void *decoder);
// 1 with the rate and channels of the first frame in the data, else 0.
int mp3_decoder_get_info(void *decoder, const uint8_t *data, uint32_t len, uint32_t *hz, uint8_t *channels);
// Decodes the first whole frame in the data into pcm (room for
// MP3_DECODER_MAX_PCM_BYTES): its samples per channel, 0 when none came out.
// used counts the bytes consumed, skipped ones included; 0 when the data
// holds no whole frame after the bytes skipped.
int mp3_decoder_get_data(void *decoder, const uint8_t *data, uint32_t len, int16_t *pcm, uint32_t *out_len,
                         uint32_t *hz, uint32_t *used);

#ifdef __cplusplus
}
#endif
