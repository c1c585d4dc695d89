// USB device stack: the control pipe and the standard requests, the
// configuration descriptor assembled from per-interface parts, endpoint
// records and their receive buffers, bus events.
#include "core_usb_stack.h"

#include <string.h>

#include "core_debug.h"
#include "core_heap.h"
#include "core_pm.h"
#include "core_timer.h"
#include "core_usb.h"

namespace {

constexpr uint32_t kSetupLen = 8;
// The control endpoint waits this long for the host's data after a setup with a data stage; then
// the timer callback stalls it and drops what arrived.
constexpr uint32_t kWaitDataMs = 100;
// The descriptor takes two bytes per character plus a two-byte head: 126 characters give 254,
// while 127 would give 256 and not fit.
constexpr uint8_t kMaxCharString = 126; // bLength is one byte

// State for one controller per slot, indexed by USB_ID. Ep0Stage steers the control pipe: 0
// expects a setup packet, 1 waits for data from the host, 2 has an answer to send.
USB_StackCtrlStruct prvUSBCore[USB_MAX];
// Endpoint 0 sends by pointer after the handler has returned, so these small answers need static
// storage; a local variable would be gone by then.
uint16_t prvStatusAnswer[USB_MAX];
uint8_t prvConfigAnswer[USB_MAX];

// Stands in where no endpoint callback is registered. The nonzero result makes the receive paths
// stall the endpoint, so the host sees a refusal.
int32_t prvDummyEpCB(void *pData, void *) {
    auto *d = static_cast<USB_EndpointDataStruct *>(pData);
    DBG_Printf("%s %d:USB%d EP%d no work!\r\n", __FUNCTION__, __LINE__, d->USB_ID, d->EpIndex);
    return -6;
}
int32_t prvDummyStateCB(void *, void *) {
    return -6;
}

// Gives null for an id outside the table, which the public functions test before touching any
// state.
USB_StackCtrlStruct *Core(uint8_t id) {
    return id < USB_MAX ? &prvUSBCore[id] : nullptr;
}

// The speed indexes pFullConfig directly, so values above 2 are refused here. Null means there is
// no usable configuration, and callers have to test for it.
const usb_full_config_t *prvCurConfig(USB_StackCtrlStruct *s) {
    if (!s->Setup.pCurConfigInfo || s->Setup.CurSpeed > 2) return nullptr;
    return s->Setup.pCurConfigInfo->pFullConfig[s->Setup.CurSpeed];
}

void prvStall0(USB_StackCtrlStruct *s) {
    USB_SetDeviceEPStatus(s->pHWCtrl, 0, 0, USB_EP_STATUS_STALL);
}

// The endpoint records of the current configuration.
void prvInitEndpoints(USB_StackCtrlStruct *s) {
    const usb_full_config_t *cfg = prvCurConfig(s);
    if (!cfg) return;
    for (uint8_t i = 0; i < cfg->InterfaceNum; i++) {
        const usb_full_interface_t &itf = cfg->pInterfaceFullDesc[i];
        // Endpoint descriptors lie back to back, 7 bytes apart. Byte 2 holds the number in its low
        // four bits and the direction in bit 7: 0x81 is endpoint 1 to the host.
        for (uint8_t k = 0; k < itf.EndpointNum; k++) {
            const uint8_t *d = itf.pEndpointDesc + 7 * k;
            // Both directions of one endpoint number share this record, so the type and packet
            // size of the descriptor read last apply to both.
            USB_EndpointCtrlStruct &e = s->pEpCtrl[d[2] & 0x0F];
            e.XferType = d[3] & 3;
            // The packet size is little endian: bytes 0x00, 0x02 give 512.
            e.MaxPacketLen = static_cast<uint16_t>(d[4] | d[5] << 8);
            if (d[2] & 0x80) {
                e.ToHostEnable = 1;
            } else {
                e.ToDeviceEnable = 1;
                // Room for two full packets, so 512-byte packets get a 1024-byte buffer.
                OS_ReInitBuffer(&e.RxBuf, 2u * e.MaxPacketLen);
            }
        }
    }
}

// The host's toggles start at DATA0 after SET_CONFIGURATION; so do ours.
void prvResetToggles(USB_StackCtrlStruct *s) {
    // Endpoint 0 is left out because each SETUP packet restarts the toggle of a control pipe by
    // itself.
    for (uint8_t ep = 1; ep < USB_EP_QTY_MAX; ep++) {
        if (s->pEpCtrl[ep].ToHostEnable) USB_ResetEpDataToggle(s->pHWCtrl, ep, 0);
        if (s->pEpCtrl[ep].ToDeviceEnable) USB_ResetEpDataToggle(s->pHWCtrl, ep, 1);
    }
}

// Works in two passes: first add up the size, then copy the parts in the order a host expects. The
// current configuration and speed must be set beforehand, since prvCurConfig reads both.
void prvBuildConfig(USB_StackCtrlStruct *s) {
    const usb_full_config_t *cfg = prvCurConfig(s);
    OS_DeInitBuffer(&s->FullOtherSpeedConfigDataBuf);
    if (!cfg || !cfg->pConfigDesc) return;
    bool ss = s->Setup.CurSpeed == USB_DEVICE_SPEED_SUPER_SPEED;
    // Example at full speed with one interface, two endpoints and no extra descriptors: 9 + 9 + 2
    // * 7 = 32 bytes. At super speed an endpoint counts 13, its 7 bytes plus a 6-byte companion.
    uint32_t total = 9 + (cfg->pInterfaceAssocDesc ? 8 : 0);
    for (uint8_t i = 0; i < cfg->InterfaceNum; i++) {
        const usb_full_interface_t &itf = cfg->pInterfaceFullDesc[i];
        // Called with null, GetOtherDesc reports just its length. The later call that writes must
        // return the same length, because the buffer is sized from this one.
        total += 9 + (itf.GetOtherDesc ? itf.GetOtherDesc(nullptr) : 0) + (ss ? 13u : 7u) * itf.EndpointNum;
    }
    if (!OS_ReInitBuffer(&s->FullConfigDataBuf, total)) return;
    uint8_t *p = s->FullConfigDataBuf.Data;
    memcpy(p, cfg->pConfigDesc, 9);
    // The source descriptor is const and shared, so the fields known only at run time are patched
    // in the copy. A total of 32 is stored as 0x20, 0x00.
    p[2] = static_cast<uint8_t>(total);
    p[3] = static_cast<uint8_t>(total >> 8);
    // Values count from 1: 0 is "not configured" to a host (USB 2.0 9.4.7).
    p[5] = static_cast<uint8_t>(s->Setup.pCurConfigInfo - s->Setup.pConfigInfo + 1);
    // Bit 7 must be one by the USB standard, and bit 6 says self-powered. Both are only added: a
    // bit already set in the source descriptor stays set.
    p[7] |= 0x80;
    if (!s->BusPowered) p[7] |= 0x40;
    p += 9;
    if (cfg->pInterfaceAssocDesc) {
        memcpy(p, cfg->pInterfaceAssocDesc, 8);
        p += 8;
    }
    for (uint8_t i = 0; i < cfg->InterfaceNum; i++) {
        const usb_full_interface_t &itf = cfg->pInterfaceFullDesc[i];
        memcpy(p, itf.pInterfaceDesc, 9);
        p += 9;
        // Class descriptors belong between their interface and its endpoints; hosts attribute them
        // to the interface they follow.
        if (itf.GetOtherDesc) p += itf.GetOtherDesc(p);
        for (uint8_t k = 0; k < itf.EndpointNum; k++) {
            memcpy(p, itf.pEndpointDesc + 7 * k, 7);
            p += 7;
            // A super speed companion has to follow its own endpoint directly, hence the
            // interleaved copy from two separate tables.
            if (ss && itf.pEndpointSSCompDesc) {
                memcpy(p, itf.pEndpointSSCompDesc + 6 * k, 6);
                p += 6;
            }
        }
    }
    // Pos is the number of bytes really written, and GET_DESCRIPTOR sends that many.
    s->FullConfigDataBuf.Pos = static_cast<uint32_t>(p - s->FullConfigDataBuf.Data);
}

void prvSelectConfig(USB_StackCtrlStruct *s, uint8_t n) {
    // An index out of range, or a missing table, leaves the earlier selection in place.
    if (s->Setup.pConfigInfo && n < s->Setup.ConfigNum) s->Setup.pCurConfigInfo = &s->Setup.pConfigInfo[n];
}

// An answer on endpoint 0 (no copy): it goes out when the request returns.
int32_t prvAnswer(USB_StackCtrlStruct *s, const void *data, uint32_t len) {
    uint16_t want = s->LastRequest.wLength;
    // The host may ask for more or less than there is, and the smaller length is sent. A request
    // for 64 bytes of the 18-byte device descriptor sends 18, while XferMaxLen keeps the 64.
    USB_StackTxEpData(s->SelfID, 0, const_cast<void *>(data), len < want ? len : want, want, 0);
    return 0;
}

// Wraps a control request or its data for the endpoint 0 callback. The bytes are passed by
// pointer, and a nonzero result makes the caller stall the pipe.
int32_t prvCallEp0(USB_StackCtrlStruct *s, uint8_t is_data_stage, uint8_t *data, uint32_t len) {
    USB_EndpointCtrlStruct &e = s->pEpCtrl[0];
    USB_EndpointDataStruct d{};
    d.Data = data;
    d.Len = len;
    d.pLastRequest = &s->LastRequest;
    d.USB_ID = s->SelfID;
    d.EpIndex = 0;
    d.IsToDevice = 1;
    d.IsDataStage = is_data_stage;
    return e.CB ? e.CB(&d, e.pData) : -1;
}

bool prvHas(USB_StackCtrlStruct *s, uint32_t feature) {
    return (s->HWCaps.Feature & feature) != 0;
}

// Device features of CLEAR_FEATURE / SET_FEATURE: the status bit, or -1.
int32_t prvDeviceFeatureBit(USB_StackCtrlStruct *s, uint16_t value) {
    // The selector in the request is not the bit number in the status word: selector 48 maps to
    // bit 2, for example. A feature missing from the hardware capabilities is refused.
    switch (value) {
    case 1:
        return prvHas(s, USB_FEATURE_REMOTE_WAKEUP) ? 1 : -1;
    case 48:
        return prvHas(s, USB_FEATURE_U1) ? 2 : -1;
    case 49:
        return prvHas(s, USB_FEATURE_U2) ? 3 : -1;
    case 50:
        return prvHas(s, USB_FEATURE_LTM) ? 4 : -1;
    default:
        return -1;
    }
}

bool prvInterfaceInRange(USB_StackCtrlStruct *s, uint16_t index) {
    const usb_full_config_t *cfg = prvCurConfig(s);
    // The low byte of wIndex is the interface number; the high byte can carry option bits and must
    // not take part in the comparison.
    return cfg && (index & 0xFF) < cfg->InterfaceNum;
}

int32_t prvFeature(USB_StackCtrlStruct *s, bool set) {
    const usb_device_request_t &r = s->LastRequest;
    // With the stage at 0, prvEp0Setup finishes a successful request as one without a data stage.
    s->Ep0Stage = 0;
    // Setting a feature needs an addressed or configured device; clearing one is accepted in other
    // states too.
    if (set && s->DeviceState != USB_STATE_ADDRESSED && s->DeviceState != USB_STATE_CONFIGURED) return -1;
    switch (r.bmRequestType & 0x1F) {
    case 0: { // device
        int32_t bit = prvDeviceFeatureBit(s, r.wValue);
        if (bit < 0) return -1;
        if (set) {
            s->DeviceStatus = static_cast<uint16_t>(s->DeviceStatus | (1u << bit));
            // Remote wakeup is mirrored into the interface status, because GET_STATUS for an
            // interface answers from that word and not from DeviceStatus.
            if (bit == 1) s->InterfaceStatus |= 2;
        } else {
            s->DeviceStatus = static_cast<uint16_t>(s->DeviceStatus & ~(1u << bit));
            if (bit == 1) s->InterfaceStatus &= static_cast<uint16_t>(~2u);
        }
        return 0;
    }
    case 1: // interface
        if (!prvInterfaceInRange(s, r.wIndex)) return -1;
        if (!set) return r.wValue == 0 ? 0 : -1;
        if (r.wValue != 0) return 0;
        // For selector 0 the high byte of wIndex carries options: 0x100 suspends, 0x200 allows
        // remote wakeup. An index of 0x0302 suspends interface 2 and sets both wakeup bits.
        // Actions 2 and 3 are the ones a bus suspend and resume use.
        if (r.wIndex & 0x100) {
            Core_USBAction(s->SelfID, 2, s->pHWCtrl);
        } else {
            USB_ResumeStart(s->pHWCtrl);
            Core_USBAction(s->SelfID, 3, s->pHWCtrl);
        }
        if (r.wIndex & 0x200) {
            s->DeviceStatus |= 2;
            s->InterfaceStatus |= 2;
        } else {
            s->DeviceStatus &= static_cast<uint16_t>(~2u);
            s->InterfaceStatus &= static_cast<uint16_t>(~2u);
        }
        return 0;
    case 2: { // endpoint
        if (r.wValue != 0) return 0;
        uint8_t ep = r.wIndex & 0x0F;
        bool in = (r.wIndex & 0x80) != 0;
        USB_EndpointCtrlStruct &e = s->pEpCtrl[ep];
        // Binding the status word of the addressed direction lets one path serve both: wIndex 0x81
        // picks the to-host word of endpoint 1.
        uint16_t &st = in ? e.ToHostStatus : e.ToDeviceStatus;
        if (set) {
            st |= 1;
        } else {
            st &= static_cast<uint16_t>(~1u);
            // The halt ends on the wire too, and the toggle restarts at DATA0.
            if (ep) {
                USB_SetDeviceEPStatus(s->pHWCtrl, ep, in ? 0 : 1, USB_EP_STATUS_CLEAR);
                USB_ResetEpDataToggle(s->pHWCtrl, ep, in ? 0 : 1);
            }
        }
        return 0;
    }
    default:
        return -1;
    }
}

int32_t prvGetDescriptor(USB_StackCtrlStruct *s) {
    const usb_device_request_t &r = s->LastRequest;
    s->pEpCtrl[0].XferMaxLen = r.wLength;
    // The type is in the high byte and the index in the low one: 0x0302 asks for string 2.
    uint8_t type = static_cast<uint8_t>(r.wValue >> 8), index = static_cast<uint8_t>(r.wValue);
    switch (type) {
    case 1:
        if (!s->Setup.pDeviceDesc) return -1;
        return prvAnswer(s, s->Setup.pDeviceDesc, 18);
    case 2:
        if (!s->FullConfigDataBuf.Data) return -1;
        return prvAnswer(s, s->FullConfigDataBuf.Data, s->FullConfigDataBuf.Pos);
    case 3: {
        if (index >= s->Setup.StringNum || !s->Setup.pString) return -1;
        Buffer_Struct &b = s->Setup.pString[index];
        // A string slot that was reserved but not filled has no data, so the host gets a stall for
        // it.
        if (!b.Data || b.Pos < 2) return -1;
        // The descriptor's own length byte may be smaller than what is stored, so the lesser of
        // the two is sent.
        return prvAnswer(s, b.Data, b.Data[0] < b.Pos ? b.Data[0] : b.Pos);
    }
    case 6:
        if (static_cast<int8_t>(s->HWCaps.Feature & 0xFF) <= 0x5F || !s->Setup.pCurConfigInfo ||
            !s->Setup.pCurConfigInfo->pQualifierDesc)
            return -1;
        return prvAnswer(s, s->Setup.pCurConfigInfo->pQualifierDesc, 10);
    case 7:
        if (!prvHas(s, USB_FEATURE_FULL_SPEED) || !prvHas(s, USB_FEATURE_HIGH_SPEED) ||
            !s->FullOtherSpeedConfigDataBuf.Data)
            return -1;
        return prvAnswer(s, s->FullOtherSpeedConfigDataBuf.Data, s->FullOtherSpeedConfigDataBuf.Pos);
    // These types are refused here and do not reach the endpoint 0 callback.
    case 9:
    case 10:
    case 15:
        return -1;
    default:
        // Other types, such as class descriptors, are left to the endpoint 0 callback, which
        // receives the setup bytes from LastRequest.
        return prvCallEp0(s, 0, reinterpret_cast<uint8_t *>(&s->LastRequest), kSetupLen);
    }
}

// Zero means accepted, with Ep0Stage telling prvEp0Setup how to finish; a negative result makes it
// stall the pipe.
int32_t prvStandardRequest(USB_StackCtrlStruct *s) {
    const usb_device_request_t &r = s->LastRequest;
    uint8_t id = s->SelfID;
    switch (r.bRequest) {
    case 0: { // GET_STATUS
        uint16_t v;
        switch (r.bmRequestType & 0x1F) {
        case 0:
            v = s->DeviceStatus;
            break;
        case 1:
            if (!prvInterfaceInRange(s, r.wIndex)) return -1;
            v = s->InterfaceStatus;
            break;
        case 2: {
            USB_EndpointCtrlStruct &e = s->pEpCtrl[r.wIndex & 0x0F];
            v = (r.wIndex & 0x80) ? e.ToHostStatus : e.ToDeviceStatus;
            break;
        }
        default:
            return -1;
        }
        // Copied to the static slot first, since prvAnswer keeps a pointer that is used after this
        // function returns.
        prvStatusAnswer[id] = v;
        return prvAnswer(s, &prvStatusAnswer[id], 2);
    }
    case 1:
        return prvFeature(s, false);
    case 3:
        return prvFeature(s, true);
    case 5: // SET_ADDRESS, applied by the controller after the status stage
        USB_SetDeviceAddress(s->pHWCtrl, static_cast<uint8_t>(r.wValue & 0x7F));
        // A device without a chosen configuration gets table entry 0 prepared here, so that its
        // descriptor can be read before SET_CONFIGURATION.
        if (s->ConfigNo == 0) {
            s->DefaultConfigNo = 0;
            s->DeviceState = USB_STATE_ADDRESSED;
            prvSelectConfig(s, 0);
            prvInitEndpoints(s);
            USB_ReInitEpCfg(s->pHWCtrl);
            prvBuildConfig(s);
        }
        return 0;
    case 6:
        return prvGetDescriptor(s);
    case 8: // GET_CONFIGURATION
        if (r.wLength != 1) return -1;
        if (s->DeviceState == USB_STATE_ADDRESSED)
            prvConfigAnswer[id] = s->DefaultConfigNo;
        else if (s->DeviceState == USB_STATE_CONFIGURED)
            prvConfigAnswer[id] = s->ConfigNo;
        else
            return -1;
        return prvAnswer(s, &prvConfigAnswer[id], 1);
    case 9: { // SET_CONFIGURATION: value n selects table entry n - 1, 0 unconfigures
        uint8_t v = static_cast<uint8_t>(r.wValue);
        if (v > s->Setup.ConfigNum) return -1;
        s->ConfigNo = v;
        // The selection must come before the endpoint setup and the descriptor build, which both
        // read it. The toggle reset comes last because it relies on the enable flags set by
        // prvInitEndpoints. Value 0 also selects entry 0, but the state falls back to addressed.
        prvSelectConfig(s, v ? v - 1 : 0);
        s->DeviceState = v ? USB_STATE_CONFIGURED : USB_STATE_ADDRESSED;
        prvInitEndpoints(s);
        USB_ReInitEpCfg(s->pHWCtrl);
        prvBuildConfig(s);
        prvResetToggles(s);
        return 0;
    }
    case 12: // SYNCH_FRAME
        s->Ep0Stage = 1;
        s->pEpCtrl[0].XferMaxLen = 2;
        return 0;
    default: // 2, 4, 7, 10, 11
        return -1;
    }
}

void prvEndpointRx(USB_StackCtrlStruct *s, uint8_t ep) {
    USB_EndpointCtrlStruct &e = s->pEpCtrl[ep];
    USB_EndpointDataStruct d{};
    d.Data = e.RxBuf.Data;
    d.Len = e.RxBuf.Pos;
    // The count is cleared before the callback, whose Data still points into the receive buffer.
    // The callback must use or copy the bytes before new data is written there.
    e.RxBuf.Pos = 0;
    d.pLastRequest = &s->LastRequest;
    d.USB_ID = s->SelfID;
    d.EpIndex = ep;
    d.IsToDevice = 1;
    // A length of at least one full packet hints that more may follow. With 64-byte packets, 64
    // received bytes give 1 and 13 give 0.
    d.IsDataStage = (e.MaxPacketLen && d.Len >= e.MaxPacketLen) ? 1 : 0;
    int32_t r = e.CB ? e.CB(&d, e.pData) : -1;
    if (r) USB_SetDeviceEPStatus(s->pHWCtrl, ep, 1, USB_EP_STATUS_STALL);
}

// Decodes a setup packet, lets the matching handler decide, then finishes by stall, data wait,
// answer or bare status. Handlers do not start the transfer themselves; they leave their choice in
// Ep0Stage.
void prvEp0Setup(USB_StackCtrlStruct *s) {
    USB_EndpointCtrlStruct &e0 = s->pEpCtrl[0];
    uint32_t size = e0.RxBuf.Pos;
    uint8_t id = s->SelfID;
    if (size != kSetupLen) {
        s->IsRequestError = 1;
        DBG_Printf("%s %d:USB%d EP%d Request size %d error\r\n", __FUNCTION__, __LINE__, id, 0,
                   static_cast<int>(size));
    }
    // Zeroed first so that a short packet cannot leave fields of the previous request behind for
    // the log below.
    memset(&s->LastRequest, 0, sizeof(s->LastRequest));
    if (e0.RxBuf.Data) memcpy(&s->LastRequest, e0.RxBuf.Data, size < kSetupLen ? size : kSetupLen);
    const usb_device_request_t &r = s->LastRequest;
    s->Ep0Stage = 0;
    int32_t result = 0;
    // A short or long setup is never acted on, only refused.
    if (!s->IsRequestError) {
        // Bits 5 and 6 give the request type. Zero is standard and mostly handled here; class and
        // vendor requests go to the endpoint 0 callback.
        if ((r.bmRequestType & 0x60) == 0) {
            if (r.bRequest <= 12)
                result = prvStandardRequest(s);
            else if (r.bRequest == 48 || r.bRequest == 49)
                result = -1;
            else
                result = prvCallEp0(s, 0, e0.RxBuf.Data, size);
        } else {
            result = prvCallEp0(s, 0, e0.RxBuf.Data, size);
        }
    }
    // Emptied only after the handlers ran, since the callback was given a pointer into this
    // buffer.
    e0.RxBuf.Pos = 0;
    if (result || s->IsRequestError) {
        // Refused descriptor requests are kept out of the log; hosts routinely probe for optional
        // descriptors.
        if (r.bRequest != 6 && (r.wValue >> 8) != 6) {
            DBG_Printf("%s %d:USB%d EP%d Request %x error\r\n", __FUNCTION__, __LINE__, id, 0, r.bRequest);
            DBG_HexPrintf(&s->LastRequest, size < kSetupLen ? size : kSetupLen);
        }
        s->IsRequestError = 0;
        s->Ep0Stage = 0;
        // A handler may have staged an answer before failing, so it is dropped before the stall.
        e0.TxBuf = {nullptr, 0, 0};
        prvStall0(s);
        return;
    }
    // The stage was cleared before the handler ran. A callback that expects data from the host
    // must therefore set it to 1, and XferMaxLen to the byte count, before it returns 0.
    switch (s->Ep0Stage) {
    case 1:
        Timer_StartMS(static_cast<Timer_t *>(s->WaitDataTimer), kWaitDataMs, 0);
        break;
    case 2:
        USB_DeviceXfer(s->pHWCtrl, 0);
        break;
    default:
        USB_SetDeviceNoDataSetup(s->pHWCtrl);
        break;
    }
}

void prvEp0Data(USB_StackCtrlStruct *s) {
    USB_EndpointCtrlStruct &e0 = s->pEpCtrl[0];
    // Data may come in several packets and gathers in the buffer until the expected count is
    // there. The timer keeps running meanwhile, so the limit covers the whole data stage.
    if (e0.RxBuf.Pos < e0.XferMaxLen) return;
    Timer_Stop(static_cast<Timer_t *>(s->WaitDataTimer));
    int32_t r = prvCallEp0(s, 1, e0.RxBuf.Data, e0.RxBuf.Pos);
    e0.RxBuf.Pos = 0;
    s->Ep0Stage = 0;
    if (r) {
        prvStall0(s);
        return;
    }
    USB_SetDeviceNoDataSetup(s->pHWCtrl);
}

int32_t prvSetupTimeout(void *, void *pParam) {
    (void)pParam;
    USB_StackCtrlStruct *s = &prvUSBCore[0];
    prvStall0(s);
    DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
    s->Ep0Stage = 0;
    s->pEpCtrl[0].RxBuf.Pos = 0;
    return 0;
}

void prvCallState(USB_StackCtrlStruct *s, uint8_t type) {
    CBFuncEx_t cb = s->Setup.CB ? s->Setup.CB : prvDummyStateCB;
    // The controller id and event type are packed into the pointer argument itself: id 1 with type
    // 3 arrives as 0x0301. The callback must not dereference it.
    cb(reinterpret_cast<void *>(uintptr_t{static_cast<uint32_t>(s->SelfID | type << 8)}), s->Setup.pUserData);
}

} // namespace

extern "C" {

USB_StackCtrlStruct *USB_StackGetCtrl(uint8_t USB_ID) {
    return Core(USB_ID);
}

// Has to run before the other setup calls, which use pHWCtrl and pEpCtrl unchecked. The endpoint
// array is kept by pointer, needs USB_EP_QTY_MAX entries and must outlive the stack; the
// capabilities are copied.
void USB_StackSetControl(uint8_t USB_ID, void *pHWCtrl, USB_EndpointCtrlStruct *pEpCtrl,
                         USB_HWCapsStruct *pCaps) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return;
    s->HWCaps = *pCaps;
    s->pHWCtrl = pHWCtrl;
    s->pEpCtrl = pEpCtrl;
    s->SelfID = USB_ID;
    for (uint8_t i = 0; i < USB_EP_QTY_MAX; i++)
        pEpCtrl[i].CB = prvDummyEpCB;
    // Created once per controller; a repeated call keeps the existing timer.
    if (!s->WaitDataTimer) s->WaitDataTimer = Timer_Create(prvSetupTimeout, pHWCtrl, nullptr);
}

void USB_StackSetDeviceConfig(uint8_t USB_ID, const uint8_t *pDeviceDesc,
                              const USB_FullConfigStruct *pConfigInfo, uint8_t ConfigNum, uint8_t StringNum,
                              CBFuncEx_t CB, void *pUserData) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return;
    // A second setup is refused until USB_StackClearSetup has run, as overwriting pString would
    // leak the string table.
    if (s->Setup.pDeviceDesc) {
        DBG_Printf("%s %d:clear device info first\r\n", __FUNCTION__, __LINE__);
        return;
    }
    // The descriptor and configuration tables are kept by pointer, so the caller must leave them
    // in place while the setup is active.
    s->Setup.pDeviceDesc = pDeviceDesc;
    s->Setup.pConfigInfo = pConfigInfo;
    s->Setup.pCurConfigInfo = pConfigInfo;
    s->Setup.ConfigNum = ConfigNum;
    s->Setup.StringNum = StringNum;
    s->Setup.CB = CB ? CB : prvDummyStateCB;
    s->Setup.pUserData = pUserData;
    s->Setup.pString =
        StringNum ? static_cast<Buffer_Struct *>(__wrap_zalloc(sizeof(Buffer_Struct) * StringNum)) : nullptr;
    // Without a table the count drops to 0, so the string setters and GET_DESCRIPTOR reject every
    // index and do not touch the null pointer.
    if (!s->Setup.pString) s->Setup.StringNum = 0;
    USB_EndpointCtrlStruct &e0 = s->pEpCtrl[0];
    e0.ToHostEnable = e0.ToDeviceEnable = 1;
    s->ConfigNo = s->DefaultConfigNo = 0;
    // Byte 7 of the device descriptor is the packet size of endpoint 0; 64 gives a 128-byte
    // buffer.
    OS_ReInitBuffer(&e0.RxBuf, 2u * pDeviceDesc[7]);
}

// Stores a complete string descriptor as given, so the caller supplies the length and type bytes
// too. USB_StackSetCharString builds them from plain characters.
void USB_StackSetString(uint8_t USB_ID, uint8_t Index, const uint8_t *Desc, uint32_t Len) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return;
    if (Index >= s->Setup.StringNum) {
        DBG_Printf("%s %d:over index %d,%d\r\n", __FUNCTION__, __LINE__, Index, s->Setup.StringNum);
        return;
    }
    Buffer_Struct &b = s->Setup.pString[Index];
    if (OS_ReInitBuffer(&b, Len) != Len) return;
    memcpy(b.Data, Desc, Len);
    b.Pos = Len;
}

void USB_StackSetCharString(uint8_t USB_ID, uint8_t Index, const uint8_t *Data, uint32_t Len) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return;
    if (Index >= s->Setup.StringNum) {
        DBG_Printf("%s %d:over index %d,%d\r\n", __FUNCTION__, __LINE__, Index, s->Setup.StringNum);
        return;
    }
    if (Len > kMaxCharString) Len = kMaxCharString;
    uint32_t total = (Len + 1) * 2;
    Buffer_Struct &b = s->Setup.pString[Index];
    if (OS_ReInitBuffer(&b, total) != total) return;
    b.Data[0] = static_cast<uint8_t>(total);
    b.Data[1] = 3;
    for (uint32_t i = 0; i < Len; i++) {
        // USB strings are UTF-16 little endian, and each input byte becomes one unit with a zero
        // high byte. "USB" is stored as 08 03 55 00 53 00 42 00. Multi-byte UTF-8 input would come
        // out as separate wrong characters.
        b.Data[2 + 2 * i] = Data[i];
        b.Data[3 + 2 * i] = 0;
    }
    b.Pos = total;
}

// Returns the controller to its unconfigured state. Endpoint callbacks, their user data and the
// speed are lost too, so they must be set again afterwards.
void USB_StackClearSetup(uint8_t USB_ID) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return;
    // The string buffers go first, then the table holding them, and the memset last; the reverse
    // order would lose the pointers.
    if (s->Setup.pString) {
        for (uint8_t i = 0; i < s->Setup.StringNum; i++)
            OS_DeInitBuffer(&s->Setup.pString[i]);
        __wrap_free(s->Setup.pString);
    }
    memset(&s->Setup, 0, sizeof(s->Setup));
    for (uint8_t i = 0; i < USB_EP_QTY_MAX; i++) {
        USB_EndpointCtrlStruct &e = s->pEpCtrl[i];
        OS_DeInitBuffer(&e.RxBuf);
        memset(&e, 0, sizeof(e));
        e.CB = prvDummyEpCB;
        e.ForceZeroPacket = 0;
    }
    // Must follow the loop, which clears the flag. USB_StackTxEpData leaves it alone for endpoint
    // 0, so the value set here persists.
    s->pEpCtrl[0].ForceZeroPacket = 1;
    s->Ep0Stage = 0;
    s->Setup.CB = prvDummyStateCB;
}

void USB_StackSetEpCB(uint8_t USB_ID, uint8_t Index, CBFuncEx_t CB, void *pUserData) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s || Index >= USB_EP_QTY_MAX) return;
    // Passing null restores the default callback, so received data is then refused with a stall.
    s->pEpCtrl[Index].CB = CB ? CB : prvDummyEpCB;
    s->pEpCtrl[Index].pData = pUserData;
}

void USB_StackSetDeviceBusPower(uint8_t USB_ID, uint8_t OnOff) {
    // Takes effect when the configuration descriptor is next built, where it decides the
    // self-powered bit.
    if (USB_StackCtrlStruct *s = Core(USB_ID)) s->BusPowered = OnOff;
}

void USB_StackSetDeviceSpeed(uint8_t USB_ID, uint8_t Speed) {
    // Selects the descriptor set by speed. It needs to be set before the device starts or is
    // configured, since endpoint records and descriptor are built from it then.
    if (USB_StackCtrlStruct *s = Core(USB_ID)) s->Setup.CurSpeed = Speed;
}

void USB_StackPowerOnOff(uint8_t USB_ID, uint8_t OnOff) {
    if (USB_StackCtrlStruct *s = Core(USB_ID)) USB_PowerOnOff(s->pHWCtrl, OnOff);
}

void USB_StackStop(uint8_t USB_ID) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return;
    USB_Stop(s->pHWCtrl);
    USB_ResetStart(s->pHWCtrl);
    // With the state already detached, a later disconnect event skips its own controller shutdown.
    s->DeviceState = USB_STATE_DETACHED;
}

int32_t USB_StackStartDevice(uint8_t USB_ID) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return -ERROR_PARAM_INVALID;
    USB_ResetEnd(s->pHWCtrl);
    USB_SetWorkMode(s->pHWCtrl, USB_MODE_DEVICE);
    prvSelectConfig(s, 0);
    s->ConfigNo = s->DefaultConfigNo = 0;
    s->Ep0Stage = 0;
    prvInitEndpoints(s);
    USB_InitEpCfg(s->pHWCtrl);
    prvBuildConfig(s);
    // Started last, once endpoint records and descriptor are ready, because the host may ask for
    // them as soon as it sees the device.
    USB_Start(s->pHWCtrl);
    s->DeviceState = USB_STATE_DETACHED;
    return 0;
}

// Keeps the caller's pointer without copying, so the data must stay valid until the transfer ends.
// Endpoint 0 is only staged here and started by prvEp0Setup; other endpoints start at once.
int32_t USB_StackTxEpData(uint8_t USB_ID, uint8_t EpIndex, void *pData, uint32_t Len, uint32_t MaxLen,
                          uint8_t ForceZeroPacket) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s || EpIndex >= USB_EP_QTY_MAX) return -ERROR_PARAM_INVALID;
    USB_EndpointCtrlStruct &e = s->pEpCtrl[EpIndex];
    USB_SetDeviceEPStatus(s->pHWCtrl, EpIndex, 0, USB_EP_STATUS_CLEAR_ALL);
    // An earlier buffer that is still set may have bytes in the FIFO, which would otherwise go out
    // ahead of the new data.
    if (e.TxBuf.Data) USB_FlushFifo(s->pHWCtrl, EpIndex, 0);
    e.TxBuf.Data = static_cast<uint8_t *>(pData);
    e.TxBuf.Pos = 0;
    e.TxBuf.MaxLen = pData ? Len : 0;
    e.XferMaxLen = MaxLen;
    e.NeedZeroPacket = 0;
    e.TxZeroPacket = 0;
    // Returns before ForceZeroPacket is stored, so that argument has no effect on endpoint 0.
    if (EpIndex == 0) {
        s->Ep0Stage = 2;
        return 0;
    }
    e.ForceZeroPacket = ForceZeroPacket;
    if (!pData) {
        DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
        USB_SendZeroPacket(s->pHWCtrl, EpIndex);
        return 0;
    }
    // A valid pointer with length 0 still goes through the transfer path, marked as needing an
    // empty packet; a null pointer sends one directly.
    if (Len == 0) e.NeedZeroPacket = 1;
    USB_DeviceXfer(s->pHWCtrl, EpIndex);
    return 0;
}

int32_t USB_StackTxEpDataAfterStall(uint8_t USB_ID, uint8_t EpIndex, void *pData, uint32_t Len) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s || EpIndex == 0 || EpIndex >= USB_EP_QTY_MAX) return -ERROR_PARAM_INVALID;
    USB_EndpointCtrlStruct &e = s->pEpCtrl[EpIndex];
    if (e.TxBuf.Data) USB_FlushFifo(s->pHWCtrl, EpIndex, 0);
    // The buffer is staged before the driver is told to stall. This function does not start the
    // transfer itself.
    e.TxBuf = {static_cast<uint8_t *>(pData), 0, Len};
    e.XferMaxLen = Len;
    e.ForceZeroPacket = e.NeedZeroPacket = e.TxZeroPacket = 0;
    USB_StallKeepTx(s->pHWCtrl, EpIndex);
    return 0;
}

void USB_StackStopDeviceTx(uint8_t USB_ID, uint8_t EpIndex, uint8_t IsNeedNotify) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s || EpIndex == 0 || EpIndex >= USB_EP_QTY_MAX) return;
    USB_EndpointCtrlStruct &e = s->pEpCtrl[EpIndex];
    // The hardware is stopped before the buffer is dropped, so the driver is not left working on a
    // cleared record.
    USB_DeviceXferStop(s->pHWCtrl, EpIndex);
    e.TxBuf = {nullptr, 0, 0};
    if (IsNeedNotify && e.CB) {
        USB_EndpointDataStruct d{};
        d.USB_ID = USB_ID;
        d.EpIndex = EpIndex;
        d.IsToDevice = 0;
        // This length marks an aborted transfer, so the callback must check for it before treating
        // Len as a byte count.
        d.Len = 0xFFFFFFFFu;
        e.CB(&d, e.pData);
    }
}

void USB_StackEpIntOnOff(uint8_t USB_ID, uint8_t EpIndex, uint8_t IsToDevice, uint8_t OnOff) {
    if (USB_StackCtrlStruct *s = Core(USB_ID)) USB_EpIntOnOff(s->pHWCtrl, EpIndex, IsToDevice, OnOff);
}

void USB_StackSetEpStatus(uint8_t USB_ID, uint8_t EpIndex, uint8_t IsToDevice, uint8_t Status) {
    if (USB_StackCtrlStruct *s = Core(USB_ID)) USB_SetDeviceEPStatus(s->pHWCtrl, EpIndex, IsToDevice, Status);
}

// Only appends to the receive buffer. Nothing is interpreted until USB_StackAnalyzeDeviceEpRx is
// called for the endpoint.
int32_t USB_StackPutRxData(uint8_t USB_ID, uint8_t EpIndex, const uint8_t *Data, uint32_t Len) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s || EpIndex >= USB_EP_QTY_MAX) return -ERROR_PARAM_INVALID;
    return OS_BufferWrite(&s->pEpCtrl[EpIndex].RxBuf, Data, Len);
}

void USB_StackResetEpBuffer(uint8_t USB_ID, uint8_t Index) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s || Index >= USB_EP_QTY_MAX) return;
    USB_EndpointCtrlStruct &e = s->pEpCtrl[Index];
    // A buffer that grew past the limit is cut back to two packets, 128 bytes for a 64-byte
    // endpoint; others just lose their contents and keep their memory.
    if (e.RxBuf.MaxLen > s->HWCaps.EpBufMaxLen)
        OS_ReInitBuffer(&e.RxBuf, 2u * e.MaxPacketLen);
    else
        e.RxBuf.Pos = 0;
    e.TxBuf = {nullptr, 0, 0};
}

void USB_StackDeviceBusChange(uint8_t USB_ID, uint8_t Type) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return;
    switch (Type) {
    case USBD_BUS_TYPE_SUSPEND:
        PM_SetDriverRunFlag(PM_DRV_USB, 0);
        Core_USBAction(USB_ID, 2, s->pHWCtrl);
        prvCallState(s, Type);
        break;
    case USBD_BUS_TYPE_RESUME:
        Core_USBAction(USB_ID, 3, s->pHWCtrl);
        prvCallState(s, Type);
        break;
    case USBD_BUS_TYPE_RESET:
        PM_SetDriverRunFlag(PM_DRV_USB, 1);
        for (uint8_t i = 0; i < USB_EP_QTY_MAX; i++)
            USB_StackResetEpBuffer(USB_ID, i);
        // A wait left over from before the reset would otherwise expire and stall a request of the
        // new session.
        Timer_Stop(static_cast<Timer_t *>(s->WaitDataTimer));
        s->Ep0Stage = 0;
        s->DeviceState = USB_STATE_ATTACHED;
        prvCallState(s, Type);
        break;
    case USBD_BUS_TYPE_NEW_SOF:
        prvCallState(s, Type);
        break;
    case USBD_BUS_TYPE_DISCONNECT:
        PM_SetDriverRunFlag(PM_DRV_USB, 0);
        // A repeated disconnect, or one after USB_StackStop, does not shut the controller down
        // again. The state callback is not told here; USB_StackDeviceAfterDisconnect reports
        // separately.
        if (s->DeviceState != USB_STATE_DETACHED) {
            USB_Stop(s->pHWCtrl);
            USB_ResetStart(s->pHWCtrl);
            s->DeviceState = USB_STATE_DETACHED;
            Core_USBAction(USB_ID, 0, s->pHWCtrl);
        }
        break;
    default:
        break;
    }
}

void USB_StackAnalyzeDeviceEpRx(uint8_t USB_ID, uint8_t EpIndex) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s || EpIndex >= USB_EP_QTY_MAX) return;
    if (EpIndex) {
        prvEndpointRx(s, EpIndex);
        return;
    }
    switch (s->Ep0Stage) {
    case 0:
        prvEp0Setup(s);
        break;
    case 1:
        prvEp0Data(s);
        break;
    // An answer is still going out, so data from the host does not fit this stage; it is discarded
    // and the pipe stalled.
    default:
        DBG_Printf("%s %d:!!!\r\n", __FUNCTION__, __LINE__);
        s->pEpCtrl[0].RxBuf.Pos = 0;
        prvStall0(s);
        break;
    }
}

// The driver sends DATAEND with the last packet itself; only the stage ends here.
void USB_StackDeviceEp0TxDone(uint8_t USB_ID) {
    if (USB_StackCtrlStruct *s = Core(USB_ID)) s->Ep0Stage = 0;
}

void USB_StackDeviceEp0SetupEnd(uint8_t USB_ID) {
    USB_StackCtrlStruct *s = Core(USB_ID);
    if (!s) return;
    // The control transfer is over, so its timer must not fire into the next one. Staged and
    // received data are dropped as well, and the next packet is read as a setup.
    Timer_Stop(static_cast<Timer_t *>(s->WaitDataTimer));
    s->Ep0Stage = 0;
    s->pEpCtrl[0].TxBuf = {nullptr, 0, 0};
    s->pEpCtrl[0].RxBuf.Pos = 0;
}

void USB_StackDeviceAfterDisconnect(uint8_t USB_ID) {
    if (USB_StackCtrlStruct *s = Core(USB_ID)) prvCallState(s, USBD_BUS_TYPE_ENABLE_CONNECT);
}

} // extern "C"
