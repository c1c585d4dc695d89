// SPI NOR flash on one SPI port with a GPIO chip select: identified by its
// JEDEC ID, unprotected at start, programmed in pages of 256 bytes and erased
// in 4 KB sectors or 64 KB blocks, every step followed by a bounded poll of
// the busy bit. Blocking: the caller's task waits on the board tick.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPI_FLASH_PAGE_SIZE 256u
#define SPI_FLASH_SECTOR_SIZE 0x1000u
#define SPI_FLASH_BLOCK_SIZE 0x10000u
#define SPI_FLASH_FRAME_HEAD 4u // command and 24-bit address

enum {
    SPI_FLASH_CMD_READ_ID = 0x9F,
    SPI_FLASH_CMD_READ_SR = 0x05,
    SPI_FLASH_CMD_WRITE_SR = 0x01,
    SPI_FLASH_CMD_WRITE_ENABLE = 0x06,
    SPI_FLASH_CMD_PAGE_PROGRAM = 0x02,
    SPI_FLASH_CMD_SECTOR_ERASE = 0x20,
    SPI_FLASH_CMD_BLOCK_ERASE = 0xD8,
};
#define SPI_FLASH_SR_BUSY 0x01u

enum { SPI_FLASH_STATE_IDLE = 0, SPI_FLASH_STATE_ERASE = 3, SPI_FLASH_STATE_PROGRAM = 4 };

// Taken zeroed from the board heap by the user, who sets SpiID, CSPin and
// IsBlockMode before SPIFlash_Init.
typedef struct {
    uint64_t SPIEndTick;     // not used
    uint64_t FlashOPEndTick; // deadline of the running program or erase, board ticks
    void *NotifyTask;        // task-event mode: not used by the update writer
    CBFuncEx_t TaskCB;
    const uint8_t *TxBuf; // the caller's data being programmed
    uint32_t CSDelayUS;   // wait after each chip-select change
    uint32_t AddrStart;
    uint32_t DataLen;
    uint32_t FinishLen;
    uint32_t Size;                // KB, from the ID
    uint32_t EraseSectorWaitTime; // ms between polls
    uint32_t EraseBlockWaitTime;  // ms between polls
    uint32_t ProgramWaitTimeUS;   // us between polls
    uint32_t EraseSectorTime;     // ms allowed
    uint32_t EraseBlockTime;      // ms allowed
    uint32_t ProgramTime;         // ms allowed per page
    uint8_t State;
    uint8_t IsPPErase;
    uint8_t PPDone;
    uint8_t SpiID;
    uint8_t FlashError;
    uint8_t SPIError;
    uint8_t FlashSR;
    uint8_t FlashSRReadTime;
    uint8_t FlashID[3]; // maker, type, capacity code
    uint8_t Tx[SPI_FLASH_FRAME_HEAD + 2 + SPI_FLASH_PAGE_SIZE];
    uint8_t Rx[SPI_FLASH_FRAME_HEAD + 2 + SPI_FLASH_PAGE_SIZE];
    uint8_t IsBlockMode;
    uint8_t IsSpiDMAMode;
    uint8_t CSPin;
    uint8_t IsInit;
} SPIFlash_CtrlStruct;

// Identifies and unprotects the flash; IsInit 1 on success. LFSConfig is ignored.
void SPIFlash_Init(SPIFlash_CtrlStruct *Ctrl, void *LFSConfig);
// 0, or -ERROR_OPERATION_FAILED (FlashError or SPIError set). A start that is
// not page-aligned is split at the page boundaries.
int32_t SPIFlash_Write(SPIFlash_CtrlStruct *Ctrl, uint32_t Address, const uint8_t *Buf, uint32_t Length);
// Erases every sector [Address, Address + Length) touches, in 64 KB blocks
// where aligned. 0 or -ERROR_OPERATION_FAILED.
int32_t SPIFlash_Erase(SPIFlash_CtrlStruct *Ctrl, uint32_t Address, uint32_t Length);
// Status register into FlashSR: 0 or -ERROR_OPERATION_FAILED.
int32_t SPIFlash_ReadSR(SPIFlash_CtrlStruct *Ctrl);
// 0 when the busy bit is clear (IsPPErase cleared), 1 while busy, or negative.
int32_t SPIFlash_CheckBusy(SPIFlash_CtrlStruct *Ctrl);
// The SPI completion of task-event mode: deselects and tells NotifyTask.
int32_t SPIFlash_SpiIrqCB(void *pData, void *pParam);

#ifdef __cplusplus
}
#endif
