// The fatfs script library and the FAT volume it mounts into the VFS.
#pragma once

#include "ff.h"
#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_FATFS_MODE_SPI 0
#define VEXO_FATFS_MODE_SDIO 1
#define VEXO_FATFS_MODE_RAM 2
#define VEXO_FATFS_MODE_KEEP 3 // the disk opened earlier on drive 0

// The volume object, once a mount made it (null before).
FATFS *vexo_fatfs_volume(void);

int luaopen_fatfs(lua_State *L);

#ifdef __cplusplus
}
#endif
