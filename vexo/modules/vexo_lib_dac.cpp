// The dac library: blocking output of 16-bit samples on the chip's DAC.
#include "rotable2.h"
#include "vexo_dac.h"

namespace {

uint32_t prvChannel(lua_State *L) {
    return static_cast<uint32_t>(luaL_checkinteger(L, 1));
}

int prvResult(lua_State *L, int code) {
    lua_pushboolean(L, code == 0);
    lua_pushinteger(L, code);
    return 2;
}

int l_dac_open(lua_State *L) {
    uint32_t ch = prvChannel(L);
    lua_Integer freq = luaL_checkinteger(L, 2);
    lua_Integer mode = luaL_optinteger(L, 3, 0);
    int f = freq > 0 && freq <= INT32_MAX ? static_cast<int>(freq) : 0;
    return prvResult(L, vexo_dac_setup(ch, f, static_cast<int>(mode)));
}

// One sample (an integer's low 16 bits) or a string of 16-bit little-endian
// samples. Both go out of a Lua string, which lies in the script pool in RAM
// where the DMA reads, and stays on the stack until the write returns.
int l_dac_write(lua_State *L) {
    uint32_t ch = prvChannel(L);
    if (lua_type(L, 2) == LUA_TNUMBER) {
        int isnum = 0;
        lua_Integer v = lua_tointegerx(L, 2, &isnum);
        if (!isnum) return 0;
        char sample[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
        lua_pushlstring(L, sample, sizeof sample);
    } else if (lua_type(L, 2) == LUA_TSTRING) {
        lua_pushvalue(L, 2);
    } else {
        return 0;
    }
    size_t len = 0;
    const char *data = lua_tolstring(L, -1, &len);
    if (len < 2) return 0;
    return prvResult(L, vexo_dac_write(ch, reinterpret_cast<const uint16_t *>(data), len / 2));
}

int l_dac_close(lua_State *L) {
    return prvResult(L, vexo_dac_close(prvChannel(L)));
}

const rotable_Reg_t reg_dac[] = {
    {"open", ROREG_FUNC(l_dac_open)},
    {"write", ROREG_FUNC(l_dac_write)},
    {"close", ROREG_FUNC(l_dac_close)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_dac(lua_State *L) {
    vexo_newlib2(L, reg_dac);
    return 1;
}
