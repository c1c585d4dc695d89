// The firmware-update port over the board's update writer: it builds the
// update head for the target the script named and forwards each step.
#include <string.h>

#include "core_heap.h"
#include "core_ota.h"
#include "vexo_fota.h"

namespace {

constexpr uint32_t kSpiFlashTop = 0x01000000u; // addresses above are internal flash
// The pins of each chip SPI port (clock, data out, data in; bits 0-23), as the
// boot loader reads them, by port: HSPI, SPI0, SPI1, SPI2.
constexpr uint32_t kBusPins[] = {0x2F2C2D, 0x1C1F1E, 0x060908, 0x121514};

} // namespace

extern "C" {

int vexo_fota_init(uint32_t start_address, uint32_t len, vexo_spi_device_t *spi_device, const char *path,
                   uint32_t pathlen) {
    CoreUpgrade_HeadStruct h{};
    h.MaigcNum = CORE_OTA_MAGIC;
    h.DataStartAddress = start_address;
    if (path && pathlen) {
        // A path cut to fit would name another file.
        if (pathlen >= sizeof h.FilePath || memchr(path, 0, pathlen)) return -1;
        h.Param1 = CORE_OTA_IN_FILE << 8;
        memcpy(h.FilePath, path, pathlen);
    } else if (start_address <= kSpiFlashTop) {
        if (!spi_device || spi_device->spi_config.cs == VEXO_SPI_NO_CS) return -1;
        int port = vexo_spi_get_hw_bus(spi_device->bus_id);
        if (port < 0 || port >= static_cast<int>(sizeof kBusPins / sizeof kBusPins[0])) return -1;
        vexo_spi_device_config(spi_device);
        h.Param1 = CORE_OTA_OUT_SPI_FLASH << 8 | static_cast<uint32_t>(port) << 16;
        h.Param2 = kBusPins[port] | static_cast<uint32_t>(spi_device->spi_config.cs & 0xFF) << 24;
    }
    auto *head = static_cast<CoreUpgrade_HeadStruct *>(__wrap_malloc(sizeof h));
    if (!head) return -1;
    *head = h;
    return Core_OTAInit(head, len) == 0 ? 0 : -1;
}

int vexo_fota_write(const uint8_t *data, uint32_t len) {
    return Core_OTAWrite(data, len);
}

int vexo_fota_done(void) {
    return Core_OTACheckDone();
}

int vexo_fota_end(uint8_t is_ok) {
    Core_OTAEnd(is_ok);
    return 0;
}

int vexo_fota_wait_ready(void) {
    return Core_OTACheckReadyStart();
}

} // extern "C"
