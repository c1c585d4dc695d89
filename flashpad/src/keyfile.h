// Key files ("make_key"), image encryption ("encrypt_bin") and the safe way
// the file commands replace their output. The secrets themselves, key-text
// decoding and the boot loader's key-storing record are in os.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "os.h"

constexpr uint32_t kKeyBlobSize = 64;
constexpr uint32_t kKeyTextSize = 128;
constexpr uint32_t kImageUnit = 32; // encrypted on its own, IV restarted
// Words of the firmware's application header that mark a partly encrypted image.
constexpr uint32_t kHeaderRegionStart = 24;
constexpr uint32_t kHeaderRegionLength = 28;

// The image IV and key a pass phrase stands for:
// iv = AES-128-ECB(K1, MD5(phrase)), key = AES-128-ECB(K1, MD5(iv)). 0 or -1.
int32_t Key_FromPhrase(const FlashpadSecrets &s, const uint8_t *phrase, size_t len, uint8_t iv[16],
                       uint8_t key[16]);
// The 128 upper-case hex characters of a key file (text gets a terminator, so
// it needs 129 bytes). tick_ms and salt feed the filler that makes every key
// file different. 0 or -1.
int32_t Key_MakeText(const FlashpadSecrets &s, const uint8_t *phrase, size_t len, uint64_t tick_ms,
                     uint64_t salt, char text[kKeyTextSize + 1]);

// Encrypts whole 32-byte units of data[start, end) in place, each on its own:
// byte order of each 16-byte half reversed, AES-128-CBC from the IV, halves
// reversed again. Units that would pass data_len are left alone. 0 or -1.
int32_t Image_EncryptUnits(uint8_t *data, uint32_t data_len, uint32_t start, uint64_t end,
                           const uint8_t key[16], const uint8_t iv[16]);

// Output that replaces a file only once it is complete: written to
// "<path>.tmp" beside it and moved over the target on commit, so a failed
// write leaves the old file as it was.
struct SafeFile {
    FILE *file = nullptr;
    std::string target;
    std::string temp;
};
bool SafeFile_Open(SafeFile *out, const char *path);
bool SafeFile_Write(SafeFile *out, const void *data, size_t len);
// Flush, close and move into place. On false the target is untouched and the
// temporary file removed.
bool SafeFile_Commit(SafeFile *out);
void SafeFile_Abort(SafeFile *out);
