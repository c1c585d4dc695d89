// TRNG driver: one generation gives four words; the next one is started as
// soon as a result has been taken.
#include "core_rng.h"

#include "core_debug.h"
#include "core_start.h"
#include "zk8810.h"

extern "C" {

void RNG_Init(void) {
    TRNG->RNG_ANA = 0;
    TRNG->RNG_CSR = 0;
}
PREINIT_FUN_EXPORT(RNG_Init, 04);

int32_t RNG_GetData(uint32_t Buf[4]) {
    if (!(TRNG->RNG_CSR & RNG_CSR_READY)) {
        TRNG->RNG_CSR = 0;
        while (!(TRNG->RNG_CSR & RNG_CSR_READY)) {
        }
    }
    int32_t result = 0;
    if (TRNG->RNG_CSR & RNG_CSR_ATTACK) {
        DBG_Printf("%s %d:rng attacked !\r\n", __FUNCTION__, __LINE__);
        result = -ERROR_OPERATION_FAILED;
    }
    for (uint32_t i = 0; i < RNG_DATA_WORDS; i++) {
        uint32_t word = TRNG->RNG_DATA;
        Buf[i] = result ? 0 : word;
    }
    TRNG->RNG_CSR = 0;
    return result;
}

} // extern "C"
