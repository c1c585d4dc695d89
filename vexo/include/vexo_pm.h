// Power-management port: sleep permission and the deep-sleep timer (the RTC
// alarm); the rest answers with fixed results on this chip.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VEXO_PM_SLEEP_MODE_NONE = 0,
    VEXO_PM_SLEEP_MODE_IDLE = 1,
    VEXO_PM_SLEEP_MODE_LIGHT = 2,
    VEXO_PM_SLEEP_MODE_DEEP = 3,
    VEXO_PM_SLEEP_MODE_STANDBY = 4,
};

enum {
    VEXO_PM_POWER_USB = 0,
    VEXO_PM_POWER_GPS = 1,
    VEXO_PM_POWER_GPS_ANT = 2,
    VEXO_PM_POWER_CAMERA = 3,
    VEXO_PM_POWER_DAC_EN_PIN = 4,
    VEXO_PM_POWER_POWERKEY_MODE = 5,
    VEXO_PM_POWER_WORK_MODE = 6,
    VEXO_PM_POWER_LDO_CTL_PIN = 7,
};

#define VEXO_PM_IOVOLT_ALL_GPIO 0

// 0; modes below LIGHT keep the chip awake, LIGHT and above let it sleep.
int vexo_pm_request(int mode);
int vexo_pm_force(int mode);
// Timer 0 only (else -1): the RTC alarm in timeout / 1000 whole seconds.
int vexo_pm_dtimer_start(int id, size_t timeout);
int vexo_pm_dtimer_stop(int id);
int vexo_pm_dtimer_check(int id);
uint32_t vexo_pm_dtimer_remain(int id);
void vexo_pm_dtimer_list(size_t *count, size_t *list);
int vexo_pm_dtimer_wakeup_id(int *id);
int vexo_pm_last_state(int *lastState, int *rtcOrPad);
int vexo_pm_check(void);
int vexo_pm_power_ctrl(int id, uint8_t onoff);
int vexo_pm_wakeup_pin(int pin, int val);
int vexo_pm_iovolt_ctrl(int id, int val);
int vexo_pm_poweroff(void);
int vexo_pm_get_poweron_reason(void);

int luaopen_pm(lua_State *L);

#ifdef __cplusplus
}
#endif
