// The built-in fonts in the kit's format (u8g2_font.h), made at build time:
// Latin text at 10 to 32 pixels, 12-pixel text with GB2312's characters,
// symbols, weather icons and the kit's default font.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const uint8_t u8g2_font_opposansm10[];
extern const uint8_t u8g2_font_opposansm12[];
extern const uint8_t u8g2_font_opposansm16[];
extern const uint8_t u8g2_font_opposansm18[];
extern const uint8_t u8g2_font_opposansm20[];
extern const uint8_t u8g2_font_opposansm22[];
extern const uint8_t u8g2_font_opposansm24[];
extern const uint8_t u8g2_font_opposansm32[];
extern const uint8_t u8g2_font_opposansm12_chinese[];
extern const uint8_t u8g2_font_unifont_t_symbols[];
extern const uint8_t u8g2_font_open_iconic_weather_6x_t[];
extern const uint8_t u8g2_font_ncenB08_tr[];

#ifdef __cplusplus
}
#endif
