// PWM on the zk8810: channel n is hardware timer n, on its own pin switched
// to the timer function. Steady 0 % and 100 % are plain outputs.
#include "core_gpio.h"
#include "core_hwtimer.h"
#include "vexo_gpio.h"
#include "vexo_pwm.h"
#include "zk8810.h"

#define VEXO_LOG_TAG "vexo.pwm"
#include "vexo_log.h"

namespace {

constexpr uint32_t kMaxTimerDuty = 998; // per mille the timer can make

} // namespace

extern "C" {

int vexo_pwm_setup(vexo_pwm_conf_t *conf) {
    if (!conf) return -1;
    if (conf->precision != 100 && conf->precision != 1000) {
        VLOGW("only 100 or 1000 PWM precision supported");
        return -1;
    }
    // Channels past the timers, frequency 0 and a duty above 100 % are
    // refused: the timer driver would ignore them and leave the old state.
    if (conf->channel < 0 || conf->channel >= VEXO_PWM_CHANNELS || !conf->period) return -1;
    uint64_t permille = static_cast<uint64_t>(conf->pulse) * (1000u / conf->precision);
    if (permille > 1000 || (permille > kMaxTimerDuty && permille < 1000)) return -1;
    if (conf->period > SystemCoreClock / 8) return -1;
    int pin = TIM_OutputPin(static_cast<uint32_t>(conf->channel));
    if (permille == 0) {
        HWTimer_Stop(static_cast<uint8_t>(conf->channel));
        GPIO_Iomux(pin, GPIO_ALT_GPIO);
        vexo_gpio_mode(pin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLDOWN, 0);
        return 0;
    }
    if (permille == 1000) {
        HWTimer_Stop(static_cast<uint8_t>(conf->channel));
        GPIO_Iomux(pin, GPIO_ALT_GPIO);
        vexo_gpio_mode(pin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, 1);
        return 0;
    }
    GPIO_Iomux(pin, TIM_OUTPUT_FUNCTION);
    HWTimer_SetPWM(static_cast<uint8_t>(conf->channel), conf->period, static_cast<uint16_t>(permille),
                   conf->pnum);
    return 0;
}

int vexo_pwm_close(int channel) {
    if (channel >= 0 && channel < VEXO_PWM_CHANNELS) HWTimer_Stop(static_cast<uint8_t>(channel));
    return 0;
}

int vexo_pwm_capture(int, int) {
    return 0;
}

} // extern "C"
