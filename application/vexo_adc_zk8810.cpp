// The ADC on the zk8810: channel n's pin switched to the analog function.
#include "core_adc.h"
#include "core_gpio.h"
#include "vexo_adc.h"
#include "zk8810.h"

namespace {

constexpr uint32_t kAnalogFunction = 2;
// Channel 0 is internal; channel 3 has no pin.
constexpr int kPins[ADC_CHANNEL_MAX] = {-1, 32, 33, -1, 35, 36, 37};

bool prvValid(int ch) {
    return ch >= 0 && ch < ADC_CHANNEL_MAX && ch != ADC_CHANNEL_3;
}

} // namespace

extern "C" {

int vexo_adc_open(int ch, void *) {
    if (!prvValid(ch)) return -1;
    if (kPins[ch] >= 0) {
        GPIO_PullConfig(kPins[ch], 0, 0);
        GPIO_Iomux(kPins[ch], kAnalogFunction);
    }
    return 0;
}

// Channels outside the table are refused before they reach the converter.
int vexo_adc_read(int ch, int *val, int *val2) {
    if (!prvValid(ch)) return -1;
    uint32_t mv = 0;
    uint32_t raw = ADC_GetChannelValue(static_cast<uint8_t>(ch), &mv);
    if (val) *val = static_cast<int>(raw);
    if (val2) *val2 = static_cast<int>(mv);
    return 0;
}

int vexo_adc_close(int ch) {
    if (!prvValid(ch) || kPins[ch] < 0) return -1;
    GPIO_Iomux(kPins[ch], GPIO_ALT_GPIO);
    GPIO_PullConfig(kPins[ch], 1, 1);
    return 0;
}

int vexo_adc_global_config(int tp, int val) {
    if (tp != VEXO_ADC_RANGE_SETTING) return -1;
    ADC_IntelResistance(val != 0);
    return 0;
}

} // extern "C"
