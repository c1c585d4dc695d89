// Digests, HMACs and ciphers by name over Mbed TLS's message-digest and
// cipher layers. Nothing here calls into the interpreter, so nothing raises.
#include <string.h>

#include "mbedtls/base64.h"
#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/ssl_ciphersuites.h"
#include "vexo_crypto.h"
#include "vexo_fs.h"
#include "vexo_log.h"
#include "vexo_mem.h"

// Runs digests, HMACs, ciphers and Base64 on Mbed TLS and reports failure by return code. One-shot
// digests pass the whole buffer in one call, while files and streams share a heap context that
// goes through md_new, md_start, md_feed, md_end and md_delete in that order. A stream keeps this
// context in stream->ctx between init, update and finish, and a null ctx marks one that failed to
// start or has ended. Ciphers enter at vexo_crypto_cipher_xxx; cipher_run sets up the context and
// then branches to aead_crypt or feed, which write to the caller's outbuff and count in outlen.
#define VEXO_LOG_TAG "crypto"

namespace {

// The file digest keeps a buffer of this size on the stack, so a larger piece costs stack depth.
constexpr size_t kFilePiece = 512;
// PKCS7 padding error as the ECB path reports it.
constexpr int kBadPadding = 0x6200;

// Accepts SHA as another name for SHA1. A null or unknown name gives null, so callers have one
// result to test.
const mbedtls_md_info_t *md_info(const char *name) {
    if (name == nullptr) return nullptr;
    if (strcmp(name, "SHA") == 0) name = "SHA1";
    return mbedtls_md_info_from_string(name);
}

// One Mbed TLS digest context on the heap.
mbedtls_md_context_t *md_new(const mbedtls_md_info_t *info, bool hmac) {
    auto *ctx = static_cast<mbedtls_md_context_t *>(vexo_heap_malloc(sizeof(mbedtls_md_context_t)));
    if (ctx == nullptr) return nullptr;
    // Init comes before setup so that mbedtls_md_free is valid on a context whose setup failed.
    mbedtls_md_init(ctx);
    // The last argument makes Mbed TLS reserve the HMAC pads; without them mbedtls_md_hmac_starts
    // cannot run on this context.
    if (mbedtls_md_setup(ctx, info, hmac ? 1 : 0) != 0) {
        mbedtls_md_free(ctx);
        vexo_heap_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Pairs with md_new: mbedtls_md_free releases what the context holds, and the struct itself goes
// back to the heap after that.
void md_delete(mbedtls_md_context_t *ctx) {
    mbedtls_md_free(ctx);
    vexo_heap_free(ctx);
}

// A nonzero key_len selects HMAC. The choice must match the flag given to md_new, md_feed and
// md_end for the same context, so the callers derive that flag from key_len as well.
int md_start(mbedtls_md_context_t *ctx, const char *key, size_t key_len) {
    if (key_len) return mbedtls_md_hmac_starts(ctx, reinterpret_cast<const unsigned char *>(key), key_len);
    return mbedtls_md_starts(ctx);
}

int md_feed(mbedtls_md_context_t *ctx, bool hmac, const void *data, size_t len) {
    auto *p = static_cast<const unsigned char *>(data);
    return hmac ? mbedtls_md_hmac_update(ctx, p, len) : mbedtls_md_update(ctx, p, len);
}

// Writes the full digest without a length check, so out needs room for the digest size, 64 bytes
// for SHA512.
int md_end(mbedtls_md_context_t *ctx, bool hmac, void *out) {
    auto *p = static_cast<unsigned char *>(out);
    return hmac ? mbedtls_md_hmac_finish(ctx, p) : mbedtls_md_finish(ctx, p);
}

// Turns the digest size that vexo_crypto_md returns, such as 32 for SHA256, into the 0 or -1 of
// the simple calls.
int simple(const char *name, const char *str, size_t len, void *out) {
    return vexo_crypto_md(name, str, len, out, nullptr, 0) > 0 ? 0 : -1;
}

// Goes to mbedtls_md_hmac directly because vexo_crypto_md reads a zero key_len as a plain digest.
// A failure returns Mbed TLS's own error code, not -1.
int simple_hmac(const char *name, const char *str, size_t len, const char *key, size_t key_len, void *out) {
    return mbedtls_md_hmac(md_info(name), reinterpret_cast<const unsigned char *>(key), key_len,
                           reinterpret_cast<const unsigned char *>(str), len,
                           static_cast<unsigned char *>(out));
}

// --- ciphers ----------------------------------------------------------------

mbedtls_cipher_padding_t padding_of(const char *pad) {
    // Null and unknown names end as no padding. CBC then takes whole blocks only: with AES, 32
    // bytes pass and 20 fail in mbedtls_cipher_finish.
    if (pad == nullptr) return MBEDTLS_PADDING_NONE;
    if (strcmp(pad, "PKCS7") == 0) return MBEDTLS_PADDING_PKCS7;
    if (strcmp(pad, "ZERO") == 0 || strcmp(pad, "ZEROS") == 0) return MBEDTLS_PADDING_ZEROS;
    if (strcmp(pad, "ONE_AND_ZEROS") == 0) return MBEDTLS_PADDING_ONE_AND_ZEROS;
    if (strcmp(pad, "ZEROS_AND_LEN") == 0) return MBEDTLS_PADDING_ZEROS_AND_LEN;
    return MBEDTLS_PADDING_NONE;
}

// These modes take the IV, data and tag in a single call, so cipher_run sends them to aead_crypt
// instead of feed.
bool is_aead(mbedtls_cipher_mode_t mode) {
    return mode == MBEDTLS_MODE_GCM || mode == MBEDTLS_MODE_CCM || mode == MBEDTLS_MODE_CHACHAPOLY;
}

// Strips a PKCS7 pad from out[0..*len): every pad byte is compared, without
// an early exit, so the time does not tell where a bad pad differs.
bool strip_pkcs7(const uint8_t *out, size_t *len) {
    if (*len == 0) return false;
    // The last byte gives the pad length: 16 bytes ending in 04 04 04 04 leave 12.
    size_t pad = out[*len - 1];
    unsigned bad = (pad == 0) | (pad > *len);
    // A bad length checks no bytes, since *len - pad could wrap below zero and start the loop
    // outside the buffer.
    size_t check = bad ? 0 : pad;
    unsigned diff = 0;
    for (size_t i = *len - check; i < *len; i++)
        diff |= out[i] ^ pad;
    // *len is still the unstripped length on failure, and cipher_run relies on that to wipe the
    // whole output.
    if (bad || diff) return false;
    *len -= pad;
    return true;
}

// AEAD: ciphertext || tag out on encryption; the tag checked on decryption.
int aead_crypt(mbedtls_cipher_context_t *ctx, vexo_crypto_cipher_ctx_t *cctx, bool encrypt) {
    const auto *iv = reinterpret_cast<const unsigned char *>(cctx->iv);
    const auto *in = reinterpret_cast<const unsigned char *>(cctx->str);
    // This capacity is what Mbed TLS is told about outbuff, so the caller must have reserved at
    // least str_size + VEXO_CRYPTO_CIPHER_EXTRA bytes. The tag on encryption uses part of the
    // extra.
    size_t cap = cctx->str_size + VEXO_CRYPTO_CIPHER_EXTRA;
    if (cctx->iv_size == 0) {
        VLOGE("%s needs an iv", cctx->cipher);
        return -1;
    }
    int ret;
    if (encrypt) {
        // The null pointer and 0 mean no additional data, so the tag covers the message alone.
        // outlen comes back with the tag counted in.
        ret = mbedtls_cipher_auth_encrypt_ext(ctx, iv, cctx->iv_size, nullptr, 0, in, cctx->str_size,
                                              cctx->outbuff, cap, &cctx->outlen, VEXO_CRYPTO_TAG_LEN);
    } else {
        // The tag is the last VEXO_CRYPTO_TAG_LEN bytes of the input. An input of just that length
        // passes, as the encryption of an empty message.
        if (cctx->str_size < VEXO_CRYPTO_TAG_LEN) {
            VLOGE("%s input shorter than its tag", cctx->cipher);
            return -1;
        }
        ret = mbedtls_cipher_auth_decrypt_ext(ctx, iv, cctx->iv_size, nullptr, 0, in, cctx->str_size,
                                              cctx->outbuff, cap, &cctx->outlen, VEXO_CRYPTO_TAG_LEN);
    }
    if (ret != 0) {
        VLOGE("mbedtls_cipher_auth_%s fail -0x%04x %s", encrypt ? "encrypt" : "decrypt", (unsigned)-ret,
              cctx->cipher);
        // A failed tag check must not leave a length that makes outbuff look like a result.
        cctx->outlen = 0;
        return -1;
    }
    return 0;
}

// Feeds the input and finishes; ECB one block per call, as Mbed TLS wants it.
int feed(mbedtls_cipher_context_t *ctx, vexo_crypto_cipher_ctx_t *cctx, const uint8_t *in, size_t len,
         bool ecb) {
    size_t block = mbedtls_cipher_get_block_size(ctx);
    size_t olen = 0;
    int ret = 0;
    if (ecb) {
        // A short last piece goes in with its real length, and Mbed TLS refuses it for ECB: with
        // AES, 20 bytes run as 16 and then fail on 4.
        for (size_t off = 0; off < len && ret == 0; off += block) {
            ret = mbedtls_cipher_update(ctx, in + off, len - off < block ? len - off : block,
                                        cctx->outbuff + cctx->outlen, &olen);
            // outlen doubles as the write position, so it must be 0 when feed starts; cipher_run
            // clears it.
            cctx->outlen += olen;
        }
    } else if (len) {
        ret = mbedtls_cipher_update(ctx, in, len, cctx->outbuff, &olen);
        cctx->outlen = olen;
    }
    if (ret != 0) {
        VLOGE("mbedtls_cipher_update fail 0x%04X %s", (unsigned)-ret, cctx->cipher);
        return -1;
    }
    // Emits what update held back. For padded CBC this is the last block, with the pad added on
    // encryption or checked and removed on decryption.
    ret = mbedtls_cipher_finish(ctx, cctx->outbuff + cctx->outlen, &olen);
    if (ret != 0) {
        VLOGE("mbedtls_cipher_finish fail 0x%04X %s", (unsigned)-ret, cctx->cipher);
        return -1;
    }
    cctx->outlen += olen;
    return 0;
}

// The caller initialises and frees ctx, so the early returns here need no cleanup of it. The steps
// have a fixed order: setup before the key, and key, IV, reset and padding before any data.
int cipher_run(mbedtls_cipher_context_t *ctx, vexo_crypto_cipher_ctx_t *cctx) {
    const bool encrypt = (cctx->flags & VEXO_CRYPTO_ENCRYPT) != 0;
    const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_string(cctx->cipher);
    if (info == nullptr) {
        VLOGE("mbedtls_cipher_info fail %s not support", cctx->cipher);
        return -1;
    }
    int ret = mbedtls_cipher_setup(ctx, info);
    if (ret != 0) {
        VLOGE("mbedtls_cipher_setup fail -0x%04x %s", (unsigned)-ret, cctx->cipher);
        return -1;
    }
    // Mbed TLS counts the key in bits: 16 bytes give 128. A length that does not fit the named
    // cipher fails here, such as 24 bytes for AES-128-ECB.
    ret = mbedtls_cipher_setkey(ctx, reinterpret_cast<const unsigned char *>(cctx->key),
                                static_cast<int>(cctx->key_size * 8),
                                encrypt ? MBEDTLS_ENCRYPT : MBEDTLS_DECRYPT);
    if (ret != 0) {
        VLOGE("mbedtls_cipher_setkey fail -0x%04x %s", (unsigned)-ret, cctx->cipher);
        return -1;
    }
    // Only decryption refuses empty input; encrypting nothing with PKCS7 still gives one block of
    // padding.
    if (!encrypt && cctx->str_size == 0) {
        VLOGE("nothing to decrypt %s", cctx->cipher);
        return -1;
    }
    // Leaves before the IV and reset steps because the AEAD calls take the IV as an argument.
    if (is_aead(info->mode)) return aead_crypt(ctx, cctx, encrypt);
    if (cctx->iv_size) {
        ret = mbedtls_cipher_set_iv(ctx, reinterpret_cast<const unsigned char *>(cctx->iv), cctx->iv_size);
        if (ret != 0) {
            VLOGE("mbedtls_cipher_set_iv fail -0x%04x %s", (unsigned)-ret, cctx->cipher);
            return -1;
        }
    }
    mbedtls_cipher_reset(ctx);

    const mbedtls_cipher_padding_t pad = padding_of(cctx->pad);
    // Mbed TLS accepts a padding mode for CBC only. The call is needed even for no padding, since
    // CBC starts out with PKCS7.
    if (info->mode == MBEDTLS_MODE_CBC) mbedtls_cipher_set_padding_mode(ctx, pad);
    const bool ecb = info->mode == MBEDTLS_MODE_ECB;
    // Mbed TLS does not pad ECB, so PKCS7 and zero padding for it are done by hand below.
    const bool ecb_pkcs7 = ecb && cctx->pad && strcmp(cctx->pad, "PKCS7") == 0;
    const bool ecb_zero = ecb && cctx->pad && strcmp(cctx->pad, "ZERO") == 0;
    const auto *in = reinterpret_cast<const uint8_t *>(cctx->str);
    cctx->outlen = 0;

    if (encrypt && (ecb_pkcs7 || ecb_zero)) {
        // Always at least one byte of pad: a whole block for aligned input.
        size_t block = mbedtls_cipher_get_block_size(ctx);
        // With 16-byte blocks, 20 bytes become 32, 16 become 32 and 0 become 16.
        size_t padded = (cctx->str_size / block + 1) * block;
        auto *tmp = static_cast<uint8_t *>(vexo_heap_malloc(padded));
        if (tmp == nullptr) {
            VLOGE("out of memory when malloc cipher buffer");
            return -1;
        }
        if (cctx->str_size) memcpy(tmp, in, cctx->str_size);
        // Each PKCS7 pad byte holds the pad length: 20 bytes of input get twelve bytes of 0x0C.
        memset(tmp + cctx->str_size, ecb_pkcs7 ? static_cast<int>(padded - cctx->str_size) : 0,
               padded - cctx->str_size);
        if (ecb_zero) VLOGD("zero padding");
        ret = feed(ctx, cctx, tmp, padded, true);
        // The copy holds plaintext, so it is wiped before it returns to the heap. A plain memset
        // just before a free may be optimised away.
        mbedtls_platform_zeroize(tmp, padded);
        vexo_heap_free(tmp);
        return ret;
    }
    // The input goes in unchanged for decryption, for unpadded ECB and for the other modes. Zero
    // padding of ECB stays in the decrypted output, as nothing below strips it.
    if (feed(ctx, cctx, in, cctx->str_size, ecb) != 0) return -1;
    if (!encrypt && ecb_pkcs7 && !strip_pkcs7(cctx->outbuff, &cctx->outlen)) {
        VLOGE("get_pkcs_padding fail 0x%04X %s", (unsigned)kBadPadding, cctx->cipher);
        // The output already holds decrypted bytes at this point, and a failed call must not hand
        // them out.
        mbedtls_platform_zeroize(cctx->outbuff, cctx->outlen);
        cctx->outlen = 0;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

// Returns the digest size, 20 for SHA1, or -1. A zero key_len gives the plain digest whatever key
// points to, and out must have room for the size returned.
int vexo_crypto_md(const char *md, const char *str, size_t str_size, void *out, const char *key,
                   size_t key_len) {
    const mbedtls_md_info_t *info = md_info(md);
    if (info == nullptr) return -1;
    auto *p = reinterpret_cast<const unsigned char *>(str);
    auto *o = static_cast<unsigned char *>(out);
    int ret =
        key_len ? mbedtls_md_hmac(info, reinterpret_cast<const unsigned char *>(key), key_len, p, str_size, o)
                : mbedtls_md(info, p, str_size, o);
    if (ret != 0) {
        VLOGE("md ret %d", ret);
        return -1;
    }
    return mbedtls_md_get_size(info);
}

// The four plain digests write 16, 20, 32 and 64 bytes to out, in the order they stand here.
int vexo_crypto_md5_simple(const char *str, size_t str_size, void *out) {
    return simple("MD5", str, str_size, out);
}
int vexo_crypto_sha1_simple(const char *str, size_t str_size, void *out) {
    return simple("SHA1", str, str_size, out);
}
int vexo_crypto_sha256_simple(const char *str, size_t str_size, void *out) {
    return simple("SHA256", str, str_size, out);
}
int vexo_crypto_sha512_simple(const char *str, size_t str_size, void *out) {
    return simple("SHA512", str, str_size, out);
}
// An empty key still gives an HMAC here, unlike vexo_crypto_md's rule.
int vexo_crypto_hmac_md5_simple(const char *str, size_t str_size, const char *key, size_t key_len,
                                void *out) {
    return simple_hmac("MD5", str, str_size, key, key_len, out);
}
int vexo_crypto_hmac_sha1_simple(const char *str, size_t str_size, const char *key, size_t key_len,
                                 void *out) {
    return simple_hmac("SHA1", str, str_size, key, key_len, out);
}
int vexo_crypto_hmac_sha256_simple(const char *str, size_t str_size, const char *key, size_t key_len,
                                   void *out) {
    return simple_hmac("SHA256", str, str_size, key, key_len, out);
}
int vexo_crypto_hmac_sha512_simple(const char *str, size_t str_size, const char *key, size_t key_len,
                                   void *out) {
    return simple_hmac("SHA512", str, str_size, key, key_len, out);
}

int vexo_crypto_md_file(const char *md, void *out, const char *key, size_t key_len, const char *path) {
    const mbedtls_md_info_t *info = md_info(md);
    if (info == nullptr) {
        vexo_log_log(VEXO_LOG_INFO, VEXO_LOG_TAG, "no such message digest %s", md ? md : "(null)");
        return -1;
    }
    int fd = vexo_fs_fopen(path, "rb");
    if (fd == 0) {
        vexo_log_log(VEXO_LOG_INFO, VEXO_LOG_TAG, "no such file %s", path);
        return -1;
    }
    const bool hmac = key_len != 0;
    mbedtls_md_context_t *ctx = md_new(info, hmac);
    if (ctx == nullptr) {
        // The file is already open here, so this return has to close it.
        vexo_fs_fclose(fd);
        VLOGE("out of memory for md %s", md);
        return -1;
    }
    int ret = md_start(ctx, key, key_len);
    unsigned char piece[kFilePiece];
    size_t n;
    // A failed start skips the loop, a failed feed stops it, and a read of 0 bytes ends it.
    while (ret == 0 && (n = vexo_fs_fread(piece, 1, sizeof piece, fd)) > 0)
        ret = md_feed(ctx, hmac, piece, n);
    vexo_fs_fclose(fd);
    // The digest is completed only if every step before it worked, but the file and the context
    // are released either way.
    if (ret == 0) ret = md_end(ctx, hmac, out);
    md_delete(ctx);
    if (ret != 0) {
        VLOGE("md finish ret %d", ret);
        // This is Mbed TLS's own negative code, so callers test for a result of 0 or less rather
        // than for -1.
        return ret;
    }
    return mbedtls_md_get_size(info);
}

// The caller sets stream->key_len beforehand. It selects HMAC here and again in update and finish,
// so it must not change while the stream is open.
int vexo_crypto_md_init(const char *md, const char *key, vexo_crypt_stream_t *stream) {
    const mbedtls_md_info_t *info = md_info(md);
    // Cleared before any check, so that update and finish refuse a stream whose init failed.
    stream->ctx = nullptr;
    if (info == nullptr) return -1;
    const bool hmac = stream->key_len != 0;
    mbedtls_md_context_t *ctx = md_new(info, hmac);
    if (ctx == nullptr) {
        VLOGE("out of memory for md %s", md);
        return -1;
    }
    if (md_start(ctx, key, stream->key_len) != 0) {
        md_delete(ctx);
        return -1;
    }
    stream->result_size = mbedtls_md_get_size(info);
    // Stored last: a context that could not be started has been deleted above and never reaches
    // the stream.
    stream->ctx = ctx;
    return 0;
}

int vexo_crypto_md_update(const char *str, size_t str_size, vexo_crypt_stream_t *stream) {
    if (stream->ctx == nullptr) return -1;
    auto *ctx = static_cast<mbedtls_md_context_t *>(stream->ctx);
    return md_feed(ctx, stream->key_len != 0, str, str_size) == 0 ? 0 : -1;
}

// Ends the stream in every case: the context is freed and ctx cleared even if md_end fails, so a
// second finish returns -1 instead of using freed memory. An abandoned stream is released through
// this call too.
int vexo_crypto_md_finish(void *out, vexo_crypt_stream_t *stream) {
    if (stream->ctx == nullptr) return -1;
    auto *ctx = static_cast<mbedtls_md_context_t *>(stream->ctx);
    int ret = md_end(ctx, stream->key_len != 0, out);
    md_delete(ctx);
    stream->ctx = nullptr;
    if (ret != 0) {
        VLOGE("md finish ret %d", ret);
        return ret;
    }
    return static_cast<int>(stream->result_size);
}

// Holds the context for the whole run and frees it on success and failure alike, which also drops
// the key schedule.
int vexo_crypto_cipher_xxx(vexo_crypto_cipher_ctx_t *cctx) {
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    int ret = cipher_run(&ctx, cctx);
    mbedtls_cipher_free(&ctx);
    return ret;
}

// *len is the capacity of list on entry and the number of names on return. The walk stops at Mbed
// TLS's closing 0 or at the capacity, so a longer catalogue is cut. The names belong to Mbed TLS
// and are not to be freed.
int vexo_crypto_cipher_list(const char **list, size_t *len) {
    size_t n = 0;
    for (const int *t = mbedtls_cipher_list(); *t != 0 && n < *len; t++) {
        const mbedtls_cipher_info_t *info =
            mbedtls_cipher_info_from_type(static_cast<mbedtls_cipher_type_t>(*t));
        if (info) list[n++] = info->name;
    }
    *len = n;
    return 0;
}

// Same contract for *len and list as vexo_crypto_cipher_list, over the TLS cipher suites.
int vexo_crypto_cipher_suites(const char **list, size_t *len) {
    size_t n = 0;
    for (const int *id = mbedtls_ssl_list_ciphersuites(); *id != 0 && n < *len; id++) {
        const mbedtls_ssl_ciphersuite_t *suite = mbedtls_ssl_ciphersuite_from_id(*id);
        if (suite) list[n++] = suite->name;
    }
    *len = n;
    return 0;
}

// dst needs one byte beyond the text for the null that Mbed TLS writes: 3 bytes encode to 4
// characters and need a dlen of 5. *olen leaves the null out.
int vexo_crypto_base64_encode(char *dst, size_t dlen, size_t *olen, const void *src, size_t slen) {
    return mbedtls_base64_encode(reinterpret_cast<unsigned char *>(dst), dlen, olen,
                                 static_cast<const unsigned char *>(src), slen) == 0
               ? 0
               : -1;
}

// Bad characters and a short dst both come back as -1, so the caller cannot tell them apart by the
// result.
int vexo_crypto_base64_decode(void *dst, size_t dlen, size_t *olen, const char *src, size_t slen) {
    return mbedtls_base64_decode(static_cast<unsigned char *>(dst), dlen, olen,
                                 reinterpret_cast<const unsigned char *>(src), slen) == 0
               ? 0
               : -1;
}

} // extern "C"
