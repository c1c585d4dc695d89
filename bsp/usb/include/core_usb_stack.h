// The USB device stack: the control pipe with the standard requests, the
// assembled configuration descriptor, the endpoint records and the bus events,
// between the controller driver (core_usb.h) and the USB functions.
//
// Everything the driver calls (USB_StackPutRxData, USB_StackAnalyzeDeviceEpRx,
// USB_StackDeviceBusChange, USB_StackDeviceEp0TxDone) runs in the controller's
// interrupt, so endpoint callbacks, request handlers and the state callback do
// too: they only copy data, post events and start transfers.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { USB_MODE_HOST = 0, USB_MODE_DEVICE = 1, USB_MODE_DUAL = 2 };
enum { USB_DEVICE_SPEED_FULL_SPEED = 0, USB_DEVICE_SPEED_HIGH_SPEED = 1, USB_DEVICE_SPEED_SUPER_SPEED = 2 };
enum {
    USB_FEATURE_SUSPEND = 1u << 0,
    USB_FEATURE_REMOTE_WAKEUP = 1u << 1,
    USB_FEATURE_U1 = 1u << 2,
    USB_FEATURE_U2 = 1u << 3,
    USB_FEATURE_LTM = 1u << 4,
    USB_FEATURE_FULL_SPEED = 1u << 5,
    USB_FEATURE_HIGH_SPEED = 1u << 6,
    USB_FEATURE_SUPER_SPEED = 1u << 7,
};
typedef enum {
    USB_STATE_DETACHED = 0,
    USB_STATE_ATTACHED = 1,
    USB_STATE_POWERED = 2,
    USB_STATE_ADDRESSED = 3,
    USB_STATE_CONFIGURED = 4,
} usb_dev_state;
enum {
    USBD_BUS_TYPE_SUSPEND = 0,
    USBD_BUS_TYPE_RESUME = 1,
    USBD_BUS_TYPE_RESET = 2,
    USBD_BUS_TYPE_NEW_SOF = 3,
    USBD_BUS_TYPE_DISCONNECT = 4,
    USBD_BUS_TYPE_ENABLE_CONNECT = 5,
};
// SetDeviceEPStatus codes.
enum { USB_EP_STATUS_CLEAR = 1, USB_EP_STATUS_STALL = 2, USB_EP_STATUS_CLEAR_ALL = 4 };
#define USB_EP_QTY_MAX 16

typedef struct {
    uint32_t EpBufMaxLen;
    uint32_t Feature; // USB_FEATURE_*
    uint8_t CtrlMode; // USB_MODE_*
} USB_HWCapsStruct;

typedef struct __attribute__((packed)) {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} usb_device_request_t;

typedef struct {
    Buffer_Struct RxBuf;
    Buffer_Struct TxBuf; // points at the caller's data; Pos is the next byte to send
    CBFuncEx_t CB;
    void *pData;
    uint32_t XferMaxLen;
    uint16_t MaxPacketLen;
    uint16_t TimeoutMS;
    uint16_t ToHostStatus; // bit 0: halt
    uint16_t ToDeviceStatus;
    uint8_t XferType;
    uint8_t ToHostEnable;
    uint8_t ToDeviceEnable;
    uint8_t ForceZeroPacket;
    uint8_t NeedZeroPacket;
    uint8_t TxZeroPacket;
} USB_EndpointCtrlStruct;

// What an endpoint callback gets as pData.
typedef struct {
    uint8_t *Data;
    uint32_t Len;
    const usb_device_request_t *pLastRequest;
    uint8_t USB_ID;
    uint8_t EpIndex;
    uint8_t IsToDevice; // 1: data from the host; 0: a transmission finished
    uint8_t IsDataStage;
} USB_EndpointDataStruct;

// Class-specific descriptors after an interface descriptor: with null, their
// length; with a write position, writes them and returns the length.
typedef uint32_t (*USB_GetOtherDesc_t)(uint8_t *Out);

typedef struct {
    const uint8_t *pInterfaceDesc;      // 9 bytes
    const uint8_t *pEndpointDesc;       // EndpointNum x 7 bytes
    const uint8_t *pEndpointSSCompDesc; // EndpointNum x 6 bytes, speed 2 only
    USB_GetOtherDesc_t GetOtherDesc;
    uint8_t EndpointNum;
} usb_full_interface_t;

typedef struct {
    const uint8_t *pConfigDesc;         // 9-byte template
    const uint8_t *pInterfaceAssocDesc; // 8 bytes or null
    const usb_full_interface_t *pInterfaceFullDesc;
    uint8_t InterfaceNum;
} usb_full_config_t;

typedef struct {
    const uint8_t *pQualifierDesc;
    const usb_full_config_t *pFullConfig[3]; // by speed
} USB_FullConfigStruct;

typedef struct {
    const uint8_t *pDeviceDesc;
    const USB_FullConfigStruct *pConfigInfo;
    const USB_FullConfigStruct *pCurConfigInfo;
    Buffer_Struct *pString;
    CBFuncEx_t CB;
    void *pUserData;
    uint8_t ConfigNum;
    uint8_t StringNum;
    uint8_t CurSpeed;
} USB_SetupInfoStruct;

typedef struct {
    USB_SetupInfoStruct Setup;
    USB_HWCapsStruct HWCaps;
    usb_device_request_t LastRequest;
    Buffer_Struct FullConfigDataBuf;
    Buffer_Struct FullOtherSpeedConfigDataBuf;
    USB_EndpointCtrlStruct *pEpCtrl;
    void *WaitDataTimer;
    void *pHWCtrl;
    uint16_t DeviceStatus;
    uint16_t InterfaceStatus;
    uint8_t DeviceState;
    uint8_t Ep0Stage; // 0 setup, 1 OUT data, 2 IN data
    uint8_t IsRequestError;
    uint8_t BusPowered;
    uint8_t SelfID;
    uint8_t ConfigNo;
    uint8_t DefaultConfigNo;
} USB_StackCtrlStruct;

#define USB_MAX 1

// Set-up.
void USB_StackSetControl(uint8_t USB_ID, void *pHWCtrl, USB_EndpointCtrlStruct *pEpCtrl,
                         USB_HWCapsStruct *pCaps);
void USB_StackSetDeviceConfig(uint8_t USB_ID, const uint8_t *pDeviceDesc,
                              const USB_FullConfigStruct *pConfigInfo, uint8_t ConfigNum, uint8_t StringNum,
                              CBFuncEx_t CB, void *pUserData);
void USB_StackSetCharString(uint8_t USB_ID, uint8_t Index, const uint8_t *Data, uint32_t Len);
// A finished descriptor (the language table).
void USB_StackSetString(uint8_t USB_ID, uint8_t Index, const uint8_t *Desc, uint32_t Len);
void USB_StackClearSetup(uint8_t USB_ID);
void USB_StackSetEpCB(uint8_t USB_ID, uint8_t Index, CBFuncEx_t CB, void *pUserData);
void USB_StackSetDeviceBusPower(uint8_t USB_ID, uint8_t OnOff);
void USB_StackSetDeviceSpeed(uint8_t USB_ID, uint8_t Speed);
void USB_StackPowerOnOff(uint8_t USB_ID, uint8_t OnOff);
void USB_StackStop(uint8_t USB_ID);
int32_t USB_StackStartDevice(uint8_t USB_ID);

// Transfers (tasks mask the endpoint's interrupt around them).
int32_t USB_StackTxEpData(uint8_t USB_ID, uint8_t EpIndex, void *pData, uint32_t Len, uint32_t MaxLen,
                          uint8_t ForceZeroPacket);
// Stalls the IN endpoint and queues Len bytes to go once the stall has been
// seen (a failed mass-storage command's status after its refused data).
int32_t USB_StackTxEpDataAfterStall(uint8_t USB_ID, uint8_t EpIndex, void *pData, uint32_t Len);
void USB_StackStopDeviceTx(uint8_t USB_ID, uint8_t EpIndex, uint8_t IsNeedNotify);
void USB_StackEpIntOnOff(uint8_t USB_ID, uint8_t EpIndex, uint8_t IsToDevice, uint8_t OnOff);
void USB_StackSetEpStatus(uint8_t USB_ID, uint8_t EpIndex, uint8_t IsToDevice, uint8_t Status);

// From the controller driver.
int32_t USB_StackPutRxData(uint8_t USB_ID, uint8_t EpIndex, const uint8_t *Data, uint32_t Len);
void USB_StackResetEpBuffer(uint8_t USB_ID, uint8_t Index);
void USB_StackDeviceBusChange(uint8_t USB_ID, uint8_t Type);
void USB_StackAnalyzeDeviceEpRx(uint8_t USB_ID, uint8_t EpIndex);
void USB_StackDeviceEp0TxDone(uint8_t USB_ID);
// The host ended a control transfer early (a new SETUP or an early status).
void USB_StackDeviceEp0SetupEnd(uint8_t USB_ID);

// From the application task.
void USB_StackDeviceAfterDisconnect(uint8_t USB_ID);

// State for tests and the application.
USB_StackCtrlStruct *USB_StackGetCtrl(uint8_t USB_ID);

// The application's bus actions (core_usb_app.cpp): 0 disconnected, 2
// suspend, 3 resume.
void Core_USBAction(uint8_t USB_ID, uint8_t Action, void *hUSB);

#ifdef __cplusplus
}
#endif
