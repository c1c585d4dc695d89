// SPI master driver: the high-speed port and three general ports, opened with
// frame width, clock mode and speed, moving bytes polled, interrupt-driven or
// by DMA. Completion reaches the port's callback as CB((void *)SpiID, pParam)
// after the port is no longer busy. Chip selects are the callers' GPIOs.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { HSPI_ID0 = 0, SPI_ID0, SPI_ID1, SPI_ID2, SPI_ID3, SPI_MAX };
// Bit 0 the clock phase, bit 1 the clock polarity.
enum { SPI_MODE_0 = 0, SPI_MODE_1, SPI_MODE_2, SPI_MODE_3 };
#define SPI_MODE_KEEP 0xFFu // SPI_SetNewConfig: leave the mode as it is

void SPI_MasterInit(uint8_t SpiID, uint8_t DataBit, uint8_t Mode, uint32_t Speed, CBFuncEx_t CB,
                    void *pUserData);
// Ignored while a transfer runs or when neither value changes.
void SPI_SetNewConfig(uint8_t SpiID, uint32_t Speed, uint8_t NewMode);
void SPI_SetCallbackFun(uint8_t SpiID, CBFuncEx_t CB, void *pUserData);
void SPI_SetNoBlock(uint8_t SpiID);
void SPI_SetTxOnlyFlag(uint8_t SpiID, uint8_t OnOff);
// Channel is ignored.
void SPI_DMATxInit(uint8_t SpiID, uint8_t Stream, uint32_t Channel);
void SPI_DMARxInit(uint8_t SpiID, uint8_t Stream, uint32_t Channel);
// Starts an interrupt-driven (UseDMA 0) or DMA transfer and returns at once:
// 0, -ERROR_DEVICE_BUSY, -ERROR_ID_INVALID (a port not driven or not opened),
// -ERROR_PARAM_INVALID (no transmit data).
int32_t SPI_Transfer(uint8_t SpiID, const uint8_t *TxData, uint8_t *RxData, uint32_t Len, uint8_t UseDMA);
// Full duplex, returns when done: 0 or a negative code. TxData null sends the
// bytes of RxData; RxData null discards what comes in.
int32_t SPI_BlockTransfer(uint8_t SpiID, const uint8_t *TxData, uint8_t *RxData, uint32_t Len);
// Sends WLen command bytes, then receives RLen bytes while sending 0xFF.
int32_t SPI_FlashBlockTransfer(uint8_t SpiID, const uint8_t *TxData, uint32_t WLen, uint8_t *RxData,
                               uint32_t RLen);
// Aborts the running transfer without calling the callback.
void SPI_TransferStop(uint8_t SpiID);
uint8_t SPI_IsTransferBusy(uint8_t SpiID);
// The bit rate the port reached (Hz), 0 for a port not driven.
uint32_t SPI_GetSpeed(uint8_t SpiID);

void SPI_IrqHandle(int32_t Line, void *pData);
void HSPI_IrqHandle(int32_t Line, void *pData);
int32_t SPI_DMADoneCB(void *pData, void *pParam);

#ifdef __cplusplus
}
#endif
