// Published known-answer vectors through every route of the backend:
// MD5 (RFC 1321), SHA-1/SHA-2 (FIPS 180 examples), HMAC (RFC 2202, RFC 4231),
// AES (FIPS 197, SP 800-38A), AES-GCM (the GCM submission's test cases) and
// base64 (RFC 4648).
#include <gtest/gtest.h>

#include <string>

#include "crypto_fakes.h"
#include "vexo_crypto.h"

namespace {

// The data is a std::string so that its length travels with it, and the digest is lower-case hex
// to match what hex() produces.
struct MdCase {
    const char *md;
    std::string data;
    const char *digest;
};

const std::string kAbc = "abc";
// 56 bytes, or 448 bits. SHA-1 and SHA-256 append at least one padding byte and an 8-byte length,
// and 56 + 1 + 8 = 65 exceeds the 64-byte block, so the padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same edge for SHA-512: with one padding byte and a 16-byte length it comes to
// 129, just over the 128-byte block.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";

// Uses the strings above, which are initialised first because they are defined earlier in the same
// file. The SHA row expects the SHA-1 digest, so both names must reach the same algorithm. The
// million-byte row runs through many blocks in one call.
const MdCase kDigests[] = {
    {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", kAbc, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"SHA1", kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA", kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA224", kAbc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"SHA256", kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA384", kAbc,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA512", kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce8"
     "0e2a9ac94fa54ca49f"},
    {"SHA512", k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329e"
     "eb6dd26"
     "545e96e55b874be909"},
};

TEST(CryptoDigest, PublishedVectorsByName) {
    for (const MdCase &c : kDigests) {
        uint8_t out[VEXO_CRYPTO_MD_MAX];
        // A null key of length 0 asks for the plain digest. The return value is the digest's
        // length in bytes, or -1 on failure, so it also tells how much of out to compare.
        int n = vexo_crypto_md(c.md, c.data.data(), c.data.size(), out, nullptr, 0);
        ASSERT_GT(n, 0) << c.md;
        EXPECT_EQ(hex(out, n), c.digest) << c.md << " of " << c.data.size() << " bytes";
    }
}

// The same vectors fed in uneven pieces through a stream.
TEST(CryptoDigest, StreamingMatchesOneCall) {
    for (const MdCase &c : kDigests) {
        // Zeroing the stream sets key_len to 0, which together with the null key selects a plain
        // digest and not an HMAC.
        vexo_crypt_stream_t s{};
        ASSERT_EQ(vexo_crypto_md_init(c.md, nullptr, &s), 0) << c.md;
        // The steps grow as 1, 4, 13, 40, 121, so pieces start and end at odd places within a
        // block. The 112-byte text goes in as 1, 4, 13, 40 and then the remaining 54, because
        // std::min caps the last step. For empty data the loop never runs, and init followed
        // directly by finish must still give the right digest.
        for (size_t off = 0, step = 1; off < c.data.size(); off += step, step = step * 3 + 1)
            ASSERT_EQ(vexo_crypto_md_update(c.data.data() + off, std::min(step, c.data.size() - off), &s), 0);
        uint8_t out[VEXO_CRYPTO_MD_MAX];
        int n = vexo_crypto_md_finish(out, &s);
        ASSERT_GT(n, 0);
        EXPECT_EQ(hex(out, n), c.digest) << c.md;
        // Finishing clears ctx, and the two calls after it must then be refused. The block count
        // at the end of the test shows that the context was released as well.
        EXPECT_EQ(s.ctx, nullptr);
        EXPECT_EQ(vexo_crypto_md_update("x", 1, &s), -1) << "a finished stream takes no more data";
        EXPECT_EQ(vexo_crypto_md_finish(out, &s), -1);
    }
    EXPECT_EQ(fakes::live_blocks(), 0u);
}

TEST(CryptoDigest, SimpleFunctionsAndNames) {
    uint8_t out[VEXO_CRYPTO_MD_MAX];
    // The simple functions return 0 for success and not a length, so each comparison has to supply
    // its own digest size.
    EXPECT_EQ(vexo_crypto_md5_simple("abc", 3, out), 0);
    EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(vexo_crypto_sha1_simple("abc", 3, out), 0);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(vexo_crypto_sha256_simple("abc", 3, out), 0);
    EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(vexo_crypto_sha512_simple("abc", 3, out), 0);
    // Four bytes are enough to show that SHA-512 was chosen; the table above checks the full
    // digest.
    EXPECT_EQ(hex(out, 4), "ddaf35a1");

    EXPECT_EQ(vexo_crypto_md("SHA256", "abc", 3, out, nullptr, 0), 32);
    // Names must match exactly: lower case, an added hyphen, an empty name and an unknown
    // algorithm are all refused, both in one call and as a stream.
    for (const char *bad : {"sha256", "SHA-256", "", "WHIRLPOOL"}) {
        EXPECT_EQ(vexo_crypto_md(bad, "abc", 3, out, nullptr, 0), -1) << bad;
        vexo_crypt_stream_t s{};
        EXPECT_EQ(vexo_crypto_md_init(bad, nullptr, &s), -1) << bad;
        // A failed init must leave ctx null, so the caller has nothing to finish or release.
        EXPECT_EQ(s.ctx, nullptr);
    }
    EXPECT_EQ(vexo_crypto_md(nullptr, "abc", 3, out, nullptr, 0), -1);
}

// Keys and data are std::string because some rows hold raw bytes, such as 0xaa repeated, and need
// an exact length.
struct HmacCase {
    const char *md;
    std::string key;
    std::string data;
    const char *mac;
};

// 131 bytes is longer than the 64-byte block of SHA-256 and the 128-byte block of SHA-512, so with
// either of them HMAC has to hash the key before using it.
const std::string kBigKey(131, '\xaa');
const std::string kLongData =
    "This is a test using a larger than block-size key and a larger than block-size data. The "
    "key needs to be hashed before being used by the HMAC algorithm.";
// The 25 bytes 0x01 to 0x19, a key whose bytes all differ, so a misplaced or reordered key byte
// would change the result.
const std::string kKey25 = unhex("0102030405060708090a0b0c0d0e0f10111213141516171819");

// The test below picks rows 0, 2, 5 and 7 by index for the simple functions, so new rows belong at
// the end. A row inserted earlier would pair those calls with the wrong key or MAC.
const HmacCase kHmacs[] = {
    // RFC 2202
    {"MD5", std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"MD5", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {"SHA1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"SHA1", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    // RFC 4231 test cases 1, 2, 3, 4, 6, 7
    {"SHA224", std::string(20, '\x0b'), "Hi There",
     "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {"SHA256", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"SHA384", std::string(20, '\x0b'), "Hi There",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {"SHA512", std::string(20, '\x0b'), "Hi There",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914"
     "eeb61f1"
     "702e696c203a126854"},
    {"SHA256", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"SHA512", "Jefe", "what do ya want for nothing?",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a"
     "34d4a6b"
     "4b636e070a38bce737"},
    {"SHA256", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"SHA512", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a33"
     "7bee894"
     "2674278859e13292fb"},
    {"SHA256", kKey25, std::string(50, '\xcd'),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"SHA512", kKey25, std::string(50, '\xcd'),
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f1974"
     "1120c4f"
     "2de2adebeb10a298dd"},
    {"SHA256", kBigKey, "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"SHA512", kBigKey, "Test Using Larger Than Block-Size Key - Hash Key First",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f7"
     "3f63f0a"
     "ec8b915a985d786598"},
    {"SHA256", kBigKey, kLongData, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"SHA512", kBigKey, kLongData,
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676f"
     "b6de044"
     "6065c97440fa8c6a58"},
};

TEST(CryptoHmac, PublishedVectorsThreeWays) {
    for (const HmacCase &c : kHmacs) {
        uint8_t out[VEXO_CRYPTO_MD_MAX];
        int n = vexo_crypto_md(c.md, c.data.data(), c.data.size(), out, c.key.data(), c.key.size());
        ASSERT_GT(n, 0) << c.md;
        EXPECT_EQ(hex(out, n), c.mac) << c.md << " key of " << c.key.size();

        vexo_crypt_stream_t s{};
        // md_init takes the key without a length and reads it from the stream, so key_len must be
        // set before the call.
        s.key_len = c.key.size();
        ASSERT_EQ(vexo_crypto_md_init(c.md, c.key.data(), &s), 0);
        // Splits the message into two updates, for example 28 bytes into 14 and 14. An odd length
        // would put the extra byte in the second part.
        size_t half = c.data.size() / 2;
        vexo_crypto_md_update(c.data.data(), half, &s);
        vexo_crypto_md_update(c.data.data() + half, c.data.size() - half, &s);
        // The stream must report the same length as the single call, since n is used again for the
        // comparison.
        ASSERT_EQ(vexo_crypto_md_finish(out, &s), n);
        EXPECT_EQ(hex(out, n), c.mac) << c.md << " streamed";
    }
    uint8_t out[VEXO_CRYPTO_MD_MAX];
    // Row 5 is SHA256 with twenty 0x0b bytes as the key and "Hi There" as the data, which is why
    // the literal and its length 8 are passed here. Rows 0, 2 and 7 share that text, with a
    // 16-byte key for MD5 and 20-byte keys for the others.
    const std::string &k = kHmacs[5].key;
    ASSERT_EQ(vexo_crypto_hmac_sha256_simple("Hi There", 8, k.data(), k.size(), out), 0);
    EXPECT_EQ(hex(out, 32), kHmacs[5].mac);
    ASSERT_EQ(vexo_crypto_hmac_md5_simple("Hi There", 8, kHmacs[0].key.data(), 16, out), 0);
    EXPECT_EQ(hex(out, 16), kHmacs[0].mac);
    ASSERT_EQ(vexo_crypto_hmac_sha1_simple("Hi There", 8, kHmacs[2].key.data(), 20, out), 0);
    EXPECT_EQ(hex(out, 20), kHmacs[2].mac);
    ASSERT_EQ(vexo_crypto_hmac_sha512_simple("Hi There", 8, kHmacs[7].key.data(), 20, out), 0);
    EXPECT_EQ(hex(out, 64), kHmacs[7].mac);
    EXPECT_EQ(fakes::live_blocks(), 0u);
}

// Key, IV and both texts are hex and go through unhex() before use. An empty IV string stands for
// a mode that takes none.
struct CipherCase {
    const char *what;
    const char *cipher;
    const char *pad;
    const char *key;
    const char *iv;
    const char *plain;
    const char *cipher_text; // for AEAD ciphers: ciphertext then the 16-byte tag
};

// The ECB and CBC rows use NONE because their texts are whole 16-byte blocks and the published
// results have no padding block; PKCS7 would add one and break the comparison. In GCM test case 3,
// 64 bytes of text give 64 + 16 = 80 bytes of output. The last row has no text at all, so its
// output is just the 16-byte tag.
const CipherCase kCiphers[] = {
    {"FIPS 197 C.1", "AES-128-ECB", "NONE", "000102030405060708090a0b0c0d0e0f", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS 197 C.2", "AES-192-ECB", "NONE", "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS 197 C.3", "AES-256-ECB", "NONE",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.1.1", "AES-128-ECB", "NONE", "2b7e151628aed2a6abf7158809cf4f3c", "",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
    {"SP 800-38A F.2.1", "AES-128-CBC", "NONE", "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {"SP 800-38A F.5.1", "AES-128-CTR", "NONE", "2b7e151628aed2a6abf7158809cf4f3c",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "6bc1bee22e409f96e93d7e117393172a",
     "874d6191b620e3261bef6864990db6ce"},
    {"GCM test case 2", "AES-128-GCM", "", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"GCM test case 3", "AES-128-GCM", "", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf"
     "5aa0de6"
     "57ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b3"
     "96a0aac"
     "973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
    {"GCM test case 1, empty text: the tag alone", "AES-128-GCM", "", "00000000000000000000000000000000",
     "000000000000000000000000", "", "58e2fccefa7e3061367f1d57a4e7455a"},
};

// Runs one request; the output as hex, or "fail".
std::string crypt(const char *cipher, const char *pad, const std::string &key, const std::string &iv,
                  const std::string &in, bool encrypt) {
    CipherResult r = cipher_request(cipher, pad, key, iv, in, encrypt);
    // "fail" can't be mistaken for hex, because it contains letters that are not hex digits. It
    // also keeps a failure apart from a successful empty output, which is what decrypting the
    // tag-only GCM row gives.
    return r.ret == 0 ? hex(r.out) : "fail";
}

// Each row is encrypted and compared with the published result, then that published result is
// decrypted, not the output just made. A fault that cancels itself out over a round trip would
// therefore still show. For GCM the decryption input includes the tag.
TEST(CryptoCipher, PublishedVectorsBothWays) {
    for (const CipherCase &c : kCiphers) {
        std::string key = unhex(c.key), iv = unhex(c.iv), plain = unhex(c.plain), ct = unhex(c.cipher_text);
        EXPECT_EQ(crypt(c.cipher, c.pad, key, iv, plain, true), c.cipher_text) << c.what;
        EXPECT_EQ(crypt(c.cipher, c.pad, key, iv, ct, false), c.plain) << c.what;
    }
    EXPECT_EQ(fakes::live_blocks(), 0u);
}

TEST(CryptoBase64, Rfc4648Vectors) {
    // The lengths 0 to 6 cover each remainder of three: one byte left over ends in "==", two end
    // in "=", and a full group has no padding.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, text] : cases) {
        // The longest text is eight characters, so 16 bytes hold it with its terminator. The same
        // buffer takes the decoded bytes afterwards, as the text is compared before it is
        // overwritten.
        char buf[16];
        size_t n = 0;
        ASSERT_EQ(vexo_crypto_base64_encode(buf, sizeof buf, &n, plain, strlen(plain)), 0);
        // The count leaves out the terminator, so the string is built from exactly n characters.
        EXPECT_EQ(std::string(buf, n), text);
        ASSERT_EQ(vexo_crypto_base64_decode(buf, sizeof buf, &n, text, strlen(text)), 0);
        EXPECT_EQ(std::string(buf, n), plain);
    }
    // Six bytes encode to 6 / 3 * 4 = 8 characters, too many for this buffer. The call fails but
    // still reports the size it needs, so a caller can allocate that much and try again.
    char small[4];
    size_t need = 0;
    EXPECT_EQ(vexo_crypto_base64_encode(small, sizeof small, &need, "foobar", 6), -1);
    EXPECT_EQ(need, 9u) << "eight characters and the terminator";
    size_t n = 0;
    EXPECT_EQ(vexo_crypto_base64_decode(small, sizeof small, &n, "Zm9v!mFy", 8), -1);
}

} // namespace
