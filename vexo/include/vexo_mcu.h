// Chip port: clock, ticks, serial number and pin multiplexing hooks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VEXO_MCU_UART = 0,
    VEXO_MCU_I2C = 1,
    VEXO_MCU_SPI = 2,
    VEXO_MCU_PWM = 3,
    VEXO_MCU_GPIO = 4,
    VEXO_MCU_I2S = 5,
    VEXO_MCU_LCD = 6,
    VEXO_MCU_CAM = 7,
};

// Core clock in MHz.
int vexo_mcu_get_clk(void);
// 0; the clock stays as it is.
int vexo_mcu_set_clk(size_t mhz);
// The 16-byte serial number; its length goes to t.
const char *vexo_mcu_unique_id(size_t *t);
// Milliseconds since start, wrapping at 32 bits.
uint32_t vexo_mcu_ticks(void);
uint32_t vexo_mcu_hz(void);
// The board tick: 48 per microsecond.
uint64_t vexo_mcu_tick64(void);
uint64_t vexo_mcu_tick64_ms(void);
int vexo_mcu_us_period(void);
// Sources 0 (internal) or 1 (crystal); other values leave a source alone.
void vexo_mcu_set_clk_source(uint8_t source_main, uint8_t source_32k, uint32_t delay);
void vexo_mcu_set_hardfault_mode(int mode);
// The interpreter ran this many instructions since the last call: the core's
// time for them passes, and pending interrupts are taken.
void vexo_mcu_vm_ran(uint32_t instructions);
// The 32-bit word at addr (low two bits ignored) as a driver reads it, after
// an optional write of (old & ~mask) | (value & mask) when value is given.
// 0, or -1 when no memory or register answers at addr (nothing is written).
int vexo_mcu_reg32(uint32_t addr, const uint32_t *value, uint32_t mask, uint32_t *out);
// No pin multiplexing choices on this chip: both -1.
int vexo_uart_pre_setup(int uart_id, uint8_t use_alt_type);
int vexo_i2c_set_iomux(int id, uint8_t value);

int luaopen_mcu(lua_State *L);

#ifdef __cplusplus
}
#endif
