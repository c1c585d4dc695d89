// The rsa library against the openssl command line: keys from openssl in PEM
// and DER, signatures and ciphertexts made by one side and checked by the
// other, and inputs refused before Mbed TLS or a buffer sees them.
#include <string>

#include "openssl_cli.h"
#include "script_case.h"

// Generates one set of key files with the openssl command line, hands their bytes to every test as
// Lua globals, and runs short scripts whose results are compared with openssl's or with fixed
// text. The two sides meet as files in one scratch directory: save() writes a script's result
// where openssl can read it, and set() brings an openssl result back as a global. The tests share
// that directory and overwrite sig, ct and d.bin, so each one makes its own copy before using it.
// A refusal shows as an empty result plus a line in the captured log.
extern "C" int luaopen_rsa(lua_State *L);

namespace {

// The same 19 bytes serve as the file msg and as the global msg, so both sides hash and encrypt
// identical input. There is no final newline in either.
const char *const kMsg = "the quick brown fox";

class Rsa : public ScriptCase {
  protected:
    Rsa() : ScriptCase("rsa", luaopen_rsa) {}

    // Runs once for the suite, so all tests work with the same RSA key. Without openssl it leaves
    // keys null, which SetUp() takes as the sign to skip.
    static void SetUpTestSuite() {
        if (!have_openssl()) return;
        keys = new Scratch;
        const Scratch &k = *keys;
        // The modulus length fixes the sizes expected below: 2048 / 8 = 256 bytes for a signature
        // or a ciphertext.
        ASSERT_TRUE(k.sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out priv.pem"));
        ASSERT_TRUE(k.sh("openssl pkey -in priv.pem -pubout -out pub.pem"));
        ASSERT_TRUE(k.sh("openssl pkey -in priv.pem -outform DER -out priv.der"));
        ASSERT_TRUE(k.sh("openssl pkey -in priv.pem -pubout -outform DER -out pub.der"));
        // -traditional writes the bare PKCS#1 form, while genpkey and pkey write PKCS#8, so both
        // containers of the same key get parsed.
        ASSERT_TRUE(k.sh("openssl rsa -in priv.pem -traditional -out trad.pem"));
        // PBES2 as far as Mbed TLS 2.28 reads it: PBKDF2 with HMAC-SHA1, DES-EDE3.
        ASSERT_TRUE(
            k.sh("openssl pkcs8 -topk8 -in priv.pem -v2 des3 -v2prf hmacWithSHA1 -passout pass:vexora "
                 "-out enc8.pem"));
        // Here the encryption belongs to the PEM wrapping of a PKCS#1 key, unlike enc8.pem, where
        // it is part of the PKCS#8 structure. Both files open with the same password.
        ASSERT_TRUE(k.sh("openssl rsa -in priv.pem -aes128 -traditional -passout pass:vexora -out enct.pem"));
        // A well-formed key pair of the wrong kind: it shows that a key which is not RSA is
        // refused, apart from input that does not parse.
        ASSERT_TRUE(k.sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"));
        ASSERT_TRUE(k.sh("openssl pkey -in ec.pem -pubout -out ecpub.pem"));
        k.write("msg", kMsg);
    }
    // Deleting the Scratch object also removes its directory. When the suite was skipped the
    // pointer is null and the delete does nothing.
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    void SetUp() override {
        // GTEST_SKIP() returns from SetUp() and the test body does not run, so no test has to
        // check keys for null itself.
        if (!keys) GTEST_SKIP() << "openssl not on PATH";
        ScriptCase::SetUp();
        // The flag is a process-wide global, and a test that sets it leaves it set. Clearing it
        // here keeps the next test's generator working.
        fakes::trng_fails = false;
        for (const char *name : {"priv.pem", "pub.pem", "priv.der", "pub.der", "trad.pem", "enc8.pem",
                                 "enct.pem", "ec.pem", "ecpub.pem"})
            set(name, keys->read(name));
        set("msg", kMsg);
    }

    // Global KEY_<name without extension and dots> = bytes.
    void set(const std::string &name, const std::string &bytes) {
        // The extension stays in the name and only dots change, so "priv.pem" becomes the global
        // priv_pem, a valid Lua identifier.
        std::string g = name;
        for (char &c : g)
            if (c == '.') c = '_';
        // The explicit length matters: DER keys, digests and signatures may hold zero bytes, which
        // would cut a C string short.
        lua_pushlstring(L, bytes.data(), bytes.size());
        lua_setglobal(L, g.c_str());
    }
    // The digest of the message by openssl, as a script global.
    void set_digest(const char *md, const char *global) {
        // openssl hashes the file msg, and the raw digest passes through d.bin, which each call
        // overwrites. -binary is needed because the library takes digest bytes, not hex text.
        ASSERT_TRUE(keys->sh(std::string("openssl dgst -") + md + " -binary -out d.bin msg"));
        set(global, keys->read("d.bin"));
    }
    // The script's string result into a file of the scratch directory.
    void save(const std::string &code, const std::string &name) {
        // The code must return a string. A failed ASSERT ends only this helper and marks the test
        // failed; the caller goes on with its next line.
        ASSERT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << lua_tostring(L, -1);
        ASSERT_TRUE(lua_isstring(L, -1)) << code;
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        // Lua owns the bytes behind s, so they are copied and written before lua_settop() drops
        // the value.
        keys->write(name, std::string(s, len));
        lua_settop(L, 0);
    }

    static Scratch *keys;
};
Scratch *Rsa::keys = nullptr;

TEST_F(Rsa, OurSignaturesVerifyWithOpenssl) {
    struct {
        const char *md;     // openssl's name
        const char *script; // the library's constant
    } const digests[] = {
        {"md5", "MD_MD5"}, {"sha1", "MD_SHA1"}, {"sha224", "MD_SHA224"}, {"sha256", "MD_SHA256"}};
    for (const auto &d : digests) {
        // Four digests times three private key forms make 12 signatures. The script signs a ready
        // digest while openssl hashes msg itself, so a match also proves the digest was declared
        // correctly.
        for (const char *key : {"priv_pem", "priv_der", "trad_pem"}) {
            set_digest(d.md, "digest");
            save(std::string("return rsa.sign(") + key + ", rsa." + d.script + ", digest)", "sig");
            EXPECT_EQ(keys->read("sig").size(), 256u) << d.md << " " << key;
            EXPECT_TRUE(
                keys->sh(std::string("openssl dgst -") + d.md + " -verify pub.pem -signature sig msg"))
                << d.md << " " << key;
        }
    }
}

TEST_F(Rsa, OpensslSignaturesVerifyWithOurs) {
    ASSERT_TRUE(keys->sh("openssl dgst -sha256 -sign priv.pem -out sig msg"));
    set("sig", keys->read("sig"));
    // Both digests are of the same message, but the signature above covers only the SHA-256 one.
    set_digest("sha256", "digest");
    set_digest("sha1", "sha1");
    // A signature that does not match gives false, while a key that cannot be parsed gives no
    // value at all. The flipped bit keeps the length, 9 + 1 + 246 = 256 bytes, and the reversed
    // digest keeps its 32, so these two cases get past length checks and fail in the comparison.
    const Case cases[] = {
        {"PEM public key", "return show(rsa.verify(pub_pem, rsa.MD_SHA256, digest, sig))", "true"},
        {"DER public key", "return show(rsa.verify(pub_der, rsa.MD_SHA256, digest, sig))", "true"},
        {"one bit of the signature flipped",
         "local s = sig:sub(1, 9) .. string.char(sig:byte(10) ~ 1) .. sig:sub(11)\n"
         "return show(rsa.verify(pub_pem, rsa.MD_SHA256, digest, s))",
         "false"},
        {"another digest", "return show(rsa.verify(pub_pem, rsa.MD_SHA256, digest:reverse(), sig))", "false"},
        {"signature one byte short", "return show(rsa.verify(pub_pem, rsa.MD_SHA256, digest, sig:sub(2)))",
         "false"},
        {"signature one byte long", "return show(rsa.verify(pub_pem, rsa.MD_SHA256, digest, sig .. 'x'))",
         "false"},
        {"the SHA-1 digest declared as SHA-1", "return show(rsa.verify(pub_pem, rsa.MD_SHA1, sha1, sig))",
         "false"},
        {"an unparsable key gives nothing", "return show(rsa.verify('nokey', rsa.MD_SHA256, digest, sig))",
         ""},
    };
    check(cases);
    EXPECT_NE(fakes::log_lines().find("3/rs bad public key"), std::string::npos) << fakes::log_lines();
}

TEST_F(Rsa, EncryptionMeetsOpensslBothWays) {
    // Ours encrypts, openssl decrypts; with the DER key as well.
    for (const char *key : {"pub_pem", "pub_der"}) {
        save(std::string("return rsa.encrypt(") + key + ", msg)", "ct");
        EXPECT_EQ(keys->read("ct").size(), 256u);
        ASSERT_TRUE(keys->sh("openssl pkeyutl -decrypt -inkey priv.pem -in ct -out pt")) << key;
        EXPECT_EQ(keys->read("pt"), kMsg) << key;
    }
    // Two encryptions of one message differ: the padding is random.
    EXPECT_EQ(run("return show(rsa.encrypt(pub_pem, msg) ~= rsa.encrypt(pub_pem, msg))"), "true");
    EXPECT_GT(fakes::trng_calls, 0);

    // openssl encrypts, ours decrypts with every form of the private key.
    ASSERT_TRUE(keys->sh("openssl pkeyutl -encrypt -pubin -inkey pub.pem -in msg -out ct"));
    set("ct", keys->read("ct"));
    // Each key form must open the one ciphertext, and show() prints the spaces as \x20. The
    // reversed ciphertext is still 256 bytes long, so it passes the length check and fails inside
    // the decryption, which the second log check below relies on.
    const Case cases[] = {
        {"PKCS#8 PEM", "return show(rsa.decrypt(priv_pem, ct))", "\"the\\x20quick\\x20brown\\x20fox\""},
        {"PKCS#8 DER", "return show(rsa.decrypt(priv_der, ct))", "\"the\\x20quick\\x20brown\\x20fox\""},
        {"PKCS#1 PEM", "return show(rsa.decrypt(trad_pem, ct, ''))", "\"the\\x20quick\\x20brown\\x20fox\""},
        {"encrypted PKCS#8", "return show(rsa.decrypt(enc8_pem, ct, 'vexora'))",
         "\"the\\x20quick\\x20brown\\x20fox\""},
        {"encrypted PKCS#1", "return show(rsa.decrypt(enct_pem, ct, 'vexora'))",
         "\"the\\x20quick\\x20brown\\x20fox\""},
        {"wrong password", "return show(rsa.decrypt(enct_pem, ct, 'nope'))", ""},
        {"no password", "return show(rsa.decrypt(enc8_pem, ct))", ""},
        {"corrupted ciphertext", "return show(rsa.decrypt(priv_pem, ct:reverse()))", ""},
    };
    check(cases);
    const std::string &log = fakes::log_lines();
    EXPECT_NE(log.find("3/rs bad private key"), std::string::npos) << log;
    EXPECT_NE(log.find("3/rs mbedtls_rsa_pkcs1_decrypt "), std::string::npos) << log;
    EXPECT_EQ(log.find("vexora"), std::string::npos) << "a password reached the log";
}

TEST_F(Rsa, EncryptedKeysSign) {
    set_digest("sha256", "digest");
    // enc8.pem wraps the same key as priv.pem, so pub.pem verifies what it signs.
    save("return rsa.sign(enc8_pem, rsa.MD_SHA256, digest, 'vexora')", "sig");
    EXPECT_TRUE(keys->sh("openssl dgst -sha256 -verify pub.pem -signature sig msg"));
    EXPECT_EQ(run("return show(rsa.sign(enc8_pem, rsa.MD_SHA256, digest, 'wrong'))"), "");
}

TEST_F(Rsa, BadInputsAreRefusedWithTheirReason) {
    set_digest("sha256", "digest");
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte key holds up to 245 bytes of
    // plaintext and 246 is one too many. Digest lengths must fit the constant: 31 bytes are
    // refused for SHA-256 (md 6) and 32 for SHA-1 (md 4).
    struct {
        const char *what;
        const char *code;
        const char *log; // the line's start
    } const cases[] = {
        {"ciphertext one byte short", "return show(rsa.decrypt(priv_pem, string.rep('x', 255)))",
         "3/rs data len NOT match expect 256 but 255"},
        {"ciphertext one byte long", "return show(rsa.decrypt(priv_pem, string.rep('x', 257)))",
         "3/rs data len NOT match expect 256 but 257"},
        {"plaintext longer than the key takes", "return show(rsa.encrypt(pub_pem, string.rep('x', 246)))",
         "3/rs mbedtls_rsa_pkcs1_encrypt 4080"},
        {"garbage public key", "return show(rsa.encrypt('-----BEGIN PUBLIC KEY-----', msg))",
         "3/rs bad public key "},
        {"private key given as public", "return show(rsa.encrypt('', msg))", "3/rs bad public key "},
        {"EC public key", "return show(rsa.encrypt(ecpub_pem, msg))", "3/rs bad public key 3F00"},
        {"EC private key", "return show(rsa.decrypt(ec_pem, string.rep('x', 256)))",
         "3/rs bad private key 3F00"},
        {"truncated private key", "return show(rsa.sign(priv_der:sub(1, 600), rsa.MD_SHA256, digest))",
         "3/rs bad private key "},
        {"digest shorter than SHA-256", "return show(rsa.sign(priv_pem, rsa.MD_SHA256, digest:sub(2)))",
         "3/rs digest len NOT match md 6, 31 bytes"},
        {"digest longer than SHA-1", "return show(rsa.verify(pub_pem, rsa.MD_SHA1, digest, 'sig'))",
         "3/rs digest len NOT match md 4, 32 bytes"},
        {"unknown digest", "return show(rsa.sign(priv_pem, 99, digest))",
         "3/rs digest len NOT match md 99, 32 bytes"},
    };
    for (const auto &c : cases) {
        // With the log emptied first, rfind() at position 0 tests that this case's own line starts
        // with the expected text.
        fakes::log_lines().clear();
        EXPECT_EQ(run(c.code), "") << c.what;
        EXPECT_EQ(fakes::log_lines().rfind(c.log, 0), 0u) << c.what << ": " << fakes::log_lines();
    }
    // A missing argument raises a Lua error instead of returning nothing, so pcall() is needed to
    // turn it into false and a message.
    EXPECT_EQ(run("return show(pcall(rsa.encrypt, pub_pem))"),
              "false,"
              "\"bad\\x20argument\\x20\\x232\\x20to\\x20\\x27\\x3F\\x27\\x20\\x28string\\x20expected\\x2C\\x2"
              "0got\\x20"
              "no\\x20value\\x29\"");
}

TEST_F(Rsa, FailingGeneratorFailsTheOperation) {
    // Key and message are good here, so the generator is the one cause of failure.
    fakes::trng_fails = true;
    EXPECT_EQ(run("return show(rsa.encrypt(pub_pem, msg))"), "");
    EXPECT_NE(fakes::log_lines().find("3/rs mbedtls_rsa_pkcs1_encrypt "), std::string::npos);
}

// A modulus past 8,192 bits would not fit the output buffer.
TEST_F(Rsa, OversizedModulusIsRefused) {
    // A public key needs only its two numbers in the right structure, so this one is written by
    // hand: 2060 hex digits of 4 bits give a modulus of 8240 bits, 48 past the limit.
    std::string conf = "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n"
                       "[alg]\noid=OID:rsaEncryption\nnull=NULL\n[rsa]\nn=INTEGER:0x" +
                       std::string(2060, 'F') + "\ne=INTEGER:65537\n";
    keys->write("big.cnf", conf);
    ASSERT_TRUE(keys->sh("openssl asn1parse -genconf big.cnf -out big.der"));
    set("big", keys->read("big.der"));
    EXPECT_EQ(run("return show(rsa.encrypt(big, msg))"), "");
    EXPECT_NE(fakes::log_lines().find("3/rs "), std::string::npos);
}

TEST_F(Rsa, DigestConstants) {
    // These numbers also appear after "md" in the digest length log lines.
    EXPECT_EQ(run("return show(rsa.MD_MD5, rsa.MD_SHA1, rsa.MD_SHA224, rsa.MD_SHA256)"), "3,4,5,6");
}

} // namespace
