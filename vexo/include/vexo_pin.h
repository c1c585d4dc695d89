// Pin names ("PB3") to pin numbers (port * 16 + index).
#pragma once

#include <stddef.h>

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

// 0 with the port (0-5) and index (0-15) of the name, -1 when it does not parse.
int vexo_pin_parse(const char *pin_name, size_t *zone, size_t *index);
// The pin number, or -1.
int vexo_pin_to_gpio(const char *pin_name);

int luaopen_pin(lua_State *L);

#ifdef __cplusplus
}
#endif
