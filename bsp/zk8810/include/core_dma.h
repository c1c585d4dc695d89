// DMA controller driver: eight streams, each configured once by its owner for
// one peripheral and one direction, then started block by block. Completion and
// errors reach the stream's callback in the DMA interrupt.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DMA1_STREAM_0 = 0,
    DMA1_STREAM_1,
    DMA1_STREAM_2,
    DMA1_STREAM_3,
    DMA1_STREAM_4,
    DMA1_STREAM_5,
    DMA1_STREAM_6,
    DMA1_STREAM_7,
};
#ifndef DMA_STREAM_QTY
#define DMA_STREAM_QTY 8u
#endif

// Second callback argument.
#define DMA_CB_DONE 0
#define DMA_CB_ERROR (-1)

typedef struct {
    uint32_t DMA_Peripheral; // the peripheral's handshake number; sets the direction
    uint32_t DMA_PeripheralBaseAddr;
    uint32_t DMA_MemoryBaseAddr;
    uint32_t DMA_DIR;           // carried, not used
    uint32_t DMA_PeripheralInc; // 0 increment, 1 decrement, 2 fixed
    uint32_t DMA_MemoryInc;
    uint32_t DMA_PeripheralDataSize; // width codes: 0 8-bit, 1 16-bit, 2 32-bit
    uint32_t DMA_MemoryDataSize;
    uint32_t DMA_PeripheralBurstSize; // burst codes
    uint32_t DMA_MemoryBurstSize;
    uint32_t DMA_PeripheralHandShake; // carried, not used
    uint32_t DMA_BlockSize;           // carried, not used
    uint32_t DMA_Priority;            // written as is into CFG_L
} DMA_InitTypeDef;

void DMA_GlobalInit(void);
// The stream's record, or null when it was taken before (or is out of range).
void *DMA_TakeStream(uint8_t Stream);
void DMA_BaseConfig(DMA_InitTypeDef *Config);
// 0, or -1 when the stream runs or has an interrupt pending (nothing changed).
int DMA_ConfigStream(uint8_t Stream, DMA_InitTypeDef *Config);
// Aborts what the stream does and starts a block of Len source items at Data.
void DMA_ForceStartStream(uint8_t Stream, const void *Data, uint32_t Len, CBFuncEx_t CB, void *pUserData,
                          uint8_t NeedIrq);
void DMA_ClearStreamFlag(uint8_t Stream);
void DMA_StopStream(uint8_t Stream);
void DMA_PrintReg(uint8_t Stream);
void DMA_IrqHandle(int32_t Line, void *pData);

#ifdef __cplusplus
}
#endif
