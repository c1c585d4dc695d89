// The json script library.
#pragma once

#include <stddef.h>

#include "lua.hpp"

extern "C" int luaopen_json(lua_State *L);

// Checks an encode float-format argument ("%.3f", "3f", "%.10g", ...) and
// writes the printf format it stands for; false for anything that is not a
// plain precision-only f or g conversion.
bool vexo_json_parse_float_format(const char *arg, size_t len, char out[12]);
