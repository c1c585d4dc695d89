// String methods, bit32 on the board's 32-bit integers, and math.random from
// the hardware generator; plus the hex and Base64/Base32 helpers the network
// clients share.
#pragma once

#include <stddef.h>

#include "lua.hpp"

extern "C" {

// Declares two layers with C linkage: buffer helpers that take no interpreter state, so C++ code
// can call them directly, and Lua C functions, which take their arguments from the stack and
// return the number of results. The Lua functions sit in the entry arrays of string, bit32 and
// math, where a lookup finds them by name.
void vexo_str_tohexwithsep(const char *str, size_t len, const char *separator, size_t len_j, char *buff);
void vexo_str_fromhex(const char *str, size_t len, char *buff);
size_t vexo_str_fromhex_ex(const char *str, size_t len, char *buff);
int vexo_str_base64_encode(unsigned char *dst, size_t dlen, size_t *olen, const unsigned char *src,
                           size_t slen);
int vexo_str_base64_decode(unsigned char *dst, size_t dlen, size_t *olen, const unsigned char *src,
                           size_t slen);
int vexo_str_base32_encode(const unsigned char *data, int length, char *result, int bufSize);
int vexo_str_base32_decode(const char *encoded, unsigned char *result, int bufSize);

// Also reached as a method: the string metatable's __index is the library's lookup table, so
// s:toHex() passes s as argument 1.
int vexo_str_l_toHex(lua_State *L);
int vexo_str_l_fromHex(lua_State *L);
int vexo_str_l_split(lua_State *L);
int vexo_str_l_toValue(lua_State *L);
int vexo_str_l_urlEncode(lua_State *L);
int vexo_str_l_fromBase64(lua_State *L);
int vexo_str_l_toBase64(lua_State *L);
int vexo_str_l_fromBase32(lua_State *L);
int vexo_str_l_toBase32(lua_State *L);
int vexo_str_l_startsWith(lua_State *L);
int vexo_str_l_endsWith(lua_State *L);
int vexo_str_l_trim(lua_State *L);
// Stands in for the stock rep: its entry already holds a function, so take_stock passes over it.
int vexo_str_l_rep(lua_State *L);

// One library object serves both globals, bit32 and bit, so bit.band and bit32.band run this same
// function.
int vexo_bit32_band(lua_State *L);
int vexo_bit32_bor(lua_State *L);
int vexo_bit32_bxor(lua_State *L);
int vexo_bit32_btest(lua_State *L);
int vexo_bit32_bnot(lua_State *L);
int vexo_bit32_lshift(lua_State *L);
int vexo_bit32_rshift(lua_State *L);
int vexo_bit32_arshift(lua_State *L);
int vexo_bit32_lrotate(lua_State *L);
int vexo_bit32_rrotate(lua_State *L);
int vexo_bit32_extract(lua_State *L);
int vexo_bit32_replace(lua_State *L);
int vexo_bit32_bit(lua_State *L);
int vexo_bit32_set(lua_State *L);
int vexo_bit32_clear(lua_State *L);
int vexo_bit32_isset(lua_State *L);
int vexo_bit32_isclear(lua_State *L);

int vexo_math_random(lua_State *L);
int vexo_math_randomseed(lua_State *L);
}
