// SPI NOR flash driver: 24-bit addresses, most significant byte first; every
// page program and erase is followed by a bounded poll of the busy bit.
#include "core_spiflash.h"

#include <string.h>

#include "core_debug.h"
#include "core_gpio.h"
#include "core_spi.h"
#include "core_task.h"
#include "core_tick.h"

namespace {

// The first ID byte must be one of these, or SPIFlash_ID reports no flash.
constexpr uint8_t kVendors[] = {0xA1, 0xC8, 0x9D, 0xC2, 0xEF, 0x68};
// Capacity codes, 32 KB doubling per entry.
constexpr uint8_t kSizeCodes[] = {0x09, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
// The index in kSizeCodes is the shift: code 0x14 is entry 5, so 32 << 5 gives 1024 KB. Entries
// must therefore stay in order, without gaps.
constexpr uint32_t kSmallestKB = 32;

// A flash that does not answer costs about 100 ms at start: ten tries, each followed by a 10 ms
// wait.
constexpr unsigned kIdTries = 10;
constexpr uint32_t kIdRetryMs = 10;
constexpr uint32_t kEraseSectorPollMs = 50, kEraseBlockPollMs = 250, kProgramPollUs = 300;
constexpr uint32_t kEraseSectorLimitMs = 400, kEraseBlockLimitMs = 2400, kProgramLimitMs = 10;
// A status write takes up to 15 ms on these parts; a flash that stays busy far
// longer is not waited for at start.
constexpr uint32_t kWriteSRLimitMs = 100, kWriteSRPollMs = 1;
constexpr uint64_t kXferDoneTicks = 48000; // task-event mode: 1 ms for a frame
constexpr uint64_t kTicksPerUs = 48, kTicksPerMs = 48000;

void prvCSDelay(SPIFlash_CtrlStruct *C) {
    if (C->CSDelayUS) Task_DelayUS(C->CSDelayUS);
}

void SPIFlash_CS(SPIFlash_CtrlStruct *C, uint8_t OnOff) {
    // The select line is active low, so OnOff 1 drives the pin to 0.
    GPIO_Output(C->CSPin, OnOff ? 0 : 1);
    prvCSDelay(C);
}

// A wait on the board tick, or in task-event mode on the task's queue, whose
// events go to TaskCB meanwhile.
void SPIFlash_Wait(SPIFlash_CtrlStruct *C, uint64_t Tick) {
    if (C->NotifyTask) {
        OS_EVENT ev;
        Task_GetEvent(C->NotifyTask, INVALID_EVENT_ID, &ev, C->TaskCB, Tick);
    } else {
        Task_DelayTick(Tick);
    }
}

// Sends Tx and fills Rx at the same time, so the answer to a command byte in Tx[0] begins at
// Rx[1]. The flash is deselected even after an error, which ends the command.
int32_t SPIFlash_SpiBlockXfer(SPIFlash_CtrlStruct *C, uint32_t Len) {
    SPIFlash_CS(C, 1);
    int32_t r = SPI_BlockTransfer(C->SpiID, C->Tx, C->Rx, Len);
    SPIFlash_CS(C, 0);
    return r;
}

// A frame in task-event mode: the completion deselects and sends the event.
int32_t prvSpiTaskXfer(SPIFlash_CtrlStruct *C, uint32_t Len) {
    SPI_SetCallbackFun(C->SpiID, SPIFlash_SpiIrqCB, C);
    SPIFlash_CS(C, 1);
    // On success this returns with the flash still selected; SPIFlash_SpiIrqCB raises the pin at
    // the end of the frame. Only the failure paths here deselect it themselves.
    if (SPI_Transfer(C->SpiID, C->Tx, C->Rx, Len, C->IsSpiDMAMode) != 0) {
        SPIFlash_CS(C, 0);
        return -ERROR_OPERATION_FAILED;
    }
    OS_EVENT ev;
    if (Task_GetEvent(C->NotifyTask, DEV_SPIFLASH_SPI_DONE, &ev, C->TaskCB, kXferDoneTicks) != 0) {
        // The transfer is stopped before the pin goes up, so that no more of the frame is clocked
        // out while deselecting.
        SPI_TransferStop(C->SpiID);
        SPIFlash_CS(C, 0);
        return -ERROR_TIMEOUT;
    }
    return 0;
}

void prvPutAddr(uint8_t *p, uint8_t Cmd, uint32_t Addr) {
    // Address 0x012345 is sent as 01 23 45; bits above 24 are dropped.
    p[0] = Cmd;
    p[1] = static_cast<uint8_t>(Addr >> 16);
    p[2] = static_cast<uint8_t>(Addr >> 8);
    p[3] = static_cast<uint8_t>(Addr);
}

int32_t SPIFlash_ID(SPIFlash_CtrlStruct *C) {
    for (unsigned i = 0; i < kIdTries; i++) {
        memset(C->Tx, 0xFF, 4);
        C->Tx[0] = SPI_FLASH_CMD_READ_ID;
        // A bus with nothing driving it reads as all zeros or all ones, so neither counts as a
        // maker byte.
        if (SPIFlash_SpiBlockXfer(C, 4) == 0 && C->Rx[1] != 0x00 && C->Rx[1] != 0xFF) break;
        // After the last failed try this leaves a 0 as the maker, which is not in kVendors, so the
        // lookup below ends in -ERROR_NO_FLASH.
        C->Rx[1] = 0;
        SPIFlash_Wait(C, kIdRetryMs * kTicksPerMs);
    }
    memcpy(C->FlashID, C->Rx + 1, 3);
    if (memchr(kVendors, C->FlashID[0], sizeof kVendors) == nullptr) return -ERROR_NO_FLASH;
    for (unsigned i = 0; i < sizeof kSizeCodes; i++)
        if (kSizeCodes[i] == C->FlashID[2]) {
            C->Size = kSmallestKB << i;
            return 0;
        }
    return -ERROR_NO_FLASH;
}

// The flash drops its write enable after each program, erase or status write, so this must precede
// every one of them.
int32_t SPIFlash_WriteEnable(SPIFlash_CtrlStruct *C) {
    C->Tx[0] = SPI_FLASH_CMD_WRITE_ENABLE;
    return SPIFlash_SpiBlockXfer(C, 1);
}

int32_t SPIFlash_WriteSR(SPIFlash_CtrlStruct *C, uint8_t SR) {
    C->Tx[0] = SPI_FLASH_CMD_WRITE_SR;
    C->Tx[1] = SR;
    return SPIFlash_SpiBlockXfer(C, 2);
}

// Polls every Poll ticks until the busy bit clears; FlashError after Limit ms.
int32_t prvWaitReady(SPIFlash_CtrlStruct *C, uint64_t Poll, uint32_t LimitMs) {
    // Set while the operation runs; SPIFlash_CheckBusy clears it on seeing the busy bit clear.
    C->IsPPErase = 1;
    C->FlashOPEndTick = GetSysTick() + LimitMs * kTicksPerMs;
    for (;;) {
        // Waits before the first poll, so even a quick operation takes at least one interval.
        SPIFlash_Wait(C, Poll);
        int32_t r = SPIFlash_CheckBusy(C);
        if (r < 0) return r;
        if (r == 0) return 0;
        // Tested only after a busy answer: an operation found finished at a late poll still counts
        // as success, and the limit can be overrun by about one interval.
        if (GetSysTick() >= C->FlashOPEndTick) {
            DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
            C->FlashError = 1;
            return -ERROR_OPERATION_FAILED;
        }
    }
}

int32_t prvFail(SPIFlash_CtrlStruct *C) {
    DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
    C->FlashError = 1;
    return -ERROR_OPERATION_FAILED;
}

} // namespace

extern "C" {

int32_t SPIFlash_ReadSR(SPIFlash_CtrlStruct *Ctrl) {
    Ctrl->Tx[0] = SPI_FLASH_CMD_READ_SR;
    // A filler byte, which clocks the register's value into Rx[1].
    Ctrl->Tx[1] = 0xFF;
    if (SPIFlash_SpiBlockXfer(Ctrl, 2) != 0) {
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        Ctrl->SPIError = 1;
        return -ERROR_OPERATION_FAILED;
    }
    Ctrl->FlashSR = Ctrl->Rx[1];
    // An 8-bit count, which wraps from 255 to 0.
    Ctrl->FlashSRReadTime++;
    return 0;
}

int32_t SPIFlash_CheckBusy(SPIFlash_CtrlStruct *Ctrl) {
    int32_t r = SPIFlash_ReadSR(Ctrl);
    if (r != 0) return r;
    if (Ctrl->FlashSR & SPI_FLASH_SR_BUSY) return 1;
    Ctrl->IsPPErase = 0;
    return 0;
}

int32_t SPIFlash_SpiIrqCB(void *, void *pParam) {
    auto *C = static_cast<SPIFlash_CtrlStruct *>(pParam);
    // Deselects before sending the event, so the woken task finds the frame closed.
    GPIO_Output(C->CSPin, 1);
    if (C->NotifyTask) Task_SendEvent(C->NotifyTask, DEV_SPIFLASH_SPI_DONE, 0, 0, 0);
    return 0;
}

void SPIFlash_Init(SPIFlash_CtrlStruct *Ctrl, void *) {
    Ctrl->IsInit = 0;
    Ctrl->State = SPI_FLASH_STATE_IDLE;
    GPIO_Config(Ctrl->CSPin, 0, 1);
    if (SPIFlash_ID(Ctrl) != 0) {
        DBG_Printf("%s %d:unknown flash ID:%02x,%02x,%02x\r\n", __FUNCTION__, __LINE__, Ctrl->FlashID[0],
                   Ctrl->FlashID[1], Ctrl->FlashID[2]);
        return;
    }
    // Set as soon as the ID is known; the outcome of clearing the protection below does not change
    // it.
    Ctrl->IsInit = 1;
    DBG_Printf("%s %d:ID:%02x,%02x,%02x,Size:%uKB\r\n", __FUNCTION__, __LINE__, Ctrl->FlashID[0],
               Ctrl->FlashID[1], Ctrl->FlashID[2], static_cast<unsigned>(Ctrl->Size));
    // prvWaitReady gets its intervals and limits from these fields, so they must be set before the
    // first write or erase.
    Ctrl->EraseSectorWaitTime = kEraseSectorPollMs;
    Ctrl->EraseBlockWaitTime = kEraseBlockPollMs;
    Ctrl->ProgramWaitTimeUS = kProgramPollUs;
    Ctrl->EraseSectorTime = kEraseSectorLimitMs;
    Ctrl->EraseBlockTime = kEraseBlockLimitMs;
    Ctrl->ProgramTime = kProgramLimitMs;
    if (SPIFlash_ReadSR(Ctrl) != 0) return;
    // 0 leaves nothing to clear, and 0xFF is not taken as a usable reading.
    if (Ctrl->FlashSR == 0 || Ctrl->FlashSR == 0xFF) return;
    // Protection bits set: clear them, and wait for the status write (bounded).
    SPIFlash_WriteEnable(Ctrl);
    SPIFlash_WriteSR(Ctrl, 0);
    prvWaitReady(Ctrl, kWriteSRPollMs * kTicksPerMs, kWriteSRLimitMs);
    // A status write that timed out is not carried over as an error of later operations.
    Ctrl->FlashError = 0;
}

int32_t SPIFlash_Write(SPIFlash_CtrlStruct *Ctrl, uint32_t Address, const uint8_t *Buf, uint32_t Length) {
    SPIFlash_CtrlStruct *C = Ctrl;
    C->AddrStart = Address;
    C->DataLen = Length;
    C->TxBuf = Buf;
    C->FinishLen = 0;
    C->FlashError = 0;
    C->SPIError = 0;
    // Without IsBlockMode only the request is recorded, so 0 does not mean that the data is in the
    // flash.
    if (!C->IsBlockMode) {
        C->State = SPI_FLASH_STATE_PROGRAM;
        return 0;
    }
    // Writing 300 bytes at 0x1F0 takes three frames: 16 bytes up to the page end at 0x200, then
    // 256, then 28.
    while (C->FinishLen < C->DataLen) {
        uint32_t at = C->AddrStart + C->FinishLen;
        // Frames never cross a page: the flash would wrap to the page's start.
        uint32_t n = SPI_FLASH_PAGE_SIZE - at % SPI_FLASH_PAGE_SIZE;
        if (n > C->DataLen - C->FinishLen) n = C->DataLen - C->FinishLen;
        if (SPIFlash_WriteEnable(C) != 0) return prvFail(C);
        prvPutAddr(C->Tx, SPI_FLASH_CMD_PAGE_PROGRAM, at);
        memcpy(C->Tx + SPI_FLASH_FRAME_HEAD, C->TxBuf + C->FinishLen, n);
        // Only the page frame uses the task-event transfer; write enable and status reads are
        // short blocking frames.
        int32_t r = C->NotifyTask ? prvSpiTaskXfer(C, SPI_FLASH_FRAME_HEAD + n)
                                  : SPIFlash_SpiBlockXfer(C, SPI_FLASH_FRAME_HEAD + n);
        if (r != 0) {
            C->SPIError = 1;
            return prvFail(C);
        }
        // Counted when sent, so after a failed wait FinishLen includes the page whose outcome is
        // unknown.
        C->FinishLen += n;
        // Each page is finished before the next write enable, which a busy
        // flash would ignore.
        if (prvWaitReady(C, C->ProgramWaitTimeUS * kTicksPerUs, C->ProgramTime) != 0)
            return -ERROR_OPERATION_FAILED;
    }
    return 0;
}

int32_t SPIFlash_Erase(SPIFlash_CtrlStruct *Ctrl, uint32_t Address, uint32_t Length) {
    SPIFlash_CtrlStruct *C = Ctrl;
    // From the start of the first sector touched, so that no sector is left out.
    uint32_t lead = Address % SPI_FLASH_SECTOR_SIZE;
    // Address 0x1234 with length 0x1000 becomes start 0x1000 and length 0x1234, which erases the
    // sectors at 0x1000 and 0x2000.
    C->AddrStart = Address - lead;
    // Length 0 must stay 0; adding the lead would erase a sector nobody asked for.
    C->DataLen = Length ? Length + lead : 0;
    C->FlashError = 0;
    C->FinishLen = 0;
    if (!C->IsBlockMode) {
        C->State = SPI_FLASH_STATE_ERASE;
        return 0;
    }
    while (C->FinishLen < C->DataLen) {
        if (SPIFlash_WriteEnable(C) != 0) return prvFail(C);
        uint32_t at = C->AddrStart + C->FinishLen;
        // A block erase needs both alignment and a full block still to do, or it would destroy
        // data past the range. From 0xF000 with length 0x12000 this gives a sector, the block at
        // 0x10000 and a sector at 0x20000.
        bool block = at % SPI_FLASH_BLOCK_SIZE == 0 && C->DataLen - C->FinishLen >= SPI_FLASH_BLOCK_SIZE;
        prvPutAddr(C->Tx, block ? SPI_FLASH_CMD_BLOCK_ERASE : SPI_FLASH_CMD_SECTOR_ERASE, at);
        // May pass DataLen on the last sector. The subtraction above cannot wrap, since the loop
        // condition is tested first.
        C->FinishLen += block ? SPI_FLASH_BLOCK_SIZE : SPI_FLASH_SECTOR_SIZE;
        if (SPIFlash_SpiBlockXfer(C, SPI_FLASH_FRAME_HEAD) != 0) {
            C->SPIError = 1;
            return prvFail(C);
        }
        uint32_t poll = block ? C->EraseBlockWaitTime : C->EraseSectorWaitTime;
        uint32_t limit = block ? C->EraseBlockTime : C->EraseSectorTime;
        if (prvWaitReady(C, poll * kTicksPerMs, limit) != 0) return -ERROR_OPERATION_FAILED;
    }
    return 0;
}

} // extern "C"
