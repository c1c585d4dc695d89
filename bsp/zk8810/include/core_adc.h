// The 12-bit ADC: single conversions returning the raw value and millivolts.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ADC_CHANNEL_0 = 0,
    ADC_CHANNEL_1,
    ADC_CHANNEL_2,
    ADC_CHANNEL_3,
    ADC_CHANNEL_4,
    ADC_CHANNEL_5,
    ADC_CHANNEL_6,
    ADC_CHANNEL_MAX,
};

void ADC_GlobalInit(void);
void ADC_IntelResistance(uint8_t OnOff);
void ADC_ChannelOnOff(uint8_t Channel, uint8_t OnOff);
// The raw 12-bit value; millivolts through Vol (may be null).
uint32_t ADC_GetChannelValue(uint8_t Channel, uint32_t *Vol);

#ifdef __cplusplus
}
#endif
