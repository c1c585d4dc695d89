// The gmssl library: SM2 signatures and encryption with hex keys, SM3 and
// HMAC-SM3 digests as raw bytes, SM4 in ECB and CBC with the usual paddings.
// SM2 and SM3 failures log their reason and return nothing; bad SM4
// parameters raise.
#include <string.h>

#include "lstrlib_exts.h"
#include "rotable2.h"
#include "vexo_gmssl.h"
#include "vexo_log.h"

// Exposes the SM2, SM3 and SM4 functions to Lua. A binding reads its arguments, checks lengths,
// decodes hex keys where SM2 needs them, calls the matching vexo_ function and pushes the result
// as a binary string, or a boolean for verification. SM4 padding is added and removed here,
// because vexo_sm4_crypt accepts whole blocks only. Wrong argument types raise in every binding,
// whereas a failed cipher or digest operation is logged and returns no value. Opening the library
// installs the board's random generator before the function table is created.
#define VEXO_LOG_TAG "sm"

namespace {

// The standard's default signer identity.
constexpr const char *kDefaultId = "1234567812345678";
constexpr size_t kHexKey = 2 * VEXO_SM2_KEY_LEN;

const uint8_t *bytes(const char *s) {
    return reinterpret_cast<const uint8_t *>(s);
}

// Reads exactly 64 hex digits whatever the string's real length, so callers compare the length
// with kHexKey first.
void from_hex(const char *hex, uint8_t out[VEXO_SM2_KEY_LEN]) {
    vexo_str_fromhex(hex, kHexKey, reinterpret_cast<char *>(out));
}

// Chooses the ciphertext layout from two neighbouring arguments. The second counts only when the
// first is true, so with_04 without raw still means DER. Missing arguments are false, but the
// number 0 is true in Lua.
int form_arg(lua_State *L, int raw_idx) {
    if (!lua_toboolean(L, raw_idx)) return VEXO_SM2_DER;
    return lua_toboolean(L, raw_idx + 1) ? VEXO_SM2_04C1C2C3 : VEXO_SM2_C1C3C2;
}

// gmssl.sm2encrypt(x, y, data, [raw], [with_04])
int l_gmssl_sm2encrypt(lua_State *L) {
    size_t x_len, y_len, len;
    const char *x = luaL_checklstring(L, 1, &x_len);
    const char *y = luaL_checklstring(L, 2, &y_len);
    const char *data = luaL_checklstring(L, 3, &len);
    int form = form_arg(L, 4);
    if (x_len != kHexKey) {
        VLOGE("invalid pkx password length=%d", static_cast<int>(x_len));
        return 0;
    }
    if (y_len != kHexKey) {
        VLOGE("invalid pky password length=%d", static_cast<int>(y_len));
        return 0;
    }
    // Testing the size here gives the script's log a specific message instead of a bare error
    // code.
    if (len > VEXO_SM2_MAX_PLAIN) {
        VLOGD("data too large max %d but %d", VEXO_SM2_MAX_PLAIN, static_cast<int>(len));
        return 0;
    }
    uint8_t kx[VEXO_SM2_KEY_LEN], ky[VEXO_SM2_KEY_LEN], out[VEXO_SM2_MAX_CIPHER];
    from_hex(x, kx);
    from_hex(y, ky);
    size_t n = 0;
    int ret = vexo_sm2_encrypt(kx, ky, bytes(data), len, form, out, &n);
    if (ret == VEXO_SM2_ERR_KEY) {
        VLOGW("sm2_key_set_public_key %d", ret);
        return 0;
    }
    if (ret != VEXO_SM2_OK) {
        VLOGD("sm2_encrypt ret %d", ret);
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(out), n);
    return 1;
}

// gmssl.sm2decrypt(private_key, data, [raw], [with_04])
int l_gmssl_sm2decrypt(lua_State *L) {
    size_t key_len, len;
    const char *key = luaL_checklstring(L, 1, &key_len);
    const char *data = luaL_checklstring(L, 2, &len);
    int form = form_arg(L, 3);
    if (key_len != kHexKey) {
        VLOGE("invalid private password length=%d", static_cast<int>(key_len));
        return 0;
    }
    // A raw ciphertext has 96 bytes around C2, so at least 97 are required. This also protects the
    // subtraction below: extra is at most 97, so len - extra cannot wrap.
    if (len <= VEXO_SM2_RAW_EXTRA) {
        VLOGW("待数据太短,应该要97字节以上");
        return 0;
    }
    size_t extra = VEXO_SM2_RAW_EXTRA + (form == VEXO_SM2_04C1C2C3);
    if (form != VEXO_SM2_DER && len - extra > VEXO_SM2_MAX_PLAIN) {
        VLOGD("data too large max %d but %d", VEXO_SM2_MAX_PLAIN, static_cast<int>(len - extra));
        return 0;
    }
    // The plaintext is shorter than its ciphertext in every form.
    luaL_Buffer b;
    // len bytes are reserved because vexo_sm2_decrypt measures its output room by the input
    // length. The error paths return without finishing the buffer, and Lua drops it with the rest
    // of the call's stack.
    uint8_t *out = reinterpret_cast<uint8_t *>(luaL_buffinitsize(L, &b, len));
    uint8_t d[VEXO_SM2_KEY_LEN];
    from_hex(key, d);
    size_t n = 0;
    int ret = vexo_sm2_decrypt(d, bytes(data), len, form, out, &n);
    memset(d, 0, sizeof d);
    if (ret == VEXO_SM2_ERR_KEY) {
        VLOGW("sm2_key_set_private_key %d", ret);
        return 0;
    }
    if (ret != VEXO_SM2_OK) {
        VLOGD("sm2_decrypt ret %d", ret);
        return 0;
    }
    // n is the real plaintext length, smaller than the space reserved.
    luaL_pushresultsize(&b, n);
    return 1;
}

// gmssl.sm2sign(private_key, data, [id])
int l_gmssl_sm2sign(lua_State *L) {
    size_t key_len, len, id_len;
    const char *key = luaL_checklstring(L, 1, &key_len);
    const char *data = luaL_checklstring(L, 2, &len);
    // An absent or nil id selects the default identity. An explicit empty string is different: it
    // gives id_len 0, and the message is then hashed without Z. Signer and verifier must make the
    // same choice.
    const char *id = luaL_optlstring(L, 3, kDefaultId, &id_len);
    if (key_len != kHexKey) {
        VLOGW("private key len must be 64 byte HEX string");
        return 0;
    }
    if (len == 0) {
        VLOGW("待签名数据不能为空字符串");
        return 0;
    }
    if (id_len > VEXO_SM2_MAX_ID) {
        VLOGW("id too long max %d but %d", VEXO_SM2_MAX_ID, static_cast<int>(id_len));
        return 0;
    }
    uint8_t d[VEXO_SM2_KEY_LEN], sig[VEXO_SM2_SIG_LEN];
    from_hex(key, d);
    int ret = vexo_sm2_sign(d, id, id_len, bytes(data), len, sig);
    memset(d, 0, sizeof d);
    if (ret == VEXO_SM2_ERR_KEY) {
        VLOGW("sm2_key_set_private_key %d", ret);
        return 0;
    }
    if (ret != VEXO_SM2_OK) {
        VLOGW("sm2_sign ret %d", ret);
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(sig), sizeof sig);
    return 1;
}

// gmssl.sm2verify(x, y, data, [id], signature)
int l_gmssl_sm2verify(lua_State *L) {
    size_t x_len, y_len, len, id_len, sig_len;
    const char *x = luaL_checklstring(L, 1, &x_len);
    const char *y = luaL_checklstring(L, 2, &y_len);
    const char *data = luaL_checklstring(L, 3, &len);
    // The optional id stands before the required signature, so a script that wants the default
    // identity has to pass nil in the fourth place.
    const char *id = luaL_optlstring(L, 4, kDefaultId, &id_len);
    const char *sig = luaL_checklstring(L, 5, &sig_len);
    if (x_len != kHexKey || y_len != kHexKey) {
        VLOGW("public key x/y len must be 64 byte HEX string");
        return 0;
    }
    if (len == 0) {
        VLOGW("待签名数据不能为空字符串");
        return 0;
    }
    // The signature is read as a fixed 64-byte r || s, so the length must match before the pointer
    // is handed on.
    if (sig_len != VEXO_SM2_SIG_LEN) {
        VLOGW("sig数据长度应该在64字节");
        return 0;
    }
    if (id_len > VEXO_SM2_MAX_ID) {
        VLOGW("id too long max %d but %d", VEXO_SM2_MAX_ID, static_cast<int>(id_len));
        return 0;
    }
    uint8_t kx[VEXO_SM2_KEY_LEN], ky[VEXO_SM2_KEY_LEN];
    from_hex(x, kx);
    from_hex(y, ky);
    int ret = vexo_sm2_verify(kx, ky, id, id_len, bytes(data), len, bytes(sig));
    if (ret == VEXO_SM2_ERR_KEY) {
        VLOGW("sm2_key_set_public_key %d", ret);
        return 0;
    }
    // Errors return nothing, while a signature that does not match returns false. A script can
    // tell the two apart by comparing with nil.
    if (ret < 0) {
        VLOGW("sm2_verify ret %d", ret);
        return 0;
    }
    lua_pushboolean(L, ret == 1);
    return 1;
}

// Hashes the whole string in one call and returns 32 raw bytes, not hex. An empty string is
// accepted.
int l_gmssl_sm3(lua_State *L) {
    size_t len;
    const char *data = luaL_checklstring(L, 1, &len);
    uint8_t out[VEXO_SM3_LEN];
    if (vexo_sm3(bytes(data), len, out) != 0) {
        VLOGW("sm3 failed");
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(out), sizeof out);
    return 1;
}

// The data comes first and the key second. The result is 32 raw bytes.
int l_gmssl_sm3hmac(lua_State *L) {
    size_t len, key_len;
    const char *data = luaL_checklstring(L, 1, &len);
    const char *key = luaL_checklstring(L, 2, &key_len);
    uint8_t out[VEXO_SM3_LEN];
    if (vexo_sm3_hmac(bytes(data), len, bytes(key), key_len, out) != 0) {
        VLOGW("sm3hmac failed");
        return 0;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(out), sizeof out);
    return 1;
}

// PAD_BAD stands for a name that was not recognised; both SM4 bindings reject it before any data
// is processed.
enum Padding { PAD_NONE, PAD_PKCS, PAD_ZERO, PAD_BAD };

// Names are matched exactly, capitals included. PKCS5 and PKCS7 share one value because the
// padding rule is the same for 16-byte blocks.
Padding padding_of(const char *name) {
    if (strcmp(name, "NONE") == 0) return PAD_NONE;
    if (strcmp(name, "PKCS5") == 0 || strcmp(name, "PKCS7") == 0) return PAD_PKCS;
    if (strcmp(name, "ZERO") == 0) return PAD_ZERO;
    return PAD_BAD;
}

// Mode, padding, data, key and IV of an SM4 call, checked by the caller.
struct Sm4Args {
    // These point into strings held by Lua, so they are valid while the arguments stay on the
    // stack and must not be kept after the call.
    const char *mode, *pad, *data, *key, *iv;
    size_t len, key_len, iv_len;
    bool cbc;
    Padding padding;
};

// Only types are checked here, and a mismatch raises. Lengths and names are left to the callers
// because the two directions report them with different messages.
Sm4Args sm4_args(lua_State *L) {
    Sm4Args a;
    a.mode = luaL_checkstring(L, 1);
    a.pad = luaL_checkstring(L, 2);
    a.data = luaL_checklstring(L, 3, &a.len);
    a.key = luaL_checklstring(L, 4, &a.key_len);
    // Without an IV the length is 0, which ECB ignores and the CBC checks refuse.
    a.iv = luaL_optlstring(L, 5, "", &a.iv_len);
    a.cbc = strcmp(a.mode, "CBC") == 0;
    a.padding = padding_of(a.pad);
    return a;
}

// cbc is false both for ECB and for an unknown name, so this test has to pass before cbc is used
// to pick the cipher.
bool known_mode(const Sm4Args &a) {
    return a.cbc || strcmp(a.mode, "ECB") == 0;
}

// gmssl.sm4encrypt(mode, padding, data, key, [iv])
int l_gmssl_sm4encrypt(lua_State *L) {
    Sm4Args a = sm4_args(L);
    if (a.key_len != VEXO_SM4_BLOCK)
        return luaL_error(L, "invalid password length=%d, only support 128bit Password",
                          static_cast<int>(a.key_len));
    if (!known_mode(a)) return luaL_error(L, "invalid mode=%s, only support ECB,CBC", a.mode);
    if (a.padding == PAD_BAD)
        return luaL_error(L, "invalid padding=%s, only support NONE,PKCS5,PKCS7,ZERO", a.pad);
    if (a.cbc && a.iv_len != VEXO_SM4_BLOCK)
        return luaL_error(L, "invalid iv length=%d, only support 128bit IV", static_cast<int>(a.iv_len));
    // 20 bytes of data give a fill of 12, and 32 bytes give 16. The extra block on aligned data
    // lets PKCS padding always be present, so its last byte can be read as a count.
    size_t fill = VEXO_SM4_BLOCK - a.len % VEXO_SM4_BLOCK; // a whole block for aligned data
    // A fill of 16 here means that the data was already aligned, so NONE adds nothing; other
    // lengths raise.
    if (a.padding == PAD_NONE) {
        if (fill != VEXO_SM4_BLOCK)
            return luaL_error(L, "buf len should be multiple of 16, len=%d", static_cast<int>(a.len));
        fill = 0;
    }
    size_t total = a.len + fill;
    luaL_Buffer b;
    // The data is copied in, padded and then encrypted in place, so one buffer of the final size
    // is enough.
    uint8_t *out = reinterpret_cast<uint8_t *>(luaL_buffinitsize(L, &b, total));
    memcpy(out, a.data, a.len);
    // PKCS writes the count itself into each added byte, so 20 bytes of data are followed by
    // twelve bytes of 0x0C. ZERO writes zeros, and with a fill of 0 nothing is written.
    memset(out + a.len, a.padding == PAD_PKCS ? static_cast<int>(fill) : 0, fill);
    if (vexo_sm4_crypt(a.cbc, 1, bytes(a.key), bytes(a.iv), out, total, out) != 0) {
        VLOGW("sm4 encrypt failed");
        return 0;
    }
    luaL_pushresultsize(&b, total);
    return 1;
}

// How many bytes of a decrypted piece stay once its padding is removed.
size_t unpadded(const uint8_t *piece, size_t n, Padding padding) {
    // Empty input has no last byte to look at, so it is handled before the branches index into the
    // piece.
    if (n == 0) return 0;
    if (padding == PAD_PKCS) {
        // The last byte is the padding count: for a 32-byte piece ending in 0x0C, 32 - 12 = 20
        // bytes stay.
        size_t pad = piece[n - 1];
        return pad > VEXO_SM4_BLOCK ? 0 : n - pad;
    }
    if (padding == PAD_ZERO) {
        // At most 16 zeros are removed, the largest fill that encryption adds. The lower bound
        // cannot wrap, because a non-empty piece holds at least one whole block.
        size_t keep = n;
        while (keep > n - VEXO_SM4_BLOCK && piece[keep - 1] == 0)
            keep--;
        return keep;
    }
    return n;
}

// gmssl.sm4decrypt(mode, padding, data, key, [iv])
int l_gmssl_sm4decrypt(lua_State *L) {
    Sm4Args a = sm4_args(L);
    // Block ciphers without padding return as many bytes as they take, so a partial block is
    // refused before the output is reserved.
    if (a.len % VEXO_SM4_BLOCK != 0)
        return luaL_error(L, "invalid BufLen length=%d, BufLen must be Integer multiples of 16",
                          static_cast<int>(a.len));
    if (a.key_len != VEXO_SM4_BLOCK)
        return luaL_error(L, "invalid password length=%d, only support 128, 192, 256 bits",
                          static_cast<int>(a.key_len));
    if (!known_mode(a)) return luaL_error(L, "invalid mode=%s, only support ECB,CBC,CTR", a.mode);
    if (a.padding == PAD_BAD)
        return luaL_error(L, "invalid padding=%s, only support NONE,PKCS5,PKCS7,ZERO", a.pad);
    if (a.cbc && a.iv_len != VEXO_SM4_BLOCK)
        return luaL_error(L, "invalid iv length=%d, only support 16", static_cast<int>(a.iv_len));
    luaL_Buffer b;
    uint8_t *out = reinterpret_cast<uint8_t *>(luaL_buffinitsize(L, &b, a.len));
    if (vexo_sm4_crypt(a.cbc, 0, bytes(a.key), bytes(a.iv), bytes(a.data), a.len, out) != 0) {
        VLOGW("sm4 decrypt failed");
        return 0;
    }
    // Stays 0 for empty ECB data, where there is no last block to inspect.
    size_t keep = 0;
    // CBC hands over the whole output, while ECB hands over its last block and adds the untouched
    // head back. With 48 ECB bytes the head is 32, and a final PKCS count of 5 leaves 32 + 11 =
    // 43.
    if (a.cbc) {
        keep = unpadded(out, a.len, a.padding);
    } else if (a.len > 0) {
        // ECB: only the last block carries padding.
        size_t head = a.len - VEXO_SM4_BLOCK;
        keep = head + unpadded(out + head, VEXO_SM4_BLOCK, a.padding);
    }
    // The whole output was decrypted into the buffer; only the first keep bytes become the Lua
    // string.
    luaL_pushresultsize(&b, keep);
    return 1;
}

// sm3update is a second name for sm3: it returns a finished digest on each call and carries
// nothing over to the next. The null entry ends the table.
const rotable_Reg_t reg_gmssl[] = {
    {"sm2encrypt", ROREG_FUNC(l_gmssl_sm2encrypt)},
    {"sm2decrypt", ROREG_FUNC(l_gmssl_sm2decrypt)},
    {"sm2sign", ROREG_FUNC(l_gmssl_sm2sign)},
    {"sm2verify", ROREG_FUNC(l_gmssl_sm2verify)},
    {"sm3", ROREG_FUNC(l_gmssl_sm3)},
    {"sm3update", ROREG_FUNC(l_gmssl_sm3)},
    {"sm3hmac", ROREG_FUNC(l_gmssl_sm3hmac)},
    {"sm4encrypt", ROREG_FUNC(l_gmssl_sm4encrypt)},
    {"sm4decrypt", ROREG_FUNC(l_gmssl_sm4decrypt)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_gmssl(lua_State *L) {
    // This comes before the functions become reachable, since SM2 signing and encryption draw
    // random numbers. Opening the library again is harmless because the hook is set through
    // std::call_once.
    vexo_gmssl_use_board_rng();
    vexo_newlib2(L, reg_gmssl);
    return 1;
}
