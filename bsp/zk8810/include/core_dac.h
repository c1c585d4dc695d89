// The audio DAC fed by DMA: blocks of 16-bit samples (the low 10 bits
// converted) at a set sample rate, with a callback in the DMA interrupt when
// the last block is sent.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAC_QTY 1u

void DAC_DMAInit(uint8_t dac_id, uint8_t Stream);
// Freq 0 is ignored (it has no sample period).
void DAC_Setup(uint8_t dac_id, uint32_t Freq, uint32_t OutRMode);
// 0, or -1 when a transfer is still in progress (logged and nothing sent) or
// the DAC is not set up. Callback(DMA result, pParam) runs in the DMA
// interrupt once every sample is sent; the samples must stay until then.
int32_t DAC_Send(uint8_t dac_id, const uint16_t *Data, uint32_t Len, CBFuncEx_t Callback, void *pParam);
// 1 from DAC_Send until its callback.
uint8_t DAC_IsBusy(uint8_t dac_id);
void DAC_ForceStop(uint8_t dac_id);
void DAC_Stop(uint8_t dac_id);

#ifdef __cplusplus
}
#endif
