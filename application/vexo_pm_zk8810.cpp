// Power management on the zk8810: the debug channel's run flag is the sleep
// permission, and the RTC alarm is the one deep-sleep timer.
#include "core_pm.h"
#include "core_rtc.h"
#include "vexo_log.h"
#include "vexo_pm.h"

#define VEXO_LOG_TAG "pm"

namespace {

constexpr int kPowerOnReason = 4;

} // namespace

extern "C" {

int vexo_pm_request(int mode) {
    PM_SetDriverRunFlag(PM_DRV_DBG, mode < VEXO_PM_SLEEP_MODE_LIGHT ? 1 : 0);
    return 0;
}

int vexo_pm_force(int mode) {
    return vexo_pm_request(mode);
}

// The alarm's own callback stays the driver's stand-in: waking is all it does.
int vexo_pm_dtimer_start(int id, size_t timeout) {
    if (id != 0) return -1;
    RTC_SetAlarm(static_cast<uint32_t>(timeout / 1000), nullptr, nullptr);
    return 0;
}

int vexo_pm_dtimer_stop(int id) {
    if (id != 0) return -1;
    RTC_SetAlarm(0, nullptr, nullptr);
    return 0;
}

int vexo_pm_dtimer_check(int) {
    return -1;
}

uint32_t vexo_pm_dtimer_remain(int) {
    return 0xFFFFFFFFu;
}

void vexo_pm_dtimer_list(size_t *count, size_t *) {
    if (count) *count = 0;
}

int vexo_pm_dtimer_wakeup_id(int *) {
    return -1;
}

int vexo_pm_last_state(int *, int *) {
    return 0;
}

int vexo_pm_check(void) {
    return 0;
}

int vexo_pm_power_ctrl(int, uint8_t) {
    VLOGW("not support yet");
    return -1;
}

int vexo_pm_wakeup_pin(int, int) {
    VLOGW("not support yet");
    return -1;
}

int vexo_pm_iovolt_ctrl(int, int) {
    return -1;
}

int vexo_pm_poweroff(void) {
    VLOGW("powerOff is not supported");
    return -1;
}

int vexo_pm_get_poweron_reason(void) {
    return kPowerOnReason;
}

} // extern "C"
