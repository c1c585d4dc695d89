// The adc library: raw counts and millivolts of the chip's converter.
#include "rotable2.h"
#include "vexo_adc.h"

namespace {

// Lets scripts open, read and close converter channels by number. The channel calls take their
// first argument through prvChannel, which raises an argument error for a non-integer, and turn
// the driver's status into script results; the range setting alone takes no channel.
int prvChannel(lua_State *L) {
    lua_Integer ch = luaL_checkinteger(L, 1);
    return ch >= INT32_MIN && ch <= INT32_MAX ? static_cast<int>(ch) : -1;
}

int l_adc_open(lua_State *L) {
    lua_pushboolean(L, vexo_adc_open(prvChannel(L), nullptr) == 0);
    return 1;
}

// Success gives two results, failure the single value 255. A raw count may be 255 too, so a caller
// tells them apart by the second result, nil on failure.
int l_adc_read(lua_State *L) {
    int raw = 0, mv = 0;
    if (vexo_adc_read(prvChannel(L), &raw, &mv) != 0) {
        lua_pushinteger(L, 255);
        return 1;
    }
    lua_pushinteger(L, raw);
    lua_pushinteger(L, mv);
    return 2;
}

int l_adc_get(lua_State *L) {
    int raw = 0, mv = 0;
    lua_pushinteger(L, vexo_adc_read(prvChannel(L), &raw, &mv) == 0 ? mv : -1);
    return 1;
}

// Only the low 8 bits reach the driver: 14 passes unchanged, 256 becomes 0.
int l_adc_set_range(lua_State *L) {
    vexo_adc_global_config(VEXO_ADC_RANGE_SETTING, static_cast<int>(luaL_checkinteger(L, 1) & 0xFF));
    return 0;
}

int l_adc_close(lua_State *L) {
    vexo_adc_close(prvChannel(L));
    return 0;
}

const rotable_Reg_t reg_adc[] = {
    {"open", ROREG_FUNC(l_adc_open)},
    {"read", ROREG_FUNC(l_adc_read)},
    {"get", ROREG_FUNC(l_adc_get)},
    {"setRange", ROREG_FUNC(l_adc_set_range)},
    {"close", ROREG_FUNC(l_adc_close)},
    {"ADC_RANGE_3_6", ROREG_INT(1)},
    {"ADC_RANGE_1_8", ROREG_INT(0)},
    {"ADC_RANGE_3_8", ROREG_INT(7)},
    {"ADC_RANGE_1_2", ROREG_INT(0)},
    {"ADC_RANGE_MAX", ROREG_INT(14)},
    {"CH_CPU", ROREG_INT(-1)},
    {"CH_VBAT", ROREG_INT(-2)},
    {"T1", ROREG_INT(16)},
    {"T2", ROREG_INT(32)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_adc(lua_State *L) {
    vexo_newlib2(L, reg_adc);
    return 1;
}
