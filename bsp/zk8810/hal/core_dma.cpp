// DMA controller driver. No queue and no lock: each stream has one owner, and
// the take-once bitmap only records reservations.
#include "core_dma.h"

#include "core_debug.h"
#include "core_irq.h"
#include "zk8810.h"

namespace {

constexpr uint32_t kDmaIrqPriority = 4;
constexpr uint32_t kAllWithWriteEnable = 0xFFFFu; // value bits and their write enables
constexpr uint32_t kAllChannelsOff = 0xFF00u;     // write enables with zero values
constexpr uint32_t kAllStreams = 0xFFu;
constexpr uint32_t kPeripheralFixed = 2;
constexpr uint32_t kMemToPeripheral = 1, kPeripheralToMem = 2;

// One entry per stream, joining its register block to the owner's callback. Index is the stream's
// bit, not its number: stream 3 holds 8, the form that the enable, status and clear registers
// take.
typedef struct {
    DMA_Stream_TypeDef *const RegBase;
    const uint32_t Index;
    CBFuncEx_t CB;
    void *pData;
    // DMA_ConfigStream sets this and DMA_ForceStartStream reads it to pick the address register
    // for the buffer, so a stream has to be configured before it is started.
    uint8_t TxDir;
} DMAChannal_struct;

// Default for CB, so DMA_IrqHandle can call it without a null test.
int32_t prvDMA_DummyCB(void *, void *) {
    return 0;
}

#define DMA_CHANNEL(n)                                                                                       \
    { reinterpret_cast<DMA_Stream_TypeDef *>(DMA_STREAM_BASE(n)), 1u << (n), prvDMA_DummyCB, nullptr, 0 }
DMAChannal_struct hwDMAChannal[DMA_STREAM_QTY] = {DMA_CHANNEL(0), DMA_CHANNEL(1), DMA_CHANNEL(2),
                                                  DMA_CHANNEL(3), DMA_CHANNEL(4), DMA_CHANNEL(5),
                                                  DMA_CHANNEL(6), DMA_CHANNEL(7)};
#undef DMA_CHANNEL
// Bit n is set once stream n is taken. Nothing clears it again, so a reservation lasts until
// restart.
uint8_t DMALock;

// The handshakes whose data flows from memory to the peripheral.
bool prvDMA_IsTx(uint32_t Peripheral) {
    // Handshakes not listed count as peripheral to memory: 6 gives true, 7 gives false. The answer
    // decides which side DMA_ConfigStream writes as source.
    switch (Peripheral) {
    case 1:
    case 2:
    case 4:
    case 6:
    case 10:
    case 12:
    case 14:
    case 20:
    case 22:
    case 24:
    case 26:
    case 33:
        return true;
    default:
        return false;
    }
}

// Index is a bit mask: a one clears that stream's flag, and zeros leave the other streams alone.
void prvDMA_ClearFlags(uint32_t Index) {
    DMA->ClearTfr_L = Index;
    DMA->ClearBlock_L = Index;
    DMA->ClearSrcTran_L = Index;
    DMA->ClearDstTran_L = Index;
    DMA->ClearErr_L = Index;
}

// Arguments run destination first, then source, so a caller sets the direction by the order it
// passes the two sides in. Each value is masked before it is shifted, so an oversized one is cut
// and cannot spill into the next field.
uint32_t prvDMA_CtlFields(uint32_t DstWidth, uint32_t SrcWidth, uint32_t DstInc, uint32_t SrcInc,
                          uint32_t DstBurst, uint32_t SrcBurst, uint32_t TransferType) {
    return (DstWidth & DMA_CTL_TR_WIDTH_Msk) << DMA_CTL_DST_TR_WIDTH_Pos |
           (SrcWidth & DMA_CTL_TR_WIDTH_Msk) << DMA_CTL_SRC_TR_WIDTH_Pos |
           (DstInc & DMA_CTL_INC_Msk) << DMA_CTL_DINC_Pos | (SrcInc & DMA_CTL_INC_Msk) << DMA_CTL_SINC_Pos |
           (DstBurst & DMA_CTL_MSIZE_Msk) << DMA_CTL_DEST_MSIZE_Pos |
           (SrcBurst & DMA_CTL_MSIZE_Msk) << DMA_CTL_SRC_MSIZE_Pos |
           (TransferType & DMA_CTL_TT_FC_Msk) << DMA_CTL_TT_FC_Pos;
}

} // namespace

extern "C" {

// One interrupt line serves all streams. The callback gets the owner's pData first and the result,
// packed into a pointer, second. It runs in interrupt context.
void DMA_IrqHandle(int32_t, void *) {
    uint32_t Status = DMA->StatusInt_L;
    if (Status & DMA_INT_TFR) {
        for (uint32_t i = 0; i < DMA_STREAM_QTY; i++) {
            if (DMA->StatusTfr_L & hwDMAChannal[i].Index) {
                // Cleared before the callback: if the callback restarts the stream, a clear made
                // afterwards could wipe the new transfer's completion.
                DMA->ClearTfr_L = hwDMAChannal[i].Index;
                hwDMAChannal[i].CB(hwDMAChannal[i].pData, reinterpret_cast<void *>(intptr_t{DMA_CB_DONE}));
            }
        }
    }
    if (Status & DMA_INT_ERR) {
        for (uint32_t i = 0; i < DMA_STREAM_QTY; i++) {
            if (DMA->StatusErr_L & hwDMAChannal[i].Index) {
                DMA->ClearErr_L = hwDMAChannal[i].Index;
                hwDMAChannal[i].CB(hwDMAChannal[i].pData, reinterpret_cast<void *>(intptr_t{DMA_CB_ERROR}));
            }
        }
    }
    // No callback hangs on these three events, but their raw flags would make DMA_ConfigStream
    // refuse a stream, so they are dropped for all streams at once.
    DMA->ClearBlock_L = kAllStreams;
    DMA->ClearSrcTran_L = kAllStreams;
    DMA->ClearDstTran_L = kAllStreams;
}

// Installs the handler before the line is enabled, and switches every channel off before transfer
// and error events are unmasked. The other event kinds are not unmasked here.
void DMA_GlobalInit(void) {
    ISR_SetHandler(DMA_IRQn, DMA_IrqHandle, nullptr);
    ISR_SetPriority(DMA_IRQn, kDmaIrqPriority);
    DMA->DmaCfgReg_L = DMA_CFG_EN;
    DMA->ChEnReg_L = kAllChannelsOff;
    ISR_OnOff(DMA_IRQn, 1);
    DMA->MaskTfr_L = kAllWithWriteEnable;
    DMA->MaskErr_L = kAllWithWriteEnable;
}

// Returns a non-null handle on the first take. A second take of the same stream, or a number out
// of range, gives null.
void *DMA_TakeStream(uint8_t Stream) {
    if (Stream >= DMA_STREAM_QTY || (DMALock & (1u << Stream))) return nullptr;
    DMALock |= static_cast<uint8_t>(1u << Stream);
    return &hwDMAChannal[Stream];
}

// Fields the caller leaves alone stay zero. Handshake 0 is not in the transmit list, so an
// untouched configuration describes a peripheral-to-memory stream.
void DMA_BaseConfig(DMA_InitTypeDef *Config) {
    *Config = DMA_InitTypeDef{};
    Config->DMA_PeripheralInc = kPeripheralFixed;
}

// Programs everything except length and start, which DMA_ForceStartStream adds. Returns -1 without
// touching the stream if it is out of range, enabled, or still has a raw event flag.
int DMA_ConfigStream(uint8_t Stream, DMA_InitTypeDef *Config) {
    if (Stream >= DMA_STREAM_QTY || !Config) return -1;
    DMAChannal_struct &Ch = hwDMAChannal[Stream];
    uint32_t Pending =
        DMA->RawTfr_L | DMA->RawBlock_L | DMA->RawSrcTran_L | DMA->RawDstTran_L | DMA->RawErr_L;
    // An owner that reuses a stream must let it finish or stop it, and have its flags cleared,
    // before configuring again.
    if ((DMA->ChEnReg_L & Ch.Index) || (Pending & Ch.Index)) return -1;
    prvDMA_ClearFlags(Ch.Index);
    uint32_t Ctl;
    if (prvDMA_IsTx(Config->DMA_Peripheral)) {
        Ch.RegBase->SAR_L = Config->DMA_MemoryBaseAddr;
        Ch.RegBase->DAR_L = Config->DMA_PeripheralBaseAddr;
        Ctl =
            prvDMA_CtlFields(Config->DMA_PeripheralDataSize, Config->DMA_MemoryDataSize,
                             Config->DMA_PeripheralInc, Config->DMA_MemoryInc,
                             Config->DMA_PeripheralBurstSize, Config->DMA_MemoryBurstSize, kMemToPeripheral);
        Ch.TxDir = 1;
    } else {
        Ch.RegBase->SAR_L = Config->DMA_PeripheralBaseAddr;
        Ch.RegBase->DAR_L = Config->DMA_MemoryBaseAddr;
        Ctl = prvDMA_CtlFields(Config->DMA_MemoryDataSize, Config->DMA_PeripheralDataSize,
                               Config->DMA_MemoryInc, Config->DMA_PeripheralInc, Config->DMA_MemoryBurstSize,
                               Config->DMA_PeripheralBurstSize, kPeripheralToMem);
        Ch.TxDir = 0;
    }
    Ch.RegBase->CTL_L = Ctl;
    Ch.RegBase->CFG_L = Config->DMA_Priority;
    // Both handshake fields take the stream's own number; the request selector below decides which
    // peripheral sits behind it. ORing the same number in again on a later call changes nothing.
    Ch.RegBase->CFG_H |= static_cast<uint32_t>(Stream) << DMA_CFG_SRC_PER_Pos | static_cast<uint32_t>(Stream)
                                                                                    << DMA_CFG_DEST_PER_Pos;
    // Each selector register serves four streams. Stream 5 uses DMA_CHAN1 with 5 & 3 = 1, so its
    // field starts one spacing up, and the read-modify-write keeps the other three.
    volatile Reg32 &Select = Stream < 4 ? DMA_REQSEL->DMA_CHAN : DMA_REQSEL->DMA_CHAN1;
    uint32_t Shift = (Stream & 3u) * DMA_REQSEL_FIELD_SPACING;
    Select = (Select & ~(DMA_REQSEL_FIELD_Msk << Shift)) |
             ((Config->DMA_Peripheral & DMA_REQSEL_FIELD_Msk) << Shift);
    return 0;
}

// Restarts a configured stream on a new buffer, cutting off a transfer still running. Only the
// memory address changes; the peripheral side stays as DMA_ConfigStream left it. The buffer must
// outlive the transfer, since only its address is handed over.
void DMA_ForceStartStream(uint8_t Stream, const void *Data, uint32_t Len, CBFuncEx_t CB, void *pUserData,
                          uint8_t NeedIrq) {
    if (Stream >= DMA_STREAM_QTY) return;
    DMAChannal_struct &Ch = hwDMAChannal[Stream];
    DMA->ChEnReg_L = Ch.Index << DMA_CH_WE_Pos;
    // The channel must be really off before its registers are rewritten. This wait has no time
    // limit.
    while (DMA->ChEnReg_L & Ch.Index) {
    }
    uint32_t Addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Data));
    if (Ch.TxDir)
        Ch.RegBase->SAR_L = Addr;
    else
        Ch.RegBase->DAR_L = Addr;
    uint32_t Ctl = Ch.RegBase->CTL_L;
    Ctl = NeedIrq ? (Ctl | DMA_CTL_INT_EN) : (Ctl & ~DMA_CTL_INT_EN);
    Ch.CB = CB ? CB : prvDMA_DummyCB;
    Ch.pData = pUserData;
    Ch.RegBase->CTL_L = Ctl & ~(DMA_CTL_LLP_DST_EN | DMA_CTL_LLP_SRC_EN);
    // Len goes into the block size field and is cut to that field's width. It counts transfers of
    // the source width, not bytes.
    Ch.RegBase->CTL_H = (Ch.RegBase->CTL_H & ~DMA_CTL_BLOCK_TS_Msk) | (Len & DMA_CTL_BLOCK_TS_Msk);
    Ch.RegBase->LLP_L = 0;
    // Enabling comes last, once address, callback and length are in place, because the transfer
    // may begin at once.
    DMA->ChEnReg_L = Ch.Index | (Ch.Index << DMA_CH_WE_Pos);
}

void DMA_ClearStreamFlag(uint8_t Stream) {
    if (Stream >= DMA_STREAM_QTY) return;
    prvDMA_ClearFlags(hwDMAChannal[Stream].Index);
}

// Requests the channel off and clears its flags without waiting for the enable bit to drop, unlike
// DMA_ForceStartStream. The callback is not called.
void DMA_StopStream(uint8_t Stream) {
    if (Stream >= DMA_STREAM_QTY) return;
    DMA->ChEnReg_L = hwDMAChannal[Stream].Index << DMA_CH_WE_Pos;
    prvDMA_ClearFlags(hwDMAChannal[Stream].Index);
}

void DMA_PrintReg(uint8_t Stream) {
    if (Stream >= DMA_STREAM_QTY) return;
    DMAChannal_struct &Ch = hwDMAChannal[Stream];
    // After stream and direction: whether the channel is enabled.
    int Enabled = (DMA->ChEnReg_L & Ch.Index) ? 1 : 0;
    DBG_Printf("%s %d:%d, %d, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\r\n", __FUNCTION__, Stream, Ch.TxDir, Enabled,
               static_cast<unsigned>(Ch.RegBase->SAR_L), static_cast<unsigned>(Ch.RegBase->DAR_L),
               static_cast<unsigned>(Ch.RegBase->CTL_H), static_cast<unsigned>(Ch.RegBase->CTL_L),
               static_cast<unsigned>(Ch.RegBase->CFG_L));
}

} // extern "C"
