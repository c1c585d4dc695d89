// The DAC driver: a send hands the samples to DMA in blocks of at most 4,090
// (4,000 when more remain), the next block started from the completion of the
// previous one, and the caller's callback after the last. The DAC keeps its
// last sample after a transfer.
#include "core_dac.h"

#include "core_dma.h"
#include "core_pm.h"
#include "zk8810.h"

namespace {

constexpr uint32_t kDmaHandshake = DMA_HS_DAC_TX;
constexpr uint32_t kBurstCode = 1;
constexpr uint32_t kDmaPriority = 96;
constexpr uint32_t kFifoThreshold = 10;
constexpr uint32_t kPeriod44k1 = 543;
constexpr uint32_t kWholeBlock = 4090, kPartBlock = 4000;

// Pos and MaxLen count 16-bit samples, not bytes. TxData points into the caller's array, which DMA
// reads directly, so the array must stay unchanged until the callback runs. The completion handler
// changes Pos and IsBusy too.
struct DAC_ResourceStruct {
    CBFuncEx_t Callback;
    void *pParam;
    const uint16_t *TxData;
    uint32_t Pos;
    uint32_t MaxLen;
    uint32_t Freq;
    uint8_t DMATxStream;
    uint8_t IsBusy;
    uint8_t IsInit;
};

int32_t prvDAC_DummyCB(void *, void *) {
    return 0;
}

DAC_ResourceStruct prvDAC[DAC_QTY] = {{prvDAC_DummyCB, nullptr, nullptr, 0, 0, 0, 0, 0, 0}};

int32_t prvDAC_DMADone(void *pData, void *pResult);

// A remainder of up to 4,090 goes out whole, otherwise 4,000 are taken: 10,000 samples go as
// 4,000, 4,000 and 2,000, while 4,091 go as 4,000 and 91.
uint32_t prvDAC_BlockLen(uint32_t Left) {
    return Left <= kWholeBlock ? Left : kPartBlock;
}

// The position moves before the block starts: a short block can end, and its
// interrupt run, before DMA_ForceStartStream returns.
void prvDAC_StartBlock(uint8_t dac_id) {
    DAC_ResourceStruct &D = prvDAC[dac_id];
    uint32_t Len = prvDAC_BlockLen(D.MaxLen - D.Pos);
    const uint16_t *Block = D.TxData + D.Pos;
    D.Pos += Len;
    DMA_ClearStreamFlag(D.DMATxStream);
    DMA_ForceStartStream(D.DMATxStream, Block, Len, prvDAC_DMADone,
                         reinterpret_cast<void *>(uintptr_t{dac_id}), 1);
}

int32_t prvDAC_DMADone(void *pData, void *pResult) {
    auto dac_id = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pData));
    DAC_ResourceStruct &D = prvDAC[dac_id];
    // A result other than DMA_CB_DONE ends the send early, even with samples left, and is passed
    // on to the callback.
    if (D.Pos < D.MaxLen && reinterpret_cast<intptr_t>(pResult) == DMA_CB_DONE) {
        prvDAC_StartBlock(dac_id);
        return 0;
    }
    // Cleared before the callback so that the callback can itself call DAC_Send; otherwise that
    // call would find the DAC busy and return -1.
    D.IsBusy = 0;
    D.Callback(pResult, D.pParam);
    return 0;
}

} // namespace

extern "C" {

void DAC_DMAInit(uint8_t dac_id, uint8_t Stream) {
    if (dac_id >= DAC_QTY) return;
    DMA_InitTypeDef Config;
    DMA_BaseConfig(&Config);
    Config.DMA_Peripheral = kDmaHandshake;
    Config.DMA_PeripheralBaseAddr = DAC0->DAC_DATA.addr();
    Config.DMA_PeripheralDataSize = DMA_WIDTH_16;
    Config.DMA_MemoryDataSize = DMA_WIDTH_16;
    Config.DMA_MemoryInc = DMA_INC_INCREMENT;
    Config.DMA_PeripheralBurstSize = kBurstCode;
    Config.DMA_MemoryBurstSize = kBurstCode;
    Config.DMA_Priority = kDmaPriority;
    DMA_ConfigStream(Stream, &Config);
    prvDAC[dac_id].DMATxStream = Stream;
    prvDAC[dac_id].IsInit = 1;
}

void DAC_Setup(uint8_t dac_id, uint32_t Freq, uint32_t OutRMode) {
    if (dac_id >= DAC_QTY || !Freq) return;
    DAC0->DAC_CR1 = DAC0->DAC_CR1 | DAC_CR1_STOP;
    while (DAC0->DAC_CR1 & DAC_CR1_BUSY) {
    }
    uint32_t Cycles = (SystemCoreClock / 8) / Freq;
    // The period register holds the count minus one. With a 192 MHz core clock, 16,000 Hz gives
    // 24,000,000 / 16,000 = 1,500, so 1,499 is written. 44,100 Hz takes the fixed period whatever
    // the core clock.
    DAC0->DAC_TIMER = Freq == 44100 ? kPeriod44k1 : (Cycles ? Cycles - 1 : 0);
    DAC0->DAC_FIFO_THR = kFifoThreshold;
    // The DAC is left enabled but stopped; DAC_Send clears the stop bit.
    DAC0->DAC_CR1 = OutRMode << DAC_CR1_OUT_MODE_Pos | DAC_CR1_ENABLE | DAC_CR1_STOP;
    prvDAC[dac_id].Freq = Freq;
}

int32_t DAC_Send(uint8_t dac_id, const uint16_t *Data, uint32_t Len, CBFuncEx_t Callback, void *pParam) {
    if (dac_id >= DAC_QTY || !prvDAC[dac_id].IsInit) return -1;
    DAC_ResourceStruct &D = prvDAC[dac_id];
    PM_SetHardwareRunFlag(PM_HW_DAC_0 + dac_id, 1);
    if (D.IsBusy) {
        DMA_PrintReg(D.DMATxStream);
        return -1;
    }
    D.TxData = Data;
    D.MaxLen = Len;
    D.Pos = 0;
    D.Callback = Callback ? Callback : prvDAC_DummyCB;
    D.pParam = pParam;
    // Must be set before the first block starts: a short block may complete at once and clear it,
    // and setting it afterwards would leave the DAC marked busy for good.
    D.IsBusy = 1;
    prvDAC_StartBlock(dac_id);
    // The DAC is released only after the stream is armed, so its first request finds DMA ready.
    DAC0->DAC_CR1 = (DAC0->DAC_CR1 & ~DAC_CR1_STOP) | DAC_CR1_DMA_EN;
    ADC0->ADC_CR1 = ADC0->ADC_CR1 & ~ADC_CR1_DAC_PATH;
    return 0;
}

uint8_t DAC_IsBusy(uint8_t dac_id) {
    return dac_id < DAC_QTY ? prvDAC[dac_id].IsBusy : 0;
}

// Stops at once without waiting for samples already queued, and does not call the callback itself.
// The run flag is cleared here, not when a send completes.
void DAC_ForceStop(uint8_t dac_id) {
    if (dac_id >= DAC_QTY) return;
    DMA_StopStream(prvDAC[dac_id].DMATxStream);
    DAC0->DAC_CR1 = (DAC0->DAC_CR1 | DAC_CR1_STOP) & ~DAC_CR1_DMA_EN;
    PM_SetHardwareRunFlag(PM_HW_DAC_0 + dac_id, 0);
    prvDAC[dac_id].IsBusy = 0;
}

void DAC_Stop(uint8_t dac_id) {
    if (dac_id >= DAC_QTY || !prvDAC[dac_id].IsInit) return;
    DMA_StopStream(prvDAC[dac_id].DMATxStream);
    // A completion that arrives late now reaches the dummy instead of the caller. The wait below
    // then lets the samples already in the DAC play out before DAC_ForceStop.
    prvDAC[dac_id].Callback = prvDAC_DummyCB;
    if (!(DAC0->DAC_CR1 & DAC_CR1_STOP))
        while (DAC0->DAC_CR1 & DAC_CR1_BUSY) {
        }
    DAC_ForceStop(dac_id);
}

} // extern "C"
