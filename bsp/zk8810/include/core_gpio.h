// GPIO driver: pin functions, direction, pull-up, software open drain, levels,
// edge interrupts with a callback per pin, wake enables and a bit-banged pulse
// train. A pin is port * 16 + bit; HAL_GPIO_NONE (96) means "no pin", and
// every call refuses it and any higher number.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HAL_GPIO_0 = 0,
    HAL_GPIO_1,
    HAL_GPIO_2,
    HAL_GPIO_3,
    HAL_GPIO_4,
    HAL_GPIO_5,
    HAL_GPIO_6,
    HAL_GPIO_7,
    HAL_GPIO_8,
    HAL_GPIO_9,
    HAL_GPIO_10,
    HAL_GPIO_11,
    HAL_GPIO_12,
    HAL_GPIO_13,
    HAL_GPIO_14,
    HAL_GPIO_15,
    HAL_GPIO_16,
    HAL_GPIO_17,
    HAL_GPIO_18,
    HAL_GPIO_19,
    HAL_GPIO_20,
    HAL_GPIO_21,
    HAL_GPIO_22,
    HAL_GPIO_23,
    HAL_GPIO_24,
    HAL_GPIO_25,
    HAL_GPIO_26,
    HAL_GPIO_27,
    HAL_GPIO_28,
    HAL_GPIO_29,
    HAL_GPIO_30,
    HAL_GPIO_31,
    HAL_GPIO_32,
    HAL_GPIO_33,
    HAL_GPIO_34,
    HAL_GPIO_35,
    HAL_GPIO_36,
    HAL_GPIO_37,
    HAL_GPIO_38,
    HAL_GPIO_39,
    HAL_GPIO_40,
    HAL_GPIO_41,
    HAL_GPIO_42,
    HAL_GPIO_43,
    HAL_GPIO_44,
    HAL_GPIO_45,
    HAL_GPIO_46,
    HAL_GPIO_47,
    HAL_GPIO_48,
    HAL_GPIO_49,
    HAL_GPIO_50,
    HAL_GPIO_51,
    HAL_GPIO_52,
    HAL_GPIO_53,
    HAL_GPIO_54,
    HAL_GPIO_55,
    HAL_GPIO_56,
    HAL_GPIO_57,
    HAL_GPIO_58,
    HAL_GPIO_59,
    HAL_GPIO_60,
    HAL_GPIO_61,
    HAL_GPIO_62,
    HAL_GPIO_63,
    HAL_GPIO_64,
    HAL_GPIO_65,
    HAL_GPIO_66,
    HAL_GPIO_67,
    HAL_GPIO_68,
    HAL_GPIO_69,
    HAL_GPIO_70,
    HAL_GPIO_71,
    HAL_GPIO_72,
    HAL_GPIO_73,
    HAL_GPIO_74,
    HAL_GPIO_75,
    HAL_GPIO_76,
    HAL_GPIO_77,
    HAL_GPIO_78,
    HAL_GPIO_79,
    HAL_GPIO_80,
    HAL_GPIO_81,
    HAL_GPIO_82,
    HAL_GPIO_83,
    HAL_GPIO_84,
    HAL_GPIO_85,
    HAL_GPIO_86,
    HAL_GPIO_87,
    HAL_GPIO_88,
    HAL_GPIO_89,
    HAL_GPIO_90,
    HAL_GPIO_91,
    HAL_GPIO_92,
    HAL_GPIO_93,
    HAL_GPIO_94,
    HAL_GPIO_95,
    HAL_GPIO_MAX,
    HAL_GPIO_NONE = HAL_GPIO_MAX,
};

#define GPIO_IRQ_PRIORITY 3u

typedef struct {
    CBFuncEx_t CB;
    void *pParam;
} EXTI_CBStruct;

// Every callback set to Fun (null: do nothing); all edge interrupts off and
// cleared, the six port lines installed at priority 3 and enabled.
void GPIO_GlobalInit(CBFuncEx_t Fun);
// The operations below return 0, or -ERROR_PARAM_INVALID for a pin >= 96
// (or a port >= 6), which they leave alone.
int32_t GPIO_Iomux(uint32_t Pin, uint32_t Function);
int32_t GPIO_Config(uint32_t Pin, uint8_t IsInput, uint8_t InitValue);
int32_t GPIO_ODConfig(uint32_t Pin, uint8_t InitValue);
// Pull-up only when both flags are set; anything else leaves the pin floating.
int32_t GPIO_PullConfig(uint32_t Pin, uint8_t IsPull, uint8_t IsUp);
int32_t GPIO_Output(uint32_t Pin, uint8_t Level);
// 0 or 1; 0 for no pin.
uint8_t GPIO_Input(uint32_t Pin);
int32_t GPIO_Toggle(uint32_t Pin);
int32_t GPIO_OutputMulti(uint32_t Port, uint32_t Pins, uint32_t Level);
// The port's 16 input bits (0 for a port >= 6).
uint32_t GPIO_InputMulti(uint32_t Port);
int32_t GPIO_ToggleMulti(uint32_t Port, uint32_t Pins);
// Edge interrupt and wake enable of a pin; level interrupts are not supported.
int32_t GPIO_ExtiConfig(uint32_t Pin, uint8_t IsLevel, uint8_t IsRiseHigh, uint8_t IsFallLow);
// CB(pin number as pData, pParam) runs in interrupt context at priority 3.
int32_t GPIO_ExtiSetCB(uint32_t Pin, CBFuncEx_t CB, void *pParam);
// Drives BitLen bits of Data (most significant bit of each byte first) with all
// interrupts masked, Delay busy-loop iterations after each bit.
int32_t GPIO_OutPulse(uint32_t Pin, const uint8_t *Data, uint16_t BitLen, uint16_t Delay);
// The port interrupt handler (installed by GPIO_GlobalInit).
void GPIO_IrqHandle(int32_t IrqLine, void *pData);

#ifdef __cplusplus
}
#endif
