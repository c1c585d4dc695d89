// Script-side helpers for tests that trace pins and run host tools on the
// files: a temporary folder per test (g_trace_dir) and the Lua functions
//   trace(pins, name)  traces the pins to the folder's file name (true/false)
//   untrace()          ends the trace, so the file is complete
//   sigrok(args)       sigrok-cli with args in the folder: output, exit code
//   sh(command)        a shell command in the folder: output, exit code
// Include it from one file of a test program.
#pragma once

#include <lua.hpp>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "host_command.h"
#include "pinnet.h"
#include "sim/board.h"

inline std::string g_trace_dir;

inline bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Makes the folder (false when it cannot be made); TraceDirRemove drops it
// unless VX_KEEP is set.
inline bool TraceDirMake(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    g_trace_dir = tmpl;
    return true;
}
inline void TraceDirRemove() {
    if (!getenv("VX_KEEP") && !g_trace_dir.empty()) RunCommand("rm -rf " + g_trace_dir);
}

inline int TraceL(lua_State *L) {
    std::string path = g_trace_dir + "/" + luaL_checkstring(L, 2);
    std::lock_guard g(vx::sim::board_lock());
    lua_pushboolean(L, vx::sim::pins::trace_start(luaL_checkstring(L, 1), path));
    return 1;
}
inline int UntraceL(lua_State *) {
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::pins::trace_stop();
    return 0;
}
inline int ShL(lua_State *L) {
    CommandOutput r = RunCommand("cd " + g_trace_dir + " && " + luaL_checkstring(L, 1));
    lua_pushstring(L, r.out.c_str());
    lua_pushinteger(L, r.code);
    return 2;
}
inline int SigrokL(lua_State *L) {
    lua_pushfstring(L, "sigrok-cli %s", luaL_checkstring(L, 1));
    lua_replace(L, 1);
    return ShL(L);
}

inline void TraceLuaRegister(lua_State *L) {
    lua_register(L, "trace", TraceL);
    lua_register(L, "untrace", UntraceL);
    lua_register(L, "sigrok", SigrokL);
    lua_register(L, "sh", ShL);
}
