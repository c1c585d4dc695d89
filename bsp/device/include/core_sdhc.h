// SD card (SDSC, SDHC, SDXC) in SPI mode on one SPI port and a GPIO chip
// select: initialisation, the CSD for the capacity, multi-block reads and
// writes of 512-byte blocks, each with its CRC-16, retried per block, and the
// storage hooks through which the USB disk serves the card. Blocking: the
// caller's task waits on the board tick.
#pragma once

#include "bsp_common.h"
#include "core_usb_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDHC_BLOCK_SIZE 512u
#define SDHC_CMD_FRAME_LEN 14u
#define SDHC_TEMP_LEN 520u

// The CSD register's fields (SD physical layer specification; C_SIZE holds
// 12 bits in version 1 and 22 in version 2).
typedef struct {
    uint32_t CSDStruct : 2;
    uint32_t TAAC : 8;
    uint32_t NSAC : 8;
    uint32_t MaxBusClkFrec : 8;
    uint32_t CardComdClasses : 12;
    uint32_t RdBlockLen : 4;
    uint32_t PartBlockRead : 1;
    uint32_t WrBlockMisalign : 1;
    uint32_t RdBlockMisalign : 1;
    uint32_t DSRImpl : 1;
    uint32_t DeviceSize : 22;
    uint32_t MaxRdCurrentVDDMin : 3;
    uint32_t MaxRdCurrentVDDMax : 3;
    uint32_t MaxWrCurrentVDDMin : 3;
    uint32_t MaxWrCurrentVDDMax : 3;
    uint32_t DeviceSizeMul : 3;
    uint32_t EraseGrSize : 1;
    uint32_t EraseGrMul : 7;
    uint32_t WrProtectGrSize : 7;
    uint32_t WrProtectGrEnable : 1;
    uint32_t WrSpeedFact : 3;
    uint32_t MaxWrBlockLen : 4;
    uint32_t WriteBlockPaPartial : 1;
    uint32_t FileFormatGrouop : 1;
    uint32_t CopyFlag : 1;
    uint32_t PermWrProtect : 1;
    uint32_t TempWrProtect : 1;
    uint32_t FileFormat : 2;
    uint32_t CSD_CRC : 7;
} SD_CSD;

typedef struct {
    uint8_t ManufacturerID;
    uint16_t OEM_AppliID;
    uint32_t ProdName1;
    uint8_t ProdName2;
    uint8_t ProdRev;
    uint32_t ProdSN;
    uint16_t ManufactDate;
    uint8_t CID_CRC;
} SD_CID;

typedef struct {
    SD_CSD Csd;
    SD_CID Cid;            // not read
    uint64_t CardCapacity; // bytes
    uint32_t LogBlockNbr;  // 512-byte blocks
    uint32_t CardBlockSize;
    uint32_t LogBlockSize; // 512
} SD_CardInfo;

// One card, taken zeroed from the board heap by SDHC_SpiCreate and freed by
// the owner after SDHC_SpiRelease.
typedef struct {
    SD_CardInfo Info;
    uint64_t SDHCReadBlockTo; // board ticks allowed for one data block
    uint64_t SDHCWriteBlockTo;
    Buffer_Struct DataBuf;  // over the caller's memory; Pos and MaxLen count blocks
    Buffer_Struct CacheBuf; // one USB write command's data (heap)
    void *NotifyTask;       // task-event mode when both are set
    CBFuncEx_t TaskCB;
    uint32_t Size;
    uint32_t OCR;
    DBuffer_Struct *SCSIDataBuf;       // USB read caches, set by the USB application
    uint32_t PreCurBlock, PreEndBlock; // blocks held by the read-ahead
    uint32_t CurBlock, EndBlock;       // the running USB command
    uint32_t SpiSpeed;                 // data-phase bit rate
    uint16_t WriteWaitCnt;             // bytes clocked per busy poll, adapts
    uint8_t CSPin;
    uint8_t SpiID;
    uint8_t IsSpiDMAMode;
    uint8_t SDHCState; // the last R1, 0xFF before any
    uint8_t IsInitDone;
    uint8_t IsCRCCheck;
    uint8_t SDHCError;
    uint8_t SPIError;
    uint8_t ExternResult[8]; // the bytes after R1 in the command frame
    uint8_t ExternLen;
    uint8_t TempData[SDHC_TEMP_LEN];
    uint8_t SDSC;          // 1: byte addresses
    uint32_t USBDelayTime; // ms after each USB read
    uint8_t WaitFree;      // set by release
} SDHC_SPICtrlStruct;

// Null when the heap refuses. Chip select is configured as an output, high.
void *SDHC_SpiCreate(uint8_t SpiID, uint8_t CSPin);
// Success shows as IsInitDone with SDHCState 0.
void SDHC_SpiInitCard(void *pSDHC);
// Reads the CSD once (skipped while the capacity is known) and fills Info.
void SDHC_SpiReadCardConfig(void *pSDHC);
// Whole 512-byte blocks: 0; -ERROR_TIMEOUT when another transfer held the
// card past the lock's limit (nothing was done); -ERROR_OPERATION_FAILED when
// the card failed (SDHCError set, IsInitDone cleared: a read may have filled
// part of Buf, a write may have written a prefix).
int32_t SDHC_SpiReadBlocks(void *pSDHC, uint8_t *Buf, uint32_t StartLBA, uint32_t BlockNums);
int32_t SDHC_SpiWriteBlocks(void *pSDHC, const uint8_t *Buf, uint32_t StartLBA, uint32_t BlockNums);
// 1 when the card is initialised and its last R1 was 0.
uint8_t SDHC_IsReady(void *pSDHC);
uint32_t SDHC_GetLogBlockNbr(void *pSDHC);
// Parks the card before the owner frees the control.
void SDHC_SpiRelease(void *pSDHC);
uint8_t SDHC_IsWaitFree(void *pSDHC);
// The SPI completion of task-event mode.
int32_t SDHC_SpiIrqCB(void *pData, void *pParam);

extern const USB_StorageSCSITypeDef prvSDHC_SCSIFun;

#ifdef __cplusplus
}
#endif
