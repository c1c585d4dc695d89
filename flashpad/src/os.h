// The small OS layer under flashpad: files, time, paths and crypto.
// os_posix.cpp / os_win32.cpp implement the file, time and path functions;
// crypto_posix.cpp (Mbed TLS) / crypto_win32.cpp (CNG) the crypto ones.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "flashpad.h"

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
uint64_t OS_GetTickMS(); // monotonic 64-bit millisecond tick
void OS_SleepMS(uint32_t ms);

// ---------------------------------------------------------------------------
// Paths
//
// Command-line paths are ANSI code page text on Windows (converted to UTF-16
// before opening) and bytes as given on Linux. The download commands join the
// directory and each file name as "%s\\%s", as on Windows; on Linux every
// backslash in a path is taken as a separator and mapped to '/' when the file
// is opened, so "dir\\file.bin" opens dir/file.bin (file names holding a
// literal backslash cannot be used on Linux).
// ---------------------------------------------------------------------------
constexpr size_t kPathMax = 1023; // longest joined path, in characters

#ifdef _WIN32
using OS_NativePath = std::wstring;
#else
using OS_NativePath = std::string;
#endif
OS_NativePath OS_ConvertPath(const char *path);

// "%s\\%s" into out (out_size bytes). Returns 0, or FP_ERR_PARAM when the
// result would be longer than kPathMax or out_size - 1: a cut path is refused,
// never opened.
int32_t OS_JoinPath(char *out, size_t out_size, const char *dir, const char *name);

// fopen with the path converted as above.
FILE *OS_FOpen(const char *path, const char *mode);

// Reads a whole file into buf (any old contents are freed). The length is
// rounded up to a multiple of round_to (1 = no rounding), the added bytes set
// to pad. Returns 0, or -1 when the file does not open or cannot be read,
// FP_ERR_NO_MEMORY when it does not fit in memory.
int32_t OS_ReadFile(const char *path, ByteBuffer *buf, uint32_t round_to = 1, uint8_t pad = 0xFF);
// Creates or replaces the file with exactly these bytes. 0 or -1.
int32_t OS_WriteFile(const char *path, const uint8_t *data, size_t len);

// ---------------------------------------------------------------------------
// Crypto. All functions return 0 on success, -1 on failure. Keys are 16 or
// 32 bytes (key_bits 128 or 256). CBC lengths are multiples of 16; the IV is
// read, never modified.
// ---------------------------------------------------------------------------
int32_t Crypto_AES_ECB(bool encrypt, const uint8_t *key, uint32_t key_bits, const uint8_t in[16],
                       uint8_t out[16]);
int32_t Crypto_AES_CBC(bool encrypt, const uint8_t *key, uint32_t key_bits, const uint8_t iv[16],
                       const uint8_t *in, size_t len, uint8_t *out);
void Crypto_MD5(const uint8_t *data, size_t len, uint8_t out[16]);
void Crypto_SHA256(const uint8_t *data, size_t len, uint8_t out[32]);

// ---------------------------------------------------------------------------
// Secrets shared with the boards' boot loader (keystore.cpp).
//
// The AES-128 key K1, the AES-256 key K2 and its IV IV2 default to the values
// the boot loaders were built with. A board family with other values is served
// through a settings file named by the environment variable FLASHPAD_KEY_FILE:
// text lines "K1=<32 hex>", "K2=<64 hex>", "IV2=<32 hex>" (any subset; blank
// lines and lines starting with '#' are ignored). A file that is named but
// cannot be read or holds a malformed line makes Secrets_Load fail, so a typo
// never silently falls back to the defaults.
// ---------------------------------------------------------------------------
constexpr const char *kKeyFileEnv = "FLASHPAD_KEY_FILE";

struct FlashpadSecrets {
    uint8_t k1[16];
    uint8_t k2[32];
    uint8_t iv2[16];
};
// The defaults (what Secrets_Default gives), here so that a board-side peer
// can be built with the same values.
inline constexpr FlashpadSecrets kDefaultSecrets = {
    {0xCB, 0x27, 0x86, 0x18, 0xF5, 0x06, 0x29, 0xB5, 0xBB, 0x59, 0x92, 0x53, 0x78, 0xD3, 0xE0, 0x9B},
    {0x61, 0xC6, 0x40, 0xE5, 0xC7, 0x8F, 0x7E, 0x59, 0xED, 0x55, 0xEF, 0xE5, 0x10, 0x49, 0x97, 0x3E,
     0x35, 0x4F, 0xDC, 0xDD, 0x2D, 0x81, 0x3C, 0xD8, 0x22, 0x34, 0xA6, 0xFF, 0x1D, 0x33, 0x0C, 0xF1},
    {0xC2, 0xA3, 0xEC, 0xE8, 0x7D, 0xAB, 0x95, 0xFD, 0x8A, 0x98, 0xAD, 0x98, 0x17, 0x96, 0x4B, 0x30},
};
// 0, or -1 (a line "download error:..." or "operation error:..." is the caller's).
int32_t Secrets_Load(FlashpadSecrets *out);
void Secrets_Default(FlashpadSecrets *out);

// The image key and IV held by a key file's 128-character text: hex decode,
// AES-256-CBC decryption under K2/IV2, then bytes 0,4,..,60 -> iv and
// 2,6,..,62 -> key. Returns 0, or -1 when the text is not 128 hex characters.
int32_t Key_Decode(const FlashpadSecrets &s, const char *text, uint8_t iv[16], uint8_t key[16]);

// The 64-byte key-storing record for one board (tick T noted during the boot
// ROM's sync, sync answer payload bytes 1-16), already encrypted with
// AES-256-CBC under K2/IV2; it overwrites boot loader bytes 368-431.
constexpr uint32_t kKeyRecordOffset = 368;
constexpr uint32_t kKeyRecordSize = 64;
int32_t Key_BuildStoreRecord(const FlashpadSecrets &s, uint64_t tick_ms, const uint8_t chip_id[16],
                             const uint8_t iv[16], const uint8_t key[16], uint8_t out[kKeyRecordSize]);
