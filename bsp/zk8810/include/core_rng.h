// True random number generator.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

void RNG_Init(void);
// Four 32-bit words into Buf. 0, or -ERROR_OPERATION_FAILED when the generator
// reports an attack: then Buf is zeroed, so no such numbers reach a caller.
int32_t RNG_GetData(uint32_t Buf[4]);

#ifdef __cplusplus
}
#endif
