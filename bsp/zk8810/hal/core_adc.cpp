// The ADC driver: a conversion runs the FIFO to its threshold on one channel
// and keeps the last of 14 samples, the earlier ones letting the input settle.
#include "core_adc.h"

#include "core_irq.h"
#include "core_start.h"
#include "zk8810.h"

namespace {

// ADC_GetChannelValue reads kSamples words once the threshold status is set, one more than this
// number, so change the two as a pair.
constexpr uint32_t kFifoThreshold = 13;
constexpr uint32_t kSamples = 14;

struct ADC_CtrlStruct {
    uint32_t Data[kSamples];
    uint8_t Done;
};

ADC_CtrlStruct prvADC;

// Runs before a conversion to drop samples left from another channel, and after it to drop those
// beyond the 14 read.
void prvFlush() {
    ADC0->ADC_FIFO = ADC_FIFO_FLUSH;
    while (ADC0->ADC_FIFO & ADC_FIFO_FLUSHING) {
    }
}

} // namespace

extern "C" {

void ADC_GlobalInit(void) {
    ADC0->ADC_FIFO_THR = kFifoThreshold;
    prvFlush();
    ADC0->ADC_CR2 = ADC0->ADC_CR2 & ~(ADC_CR2_DIVIDER | ADC_CR2_DIV_BIAS);
    ADC0->ADC_CR1 = ADC0->ADC_CR1 & ~ADC_CR1_START;
    ISR_OnOff(ADC0_IRQn, 0);
}

void ADC_IntelResistance(uint8_t OnOff) {
    if (OnOff)
        ADC0->ADC_CR2 = ADC0->ADC_CR2 | ADC_CR2_DIVIDER;
    else
        ADC0->ADC_CR2 = ADC0->ADC_CR2 & ~ADC_CR2_DIVIDER;
}

// Does nothing: each ADC_GetChannelValue call selects its own channel.
void ADC_ChannelOnOff(uint8_t, uint8_t) {}

uint32_t ADC_GetChannelValue(uint8_t Channel, uint32_t *Vol) {
    prvFlush();
    for (auto &d : prvADC.Data)
        d = 0;
    prvADC.Done = 0;
    uint32_t cr1 = ADC0->ADC_CR1 & ~(ADC_CR1_CHANNEL_Msk | ADC_CR1_START);
    ADC0->ADC_CR1 = cr1 | (Channel & ADC_CR1_CHANNEL_Msk) | ADC_CR1_START;
    while (!(ADC0->ADC_SR & ADC_SR_THRESHOLD)) {
    }
    // Conversion stops before the FIFO is read, so the channel is not sampled while the loop
    // empties it.
    ADC0->ADC_CR1 = ADC0->ADC_CR1 & ~ADC_CR1_START;
    for (auto &d : prvADC.Data)
        d = ADC0->ADC_DATA & ADC_DATA_Msk;
    prvFlush();
    prvADC.Done = 1;
    uint32_t value = prvADC.Data[kSamples - 1];
    if (Vol) {
        bool divider = ADC0->ADC_CR2 & ADC_CR2_DIVIDER;
        // Channel 0 has its own scale whatever the divider setting. Multiplying first keeps the
        // precision: 2048 gives 2632 here, 940 without the divider and 1880 with it. Channel 6
        // needs 64 bits because its product overflows 32 bits above 6047; there 2048 gives 2545.
        if (Channel == ADC_CHANNEL_0)
            *Vol = value * 26320u / 5u / 4096u;
        else if (!divider)
            *Vol = value * 1880u / 4095u;
        else if (Channel == ADC_CHANNEL_6)
            *Vol = static_cast<uint32_t>(static_cast<uint64_t>(value) * 710170u / 279u / 2048u);
        else
            *Vol = value * 3760u / 4096u;
    }
    return value;
}

} // extern "C"

PREINIT_FUN_EXPORT(ADC_GlobalInit, 02);
