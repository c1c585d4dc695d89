// The interpreter's standard libraries as the runtime registers them: each a
// library object over a constant entry array (the base library excepted, whose
// functions live in the global table as usual).
#pragma once

#include "lua.hpp"

#if __has_include("vexo_log.h")
#include "vexo_log.h"
#else
// Raw output of print (the debug channel's hook).
extern "C" void vexo_nprint(const char *s, size_t len);
#endif

#ifdef __cplusplus
extern "C" {
#endif

int vexo_open_base(lua_State *L);
int vexo_open_package(lua_State *L);
int vexo_open_coroutine(lua_State *L);
int vexo_open_table(lua_State *L);
int vexo_open_io(lua_State *L);
int vexo_open_os(lua_State *L);
int vexo_open_string(lua_State *L);
int vexo_open_math(lua_State *L);
int vexo_open_utf8(lua_State *L);
int vexo_open_debug(lua_State *L);
int vexo_open_bit32(lua_State *L);

// Opens the eleven in their start-up order, each stored as a global.
void vexo_open_stdlibs(lua_State *L);

#ifdef __cplusplus
}
#endif
