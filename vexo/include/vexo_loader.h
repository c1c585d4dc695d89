// Finding scripts by module name and loading them through the virtual file
// system. Byte code in the memory-mapped script image is handed to the
// interpreter straight from flash; byte code in the board's own layout (all
// sizes 4) is rewritten to the interpreter's layout while it is read.
#pragma once

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

// The found path's buffer: 31 characters and the terminator.
#define VEXO_MODULE_PATH_MAX 32

// Tries the four rtos.setPaths slots, then "/%s.luac", "/%s.lua",
// "/luadb/%s.luac", "/luadb/%s.lua", "/lua/%s.luac", "/lua/%s.lua". A place
// whose path would not fit in VEXO_MODULE_PATH_MAX bytes is skipped. 0 with
// the path in filename (VEXO_MODULE_PATH_MAX bytes), -1 when nothing exists.
int vexo_search_module(const char *name, char *filename);

// Loads a file as a chunk named "@filename": a byte-order mark and a first
// line starting with "#" are skipped (its line feed kept). Failure to open,
// reopen or read leaves "cannot %s %s: %d" and returns LUA_ERRFILE; otherwise
// the status of the load, with the chunk or its error message pushed.
int vexo_loadfilex(lua_State *L, const char *filename, const char *mode);

// Loads the binary chunk of len bytes at buf (board or interpreter layout),
// checked first; buf must stay valid during the call only. Interpreter-layout
// code is handed over in place, without a copy. Messages as lua_load's.
int vexo_loadbytecode(lua_State *L, const void *buf, size_t len, const char *chunkname, const char *mode);

// true; or nil, "fname: errno" ("errno" without a name) and errno.
int vexo_fileresult(lua_State *L, int stat, const char *fname);

// The globals require(name) and unload(name).
int vexo_l_require(lua_State *L);
int vexo_l_unload(lua_State *L);

// The base library's load, loadfile and dofile, as the stock ones but over
// the virtual file system and the byte-code loader above (byte code in the
// board's layout included); an exhausted script pool is reported with the
// pool's message.
int vexo_l_load(lua_State *L);
int vexo_l_loadfile(lua_State *L);
int vexo_l_dofile(lua_State *L);

#ifdef __cplusplus
}
#endif
