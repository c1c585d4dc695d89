// The key-matrix controller (KCU) on line 23. Fixed here for the virtual
// board: the block's address; the controller looks at its lines once every
// KCU_SCAN_US while a key's state is changing and reports a change once the
// key has shown it for debounce + 1 scans in a row; events wait in four slots,
// oldest first, behind KCU_STATUS and KCU_EVENT. Reading KCU_EVENT takes the
// events the last KCU_STATUS read showed (their slots refill from what waits
// behind them), and the line is high while any slot holds an event.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define KCU_BASE 0x40022000u
#define KCU_SCAN_US 2000u
#define KCU_SLOTS 4u

typedef struct {
    Reg32 KCU_CTRL0;  // 0x00 bits 0-8 line configuration, 9-11 debounce
    Reg32 KCU_CTRL1;  // 0x04 bits 0-3 enable and interrupt enables; bit 31 busy
    Reg32 KCU_STATUS; // 0x08 slot n: bit 5 + 2n present, bit 4 + 2n pressed
    Reg32 KCU_EVENT;  // 0x0C slot n's key code in byte n
    Reg32 KCU_RNG;    // 0x10
} KCU_TypeDef;

#define KCU_CTRL0_LINES_Msk 0x1FFu
#define KCU_CTRL0_DEBOUNCE_Pos 9u
#define KCU_CTRL0_DEBOUNCE_Msk 7u
#define KCU_CTRL1_ENABLE (1u << 0)
#define KCU_CTRL1_IRQ_Msk 0xEu // press, release and overflow interrupts
#define KCU_CTRL1_BUSY (1u << 31)
#define KCU_STATUS_PRESENT(n) (1u << (5u + 2u * (n)))
#define KCU_STATUS_PRESSED(n) (1u << (4u + 2u * (n)))
#define KCU_BUSY_US 5u // busy after the controller is switched off

#define KCU (reinterpret_cast<KCU_TypeDef *>(KCU_BASE))
