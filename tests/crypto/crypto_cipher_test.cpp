// Cipher paddings, refusals and the authentication tag, and a cross-check of
// several ciphers against the openssl command line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crypto_fakes.h"
#include "vexo_crypto.h"

namespace {

using Result = CipherResult;

// Encrypts when the last argument is true, otherwise decrypts. The tests read ret as 0 for success
// and -1 for failure. For the authenticated ciphers, out is the text followed by the tag, and
// decryption expects the two joined in the same way.
Result run(const char *cipher, const char *pad, const std::string &key, const std::string &iv,
           const std::string &in, bool encrypt) {
    return cipher_request(cipher, pad, key, iv, in, encrypt);
}

// 16 bytes, the AES-128 key size. Tests that need 32 bytes use it twice in a row.
const std::string kKey = unhex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kIv = unhex("000102030405060708090a0b0c0d0e0f");

// Each test starts with an empty log and must end with no live blocks, so a refusal that leaks
// memory fails the test even if its return value is right.
class CryptoPadding : public ::testing::Test {
  protected:
    void SetUp() override { fakes::log_lines().clear(); }
    void TearDown() override { EXPECT_EQ(fakes::live_blocks(), 0u); }
    // Looks for a part of the log gathered since the last clear, so a message from an earlier step
    // of the same test matches too.
    bool logged(const std::string &line) { return fakes::log_lines().find(line) != std::string::npos; }
};

TEST_F(CryptoPadding, EcbPkcs7AddsAWholeBlockToAlignedInput) {
    std::string plain(16, 'p');
    Result enc = run("AES-128-ECB", "PKCS7", kKey, "", plain, true);
    ASSERT_EQ(enc.ret, 0);
    ASSERT_EQ(enc.out.size(), 32u);
    // Decrypting with NONE leaves the padding in view: 16 bytes of value 16, a whole block.
    // Without it, the reader could not tell padding from data that happens to end the same way.
    EXPECT_EQ(run("AES-128-ECB", "NONE", kKey, "", enc.out, false).out.substr(16), std::string(16, '\x10'));
    EXPECT_EQ(run("AES-128-ECB", "PKCS7", kKey, "", enc.out, false).out, plain);
    // Three bytes take 13 bytes of padding, which makes one block.
    Result short_enc = run("AES-128-ECB", "PKCS7", kKey, "", "abc", true);
    ASSERT_EQ(short_enc.out.size(), 16u);
    EXPECT_EQ(run("AES-128-ECB", "PKCS7", kKey, "", short_enc.out, false).out, "abc");
}

TEST_F(CryptoPadding, EcbZeroAndZeros) {
    Result enc = run("AES-128-ECB", "ZERO", kKey, "", "0123456789", true);
    ASSERT_EQ(enc.ret, 0);
    ASSERT_EQ(enc.out.size(), 16u);
    EXPECT_TRUE(logged("1/crypto zero padding"));
    // Ten characters get six zeros, and decryption leaves them in place, so the caller must know
    // the real length.
    EXPECT_EQ(run("AES-128-ECB", "ZERO", kKey, "", enc.out, false).out,
              std::string("0123456789") + std::string(6, '\0'));
    // ZEROS is Mbed TLS's own mode, which ECB does not pad.
    EXPECT_EQ(run("AES-128-ECB", "ZEROS", kKey, "", "0123456789", true).ret, -1);
    EXPECT_TRUE(logged("mbedtls_cipher_update fail"));
    // Without padding, ECB takes whole blocks only, and 17 bytes are one too many.
    EXPECT_EQ(run("AES-128-ECB", "NONE", kKey, "", std::string(17, 'x'), true).ret, -1);
}

// Plaintext blocks whose last bytes are not a valid pad, encrypted without
// padding, must be refused when decrypted with PKCS7.
TEST_F(CryptoPadding, EcbPkcs7RefusesBadPads) {
    // The pad length is the last byte. 0x11 is 17, more than the 16 bytes present. In the last
    // case 0x20 is 32, which equals the length of the data but is more than one block. The 0 is
    // appended as a char because the string literal "\x00" would append nothing.
    const std::string bad_blocks[] = {
        std::string(15, 'a') + '\x00',                           // pad length 0
        std::string(15, 'a') + '\x11',                           // longer than the data
        std::string(11, 'a') + "\x05\x05\x05\x04\x05",           // one pad byte differs
        std::string(16, 'a') + std::string(15, '\x10') + '\x20', // two blocks, last pad too long
    };
    for (const std::string &block : bad_blocks) {
        Result enc = run("AES-128-ECB", "NONE", kKey, "", block, true);
        ASSERT_EQ(enc.ret, 0);
        // Cleared for each block, so the message found below belongs to this refusal.
        fakes::log_lines().clear();
        EXPECT_EQ(run("AES-128-ECB", "PKCS7", kKey, "", enc.out, false).ret, -1) << hex(block);
        EXPECT_TRUE(logged("4/crypto get_pkcs_padding fail 0x6200 AES-128-ECB")) << fakes::log_lines();
    }
    // A corrupted last block of a real ciphertext.
    Result enc = run("AES-128-ECB", "PKCS7", kKey, "", "hello", true);
    // In ECB one changed ciphertext bit scrambles the whole decrypted block, so its end no longer
    // forms a valid pad.
    enc.out[15] ^= 1;
    EXPECT_EQ(run("AES-128-ECB", "PKCS7", kKey, "", enc.out, false).ret, -1);
}

TEST_F(CryptoPadding, CbcPaddingsRoundTrip) {
    for (const char *pad : {"PKCS7", "ONE_AND_ZEROS", "ZEROS_AND_LEN", "ZEROS"}) {
        // One byte, one short of a block, exactly a block, and one past two blocks. The text has
        // no zeros at its end, which matters for ZEROS, since removing that padding would take
        // them as well.
        for (size_t len : {1u, 15u, 16u, 33u}) {
            std::string plain(len, 'q');
            Result enc = run("AES-128-CBC", pad, kKey, kIv, plain, true);
            ASSERT_EQ(enc.ret, 0) << pad << " " << len;
            EXPECT_EQ(enc.out.size() % 16, 0u);
            EXPECT_EQ(run("AES-128-CBC", pad, kKey, kIv, enc.out, false).out, plain) << pad << " " << len;
        }
    }
    Result enc = run("AES-128-CBC", "PKCS7", kKey, kIv, "some text", true);
    // The nine characters fill a single block, so this change garbles all of it, padding included.
    enc.out.back() ^= 0x40;
    EXPECT_EQ(run("AES-128-CBC", "PKCS7", kKey, kIv, enc.out, false).ret, -1);
    EXPECT_TRUE(logged("mbedtls_cipher_finish fail"));
}

// Empty input is an error for each mode listed, even for CTR, which needs no padding and no whole
// blocks.
TEST_F(CryptoPadding, EmptyOrShortInputToDecrypt) {
    const struct {
        const char *cipher;
        const char *pad;
        std::string iv;
        std::string in;
    } cases[] = {
        {"AES-128-ECB", "PKCS7", "", ""},
        {"AES-128-ECB", "ZERO", "", ""},
        {"AES-128-CBC", "PKCS7", kIv, ""},
        {"AES-128-CBC", "NONE", kIv, ""},
        {"AES-128-CTR", "NONE", kIv, ""},
        {"AES-128-GCM", "", kIv.substr(0, 12), ""},
        {"AES-128-GCM", "", kIv.substr(0, 12), std::string(15, 't')}, // shorter than the tag
        {"AES-128-ECB", "PKCS7", "", std::string(15, 'x')},           // not a whole block
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.cipher, c.pad, kKey, c.iv, c.in, false).ret, -1) << c.cipher << " " << c.in.size();
}

TEST_F(CryptoPadding, AeadTagIsProducedAndChecked) {
    // 12 bytes, a nonce length that GCM, CCM and ChaCha20-Poly1305 all take.
    const std::string nonce = unhex("cafebabefacedbaddecaf888");
    for (const char *cipher : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305", "AES-128-CCM"}) {
        // The name decides the key size: 16 bytes if it contains 128, otherwise 32. A cipher with
        // another key size needs its own rule here.
        std::string key = strstr(cipher, "128") ? kKey : kKey + kKey;
        std::string plain = "attack at dawn, bring snacks";
        Result enc = run(cipher, "", key, nonce, plain, true);
        ASSERT_EQ(enc.ret, 0) << cipher << fakes::log_lines();
        ASSERT_EQ(enc.out.size(), plain.size() + VEXO_CRYPTO_TAG_LEN) << cipher;
        EXPECT_EQ(run(cipher, "", key, nonce, enc.out, false).out, plain) << cipher;
        // The text has 28 bytes, so the changed bytes are 0, 28 and the last one. Each must make
        // decryption fail, not just return altered text.
        for (size_t at : {size_t{0}, plain.size(), enc.out.size() - 1}) { // text, first and last tag byte
            std::string bad = enc.out;
            bad[at] ^= 1;
            EXPECT_EQ(run(cipher, "", key, nonce, bad, false).ret, -1) << cipher << " flipped at " << at;
        }
        // The nonce is not part of the output, so the decrypting side must supply the same one. A
        // single changed bit fails the tag check.
        std::string other_nonce = nonce;
        other_nonce[0] ^= 1;
        EXPECT_EQ(run(cipher, "", key, other_nonce, enc.out, false).ret, -1) << cipher;
        EXPECT_EQ(run(cipher, "", key, "", plain, true).ret, -1) << cipher << " without an iv";
    }
    // The log is not cleared inside the loop, so the message from the first cipher is still there.
    EXPECT_TRUE(logged("4/crypto AES-128-GCM needs an iv"));
    EXPECT_TRUE(logged("mbedtls_cipher_auth_decrypt fail"));
}

// The failures come at successive steps: the cipher lookup, then a 16-byte key for a 256-bit
// cipher, then an 8-byte IV where CBC needs 16. Each step logs its own message.
TEST_F(CryptoPadding, SetUpFailuresAreReported) {
    EXPECT_EQ(run("AES-128-XYZ", "PKCS7", kKey, "", "abc", true).ret, -1);
    EXPECT_TRUE(logged("4/crypto mbedtls_cipher_info fail AES-128-XYZ not support"));
    EXPECT_EQ(run("aes-128-ecb", "PKCS7", kKey, "", "abc", true).ret, -1) << "names are case-sensitive";
    EXPECT_EQ(run("AES-256-CBC", "PKCS7", kKey, kIv, "abc", true).ret, -1);
    EXPECT_TRUE(logged("mbedtls_cipher_setkey fail"));
    EXPECT_EQ(run("AES-128-CBC", "PKCS7", kKey, kIv.substr(0, 8), "abc", true).ret, -1);
    EXPECT_TRUE(logged("mbedtls_cipher_set_iv fail"));
}

// --- openssl cross-check ----------------------------------------------------

std::string temp_path(const char *name) {
    // The process id keeps test programs that run side by side apart. Within one process the same
    // name gives the same path.
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/vx_crypto_" + std::to_string(getpid()) + "_" + name;
}

// The stream is a temporary that closes at the end of the statement, so the data is on file before
// openssl opens it.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool have_openssl() {
    return system("command -v openssl >/dev/null 2>&1") == 0;
}

// openssl enc in the given direction; "fail" when it refuses.
std::string openssl_enc(const char *name, bool pad, const std::string &key, const std::string &iv,
                        const std::string &in, bool encrypt) {
    std::string src = temp_path("in"), dst = temp_path("out");
    write_file(src, in);
    // Key and IV are passed as hex. ECB has no IV, so the option is left out, and -nopad is needed
    // because openssl otherwise adds PKCS7 padding to block modes.
    std::string cmd = std::string("openssl enc ") + (encrypt ? "-e" : "-d") + " -" + name + " -K " +
                      hex(key) + (iv.empty() ? "" : " -iv " + hex(iv)) + (pad ? "" : " -nopad") + " -in " +
                      src + " -out " + dst + " 2>/dev/null";
    std::string out = system(cmd.c_str()) == 0 ? read_file(dst) : "fail";
    // Both files are removed whether or not openssl succeeded, so the next call, which uses the
    // same names, finds no old output.
    unlink(src.c_str());
    unlink(dst.c_str());
    return out;
}

TEST(CryptoOpenssl, CiphersAgreeBothWays) {
    if (!have_openssl()) GTEST_SKIP() << "openssl is not on PATH";
    const struct {
        const char *ours;
        const char *theirs;
        // Lengths in bytes. Triple DES has 8-byte blocks, hence its shorter IV.
        size_t key, iv;
        bool padded; // PKCS7 on both sides, else no padding
    } ciphers[] = {
        {"AES-128-ECB", "aes-128-ecb", 16, 0, true},
        {"AES-256-ECB", "aes-256-ecb", 32, 0, true},
        {"AES-128-CBC", "aes-128-cbc", 16, 16, true},
        {"AES-256-CBC", "aes-256-cbc", 32, 16, true},
        {"AES-192-CTR", "aes-192-ctr", 24, 16, false},
        {"AES-128-CFB128", "aes-128-cfb", 16, 16, false},
        {"AES-256-OFB", "aes-256-ofb", 32, 16, false},
        {"DES-EDE3-CBC", "des-ede3-cbc", 24, 8, true},
        {"CAMELLIA-128-CBC", "camellia-128-cbc", 16, 16, true},
        {"AES-192-CBC", "aes-192-cbc", 24, 16, true},
    };
    uint32_t seed = 7;
    // A linear congruential generator with a fixed seed, so each run tests the same data. The
    // state carries over between calls, which gives keys, IVs and texts different bytes. Bits 16
    // to 23 are used because the low bits of such a generator repeat quickly: seed 7 steps to
    // 3429651764, whose byte there is 0x6C.
    auto bytes = [&seed](size_t n) {
        std::string s(n, '\0');
        for (char &c : s)
            c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
        return s;
    };
    for (const auto &c : ciphers) {
        std::string key = bytes(c.key), iv = bytes(c.iv);
        // Sizes on both sides of a 16-byte block, plus a longer text that ends inside a block.
        for (size_t len : {1u, 15u, 16u, 17u, 100u}) {
            std::string plain = bytes(len);
            const char *pad = c.padded ? "PKCS7" : "NONE";
            Result ours = run(c.ours, pad, key, iv, plain, true);
            ASSERT_EQ(ours.ret, 0) << c.ours << fakes::log_lines();
            std::string theirs = openssl_enc(c.theirs, c.padded, key, iv, plain, true);
            EXPECT_EQ(hex(ours.out), hex(theirs)) << c.ours << " " << len;
            // Decrypts openssl's output, not our own, so an error made the same way in both our
            // directions cannot cancel out.
            EXPECT_EQ(hex(run(c.ours, pad, key, iv, theirs, false).out), hex(plain)) << c.ours << " " << len;
        }
    }
}

} // namespace
