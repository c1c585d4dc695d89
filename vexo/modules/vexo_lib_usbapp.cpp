// The usbapp library: start and stop the board's composite USB device, its
// identity and HID mode, HID reports and keyboard typing, and the SD card
// behind the USB disk. Always controller 0.
#include "rotable2.h"
#include "vexo_msgbus.h"
#include "vexo_usb_app.h"
#include "vexo_zbuff.h"

namespace {

// Lua bindings that turn script calls into calls on the USB application layer and hold no state of
// their own. Arguments are checked and narrowed here, then passed straight down. set_id, hid_mode
// and hid_rx take the controller from argument 1, while the other functions use controller 0
// whatever the script passes. Outgoing reports come from a string or a zbuff, and incoming ones
// are appended to a zbuff. l_usb_app_vhid_cb goes the other way, turning a queued message into a
// script event.
constexpr uint8_t kController = 0;
constexpr uint32_t kReportAlign = 8;

// The value is cut to its low byte, so 256 selects controller 0.
uint8_t prvController(lua_State *L) {
    return static_cast<uint8_t>(luaL_optinteger(L, 1, kController));
}

// Both ids keep their low 16 bits: 0x12345 is passed on as 0x2345.
int l_usbapp_set_id(lua_State *L) {
    auto vid = static_cast<uint16_t>(luaL_optinteger(L, 2, 0x1234));
    auto pid = static_cast<uint16_t>(luaL_optinteger(L, 3, 0x5678));
    vexo_usb_app_set_vid_pid(prvController(L), vid, pid);
    return 0;
}

int l_usbapp_hid_mode(lua_State *L) {
    auto mode = static_cast<uint8_t>(luaL_optinteger(L, 2, 0));
    // Kept wide until the range check; a direct cast would turn 272 into 16 and pass it on as a
    // real size.
    lua_Integer size = luaL_optinteger(L, 3, 8);
    // Sizes outside a byte are as unsupported as 48: the application picks 8.
    vexo_usb_app_set_hid_mode(prvController(L), mode,
                              static_cast<uint8_t>(size >= 0 && size <= 255 ? size : 0));
    return 0;
}

// The true result means only that the call was made; no outcome is looked at.
int l_usbapp_start(lua_State *L) {
    vexo_usb_app_start(kController);
    lua_pushboolean(L, 1);
    return 1;
}

int l_usbapp_stop(lua_State *L) {
    vexo_usb_app_stop(kController);
    lua_pushboolean(L, 1);
    return 1;
}

int l_usbapp_hid_tx(lua_State *L) {
    const uint8_t *data = nullptr;
    size_t len = 0;
    // lua_isstring also accepts numbers, so 12 is sent as the two characters "12".
    if (lua_isstring(L, 2)) {
        data = reinterpret_cast<const uint8_t *>(lua_tolstring(L, 2, &len));
    } else if (vexo_zbuff_t *zb = vexo_zbuff_test(L, 2)) {
        lua_Integer start = luaL_optinteger(L, 3, 0);
        lua_Integer n = luaL_optinteger(L, 4, static_cast<lua_Integer>(zb->used));
        if (start < 0 || start >= static_cast<lua_Integer>(zb->len) || n < 0) {
            lua_pushboolean(L, 0);
            return 1;
        }
        // Cuts the count at the capacity, not at the used part: with len 64, start 60 and n 10,
        // four bytes go out.
        if (start + n >= static_cast<lua_Integer>(zb->len))
            n = static_cast<lua_Integer>(zb->len) - start;
        else if (n == 0) {
            lua_pushboolean(L, 0);
            return 1;
        }
        data = zb->addr + start;
        len = static_cast<size_t>(n);
    }
    // Also catches an argument that is neither string nor zbuff, since data is then still null.
    // The upper limit lets kReportAlign be added to len without wrapping 32 bits.
    if (!data || len == 0 || len > UINT32_MAX - kReportAlign) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_usb_app_vhid_tx(kController, data, static_cast<uint32_t>(len));
    lua_pushboolean(L, 1);
    return 1;
}

int l_usbapp_hid_rx(lua_State *L) {
    vexo_zbuff_t *zb = vexo_zbuff_test(L, 2);
    if (!zb) {
        lua_pushinteger(L, 0);
        return 1;
    }
    uint8_t id = prvController(L);
    // Called without a buffer, this asks how much is waiting, so the zbuff can be grown before
    // anything is taken.
    uint32_t held = vexo_usb_app_vhid_rx(id, nullptr, 0);
    if (held > zb->len - zb->used) __zbuff_resize(zb, zb->len + held);
    // A buffer that could not grow takes what fits.
    uint32_t room = zb->len - zb->used;
    // With len 16, used 10 and 20 bytes held, the buffer grows to 36 and all 20 fit; if growth
    // fails, only 6 are taken.
    uint32_t want = held < room ? held : room;
    uint32_t got = want ? vexo_usb_app_vhid_rx(id, zb->addr + zb->used, want) : 0;
    zb->used += got;
    lua_pushinteger(L, got);
    return 1;
}

int l_usbapp_vhid_upload(lua_State *L) {
    size_t len = 0;
    const char *text = luaL_optlstring(L, 2, "", &len);
    // A missing argument arrives as an empty text and gives false. The cap keeps sixteen times the
    // length within 32 bits.
    if (len == 0 || len > UINT32_MAX / 16) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_usb_app_vhid_upload(kController, reinterpret_cast<const uint8_t *>(text),
                             static_cast<uint32_t>(len));
    lua_pushboolean(L, 1);
    return 1;
}

int l_usbapp_vhid_cancel_upload(lua_State *) {
    vexo_usb_app_vhid_cancel_upload(kController);
    return 0;
}

int l_usbapp_udisk_attach_sdhc(lua_State *) {
    vexo_usb_udisk_attach_sdhc(kController);
    return 0;
}

int l_usbapp_udisk_detach_sdhc(lua_State *) {
    vexo_usb_udisk_detach_sdhc(kController);
    return 0;
}

// The row with the null name ends the table, so new entries go above it.
const rotable_Reg_t reg_usbapp[] = {
    {"set_id", ROREG_FUNC(l_usbapp_set_id)},
    {"hid_mode", ROREG_FUNC(l_usbapp_hid_mode)},
    {"start", ROREG_FUNC(l_usbapp_start)},
    {"stop", ROREG_FUNC(l_usbapp_stop)},
    {"hid_tx", ROREG_FUNC(l_usbapp_hid_tx)},
    {"hid_rx", ROREG_FUNC(l_usbapp_hid_rx)},
    {"vhid_upload", ROREG_FUNC(l_usbapp_vhid_upload)},
    {"vhid_cancel_upload", ROREG_FUNC(l_usbapp_vhid_cancel_upload)},
    {"udisk_attach_sdhc", ROREG_FUNC(l_usbapp_udisk_attach_sdhc)},
    {"udisk_detach_sdhc", ROREG_FUNC(l_usbapp_udisk_detach_sdhc)},
    {"NO_READY", ROREG_INT(0)},
    {"READY", ROREG_INT(1)},
    {"SEND_OK", ROREG_INT(2)},
    {"NEW_DATA", ROREG_INT(3)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

// Expects the message on top of the stack and reads it before lua_getglobal pushes anything over
// it. Without a sys_pub function the event is dropped. An error raised in sys_pub passes on to the
// caller, as lua_call does not catch it.
int l_usb_app_vhid_cb(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (!msg) return 0;
    if (lua_getglobal(L, "sys_pub") != LUA_TFUNCTION) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushliteral(L, "USB_HID_INC");
    lua_pushinteger(L, msg->arg1);
    lua_call(L, 2, 0);
    return 0;
}

int luaopen_usbapp(lua_State *L) {
    vexo_newlib2(L, reg_usbapp);
    return 1;
}

} // extern "C"
