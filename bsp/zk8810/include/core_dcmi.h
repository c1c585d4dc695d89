// The camera interface driver: an 8-bit parallel sensor's lines land by DMA
// in two alternating buffers; the callback gets each filled buffer (a slice
// of whole lines) and a null buffer at every frame boundary.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DCMI_DMA_STREAM 3u
// A slice never exceeds one DMA block.
#define DCMI_MAX_BUF_WORDS 4000u

// The result of DMA_ConfigStream (0, or -1 when stream 3 is busy).
int32_t DCMI_Setup(uint8_t VsyncLevel, uint8_t HsyncLevel, uint8_t PclkPOL, uint8_t DataBit,
                   uint32_t FrameRate);
// CB(Buffer_Struct *slice or null at a frame boundary, pData), in interrupt
// context; the slice's data is valid only during the call.
void DCMI_SetCallback(CBFuncEx_t CB, void *pData);
// Crop window: HStart and HLen count bytes, VStart and VLen lines.
void DCMI_SetCROPConfig(uint8_t OnOff, uint32_t VStart, uint32_t HStart, uint32_t VLen, uint32_t HLen);
// On: BufLen 32-bit words a buffer, or 0 to derive it from the line length
// (ImageW x DataByte bytes) as the most lines, up to 8, that fit
// DCMI_MAX_BUF_WORDS; the lines a slice holds go to *OutH. Returns 0, or
// -ERROR_NO_MEMORY when a buffer cannot be had (capture stays off).
// Off: stops, frees the buffers. ImageH is not used.
int32_t DCMI_CaptureSwitch(uint8_t OnOff, uint32_t BufLen, uint32_t ImageW, uint32_t ImageH,
                           uint32_t DataByte, uint32_t *OutH);

#ifdef __cplusplus
}
#endif
