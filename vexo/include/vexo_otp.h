// One-time-programmable memory port: zones of 1 KiB.
#pragma once

#include <stddef.h>

#include "lua.hpp"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_OTP_ZONE_BYTES 1024
#define VEXO_OTP_ZONE_MAX 2

// len, or -1 for a zone above 2 or bytes outside the OTP.
int vexo_otp_read(int zone, char *buff, size_t offset, size_t len);
// 0 after programming len / 4 whole words (trailing bytes ignored); -1 for a
// zone above 2, a negated ERROR_* code when the block refuses the words.
int vexo_otp_write(int zone, const char *buff, size_t offset, size_t len);
// 0: OTP cannot be erased.
int vexo_otp_erase(int zone, size_t offset);
// 0; the whole OTP becomes read-only, whatever the zone.
int vexo_otp_lock(int zone);

int luaopen_otp(lua_State *L);

#ifdef __cplusplus
}
#endif
