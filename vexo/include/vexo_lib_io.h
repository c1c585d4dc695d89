// The io, os and fs script libraries over the virtual file system. A file
// object is a full userdata with the metatable "FILE*": the VFS descriptor
// and the function that closes it (null once closed), so other libraries can
// take a file a script opened.
#pragma once

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_FILE_META "FILE*"

typedef struct vexo_lfile {
    int f;                // VFS descriptor 1 to 16
    lua_CFunction closef; // null: closed
} vexo_lfile_t;

// The open file at idx, or an argument error (also for a closed file).
vexo_lfile_t *vexo_lfile_check(lua_State *L, int idx);

// The board's time zone in quarter hours (32: UTC+8). A weak default here
// until the RTC port provides it.
int vexo_rtc_timezone(void);

int vexo_luaopen_io(lua_State *L);
int vexo_luaopen_os(lua_State *L);
int luaopen_fs(lua_State *L);

#ifdef __cplusplus
}
#endif
