// Crypto layer over Windows CNG. AES without padding in ECB and CBC, MD5 and
// SHA-256: the same bytes as the Mbed TLS layer gives on Linux.
#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include "os.h"

namespace {

// An algorithm provider, closed when it goes out of scope.
class Provider {
  public:
    explicit Provider(LPCWSTR algorithm) {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg_, algorithm, nullptr, 0))) {
            alg_ = nullptr;
        }
    }
    ~Provider() {
        if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
    }
    Provider(const Provider &) = delete;
    Provider &operator=(const Provider &) = delete;
    BCRYPT_ALG_HANDLE get() const { return alg_; }

  private:
    BCRYPT_ALG_HANDLE alg_ = nullptr;
};

int32_t AesCrypt(bool encrypt, LPCWSTR mode, const uint8_t *key, uint32_t key_bits, const uint8_t *iv,
                 const uint8_t *in, size_t len, uint8_t *out) {
    if ((key_bits != 128 && key_bits != 256) || len % 16 || len > 0xFFFFFFF0u) return -1;
    if (len == 0) return 0;
    Provider aes(BCRYPT_AES_ALGORITHM);
    if (!aes.get()) return -1;
    ULONG mode_size = ULONG((wcslen(mode) + 1) * sizeof(wchar_t));
    if (!BCRYPT_SUCCESS(BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE,
                                          reinterpret_cast<PUCHAR>(const_cast<LPWSTR>(mode)), mode_size,
                                          0))) {
        return -1;
    }
    BCRYPT_KEY_HANDLE k = nullptr;
    if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(aes.get(), &k, nullptr, 0, const_cast<PUCHAR>(key),
                                                   key_bits / 8, 0))) {
        return -1;
    }
    // CNG advances the IV it is given; the caller's stays as it was.
    uint8_t chain[16] = {};
    if (iv) memcpy(chain, iv, 16);
    PUCHAR chain_ptr = iv ? chain : nullptr;
    ULONG chain_len = iv ? sizeof(chain) : 0;
    ULONG done = 0;
    NTSTATUS st = encrypt ? BCryptEncrypt(k, const_cast<PUCHAR>(in), ULONG(len), nullptr, chain_ptr,
                                          chain_len, out, ULONG(len), &done, 0)
                          : BCryptDecrypt(k, const_cast<PUCHAR>(in), ULONG(len), nullptr, chain_ptr,
                                          chain_len, out, ULONG(len), &done, 0);
    BCryptDestroyKey(k);
    return BCRYPT_SUCCESS(st) && done == len ? 0 : -1;
}

// A digest of data. The interface has no failure result: a digest that CNG
// cannot compute comes out as zeros, which matches no real digest.
void Digest(LPCWSTR algorithm, const uint8_t *data, size_t len, uint8_t *out, ULONG out_len) {
    memset(out, 0, out_len);
    Provider p(algorithm);
    BCRYPT_HASH_HANDLE h = nullptr;
    if (!p.get() || !BCRYPT_SUCCESS(BCryptCreateHash(p.get(), &h, nullptr, 0, nullptr, 0, 0))) {
        return;
    }
    bool ok = true;
    // BCryptHashData takes a ULONG length: feed big inputs in pieces.
    while (ok && len) {
        ULONG piece = len > 0x40000000u ? 0x40000000u : ULONG(len);
        ok = BCRYPT_SUCCESS(BCryptHashData(h, const_cast<PUCHAR>(data), piece, 0));
        data += piece;
        len -= piece;
    }
    if (!ok || !BCRYPT_SUCCESS(BCryptFinishHash(h, out, out_len, 0))) memset(out, 0, out_len);
    BCryptDestroyHash(h);
}

} // namespace

int32_t Crypto_AES_ECB(bool encrypt, const uint8_t *key, uint32_t key_bits, const uint8_t in[16],
                       uint8_t out[16]) {
    return AesCrypt(encrypt, BCRYPT_CHAIN_MODE_ECB, key, key_bits, nullptr, in, 16, out);
}

int32_t Crypto_AES_CBC(bool encrypt, const uint8_t *key, uint32_t key_bits, const uint8_t iv[16],
                       const uint8_t *in, size_t len, uint8_t *out) {
    return AesCrypt(encrypt, BCRYPT_CHAIN_MODE_CBC, key, key_bits, iv, in, len, out);
}

void Crypto_MD5(const uint8_t *data, size_t len, uint8_t out[16]) {
    Digest(BCRYPT_MD5_ALGORITHM, data, len, out, 16);
}

void Crypto_SHA256(const uint8_t *data, size_t len, uint8_t out[32]) {
    Digest(BCRYPT_SHA256_ALGORITHM, data, len, out, 32);
}
