// True random number generator (interrupt line 18). Fixed here for the
// virtual board: the offsets, and one generation (four words) taking 10 us.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define TRNG_BASE 0x4001C400u
#define TRNG_BLOCK_SIZE 0x00000100u

typedef struct {
    Reg32 RNG_CSR;  // 0x00
    Reg32 RNG_DATA; // 0x04 four reads per generation
    Reg32 RNG_AMA;  // 0x08 reserved
    Reg32 RNG_ANA;  // 0x0C analogue control; bits 12-15 power the source down
} TRNG_TypeDef;

#define RNG_CSR_READY (1u << 0)  // data ready
#define RNG_CSR_INT_EN (1u << 1) // interrupt on ready
#define RNG_CSR_ATTACK (1u << 2) // the source reports an attack
#define RNG_DATA_WORDS 4u
#define RNG_GEN_TIME_US 10u

#define TRNG (reinterpret_cast<TRNG_TypeDef *>(TRNG_BASE))
