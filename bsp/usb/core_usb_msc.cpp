// Mass storage over the Bulk-Only Transport: CBW, data phase and CSW on one
// bulk IN and one bulk OUT endpoint, SCSI commands on the medium's hooks.
// Runs in the USB application task, one endpoint event at a time.
//
// A command that fails while the host expects a data phase ends the BOT way:
// the data endpoint is stalled and exactly one CSW follows (on the IN side
// it waits until the host has seen the stall).
#include <string.h>

#include "core_debug.h"
#include "core_heap.h"
#include "core_timer.h"
#include "core_usb_class.h"

// Turns bulk endpoint events into SCSI commands on a storage medium and, separately, maps ASCII
// characters to HID key codes. USB_MSCHandle splits events by direction: received packets go to
// prvFromHost, which parses a command or takes write data, and completed sends go to prvSent,
// which sends the next read chunk or the CSW. BotState links the two, so it is set before the
// matching send or return. Handlers found in kCommands return 0 or leave a sense code and return
// nonzero; prvCommand then decides how the command ends. USB_MSCReset must run first, with the
// hook table already set.
extern "C" int32_t Core_USBDefaultDeviceStart(uint8_t USB_ID) __attribute__((weak));

namespace {

constexpr uint32_t kBotBufferLen = 512;

bool prvToHost(const MSC_SCSICtrlStruct *m) {
    return (m->CBW.bmFlags & 0x80) != 0;
}

// The sense stays in the struct after the failed command, so that a later REQUEST SENSE can report
// it; the next command that succeeds clears it.
void prvSense(MSC_SCSICtrlStruct *m, uint8_t key, uint8_t asc) {
    m->Sense = {key, asc, 0, 0};
}
int32_t prvInvalidField(MSC_SCSICtrlStruct *m) {
    prvSense(m, SCSI_SKEY_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_CDB);
    return -1;
}
int32_t prvNotPresent(MSC_SCSICtrlStruct *m) {
    prvSense(m, SCSI_SKEY_NOT_READY, SCSI_ASC_MEDIUM_NOT_PRESENT);
    return -1;
}

const USB_StorageSCSITypeDef *Hooks(MSC_SCSICtrlStruct *m) {
    return m->pSCSIUserFunList;
}

// Task-level sends mask the IN endpoint's interrupt around the buffer change.
void prvSend(MSC_SCSICtrlStruct *m, const void *data, uint32_t len, uint32_t max) {
    USB_StackEpIntOnOff(m->USB_ID, m->ToHostEpIndex, 0, 0);
    USB_StackTxEpData(m->USB_ID, m->ToHostEpIndex, const_cast<void *>(data), len, max, 0);
    USB_StackEpIntOnOff(m->USB_ID, m->ToHostEpIndex, 0, 1);
}

void prvStallOut(MSC_SCSICtrlStruct *m) {
    USB_StackSetEpStatus(m->USB_ID, m->ToDeviceEpIndex, 1, USB_EP_STATUS_STALL);
}

// Builds the CSW and closes the transfer. The residue must be worked out before the counters are
// zeroed: an INQUIRY asking for 255 bytes and answered with 36 reports 219. The caller still has
// to send it.
void prvPrepareCSW(MSC_SCSICtrlStruct *m) {
    m->CSW.dSignature = MSC_BOT_CSW_SIGNATURE;
    m->CSW.dTag = m->CBW.dTag;
    m->CSW.bStatus = m->CSWStatus;
    // The residue is unsigned, so a transfer longer than announced reports 0 instead of wrapping
    // to a huge number.
    if (m->XferDoneLen > m->CBW.dDataLength) {
        DBG_Printf("%s %d:%u,%u\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(m->CBW.dDataLength),
                   static_cast<unsigned>(m->XferDoneLen));
        m->CSW.dDataResidue = 0;
    } else {
        m->CSW.dDataResidue = m->CBW.dDataLength - m->XferDoneLen;
    }
    // Set before the send, so that the completion event finds this state and returns to idle.
    m->BotState = MSC_BOT_STATUS_SENT;
    m->XferDoneLen = m->LastXferLen = m->XferTotalLen = 0;
    if (m->ReadTimer) Timer_Stop(static_cast<Timer_t *>(m->ReadTimer));
}

void prvSendCSW(MSC_SCSICtrlStruct *m) {
    prvPrepareCSW(m);
    prvSend(m, &m->CSW, MSC_BOT_CSW_LENGTH, MSC_BOT_CSW_LENGTH);
}

// The CSW after a stall of the IN endpoint: it goes once the host has seen it.
void prvSendCSWAfterInStall(MSC_SCSICtrlStruct *m) {
    prvPrepareCSW(m);
    USB_StackEpIntOnOff(m->USB_ID, m->ToHostEpIndex, 0, 0);
    USB_StackTxEpDataAfterStall(m->USB_ID, m->ToHostEpIndex, &m->CSW, MSC_BOT_CSW_LENGTH);
    USB_StackEpIntOnOff(m->USB_ID, m->ToHostEpIndex, 0, 1);
}

// A command refused before its data phase: stall the phase, then one CSW.
void prvFailDataPhase(MSC_SCSICtrlStruct *m) {
    if (prvToHost(m)) {
        prvSendCSWAfterInStall(m);
    } else {
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        prvStallOut(m);
        prvSendCSW(m);
    }
}

// LastXferLen is what prvSent adds to XferDoneLen once the chunk has gone out, so it must match
// the length queued here.
void prvSendChunk(MSC_SCSICtrlStruct *m, const uint8_t *data, uint32_t len) {
    m->LastXferLen = len;
    m->BotState = MSC_BOT_DATA_IN;
    // A chunk of a read never ends in a zero-length packet: the read's total
    // is what the host asked for.
    prvSend(m, data, len, len);
}

// A short answer from BotDataBuffer (or the hooks' tables), at most what the host asked for.
int32_t prvAnswer(MSC_SCSICtrlStruct *m, const uint8_t *data, uint32_t len) {
    USB_MSCSetToHostData(m, m->USB_ID, data, len);
    return 0;
}

uint8_t *prvBuf(MSC_SCSICtrlStruct *m) {
    return m->BotDataBuffer.Data;
}

// Returns 0 only when both values are nonzero, so callers can compute blocks - 1 without wrapping.
// A missing hook, a hook error and an empty medium all count as no capacity.
int32_t prvCapacity(MSC_SCSICtrlStruct *m, uint32_t *blocks, uint32_t *size) {
    *blocks = *size = 0;
    if (!Hooks(m)->GetCapacity || Hooks(m)->GetCapacity(m->CBW.bLUN, blocks, size, m->pUserData) != 0)
        return -1;
    return (*blocks && *size) ? 0 : -1;
}

// Builds 18 bytes of fixed-format sense (0x70); byte 7 holds 12, the number of bytes that follow
// byte 7's own header of 8 minus the last two extras, so the copy is cut to the allocation length
// in CB[4]. The sense is copied out before prvCommand clears it on success.
int32_t prvRequestSense(MSC_SCSICtrlStruct *m) {
    if (m->CBW.dDataLength == 0 || !prvBuf(m)) return prvInvalidField(m);
    uint8_t *b = prvBuf(m);
    memset(b, 0, 18);
    b[0] = 0x70;
    b[2] = m->Sense.Skey;
    b[7] = 12;
    b[12] = m->Sense.ASC;
    b[13] = m->Sense.ASCQ;
    uint32_t n = m->CBW.CB[4] < 18 ? m->CBW.CB[4] : 18;
    return prvAnswer(m, b, n);
}

int32_t prvTestUnitReady(MSC_SCSICtrlStruct *m) {
    if (m->CBW.dDataLength != 0) return prvInvalidField(m);
    if (m->MediumState != MSC_MEDIUM_EJECTED && Hooks(m)->IsReady &&
        Hooks(m)->IsReady(m->CBW.bLUN, m->pUserData) == 0)
        return 0;
    return prvNotPresent(m);
}

// Bit 0 of CB[1] asks for a vital product data page, of which only 0x00 and 0x80 are answered. The
// hook tables must hold at least 36, 6 and 8 bytes, since those lengths are sent without any
// check.
int32_t prvInquiry(MSC_SCSICtrlStruct *m) {
    if (m->CBW.dDataLength == 0) return prvInvalidField(m);
    const USB_StorageSCSITypeDef *h = Hooks(m);
    uint32_t alloc = m->CBW.CB[4];
    const uint8_t *data;
    uint32_t len;
    if (!(m->CBW.CB[1] & 1)) {
        data = h->pStandardInquiry;
        len = 36;
    } else if (m->CBW.CB[2] == 0x00) {
        data = h->pPage00InquiryData;
        len = 6;
    } else if (m->CBW.CB[2] == 0x80) {
        data = h->pPage80InquiryData;
        len = 8;
    } else {
        return prvInvalidField(m);
    }
    if (!data) return prvInvalidField(m);
    return prvAnswer(m, data, alloc < len ? alloc : len);
}

int32_t prvReadFormatCapacities(MSC_SCSICtrlStruct *m) {
    uint32_t blocks, size;
    if (prvCapacity(m, &blocks, &size) || m->MediumState == MSC_MEDIUM_EJECTED) return prvNotPresent(m);
    if (m->CBW.dDataLength == 0 || !prvBuf(m)) return prvInvalidField(m);
    uint8_t *b = prvBuf(m);
    memset(b, 0, 12);
    // A list header announcing 8 bytes, then one descriptor: block count, type 2 for formatted
    // media, and a 24-bit block size. 512 is stored as 00 02 00.
    BytesPutBe32(b, 8);
    BytesPutBe32(b + 4, blocks);
    b[8] = 2;
    b[9] = static_cast<uint8_t>(size >> 16);
    b[10] = static_cast<uint8_t>(size >> 8);
    b[11] = static_cast<uint8_t>(size);
    return prvAnswer(m, b, 12);
}

int32_t prvReadCapacity10(MSC_SCSICtrlStruct *m) {
    uint32_t blocks, size;
    if (prvCapacity(m, &blocks, &size) || m->MediumState == MSC_MEDIUM_EJECTED) return prvNotPresent(m);
    if (m->CBW.dDataLength == 0 || !prvBuf(m)) return prvInvalidField(m);
    uint8_t *b = prvBuf(m);
    // The host expects the address of the last block, not the count: 1000 blocks are reported as
    // 999.
    BytesPutBe32(b, blocks - 1);
    BytesPutBe32(b + 4, size);
    return prvAnswer(m, b, 8);
}

int32_t prvReadCapacity16(MSC_SCSICtrlStruct *m) {
    uint32_t blocks, size;
    if (prvCapacity(m, &blocks, &size) || m->MediumState == MSC_MEDIUM_EJECTED) return prvNotPresent(m);
    if (m->CBW.dDataLength == 0 || !prvBuf(m)) return prvInvalidField(m);
    uint8_t *b = prvBuf(m);
    // Block numbers here are 32-bit, so the high half of the 64-bit address in bytes 0 to 3 stays
    // zero, as do all bytes after the block size.
    memset(b, 0, kBotBufferLen);
    BytesPutBe32(b + 4, blocks - 1);
    BytesPutBe32(b + 8, size);
    return prvAnswer(m, b, m->CBW.dDataLength < kBotBufferLen ? m->CBW.dDataLength : kBotBufferLen);
}

int32_t prvStartStop(MSC_SCSICtrlStruct *m) {
    // Bit 0 is start and bit 1 is load/eject. 1 and 3 bring an ejected medium back but leave a
    // lock in place; 2 ejects unless locked; 0, a plain stop, is refused.
    uint8_t op = m->CBW.CB[4] & 3;
    if (op == 1 || op == 3) {
        if (m->MediumState == MSC_MEDIUM_EJECTED) m->MediumState = MSC_MEDIUM_PRESENT;
        return 0;
    }
    if (m->MediumState == MSC_MEDIUM_LOCKED || op == 0) return prvInvalidField(m);
    m->MediumState = MSC_MEDIUM_EJECTED;
    return 0;
}

int32_t prvPreventAllow(MSC_SCSICtrlStruct *m) {
    m->MediumState = m->CBW.CB[4] ? MSC_MEDIUM_LOCKED : MSC_MEDIUM_PRESENT;
    return 0;
}

int32_t prvVerify(MSC_SCSICtrlStruct *) {
    return 0;
}

int32_t prvModeSense6(MSC_SCSICtrlStruct *m) {
    if (m->CBW.dDataLength == 0) return 0;
    const uint8_t *d = Hooks(m)->pModeSense6Data;
    if (!d) return prvInvalidField(m);
    uint32_t n = USB_MSC_MODE_SENSE6_LEN;
    return prvAnswer(m, d, m->CBW.dDataLength < n ? m->CBW.dDataLength : n);
}

int32_t prvModeSense10(MSC_SCSICtrlStruct *m) {
    // With no data phase to fill, success makes prvCommand send just the CSW.
    if (m->CBW.dDataLength == 0) return 0;
    const uint8_t *d = Hooks(m)->pModeSense10Data;
    if (!d) return prvInvalidField(m);
    uint32_t alloc = BytesGetBe16(&m->CBW.CB[7]);
    return prvAnswer(m, d, alloc < USB_MSC_MODE_SENSE10_LEN ? alloc : USB_MSC_MODE_SENSE10_LEN);
}

// Block address and count of READ/WRITE (10), (12), (16).
void prvBlocks(const MSC_SCSICtrlStruct *m, uint32_t *lba, uint32_t *count) {
    const uint8_t *cb = m->CBW.CB;
    switch (cb[0]) {
    case 0x88:
    case 0x8A:
        *lba = BytesGetBe32(cb + 6);
        *count = BytesGetBe32(cb + 10);
        break;
    case 0xA8:
    case 0xAA:
        *lba = BytesGetBe32(cb + 2);
        *count = BytesGetBe32(cb + 6);
        break;
    default:
        *lba = BytesGetBe32(cb + 2);
        *count = BytesGetBe16(cb + 7);
        break;
    }
}

// The 16-byte forms carry a 64-bit address; one with a high half is past any disk here.
bool prvHighAddress(const MSC_SCSICtrlStruct *m) {
    const uint8_t *cb = m->CBW.CB;
    return (cb[0] == 0x88 || cb[0] == 0x8A) && BytesGetBe32(cb + 2) != 0;
}

int32_t prvReadTimeout(void *, void *pParam) {
    auto *m = static_cast<MSC_SCSICtrlStruct *>(pParam);
    // The timer may expire after the data phase has ended; then there is nothing to restart.
    if (m->BotState != MSC_BOT_DATA_IN) return 0;
    DBG_Printf("%s %d:bot timeout!, reboot usb\r\n", __FUNCTION__, __LINE__);
    // The restart belongs to the application task, not this timer's interrupt.
    Core_USBAction(m->USB_ID, 4, nullptr);
    return 0;
}

// Checks the request, then sends only the first chunk; prvSent fetches the others as each one
// completes. A failure return must come before anything is queued, because prvCommand answers it
// with a stall and a CSW.
int32_t prvRead(MSC_SCSICtrlStruct *m) {
    const USB_StorageSCSITypeDef *h = Hooks(m);
    uint32_t blocks, size, lba, count;
    int32_t cap = prvCapacity(m, &blocks, &size);
    prvBlocks(m, &lba, &count);
    // Created on the first read and kept for later ones; prvPrepareCSW and USB_MSCReset only stop
    // it.
    if (!m->ReadTimer) m->ReadTimer = Timer_Create(prvReadTimeout, m, nullptr);
    if (!prvToHost(m)) return prvInvalidField(m);
    if (cap || m->MediumState == MSC_MEDIUM_EJECTED || !h->IsReady || h->IsReady(m->CBW.bLUN, m->pUserData))
        return prvNotPresent(m);
    // In 64 bits: no address or count wraps past the end of the disk.
    if (uint64_t{count} * size != m->CBW.dDataLength || prvHighAddress(m) || uint64_t{lba} + count > blocks ||
        !h->PreRead || h->PreRead(m->CBW.bLUN, lba, count, m->pUserData))
        return prvInvalidField(m);
    m->XferTotalLen = m->CBW.dDataLength;
    m->XferDoneLen = 0;
    // BotState is still idle here, so prvCommand sends the CSW for a zero-block read.
    if (m->XferTotalLen == 0) return 0;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (!h->Read || h->Read(m->CBW.bLUN, m->XferTotalLen, &data, &len, m->pUserData) || !data || !len) {
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        return -1;
    }
    // The hook may offer more than is left, but the host must not get more than it asked for.
    if (len > m->XferTotalLen) len = m->XferTotalLen;
    prvSendChunk(m, data, len);
    if (h->ReadNext) h->ReadNext(m->CBW.bLUN, m->pUserData);
    // Started once per read, not per chunk, so ReadTimeout has to cover the whole data phase. Zero
    // turns the watch off.
    if (m->ReadTimeout && m->ReadTimer)
        Timer_StartMS(static_cast<Timer_t *>(m->ReadTimer), m->ReadTimeout, 0);
    return 0;
}

int32_t prvWrite(MSC_SCSICtrlStruct *m) {
    const USB_StorageSCSITypeDef *h = Hooks(m);
    uint32_t blocks, size, lba, count;
    prvBlocks(m, &lba, &count);
    if (prvToHost(m)) return prvInvalidField(m);
    if (prvCapacity(m, &blocks, &size) || m->MediumState == MSC_MEDIUM_EJECTED) return prvNotPresent(m);
    if (!h->IsReady || h->IsReady(m->CBW.bLUN, m->pUserData)) {
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        return prvNotPresent(m);
    }
    // The sums are 64-bit because 0x800000 blocks of 512 bytes come to 0x100000000, which would be
    // 0 in 32 bits and match an empty data phase. In the same way, address 0xFFFFFFFF plus 1 would
    // wrap to 0 and pass the range check.
    if (uint64_t{count} * size != m->CBW.dDataLength || prvHighAddress(m) || uint64_t{lba} + count > blocks) {
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        return prvInvalidField(m);
    }
    if (!h->PreWrite || h->PreWrite(m->CBW.bLUN, lba, count, m->pUserData)) return prvInvalidField(m);
    m->XferTotalLen = m->CBW.dDataLength;
    m->XferDoneLen = 0;
    // Nothing is sent yet: the CSW follows from prvFromHost when the last byte has arrived. A
    // zero-block write stays idle, and prvCommand sends the CSW at once.
    if (m->XferTotalLen) m->BotState = MSC_BOT_DATA_OUT;
    return 0;
}

struct Command {
    uint8_t op;
    int32_t (*fn)(MSC_SCSICtrlStruct *);
};
// Searched in order by opcode. An opcode listed here never reaches the UserCmd hook.
const Command kCommands[17] = {
    {0x2A, prvWrite},          {0xAA, prvWrite},
    {0x8A, prvWrite},          {0x28, prvRead},
    {0xA8, prvRead},           {0x88, prvRead},
    {0x03, prvRequestSense},   {0x00, prvTestUnitReady},
    {0x12, prvInquiry},        {0x23, prvReadFormatCapacities},
    {0x25, prvReadCapacity10}, {0x9E, prvReadCapacity16},
    {0x1B, prvStartStop},      {0x1E, prvPreventAllow},
    {0x2F, prvVerify},         {0x1A, prvModeSense6},
    {0x5A, prvModeSense10},
};

// For a medium that fails in the middle of a data phase. It only records the failure, and a sense
// already present is kept; the caller still has to end the phase and send the CSW.
void prvSenseError(MSC_SCSICtrlStruct *m) {
    DBG_Printf("%s %d:sense error %x,%x,%x\r\n", __FUNCTION__, __LINE__, m->Sense.Skey, m->Sense.ASC,
               m->Sense.ASCQ);
    m->CSWStatus = 1;
    if (!m->Sense.Skey) prvSense(m, SCSI_SKEY_UNIT_ATTENTION, SCSI_ASC_MEDIUM_MAY_HAVE_CHANGED);
}

void prvCommand(MSC_SCSICtrlStruct *m, USB_EndpointDataStruct *d) {
    // CSW.bStatus still belongs to the previous command; if that one failed, its OUT endpoint may
    // still be stalled.
    if (m->CSW.bStatus) USB_StackSetEpStatus(m->USB_ID, m->ToDeviceEpIndex, 1, USB_EP_STATUS_CLEAR);
    MSC_BOT_CBWTypeDef cbw;
    // Copied to a local first, so a malformed packet does not overwrite the last accepted CBW. The
    // length and pointer tests below come before the signature test because cbw is filled only
    // when they hold.
    if (d->Len == MSC_BOT_CBW_LENGTH && d->Data) memcpy(&cbw, d->Data, sizeof(cbw));
    if (d->Len != MSC_BOT_CBW_LENGTH || !d->Data || cbw.dSignature != MSC_BOT_CBW_SIGNATURE ||
        cbw.bLUN > m->LogicalUnitNum) {
        prvInvalidField(m);
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        m->CSWStatus = 1;
        prvStallOut(m);
        prvSendCSW(m);
        return;
    }
    // The handlers read their parameters from m->CBW, so it has to be in place before the lookup.
    m->CBW = cbw;
    m->XferDoneLen = 0;
    m->CSWStatus = 0;
    int32_t r = -1;
    bool found = false;
    for (const Command &c : kCommands) {
        if (c.op == cbw.CB[0]) {
            r = c.fn(m);
            found = true;
            break;
        }
    }
    if (!found) r = Hooks(m)->UserCmd ? Hooks(m)->UserCmd(d, m) : -1;
    if (r) {
        // Used only when the handler or hook left no sense of its own, for example when the opcode
        // is unknown and there is no UserCmd.
        if (!m->Sense.Skey) prvSense(m, SCSI_SKEY_ILLEGAL_REQUEST, SCSI_ASC_INVALID_COMMAND_OPERATION_CODE);
        m->CSWStatus = 1;
        if (m->CBW.dDataLength)
            prvFailDataPhase(m);
        else
            prvSendCSW(m);
        return;
    }
    m->Sense = {0, 0, 0, 0};
    // The data phase is running, and its own events will send the CSW.
    if (m->BotState == MSC_BOT_DATA_IN || m->BotState == MSC_BOT_DATA_OUT) return;
    // An answer cut to zero length has already sent its CSW in USB_MSCSetToHostData; a second one
    // would break the one-CSW rule.
    if (m->BotState == MSC_BOT_STATUS_SENT) return;
    if (m->CBW.dDataLength)
        prvFailDataPhase(m); // passed without the data the host expects: residue says so
    else
        prvSendCSW(m);
}

void prvFromHost(MSC_SCSICtrlStruct *m, USB_EndpointDataStruct *d) {
    switch (m->BotState) {
    case MSC_BOT_DATA_OUT:
        // After a failed write the remaining packets are still received and counted but no longer
        // reach the medium, so the CSW goes out only when the host has finished sending.
        if (d->Len && m->CSWStatus == 0) {
            const USB_StorageSCSITypeDef *h = Hooks(m);
            if (!h->Write || h->Write(m->CBW.bLUN, d->Data, d->Len, m->pUserData)) prvSenseError(m);
        }
        m->XferDoneLen += d->Len;
        if (m->XferDoneLen >= m->XferTotalLen) prvSendCSW(m);
        return;
    case MSC_BOT_DATA_IN:
        DBG_Printf("%s %d:%d\r\n", __FUNCTION__, __LINE__, m->BotState);
        // Status 2 is a phase error: the host sent data while it was due to receive some.
        m->CSWStatus = 2;
        prvStallOut(m);
        prvSendCSW(m);
        return;
    case MSC_BOT_STATUS_SENT:
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        // The next command can arrive before the completion of the last CSW has been handled, so
        // the packet is treated as a new CBW.
        m->BotState = MSC_BOT_IDLE;
        [[fallthrough]];
    default:
        prvCommand(m, d);
        return;
    }
}

void prvSent(MSC_SCSICtrlStruct *m) {
    const USB_StorageSCSITypeDef *h = Hooks(m);
    switch (m->BotState) {
    case MSC_BOT_DATA_IN: {
        // Counted on completion, not when queued. A 4096-byte read in chunks of 2048 reaches 2048
        // on the first event and sends the second chunk, then reaches 4096 and sends the CSW.
        m->XferDoneLen += m->LastXferLen;
        if (m->XferDoneLen >= m->XferTotalLen) {
            prvSendCSW(m);
            return;
        }
        uint8_t *data = nullptr;
        uint32_t len = 0;
        uint32_t left = m->XferTotalLen - m->XferDoneLen;
        if (!h->Read || h->Read(m->CBW.bLUN, left, &data, &len, m->pUserData) || !data || !len) {
            prvSenseError(m);
            // The rest of the data phase cannot come: stall it, then the CSW.
            prvSendCSWAfterInStall(m);
        } else {
            prvSendChunk(m, data, len < left ? len : left);
        }
        if (h->ReadNext) h->ReadNext(m->CBW.bLUN, m->pUserData);
        return;
    }
    case MSC_BOT_STATUS_SENT:
        m->BotState = MSC_BOT_IDLE;
        if (m->CSW.bStatus) USB_StackSetEpStatus(m->USB_ID, m->ToDeviceEpIndex, 1, USB_EP_STATUS_CLEAR);
        return;
    case MSC_BOT_IDLE:
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        return;
    // A send completed during a write's data phase, where none was queued, so the command ends as
    // failed.
    default:
        DBG_Printf("%s %d:%d\r\n", __FUNCTION__, __LINE__, m->BotState);
        m->CSWStatus = 1;
        prvInvalidField(m);
        prvSendCSW(m);
        return;
    }
}

// The US layout: usage code and shift for each 7-bit character.
struct KeyTable {
    USB_HIDKeyValue k[128];
    constexpr KeyTable() : k{} {
        // Every character not set below falls back to the space key, 0x2C.
        for (auto &e : k)
            e = {0x2C, 0};
        // Both cases share one usage code and differ only in the shift: 'c' gives 0x06 with 0, 'C'
        // gives 0x06 with 1.
        for (int c = 'a'; c <= 'z'; c++) {
            k[c] = {static_cast<uint8_t>(0x04 + c - 'a'), 0};
            k[c - 'a' + 'A'] = {static_cast<uint8_t>(0x04 + c - 'a'), 1};
        }
        for (int c = '1'; c <= '9'; c++)
            k[c] = {static_cast<uint8_t>(0x1E + c - '1'), 0};
        k['0'] = {0x27, 0};
        // Ordered like the keys 1 to 9 and then 0, so ')' at index 9 gets 0x27, the same code as
        // '0'.
        const char shifted_digits[] = "!@#$%^&*()";
        for (int i = 0; i < 10; i++)
            k[static_cast<uint8_t>(shifted_digits[i])] = {static_cast<uint8_t>(0x1E + i), 1};
        const char plain[] = "-=[]\\;'`,./";
        const char shifted[] = "_+{}|:\"~<>?";
        // The grave accent and tilde share the key left of 1: usage 0x35.
        const uint8_t codes[] = {0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
        // The three lists run in parallel: one index gives the plain character, the shifted one
        // and their key. They must keep the same order and length.
        for (int i = 0; i < 11; i++) {
            k[static_cast<uint8_t>(plain[i])] = {codes[i], 0};
            k[static_cast<uint8_t>(shifted[i])] = {codes[i], 1};
        }
        k[0x08] = {0x2A, 0};
        // Line feed and carriage return both press Enter.
        k[0x0A] = {0x28, 0};
        k[0x0D] = {0x28, 0};
        k[0x1B] = {0x29, 0};
        k[0x7F] = {0x63, 0};
        k[' '] = {0x2C, 0};
    }
};
constexpr KeyTable kKeys;

} // namespace

extern "C" {

// Returns the transport to idle and also drops any lock or eject. Hooks, user data and endpoint
// indexes are kept. The medium's Init runs last, on cleared state, and always for unit 0.
void USB_MSCReset(MSC_SCSICtrlStruct *pMSC) {
    OS_ReInitBuffer(&pMSC->BotDataBuffer, kBotBufferLen);
    memset(&pMSC->CBW, 0, sizeof(pMSC->CBW));
    pMSC->CSW.dTag = pMSC->CSW.dDataResidue = 0;
    pMSC->CSW.bStatus = 0;
    pMSC->CSW.dSignature = MSC_BOT_CSW_SIGNATURE;
    pMSC->BotState = MSC_BOT_IDLE;
    pMSC->CSWStatus = 0;
    pMSC->MediumState = MSC_MEDIUM_PRESENT;
    pMSC->XferDoneLen = pMSC->LastXferLen = pMSC->XferTotalLen = 0;
    pMSC->Sense = {0, 0, 0, 0};
    if (pMSC->ReadTimer) Timer_Stop(static_cast<Timer_t *>(pMSC->ReadTimer));
    if (pMSC->pSCSIUserFunList && pMSC->pSCSIUserFunList->Init)
        pMSC->pSCSIUserFunList->Init(0, pMSC->pUserData);
}

void USB_MSCHandle(void *pEpData, MSC_SCSICtrlStruct *pMSC) {
    auto *d = static_cast<USB_EndpointDataStruct *>(pEpData);
    // The handlers use the hook table without checking it, so an event without one is dropped
    // here.
    if (!d || !pMSC->pSCSIUserFunList) return;
    pMSC->USB_ID = d->USB_ID;
    if (d->IsToDevice)
        prvFromHost(pMSC, d);
    else
        prvSent(pMSC);
}

// Sends a whole answer in one transfer, for the handlers here. XferTotalLen is the cut length, so
// the first completion already leads to the CSW, and its residue shows what the host did not get.
void USB_MSCSetToHostData(MSC_SCSICtrlStruct *pMSC, uint8_t USB_ID, const uint8_t *pData, uint32_t Len) {
    pMSC->USB_ID = USB_ID;
    // Never more than the host asked for.
    if (Len > pMSC->CBW.dDataLength) Len = pMSC->CBW.dDataLength;
    pMSC->XferTotalLen = Len;
    pMSC->XferDoneLen = 0;
    pMSC->LastXferLen = Len;
    pMSC->BotState = MSC_BOT_DATA_IN;
    if (Len == 0) {
        prvSendCSW(pMSC);
        return;
    }
    USB_StackEpIntOnOff(USB_ID, pMSC->ToHostEpIndex, 0, 0);
    USB_StackTxEpData(USB_ID, pMSC->ToHostEpIndex, const_cast<uint8_t *>(pData), Len, pMSC->CBW.dDataLength,
                      0);
    USB_StackEpIntOnOff(USB_ID, pMSC->ToHostEpIndex, 0, 1);
}

// The usage code is in the low byte and the shift in the high byte: 'a' gives 0x0004 and 'A' gives
// 0x0104. Values from 0x80 up lie outside the table and give an unshifted space.
uint16_t USB_HIDGetValueFromAscii(uint8_t ascii) {
    if (ascii >= 0x80) return 0x2C;
    const USB_HIDKeyValue &k = kKeys.k[ascii];
    return static_cast<uint16_t>(k.Value | k.Shift << 8);
}

} // extern "C"
