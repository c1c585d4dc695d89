// The storage devices vexora-sim attaches from its options (null when the
// option is absent), and the chip-select pins they sit behind.
#pragma once

#include "sdcard.h"
#include "spi_nor.h"

namespace vx::sim {

constexpr int kSdCardCsPin = 3;    // PA3, on script SPI bus 0
constexpr int kSpiFlashCsPin = 19; // PB3, on script SPI bus 2

sdcard::SdCard *attached_sdcard();
spinor::SpiNor *attached_spiflash();

} // namespace vx::sim
