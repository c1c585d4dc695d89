// vexora-sim's --sdcard and --spiflash: the card and the NOR flash on the
// buses and chip-select pins the board's storage uses.
//   SD card:   script SPI bus 0 (the chip's SPI0: clock PB12, data out PB14,
//              data in PB15), chip select PA3 driven as a GPIO.
//   SPI flash: script SPI bus 2 (the chip's SPI2: clock PB2, data out PB4,
//              data in PB5), chip select PB3 driven as a GPIO.
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "sdcard.h"
#include "sim/supervisor.h"
#include "spi_nor.h"
#include "storage_attach.h"
#include "zk8810_spi.h"

namespace vx::sim {
namespace {

constexpr unsigned kSdPort = 1, kFlashPort = 3; // SPI0 and SPI2 in the model's numbering

std::unique_ptr<sdcard::SdCard> g_card;
std::unique_ptr<spinor::SpiNor> g_flash;

void attach_from_options() {
    const auto &opts = board_config().options;
    auto card = opts.find("sdcard"), flash = opts.find("spiflash"), type = opts.find("sdcard-type");
    std::string error;
    if (card != opts.end() && !g_card) {
        auto kind = type != opts.end() && type->second == "sdsc" ? sdcard::Kind::Sdsc : sdcard::Kind::Sdhc;
        g_card = std::make_unique<sdcard::SdCard>();
        if (!g_card->open(card->second, kind, error)) option_failure(error);
    }
    if (flash != opts.end() && !g_flash) {
        g_flash = std::make_unique<spinor::SpiNor>();
        if (!g_flash->open(flash->second, spinor::Config{}, error)) option_failure(error);
    }
    std::lock_guard g(board_lock());
    if (g_card) spi::attach_more(kSdPort, g_card.get(), kSdCardCsPin);
    if (g_flash) spi::attach_more(kFlashPort, g_flash.get(), kSpiFlashCsPin);
}
VX_SIM_INIT_HOOK("storage devices", attach_from_options);

void sync_images() {
    if (g_card) g_card->sync();
    if (g_flash) g_flash->sync();
}
VX_SIM_RESET_HOOK("storage images", sync_images);

} // namespace

sdcard::SdCard *attached_sdcard() {
    return g_card.get();
}
spinor::SpiNor *attached_spiflash() {
    return g_flash.get();
}

} // namespace vx::sim
