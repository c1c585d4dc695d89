// Firmware-update port: a script feeds an update piece by piece to the board's
// update writer, which stores it in SPI flash, in a file or internally and on
// success leaves the update head for the boot loader. The head's CRCs guard
// integrity only: they do not prove who made the update.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexo_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Target: a file when path is given; else SPI flash (spi_device required) for
// start_address at or below 0x01000000; else internal flash. len bytes are
// erased first (SPI flash). 0 when the writer accepted the head, -1 otherwise
// (also for a path longer than the head holds, or SPI flash without device).
int vexo_fota_init(uint32_t start_address, uint32_t len, vexo_spi_device_t *spi_device, const char *path,
                   uint32_t pathlen);
// The writer's results: -1 refused, 0 head only or all data handed over,
// otherwise the bytes still being stored (at least 1).
int vexo_fota_write(const uint8_t *data, uint32_t len);
// -1 no update or failed, 1 not complete yet, 0 complete with its CRC holding.
int vexo_fota_done(void);
// 0; the head is written only with is_ok and a passing done check.
int vexo_fota_end(uint8_t is_ok);
// 1 once the target is ready for data.
int vexo_fota_wait_ready(void);

int luaopen_fota(lua_State *L);

#ifdef __cplusplus
}
#endif
