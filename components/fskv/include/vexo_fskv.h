// The key-value store: each key one file in the root of the key-value volume
// (components/sfd), its content a one-byte type prefix and the value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_FSKV_RECORD_MAX 4096 // a record, prefix included
#define VEXO_FSKV_TOTAL 65536     // the volume's size

enum {
    FSKV_TYPE_BOOL = 0x01,
    FSKV_TYPE_FLOAT = 0x03, // single precision, big-endian
    FSKV_TYPE_STRING = 0x04,
    FSKV_TYPE_TABLE = 0x05, // JSON text
    FSKV_TYPE_INT = 0x15,   // 32-bit two's complement, little-endian
};

// Bytes written, or a negative file-system error (-1: the file did not
// open). Either the whole record is stored or the key keeps its old record.
int vexo_fskv_set(const char *key, const char *data, size_t len);
// Bytes read; 0 when missing or on an error.
int vexo_fskv_get(const char *key, char *data, size_t len);
// The record's size, 0 when missing; records of 2 to 255 bytes are also read
// into buff (-2 when that read comes short).
int vexo_fskv_size(const char *key, char *buff);
int vexo_fskv_del(const char *key);
// Formats the volume and mounts it again: 0 or the file system's error.
int vexo_fskv_clear(void);
// Bytes of the volume's blocks in use, its total, and the keys: 0 or -1.
int vexo_fskv_stat(size_t *using_sz, size_t *total, size_t *kv_count);
// The name of root entry index into buff (64 bytes): 0, or -1 (no root),
// -2 (no such position), -3 (no such entry).
int vexo_fskv_next(char *buff, size_t index);

#if __has_include("lua.hpp")
#include "lua.hpp"
int luaopen_fskv(lua_State *L);
#endif

#ifdef __cplusplus
}
#endif
