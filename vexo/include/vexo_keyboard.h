// The runtime's key matrices: the chip's key-matrix controller (keyboard)
// and the software scanner on GPIO pins (softkb, ports 0 and 1).
#pragma once

#include <stdint.h>

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexo_keyboard_ctx {
    uint16_t port;
    uint16_t pin_data; // the key code
    uint32_t state;    // 1 pressed, 0 released
    void *userdata;
} vexo_keyboard_ctx_t;

typedef int (*vexo_keyboard_cb)(vexo_keyboard_ctx_t *ctx);

typedef struct vexo_keyboard_conf {
    uint16_t port;
    uint16_t pin_conf; // which of the nine controller lines go to their pins
    uint16_t pin_map;  // the controller's line configuration
    uint16_t debounce; // carried, not used
    vexo_keyboard_cb cb;
    void *userdata;
} vexo_keyboard_conf_t;

int vexo_keyboard_init(vexo_keyboard_conf_t *conf);
int vexo_keyboard_deinit(vexo_keyboard_conf_t *conf);

#define VEXO_SOFTKB_PORTS 2
#define VEXO_SOFTKB_IO_MAX 16

typedef struct vexo_softkeyboard_conf {
    uint8_t port;
    uint8_t inio_num;
    uint8_t outio_num;
    uint8_t *inio; // one byte per pin, from the board heap
    uint8_t *outio;
    void *userdata;
} vexo_softkeyboard_conf_t;

// The scanner's key events: key code (output index x 16 + input index) in
// bits 0-15, bit 16 pressed; interrupt context.
int32_t l_softkeyboard_irq_cb(void *pData, void *pParam);
// 0; the scanner does not start with more than 16 pins on a side.
int vexo_softkeyboard_init(vexo_softkeyboard_conf_t *conf);
int vexo_softkeyboard_deinit(vexo_softkeyboard_conf_t *conf);

int luaopen_keyboard(lua_State *L);
int luaopen_softkb(lua_State *L);

#ifdef __cplusplus
}
#endif
