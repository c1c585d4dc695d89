// Flash devices: a record with six operations and three drivers behind it (a
// W25Q-family SPI NOR flash, a memory area in a zbuff, the 64 KB of internal
// flash below the script image), the sfd script library, and the flash file
// system volume the key-value store keeps on the internal area.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flashfs.h"
#include "vexo_zbuff.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sfd_drv;

// Every operation gets the device record. read and write return 0 or a count
// of bytes, negative on failure; erase 0 or negative.
typedef struct sdf_opts {
    int (*initialize)(struct sfd_drv *drv);
    int (*status)(struct sfd_drv *drv);
    int (*read)(struct sfd_drv *drv, char *buff, size_t offset, size_t len);
    int (*write)(struct sfd_drv *drv, const char *buff, size_t offset, size_t len);
    int (*erase)(struct sfd_drv *drv, size_t offset, size_t len);
    int (*ioctl)(struct sfd_drv *drv, size_t cmd, void *arg);
} sdf_opts_t;

enum {
    SFD_TYPE_SPI = 0,
    SFD_TYPE_ZBUFF = 1,
    SFD_TYPE_ONCHIP = 2,        // the C side's device
    SFD_TYPE_ONCHIP_SCRIPT = 3, // opened by a script
};

typedef struct sfd_spi {
    int id; // script SPI bus
    int cs; // chip-select GPIO
} sfd_spi_t;

typedef struct sfd_drv {
    const sdf_opts_t *opts;
    uint8_t type;
    union {
        sfd_spi_t spi;
        vexo_zbuff_t *zbuff;
    } cfg;
    uint32_t sector_size;
    uint32_t sector_count; // 256-byte pages (SPI flash), zbuff length / 256
    uint32_t erase_size;
    char chip_id[8]; // the SPI flash's unique id
    void *userdata;  // driver context (the on-chip region)
} sfd_drv_t;

#define SFD_ONCHIP_SIZE 0x10000u // the on-chip area: 64 KB
#define SFD_PAGE 256u
#define SFD_SECTOR 4096u

typedef struct sfd_onchip {
    char name[8];
    uint32_t addr; // start of the area: the script image's start - 64 KB
    uint32_t block_count;
    uint32_t block_size;
} sfd_onchip_t;

// The key-value store's volume on the on-chip device.
typedef struct vexo_sfd_lfs {
    uint8_t read_buffer[256];
    uint8_t prog_buffer[256];
    uint8_t lookahead_buffer[16];
    flashfs_t lfs;
    struct flashfs_config cfg;
} vexo_sfd_lfs_t;

extern const sdf_opts_t sfd_w25q_opts;
extern const sdf_opts_t sfd_mem_opts;
// The chip port's; absent (null) in programs that do not link the port.
extern const sdf_opts_t sfd_onchip_opts __attribute__((weak));

// The C side's on-chip device and the volume once they exist (else null).
extern sfd_drv_t *sfd_onchip;
extern vexo_sfd_lfs_t *sfd_lfs;

// 0 when the on-chip device exists or was created; -1 no memory for the
// record, -2 none for its context, -3 initialising failed (both freed).
int vexo_sfd_onchip_init(void);
// The operation's result, -1 for a null device.
int vexo_sfd_read(sfd_drv_t *drv, char *buff, size_t offset, size_t len);
int vexo_sfd_write(sfd_drv_t *drv, const char *buff, size_t offset, size_t len);
int vexo_sfd_erase(sfd_drv_t *drv, size_t offset, size_t len);
// Mounts the key-value volume on drv (formatted once when it does not
// mount): 0, also when mounted already, or the file system's error.
int vexo_sfd_lfs_init(sfd_drv_t *drv);

#if __has_include("lua.hpp")
int luaopen_sfd(lua_State *L);
#endif

#ifdef __cplusplus
}
#endif
