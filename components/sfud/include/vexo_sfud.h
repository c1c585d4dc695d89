// The firmware's side of the serial-flash layer: how a device reaches its
// flash (a script SPI bus with its hardware chip select, or an SPI device),
// the flash file system mounts on it, and the sfud script library.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_SFUD_BUS 0    // user_data: a vexo_spi_t
#define VEXO_SFUD_DEVICE 1 // user_data: a vexo_spi_device_t

typedef struct vexo_sfud_flash {
    uint32_t vexo_spi;
    void *user_data;
} vexo_sfud_flash_t;

#if __has_include("lua.hpp")
#include "lua.hpp"
int luaopen_sfud(lua_State *L);
#endif

#ifdef __cplusplus
}
#endif
