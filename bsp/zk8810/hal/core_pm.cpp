// Power management: the idle task sleeps only while no driver holds a busy bit.
#include "core_pm.h"

#include "core_pm_regs.h"

#include "core_rtc.h"
#include "core_tick.h"
#include "core_timer.h"
#include "core_wdt.h"
#include "zk8810.h"

namespace {

// Gates sleep on two sets of busy bits in prvPM, which are set and cleared through
// PM_SetHardwareRunFlag and PM_SetDriverRunFlag. PM_Sleep refuses while either set has a bit;
// otherwise it puts analog blocks into their sleep settings, waits for an interrupt, brings them
// back, and corrects tick and timers before interrupts are let in again. PM_Init prepares the wake
// and sensor registers, and the last two functions switch clock sources without using the flags.
struct PM_CtrlStruct {
    uint32_t HWFlagBit;
    uint32_t DrvFlagBit;
};

PM_CtrlStruct prvPM;

constexpr uint32_t kWakeTypeEnable = 0x1800;
constexpr uint32_t kSenExtsStart = 0x55;
constexpr uint32_t kSenEnable = 0x80000055;
constexpr uint32_t kMsrCr1Bit = 1u << 27;

constexpr uint32_t kAnaCtrlSleep = 0xB0; // bits 4, 5, 7
constexpr uint32_t kLdo25Sleep = 1u << 4;
constexpr uint32_t kAdcCr1Set = 1u << 8;
constexpr uint32_t kAdcCr1Clear = 1u << 6;
constexpr uint32_t kDacCr1Set = 1u << 4;
constexpr uint32_t kRngAnaSleep = 0xF000; // bits 12 to 15

constexpr uint32_t kFreqSel12MInternal = 1u << 12;
constexpr uint32_t kSenAna032KXtal = 1u << 10;

constexpr uint64_t kTicksPerSecond = 48000000ull;

void prvSetBit(uint32_t &set, uint32_t sn, uint32_t on) {
    // A shift by 32 or more is undefined, so larger numbers are ignored.
    if (sn >= 32) return;
    if (on) {
        set |= 1u << sn;
    } else {
        set &= ~(1u << sn);
    }
}

} // namespace

extern "C" {

PM_Sensor_TypeDef PM_SensorRegs;
PM_ADC_TypeDef PM_ADCRegs;
PM_DAC_TypeDef PM_DACRegs;

void PM_Init(void) {
    GPIO_WAKE->WAKE_TYPE_EN = kWakeTypeEnable;
    GPIO_WAKE->WAKE_P0_EN = 0;
    GPIO_WAKE->WAKE_P1_EN = 0;
    GPIO_WAKE->WAKE_P2_EN = 0;
    PM_SENSOR->SEN_EXTS_START = kSenExtsStart;
    for (uint32_t i = 0; i < SEN_EN_COUNT; i++)
        PM_SENSOR->SEN_EN[i] = kSenEnable;
    SYSCTRL->MSR_CR1 |= kMsrCr1Bit;
}

void PM_SetHardwareRunFlag(uint32_t PmHWSn, uint32_t OnOff) {
    // Interrupt handlers and tasks both change this word, so the read-modify-write is masked;
    // restoring the old PRIMASK keeps a caller's own masked section closed.
    uint32_t primask = __get_PRIMASK();
    __disable_irq();
    prvSetBit(prvPM.HWFlagBit, PmHWSn, OnOff);
    if (!primask) __enable_irq();
}

void PM_SetDriverRunFlag(uint32_t PmDrvSn, uint32_t OnOff) {
    uint32_t primask = __get_PRIMASK();
    __disable_irq();
    prvSetBit(prvPM.DrvFlagBit, PmDrvSn, OnOff);
    if (!primask) __enable_irq();
}

int32_t PM_Sleep(void) {
    if (prvPM.HWFlagBit || prvPM.DrvFlagBit) return -ERROR_DEVICE_BUSY;
    uint32_t primask = __get_PRIMASK();
    // WFI still wakes on a pending interrupt with PRIMASK set, but the handler runs only after the
    // enable at the end, so it finds the analog registers and the tick already put right.
    __disable_irq();
    SYSCTRL->ANA_CTRL |= kAnaCtrlSleep;
    SYSCTRL->LDO25_CR |= kLdo25Sleep;
    uint32_t adc = PM_ADC->ADC_CR1;
    uint32_t dac = PM_DAC->DAC_CR1;
    PM_ADC->ADC_CR1 = (adc | kAdcCr1Set) & ~kAdcCr1Clear;
    PM_DAC->DAC_CR1 = dac | kDacCr1Set;
    uint64_t rtc_before = PM_TICK_RUNS_IN_SLEEP ? 0 : RTC_GetUTC();
    uint32_t rng = TRNG->RNG_ANA;
    TRNG->RNG_ANA = rng | kRngAnaSleep;

    __WFI();

    TRNG->RNG_ANA = rng;
    PM_ADC->ADC_CR1 = adc;
    PM_DAC->DAC_CR1 = dac;
    SYSCTRL->LDO25_CR &= ~kLdo25Sleep;
    SYSCTRL->ANA_CTRL &= ~kAnaCtrlSleep;
    // Once a script owns the watchdog only its feeds count: a wake is no sign
    // that the script task is still alive.
    if (!WDT_IsTakenOver()) WDT_Feed();
    if (!PM_TICK_RUNS_IN_SLEEP) {
        uint64_t rtc_after = RTC_GetUTC();
        // RTC time has whole seconds only: going from 100 to 102 adds 2 * 48,000,000 = 96,000,000
        // ticks, while a sleep within one second adds none.
        if (rtc_after > rtc_before) SysTickAddSleepTime((rtc_after - rtc_before) * kTicksPerSecond);
    }
    Timer_WakeupRun();
    if (!primask) __enable_irq();
    return 0;
}

// Interrupts stay masked through the settling loop, which starts at 1: DelayCnt 5 gives four NOPs,
// 0 or 1 gives none.
void PM_Set12MSource(uint8_t XTAL, uint32_t DelayCnt) {
    // Bit 12 set runs on the internal oscillator; equal to XTAL means the other source runs now.
    uint32_t internal = (SYSCTRL->FREQ_SEL & kFreqSel12MInternal) ? 1 : 0;
    if (internal != (XTAL ? 1u : 0u)) return;
    uint32_t primask = __get_PRIMASK();
    __disable_irq();
    if (XTAL) {
        SYSCTRL->FREQ_SEL &= ~kFreqSel12MInternal;
    } else {
        SYSCTRL->FREQ_SEL |= kFreqSel12MInternal;
    }
    // Let the new source settle.
    for (uint32_t i = 1; i < DelayCnt; i++)
        __NOP();
    if (!primask) __enable_irq();
}

void PM_Set32KSource(uint8_t XTAL) {
    // Here a set bit means the crystal, the opposite of the 12 MHz select bit.
    bool xtal = PM_SENSOR->SEN_ANA0 & kSenAna032KXtal;
    if (xtal == (XTAL != 0)) return;
    if (XTAL) {
        PM_SENSOR->SEN_ANA0 = PM_SENSOR->SEN_ANA0 | kSenAna032KXtal;
    } else {
        PM_SENSOR->SEN_ANA0 = PM_SENSOR->SEN_ANA0 & ~kSenAna032KXtal;
    }
}

} // extern "C"
