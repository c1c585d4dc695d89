// The crypto script library: hex digests, streams, ciphers, the CRC catalogue
// check values, TOTP (RFC 6238), random bytes and base64.
#include <gtest/gtest.h>

#include <string>

#include "crypto_fakes.h"
#include "lua.hpp"
#include "vexo_zbuff.h"

extern "C" int luaopen_crypto(lua_State *L);

namespace {

// Gives each test its own Lua state with crypto and zbuff loaded. The log and the attack setting
// are reset here, but rng_reads and now keep what an earlier test left in them.
class CryptoLib : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes::log_lines().clear();
        fakes::attack_from = -1;
        L = luaL_newstate();
        luaL_openlibs(L);
        // The final 1 also stores the module as a global, so the chunks can write crypto.md5
        // without a require.
        luaL_requiref(L, "crypto", luaopen_crypto, 1);
        luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
        // luaL_requiref leaves a copy of each module on the stack; this drops both.
        lua_settop(L, 0);
    }
    void TearDown() override {
        // Closing the state runs the finalizers of the userdata still alive, so the block count is
        // meaningful only after it.
        lua_close(L);
        EXPECT_EQ(fakes::live_blocks(), 0u);
    }
    // The chunk's results joined by ","; the error message when it raised.
    std::string run(const std::string &code) {
        lua_settop(L, 0);
        // When loading fails the call is skipped. Either failure leaves its message on top of the
        // stack.
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
            return std::string("error: ") + lua_tostring(L, -1);
        std::string out;
        for (int i = 1; i <= lua_gettop(L); i++) {
            if (i > 1) out += ",";
            // luaL_tolstring pushes the text it makes. The pop below must match it, since the loop
            // reads lua_gettop again on each turn and would otherwise never reach the end.
            out += luaL_tolstring(L, i, nullptr);
            lua_pop(L, 1);
        }
        lua_settop(L, 0);
        return out;
    }
    struct Case {
        const char *code;
        const char *expect;
    };
    // N comes from the array, so a table needs no end marker. EXPECT_EQ lets the remaining cases
    // run after a mismatch, and the chunk is printed to tell which one it was.
    template <size_t N> void check(const Case (&cases)[N]) {
        for (const Case &c : cases)
            EXPECT_EQ(run(c.code), c.expect) << c.code;
    }
    lua_State *L = nullptr;
};

TEST_F(CryptoLib, DigestsAreUpperCaseHex) {
    // select('#', ...) counts results, which tells a call that returned nothing ("0") from one
    // that returned nil ("1"). It shows here that names are case-sensitive ('sha256' gives
    // nothing) and that a second hash_finish on the same stream gives nothing. The row with two
    // empty strings expects crypto.md with an empty key to differ from hmac_sha1 with one.
    const Case cases[] = {
        {"return crypto.md5('')", "D41D8CD98F00B204E9800998ECF8427E"},
        {"return crypto.sha1('abc')", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"return crypto.sha256('abc')", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"return #crypto.sha512('abc')", "128"},
        {"return crypto.md('SHA256', 'abc')",
         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"return select('#', crypto.md('sha256', 'abc'))", "0"},
        {"return crypto.md('SHA256', 'abc', 'k') == crypto.hmac_sha256('abc', 'k')", "true"},
        {"return crypto.hmac_md5('Hi There', string.rep('\\x0b', 16))", "9294727A3638BB1C13F48EF8158BFC9D"},
        {"return crypto.hmac_sha256('Test Using Larger Than Block-Size Key - Hash Key First', "
         "string.rep('\\xaa', "
         "131))",
         "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54"},
        {"return crypto.hmac_sha1('', '') == crypto.md('SHA1', '', '')", "false"},
        {"local s = crypto.hash_init('SHA1') crypto.hash_update(s, 'a') crypto.hash_update(s, 'bc')\n"
         "return crypto.hash_finish(s), select('#', crypto.hash_finish(s))",
         "A9993E364706816ABA3E25717850C26C9CD0D89D,0"},
        {"local s = crypto.hash_init('SHA256', 'key') crypto.hash_update(s, 'abc')\n"
         "return crypto.hash_finish(s) == crypto.hmac_sha256('abc', 'key')",
         "true"},
        {"return select('#', crypto.hash_init('NOPE'))", "0"},
        {"return pcall(crypto.md5)", "false,bad argument #1 to '?' (string expected, got no value)"},
    };
    check(cases);
}

TEST_F(CryptoLib, DroppedStreamsReleaseTheirContext) {
    // The streams are never finished, so only garbage collection can release them. The count is
    // checked while the state is still open, which proves that lua_close was not needed.
    EXPECT_EQ(run("for i = 1, 5 do crypto.hash_init('SHA512', 'k') end collectgarbage() return 1"), "1");
    EXPECT_EQ(fakes::live_blocks(), 0u);
}

TEST_F(CryptoLib, Ciphers) {
    // PKCS7 adds a whole block when the text already fills one, so 16 bytes become 32. In the GCM
    // row six bytes of text and a 16-byte tag make 22, and flipping the lowest bit of the last
    // byte spoils the tag, so decryption returns nothing. With nil for cipher and padding, three
    // bytes still become one block of 16 and decrypt back.
    const Case cases[] = {
        {"return #crypto.cipher_encrypt('AES-128-ECB', 'PKCS7', string.rep('x', 16), '1234567890123456')",
         "32"},
        {"local k = '1234567890123456'\n"
         "local c = crypto.cipher('AES-128-CBC', 'PKCS7', 'hello', k, k)\n"
         "return crypto.cipher_decrypt('AES-128-CBC', 'PKCS7', c, k, k)",
         "hello"},
        {"local k, iv = string.rep('k', 32), string.rep('n', 12)\n"
         "local c = crypto.cipher_encrypt('AES-256-GCM', '', 'secret', k, iv)\n"
         "local bad = c:sub(1, -2) .. string.char(c:byte(-1) ~ 1)\n"
         "return #c, crypto.cipher_decrypt('AES-256-GCM', '', c, k, iv), select('#', "
         "crypto.cipher_decrypt('AES-256-GCM', '', bad, k, iv))",
         "22,secret,0"},
        {"local c = crypto.cipher_encrypt(nil, nil, 'abc', '1234567890123456')\n"
         "return #c, crypto.cipher_decrypt(nil, nil, c, '1234567890123456')",
         "16,abc"},
        {"return select('#', crypto.cipher_decrypt('AES-128-ECB', 'PKCS7', string.rep('z', 16), "
         "'1234567890123456'))",
         "0"},
        {"return select('#', crypto.cipher_encrypt('AES-128-NOPE', 'PKCS7', 'a', '1234567890123456'))", "0"},
        {"local l = crypto.cipher_list() local seen = {} for _, n in ipairs(l) do seen[n] = true end\n"
         "return #l <= 64, seen['AES-128-ECB'], seen['AES-128-CBC']",
         "true,true,true"},
        {"local s = crypto.cipher_suites() return #s > 0, #s <= 128, s[1]:sub(1, 4)", "true,true,TLS-"},
    };
    check(cases);
}

TEST_F(CryptoLib, CrcCatalogueCheckValues) {
    // Expected values are decimal because run() turns integers into text. The zbuff row puts three
    // bytes before the digits and seeks to 3, so the CRC must start at the cursor and not at the
    // beginning. For checksum, the default is XOR, 1 ^ 2 ^ 3 = 0, while mode 1 adds and keeps one
    // byte: 1 + 2 + 3 = 6, and 255 + 2 = 257 becomes 1.
    const Case cases[] = {
        {"return crypto.crc16('IBM', '123456789')", "47933"},         // 0xBB3D
        {"return crypto.crc16('MAXIM', '123456789')", "17602"},       // 0x44C2
        {"return crypto.crc16('USB', '123456789')", "46280"},         // 0xB4C8
        {"return crypto.crc16('MODBUS', '123456789')", "19255"},      // 0x4B37
        {"return crypto.crc16('CCITT', '123456789')", "8585"},        // 0x2189
        {"return crypto.crc16('CCITT-FALSE', '123456789')", "10673"}, // 0x29B1
        {"return crypto.crc16('X25', '123456789')", "36974"},         // 0x906E
        {"return crypto.crc16('XMODEM', '123456789')", "12739"},      // 0x31C3
        {"return crypto.crc16('DNP', '123456789')", "60034"},         // 0xEA82
        {"return crypto.crc16('NOPE', '123456789')", "0"},
        {"return crypto.crc16('USER-DEFINED', '123456789', 0x8005, 0xFFFF, 0, 1, 1)", "19255"},
        {"local b = zbuff.create(12, 'xyz123456789') b:seek(3) return crypto.crc16('MODBUS', b)", "19255"},
        {"return crypto.crc16_modbus('123456789') == 0x4B37, crypto.crc16_modbus('123456789', 0xFFFF)",
         "true,19255"},
        {"return crypto.crc32('123456789') == 0xCBF43926", "true"},
        {"return crypto.crc8('123456789'), crypto.crc8('123456789', 0x07)", "244,244"},
        {"return crypto.crc8('123456789', 0x31, 0, true)", "161"}, // CRC-8/MAXIM-DOW 0xA1
        {"return crypto.crc7('123456789')", "62"},
        {"return crypto.checksum('\\1\\2\\3'), crypto.checksum('\\1\\2\\3', 1), crypto.checksum('\\255\\2', "
         "1)",
         "0,6,1"},
    };
    check(cases);
}

// The code comes back as an integer, so leading zeros are lost: 081804 is expected as 81804 and
// 005924 as 5924. The time 20000000000 does not fit in 32 bits, so that row fails if the seconds
// are narrowed on the way.
TEST_F(CryptoLib, TotpRfc6238) {
    // The RFC's SHA-1 secret "12345678901234567890" in Base32; six digits of
    // its eight-digit results.
    const Case cases[] = {
        {"return crypto.totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 59)", "287082"},
        {"return crypto.totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 1111111109)", "81804"},
        {"return crypto.totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 1111111111)", "50471"},
        {"return crypto.totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 1234567890)", "5924"},
        {"return crypto.totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 2000000000)", "279037"},
        {"return crypto.totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 20000000000)", "353130"},
        {"return select('#', crypto.totp('not base32!', 59))", "0"},
    };
    check(cases);
    // Without a time argument the library has to ask the clock. Setting it to 59 must give the
    // same code as the first row.
    fakes::now = 59;
    EXPECT_EQ(run("return crypto.totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ')"), "287082") << "the RTC's time";
}

TEST_F(CryptoLib, RandomBytesAndBase64) {
    // A length of 200 or -1 gives 128 bytes, while 0 gives no result at all. Encoding an empty
    // string does return a result, an empty one, hence the bare comma in ",0"; characters outside
    // the base64 alphabet return nothing.
    const Case cases[] = {
        {"return #crypto.trng(200), #crypto.trng(-1), #crypto.trng(20), select('#', crypto.trng(0))",
         "128,128,20,0"},
        {"return crypto.trng(16) ~= crypto.trng(16)", "true"},
        {"return crypto.base64_encode('foobar'), crypto.base64_decode('Zm9vYmE=')", "Zm9vYmFy,fooba"},
        {"local s = crypto.trng(100) return crypto.base64_decode(crypto.base64_encode(s)) == s", "true"},
        {"return crypto.base64_encode(''), select('#', crypto.base64_decode('@@@@'))", ",0"},
    };
    check(cases);
    // The read count is never negative, so 0 makes every later read fail, however many came
    // before.
    fakes::attack_from = 0;
    EXPECT_EQ(run("return select('#', crypto.trng(8))"), "0") << "no bytes from an attacked generator";
    // The setting is shared by the whole process, so it is put back for the tests that follow.
    fakes::attack_from = -1;
}

} // namespace
