// SM2, SM3 and SM4 over OpenSSL 3. SM2 signs and verifies a digest e that is
// computed here, so that an empty identity can leave Z out; ciphertexts come
// from OpenSSL in DER and are laid out raw here.
#include "vexo_gmssl.h"

#include <limits.h>
#include <string.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace {

// Runs each SM2, SM3 or SM4 request as a one-shot call that keeps no state for the next one. An
// SM2 call builds its own Curve, turns the raw key bytes into a 65-byte uncompressed point, wraps
// that in an OpenSSL key with make_key and performs one OpenSSL operation with it. Signing and
// verifying hash the message first in digest_e, while encryption and decryption convert between
// DER and the raw layouts with DerReader and der_ciphertext. The holder types declared first
// release OpenSSL objects on the many early error returns.
template <auto Free> struct Deleter {
    template <class T> void operator()(T *p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

constexpr size_t kN = VEXO_SM2_KEY_LEN;
constexpr size_t kPointLen = 1 + 2 * kN; // 0x04 || x || y
// Each integer takes up to 35 bytes: tag, length, a zero sign byte and 32 value bytes. Two of them
// make 70, and the SEQUENCE header adds 2.
constexpr size_t kDerSigMax = 80;        // an ECDSA-Sig of two 256-bit integers takes at most 72

// The curve and the scratch context that one SM2 call shares among its helpers. Either allocation
// can fail, so ok() has to be checked before a helper dereferences them.
struct Curve {
    Group group{EC_GROUP_new_by_curve_name(NID_sm2)};
    BnCtx bn{BN_CTX_new()};
    bool ok() const { return group && bn; }
};

// x, y as an uncompressed point; false off the curve or outside the field.
bool public_point(const Curve &c, const uint8_t *x, const uint8_t *y, uint8_t pub[kPointLen]) {
    // Besides checking the key, this leaves pub in the layout that make_key and digest_e expect.
    // The buffer is filled even when the check fails, so only the return value tells whether it is
    // usable.
    pub[0] = 0x04;
    memcpy(pub + 1, x, kN);
    memcpy(pub + 1 + kN, y, kN);
    Point p(EC_POINT_new(c.group.get()));
    // Decoding the point is what performs the check: OpenSSL refuses coordinates that do not
    // satisfy the curve equation.
    return p && EC_POINT_oct2point(c.group.get(), p.get(), pub, kPointLen, c.bn.get()) == 1;
}

// d must lie in 1 .. n - 2, the range SM2 allows (VEXO_SM2_ERR_KEY); pub
// becomes d × G, whose blinding takes random numbers (VEXO_SM2_ERR_OP).
int private_key(const Curve &c, const uint8_t *raw, Bn &d, uint8_t pub[kPointLen]) {
    // Secure memory: the parameters built from a secure number are cleared when freed.
    d.reset(BN_secure_new());
    // The order belongs to the group, so it is duplicated before 2 is subtracted from it.
    Bn max(BN_dup(EC_GROUP_get0_order(c.group.get())));
    if (!d || !max || !BN_bin2bn(raw, kN, d.get()) || !BN_sub_word(max.get(), 2)) return VEXO_SM2_ERR_OP;
    // max now holds n - 2, so a key equal to max passes and n - 1 is refused. SM2 signing inverts
    // 1 + d modulo n, which is impossible for d = n - 1.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), max.get()) > 0) return VEXO_SM2_ERR_KEY;
    Point p(EC_POINT_new(c.group.get()));
    bool ok = p && EC_POINT_mul(c.group.get(), p.get(), d.get(), nullptr, nullptr, c.bn.get()) == 1 &&
              EC_POINT_point2oct(c.group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, pub, kPointLen,
                                 c.bn.get()) == kPointLen;
    return ok ? VEXO_SM2_OK : VEXO_SM2_ERR_OP;
}

// Builds an OpenSSL SM2 key from the encoded point, plus the private number when d is not null.
// Returns an empty holder on failure. The caller supplies a matching pair, as private_key does by
// deriving pub from d.
Pkey make_key(const uint8_t pub[kPointLen], const BIGNUM *d) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, kPointLen) ||
        (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d)))
        return nullptr;
    // The builder refers to pub and d rather than owning them, so both must stay alive until this
    // conversion has produced the parameter array.
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY *key = nullptr;
    // The selection has to follow d: a key pair is requested only when the private number was
    // pushed, otherwise just the public half.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return Pkey(key);
}

// e = SM3(Z || msg), Z = SM3(ENTL || id || a || b || xG || yG || xA || yA);
// without an identity e = SM3(msg).
bool digest_e(const Curve &c, const char *id, size_t id_len, const uint8_t pub[kPointLen], const uint8_t *msg,
              size_t len, uint8_t e[VEXO_SM3_LEN]) {
    // One context serves both hashes: it is initialised for Z, finished, and then initialised
    // again for e.
    MdCtx md(EVP_MD_CTX_new());
    if (!md) return false;
    uint8_t z[VEXO_SM3_LEN];
    if (id_len > 0) {
        Bn p(BN_new()), a(BN_new()), b(BN_new());
        uint8_t ab[2 * kN], gen[kPointLen];
        size_t bits = id_len * 8;
        // ENTL is the identity's length in bits, high byte first. A 16-byte identity has 128 bits
        // and gives 0x00 0x80; the longest one allowed, 8191 bytes, has 65528 bits and gives 0xFF
        // 0xF8. One byte more would need a seventeenth bit, which is why callers check the length
        // first.
        const uint8_t entl[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
        // Z needs fixed-width fields, so a and b are padded to 32 bytes each, leading zeros
        // included.
        if (!p || !a || !b || !EC_GROUP_get_curve(c.group.get(), p.get(), a.get(), b.get(), c.bn.get()) ||
            BN_bn2binpad(a.get(), ab, kN) < 0 || BN_bn2binpad(b.get(), ab + kN, kN) < 0 ||
            EC_POINT_point2oct(c.group.get(), EC_GROUP_get0_generator(c.group.get()),
                               POINT_CONVERSION_UNCOMPRESSED, gen, kPointLen, c.bn.get()) != kPointLen)
            return false;
        // The order of these updates is part of the definition of Z, and both sides must hash the
        // same bytes. The + 1 skips the 0x04 prefix, since only the bare coordinates are hashed.
        if (!EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) || !EVP_DigestUpdate(md.get(), entl, 2) ||
            !EVP_DigestUpdate(md.get(), id, id_len) || !EVP_DigestUpdate(md.get(), ab, sizeof ab) ||
            !EVP_DigestUpdate(md.get(), gen + 1, 2 * kN) || !EVP_DigestUpdate(md.get(), pub + 1, 2 * kN) ||
            !EVP_DigestFinal_ex(md.get(), z, nullptr))
            return false;
    }
    return EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) &&
           (id_len == 0 || EVP_DigestUpdate(md.get(), z, sizeof z)) && EVP_DigestUpdate(md.get(), msg, len) &&
           EVP_DigestFinal_ex(md.get(), e, nullptr);
}

// The few DER pieces of an SM2 ciphertext.
struct DerReader {
    // The unread range: p moves forward with each element and end stays fixed. The reader owns no
    // memory, so the returned values point into the buffer being parsed.
    const uint8_t *p, *end;
    // Reads one element with the given tag and steps past it. For a SEQUENCE the value is its
    // whole content, which the caller parses with a second reader. After a failure p may already
    // have moved, so parsing must stop there.
    bool next(uint8_t tag, const uint8_t **value, size_t *len) {
        if (end - p < 2 || *p++ != tag) return false;
        size_t n = *p++;
        // A length below 0x80 is the byte itself. 0x81 and 0x82 announce one or two length bytes,
        // so 0x82 0x01 0x2C means 300. Other first bytes, the indefinite form 0x80 included, are
        // refused.
        if (n == 0x81 || n == 0x82) {
            size_t bytes = n & 0x7F;
            if (static_cast<size_t>(end - p) < bytes) return false;
            n = 0;
            for (size_t i = 0; i < bytes; i++)
                n = n << 8 | *p++;
        } else if (n > 0x7F) {
            return false;
        }
        // A declared length may not reach past the end, so callers can read the whole value
        // without another bounds check.
        if (static_cast<size_t>(end - p) < n) return false;
        *value = p;
        *len = n;
        p += n;
        return true;
    }
    // An INTEGER as 32 big-endian bytes.
    bool integer(uint8_t out[kN]) {
        const uint8_t *v;
        size_t n;
        if (!next(0x02, &v, &n)) return false;
        // DER puts a zero byte before a value whose top bit is set and drops other leading zeros,
        // so the content may be 33 bytes long or shorter than 32. Stripping zeros and aligning to
        // the right restores the fixed width: a 31-byte value gets one zero in front.
        while (n > 0 && *v == 0) {
            v++;
            n--;
        }
        if (n > kN) return false;
        memset(out, 0, kN - n);
        memcpy(out + kN - n, v, n);
        return true;
    }
};

// Writes tag and length in the shortest form DER permits and returns the header's size. A length
// of 100 takes 2 bytes, 200 takes 3 (0x81 0xC8) and 300 takes 4 (0x82 0x01 0x2C). Lengths must
// stay below 65536.
size_t put_header(uint8_t *out, uint8_t tag, size_t len) {
    out[0] = tag;
    if (len < 0x80) {
        out[1] = static_cast<uint8_t>(len);
        return 2;
    }
    if (len < 0x100) {
        out[1] = 0x81;
        out[2] = static_cast<uint8_t>(len);
        return 3;
    }
    out[1] = 0x82;
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    return 4;
}

// Writes a 32-byte big-endian number as a DER INTEGER, the reverse of DerReader::integer, and
// returns the bytes written, at most 35.
size_t put_integer(uint8_t *out, const uint8_t *v) {
    size_t skip = 0;
    // Stopping at the last byte keeps one content byte for the value zero, because an INTEGER may
    // not be empty.
    while (skip < kN - 1 && v[skip] == 0)
        skip++;
    // With the top bit set the number would read as negative, so a zero byte goes in front. For 00
    // 00 9A ... two bytes are skipped, one is added, and the length is 31.
    bool sign = v[skip] & 0x80;
    size_t n = put_header(out, 0x02, kN - skip + sign);
    if (sign) out[n++] = 0;
    memcpy(out + n, v + skip, kN - skip);
    return n + kN - skip;
}

size_t put_octets(uint8_t *out, const uint8_t *v, size_t len) {
    size_t n = put_header(out, 0x04, len);
    memcpy(out + n, v, len);
    return n + len;
}

// x, y, C3 and C2 (at most VEXO_SM2_MAX_PLAIN bytes) as DER, in a buffer of
// VEXO_SM2_MAX_CIPHER bytes.
size_t der_ciphertext(uint8_t *out, const uint8_t *x, const uint8_t *y, const uint8_t *c3, const uint8_t *c2,
                      size_t c2_len) {
    // The content is built apart because the size of the outer header depends on its length. At
    // worst it is 35 + 35 + 34 + 258 = 362 bytes, and the header brings the total to 366, within
    // both buffers.
    uint8_t body[VEXO_SM2_MAX_CIPHER];
    size_t n = put_integer(body, x);
    n += put_integer(body + n, y);
    n += put_octets(body + n, c3, VEXO_SM3_LEN);
    n += put_octets(body + n, c2, c2_len);
    size_t h = put_header(out, 0x30, n);
    memcpy(out + h, body, n);
    return h + n;
}

} // namespace

extern "C" {

int vexo_sm2_sign(const uint8_t d_raw[VEXO_SM2_KEY_LEN], const char *id, size_t id_len, const uint8_t *msg,
                  size_t len, uint8_t sig[VEXO_SM2_SIG_LEN]) {
    if (id_len > VEXO_SM2_MAX_ID) return VEXO_SM2_ERR_LEN;
    Curve c;
    if (!c.ok()) return VEXO_SM2_ERR_OP;
    Bn d;
    uint8_t pub[kPointLen], e[VEXO_SM3_LEN];
    // Only d is passed in, yet Z covers the signer's public key, so the point is derived here
    // before hashing.
    if (int ret = private_key(c, d_raw, d, pub); ret != VEXO_SM2_OK) return ret;
    Pkey key = make_key(pub, d.get());
    if (!key) return VEXO_SM2_ERR_KEY;
    if (!digest_e(c, id, id_len, pub, msg, len, e)) return VEXO_SM2_ERR_OP;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    uint8_t der[kDerSigMax];
    size_t der_len = sizeof der;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), der, &der_len, e, sizeof e) <= 0)
        return VEXO_SM2_ERR_OP;
    // d2i advances the pointer it is given, so it works on a copy. The DER integers vary in
    // length, and padding r and s to 32 bytes each gives the fixed r || s layout.
    const unsigned char *p = der;
    Sig s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!s || BN_bn2binpad(ECDSA_SIG_get0_r(s.get()), sig, kN) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(s.get()), sig + kN, kN) < 0)
        return VEXO_SM2_ERR_OP;
    return VEXO_SM2_OK;
}

int vexo_sm2_verify(const uint8_t x[VEXO_SM2_KEY_LEN], const uint8_t y[VEXO_SM2_KEY_LEN], const char *id,
                    size_t id_len, const uint8_t *msg, size_t len, const uint8_t sig[VEXO_SM2_SIG_LEN]) {
    if (id_len > VEXO_SM2_MAX_ID) return VEXO_SM2_ERR_LEN;
    Curve c;
    if (!c.ok()) return VEXO_SM2_ERR_OP;
    uint8_t pub[kPointLen], e[VEXO_SM3_LEN];
    if (!public_point(c, x, y, pub)) return VEXO_SM2_ERR_KEY;
    Pkey key = make_key(pub, nullptr);
    if (!key) return VEXO_SM2_ERR_KEY;
    if (!digest_e(c, id, id_len, pub, msg, len, e)) return VEXO_SM2_ERR_OP;
    Sig s(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. Until then they are
    // plain pointers, and the failure branch frees them itself; BN_free accepts null.
    BIGNUM *r = BN_bin2bn(sig, kN, nullptr), *sv = BN_bin2bn(sig + kN, kN, nullptr);
    if (!s || !r || !sv || !ECDSA_SIG_set0(s.get(), r, sv)) {
        BN_free(r);
        BN_free(sv);
        return VEXO_SM2_ERR_OP;
    }
    uint8_t der[kDerSigMax];
    // The first call only measures; the second writes the DER that EVP_PKEY_verify expects and
    // advances p.
    int der_len = i2d_ECDSA_SIG(s.get(), nullptr);
    unsigned char *p = der;
    if (der_len <= 0 || static_cast<size_t>(der_len) > sizeof der || i2d_ECDSA_SIG(s.get(), &p) != der_len)
        return VEXO_SM2_ERR_OP;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return VEXO_SM2_ERR_OP;
    // Any refusal of a well-formed request, r or s out of range included, is "does not verify".
    return EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), e, sizeof e) == 1 ? 1 : 0;
}

int vexo_sm2_encrypt(const uint8_t x[VEXO_SM2_KEY_LEN], const uint8_t y[VEXO_SM2_KEY_LEN], const uint8_t *msg,
                     size_t len, int form, uint8_t out[VEXO_SM2_MAX_CIPHER], size_t *out_len) {
    if (len > VEXO_SM2_MAX_PLAIN) return VEXO_SM2_ERR_LEN;
    Curve c;
    if (!c.ok()) return VEXO_SM2_ERR_OP;
    uint8_t pub[kPointLen];
    if (!public_point(c, x, y, pub)) return VEXO_SM2_ERR_KEY;
    Pkey key = make_key(pub, nullptr);
    if (!key) return VEXO_SM2_ERR_KEY;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    uint8_t der[VEXO_SM2_MAX_CIPHER];
    size_t der_len = 0;
    // OpenSSL writes as much as it announced, whatever room it is given.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &der_len, msg, len) <= 0)
        return VEXO_SM2_ERR_OP;
    // The announced size is compared with the buffer before the second call writes into it.
    if (der_len > sizeof der) return VEXO_SM2_ERR_LEN;
    if (EVP_PKEY_encrypt(ctx.get(), der, &der_len, msg, len) <= 0) return VEXO_SM2_ERR_OP;
    if (form == VEXO_SM2_DER) {
        memcpy(out, der, der_len);
        *out_len = der_len;
        return VEXO_SM2_OK;
    }
    // seq covers the outer SEQUENCE and r its content. r starts empty and gets its bounds from the
    // first successful read.
    DerReader seq{der, der + der_len}, r{};
    const uint8_t *c3, *c2;
    size_t seq_len, c3_len, c2_len;
    uint8_t cx[kN], cy[kN];
    if (!seq.next(0x30, &r.p, &seq_len)) return VEXO_SM2_ERR_OP;
    r.end = r.p + seq_len;
    if (!r.integer(cx) || !r.integer(cy) || !r.next(0x04, &c3, &c3_len) || c3_len != VEXO_SM3_LEN ||
        !r.next(0x04, &c2, &c2_len) || c2_len != len)
        return VEXO_SM2_ERR_OP;
    uint8_t *o = out;
    // Whatever is neither DER nor 04 C1 C2 C3 is laid out as C1 C3 C2. For 10 plaintext bytes the
    // result is 64 + 32 + 10 = 106 bytes, or 107 with the prefix.
    if (form == VEXO_SM2_04C1C2C3) *o++ = 0x04;
    memcpy(o, cx, kN);
    memcpy(o + kN, cy, kN);
    o += 2 * kN;
    if (form == VEXO_SM2_04C1C2C3) {
        memcpy(o, c2, c2_len);
        memcpy(o + c2_len, c3, VEXO_SM3_LEN);
    } else {
        memcpy(o, c3, VEXO_SM3_LEN);
        memcpy(o + VEXO_SM3_LEN, c2, c2_len);
    }
    *out_len = static_cast<size_t>(o - out) + VEXO_SM3_LEN + c2_len;
    return VEXO_SM2_OK;
}

int vexo_sm2_decrypt(const uint8_t d_raw[VEXO_SM2_KEY_LEN], const uint8_t *in, size_t len, int form,
                     uint8_t *out, size_t *out_len) {
    // Saved now because len is replaced below by the length of the rebuilt DER, which says nothing
    // about the caller's buffer.
    const size_t room = len; // what out holds
    uint8_t der[VEXO_SM2_MAX_CIPHER];
    if (form != VEXO_SM2_DER) {
        size_t extra = VEXO_SM2_RAW_EXTRA + (form == VEXO_SM2_04C1C2C3);
        // The first test keeps len - extra from wrapping around; the second keeps the rebuilt
        // ciphertext within der.
        if (len < extra || len - extra > VEXO_SM2_MAX_PLAIN) return VEXO_SM2_ERR_LEN;
        size_t c2_len = len - extra;
        const uint8_t *c1 = in + (form == VEXO_SM2_04C1C2C3);
        // With 107 bytes in the 04 form, C1 starts at 1, C2 at 65 and C3 at 75. With 106 bytes in
        // the other form, C1 starts at 0, C3 at 64 and C2 at 96.
        const uint8_t *c3 = form == VEXO_SM2_04C1C2C3 ? in + len - VEXO_SM3_LEN : c1 + 2 * kN;
        const uint8_t *c2 = form == VEXO_SM2_04C1C2C3 ? c1 + 2 * kN : c3 + VEXO_SM3_LEN;
        len = der_ciphertext(der, c1, c1 + kN, c3, c2, c2_len);
        in = der;
    }
    Curve c;
    if (!c.ok()) return VEXO_SM2_ERR_OP;
    Bn d;
    uint8_t pub[kPointLen];
    if (int ret = private_key(c, d_raw, d, pub); ret != VEXO_SM2_OK) return ret;
    Pkey key = make_key(pub, d.get());
    if (!key) return VEXO_SM2_ERR_KEY;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t need = 0;
    // The first call asks for the plaintext size, so out is not written unless the answer fits.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &need, in, len) <= 0 || need > room)
        return VEXO_SM2_ERR_OP;
    *out_len = need;
    return EVP_PKEY_decrypt(ctx.get(), out, out_len, in, len) > 0 ? VEXO_SM2_OK : VEXO_SM2_ERR_OP;
}

int vexo_sm3(const uint8_t *data, size_t len, uint8_t out[VEXO_SM3_LEN]) {
    return EVP_Digest(data, len, out, nullptr, EVP_sm3(), nullptr) == 1 ? 0 : -1;
}

// HMAC takes the key length as an int, hence the limit ahead of the cast.
int vexo_sm3_hmac(const uint8_t *data, size_t len, const uint8_t *key, size_t key_len,
                  uint8_t out[VEXO_SM3_LEN]) {
    unsigned int n = 0;
    if (key_len > INT_MAX) return -1;
    return HMAC(EVP_sm3(), key, static_cast<int>(key_len), data, len, out, &n) && n == VEXO_SM3_LEN ? 0 : -1;
}

int vexo_sm4_crypt(int cbc, int encrypt, const uint8_t key[VEXO_SM4_BLOCK], const uint8_t iv[VEXO_SM4_BLOCK],
                   const uint8_t *in, size_t len, uint8_t *out) {
    // EVP counts bytes in int, so len has to fit one before the cast below.
    if (len % VEXO_SM4_BLOCK != 0 || len > INT_MAX - VEXO_SM4_BLOCK) return -1;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    // With padding off, whole blocks in give the same number of bytes out. out may be the same
    // buffer as in, which the padding code in the Lua binding relies on.
    if (!ctx ||
        !EVP_CipherInit_ex(ctx.get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key, cbc ? iv : nullptr,
                           encrypt ? 1 : 0) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
        !EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) ||
        !EVP_CipherFinal_ex(ctx.get(), out + n, &tail))
        return -1;
    return static_cast<size_t>(n + tail) == len ? 0 : -1;
}

} // extern "C"
