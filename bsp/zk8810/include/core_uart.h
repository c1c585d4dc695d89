// UART driver: four 16550-compatible UARTs with an interrupt-driven transmit
// path behind a growing cache, a receive cache filled in the interrupt, a polled
// transmit for fatal traces, and DMA transmit and receive. Everything that
// happens reaches one callback per UART, in interrupt context, as
// CB((void *)UartID, (void *)Event).
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { UART_ID0 = 0, UART_ID1, UART_ID2, UART_ID3, UART_MAX };

enum {
    UART_CB_TX_BUFFER_DONE = 1,
    UART_CB_TX_ALL_DONE = 2,
    UART_CB_RX_NEW = 3,
    UART_CB_RX_TIMEOUT = 4,
    UART_CB_RX_BUFFER_FULL = 5,
    UART_CB_ERROR = 6,
    UART_CB_CONNECTED = 7, // the USB virtual UART only
};

enum { UART_PARITY_NONE = 0, UART_PARITY_ODD = 1, UART_PARITY_EVEN = 2 };
enum { UART_STOP_BIT1 = 0, UART_STOP_BIT1_5 = 1, UART_STOP_BIT2 = 2 };

#define UART_RX_BUFFER_SIZE_DEFAULT 1024u

void Uart_GlobalInit(void);
void Uart_BaseInit(uint8_t UartID, uint32_t BaudRate, uint8_t IsRxCacheEnable, uint8_t DataBits,
                   uint8_t Parity, uint8_t StopBits, CBFuncEx_t CB);
void Uart_SetRxBufferSize(uint8_t UartID, uint32_t RxBufferSize);
void Uart_SetCb(uint8_t UartID, CBFuncEx_t CB);
void Uart_EnableRxIrq(uint8_t UartID);
// 1 while bytes wait for the interrupt, 0 when all went to the FIFO, or
// -ERROR_NO_MEMORY when the transmit cache could not take Data (nothing of it
// was queued; what was queued before still goes out).
int32_t Uart_BufferTx(uint8_t UartID, const uint8_t *Data, uint32_t Len);
void Uart_BufferTxStop(uint8_t UartID);
void Uart_BlockTx(uint8_t UartID, const uint8_t *Data, uint32_t Len);
uint32_t Uart_IsTSREmpty(uint8_t UartID);
uint32_t Uart_RxBufferRead(uint8_t UartID, uint8_t *Data, uint32_t Len);
void Uart_RxBufferCB(uint8_t UartID, CBFuncEx_t CB);
void Uart_RxBufferClear(uint8_t UartID);
uint32_t Uart_GetLastError(uint8_t UartID);
int Uart_DMATxInit(uint8_t UartID, uint8_t Stream, uint32_t Channel);
int Uart_DMARxInit(uint8_t UartID, uint8_t Stream, uint32_t Channel);
void Uart_DMATx(uint8_t UartID, uint8_t Stream, const uint8_t *Data, uint32_t Len);
void Uart_DMARx(uint8_t UartID, uint8_t Stream, uint8_t *Data, uint32_t Len);
void Uart_DeInit(uint8_t UartID);

#ifdef __cplusplus
}
#endif
