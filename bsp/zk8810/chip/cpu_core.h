// The Cortex-M4F core as the firmware sees it: intrinsics for the mask
// registers, and the interrupt controller (NVIC), system control block (SCB)
// and system timer (SysTick) as register blocks in the System Control Space.
// On the virtual board these are proxies over the CPU model (sim/core).
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#ifndef __NVIC_PRIO_BITS
#define __NVIC_PRIO_BITS 3u // priority in bits 7..5 of each 8-bit field
#endif

extern "C" {
// Implemented by the virtual board's CPU model.
uint32_t sim_cpu_get_primask(void);
void sim_cpu_set_primask(uint32_t v); // clearing it is a preemption point
uint32_t sim_cpu_get_basepri(void);
void sim_cpu_set_basepri(uint32_t v); // every write is a preemption point
uint32_t sim_cpu_get_ipsr(void);
void sim_cpu_wfi(void);
// A place where a pending interrupt may be taken and the clock moves on.
void sim_preempt_point(void);
// Code ran this many core cycles without a preemption point (the script
// interpreter's count hook): the clock moves on by them, then a preemption point.
void sim_cpu_cycles(uint32_t cycles);
}

// --------------------------------------------------------------- intrinsics
static inline void __disable_irq(void) {
    sim_cpu_set_primask(1);
}
static inline void __enable_irq(void) {
    sim_cpu_set_primask(0);
}
static inline uint32_t __get_PRIMASK(void) {
    return sim_cpu_get_primask();
}
static inline void __set_PRIMASK(uint32_t v) {
    sim_cpu_set_primask(v & 1u);
}
static inline uint32_t __get_BASEPRI(void) {
    return sim_cpu_get_basepri();
}
static inline void __set_BASEPRI(uint32_t v) {
    sim_cpu_set_basepri(v & 0xFFu);
}
// The active exception number: 0 in thread mode, 16 + line in an interrupt handler.
static inline uint32_t __get_IPSR(void) {
    return sim_cpu_get_ipsr();
}
// Barriers order memory for the compiler; there is one core and no cache.
static inline void __DSB(void) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
static inline void __ISB(void) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
static inline void __DMB(void) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
// A NOP costs time: busy loops of NOPs still see interrupts and the clock.
static inline void __NOP(void) {
    sim_preempt_point();
}
static inline void __WFI(void) {
    sim_cpu_wfi();
}
static inline void __WFE(void) {
    sim_cpu_wfi();
}
static inline uint32_t __REV(uint32_t v) {
    return __builtin_bswap32(v);
}
static inline uint32_t __REV16(uint32_t v) {
    return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
}
static inline uint32_t __CLZ(uint32_t v) {
    return v ? static_cast<uint32_t>(__builtin_clz(v)) : 32u;
}
static inline uint32_t __RBIT(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++, v >>= 1)
        r = (r << 1) | (v & 1u);
    return r;
}

// ----------------------------------------------------------- register blocks
#define SCS_SYSTICK_BASE 0xE000E010u
#define SCS_NVIC_BASE 0xE000E100u
#define SCS_SCB_BASE 0xE000ED00u

typedef struct {
    Reg32 CTRL;  // 0x00 bit 0 enable, bit 1 interrupt, bit 2 core clock, bit 16 count flag
    Reg32 LOAD;  // 0x04 reload value, 24 bits
    Reg32 VAL;   // 0x08 current value; any write clears it
    Reg32 CALIB; // 0x0C
} SysTick_Type;

typedef struct {
    Reg32 ISER[8]; // 0x000 set enable
    Reg32 RESERVED0[24];
    Reg32 ICER[8]; // 0x080 clear enable
    Reg32 RESERVED1[24];
    Reg32 ISPR[8]; // 0x100 set pending
    Reg32 RESERVED2[24];
    Reg32 ICPR[8]; // 0x180 clear pending
    Reg32 RESERVED3[24];
    Reg32 IABR[8]; // 0x200 active, read-only
    Reg32 RESERVED4[56];
    Reg8 IP[240]; // 0x300 priority, 3 bits in 7..5
    Reg32 RESERVED5[644];
    Reg32 STIR; // 0xE00 software trigger
} NVIC_Type;

typedef struct {
    Reg32 CPUID; // 0x00
    Reg32 ICSR;  // 0x04 VECTACTIVE 0..8, VECTPENDING 12..20, PENDSVSET 28, PENDSTSET 26
    Reg32 VTOR;  // 0x08 vector table offset
    Reg32 AIRCR; // 0x0C key 0x05FA in 31..16, PRIGROUP 10..8, SYSRESETREQ 2
    Reg32 SCR;   // 0x10
    Reg32 CCR;   // 0x14
    union {
        Reg8 SHP[12]; // 0x18 system handler priorities, exceptions 4..15
        Reg8 SHPR[12];
    };
    Reg32 SHCSR; // 0x24
    Reg32 CFSR;  // 0x28
    Reg32 HFSR;  // 0x2C
    Reg32 DFSR;  // 0x30
    Reg32 MMFAR; // 0x34
    Reg32 BFAR;  // 0x38
    Reg32 AFSR;  // 0x3C
} SCB_Type;

#define SysTick (reinterpret_cast<SysTick_Type *>(SCS_SYSTICK_BASE))
#define NVIC (reinterpret_cast<NVIC_Type *>(SCS_NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type *>(SCS_SCB_BASE))

#define SysTick_CTRL_ENABLE_Msk (1u << 0)
#define SysTick_CTRL_TICKINT_Msk (1u << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1u << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1u << 16)

#define SCB_ICSR_VECTACTIVE_Msk 0x1FFu
#define SCB_ICSR_VECTPENDING_Pos 12u
#define SCB_ICSR_VECTPENDING_Msk (0x1FFu << SCB_ICSR_VECTPENDING_Pos)
#define SCB_ICSR_ISRPENDING_Msk (1u << 22)
#define SCB_ICSR_PENDSTCLR_Msk (1u << 25)
#define SCB_ICSR_PENDSTSET_Msk (1u << 26)
#define SCB_ICSR_PENDSVCLR_Msk (1u << 27)
#define SCB_ICSR_PENDSVSET_Msk (1u << 28)
#define SCB_AIRCR_VECTKEY_Pos 16u
#define SCB_AIRCR_VECTKEY 0x05FAu
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFu << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8u
#define SCB_AIRCR_PRIGROUP_Msk (7u << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Msk (1u << 2)

// ------------------------------------------------------------------- NVIC
// Priorities are levels 0 (most urgent) to 7, held in the top 3 bits of each
// 8-bit field; system exceptions (negative numbers) use SCB->SHP.
static inline void NVIC_EnableIRQ(int32_t irq) {
    if (irq >= 0) NVIC->ISER[irq >> 5] = 1u << (irq & 31);
}
static inline void NVIC_DisableIRQ(int32_t irq) {
    if (irq >= 0) NVIC->ICER[irq >> 5] = 1u << (irq & 31);
}
static inline uint32_t NVIC_GetEnableIRQ(int32_t irq) {
    return irq >= 0 ? (NVIC->ISER[irq >> 5] >> (irq & 31)) & 1u : 0u;
}
static inline void NVIC_SetPendingIRQ(int32_t irq) {
    if (irq >= 0) NVIC->ISPR[irq >> 5] = 1u << (irq & 31);
}
static inline void NVIC_ClearPendingIRQ(int32_t irq) {
    if (irq >= 0) NVIC->ICPR[irq >> 5] = 1u << (irq & 31);
}
static inline uint32_t NVIC_GetPendingIRQ(int32_t irq) {
    return irq >= 0 ? (NVIC->ISPR[irq >> 5] >> (irq & 31)) & 1u : 0u;
}
static inline uint32_t NVIC_GetActive(int32_t irq) {
    return irq >= 0 ? (NVIC->IABR[irq >> 5] >> (irq & 31)) & 1u : 0u;
}
static inline void NVIC_SetPriority(int32_t irq, uint32_t level) {
    uint8_t field = static_cast<uint8_t>((level << (8u - __NVIC_PRIO_BITS)) & 0xFFu);
    if (irq >= 0)
        NVIC->IP[irq] = field;
    else
        SCB->SHP[(static_cast<uint32_t>(irq) & 0xFu) - 4u] = field;
}
static inline uint32_t NVIC_GetPriority(int32_t irq) {
    uint8_t field = irq >= 0 ? NVIC->IP[irq] : SCB->SHP[(static_cast<uint32_t>(irq) & 0xFu) - 4u];
    return static_cast<uint32_t>(field) >> (8u - __NVIC_PRIO_BITS);
}
static inline void NVIC_SetPriorityGrouping(uint32_t group) {
    uint32_t v = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    SCB->AIRCR = v | (SCB_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) | ((group & 7u) << SCB_AIRCR_PRIGROUP_Pos);
}
static inline uint32_t NVIC_GetPriorityGrouping(void) {
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}
// Requests a system reset (the board starts again; flash and the RTC are kept).
[[noreturn]] static inline void NVIC_SystemReset(void) {
    __DSB();
    SCB->AIRCR = (SCB_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) | (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) |
                 SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for (;;)
        __NOP();
}
