// The runtime's ADC: channels 0-6 of the chip (3 has no pin on the zk8810).
#pragma once

#include <stdint.h>

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_ADC_RANGE_SETTING 128

// 0, or -1 for a channel the chip does not have.
int vexo_adc_open(int ch, void *args);
// 0 with the raw value and millivolts, or -1 for a channel not there.
int vexo_adc_read(int ch, int *val, int *val2);
int vexo_adc_close(int ch);
// tp VEXO_ADC_RANGE_SETTING: the internal divider on for a non-zero val.
int vexo_adc_global_config(int tp, int val);

int luaopen_adc(lua_State *L);

#ifdef __cplusplus
}
#endif
