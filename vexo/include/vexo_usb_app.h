// The chip port of the usbapp library: the board's composite USB device
// (HID, mass storage, virtual UART). Every call takes the controller number
// first; the board has controller 0 only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

void vexo_usb_app_set_vid_pid(uint8_t id, uint16_t vid, uint16_t pid);
void vexo_usb_app_set_hid_mode(uint8_t id, uint8_t mode, uint8_t size);
void vexo_usb_app_start(uint8_t id);
void vexo_usb_app_stop(uint8_t id);
void vexo_usb_app_vhid_tx(uint8_t id, const uint8_t *data, uint32_t len);
uint32_t vexo_usb_app_vhid_rx(uint8_t id, uint8_t *data, uint32_t len);
void vexo_usb_app_vhid_upload(uint8_t id, const uint8_t *text, uint32_t len);
void vexo_usb_app_vhid_cancel_upload(uint8_t id);
// 0 when attached (or there is no card to attach); -1 while the FAT layer
// has the card mounted: one writer per file system.
int vexo_usb_udisk_attach_sdhc(uint8_t id);
void vexo_usb_udisk_detach_sdhc(uint8_t id);
// The HID callback: events 0-3 reach the script as "USB_HID_INC".
int32_t vexo_usb_app_vhid_cb(void *pData, void *pParam);

// Message handler of the HID events (arg1: the event).
int l_usb_app_vhid_cb(lua_State *L, void *ptr);
int luaopen_usbapp(lua_State *L);

#ifdef __cplusplus
}
#endif
