// The miniz script library: compress and uncompress of at most 32 KiB.
#pragma once

#include <stddef.h>

#include "lua.hpp"

// Largest input of either call, and largest output of uncompress.
#define VEXO_MINIZ_MAX_INPUT 32768
#define VEXO_MINIZ_MAX_OUTPUT 31948

extern "C" int luaopen_miniz(lua_State *L);
