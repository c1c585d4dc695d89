// The full-speed USB controller in device mode: power and reset, the FIFO
// layout, packets between the FIFOs and the stack's endpoint records, and the
// controller's interrupts turned into stack calls (core_usb_stack.h).
// Endpoints 0-15; IsToDevice 1 is OUT (host to device).
#pragma once

#include "core_usb_stack.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *RegBase;
    int32_t IrqLine;
    USB_EndpointCtrlStruct EpCtrl[USB_EP_QTY_MAX];
    uint32_t RxData[128]; // one received packet
    uint32_t *pRxData;
    uint8_t IsConnect;
    uint8_t IsHost;
    uint8_t NewDeviceAddress; // bit 7: pending until the status stage is over
} USB_HWCtrlStruct;

void USB_GlobalInit(void);
// The one controller's handle.
void *USB_GetHandle(void);
void USB_PowerOnOff(void *hUSB, uint8_t OnOff);
void USB_Stop(void *hUSB);
void USB_ResetStart(void *hUSB);
void USB_ResetEnd(void *hUSB);
void USB_SetWorkMode(void *hUSB, uint8_t Mode);
void USB_SetDeviceAddress(void *hUSB, uint8_t Address);
// 0, or -1 when the endpoints need more FIFO RAM than there is.
int32_t USB_InitEpCfg(void *hUSB);
int32_t USB_ReInitEpCfg(void *hUSB);
void USB_Start(void *hUSB);
void USB_SendZeroPacket(void *hUSB, uint8_t Ep);
void USB_SetDeviceNoDataSetup(void *hUSB);
void USB_EpIntOnOff(void *hUSB, uint8_t Ep, uint8_t IsToDevice, uint8_t OnOff);
void USB_FlushFifo(void *hUSB, uint8_t Ep, uint8_t IsToDevice);
void USB_DeviceXfer(void *hUSB, uint8_t Ep);
void USB_DeviceXferStop(void *hUSB, uint8_t Ep);
void USB_SetDeviceEPStatus(void *hUSB, uint8_t Ep, uint8_t IsToDevice, uint8_t Status);
// The endpoint's next packet is DATA0 again (after CLEAR_FEATURE(HALT) and
// SET_CONFIGURATION, as the host resets its toggles then).
void USB_ResetEpDataToggle(void *hUSB, uint8_t Ep, uint8_t IsToDevice);
// Stall the IN endpoint, keeping what TxBuf holds to go after the stall.
void USB_StallKeepTx(void *hUSB, uint8_t Ep);
void USB_ResumeStart(void *hUSB);
void USB_ResumeEnd(void *hUSB);
int32_t USB_SetISOCHDelay(void);

#ifdef __cplusplus
}
#endif
