// The rtos library, and the script-set module search paths it keeps for the
// loader.
#pragma once

#include <stddef.h>

#include "vexo_msgbus.h" // the interpreter's state

#ifdef __cplusplus
extern "C" {
#endif

int luaopen_rtos(lua_State *L);

#define VEXO_CUSTOM_PATH_COUNT 4
// Characters kept of each path.
#define VEXO_CUSTOM_PATH_MAX 23

// The script-set search path at index 0 to 3 (set by rtos.setPaths), a format
// with one "%s" for the module name; null when unset.
const char *vexo_custom_path_get(size_t index);
// Fills out with the path at index, its first "%s" replaced by name and every
// other character kept literally. The length written, or -1 when the path is
// unset or out does not hold the result and its terminator.
int vexo_custom_path_expand(size_t index, const char *name, char *out, size_t out_len);

#ifdef __cplusplus
}
#endif
