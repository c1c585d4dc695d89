// Our serial-flash layer with the SFUD-style API: a table of flash devices,
// each found by its JEDEC ID and described by its SFDP basic parameter table
// (JESD216), or by a small chip table when it has none; reads, page-split
// writes and erases in the largest erase type that fits, each program and
// erase waited for on the status register's busy bit.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vexo_sfud.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SFUD_SUCCESS = 0,
    SFUD_ERR_NOT_FOUND = 1,
    SFUD_ERR_WRITE = 2,
    SFUD_ERR_READ = 3,
    SFUD_ERR_TIMEOUT = 4,
    SFUD_ERR_ADDR_OUT_OF_BOUND = 5,
} sfud_err;

#define SFUD_WM_PAGE_256B 0x01u // page programs of up to 256 bytes

// A chip of the table, or the description SFDP gave.
typedef struct {
    const char *name;
    uint8_t mf_id, type_id, capacity_id;
    uint32_t capacity;   // bytes
    uint16_t write_mode; // SFUD_WM_*
    uint32_t erase_gran; // smallest erase, bytes
    uint8_t erase_gran_cmd;
} sfud_flash_chip;

// Erase types SFDP lists (size 0: none).
typedef struct {
    bool available;
    uint8_t major_rev, minor_rev;
    uint32_t capacity;
    bool addr_4_byte;
    struct {
        uint32_t size;
        uint8_t cmd;
    } eraser[4];
} sfud_sfdp;

struct __sfud_spi;
typedef struct __sfud_spi {
    // Writes write_size bytes, then reads read_size bytes, in one selection.
    sfud_err (*wr)(const struct __sfud_spi *spi, const uint8_t *write_buf, size_t write_size,
                   uint8_t *read_buf, size_t read_size);
    void (*lock)(const struct __sfud_spi *spi);
    void (*unlock)(const struct __sfud_spi *spi);
    void *user_data;
    const char *name;
} sfud_spi;

typedef struct {
    const char *name;
    size_t index;
    sfud_flash_chip chip;
    sfud_spi spi;
    bool init_ok;
    bool addr_in_4_byte;
    struct {
        void (*delay)(void); // between two busy polls
        size_t times;        // polls before a time-out
    } retry;
    void *user_data;
    sfud_sfdp sfdp;
    vexo_sfud_flash_t vexo_sfud; // how this firmware reaches the bus
} sfud_flash;

sfud_err sfud_init(void);
sfud_err sfud_device_init(sfud_flash *flash);
// Null for an index past the table.
sfud_flash *sfud_get_device(size_t index);
size_t sfud_get_device_num(void);
const sfud_flash *sfud_get_device_table(void);

sfud_err sfud_read(const sfud_flash *flash, uint32_t addr, size_t size, uint8_t *data);
sfud_err sfud_write(const sfud_flash *flash, uint32_t addr, size_t size, const uint8_t *data);
// Erases every erase unit that [addr, addr + size) touches.
sfud_err sfud_erase(const sfud_flash *flash, uint32_t addr, size_t size);
sfud_err sfud_erase_write(const sfud_flash *flash, uint32_t addr, size_t size, const uint8_t *data);
sfud_err sfud_chip_erase(const sfud_flash *flash);
sfud_err sfud_read_status(const sfud_flash *flash, uint8_t *status);

// The port (components/sfud/sfud_port.cpp).
sfud_err sfud_spi_port_init(sfud_flash *flash);

#ifdef __cplusplus
}
#endif
