// The gmssl library: SM3 and SM4 against the standards' examples and the
// openssl command line, SM2 signatures and ciphertexts exchanged with the
// openssl command line in both directions, and the inputs it must refuse.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>

#include <string>

#include "openssl_cli.h"
#include "script_case.h"

// Runs short Lua snippets against the gmssl module and compares their string results with fixed
// vectors or with openssl, used both as a library and as a command. The fixture loads the Lua
// helpers before each test, and make_key leaves one key pair as PEM files for openssl and as hex
// globals for the script, so both sides hold the same key. C++ values reach a script through set,
// and script results reach openssl as files written by save. Tests that use D, X or Y must call
// make_key first. Refusals appear in two forms: a raised Lua error, or an empty result with a log
// line.
extern "C" int luaopen_gmssl(lua_State *L);

namespace {

// The digits are upper case because the SM2 globals and the openssl key arguments are built here,
// while the script's hex() prints with %02X. Keeping both alike lets results be compared as plain
// text.
std::string hex_of(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // The high half of the byte goes first: 0xA7 gives digits[10], 'A', and then digits[7],
        // '7'. The elements must stay unsigned, as a negative char would index before the table.
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The script helpers: hex of a string, and the DER form of an SM2
// ciphertext built from its raw parts (as openssl expects it), written
// independently of the library's own.
const char *kHelpers = R"(
function hex(s) return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end
function unhex(h) return (h:gsub('..', function(x) return string.char(tonumber(x, 16)) end)) end
local function tlv(tag, v)
  local n = #v
  local len = n < 128 and string.char(n) or n < 256 and string.char(0x81, n) or string.char(0x82, n >> 8, n & 255)
  return string.char(tag) .. len .. v
end
local function int(v)
  v = v:gsub('^%z+', '')
  if v == '' or v:byte(1) >= 128 then v = '\0' .. v end
  return tlv(2, v)
end
function der(x, y, c3, c2) return tlv(0x30, int(x) .. int(y) .. tlv(4, c3) .. tlv(4, c2)) end
)";

// Fixture shared by all the tests here. It joins the Lua state of ScriptCase with a scratch
// directory, through which files pass to and from the openssl command.
class Gmssl : public ScriptCase {
  protected:
    Gmssl() : ScriptCase("gmssl", luaopen_gmssl) {}

    void SetUp() override {
        // The base goes first because the helper chunk below runs in the Lua state L.
        ScriptCase::SetUp();
        // The flag is shared by the whole program and the last test turns it on, so it is put back
        // here for whichever test runs next.
        fakes::trng_fails = false;
        // Loading the chunk defines hex, unhex and der as globals. tlv and int stay local to it
        // and can be reached only through der. On failure the error text is on top of the stack
        // and becomes the message.
        ASSERT_EQ(luaL_dostring(L, kHelpers), LUA_OK) << lua_tostring(L, -1);
    }

    // A fresh SM2 key by openssl; D, X, Y as hex globals of the script.
    void make_key() {
        // The function returns void because the ASSERT macros leave it with a plain return. The
        // openssl command is a hard requirement here: without it the test fails and is not
        // skipped.
        ASSERT_TRUE(have_openssl());
        ASSERT_TRUE(dir.sh(
            "openssl genpkey -algorithm SM2 -out k.pem && openssl pkey -in k.pem -pubout -out pub.pem"));
        FILE *f = fopen(dir.path("k.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        // The key is read back from the same PEM file that the openssl commands use later, so the
        // hex globals and the files cannot describe different keys.
        EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_NE(key, nullptr);
        BIGNUM *d = nullptr;
        // 65 bytes hold an uncompressed point: one leading byte, then 32 bytes of x and 32 of y.
        // This is why X is cut at offset 1 and Y at offset 33.
        unsigned char priv[32], pub[65];
        size_t n = 0;
        // With d null on entry, openssl allocates the number and the caller owns it, hence the
        // free below.
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n), 1);
        // Padding to a fixed 32 bytes keeps leading zeros. A private key whose top byte is zero
        // would otherwise give 62 hex digits, and the library accepts only 64.
        ASSERT_EQ(BN_bn2binpad(d, priv, 32), 32);
        BN_clear_free(d);
        EVP_PKEY_free(key);
        // The length is checked before the point is cut up. A compressed point would have only 33
        // bytes and leave the y half of the buffer unset.
        ASSERT_EQ(n, 65u);
        set("D", hex_of(priv, 32));
        set("X", hex_of(pub + 1, 32));
        set("Y", hex_of(pub + 33, 32));
    }
    void set(const char *global, const std::string &value) {
        // The length is passed explicitly, so binary values such as signatures and ciphertexts
        // keep their zero bytes.
        lua_pushlstring(L, value.data(), value.size());
        lua_setglobal(L, global);
    }
    // The script's string result into a file of the scratch directory.
    void save(const std::string &code, const std::string &name) {
        ASSERT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << lua_tostring(L, -1);
        // A refused call that returns nil stops here, with the library's log in the message, and
        // no file is written.
        ASSERT_TRUE(lua_isstring(L, -1)) << code << "\n" << fakes::log_lines();
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        // The bytes are copied out before the stack is cleared, since s points into a string owned
        // by Lua that may be collected once nothing refers to it.
        dir.write(name, std::string(s, len));
        lua_settop(L, 0);
    }

    // Keys, messages, signatures and ciphertexts of one test live here. The shell commands name
    // them without a path, while C++ code that opens a file itself asks for dir.path.
    Scratch dir;
};

TEST_F(Gmssl, Sm3StandardVectors) {
    // Each row gives a name, a snippet and the exact string it must return, so a boolean goes
    // through tostring and a digest through hex. The 64-byte input fills one SM3 block exactly,
    // which forces the padding into a second block, and the empty string hashes padding alone. In
    // the last row pcall returns false and the message, and select(2, ...) keeps the message.
    const Case cases[] = {
        {"GB/T 32905 abc", "return hex(gmssl.sm3('abc'))",
         "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
        {"GB/T 32905 64 bytes", "return hex(gmssl.sm3(string.rep('abcd', 16)))",
         "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
        {"empty string", "return hex(gmssl.sm3(''))",
         "1AB21D8355CFA17F8E61194831E81A8F22BEC8C728FEFB747ED035EB5082AA2B"},
        {"sm3update is the same digest", "return tostring(gmssl.sm3update('abc') == gmssl.sm3('abc'))",
         "true"},
        {"missing data raises", "return select(2, pcall(gmssl.sm3))",
         "bad argument #1 to '?' (string expected, got no value)"},
    };
    check(cases);
}

TEST_F(Gmssl, HmacSm3MatchesOpenssl) {
    ASSERT_TRUE(have_openssl());
    // The key lengths are 3, 0 and 100 bytes around the 64-byte block of SM3. HMAC fills the first
    // two up with zeros and replaces the third by its 32-byte digest.
    struct {
        std::string key, data;
    } const cases[] = {
        {"key", "The quick brown fox jumps over the lazy dog"},
        {"", "empty key"},
        {std::string(100, 'k'), "a key longer than the block is hashed first"},
    };
    for (const auto &c : cases) {
        dir.write("data", c.data);
        // As hex the key passes through the shell unchanged whatever bytes it holds, and an empty
        // key becomes an empty value after the colon.
        std::string key_hex = hex_of(reinterpret_cast<const unsigned char *>(c.key.data()), c.key.size());
        ASSERT_TRUE(dir.sh("openssl mac -digest SM3 -macopt hexkey:" + key_hex + " -in data HMAC > mac.txt"));
        std::string expect = dir.read("mac.txt");
        // Only the hex digits are kept. The command ends its output with a line break, which the
        // script's result does not have.
        expect = expect.substr(0, expect.find_first_of("\r\n"));
        set("K", c.key);
        set("M", c.data);
        // The library takes the data first and the key second. Both are strings, so swapping them
        // would raise no error and only change the digest. The key size labels a failure.
        EXPECT_EQ(run("return hex(gmssl.sm3hmac(M, K))"), expect) << c.key.size();
    }
}

TEST_F(Gmssl, Sm4StandardExampleAndPaddings) {
    set("K", std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10", 16));
    set("IV", "0123456789abcdef");
    // K serves as both key and plaintext, as in the standard's example. Several rows encrypt with
    // one padding and decrypt with another: decrypting with NONE exposes the pad bytes, and
    // encrypting with NONE plants chosen bytes for the unpadding to judge. The byte 0x11 is 17,
    // more than a block, so ECB returns 16 of the 32 bytes and CBC returns none. Escapes such as
    // '\\0' are doubled so that Lua, not C++, turns them into the byte.
    const Case cases[] = {
        {"GB/T 32907 example", "return hex(gmssl.sm4encrypt('ECB', 'NONE', K, K))",
         "681EDF34D206965E86B3E94F536E4246"},
        {"and back",
         "return tostring(gmssl.sm4decrypt('ECB', 'NONE', unhex('681EDF34D206965E86B3E94F536E4246'), K) == "
         "K)",
         "true"},
        {"PKCS7 pads 16 bytes with a whole block", "return #gmssl.sm4encrypt('ECB', 'PKCS7', K, K)", "32"},
        {"the pad block is sixteen 0x10",
         "return hex(gmssl.sm4decrypt('ECB', 'NONE', gmssl.sm4encrypt('ECB', 'PKCS7', K, K), K):sub(17))",
         "10101010101010101010101010101010"},
        {"PKCS7 round trip",
         "return tostring(gmssl.sm4decrypt('ECB', 'PKCS7', gmssl.sm4encrypt('ECB', 'PKCS7', K, K), K) == K)",
         "true"},
        {"PKCS5 round trip of 17 bytes",
         "local c = gmssl.sm4encrypt('CBC', 'PKCS5', string.rep('a', 17), K, IV)\n"
         "return #c .. ' ' .. gmssl.sm4decrypt('CBC', 'PKCS5', c, K, IV)",
         "32 aaaaaaaaaaaaaaaaa"},
        {"ZERO pads 10 bytes to 16 with zeros",
         "return hex(gmssl.sm4decrypt('ECB', 'NONE', gmssl.sm4encrypt('ECB', 'ZERO', 'abcdefghij', K), K))",
         "6162636465666768696A000000000000"},
        {"ZERO strips the zeros",
         "return gmssl.sm4decrypt('ECB', 'ZERO', gmssl.sm4encrypt('ECB', 'ZERO', 'abcdefghij', K), K)",
         "abcdefghij"},
        {"ZERO pads aligned data with a whole block", "return #gmssl.sm4encrypt('CBC', 'ZERO', K, K, IV)",
         "32"},
        {"ECB unpads only the last block",
         "local c = gmssl.sm4encrypt('ECB', 'NONE', string.rep('\\0', 32), K)\n"
         "return #gmssl.sm4decrypt('ECB', 'ZERO', c, K)",
         "16"},
        {"CBC unpads the whole result",
         "local c = gmssl.sm4encrypt('CBC', 'NONE', string.rep('\\0', 32), K, IV)\n"
         "return #gmssl.sm4decrypt('CBC', 'ZERO', c, K, IV)",
         "16"},
        {"a PKCS pad byte over 16 drops the last ECB block",
         "local c = gmssl.sm4encrypt('ECB', 'NONE', string.rep('\\x11', 32), K)\n"
         "return #gmssl.sm4decrypt('ECB', 'PKCS7', c, K)",
         "16"},
        {"and the whole CBC result",
         "local c = gmssl.sm4encrypt('CBC', 'NONE', string.rep('\\x11', 32), K, IV)\n"
         "return #gmssl.sm4decrypt('CBC', 'PKCS7', c, K, IV)",
         "0"},
        {"empty data decrypts to nothing", "return #gmssl.sm4decrypt('CBC', 'PKCS7', '', K, IV)", "0"},
    };
    check(cases);
}

TEST_F(Gmssl, Sm4MatchesOpenssl) {
    ASSERT_TRUE(have_openssl());
    const std::string key = "0123456789abcdef", iv = "fedcba9876543210";
    // The length is not a multiple of 16, so the last block mixes message and padding bytes.
    const std::string msg = "SM4 in CBC with PKCS#7 padding, 47 bytes long.";
    dir.write("msg", msg);
    set("K", key);
    set("IV", iv);
    set("M", msg);
    // openssl names the modes in lower case and the library only takes them in upper case, so the
    // loop carries the first form and derives the second.
    for (const char *mode : {"ecb", "cbc"}) {
        std::string m = mode;
        // openssl enc applies PKCS#7 padding unless told otherwise, which matches the 'PKCS7' used
        // below. The initialisation vector is given for CBC alone, since ECB has none.
        ASSERT_TRUE(dir.sh(
            "openssl enc -sm4-" + m + " -K " +
            hex_of(reinterpret_cast<const unsigned char *>(key.data()), 16) +
            (m == "cbc" ? " -iv " + hex_of(reinterpret_cast<const unsigned char *>(iv.data()), 16) : "") +
            " -in msg -out ct"));
        std::string up = m == "ecb" ? "ECB" : "CBC";
        set("CT", dir.read("ct"));
        // The ciphertext is compared inside the script, so only "true" or "false" comes back and
        // no binary data has to be printed on failure. IV is passed for ECB as well, and the equal
        // result shows that it has no effect there.
        EXPECT_EQ(run("return tostring(gmssl.sm4encrypt('" + up + "', 'PKCS7', M, K, IV) == CT)"), "true")
            << mode;
        // This decrypts the ciphertext made by openssl, not the library's own, so an error shared
        // by the library's two directions cannot cancel out.
        EXPECT_EQ(run("return gmssl.sm4decrypt('" + up + "', 'PKCS7', CT, K, IV)"), msg) << mode;
    }
}

TEST_F(Gmssl, Sm4BadParametersRaise) {
    set("K", "0123456789abcdef");
    // Each call goes through pcall, and the raised message must match to the letter. Encrypt and
    // decrypt word theirs differently: a bad vector gives "only support 128bit IV" in one and
    // "only support 16" in the other. A missing vector is reported as length 0. In the row with 15
    // bytes K is passed twice, as key and as vector, so that the data length is the only thing
    // wrong.
    const Case cases[] = {
        {"short key", "return select(2, pcall(gmssl.sm4encrypt, 'ECB', 'PKCS7', 'x', 'short'))",
         "invalid password length=5, only support 128bit Password"},
        {"mode", "return select(2, pcall(gmssl.sm4encrypt, 'CTR', 'PKCS7', 'x', K))",
         "invalid mode=CTR, only support ECB,CBC"},
        {"mode names are upper case", "return select(2, pcall(gmssl.sm4encrypt, 'ecb', 'PKCS7', 'x', K))",
         "invalid mode=ecb, only support ECB,CBC"},
        {"padding", "return select(2, pcall(gmssl.sm4encrypt, 'ECB', 'ISO', 'x', K))",
         "invalid padding=ISO, only support NONE,PKCS5,PKCS7,ZERO"},
        {"CBC without IV", "return select(2, pcall(gmssl.sm4encrypt, 'CBC', 'PKCS7', 'x', K))",
         "invalid iv length=0, only support 128bit IV"},
        {"NONE with 15 bytes",
         "return select(2, pcall(gmssl.sm4encrypt, 'CBC', 'NONE', string.rep('x', 15), K, K))",
         "buf len should be multiple of 16, len=15"},
        {"decrypt: data not whole blocks", "return select(2, pcall(gmssl.sm4decrypt, 'ECB', 'NONE', 'x', K))",
         "invalid BufLen length=1, BufLen must be Integer multiples of 16"},
        {"decrypt: key", "return select(2, pcall(gmssl.sm4decrypt, 'ECB', 'NONE', K, string.rep('k', 32)))",
         "invalid password length=32, only support 128, 192, 256 bits"},
        {"decrypt: mode", "return select(2, pcall(gmssl.sm4decrypt, 'CTR', 'NONE', K, K))",
         "invalid mode=CTR, only support ECB,CBC,CTR"},
        {"decrypt: padding", "return select(2, pcall(gmssl.sm4decrypt, 'ECB', 'PKCS1', K, K))",
         "invalid padding=PKCS1, only support NONE,PKCS5,PKCS7,ZERO"},
        {"decrypt: IV", "return select(2, pcall(gmssl.sm4decrypt, 'CBC', 'NONE', K, K, 'iv'))",
         "invalid iv length=2, only support 16"},
    };
    check(cases);
}

TEST_F(Gmssl, Sm2SignaturesMeetOpensslBothWays) {
    make_key();
    dir.write("msg", "message digest");
    set("M", "message digest");
    struct {
        const char *script_id; // argument of the library, "" for the default
        const char *distid;    // openssl's
    } const ids[] = {{"", "1234567812345678"}, {", 'alice@example.com'", "alice@example.com"}};
    for (const auto &id : ids) {
        // Ours signs; openssl verifies the DER form of r || s.
        save(std::string("return gmssl.sm2sign(D, M") + id.script_id + ")", "raw");
        std::string raw = dir.read("raw");
        // The library returns r and s as 32 bytes each with no framing, whereas openssl reads a
        // DER sequence, so the two halves are repacked below.
        ASSERT_EQ(raw.size(), 64u);
        ECDSA_SIG *sig = ECDSA_SIG_new();
        // The signature object takes ownership of both numbers, so they are released by
        // ECDSA_SIG_free and must not be freed on their own.
        ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()), 32, nullptr),
                       BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()) + 32, 32, nullptr));
        unsigned char *der = nullptr;
        // With der null on entry, openssl allocates the buffer. The length has to come from n,
        // because DER drops leading zeros and adds one byte when the top bit is set: a 32-byte r
        // then takes 32 or 33 bytes, or fewer.
        int n = i2d_ECDSA_SIG(sig, &der);
        dir.write("sig.der", std::string(reinterpret_cast<char *>(der), n));
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        // With -rawin openssl hashes the message itself, mixing in the identity and the public
        // key, so this checks the library's whole signing path and not just the curve arithmetic.
        EXPECT_TRUE(dir.sh(std::string("openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -digest sm3 "
                                       "-pkeyopt distid:") +
                           id.distid + " -in msg -sigfile sig.der"))
            << id.distid;

        // openssl signs; ours verifies r || s.
        ASSERT_TRUE(
            dir.sh(std::string("openssl pkeyutl -sign -inkey k.pem -rawin -digest sm3 -pkeyopt distid:") +
                   id.distid + " -in msg -out theirs.der"));
        std::string theirs = dir.read("theirs.der");
        const unsigned char *p = reinterpret_cast<const unsigned char *>(theirs.data());
        // Decoding moves p forward through the buffer, so theirs must stay alive and unchanged
        // until this call is done.
        sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(theirs.size()));
        ASSERT_NE(sig, nullptr);
        unsigned char rs[64];
        // Both numbers are padded to 32 bytes. A shorter r would otherwise shift s away from
        // offset 32, where the library expects it.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
        ECDSA_SIG_free(sig);
        set("S", std::string(reinterpret_cast<char *>(rs), 64));
        // The identity comes before the signature here, so the default needs an explicit nil to
        // hold its place: sm2verify(X, Y, M, nil, S).
        EXPECT_EQ(run(std::string("return tostring(gmssl.sm2verify(X, Y, M") +
                      (*id.script_id ? id.script_id : ", nil") + ", S))"),
                  "true")
            << id.distid;
        // The same signature over the message with one more character must give false. The
        // comparison with "false" also tells a rejected signature apart from a nil result.
        EXPECT_EQ(run("return tostring(gmssl.sm2verify(X, Y, M .. '!'" +
                      std::string(*id.script_id ? id.script_id : ", nil") + ", S))"),
                  "false")
            << id.distid;
    }
}

TEST_F(Gmssl, Sm2IdentitiesMustAgree) {
    make_key();
    // Every row signs and verifies within the library, so only the identity or the spelling of the
    // keys varies. nil means the default identity, while the empty string is a case of its own: it
    // agrees with itself but neither with nil nor with the one-byte identity '\0'. SM2 draws a new
    // random number per signature, so two signatures of the same data differ and tests have to
    // verify them instead of comparing bytes. make_key gives upper-case hex, hence the lower()
    // row.
    const Case cases[] = {
        {"default on both sides",
         "return tostring(gmssl.sm2verify(X, Y, 'data', nil, gmssl.sm2sign(D, 'data')))", "true"},
        {"the default given by name",
         "return tostring(gmssl.sm2verify(X, Y, 'data', '1234567812345678', gmssl.sm2sign(D, 'data')))",
         "true"},
        {"another identity",
         "return tostring(gmssl.sm2verify(X, Y, 'data', 'bob', gmssl.sm2sign(D, 'data', 'alice')))", "false"},
        {"empty on both sides",
         "return tostring(gmssl.sm2verify(X, Y, 'data', '', gmssl.sm2sign(D, 'data', '')))", "true"},
        {"empty against the default",
         "return tostring(gmssl.sm2verify(X, Y, 'data', nil, gmssl.sm2sign(D, 'data', '')))", "false"},
        {"an empty identity is a plain SM3 of the data: not Z over an empty identity",
         "return tostring(gmssl.sm2verify(X, Y, 'data', '', gmssl.sm2sign(D, 'data', '\\0')))", "false"},
        {"signatures are random", "return tostring(gmssl.sm2sign(D, 'data') ~= gmssl.sm2sign(D, 'data'))",
         "true"},
        {"lower-case hex keys",
         "return tostring(gmssl.sm2verify(X:lower(), Y:lower(), 'd', nil, gmssl.sm2sign(D:lower(), 'd')))",
         "true"},
    };
    check(cases);
}

// The example key and signature of the SM2 standard (recommended curve,
// identity 1234567812345678, message "message digest").
TEST_F(Gmssl, Sm2StandardSignatureVerifies) {
    // Random signatures cannot be compared with a printed one, so the first row verifies the
    // published value. The second signs with the published private key and verifies with the
    // public one, which ties the two together. No key is generated, so this test does not need the
    // openssl command.
    const Case cases[] = {
        {"published signature",
         "return "
         "tostring(gmssl.sm2verify('09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020',\n"
         "  'CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13', 'message digest', nil,\n"
         "  unhex('F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3' ..\n"
         "        'B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA')))",
         "true"},
        {"the example private key signs for the example public key",
         "local s = gmssl.sm2sign('3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8', 'm')\n"
         "return "
         "tostring(gmssl.sm2verify('09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020',\n"
         "  'CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13', 'm', nil, s))",
         "true"},
    };
    check(cases);
}

TEST_F(Gmssl, Sm2CiphertextForms) {
    make_key();
    // The raw form is x, y and the hash, 32 bytes each, then as many bytes as the message: 'abc'
    // gives 96 + 3 = 99, or 100 with the leading 04. For 'hello' the hash is at 65 to 96 and the
    // encrypted text from 97 on. The 04 form is rebuilt with the text before the hash, so the two
    // raw forms differ in order as well as in the prefix. In the flipped row byte 98 is the second
    // byte of encrypted text, and changing one bit must fail the hash check.
    const Case cases[] = {
        {"raw C1C3C2 is 96 bytes longer", "return #gmssl.sm2encrypt(X, Y, 'abc', true)", "99"},
        {"raw with the 04 prefix is 97 longer",
         "local c = gmssl.sm2encrypt(X, Y, 'abc', true, true)\n"
         "return #c .. ' ' .. c:byte(1)",
         "100 4"},
        {"raw round trip", "return gmssl.sm2decrypt(D, gmssl.sm2encrypt(X, Y, 'abc', true), true)", "abc"},
        {"04 round trip", "return gmssl.sm2decrypt(D, gmssl.sm2encrypt(X, Y, 'abc', true, true), true, true)",
         "abc"},
        {"DER round trip", "return gmssl.sm2decrypt(D, gmssl.sm2encrypt(X, Y, 'abc'))", "abc"},
        {"255 bytes, the most",
         "local m = string.rep('z', 255)\n"
         "return tostring(gmssl.sm2decrypt(D, gmssl.sm2encrypt(X, Y, m, true), true) == m)",
         "true"},
        {"the layouts hold the same parts",
         "local c = gmssl.sm2encrypt(X, Y, 'hello', true)\n"
         "local d = '\\4' .. c:sub(1, 64) .. c:sub(97) .. c:sub(65, 96)\n"
         "return gmssl.sm2decrypt(D, d, true, true) .. gmssl.sm2decrypt(D, der(c:sub(1, 32), c:sub(33, 64), "
         "c:sub(65, 96), c:sub(97)))",
         "hellohello"},
        {"a flipped ciphertext byte fails",
         "local c = gmssl.sm2encrypt(X, Y, 'abc', true)\n"
         "return show(gmssl.sm2decrypt(D, c:sub(1, 97) .. string.char(c:byte(98) ~ 1) .. c:sub(99), true))",
         ""},
        {"raw read as DER fails", "return show(gmssl.sm2decrypt(D, gmssl.sm2encrypt(X, Y, 'abc', true)))",
         ""},
    };
    check(cases);
}

TEST_F(Gmssl, Sm2CiphertextsMeetOpenssl) {
    make_key();
    set("M", "to openssl and back");
    dir.write("msg", "to openssl and back");
    // Ours in DER, and our raw layout rebuilt as DER by the script, decrypt with openssl.
    save("return gmssl.sm2encrypt(X, Y, M)", "ours.der");
    // The message has 19 bytes, so the raw result has 115 and c:sub(97) takes the last 19. der
    // drops leading zeros from x and y and adds a zero byte where the top bit is set, as DER
    // integers require.
    save("local c = gmssl.sm2encrypt(X, Y, M, true)\n"
         "return der(c:sub(1, 32), c:sub(33, 64), c:sub(65, 96), c:sub(97))",
         "raw.der");
    for (const char *ct : {"ours.der", "raw.der"}) {
        // Both files must decrypt with the same private key that D was read from.
        ASSERT_TRUE(dir.sh(std::string("openssl pkeyutl -decrypt -inkey k.pem -in ") + ct + " -out pt"))
            << ct;
        EXPECT_EQ(dir.read("pt"), "to openssl and back") << ct;
    }
    // openssl's decrypts with ours.
    ASSERT_TRUE(dir.sh("openssl pkeyutl -encrypt -pubin -inkey pub.pem -in msg -out theirs.der"));
    set("C", dir.read("theirs.der"));
    // Without the raw flag the library expects DER, which is the form openssl writes.
    EXPECT_EQ(run("return gmssl.sm2decrypt(D, C)"), "to openssl and back");
}

TEST_F(Gmssl, Sm2RefusesBadInput) {
    make_key();
    set("N2",
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121"); // order n - 2, the largest key
    // Every call here must return nothing usable and log its reason. Some limits are met from just
    // outside: the private key N2 with its last digit raised from 1 to 2 is n - 1, and a raw
    // ciphertext of 352 bytes holds 352 - 96 = 256 bytes of text, one too many. The 04 form has
    // one more byte of overhead and so needs 353. For the point off the curve the last digit of Y
    // becomes 'A', or 'B' if it was 'A' already, so it always changes.
    struct {
        const char *what;
        const char *code;
        const char *log; // the first line logged
    } const cases[] = {
        {"short private key", "return show(gmssl.sm2sign(D:sub(2), 'm'))",
         "3/sm private key len must be 64 byte HEX string"},
        {"empty data to sign", "return show(gmssl.sm2sign(D, ''))", "3/sm 待签名数据不能为空字符串"},
        {"zero private key", "return show(gmssl.sm2sign(string.rep('0', 64), 'm'))",
         "3/sm sm2_key_set_private_key -1"},
        {"private key n - 1", "return show(gmssl.sm2sign(N2:sub(1, 63) .. '2', 'm'))",
         "3/sm sm2_key_set_private_key -1"},
        {"identity too long", "return show(gmssl.sm2sign(D, 'm', string.rep('i', 8192)))",
         "3/sm id too long max 8191 but 8192"},
        {"long public x", "return show(gmssl.sm2verify(X .. '0', Y, 'm', nil, string.rep('s', 64)))",
         "3/sm public key x/y len must be 64 byte HEX string"},
        {"empty data to verify", "return show(gmssl.sm2verify(X, Y, '', nil, string.rep('s', 64)))",
         "3/sm 待签名数据不能为空字符串"},
        {"short signature", "return show(gmssl.sm2verify(X, Y, 'm', nil, string.rep('s', 63)))",
         "3/sm sig数据长度应该在64字节"},
        {"point off the curve",
         "local last = Y:sub(64):upper() == 'A' and 'B' or 'A' "
         "return show(gmssl.sm2verify(X, Y:sub(1, 63) .. last, 'm', nil, string.rep('s', 64)))",
         "3/sm sm2_key_set_public_key -1"},
        {"short public y", "return show(gmssl.sm2encrypt(X, Y:sub(3), 'm'))",
         "4/sm invalid pky password length=62"},
        {"long public x", "return show(gmssl.sm2encrypt(X .. X, Y, 'm'))",
         "4/sm invalid pkx password length=128"},
        {"256 bytes to encrypt", "return show(gmssl.sm2encrypt(X, Y, string.rep('m', 256), true))",
         "1/sm data too large max 255 but 256"},
        {"nothing to encrypt", "return show(gmssl.sm2encrypt(X, Y, '', true))", "1/sm sm2_encrypt ret -2"},
        {"encrypt for a point off the curve", "return show(gmssl.sm2encrypt(Y, X, 'm'))",
         "3/sm sm2_key_set_public_key -1"},
        {"short private key to decrypt", "return show(gmssl.sm2decrypt('00', string.rep('c', 200)))",
         "4/sm invalid private password length=2"},
        {"96 bytes of ciphertext", "return show(gmssl.sm2decrypt(D, string.rep('c', 96), true))",
         "3/sm 待数据太短,应该要97字节以上"},
        {"raw ciphertext over 255 + 96 bytes", "return show(gmssl.sm2decrypt(D, string.rep('c', 352), true))",
         "1/sm data too large max 255 but 256"},
        {"04 ciphertext over 255 + 97 bytes",
         "return show(gmssl.sm2decrypt(D, string.rep('c', 353), true, true))",
         "1/sm data too large max 255 but 256"},
        {"garbage DER", "return show(gmssl.sm2decrypt(D, string.rep('c', 200)))", "1/sm sm2_decrypt ret -2"},
        {"garbage raw", "return show(gmssl.sm2decrypt(D, string.rep('c', 200), true))",
         "1/sm sm2_decrypt ret -2"},
    };
    for (const auto &c : cases) {
        // Clearing the log before each case makes its first line belong to this call and not to
        // the one before.
        fakes::log_lines().clear();
        EXPECT_EQ(run(c.code), "") << c.what;
        // Only the first line is compared, so further lines may follow it. If the log holds no
        // line break, the whole text is taken.
        std::string first = fakes::log_lines().substr(0, fakes::log_lines().find('\n'));
        EXPECT_EQ(first, c.log) << c.what;
    }
    // A missing argument is a mistake in the script, so it raises an error, unlike the bad values
    // above, which are logged.
    EXPECT_EQ(run("return select(2, pcall(gmssl.sm2sign, D))"),
              "bad argument #2 to '?' (string expected, got no value)");
    // Signing with N2 works, which shows the upper limit is not set one too low. The result is
    // false because X and Y belong to D, not to N2.
    EXPECT_EQ(run("return tostring(gmssl.sm2verify(X, Y, 'm', nil, gmssl.sm2sign(N2, 'm')))"), "false")
        << "n - 2 is a valid key, of another public point";
}

TEST_F(Gmssl, Sm2RandomNumbersComeFromTheBoard) {
    make_key();
    // The counter is not reset between tests, so only its growth from here on has a meaning.
    int before = fakes::trng_calls;
    // A signature has 64 bytes and a raw ciphertext of one byte has 96 + 1 = 97, so both calls are
    // known to have succeeded before the counter is looked at.
    EXPECT_EQ(run("return #gmssl.sm2sign(D, 'm') .. ' ' .. #gmssl.sm2encrypt(X, Y, 'm', true)"), "64 97");
    EXPECT_GT(fakes::trng_calls, before);
    // From here on the board's random source reports failure, and both operations must give up
    // instead of going on with poor random numbers.
    fakes::trng_fails = true;
    EXPECT_EQ(run("return show(gmssl.sm2sign(D, 'm'))"), "");
    EXPECT_EQ(run("return show(gmssl.sm2encrypt(X, Y, 'm'))"), "");
    // The log now covers both calls, so each message is searched for in the whole text and not
    // expected on the first line.
    EXPECT_NE(fakes::log_lines().find("3/sm sm2_sign ret -2"), std::string::npos) << fakes::log_lines();
    EXPECT_NE(fakes::log_lines().find("1/sm sm2_encrypt ret -2"), std::string::npos) << fakes::log_lines();
}

} // namespace
