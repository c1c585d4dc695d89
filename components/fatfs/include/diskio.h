// The disk interface under the FAT layer and the one-drive dispatch behind
// it: drive 0 is a table of five operations with their userdata (a RAM disk,
// an SD card over SPI, the SDIO placeholder, or any disk a caller opens).
#pragma once

#include <stdint.h>

#include "ff.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef BYTE DSTATUS;
#define STA_NOINIT 0x01  // not initialised
#define STA_NODISK 0x02  // no medium
#define STA_PROTECT 0x04 // write-protected

typedef enum {
    RES_OK = 0,
    RES_ERROR = 1,
    RES_WRPRT = 2,
    RES_NOTRDY = 3,
    RES_PARERR = 4,
} DRESULT;

// ioctl commands
#define CTRL_SYNC 0
#define GET_SECTOR_COUNT 1 // LBA_t
#define GET_SECTOR_SIZE 2  // WORD
#define GET_BLOCK_SIZE 3   // DWORD, erase block in sectors
#define CTRL_TRIM 4

DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE *buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE *buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void *buff);

// One disk: its operations in slot order, each given the disk's userdata.
typedef struct block_disk_opts {
    DSTATUS (*initialize)(void *userdata);
    DSTATUS (*status)(void *userdata);
    DRESULT (*read)(void *userdata, BYTE *buff, LBA_t sector, UINT count);
    DRESULT (*write)(void *userdata, const BYTE *buff, LBA_t sector, UINT count);
    DRESULT (*ioctl)(void *userdata, BYTE cmd, void *buff);
} block_disk_opts_t;

typedef struct block_disk {
    void *userdata;
    const block_disk_opts_t *opts;
} block_disk_t;

// SD card over SPI: a bus and chip select (type 0) or an SPI device (type 1).
typedef struct vexo_spi_device vexo_spi_device_t;
typedef struct vexo_fatfs_spi {
    uint8_t type;
    uint8_t spi_id;
    uint8_t spi_cs;
    uint8_t nop;
    uint32_t fast_speed; // data-phase bit rate
    uint8_t transfer_buf[7];
    vexo_spi_device_t *spi_device;
} vexo_fatfs_spi_t;

typedef struct vexo_fatfs_sdio {
    uint8_t id;
    uint16_t rca;
} vexo_fatfs_sdio_t;

// 0; 3 when pdrv is not 0 or drive 0 already has its disk (the first stays).
int diskio_open(BYTE pdrv, block_disk_t *disk);
// A RAM disk of len bytes (512-byte sectors) from the heap: 0, 1 when the heap
// refuses, or diskio_open's result (the block is freed then).
int diskio_open_ramdisk(BYTE pdrv, size_t len);
int diskio_open_sdio(BYTE pdrv, vexo_fatfs_sdio_t *sdio);
// The SD card over SPI: the chip port's SD hooks (vexo_spi_set_sdhc_ctrl)
// take the disk, then it is opened.
int diskio_open_spitf(BYTE pdrv, vexo_fatfs_spi_t *spi);

// The SPI chip port's SD-card hooks (application/vexo_spi_sdhc_zk8810.cpp).
// set fills disk->opts with the port's table (disk->userdata is the
// vexo_fatfs_spi_t); get returns the port's SD control, null before its first
// use (the USB disk attaches that control).
void vexo_spi_set_sdhc_ctrl(block_disk_t *disk);
void *vexo_spi_get_sdhc_ctrl(void);

// Library state the dispatch reads: debug tracing, and the card's power pin
// (0xFF: none) with its off time in milliseconds.
extern uint8_t FATFS_DEBUG;
extern uint8_t FATFS_POWER_PIN;
extern uint16_t FATFS_POWER_DELAY;

#ifdef __cplusplus
}
#endif
