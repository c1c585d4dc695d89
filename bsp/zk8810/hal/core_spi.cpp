// SPI master driver. Short transfers are polled (arming an interrupt costs
// more than the bytes); longer ones run in the port's interrupt or on two DMA
// streams, and a blocking caller waits on the port's semaphore. The driver
// takes no lock: one transfer per port at a time is the callers' duty.
#include "core_spi.h"

#include <string.h>

#include "core_debug.h"
#include "core_dma.h"
#include "core_heap.h"
#include "core_irq.h"
#include "core_os.h"
#include "core_pm.h"
#include "core_tick.h"
#include "zk8810.h"
#include "zk8810_spi.h"

namespace {

constexpr uint32_t kSpiIrqPriority = 5, kHspiIrqPriority = 3;
constexpr uint32_t kPollBitRate = 800000; // UseDMAValue = Speed / this: bytes in about 10 us
constexpr uint32_t kDmaChunkMax = 4080, kDmaChunk = 4000;
constexpr uint32_t kGeneralDivMax = 0xFFFE; // BAUDR holds even dividers up to this
constexpr uint32_t kHspiDivMax = HSPI_CR1_DIV_Msk;
// General ports.
constexpr uint32_t kTxThresholdIrq = 8, kRxThresholdIrq = 7, kDmaTxLevel = 7, kDmaRxLevel = 0;
// High-speed port.
constexpr uint32_t kHspiDcr = 0x9E;
constexpr uint32_t kHspiFcrPolled = 0x2020FF, kHspiFcrStop = 0x2020FF & ~HSPI_FCR_RST_Msk;
constexpr uint32_t kHspiFcrShort = 0x20FF, kHspiFcrLong = 0x3F20FF, kHspiFcrLast = 0x3F3F;
constexpr uint32_t kHspiFcrDma = 0x20FF;
constexpr uint32_t kHspiIrqRx = HSPI_CR0_IRQ_EN | HSPI_CR0_RXT_IE; // 0xA000
constexpr uint32_t kHspiIrqTx = HSPI_CR0_IRQ_EN | HSPI_CR0_TXT_IE; // 0x6000
constexpr uint32_t kHspiPollTxLevel = 16;
// DMA.
constexpr uint32_t kDmaPriorityTx = 0x60, kDmaPriorityTxOnlyHs = 0, kDmaPriorityRx = 0x40;
constexpr uint32_t kBurstHs = 4, kBurstGeneral = 2;
constexpr uint8_t kNoStream = 0xFF;

int32_t SPI_DummyCB(void *, void *) {
    return 0;
}

// The const fields tie a port to its registers, interrupt line, DMA channels and power flag. The
// rest is the state of the current transfer and settings, shared without a lock between the
// callers and the interrupt and DMA handlers.
struct SPI_ResourceStruct {
    void *const RegBase;
    const int32_t IrqLine;
    const uint16_t DMATxChannel;
    const uint16_t DMARxChannel;
    const uint32_t PmFlag;
    CBFuncEx_t Callback = SPI_DummyCB;
    void *pParam = nullptr;
    // Created at the first open and kept across later ones. prvSPI_Complete releases it when
    // IsBlockMode is set, and a non-null value also marks the port as opened.
    void *Sem = nullptr;
    Buffer_Struct TxBuf = {};
    Buffer_Struct RxBuf = {};
    // Speed is the rate the divider really gives, TargetSpeed the rate that was asked for; timing
    // uses the first, change detection the second.
    uint32_t Speed = 0;
    uint32_t TargetSpeed = 0;
    uint32_t UseDMAValue = 0;
    uint32_t timeout = 0;
    uint8_t DMATxStream = kNoStream;
    uint8_t DMARxStream = kNoStream;
    uint8_t Is16Bit = 0;
    uint8_t IsOnlyTx = 0;
    uint8_t IsBusy = 0;
    // Set by a blocking caller before the transfer starts and cleared by prvSPI_Complete, so a
    // transfer releases the semaphore at most once.
    uint8_t IsBlockMode = 0;
    uint8_t SpiMode = 0;
    uint8_t RunTxOnly = 0; // this transfer: transmit stream only
    uint8_t DmaFailed = 0; // this transfer: a stream reported an error
};

// Indexed by port number, so the order of the rows must match the SPI_ID constants. The last row
// shares SPI0's interrupt line and DMA channels.
SPI_ResourceStruct prvSPI[SPI_MAX] = {
    {HSPI, SPI5_IRQn, DMA_HS_HSPI_TX, DMA_HS_HSPI_RX, PM_HW_HSPI},
    {SPI0, SPI0_IRQn, DMA_HS_SPI0_TX, DMA_HS_SPI0_RX, PM_HW_SPI_0},
    {SPI1, SPI1_IRQn, DMA_HS_SPI1_TX, DMA_HS_SPI1_RX, PM_HW_SPI_1},
    {SPI2, SPI2_IRQn, DMA_HS_SPI2_TX, DMA_HS_SPI2_RX, PM_HW_SPI_2},
    {SPI3, SPI0_IRQn, DMA_HS_SPI0_TX, DMA_HS_SPI0_RX, PM_HW_SPI_3}, // listed, never opened
};

SPI_TypeDef *prvSPI_Reg(uint8_t SpiID) {
    return static_cast<SPI_TypeDef *>(prvSPI[SpiID].RegBase);
}

bool prvSPI_Driven(uint8_t SpiID) {
    return SpiID < SPI_ID3;
}
// Driven and opened: the semaphore exists from the first open on.
bool prvSPI_Ready(uint8_t SpiID) {
    return prvSPI_Driven(SpiID) && prvSPI[SpiID].Sem;
}

void prvSPI_Spi0Quirk(uint8_t SpiID) {
    if (SpiID == SPI_ID0) SYSCTRL->PHER_CTRL &= ~SYSCTRL_PHER_CTRL_SPI0_SLV;
}

void *prvSPI_Arg(uint8_t SpiID) {
    return reinterpret_cast<void *>(uintptr_t{SpiID});
}

// Bit 0 of the mode selects the clock phase and bit 1 the polarity, so mode 2 sets SCPOL alone.
uint32_t prvSPI_GeneralMode(uint8_t Mode) {
    return ((Mode & 1u) ? SPI_CTRLR0_SCPH : 0u) | ((Mode & 2u) ? SPI_CTRLR0_SCPOL : 0u);
}

// Divider for a general port: f = SystemCoreClock / 4, even, at least 2.
// A zero speed takes the slowest divider rather than dividing by zero.
uint32_t prvSPI_GeneralDiv(uint32_t Speed) {
    uint32_t f = SystemCoreClock / 4;
    // Taking larger speeds out first also keeps the sum below from overflowing, as Speed is then
    // at most a quarter of the core clock.
    if (Speed > f) return 2;
    if (Speed == 0) return kGeneralDivMax;
    // Rounded up, then up to even, so the clock stays at or below the request unless the divider
    // hits its cap. With f = 100 MHz, a request of 40 MHz gives 3, then 4, hence 25 MHz.
    uint32_t d = (f + Speed - 1) / Speed;
    d += d & 1u;
    return d > kGeneralDivMax ? kGeneralDivMax : d;
}
// High-speed divider of SystemCoreClock / 2; at least 1.
uint32_t prvSPI_HspiDiv(uint32_t Speed) {
    uint32_t d = core_udiv(core_udiv(SystemCoreClock, Speed), 2);
    // The result must not be 0, because prvSPI_SetSpeed divides by it. A zero quotient for a real
    // speed means the request is above what the port can do and takes the fastest divider; a zero
    // speed takes the slowest.
    if (d == 0) d = Speed ? 1 : kHspiDivMax;
    return d > kHspiDivMax ? kHspiDivMax : d;
}

void prvSPI_SetSpeed(uint8_t SpiID, uint32_t Speed, uint8_t Mode) {
    SPI_ResourceStruct &R = prvSPI[SpiID];
    if (SpiID == HSPI_ID0) {
        uint32_t d = prvSPI_HspiDiv(Speed);
        HSPI->CR1 = d << HSPI_CR1_DIV_Pos;
        HSPI->CR0 = HSPI_CR0_INIT + Mode * (1u << HSPI_CR0_MODE_Pos);
        R.Speed = (SystemCoreClock / 2) / d;
    } else {
        SPI_TypeDef *S = prvSPI_Reg(SpiID);
        uint32_t d = prvSPI_GeneralDiv(Speed);
        uint32_t on = S->SSIENR;
        // The mode and divider are written with the port disabled, and the earlier enable state is
        // put back afterwards. SPI_MasterInit relies on this: it calls here with the port off and
        // enables it later itself.
        S->SSIENR = 0;
        S->CTRLR0 = (S->CTRLR0 & ~(SPI_CTRLR0_SCPH | SPI_CTRLR0_SCPOL)) | prvSPI_GeneralMode(Mode);
        S->BAUDR = d;
        S->SSIENR = on;
        R.Speed = (SystemCoreClock / 4) / d;
    }
    R.TargetSpeed = Speed;
    R.SpiMode = Mode;
    // At 8 MHz this gives 10: blocking calls poll up to 10 bytes and wait on the semaphore from 11
    // bytes on.
    R.UseDMAValue = R.Speed / kPollBitRate;
}

// Long enough for a full FIFO and the shifter to drain at the port's speed
// (frames of up to 16 bits), twice over.
uint64_t prvSPI_DrainTicks(uint8_t SpiID) {
    uint64_t frames = (SpiID == HSPI_ID0 ? HSPI_FIFO_DEPTH : SPI_FIFO_DEPTH) + 1;
    uint32_t speed = prvSPI[SpiID].Speed ? prvSPI[SpiID].Speed : 1;
    // Bits to drain times ticks per second, divided by bits per second. For 17 frames at 1 MHz
    // that is 272 us, doubled to 544 us, plus 1 us. The leading 64-bit factor keeps the product
    // from overflowing 32 bits.
    return 2 * frames * 16 * CORE_TICK_1MS * 1000 / speed + CORE_TICK_1US;
}

// Waits for the transmitter to run dry, empties the receive FIFO and stops the
// clock. Waiting first keeps the last bytes of a transmit-only DMA run, whose
// stream ends when they enter the FIFO, not when they leave it. A port that
// does not drain in time (its clock stalled) has its FIFOs emptied instead of
// holding the caller, which may be a handler, for ever.
void prvSPI_StopPort(uint8_t SpiID) {
    uint64_t until = GetSysTick() + prvSPI_DrainTicks(SpiID);
    if (SpiID == HSPI_ID0) {
        HSPI->CR0 &= ~(HSPI_CR0_IRQ_Msk | HSPI_CR0_DMA_Msk);
        while ((HSPI->SR & HSPI_SR_BUSY) && GetSysTick() < until) {
        }
        if (HSPI->SR & HSPI_SR_BUSY) HSPI->FCR = kHspiFcrPolled;
        HSPI->FCR = kHspiFcrStop;
        return;
    }
    SPI_TypeDef *S = prvSPI_Reg(SpiID);
    // Interrupt and DMA requests go off before the wait, so nothing refills the FIFO while it is
    // draining.
    S->IMR = 0;
    S->DMACR = 0;
    // Both flags are needed: the FIFO reads empty as soon as the last frame moves to the shifter,
    // while BUSY lasts until that frame is out.
    while ((!(S->SR & SPI_SR_TFE) || (S->SR & SPI_SR_BUSY)) && GetSysTick() < until) {
    }
    if (!(S->SR & SPI_SR_TFE) || (S->SR & SPI_SR_BUSY)) {
        S->SSIENR = 0; // disabling empties both FIFOs and keeps the settings
        S->SSIENR = 1;
    }
    // A transmit-only run leaves its incoming bytes here; left in place, they would be taken for
    // the first bytes of the next transfer.
    while (S->RXFLR) {
        (void)static_cast<uint32_t>(S->DR);
    }
    S->SER = 0;
    (void)static_cast<uint32_t>(S->ICR);
}

// Common end of interrupt, DMA and zero-length transfers. It may run in a handler, so the user
// callback has to suit that context.
void prvSPI_Complete(uint8_t SpiID) {
    SPI_ResourceStruct &R = prvSPI[SpiID];
    prvSPI_StopPort(SpiID);
    // Cleared before the semaphore and the callback, so a woken task or a callback that starts the
    // next transfer is not turned away as busy.
    R.IsBusy = 0;
    ISR_OnOff(R.IrqLine, 0);
    // Both positions count bytes even when there is no receive buffer, so they match after a full
    // transfer. A difference is logged and does not change the result.
    if (R.TxBuf.Pos != R.RxBuf.Pos)
        DBG_Printf("%s %d:%u, %u\r\n", __FUNCTION__, __LINE__, R.TxBuf.Pos, R.RxBuf.Pos);
    if (R.IsBlockMode) {
        R.IsBlockMode = 0;
        OS_MutexRelease(R.Sem);
    }
    PM_SetHardwareRunFlag(R.PmFlag, 0);
    prvSPI_Spi0Quirk(SpiID);
    R.Callback(prvSPI_Arg(SpiID), R.pParam);
}

// ------------------------------------------------------------------ polled
// Feeds from Tx (or FillByte when Tx is null) and stores into Rx when given.
void prvSPI_PollGeneral(SPI_TypeDef *S, const uint8_t *Tx, uint8_t *Rx, uint32_t Len, uint8_t FillByte) {
    uint32_t sent = 0;
    uint32_t first = Len < SPI_FIFO_DEPTH ? Len : SPI_FIFO_DEPTH;
    for (; sent < first; sent++)
        S->DR = Tx ? Tx[sent] : FillByte;
    for (uint32_t i = 0; i < Len; i++) {
        while (!S->RXFLR) {
        }
        uint8_t b = static_cast<uint8_t>(S->DR);
        if (Rx) Rx[i] = b;
        if (sent < Len) {
            S->DR = Tx ? Tx[sent] : FillByte;
            sent++;
        }
    }
}

// Keep reads back a byte for each byte sent, which paces the sending and leaves the receive FIFO
// empty. Without it the incoming bytes stay unread, and the FIFO reset in the next
// prvSPI_PollBegin discards them.
void prvSPI_PollHspi(const uint8_t *Tx, uint8_t *Rx, uint32_t Len, uint8_t FillByte, bool Keep) {
    uint32_t sent = 0;
    uint32_t first = Len < HSPI_FIFO_DEPTH ? Len : HSPI_FIFO_DEPTH;
    for (; sent < first; sent++)
        HSPI->WDR = Tx ? Tx[sent] : FillByte;
    if (Keep) {
        for (uint32_t i = 0; i < Len; i++) {
            while (HSPI->SR & HSPI_SR_RX_EMPTY) {
            }
            uint8_t b = static_cast<uint8_t>(HSPI->RDR);
            if (Rx) Rx[i] = b;
            if (sent < Len) {
                HSPI->WDR = Tx ? Tx[sent] : FillByte;
                sent++;
            }
        }
        return;
    }
    for (; sent < Len; sent++) {
        while ((HSPI->FSR & HSPI_FSR_TXL_Msk) > kHspiPollTxLevel) {
        }
        HSPI->WDR = Tx ? Tx[sent] : FillByte;
    }
    // An empty FIFO is not the end: the shifter may still hold the last byte, and returning now
    // would report completion too early.
    while ((HSPI->FSR & HSPI_FSR_TXL_Msk) || (HSPI->SR & HSPI_SR_BUSY)) {
    }
}

void prvSPI_PollBegin(uint8_t SpiID) {
    SPI_ResourceStruct &R = prvSPI[SpiID];
    R.IsBusy = 1;
    R.IsBlockMode = 0;
    // With the line off, the interrupt handler cannot take bytes that the polling loop is waiting
    // for.
    ISR_OnOff(R.IrqLine, 0);
    PM_SetHardwareRunFlag(R.PmFlag, 1);
    prvSPI_Spi0Quirk(SpiID);
    if (SpiID == HSPI_ID0) {
        // The FIFO reset bits are written set and then clear, dropping leftovers before the first
        // byte is queued.
        HSPI->FCR = kHspiFcrPolled;
        HSPI->FCR = kHspiFcrPolled & ~HSPI_FCR_RST_Msk;
        HSPI->CR0 &= ~HSPI_CR0_IRQ_Msk;
    } else {
        prvSPI_Reg(SpiID)->SER = 0;
    }
}

// Polled transfers report through the same callback as the others, but here it runs in the
// caller's context before the call returns.
void prvSPI_PollEnd(uint8_t SpiID) {
    SPI_ResourceStruct &R = prvSPI[SpiID];
    if (SpiID != HSPI_ID0) prvSPI_Reg(SpiID)->SER = 0;
    R.IsBusy = 0;
    PM_SetHardwareRunFlag(R.PmFlag, 0);
    R.Callback(prvSPI_Arg(SpiID), R.pParam);
}

// The general branch has no fill byte, so Tx must not be null for a nonzero Len; SPI_BlockTransfer
// sees to that by sending the receive buffer instead.
int32_t prvSPI_PolledTransfer(uint8_t SpiID, const uint8_t *Tx, uint8_t *Rx, uint32_t Len) {
    prvSPI_PollBegin(SpiID);
    if (SpiID == HSPI_ID0) {
        prvSPI_PollHspi(Tx, Rx, Len, 0xFF, Rx != nullptr);
    } else {
        SPI_TypeDef *S = prvSPI_Reg(SpiID);
        // Slave enable starts the clock once the FIFO holds the first frames.
        uint32_t first = Len < SPI_FIFO_DEPTH ? Len : SPI_FIFO_DEPTH;
        for (uint32_t i = 0; i < first; i++)
            S->DR = Tx[i];
        S->SER = 1;
        uint32_t sent = first;
        for (uint32_t i = 0; i < Len; i++) {
            while (!S->RXFLR) {
            }
            uint8_t b = static_cast<uint8_t>(S->DR);
            if (Rx) Rx[i] = b;
            if (sent < Len) S->DR = Tx[sent++];
        }
    }
    prvSPI_PollEnd(SpiID);
    return 0;
}

// Sends the command and drops what comes back, then clocks in the answer with 0xFF fill. Keep
// stays on for the high-speed command phase too: unread command bytes would otherwise appear at
// the start of Rx.
int32_t prvSPI_PolledFlash(uint8_t SpiID, const uint8_t *Tx, uint32_t WLen, uint8_t *Rx, uint32_t RLen) {
    prvSPI_PollBegin(SpiID);
    if (SpiID == HSPI_ID0) {
        prvSPI_PollHspi(Tx, nullptr, WLen, 0xFF, true);
        prvSPI_PollHspi(nullptr, Rx, RLen, 0xFF, true);
    } else {
        SPI_TypeDef *S = prvSPI_Reg(SpiID);
        // One slave enable spans both phases; it is dropped in prvSPI_PollEnd after the answer is
        // in.
        S->SER = 1;
        prvSPI_PollGeneral(S, Tx, nullptr, WLen, 0xFF);
        prvSPI_PollGeneral(S, nullptr, Rx, RLen, 0xFF);
    }
    prvSPI_PollEnd(SpiID);
    return 0;
}

// ---------------------------------------------------------------- DMA
// The controller reaches RAM (and reads flash). A buffer anywhere else goes by
// interrupt instead of failing mid-transfer.
bool prvSPI_DmaReach(const void *Data, uint32_t Len, bool Write) {
    if (!Data) return true;
    uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Data));
    auto inside = [&](uint32_t base, uint32_t size) {
        // Written without a + Len, which could wrap around. With a size of 0x1000 and Len 0x100,
        // the last offset accepted is 0xF00; the middle test keeps size - Len from going below
        // zero.
        return a >= base && Len <= size && a - base <= size - Len;
    };
    return inside(SRAM_BASE, SRAM_SIZE) || (!Write && inside(FLASH_BASE, FLASH_SIZE));
}

void prvSPI_DmaChunk(uint8_t SpiID) {
    SPI_ResourceStruct &R = prvSPI[SpiID];
    uint32_t left = R.TxBuf.MaxLen - R.TxBuf.Pos;
    // Up to 4080 bytes go in one run. Anything longer starts with 4000, so 4081 bytes become 4000
    // and 81.
    uint32_t chunk = left <= kDmaChunkMax ? left : kDmaChunk;
    const uint8_t *tx = R.TxBuf.Data + R.TxBuf.Pos;
    uint8_t *rx = R.RxBuf.Data ? R.RxBuf.Data + R.RxBuf.Pos : nullptr;
    // Positions advance when a chunk is handed over, not when it is done; SPI_DMADoneCB compares
    // them with MaxLen to see whether another chunk is due.
    R.TxBuf.Pos += chunk;
    R.RxBuf.Pos += chunk;
    // The stream that finishes last carries the completion callback. That is the receive stream
    // when there is one, since the last byte arrives after it has been sent.
    if (R.RunTxOnly) {
        DMA_ForceStartStream(R.DMATxStream, tx, chunk, SPI_DMADoneCB, prvSPI_Arg(SpiID), 1);
    } else {
        DMA_ForceStartStream(R.DMATxStream, tx, chunk, nullptr, nullptr, 0);
        DMA_ForceStartStream(R.DMARxStream, rx, chunk, SPI_DMADoneCB, prvSPI_Arg(SpiID), 1);
    }
}

void prvSPI_DmaInit(uint8_t SpiID, uint8_t Stream, bool Tx) {
    SPI_ResourceStruct &R = prvSPI[SpiID];
    DMA_InitTypeDef c;
    DMA_BaseConfig(&c);
    bool hs = SpiID == HSPI_ID0;
    c.DMA_Peripheral = Tx ? R.DMATxChannel : R.DMARxChannel;
    // The high-speed port has separate data registers for the two directions; a general port uses
    // DR for both.
    c.DMA_PeripheralBaseAddr = hs ? (Tx ? HSPI->WDR.addr() : HSPI->RDR.addr()) : prvSPI_Reg(SpiID)->DR.addr();
    c.DMA_MemoryInc = DMA_INC_INCREMENT;
    c.DMA_PeripheralDataSize = DMA_WIDTH_8;
    c.DMA_MemoryDataSize = DMA_WIDTH_8;
    c.DMA_PeripheralBurstSize = hs ? kBurstHs : kBurstGeneral;
    c.DMA_MemoryBurstSize = hs ? kBurstHs : kBurstGeneral;
    // IsOnlyTx is read when the stream is configured, so SPI_SetTxOnlyFlag must come before
    // SPI_DMATxInit to affect the priority.
    if (Tx)
        c.DMA_Priority = (hs && R.IsOnlyTx) ? kDmaPriorityTxOnlyHs : kDmaPriorityTx;
    else
        c.DMA_Priority = kDmaPriorityRx;
    DMA_ConfigStream(Stream, &c);
    (Tx ? R.DMATxStream : R.DMARxStream) = Stream;
}

// Kernel ticks of 10 ms, counted as the millisecond figure it is meant as:
// the wait is generous by design.
uint32_t prvSPI_WaitLimit(const SPI_ResourceStruct &R, uint32_t Len) {
    uint32_t bytesPerSecond = R.Speed / 8;
    uint64_t ms = bytesPerSecond ? uint64_t{Len} * 1000 / bytesPerSecond : 0;
    // At 8 MHz, 4000 bytes take 4 ms; with timeout 0 the limit is 104, which as 10 ms ticks is
    // about one second. The sum is capped to fit 32 bits.
    uint64_t limit = R.timeout + 100 + ms;
    return limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
}

// ----------------------------------------------------------- interrupts
void prvSPI_InstallIrq(uint8_t SpiID) {
    SPI_ResourceStruct &R = prvSPI[SpiID];
    if (SpiID == HSPI_ID0) {
        ISR_SetHandler(R.IrqLine, HSPI_IrqHandle, nullptr);
        ISR_SetPriority(R.IrqLine, kHspiIrqPriority);
    } else {
        ISR_SetHandler(R.IrqLine, SPI_IrqHandle, prvSPI_Arg(SpiID));
        ISR_SetPriority(R.IrqLine, kSpiIrqPriority);
    }
    // A request left from earlier use is dropped, and the line stays off until SPI_Transfer turns
    // it on.
    ISR_Clear(R.IrqLine);
    ISR_OnOff(R.IrqLine, 0);
}

// Frames the handler may add to the transmit FIFO. Each frame sent comes back
// into the receive FIFO, so no more may be under way (queued, shifting or
// received and not yet read) than the receive FIFO holds: however late the
// next interrupt comes, nothing is received into a full FIFO and lost.
uint32_t prvSPI_Room(const SPI_ResourceStruct &R, uint32_t Depth, uint32_t TxLevel) {
    // With depth 16, 20 bytes sent and 10 received, 10 are under way, so the receive side allows 6
    // even if the transmit FIFO has 12 free places.
    uint32_t under_way = R.TxBuf.Pos - R.RxBuf.Pos;
    uint32_t room = TxLevel < Depth ? Depth - TxLevel : 0;
    uint32_t rx_room = under_way < Depth ? Depth - under_way : 0;
    return room < rx_room ? room : rx_room;
}

// Bytes of TxBuf into the general FIFO, at most Room.
void prvSPI_Feed(SPI_TypeDef *S, Buffer_Struct &Tx, uint32_t Room) {
    uint32_t n = Tx.MaxLen - Tx.Pos;
    if (n > Room) n = Room;
    for (uint32_t i = 0; i < n; i++)
        S->DR = Tx.Data[Tx.Pos++];
}

} // namespace

extern "C" {

void SPI_MasterInit(uint8_t SpiID, uint8_t DataBit, uint8_t Mode, uint32_t Speed, CBFuncEx_t CB,
                    void *pUserData) {
    if (SpiID >= SPI_MAX) return;
    SPI_ResourceStruct &R = prvSPI[SpiID];
    Mode &= 3u;
    R.SpiMode = Mode;
    R.TargetSpeed = Speed;
    // An undriven port keeps its mode and speed on record but gets no semaphore, so the transfer
    // calls go on refusing it.
    if (!prvSPI_Driven(SpiID)) return;
    if (SpiID == HSPI_ID0) {
        prvSPI_SetSpeed(SpiID, Speed, Mode);
        HSPI->DCR = kHspiDcr;
    } else {
        SPI_TypeDef *S = prvSPI_Reg(SpiID);
        prvSPI_Spi0Quirk(SpiID);
        S->SSIENR = 0;
        S->SER = 0;
        S->IMR = 0;
        S->DMACR = 0;
        // Frame sizes outside 4 to 16 bits fall back to 8. The register takes the size minus one,
        // so 8 bits are written as 7.
        uint32_t bits = DataBit >= 4 && DataBit <= 16 ? DataBit : 8;
        S->CTRLR0 = (bits - 1) | prvSPI_GeneralMode(Mode);
        prvSPI_SetSpeed(SpiID, Speed, Mode);
        S->TXFTLR = 0;
        S->RXFTLR = 0;
        S->DMATDLR = kDmaTxLevel;
        S->DMARDLR = kDmaRxLevel;
    }
    prvSPI_InstallIrq(SpiID);
    if (SpiID != HSPI_ID0) prvSPI_Reg(SpiID)->SSIENR = 1;
    R.Is16Bit = DataBit > 8;
    R.IsBusy = 0;
    // Opening a port again forgets its streams, so SPI_DMATxInit and SPI_DMARxInit have to follow
    // this call, not precede it.
    R.DMATxStream = kNoStream;
    R.DMARxStream = kNoStream;
    R.Callback = CB ? CB : SPI_DummyCB;
    R.pParam = pUserData;
    if (!R.Sem) R.Sem = OS_MutexCreate();
}

// Does nothing while a transfer runs, and the caller is not told; SPI_GetSpeed shows the rate in
// force.
void SPI_SetNewConfig(uint8_t SpiID, uint32_t Speed, uint8_t NewMode) {
    if (!prvSPI_Ready(SpiID)) return;
    SPI_ResourceStruct &R = prvSPI[SpiID];
    if (R.IsBusy) return;
    uint8_t mode = NewMode == SPI_MODE_KEEP ? R.SpiMode : static_cast<uint8_t>(NewMode & 3u);
    // Compared with the requested speed, because the achieved one often differs: a 40 MHz request
    // that yields 25 MHz would otherwise reprogram the port on each call.
    if (Speed == R.TargetSpeed && mode == R.SpiMode) return;
    prvSPI_SetSpeed(SpiID, Speed, mode);
}

// Also works before the port is opened, but SPI_MasterInit replaces both values.
void SPI_SetCallbackFun(uint8_t SpiID, CBFuncEx_t CB, void *pUserData) {
    if (SpiID >= SPI_MAX) return;
    prvSPI[SpiID].Callback = CB ? CB : SPI_DummyCB;
    prvSPI[SpiID].pParam = pUserData;
}

// prvSPI_Complete then skips the semaphore release for the running transfer.
void SPI_SetNoBlock(uint8_t SpiID) {
    if (SpiID < SPI_MAX) prvSPI[SpiID].IsBlockMode = 0;
}

// Affects DMA runs; transfers by interrupt count their received bytes either way.
void SPI_SetTxOnlyFlag(uint8_t SpiID, uint8_t OnOff) {
    if (SpiID < SPI_MAX) prvSPI[SpiID].IsOnlyTx = OnOff ? 1 : 0;
}

void SPI_DMATxInit(uint8_t SpiID, uint8_t Stream, uint32_t) {
    if (prvSPI_Driven(SpiID) && Stream < DMA_STREAM_QTY) prvSPI_DmaInit(SpiID, Stream, true);
}

void SPI_DMARxInit(uint8_t SpiID, uint8_t Stream, uint32_t) {
    if (prvSPI_Driven(SpiID) && Stream < DMA_STREAM_QTY) prvSPI_DmaInit(SpiID, Stream, false);
}

// Starts a transfer and returns 0 without waiting; SPI_IsTransferBusy or the callback tells when
// it has ended. The buffers must stay valid until then, since the handlers or the DMA streams work
// on them directly. A null RxData is allowed and drops what arrives.
int32_t SPI_Transfer(uint8_t SpiID, const uint8_t *TxData, uint8_t *RxData, uint32_t Len, uint8_t UseDMA) {
    if (!prvSPI_Ready(SpiID)) return -ERROR_ID_INVALID;
    SPI_ResourceStruct &R = prvSPI[SpiID];
    if (R.IsBusy) return -ERROR_DEVICE_BUSY;
    if (!TxData && Len) return -ERROR_PARAM_INVALID;
    // The receive stream is demanded just where it will be used: not with the transmit-only flag,
    // and not without a receive buffer.
    if (UseDMA && (R.DMATxStream == kNoStream || (R.DMARxStream == kNoStream && !R.IsOnlyTx && RxData)))
        return -ERROR_PARAM_INVALID;
    if (UseDMA && (!prvSPI_DmaReach(TxData, Len, false) || !prvSPI_DmaReach(RxData, Len, true))) UseDMA = 0;
    // Set before the interrupt line goes on, because the handlers shut the port down when they
    // find it idle.
    R.IsBusy = 1;
    R.DmaFailed = 0;
    Buffer_StaticInit(&R.TxBuf, const_cast<uint8_t *>(TxData), Len);
    Buffer_StaticInit(&R.RxBuf, RxData, Len);
    // Handled apart also because the receive thresholds below are written as Len - 1, which would
    // wrap at 0.
    if (Len == 0) {
        prvSPI_Complete(SpiID); // nothing to clock: done at once
        return 0;
    }
    PM_SetHardwareRunFlag(R.PmFlag, 1);
    prvSPI_Spi0Quirk(SpiID);
    if (UseDMA) {
        // Without a receive buffer the receive stream has nowhere to write.
        R.RunTxOnly = R.IsOnlyTx || !RxData;
        if (SpiID == HSPI_ID0) {
            ISR_OnOff(R.IrqLine, 0);
            HSPI->CR0 |= HSPI_CR0_DMA_Msk;
            HSPI->FCR = kHspiFcrDma;
            HSPI->FCR = kHspiFcrDma & ~HSPI_FCR_RST_Msk;
        } else {
            SPI_TypeDef *S = prvSPI_Reg(SpiID);
            S->IMR = 0;
            S->DMACR = SPI_DMACR_RDMAE | SPI_DMACR_TDMAE;
            ISR_OnOff(R.IrqLine, 0);
            S->SER = 1;
        }
        prvSPI_DmaChunk(SpiID);
        return 0;
    }
    if (SpiID == HSPI_ID0) {
        ISR_OnOff(R.IrqLine, 0);
        HSPI->CR0 &= ~(HSPI_CR0_IRQ_Msk | HSPI_CR0_DMA_Msk);
        uint32_t first;
        // What fits the FIFO is queued whole and needs one receive interrupt, at the last byte.
        // Longer transfers run on transmit interrupts that refill the FIFO, and HSPI_IrqHandle
        // switches to receive once the last byte is queued.
        if (Len <= HSPI_FIFO_DEPTH) {
            HSPI->FCR = kHspiFcrShort + ((Len - 1) << HSPI_FCR_RXT_Pos);
            HSPI->CR0 |= kHspiIrqRx;
            first = Len;
        } else {
            HSPI->FCR = kHspiFcrLong;
            HSPI->CR0 |= kHspiIrqTx;
            first = HSPI_FIFO_DEPTH;
        }
        HSPI->FCR &= ~HSPI_FCR_RST_Msk;
        for (uint32_t i = 0; i < first; i++)
            HSPI->WDR = R.TxBuf.Data[R.TxBuf.Pos++];
        ISR_OnOff(R.IrqLine, 1);
        return 0;
    }
    SPI_TypeDef *S = prvSPI_Reg(SpiID);
    // The FIFO is filled with the slave deselected. SER is set last, after the interrupt line is
    // on, so clocking begins with the thresholds, the positions and the handler in place.
    S->SER = 0;
    if (Len > SPI_FIFO_DEPTH) {
        S->IMR = SPI_INT_TXE;
        S->RXFTLR = kRxThresholdIrq;
        S->TXFTLR = kTxThresholdIrq;
        prvSPI_Feed(S, R.TxBuf, SPI_FIFO_DEPTH);
    } else {
        // The interrupt comes when the level exceeds the threshold: for 5 bytes the register gets
        // 4 and fires once the fifth is in.
        S->RXFTLR = Len - 1;
        S->IMR = SPI_INT_RXF | SPI_INT_RXO;
        prvSPI_Feed(S, R.TxBuf, Len);
    }
    ISR_OnOff(R.IrqLine, 1);
    S->SER = 1;
    return 0;
}

int32_t SPI_BlockTransfer(uint8_t SpiID, const uint8_t *TxData, uint8_t *RxData, uint32_t Len) {
    if (!prvSPI_Ready(SpiID)) return -ERROR_ID_INVALID;
    // A read without transmit data sends the current contents of the receive buffer, so a caller
    // that needs a given fill pattern has to put it there first.
    if (!TxData) TxData = RxData;
    if (!TxData && Len) return -ERROR_PARAM_INVALID;
    SPI_ResourceStruct &R = prvSPI[SpiID];
    // Waiting needs a scheduler and a task: a handler, or bring-up before the
    // scheduler runs, polls.
    if (!OS_CheckInIrq() && OS_IsSchedulerRun() && Len > R.UseDMAValue) {
        // Set before the start, as the transfer may end before this task begins to wait; the
        // semaphore is then already released and the wait returns at once.
        R.IsBlockMode = 1;
        uint8_t dma = R.DMATxStream != kNoStream && R.DMARxStream != kNoStream;
        int32_t rc = SPI_Transfer(SpiID, TxData, RxData, Len, dma);
        if (rc) {
            R.IsBlockMode = 0;
            DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
            return rc;
        }
        uint32_t limit = prvSPI_WaitLimit(R, Len);
        if (OS_MutexLockWtihTime(R.Sem, limit)) {
            DBG_Printf("%s %d:spi id %d timeout\r\n", __FUNCTION__, __LINE__, SpiID);
            // SPI_TransferStop neither releases the semaphore nor calls the callback, so after a
            // timeout the return value of -1 is the sole notice.
            SPI_TransferStop(SpiID);
            R.IsBlockMode = 0;
            return -1;
        }
        R.IsBlockMode = 0;
        return R.DmaFailed ? -ERROR_OPERATION_FAILED : 0;
    }
    return prvSPI_PolledTransfer(SpiID, TxData, RxData, Len);
}

int32_t SPI_FlashBlockTransfer(uint8_t SpiID, const uint8_t *TxData, uint32_t WLen, uint8_t *RxData,
                               uint32_t RLen) {
    if (!prvSPI_Ready(SpiID)) return -ERROR_ID_INVALID;
    if ((WLen && !TxData) || (RLen && !RxData)) return -ERROR_PARAM_INVALID;
    SPI_ResourceStruct &R = prvSPI[SpiID];
    uint32_t Len = WLen + RLen;
    if (!OS_CheckInIrq() && OS_IsSchedulerRun() && Len > R.UseDMAValue) {
        // One buffer serves both directions: each answer byte lands on a place whose byte has
        // already been sent. For 4 command and 256 answer bytes it holds 260, and the answer
        // starts at offset 4.
        auto *buf = static_cast<uint8_t *>(__wrap_malloc(Len));
        if (!buf) return -ERROR_NO_MEMORY;
        memcpy(buf, TxData, WLen);
        memset(buf + WLen, 0xFF, RLen);
        R.IsBlockMode = 1;
        uint8_t dma = R.DMATxStream != kNoStream && R.DMARxStream != kNoStream;
        int32_t rc = SPI_Transfer(SpiID, buf, buf, Len, dma);
        if (rc) {
            R.IsBlockMode = 0;
            __wrap_free(buf);
            DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
            return rc;
        }
        uint32_t limit = prvSPI_WaitLimit(R, Len);
        if (OS_MutexLockWtihTime(R.Sem, limit)) {
            DBG_Printf("%s %d:!!!\r\n", __FUNCTION__, __LINE__);
            // The port and both streams must be stopped before the buffer is freed, or late bytes
            // would be written into released memory.
            SPI_TransferStop(SpiID);
            R.IsBlockMode = 0;
            __wrap_free(buf);
            return -1;
        }
        R.IsBlockMode = 0;
        // The copy is made even after a DMA error, so RxData is meaningful only when the call
        // returns 0.
        memcpy(RxData, buf + WLen, RLen);
        __wrap_free(buf);
        return R.DmaFailed ? -ERROR_OPERATION_FAILED : 0;
    }
    return prvSPI_PolledFlash(SpiID, TxData, WLen, RxData, RLen);
}

// Sources are silenced first, the interrupt line and then the streams, so nothing feeds the port
// while prvSPI_StopPort drains it. IsBusy falls last, when the port can take a new transfer.
void SPI_TransferStop(uint8_t SpiID) {
    if (!prvSPI_Ready(SpiID)) return;
    SPI_ResourceStruct &R = prvSPI[SpiID];
    ISR_Clear(R.IrqLine);
    ISR_OnOff(R.IrqLine, 0);
    if (R.DMATxStream != kNoStream) DMA_StopStream(R.DMATxStream);
    if (R.DMARxStream != kNoStream) DMA_StopStream(R.DMARxStream);
    prvSPI_StopPort(SpiID);
    prvSPI_Spi0Quirk(SpiID);
    PM_SetHardwareRunFlag(R.PmFlag, 0);
    R.IsBusy = 0;
}

uint8_t SPI_IsTransferBusy(uint8_t SpiID) {
    return SpiID < SPI_MAX ? prvSPI[SpiID].IsBusy : 0;
}

uint32_t SPI_GetSpeed(uint8_t SpiID) {
    return prvSPI_Driven(SpiID) ? prvSPI[SpiID].Speed : 0;
}

void SPI_IrqHandle(int32_t, void *pData) {
    uint8_t SpiID = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pData));
    if (SpiID == HSPI_ID0 || !prvSPI_Driven(SpiID)) return;
    SPI_ResourceStruct &R = prvSPI[SpiID];
    SPI_TypeDef *S = prvSPI_Reg(SpiID);
    // An interrupt that arrives after the transfer has ended masks the port and turns the line
    // off, so it does not keep firing.
    if (!R.IsBusy) {
        S->IMR = 0;
        S->SER = 0;
        ISR_OnOff(R.IrqLine, 0);
        return;
    }
    // Sampled before the receive loop: the level can just fall until this handler writes again, so
    // the room worked out from it is never too large.
    uint32_t txLevel = S->TXFLR;
    (void)static_cast<uint32_t>(S->ICR);
    uint32_t n = S->RXFLR;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t b = static_cast<uint8_t>(S->DR);
        if (R.RxBuf.Pos < R.RxBuf.MaxLen) {
            if (R.RxBuf.Data) R.RxBuf.Data[R.RxBuf.Pos] = b;
            R.RxBuf.Pos++;
        }
    }
    // The end is judged by bytes received, because the last one comes in after everything has been
    // sent.
    if (R.RxBuf.Pos >= R.RxBuf.MaxLen) {
        prvSPI_Complete(SpiID);
        return;
    }
    if (R.TxBuf.Pos < R.TxBuf.MaxLen) {
        prvSPI_Feed(S, R.TxBuf, prvSPI_Room(R, SPI_FIFO_DEPTH, txLevel));
        return;
    }
    // Everything is queued, so the transmit interrupt would now fire without purpose and gives way
    // to the receive one. With 5 bytes missing the threshold becomes 4. The count is at least 1
    // here, as a finished transfer returned above.
    uint32_t left = R.RxBuf.MaxLen - R.RxBuf.Pos;
    S->RXFTLR = (left < SPI_FIFO_DEPTH ? left : SPI_FIFO_DEPTH) - 1;
    S->IMR = SPI_INT_RXF | SPI_INT_RXO;
}

void HSPI_IrqHandle(int32_t, void *) {
    SPI_ResourceStruct &R = prvSPI[HSPI_ID0];
    // Stops at the expected length, so surplus bytes stay in the FIFO and are not written past the
    // buffer.
    while (!(HSPI->SR & HSPI_SR_RX_EMPTY) && R.RxBuf.Pos < R.RxBuf.MaxLen) {
        uint8_t b = static_cast<uint8_t>(HSPI->RDR);
        if (R.RxBuf.Data) R.RxBuf.Data[R.RxBuf.Pos] = b;
        R.RxBuf.Pos++;
    }
    if (!R.IsBusy || R.RxBuf.Pos >= R.RxBuf.MaxLen) {
        HSPI->CR0 &= ~HSPI_CR0_IRQ_Msk;
        if (R.IsBusy)
            prvSPI_Complete(HSPI_ID0);
        else
            ISR_OnOff(R.IrqLine, 0);
        return;
    }
    if (R.TxBuf.Pos < R.TxBuf.MaxLen) {
        uint32_t room = prvSPI_Room(R, HSPI_FIFO_DEPTH, HSPI->FSR & HSPI_FSR_TXL_Msk);
        uint32_t n = R.TxBuf.MaxLen - R.TxBuf.Pos;
        if (n > room) n = room;
        for (uint32_t i = 0; i < n; i++)
            HSPI->WDR = R.TxBuf.Data[R.TxBuf.Pos++];
        // With nothing left to refill, the transmit interrupt is exchanged for the receive one,
        // which carries the transfer to its end.
        if (R.TxBuf.Pos >= R.TxBuf.MaxLen) {
            HSPI->FCR = kHspiFcrLast;
            HSPI->CR0 = (HSPI->CR0 & ~HSPI_CR0_IRQ_Msk) | kHspiIrqRx;
        }
    }
}

int32_t SPI_DMADoneCB(void *pData, void *pParam) {
    uint8_t SpiID = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(pData));
    if (!prvSPI_Driven(SpiID)) return 0;
    SPI_ResourceStruct &R = prvSPI[SpiID];
    // A callback that comes after SPI_TransferStop finds the port idle and must not start another
    // chunk.
    if (!R.IsBusy) return 0;
    if (reinterpret_cast<intptr_t>(pParam) == DMA_CB_ERROR) {
        // The rest cannot arrive: end here and let a blocking caller know.
        DBG_Printf("%s %d:spi id %d dma error\r\n", __FUNCTION__, __LINE__, SpiID);
        R.DmaFailed = 1;
        // The streams are stopped before completion, since prvSPI_Complete may wake the caller,
        // who is then free to reuse the buffers.
        DMA_StopStream(R.DMATxStream);
        if (!R.RunTxOnly) DMA_StopStream(R.DMARxStream);
        prvSPI_Complete(SpiID);
        return 0;
    }
    // Bytes not yet handed over mean another chunk: the finished streams have their flags cleared
    // and are started again from the new position.
    if (R.TxBuf.Pos < R.TxBuf.MaxLen) {
        DMA_ClearStreamFlag(R.DMATxStream);
        if (!R.RunTxOnly) DMA_ClearStreamFlag(R.DMARxStream);
        prvSPI_DmaChunk(SpiID);
        return 0;
    }
    prvSPI_Complete(SpiID);
    return 0;
}

} // extern "C"
