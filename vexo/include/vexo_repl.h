// The read-eval loop on the debug UART: the shell task collects what is typed
// and hands it to the REPL, which cuts it into lines and "<<EOF" ... "EOF"
// chunks and runs each piece in the script task.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if __has_include("lua.hpp")
#include "lua.hpp"
#else
typedef struct lua_State lua_State;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Creates the lock of the assembly buffer; at start-up, before any input.
void vexo_repl_init(void);
// Feeds bytes to the REPL as if typed; from the shell task or the script task.
void vexo_shell_push(char *uart_buff, size_t rcount);
// Writes straight to the debug output.
void vexo_shell_write(const char *buff, size_t len);
// The previous state (1 enabled, 0 disabled); a negative argument only asks.
int vexo_repl_enable(int enable);
// The message handler that runs one piece: ptr = its bytes, arg1 = length.
int repl_handle(lua_State *L, void *ptr);

int luaopen_repl(lua_State *L);

#ifdef __cplusplus
}
#endif
