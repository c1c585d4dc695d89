// State of the service tasks, shared with the firmware-update writer.
#pragma once

#include "core_ota.h"
#include "core_service.h"
#include "core_spiflash.h"

typedef struct {
    tje_write_func *JPEGEncodeWriteFun;
    void *JPEGEncodeWriteParam;
    CoreUpgrade_HeadStruct *pFotaHead;
    SPIFlash_CtrlStruct *pSpiFlash;
    void *LCDHandle;
    void *ServiceHandle;
    void *StorgeHandle;
    void *UserHandle;
    uint64_t LCDDrawRequireByte;
    uint64_t LCDDrawDoneByte;
    uint32_t CRC32_Table[256];
    Buffer_Struct FotaDataBuf;
    uint32_t FotaPos;     // bytes handed to the storage task
    uint32_t FotaDoneLen; // bytes stored (storage task)
    uint32_t FotaCRC32;   // register over the stored bytes (storage task)
    uint8_t RFix, GFix, BFix;
    uint8_t FotaFindHead;
    uint8_t FotaReady;
    uint8_t FotaLost; // a piece could not be handed over: the update cannot succeed
} Service_CtrlStruct;

extern "C" {
extern Service_CtrlStruct prvService;

// The CRC-32 table, built on first use.
const uint32_t *Core_ServiceCRC32Table(void);
// Waits until the storage task has handled every event sent to it before this
// call (bounded); at once when there is no storage task or the caller is it.
void Core_StorgeWaitIdle(void);
}
