// The MP3 decoder port. Our parser finds each frame and hands exactly that
// frame to libmpg123 in feed mode, so the decoder never
// sees the bytes between frames and the caller knows what was consumed.
#include "mp3_decode_port.h"

#include <mpg123.h>
#include <string.h>

#include "vexo_mem.h"

namespace {

constexpr uint32_t kMagic = 0x4D503344; // "MP3D"

struct DecoderState {
    uint32_t magic;
    mpg123_handle *mh;
    uint32_t rate;
    uint8_t channels;
};
static_assert(sizeof(DecoderState) <= MP3_DECODER_STATE_SIZE);

// kbit/s by [version is MPEG 1][layer - 1][index].
constexpr uint16_t kBitrate[2][3][16] = {
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
};
constexpr uint32_t kRate[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

DecoderState *prvState(void *decoder) {
    auto *s = static_cast<DecoderState *>(decoder);
    return s && s->magic == kMagic && s->mh ? s : nullptr;
}

bool prvSameStream(const uint8_t *a, const uint8_t *b) {
    // Version, layer and sample-rate bits.
    return (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C);
}

// Offset of the first frame that fits the data, or -1; `whole` tells whether
// all of it lies inside.
int64_t prvFindFrame(const uint8_t *data, uint32_t len, mp3_frame_head_t *head, bool *whole) {
    for (uint32_t i = 0; i + 4 <= len; i++) {
        if (!mp3_frame_head_parse(data + i, head)) continue;
        uint64_t end = uint64_t{i} + head->FrameLen;
        if (end > len) {
            *whole = false;
            return i;
        }
        // In step (the data starts at a frame) the frame stands as it is: the
        // last one may be followed by a tag. A header found after skipped
        // bytes must be confirmed by its successor.
        if (i > 0 && end + 4 <= len) {
            mp3_frame_head_t next;
            if (!mp3_frame_head_parse(data + end, &next) || !prvSameStream(data + i, data + end)) continue;
        }
        *whole = true;
        return i;
    }
    return -1;
}

} // namespace

extern "C" {

int mp3_frame_head_parse(const uint8_t *p, mp3_frame_head_t *head) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    uint8_t version = (p[1] >> 3) & 3, layer_bits = (p[1] >> 1) & 3;
    uint8_t br_index = p[2] >> 4, sr_index = (p[2] >> 2) & 3, padding = (p[2] >> 1) & 1;
    if (version == 1 || layer_bits == 0 || br_index == 0 || br_index == 15 || sr_index == 3 ||
        (p[3] & 3) == 2)
        return 0;
    uint8_t layer = 4 - layer_bits;
    uint32_t rate = kRate[version][sr_index];
    uint32_t bitrate = kBitrate[version == 3][layer - 1][br_index] * 1000u;
    uint32_t len;
    uint16_t samples;
    if (layer == 1) {
        len = (12 * bitrate / rate + padding) * 4;
        samples = 384;
    } else if (layer == 2 || version == 3) {
        len = 144 * bitrate / rate + padding;
        samples = 1152;
    } else {
        len = 72 * bitrate / rate + padding;
        samples = 576;
    }
    head->SampleRate = rate;
    head->FrameLen = len;
    head->Samples = samples;
    head->Channels = (p[3] >> 6) == 3 ? 1 : 2;
    head->Version = version;
    head->Layer = layer;
    return 1;
}

void *mp3_decoder_create(void) {
    void *d = vexo_heap_malloc(MP3_DECODER_STATE_SIZE);
    if (d) memset(d, 0, MP3_DECODER_STATE_SIZE);
    return d;
}

int mp3_decoder_init(void *decoder) {
    if (!decoder) return -1;
    auto *s = static_cast<DecoderState *>(decoder);
    if (s->magic == kMagic && s->mh) mpg123_delete(s->mh);
    memset(decoder, 0, MP3_DECODER_STATE_SIZE);
    mpg123_handle *mh = mpg123_new(nullptr, nullptr);
    if (!mh) return -1;
    // Every frame as decoded, from the first one (we feed whole frames): no
    // gapless trimming, no resampling, 16-bit
    // signed output at the stream's own rate and channels.
    mpg123_param2(mh, MPG123_FLAGS, MPG123_QUIET | MPG123_NO_READAHEAD, 0);
    mpg123_format_none(mh);
    const long *rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; i++)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh) != MPG123_OK) {
        mpg123_delete(mh);
        return -1;
    }
    s->magic = kMagic;
    s->mh = mh;
    return 0;
}

void mp3_decoder_free(void *decoder) {
    if (!decoder) return;
    if (DecoderState *s = prvState(decoder)) mpg123_delete(s->mh);
    memset(decoder, 0, sizeof(DecoderState));
    vexo_heap_free(decoder);
}

int mp3_decoder_get_info(void *, const uint8_t *data, uint32_t len, uint32_t *hz, uint8_t *channels) {
    if (!data) return 0;
    mp3_frame_head_t head;
    bool whole = false;
    if (prvFindFrame(data, len, &head, &whole) < 0) return 0;
    if (hz) *hz = head.SampleRate;
    if (channels) *channels = head.Channels;
    return 1;
}

int mp3_decoder_get_data(void *decoder, const uint8_t *data, uint32_t len, int16_t *pcm, uint32_t *out_len,
                         uint32_t *hz, uint32_t *used) {
    *out_len = 0;
    *used = 0;
    DecoderState *s = prvState(decoder);
    if (!s || !data || !pcm) return 0;
    mp3_frame_head_t head;
    bool whole = false;
    int64_t at = prvFindFrame(data, len, &head, &whole);
    if (at < 0) {
        // No header: drop all but what could be the start of one.
        *used = len > 3 ? len - 3 : 0;
        return 0;
    }
    *used = static_cast<uint32_t>(at);
    if (!whole) return 0;
    *used += head.FrameLen;
    if (mpg123_feed(s->mh, data + at, head.FrameLen) != MPG123_OK) return 0;
    for (int guard = 0; guard < 4; guard++) {
        off_t num = 0;
        unsigned char *audio = nullptr;
        size_t bytes = 0;
        int r = mpg123_decode_frame(s->mh, &num, &audio, &bytes);
        if (r == MPG123_NEW_FORMAT && !bytes) continue;
        if ((r != MPG123_OK && r != MPG123_NEW_FORMAT) || !audio || !bytes) return 0;
        if (bytes > MP3_DECODER_MAX_PCM_BYTES) bytes = MP3_DECODER_MAX_PCM_BYTES;
        memcpy(pcm, audio, bytes);
        *out_len = static_cast<uint32_t>(bytes);
        if (hz) *hz = head.SampleRate;
        return static_cast<int>(bytes / (2u * head.Channels));
    }
    return 0;
}

} // extern "C"
