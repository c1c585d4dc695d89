// Firmware-update writer. The caller's task checks the file head and stages
// the data in 64 KiB blocks; the storage task stores each block (SPI flash or
// file) and counts and checksums what it stored, so callers never wait for
// programming. Internal flash stores nothing: such an update is only counted
// and never passes the done check.
#include "core_ota.h"

#include <string.h>

#include "core_debug.h"
#include "core_flash.h"
#include "core_heap.h"
#include "core_service_ctrl.h"

namespace {

constexpr uint32_t kFileHeadLen = sizeof(CoreUpgrade_FileHeadStruct);
constexpr uint32_t kHeadCRCFrom = 8; // both heads' CRCs cover what follows them

Service_CtrlStruct &S = prvService;

uint8_t prvTarget() {
    return static_cast<uint8_t>(S.pFotaHead->Param1 >> 8);
}

uint32_t Addr(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Sends a staged block of len bytes to the storage task and stages a fresh
// one. A block that cannot be handed over is freed and the update is marked
// lost, so it can never pass as complete.
void prvHandOver(uint32_t len) {
    uint8_t target = prvTarget();
    if (target != CORE_OTA_OUT_SPI_FLASH && target != CORE_OTA_IN_FILE) {
        S.FotaPos += len; // internal flash: counted, not kept
        S.FotaDoneLen += len;
        S.FotaDataBuf.Pos = 0;
        return;
    }
    uint8_t *block = S.FotaDataBuf.Data;
    int32_t r;
    if (target == CORE_OTA_OUT_SPI_FLASH)
        r = Task_SendEventResult(S.StorgeHandle, SERVICE_SPIFLASH_WRITE,
                                 S.pFotaHead->DataStartAddress + S.FotaPos, Addr(block), len);
    else
        r = Task_SendEventResult(S.StorgeHandle, SERVICE_FILE_WRITE, Addr(S.pFotaHead->FilePath), Addr(block),
                                 len);
    if (r != 0) {
        DBG_Printf("%s %d:piece at %u lost %d\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(S.FotaPos),
                   static_cast<int>(r));
        __wrap_free(block);
        S.FotaLost = 1;
    }
    S.FotaPos += len;
    S.FotaDataBuf = Buffer_Struct{};
}

void prvReleaseHead() {
    __wrap_free(S.pFotaHead);
    S.pFotaHead = nullptr;
    OS_DeInitBuffer(&S.FotaDataBuf);
    S.FotaFindHead = 0;
}

void prvEraseInfo() {
    if (Flash_Erase(CORE_OTA_INFO_ADDR, CORE_OTA_INFO_SIZE) != 0)
        DBG_Printf("%s %d:update info erase fail\r\n", __FUNCTION__, __LINE__);
}

// Checks the 28-byte file head and takes its length and CRC into the update head.
int32_t prvTakeFileHead(const uint8_t *Data) {
    CoreUpgrade_FileHeadStruct fh;
    memcpy(&fh, Data, sizeof fh);
    if (fh.MaigcNum != CORE_OTA_MAGIC) {
        DBG_Printf("%s %d:%x\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(fh.MaigcNum));
        return -1;
    }
    uint32_t crc = Core_OTACRC32(Data + kHeadCRCFrom, kFileHeadLen - kHeadCRCFrom, 0xFFFFFFFFu);
    if (crc != fh.CRC32) {
        DBG_Printf("%s %d:crc32 %x,%x\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(crc),
                   static_cast<unsigned>(fh.CRC32));
        return -1;
    }
    S.FotaFindHead = 1;
    CoreUpgrade_HeadStruct *h = S.pFotaHead;
    h->DataLen = fh.DataLen;
    h->DataCRC32 = fh.DataCRC32;
    h->CRC32 = Core_OTACRC32(reinterpret_cast<const uint8_t *>(h) + kHeadCRCFrom, sizeof *h - kHeadCRCFrom,
                             0xFFFFFFFFu);
    return 0;
}

} // namespace

extern "C" {

uint32_t Core_OTACRC32(const uint8_t *Data, uint32_t Len, uint32_t CRC32Last) {
    return CRC32_Cal(Core_ServiceCRC32Table(), Data, Len, CRC32Last);
}

int32_t Core_OTAReady(void *, void *) {
    S.FotaReady = 1;
    return 0;
}

int32_t Core_OTAInit(CoreUpgrade_HeadStruct *Head, uint32_t size) {
    // Pieces of an earlier update still queued would land in this one.
    if (S.pFotaHead) Core_StorgeWaitIdle();
    S.FotaReady = 0;
    prvEraseInfo();
    prvReleaseHead();
    __wrap_free(S.pSpiFlash);
    S.pSpiFlash = nullptr;
    if (!Head) return -1;
    S.pFotaHead = Head;
    S.FotaCRC32 = 0xFFFFFFFFu;
    S.FotaPos = 0;
    S.FotaDoneLen = 0;
    S.FotaLost = 0;
    if (OS_InitBuffer(&S.FotaDataBuf, CORE_OTA_PIECE) == 0) {
        prvReleaseHead();
        return -1;
    }
    if (prvTarget() != CORE_OTA_OUT_SPI_FLASH) {
        S.FotaReady = 1;
        return 0;
    }
    auto *flash = static_cast<SPIFlash_CtrlStruct *>(__wrap_zalloc(sizeof(SPIFlash_CtrlStruct)));
    if (!flash) return -1;
    flash->SpiID = static_cast<uint8_t>(Head->Param1 >> 16);
    flash->CSPin = static_cast<uint8_t>(Head->Param2 >> 24);
    flash->IsBlockMode = 1;
    SPIFlash_Init(flash, nullptr);
    if (!flash->IsInit) {
        __wrap_free(flash);
        return -1;
    }
    S.pSpiFlash = flash;
    if (Task_SendEventResult(S.StorgeHandle, SERVICE_SPIFLASH_ERASE, Head->DataStartAddress, size,
                             Addr(reinterpret_cast<void *>(Core_OTAReady))) != 0)
        return -1;
    return 0;
}

uint8_t Core_OTACheckReadyStart(void) {
    return S.FotaReady;
}

int32_t Core_OTAWrite(const uint8_t *Data, uint32_t Len) {
    if (!S.pFotaHead || (!Data && Len)) return -1;
    if (!S.FotaFindHead) {
        if (Len < kFileHeadLen || prvTakeFileHead(Data) != 0) return -1;
        if (Len == kFileHeadLen) return 0;
        Data += kFileHeadLen;
        Len -= kFileHeadLen;
    }
    uint8_t target = prvTarget();
    if (target == CORE_OTA_OUT_SPI_FLASH && !S.pSpiFlash) return -1;
    // Bytes past the length the head gave are not part of the update; storing
    // them would program flash outside the erased range.
    const uint32_t total = S.pFotaHead->DataLen;
    uint32_t taken = S.FotaPos + S.FotaDataBuf.Pos;
    if (Len > total - taken) Len = total - taken;
    // Block after block, however large the write: each block is handed over
    // as soon as it is full.
    while (Len) {
        if (!S.FotaDataBuf.Data && OS_InitBuffer(&S.FotaDataBuf, CORE_OTA_PIECE) == 0) {
            DBG_Printf("%s %d:no memory for the next piece\r\n", __FUNCTION__, __LINE__);
            S.FotaLost = 1;
            return -1;
        }
        uint32_t n = CORE_OTA_PIECE - S.FotaDataBuf.Pos;
        if (n > Len) n = Len;
        memcpy(S.FotaDataBuf.Data + S.FotaDataBuf.Pos, Data, n);
        S.FotaDataBuf.Pos += n;
        Data += n;
        Len -= n;
        if (S.FotaDataBuf.Pos == CORE_OTA_PIECE) prvHandOver(CORE_OTA_PIECE);
    }
    if (S.FotaLost) return -1;
    if (S.FotaPos + S.FotaDataBuf.Pos >= total) {
        if (S.FotaDataBuf.Pos) prvHandOver(S.FotaDataBuf.Pos);
        if (target != CORE_OTA_OUT_SPI_FLASH && target != CORE_OTA_IN_FILE) OS_DeInitBuffer(&S.FotaDataBuf);
        return S.FotaLost ? -1 : 0;
    }
    int32_t pending = static_cast<int32_t>(S.FotaPos - S.FotaDoneLen);
    return pending > 0 ? pending : 1;
}

int32_t Core_OTACheckDone(void) {
    if (!S.pFotaHead || S.FotaLost) return -1;
    if (!S.FotaFindHead || S.FotaDoneLen < S.pFotaHead->DataLen) return 1;
    uint8_t target = prvTarget();
    if (target != CORE_OTA_OUT_SPI_FLASH && target != CORE_OTA_IN_FILE) return -1; // nothing was kept
    return S.FotaCRC32 == S.pFotaHead->DataCRC32 ? 0 : -1;
}

void Core_OTAEnd(uint8_t isOK) {
    if (!S.pFotaHead) return;
    // Queued pieces refer to the head's path and the flash record.
    Core_StorgeWaitIdle();
    if (isOK) {
        int32_t done = Core_OTACheckDone();
        if (done != 0) {
            DBG_Printf("%s %d:update not complete %d, no head written\r\n", __FUNCTION__, __LINE__,
                       static_cast<int>(done));
            isOK = 0;
        }
    }
    if (isOK) {
        prvEraseInfo();
        if (Flash_Program(CORE_OTA_INFO_ADDR, reinterpret_cast<const uint8_t *>(S.pFotaHead),
                          sizeof(CoreUpgrade_HeadStruct)) != 0)
            DBG_Printf("%s %d:update head program fail\r\n", __FUNCTION__, __LINE__);
    }
    // The storage task holds nothing of this update any more (waited above),
    // so the flash record goes now in both cases.
    __wrap_free(S.pSpiFlash);
    S.pSpiFlash = nullptr;
    prvReleaseHead();
    S.FotaReady = 0;
}

} // extern "C"
