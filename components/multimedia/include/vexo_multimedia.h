// Shared pieces of the audio and codec libraries: the script constants of
// the formats and the WAV header reader both use.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MULTIMEDIA_DATA_TYPE_NONE = 0,
    MULTIMEDIA_DATA_TYPE_PCM = 1,
    MULTIMEDIA_DATA_TYPE_MP3 = 2,
    MULTIMEDIA_DATA_TYPE_WAV = 3,
    MULTIMEDIA_DATA_TYPE_AMR_NB = 4,
    MULTIMEDIA_DATA_TYPE_AMR_WB = 5,
};

enum {
    MULTIMEDIA_CB_AUDIO_NEED_DATA = 2, // MORE_DATA
    MULTIMEDIA_CB_AUDIO_DONE = 3,      // DONE
    MULTIMEDIA_CB_RECORD_DATA = 7,
    MULTIMEDIA_CB_RECORD_DONE = 8,
};

typedef struct {
    uint16_t FormatTag;
    uint16_t Channels;
    uint32_t SampleRate;
    uint16_t BlockAlign;
    uint16_t BitsPerSample;
    uint32_t DataLen; // bytes of the data chunk that the file holds
} vexo_wav_info_t;

// Reads a WAV header from the file's start up to the data chunk's content:
// "RIFF" or "WAVE", a "fmt " chunk first, an optional "fact" chunk, then
// "data". Chunk sizes must fit the record and the file; a block align or a
// channel count of 0 is refused. 0 on success (the file then stands at the
// first data byte), else -1 with `why` naming the failure ("head error",
// "no fmt", "no data").
int vexo_wav_read_head(int fd, vexo_wav_info_t *info, const char **why);

// ID3v2: the bytes before the first MP3 frame (10 plus the tag's size), or 0
// when the 10 bytes do not open a tag.
uint32_t vexo_id3v2_skip(const uint8_t head[10]);

#ifdef __cplusplus
}
#endif
