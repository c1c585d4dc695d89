// GPIO: six ports of 16 pins (A-F), their function select, edge interrupts and
// the wake unit. A pin number is port * 16 + bit; 96 means "no pin".
// Fixed here for the virtual board: the block's addresses and offsets below,
// ALT resetting to function 1 (GPIO) on every pin, OEN resetting to all
// inputs, and WAKE_TYPE_EN bit 12 enabling GPIO wake as a whole.
#pragma once

#include <stdint.h>

#include "sim_reg.h"

#define GPIO_BASE 0x4001D000u
#define GPIO_BLOCK_SIZE 0x00001000u
#define GPIO_PORT_NUM 6u
#define GPIO_PIN_PER_PORT 16u
#define GPIO_PIN_COUNT 96u // HAL_GPIO_MAX, also "no pin"
#define GPIO_PORT_STRIDE 0x10u
#define GPIO_ALT_OFFSET 0x180u
#define GPIO_INTP_OFFSET 0x800u
#define GPIO_INTP_STRIDE 0x10u
#define GPIO_WAKE_OFFSET 0x900u

typedef struct {
    Reg32 IODR; // 0x00 bits 0-15 output data, bits 16-31 input data (read-only)
    Reg32 BSRR; // 0x04 write: bit n sets output n, bit n + 16 clears it
    Reg32 OEN;  // 0x08 bit set = input (output driver off)
    Reg32 PUE;  // 0x0C pull-up enable; the chip has no pull-down
} GPIO_TypeDef;

#define GPIO_IODR_IN_Pos 16u
#define GPIO_BSRR_RESET_Pos 16u

typedef struct {
    Reg32 ALT[GPIO_PORT_NUM]; // 2 bits per pin: function select
} GPIO_ALT_TypeDef;

#define GPIO_ALT_FIELD_Msk 3u
#define GPIO_ALT_GPIO 1u // function 1 is GPIO on this chip
#define GPIO_ALT_RESET 0x55555555u

typedef struct {
    Reg32 INTP_TYPE; // 0x00 2 bits per pin
    Reg32 INTP_STA;  // 0x04 pending bits, write 1 to clear
    Reg32 RESERVED[2];
} GPIO_INTP_TypeDef;

#define GPIO_INTP_TYPE_NONE 0u
#define GPIO_INTP_TYPE_RISING 1u
#define GPIO_INTP_TYPE_FALLING 2u
#define GPIO_INTP_TYPE_BOTH 3u
#define GPIO_INTP_TYPE_Msk 3u

typedef struct {
    Reg32 WAKE_TYPE_EN; // 0x00 bit 12: GPIO edges wake the chip
    Reg32 WAKE_P0_EN;   // 0x04 pins 0-31
    Reg32 WAKE_P1_EN;   // 0x08 pins 32-63
    Reg32 WAKE_P2_EN;   // 0x0C pins 64-95
} GPIO_WAKE_TypeDef;

#define GPIO_WAKE_TYPE_GPIO (1u << 12)

#define GPIO_PORT(n) (reinterpret_cast<GPIO_TypeDef *>(GPIO_BASE + (n)*GPIO_PORT_STRIDE))
#define GPIOA GPIO_PORT(0)
#define GPIOB GPIO_PORT(1)
#define GPIOC GPIO_PORT(2)
#define GPIOD GPIO_PORT(3)
#define GPIOE GPIO_PORT(4)
#define GPIOF GPIO_PORT(5)
#define GPIO_ALT (reinterpret_cast<GPIO_ALT_TypeDef *>(GPIO_BASE + GPIO_ALT_OFFSET))
#define GPIO_INTP(n)                                                                                         \
    (reinterpret_cast<GPIO_INTP_TypeDef *>(GPIO_BASE + GPIO_INTP_OFFSET + (n)*GPIO_INTP_STRIDE))
#define GPIO_WAKE (reinterpret_cast<GPIO_WAKE_TypeDef *>(GPIO_BASE + GPIO_WAKE_OFFSET))

// Interrupt line of each port: A-F use lines 13, 14, 15, 25, 37 and 38.
static inline int GPIO_PortIrqLine(uint32_t port) {
    static const int lines[GPIO_PORT_NUM] = {13, 14, 15, 25, 37, 38};
    return port < GPIO_PORT_NUM ? lines[port] : -1;
}
