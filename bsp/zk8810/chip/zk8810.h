// The zk8810 chip: memory map, interrupt numbers, peripheral register blocks.
// On the virtual board each block is a struct of register proxies (sim_reg.h)
// at the block's real address; drivers write `TIMM0->TIM[6].ControlReg = 3;`
// exactly as they would on silicon.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

// ---------------------------------------------------------------- memory map
#define FLASH_BASE 0x01000000u
#define FLASH_SIZE 0x00400000u // 4 MiB, memory-mapped NOR
#define FLASH_SECTOR_SIZE 0x1000u
#define SRAM_BASE 0x20000000u
#define SRAM_SIZE 0x000A0000u // 640 KB
#define PERIPH_BASE 0x40000000u
#define PERIPH_SIZE 0x10000000u
#define SCS_BASE 0xE000E000u // the core's System Control Space
#define SCS_SIZE 0x00001000u

// Flash regions.
#define FLASH_UPDATE_INFO_ADDR 0x0100F000u // firmware-update head, 4 KB
#define FLASH_APP_INFO_ADDR 0x01010000u    // application header, 1,024 bytes
#define FLASH_VECTOR_ADDR 0x01010400u      // g_pfnVectors, 107 words
#define FLASH_CODE_ADDR 0x010105B0u
#define FLASH_KV_ADDR 0x012F0000u // key-value store volume, 64 KB
#define FLASH_KV_SIZE 0x00010000u
#define FLASH_SCRIPT_ADDR 0x01300000u // script image, 512 KiB
#define FLASH_SCRIPT_SIZE 0x00080000u
#define FLASH_FS_ADDR 0x01380000u // littlefs volume, 512 KiB to the end of flash
#define FLASH_FS_SIZE 0x00080000u

// RAM regions.
#define SRAM_VECTOR_ADDR 0x20000000u // RAM copy of the vector table, 1,024 bytes
#define SRAM_VECTOR_SIZE 0x00000400u
#define SRAM_STACK_START 0x20000400u // _sstack: main stack, 4,096 bytes
#define SRAM_STACK_END 0x20001400u   // _estack, the initial stack pointer
#define SRAM_DATA_ADDR 0x20001400u   // .data, then .bss, up to 0x2003D92C
#define SRAM_BSS_END 0x2003D92Cu
#define SRAM_HEAP_START 0x2003D930u                      // __os_heap_start
#define SRAM_HEAP_END 0x200A0000u                        // __ram_end
#define SRAM_HEAP_SIZE (SRAM_HEAP_END - SRAM_HEAP_START) // 403,152 bytes

#define VECTOR_TABLE_WORDS 107u // initial SP, 15 system vectors, 91 external vectors

// Linker symbols of the board's image, at the same addresses on the virtual
// board (the sim library defines them with --defsym); use their addresses.
#ifdef __cplusplus
extern "C" {
#endif
extern uint8_t _sstack[], _estack[], __os_heap_start[], __ram_end[];
#ifdef __cplusplus
}
#endif

// ---------------------------------------------------------------- interrupts
typedef enum IRQn {
    NonMaskableInt_IRQn = -14,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    DMA_IRQn = 0,
    USB_IRQn = 1,
    USBDMA_IRQn = 2,
    LCD_IRQn = 3,
    SCI0_IRQn = 4,
    UART0_IRQn = 5,
    UART1_IRQn = 6,
    SPI0_IRQn = 7,
    CRYPT0_IRQn = 8,
    TIM0_0_IRQn = 9,
    TIM0_1_IRQn = 10,
    TIM0_2_IRQn = 11,
    TIM0_3_IRQn = 12,
    EXTI0_IRQn = 13,
    EXTI1_IRQn = 14,
    EXTI2_IRQn = 15,
    RTC_IRQn = 16,
    SENSOR_IRQn = 17,
    TRNG_IRQn = 18,
    ADC0_IRQn = 19,
    SSC_IRQn = 20,
    TIM0_4_IRQn = 21,
    TIM0_5_IRQn = 22,
    KBD_IRQn = 23,
    MSR_IRQn = 24,
    EXTI3_IRQn = 25,
    SPI1_IRQn = 26,
    SPI2_IRQn = 27,
    SCI2_IRQn = 29,
    UART2_IRQn = 32,
    UART3_IRQn = 33,
    QSPI_IRQn = 35,
    I2C0_IRQn = 36,
    EXTI4_IRQn = 37,
    EXTI5_IRQn = 38,
    TIM0_6_IRQn = 39,
    TIM0_7_IRQn = 40,
    DCMI_IRQn = 42,
    QR_IRQn = 46,
    GPU_IRQn = 47,
    AWD_IRQn = 49,
    DAC_IRQn = 50,
    SPI5_IRQn = 51,
} IRQn_Type;

#define IRQ_LINE_COUNT 52u

// ------------------------------------------------------- integer division
// The core's divide instructions give 0 for a zero divisor instead of trapping,
// and INT32_MIN / -1 gives INT32_MIN. A host division by zero would kill the
// board, so every divisor a script can reach goes through these.
static inline uint32_t core_udiv(uint32_t a, uint32_t b) {
    return b ? a / b : 0u;
}
static inline int32_t core_sdiv(int32_t a, int32_t b) {
    if (b == 0) return 0;
    if (b == -1) return static_cast<int32_t>(0u - static_cast<uint32_t>(a));
    return a / b;
}
// a - (a / b) * b with the core's division: a zero divisor leaves a unchanged.
static inline uint32_t core_urem(uint32_t a, uint32_t b) {
    return b ? a % b : a;
}
static inline int32_t core_srem(int32_t a, int32_t b) {
    if (b == 0) return a;
    if (b == -1) return 0;
    return a % b;
}

// ------------------------------------------------------------ system control
// FREQ_SEL: core clock = 12 MHz x (n + 1), n in bits 16..20. The virtual board
// comes out of reset with n = 15, so SystemCoreClock is 192 MHz; the timers and
// the board tick run at 48 MHz (one count per 1/48 us).
#define SYSCTRL_BASE 0x4001F000u
#define SYSCTRL_FREQ_SEL_RESET 0x000F0000u
#define SYSCTRL_FREQ_SEL_PLL_Pos 16u
#define SYSCTRL_FREQ_SEL_PLL_Msk (0x1Fu << SYSCTRL_FREQ_SEL_PLL_Pos)
#define SYSCTRL_FREQ_SEL_12M_INTERNAL (1u << 12) // 0 = crystal
#define SYSTEM_CORE_CLOCK_RESET 192000000u
#define TIMER_CLOCK_HZ 48000000u

typedef struct {
    Reg32 FREQ_SEL;  // 0x00
    Reg32 CG_CTRL1;  // 0x04 clock gates
    Reg32 CG_CTRL2;  // 0x08
    Reg32 SOFT_RST1; // 0x0C
    Reg32 SOFT_RST2; // 0x10
    Reg32 LOCK_R;    // 0x14
    Reg32 PHER_CTRL; // 0x18
    Reg32 RESERVED0[9];
    Reg32 LDO25_CR; // 0x40
    Reg32 ANA_CTRL; // 0x44
    Reg32 MSR_CR1;  // 0x48
    Reg32 MSR_CR2;  // 0x4C
    Reg32 CHIP_ID;  // 0x50, read-only
} SYSCTRL_TypeDef;
#define SYSCTRL (reinterpret_cast<SYSCTRL_TypeDef *>(SYSCTRL_BASE))

#ifdef __cplusplus
extern "C" {
#endif
// Core clock in Hz. The board's system file defines and updates it; the virtual
// board supplies a weak default of SYSTEM_CORE_CLOCK_RESET.
extern uint32_t SystemCoreClock;
#ifdef __cplusplus
}
#endif

// ----------------------------------------------------------- timer block
// Eight down-counting timers, 20 bytes apart, one count per 48 MHz tick. With
// the user-defined (reload) mode a timer restarts from LoadCount at each wrap;
// without it, it runs on from 0xFFFFFFFF. Reading EOI acknowledges the interrupt.
#define TIMM0_BASE 0x40013000u
#define TIM_NUM 8u

#define TIM_CONTROL_ENABLE (1u << 0)
#define TIM_CONTROL_USER_MODE (1u << 1) // reload from LoadCount at each wrap
#define TIM_CONTROL_INT_MASK (1u << 2)  // 1 = interrupt masked
#define TIM_CONTROL_PWM (1u << 3)       // phases alternate LoadCount and TIM_ReloadCount
#define TIM_CONTROL_ONE_PULSE (1u << 4) // PWM: stop after one period

typedef struct {
    Reg32 LoadCount;    // 0x00
    Reg32 CurrentValue; // 0x04, read-only
    Reg32 ControlReg;   // 0x08
    Reg32 EOI;          // 0x0C, read acknowledges
    Reg32 IntStatus;    // 0x10, status after the timer's own mask
} TIM_TypeDef;

typedef struct {
    TIM_TypeDef TIM[TIM_NUM];       // 0x00..0x9C
    Reg32 TIM_IntStatus;            // 0xA0, bit per timer, masked
    Reg32 TIM_EOI;                  // 0xA4, read acknowledges all
    Reg32 TIM_RawIntStatus;         // 0xA8, bit per timer, before the mask
    Reg32 TIM_Comp;                 // 0xAC
    Reg32 TIM_ReloadCount[TIM_NUM]; // 0xB0..0xCC, PWM high-phase count
} TIMM_TypeDef;
#define TIMM0 (reinterpret_cast<TIMM_TypeDef *>(TIMM0_BASE))

// Interrupt line of each hardware timer.
static inline IRQn_Type TIM_IrqLine(uint32_t timer) {
    static const IRQn_Type lines[TIM_NUM] = {TIM0_0_IRQn, TIM0_1_IRQn, TIM0_2_IRQn, TIM0_3_IRQn,
                                             TIM0_4_IRQn, TIM0_5_IRQn, TIM0_6_IRQn, TIM0_7_IRQn};
    return lines[timer & 7u];
}

// Timers 0-5 drive an output pin while it is switched to function 2: low
// during the LoadCount phase, high during the TIM_ReloadCount phase of PWM,
// low otherwise.
#define TIM_OUTPUT_FUNCTION 2u
#define TIM_OUTPUT_NUM 6u
static inline int TIM_OutputPin(uint32_t timer) {
    static const int pins[TIM_OUTPUT_NUM] = {16, 17, 2, 3, 38, 39};
    return timer < TIM_OUTPUT_NUM ? pins[timer] : -1;
}

#include "cpu_core.h"
#include "zk8810_gpio.h"
#include "zk8810_rtc.h"
#include "zk8810_rng.h"
#include "zk8810_wdt.h"
#include "zk8810_otp.h"
#include "zk8810_flash.h"
#include "zk8810_uart.h"
#include "zk8810_adc.h"
#include "zk8810_dac.h"
#include "zk8810_kcu.h"
