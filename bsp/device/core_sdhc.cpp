// SD card in SPI mode: commands with their CRC7, R1 within NCR, data blocks
// of 512 bytes with CRC-16/XMODEM, multi-block reads that resume at the first
// block not read, multi-block writes that learn the card's busy length.
#include "core_sdhc.h"

#include <string.h>

#include "core_debug.h"
#include "core_gpio.h"
#include "core_heap.h"
#include "core_os.h"
#include "core_service.h"
#include "core_spi.h"
#include "core_task.h"
#include "core_tick.h"

namespace {

// Command indexes (ACMD41 follows CMD55).
enum : uint8_t {
    CMD0_GO_IDLE = 0,
    CMD8_SEND_IF_COND = 8,
    CMD9_SEND_CSD = 9,
    CMD12_STOP = 12,
    CMD16_SET_BLOCKLEN = 16,
    CMD18_READ_MULTIPLE = 18,
    CMD25_WRITE_MULTIPLE = 25,
    CMD55_APP_CMD = 55,
    CMD58_READ_OCR = 58,
    ACMD41_SEND_OP_COND = 41,
};
constexpr uint8_t kCmdStart = 0x40;
constexpr uint8_t kTokenStartBlock = 0xFE;
constexpr uint8_t kTokenMultiWrite = 0xFC;
constexpr uint8_t kTokenStopTran = 0xFD;
constexpr uint8_t kDataResponseMask = 0x1F, kDataAccepted = 0x05;
constexpr uint8_t kR1Idle = 0x01;
constexpr uint32_t kIfCondArg = 0x1AA; // 2.7-3.6 V, check pattern 0xAA
constexpr uint32_t kAcmd41HCS = 0x40000000;
constexpr uint32_t kOcrCCS = 1u << 30;
constexpr uint16_t kCrc16Poly = 0x1021;

constexpr uint64_t kTicksPerMs = 48000;
constexpr uint64_t kBlockTimeout = 100 * kTicksPerMs;
constexpr uint64_t kInitLimit = 3000 * kTicksPerMs;
constexpr uint32_t kInitRetryMs = 10;
constexpr uint32_t kInitSpeed = 400000, kDefaultSpeed = 24000000, kReleaseSpeed = 12000000;
constexpr uint32_t kLockTicks = 1000; // kernel ticks of 10 ms
constexpr unsigned kPasses = 4, kStopTries = 3;
constexpr unsigned kWakeBytes = 20;
constexpr uint32_t kReadPoll = 256, kCsdPoll = 40, kCsdLen = 18;
constexpr uint32_t kWriteFrame = 518, kStopPoll = 520, kFirstBusyByte = 4;
constexpr uint16_t kWriteWaitStart = 80;
constexpr unsigned kR1First = 7; // byte 6 is the stuff byte after CMD12
// NCR is at most 8 bytes; CMD12 has its stuff byte before them: R1 at byte
// 15 at the latest.
constexpr unsigned kR1Last = 6 + 1 + 8;
constexpr unsigned kR7Len = 4; // bytes after R1 of CMD8 and CMD58
constexpr uint32_t kReleaseBytes = 512, kReleaseWaitMs = 50;

void *prvRWMutex;

SDHC_SPICtrlStruct *Ctrl(void *p) {
    return static_cast<SDHC_SPICtrlStruct *>(p);
}

uint8_t prvCrc7(const uint8_t *p, unsigned n) {
    unsigned reg = 0;
    for (unsigned i = 0; i < n * 8; i++) {
        unsigned in = (p[i / 8] >> (7 - i % 8)) & 1;
        unsigned top = (reg >> 6) & 1;
        reg = (reg << 1) & 0x7F;
        if (in ^ top) reg ^= 0x09;
    }
    return static_cast<uint8_t>(reg);
}

uint16_t prvCrc16(const uint8_t *p, uint32_t n) {
    return CRC16Cal(p, static_cast<uint16_t>(n), 0, kCrc16Poly, 0);
}

void SDHC_SpiCS(SDHC_SPICtrlStruct *C, bool Select);

// Full duplex onto the buffer itself; in task-event mode through the port's
// completion, bounded by Len us + 1 ms.
int32_t SDHC_SpiXfer(SDHC_SPICtrlStruct *C, uint8_t *Buf, uint32_t Len) {
    if (!(C->NotifyTask && C->TaskCB)) return SPI_BlockTransfer(C->SpiID, Buf, Buf, Len);
    C->SPIError = 0;
    SPI_SetCallbackFun(C->SpiID, SDHC_SpiIrqCB, C);
    int32_t r = SPI_Transfer(C->SpiID, Buf, Buf, Len, C->IsSpiDMAMode);
    if (r == 0) {
        OS_EVENT ev;
        if (Task_GetEvent(C->NotifyTask, DEV_SDHC_SPI_DONE, &ev, C->TaskCB, Len * 48ull + kTicksPerMs) != 0) {
            C->SPIError = 1;
            SPI_TransferStop(C->SpiID);
            r = -ERROR_TIMEOUT;
        }
    }
    SPI_SetCallbackFun(C->SpiID, nullptr, nullptr);
    return r;
}

int32_t prvClockFF(SDHC_SPICtrlStruct *C, uint8_t *Buf, uint32_t Len) {
    memset(Buf, 0xFF, Len);
    return SDHC_SpiXfer(C, Buf, Len);
}

void SDHC_SpiCS(SDHC_SPICtrlStruct *C, bool Select) {
    if (Select) {
        GPIO_Output(C->CSPin, 0);
        return;
    }
    GPIO_Output(C->CSPin, 1);
    uint8_t ff = 0xFF;
    SPI_BlockTransfer(C->SpiID, &ff, &ff, 1); // the card releases data out on a clock
}

// 0 for R1 0, or R1 "idle" while the card is not initialised; else
// -ERROR_OPERATION_FAILED. Extra: bytes after R1 the command's response has.
int32_t SDHC_SpiCmd(SDHC_SPICtrlStruct *C, uint8_t Cmd, uint32_t Arg, bool NeedStop, unsigned Extra = 0) {
    uint8_t *f = C->TempData;
    SDHC_SpiCS(C, true);
    f[0] = static_cast<uint8_t>(kCmdStart | Cmd);
    BytesPutBe32(f + 1, Arg);
    f[5] = static_cast<uint8_t>(prvCrc7(f, 5) << 1 | 1);
    memset(f + 6, 0xFF, SDHC_CMD_FRAME_LEN - 6);
    C->SDHCError = 0;
    C->SPIError = 0;
    unsigned len = SDHC_CMD_FRAME_LEN, at = 0;
    int32_t x = SDHC_SpiXfer(C, f, len);
    for (unsigned i = kR1First; x == 0 && !at && i < len; i++)
        if (!(f[i] & 0x80)) at = i;
    // A card may answer as late as NCR 8: clock on for its R1, and for the
    // rest of a response that the frame cut short.
    while (x == 0 && !at && len <= kR1Last) {
        x = prvClockFF(C, f + len, 1);
        if (x == 0 && !(f[len] & 0x80)) at = len;
        len++;
    }
    while (x == 0 && at && len - at - 1 < Extra) {
        x = prvClockFF(C, f + len, 1);
        len++;
    }
    int32_t result = -ERROR_OPERATION_FAILED;
    if (at) {
        C->SDHCState = f[at];
        C->ExternLen = static_cast<uint8_t>(len - at - 1 < sizeof C->ExternResult ? len - at - 1
                                                                                  : sizeof C->ExternResult);
        memcpy(C->ExternResult, f + at + 1, C->ExternLen);
        if (f[at] == 0 || (f[at] == kR1Idle && !C->IsInitDone)) result = 0;
    } else {
        C->SDHCState = 0xFF;
        C->ExternLen = 0;
    }
    if (NeedStop) SDHC_SpiCS(C, false);
    if (result != 0) {
        DBG_Printf("%s %d:cmd %x arg %x result %d\r\n", __FUNCTION__, __LINE__, Cmd,
                   static_cast<unsigned>(Arg), static_cast<int>(result));
        DBG_HexPrintf(f, len);
    }
    return result;
}

// CMD12's busy (R1b) ends before the card takes the next command.
void prvStopBusy(SDHC_SPICtrlStruct *C) {
    uint64_t end = GetSysTick() + kBlockTimeout;
    if (C->ExternLen && C->ExternResult[C->ExternLen - 1] == 0xFF) return;
    SDHC_SpiCS(C, true);
    uint8_t b;
    do {
        if (prvClockFF(C, &b, 1) != 0) break;
    } while (b != 0xFF && GetSysTick() < end);
    SDHC_SpiCS(C, false);
}

uint32_t prvBits(const uint8_t *r, unsigned Hi, unsigned Lo) {
    uint32_t v = 0;
    for (unsigned b = Hi + 1; b-- > Lo;)
        v = v << 1 | ((r[15 - b / 8] >> (b % 8)) & 1);
    return v;
}

void prvDecodeCSD(SDHC_SPICtrlStruct *C, const uint8_t *r) {
    SD_CSD &d = C->Info.Csd;
    d.CSDStruct = prvBits(r, 127, 126);
    d.TAAC = prvBits(r, 119, 112);
    d.NSAC = prvBits(r, 111, 104);
    d.MaxBusClkFrec = prvBits(r, 103, 96);
    d.CardComdClasses = prvBits(r, 95, 84);
    d.RdBlockLen = prvBits(r, 83, 80);
    d.PartBlockRead = prvBits(r, 79, 79);
    d.WrBlockMisalign = prvBits(r, 78, 78);
    d.RdBlockMisalign = prvBits(r, 77, 77);
    d.DSRImpl = prvBits(r, 76, 76);
    if (d.CSDStruct == 0) {
        d.DeviceSize = prvBits(r, 73, 62);
        d.MaxRdCurrentVDDMin = prvBits(r, 61, 59);
        d.MaxRdCurrentVDDMax = prvBits(r, 58, 56);
        d.MaxWrCurrentVDDMin = prvBits(r, 55, 53);
        d.MaxWrCurrentVDDMax = prvBits(r, 52, 50);
        d.DeviceSizeMul = prvBits(r, 49, 47);
    } else {
        d.DeviceSize = prvBits(r, 69, 48);
    }
    d.EraseGrSize = prvBits(r, 46, 46);
    d.EraseGrMul = prvBits(r, 45, 39);
    d.WrProtectGrSize = prvBits(r, 38, 32);
    d.WrProtectGrEnable = prvBits(r, 31, 31);
    d.WrSpeedFact = prvBits(r, 28, 26);
    d.MaxWrBlockLen = prvBits(r, 25, 22);
    d.WriteBlockPaPartial = prvBits(r, 21, 21);
    d.FileFormatGrouop = prvBits(r, 15, 15);
    d.CopyFlag = prvBits(r, 14, 14);
    d.PermWrProtect = prvBits(r, 13, 13);
    d.TempWrProtect = prvBits(r, 12, 12);
    d.FileFormat = prvBits(r, 11, 10);
    d.CSD_CRC = prvBits(r, 7, 1);

    SD_CardInfo &i = C->Info;
    i.LogBlockSize = SDHC_BLOCK_SIZE;
    if (d.CSDStruct != 0) {
        i.CardBlockSize = SDHC_BLOCK_SIZE;
        i.CardCapacity = (uint64_t{d.DeviceSize} + 1) * 524288u;
        i.LogBlockNbr = (d.DeviceSize + 1) * 1024u;
    } else {
        i.CardBlockSize = 1u << d.RdBlockLen;
        i.CardCapacity = (uint64_t{d.DeviceSize} + 1) * (1u << (d.DeviceSizeMul + 2)) * i.CardBlockSize;
        i.LogBlockNbr = static_cast<uint32_t>(i.CardCapacity / SDHC_BLOCK_SIZE);
    }
    DBG_Printf("%s %d:卡容量 %lluKB\r\n", __FUNCTION__, __LINE__,
               static_cast<unsigned long long>(i.CardCapacity / 1024));
}

void prvFailCard(SDHC_SPICtrlStruct *C) {
    C->IsInitDone = 0;
    C->SDHCError = 1;
}

// Before a retry: the card is taken as working again.
void prvClearError(SDHC_SPICtrlStruct *C) {
    C->SDHCError = 0;
    C->IsInitDone = 1;
    C->SDHCState = 0;
}

uint64_t prvAddr(SDHC_SPICtrlStruct *C, uint32_t Block) {
    return C->SDSC ? uint64_t{Block} * SDHC_BLOCK_SIZE : Block;
}

bool prvLock() {
    if (prvRWMutex && OS_MutexLockWtihTime(prvRWMutex, kLockTicks) == 0) return true;
    DBG_Printf("%s %d:mutex wait timeout!\r\n", __FUNCTION__, __LINE__);
    return false;
}

// One data block of a multi-block read into Dst: its token within the
// block time, the bytes after the token in the poll, the rest straight into
// Dst, then the CRC. A card with a short access time sends the first token
// inside the command's frame: Pre holds those bytes.
bool prvReadBlock(SDHC_SPICtrlStruct *C, uint8_t *Dst, const uint8_t *Pre, uint32_t PreLen) {
    uint64_t end = GetSysTick() + C->SDHCReadBlockTo;
    uint8_t *t = C->TempData;
    uint32_t n = PreLen;
    memcpy(t, Pre, PreLen);
    for (;;) {
        if (!n) {
            if (prvClockFF(C, t, kReadPoll) != 0) return false;
            n = kReadPoll;
        }
        uint32_t i = 0;
        while (i < n && t[i] == 0xFF)
            i++;
        if (i < n) {
            if (t[i] != kTokenStartBlock) return false; // a data error token
            uint32_t have = n - i - 1;
            memcpy(Dst, t + i + 1, have);
            if (prvClockFF(C, Dst + have, SDHC_BLOCK_SIZE - have) != 0) return false;
            if (prvClockFF(C, t, 2) != 0) return false;
            uint16_t got = BytesGetBe16(t), want = prvCrc16(Dst, SDHC_BLOCK_SIZE);
            if (got == want) return true;
            DBG_Printf("%s %d:crc16 error %04x %04x\r\n", __FUNCTION__, __LINE__, got, want);
            return false;
        }
        n = 0;
        if (GetSysTick() >= end) return false;
    }
}

// One block of a multi-block write: frame, data response, busy poll.
bool prvWriteBlock(SDHC_SPICtrlStruct *C, const uint8_t *Src) {
    uint64_t end = GetSysTick() + C->SDHCWriteBlockTo;
    uint8_t *t = C->TempData;
    t[0] = 0xFF;
    t[1] = 0xFF;
    t[2] = kTokenMultiWrite;
    memcpy(t + 3, Src, SDHC_BLOCK_SIZE);
    BytesPutBe16(t + 3 + SDHC_BLOCK_SIZE, prvCrc16(Src, SDHC_BLOCK_SIZE));
    t[kWriteFrame - 1] = 0xFF;
    if (SDHC_SpiXfer(C, t, kWriteFrame) != 0) return false;
    uint8_t resp = t[kWriteFrame - 1];
    bool accepted = (resp & kDataResponseMask) == kDataAccepted;
    if (!accepted) DBG_Printf("%s %d:write data error ! x%02x\r\n", __FUNCTION__, __LINE__, resp);
    // The busy follows a refused block too, and the stop token is taken only
    // after it. Learn how many bytes it usually takes, so that one poll
    // covers it: the release is seen at byte s + i, so the next poll takes
    // one more.
    uint32_t polled = 0;
    for (;;) {
        uint32_t n = C->WriteWaitCnt ? C->WriteWaitCnt : kWriteWaitStart;
        if (prvClockFF(C, t, n) != 0) return false;
        for (uint32_t i = kFirstBusyByte; i < n; i++) {
            if (t[i] != 0xFF) continue;
            uint32_t learned = polled + i + 1;
            if (accepted && learned < SDHC_TEMP_LEN && learned != C->WriteWaitCnt)
                C->WriteWaitCnt = static_cast<uint16_t>(learned);
            return accepted;
        }
        polled += n;
        if (GetSysTick() >= end) {
            DBG_Printf("%s %d:write data timeout!\r\n", __FUNCTION__, __LINE__);
            return false;
        }
    }
}

// The stop token of a multi-block write, then its busy (bounded).
void prvStopWrite(SDHC_SPICtrlStruct *C, uint32_t BlockNums) {
    uint8_t *t = C->TempData;
    t[0] = kTokenStopTran;
    SDHC_SpiXfer(C, t, 1);
    uint64_t end = GetSysTick() + uint64_t{BlockNums} * C->SDHCWriteBlockTo;
    for (;;) {
        if (prvClockFF(C, t, kStopPoll) != 0) break;
        if (memchr(t + kFirstBusyByte, 0xFF, kStopPoll - kFirstBusyByte)) break;
        if (GetSysTick() >= end) break;
    }
    SDHC_SpiCS(C, false);
}

} // namespace

extern "C" {

void *SDHC_SpiCreate(uint8_t SpiID, uint8_t CSPin) {
    auto *C = static_cast<SDHC_SPICtrlStruct *>(__wrap_zalloc(sizeof(SDHC_SPICtrlStruct)));
    if (!C) return nullptr;
    if (!prvRWMutex) prvRWMutex = OS_MutexCreateUnlock();
    C->SpiID = SpiID;
    C->CSPin = CSPin;
    C->SDHCReadBlockTo = kBlockTimeout;
    C->SDHCWriteBlockTo = kBlockTimeout;
    C->SpiSpeed = kDefaultSpeed;
    C->SDHCState = 0xFF;
    GPIO_Config(CSPin, 0, 1);
    return C;
}

void SDHC_SpiInitCard(void *pSDHC) {
    SDHC_SPICtrlStruct *C = Ctrl(pSDHC);
    C->Info.CardCapacity = 0;
    C->WriteWaitCnt = kWriteWaitStart;
    C->IsInitDone = 0;
    C->SDHCState = 0xFF;
    SPI_SetNewConfig(C->SpiID, kInitSpeed, SPI_MODE_KEEP);
    // Wake-up clocks: ones with chip select low (a card left inside a
    // transfer sees nothing it could take as a command), then the power-up
    // clocks with chip select high.
    SDHC_SpiCS(C, true);
    prvClockFF(C, C->TempData, kWakeBytes);
    GPIO_Output(C->CSPin, 1);
    prvClockFF(C, C->TempData, kWakeBytes);

    C->SDSC = 0;
    if (SDHC_SpiCmd(C, CMD0_GO_IDLE, 0, true) != 0) {
        DBG_Printf("%s %d:sdcard init fail!\r\n", __FUNCTION__, __LINE__);
        return;
    }
    // No answer to CMD8: a card of the first physical-layer version.
    if (SDHC_SpiCmd(C, CMD8_SEND_IF_COND, kIfCondArg, true, kR7Len) != 0) C->SDSC = 1;
    uint64_t end = GetSysTick() + kInitLimit;
    while (GetSysTick() < end) {
        if (SDHC_SpiCmd(C, CMD55_APP_CMD, 0, true) != 0) break;
        if (SDHC_SpiCmd(C, ACMD41_SEND_OP_COND, C->SDSC ? 0 : kAcmd41HCS, true) != 0) break;
        if (C->SDHCState == 0) {
            C->IsInitDone = 1;
            if (SDHC_SpiCmd(C, CMD58_READ_OCR, 0, true, kR7Len) != 0 || C->ExternLen < kR7Len) {
                prvFailCard(C);
                break;
            }
            C->OCR = BytesGetBe32(C->ExternResult);
            SPI_SetNewConfig(C->SpiID, C->SpiSpeed, SPI_MODE_KEEP);
            SDHC_SpiReadCardConfig(C);
            if (!C->IsInitDone) break;
            DBG_Printf("%s %d:sdcard init OK OCR:0x%08x!\r\n", __FUNCTION__, __LINE__,
                       static_cast<unsigned>(C->OCR));
            return;
        }
        Task_DelayMS(kInitRetryMs);
    }
    C->IsInitDone = 0;
    DBG_Printf("%s %d:sdcard init fail!\r\n", __FUNCTION__, __LINE__);
}

void SDHC_SpiReadCardConfig(void *pSDHC) {
    SDHC_SPICtrlStruct *C = Ctrl(pSDHC);
    C->SDSC = (C->OCR & kOcrCCS) ? 0 : 1;
    if (C->Info.CardCapacity) return;
    if (SDHC_SpiCmd(C, CMD9_SEND_CSD, 0, false) != 0 || C->SDHCState != 0) {
        SDHC_SpiCS(C, false);
        prvFailCard(C);
        return;
    }
    uint8_t csd[kCsdLen];
    uint32_t got = 0;
    bool started = false;
    // The first byte other than 0xFF is the token; a card that sends none
    // starts with the data.
    auto take = [&](const uint8_t *p, uint32_t n) {
        for (uint32_t i = 0; i < n && got < kCsdLen; i++) {
            if (!started) {
                if (p[i] == 0xFF) continue;
                started = true;
                if (p[i] == kTokenStartBlock) continue;
                DBG_Printf("%s %d:no 0xfe find %d,%x\r\n", __FUNCTION__, __LINE__, static_cast<int>(i), p[i]);
            }
            csd[got++] = p[i];
        }
    };
    take(C->ExternResult, C->ExternLen);
    uint64_t end = GetSysTick() + 4 * C->SDHCReadBlockTo;
    bool ok = true;
    while (!started) {
        if (prvClockFF(C, C->TempData, kCsdPoll) != 0 || GetSysTick() >= end) {
            ok = false;
            break;
        }
        take(C->TempData, kCsdPoll);
    }
    if (ok && got < kCsdLen) {
        uint32_t rest = kCsdLen - got;
        ok = prvClockFF(C, csd + got, rest) == 0;
    }
    SDHC_SpiCS(C, false);
    if (!ok) {
        DBG_Printf("%s %d:read config reg timeout!\r\n", __FUNCTION__, __LINE__);
        prvFailCard(C);
        return;
    }
    prvDecodeCSD(C, csd);
}

int32_t SDHC_SpiReadBlocks(void *pSDHC, uint8_t *Buf, uint32_t StartLBA, uint32_t BlockNums) {
    SDHC_SPICtrlStruct *C = Ctrl(pSDHC);
    if (!prvLock()) return -ERROR_TIMEOUT;
    Buffer_StaticInit(&C->DataBuf, Buf, BlockNums);
    bool ok = !C->SDSC || SDHC_SpiCmd(C, CMD16_SET_BLOCKLEN, SDHC_BLOCK_SIZE, true) == 0;
    for (unsigned pass = 0; ok && pass < kPasses; pass++) {
        uint32_t at = StartLBA + C->DataBuf.Pos;
        if (SDHC_SpiCmd(C, CMD18_READ_MULTIPLE, static_cast<uint32_t>(prvAddr(C, at)), false) == 0) {
            uint32_t pre = C->ExternLen;
            while (C->DataBuf.Pos < C->DataBuf.MaxLen &&
                   prvReadBlock(C, Buf + C->DataBuf.Pos * SDHC_BLOCK_SIZE, C->ExternResult, pre)) {
                C->DataBuf.Pos++;
                pre = 0;
            }
        } else {
            DBG_Printf("%s %d:%x,%u,%u\r\n", __FUNCTION__, __LINE__, C->SDHCState,
                       static_cast<unsigned>(C->DataBuf.Pos), static_cast<unsigned>(BlockNums));
        }
        bool stopped = false;
        for (unsigned t = 0; t < kStopTries && !stopped; t++) {
            if (t) prvClearError(C);
            stopped = SDHC_SpiCmd(C, CMD12_STOP, 0, true) == 0;
        }
        if (stopped)
            prvStopBusy(C);
        else
            DBG_Printf("%s %d:%x,%u,%u\r\n", __FUNCTION__, __LINE__, C->SDHCState,
                       static_cast<unsigned>(C->DataBuf.Pos), static_cast<unsigned>(BlockNums));
        if (C->DataBuf.Pos >= C->DataBuf.MaxLen) {
            OS_MutexRelease(prvRWMutex);
            return 0;
        }
        DBG_Printf("%s %d:%d,%u,%u\r\n", __FUNCTION__, __LINE__, static_cast<int>(pass),
                   static_cast<unsigned>(C->DataBuf.Pos), static_cast<unsigned>(BlockNums));
        prvClearError(C);
    }
    DBG_Printf("%s %d:read error!\r\n", __FUNCTION__, __LINE__);
    prvFailCard(C);
    OS_MutexRelease(prvRWMutex);
    return -ERROR_OPERATION_FAILED;
}

int32_t SDHC_SpiWriteBlocks(void *pSDHC, const uint8_t *Buf, uint32_t StartLBA, uint32_t BlockNums) {
    SDHC_SPICtrlStruct *C = Ctrl(pSDHC);
    if (!prvLock()) return -ERROR_TIMEOUT;
    Buffer_StaticInit(&C->DataBuf, const_cast<uint8_t *>(Buf), BlockNums);
    bool ok = !C->SDSC || SDHC_SpiCmd(C, CMD16_SET_BLOCKLEN, SDHC_BLOCK_SIZE, true) == 0;
    for (unsigned pass = 0; ok && pass < kPasses; pass++) {
        if (pass) DBG_Printf("%s %d:%d\r\n", __FUNCTION__, __LINE__, static_cast<int>(pass));
        uint32_t at = StartLBA + C->DataBuf.Pos;
        if (SDHC_SpiCmd(C, CMD25_WRITE_MULTIPLE, static_cast<uint32_t>(prvAddr(C, at)), false) != 0) {
            SDHC_SpiCS(C, false);
            break;
        }
        while (ok && C->DataBuf.Pos < C->DataBuf.MaxLen) {
            ok = prvWriteBlock(C, Buf + C->DataBuf.Pos * SDHC_BLOCK_SIZE);
            if (ok) C->DataBuf.Pos++;
        }
        // Also after a refused block: the card leaves its receive state only
        // at the stop token.
        prvStopWrite(C, BlockNums);
        if (ok && C->DataBuf.Pos >= C->DataBuf.MaxLen) {
            OS_MutexRelease(prvRWMutex);
            return 0;
        }
    }
    DBG_Printf("%s %d:write error!\r\n", __FUNCTION__, __LINE__);
    prvFailCard(C);
    OS_MutexRelease(prvRWMutex);
    return -ERROR_OPERATION_FAILED;
}

uint8_t SDHC_IsReady(void *pSDHC) {
    SDHC_SPICtrlStruct *C = Ctrl(pSDHC);
    if (C->SDHCState == 0 && C->IsInitDone) return 1;
    DBG_Printf("%s %d:SDHC error, please reboot tf card\r\n", __FUNCTION__, __LINE__);
    return 0;
}

uint32_t SDHC_GetLogBlockNbr(void *pSDHC) {
    return Ctrl(pSDHC)->Info.LogBlockNbr;
}

void SDHC_SpiRelease(void *pSDHC) {
    SDHC_SPICtrlStruct *C = Ctrl(pSDHC);
    // Only a lock taken here is given back: a transfer still running in
    // another task keeps its own.
    bool locked = prvLock();
    SPI_SetNewConfig(C->SpiID, kReleaseSpeed, SPI_MODE_KEEP);
    SDHC_SpiCS(C, true);
    memset(C->TempData, kTokenStopTran, kReleaseBytes);
    SDHC_SpiXfer(C, C->TempData, kReleaseBytes);
    prvClockFF(C, C->TempData, kReleaseBytes);
    SDHC_SpiCmd(C, CMD12_STOP, 0, true);
    OS_DeInitBuffer(&C->CacheBuf);
    if (locked) OS_MutexRelease(prvRWMutex);
    C->WaitFree = 1;
    Task_DelayMS(kReleaseWaitMs);
    DBG_Printf("%s %d:free %x\r\n", __FUNCTION__, __LINE__,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(C)));
}

uint8_t SDHC_IsWaitFree(void *pSDHC) {
    return pSDHC ? Ctrl(pSDHC)->WaitFree : 0;
}

int32_t SDHC_SpiIrqCB(void *, void *pParam) {
    SDHC_SPICtrlStruct *C = Ctrl(pParam);
    if (C && C->NotifyTask) Task_SendEvent(C->NotifyTask, DEV_SDHC_SPI_DONE, 0, 0, 0);
    return 0;
}

} // extern "C"
