// Interrupt table: every external vector leads to ISR_GlobalHandler, which
// dispatches to the handler a driver installed for the active line.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IRQ_LINE_MAX 52 // external lines 0..51 have table entries

typedef void (*Irq_Handler_Fun)(int32_t Line, void *pData);

typedef struct {
    Irq_Handler_Fun Irq_Handler;
    void *pData;
} Irq_Handler_t;

extern Irq_Handler_t Irq_Table[IRQ_LINE_MAX];

void ISR_GlobalHandler(void);
void ISR_DummyHandler(int32_t Line, void *pData);
void ISR_SetHandler(int32_t Irq, Irq_Handler_Fun Handler, void *pData);
// Level 0 (most urgent) to 7; negative numbers are system exceptions.
void ISR_SetPriority(int32_t Irq, uint32_t PriorityLevel);
void ISR_OnOff(int32_t Irq, uint32_t OnOff);
void ISR_Clear(int32_t Irq);
// The active exception number; non-zero inside any handler.
uint32_t ISR_CheckIn(void);

#ifdef __cplusplus
}
#endif
