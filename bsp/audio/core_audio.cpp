// The PCM driver: each written block is converted at once to unsigned 10-bit
// samples of the left channel and queued; the head of the queue is the block
// on the DAC. The next block is handed to the DAC inside the completion of the
// previous one, before any callback work, so a queue one block ahead never
// leaves a gap.
#include "core_audio.h"

#include "core_dac.h"
#include "core_debug.h"
#include "core_dma.h"
#include "core_heap.h"
#include "core_os.h"
#include "core_start.h"

namespace {

constexpr uint8_t kDacStream = DMA1_STREAM_0;

Audio_CtrlStruct prvAudio;

void *prvValue(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

Audio_DataBlockStruct *prvFirst(Audio_StreamStruct *S) {
    return llist_empty(&S->DataHead) ? nullptr : reinterpret_cast<Audio_DataBlockStruct *>(S->DataHead.next);
}

void prvFreeBlock(Audio_DataBlockStruct *B) {
    __wrap_free(B->uPV);
    __wrap_free(B);
}

int32_t prvBlockDone(void *pData, void *pParam);

void prvSend(Audio_StreamStruct *S, Audio_DataBlockStruct *B) {
    S->IsHardwareRun = 1;
    DAC_Send(S->BusID, B->uPV, B->Len, prvBlockDone, S);
}

// Starts feeding from an idle DAC (in the writer, or after a resume).
void prvStartFeed(Audio_StreamStruct *S) {
    Audio_DataBlockStruct *B = prvFirst(S);
    if (!B) {
        S->CB(S, prvValue(0));
        return;
    }
    prvSend(S, B);
}

// The DAC's DMA interrupt: the head block has played.
int32_t prvBlockDone(void *, void *pParam) {
    auto *S = static_cast<Audio_StreamStruct *>(pParam);
    Audio_DataBlockStruct *Done = prvFirst(S);
    if (!Done) {
        S->IsHardwareRun = 0;
        return 0;
    }
    llist_del(&Done->Node);
    Audio_DataBlockStruct *Next = prvFirst(S);
    if (Next && !S->IsPause) prvSend(S, Next);
    prvFreeBlock(Done);
    S->CB(S, prvValue(0));
    Next = prvFirst(S);
    if (!Next) {
        S->IsHardwareRun = 0;
        S->CB(S, prvValue(-1));
    } else if (S->IsPause) {
        S->IsHardwareRun = 0;
    } else if (!DAC_IsBusy(S->BusID)) {
        prvSend(S, Next);
    }
    return 0;
}

int32_t prvNoCB(void *, void *) {
    return 0;
}

void prvDropQueue(Audio_StreamStruct *S) {
    while (Audio_DataBlockStruct *B = prvFirst(S)) {
        llist_del(&B->Node);
        prvFreeBlock(B);
    }
}

void prvInitHead(Audio_StreamStruct *S) {
    if (!S->DataHead.next) INIT_LLIST_HEAD(&S->DataHead);
}

} // namespace

extern "C" {

void Audio_GlobalInit(void) {
    prvAudio.DACOutRMode = 1;
    prvAudio.DACBit = 10;
}

int32_t Audio_StartRaw(Audio_StreamStruct *pStream) {
    prvInitHead(pStream);
    if (pStream->BitDepth < 8 || pStream->BitDepth > 16 || pStream->Format != AUSTREAM_FORMAT_PCM ||
        pStream->BusType != AUSTREAM_BUS_DAC)
        return -3;
    if (!prvAudio.DACBit) Audio_GlobalInit();
    if (!pStream->CB) pStream->CB = prvNoCB;
    {
        OS_CriticalGuard guard;
        prvDropQueue(pStream);
    }
    DMA_TakeStream(kDacStream); // shared with the dac library: both drive DAC 0
    DAC_ForceStop(pStream->BusID);
    DAC_DMAInit(pStream->BusID, kDacStream);
    DAC_Setup(pStream->BusID, pStream->SampleRate, prvAudio.DACOutRMode);
    pStream->IsHardwareRun = 0;
    pStream->IsPause = 0;
    return 0;
}

int32_t Audio_WriteRaw(Audio_StreamStruct *pStream, const uint8_t *pByteData, uint32_t ByteLen,
                       uint8_t AddHead) {
    if (!ByteLen || !pByteData || pStream->BusType != AUSTREAM_BUS_DAC) return -3;
    prvInitHead(pStream);
    const uint32_t C = pStream->ChannelCount ? pStream->ChannelCount : 1;
    const uint32_t D = prvAudio.DACBit ? prvAudio.DACBit : 10;
    const uint32_t Depth = pStream->BitDepth;
    uint32_t n = ByteLen >> (C / 2);
    uint32_t Count = Depth <= 8 ? n : n / 2;
    auto *B = static_cast<Audio_DataBlockStruct *>(__wrap_zalloc(sizeof(Audio_DataBlockStruct)));
    auto *Samples = static_cast<uint16_t *>(Count ? __wrap_malloc(Count * 2) : nullptr);
    if (!B || !Samples) {
        __wrap_free(B);
        __wrap_free(Samples);
        DBG_Printf("%s %d:no mem!, %u,%u\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(ByteLen),
                   static_cast<unsigned>(n));
        return -8;
    }
    if (Depth <= 8) {
        for (uint32_t i = 0; i < Count; i++) {
            uint32_t v = pByteData[i * C];
            if (pStream->IsDataSigned) v ^= 0x80u;
            Samples[i] = static_cast<uint16_t>(v << (D - 8));
        }
    } else {
        // Signed samples of any depth become offset binary of that depth.
        const uint32_t Mask = (1u << Depth) - 1u, Offset = 1u << (Depth - 1u);
        for (uint32_t i = 0; i < Count; i++) {
            uint32_t at = i * C * 2;
            uint32_t v = static_cast<uint32_t>(pByteData[at]) | static_cast<uint32_t>(pByteData[at + 1]) << 8;
            if (pStream->IsDataSigned) v = (v + Offset) & Mask;
            v = Depth < D ? v << (D - Depth) : v >> (Depth - D);
            Samples[i] = static_cast<uint16_t>(v);
        }
    }
    B->uPV = Samples;
    B->Len = Count;
    bool start = false;
    {
        OS_CriticalGuard guard;
        if (!AddHead) {
            llist_add_tail(&B->Node, &pStream->DataHead);
        } else if (pStream->IsHardwareRun && prvFirst(pStream)) {
            // The head is on the DAC: the new block plays right after it.
            llist_add(&B->Node, pStream->DataHead.next);
        } else {
            llist_add(&B->Node, &pStream->DataHead);
        }
        start = !pStream->IsHardwareRun && !pStream->IsPause;
        if (start) prvStartFeed(pStream);
    }
    return 0;
}

void Audio_Stop(Audio_StreamStruct *pStream) {
    prvInitHead(pStream);
    OS_CriticalGuard guard;
    DAC_ForceStop(pStream->BusID);
    pStream->IsHardwareRun = 0;
    prvDropQueue(pStream);
}

void Audio_Pause(Audio_StreamStruct *pStream) {
    pStream->IsPause = 1;
}

void Audio_Resume(Audio_StreamStruct *pStream) {
    prvInitHead(pStream);
    OS_CriticalGuard guard;
    pStream->IsPause = 0;
    if (!pStream->IsHardwareRun && !DAC_IsBusy(pStream->BusID)) prvStartFeed(pStream);
}

uint32_t Audio_GetDataBlockNum(Audio_StreamStruct *pStream) {
    prvInitHead(pStream);
    OS_CriticalGuard guard;
    return llist_num(&pStream->DataHead);
}

} // extern "C"

INIT_FUN_EXPORT(Audio_GlobalInit, 02);
