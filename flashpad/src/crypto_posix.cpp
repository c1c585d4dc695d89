// Crypto layer over Mbed TLS.
#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "os.h"

// Runs AES in ECB and CBC, MD5 and SHA-256 through Mbed TLS. Each AES call sets up its own
// context, expands the key for the wanted direction, crypts only if that worked and frees the
// context either way, turning library errors into -1.
int32_t Crypto_AES_ECB(bool encrypt, const uint8_t *key, uint32_t key_bits, const uint8_t in[16],
                       uint8_t out[16]) {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int rc =
        encrypt ? mbedtls_aes_setkey_enc(&ctx, key, key_bits) : mbedtls_aes_setkey_dec(&ctx, key, key_bits);
    if (rc == 0)
        rc = mbedtls_aes_crypt_ecb(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in, out);
    mbedtls_aes_free(&ctx);
    return rc == 0 ? 0 : -1;
}

int32_t Crypto_AES_CBC(bool encrypt, const uint8_t *key, uint32_t key_bits, const uint8_t iv[16],
                       const uint8_t *in, size_t len, uint8_t *out) {
    // No padding is added, so only whole blocks are accepted.
    if (len % 16) return -1;
    uint8_t chain[16];
    // Mbed TLS updates the IV as it chains; the copy keeps the caller's unchanged.
    memcpy(chain, iv, 16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int rc =
        encrypt ? mbedtls_aes_setkey_enc(&ctx, key, key_bits) : mbedtls_aes_setkey_dec(&ctx, key, key_bits);
    if (rc == 0)
        rc = mbedtls_aes_crypt_cbc(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, len, chain, in,
                                   out);
    mbedtls_aes_free(&ctx);
    return rc == 0 ? 0 : -1;
}

void Crypto_MD5(const uint8_t *data, size_t len, uint8_t out[16]) {
    mbedtls_md5_ret(data, len, out);
}

void Crypto_SHA256(const uint8_t *data, size_t len, uint8_t out[32]) {
    // The final 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_ret(data, len, out, 0);
}
