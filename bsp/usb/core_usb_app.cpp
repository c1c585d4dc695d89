// The composite USB device: descriptors and strings, the task "usb app" (bus
// actions and all mass-storage work), the RAM disk, the virtual HID keyboard
// and the USB virtual UART. Endpoint callbacks run in the USB interrupt and
// only copy, post and start transfers; task-level callers mask the
// endpoint's interrupt around every buffer change.
#include "core_usb_app.h"

#include <string.h>

#include "core_debug.h"
#include "core_heap.h"
#include "core_sdhc.h"
#include "core_start.h"
#include "core_task.h"
#include "core_timer.h"
#include "core_uart.h"
#include "core_usb.h"
#include "core_wdt.h"

namespace {

// Each number names a pair of endpoints; the descriptors add 0x80 for the direction to the host.
constexpr uint8_t kHidEp = 1, kMscEp = 2, kSerialEp = 3;
constexpr uint32_t kHidCache = 2048;
// A packet that would take the HID receive buffer past this is dropped whole.
constexpr uint32_t kHidRxMax = 8192;
constexpr uint32_t kUartCache = 8192;
// A host that sends faster than the script reads is held off (NAK) at this.
constexpr uint32_t kUartRxMax = 32768;
constexpr uint32_t kSerialPacket = 64;
constexpr uint32_t kRamDiskBytes = USB_APP_RAMDISK_BLOCK_SIZE * USB_APP_RAMDISK_BLOCKS;
constexpr uint32_t kSdCache = 8192;
constexpr uint32_t kSdReadTimeoutMs = 500;
constexpr uint8_t kStringNum = 8;
// Posted through Core_USBAction like the bus actions 0, 2 and 3, it makes the task restart the
// device.
constexpr uint8_t kRestartAction = 4;

// ------------------------------------------------------------ descriptors
uint8_t prvDeviceDesc[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x82,
                             0x17, 0x00, 0x4E, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01};
const uint8_t kConfigDesc[9] = {0x09, 0x02, 0x00, 0x00, DEVICE_INTERFACE_MAX, 0x00, 0x04, 0xC0, 0x32};
const uint8_t kIadDesc[8] = {0x08, 0x0B, 0x00, 0x01, 0x03, 0x00, 0x01, 0x05};
const uint8_t kHidItfDesc[9] = {0x09, 0x04, DEVICE_INTERFACE_HID_SN, 0x00, 0x02, 0x03, 0x00, 0x00, 0x06};
// Writable because each start puts the chosen packet size into bytes 4 and 11, one for each
// direction.
uint8_t prvHidEpDesc[14] = {0x07, 0x05, 0x80 | kHidEp, 0x03, 0x08, 0x00, 0x0A,
                            0x07, 0x05, kHidEp,        0x03, 0x08, 0x00, 0x0A};
const uint8_t kMscItfDesc[9] = {0x09, 0x04, DEVICE_INTERFACE_MSC_SN, 0x00, 0x02, 0x08, 0x06, 0x50, 0x05};
const uint8_t kMscEpDesc[14] = {0x07, 0x05, 0x80 | kMscEp, 0x02, 0x40, 0x00, 0x0A,
                                0x07, 0x05, kMscEp,        0x02, 0x40, 0x00, 0x0A};
const uint8_t kSerialItfDesc[9] = {0x09, 0x04, DEVICE_INTERFACE_SERIAL_SN, 0x00, 0x02, 0xFF, 0x00,
                                   0x00, 0x07};
const uint8_t kSerialEpDesc[14] = {0x07, 0x05, 0x80 | kSerialEp, 0x02, 0x40, 0x00, 0x0A,
                                   0x07, 0x05, kSerialEp,        0x02, 0x40, 0x00, 0x0A};

const uint8_t kKeyboardReport[64] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x03, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x03, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};
// Bytes 10 and 28 are the report counts of the two directions, rewritten at each start to match
// the packet size. Adding or removing items means moving those offsets too.
uint8_t prvCustomReport[34] = {0x06, 0x00, 0xFF, 0x09, 0x00, 0xA1, 0x01, 0x09, 0x00, 0x95, 0x08, 0x75,
                               0x08, 0x26, 0xFF, 0x00, 0x15, 0x00, 0x81, 0x02, 0x09, 0x00, 0x26, 0xFF,
                               0x00, 0x15, 0x00, 0x95, 0x08, 0x75, 0x08, 0x91, 0x02, 0xC0};

const uint8_t kLangId[4] = {0x04, 0x03, 0x09, 0x04};
// The position is the string index used by the descriptors. Entry 0 stays null: that index belongs
// to kLangId, and the loop that registers strings starts at 1.
const char *const kStrings[kStringNum] = {
    nullptr,
    "brenox",
    "zk8810 usb device",
    "00001",
    "vexora",
    "virtual Mass Storage Device",
    "virtual HID Keyboard",
    "virtual Serial",
};

const uint8_t kStandardInquiry[36] = {
    0x00, 0x00, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00, 'B', 'R', 'E', 'N', 'O', 'X', ' ', ' ', 'V', 'E',
    'X',  'O',  'R',  'A',  '-',  'S',  'O',  'C',  ' ', 'U', 'S', 'B', ' ', ' ', '1', '.', '0', '0',
};

// State shared by the disk hooks, the task and the control requests. There is one instance,
// whatever USB_ID a caller passes.
struct AppCtrl {
    MSC_SCSICtrlStruct tSCSI;
    struct {
        uint32_t CurAddress;
        uint32_t BlockSize;
        uint32_t BlockTotalNums;
        uint8_t VirtualData[kRamDiskBytes];
    } tUDisk;
    // The two read caches lent to the attached card through its SCSIDataBuf. They are owned here,
    // so a detach must take the pointer back before freeing them.
    DBuffer_Struct DataBuf;
    void *pSDHC;
    void *hTaskHandle;
    const uint8_t *pHIDReport;
    uint16_t HIDReportLen;
    // Stays 1 when a detach names its card, so that Core_UDiskAttachSDHCRecovery may bring the
    // card back; a detach with null clears it.
    uint8_t IsUSBAttachSDHC;
    // Set by the first start and not cleared again; attach and detach use it to decide whether a
    // restart is due.
    uint8_t IsStart;
    // Identity and HID mode for the next start.
    uint16_t VID, PID;
    uint8_t HIDMode, HIDSize;
};
AppCtrl prvApp = {};

struct HIDCtrl {
    Buffer_Struct TxBuf, TxCacheBuf, RxBuf;
    CBFuncEx_t CB;
    uint8_t USB_ID, IsReady, ToHostEpIndex, ToDeviceEpIndex;
};
HIDCtrl prvHID = {};

struct UartCtrl {
    Buffer_Struct TxBuf, TxCacheBuf, RxBuf;
    CBFuncEx_t CB;
    Timer_t *RxTimer;
    // Length of the pause after which received data is announced, in microseconds.
    uint32_t RxTimeoutUS;
    uint8_t USBOnOff, USB_ID, ToHostEpIndex, ToDeviceEpIndex;
    uint8_t RxHeld; // the OUT endpoint is masked until the script reads
};
UartCtrl prvVUart = {};

// Static, since the answer on endpoint 0 may still be read after the request callback has
// returned.
uint8_t prvMaxLunAnswer;

int32_t prvNoCB(void *, void *) {
    return 0;
}

void prvUartEvent(uint32_t event) {
    // The event code itself travels in the pointer argument, so a callback must not dereference
    // it.
    CBFuncEx_t cb = prvVUart.CB ? prvVUart.CB : prvNoCB;
    cb(nullptr, reinterpret_cast<void *>(uintptr_t{event}));
}

void prvHIDEvent(uint32_t event) {
    CBFuncEx_t cb = prvHID.CB ? prvHID.CB : prvNoCB;
    cb(reinterpret_cast<void *>(uintptr_t{prvHID.USB_ID}), reinterpret_cast<void *>(uintptr_t{event}));
}

void prvHIDSetReady(uint8_t ready) {
    // Only changes are announced: repeated set-idle requests or OUT packets give a single
    // USB_HID_READY.
    if (prvHID.IsReady == ready) return;
    prvHID.IsReady = ready;
    prvHIDEvent(ready ? USB_HID_READY : USB_HID_NOT_READY);
}

// With a null Out only the length is returned. The report length is taken at the call, so the
// descriptor follows the HID mode chosen at the last start.
uint32_t prvHIDOtherDesc(uint8_t *Out) {
    if (Out) {
        const uint8_t d[9] = {0x09,
                              0x21,
                              0x11,
                              0x01,
                              0x21,
                              0x01,
                              0x22,
                              static_cast<uint8_t>(prvApp.HIDReportLen),
                              static_cast<uint8_t>(prvApp.HIDReportLen >> 8)};
        memcpy(Out, d, sizeof(d));
    }
    return 9;
}

const usb_full_interface_t kInterfaces[DEVICE_INTERFACE_MAX] = {
    {kHidItfDesc, prvHidEpDesc, nullptr, prvHIDOtherDesc, 2},
    {kMscItfDesc, kMscEpDesc, nullptr, nullptr, 2},
    {kSerialItfDesc, kSerialEpDesc, nullptr, nullptr, 2},
};
const usb_full_config_t kFullConfig = {kConfigDesc, kIadDesc, kInterfaces, DEVICE_INTERFACE_MAX};
const USB_FullConfigStruct kConfigInfo[1] = {{nullptr, {&kFullConfig, nullptr, nullptr}}};

// --------------------------------------------------------------- RAM disk
int32_t prvRamGetMaxLUN(uint8_t *LUN, void *) {
    *LUN = 0;
    return 0;
}
// Shared by the hooks that have nothing to do in RAM: initialise, readiness, write protection and
// the next read step.
int32_t prvRamZero(uint8_t, void *) {
    return 0;
}
int32_t prvRamGetCapacity(uint8_t, uint32_t *BlockNum, uint32_t *BlockSize, void *) {
    *BlockNum = USB_APP_RAMDISK_BLOCKS;
    *BlockSize = USB_APP_RAMDISK_BLOCK_SIZE;
    return 0;
}
// Bounds in 64 bits: an address near 2^32 blocks must not wrap to the start.
int32_t prvRamPre(uint8_t, uint32_t BlockAddress, uint32_t BlockNums, void *) {
    if ((uint64_t{BlockAddress} + BlockNums) * USB_APP_RAMDISK_BLOCK_SIZE > kRamDiskBytes) return -1;
    // Cannot overflow, as the check above keeps the product within the disk's size.
    prvApp.tUDisk.CurAddress = BlockAddress * USB_APP_RAMDISK_BLOCK_SIZE;
    return 0;
}
// Hands out a pointer into the disk itself, without a copy. CurAddress moves on, so successive
// calls continue through the range that prvRamPre opened.
int32_t prvRamRead(uint8_t, uint32_t Len, uint8_t **pOutData, uint32_t *pOutLen, void *) {
    // Checked again because Len comes with each call and is not tied to the block count given to
    // prvRamPre.
    if (uint64_t{prvApp.tUDisk.CurAddress} + Len > kRamDiskBytes) return -1;
    *pOutData = prvApp.tUDisk.VirtualData + prvApp.tUDisk.CurAddress;
    *pOutLen = Len;
    prvApp.tUDisk.CurAddress += Len;
    return 0;
}
int32_t prvRamWrite(uint8_t, uint8_t *Data, uint32_t Len, void *) {
    if (uint64_t{prvApp.tUDisk.CurAddress} + Len > kRamDiskBytes) return -1;
    memcpy(prvApp.tUDisk.VirtualData + prvApp.tUDisk.CurAddress, Data, Len);
    prvApp.tUDisk.CurAddress += Len;
    return 0;
}
int32_t prvRamUserCmd(void *, void *) {
    return -1;
}

} // namespace

extern "C" {

const uint8_t USB_MSC_Page00InquiryData[6] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x80};
const uint8_t USB_MSC_Page80InquiryData[8] = {0x00, 0x80, 0x00, 0x08, 0x20, 0x20, 0x20, 0x20};
// A whole caching page (20 bytes) behind the header, with mode data lengths
// that say what is sent: a host reads no further than the answer goes.
const uint8_t USB_MSC_ModeSense6Data[USB_MSC_MODE_SENSE6_LEN] = {0x17, 0x00, 0x00, 0x00, 0x08, 0x12};
const uint8_t USB_MSC_ModeSense10Data[USB_MSC_MODE_SENSE10_LEN] = {0x00, 0x1A, 0x00, 0x00, 0x00,
                                                                   0x00, 0x00, 0x00, 0x08, 0x12};

} // extern "C"

namespace {

// Same positional order as the card's table. prvRamPre serves reads and writes alike, since both
// need only the bounds check and a start address.
const USB_StorageSCSITypeDef kRamDiskFun = {
    prvRamGetMaxLUN,
    prvRamZero,
    prvRamGetCapacity,
    prvRamZero,
    prvRamZero,
    prvRamPre,
    prvRamRead,
    prvRamZero,
    prvRamPre,
    prvRamWrite,
    prvRamUserCmd,
    kStandardInquiry,
    USB_MSC_Page00InquiryData,
    USB_MSC_Page80InquiryData,
    USB_MSC_ModeSense6Data,
    USB_MSC_ModeSense10Data,
};

// The cache becomes the transfer; a fresh cache takes its place.
void prvCacheToTx(Buffer_Struct &tx, Buffer_Struct &cache, uint32_t size) {
    // Moves ownership without copying the bytes. tx must hold no buffer at this point or that one
    // would be lost, and cache is emptied before OS_InitBuffer so that the two never share memory.
    tx = cache;
    cache = {nullptr, 0, 0};
    OS_InitBuffer(&cache, size);
}

// Up to Len received bytes taken from the front (with no Data or Len 0, the
// count held); an emptied buffer that grew is brought back to its size.
uint32_t prvTake(Buffer_Struct &rx, uint8_t *Data, uint32_t Len, uint32_t size) {
    if (!Data || !Len) return rx.Pos;
    uint32_t n = Len < rx.Pos ? Len : rx.Pos;
    // The bytes are copied out before the rest moves to the front. The caller must have masked the
    // receiving endpoint, because its callback appends to the same buffer.
    memcpy(Data, rx.Data, n);
    OS_BufferRemove(&rx, n);
    // A UART buffer that grew to 32768 bytes goes back to 8192 once it is read empty.
    if (!rx.Pos && rx.MaxLen > size) OS_ReInitBuffer(&rx, size);
    return n;
}

// ---------------------------------------------------------- virtual UART
void prvUartSendCache() {
    // Call only with no transfer in flight, and with the endpoint's interrupt masked or from its
    // own callback.
    prvCacheToTx(prvVUart.TxBuf, prvVUart.TxCacheBuf, kUartCache);
    USB_StackTxEpData(prvVUart.USB_ID, prvVUart.ToHostEpIndex, prvVUart.TxBuf.Data, prvVUart.TxBuf.Pos,
                      0xFFFFFFFFu, 0);
}

// Reached from the control line request and also from the first data packet, so the open event can
// arrive more than once for a session.
void prvUartOpen() {
    prvVUart.USBOnOff = 1;
    // A transfer in flight keeps its buffer; only an idle one is replaced.
    if (!prvVUart.TxBuf.Data && prvVUart.TxCacheBuf.Pos) {
        DBG_Printf("%s %d:send cache data %ubyte\r\n", __FUNCTION__, __LINE__,
                   static_cast<unsigned>(prvVUart.TxCacheBuf.Pos));
        prvUartSendCache();
    }
    prvUartEvent(UART_CB_CONNECTED);
}

void prvUartClose() {
    prvVUart.USBOnOff = 0;
    // Drops what was not yet sent. A transfer already in flight keeps its buffer until prvSerialCB
    // sees it end.
    OS_DeInitBuffer(&prvVUart.TxCacheBuf);
    prvUartEvent(UART_CB_ERROR);
}

int32_t prvUartRxTimeout(void *, void *) {
    prvUartEvent(UART_CB_RX_TIMEOUT);
    return 0;
}

// Serves both directions of the serial endpoint: received data is stored and announced, and a
// finished transfer to the host starts the next one from the cache.
int32_t prvSerialCB(void *pData, void *) {
    auto *d = static_cast<USB_EndpointDataStruct *>(pData);
    if (d->IsToDevice) {
        // A host program may send data without ever setting the control lines, so data counts as
        // opening the port.
        if (!prvVUart.USBOnOff) prvUartOpen();
        Buffer_Struct &rx = prvVUart.RxBuf;
        // Doubles from 8192 to 16384 and then 32768, where growth stops and the endpoint is held
        // instead.
        if (rx.Pos + d->Len > rx.MaxLen && rx.MaxLen * 2 <= kUartRxMax) OS_ReSizeBuffer(&rx, rx.MaxLen * 2);
        // The endpoint is masked before the buffer can overflow, so this fits.
        OS_BufferWriteLimit(&rx, d->Data, d->Len);
        // Holds only at full size: at 32768 bytes with 32705 used, 63 are free and another 64-byte
        // packet might not fit. Core_VUartRxBufferRead or Core_VUartRxBufferClear lifts the hold.
        if (rx.MaxLen - rx.Pos < kSerialPacket && rx.MaxLen * 2 > kUartRxMax) {
            prvVUart.RxHeld = 1;
            USB_StackEpIntOnOff(d->USB_ID, prvVUart.ToDeviceEpIndex, 1, 0);
        }
        // While IsDataStage is set the announcement is left to the timer, so a run of packets can
        // reach the reader as one UART_CB_RX_TIMEOUT after the pause.
        if (d->IsDataStage && prvVUart.RxTimeoutUS && prvVUart.RxTimer) {
            Timer_StartUS(prvVUart.RxTimer, prvVUart.RxTimeoutUS, 0);
        } else {
            // The timer is stopped first, so that the same data is not announced a second time as
            // a timeout.
            if (prvVUart.RxTimer) Timer_Stop(prvVUart.RxTimer);
            prvUartEvent(UART_CB_RX_NEW);
        }
        return 0;
    }
    // This length does not stand for a finished transfer, so the buffer must not be freed.
    if (d->Len == 0xFFFFFFFFu) return 0;
    // The sent buffer goes first, because prvUartSendCache overwrites TxBuf.
    OS_DeInitBuffer(&prvVUart.TxBuf);
    if (prvVUart.TxCacheBuf.Pos)
        prvUartSendCache();
    else
        prvUartEvent(UART_CB_TX_ALL_DONE);
    return 0;
}

// -------------------------------------------------------------- HID
void prvHIDSendCache() {
    prvCacheToTx(prvHID.TxBuf, prvHID.TxCacheBuf, kHidCache);
    USB_StackTxEpData(prvHID.USB_ID, prvHID.ToHostEpIndex, prvHID.TxBuf.Data, prvHID.TxBuf.Pos,
                      prvHID.TxBuf.Pos, 1);
}

// Mirrors prvSerialCB without the hold: received reports are stored up to a fixed limit, and each
// finished transfer sends the cache or reports that all is done.
int32_t prvHIDCB(void *pData, void *) {
    auto *d = static_cast<USB_EndpointDataStruct *>(pData);
    if (d->IsToDevice) {
        // A packet from the host proves that it is using the interface, even if no set-idle
        // request came.
        prvHIDSetReady(1);
        // With 8190 bytes held, an 8-byte report would make 8198 and is dropped. The event is
        // still sent, so a reader must go by the count it gets.
        if (d->Len && prvHID.RxBuf.Pos + d->Len <= kHidRxMax) OS_BufferWrite(&prvHID.RxBuf, d->Data, d->Len);
        prvHIDEvent(USB_HID_NEW_DATA);
        return 0;
    }
    if (d->Len == 0xFFFFFFFFu) return 0;
    OS_DeInitBuffer(&prvHID.TxBuf);
    if (prvHID.TxCacheBuf.Pos)
        prvHIDSendCache();
    else
        prvHIDEvent(USB_HID_SEND_DONE);
    return 0;
}

// -------------------------------------------------------- mass storage
int32_t prvMSCCB(void *pData, void *) {
    // Storage work can wait on the card, which an interrupt must not do. The event and its data
    // are copied to the heap for prvTask, because the originals may be reused before the task
    // runs.
    auto *d = static_cast<USB_EndpointDataStruct *>(pData);
    auto *copy = static_cast<USB_EndpointDataStruct *>(__wrap_malloc(sizeof(*d)));
    if (!copy) return 0;
    *copy = *d;
    // The borrowed pointers are cleared at once, so the copy never carries an address it does not
    // own.
    copy->Data = nullptr;
    copy->pLastRequest = nullptr;
    if (d->IsToDevice && d->Data && d->Len && d->Len != 0xFFFFFFFFu) {
        copy->Data = static_cast<uint8_t *>(__wrap_malloc(d->Len));
        if (!copy->Data) {
            __wrap_free(copy);
            return 0;
        }
        memcpy(copy->Data, d->Data, d->Len);
    } else {
        // Without data the length is 0, also where it was 0xFFFFFFFF, so Len never promises bytes
        // that Data does not hold.
        copy->Len = 0;
    }
    // The pointer travels as a 32-bit event parameter, which needs addresses that fit in 32 bits.
    // Once posted, both blocks belong to prvTask; if posting fails they are still owned here and
    // freed below.
    if (Task_SendEventResult(prvApp.hTaskHandle, USBD_MSC_CB,
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy)), 0, d->USB_ID) != 0) {
        __wrap_free(copy->Data);
        __wrap_free(copy);
    }
    return 0;
}

// ------------------------------------------------------- class requests
int32_t prvEp0Answer(USB_EndpointDataStruct *d, const void *data, uint32_t len) {
    // The host gets no more than it asked for: of the 34-byte custom report, a request for 8 bytes
    // gets 8 and a request for 64 gets 34. The data is passed by pointer, so callers use static
    // storage.
    uint16_t want = d->pLastRequest->wLength;
    USB_StackTxEpData(d->USB_ID, 0, const_cast<void *>(data), len < want ? len : want, want, 1);
    return 0;
}

int32_t prvClassRequest(void *pData, void *) {
    auto *d = static_cast<USB_EndpointDataStruct *>(pData);
    // -9 is the answer for each request that this callback does not take.
    if (d->IsDataStage || !d->pLastRequest) return -9;
    const usb_device_request_t &r = *d->pLastRequest;
    switch (r.bRequest) {
    case 0x22: // set control line state
        if ((r.wIndex & 0xFF) != DEVICE_INTERFACE_SERIAL_SN) return -9;
        // Bit 0 of wValue tells whether a terminal is present and bit 1 is the request to send. 1
        // and 3 open the port and 0 closes it; 2 changes nothing.
        if (r.wValue == 1 || r.wValue == 3) {
            prvUartOpen();
        } else if (r.wValue == 0) {
            prvUartClose();
        }
        return 0;
    case 0xFE: // GET MAX LUN
        // The active disk's hook fills in the unit number, so the answer follows a change between
        // RAM disk and card.
        if (prvApp.tSCSI.pSCSIUserFunList->GetMaxLUN)
            prvApp.tSCSI.pSCSIUserFunList->GetMaxLUN(&prvApp.tSCSI.LogicalUnitNum, prvApp.tSCSI.pUserData);
        prvMaxLunAnswer = prvApp.tSCSI.LogicalUnitNum;
        return prvEp0Answer(d, &prvMaxLunAnswer, 1);
    case 0xFF: // mass-storage reset
        return 0;
    case 0x06:
        // Takes only a standard request for descriptor type 0x22, the HID report descriptor.
        if ((r.bmRequestType & 0x60) == 0 && (r.wValue >> 8) == 0x22)
            return prvEp0Answer(d, prvApp.pHIDReport, prvApp.HIDReportLen);
        return -9;
    case 0x0A: // set idle
        // Hosts send this while setting up a HID interface, so it serves as the sign that reports
        // will be collected.
        prvHIDSetReady(1);
        return 0;
    default:
        return -9;
    }
}

// Cleans up what a disconnect ends: the host that opened the port is gone.
void prvAfterDisconnect() {
    prvHIDSetReady(0);
    USB_MSCReset(&prvApp.tSCSI);
    // Masked so that a completion in prvSerialCB cannot use or free the buffers during the
    // cleanup. RxBuf is left alone: bytes received before the disconnect can still be read.
    USB_StackEpIntOnOff(prvVUart.USB_ID, prvVUart.ToHostEpIndex, 0, 0);
    prvVUart.USBOnOff = 0;
    OS_DeInitBuffer(&prvVUart.TxBuf);
    OS_DeInitBuffer(&prvVUart.TxCacheBuf);
    USB_StackEpIntOnOff(prvVUart.USB_ID, prvVUart.ToHostEpIndex, 0, 1);
    // Sent after unmasking, so the callback does not run with the endpoint blocked.
    prvUartEvent(UART_CB_ERROR);
}

int32_t prvStateCB(void *pData, void *) {
    auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData));
    // The value packs the event type above bit 8 and the USB number in the low byte.
    if ((v >> 8) == USBD_BUS_TYPE_ENABLE_CONNECT) USB_StackStartDevice(static_cast<uint8_t>(v & 0xFF));
    return 0;
}

// Bus resets, restarts through kRestartAction and storage commands are handled one after another
// here, so they do not run into each other.
void prvTask(void *) {
    for (;;) {
        OS_EVENT ev;
        if (Task_GetEvent(prvApp.hTaskHandle, CORE_EVENT_ID_ANY, &ev, nullptr, 0) != 0) continue;
        if (ev.ID == USB_HW_ACTION) {
            auto id = static_cast<uint8_t>(ev.Param1);
            switch (ev.Param2) {
            case 0:
                DBG_Printf("%s %d:USB%d reset\r\n", __FUNCTION__, __LINE__, id);
                Task_DelayMS(1);
                // The application drops its transfers and buffers before the stack does its own
                // cleanup.
                prvAfterDisconnect();
                USB_StackDeviceAfterDisconnect(id);
                break;
            case 2:
                DBG_Printf("%s %d:USB%d suspend\r\n", __FUNCTION__, __LINE__, id);
                break;
            case 3:
                Task_DelayMS(20);
                USB_ResumeEnd(USB_GetHandle());
                break;
            case kRestartAction:
                // Restarting from the task means that no storage command is being handled
                // meanwhile.
                Core_USBDefaultDeviceStart(id);
                break;
            default:
                break;
            }
        } else if (ev.ID == USBD_MSC_CB) {
            auto *d = reinterpret_cast<USB_EndpointDataStruct *>(uintptr_t{ev.Param1});
            USB_MSCHandle(d, &prvApp.tSCSI);
            // The end of the ownership that prvMSCCB passed on; USB_MSCHandle must not keep the
            // pointer.
            __wrap_free(d->Data);
            __wrap_free(d);
            // A long run of storage events can keep this task busy, so the watchdog is fed after
            // each one.
            WDT_Feed();
        }
    }
}

void prvSetDiskHooks(const USB_StorageSCSITypeDef *fun, void *ctx, uint32_t timeout) {
    // The hooks and their context belong together: the card's functions cast pUserData to the
    // card's control, while the RAM disk ignores it.
    prvApp.tSCSI.pSCSIUserFunList = fun;
    prvApp.tSCSI.pUserData = ctx;
    prvApp.tSCSI.ReadTimeout = timeout;
}

void prvRestartIfStarted(uint8_t USB_ID) {
    if (!prvApp.IsStart) return;
    DBG_Printf("%s %d:reboot usb\r\n", __FUNCTION__, __LINE__);
    Core_USBDefaultDeviceStart(USB_ID);
}

void prvAttach(void *pSDHC) {
    auto *card = static_cast<SDHC_SPICtrlStruct *>(pSDHC);
    prvApp.pSDHC = pSDHC;
    prvSetDiskHooks(&prvSDHC_SCSIFun, pSDHC, kSdReadTimeoutMs);
    // The caches must exist before the card gets the pointer. With 8192 bytes, a cache holds 16
    // blocks.
    DBuffer_ReInit(&prvApp.DataBuf, kSdCache);
    card->SCSIDataBuf = &prvApp.DataBuf;
    card->USBDelayTime = 0;
    prvApp.IsUSBAttachSDHC = 1;
}

} // namespace

extern "C" {

// Only posts the action; the work is done in prvTask, so the caller never waits for it.
void Core_USBAction(uint8_t USB_ID, uint8_t Action, void *) {
    Task_SendEvent(prvApp.hTaskHandle, USB_HW_ACTION, USB_ID, Action, 0);
}

// Must run before any bus action or storage event, since both are posted to the task created here.
void Core_USBAppGlobalInit(void) {
    prvApp.VID = 0x1782;
    prvApp.PID = 0x4E00;
    prvApp.tUDisk.BlockSize = USB_APP_RAMDISK_BLOCK_SIZE;
    prvApp.tUDisk.BlockTotalNums = USB_APP_RAMDISK_BLOCKS;
    prvApp.hTaskHandle = Task_Create(prvTask, nullptr, 1024, 5, "usb app");
}
TASK_FUN_EXPORT(Core_USBAppGlobalInit, 03);

int32_t Core_USBDefaultDeviceStart(uint8_t USB_ID) {
    USB_StackPowerOnOff(USB_ID, 1);
    // Stopped before the descriptors and buffers below are rewritten, because this function also
    // restarts a running device.
    USB_StackStop(USB_ID);

    prvHID.IsReady = 0;
    prvHID.USB_ID = USB_ID;
    prvHID.ToHostEpIndex = prvHID.ToDeviceEpIndex = kHidEp;
    prvApp.tUDisk.BlockSize = USB_APP_RAMDISK_BLOCK_SIZE;
    prvApp.tUDisk.BlockTotalNums = USB_APP_RAMDISK_BLOCKS;
    prvApp.tSCSI.ToHostEpIndex = prvApp.tSCSI.ToDeviceEpIndex = kMscEp;
    prvApp.tSCSI.LogicalUnitNum = 0;

    // Keyboard mode keeps 8-byte reports whatever size was set; HIDSize counts only in the custom
    // mode.
    uint8_t size = prvApp.HIDMode ? prvApp.HIDSize : 8;
    if (prvApp.HIDMode) {
        prvCustomReport[10] = prvCustomReport[28] = size;
        prvApp.pHIDReport = prvCustomReport;
        prvApp.HIDReportLen = sizeof(prvCustomReport);
    } else {
        prvApp.pHIDReport = kKeyboardReport;
        prvApp.HIDReportLen = sizeof(kKeyboardReport);
    }
    // Report descriptor and endpoint descriptor must state the same size, so both are set from
    // this one value.
    prvHidEpDesc[4] = prvHidEpDesc[11] = size;
    // The RAM disk is only the default; a card attached earlier stays in place across a restart.
    if (!prvApp.tSCSI.pSCSIUserFunList) prvSetDiskHooks(&kRamDiskFun, nullptr, 0);
    if (!prvHID.CB) prvHID.CB = prvNoCB;
    OS_ReInitBuffer(&prvHID.TxCacheBuf, kHidCache);
    OS_DeInitBuffer(&prvHID.TxBuf);

    // Low byte first, as USB descriptors require: 0x1782 is stored as 82 17.
    prvDeviceDesc[8] = static_cast<uint8_t>(prvApp.VID);
    prvDeviceDesc[9] = static_cast<uint8_t>(prvApp.VID >> 8);
    prvDeviceDesc[10] = static_cast<uint8_t>(prvApp.PID);
    prvDeviceDesc[11] = static_cast<uint8_t>(prvApp.PID >> 8);

    USB_StackClearSetup(USB_ID);
    USB_StackSetDeviceBusPower(USB_ID, 1);
    // The callbacks, descriptors and strings are registered while the device is stopped, so the
    // host's first request finds them complete.
    USB_StackSetEpCB(USB_ID, 0, prvClassRequest, nullptr);
    USB_StackSetEpCB(USB_ID, kHidEp, prvHIDCB, reinterpret_cast<void *>(uintptr_t{USB_ID}));
    USB_StackSetEpCB(USB_ID, kMscEp, prvMSCCB, reinterpret_cast<void *>(uintptr_t{USB_ID}));
    USB_StackSetEpCB(USB_ID, kSerialEp, prvSerialCB, nullptr);
    USB_StackSetDeviceConfig(USB_ID, prvDeviceDesc, kConfigInfo, 1, kStringNum, prvStateCB, nullptr);
    USB_StackSetString(USB_ID, USBD_IDX_LANGID_STR, kLangId, sizeof(kLangId));
    for (uint8_t i = 1; i < kStringNum; i++) {
        // Manufacturer to configuration carry their terminating zero.
        uint32_t len = static_cast<uint32_t>(strlen(kStrings[i])) + (i < USBD_IDX_INTERFACE0_STR ? 1 : 0);
        USB_StackSetCharString(USB_ID, i, reinterpret_cast<const uint8_t *>(kStrings[i]), len);
    }

    prvVUart.USBOnOff = 0;
    prvVUart.RxHeld = 0;
    // Created once and reused by later starts.
    if (!prvVUart.RxTimer) prvVUart.RxTimer = Timer_Create(prvUartRxTimeout, nullptr, nullptr);
    if (!prvVUart.CB) prvVUart.CB = prvNoCB;
    prvVUart.RxTimeoutUS = 150;
    OS_DeInitBuffer(&prvVUart.TxBuf);
    OS_ReInitBuffer(&prvVUart.TxCacheBuf, kUartCache);
    // Received bytes that nobody read do not survive a restart.
    OS_ReInitBuffer(&prvVUart.RxBuf, kUartCache);
    prvVUart.USB_ID = USB_ID;
    prvVUart.ToHostEpIndex = prvVUart.ToDeviceEpIndex = kSerialEp;

    USB_MSCReset(&prvApp.tSCSI);
    // The last step, after which interrupts may use everything prepared above.
    int32_t r = USB_StackStartDevice(USB_ID);
    // Set whatever the stack returned, so a later attach recovery or detach tries the start again.
    prvApp.IsStart = 1;
    return r;
}

uint8_t Core_USBIsStarted(uint8_t) {
    return prvApp.IsStart;
}

void Core_USBSetID(uint8_t, uint16_t VID, uint16_t PID) {
    prvApp.VID = VID;
    prvApp.PID = PID;
}

void Core_USBSetHIDMode(uint8_t, uint8_t HIDMode, uint8_t BuffSize) {
    prvApp.HIDMode = HIDMode;
    // Other sizes fall back to 8: a request for 24 gives 8.
    prvApp.HIDSize = (BuffSize == 8 || BuffSize == 16 || BuffSize == 32 || BuffSize == 64) ? BuffSize : 8;
}

// Switches the hooks without a restart, unlike the recovery call. A host that is already connected
// is not made to look at the disk again.
void Core_UDiskAttachSDHC(uint8_t, void *pSDHC) {
    if (!pSDHC) return;
    prvAttach(pSDHC);
}

void Core_UDiskAttachSDHCRecovery(uint8_t USB_ID, void *pSDHC) {
    // Acts only if a card was attached before and the attachment was not ended by a detach with
    // null.
    if (!prvApp.IsUSBAttachSDHC || !pSDHC) return;
    DBG_Printf("%s %d:recovery attach %d, %x\r\n", __FUNCTION__, __LINE__, USB_ID,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(pSDHC)));
    prvAttach(pSDHC);
    prvRestartIfStarted(USB_ID);
}

void Core_UDiskDetachSDHC(uint8_t USB_ID, void *pSDHC) {
    // A card that is not the attached one cannot detach it; null detaches whichever is attached.
    if (pSDHC && pSDHC != prvApp.pSDHC) return;
    if (prvApp.IsUSBAttachSDHC) {
        // The card must lose the pointer before DBuffer_DeInit frees the caches, or its next read
        // would fill freed memory. pSDHC may already be null here after an earlier detach that
        // named the card.
        if (prvApp.pSDHC) static_cast<SDHC_SPICtrlStruct *>(prvApp.pSDHC)->SCSIDataBuf = nullptr;
        prvSetDiskHooks(&kRamDiskFun, nullptr, 0);
        prvApp.pSDHC = nullptr;
        DBuffer_DeInit(&prvApp.DataBuf);
        DBG_Printf("%s %d:detach %d, %x\r\n", __FUNCTION__, __LINE__, USB_ID,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(pSDHC)));
        if (!pSDHC) {
            prvApp.IsUSBAttachSDHC = 0;
            DBG_Printf("%s %d:free attach %d, %x\r\n", __FUNCTION__, __LINE__, USB_ID, 0u);
        }
    }
    // The restart makes the host enumerate again and see the RAM disk's capacity in place of the
    // card's.
    prvRestartIfStarted(USB_ID);
}

void *Core_UDiskAttachedSDHC(uint8_t) {
    return prvApp.pSDHC;
}

uint8_t *Core_UDiskRamData(uint8_t) {
    return prvApp.tUDisk.VirtualData;
}

void Core_VHIDInit(uint8_t, CBFuncEx_t CB) {
    prvHID.CB = CB ? CB : prvNoCB;
}

uint8_t Core_VHIDIsReady(uint8_t) {
    return prvHID.IsReady;
}

// Turns text into 8-byte keyboard reports in the cache, packing up to six keys into one report.
// The text "abA" gives one report with a and b, a release, one with shifted A, a release and the
// closing release: 40 bytes.
void Core_VHIDUploadData(uint8_t USB_ID, const uint8_t *Data, uint32_t Len) {
    if (!prvHID.IsReady || !Data || !Len) return;
    // From here prvHIDCB cannot move the cache into a transfer while it grows, so every way out
    // must unmask again.
    USB_StackEpIntOnOff(USB_ID, prvHID.ToHostEpIndex, 0, 0);
    Buffer_Struct &c = prvHID.TxCacheBuf;
    // Each key may take a report and its release, and one release ends the text.
    uint64_t need = uint64_t{c.Pos} + 16ull * Len + 8;
    if (need > UINT32_MAX || (need > c.MaxLen && !OS_ReSizeBuffer(&c, static_cast<uint32_t>(need)))) {
        USB_StackEpIntOnOff(USB_ID, prvHID.ToHostEpIndex, 0, 1);
        return;
    }
    uint8_t report[8] = {};
    uint32_t keys = 0;
    uint8_t prev = 0, shift = 0;
    // Writes the collected keys followed by an empty report that releases them, then starts a new
    // one.
    auto close = [&] {
        memcpy(c.Data + c.Pos, report, 8);
        memset(c.Data + c.Pos + 8, 0, 8);
        c.Pos += 16;
        memset(report, 0, 8);
        keys = 0;
    };
    for (uint32_t i = 0; i < Len; i++) {
        uint16_t kv = USB_HIDGetValueFromAscii(Data[i]);
        auto code = static_cast<uint8_t>(kv);
        auto sh = static_cast<uint8_t>(kv >> 8);
        // A report is closed when its six slots are full, when shift changes, since that applies
        // to the whole report, when a key repeats, which needs a release in between, and after
        // Enter (0x28), so that no later key shares its report.
        if (keys && (keys == 6 || sh != shift || code == prev || prev == 0x28)) close();
        if (!keys) {
            shift = sh;
            // Bit 5 of the modifier byte is the right shift key.
            report[0] = sh ? 0x20 : 0;
        }
        report[2 + keys++] = code;
        prev = code;
    }
    if (keys) close();
    memset(c.Data + c.Pos, 0, 8);
    c.Pos += 8;
    // If a transfer is in flight, its completion sends the cache; starting here would overwrite
    // TxBuf.
    if (!prvHID.TxBuf.Data) prvHIDSendCache();
    USB_StackEpIntOnOff(USB_ID, prvHID.ToHostEpIndex, 0, 1);
}

void Core_VHIDSendRawData(uint8_t USB_ID, const uint8_t *Data, uint32_t Len) {
    if (!prvHID.IsReady || !Data || !Len) return;
    USB_StackEpIntOnOff(USB_ID, prvHID.ToHostEpIndex, 0, 0);
    Buffer_Struct &c = prvHID.TxCacheBuf;
    // Rounded up to whole 8-byte reports: 13 bytes become 16, with zeros added. A Len close to
    // 2^32 wraps to a smaller value, which the test of padded against Len catches.
    uint32_t padded = (Len + 7) & ~7u;
    uint64_t need = uint64_t{c.Pos} + padded;
    if (padded >= Len && need <= UINT32_MAX &&
        (need <= c.MaxLen || OS_ReSizeBuffer(&c, static_cast<uint32_t>(need)))) {
        memcpy(c.Data + c.Pos, Data, Len);
        memset(c.Data + c.Pos + Len, 0, padded - Len);
        c.Pos += padded;
        if (!prvHID.TxBuf.Data) prvHIDSendCache();
    }
    USB_StackEpIntOnOff(USB_ID, prvHID.ToHostEpIndex, 0, 1);
}

void Core_VHIDUploadStop(uint8_t USB_ID) {
    USB_StackEpIntOnOff(USB_ID, prvHID.ToHostEpIndex, 0, 0);
    // The transfer is stopped before its buffer is freed, as the endpoint may still be reading
    // from it.
    USB_StackStopDeviceTx(USB_ID, prvHID.ToHostEpIndex, 0);
    OS_DeInitBuffer(&prvHID.TxBuf);
    // Drops the waiting reports but keeps the cache's memory for the next upload.
    prvHID.TxCacheBuf.Pos = 0;
    USB_StackEpIntOnOff(USB_ID, prvHID.ToHostEpIndex, 0, 1);
}

uint32_t Core_VHIDRxBufferRead(uint8_t USB_ID, uint8_t *Data, uint32_t Len) {
    // Masks the direction from the host, where prvHIDCB appends to RxBuf. A call with null Data or
    // Len 0 only returns the count.
    USB_StackEpIntOnOff(USB_ID, prvHID.ToDeviceEpIndex, 1, 0);
    uint32_t n = prvTake(prvHID.RxBuf, Data, Len, kHidCache);
    USB_StackEpIntOnOff(USB_ID, prvHID.ToDeviceEpIndex, 1, 1);
    return n;
}

// Only the callback matters: a virtual port has no line settings, so the serial parameters are
// ignored.
void Core_VUartInit(uint8_t, uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, CBFuncEx_t CB) {
    prvVUart.CB = CB ? CB : prvNoCB;
}

void Core_VUartDeInit(uint8_t UartID) {
    // Output is stopped before the callback goes.
    Core_VUartBufferTxStop(UartID);
    prvVUart.CB = prvNoCB;
}

void Core_VUartSetCb(uint8_t, CBFuncEx_t CB) {
    prvVUart.CB = CB ? CB : prvNoCB;
}

uint8_t Core_VUartIsOpen(uint8_t) {
    return prvVUart.USBOnOff;
}

int32_t Core_VUartBufferTx(uint8_t, const uint8_t *Data, uint32_t Len) {
    // A closed port refuses data, so nothing piles up for a host that is not listening.
    if (!prvVUart.USBOnOff) return -1;
    if (!Len) return 0;
    uint8_t id = prvVUart.USB_ID;
    USB_StackEpIntOnOff(id, prvVUart.ToHostEpIndex, 0, 0);
    int32_t r = 0;
    // Closing the port or a disconnect frees the cache, so it may have to be made again here.
    if (!prvVUart.TxCacheBuf.Data) OS_InitBuffer(&prvVUart.TxCacheBuf, kUartCache);
    if (OS_BufferWrite(&prvVUart.TxCacheBuf, Data, Len) != 0)
        r = -1;
    else if (!prvVUart.TxBuf.Data)
        prvUartSendCache();
    USB_StackEpIntOnOff(id, prvVUart.ToHostEpIndex, 0, 1);
    return r;
}

uint32_t Core_VUartTxBufferLen(uint8_t) {
    // A transfer in flight counts in full until it has ended; it does not shrink as packets leave.
    return (prvVUart.TxBuf.Data ? prvVUart.TxBuf.Pos : 0) + prvVUart.TxCacheBuf.Pos;
}

void Core_VUartBufferTxStop(uint8_t) {
    uint8_t id = prvVUart.USB_ID;
    USB_StackEpIntOnOff(id, prvVUart.ToHostEpIndex, 0, 0);
    // Stop first, then free: the endpoint may still be reading the buffer.
    if (prvVUart.TxBuf.Data) USB_StackStopDeviceTx(id, prvVUart.ToHostEpIndex, 0);
    OS_DeInitBuffer(&prvVUart.TxBuf);
    prvVUart.TxCacheBuf.Pos = 0;
    USB_StackEpIntOnOff(id, prvVUart.ToHostEpIndex, 0, 1);
}

uint32_t Core_VUartRxBufferRead(uint8_t, uint8_t *Data, uint32_t Len) {
    uint8_t id = prvVUart.USB_ID;
    USB_StackEpIntOnOff(id, prvVUart.ToDeviceEpIndex, 1, 0);
    Buffer_Struct &rx = prvVUart.RxBuf;
    uint32_t n = prvTake(rx, Data, Len, kUartCache);
    // The hold ends only when a whole packet fits again. Asking for the count while the buffer is
    // full therefore leaves the endpoint masked, which keeps prvSerialCB from running out of room.
    if (prvVUart.RxHeld && rx.MaxLen - rx.Pos >= kSerialPacket) prvVUart.RxHeld = 0;
    if (!prvVUart.RxHeld) USB_StackEpIntOnOff(id, prvVUart.ToDeviceEpIndex, 1, 1);
    return n;
}

void Core_VUartRxBufferClear(uint8_t) {
    uint8_t id = prvVUart.USB_ID;
    USB_StackEpIntOnOff(id, prvVUart.ToDeviceEpIndex, 1, 0);
    // Emptying the buffer leaves room for a packet, so the hold can be lifted without a test. A
    // grown buffer keeps its size here; prvTake shrinks it later.
    prvVUart.RxBuf.Pos = 0;
    prvVUart.RxHeld = 0;
    USB_StackEpIntOnOff(id, prvVUart.ToDeviceEpIndex, 1, 1);
}

} // extern "C"
