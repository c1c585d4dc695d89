// make_key, encrypt_bin and the boot loader's key record, checked with
// openssl: every key and ciphertext here is recomputed or decrypted by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "keyfile.h"
#include "os.h"
#include "test_keys_tools.h"

namespace {

using namespace fptest;

Bytes FromHex(const std::string &text) {
    Bytes b;
    // Takes two digits per byte; a single digit left at the end is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        b.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return b;
}

std::string Hex(const uint8_t *p, size_t n) {
    return LowerHex(p, n);
}

Bytes OpensslMd5(const ScratchDir &d, const Bytes &in) {
    return Tool(d, "openssl dgst -md5 -binary {in}", in);
}
Bytes OpensslEcb(const ScratchDir &d, const char *cipher, bool decrypt, const uint8_t *key, size_t key_len,
                 const Bytes &in) {
    // With -nopad the input must be whole 16-byte blocks and the output has the same length.
    // Without it openssl would add a block when encrypting and expect one when decrypting.
    return Tool(d,
                std::string("openssl enc ") + (decrypt ? "-d " : "") + cipher + " -nopad -K " +
                    Hex(key, key_len) + " -in {in}",
                in);
}
Bytes OpensslCbcDecrypt(const ScratchDir &d, const char *cipher, const uint8_t *key, size_t key_len,
                        const uint8_t iv[16], const Bytes &in) {
    return Tool(d,
                std::string("openssl enc -d ") + cipher + " -nopad -K " + Hex(key, key_len) + " -iv " +
                    Hex(iv, 16) + " -in {in}",
                in);
}

// The image IV and key a key file holds, by openssl alone: the blob is the
// file's bytes decrypted under K2/IV2, the IV at bytes 4i, the key at 4i+2.
void OpensslKeyFile(const ScratchDir &d, const FlashpadSecrets &s, const std::string &text, Bytes *iv,
                    Bytes *key, Bytes *blob) {
    *blob = OpensslCbcDecrypt(d, "-aes-256-cbc", s.k2, 32, s.iv2, FromHex(text));
    // The 128 digits of a key file are 64 bytes. A failed assertion returns from this helper
    // alone, with `iv` and `key` as the caller left them.
    ASSERT_EQ(blob->size(), 64u);
    iv->clear();
    key->clear();
    for (int i = 0; i < 16; i++) {
        // Each group of four bytes holds an IV byte, a filler, a key byte and another filler. For
        // i = 1 the IV byte is at 4 and the key byte at 6.
        iv->push_back((*blob)[4 * i]);
        key->push_back((*blob)[4 * i + 2]);
    }
}

class KeyFiles : public testing::Test {
  protected:
    ScratchDir dir;
    // The setting is part of the process environment, and the next test would otherwise read a
    // settings file from a directory of this one.
    void TearDown() override { unsetenv(kKeyFileEnv); }
};

TEST_F(KeyFiles, MakeKeyFollowsThePassPhrase) {
    FlashpadSecrets custom;
    for (int i = 0; i < 16; i++)
        custom.k1[i] = uint8_t(0x30 + i), custom.iv2[i] = uint8_t(7 * i);
    for (int i = 0; i < 32; i++)
        custom.k2[i] = uint8_t(0xA0 ^ i);
    // The comment line and the empty line check that the settings reader passes over both.
    const std::string settings = "# other boards\nK1=" + Hex(custom.k1, 16) + "\n\nK2=" + Hex(custom.k2, 32) +
                                 "\nIV2=" + Hex(custom.iv2, 16) + "\n";
    WriteBytes(dir / "secrets.txt", Bytes(settings.begin(), settings.end()));

    const struct {
        const char *name;
        const FlashpadSecrets *secrets;
        bool from_file;
    } cases[] = {{"defaults", &kDefaultSecrets, false}, {"settings file", &custom, true}};
    const std::string phrase = "open sesame";
    // The defaults have to come first, since the setting made for the second case stays in the
    // environment until TearDown.
    for (const auto &c : cases) {
        if (c.from_file) setenv(kKeyFileEnv, (dir / "secrets.txt").c_str(), 1);
        std::string texts[2];
        // The same phrase is used twice to show that the two files differ while the IV and key
        // inside them are equal.
        for (int k = 0; k < 2; k++) {
            const std::string out = (dir / ("key" + std::to_string(k) + ".txt")).string();
            CommandRun r = RunCommand({"flashpad", "make_key", out, phrase});
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.out, "") << c.name;
            Bytes file = ReadBytes(out);
            texts[k].assign(file.begin(), file.end());
            ASSERT_EQ(texts[k].size(), 128u) << c.name; // no line end
            EXPECT_TRUE(std::all_of(texts[k].begin(), texts[k].end(), [](char ch) {
                return isdigit(ch) || (ch >= 'A' && ch <= 'F');
            })) << texts[k];
        }
        // The difference comes from the filler bytes; the checks below find the same IV and key in
        // both files.
        EXPECT_NE(texts[0], texts[1]) << c.name;

        // iv = AES-128-ECB(K1, MD5(phrase)), key = AES-128-ECB(K1, MD5(iv)).
        const Bytes want_iv = OpensslEcb(dir, "-aes-128-ecb", false, c.secrets->k1, 16,
                                         OpensslMd5(dir, Bytes(phrase.begin(), phrase.end())));
        const Bytes want_key =
            OpensslEcb(dir, "-aes-128-ecb", false, c.secrets->k1, 16, OpensslMd5(dir, want_iv));
        for (const std::string &text : texts) {
            Bytes iv, key, blob;
            OpensslKeyFile(dir, *c.secrets, text, &iv, &key, &blob);
            EXPECT_EQ(iv, want_iv) << c.name;
            EXPECT_EQ(key, want_key) << c.name;
            Bytes filler1, filler3;
            for (int i = 0; i < 16; i++) {
                filler1.push_back(blob[4 * i + 1]);
                filler3.push_back(blob[4 * i + 3]);
            }
            // The fillers are not independent: the 16 bytes at 4i+3 are the MD5 of the 16 bytes at
            // 4i+1.
            EXPECT_EQ(filler3, OpensslMd5(dir, filler1)) << c.name;
        }
    }
}

TEST_F(KeyFiles, MakeKeyRefusals) {
    CommandRun few = RunCommand({"flashpad", "make_key", (dir / "k.txt").string()});
    EXPECT_EQ(few.rc, -1);
    EXPECT_EQ(few.lines, std::vector<std::string>{"operation error:param error"});

    CommandRun unwritable =
        RunCommand({"flashpad", "make_key", (dir / "no" / "such" / "k.txt").string(), "x"});
    EXPECT_EQ(unwritable.lines, std::vector<std::string>{"operation error:open file error"});
    EXPECT_EQ(unwritable.out.rfind("EncryptKey ", 0), 0u);

    // K1 needs 32 digits and gets two. The run must stop before it creates the key file, as the
    // last check shows.
    WriteBytes(dir / "bad.txt", {'K', '1', '=', '1', '2', '\n'});
    setenv(kKeyFileEnv, (dir / "bad.txt").c_str(), 1);
    CommandRun bad_setting = RunCommand({"flashpad", "make_key", (dir / "k.txt").string(), "x"});
    EXPECT_EQ(bad_setting.lines, std::vector<std::string>{"operation error:key setting error"});
    EXPECT_FALSE(fs::exists(dir / "k.txt"));
}

// ---------------------------------------------------------------------------
// encrypt_bin
// ---------------------------------------------------------------------------
void ReverseHalves(uint8_t *unit) {
    // Turns round the bytes of each 16-byte half: byte 0 changes places with 15, and 16 with 31.
    // Doing it twice restores the unit, so the same function serves before and after decryption.
    std::reverse(unit, unit + 16);
    std::reverse(unit + 16, unit + 32);
}

// SetUp makes a real key file with make_key and takes the IV and key out of it with openssl. The
// tests can then decrypt an image without using the program's own cipher code.
class EncryptBin : public testing::Test {
  protected:
    ScratchDir dir;
    std::string key_text;
    Bytes iv, key;

    void SetUp() override {
        const std::string out = (dir / "key.txt").string();
        RunCommand({"flashpad", "make_key", out, "board secret"});
        Bytes file = ReadBytes(out);
        key_text.assign(file.begin(), file.end());
        Bytes blob;
        OpensslKeyFile(dir, kDefaultSecrets, key_text, &iv, &key, &blob);
    }

    // The plain text of one unit, by openssl's CBC decryption from the IV.
    Bytes DecryptUnit(const uint8_t *cipher) {
        Bytes unit(cipher, cipher + 32);
        ReverseHalves(unit.data());
        // Each unit is decrypted from the file's IV, not from the end of the unit before it.
        // Within a unit the second block is chained to the first.
        Bytes plain = OpensslCbcDecrypt(dir, "-aes-128-cbc", key.data(), 16, iv.data(), unit);
        EXPECT_EQ(plain.size(), 32u);
        // Keeps ReverseHalves within the buffer when openssl failed and returned fewer bytes; the
        // line above has already reported that.
        plain.resize(32);
        ReverseHalves(plain.data());
        return plain;
    }
};

TEST_F(EncryptBin, UnitsDecryptWithOpenssl) {
    // The start is hexadecimal with or without 0x, the length is decimal, and a length of 0 runs
    // to the end. A length of 40 is rounded up to two units, so a start of 20 covers 0x20 to 0x60.
    const struct {
        size_t size;
        const char *start;
        const char *length;
        uint32_t region_start, region_end; // in bytes of the padded image
        bool header_words;
    } cases[] = {
        {1000, "0", "0", 0, 1024, false},      // all of it, words 24 and 28 encrypted too
        {4096, "400", "0", 0x400, 4096, true}, // from 0x400 to the end
        {4096, "0x400", "64", 0x400, 0x440, true},
        {4096, "20", "40", 0x20, 0x60, true}, // the unit after the header's; a length ending inside a unit
    };
    for (const auto &c : cases) {
        const Bytes original = Pattern(c.size, uint32_t(c.size) + c.region_end);
        const fs::path image = dir / "image.bin";
        WriteBytes(image, original);
        CommandRun r =
            RunCommand({"flashpad", "encrypt_bin", image.string(), "1", key_text, c.start, c.length});
        EXPECT_EQ(r.rc, 0);
        // The report gives the file size, the size padded to whole units (1000 becomes 1024), the
        // start in decimal and the length as it was typed.
        const std::string param = "param," + std::to_string(c.size) + "," +
                                  std::to_string((c.size + 31) / 32 * 32) + "," +
                                  std::to_string(c.region_start) + "," + c.length;
        EXPECT_EQ(r.lines, (std::vector<std::string>{"Encrypt mode:1", param}));

        Bytes out = ReadBytes(image);
        ASSERT_EQ(out.size(), (c.size + 31) / 32 * 32);
        Bytes plain = out;
        // Decrypts the region into a copy, unit by unit. Bytes outside it stay as the command
        // wrote them, so the final comparison also shows that they were left alone.
        for (uint32_t at = c.region_start; at < c.region_end; at += 32) {
            Bytes unit = DecryptUnit(&out[at]);
            EXPECT_NE(Bytes(out.begin() + at, out.begin() + at + 32), unit) << "unit " << at;
            std::copy(unit.begin(), unit.end(), plain.begin() + at);
        }
        // With a start other than 0, the words at 24 and 28 hold the start and length in plain
        // form. They lie ahead of the first possible region at 0x20. The original bytes are put
        // back before the comparison, since the command replaced them.
        if (c.header_words) {
            EXPECT_EQ(Get_U32LE(&out[24]), c.region_start);
            EXPECT_EQ(Get_U32LE(&out[28]), uint32_t(std::stoul(c.length)));
            std::copy(original.begin() + 24, original.begin() + 32, plain.begin() + 24);
        }
        // Compares the length of the original file; the bytes added to fill the last unit are not
        // part of it.
        EXPECT_TRUE(std::equal(original.begin(), original.end(), plain.begin())) << "start " << c.start;
    }
}

TEST_F(EncryptBin, EqualUnitsGiveEqualCiphertext) {
    Bytes data = Pattern(32, 9);
    data.insert(data.end(), data.begin(), data.end());
    ASSERT_EQ(Image_EncryptUnits(data.data(), 64, 0, 64, key.data(), iv.data()), 0);
    // Follows from each unit starting at the same IV: two equal units of 32 bytes encrypt alike
    // wherever they stand in the image.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 32, data.begin() + 32));
    EXPECT_NE(Bytes(data.begin(), data.begin() + 32), Pattern(32, 9));
}

TEST_F(EncryptBin, RefusedRunsLeaveTheImageAlone) {
    const Bytes original = Pattern(4096, 5);
    // Digit 10 becomes a letter outside the hex range while the length stays 128, so the refusal
    // is due to the digit.
    std::string bad_hex = key_text;
    bad_hex[10] = 'g';
    // Mode 1 is the one that encrypts: 2 and 0 are both reported as mode 0 and change nothing. A
    // start of "10" is hexadecimal 16, half a unit, and is refused like 0x401.
    const struct {
        const char *name;
        std::vector<std::string> args; // after the image path
        std::vector<std::string> lines;
        int rc;
    } cases[] = {
        {"report mode", {"2", key_text, "0", "0"}, {"Encrypt mode:0", "param,4096,4096,0,0"}, 0},
        {"report mode, short", {"0"}, {"Encrypt mode:0", "param,4096,4096,0,0"}, 0},
        {"127 characters", {"1", key_text.substr(1), "0", "0"}, {"operation error:key error"}, 0},
        {"not hex", {"1", bad_hex, "0", "0"}, {"operation error:key error"}, 0},
        {"missing length", {"1", key_text, "0"}, {"operation error:param error"}, -1},
        {"start inside a unit",
         {"1", key_text, "10", "0"},
         {"operation error:start offset not a multiple of 32"},
         0},
        {"start past a unit",
         {"1", key_text, "0x401", "64"},
         {"operation error:start offset not a multiple of 32"},
         0},
    };
    for (const auto &c : cases) {
        const fs::path image = dir / "image.bin";
        WriteBytes(image, original);
        std::vector<std::string> args = {"flashpad", "encrypt_bin", image.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CommandRun r = RunCommand(args);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(ReadBytes(image), original) << c.name;
    }

    CommandRun few = RunCommand({"flashpad", "encrypt_bin", (dir / "image.bin").string()});
    EXPECT_EQ(few.rc, -1);
    CommandRun missing =
        RunCommand({"flashpad", "encrypt_bin", (dir / "none.bin").string(), "1", key_text, "0", "0"});
    // The mode line is printed before the image is opened, so it comes ahead of the open error.
    EXPECT_EQ(missing.lines, (std::vector<std::string>{"Encrypt mode:1", "operation error:open file error"}));
}

TEST_F(EncryptBin, EmptyImageAndFailedWrite) {
    const fs::path empty = dir / "empty.bin";
    WriteBytes(empty, {});
    CommandRun r = RunCommand({"flashpad", "encrypt_bin", empty.string(), "1", key_text, "0", "0"});
    EXPECT_EQ(r.lines.back(), "operation error:empty file");
    EXPECT_EQ(fs::file_size(empty), 0u);

    // The new image cannot be written beside the old one: the old one stays.
    const Bytes original = Pattern(100, 6);
    const fs::path image = dir / "image.bin";
    WriteBytes(image, original);
    // A directory under the temporary name makes that file impossible to create. The command
    // writes there first, so the failure comes while the old image is still whole.
    fs::create_directory(dir / "image.bin.tmp");
    r = RunCommand({"flashpad", "encrypt_bin", image.string(), "1", key_text, "0", "0"});
    EXPECT_EQ(r.lines.back(), "operation error:write file error");
    EXPECT_EQ(ReadBytes(image), original);
}

// ---------------------------------------------------------------------------
// The key record stored in the boot loader image
// ---------------------------------------------------------------------------
TEST(KeyRecord, OpensslUnwrapsIt) {
    ScratchDir dir;
    // Eight different bytes, so a wrong byte order shows up: in the record the first byte must be
    // 0xEF.
    const uint64_t tick = 0x0123456789ABCDEFull;
    uint8_t chip_id[16], iv[16], key[16];
    for (int i = 0; i < 16; i++)
        chip_id[i] = uint8_t(0xC0 + i), iv[i] = uint8_t(i), key[i] = uint8_t(~i);
    uint8_t record[kKeyRecordSize];
    ASSERT_EQ(Key_BuildStoreRecord(kDefaultSecrets, tick, chip_id, iv, key, record), 0);

    // The outer layer covers 64 bytes. Inside are the tick at 0 to 7, the wrapped IV and key at 8
    // to 39, and the MD5 of those 40 bytes at 40 to 55.
    const Bytes plain = OpensslCbcDecrypt(dir, "-aes-256-cbc", kDefaultSecrets.k2, 32, kDefaultSecrets.iv2,
                                          Bytes(record, record + 64));
    ASSERT_EQ(plain.size(), 64u);
    Bytes t(plain.begin(), plain.begin() + 8);
    uint8_t tick_le[8];
    Put_U64LE(tick_le, tick);
    EXPECT_EQ(t, Bytes(tick_le, tick_le + 8));
    EXPECT_EQ(Bytes(plain.begin() + 40, plain.begin() + 56),
              OpensslMd5(dir, Bytes(plain.begin(), plain.begin() + 40)));

    // Wrapping key: T, the sync answer's bytes, T.
    Bytes wrap(tick_le, tick_le + 8);
    wrap.insert(wrap.end(), chip_id, chip_id + 16);
    wrap.insert(wrap.end(), tick_le, tick_le + 8);
    // The wrapping key is 8 + 16 + 8 = 32 bytes, the size AES-256 needs. Decrypting the 32 wrapped
    // bytes gives the IV first and the key second.
    const Bytes values =
        OpensslEcb(dir, "-aes-256-ecb", true, wrap.data(), 32, Bytes(plain.begin() + 8, plain.begin() + 40));
    EXPECT_EQ(Bytes(values.begin(), values.begin() + 16), Bytes(iv, iv + 16));
    EXPECT_EQ(Bytes(values.begin() + 16, values.end()), Bytes(key, key + 16));
}

} // namespace
