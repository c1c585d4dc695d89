// The json script library.
#pragma once

#include <stddef.h>

#include "lua.hpp"

extern "C" int luaopen_json(lua_State *L);

// Checks an encode float-format argument: 2 to 7 characters ending in f or g,
// the format itself when it begins with "%", else "%." is put in front ("3f"
// is "%.3f"). It must then be exactly one float conversion: "%", flags
// (-+ #0), width, "." and precision, f or g. Writes the printf format and the
// widest text it can make of a finite number; false for anything else.
bool vexo_json_parse_float_format(const char *arg, size_t len, char out[12], size_t *widest);
