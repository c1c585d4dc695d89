// The SD card's block hooks of the SPI chip port: drive 0 of the FAT layer
// over the board's SD driver, on a script bus and chip-select GPIO or on an
// SPI device. The control is rebuilt at every initialisation of the drive.
#include "core_heap.h"
#include "core_os.h"
#include "core_sdhc.h"
#include "core_spi.h"
#include "diskio.h"
#include "vexo_spi.h"

extern "C" {
// The USB disk's attachment of the card (the USB application; absent until
// it is linked).
void Core_UDiskDetachSDHC(uint8_t USB_ID, void *pSDHC) __attribute__((weak));
void Core_UDiskAttachSDHCRecovery(uint8_t USB_ID, void *pSDHC) __attribute__((weak));
}

namespace {

constexpr uint8_t kUsbId = 0;
constexpr uint32_t kInitSpeed = 400000;
constexpr DWORD kEraseBlockSectors = 128;

SDHC_SPICtrlStruct *vexo_fatfs_spi_ctrl;
void *vexo_fatfs_locker;

class Locked {
  public:
    Locked() {
        if (!vexo_fatfs_locker) vexo_fatfs_locker = OS_MutexCreateUnlock();
        OS_MutexLock(vexo_fatfs_locker);
    }
    ~Locked() { OS_MutexRelease(vexo_fatfs_locker); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

vexo_fatfs_spi_t *Conf(void *userdata) {
    return static_cast<vexo_fatfs_spi_t *>(userdata);
}

// A new control on the configured bus (opened for the card: mode 0, full
// duplex, its own chip select as a GPIO) or device.
SDHC_SPICtrlStruct *prvCreate(vexo_fatfs_spi_t *spi) {
    if (spi->type == 1) {
        vexo_spi_device_t *d = spi->spi_device;
        int port = vexo_spi_get_hw_bus(d->bus_id);
        if (port < 0) return nullptr;
        auto *c = static_cast<SDHC_SPICtrlStruct *>(
            SDHC_SpiCreate(static_cast<uint8_t>(port), static_cast<uint8_t>(d->spi_config.cs)));
        if (c) vexo_spi_device_config(d);
        return c;
    }
    int port = vexo_spi_get_hw_bus(spi->spi_id);
    if (port < 0) return nullptr;
    vexo_spi_t bus{};
    bus.id = spi->spi_id;
    bus.dataw = 8;
    bus.bit_dict = 1;
    bus.master = 1;
    bus.mode = 1;
    bus.bandrate = static_cast<int>(kInitSpeed);
    bus.cs = VEXO_SPI_NO_CS;
    if (vexo_spi_setup(&bus) != 0) return nullptr;
    return static_cast<SDHC_SPICtrlStruct *>(SDHC_SpiCreate(static_cast<uint8_t>(port), spi->spi_cs));
}

bool prvReady() {
    return vexo_fatfs_spi_ctrl && SDHC_IsReady(vexo_fatfs_spi_ctrl);
}

DSTATUS sdhc_initialize(void *userdata) {
    Locked lock;
    vexo_fatfs_spi_t *spi = Conf(userdata);
    if (vexo_fatfs_spi_ctrl) {
        if (Core_UDiskDetachSDHC) Core_UDiskDetachSDHC(kUsbId, vexo_fatfs_spi_ctrl);
        SDHC_SpiRelease(vexo_fatfs_spi_ctrl);
        __wrap_free(vexo_fatfs_spi_ctrl);
        vexo_fatfs_spi_ctrl = nullptr;
    }
    vexo_fatfs_spi_ctrl = prvCreate(spi);
    if (!vexo_fatfs_spi_ctrl) return STA_NOINIT;
    SDHC_SpiInitCard(vexo_fatfs_spi_ctrl);
    if (spi->type == 1) {
        spi->spi_device->spi_config.bandrate = static_cast<int>(spi->fast_speed);
        vexo_spi_device_config(spi->spi_device);
    } else {
        SPI_SetNewConfig(vexo_fatfs_spi_ctrl->SpiID, spi->fast_speed, SPI_MODE_0);
    }
    if (!prvReady()) return STA_NOINIT;
    if (Core_UDiskAttachSDHCRecovery) Core_UDiskAttachSDHCRecovery(kUsbId, vexo_fatfs_spi_ctrl);
    return 0;
}

DSTATUS sdhc_status(void *) {
    Locked lock;
    return prvReady() ? 0 : STA_NOINIT;
}

// A transfer that did not get the card in time failed without changing it:
// an error for this call, the card still ready.
DRESULT prvResult(int32_t r) {
    if (r == -ERROR_TIMEOUT) return RES_ERROR;
    return prvReady() ? RES_OK : RES_ERROR;
}

DRESULT sdhc_read(void *, BYTE *buff, LBA_t sector, UINT count) {
    Locked lock;
    if (!prvReady()) return RES_NOTRDY;
    return prvResult(SDHC_SpiReadBlocks(vexo_fatfs_spi_ctrl, buff, sector, count));
}

DRESULT sdhc_write(void *, const BYTE *buff, LBA_t sector, UINT count) {
    Locked lock;
    if (!prvReady()) return RES_NOTRDY;
    return prvResult(SDHC_SpiWriteBlocks(vexo_fatfs_spi_ctrl, buff, sector, count));
}

DRESULT sdhc_ioctl(void *, BYTE cmd, void *buff) {
    Locked lock;
    if (!prvReady()) return RES_NOTRDY;
    SDHC_SpiReadCardConfig(vexo_fatfs_spi_ctrl);
    switch (cmd) {
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t *>(buff) = SDHC_GetLogBlockNbr(vexo_fatfs_spi_ctrl);
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD *>(buff) = kEraseBlockSectors;
        return RES_OK;
    case CTRL_SYNC:
        return RES_OK; // every write has finished programming when it returns
    default:
        return RES_PARERR;
    }
}

const block_disk_opts_t sdhc_spi_disk_opts = {sdhc_initialize, sdhc_status, sdhc_read, sdhc_write,
                                              sdhc_ioctl};

} // namespace

extern "C" {

void vexo_spi_set_sdhc_ctrl(block_disk_t *disk) {
    disk->opts = &sdhc_spi_disk_opts;
}

void *vexo_spi_get_sdhc_ctrl(void) {
    return vexo_fatfs_spi_ctrl;
}

} // extern "C"
