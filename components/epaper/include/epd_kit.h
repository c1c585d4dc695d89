// Our e-paper panel routines: one generic sequence for the SSD168x-class
// controllers, sized by the panel table's width, height and colour count,
// and the canvases (Paint_*) the library draws into. The board glue
// (DEV_*, EPD_Busy_WaitUntil) is the eink library's.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Pins the routines drive, set by the library before init.
extern uint8_t EPD_RST_PIN, EPD_DC_PIN, EPD_CS_PIN, EPD_BUSY_PIN;

// Board glue.
void DEV_SPI_WriteByte(uint8_t value);
void DEV_SPI_Write_nByte(const uint8_t *data, uint32_t len);
void DEV_Digital_Write(uint8_t pin, uint8_t value);
void DEV_Delay_ms(uint32_t ms);
// Waits until BUSY reads `level`; see the library.
void EPD_Busy_WaitUntil(uint8_t level, uint8_t send_cmd);

typedef struct eink_reg {
    uint8_t tp; // model number, 255 ends the table
    uint8_t colors;
    uint16_t w, h;
    void (*init)(uint8_t mode);
    void (*clear)(void);
    void (*sleep)(void);
    void (*display)(const uint8_t *image1, const uint8_t *image2);
} eink_reg_t;

extern const eink_reg_t eink_regs[];

// Selects the row with this model number when tp <= 40 and a row exists.
void EPD_Model(uint8_t tp);
uint8_t EPD_Model_Current(void);
// The row's init(mode), then its size and colour count; 0.
int EPD_Init(uint8_t mode, uint16_t *w, uint16_t *h, uint8_t *colors);
void EPD_Clear(void);
void EPD_Sleep(void);
// image2 absent: image1 in its place.
void EPD_Display(const uint8_t *image1, const uint8_t *image2);

// Canvases: `width` is rounded up to a multiple of 8; pixel (x, y) is bit
// 7 - x % 8 of byte (x + y * width) / 8; colour 0 clears, others set.
typedef struct Paint {
    uint8_t *image;
    uint16_t width;
    uint16_t height;
    uint16_t rotate; // 0 none, 1 90, 2 180, 3 270 degrees
    uint16_t inited;
} Paint_t;

void Paint_Init(Paint_t *paint, uint8_t *image, uint16_t width, uint16_t height);
void Paint_Clear(Paint_t *paint, int colour);
void Paint_SetWidth(Paint_t *paint, uint16_t width);
uint16_t Paint_GetWidth(Paint_t *paint);
void Paint_SetHeight(Paint_t *paint, uint16_t height);
uint16_t Paint_GetHeight(Paint_t *paint);
void Paint_SetRotate(Paint_t *paint, uint16_t rotate);
uint16_t Paint_GetRotate(Paint_t *paint);
void Paint_DrawAbsolutePixel(Paint_t *paint, int x, int y, int colour);
void Paint_DrawPixel(Paint_t *paint, int x, int y, int colour);
void Paint_DrawLine(Paint_t *paint, int x0, int y0, int x1, int y1, int colour);
void Paint_DrawHorizontalLine(Paint_t *paint, int x, int y, int length, int colour);
void Paint_DrawVerticalLine(Paint_t *paint, int x, int y, int length, int colour);
void Paint_DrawRectangle(Paint_t *paint, int x0, int y0, int x1, int y1, int colour);
void Paint_DrawFilledRectangle(Paint_t *paint, int x0, int y0, int x1, int y1, int colour);
void Paint_DrawCircle(Paint_t *paint, int x, int y, int radius, int colour);
void Paint_DrawFilledCircle(Paint_t *paint, int x, int y, int radius, int colour);

#ifdef __cplusplus
}
#endif
