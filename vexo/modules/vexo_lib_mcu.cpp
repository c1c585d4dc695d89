// The mcu library: clock, ticks, serial number and raw register access.
// 32-bit values come back unsigned, 64-bit ticks as 8-byte strings.
#include <stdint.h>
#include <stdio.h>

#include "rotable2.h"
#include "vexo_log.h"
#include "vexo_mcu.h"

#define VEXO_LOG_TAG "mcu"

namespace {

constexpr lua_Integer kDefaultXtalDelay = 1200;
constexpr uint8_t kKeepSource = 0xFF;

int l_mcu_set_clk(lua_State *L) {
    vexo_mcu_set_clk(static_cast<size_t>(luaL_checkinteger(L, 1)));
    lua_pushboolean(L, 1);
    return 1;
}

int l_mcu_get_clk(lua_State *L) {
    lua_pushinteger(L, vexo_mcu_get_clk());
    return 1;
}

int l_mcu_unique_id(lua_State *L) {
    size_t len = 0;
    const char *id = vexo_mcu_unique_id(&len);
    lua_pushlstring(L, id, len);
    return 1;
}

int l_mcu_ticks(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(vexo_mcu_ticks()));
    return 1;
}

int l_mcu_hz(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(vexo_mcu_hz()));
    return 1;
}

// mcu.reg32(address, [value], [mask = -1]): the word after an optional
// masked write, through the board's bus as a driver's access; nil and a
// message when nothing answers at the address.
int l_mcu_reg32(lua_State *L) {
    uint32_t addr = static_cast<uint32_t>(luaL_checkinteger(L, 1)) & ~3u;
    uint32_t value = 0, word = 0;
    bool write = lua_isinteger(L, 2);
    if (write) value = static_cast<uint32_t>(lua_tointeger(L, 2));
    uint32_t mask = static_cast<uint32_t>(luaL_optinteger(L, 3, -1));
    if (vexo_mcu_reg32(addr, write ? &value : nullptr, mask, &word) != 0) {
        char msg[48];
        snprintf(msg, sizeof(msg), "no memory or register at 0x%08X", static_cast<unsigned>(addr));
        lua_pushnil(L);
        lua_pushstring(L, msg);
        return 2;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(word));
    return 1;
}

int l_mcu_x32(lua_State *L) {
    uint32_t v = static_cast<uint32_t>(luaL_checkinteger(L, 1));
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", static_cast<unsigned>(v));
    lua_pushstring(L, buf);
    return 1;
}

void prvPushTick(lua_State *L, uint64_t tick, bool pad) {
    char buf[9];
    for (int i = 0; i < 8; i++)
        buf[i] = static_cast<char>(tick >> (8 * i));
    buf[8] = 0;
    lua_pushlstring(L, buf, pad ? 9 : 8);
}

uint64_t prvReadTick(lua_State *L, int idx) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, idx, &len);
    uint64_t tick = 0;
    // Short strings read as if zero-padded rather than past their end.
    for (size_t i = 0; i < 8 && i < len; i++)
        tick |= static_cast<uint64_t>(static_cast<uint8_t>(s[i])) << (8 * i);
    return tick;
}

// mcu.tick64([pad]): the tick as a little-endian string and the ticks per us.
int l_mcu_tick64(lua_State *L) {
    prvPushTick(L, vexo_mcu_tick64(), lua_toboolean(L, 1));
    lua_pushinteger(L, vexo_mcu_us_period());
    return 2;
}

// mcu.dtick64(t1, t2, [threshold = 0]): t1 - t2 >= threshold, and the low
// 32 bits of the difference.
int l_mcu_dtick64(lua_State *L) {
    int64_t diff = static_cast<int64_t>(prvReadTick(L, 1) - prvReadTick(L, 2));
    int64_t threshold = luaL_optinteger(L, 3, 0);
    lua_pushboolean(L, diff >= threshold);
    lua_pushinteger(L, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(diff))));
    return 2;
}

uint8_t prvSource(lua_State *L, int idx) {
    return lua_isboolean(L, idx) ? static_cast<uint8_t>(lua_toboolean(L, idx)) : kKeepSource;
}

// mcu.setXTAL([main], [32k], [delay = 1200]): a boolean picks crystal or
// internal oscillator, anything else keeps the source.
int l_mcu_set_xtal(lua_State *L) {
    uint8_t main = prvSource(L, 1);
    uint8_t slow = prvSource(L, 2);
    uint32_t delay = static_cast<uint32_t>(luaL_optinteger(L, 3, kDefaultXtalDelay));
    vexo_mcu_set_clk_source(main, slow, delay);
    return 0;
}

int l_mcu_hardfault(lua_State *L) {
    vexo_mcu_set_hardfault_mode(static_cast<int>(luaL_optinteger(L, 1, 0)));
    return 0;
}

int l_mcu_iomux(lua_State *L) {
    int type = static_cast<int>(luaL_optinteger(L, 1, 255));
    int channel = static_cast<int>(luaL_optinteger(L, 2, 255));
    int value = static_cast<int>(luaL_optinteger(L, 3, 0));
    VLOGD("mcu iomux %d,%d,%d", type, channel, value);
    return 0;
}

const rotable_Reg_t reg_mcu[] = {
    {"setClk", ROREG_FUNC(l_mcu_set_clk)},
    {"getClk", ROREG_FUNC(l_mcu_get_clk)},
    {"unique_id", ROREG_FUNC(l_mcu_unique_id)},
    {"ticks", ROREG_FUNC(l_mcu_ticks)},
    {"hz", ROREG_FUNC(l_mcu_hz)},
    {"reg32", ROREG_FUNC(l_mcu_reg32)},
    {"x32", ROREG_FUNC(l_mcu_x32)},
    {"tick64", ROREG_FUNC(l_mcu_tick64)},
    {"dtick64", ROREG_FUNC(l_mcu_dtick64)},
    {"setXTAL", ROREG_FUNC(l_mcu_set_xtal)},
    {"hardfault", ROREG_FUNC(l_mcu_hardfault)},
    {"iomux", ROREG_FUNC(l_mcu_iomux)},
    {"UART", ROREG_INT(VEXO_MCU_UART)},
    {"I2C", ROREG_INT(VEXO_MCU_I2C)},
    {"SPI", ROREG_INT(VEXO_MCU_SPI)},
    {"PWM", ROREG_INT(VEXO_MCU_PWM)},
    {"GPIO", ROREG_INT(VEXO_MCU_GPIO)},
    {"I2S", ROREG_INT(VEXO_MCU_I2S)},
    {"LCD", ROREG_INT(VEXO_MCU_LCD)},
    {"CAM", ROREG_INT(VEXO_MCU_CAM)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_mcu(lua_State *L) {
    vexo_newlib2(L, reg_mcu);
    return 1;
}
