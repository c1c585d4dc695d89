// The runtime's crypto backend over Mbed TLS: message digests and HMACs (one
// call, streaming, or over a file), symmetric ciphers by name, base64, the
// cipher and TLS cipher-suite lists, and random bytes from the board's
// generator. Errors are logged with tag "crypto" and returned, never raised.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Largest digest (SHA-512), for callers sizing output buffers.
#define VEXO_CRYPTO_MD_MAX 64
// Authentication tag of the AEAD ciphers (GCM, CCM, ChaCha20-Poly1305):
// appended to the ciphertext on encryption, expected behind it on decryption.
#define VEXO_CRYPTO_TAG_LEN 16
// outbuff of a cipher request holds at least str_size + this many bytes.
#define VEXO_CRYPTO_CIPHER_EXTRA 16

typedef struct vexo_crypt_stream {
    size_t result_size; // digest size in bytes, set by vexo_crypto_md_init
    size_t key_len;     // 0 for a plain digest, else HMAC; set by the caller
    void *ctx;          // heap Mbed TLS context; null after finishing
} vexo_crypt_stream_t;

#define VEXO_CRYPTO_ENCRYPT 1 // flags bit 0: 1 encrypt, 0 decrypt

typedef struct vexo_crypto_cipher_ctx {
    const char *cipher; // Mbed TLS name, e.g. "AES-128-CBC"
    const char *pad;    // "PKCS7", "ZERO", "ZEROS", "ONE_AND_ZEROS", "ZEROS_AND_LEN", else none
    const char *str;    // input
    const char *key;
    const char *iv;
    size_t cipher_size;
    size_t pad_size;
    size_t str_size;
    size_t key_size;
    size_t iv_size;
    uint8_t *outbuff; // at least str_size + VEXO_CRYPTO_CIPHER_EXTRA bytes
    size_t outlen;    // bytes written
    uint32_t flags;
} vexo_crypto_cipher_ctx_t;

// Digest, or HMAC when key_len is non-zero. The digest size, or -1 for an
// unknown name (or a failure inside Mbed TLS).
int vexo_crypto_md(const char *md, const char *str, size_t str_size, void *out, const char *key,
                   size_t key_len);

// 0 on success, non-zero on failure.
int vexo_crypto_md5_simple(const char *str, size_t str_size, void *out);
int vexo_crypto_sha1_simple(const char *str, size_t str_size, void *out);
int vexo_crypto_sha256_simple(const char *str, size_t str_size, void *out);
int vexo_crypto_sha512_simple(const char *str, size_t str_size, void *out);
int vexo_crypto_hmac_md5_simple(const char *str, size_t str_size, const char *key, size_t key_len, void *out);
int vexo_crypto_hmac_sha1_simple(const char *str, size_t str_size, const char *key, size_t key_len,
                                 void *out);
int vexo_crypto_hmac_sha256_simple(const char *str, size_t str_size, const char *key, size_t key_len,
                                   void *out);
int vexo_crypto_hmac_sha512_simple(const char *str, size_t str_size, const char *key, size_t key_len,
                                   void *out);

// Digest or HMAC of a file of the virtual file system: the digest size, -1
// (unknown digest, no such file), or the Mbed TLS error.
int vexo_crypto_md_file(const char *md, void *out, const char *key, size_t key_len, const char *path);

// Streaming: init (0, or -1), update (0, or -1 on a finished stream), finish
// (the digest size or the Mbed TLS error; the context is freed either way).
int vexo_crypto_md_init(const char *md, const char *key, vexo_crypt_stream_t *stream);
int vexo_crypto_md_update(const char *str, size_t str_size, vexo_crypt_stream_t *stream);
int vexo_crypto_md_finish(void *out, vexo_crypt_stream_t *stream);

// Encrypts or decrypts one request: 0 with outlen set, or -1.
int vexo_crypto_cipher_xxx(vexo_crypto_cipher_ctx_t *cctx);

// Fill at most *len names, in Mbed TLS's order, and set *len to the count.
int vexo_crypto_cipher_list(const char **list, size_t *len);
int vexo_crypto_cipher_suites(const char **list, size_t *len);

// Base64 (RFC 4648, padded). 0 with *olen set, or -1 when dst is too small
// (*olen then holds the size needed) or, decoding, the text is not base64.
int vexo_crypto_base64_encode(char *dst, size_t dlen, size_t *olen, const void *src, size_t slen);
int vexo_crypto_base64_decode(void *dst, size_t dlen, size_t *olen, const char *src, size_t slen);

// Fills buff from the hardware generator: 0, or -1 with buff zeroed when the
// generator reports an attack.
int vexo_crypto_trng(char *buff, size_t len);

// Seconds since 1970 to a calendar record (no time zone), for certificate
// dates; what the board's Mbed TLS build takes as its gmtime_r.
struct tm *vexo_crypto_gmtime_r(const time_t *tt, struct tm *tm_buf);

#ifdef __cplusplus
}
#endif
