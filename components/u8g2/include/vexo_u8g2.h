// The u8g2/disp libraries' instance and the board callbacks they hand the
// kit (hardware I2C, hardware SPI, pins and delays).
#pragma once

#include <stdint.h>

#include "u8g2.h"

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Hardware I2C gathers one transfer in this many bytes; the kit's framing
// never sends more.
#define VEXO_U8G2_I2C_BUFF_SIZE 32

// A custom controller's command list: kind in bits 16-23 (1 wait, 0/2/3
// command byte), value in bits 0-7.
typedef struct vexo_u8g2_custom {
    uint32_t init_cmd_count;
    uint32_t initcmd[];
} vexo_u8g2_custom_t;

typedef struct vexo_u8g2_conf {
    uint16_t w, h; // size of the custom controller
    uint8_t sleepcmd, wakecmd;
    int lua_ref; // pins the userdata while open
    char cname[32];
    u8g2_t u8g2;
    uint8_t direction; // 0..3: r0..r3
    uint8_t *buff_ptr; // the frame buffer, from the board heap
    vexo_u8g2_custom_t *userdata;
} vexo_u8g2_conf_t;

uint8_t u8x8_vexo_byte_hw_i2c_default(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);
uint8_t u8x8_vexo_byte_4wire_hw_spi_default(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);
uint8_t u8x8_vexo_gpio_and_delay_default(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);
void u8g2_Setup_custom_noname_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_custom_i2c_noname_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                    u8x8_msg_cb gpio_and_delay_cb);

int luaopen_u8g2(lua_State *L);
int luaopen_disp(lua_State *L);

#ifdef __cplusplus
}
#endif
