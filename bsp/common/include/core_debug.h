// The debug channel on UART0: buffered log output sent by DMA, the blocking
// fatal trace, and the receive side (a 0x7E-framed command reader until the
// shell installs its own handler). Before DBG_Init runs, DBG_Printf and
// DBG_Trace write straight to the virtual board's console.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Text sink of DBG_Printf and DBG_HexPrintf.
typedef void (*CBDataFun_t)(uint8_t *Data, uint32_t Len);

#define DBG_UART_ID 0u         // UART_ID0
#define DBG_UART_BAUD 1500000u // 8N1
#define DBG_TX_DMA_STREAM 2u   // DMA1_STREAM_2

#define DBG_LOG_BUF_SIZE 8192u          // the log buffer's block at start
#define DBG_LOG_BUF_SHRINK_ABOVE 16384u // a drained block above this goes back to 8,192
#define DBG_TX_PIECE_MAX 2048u          // bytes per DMA piece
#define DBG_RX_BUF_SIZE 2048u           // received bytes waiting to be framed
#define DBG_RX_DATA_SIZE 1040u          // an unescaped frame body
#define DBG_STATIC_LOG_SIZE 1024u       // the log area once a fatal trace has run

// Frame commands of the boot loader's protocol; only the reboot does anything.
enum {
    DBG_CMD_REBOOT = 0,
    DBG_CMD_FLASH_DOWNLOAD_START = 1,
    DBG_CMD_FLASH_DOWNLOAD = 2,
    DBG_CMD_FLASH_DOWNLOAD_END = 3,
    DBG_CMD_RUN_APP = 4,
    DBG_CMD_FLASH_ZIP_BLOCK_END = 5,
};
#define DBG_REBOOT_DELAY_MS 100u

// Opens the channel once, during bring-up: AppMode 1 turns buffered output on.
void DBG_Init(uint8_t AppMode);
// Log line (buffered). Dropped unless the channel is in application mode; cut
// at 1,022 characters, 126 inside an interrupt handler.
void DBG_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Two upper-case hex digits and a blank per byte, then CR LF.
void DBG_HexPrintf(const void *Data, uint32_t Len);
// Raw bytes into the log buffer (the runtime's log writer, print, the shell).
void DBG_DirectOut(const void *Data, uint32_t Len);
// Blocking fatal trace with interrupts masked; ends with CR LF. Switches the
// channel to static mode for good: buffered output stops.
void DBG_Trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Replaces the receive handler, called as cb(data, (void *)count) in the UART
// interrupt; it returns 0 when it took the bytes.
void DBG_SetRxCB(CBFuncEx_t cb);
// Framed reply: command, result, length, Len data bytes, CRC-16.
void DBG_Response(uint8_t Cmd, uint8_t Result, const uint8_t *Data, uint8_t Len);
// Starts the next DMA piece when none is in flight.
void DBG_Send(void);
// Waits up to timeout_ms for buffered output to leave the UART, so lines
// logged just before a reset are not lost. Returns at once in a handler or
// without the scheduler; 0 when drained, -1 otherwise.
int32_t DBG_Drain(uint32_t timeout_ms);
// UART0's driver callback.
int32_t DBG_UartIrqCB(void *pData, void *pParam);

#ifdef __cplusplus
}
#endif
