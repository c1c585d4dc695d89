// The panels vexora-sim attaches from its options, and where they are wired
// (pins are GPIO numbers, port x 16 + bit; buses are script SPI bus numbers):
//   --lcd       TFT on SPI bus 5 (HSPI), chip select PC0, DC PC1, reset PC2
//   --fontchip  font ROM on SPI bus 5, chip select PC3
//   --eink      e-paper on SPI bus 1, chip select PA10, DC PA11, reset PA12,
//               busy PA13
//   --oled      I2C at 0x3C for the OLED controllers; the SPI-only ones (and
//               any with --oled-pins bus=N) on SPI bus 1, chip select PA4,
//               DC PA5, reset PB0
// --lcd-pins, --oled-pins, --eink-pins and --fontchip-pins change them
// ("bus=5,cs=PC0,dc=PC1,rst=PC2,busy=PA13", "i2c=0x3D").
#pragma once

#include <string>

#include "epaper.h"
#include "fontchip.h"
#include "mono.h"
#include "tft.h"

namespace vx::sim {

struct PanelWiring {
    int bus = -1;      // script SPI bus (0, 1, 2, 5); -1 with I2C
    int i2c_addr = -1; // 7-bit address on the I2C bus
    int cs = pins::kNoPin, dc = pins::kNoPin, rst = pins::kNoPin, busy = pins::kNoPin;
};

// Option checks for the table in the supervisor.
bool lcd_option_ok(const std::string &v);
bool oled_option_ok(const std::string &v);
bool eink_option_ok(const std::string &v);
bool pins_option_ok(const std::string &v);
bool slow_option_ok(const std::string &v);

// The SPI model's port number for a script bus (-1: no such bus).
int spi_port_of_bus(int bus);

tft::Tft *attached_lcd();
mono::PageController *attached_oled();
mono::Ssd1322 *attached_grey_oled();
epaper::Epaper *attached_eink();
fontchip::FontChip *attached_fontchip();

} // namespace vx::sim
