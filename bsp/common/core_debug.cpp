// The debug channel on UART0. Text goes into one growable log buffer that DMA
// drains in pieces; the fatal trace bypasses it and writes blocking. Received
// bytes go to a replaceable handler, first the frame reader of the boot
// loader's protocol.
#include "core_debug.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_heap.h"
#include "core_os.h"
#include "core_pm.h"
#include "core_task.h"
#include "core_timer.h"
#include "core_uart.h"
#include "sim_console.h"
#include "zk8810.h"

extern "C" void SystemReset(void);

namespace {

constexpr uint8_t kFrameFlag = 0x7E, kFrameCode = 0x7D, kFrameFlagEsc = 0x02, kFrameCodeEsc = 0x01;
constexpr uint16_t kCrcInit = 0x1D0F, kCrcPoly = 0x1021;
constexpr uint32_t kFrameMax = 2048;  // flags included
constexpr uint32_t kFrameBodyMin = 5; // shorter bodies are logged and dropped
constexpr uint32_t kReplyHead = 3;    // command, result, length
constexpr uint32_t kCrcLen = 2;
constexpr uint32_t kReplyBodyMax = kReplyHead + 255 + kCrcLen;
constexpr uint32_t kReplyFrameMax = 2 * kReplyBodyMax + 2;
constexpr uint32_t kPrintfTaskArea = 1024; // heap block; at most 1,022 characters
constexpr uint32_t kPrintfIrqArea = 128;   // stack area; at most 126 characters
constexpr uint32_t kTraceTail = 2;         // room kept for CR LF
constexpr uint8_t kUartPinFunction = 0;

const char ByteToAsciiTable[] = "0123456789ABCDEF";

typedef struct {
    Buffer_Struct LogBuffer;
    Buffer_Struct RxBuffer;
    CBFuncEx_t Fun;
    CBDataFun_t TxFun;
    uint8_t Data[DBG_STATIC_LOG_SIZE];
    uint8_t RxData[DBG_RX_DATA_SIZE];
    // The piece DMA sends: a heap block, since DMA reaches board RAM only.
    uint8_t *TxBuf;
    // Framed replies are built here, never in TxBuf, which DMA may be sending.
    uint8_t ReplyBuf[kReplyFrameMax];
    uint32_t ReplyLen;
    uint8_t AppMode;
    uint8_t InitDone;
    uint8_t InsertBusy;
    uint8_t TxBusy;     // a DMA piece or a reply is on its way out
    uint8_t ReplyWait;  // a reply waits for the piece in flight to end
    uint8_t StaticMode; // LogBuffer is the static Data area
    uint8_t UartOpen;
    uint8_t RebootPending;
} DBG_CtrlStruct;

DBG_CtrlStruct prvDBGCtrl;

// ------------------------------------------------------------- output side

void prvDBG_EarlyWrite(const char *format, va_list ap) {
    char line[kPrintfTaskArea];
    int len = vsnprintf(line, kPrintfTaskArea - 1, format, ap);
    if (len < 0) return;
    size_t n =
        static_cast<size_t>(len) < kPrintfTaskArea - 2 ? static_cast<size_t>(len) : kPrintfTaskArea - 2;
    sim_console_write(line, n);
}

// Formats into an area of `size` bytes with limit size - 1, so at most size - 2
// characters, and hands what was stored to the text sink.
void prvDBG_FormatOut(char *area, uint32_t size, const char *format, va_list ap) {
    int len = vsnprintf(area, size - 1, format, ap);
    if (len <= 0) return;
    uint32_t n = static_cast<uint32_t>(len) < size - 2 ? static_cast<uint32_t>(len) : size - 2;
    prvDBGCtrl.TxFun(reinterpret_cast<uint8_t *>(area), n);
}

// Starts a piece. In a critical section, with no piece in flight.
void prvDBG_Out() {
    DBG_CtrlStruct &C = prvDBGCtrl;
    if (C.LogBuffer.Pos) {
        C.TxBusy = 1;
        uint32_t n = C.LogBuffer.Pos < DBG_TX_PIECE_MAX ? C.LogBuffer.Pos : DBG_TX_PIECE_MAX;
        memcpy(C.TxBuf, C.LogBuffer.Data, n);
        OS_BufferRemove(&C.LogBuffer, n);
        Uart_DMATx(DBG_UART_ID, DBG_TX_DMA_STREAM, C.TxBuf, n);
    }
    if (C.LogBuffer.Pos || C.LogBuffer.MaxLen <= DBG_LOG_BUF_SHRINK_ABOVE) return;
    // Drained after a burst: back to the small block, keeping the big one if
    // no fresh block can be had.
    Buffer_Struct fresh{};
    if (OS_InitBuffer(&fresh, DBG_LOG_BUF_SIZE)) {
        OS_DeInitBuffer(&C.LogBuffer);
        C.LogBuffer = fresh;
    }
}

// Sends the waiting reply, else the next piece. In a critical section.
void prvDBG_Next() {
    DBG_CtrlStruct &C = prvDBGCtrl;
    if (C.TxBusy || !C.InitDone || !C.UartOpen) return;
    if (C.ReplyWait) {
        C.ReplyWait = 0;
        C.TxBusy = 1;
        if (Uart_BufferTx(DBG_UART_ID, C.ReplyBuf, C.ReplyLen) < 0)
            C.TxBusy = 0;
        else
            return;
    }
    if (C.AppMode) prvDBG_Out();
}

void add_printf_data(uint8_t *data, uint32_t len) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    if (!len) return;
    OS_CriticalGuard guard;
    if (C.StaticMode) {
        Buffer_StaticWrite(&C.LogBuffer, data, len);
        return;
    }
    // Nothing would ever send it (the channel opened silent or is closing).
    if (!C.AppMode) return;
    C.InsertBusy = 1;
    Buffer_Struct &B = C.LogBuffer;
    uint64_t need = static_cast<uint64_t>(B.Pos) + len;
    bool room = need <= B.MaxLen;
    if (!room) {
        // Grow by at least the old size, so bursts cost few resizes.
        uint64_t size = need + B.MaxLen;
        room = size <= UINT32_MAX && OS_ReSizeBuffer(&B, static_cast<uint32_t>(size));
    }
    if (room) OS_BufferWriteLimit(&B, data, len);
    C.InsertBusy = 0;
    prvDBG_Next();
}

void add_trace_data(const void *data, uint32_t len) {
    Buffer_Struct &B = prvDBGCtrl.LogBuffer;
    uint32_t end = B.MaxLen > kTraceTail ? B.MaxLen - kTraceTail : 0;
    if (B.Pos >= end || !len) return;
    if (len > end - B.Pos) len = end - B.Pos;
    Buffer_StaticWrite(&B, data, len);
}

void prvDBG_TraceNumber(uint64_t value, unsigned base, unsigned digits) {
    char out[64];
    unsigned n = 0;
    do {
        out[n++] = ByteToAsciiTable[value % base];
        value /= base;
    } while (value || n < digits);
    char text[64];
    for (unsigned i = 0; i < n; i++)
        text[i] = out[n - 1 - i];
    add_trace_data(text, n);
}

// The fatal trace's own formatter: s (with * a byte count), c, d, i, u, x (8
// digits), p, b (8, 16 or 32 digits) and %%; anything else after % is skipped.
void prvDBG_TraceFormat(const char *format, va_list ap) {
    const char *p = format;
    while (*p) {
        const char *run = p;
        while (*p && *p != '%')
            p++;
        add_trace_data(run, static_cast<uint32_t>(p - run));
        if (!*p) break;
        p++; // '%'
        int longs = 0, size_t_arg = 0;
        int32_t star = -1;
        for (; *p; p++) {
            char c = *p;
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == 'l') {
                longs++;
                continue;
            }
            if (c == 'z' || c == 't' || c == 'j') {
                size_t_arg = 1;
                continue;
            }
            if (c == '*') {
                star = va_arg(ap, int);
                continue;
            }
            if (*p == '%') {
                add_trace_data("%", 1);
                p++;
                break;
            }
            if (!strchr("scdiuxpb", c)) continue;
            p++;
            if (c == 's') {
                const char *s = va_arg(ap, const char *);
                if (!s) s = "(null)";
                if (star >= 0)
                    add_trace_data(s, static_cast<uint32_t>(star));
                else
                    add_trace_data(s, static_cast<uint32_t>(strlen(s)));
            } else if (c == 'c') {
                char ch = static_cast<char>(va_arg(ap, int));
                add_trace_data(&ch, 1);
            } else if (c == 'p') {
                prvDBG_TraceNumber(reinterpret_cast<uintptr_t>(va_arg(ap, void *)), 16, 8);
            } else {
                // Read what the caller passed: the format attribute checks it.
                uint64_t raw;
                int64_t sraw;
                if (size_t_arg) {
                    raw = va_arg(ap, size_t);
                    sraw = static_cast<int64_t>(static_cast<ptrdiff_t>(raw));
                } else if (longs >= 2) {
                    sraw = va_arg(ap, long long);
                    raw = static_cast<uint64_t>(sraw);
                } else if (longs == 1) {
                    sraw = va_arg(ap, long);
                    raw = static_cast<unsigned long>(sraw);
                } else {
                    sraw = va_arg(ap, int);
                    raw = static_cast<unsigned>(sraw);
                }
                if (c == 'd' || c == 'i') {
                    if (sraw < 0) add_trace_data("-", 1);
                    prvDBG_TraceNumber(sraw < 0 ? 0 - static_cast<uint64_t>(sraw) : raw, 10, 1);
                } else if (c == 'u') {
                    prvDBG_TraceNumber(raw, 10, 1);
                } else if (c == 'x') {
                    prvDBG_TraceNumber(raw, 16, raw > UINT32_MAX ? 16 : 8);
                } else {
                    prvDBG_TraceNumber(raw, 2,
                                       raw < 256           ? 8
                                       : raw < 65536       ? 16
                                       : raw <= UINT32_MAX ? 32
                                                           : 64);
                }
            }
            break;
        }
    }
}

// -------------------------------------------------------------- frame reader

void DBG_Reboot(uint8_t *, uint32_t);
void DBG_FlashDownloadStart(uint8_t *, uint32_t) {}
void DBG_FlashDownload(uint8_t *, uint32_t) {}
void DBG_FlashDownloadEnd(uint8_t *, uint32_t) {}
void DBG_RunApp(uint8_t *, uint32_t) {}
void DBG_FlashZipBlockEnd(uint8_t *, uint32_t) {}

typedef void (*DBG_CmdFun_t)(uint8_t *Data, uint32_t Len);
constexpr DBG_CmdFun_t DBG_ProtoclFunlist[] = {
    DBG_Reboot, DBG_FlashDownloadStart, DBG_FlashDownload, DBG_FlashDownloadEnd,
    DBG_RunApp, DBG_FlashZipBlockEnd,
};

int32_t DBG_RebootTimeoutCB(void *, void *) {
    SystemReset();
    return 0;
}

void DBG_Reboot(uint8_t *, uint32_t) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    if (C.RebootPending) return;
    C.RebootPending = 1;
    Timer_t *timer = Timer_Create(DBG_RebootTimeoutCB, nullptr, nullptr);
    if (!timer || Timer_StartMS(timer, DBG_REBOOT_DELAY_MS, 1) < 0) SystemReset();
    OS_CriticalGuard guard;
    DMA_StopStream(DBG_TX_DMA_STREAM);
    Uart_DeInit(DBG_UART_ID);
    C.UartOpen = 0;
    C.AppMode = 0;
}

uint32_t prvDBG_Find(const Buffer_Struct &B, uint32_t from) {
    const void *f = from < B.Pos ? memchr(B.Data + from, kFrameFlag, B.Pos - from) : nullptr;
    return f ? static_cast<uint32_t>(static_cast<const uint8_t *>(f) - B.Data) : UINT32_MAX;
}

void prvDBG_ReadFrames() {
    DBG_CtrlStruct &C = prvDBGCtrl;
    Buffer_Struct &B = C.RxBuffer;
    bool flagFirst = false;
    while (B.Pos && !C.RebootPending) {
        if (!flagFirst) {
            uint32_t start = prvDBG_Find(B, 0);
            if (start == UINT32_MAX) {
                B.Pos = 0;
                return;
            }
            OS_BufferRemove(&B, start);
            flagFirst = true;
        }
        uint32_t end = prvDBG_Find(B, 1);
        if (end == UINT32_MAX) {
            if (B.Pos > kFrameMax) {
                DBG_Printf("%s %d:msg too long, %u\r\n", __FUNCTION__, __LINE__,
                           static_cast<unsigned>(B.Pos));
                B.Pos = 0;
            }
            return;
        }
        if (end == 1) { // two flags in a row: the second opens the frame
            OS_BufferRemove(&B, 1);
            continue;
        }
        uint32_t frameLen = end + 1, escLen = end - 1;
        uint32_t codes = 0;
        for (uint32_t i = 1; i < end; i++)
            codes += B.Data[i] == kFrameCode;
        if (frameLen > kFrameMax || escLen - codes > DBG_RX_DATA_SIZE) {
            DBG_Printf("%s %d:msg too long, %u\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(frameLen));
            OS_BufferRemove(&B, frameLen);
            flagFirst = false;
            continue;
        }
        uint32_t n = TransferUnpack(kFrameFlag, kFrameCode, kFrameFlagEsc, kFrameCodeEsc, B.Data + 1, escLen,
                                    C.RxData);
        OS_BufferRemove(&B, frameLen);
        flagFirst = false;
        if (n < kFrameBodyMin) {
            DBG_Printf("%s %d:%d\r\n", __FUNCTION__, __LINE__, static_cast<int>(n));
            continue;
        }
        uint16_t crc = CRC16Cal(C.RxData, static_cast<uint16_t>(n - kCrcLen), kCrcInit, kCrcPoly, 0);
        uint16_t got = BytesGetLe16(C.RxData + n - kCrcLen);
        if (crc != got) {
            DBG_Printf("%s %d:check error %04x %04x\r\n", __FUNCTION__, __LINE__, crc, got);
            static const uint8_t zeros[4] = {0, 0, 0, 0};
            DBG_Response(C.RxData[0], ERROR_PROTOCL, zeros, sizeof(zeros));
            B.Pos = 0;
            return;
        }
        uint8_t cmd = C.RxData[0];
        if (cmd < sizeof(DBG_ProtoclFunlist) / sizeof(DBG_ProtoclFunlist[0]))
            DBG_ProtoclFunlist[cmd](C.RxData + 1, n - 1 - kCrcLen);
    }
}

int32_t DBG_DummyRx(void *pData, void *pParam) {
    uint32_t len = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pParam));
    DBG_Printf("%s %d:%u\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(len));
    if (!len) return 0;
    if (OS_BufferWrite(&prvDBGCtrl.RxBuffer, pData, len) < 0) {
        prvDBGCtrl.RxBuffer.Pos = 0; // no memory: what was half-read is lost anyway
        return 0;
    }
    prvDBG_ReadFrames();
    return 0;
}

} // namespace

extern "C" {

// Without the board layer's own reset: SYSRESETREQ, priority grouping kept.
__attribute__((weak)) void SystemReset(void) {
    NVIC_SystemReset();
}

void DBG_Init(uint8_t AppMode) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    C.AppMode = AppMode;
    GPIO_Iomux(HAL_GPIO_0, kUartPinFunction);
    GPIO_Iomux(HAL_GPIO_1, kUartPinFunction);
    OS_ReInitBuffer(&C.LogBuffer, DBG_LOG_BUF_SIZE);
    OS_ReInitBuffer(&C.RxBuffer, DBG_RX_BUF_SIZE);
    if (!C.TxBuf) C.TxBuf = static_cast<uint8_t *>(__wrap_malloc(DBG_TX_PIECE_MAX));
    if (!C.TxBuf) C.AppMode = 0; // nothing to send from: buffered output stays off
    Uart_BaseInit(DBG_UART_ID, DBG_UART_BAUD, 1, 8, UART_PARITY_NONE, UART_STOP_BIT1, DBG_UartIrqCB);
    Uart_EnableRxIrq(DBG_UART_ID);
    DMA_TakeStream(DBG_TX_DMA_STREAM);
    Uart_DMATxInit(DBG_UART_ID, DBG_TX_DMA_STREAM, 0);
    C.TxFun = add_printf_data;
    C.UartOpen = 1;
    C.InitDone = 1;
    C.Fun = DBG_DummyRx;
    PM_SetDriverRunFlag(PM_DRV_DBG, 1);
}

void DBG_Printf(const char *format, ...) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    va_list ap;
    va_start(ap, format);
    if (!C.InitDone) {
        prvDBG_EarlyWrite(format, ap);
    } else if (C.AppMode) {
        if (OS_CheckInIrq()) {
            // Never allocates in a handler.
            char area[kPrintfIrqArea];
            prvDBG_FormatOut(area, kPrintfIrqArea, format, ap);
        } else if (auto *block = static_cast<char *>(__wrap_malloc(kPrintfTaskArea))) {
            prvDBG_FormatOut(block, kPrintfTaskArea, format, ap);
            __wrap_free(block);
        }
    }
    va_end(ap);
}

void DBG_HexPrintf(const void *Data, uint32_t Len) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    if (!C.AppMode || !C.InitDone || !Len || !Data) return;
    uint64_t size = static_cast<uint64_t>(Len) * 3 + 2;
    if (size > UINT32_MAX) return;
    auto *text = static_cast<uint8_t *>(__wrap_malloc(static_cast<size_t>(size)));
    if (!text) return;
    const auto *in = static_cast<const uint8_t *>(Data);
    for (uint32_t i = 0; i < Len; i++) {
        text[i * 3] = ByteToAsciiTable[in[i] >> 4];
        text[i * 3 + 1] = ByteToAsciiTable[in[i] & 0x0F];
        text[i * 3 + 2] = ' ';
    }
    text[Len * 3] = '\r';
    text[Len * 3 + 1] = '\n';
    C.TxFun(text, static_cast<uint32_t>(size));
    __wrap_free(text);
}

void DBG_DirectOut(const void *Data, uint32_t Len) {
    if (!Data || !Len) return;
    if (!prvDBGCtrl.InitDone) {
        sim_console_write(static_cast<const char *>(Data), Len);
        return;
    }
    add_printf_data(static_cast<uint8_t *>(const_cast<void *>(Data)), Len);
}

void DBG_Trace(const char *format, ...) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    uint32_t primask = __get_PRIMASK();
    __disable_irq();
    va_list ap;
    va_start(ap, format);
    bool early = !C.InitDone;
    Buffer_Struct saved = C.LogBuffer;
    if (early) {
        // Before the channel exists: the same text on the board's console.
        Buffer_StaticInit(&C.LogBuffer, C.Data, sizeof(C.Data));
    } else if (!C.StaticMode) {
        // For good: what the heap block still holds is abandoned, since the
        // heap itself may be what failed.
        C.AppMode = 0;
        C.StaticMode = 1;
        DMA_StopStream(DBG_TX_DMA_STREAM);
        C.TxBusy = 0;
        C.ReplyWait = 0;
        Buffer_StaticInit(&C.LogBuffer, C.Data, sizeof(C.Data));
    }
    prvDBG_TraceFormat(format, ap);
    if (C.LogBuffer.Pos > C.LogBuffer.MaxLen - kTraceTail) C.LogBuffer.Pos = C.LogBuffer.MaxLen - kTraceTail;
    Buffer_StaticWrite(&C.LogBuffer, "\r\n", kTraceTail);
    if (early) {
        sim_console_write(reinterpret_cast<const char *>(C.LogBuffer.Data), C.LogBuffer.Pos);
        C.LogBuffer = saved;
    } else {
        // A UART closed by the reboot command would never take the bytes.
        if (C.UartOpen) Uart_BlockTx(DBG_UART_ID, C.LogBuffer.Data, C.LogBuffer.Pos);
        C.LogBuffer.Pos = 0;
    }
    va_end(ap);
    if (!primask) __enable_irq();
}

void DBG_SetRxCB(CBFuncEx_t cb) {
    OS_CriticalGuard guard;
    prvDBGCtrl.Fun = cb ? cb : DBG_DummyRx;
}

void DBG_Response(uint8_t Cmd, uint8_t Result, const uint8_t *Data, uint8_t Len) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    uint8_t body[kReplyBodyMax];
    body[0] = Cmd;
    body[1] = Result;
    body[2] = Len;
    if (Len) memcpy(body + kReplyHead, Data, Len);
    uint32_t n = kReplyHead + Len;
    BytesPutLe16(body + n, CRC16Cal(body, static_cast<uint16_t>(n), kCrcInit, kCrcPoly, 0));
    n += kCrcLen;
    OS_CriticalGuard guard;
    if (!C.InitDone || !C.UartOpen) return;
    // One reply at a time: a newer one replaces one still waiting.
    C.ReplyLen = TransferPack(kFrameFlag, kFrameCode, kFrameFlagEsc, kFrameCodeEsc, body, n, C.ReplyBuf);
    C.ReplyWait = 1;
    prvDBG_Next();
}

void DBG_Send(void) {
    OS_CriticalGuard guard;
    prvDBG_Next();
}

int32_t DBG_Drain(uint32_t timeout_ms) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    if (OS_CheckInIrq() || !OS_IsSchedulerRun()) return -1;
    for (uint32_t waited = 0;; waited++) {
        {
            OS_CriticalGuard guard;
            bool idle = C.StaticMode || !C.AppMode || !C.UartOpen || (!C.TxBusy && !C.LogBuffer.Pos);
            if (idle) return 0;
            prvDBG_Next();
        }
        if (waited >= timeout_ms) return -1;
        Task_DelayMS(1);
    }
}

int32_t DBG_UartIrqCB(void *, void *pParam) {
    DBG_CtrlStruct &C = prvDBGCtrl;
    int32_t event = static_cast<int32_t>(reinterpret_cast<intptr_t>(pParam));
    if (event == UART_CB_RX_TIMEOUT || event == UART_CB_RX_BUFFER_FULL) {
        Uart_RxBufferCB(DBG_UART_ID, C.Fun);
    } else if (event <= UART_CB_TX_ALL_DONE) {
        DMA_ClearStreamFlag(DBG_TX_DMA_STREAM);
        C.TxBusy = 0;
        if (!C.InsertBusy) DBG_Send();
    }
    return 0;
}

} // extern "C"
