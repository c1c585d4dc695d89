// The 12-bit ADC. Fixed here for the virtual board: the block's address, a
// 16-sample FIFO filled one sample per microsecond while continuous
// conversion runs, ADC_SR bit 0 set while the FIFO holds more samples than
// ADC_FIFO_THR, ADC_DATA reading the FIFO's oldest sample (the last one read
// when it is empty), and the front end's full scale per input below.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define ADC_BASE 0x40020000u
#define ADC_CHANNEL_NUM 7u
#define ADC_FIFO_DEPTH 16u
#define ADC_SAMPLE_TICKS 48u // one conversion per us

typedef struct {
    Reg32 ADC_CR1;      // 0x00 channel, continuous conversion
    Reg32 ADC_SR;       // 0x04
    Reg32 ADC_FIFO;     // 0x08 write 3: flush; bit 1 reads 1 while flushing
    Reg32 ADC_DATA;     // 0x0C FIFO output, 12 bits
    Reg32 ADC_FIFO_FL;  // 0x10 samples in the FIFO
    Reg32 ADC_FIFO_THR; // 0x14
    Reg32 ADC_CR2;      // 0x18
} ADC_TypeDef;

#define ADC_CR1_CHANNEL_Msk 0x7u
#define ADC_CR1_START (1u << 6)
#define ADC_CR1_DAC_PATH (1u << 8) // cleared when the DAC starts
#define ADC_SR_THRESHOLD (1u << 0)
#define ADC_FIFO_FLUSH 3u
#define ADC_FIFO_FLUSHING (1u << 1)
#define ADC_DATA_Msk 0xFFFu
#define ADC_CR2_DIVIDER (1u << 13)  // internal resistor divider: wider range
#define ADC_CR2_DIV_BIAS (1u << 14) // the divider's bias, off with it

#define ADC0 (reinterpret_cast<ADC_TypeDef *>(ADC_BASE))

// Front end: the input voltage (mV) that converts to code 4096 (4095 for the
// plain inputs, whose scale ends at the last code).
//   channel 0 (internal, 1/5 of its source): 5264 mV at 4096
//   channels 1-6, divider off: 1880 mV at 4095
//   divider on: channel 6 5090.8 mV (710170 / 279 / 2048 per code), others 3760 mV at 4096
