// Registers that power management and start-up write in blocks the chip
// header does not describe yet: the security unit and the analog controls of
// ADC and DAC. The virtual board has no model of them, so here they are plain
// words with the chip's names; once a block has a model its registers move to
// proxies in the chip header and the code using them does not change.
#pragma once

#include <stdint.h>

#define SEN_EN_COUNT 19u

// Whether the timer block counts on through PM_Sleep's wait for an interrupt.
// Silicon whose 48 MHz timers stop in that sleep needs the RTC to restore the
// whole seconds the tick missed; the virtual board's timer block keeps
// counting, so there the tick is already right and an RTC correction would
// count the sleep twice.
#ifndef PM_TICK_RUNS_IN_SLEEP
#define PM_TICK_RUNS_IN_SLEEP 1
#endif

typedef struct {
    volatile uint32_t SEN_EXTS_START;
    volatile uint32_t SEN_EN[SEN_EN_COUNT];
    volatile uint32_t SEN_ANA0; // bit 10: 32 kHz crystal
} PM_Sensor_TypeDef;

typedef struct {
    volatile uint32_t ADC_CR1;
} PM_ADC_TypeDef;

typedef struct {
    volatile uint32_t DAC_CR1;
} PM_DAC_TypeDef;

#ifdef __cplusplus
extern "C" {
#endif
extern PM_Sensor_TypeDef PM_SensorRegs;
extern PM_ADC_TypeDef PM_ADCRegs;
extern PM_DAC_TypeDef PM_DACRegs;
#ifdef __cplusplus
}
#endif

#define PM_SENSOR (&PM_SensorRegs)
#define PM_ADC (&PM_ADCRegs)
#define PM_DAC (&PM_DACRegs)
