// The w5500 library: starts the Ethernet driver, sets its address, MAC and
// retry parameters, registers it as a network adapter, and publishes link,
// address and DHCP news to scripts.
#include <stdio.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_gpio.h"
#include "vexo_init.h"
#include "vexo_log.h"
#include "vexo_msgbus.h"
#include "w5500_def.h"

// Script calls and driver news cross here in opposite directions. Calls from Lua take their
// arguments off the stack, store settings in the driver and queue a reset; news from the driver is
// packed into a bus message by w5500_nw_state_cb and published by l_nw_state_handler once the bus
// hands it a Lua state. init has to run before config, which returns false while the driver
// reports no device, and bind makes the driver available as an adapter.
#define VEXO_LOG_TAG "w5500"

namespace {

constexpr uint16_t kDefaultRtr = 2000;
constexpr uint8_t kDefaultRcr = 8;

// On success sys_pub and the topic are left on the stack, so the caller pushes its own values and
// calls with one argument more than it pushed. On failure the stack is as it was.
bool prv_pub_start(lua_State *L, const char *topic) {
    if (lua_getglobal(L, "sys_pub") != LUA_TFUNCTION) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushstring(L, topic);
    return true;
}

int l_nw_state_handler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    int event = msg->arg1;
    auto value = static_cast<uint32_t>(msg->arg2);
    switch (event) {
    case W5500_IP_READY: {
        if (!prv_pub_start(L, "IP_READY")) return 0;
        char text[16];
        snprintf(text, sizeof text, "%u.%u.%u.%u", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
                 value >> 24);
        lua_pushstring(L, text);
        lua_pushinteger(L, NW_ADAPTER_INDEX_ETH0);
        lua_call(L, 3, 0);
        break;
    }
    case W5500_IP_LOSE:
        if (!prv_pub_start(L, "IP_LOSE")) return 0;
        lua_pushinteger(L, NW_ADAPTER_INDEX_ETH0);
        lua_call(L, 2, 0);
        break;
    case W5500_CABLE_INSERT:
    case W5500_CABLE_REMOVE:
        if (!prv_pub_start(L, "W5500_IND")) return 0;
        lua_pushstring(L, event == W5500_CABLE_INSERT ? "CABLE_INSERT" : "CABLE_REMOVE");
        lua_call(L, 2, 0);
        break;
    case W5500_DHCP_RESULT:
        if (value != 0 || !prv_pub_start(L, "W5500_IND")) return 0;
        lua_pushstring(L, "DHCP_TIMEOUT");
        lua_call(L, 2, 0);
        break;
    default:
        break;
    }
    return 0;
}

int l_w5500_init(lua_State *L) {
    vexo_spi_t spi = {};
    spi.id = static_cast<int>(luaL_checkinteger(L, 1));
    spi.bandrate = static_cast<int>(luaL_checkinteger(L, 2));
    spi.cs = static_cast<int>(luaL_checkinteger(L, 3));
    auto irq = static_cast<uint8_t>(luaL_checkinteger(L, 4));
    auto rst = static_cast<uint8_t>(luaL_checkinteger(L, 5));
    // Without a link pin the driver reads the link from the chip's PHY register instead.
    auto link = static_cast<uint8_t>(luaL_optinteger(L, 6, VEXO_GPIO_NONE));
    spi.CPHA = 0;
    spi.CPOL = 0;
    spi.dataw = 8;
    spi.bit_dict = 1;
    spi.master = 1;
    spi.mode = 1;
    VLOGI("cs %d irq %d reset %d link %d", spi.cs, irq, rst, link);
    w5500_init(&spi, irq, rst, link);
    return 0;
}

uint32_t prv_ip_arg(lua_State *L, int idx) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, idx, &len);
    return network_string_to_ipv4(s, static_cast<uint32_t>(len));
}

int l_w5500_config(lua_State *L) {
    if (!w5500_device_ready()) {
        VLOGE("device no ready");
        lua_pushboolean(L, 0);
        return 1;
    }
    uint32_t ip = 0, mask = 0, gw = 0;
    // With no address text all three stay 0, and a static address of 0 selects DHCP in the driver.
    if (lua_isstring(L, 1)) {
        ip = prv_ip_arg(L, 1);
        mask = prv_ip_arg(L, 2);
        gw = prv_ip_arg(L, 3);
    }
    auto rtr = static_cast<uint16_t>(luaL_optinteger(L, 5, kDefaultRtr));
    auto rcr = static_cast<uint8_t>(luaL_optinteger(L, 6, kDefaultRcr));
    auto autoneg = static_cast<uint8_t>(luaL_optinteger(L, 7, 0));
    w5500_set_static_ip(ip, mask, gw);
    if (lua_isstring(L, 4)) {
        size_t len = 0;
        const char *text = lua_tolstring(L, 4, &len);
        // A short text changes only the bytes it has.
        uint8_t mac[6];
        w5500_get_mac(mac);
        // Three bytes of text replace bytes 0 to 2 and leave 3 to 5 as they were.
        memcpy(mac, text, len < 6 ? len : 6);
        w5500_set_mac(mac);
    }
    w5500_set_param(rtr, rcr, autoneg, 0);
    // The setters above only store values; the queued reset writes them to the chip, so it comes
    // last.
    w5500_reset();
    lua_pushboolean(L, 1);
    return 1;
}

int l_w5500_network_register(lua_State *L) {
    w5500_register_adapter(static_cast<int>(luaL_checkinteger(L, 1)));
    return 0;
}

int l_w5500_get_mac(lua_State *L) {
    uint8_t mac[6];
    w5500_get_mac(mac);
    lua_pushlstring(L, reinterpret_cast<const char *>(mac), 6);
    return 1;
}

const rotable_Reg_t reg_w5500[] = {
    {"init", ROREG_FUNC(l_w5500_init)},
    {"config", ROREG_FUNC(l_w5500_config)},
    {"bind", ROREG_FUNC(l_w5500_network_register)},
    {"getMac", ROREG_FUNC(l_w5500_get_mac)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

void w5500_nw_state_cb(int event, uint32_t param) {
    rtos_msg_t msg;
    msg.handler = l_nw_state_handler;
    msg.ptr = nullptr;
    msg.arg1 = event;
    // An address above 0x7FFFFFFF turns negative here and is cast back to the same bits by the
    // handler.
    msg.arg2 = static_cast<int>(param);
    vexo_msgbus_put(&msg, 0);
}

int luaopen_w5500(lua_State *L) {
    vexo_newlib2(L, reg_w5500);
    return 1;
}

} // extern "C"
