// SM2, SM3 and SM4 over OpenSSL 3, in the byte layouts the gmssl library
// hands to scripts: raw 32-byte keys and coordinates, r || s signatures, DER
// or raw SM2 ciphertexts. No call here touches the interpreter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VEXO_SM2_KEY_LEN 32
#define VEXO_SM2_SIG_LEN 64
#define VEXO_SM2_MAX_PLAIN 255 // longest plaintext of one SM2 ciphertext
#define VEXO_SM2_RAW_EXTRA 96  // C1 (x, y) and C3 around C2 in a raw ciphertext
#define VEXO_SM2_MAX_ID 8191   // the identity's bit count fits the 16 bits of Z's ENTL
#define VEXO_SM2_MAX_CIPHER 512
#define VEXO_SM3_LEN 32
#define VEXO_SM4_BLOCK 16

enum {
    VEXO_SM2_OK = 0,
    VEXO_SM2_ERR_KEY = -1, // key refused (out of range, not on the curve)
    VEXO_SM2_ERR_OP = -2,  // the operation failed (bad ciphertext, no random numbers, ...)
    VEXO_SM2_ERR_LEN = -3, // an input or output size out of bounds
};

// Ciphertext layouts.
enum {
    VEXO_SM2_DER = 0,      // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
    VEXO_SM2_C1C3C2 = 1,   // x 32, y 32, C3 32, C2
    VEXO_SM2_04C1C2C3 = 2, // 0x04, x 32, y 32, C2, C3
};

#ifdef __cplusplus
extern "C" {
#endif

// Signs SM3(Z || msg), Z left out for an empty identity. VEXO_SM2_*.
int vexo_sm2_sign(const uint8_t d[VEXO_SM2_KEY_LEN], const char *id, size_t id_len, const uint8_t *msg,
                  size_t len, uint8_t sig[VEXO_SM2_SIG_LEN]);
// 1 valid, 0 not, or a negative VEXO_SM2_ERR_*.
int vexo_sm2_verify(const uint8_t x[VEXO_SM2_KEY_LEN], const uint8_t y[VEXO_SM2_KEY_LEN], const char *id,
                    size_t id_len, const uint8_t *msg, size_t len, const uint8_t sig[VEXO_SM2_SIG_LEN]);
// At most VEXO_SM2_MAX_PLAIN bytes in; out holds VEXO_SM2_MAX_CIPHER.
int vexo_sm2_encrypt(const uint8_t x[VEXO_SM2_KEY_LEN], const uint8_t y[VEXO_SM2_KEY_LEN], const uint8_t *msg,
                     size_t len, int form, uint8_t out[VEXO_SM2_MAX_CIPHER], size_t *out_len);
// out holds at least len bytes.
int vexo_sm2_decrypt(const uint8_t d[VEXO_SM2_KEY_LEN], const uint8_t *in, size_t len, int form, uint8_t *out,
                     size_t *out_len);

// 0, or -1.
int vexo_sm3(const uint8_t *data, size_t len, uint8_t out[VEXO_SM3_LEN]);
int vexo_sm3_hmac(const uint8_t *data, size_t len, const uint8_t *key, size_t key_len,
                  uint8_t out[VEXO_SM3_LEN]);
// ECB or CBC over whole blocks (len a multiple of 16), no padding: 0, or -1.
int vexo_sm4_crypt(int cbc, int encrypt, const uint8_t key[VEXO_SM4_BLOCK], const uint8_t iv[VEXO_SM4_BLOCK],
                   const uint8_t *in, size_t len, uint8_t *out);

// Routes OpenSSL's random numbers to the board's generator; once is enough.
void vexo_gmssl_use_board_rng(void);

#ifdef __cplusplus
}
#endif
