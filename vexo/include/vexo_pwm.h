// The runtime's PWM outputs: one per hardware timer 0-5, each on its own pin.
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

#define VEXO_PWM_CHANNELS 6

typedef struct vexo_pwm_conf {
    int channel;
    int stop_level;     // carried, not used
    uint32_t period;    // frequency in Hz
    uint32_t pulse;     // duty in units of 1/precision
    uint32_t pnum;      // pulses, 0 = endless
    uint32_t precision; // 100 or 1000
    uint8_t reverse;    // carried, not used
} vexo_pwm_conf_t;

// 0, or -1: a bad precision, channel, frequency or duty.
int vexo_pwm_setup(vexo_pwm_conf_t *conf);
int vexo_pwm_close(int channel);
int vexo_pwm_capture(int channel, int freq);

int luaopen_pwm(lua_State *L);

#ifdef __cplusplus
}
#endif
