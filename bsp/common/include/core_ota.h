// Firmware-update writer: an update arrives piece by piece behind a 28-byte
// file head and is stored, by the storage task, in SPI NOR flash or in a file
// (or only counted, for internal flash). On success the 128-byte update head
// goes to the update-information sector, where the boot loader looks for it.
// The CRC-32 checks guard against damage in transit, not against a forged
// update: anyone who can write an update can make its CRCs hold.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_OTA_MAGIC 0x5AE1F0B5u
#define CORE_OTA_INFO_ADDR 0x0100F000u // update-information sector, 4 KB
#define CORE_OTA_INFO_SIZE 0x1000u
#define CORE_OTA_PIECE 65536u // staging block handed to the storage task
#define CORE_OTA_PATH_LEN 100u

enum { CORE_OTA_MODE_FULL = 0, CORE_OTA_MODE_DIFF = 1 };
enum { CORE_OTA_IN_FLASH = 0, CORE_OTA_OUT_SPI_FLASH = 1, CORE_OTA_IN_FILE = 2 };

// The first 28 bytes of the update data, little-endian.
typedef struct {
    uint32_t MaigcNum;
    uint32_t CRC32; // CRC-32 register over bytes 8-27
    uint32_t MainVersion;
    uint32_t AppVersion;
    uint32_t STDVersion;
    uint32_t DataLen;   // bytes after this head
    uint32_t DataCRC32; // CRC-32 register over them
} CoreUpgrade_FileHeadStruct;

// The update head for the boot loader, 128 bytes.
typedef struct {
    uint32_t MaigcNum;
    uint32_t CRC32;  // CRC-32 register over bytes 8-127
    uint32_t Param1; // bits 0-7 mode, 8-15 target, 16-23 SPI port (target 1)
    uint32_t Param2; // target 1: bits 0-23 the bus's pins, 24-31 the chip select
    uint32_t DataStartAddress;
    uint32_t DataLen;
    uint32_t DataCRC32;
    uint8_t FilePath[CORE_OTA_PATH_LEN];
} CoreUpgrade_HeadStruct;

#ifdef __cplusplus
static_assert(sizeof(CoreUpgrade_FileHeadStruct) == 28, "the file head is 28 bytes");
static_assert(sizeof(CoreUpgrade_HeadStruct) == 128, "the update head is 128 bytes");
#endif

// The CRC-32 register (reflected 0x04C11DB7, started at 0xFFFFFFFF, not inverted).
uint32_t Core_OTACRC32(const uint8_t *Data, uint32_t Len, uint32_t CRC32Last);

// Takes Head (board heap) and starts an update, erasing size bytes at
// DataStartAddress first for target 1. 0, or -1 (no head, no memory, or the
// SPI flash did not answer).
int32_t Core_OTAInit(CoreUpgrade_HeadStruct *Head, uint32_t size);
// 1 once the target is ready for data.
uint8_t Core_OTACheckReadyStart(void);
// -1: a first call shorter than 28 bytes, a bad file head, target 1 without
// flash, no update, or a piece lost. 0: exactly the head, or all data handed
// over. Otherwise the bytes handed over and not yet stored, at least 1.
int32_t Core_OTAWrite(const uint8_t *Data, uint32_t Len);
// -1 no update (or it cannot succeed), 1 while data is awaited or being
// stored, 0 when all is stored and its CRC holds.
int32_t Core_OTACheckDone(void);
// Ends the update; the head is written only with isOK and a passing done check.
void Core_OTAEnd(uint8_t isOK);
// The storage task's erase-done callback.
int32_t Core_OTAReady(void *pData, void *pParam);

#ifdef __cplusplus
}
#endif
