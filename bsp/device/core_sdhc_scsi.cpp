// The SD card behind the USB disk: capacity and readiness, reads through two
// caches with a read-ahead of one cache after each command, and writes
// collected per command and written to the card once complete.
#include <string.h>

#include "core_debug.h"
#include "core_heap.h"
#include "core_sdhc.h"
#include "core_service.h"
#include "core_task.h"

namespace {

// Returned where the card's state decides the result; refused arguments, a missing cache and
// failed writes give -1 instead.
constexpr int32_t kNotReady = -ERROR_OPERATION_FAILED;

const uint8_t kStandardInquiry[36] = {
    0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00, 'B', 'R', 'E', 'N', 'O', 'X', ' ', ' ', 'V', 'E',
    'X',  'O',  'R',  'A',  '-',  'S',  'O',  'C',  ' ', 'U', 'S', 'B', ' ', ' ', '1', '.', '0', '0',
};

SDHC_SPICtrlStruct *Ctrl(void *p) {
    return static_cast<SDHC_SPICtrlStruct *>(p);
}

// Blocks in one cache.
uint32_t prvCacheBlocks(const SDHC_SPICtrlStruct *C) {
    // Rounds down to whole blocks: a cache of 8192 bytes holds 16. The 0 without caches makes
    // prvReadNext fail before it touches a buffer.
    return C->SCSIDataBuf ? C->SCSIDataBuf->MaxLen / SDHC_BLOCK_SIZE : 0;
}

int32_t prvGetMaxLUN(uint8_t *LUN, void *) {
    *LUN = 0;
    return 0;
}

int32_t prvInit(uint8_t, void *pUserData) {
    // A ready card is not initialised again. SDHC_SpiInitCard returns nothing, so its success is
    // read from the card's state afterwards.
    if (!SDHC_IsReady(pUserData)) SDHC_SpiInitCard(pUserData);
    return SDHC_IsReady(pUserData) ? 0 : kNotReady;
}

int32_t prvGetCapacity(uint8_t, uint32_t *BlockNum, uint32_t *BlockSize, void *pUserData) {
    SDHC_SPICtrlStruct *C = Ctrl(pUserData);
    // A known capacity is reported without touching the card.
    if (!C->Info.LogBlockNbr || !C->Info.LogBlockSize) SDHC_SpiReadCardConfig(C);
    *BlockNum = C->Info.LogBlockNbr;
    *BlockSize = C->Info.LogBlockSize;
    return 0;
}

int32_t prvIsReady(uint8_t, void *pUserData) {
    return SDHC_IsReady(pUserData) ? 0 : kNotReady;
}

int32_t prvIsWriteProtected(uint8_t, void *) {
    return 0;
}

// Fills the back cache: the command's next blocks, or once they are all
// read, the blocks after it (never past the card's last block).
int32_t prvReadNext(uint8_t, void *pUserData) {
    SDHC_SPICtrlStruct *C = Ctrl(pUserData);
    DBuffer_Struct *d = C->SCSIDataBuf;
    uint32_t room = prvCacheBlocks(C);
    if (!room) return -1;
    auto *back = static_cast<uint8_t *>(DBuffer_GetCache(d, 0));
    // With 16-block caches, a 40-block command is filled by calls of 16, 16 and 8 blocks; the call
    // after those finds CurBlock equal to EndBlock and reads ahead.
    if (C->CurBlock < C->EndBlock) {
        uint32_t n = C->EndBlock - C->CurBlock < room ? C->EndBlock - C->CurBlock : room;
        bool ok = SDHC_SpiReadBlocks(C, back, C->CurBlock, n) == 0;
        // A failed read leaves a length of 0, so prvRead hands out no stale bytes. CurBlock moves
        // on either way.
        DBuffer_SetDataLen(d, ok ? n * SDHC_BLOCK_SIZE : 0, 0);
        C->CurBlock += n;
        return 0;
    }
    C->PreCurBlock = C->EndBlock;
    // 0 marks the read-ahead as empty. It is set to the real end only after the read succeeded, so
    // prvPreRead cannot match blocks that never arrived.
    C->PreEndBlock = 0;
    // If a command ends at block 992 of a 1000-block card, 8 blocks are left and a 16-block cache
    // is half filled. At the card's end n is 0 and nothing is read.
    uint32_t left = C->Info.LogBlockNbr > C->PreCurBlock ? C->Info.LogBlockNbr - C->PreCurBlock : 0;
    uint32_t n = left < room ? left : room;
    if (n && SDHC_SpiReadBlocks(C, back, C->PreCurBlock, n) == 0) {
        C->PreEndBlock = C->PreCurBlock + n;
        DBuffer_SetDataLen(d, n * SDHC_BLOCK_SIZE, 0);
    }
    return 0;
}

int32_t prvPreRead(uint8_t LUN, uint32_t BlockAddress, uint32_t BlockNums, void *pUserData) {
    SDHC_SPICtrlStruct *C = Ctrl(pUserData);
    // The sum is made in 64 bits: block 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and pass.
    if (uint64_t{BlockAddress} + BlockNums > C->Info.LogBlockNbr) {
        DBG_Printf("%s %d:%u,%u,%u\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(BlockAddress),
                   static_cast<unsigned>(BlockNums), static_cast<unsigned>(C->Info.LogBlockNbr));
        return -1;
    }
    C->CurBlock = BlockAddress;
    C->EndBlock = BlockAddress + BlockNums;
    // Only a command that starts exactly where the read-ahead starts can use it. With blocks 100
    // to 115 held, a read of 40 blocks from 100 gets 16 at once, and prvReadNext goes on from 116;
    // a read of 8 needs no card access.
    if (C->PreEndBlock && BlockAddress == C->PreCurBlock && C->SCSIDataBuf) {
        // Served from the read-ahead, as far as the command goes.
        uint32_t n =
            C->PreEndBlock - C->PreCurBlock < BlockNums ? C->PreEndBlock - C->PreCurBlock : BlockNums;
        DBuffer_SetDataLen(C->SCSIDataBuf, n * SDHC_BLOCK_SIZE, 0);
        C->CurBlock = BlockAddress + n;
        // The read-ahead serves one command; blocks beyond a shorter command are given up.
        C->PreEndBlock = 0;
        return 0;
    }
    // prvReadNext is about to overwrite the cache that held the read-ahead.
    C->PreEndBlock = 0;
    return prvReadNext(LUN, pUserData);
}

int32_t prvRead(uint8_t, uint32_t Len, uint8_t **pOutData, uint32_t *pOutLen, void *pUserData) {
    SDHC_SPICtrlStruct *C = Ctrl(pUserData);
    DBuffer_Struct *d = C->SCSIDataBuf;
    if (!d) return -1;
    uint32_t have = DBuffer_GetDataLen(d, 0);
    *pOutData = static_cast<uint8_t *>(DBuffer_GetCache(d, 0));
    *pOutLen = have < Len ? have : Len;
    // The length is cleared before the swap, while index 0 still means the cache being handed out.
    // After the swap prvReadNext fills the other cache, so the caller can go on sending this one.
    DBuffer_SetDataLen(d, 0, 0);
    DBuffer_SwapCache(d);
    if (C->USBDelayTime) Task_DelayMS(C->USBDelayTime);
    // A card that failed during the fill is reported here, since prvReadNext itself returns 0.
    return SDHC_IsReady(C) ? 0 : kNotReady;
}

int32_t prvPreWrite(uint8_t, uint32_t BlockAddress, uint32_t BlockNums, void *pUserData) {
    SDHC_SPICtrlStruct *C = Ctrl(pUserData);
    if (!SDHC_IsReady(C) || uint64_t{BlockAddress} + BlockNums > C->Info.LogBlockNbr) return -1;
    C->CurBlock = BlockAddress;
    C->EndBlock = BlockAddress + BlockNums;
    C->PreEndBlock = 0; // the read-ahead may hold blocks this command changes
    uint32_t size = BlockNums * SDHC_BLOCK_SIZE;
    // A buffer that already has the right size is kept. MaxLen must equal the command's size,
    // because prvWrite takes a full buffer as the sign that the command is complete.
    if (C->CacheBuf.MaxLen != size && !OS_ReInitBuffer(&C->CacheBuf, size)) return -1;
    C->CacheBuf.Pos = 0;
    return 0;
}

int32_t prvWrite(uint8_t, uint8_t *Data, uint32_t Len, void *pUserData) {
    SDHC_SPICtrlStruct *C = Ctrl(pUserData);
    if (!SDHC_IsReady(C) || C->CurBlock >= C->EndBlock || !C->CacheBuf.Data) return -1;
    // Compared with the room left instead of adding Len to Pos, which could overflow.
    if (Len > C->CacheBuf.MaxLen - C->CacheBuf.Pos) return -1;
    memcpy(C->CacheBuf.Data + C->CacheBuf.Pos, Data, Len);
    C->CacheBuf.Pos += Len;
    // Until the last piece arrives, 0 means only that the data was taken. A 4096-byte command sent
    // in 512-byte pieces reaches the card on the eighth call.
    if (C->CacheBuf.Pos < C->CacheBuf.MaxLen) return 0;
    // Written here, in the USB application task, so that a card that refuses
    // the blocks fails the command instead of passing it.
    uint32_t first = C->CurBlock, count = C->EndBlock - C->CurBlock;
    // Closed before the write, so further data for this command is refused whether or not the card
    // takes the blocks.
    C->CurBlock = C->EndBlock;
    int32_t r = SDHC_SpiWriteBlocks(C, C->CacheBuf.Data, first, count);
    // The heap is used only while a command is collecting; the next prvPreWrite allocates again.
    OS_DeInitBuffer(&C->CacheBuf);
    return (r == 0 && SDHC_IsReady(C)) ? 0 : -1;
}

int32_t prvUserCmd(void *, void *) {
    return -1;
}

} // namespace

extern "C" {

// The entries are positional and must keep the order of USB_StorageSCSITypeDef.
const USB_StorageSCSITypeDef prvSDHC_SCSIFun = {
    prvGetMaxLUN,
    prvInit,
    prvGetCapacity,
    prvIsReady,
    prvIsWriteProtected,
    prvPreRead,
    prvRead,
    prvReadNext,
    prvPreWrite,
    prvWrite,
    prvUserCmd,
    kStandardInquiry,
    USB_MSC_Page00InquiryData,
    USB_MSC_Page80InquiryData,
    USB_MSC_ModeSense6Data,
    USB_MSC_ModeSense10Data,
};

} // extern "C"
