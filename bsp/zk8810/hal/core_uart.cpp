// UART driver. Every buffer is touched with the UART's interrupt line off, so
// a task-side call and the interrupt never see a half-updated buffer.
#include "core_uart.h"

#include <string.h>

#include "core_dma.h"
#include "core_heap.h"
#include "core_irq.h"
#include "core_pm.h"
#include "zk8810.h"

namespace {

constexpr uint32_t kUartIrqPriority = 4;
// The cache doubles as it fills (2048, 4096, 8192, 16384), and a size above 8192 falls back to
// 2048 once it is emptied by a read or a reset. A cache that started at 8192 for a fast port is
// not above the limit and keeps its block.
constexpr uint32_t kRxCacheSmall = 2048, kRxCacheLarge = 8192, kRxCacheShrinkAbove = 8192;
constexpr uint32_t kTxCacheSize = 2048;
constexpr uint32_t kFastBaud = 1000000;
constexpr uint32_t kRxFreeMin = 32;       // the cache doubles below this much room
// A 16550-style time-out needs a byte left in the FIFO, so a bounded move can leave the end of a
// burst to raise it.
constexpr uint32_t kRxPerDataIrq = 7;     // bytes moved per received-data interrupt
constexpr uint32_t kRxPerTimeoutIrq = 32; // bytes moved per character time-out
constexpr uint32_t kRxTriggerQuarter = 1, kRxTriggerHalf = 2, kTxTriggerQuarter = 2;
constexpr uint32_t kBurst1 = 0, kBurst8 = 2;
constexpr uint32_t kDmaPriorityTx = 32, kDmaPriorityRx = 96;

// One port: fixed hardware facts, then its buffers. A send collects in TxCacheBuf; when nothing is
// in flight the whole block moves to TxBuf, and new writes gather in a fresh cache.
typedef struct {
    UART_TypeDef *const RegBase;
    const int32_t IrqLine;
    const uint16_t DMATxChannel;
    const uint16_t DMARxChannel;
    CBFuncEx_t Callback;
    // Data being non-null is the busy flag. MaxLen is the number of bytes to send here, not the
    // capacity, and Pos is the next one to go.
    Buffer_Struct TxBuf;
    Buffer_Struct TxCacheBuf;
    Buffer_Struct RxBuf;
    // Raw line status of the latest error. A newer error overwrites it and reading it does not
    // clear it.
    uint32_t LastError;
    // Threshold for the buffer-full event, not the capacity of RxBuf.
    uint32_t RxBufferSize;
    uint8_t RxCacheMode;
    uint8_t DMATxStream;
    uint8_t DMARxStream;
} Uart_ResourceStruct;

// Stands in for a null callback, so prvUart_Event can call without a check.
int32_t prvUart_DummyCB(void *, void *) {
    return 0;
}

Uart_ResourceStruct prvUart[UART_MAX] = {
    {UART0, UART0_IRQn, DMA_HS_UART0_TX, DMA_HS_UART0_RX, prvUart_DummyCB, {}, {}, {}, 0, 0, 0, 0, 0},
    {UART1, UART1_IRQn, DMA_HS_UART1_TX, DMA_HS_UART1_RX, prvUart_DummyCB, {}, {}, {}, 0, 0, 0, 0, 0},
    {UART2, UART2_IRQn, DMA_HS_UART2_TX, DMA_HS_UART2_RX, prvUart_DummyCB, {}, {}, {}, 0, 0, 0, 0, 0},
    {UART3, UART3_IRQn, DMA_HS_UART3_TX, DMA_HS_UART3_RX, prvUart_DummyCB, {}, {}, {}, 0, 0, 0, 0, 0},
};

// Both arguments are small integers carried in pointers; a callback must convert them back and not
// dereference them.
void prvUart_Event(uint8_t UartID, int32_t Event) {
    prvUart[UartID].Callback(reinterpret_cast<void *>(uintptr_t{UartID}),
                             reinterpret_cast<void *>(intptr_t{Event}));
}

// Interrupt line off; returns whether it was on.
bool prvUart_LineOff(uint8_t UartID) {
    int32_t Line = prvUart[UartID].IrqLine;
    bool On = NVIC->ISER[Line >> 5] & (1u << (Line & 31));
    ISR_OnOff(Line, 0);
    return On;
}
void prvUart_LineRestore(uint8_t UartID, bool On) {
    if (On) ISR_OnOff(prvUart[UartID].IrqLine, 1);
}

// No FIFO reset bits are included, so writing this value to a running port changes the triggers
// without dropping bytes. Uart_BaseInit adds the reset bits itself.
uint32_t prvUart_Fcr(uint32_t RxTrigger, uint32_t TxTrigger) {
    return UART_FCR_FIFOE | UART_FCR_DMAM | (RxTrigger << UART_FCR_RT_Pos) | (TxTrigger << UART_FCR_TET_Pos);
}

// Bytes of TxBuf into the FIFO while it has room; true when all are in.
bool prvUart_FillFifo(Uart_ResourceStruct &R) {
    // A full FIFO leaves Pos on the next unsent byte, so a later call simply carries on. A buffer
    // with no bytes counts as done at once.
    while (R.TxBuf.Pos < R.TxBuf.MaxLen && (R.RegBase->USR & UART_USR_TFNF)) {
        R.RegBase->RBR_THR_DLL = R.TxBuf.Data[R.TxBuf.Pos++];
    }
    return R.TxBuf.Pos >= R.TxBuf.MaxLen;
}

// Starts the cache's bytes when nothing is in flight. Line already off (or in
// the handler). Returns 1 when bytes wait for the interrupt.
int32_t prvUart_StartCache(uint8_t UartID) {
    Uart_ResourceStruct &R = prvUart[UartID];
    if (R.TxBuf.Data) return 0;
    // The transmit interrupt stays disabled until the buffers are settled. Dropping PTIME here
    // also matters to prvUart_TxStep, which reads that bit to tell which stage the send has
    // reached.
    R.RegBase->IER_DLH = R.RegBase->IER_DLH & ~(UART_IER_PTIME | UART_IER_ETBEI);
    R.TxBuf.Data = R.TxCacheBuf.Data;
    // The fill level of the cache becomes the length to send.
    R.TxBuf.MaxLen = R.TxCacheBuf.Pos;
    R.TxBuf.Pos = 0;
    // Short data, or none at all, goes entirely into the FIFO and the cache block is reused. PTIME
    // stays off, so the next empty interrupt means everything is out and leads to
    // UART_CB_TX_ALL_DONE.
    if (prvUart_FillFifo(R)) {
        // The memory stays the cache's.
        R.TxBuf = Buffer_Struct{};
        R.TxCacheBuf.Pos = 0;
        R.RegBase->IER_DLH = R.RegBase->IER_DLH | UART_IER_ETBEI | UART_IER_ELSI;
        return 0;
    }
    // The old memory now belongs to TxBuf; the cache starts afresh. Without a
    // fresh block it stays empty, so the two never share memory.
    R.TxCacheBuf = Buffer_Struct{};
    OS_InitBuffer(&R.TxCacheBuf, kTxCacheSize);
    // With PTIME the interrupt comes when the FIFO drops to its trigger level, not when it is
    // empty, which leaves time to refill it.
    R.RegBase->IER_DLH = R.RegBase->IER_DLH | UART_IER_PTIME | UART_IER_ETBEI | UART_IER_ELSI;
    return 1;
}

// On transmitter empty.
void prvUart_TxStep(uint8_t UartID) {
    // A long send ends in two steps. When TxBuf is used up and nothing is cached, PTIME is cleared
    // and TX_BUFFER_DONE is reported; ETBEI stays on, so a further interrupt finds the FIFO empty
    // and reports TX_ALL_DONE. Cached bytes that fit the FIFO skip the first event, because
    // prvUart_StartCache has already cleared PTIME.
    Uart_ResourceStruct &R = prvUart[UartID];
    bool Queued = false; // bytes went into the FIFO in this step without programmable mode
    if (R.TxBuf.Data) {
        if (!prvUart_FillFifo(R)) return;
        OS_DeInitBuffer(&R.TxBuf);
        if (R.TxCacheBuf.Pos) Queued = prvUart_StartCache(UartID) == 0;
    } else if (R.TxCacheBuf.Pos) {
        Queued = prvUart_StartCache(UartID) == 0;
    }
    // More data is in flight or waiting, so it is too early for either event.
    if (R.TxBuf.Data || R.TxCacheBuf.Pos) return;
    uint32_t Ier = R.RegBase->IER_DLH;
    if (Ier & UART_IER_PTIME) {
        // The register is written before the callback runs. The callback may start a new send, and
        // writing this older copy afterwards would undo its interrupt bits.
        R.RegBase->IER_DLH = Ier & ~UART_IER_PTIME;
        prvUart_Event(UartID, UART_CB_TX_BUFFER_DONE);
    } else if (!Queued) {
        R.RegBase->IER_DLH = Ier & ~UART_IER_ETBEI;
        prvUart_Event(UartID, UART_CB_TX_ALL_DONE);
    }
}

void prvUart_ResetRxCache(Buffer_Struct &Buf) {
    if (Buf.MaxLen > kRxCacheShrinkAbove)
        OS_ReInitBuffer(&Buf, kRxCacheSmall);
    else
        Buf.Pos = 0;
}

void prvUart_RxToCache(Uart_ResourceStruct &R, uint32_t Limit) {
    Buffer_Struct &Buf = R.RxBuf;
    // With 2020 of 2048 bytes used, 28 are free and the cache grows to 4096. A buffer without
    // memory starts at 2048.
    if (Buf.MaxLen - Buf.Pos < kRxFreeMin) OS_ReSizeBuffer(&Buf, Buf.MaxLen ? Buf.MaxLen * 2 : kRxCacheSmall);
    // Taken after the resize, so the loop is held to the room that really exists; bytes that do
    // not fit stay in the FIFO.
    uint32_t Free = Buf.MaxLen - Buf.Pos;
    for (uint32_t i = 0; i < Limit && i < Free && (R.RegBase->USR & UART_USR_RFNE); i++) {
        Buf.Data[Buf.Pos++] = static_cast<uint8_t>(R.RegBase->RBR_THR_DLL);
    }
}

void prvUart_IrqHandle(int32_t, void *pData) {
    uint8_t UartID = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pData));
    Uart_ResourceStruct &R = prvUart[UartID];
    // One cause is handled per entry; another one still pending raises the interrupt again.
    switch (R.RegBase->IIR_FCR & UART_IIR_IID_Msk) {
    case UART_IIR_THR_EMPTY:
        prvUart_TxStep(UartID);
        break;
    case UART_IIR_RECV_DATA:
        if (R.RxCacheMode) {
            prvUart_RxToCache(R, kRxPerDataIrq);
            // Strictly above the threshold, and repeated on later data interrupts until the cache
            // is read down.
            if (R.RxBuf.Pos > R.RxBufferSize) prvUart_Event(UartID, UART_CB_RX_BUFFER_FULL);
        } else {
            // Without the cache the driver reads nothing: the callback has to take the bytes out
            // of the FIFO.
            prvUart_Event(UartID, UART_CB_RX_NEW);
        }
        break;
    case UART_IIR_CHAR_TIMEOUT:
        if (R.RxCacheMode) prvUart_RxToCache(R, kRxPerTimeoutIrq);
        prvUart_Event(UartID, UART_CB_RX_TIMEOUT);
        break;
    case UART_IIR_RECV_LINE_STATUS: {
        // Reading the line status clears its error bits, so one read serves both tests below.
        uint32_t Lsr = R.RegBase->LSR;
        // Only a transmission in progress has a step to take.
        if ((Lsr & UART_LSR_THRE) && (R.RegBase->IER_DLH & UART_IER_ETBEI)) prvUart_TxStep(UartID);
        if (Lsr & UART_LSR_ERRORS) {
            R.LastError = Lsr;
            prvUart_Event(UartID, UART_CB_ERROR);
        }
        break;
    }
    // The read itself acknowledges the condition; the value is not needed. The modem status case
    // works the same way.
    case UART_IIR_BUSY_DETECT:
        (void)static_cast<uint32_t>(R.RegBase->USR);
        break;
    case UART_IIR_MODEM_STATUS:
        (void)static_cast<uint32_t>(R.RegBase->MSR);
        break;
    default:
        break;
    }
}

int32_t prvUart_DMACB(void *pData, void *pParam) {
    uint8_t UartID = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pData));
    if (!prvUart[UartID].RxCacheMode)
        prvUart_Event(UartID, static_cast<int32_t>(reinterpret_cast<intptr_t>(pParam)));
    return 0;
}

} // namespace

extern "C" {

void Uart_GlobalInit(void) {
    // Drops the buffer descriptors without freeing memory, so it belongs before the first
    // Uart_BaseInit.
    for (auto &R : prvUart) {
        R.RxBuf = Buffer_Struct{};
        R.RxCacheMode = 0;
    }
}

void Uart_BaseInit(uint8_t UartID, uint32_t BaudRate, uint8_t IsRxCacheEnable, uint8_t DataBits,
                   uint8_t Parity, uint8_t StopBits, CBFuncEx_t CB) {
    Uart_ResourceStruct &R = prvUart[UartID];
    UART_TypeDef *Uart = R.RegBase;
    uint32_t ResetBit = 1u << (UART_SOFT_RST_Pos + UartID);
    // The bit is set to request the reset, and the loop waits until the hardware clears it.
    SYSCTRL->SOFT_RST1 = ResetBit;
    while (SYSCTRL->SOFT_RST1 & ResetBit) {
    }
    R.RxBufferSize = UART_RX_BUFFER_SIZE_DEFAULT;
    ISR_SetHandler(R.IrqLine, prvUart_IrqHandle, reinterpret_cast<void *>(uintptr_t{UartID}));
    ISR_SetPriority(R.IrqLine, kUartIrqPriority);
    R.Callback = CB ? CB : prvUart_DummyCB;

    // At a 48 MHz core clock and 1200 baud this is 750000 / 1200 = 625, or 0x271: low byte 0x71,
    // high byte 0x02.
    uint32_t Divisor = core_udiv(SystemCoreClock / 64u, BaudRate);
    // While DLAB is set, the data and interrupt-enable addresses reach the divisor bytes instead.
    Uart->LCR = UART_LCR_DLAB;
    Uart->RBR_THR_DLL = Divisor & 0xFFu;
    Uart->IER_DLH = (Divisor >> 8) & 0xFFu;

    // 5 to 8 data bits become codes 0 to 3. One stop flag serves both longer settings, since the
    // hardware derives 1.5 or 2 from the character length.
    uint32_t Lcr = (DataBits - 5u) & UART_LCR_DLS_Msk;
    if (StopBits == UART_STOP_BIT1_5 || StopBits == UART_STOP_BIT2) Lcr |= UART_LCR_STOP;
    if (Parity == UART_PARITY_ODD) Lcr |= UART_LCR_PEN;
    if (Parity == UART_PARITY_EVEN) Lcr |= UART_LCR_PEN | UART_LCR_EPS;
    // Writing the format without DLAB also brings the normal registers back, which the lines below
    // rely on.
    Uart->LCR = Lcr;

    Uart->IER_DLH = UART_IER_PTIME;
    // FIFOs off (which empties them), then on with DMA mode 1 and the triggers.
    Uart->IIR_FCR = 0;
    Uart->IIR_FCR = prvUart_Fcr(kRxTriggerHalf, kTxTriggerQuarter) | UART_FCR_RFIFOR | UART_FCR_XFIFOR;
    // Reception stays silent until Uart_EnableRxIrq or Uart_DMARx turns on its interrupt and the
    // line.
    ISR_OnOff(R.IrqLine, 0);
    Uart->IER_DLH = UART_IER_ELSI;

    R.RxCacheMode = IsRxCacheEnable;
    if (IsRxCacheEnable) {
        OS_ReInitBuffer(&R.RxBuf, BaudRate < kFastBaud ? kRxCacheSmall : kRxCacheLarge);
    } else {
        OS_DeInitBuffer(&R.RxBuf);
        OS_ReInitBuffer(&R.TxCacheBuf, kTxCacheSize);
        OS_DeInitBuffer(&R.TxBuf);
    }
    // UART 0 is left out of the power manager's running-hardware flags, here and in Uart_DeInit.
    if (UartID != UART_ID0) PM_SetHardwareRunFlag(PM_HW_UART_0 + UartID, 1);
}

void Uart_SetRxBufferSize(uint8_t UartID, uint32_t RxBufferSize) {
    prvUart[UartID].RxBufferSize = RxBufferSize ? RxBufferSize : UART_RX_BUFFER_SIZE_DEFAULT;
}

void Uart_SetCb(uint8_t UartID, CBFuncEx_t CB) {
    prvUart[UartID].Callback = CB ? CB : prvUart_DummyCB;
}

void Uart_EnableRxIrq(uint8_t UartID) {
    Uart_ResourceStruct &R = prvUart[UartID];
    R.RegBase->IIR_FCR = prvUart_Fcr(kRxTriggerHalf, kTxTriggerQuarter);
    R.RegBase->IER_DLH = R.RegBase->IER_DLH | UART_IER_ERBFI | UART_IER_ELSI;
    ISR_OnOff(R.IrqLine, 1);
}

// Returns 1 when the interrupt must carry on the new send, 0 when everything fitted the FIFO or
// was added behind a send in flight, and a negative error when the cache could not take the data.
int32_t Uart_BufferTx(uint8_t UartID, const uint8_t *Data, uint32_t Len) {
    Uart_ResourceStruct &R = prvUart[UartID];
    prvUart_LineOff(UartID);
    int32_t Result = 0;
    if (Data && Len && OS_BufferWrite(&R.TxCacheBuf, Data, Len) < 0) Result = -ERROR_NO_MEMORY;
    int32_t Waiting = R.TxBuf.Data ? 0 : prvUart_StartCache(UartID);
    ISR_OnOff(R.IrqLine, 1);
    return Result < 0 ? Result : Waiting;
}

void Uart_BufferTxStop(uint8_t UartID) {
    Uart_ResourceStruct &R = prvUart[UartID];
    bool On = prvUart_LineOff(UartID);
    // Bytes already in the FIFO still go out, but with ETBEI off no done event follows.
    OS_DeInitBuffer(&R.TxBuf);
    R.TxCacheBuf.Pos = 0;
    R.RegBase->IER_DLH = R.RegBase->IER_DLH & ~(UART_IER_PTIME | UART_IER_ETBEI);
    prvUart_LineRestore(UartID, On);
}

// Polls for room and needs no interrupt, so it works with interrupts masked. It returns with the
// last bytes still in the FIFO; Uart_IsTSREmpty tells when they have left.
void Uart_BlockTx(uint8_t UartID, const uint8_t *Data, uint32_t Len) {
    UART_TypeDef *Uart = prvUart[UartID].RegBase;
    Uart->IER_DLH = Uart->IER_DLH & ~(UART_IER_PTIME | UART_IER_ETBEI);
    for (uint32_t i = 0; i < Len; i++) {
        while (!(Uart->USR & UART_USR_TFNF)) {
        }
        Uart->RBR_THR_DLL = Data[i];
    }
}

uint32_t Uart_IsTSREmpty(uint8_t UartID) {
    return prvUart[UartID].RegBase->LSR & UART_LSR_TEMT;
}

uint32_t Uart_RxBufferRead(uint8_t UartID, uint8_t *Data, uint32_t Len) {
    Uart_ResourceStruct &R = prvUart[UartID];
    if (!R.RxCacheMode) return 0;
    bool On = prvUart_LineOff(UartID);
    // A null Data or zero Len just asks how much is waiting. With 100 bytes cached and Len 64, 64
    // are copied and 36 stay.
    uint32_t Count = R.RxBuf.Pos;
    if (Data && Len) {
        if (Count > Len) Count = Len;
        if (Count) memcpy(Data, R.RxBuf.Data, Count);
        OS_BufferRemove(&R.RxBuf, Count);
        if (!R.RxBuf.Pos && R.RxBuf.MaxLen > kRxCacheShrinkAbove) OS_ReInitBuffer(&R.RxBuf, kRxCacheSmall);
    }
    prvUart_LineRestore(UartID, On);
    return Count;
}

void Uart_RxBufferCB(uint8_t UartID, CBFuncEx_t CB) {
    Uart_ResourceStruct &R = prvUart[UartID];
    if (!R.RxCacheMode || !CB) return;
    bool On = prvUart_LineOff(UartID);
    // The callback sees the cache in place with the UART's line off, so it should be short and
    // must not keep the pointer. Returning 0 consumes everything; another value keeps the bytes.
    if (!CB(R.RxBuf.Data, reinterpret_cast<void *>(uintptr_t{R.RxBuf.Pos}))) prvUart_ResetRxCache(R.RxBuf);
    prvUart_LineRestore(UartID, On);
}

void Uart_RxBufferClear(uint8_t UartID) {
    Uart_ResourceStruct &R = prvUart[UartID];
    if (!R.RxCacheMode) return;
    bool On = prvUart_LineOff(UartID);
    R.RxBuf.Pos = 0;
    prvUart_LineRestore(UartID, On);
}

uint32_t Uart_GetLastError(uint8_t UartID) {
    return prvUart[UartID].LastError;
}

static int prvUart_DMAInit(uint8_t UartID, uint8_t Stream, bool Tx) {
    Uart_ResourceStruct &R = prvUart[UartID];
    DMA_InitTypeDef Config;
    DMA_BaseConfig(&Config);
    Config.DMA_Peripheral = Tx ? R.DMATxChannel : R.DMARxChannel;
    Config.DMA_PeripheralBaseAddr = R.RegBase->RBR_THR_DLL.addr();
    Config.DMA_PeripheralDataSize = DMA_WIDTH_8;
    Config.DMA_MemoryDataSize = DMA_WIDTH_8;
    Config.DMA_MemoryInc = DMA_INC_INCREMENT;
    // Receiving moves single bytes, so a lone byte does not wait for a burst to fill.
    Config.DMA_PeripheralBurstSize = Tx ? kBurst8 : kBurst1;
    Config.DMA_MemoryBurstSize = Tx ? kBurst8 : kBurst1;
    Config.DMA_Priority = Tx ? kDmaPriorityTx : kDmaPriorityRx;
    if (Tx)
        R.DMATxStream = Stream;
    else
        R.DMARxStream = Stream;
    return DMA_ConfigStream(Stream, &Config);
}

int Uart_DMATxInit(uint8_t UartID, uint8_t Stream, uint32_t) {
    return prvUart_DMAInit(UartID, Stream, true);
}
int Uart_DMARxInit(uint8_t UartID, uint8_t Stream, uint32_t) {
    return prvUart_DMAInit(UartID, Stream, false);
}

void Uart_DMATx(uint8_t UartID, uint8_t Stream, const uint8_t *Data, uint32_t Len) {
    Uart_ResourceStruct &R = prvUart[UartID];
    DMA_ClearStreamFlag(Stream);
    DMA_ForceStartStream(Stream, Data, Len, prvUart_DMACB, reinterpret_cast<void *>(uintptr_t{UartID}), 1);
    // TxBuf is empty during a DMA send, so prvUart_TxStep goes straight to its two done events as
    // the FIFO drains. Data must stay valid until the stream has read it.
    R.RegBase->IER_DLH = R.RegBase->IER_DLH | UART_IER_PTIME | UART_IER_ETBEI;
    ISR_OnOff(R.IrqLine, 1);
}

void Uart_DMARx(uint8_t UartID, uint8_t Stream, uint8_t *Data, uint32_t Len) {
    Uart_ResourceStruct &R = prvUart[UartID];
    R.RegBase->IER_DLH = R.RegBase->IER_DLH | UART_IER_ERBFI;
    R.RegBase->IIR_FCR = prvUart_Fcr(kRxTriggerQuarter, kTxTriggerQuarter);
    ISR_OnOff(R.IrqLine, 1);
    DMA_ClearStreamFlag(Stream);
    DMA_ForceStartStream(Stream, Data, Len, prvUart_DMACB, reinterpret_cast<void *>(uintptr_t{UartID}), 1);
}

void Uart_DeInit(uint8_t UartID) {
    Uart_ResourceStruct &R = prvUart[UartID];
    R.RegBase->IER_DLH = 0;
    Uart_BufferTxStop(UartID);
    ISR_OnOff(R.IrqLine, 0);
    // Drops a request latched before the line went off, which would otherwise fire at the next
    // enable.
    ISR_Clear(R.IrqLine);
    R.RegBase->LCR = R.RegBase->LCR | UART_LCR_DLAB;
    R.RegBase->RBR_THR_DLL = 0;
    R.RegBase->IER_DLH = 0;
    R.RegBase->LCR = R.RegBase->LCR & ~UART_LCR_DLAB;
    if (UartID != UART_ID0) PM_SetHardwareRunFlag(PM_HW_UART_0 + UartID, 0);
    // Freed last, when the handler can no longer reach the buffers.
    OS_DeInitBuffer(&R.TxBuf);
    OS_DeInitBuffer(&R.TxCacheBuf);
    OS_DeInitBuffer(&R.RxBuf);
}

} // extern "C"
