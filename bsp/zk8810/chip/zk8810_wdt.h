// Watchdog. Reset mode resets the chip at expiry; interrupt mode raises the
// NMI at the first expiry (WDT_STAT set) and resets at the second one unless
// restarted in between. Fixed here for the virtual board: the offsets, the
// restart value 0x76, WDT_CR bit 0 as the enable, and the peripheral clock of
// 48 MHz (PCLK_1MS_VAL counts per millisecond).
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define WDT_BASE 0x4001C000u
#define WDT_BLOCK_SIZE 0x00000100u

typedef struct {
    Reg32 WDT_CR;   // 0x00
    Reg32 WDT_RLD;  // 0x04 reload value in peripheral clocks
    Reg32 WDT_CCVR; // 0x08 current count (read-only)
    Reg32 WDT_CRR;  // 0x0C write WDT_CRR_RESTART to restart the count
    Reg32 WDT_STAT; // 0x10 interrupt status (read-only)
    Reg32 WDT_EOI;  // 0x14 read clears the interrupt status
} WDT_TypeDef;

#define WDT_CR_WDT_EN (1u << 0)
#define WDT_CR_RMOD (1u << 1) // 1 = interrupt mode, 0 = reset mode
#define WDT_CRR_RESTART 0x76u
#define PCLK_1MS_VAL 48000u

#define WDT (reinterpret_cast<WDT_TypeDef *>(WDT_BASE))
