// One-time-programmable memory (8 KiB) with the chip's serial number.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OTP_SN_BYTES 16u

// 0, or -ERROR_PARAM_INVALID when [Address, Address + Len) leaves the OTP.
int32_t OTP_Read(uint32_t Address, uint8_t *Data, uint32_t Len);
// Len counts 32-bit words. 0, -ERROR_PARAM_INVALID for a range outside the OTP
// or an unaligned address, -ERROR_OPERATION_FAILED when the block flagged an
// error for any word (read-only region, a bit that cannot be programmed back).
int32_t OTP_Write(uint32_t Address, const uint32_t *Data, uint32_t Len);
// Locks the whole OTP read-only, for good.
void OTP_Lock(void);
void OTP_GetSn(uint8_t ChipSN[16]);

#ifdef __cplusplus
}
#endif
