// The board's one USB device: a composite of a HID function (interface 0), a
// mass-storage function (interface 1: the RAM disk or an attached SD card)
// and a vendor-class serial function (interface 2, the USB virtual UART),
// run by the task "usb app".
#pragma once

#include "core_usb_class.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DEVICE_INTERFACE_HID_SN = 0,
    DEVICE_INTERFACE_MSC_SN = 1,
    DEVICE_INTERFACE_SERIAL_SN = 2,
    DEVICE_INTERFACE_MAX = 3,
};
enum {
    USBD_IDX_LANGID_STR = 0,
    USBD_IDX_MANUFACTURER_STR = 1,
    USBD_IDX_PRODUCT_STR = 2,
    USBD_IDX_SERIAL_STR = 3,
    USBD_IDX_CONFIG_STR = 4,
    USBD_IDX_INTERFACE0_STR = 5,
};
#define USB_HW_ACTION 0xF0300001u
#define USBD_MSC_CB 0xF0300002u

#define USB_APP_RAMDISK_BLOCK_SIZE 512u
#define USB_APP_RAMDISK_BLOCKS 32u

void Core_USBAppGlobalInit(void);
int32_t Core_USBDefaultDeviceStart(uint8_t USB_ID);
void Core_USBSetID(uint8_t USB_ID, uint16_t VID, uint16_t PID);
void Core_USBSetHIDMode(uint8_t USB_ID, uint8_t HIDMode, uint8_t BuffSize);
uint8_t Core_USBIsStarted(uint8_t USB_ID);

void Core_UDiskAttachSDHC(uint8_t USB_ID, void *pSDHC);
void Core_UDiskAttachSDHCRecovery(uint8_t USB_ID, void *pSDHC);
void Core_UDiskDetachSDHC(uint8_t USB_ID, void *pSDHC);
// The attached card, or null.
void *Core_UDiskAttachedSDHC(uint8_t USB_ID);
// The RAM disk's bytes (16,384).
uint8_t *Core_UDiskRamData(uint8_t USB_ID);

// Virtual HID; CB(USB_ID, event) with the USB_HID_* events.
void Core_VHIDInit(uint8_t USB_ID, CBFuncEx_t CB);
void Core_VHIDUploadData(uint8_t USB_ID, const uint8_t *Data, uint32_t Len);
void Core_VHIDSendRawData(uint8_t USB_ID, const uint8_t *Data, uint32_t Len);
void Core_VHIDUploadStop(uint8_t USB_ID);
uint32_t Core_VHIDRxBufferRead(uint8_t USB_ID, uint8_t *Data, uint32_t Len);
uint8_t Core_VHIDIsReady(uint8_t USB_ID);

// Virtual UART 0; CB(UartID, event) with the UART_CB_* events.
void Core_VUartInit(uint8_t UartID, uint32_t BaudRate, uint8_t IsRxCacheEnable, uint8_t DataBits,
                    uint8_t Parity, uint8_t StopBits, CBFuncEx_t CB);
void Core_VUartDeInit(uint8_t UartID);
void Core_VUartSetCb(uint8_t UartID, CBFuncEx_t CB);
// 0, or -1 while the host has not opened the port (or no memory).
int32_t Core_VUartBufferTx(uint8_t UartID, const uint8_t *Data, uint32_t Len);
void Core_VUartBufferTxStop(uint8_t UartID);
// Bytes queued for the host and not yet taken (a transfer in flight counts
// whole); a plain read, callable from interrupts.
uint32_t Core_VUartTxBufferLen(uint8_t UartID);
uint32_t Core_VUartRxBufferRead(uint8_t UartID, uint8_t *Data, uint32_t Len);
void Core_VUartRxBufferClear(uint8_t UartID);
uint8_t Core_VUartIsOpen(uint8_t UartID);

#ifdef __cplusplus
}
#endif
