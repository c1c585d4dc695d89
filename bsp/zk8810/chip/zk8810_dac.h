// The 10-bit audio DAC. Fixed here for the virtual board: the block's address,
// a 16-sample FIFO fed by DMA (handshake 6) while it holds no more than
// DAC_FIFO_THR samples, the low 10 bits of each 16-bit sample converted
// (unsigned, 512 the middle), one conversion every (DAC_TIMER + 1) x 8 core
// clocks while the stop bit is clear, and the busy bit set while a running
// DAC still has samples to convert. Setting the stop bit empties the FIFO.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define DAC_BASE 0x40021000u
#define DAC_FIFO_DEPTH 16u
#define DAC_SAMPLE_BITS 10u

typedef struct {
    Reg32 DAC_CR1;      // 0x00
    Reg32 DAC_DATA;     // 0x04 write: a sample into the FIFO; read: the output
    Reg32 DAC_TIMER;    // 0x08 sample period in core clock / 8 cycles, minus 1
    Reg32 DAC_FIFO_FL;  // 0x0C samples in the FIFO
    Reg32 DAC_FIFO_THR; // 0x10 DMA requests at or below this level
} DAC_TypeDef;

#define DAC_CR1_DMA_EN (1u << 2)
#define DAC_CR1_ENABLE (1u << 3)
#define DAC_CR1_STOP (1u << 4)
#define DAC_CR1_OUT_MODE_Pos 5u
#define DAC_CR1_BUSY (1u << 29)
#define DAC_DATA_Msk 0x3FFu

#define DAC0 (reinterpret_cast<DAC_TypeDef *>(DAC_BASE))
