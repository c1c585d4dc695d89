// The platforms' credential formats over the crypto backend's HMACs and
// digests and the string extensions' Base64. Every output is written with a
// length check: a credential cut short would only fail later at the broker,
// so an over-long input is refused instead.
#include "vexo_iotauth.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mbedtls/platform_util.h>

#include "lstrlib_exts.h"
#include "vexo_crypto.h"
#include "vexo_log.h"

#define VEXO_LOG_TAG "iotauth"

namespace {

using HmacFn = int (*)(const char *, size_t, const char *, size_t, void *);

// One row of a builder's method table. The size must equal the number of bytes fn writes, because
// the hex or Base64 length of the result is taken from it.
struct Method {
    const char *lower;
    const char *upper;
    HmacFn fn;
    size_t size;
};

// Formats into dst; false when the text (and its NUL) would not fit.
__attribute__((format(printf, 3, 4))) bool put(char *dst, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dst, size, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs, without the NUL, so n equal to size is
    // already a cut: a 16-byte field takes 15 characters.
    return n >= 0 && static_cast<size_t>(n) < size;
}

void str_tohex(const uint8_t *data, size_t len, char *out, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    out[2 * len] = 0;
}

// Method names are accepted in all lower or all upper case only.
const Method *find_method(const Method *table, size_t n, const char *name) {
    // The result points into the caller's table, so that table must outlive the call; the builders
    // keep theirs static. Mixed case such as "HmacMD5" matches neither spelling.
    for (size_t i = 0; i < n; i++)
        if (strcmp(name, table[i].lower) == 0 || strcmp(name, table[i].upper) == 0) return &table[i];
    VLOGE("not support: %s", name);
    return nullptr;
}

// Decodes a Base64 key into at most `cap` bytes.
bool decode_key(const char *text, uint8_t *key, size_t cap, size_t *len) {
    *len = 0;
    return vexo_str_base64_decode(key, cap, len, reinterpret_cast<const unsigned char *>(text),
                                  strlen(text)) == 0;
}

// The broker's URL encoding of token values: only these eight are escaped.
struct URL_PARAMETES {
    char old_str;
    const char *str;
};
// Each replacement is exactly three characters. url_encode counts and copies that fixed length, so
// a new entry must keep to it.
constexpr URL_PARAMETES kUrlParameters[] = {
    {'+', "%2B"}, {' ', "%20"}, {'/', "%2F"}, {'?', "%3F"},
    {'%', "%25"}, {'#', "%23"}, {'&', "%26"}, {'=', "%3D"},
};

// Works in one pass, so the '%' of a replacement is not escaped again: "a/b=" becomes "a%2Fb%3D".
// When it returns false, dst has no closing NUL and must not be read as a string.
bool url_encode(const char *src, char *dst, size_t size) {
    size_t n = 0;
    for (; *src; src++) {
        const char *rep = nullptr;
        for (const URL_PARAMETES &p : kUrlParameters)
            if (p.old_str == *src) rep = p.str;
        size_t add = rep ? 3 : 1;
        if (n + add >= size) return false;
        if (rep) {
            memcpy(dst + n, rep, 3);
        } else {
            dst[n] = *src;
        }
        n += add;
    }
    dst[n] = 0;
    return true;
}

// Clears whatever a builder has written so far, so that a failed call does not leave a half-built
// credential in ctx.
int fail(iotauth_ctx_t *ctx, int ret) {
    memset(ctx, 0, sizeof *ctx);
    return ret;
}

long long ll(int64_t v) {
    return static_cast<long long>(v);
}

} // namespace

extern "C" {

// The MAC, keyed with the device secret, covers the bare "product.device" id, both names and the
// time. The password is that MAC in upper-case hex: 32 digits for hmacmd5, 64 for hmacsha256. The
// tls flag only picks the securemode in the client id and is not signed.
int vexo_aliyun_token(iotauth_ctx_t *ctx, const char *product_key, const char *device_name,
                      const char *device_secret, size_t secret_len, const char *method, int64_t timestamp,
                      int tls) {
    static const Method methods[] = {
        {"hmacmd5", "HMACMD5", vexo_crypto_hmac_md5_simple, 16},
        {"hmacsha1", "HMACSHA1", vexo_crypto_hmac_sha1_simple, 20},
        {"hmacsha256", "HMACSHA256", vexo_crypto_hmac_sha256_simple, 32},
    };
    memset(ctx, 0, sizeof *ctx);
    const Method *m = find_method(methods, sizeof methods / sizeof methods[0], method);
    if (!m) return IOTAUTH_UNSUPPORTED;
    char t[24];
    snprintf(t, sizeof t, "%lld", ll(timestamp));
    // The tightest limit here, since both names appear twice. With 38 fixed characters and the 11
    // digits of the default expiry, 150 of 199 remain, so product key and device name may have 75
    // characters together.
    char signed_text[200];
    if (!put(ctx->client_id, sizeof ctx->client_id, "%s.%s|securemode=%d,signmethod=%s,timestamp=%s|",
             product_key, device_name, tls ? 2 : 3, m->lower, t) ||
        !put(ctx->user_name, sizeof ctx->user_name, "%s&%s", device_name, product_key) ||
        !put(signed_text, sizeof signed_text, "clientId%s.%sdeviceName%sproductKey%stimestamp%s", product_key,
             device_name, device_name, product_key, t))
        return fail(ctx, IOTAUTH_TOO_LONG);
    uint8_t mac[VEXO_CRYPTO_MD_MAX];
    if (m->fn(signed_text, strlen(signed_text), device_secret, secret_len, mac) != 0)
        return fail(ctx, IOTAUTH_UNSUPPORTED);
    str_tohex(mac, m->size, ctx->password, true);
    mbedtls_platform_zeroize(mac, sizeof mac);
    return IOTAUTH_OK;
}

// Signs expiry, method, resource and version, joined by line feeds, with the decoded device
// secret, then sends those four values and the signature as the password. The signature covers the
// plain resource; only the copy in the password is URL-encoded.
int vexo_onenet_token(iotauth_ctx_t *ctx, const iotauth_onenet_t *onenet) {
    static const Method methods[] = {
        {"md5", "MD5", vexo_crypto_hmac_md5_simple, 16},
        {"sha1", "SHA1", vexo_crypto_hmac_sha1_simple, 20},
        {"sha256", "SHA256", vexo_crypto_hmac_sha256_simple, 32},
    };
    struct sign_msg {
        char et[32];
        char version[12];
        char method[12];
        char res[64];
        // Room for every character of the longest signature escaped: a valid
        // signature must never be refused for its luck with '+', '/' and '='.
        char sign[3 * 44 + 1];
    } msg{};
    memset(ctx, 0, sizeof *ctx);
    // The method is copied before it is looked up, so a name of 12 or more characters ends as
    // IOTAUTH_TOO_LONG, not IOTAUTH_UNSUPPORTED. The caller's spelling, "MD5" or "md5", is what
    // gets signed and sent.
    bool ok = put(msg.et, sizeof msg.et, "%lld", ll(onenet->cur_timestamp)) &&
              put(msg.version, sizeof msg.version, "%s", onenet->version) &&
              put(msg.method, sizeof msg.method, "%s", onenet->method);
    if (ok && onenet->res)
        ok = put(msg.res, sizeof msg.res, "%s", onenet->res);
    else if (ok)
        ok = put(msg.res, sizeof msg.res, "products/%s/devices/%s", onenet->product_id, onenet->device_name);
    if (!ok) return fail(ctx, IOTAUTH_TOO_LONG);

    uint8_t key[64];
    size_t key_len;
    if (!decode_key(onenet->device_secret, key, sizeof key, &key_len)) {
        mbedtls_platform_zeroize(key, sizeof key);
        return fail(ctx, IOTAUTH_BAD_KEY);
    }
    // The four field sizes each count a NUL, so the text with its three line feeds always fits and
    // the result of put needs no check.
    char text[sizeof msg.et + sizeof msg.method + sizeof msg.res + sizeof msg.version + 4];
    put(text, sizeof text, "%s\n%s\n%s\n%s", msg.et, msg.method, msg.res, msg.version);
    const Method *m = find_method(methods, sizeof methods / sizeof methods[0], onenet->method);
    uint8_t mac[VEXO_CRYPTO_MD_MAX];
    int ret = IOTAUTH_OK;
    if (!m || m->fn(text, strlen(text), reinterpret_cast<const char *>(key), key_len, mac) != 0)
        ret = IOTAUTH_UNSUPPORTED;
    mbedtls_platform_zeroize(key, sizeof key);
    if (ret != IOTAUTH_OK) return fail(ctx, ret);

    // A 32-byte MAC gives 44 Base64 characters and a NUL. A longer digest in the table would need
    // larger buffers here and in sign_msg.
    char sign[48];
    size_t sign_len;
    vexo_str_base64_encode(reinterpret_cast<unsigned char *>(sign), sizeof sign, &sign_len, mac, m->size);
    mbedtls_platform_zeroize(mac, sizeof mac);
    // The limit is 63 characters after escaping. The default path has 18 fixed characters and its
    // three slashes grow by two each, which leaves 39 for both ids together if nothing in them is
    // escaped.
    char res[64];
    if (!url_encode(msg.res, res, sizeof res)) return fail(ctx, IOTAUTH_TOO_LONG);
    url_encode(sign, msg.sign, sizeof msg.sign);
    if (!put(ctx->password, sizeof ctx->password, "version=%s&res=%s&et=%s&method=%s&sign=%s", msg.version,
             res, msg.et, msg.method, msg.sign) ||
        !put(ctx->client_id, sizeof ctx->client_id, "%s", onenet->device_name) ||
        !put(ctx->user_name, sizeof ctx->user_name, "%s", onenet->product_id))
        return fail(ctx, IOTAUTH_TOO_LONG);
    return IOTAUTH_OK;
}

int vexo_iotda_token(iotauth_ctx_t *ctx, const char *device_id, const char *device_secret, size_t secret_len,
                     int64_t timestamp, int given_time) {
    memset(ctx, 0, sizeof *ctx);
    // The broker checks the hour in UTC: no time zone is applied.
    time_t tt = static_cast<time_t>(given_time ? timestamp : IOTAUTH_DEFAULT_EXPIRY);
    struct tm tm_buf;
    if (!vexo_crypto_gmtime_r(&tt, &tm_buf)) return IOTAUTH_BAD_TIME;
    char h[16];
    // tm_year counts from 1900 and tm_mon from 0. The default expiry gives "2998123116", 31
    // December 2998 at 16:00 UTC. A year above 9999 makes 11 characters and is refused by the
    // length test. ctx is still zeroed at this point, so fail is not needed.
    if (!put(h, sizeof h, "%04d%02d%02d%02d", tm_buf.tm_year + 1900, tm_buf.tm_mon + 1, tm_buf.tm_mday,
             tm_buf.tm_hour) ||
        strlen(h) != 10)
        return IOTAUTH_BAD_TIME;
    if (!put(ctx->client_id, sizeof ctx->client_id, "%s_0_%d_%s", device_id, given_time ? 1 : 0, h) ||
        !put(ctx->user_name, sizeof ctx->user_name, "%s", device_id))
        return fail(ctx, IOTAUTH_TOO_LONG);
    uint8_t mac[32];
    // The hour text takes the key's place and the device secret is the message, the reverse of the
    // other HMAC builders. Swapping them would change the password.
    if (vexo_crypto_hmac_sha256_simple(device_secret, secret_len, h, strlen(h), mac) != 0)
        return fail(ctx, IOTAUTH_UNSUPPORTED);
    str_tohex(mac, sizeof mac, ctx->password, false);
    mbedtls_platform_zeroize(mac, sizeof mac);
    return IOTAUTH_OK;
}

// The finished user name is itself the signed text. It carries a random connection id, so repeated
// calls with equal arguments normally differ, and the user name and password of one call belong
// together.
int vexo_qcloud_token(iotauth_ctx_t *ctx, const char *product_id, const char *device_name,
                      const char *device_psk, const char *method, int64_t expiry, const char *sdk_appid) {
    static const Method methods[] = {
        {"sha1", "SHA1", vexo_crypto_hmac_sha1_simple, 20},
        {"sha256", "SHA256", vexo_crypto_hmac_sha256_simple, 32},
    };
    memset(ctx, 0, sizeof *ctx);
    uint8_t key[48];
    size_t key_len;
    if (!decode_key(device_psk, key, sizeof key, &key_len)) {
        mbedtls_platform_zeroize(key, sizeof key);
        return fail(ctx, IOTAUTH_BAD_KEY);
    }
    char conn_id[6];
    vexo_crypto_trng(conn_id, 5);
    // The cast to uint8_t matters where char is signed: a negative remainder would fall below 'a'.
    // A byte of 200 gives 200 % 26 = 18, the letter 's'.
    for (int i = 0; i < 5; i++)
        conn_id[i] = static_cast<char>('a' + static_cast<uint8_t>(conn_id[i]) % 26);
    conn_id[5] = 0;
    int ret = IOTAUTH_OK;
    const Method *m = nullptr;
    uint8_t mac[VEXO_CRYPTO_MD_MAX];
    if (!put(ctx->user_name, sizeof ctx->user_name, "%s%s;%s;%s;%lld", product_id, device_name, sdk_appid,
             conn_id, ll(expiry))) {
        ret = IOTAUTH_TOO_LONG;
    } else if (!(m = find_method(methods, sizeof methods / sizeof methods[0], method))) {
        ret = IOTAUTH_UNSUPPORTED;
    } else if (m->fn(ctx->user_name, strlen(ctx->user_name), reinterpret_cast<const char *>(key), key_len,
                     mac) != 0) {
        ret = IOTAUTH_UNSUPPORTED;
    }
    // All outcomes above meet here, so the decoded key is wiped before any of the returns below.
    mbedtls_platform_zeroize(key, sizeof key);
    if (ret == IOTAUTH_UNSUPPORTED) return ret; // the user name stands
    if (ret != IOTAUTH_OK) return fail(ctx, ret);
    // Sized for a 32-byte MAC, and the suffix below is chosen by size alone, so another method in
    // the table means changing both.
    char hex[2 * 32 + 1];
    str_tohex(mac, m->size, hex, false);
    mbedtls_platform_zeroize(mac, sizeof mac);
    // 64 hex digits and a suffix always fit the password.
    put(ctx->password, sizeof ctx->password, "%s;%s", hex, m->size == 20 ? "hmacsha1" : "hmacsha256");
    mbedtls_platform_zeroize(hex, sizeof hex);
    if (!put(ctx->client_id, sizeof ctx->client_id, "%s%s", product_id, device_name))
        return fail(ctx, IOTAUTH_TOO_LONG);
    return IOTAUTH_OK;
}

// The password is 64 lower-case hex digits of a MAC over id and time, keyed with the device
// secret. The user name is the tightest field: with the default time its other parts take 69 of
// 191 characters, leaving 122 for the device id.
int vexo_tuya_token(iotauth_ctx_t *ctx, const char *device_id, const char *device_secret, size_t secret_len,
                    int64_t timestamp) {
    memset(ctx, 0, sizeof *ctx);
    char text[IOTAUTH_USER_NAME_SIZE];
    if (!put(ctx->client_id, sizeof ctx->client_id, "tuyalink_%s", device_id) ||
        !put(ctx->user_name, sizeof ctx->user_name,
             "%s|signMethod=hmacSha256,timestamp=%lld,secureMode=1,accessType=1", device_id, ll(timestamp)) ||
        !put(text, sizeof text, "deviceId=%s,timestamp=%lld,secureMode=1,accessType=1", device_id,
             ll(timestamp)))
        return fail(ctx, IOTAUTH_TOO_LONG);
    uint8_t mac[32];
    if (vexo_crypto_hmac_sha256_simple(text, strlen(text), device_secret, secret_len, mac) != 0)
        return fail(ctx, IOTAUTH_UNSUPPORTED);
    str_tohex(mac, sizeof mac, ctx->password, false);
    mbedtls_platform_zeroize(mac, sizeof mac);
    return IOTAUTH_OK;
}

// Uses a plain digest, not an HMAC: the secret is appended to the hashed text. With key "k",
// secret "s", time 0 and "md5", the text is "k&0&MD5s" and the user name ends in "|k|MD5". A zero
// time is left out of the user name but still hashed.
int vexo_baidu_token(iotauth_ctx_t *ctx, const char *iot_core_id, const char *device_key,
                     const char *device_secret, const char *method, int64_t timestamp) {
    using DigestFn = int (*)(const char *, size_t, void *);
    static const struct {
        const char *name;
        const char *lower;
        DigestFn fn;
        size_t size;
    } methods[] = {
        {"MD5", "md5", vexo_crypto_md5_simple, 16},
        {"SHA256", "sha256", vexo_crypto_sha256_simple, 32},
    };
    memset(ctx, 0, sizeof *ctx);
    size_t i = 0;
    // The 2 here and below is the number of table rows and must change with it. Either spelling is
    // replaced by the upper-case name in the user name and the hashed text.
    while (i < 2 && strcmp(method, methods[i].name) != 0 && strcmp(method, methods[i].lower) != 0)
        i++;
    if (i == 2) {
        VLOGE("not support: %s", method);
        return IOTAUTH_UNSUPPORTED;
    }
    const char *name = methods[i].name;
    bool ok = timestamp != 0 ? put(ctx->user_name, sizeof ctx->user_name, "thingidp@%s|%s|%lld|%s",
                                   iot_core_id, device_key, ll(timestamp), name)
                             : put(ctx->user_name, sizeof ctx->user_name, "thingidp@%s|%s|%s", iot_core_id,
                                   device_key, name);
    char text[100];
    ok = ok && put(text, sizeof text, "%s&%lld&%s%s", device_key, ll(timestamp), name, device_secret) &&
         put(ctx->client_id, sizeof ctx->client_id, "%s", iot_core_id);
    uint8_t digest[32];
    // ok is tested first because text may be unwritten when the user name did not fit; it is not
    // hashed then.
    int ret = !ok                                              ? IOTAUTH_TOO_LONG
              : methods[i].fn(text, strlen(text), digest) != 0 ? IOTAUTH_UNSUPPORTED
                                                               : IOTAUTH_OK;
    // text contains the device secret, so it is wiped before the result is looked at, which covers
    // the error return too.
    mbedtls_platform_zeroize(text, sizeof text);
    if (ret != IOTAUTH_OK) return fail(ctx, ret);
    str_tohex(digest, methods[i].size, ctx->password, false);
    mbedtls_platform_zeroize(digest, sizeof digest);
    return IOTAUTH_OK;
}

} // extern "C"
