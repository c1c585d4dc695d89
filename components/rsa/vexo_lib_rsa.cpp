// The rsa library: PKCS#1 v1.5 encryption, decryption, signing and
// verification with PEM or DER keys. Failures log their reason (with Mbed
// TLS's code negated, in hex) and return nothing.
#include <string.h>

#include "mbedtls/md.h"
#include "mbedtls/pk.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/rsa.h"

#include "rotable2.h"
#include "vexo_crypto.h"
#include "vexo_log.h"

#define VEXO_LOG_TAG "rs"

namespace {

// Outputs are built here: a key of up to 8,192 bits.
constexpr size_t kOutMax = 1024;

int myrand(void *, unsigned char *out, size_t len) {
    // A generator under attack fails the operation rather than feed it zeros.
    return vexo_crypto_trng(reinterpret_cast<char *>(out), len) == 0 ? 0 : MBEDTLS_ERR_RSA_RNG_FAILED;
}

// PEM text goes to the parsers with its terminating NUL, which Mbed TLS
// requires; DER goes as it is, since its parsers refuse trailing bytes.
size_t parse_len(const char *key, size_t len) {
    return memmem(key, len, "-----BEGIN", 10) ? len + 1 : len;
}

// What a key is loaded for: RSA operations need an RSA key, signatures take
// whatever the public-key layer signs with.
enum KeyUse { ANY_KEY, RSA_KEY };

// Parses a key and refuses one of the wrong type or too large for the output
// buffer; the context needs mbedtls_pk_free whatever the result.
bool load_key(mbedtls_pk_context *pk, const char *key, size_t len, const char *pwd, size_t pwd_len,
              bool is_private, KeyUse use) {
    mbedtls_pk_init(pk);
    const auto *k = reinterpret_cast<const unsigned char *>(key);
    int ret =
        is_private
            ? mbedtls_pk_parse_key(pk, k, parse_len(key, len),
                                   pwd_len ? reinterpret_cast<const unsigned char *>(pwd) : nullptr, pwd_len)
            : mbedtls_pk_parse_public_key(pk, k, parse_len(key, len));
    if (ret == 0 && use == RSA_KEY && mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA)
        ret = MBEDTLS_ERR_PK_TYPE_MISMATCH;
    if (ret != 0) {
        VLOGW(is_private ? "bad private key %04X" : "bad public key %04X", -ret);
        return false;
    }
    size_t bytes = mbedtls_pk_get_len(pk);
    if (bytes > kOutMax) {
        VLOGW("key too large %d bits, max %d", static_cast<int>(bytes * 8), static_cast<int>(kOutMax * 8));
        return false;
    }
    return true;
}

// Mbed TLS reads as many digest bytes as the digest's size, whatever length
// it is told: a shorter string would be read past its end.
bool digest_fits(mbedtls_md_type_t md, size_t len) {
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(md);
    if (md == MBEDTLS_MD_NONE) {
        if (len > 0) return true;
    } else if (info != nullptr && mbedtls_md_get_size(info) == len) {
        return true;
    }
    VLOGW("digest len NOT match md %d, %d bytes", static_cast<int>(md), static_cast<int>(len));
    return false;
}

mbedtls_md_type_t md_arg(lua_State *L, int idx) {
    lua_Integer v = luaL_checkinteger(L, idx);
    return v < 0 || v > 0xFF ? static_cast<mbedtls_md_type_t>(0xFF) : static_cast<mbedtls_md_type_t>(v);
}

// rsa.encrypt(public_key, data)
int l_rsa_encrypt(lua_State *L) {
    size_t key_len, len;
    const char *key = luaL_checklstring(L, 1, &key_len);
    const char *data = luaL_checklstring(L, 2, &len);
    unsigned char out[kOutMax];
    mbedtls_pk_context pk;
    if (!load_key(&pk, key, key_len, nullptr, 0, false, RSA_KEY)) {
        mbedtls_pk_free(&pk);
        return 0;
    }
    size_t olen = mbedtls_pk_get_len(&pk);
    int ret = mbedtls_rsa_pkcs1_encrypt(mbedtls_pk_rsa(pk), myrand, nullptr, MBEDTLS_RSA_PUBLIC, len,
                                        reinterpret_cast<const unsigned char *>(data), out);
    mbedtls_pk_free(&pk);
    if (ret != 0) {
        VLOGW("mbedtls_rsa_pkcs1_encrypt %04X", -ret);
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(out), olen);
    return 1;
}

// rsa.decrypt(private_key, data, [password])
int l_rsa_decrypt(lua_State *L) {
    size_t key_len, len, pwd_len;
    const char *key = luaL_checklstring(L, 1, &key_len);
    const char *data = luaL_checklstring(L, 2, &len);
    const char *pwd = luaL_optlstring(L, 3, "", &pwd_len);
    unsigned char out[kOutMax];
    mbedtls_pk_context pk;
    if (!load_key(&pk, key, key_len, pwd, pwd_len, true, RSA_KEY)) {
        mbedtls_pk_free(&pk);
        return 0;
    }
    size_t expect = mbedtls_pk_get_len(&pk);
    if (len != expect) {
        mbedtls_pk_free(&pk);
        VLOGW("data len NOT match expect %d but %d", static_cast<int>(expect), static_cast<int>(len));
        return 0;
    }
    size_t olen = 0;
    int ret = mbedtls_rsa_pkcs1_decrypt(mbedtls_pk_rsa(pk), myrand, nullptr, MBEDTLS_RSA_PRIVATE, &olen,
                                        reinterpret_cast<const unsigned char *>(data), out, sizeof out);
    mbedtls_pk_free(&pk);
    if (ret != 0) {
        VLOGW("mbedtls_rsa_pkcs1_decrypt %04X", -ret);
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(out), olen);
    mbedtls_platform_zeroize(out, olen);
    return 1;
}

// rsa.sign(private_key, md, digest, [password])
int l_rsa_sign(lua_State *L) {
    size_t key_len, len, pwd_len;
    const char *key = luaL_checklstring(L, 1, &key_len);
    mbedtls_md_type_t md = md_arg(L, 2);
    const char *digest = luaL_checklstring(L, 3, &len);
    const char *pwd = luaL_optlstring(L, 4, "", &pwd_len);
    if (!digest_fits(md, len)) return 0;
    unsigned char sig[kOutMax];
    mbedtls_pk_context pk;
    if (!load_key(&pk, key, key_len, pwd, pwd_len, true, ANY_KEY)) {
        mbedtls_pk_free(&pk);
        return 0;
    }
    size_t sig_len = 0;
    int ret = mbedtls_pk_sign(&pk, md, reinterpret_cast<const unsigned char *>(digest), len, sig, &sig_len,
                              myrand, nullptr);
    mbedtls_pk_free(&pk);
    if (ret != 0) {
        VLOGW("mbedtls_pk_sign %04X", -ret);
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(sig), sig_len);
    return 1;
}

// rsa.verify(public_key, md, digest, signature)
int l_rsa_verify(lua_State *L) {
    size_t key_len, len, sig_len;
    const char *key = luaL_checklstring(L, 1, &key_len);
    mbedtls_md_type_t md = md_arg(L, 2);
    const char *digest = luaL_checklstring(L, 3, &len);
    const char *sig = luaL_checklstring(L, 4, &sig_len);
    if (!digest_fits(md, len)) return 0;
    mbedtls_pk_context pk;
    if (!load_key(&pk, key, key_len, nullptr, 0, false, ANY_KEY)) {
        mbedtls_pk_free(&pk);
        return 0;
    }
    int ret = mbedtls_pk_verify(&pk, md, reinterpret_cast<const unsigned char *>(digest), len,
                                reinterpret_cast<const unsigned char *>(sig), sig_len);
    mbedtls_pk_free(&pk);
    lua_pushboolean(L, ret == 0);
    return 1;
}

const rotable_Reg_t reg_rsa[] = {
    {"encrypt", ROREG_FUNC(l_rsa_encrypt)},
    {"decrypt", ROREG_FUNC(l_rsa_decrypt)},
    {"sign", ROREG_FUNC(l_rsa_sign)},
    {"verify", ROREG_FUNC(l_rsa_verify)},
    {"MD_MD5", ROREG_INT(MBEDTLS_MD_MD5)},
    {"MD_SHA1", ROREG_INT(MBEDTLS_MD_SHA1)},
    {"MD_SHA224", ROREG_INT(MBEDTLS_MD_SHA224)},
    {"MD_SHA256", ROREG_INT(MBEDTLS_MD_SHA256)},
    {nullptr, ROREG_INT(0)},
};

static_assert(MBEDTLS_MD_MD5 == 3 && MBEDTLS_MD_SHA1 == 4 && MBEDTLS_MD_SHA224 == 5 && MBEDTLS_MD_SHA256 == 6,
              "scripts use the digest numbers as they stand");

} // namespace

extern "C" int luaopen_rsa(lua_State *L) {
    vexo_newlib2(L, reg_rsa);
    return 1;
}
