// The crypto library: digests and HMACs as upper-case hex, ciphers, TOTP,
// random bytes, checksums and CRCs. Failures log their reason and return
// nothing; only missing or mistyped arguments raise.
#include <string.h>

#include "rotable2.h"
#include "vexo_crc.h"
#include "vexo_crypto.h"
#include "vexo_init.h"
#include "vexo_log.h"
#include "vexo_zbuff.h"

// Binds the digests, ciphers, CRCs and random bytes to a Lua table. A typical binding reads its
// arguments from the Lua stack, calls the C layer with a local buffer or a luaL_Buffer, and pushes
// one string or number. Running hashes live in a userdata whose metatable luaopen_crypto
// registers; hash_init opens one, hash_update feeds it, hash_finish ends it, and the collector
// closes one left open. The byte checksum, the Base32 decoding and the TOTP code are worked out
// here.
#define VEXO_LOG_TAG "crypto"

namespace {

// Registry name of the stream metatable. Registration, hash_init and the type checks must use the
// same one, or streams are not recognised.
constexpr const char *kStreamMeta = "crypto";
constexpr size_t kMaxCiphers = 64;
// Also sizes the name array in push_names, so no caller there may pass a larger maximum.
constexpr size_t kMaxSuites = 128;
constexpr lua_Integer kMaxTrng = 128;

// text has two characters for each of at most VEXO_CRYPTO_MD_MAX bytes, so len must not exceed
// that. The byte 0xAF gives AF, high half first. Returns 1 so that a binding can pass it on as its
// result count.
int push_hex(lua_State *L, const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    char text[VEXO_CRYPTO_MD_MAX * 2];
    for (size_t i = 0; i < len; i++) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 15];
    }
    lua_pushlstring(L, text, len * 2);
    return 1;
}

int digest(lua_State *L, const char *md) {
    size_t len;
    const char *str = luaL_checklstring(L, 1, &len);
    uint8_t out[VEXO_CRYPTO_MD_MAX];
    int n = vexo_crypto_md(md, str, len, out, nullptr, 0);
    if (n <= 0) {
        VLOGW("%s failed", md);
        // Zero results reach the script as nil when it assigns the call to a variable.
        return 0;
    }
    return push_hex(L, out, static_cast<size_t>(n));
}

int l_crypto_md5(lua_State *L) {
    return digest(L, "MD5");
}
int l_crypto_sha1(lua_State *L) {
    return digest(L, "SHA1");
}
int l_crypto_sha256(lua_State *L) {
    return digest(L, "SHA256");
}
int l_crypto_sha512(lua_State *L) {
    return digest(L, "SHA512");
}

// HMAC with any key, the empty one included.
int hmac(lua_State *L, const char *md, int (*fn)(const char *, size_t, const char *, size_t, void *),
         size_t size) {
    size_t len, key_len;
    const char *str = luaL_checklstring(L, 1, &len);
    const char *key = luaL_checklstring(L, 2, &key_len);
    uint8_t out[VEXO_CRYPTO_MD_MAX];
    if (fn(str, len, key, key_len, out) != 0) {
        VLOGW("hmac %s failed", md);
        return 0;
    }
    // The size comes from the caller because fn reports only success or failure, not the digest
    // length.
    return push_hex(L, out, size);
}

int l_crypto_hmac_md5(lua_State *L) {
    return hmac(L, "MD5", vexo_crypto_hmac_md5_simple, 16);
}
int l_crypto_hmac_sha1(lua_State *L) {
    return hmac(L, "SHA1", vexo_crypto_hmac_sha1_simple, 20);
}
int l_crypto_hmac_sha256(lua_State *L) {
    return hmac(L, "SHA256", vexo_crypto_hmac_sha256_simple, 32);
}
int l_crypto_hmac_sha512(lua_State *L) {
    return hmac(L, "SHA512", vexo_crypto_hmac_sha512_simple, 64);
}

// crypto.md(name, data, [key])
int l_crypto_md(lua_State *L) {
    const char *md = luaL_checkstring(L, 1);
    size_t len, key_len = 0;
    const char *str = luaL_checklstring(L, 2, &len);
    // Without a key, luaL_optlstring gives null and length 0, which vexo_crypto_md takes as a
    // plain digest. An empty key string does the same here, while the hmac_ functions still
    // compute an HMAC from it.
    const char *key = luaL_optlstring(L, 3, nullptr, &key_len);
    uint8_t out[VEXO_CRYPTO_MD_MAX];
    int n = vexo_crypto_md(md, str, len, out, key, key ? key_len : 0);
    if (n <= 0) {
        VLOGW("no such message digest %s", md);
        return 0;
    }
    return push_hex(L, out, static_cast<size_t>(n));
}

// crypto.md_file(name, path, [key])
int l_crypto_md_file(lua_State *L) {
    const char *md = luaL_checkstring(L, 1);
    size_t path_len, key_len = 0;
    const char *path = luaL_checklstring(L, 2, &path_len);
    const char *key = luaL_optlstring(L, 3, nullptr, &key_len);
    // A path of one character, such as a lone slash, cannot name a file and is refused before the
    // file system is asked.
    if (path_len < 2) {
        VLOGW("bad path %s", path);
        return 0;
    }
    uint8_t out[VEXO_CRYPTO_MD_MAX];
    int n = vexo_crypto_md_file(md, out, key, key ? key_len : 0, path);
    // vexo_crypto_md_file has already logged the reason, so nothing is logged here.
    if (n <= 0) return 0;
    return push_hex(L, out, static_cast<size_t>(n));
}

// Raises a Lua error if argument 1 is not a stream, so callers use the result without a null
// check.
vexo_crypt_stream_t *check_stream(lua_State *L) {
    return static_cast<vexo_crypt_stream_t *>(luaL_checkudata(L, 1, kStreamMeta));
}

// crypto.hash_init(name, [key])
int l_crypto_hash_init(lua_State *L) {
    const char *md = luaL_checkstring(L, 1);
    size_t key_len = 0;
    const char *key = luaL_optlstring(L, 2, nullptr, &key_len);
    // Lua owns this memory. It is allocated before the digest context, so an out-of-memory error
    // raised here leaves no context behind.
    auto *s = static_cast<vexo_crypt_stream_t *>(lua_newuserdata(L, sizeof(vexo_crypt_stream_t)));
    *s = vexo_crypt_stream_t{};
    // Must be set before vexo_crypto_md_init, which reads it to choose between digest and HMAC.
    s->key_len = key ? key_len : 0;
    if (vexo_crypto_md_init(md, key, s) != 0) {
        VLOGW("no such message digest %s", md);
        // The userdata has no metatable yet and its ctx is null, so it can be collected without a
        // finaliser.
        return 0;
    }
    // From here on the value passes check_stream and the collector will run l_crypto_stream_gc on
    // it.
    luaL_setmetatable(L, kStreamMeta);
    return 1;
}

int l_crypto_hash_update(lua_State *L) {
    vexo_crypt_stream_t *s = check_stream(L);
    size_t len;
    const char *str = luaL_checklstring(L, 2, &len);
    if (vexo_crypto_md_update(str, len, s) != 0) VLOGW("hash stream already finished");
    return 0;
}

int l_crypto_hash_finish(lua_State *L) {
    vexo_crypt_stream_t *s = check_stream(L);
    uint8_t out[VEXO_CRYPTO_MD_MAX];
    int n = vexo_crypto_md_finish(out, s);
    // vexo_crypto_md_finish cleared ctx, so a repeated finish ends here and the later collection
    // has nothing to free.
    if (n <= 0) {
        VLOGW("hash stream already finished");
        return 0;
    }
    return push_hex(L, out, static_cast<size_t>(n));
}

// A stream dropped before its finish would otherwise keep its context.
int l_crypto_stream_gc(lua_State *L) {
    // luaL_testudata returns null where luaL_checkudata would raise, which keeps errors out of the
    // finaliser.
    auto *s = static_cast<vexo_crypt_stream_t *>(luaL_testudata(L, 1, kStreamMeta));
    if (s && s->ctx) {
        uint8_t out[VEXO_CRYPTO_MD_MAX];
        // Called only to free the context; the digest in out is dropped.
        vexo_crypto_md_finish(out, s);
    }
    return 0;
}

// Arguments are cipher name, padding, data, key and IV. The name defaults to AES-128-ECB and the
// padding to PKCS7, while data and key are required.
int cipher(lua_State *L, bool encrypt) {
    vexo_crypto_cipher_ctx_t c{};
    c.cipher = luaL_optlstring(L, 1, "AES-128-ECB", &c.cipher_size);
    c.pad = luaL_optlstring(L, 2, "PKCS7", &c.pad_size);
    c.str = luaL_checklstring(L, 3, &c.str_size);
    c.key = luaL_checklstring(L, 4, &c.key_size);
    c.iv = luaL_optlstring(L, 5, "", &c.iv_size);
    c.flags = encrypt ? VEXO_CRYPTO_ENCRYPT : 0;
    luaL_Buffer b;
    // Must reserve the same str_size + VEXO_CRYPTO_CIPHER_EXTRA that aead_crypt reports to Mbed
    // TLS as the capacity; the extra takes the padding or the tag. The arguments are read first
    // because the buffer may occupy a stack slot of its own.
    c.outbuff = reinterpret_cast<uint8_t *>(luaL_buffinitsize(L, &b, c.str_size + VEXO_CRYPTO_CIPHER_EXTRA));
    // Leaving without luaL_pushresultsize is allowed: Lua drops the buffer when the function
    // returns.
    if (vexo_crypto_cipher_xxx(&c) != 0) return 0;
    // Only outlen bytes become the string, which is less than the room reserved when a pad was
    // stripped.
    luaL_pushresultsize(&b, c.outlen);
    return 1;
}

int l_crypto_cipher_encrypt(lua_State *L) {
    return cipher(L, true);
}
int l_crypto_cipher_decrypt(lua_State *L) {
    return cipher(L, false);
}

// Passes max as the capacity in n and gets the count back in it. If fn fails the script still gets
// a table, an empty one.
int push_names(lua_State *L, int (*fn)(const char **, size_t *), size_t max, const char *what) {
    const char *names[kMaxSuites];
    size_t n = max;
    lua_createtable(L, 0, 0);
    if (fn(names, &n) != 0) {
        VLOGD("bsp not support %s", what);
        return 1;
    }
    for (size_t i = 0; i < n; i++) {
        lua_pushstring(L, names[i]);
        // Lua arrays start at 1, so names[0] goes to index 1. lua_rawseti pops the name and leaves
        // the table on top for the next round.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int l_crypto_cipher_list(lua_State *L) {
    return push_names(L, vexo_crypto_cipher_list, kMaxCiphers, "cipher_list");
}
int l_crypto_cipher_suites(lua_State *L) {
    return push_names(L, vexo_crypto_cipher_suites, kMaxSuites, "cipher_suites");
}

// Bytes of a string argument, or of a zbuff from its cursor to its end.
const uint8_t *data_arg(lua_State *L, int idx, size_t *len) {
    // Anything other than a zbuff, a string or a number raises. The pointer is borrowed from the
    // argument and holds only while that argument stays on the Lua stack.
    if (vexo_zbuff_t *z = vexo_zbuff_test(L, idx)) {
        *len = z->len - z->cursor;
        return z->addr ? z->addr + z->cursor : reinterpret_cast<const uint8_t *>("");
    }
    return reinterpret_cast<const uint8_t *>(luaL_checklstring(L, idx, len));
}

// Numeric strings count as numbers and fractions are cut, so 3.7 gives 3. Everything else gives 0,
// true included, so the reflection flags of crc16 have to be passed as 1.
lua_Integer int_arg(lua_State *L, int idx) {
    return lua_isnumber(L, idx) ? static_cast<lua_Integer>(lua_tonumber(L, idx)) : 0;
}

// crypto.crc16(method, data, [poly], [initial], [final], [in_reflected], [out_reflected])
int l_crypto_crc16(lua_State *L) {
    const char *method = luaL_checkstring(L, 1);
    size_t len;
    const uint8_t *data = data_arg(L, 2, &len);
    // The five numbers matter only for the method USER-DEFINED; calcCRC16 replaces them for a
    // named one.
    uint16_t crc = calcCRC16(data, method, len, static_cast<uint16_t>(int_arg(L, 3)),
                             static_cast<uint16_t>(int_arg(L, 4)), static_cast<uint16_t>(int_arg(L, 5)),
                             int_arg(L, 6) != 0, int_arg(L, 7) != 0);
    lua_pushinteger(L, crc);
    return 1;
}

int l_crypto_crc16_modbus(lua_State *L) {
    size_t len;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 1, &len));
    // There is no final XOR, so a script can pass the CRC of one piece as the initial value for
    // the next.
    lua_pushinteger(L, calcCRC16_modbus(data, len, static_cast<uint16_t>(luaL_optinteger(L, 2, 0xFFFF))));
    return 1;
}

int l_crypto_crc32(lua_State *L) {
    size_t len;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 1, &len));
    lua_pushinteger(L, calcCRC32(data, len));
    return 1;
}

// crypto.crc8(data, [poly], [initial], [reflected])
int l_crypto_crc8(lua_State *L) {
    size_t len;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 1, &len));
    // Without a polynomial the table version runs, and the initial value and the reflected flag
    // are not looked at.
    if (lua_isnoneornil(L, 2)) {
        lua_pushinteger(L, calcCRC8(data, len));
        return 1;
    }
    uint8_t poly = static_cast<uint8_t>(luaL_checkinteger(L, 2));
    uint8_t initial = static_cast<uint8_t>(luaL_optinteger(L, 3, 0));
    // The flag follows Lua's truth rule, where 0 is true; only false, nil or a missing argument
    // selects the plain form.
    lua_pushinteger(L, calcCRC8_poly(data, len, poly, initial, lua_toboolean(L, 4)));
    return 1;
}

int l_crypto_crc7(lua_State *L) {
    size_t len;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 1, &len));
    // The default 0xE5 has bit 7 set, as the table in crc7 needs to keep its entries below 128.
    lua_pushinteger(L, crc7(data, len, static_cast<uint8_t>(luaL_optinteger(L, 2, 0xE5)),
                            static_cast<uint8_t>(luaL_optinteger(L, 3, 0))));
    return 1;
}

// crypto.checksum(data, [mode]): mode 1 sums the bytes, others XOR them.
int l_crypto_checksum(lua_State *L) {
    size_t len;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(luaL_checklstring(L, 1, &len));
    lua_Integer mode = luaL_optinteger(L, 2, 0);
    // Both modes keep 8 bits: the bytes 0xFF and 0x02 give 0x01 as a sum and 0xFD as an XOR.
    uint8_t sum = 0;
    for (size_t i = 0; i < len; i++)
        sum = static_cast<uint8_t>(mode == 1 ? sum + data[i] : sum ^ data[i]);
    lua_pushinteger(L, sum);
    return 1;
}

// RFC 4648 Base32 (upper case, '=' padding optional); the length decoded, or
// -1 for a character outside the alphabet.
int base32_decode(const char *in, size_t len, uint8_t *out) {
    uint32_t acc = 0;
    int bits = 0, n = 0;
    for (size_t i = 0; i < len; i++) {
        char c = in[i];
        // The first padding sign ends the input; what follows it is not checked.
        if (c == '=') break;
        int v;
        // Letters of either case map to 0 to 25 and the digits 2 to 7 to 26 to 31. Spaces and
        // dashes are refused like other foreign characters.
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else
            return -1;
        // Each character adds 5 bits at the bottom, and a byte leaves once 8 are waiting. ME is
        // 01100 and 00100: the upper 8 of these 10 bits give 0x61 and 2 stay behind. Bits shifted
        // out of the top of acc were written long before.
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    // Fewer than 8 bits left over at the end are dropped.
    return n;
}

// crypto.totp(secret, [time]): RFC 6238 with HMAC-SHA1, 30 s steps, 6 digits.
int l_crypto_totp(lua_State *L) {
    size_t len;
    const char *secret = luaL_checklstring(L, 1, &len);
    // Userdata, so Lua frees the key on every way out. 16 characters decode to 10 bytes and get
    // 11; the extra byte also keeps the size above zero for an empty secret.
    uint8_t *key = static_cast<uint8_t *>(lua_newuserdata(L, len * 5 / 8 + 1));
    int key_len = base32_decode(secret, len, key);
    // Zero covers a secret too short to yield a byte, which would otherwise run as an HMAC with an
    // empty key.
    if (key_len <= 0) {
        VLOGW("totp secret is not base32");
        return 0;
    }
    // Only a Lua integer is taken as the time; a float, a numeric string or nothing at all uses
    // the clock.
    uint64_t t = lua_isinteger(L, 2) ? static_cast<uint64_t>(lua_tointeger(L, 2)) : vexo_time(nullptr);
    uint64_t counter = t / 30;
    uint8_t msg[8];
    // RFC 6238 wants the step counter as 8 bytes, highest first. Time 59 is counter 1: seven zero
    // bytes and then 01.
    for (int i = 0; i < 8; i++)
        msg[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    uint8_t mac[20];
    if (vexo_crypto_hmac_sha1_simple(reinterpret_cast<const char *>(msg), sizeof msg,
                                     reinterpret_cast<const char *>(key), static_cast<size_t>(key_len),
                                     mac) != 0)
        return 0;
    // The low half of the last byte picks where the code is read. It is at most 15, so off + 3
    // reaches 18 and stays within the 20 bytes.
    int off = mac[19] & 0x0F;
    // The mask drops the top bit, which leaves a 31-bit number that is the same for signed and
    // unsigned arithmetic.
    uint32_t code = (static_cast<uint32_t>(mac[off] & 0x7F) << 24) |
                    (static_cast<uint32_t>(mac[off + 1]) << 16) | (static_cast<uint32_t>(mac[off + 2]) << 8) |
                    mac[off + 3];
    // The result is a number, so leading zeros are lost: the code 005924 arrives as 5924 and a
    // script has to pad it for display.
    lua_pushinteger(L, code % 1000000);
    return 1;
}

// crypto.trng(len): at most 128 bytes; a negative length counts as large.
int l_crypto_trng(lua_State *L) {
    lua_Integer len = luaL_checkinteger(L, 1);
    if (len < 0 || len > kMaxTrng) len = kMaxTrng;
    // A length of 0 returns nothing rather than an empty string.
    if (len == 0) return 0;
    char buf[kMaxTrng];
    if (vexo_crypto_trng(buf, static_cast<size_t>(len)) != 0) return 0;
    lua_pushlstring(L, buf, static_cast<size_t>(len));
    // Lua has its own copy by now, so the one on the stack is cleared.
    memset(buf, 0, sizeof buf);
    return 1;
}

int l_crypto_base64_encode(lua_State *L) {
    size_t len;
    const char *src = luaL_checklstring(L, 1, &len);
    luaL_Buffer b;
    // Four characters for each group of 3 bytes, begun groups included, plus the null that Mbed
    // TLS writes: 4 bytes need 8 + 1.
    size_t cap = (len + 2) / 3 * 4 + 1, n = 0;
    char *dst = luaL_buffinitsize(L, &b, cap);
    vexo_crypto_base64_encode(dst, cap, &n, src, len);
    luaL_pushresultsize(&b, n);
    return 1;
}

int l_crypto_base64_decode(lua_State *L) {
    size_t len;
    const char *src = luaL_checklstring(L, 1, &len);
    luaL_Buffer b;
    // Rounds up to more than a valid text can yield: 8 characters decode to at most 6 bytes and
    // get 9.
    size_t cap = len / 4 * 3 + 3, n = 0;
    char *dst = luaL_buffinitsize(L, &b, cap);
    if (vexo_crypto_base64_decode(dst, cap, &n, src, len) != 0) {
        VLOGW("not base64 text");
        return 0;
    }
    luaL_pushresultsize(&b, n);
    return 1;
}

// Script names and their bindings. cipher and cipher_encrypt share one function, and the entry
// with the null name closes the list.
const rotable_Reg_t reg_crypto[] = {
    {"md5", ROREG_FUNC(l_crypto_md5)},
    {"sha1", ROREG_FUNC(l_crypto_sha1)},
    {"sha256", ROREG_FUNC(l_crypto_sha256)},
    {"sha512", ROREG_FUNC(l_crypto_sha512)},
    {"hmac_md5", ROREG_FUNC(l_crypto_hmac_md5)},
    {"hmac_sha1", ROREG_FUNC(l_crypto_hmac_sha1)},
    {"hmac_sha256", ROREG_FUNC(l_crypto_hmac_sha256)},
    {"hmac_sha512", ROREG_FUNC(l_crypto_hmac_sha512)},
    {"md", ROREG_FUNC(l_crypto_md)},
    {"md_file", ROREG_FUNC(l_crypto_md_file)},
    {"hash_init", ROREG_FUNC(l_crypto_hash_init)},
    {"hash_update", ROREG_FUNC(l_crypto_hash_update)},
    {"hash_finish", ROREG_FUNC(l_crypto_hash_finish)},
    {"cipher_encrypt", ROREG_FUNC(l_crypto_cipher_encrypt)},
    {"cipher", ROREG_FUNC(l_crypto_cipher_encrypt)},
    {"cipher_decrypt", ROREG_FUNC(l_crypto_cipher_decrypt)},
    {"cipher_list", ROREG_FUNC(l_crypto_cipher_list)},
    {"cipher_suites", ROREG_FUNC(l_crypto_cipher_suites)},
    {"crc16", ROREG_FUNC(l_crypto_crc16)},
    {"crc16_modbus", ROREG_FUNC(l_crypto_crc16_modbus)},
    {"crc32", ROREG_FUNC(l_crypto_crc32)},
    {"crc8", ROREG_FUNC(l_crypto_crc8)},
    {"crc7", ROREG_FUNC(l_crypto_crc7)},
    {"checksum", ROREG_FUNC(l_crypto_checksum)},
    {"totp", ROREG_FUNC(l_crypto_totp)},
    {"trng", ROREG_FUNC(l_crypto_trng)},
    {"base64_encode", ROREG_FUNC(l_crypto_base64_encode)},
    {"base64_decode", ROREG_FUNC(l_crypto_base64_decode)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_crypto(lua_State *L) {
    // Returns 0 when the metatable already exists, so a second open does not set the finaliser
    // again.
    if (luaL_newmetatable(L, kStreamMeta)) {
        lua_pushcfunction(L, l_crypto_stream_gc);
        lua_setfield(L, -2, "__gc");
    }
    // luaL_newmetatable pushes the table in both cases, so the pop stands outside the condition.
    lua_pop(L, 1);
    vexo_newlib2(L, reg_crypto);
    return 1;
}
