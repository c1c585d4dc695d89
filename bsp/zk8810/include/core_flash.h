// On-chip flash (memory-mapped from 0x01000000): erase and program through the
// boot ROM's routines, and the cache controller in front of it.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Erases every 4 KiB sector that [Address, Address + Length) touches, in 64 KiB
// block erases where alignment allows. 0, -ERROR_PARAM_INVALID for a range
// outside the flash, -ERROR_OPERATION_FAILED when the flash refused a step.
int32_t Flash_Erase(uint32_t Address, uint32_t Length);
// Programs Len bytes of pBuf at Address (erased first by the caller). The
// flash is written in whole words: a length that is not a multiple of 4 is
// padded with 0xFF (which leaves erased bytes as they are); pBuf is never read
// past Len. Same results as Flash_Erase; -ERROR_OPERATION_FAILED also when a
// byte would need a programmed bit back at 1.
int32_t Flash_Program(uint32_t Address, const uint8_t *pBuf, uint32_t Len);

// Invalidates the whole cache and waits until done.
void CACHE_CleanAll(void *Cache);
// On-the-fly decryption of [start, end): 16-byte key and IV. 0, or
// -ERROR_TIMEOUT when the controller did not answer in time.
int32_t CACHE_EncryptInit(const uint8_t *key, const uint8_t *iv, uint32_t start, uint32_t end);

#ifdef __cplusplus
}
#endif
