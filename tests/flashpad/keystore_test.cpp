// Key text decoding, the key-storing record and the secrets setting,
// cross-checked with the openssl command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os.h"

namespace {
// The string is sized to two digits per byte first, so Hex_Encode can write into it directly. A
// 32-byte key gives the 64 digits openssl takes after -K for AES-256.
std::string Hex(const uint8_t *d, size_t n) {
    std::string s(2 * n, '0');
    Hex_Encode(d, uint32_t(n), s.data());
    return s;
}

// Runs openssl on `in`; returns its raw output.
std::vector<uint8_t> OpenSSL(const std::string &args, const std::vector<uint8_t> &in) {
    // mkstemp overwrites the X's in place, so the path has to be a writable array. The input goes
    // through a file because popen gives a pipe in one direction only, used here for the output.
    char path[] = "/tmp/fp_ossl_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, in.data(), in.size()), ssize_t(in.size()));
    close(fd);
    std::string cmd = "openssl " + args + " < " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    uint8_t buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.insert(out.end(), buf, buf + n);
    // EXPECT is used because ASSERT needs a void function; the temporary file is then removed even
    // when openssl fails.
    EXPECT_EQ(pclose(p), 0) << cmd;
    unlink(path);
    return out;
}

// A key file's text for a given image IV and key, made with openssl.
std::string MakeKeyText(const FlashpadSecrets &s, const uint8_t iv[16], const uint8_t key[16]) {
    // Sixteen groups of four bytes, each an IV byte, a filler, a key byte and a filler. For i = 2,
    // bytes 8 to 11 are iv[2], 0x02, key[2] and 0xA2.
    std::vector<uint8_t> blob(64);
    for (int i = 0; i < 16; i++) {
        blob[4 * i] = iv[i];
        blob[4 * i + 1] = uint8_t(i);
        blob[4 * i + 2] = key[i];
        blob[4 * i + 3] = uint8_t(0xA0 + i);
    }
    // 64 bytes are four whole AES blocks, so -nopad keeps the size and the text is 128 digits.
    // With padding it would be 80 bytes and 160 digits.
    auto enc = OpenSSL("enc -aes-256-cbc -nopad -K " + Hex(s.k2, 32) + " -iv " + Hex(s.iv2, 16), blob);
    return Hex(enc.data(), enc.size());
}

TEST(KeyStore, DecodeKeyText) {
    FlashpadSecrets s;
    Secrets_Default(&s);
    uint8_t iv[16], key[16];
    for (int i = 0; i < 16; i++) {
        iv[i] = uint8_t(0x10 + i);
        key[i] = uint8_t(0xC0 + i);
    }
    std::string text = MakeKeyText(s, iv, key);
    ASSERT_EQ(text.size(), 128u);
    uint8_t got_iv[16], got_key[16];
    ASSERT_EQ(Key_Decode(s, text.c_str(), got_iv, got_key), 0);
    EXPECT_EQ(0, memcmp(got_iv, iv, 16));
    EXPECT_EQ(0, memcmp(got_key, key, 16));

    // Digit 20 is the high half of encrypted byte 10. One character that is not hex, or a text one
    // digit short, must fail the whole decode.
    std::string bad = text;
    bad[20] = 'x';
    EXPECT_EQ(Key_Decode(s, bad.c_str(), got_iv, got_key), -1);
    EXPECT_EQ(Key_Decode(s, text.substr(0, 127).c_str(), got_iv, got_key), -1);
}

TEST(KeyStore, StoreRecordUnwrapsWithOpenSSL) {
    FlashpadSecrets s;
    Secrets_Default(&s);
    uint8_t iv[16], key[16], chip[16];
    for (int i = 0; i < 16; i++) {
        iv[i] = uint8_t(i);
        key[i] = uint8_t(0xF0 - i);
        chip[i] = uint8_t(0x30 + 3 * i);
    }
    const uint64_t tick = 0x0000012345678ABCull;
    uint8_t rec[kKeyRecordSize];
    ASSERT_EQ(Key_BuildStoreRecord(s, tick, chip, iv, key, rec), 0);

    // In the first 64 bytes, once decrypted, 0-7 hold the tick, 8-39 the wrapped IV and key, and
    // 40-55 the MD5 of bytes 0-39. Bytes 56-63 are not checked.
    auto plain = OpenSSL("enc -d -aes-256-cbc -nopad -K " + Hex(s.k2, 32) + " -iv " + Hex(s.iv2, 16),
                         std::vector<uint8_t>(rec, rec + 64));
    ASSERT_EQ(plain.size(), 64u);
    uint8_t t[8];
    Put_U64LE(t, tick);
    EXPECT_EQ(0, memcmp(plain.data(), t, 8));
    auto md5 = OpenSSL("dgst -md5 -binary", std::vector<uint8_t>(plain.begin(), plain.begin() + 40));
    EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 40, plain.begin() + 56), md5);

    // The inner key is tick, chip ID, tick: 8 + 16 + 8 = 32 bytes. A record built for another chip
    // or tick therefore does not unwrap to the same IV and key.
    uint8_t wrap[32];
    memcpy(wrap, t, 8);
    memcpy(wrap + 8, chip, 16);
    memcpy(wrap + 24, t, 8);
    auto fields = OpenSSL("enc -d -aes-256-ecb -nopad -K " + Hex(wrap, 32),
                          std::vector<uint8_t>(plain.begin() + 8, plain.begin() + 40));
    EXPECT_EQ(std::vector<uint8_t>(fields.begin(), fields.begin() + 16), std::vector<uint8_t>(iv, iv + 16));
    EXPECT_EQ(std::vector<uint8_t>(fields.begin() + 16, fields.end()), std::vector<uint8_t>(key, key + 16));
}

TEST(KeyStore, SecretsSetting) {
    FlashpadSecrets s;
    // A setting inherited from the shell running the tests would replace the defaults compared
    // below.
    unsetenv(kKeyFileEnv);
    ASSERT_EQ(Secrets_Load(&s), 0);
    EXPECT_EQ(0, memcmp(&s, &kDefaultSecrets, sizeof(s)));

    char path[] = "/tmp/fp_keys_XXXXXX";
    int fd = mkstemp(path);
    std::string text =
        "# board family B\nK1=00112233445566778899aabbccddeeff\n\nIV2=" + std::string(32, 'F') + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    setenv(kKeyFileEnv, path, 1);
    ASSERT_EQ(Secrets_Load(&s), 0);
    EXPECT_EQ(s.k1[1], 0x11);
    EXPECT_EQ(s.iv2[15], 0xFF);
    EXPECT_EQ(0, memcmp(s.k2, kDefaultSecrets.k2, 32)); // not given: default kept

    FILE *f = fopen(path, "w");
    fputs("K2=1234\n", f); // wrong length
    fclose(f);
    EXPECT_EQ(Secrets_Load(&s), -1);
    unlink(path);
    // A variable that names a missing file is an error; only an unset one falls back to the
    // defaults.
    EXPECT_EQ(Secrets_Load(&s), -1); // named but missing
    unsetenv(kKeyFileEnv);
}
} // namespace
