// PCM audio on the chip's 10-bit DAC: blocks of 8- to 16-bit PCM, mono or
// stereo, signed or unsigned, converted to unsigned 10-bit samples of the left
// channel, queued and fed to the DAC's DMA output one after another. The
// stream record also carries the playback state of the audio port.
#pragma once

#include "bsp_common.h"
#include "core_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    AUSTREAM_FORMAT_UNKNOWN = 0,
    AUSTREAM_FORMAT_PCM = 1,
    AUSTREAM_FORMAT_WAVPCM = 2,
    AUSTREAM_FORMAT_MP3 = 3,
    AUSTREAM_FORMAT_AMRNB = 4,
    AUSTREAM_FORMAT_AMRWB = 5,
    AUSTREAM_FORMAT_SBC = 6,
} auStreamFormat_t;

typedef enum {
    AUSTREAM_BUS_DAC = 0,
    AUSTREAM_BUS_I2S = 1,
} auStreamBusType_t;

typedef struct {
    uint32_t DACOutRMode;
    uint8_t DACBit;
} Audio_CtrlStruct;

// One queued block of converted samples (both from the board heap).
typedef struct {
    llist_head Node;
    uint16_t *uPV;
    uint32_t Len;
} Audio_DataBlockStruct;

typedef struct {
    // CB(stream, (void *)0) after each finished block (and for a start on an
    // empty queue), CB(stream, (void *)-1) once the queue ran dry; both in the
    // DAC's DMA interrupt, or in the caller for a start.
    CBFuncEx_t CB;
    CBFuncEx_t Decoder;
    CBFuncEx_t Encoder;
    void *pParam;
    int fd;
    void *CoderParam;
    void *UserParam;
    Timer_t *PADelayTimer;
    uint32_t PADelayTime;
    Buffer_Struct FileDataBuffer;
    Buffer_Struct AudioDataBuffer;
    llist_head DataHead;
    uint32_t SampleRate;
    uint32_t waitRequire;
    uint32_t DummyAudioTime;
    int32_t LastError;
    auStreamFormat_t Format;
    auStreamBusType_t BusType;
    uint8_t BitDepth;
    uint8_t ChannelCount;
    uint8_t BusID;
    uint8_t IsDataSigned;
    uint8_t IsHardwareRun;
    uint8_t IsPause;
    uint8_t IsStop;
    uint8_t IsPlaying;
    uint8_t IsFileNotEnd;
    uint8_t DecodeStep;
    uint8_t UseOutPA;
    uint8_t PAPin;
    uint8_t PAOnLevel;
} Audio_StreamStruct;

void Audio_GlobalInit(void);
// 0, or -3 for a depth outside 8-16, a format other than PCM or a bus other
// than the DAC (nothing changed then). Empties the queue and sets the DAC up
// for SampleRate.
int32_t Audio_StartRaw(Audio_StreamStruct *pStream);
// 0, -3 (ByteLen 0, not the DAC bus) or -8 (no memory; queue unchanged).
// AddHead puts the block first among those not yet playing.
int32_t Audio_WriteRaw(Audio_StreamStruct *pStream, const uint8_t *pByteData, uint32_t ByteLen,
                       uint8_t AddHead);
void Audio_Stop(Audio_StreamStruct *pStream);
void Audio_Pause(Audio_StreamStruct *pStream);
void Audio_Resume(Audio_StreamStruct *pStream);
// Blocks queued, the one on the DAC included.
uint32_t Audio_GetDataBlockNum(Audio_StreamStruct *pStream);

#ifdef __cplusplus
}
#endif
