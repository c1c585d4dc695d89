// The runtime's I2C access: hardware bus 0 through the chip port
// (application/vexo_i2c_<chip>), software buses bit-banged on two GPIOs, and
// the small bus tools (probe, scan). The i2c library and the display, camera
// and codec drivers reach devices through these calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Speed codes; any other value is a bit rate in Hz.
#define VEXO_I2C_SLOW 0
#define VEXO_I2C_FAST 1
#define VEXO_I2C_PLUS 2
#define VEXO_I2C_HSMODE 3

// Metatable name of a software bus.
#define VEXO_EI2C_META "EI2C*"

typedef struct vexo_ei2c {
    uint8_t sda;
    uint8_t scl;
    uint16_t udelay; // microseconds per half step, at least 1
} vexo_ei2c_t;

// Completion of a non-blocking transfer: pdata carries the controller number
// (low 16 bits) and the code (high 16 bits: 0 done, 6 bus error, 13 time-out).
typedef int32_t (*vexo_i2c_cb_t)(void *pdata, void *param);

// Chip port; results 0 on success, else a negative code.
int vexo_i2c_exist(int id); // 1 for bus 0, else 0
int vexo_i2c_setup(int id, int speed);
int vexo_i2c_close(int id);
int vexo_i2c_send(int id, int addr, void *buff, size_t len);
int vexo_i2c_recv(int id, int addr, void *buff, size_t len);
// A register read when reg and reg_len are both non-zero, else a write of buff.
int vexo_i2c_transfer(int id, int addr, uint8_t *reg, size_t reg_len, uint8_t *buff, size_t len);
// Starts and returns: -1 while the bus is busy, 0 started (CB gets the
// result), or a negative driver code. The buffers must stay valid until CB.
int vexo_i2c_no_block_transfer(int id, int addr, uint8_t is_read, uint8_t *reg, size_t reg_len, uint8_t *buff,
                               size_t len, uint16_t Toms, vexo_i2c_cb_t CB, void *pParam);
int vexo_i2c_set_polling_mode(int id, uint8_t on); // -1: not supported

// Software bus: 0, or 255 when the device does not acknowledge. send ends
// with a stop only when stop is non-zero.
void vexo_ei2c_init(const vexo_ei2c_t *ei2c); // both pins high, then a stop
int vexo_ei2c_send(const vexo_ei2c_t *ei2c, uint8_t addr, const uint8_t *data, size_t len, uint8_t stop);
int vexo_ei2c_recv(const vexo_ei2c_t *ei2c, uint8_t addr, uint8_t *buff, size_t len);

// Bus tools over the hardware port.
int i2c_init(uint8_t id, int speed);
int i2c_probe(uint8_t addr); // 1 when addr acknowledges a write
void i2c_scan(void);         // logs the map of answering addresses

int luaopen_i2c(lua_State *L);

#ifdef __cplusplus
}
#endif
