// Registers that power management writes outside the system controller: the
// GPIO wake unit, the security unit, the analog controls of ADC and DAC and
// the random-number generator's analog register. The virtual board has no
// model of these blocks yet, so here they are plain words with the chip's
// names; once a block has a model its entry moves to a register proxy in the
// chip header and the code using it does not change.
#pragma once

#include <stdint.h>

#define SEN_EN_COUNT 19u

typedef struct {
    volatile uint32_t WAKE_TYPE_EN;
    volatile uint32_t WAKE_P0_EN;
    volatile uint32_t WAKE_P1_EN;
    volatile uint32_t WAKE_P2_EN;
} PM_GPIOWake_TypeDef;

typedef struct {
    volatile uint32_t SEN_EXTS_START;
    volatile uint32_t SEN_EN[SEN_EN_COUNT];
    volatile uint32_t SEN_ANA0;  // bit 10: 32 kHz crystal
} PM_Sensor_TypeDef;

typedef struct {
    volatile uint32_t ADC_CR1;
} PM_ADC_TypeDef;

typedef struct {
    volatile uint32_t DAC_CR1;
} PM_DAC_TypeDef;

typedef struct {
    volatile uint32_t RNG_ANA;
} PM_RNG_TypeDef;

#ifdef __cplusplus
extern "C" {
#endif
extern PM_GPIOWake_TypeDef PM_GPIOWakeRegs;
extern PM_Sensor_TypeDef PM_SensorRegs;
extern PM_ADC_TypeDef PM_ADCRegs;
extern PM_DAC_TypeDef PM_DACRegs;
extern PM_RNG_TypeDef PM_RNGRegs;
#ifdef __cplusplus
}
#endif

#define PM_GPIO_WAKE (&PM_GPIOWakeRegs)
#define PM_SENSOR (&PM_SensorRegs)
#define PM_ADC (&PM_ADCRegs)
#define PM_DAC (&PM_DACRegs)
#define PM_RNG (&PM_RNGRegs)
