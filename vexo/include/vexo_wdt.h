// Watchdog port: a script that takes the watchdog over must feed it itself.
#pragma once

#include <stddef.h>

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

// 0; the board stops feeding the watchdog from now on.
int vexo_wdt_init(void);
// 0; the new time-out (ms) counts from the next feed.
int vexo_wdt_set_timeout(size_t timeout);
// Declared with the runtime's start-up functions too.
void vexo_wdt_feed(void);

int luaopen_wdt(lua_State *L);

#ifdef __cplusplus
}
#endif
