// Secrets shared with the boot loader, key-text decoding and the per-board
// key-storing record.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"

// Supplies the AES material for preparing a board and applies it. Values start as built-in
// defaults, a settings file may replace some of them, and the caller then passes the resulting
// structure to both key functions. One turns key text into an IV and key; the other wraps such a
// pair under a key made from the tick and chip id, then encrypts the whole record under K2 and
// IV2.
void Secrets_Default(FlashpadSecrets *out) {
    *out = kDefaultSecrets;
}

// "<hex>" of exactly n bytes into out.
static bool ParseHexField(const char *text, size_t n, uint8_t *out) {
    size_t len = strlen(text);
    // fgets keeps the line ending, so trailing white space goes before the exact length test.
    while (len && isspace(uint8_t(text[len - 1])))
        len--;
    if (len != 2 * n) return false;
    for (size_t i = 0; i < 2 * n; i++) {
        if (!isxdigit(uint8_t(text[i]))) return false;
    }
    for (size_t i = 0; i < n; i++) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        out[i] = uint8_t(strtoul(pair, nullptr, 16));
    }
    return true;
}

int32_t Secrets_Load(FlashpadSecrets *out) {
    Secrets_Default(out);
    const char *path = getenv(kKeyFileEnv);
    if (!path || !*path) return 0;
    FILE *f = OS_FOpen(path, "rb");
    if (!f) return -1;
    // Fields are parsed into a copy, so a malformed line leaves the complete defaults in *out,
    // never a mixture.
    FlashpadSecrets s = *out;
    char line[256];
    bool ok = true;
    while (ok && fgets(line, sizeof(line), f)) {
        char *p = line;
        while (isspace(uint8_t(*p)))
            p++;
        if (*p == 0 || *p == '#') continue;
        if (strncmp(p, "K1=", 3) == 0) {
            ok = ParseHexField(p + 3, 16, s.k1);
        } else if (strncmp(p, "K2=", 3) == 0) {
            ok = ParseHexField(p + 3, 32, s.k2);
        } else if (strncmp(p, "IV2=", 4) == 0) {
            ok = ParseHexField(p + 4, 16, s.iv2);
        } else {
            ok = false;
        }
    }
    fclose(f);
    if (!ok) return -1;
    *out = s;
    return 0;
}

int32_t Key_Decode(const FlashpadSecrets &s, const char *text, uint8_t iv[16], uint8_t key[16]) {
    if (!text || strlen(text) != 128) return -1;
    uint8_t cipher[64], blob[64];
    if (KeyText_Decode(text, cipher) != 64) return -1;
    if (Crypto_AES_CBC(false, s.k2, 256, s.iv2, cipher, 64, blob) != 0) return -1;
    // For i = 1 this takes blob[4] and blob[6]; odd-numbered bytes are dropped.
    for (int i = 0; i < 16; i++) {
        iv[i] = blob[4 * i];
        key[i] = blob[4 * i + 2];
    }
    return 0;
}

int32_t Key_BuildStoreRecord(const FlashpadSecrets &s, uint64_t tick_ms, const uint8_t chip_id[16],
                             const uint8_t iv[16], const uint8_t key[16], uint8_t out[kKeyRecordSize]) {
    // The wrapping key is tick (0-7), chip id (8-23) and the tick again (24-31), filling all 32
    // bytes.
    uint8_t wrap[32];
    Put_U64LE(wrap, tick_ms);
    memcpy(wrap + 8, chip_id, 16);
    Put_U64LE(wrap + 24, tick_ms);
    uint8_t record[kKeyRecordSize] = {};
    Put_U64LE(record, tick_ms);
    if (Crypto_AES_ECB(true, wrap, 256, iv, record + 8) != 0) return -1;
    if (Crypto_AES_ECB(true, wrap, 256, key, record + 24) != 0) return -1;
    // The digest covers the tick and both wrapped blocks, 8 + 16 + 16 = 40 bytes, so it must
    // follow both encryptions.
    Crypto_MD5(record, 40, record + 40);
    // Bytes 56-63 are filler the boot loader ignores; zero is as good as any.
    return Crypto_AES_CBC(true, s.k2, 256, s.iv2, record, kKeyRecordSize, out);
}
