// Audio playback on the zk8810: one PCM stream on DAC 0 (output pin 33),
// raw blocks from scripts or whole MP3/WAV files decoded on the storage task,
// an optional power amplifier switched on a board timer after the start, and
// progress reported to the script task as messages.
#include <string.h>

#include "core_audio.h"
#include "core_debug.h"
#include "core_gpio.h"
#include "core_heap.h"
#include "core_os.h"
#include "core_service.h"
#include "core_timer.h"
#include "mp3_decode_port.h"
#include "vexo_audio.h"
#include "vexo_fs.h"
#include "vexo_msgbus.h"
#include "vexo_multimedia.h"

// Plays a single stream, held in one static structure that every call and callback shares. For a
// file, vexo_audio_play_file recognises the format, picks a decode step, starts the output through
// vexo_audio_start_raw and runs the first step itself. After that each finished block makes the
// callback queue another step on the storage task, which tops the output queue up again. Raw
// playback uses the same start, but its callback asks the script for data. vexo_audio_stop_raw
// ends both kinds and is where a started stream's file and buffers are released.
#define VEXO_LOG_TAG "audio"
#include "vexo_log.h"

// The storage task's drain (board layer): a stop waits for a decode step in flight.
extern "C" void Core_StorgeWaitIdle(void);

namespace {

constexpr uint32_t kDacPin = 33;
constexpr uint32_t kDacFunction = 2;
constexpr uint32_t kMaxPin = 95;
constexpr uint32_t kMp3FileBuffer = 4608;
// A refill adds at most 1792 bytes, and only while at most 1792 are held, so it never fills past
// 3584 of the 4608 bytes.
constexpr uint32_t kMp3Piece = 1792;
// The decoder is not told how much PCM space is left, so this much must be free before each call.
constexpr uint32_t kPcmRoom = 9216;
// The steps go on while the count is at or below these limits, so WAV stops at three waiting
// blocks and MP3 at four.
constexpr uint32_t kWavAhead = 2;
constexpr uint32_t kMp3Ahead = 3;

Audio_StreamStruct prvAudioStream;
uint32_t prvWavLeft; // bytes of the WAV data chunk not yet read
// Zeroed before a file's first step; if it is still zero afterwards, the file counts as
// unplayable.
uint32_t prvBlocksDecoded;
// Blocks of lead silence the first decode step looks past.
uint32_t prvAheadBase;

void prvPost(int event, uintptr_t id) {
    rtos_msg_t msg{l_multimedia_raw_handler, nullptr, event, static_cast<int>(id)};
    vexo_msgbus_put(&msg, 0);
}

uintptr_t prvId() {
    return reinterpret_cast<uintptr_t>(prvAudioStream.pParam);
}

// Raw playback: a finished block asks for more, a dry queue is the end.
int32_t prvRawCB(void *, void *pParam) {
    intptr_t v = reinterpret_cast<intptr_t>(pParam);
    prvPost(v == 0 ? MULTIMEDIA_CB_AUDIO_NEED_DATA : MULTIMEDIA_CB_AUDIO_DONE, prvId());
    return 0;
}

// The decoder runs before the guard is taken, so interrupts are not held off during file reads.
// The count drops even when a stop made the step skip its work.
void prvDecodeOnStorage(void *pData, void *) {
    auto *S = static_cast<Audio_StreamStruct *>(pData);
    if (!S->IsStop && S->Decoder) S->Decoder(S, nullptr);
    OS_CriticalGuard guard;
    if (S->waitRequire) S->waitRequire--;
}

int32_t prvFileCB(void *pData, void *pParam) {
    auto *S = static_cast<Audio_StreamStruct *>(pData);
    if (reinterpret_cast<intptr_t>(pParam) != 0) {
        prvPost(MULTIMEDIA_CB_AUDIO_DONE, prvId());
        return 0;
    }
    if (S->IsStop) return 0;
    // Counted before queueing, because the storage task may finish the step and lower the count at
    // once; a refused job is taken back below.
    S->waitRequire++;
    if (S->waitRequire > 2)
        DBG_Printf("%s %d:%d,%d,%u,%u\r\n", __FUNCTION__, __LINE__, static_cast<int>(S->waitRequire),
                   S->DecodeStep, static_cast<unsigned>(S->FileDataBuffer.Pos),
                   static_cast<unsigned>(S->AudioDataBuffer.Pos));
    if (Core_ServiceRunUserAPIWithFile(prvDecodeOnStorage, S, nullptr) != 0) S->waitRequire--;
    return 0;
}

int32_t prvPAOn(void *, void *pParam) {
    auto *S = static_cast<Audio_StreamStruct *>(pParam);
    // Checked again here because the amplifier may have been configured away while the timer ran.
    if (S->UseOutPA) GPIO_Output(S->PAPin, S->PAOnLevel);
    return 0;
}

// WAV: whole file buffers of the data chunk while at most two blocks wait.
int32_t prvWavStep(void *pData, void *) {
    auto *S = static_cast<Audio_StreamStruct *>(pData);
    S->DecodeStep = 1;
    while (Audio_GetDataBlockNum(S) <= kWavAhead + prvAheadBase && !S->IsStop && S->IsFileNotEnd) {
        uint32_t want = S->FileDataBuffer.MaxLen < prvWavLeft ? S->FileDataBuffer.MaxLen : prvWavLeft;
        size_t n = want ? vexo_fs_fread(S->FileDataBuffer.Data, 1, want, S->fd) : 0;
        prvWavLeft -= static_cast<uint32_t>(n);
        // A short read ends the file just as the end of the chunk does. With 5000 bytes left and a
        // 2000-byte buffer the reads are 2000, 2000 and 1000, and the last one clears the flag.
        if (n < want || !prvWavLeft) S->IsFileNotEnd = 0;
        if (n && Audio_WriteRaw(S, S->FileDataBuffer.Data, static_cast<uint32_t>(n), 0) == 0)
            prvBlocksDecoded++;
    }
    S->DecodeStep = 0;
    return 0;
}

void prvQueuePcm(Audio_StreamStruct *S) {
    if (S->AudioDataBuffer.Pos && Audio_WriteRaw(S, S->AudioDataBuffer.Data, S->AudioDataBuffer.Pos, 0) == 0)
        prvBlocksDecoded++;
    // Emptied even if the write was refused, so the decode loop finds room again.
    S->AudioDataBuffer.Pos = 0;
}

// Each round refills the compressed bytes in F, decodes into P while there is room, and queues P
// as one block once it is nearly full or the file has ended.
int32_t prvMp3Step(void *pData, void *) {
    auto *S = static_cast<Audio_StreamStruct *>(pData);
    Buffer_Struct &F = S->FileDataBuffer, &P = S->AudioDataBuffer;
    S->DecodeStep = 2;
    for (;;) {
        if (Audio_GetDataBlockNum(S) > kMp3Ahead + prvAheadBase || S->IsStop ||
            (!S->IsFileNotEnd && F.Pos < 3))
            break;
        // Refill up to the frame's worth the decode loop keeps ahead.
        while (F.Pos <= kMp3Piece && S->IsFileNotEnd) {
            size_t n = vexo_fs_fread(F.Data + F.Pos, 1, kMp3Piece, S->fd);
            if (n == 0 || n > kMp3Piece) {
                S->IsFileNotEnd = 0;
                break;
            }
            F.Pos += static_cast<uint32_t>(n);
        }
        uint32_t at = 0;
        bool stuck = false;
        // While the file goes on, more than one piece must be at hand, so that a frame cut off by
        // the buffer's end is not decoded early. At the end of the file any remainder is tried.
        while (P.MaxLen - P.Pos >= kPcmRoom && F.Pos - at >= (S->IsFileNotEnd ? kMp3Piece + 1 : 1u)) {
            uint32_t out_len = 0, hz = 0, used = 0;
            mp3_decoder_get_data(S->CoderParam, F.Data + at, F.Pos - at,
                                 reinterpret_cast<int16_t *>(P.Data + P.Pos), &out_len, &hz, &used);
            // No bytes consumed means no progress, and calling again with the same input would
            // loop forever.
            if (!used) {
                stuck = true;
                break;
            }
            at += used;
            P.Pos += out_len;
        }
        OS_BufferRemove(&F, at);
        if (stuck && !S->IsFileNotEnd) F.Pos = 0; // a truncated last frame ends the file
        if (P.MaxLen - P.Pos < kPcmRoom || (!S->IsFileNotEnd && F.Pos < 3)) {
            // For 44100 Hz stereo P holds 31266 bytes, so it is queued once more than 22050 are
            // filled.
            prvQueuePcm(S);
        } else if (stuck || (!at && !S->IsFileNotEnd)) {
            // The decoder could not advance although it had enough input: what is already decoded
            // still plays, and the rest of the file is given up.
            prvQueuePcm(S);
            F.Pos = 0;
            S->IsFileNotEnd = 0;
        }
    }
    S->DecodeStep = 0;
    return 0;
}

// Also serves the failure paths of vexo_audio_play_file. No decode step may be running. The handle
// must return to 0, since the next start chooses its callback by it.
void prvRelease(Audio_StreamStruct *S) {
    OS_DeInitBuffer(&S->FileDataBuffer);
    OS_DeInitBuffer(&S->AudioDataBuffer);
    if (S->fd > 0) vexo_fs_fclose(S->fd);
    S->fd = 0;
    mp3_decoder_free(S->CoderParam);
    S->CoderParam = nullptr;
    S->Decoder = nullptr;
}

// Unsigned 8-bit samples rest at mid-scale, 0x80; signed or wider ones rest at zero.
uint8_t prvSilenceByte(const Audio_StreamStruct *S) {
    return S->IsDataSigned || S->BitDepth > 8 ? 0 : 0x80;
}

} // namespace

extern "C" {

int vexo_audio_start_raw(uint8_t multimedia_id, uint8_t audio_format, uint8_t num_channels,
                         uint32_t sample_rate, uint8_t bits_per_sample, uint8_t is_signed) {
    Audio_StreamStruct &S = prvAudioStream;
    S.pParam = reinterpret_cast<void *>(uintptr_t{multimedia_id});
    S.Format = static_cast<auStreamFormat_t>(audio_format);
    S.ChannelCount = num_channels;
    S.SampleRate = sample_rate;
    S.BitDepth = bits_per_sample;
    S.IsDataSigned = is_signed;
    S.BusType = AUSTREAM_BUS_DAC;
    S.BusID = 0;
    // An open file selects the decoding callback, so a file must be opened before this call and
    // none may be left open for raw playback.
    S.CB = S.fd > 0 ? prvFileCB : prvRawCB;
    GPIO_Iomux(kDacPin, kDacFunction);
    int32_t r = Audio_StartRaw(&S);
    if (r) return r;
    // A tenth of a second: 44100 Hz, stereo, 16 bits gives 4410 * 2 * 16 / 8 = 17640 bytes.
    // DummyAudioTime counts such blocks.
    uint32_t len = sample_rate / 10 * num_channels * bits_per_sample / 8;
    if (S.DummyAudioTime && len) {
        auto *zeros = static_cast<uint8_t *>(__wrap_malloc(len));
        if (zeros) {
            memset(zeros, prvSilenceByte(&S), len);
            for (uint32_t i = 0; i < S.DummyAudioTime; i++)
                Audio_WriteRaw(&S, zeros, len, 1);
            __wrap_free(zeros);
        }
    }
    if (S.UseOutPA) {
        // Without a timer or a delay the amplifier goes on at once, which also covers a timer that
        // could not be created.
        if (S.PADelayTimer && S.PADelayTime)
            Timer_StartMS(S.PADelayTimer, S.PADelayTime, 0);
        else
            GPIO_Output(S.PAPin, S.PAOnLevel);
    }
    return 0;
}

int vexo_audio_write_raw(uint8_t, uint8_t *data, uint32_t len) {
    if (!len) return -1;
    return Audio_WriteRaw(&prvAudioStream, data, len, 0);
}

int vexo_audio_stop_raw(uint8_t) {
    Audio_StreamStruct &S = prvAudioStream;
    if (S.UseOutPA) GPIO_Output(S.PAPin, !S.PAOnLevel);
    if (S.PADelayTimer) Timer_Stop(S.PADelayTimer);
    // A decode step in flight on the storage task finishes before its
    // buffers go.
    S.IsStop = 1;
    // With IsStop set the callback queues no new steps and those already queued skip the decoder.
    Core_StorgeWaitIdle();
    Audio_Stop(&S);
    prvRelease(&S);
    S.IsStop = 0;
    S.IsPlaying = 0;
    S.waitRequire = 0;
    return 0;
}

int vexo_audio_pause_raw(uint8_t, uint8_t is_pause) {
    if (is_pause)
        Audio_Pause(&prvAudioStream);
    else
        Audio_Resume(&prvAudioStream);
    return 0;
}

int vexo_audio_play_stop(uint8_t) {
    // Only stops further decoding; blocks already queued can still play, and the file and buffers
    // stay until vexo_audio_stop_raw.
    prvAudioStream.IsStop = 1;
    prvAudioStream.LastError = -1;
    return 0;
}

uint8_t vexo_audio_is_finish(uint8_t) {
    // Tells that no decode step is queued or running; sound may still be waiting in the output
    // queue.
    return prvAudioStream.waitRequire == 0;
}

int vexo_audio_play_multi_files(uint8_t, const char **, uint32_t) {
    return -1;
}

int vexo_audio_play_file(uint8_t multimedia_id, const char *path) {
    Audio_StreamStruct &S = prvAudioStream;
    if (S.IsPlaying || S.fd > 0) vexo_audio_stop_raw(multimedia_id);
    S.fd = vexo_fs_fopen(path, "rb");
    if (S.fd <= 0) {
        S.fd = 0;
        return -1;
    }
    uint8_t head[12];
    if (vexo_fs_fread(head, 1, 12, S.fd) != 12) {
        prvRelease(&S);
        return -1;
    }
    uint8_t format = MULTIMEDIA_DATA_TYPE_PCM, channels = 0, bits = 16;
    uint32_t rate = 0;
    uint32_t skip = vexo_id3v2_skip(head);
    // An ID3v2 tag or the 0xFF that begins an MPEG frame sync means MP3; anything else must parse
    // as WAV.
    if (skip || head[0] == 0xFF) {
        // With no tag this rewinds to the start, so the bytes already read for the check are
        // decoded too.
        vexo_fs_fseek(S.fd, static_cast<long>(skip), 0);
        S.CoderParam = mp3_decoder_create();
        if (!S.CoderParam || mp3_decoder_init(S.CoderParam) != 0 ||
            !OS_InitBuffer(&S.FileDataBuffer, kMp3FileBuffer)) {
            prvRelease(&S);
            return -1;
        }
        // These bytes serve the format query and stay in the buffer as input for the first decode
        // step.
        size_t n = vexo_fs_fread(S.FileDataBuffer.Data, 1, kMp3FileBuffer, S.fd);
        S.FileDataBuffer.Pos = static_cast<uint32_t>(n);
        // The PCM buffer gets an eighth of a second of 16-bit sound plus the room one decode call
        // needs.
        if (!mp3_decoder_get_info(S.CoderParam, S.FileDataBuffer.Data, S.FileDataBuffer.Pos, &rate,
                                  &channels) ||
            !OS_InitBuffer(&S.AudioDataBuffer, rate * channels / 4 + kPcmRoom)) {
            prvRelease(&S);
            return -1;
        }
        S.Decoder = prvMp3Step;
    } else {
        vexo_wav_info_t w;
        if (vexo_wav_read_head(S.fd, &w, nullptr) != 0) {
            prvRelease(&S);
            return -1;
        }
        // About an eighth of a second, cut to whole sample frames so that no block splits one:
        // 44100 Hz stereo 16-bit gives 22050, then 22048. Very low rates fall back to one frame.
        uint32_t size = (w.BlockAlign * w.SampleRate / 8) & ~3u;
        size -= size % w.BlockAlign;
        if (!size) size = w.BlockAlign;
        if (!OS_InitBuffer(&S.FileDataBuffer, size)) {
            prvRelease(&S);
            return -1;
        }
        prvWavLeft = w.DataLen;
        channels = static_cast<uint8_t>(w.Channels);
        rate = w.SampleRate;
        bits = static_cast<uint8_t>(w.BitsPerSample);
        S.Decoder = prvWavStep;
    }
    // An earlier vexo_audio_play_stop may have left this set, and the first step would then decode
    // nothing.
    S.IsStop = 0;
    if (vexo_audio_start_raw(multimedia_id, format, channels, rate, bits, bits > 8) != 0) {
        prvRelease(&S);
        return -1;
    }
    vexo_log_log(VEXO_LOG_DEBUG, "audio", "decode %s ok,param,%d,%d,%d,%d,%d,%d,%u,%u", path, multimedia_id,
                 format, channels, static_cast<int>(rate), bits, 1,
                 static_cast<unsigned>(S.FileDataBuffer.MaxLen),
                 static_cast<unsigned>(S.AudioDataBuffer.MaxLen));
    S.IsPlaying = 1;
    S.IsFileNotEnd = 1;
    prvBlocksDecoded = 0;
    // With five silence blocks queued, the MP3 limit becomes 3 + 5, so the first step still adds
    // four blocks of sound. Without this it would add none and the file would be reported as
    // failed.
    prvAheadBase = Audio_GetDataBlockNum(&S);
    S.Decoder(&S, nullptr);
    prvAheadBase = 0;
    S.LastError = 0;
    if (prvBlocksDecoded) return 0;
    vexo_audio_stop_raw(multimedia_id);
    return -1;
}

void vexo_audio_config_pa(uint8_t, uint32_t pin, int level, uint32_t dummy_time_len, uint32_t pa_delay_time) {
    Audio_StreamStruct &S = prvAudioStream;
    if (pin > kMaxPin) {
        S.UseOutPA = 0;
    } else {
        S.UseOutPA = 1;
        S.PAPin = static_cast<uint8_t>(pin);
        S.PAOnLevel = level ? 1 : 0;
        GPIO_Iomux(pin, GPIO_ALT_GPIO);
        // The pin starts at its off level, so the amplifier stays silent until playback begins.
        GPIO_Config(pin, 0, !S.PAOnLevel);
    }
    S.DummyAudioTime = dummy_time_len;
    S.PADelayTime = pa_delay_time;
    // Created once and kept for later configurations; the delay itself is read at each start.
    if (pa_delay_time && !S.PADelayTimer) S.PADelayTimer = Timer_Create(prvPAOn, &S, nullptr);
}

void vexo_audio_config_dac(uint8_t, int, int, uint32_t) {}

uint16_t vexo_audio_vol(uint8_t, uint16_t) {
    return 100;
}

int vexo_audio_play_get_last_error(uint8_t) {
    return prvAudioStream.LastError;
}

} // extern "C"
