// Our monochrome graphics kit: display drivers for 1-bit page-memory
// controllers (and the 4-bit grey SSD1322, fed from the same 1-bit buffer),
// the command/data framing over I2C and SPI, a full frame buffer and the
// drawing primitives and fonts on it.
//
// Layers, each a message callback:
//   display_cb  a controller: init sequence, power save, contrast, tiles;
//   cad_cb      framing of commands, arguments and data for a bus;
//   byte_cb     the bus itself (the board supplies it: I2C or SPI);
//   gpio_and_delay_cb  pins and waits (the board supplies it).
// The frame buffer is tile_width x tile_buf_height x 8 bytes: byte
// x + page * tile_width * 8 holds column x of page `page`, bit 0 on top, as
// the controllers' page memory does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "u8g2_font.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct u8x8_struct u8x8_t;
typedef struct u8g2_struct u8g2_t;
typedef uint8_t (*u8x8_msg_cb)(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);

// Display messages.
#define U8X8_MSG_DISPLAY_SETUP_MEMORY 9
#define U8X8_MSG_DISPLAY_INIT 10
#define U8X8_MSG_DISPLAY_SET_POWER_SAVE 11
#define U8X8_MSG_DISPLAY_SET_FLIP_MODE 13
#define U8X8_MSG_DISPLAY_SET_CONTRAST 14
#define U8X8_MSG_DISPLAY_DRAW_TILE 15
#define U8X8_MSG_DISPLAY_REFRESH 16
// Command/argument/data messages; the byte layer shares INIT, SEND and the
// transfer bounds with them.
#define U8X8_MSG_CAD_INIT 20
#define U8X8_MSG_CAD_SEND_CMD 21
#define U8X8_MSG_CAD_SEND_DATA 23
#define U8X8_MSG_CAD_SEND_ARG 24
#define U8X8_MSG_CAD_START_TRANSFER 25
#define U8X8_MSG_CAD_END_TRANSFER 26
#define U8X8_MSG_BYTE_INIT U8X8_MSG_CAD_INIT
#define U8X8_MSG_BYTE_SEND U8X8_MSG_CAD_SEND_DATA
#define U8X8_MSG_BYTE_START_TRANSFER U8X8_MSG_CAD_START_TRANSFER
#define U8X8_MSG_BYTE_END_TRANSFER U8X8_MSG_CAD_END_TRANSFER
#define U8X8_MSG_BYTE_SET_DC 32
// Pin and delay messages.
#define U8X8_MSG_GPIO_AND_DELAY_INIT 40
#define U8X8_MSG_DELAY_MILLI 41
#define U8X8_MSG_DELAY_10MICRO 42
#define U8X8_MSG_DELAY_100NANO 43
#define U8X8_MSG_DELAY_NANO 44
#define U8X8_MSG_DELAY_I2C 45 // arg: 1 for 400 kHz, 4 for 100 kHz
#define U8X8_MSG_GPIO_BASE 64
#define U8X8_MSG_GPIO(pin) (U8X8_MSG_GPIO_BASE + (pin))

// Pin indexes of u8x8_t.pins.
#define U8X8_PIN_I2C_CLOCK 0
#define U8X8_PIN_I2C_DATA 1
#define U8X8_PIN_SPI_CLOCK 2
#define U8X8_PIN_SPI_DATA 3
#define U8X8_PIN_CS 4
#define U8X8_PIN_DC 5
#define U8X8_PIN_RESET 6
#define U8X8_PIN_CNT 7
#define U8X8_PIN_NONE 255
#define U8X8_MSG_GPIO_I2C_CLOCK U8X8_MSG_GPIO(U8X8_PIN_I2C_CLOCK)
#define U8X8_MSG_GPIO_I2C_DATA U8X8_MSG_GPIO(U8X8_PIN_I2C_DATA)
#define U8X8_MSG_GPIO_CS U8X8_MSG_GPIO(U8X8_PIN_CS)
#define U8X8_MSG_GPIO_DC U8X8_MSG_GPIO(U8X8_PIN_DC)
#define U8X8_MSG_GPIO_RESET U8X8_MSG_GPIO(U8X8_PIN_RESET)

typedef struct u8x8_display_info {
    uint8_t chip_enable_level;
    uint8_t chip_disable_level;
    uint8_t post_chip_enable_wait_ns;
    uint8_t pre_chip_disable_wait_ns;
    uint8_t reset_pulse_width_ms;
    uint8_t post_reset_wait_ms;
    uint32_t sck_clock_hz;
    uint8_t spi_mode; // bit 0 CPHA, bit 1 CPOL
    uint8_t i2c_bus_clock_100kHz;
    uint8_t tile_width;
    uint8_t tile_height;
    uint8_t default_x_offset;
    uint8_t flipmode_x_offset;
    uint16_t pixel_width;
    uint16_t pixel_height;
} u8x8_display_info_t;

// A run of tiles for DRAW_TILE: cnt tiles of 8 bytes from tile_ptr, placed
// at tile column x_pos of tile row y_pos; arg_int repeats the run.
typedef struct u8x8_tile {
    uint8_t *tile_ptr;
    uint8_t cnt;
    uint8_t x_pos;
    uint8_t y_pos;
} u8x8_tile_t;

struct u8x8_struct {
    const u8x8_display_info_t *display_info;
    u8x8_display_info_t custom_info; // filled by setups that size the panel themselves
    u8x8_msg_cb display_cb;
    u8x8_msg_cb cad_cb;
    u8x8_msg_cb byte_cb;
    u8x8_msg_cb gpio_and_delay_cb;
    uint8_t x_offset;
    uint8_t i2c_address; // 8-bit form (the 7-bit address shifted left)
    uint8_t i2c_started;
    uint8_t cad_state; // framing state of the I2C command/data layer
    uint8_t cad_count;
    uint8_t pins[U8X8_PIN_CNT];
    void *user_ptr;
};

// Rotations of the drawing surface.
typedef struct u8g2_cb {
    uint8_t rotation; // quarter turns clockwise
} u8g2_cb_t;
extern const u8g2_cb_t u8g2_cb_r0, u8g2_cb_r1, u8g2_cb_r2, u8g2_cb_r3;
#define U8G2_R0 (&u8g2_cb_r0)
#define U8G2_R1 (&u8g2_cb_r1)
#define U8G2_R2 (&u8g2_cb_r2)
#define U8G2_R3 (&u8g2_cb_r3)

// Circle and ellipse quadrants.
#define U8G2_DRAW_UPPER_RIGHT 0x01
#define U8G2_DRAW_UPPER_LEFT 0x02
#define U8G2_DRAW_LOWER_LEFT 0x04
#define U8G2_DRAW_LOWER_RIGHT 0x08
#define U8G2_DRAW_ALL 0x0F
// Button flags: frame width in bits 0-2, shadow in bits 3-4.
#define U8G2_BTN_BW0 0x00
#define U8G2_BTN_BW1 0x01
#define U8G2_BTN_BW2 0x02
#define U8G2_BTN_BW3 0x03
#define U8G2_BTN_SHADOW0 0x08
#define U8G2_BTN_SHADOW1 0x10
#define U8G2_BTN_SHADOW2 0x18
#define U8G2_BTN_INV 0x20
#define U8G2_BTN_HCENTER 0x40
#define U8G2_BTN_XFRAME 0x80

struct u8g2_struct {
    u8x8_t u8x8;
    const u8g2_cb_t *cb;
    uint8_t *tile_buf_ptr;
    uint8_t tile_buf_height;
    uint16_t width, height; // of the rotated surface
    uint8_t draw_color;     // 0 clear, 1 set, 2 invert
    uint8_t bitmap_transparency;
    uint8_t font_transparent; // 0: glyph boxes get their background too
    uint8_t font_dir;
    const uint8_t *font;
    u8g2_font_info_t font_info;
};

typedef void (*u8g2_setup_fn)(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                              u8x8_msg_cb gpio_and_delay_cb);

// Controller setups: display, framing, buffer geometry (the buffer itself is
// given later with u8g2_SetBufferPtr).
void u8g2_Setup_ssd1306_i2c_128x64_noname_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                            u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_ssd1306_128x64_noname_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                        u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_ssd1306_i2c_128x32_univision_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                               u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_ssd1309_i2c_128x64_noname2_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                             u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_ssd1309_128x64_noname2_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                         u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_ssd1322_nhd_256x64_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                     u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_sh1106_i2c_128x64_noname_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                           u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_sh1106_128x64_noname_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                       u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_sh1107_i2c_64x128_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                    u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_sh1108_i2c_160x160_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                     u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_st7567_jlx12864_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                  u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_uc1701_mini12864_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                   u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_st7565_ea_dogm132_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                    u8x8_msg_cb gpio_and_delay_cb);
void u8g2_Setup_st7565_jlx12864g109pc_f(u8g2_t *u8g2, const u8g2_cb_t *rotation, u8x8_msg_cb byte_cb,
                                        u8x8_msg_cb gpio_and_delay_cb);

// Building blocks for setups outside the kit (the library's custom panel).
uint8_t u8x8_cad_001(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);
uint8_t u8x8_cad_011(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);
uint8_t u8x8_cad_ssd13xx_fast_i2c(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);
uint8_t u8x8_d_ssd1306_128x64_noname(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);
// The kit's bit-banged I2C on the I2C clock and data pins.
uint8_t u8x8_byte_sw_i2c(u8x8_t *u8x8, uint8_t msg, uint8_t arg_int, void *arg_ptr);
// Pins, GPIO init, the reset pulse; then the controller's own sequence.
void u8x8_d_helper_display_init(u8x8_t *u8x8);
void u8x8_d_helper_display_setup_memory(u8x8_t *u8x8, const u8x8_display_info_t *info);
void u8g2_SetupDisplay(u8g2_t *u8g2, u8x8_msg_cb display_cb, u8x8_msg_cb cad_cb, u8x8_msg_cb byte_cb,
                       u8x8_msg_cb gpio_and_delay_cb);
void u8g2_SetupBuffer(u8g2_t *u8g2, uint8_t *buf, uint8_t tile_buf_height, const u8g2_cb_t *rotation);

// Sequences for u8x8_cad_SendSequence.
#define U8X8_START_TRANSFER() 0x18
#define U8X8_END_TRANSFER() 0x19
#define U8X8_C(c) 0x10, (c)
#define U8X8_CA(c, a) 0x10, (c), 0x15, (a)
#define U8X8_CAA(c, a, b) 0x10, (c), 0x15, (a), 0x15, (b)
#define U8X8_A(a) 0x15, (a)
#define U8X8_D1(d) 0x14, (d)
#define U8X8_DLY(ms) 0xFE, (ms)
#define U8X8_END() 0xFF
void u8x8_cad_SendSequence(u8x8_t *u8x8, const uint8_t *seq);
uint8_t u8x8_cad_SendCmd(u8x8_t *u8x8, uint8_t cmd);
uint8_t u8x8_cad_SendArg(u8x8_t *u8x8, uint8_t arg);
uint8_t u8x8_cad_SendData(u8x8_t *u8x8, uint8_t cnt, uint8_t *data);
uint8_t u8x8_cad_StartTransfer(u8x8_t *u8x8);
uint8_t u8x8_cad_EndTransfer(u8x8_t *u8x8);
uint8_t u8x8_byte_SendBytes(u8x8_t *u8x8, uint8_t cnt, uint8_t *data);
uint8_t u8x8_gpio_call(u8x8_t *u8x8, uint8_t msg, uint8_t arg);
void u8x8_SetI2CAddress(u8x8_t *u8x8, uint8_t addr);
uint8_t u8x8_GetI2CAddress(u8x8_t *u8x8);
void *u8x8_GetUserPtr(u8x8_t *u8x8);
void u8x8_SetUserPtr(u8x8_t *u8x8, void *p);
#define u8g2_GetU8x8(u8g2) (&(u8g2)->u8x8)
#define u8g2_GetUserPtr(u8g2) ((u8g2)->u8x8.user_ptr)
#define u8g2_SetUserPtr(u8g2, p) ((u8g2)->u8x8.user_ptr = (p))

// Display calls.
void u8g2_InitDisplay(u8g2_t *u8g2);
void u8g2_SetPowerSave(u8g2_t *u8g2, uint8_t is_enable);
void u8g2_SetFlipMode(u8g2_t *u8g2, uint8_t mode);
void u8g2_SetContrast(u8g2_t *u8g2, uint8_t value);
void u8g2_SendBuffer(u8g2_t *u8g2);
void u8g2_ClearBuffer(u8g2_t *u8g2);
uint8_t *u8g2_GetBufferPtr(u8g2_t *u8g2);
void u8g2_SetBufferPtr(u8g2_t *u8g2, uint8_t *buf);
uint8_t u8g2_GetBufferTileWidth(u8g2_t *u8g2);
uint8_t u8g2_GetBufferTileHeight(u8g2_t *u8g2);
size_t u8g2_GetBufferSize(u8g2_t *u8g2);
void u8g2_SetDisplayRotation(u8g2_t *u8g2, const u8g2_cb_t *rotation);
uint16_t u8g2_GetDisplayWidth(u8g2_t *u8g2);
uint16_t u8g2_GetDisplayHeight(u8g2_t *u8g2);

// Drawing on the buffer (coordinates of the rotated surface, clipped).
void u8g2_SetDrawColor(u8g2_t *u8g2, uint8_t color);
void u8g2_SetBitmapMode(u8g2_t *u8g2, uint8_t is_transparent);
void u8g2_DrawPixel(u8g2_t *u8g2, int16_t x, int16_t y);
void u8g2_DrawHLine(u8g2_t *u8g2, int16_t x, int16_t y, int16_t w);
void u8g2_DrawVLine(u8g2_t *u8g2, int16_t x, int16_t y, int16_t h);
void u8g2_DrawLine(u8g2_t *u8g2, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void u8g2_DrawBox(u8g2_t *u8g2, int16_t x, int16_t y, int16_t w, int16_t h);
void u8g2_DrawFrame(u8g2_t *u8g2, int16_t x, int16_t y, int16_t w, int16_t h);
void u8g2_DrawRBox(u8g2_t *u8g2, int16_t x, int16_t y, int16_t w, int16_t h, int16_t r);
void u8g2_DrawRFrame(u8g2_t *u8g2, int16_t x, int16_t y, int16_t w, int16_t h, int16_t r);
void u8g2_DrawCircle(u8g2_t *u8g2, int16_t x0, int16_t y0, int16_t rad, uint8_t option);
void u8g2_DrawDisc(u8g2_t *u8g2, int16_t x0, int16_t y0, int16_t rad, uint8_t option);
void u8g2_DrawEllipse(u8g2_t *u8g2, int16_t x0, int16_t y0, int16_t rx, int16_t ry, uint8_t option);
void u8g2_DrawFilledEllipse(u8g2_t *u8g2, int16_t x0, int16_t y0, int16_t rx, int16_t ry, uint8_t option);
void u8g2_DrawTriangle(u8g2_t *u8g2, int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
// XBM: rows of ceil(w / 8) bytes, bit 0 leftmost.
void u8g2_DrawXBM(u8g2_t *u8g2, int16_t x, int16_t y, int16_t w, int16_t h, const uint8_t *bitmap);

// Text (baseline origin). u8g2_SetFont runs the equal-width test; string
// drawing applies the ASCII cut rule to code points up to 127.
void u8g2_SetFont(u8g2_t *u8g2, const uint8_t *font);
void u8g2_SetFontMode(u8g2_t *u8g2, uint8_t is_transparent);
void u8g2_SetFontDirection(u8g2_t *u8g2, uint8_t dir);
int16_t u8g2_DrawGlyph(u8g2_t *u8g2, int16_t x, int16_t y, uint16_t encoding);
int16_t u8g2_DrawUTF8(u8g2_t *u8g2, int16_t x, int16_t y, const char *str);
int16_t u8g2_GetUTF8Width(u8g2_t *u8g2, const char *str);
int8_t u8g2_GetAscent(u8g2_t *u8g2);
int8_t u8g2_GetDescent(u8g2_t *u8g2);
void u8g2_DrawButtonUTF8(u8g2_t *u8g2, int16_t x, int16_t y, uint16_t flags, int16_t width, int16_t padding_h,
                         int16_t padding_v, const char *text);

#ifdef __cplusplus
}
#endif
