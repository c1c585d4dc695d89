// Chip port of the usbapp library over the USB composite application.
#include "core_usb_app.h"
#include "core_usb_stack.h"
#include "vexo_fs.h"
#include "vexo_msgbus.h"
#include "vexo_usb_app.h"

#define VEXO_LOG_TAG "usbapp"
#include "vexo_log.h"

// Weak, so the program links without a definition; the address is then null, which attaching tests
// before the call.
extern "C" void *vexo_spi_get_sdhc_ctrl(void) __attribute__((weak));

namespace {

// A FAT volume mounted in the file system: the card has a writer already.
bool prvFatMounted() {
    vexo_vfs_t *vfs = vexo_vfs_self();
    if (!vfs) return false;
    // The mount path plays no part: one valid entry whose file system is fatfs is enough.
    for (const vexo_vfs_mount_t &m : vfs->mounted)
        if (m.ok && m.fs == &vfs_fs_fatfs) return true;
    return false;
}

} // namespace

extern "C" {

void vexo_usb_app_set_vid_pid(uint8_t id, uint16_t vid, uint16_t pid) {
    Core_USBSetID(id, vid, pid);
}

void vexo_usb_app_set_hid_mode(uint8_t id, uint8_t mode, uint8_t size) {
    Core_USBSetHIDMode(id, mode, size);
}

void vexo_usb_app_start(uint8_t id) {
    Core_USBDefaultDeviceStart(id);
    Core_VHIDInit(id, vexo_usb_app_vhid_cb);
}

void vexo_usb_app_stop(uint8_t id) {
    USB_StackStop(id);
    USB_StackClearSetup(id);
}

void vexo_usb_app_vhid_tx(uint8_t id, const uint8_t *data, uint32_t len) {
    Core_VHIDSendRawData(id, data, len);
}

uint32_t vexo_usb_app_vhid_rx(uint8_t id, uint8_t *data, uint32_t len) {
    return Core_VHIDRxBufferRead(id, data, len);
}

void vexo_usb_app_vhid_upload(uint8_t id, const uint8_t *text, uint32_t len) {
    Core_VHIDUploadData(id, text, len);
}

void vexo_usb_app_vhid_cancel_upload(uint8_t id) {
    Core_VHIDUploadStop(id);
}

// Returns 0 both when the card is attached and when there is no card to attach; -1 means only that
// a FAT volume is mounted.
int vexo_usb_udisk_attach_sdhc(uint8_t id) {
    void *card = vexo_spi_get_sdhc_ctrl ? vexo_spi_get_sdhc_ctrl() : nullptr;
    if (!card) return 0;
    // The USB host writes blocks without the file system knowing, so two writers could corrupt the
    // volume.
    if (prvFatMounted()) {
        VLOGW("the SD card is mounted by fatfs; unmount it before the USB disk takes it");
        return -1;
    }
    Core_UDiskAttachSDHC(id, card);
    return 0;
}

void vexo_usb_udisk_detach_sdhc(uint8_t id) {
    Core_UDiskDetachSDHC(id, nullptr);
}

// The event number is the pointer's own value, not something it points to. Values 0 to 3 are
// posted to the message bus; 4 or -1, say, is dropped.
int32_t vexo_usb_app_vhid_cb(void *, void *pParam) {
    auto event = static_cast<int>(reinterpret_cast<intptr_t>(pParam));
    if (event < 0 || event > 3) return 0;
    rtos_msg_t msg{l_usb_app_vhid_cb, nullptr, event, 0};
    vexo_msgbus_put(&msg, 0);
    return 0;
}

} // extern "C"
