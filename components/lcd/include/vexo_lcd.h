// TFT panels whose controllers take commands and RGB565 pixels over SPI with
// a data/command pin: the instance record, the controller descriptions, the
// driver (bring-up, window, direction, sleep, display, inversion, drawing
// primitives) and the chip port's rectangle writer every pixel goes through.
#pragma once

#include <stdint.h>

#include "u8g2_font.h"
#include "vexo_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t vexo_color_t;

// `port` of a panel given as an SPI device, and of the hardware display
// interface (pixels in the processor's own byte order there).
#define VEXO_LCD_PORT_DEVICE 255
#define VEXO_LCD_HWID_0 32
#define VEXO_LCD_NO_PIN 255

// Interface modes; only the 4-wire ones drive the data/command pin.
enum {
    VEXO_LCD_WIRE_3_BIT_9_INTERFACE_I = 5,
    VEXO_LCD_WIRE_4_BIT_8_INTERFACE_I = 6,
    VEXO_LCD_WIRE_3_BIT_9_INTERFACE_II = 13,
    VEXO_LCD_WIRE_4_BIT_8_INTERFACE_II = 14,
    VEXO_LCD_DATA_2_LANE = 16,
};

// Command-list entries: kind in the high byte, value in the low byte.
enum {
    VEXO_LCD_CMD_KIND_CMD = 0,
    VEXO_LCD_CMD_KIND_DELAY = 1,
    VEXO_LCD_CMD_KIND_CMD2 = 2,
    VEXO_LCD_CMD_KIND_DATA = 3,
};
#define VEXO_LCD_CMD(v) ((uint16_t)(v))
#define VEXO_LCD_DATA(v) ((uint16_t)(0x0300 | (v)))
#define VEXO_LCD_DELAY(ms) ((uint16_t)(0x0100 | (ms)))
// Data bytes one command of a list can carry.
#define VEXO_LCD_CMD_DATA_MAX 32

struct vexo_lcd_conf;

typedef struct vexo_lcd_opts {
    const char *name;
    uint8_t sleep_cmd;  // 0: 0x10
    uint8_t wakeup_cmd; // 0: 0x11
    uint8_t direction0, direction90, direction180, direction270;
    uint16_t init_cmds_len;
    uint16_t *init_cmds;
    int (*init)(struct vexo_lcd_conf *conf);
    int (*write_cmd_data)(struct vexo_lcd_conf *conf, uint8_t cmd, const uint8_t *data, uint8_t len);
    int (*read_cmd_data)(struct vexo_lcd_conf *conf, uint8_t cmd, uint8_t *data, uint8_t len, uint8_t dummy);
    int (*lcd_draw)(struct vexo_lcd_conf *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                    vexo_color_t *pixels);
} vexo_lcd_opts_t;

typedef struct vexo_lcd_conf {
    uint8_t port;    // SPI bus, VEXO_LCD_PORT_DEVICE or VEXO_LCD_HWID_0
    uint8_t pin_dc;  // VEXO_LCD_NO_PIN: none
    uint8_t pin_pwr; // backlight or power; VEXO_LCD_NO_PIN: none
    uint8_t pin_rst;
    int16_t w, h;         // 0: 240 and 320
    uint32_t buffer_size; // bytes that may be queued on the LCD task
    uint32_t dc_delay_us;
    uint8_t xoffset, yoffset;
    uint8_t auto_flush;
    uint8_t direction;                // 0..3: 0, 90, 180, 270 degrees
    vexo_font_engine_t vexo_lcd_u8g2; // the text font, its mode and direction
    vexo_lcd_opts_t *opts;
    vexo_spi_device_t *lcd_spi_device;
    int lcd_spi_ref;
    void *userdata;
    vexo_color_t *buff; // optional frame buffer, w x h
    int buff_ref;
    int16_t flush_y_min, flush_y_max; // dirty rows; clean: min = h, max = 0
    uint8_t is_init_done;
    uint8_t interface_mode;
    uint8_t lcd_cs_pin;
} vexo_lcd_conf_t;

// The controllers by name, in lookup order; the list ends with a null name.
typedef struct vexo_lcd_reg {
    const char *name;
    vexo_lcd_opts_t *opts;
} vexo_lcd_reg_t;
extern const vexo_lcd_reg_t lcd_regs[];
extern vexo_lcd_opts_t lcd_opts_custom;
const vexo_lcd_reg_t *vexo_lcd_find(const char *name);

extern vexo_color_t BACK_COLOR, FORE_COLOR;

int lcd_write_cmd_data(vexo_lcd_conf_t *conf, uint8_t cmd, const uint8_t *data, uint8_t len);
int lcd_write_data(vexo_lcd_conf_t *conf, uint8_t data);
int vexo_lcd_execute_cmds(vexo_lcd_conf_t *conf);
int vexo_lcd_init(vexo_lcd_conf_t *conf);
vexo_lcd_conf_t *vexo_lcd_get_default(void);
int vexo_lcd_set_address(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
int vexo_lcd_set_direction(vexo_lcd_conf_t *conf, uint8_t direction);
int vexo_lcd_sleep(vexo_lcd_conf_t *conf);
int vexo_lcd_wakeup(vexo_lcd_conf_t *conf);
int vexo_lcd_display_off(vexo_lcd_conf_t *conf);
int vexo_lcd_display_on(vexo_lcd_conf_t *conf);
int vexo_lcd_inv_off(vexo_lcd_conf_t *conf);
int vexo_lcd_inv_on(vexo_lcd_conf_t *conf);
int vexo_lcd_close(vexo_lcd_conf_t *conf);
int vexo_lcd_set_color(vexo_color_t back, vexo_color_t fore);
// The drawing primitives: colours in the processor's order. 0, or -1 when a
// part of the drawing did not reach the panel (or its frame buffer).
int vexo_lcd_draw_point(vexo_lcd_conf_t *conf, int16_t x, int16_t y, vexo_color_t color);
int vexo_lcd_draw_line(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                       vexo_color_t color);
int vexo_lcd_draw_hline(vexo_lcd_conf_t *conf, int16_t x, int16_t y, int16_t w, vexo_color_t color);
int vexo_lcd_draw_vline(vexo_lcd_conf_t *conf, int16_t x, int16_t y, int16_t h, vexo_color_t color);
int vexo_lcd_draw_fill(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                       vexo_color_t color);
int vexo_lcd_clear(vexo_lcd_conf_t *conf, vexo_color_t color);
int vexo_lcd_draw_rectangle(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                            vexo_color_t color);
int vexo_lcd_draw_circle(vexo_lcd_conf_t *conf, int16_t x0, int16_t y0, uint8_t r, vexo_color_t color);
// A colour as the panel reads it (bytes swapped except on the hardware port).
vexo_color_t vexo_lcd_panel_color(const vexo_lcd_conf_t *conf, vexo_color_t color);

// ---- chip port ----
// A rectangle of pixels in the panel's byte order, into the frame buffer or
// to the panel: queued on the LCD task after bring-up, sent at once before.
// 0 (also when the rectangle misses the panel), -1 when a part of it could
// not be queued or sent.
int vexo_lcd_draw(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                  vexo_color_t *pixels);
// Sends the frame buffer's dirty rows. 0, or -1 when they could not be sent.
int vexo_lcd_flush(vexo_lcd_conf_t *conf);
int vexo_lcd_draw_no_block(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                           vexo_color_t *pixels, uint8_t last_flush);
// Waits until the LCD task has sent every queued rectangle, so that a command
// after bring-up keeps its place behind the pixels and never meets the bus
// in the middle of a transfer.
void vexo_lcd_wait_drawn(vexo_lcd_conf_t *conf);
// Set-up of the hardware display interface (port VEXO_LCD_HWID_0).
int vexo_lcd_IF_init(vexo_lcd_conf_t *conf);
// The bus settings of an LCD task job for a panel on SPI: its device's, or
// those its bare bus was set up with (chip select included). 0, or -1
// without either.
typedef struct vexo_lcd_spi_route {
    uint32_t speed;
    uint8_t spi_id, mode, cs;
} vexo_lcd_spi_route_t;
int vexo_lcd_spi_route(const vexo_lcd_conf_t *conf, vexo_lcd_spi_route_t *route);

#ifdef __cplusplus
}
#endif
