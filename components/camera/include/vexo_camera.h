// The camera library and its chip port: a parallel sensor set up over I2C
// and clocked by a PWM output, whose frames feed one pipeline at a time
// (preview, code scanning, JPEG capture, raw frames into a buffer). Results
// reach the script as messages for l_camera_handler.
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

struct vexo_lcd_conf;

#define VEXO_CAMERA_QTY 2 // ids that can hold a callback
#define VEXO_CAMERA_SETUP_FAIL (-6)

// Message results (arg2) besides a decoded text's length.
#define VEXO_CAMERA_NO_DATA 0
#define VEXO_CAMERA_JPEG_SAVED 1

typedef struct vexo_camera_conf {
    uint8_t id;
    uint8_t zbar_scan; // 1 code scanning (grey), 0 preview (RGB565)
    uint8_t draw_lcd;
    uint8_t i2c_id;
    uint8_t i2c_addr;
    uint8_t pwm_id;
    uint32_t pwm_period; // the sensor clock in Hz
    uint32_t pwm_pulse;  // its duty in percent
    uint16_t sensor_width;
    uint16_t sensor_height;
    uint8_t color_bit; // taken, not used
    uint8_t id_reg;    // taken, not used
    uint8_t id_value;  // taken, not used
    size_t init_cmd_size;
    uint8_t *init_cmd; // (register, value) pairs
    struct vexo_lcd_conf *lcd_conf;
} vexo_camera_conf_t;

typedef struct vexo_spi_camera {
    uint32_t camera_speed;
    uint16_t sensor_width;
    uint16_t sensor_height;
    uint8_t only_y;
    uint8_t rowScaleRatio;
    uint8_t colScaleRatio;
    uint8_t scaleBytes;
    uint8_t spi_mode;
    uint8_t is_msb;
    uint8_t is_two_line_rx;
    uint8_t seq_type;
    uint8_t plat_param[4];
    struct vexo_lcd_conf *lcd_conf;
} vexo_spi_camera_t;

// 0, or VEXO_CAMERA_SETUP_FAIL when a sensor write failed (all were tried).
int vexo_camera_init(vexo_camera_conf_t *conf);
// The rest: 0, or -1 for an id other than 0 or a camera not set up.
int vexo_camera_start(int id);
int vexo_camera_stop(int id);
int vexo_camera_close(int id);
// Quality 1 to 3; a null path saves to "/capture.jpg".
int vexo_camera_capture(int id, uint8_t quality, const char *path);
int vexo_camera_video(int id, int w, int h, uint8_t uart_id);
// buf stays the caller's and must live until the pipeline stops.
int vexo_camera_get_raw_start(int id, int w, int h, uint8_t *buf, uint32_t max_len);
int vexo_camera_get_raw_again(int id);

// The library's message handler: ptr is a heap text or null, arg1 the camera
// id, arg2 the text length or a result (0 no data, 1 JPEG saved, n >= 2 a raw
// frame of n bytes).
int l_camera_handler(lua_State *L, void *ptr);

int luaopen_camera(lua_State *L);

#ifdef __cplusplus
}
#endif
