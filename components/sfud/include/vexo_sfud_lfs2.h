// Flash file system volumes on a serial flash (components/sfud).
#pragma once

#include <stdint.h>

#include "flashfs.h"
#include "sfud.h"

#ifdef __cplusplus
extern "C" {
#endif

// A volume of the erase units in [offset, offset + maxsize) (maxsize 0: to
// the end of the flash), mounted, and formatted once when it does not mount.
// Null when the range is not whole erase units inside the flash, there is no
// memory, or it mounts neither way.
flashfs_t *vexo_sfud_lfs2_mount(const sfud_flash *flash, uint32_t offset, uint32_t maxsize);
// Unmounts and frees a volume of vexo_sfud_lfs2_mount.
void vexo_sfud_lfs2_free(flashfs_t *fs);
const struct flashfs_config *vexo_sfud_lfs2_config(flashfs_t *fs);

#ifdef __cplusplus
}
#endif
