// The runtime's DAC: channel 0, output on pin 33, samples sent by DMA.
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

// 0, or -1 for a channel other than 0 or a rate the DAC cannot make (0 Hz,
// faster than its clock).
int vexo_dac_setup(uint32_t ch, int freq, int mode);
// Plays len 16-bit samples and returns when they are sent: 0, or -1 for a
// channel other than 0, a DAC not set up, or one still busy with other output
// after a bounded wait (nothing is sent then).
int vexo_dac_write(uint32_t ch, const uint16_t *buff, size_t len);
int vexo_dac_close(uint32_t ch);

int luaopen_dac(lua_State *L);

#ifdef __cplusplus
}
#endif
