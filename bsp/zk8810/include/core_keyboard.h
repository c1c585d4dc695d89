// Key matrices: the chip's key-matrix controller (KB_*), and the software
// scanner (SoftKB_*) of up to 16 outputs by 16 inputs on GPIO pins, which
// waits on pin interrupts while no key is held and scans on a board timer
// while one is. Both report CB(key | pressed << 16, pParam): the
// controller's 8-bit code, or output index x 16 + input index.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SOFTKB_IO_MAX 16u

void KB_Setup(uint16_t PinConfigMap, uint16_t Debounce, CBFuncEx_t CB, void *pParam);
void KB_Stop(void);
void KB_IrqHandle(int32_t Line, void *pData);

void SoftKB_Setup(uint32_t ScanPeriodUS, uint8_t ScanTimes, uint8_t PressConfirmTimes, uint8_t IsIrqMode,
                  CBFuncEx_t CB, void *pParam);
// Refused (nothing changes) when a count is above 16; a null list leaves its
// side as it was, count included.
void SoftKB_IOConfig(const uint8_t *InIO, uint8_t InIONum, const uint8_t *OutIO, uint8_t OutIONum,
                     uint8_t PressKeyIOLevel);
void SoftKB_Start(void);
void SoftKB_Stop(void);
void SoftKB_ScanOnce(void);

#ifdef __cplusplus
}
#endif
