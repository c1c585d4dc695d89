// Real-time clock: a seconds counter over a base, with one alarm on line 16.
// Fixed here for the virtual board: the offsets, RTC_CS bit 0 as the alarm
// flag, and a base update taking two 32,768 Hz cycles.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define RTC_BASE 0x4001E000u
#define RTC_BLOCK_SIZE 0x00000100u

typedef struct {
    Reg32 RTC_CS;     // 0x00
    Reg32 RTC_REF;    // 0x04 base seconds since 1970; 0 = never set
    Reg32 RTC_ARM;    // 0x08 alarm compare value against RTC_TIM
    Reg32 RTC_TIM;    // 0x0C seconds since the base was set (latched)
    Reg32 RTC_INTCLR; // 0x10 any write clears the alarm flag
} RTC_TypeDef;

#define RTC_CS_ALARM_FLAG (1u << 0) // read-only: the alarm matched
#define RTC_CS_READ (1u << 1)       // latch the counter into RTC_TIM
#define RTC_CS_ALARM_EN (1u << 2)
#define RTC_CS_READY (1u << 3)  // read-only
#define RTC_CS_UPDATE (1u << 4) // request a base update; reads 1 until done
#define RTC_UPDATE_CYCLES 2u    // 32,768 Hz cycles a base update takes

#define RTC (reinterpret_cast<RTC_TypeDef *>(RTC_BASE))
