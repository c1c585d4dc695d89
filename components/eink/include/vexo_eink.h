// The eink library's state and what its tests look at.
#pragma once

#include <stdint.h>

#include "epd_kit.h"
#include "u8g2_font.h"
#include "vexo_spi.h"

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct eink_ctx {
    uint32_t str_color;
    Paint_t paint;
    uint32_t capacity; // bytes of fb
    uint8_t fb[];
} eink_ctx_t;

typedef struct eink_conf {
    uint8_t full_mode; // 1 full refresh, 0 partial
    uint8_t port;      // SPI bus, 255 for a device
    uint8_t pin_rst, pin_dc, pin_cs, pin_busy;
    uint8_t async;
    uint64_t idp; // the wait the pending request completes
    uint8_t ctx_index;
    eink_ctx_t *ctxs[2];
    vexo_font_engine_t vexo_eink_u8g2;
    vexo_spi_device_t *eink_spi_device;
    int eink_spi_ref;
    void *eink_queue_handle;
    void *eink_task_handle;
} eink_conf_t;

extern eink_conf_t econf;

// The icon weather_icon draws for a code (a name replacing it): its code in
// the icon table, and the 288 bytes.
uint16_t eink_weather_icon_code(int code, const char *name);
const uint8_t *eink_weather_icon(uint16_t icon_code);
// The battery level bat() draws for a value in mV.
int eink_bat_level(int mv);

int luaopen_eink(lua_State *L);

#ifdef __cplusplus
}
#endif
