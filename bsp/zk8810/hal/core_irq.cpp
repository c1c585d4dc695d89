// Interrupt table: one dispatcher behind all external vectors, handlers
// installed at run time with a context pointer.
#include "core_irq.h"

#include "zk8810.h"

namespace {

constexpr uint32_t kIcsrVectActive = 0x1FF;
constexpr int32_t kFirstExternalVector = 16;
constexpr uint32_t kPriorityShift = 5; // 3 implemented bits at the top of each 8-bit field

} // namespace

extern "C" {

Irq_Handler_t Irq_Table[IRQ_LINE_MAX];

void ISR_DummyHandler(int32_t Line, void *pData) {
    (void)Line;
    (void)pData;
}

void ISR_GlobalHandler(void) {
    int32_t line = static_cast<int32_t>(SCB->ICSR & kIcsrVectActive) - kFirstExternalVector;
    if (line < 0 || line >= IRQ_LINE_MAX) return;
    // One word read each: a handler being replaced is seen old or new, never torn.
    Irq_Handler_Fun handler = Irq_Table[line].Irq_Handler;
    void *data = Irq_Table[line].pData;
    if (!handler) return;
    handler(line, data);
}

void ISR_SetHandler(int32_t Irq, Irq_Handler_Fun Handler, void *pData) {
    if (Irq < 0 || Irq >= IRQ_LINE_MAX) return;
    Irq_Table[Irq].pData = pData;
    Irq_Table[Irq].Irq_Handler = Handler;
}

void ISR_SetPriority(int32_t Irq, uint32_t PriorityLevel) {
    uint8_t field = static_cast<uint8_t>((PriorityLevel & 7) << kPriorityShift);
    if (Irq < 0) {
        SCB->SHPR[(static_cast<uint32_t>(Irq) & 15) - 4] = field;
    } else {
        NVIC->IP[Irq] = field;
    }
}

void ISR_OnOff(int32_t Irq, uint32_t OnOff) {
    if (Irq < 0) return;
    uint32_t bit = 1u << (Irq & 31);
    if (OnOff) {
        if (Irq < IRQ_LINE_MAX && !Irq_Table[Irq].Irq_Handler) Irq_Table[Irq].Irq_Handler = ISR_DummyHandler;
        NVIC->ISER[Irq >> 5] = bit;
    } else {
        NVIC->ICER[Irq >> 5] = bit;
        __DSB();
        __ISB();
    }
}

void ISR_Clear(int32_t Irq) {
    if (Irq < 0) return;
    NVIC->ICPR[Irq >> 5] = 1u << (Irq & 31);
}

uint32_t ISR_CheckIn(void) {
    return __get_IPSR();
}

} // extern "C"
