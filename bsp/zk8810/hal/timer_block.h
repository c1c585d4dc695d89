// The few operations the tick and the board timers need of the timer block.
#pragma once

#include "zk8810.h"

inline void HwTimer_Stop(uint32_t n) {
    TIMM0->TIM[n].ControlReg = 0;
}

// Reading EOI acknowledges the timer's interrupt.
inline void HwTimer_Ack(uint32_t n) {
    (void)static_cast<uint32_t>(TIMM0->TIM[n].EOI);
}

// Counts Load + 1 ticks per period, interrupting at each wrap.
inline void HwTimer_StartReload(uint32_t n, uint32_t Load) {
    TIMM0->TIM[n].LoadCount = Load;
    TIMM0->TIM[n].ControlReg = TIM_CONTROL_ENABLE | TIM_CONTROL_USER_MODE;
}

inline uint32_t HwTimer_Current(uint32_t n) {
    return TIMM0->TIM[n].CurrentValue;
}

inline bool HwTimer_Pending(uint32_t n) {
    return TIMM0->TIM[n].IntStatus & 1u;
}
