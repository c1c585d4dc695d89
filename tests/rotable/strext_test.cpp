// The string methods, bit32 with the board's signed results, and math.random
// drawn from the hardware generator (replaced here by a scripted one).
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lstrlib_exts.h"
#include "lua_fixture.h"

namespace {

// Bytes the "hardware generator" hands out next; repeated as needed.
uint32_t trng_word = 0;
// Counts the requests, so a test can show that an operation drew nothing from the generator.
int trng_calls = 0;

} // namespace

extern "C" int vexo_crypto_trng(char *buff, size_t len) {
    trng_calls++;
    // Bytes go out lowest first and start again after four: 0x40000000 is delivered as 00 00 00
    // 40.
    for (size_t i = 0; i < len; i++)
        buff[i] = static_cast<char>(trng_word >> (8 * (i % 4)));
    return 0;
}

namespace {

struct Case {
    const char *expr;
    const char *want; // the chunk checks expr == want (both Lua expressions)
};

class StrExt : public LuaTest {
  protected:
    // Each case is a chunk of its own, so one failure does not hide the next. Since want follows
    // the expression in the list, Lua keeps only the first result of the expression; a second
    // result needs select(2, ...). The comparison does not tell 1 from 1.0, so number subtypes
    // must be checked separately.
    void run_cases(const Case *cases, size_t n) {
        for (size_t i = 0; i < n; i++) {
            std::string chunk = std::string("local got, want = ") + cases[i].expr + ", " + cases[i].want +
                                "\nif got ~= want then error(string.format('%q ~= %q', tostring(got), "
                                "tostring(want)), 0) end";
            EXPECT_EQ(run(chunk.c_str()), "") << cases[i].expr;
        }
    }
};

// Lists compare through a joined form that shows empty pieces.
const char kJoin[] = "function J(t) return '[' .. table.concat(t, '|') .. ']#' .. #t end";

TEST_F(StrExt, StringMethods) {
    // J becomes a global that the split cases call. Without it they would all fail for the wrong
    // reason, so the test stops here.
    ASSERT_EQ(run(kJoin), "");
    // The second result of toHex counts hex digits without separators: 4 for 'AB', although the
    // text has 6 characters. split drops empty pieces unless its last argument is true itself, so
    // 1 does not keep them, and an empty separator means a comma. Malformed base64 or base32 gives
    // an empty string, not an error. Base32 is written without padding: 6 bytes are 48 bits, which
    // take 10 characters, and a "=" in the input is rejected.
    const Case cases[] = {
        {"('AB'):toHex(' ')", "'41 42 '"},
        {"select(2, ('AB'):toHex(' '))", "4"},
        {"string.toHex('\\x00\\xff\\x10')", "'00FF10'"},
        {"('4142'):fromHex()", "'AB'"},
        {"('4a4B'):fromHex()", "'JK'"},
        {"('414x243'):fromHex()", "'A$'"},  // x breaks the pair 4x: drops "4"
        {"('4142434'):fromHex()", "'ABC'"}, // final single digit dropped
        {"J(('a,,b'):split(','))", "'[a|b]#2'"},
        {"J(('a,,b'):split(',', true))", "'[a||b]#3'"},
        {"J(('a,b,'):split(',', true))", "'[a|b|]#3'"},
        {"J(('a,b,'):split(',', 1))", "'[a|b]#2'"},
        {"J((''):split(','))", "'[]#0'"},
        {"J(('a;b'):split(''))", "'[a;b]#1'"},
        {"J(('x,y'):split(''))", "'[x|y]#2'"},
        {"J(('a::b:'):split('::'))", "'[a|b:]#2'"},
        {"(('09aF'):toValue())", "'\\0\\9\\10\\15'"},
        {"select(2, ('09aF'):toValue())", "4"},
        {"select(2, (''):toValue())", "0"},
        {"('a b*'):urlEncode()", "'a+b*'"},
        {"('a b*'):urlEncode(1)", "'a%20b%2A'"},
        {"('a b/~'):urlEncode(-1, 1, '/')", "'a%20b/%7E'"},
        {"('a b'):urlEncode(-1, 0, '')", "'a+b'"},
        {"('\\xe4.'):urlEncode()", "'%E4.'"},
        {"('foobar'):toBase64()", "'Zm9vYmFy'"},
        {"('fo'):toBase64()", "'Zm8='"},
        {"(''):toBase64()", "''"},
        {"('Zm9v\\r\\nYmE='):fromBase64()", "'fooba'"},
        {"('Zm9v YmE='):fromBase64()", "'fooba'"},
        {"('Zm9v===='):fromBase64()", "''"},
        {"('Zm=8'):fromBase64()", "''"},
        {"('Zm9*'):fromBase64()", "''"},
        {"('foobar'):toBase32()", "'MZXW6YTBOI'"},
        {"('f'):toBase32()", "'MY'"},
        {"(''):toBase32()", "''"},
        {"('MZXW6YTBOI'):fromBase32()", "'foobar'"},
        {"('mzxw-6ytb oi'):fromBase32()", "'foobar'"},
        {"('MZXW6YQ='):fromBase32()", "''"},
        {"('MZXW6YQ'):fromBase32()", "'foob'"},
        {"('hello'):startsWith('he')", "true"},
        {"('he'):startsWith('hello')", "false"},
        {"('hello'):endsWith('llo')", "true"},
        {"('hello'):endsWith('')", "true"},
        {"('lo'):endsWith('hello')", "false"},
        {"(' \\t a b\\r\\n'):trim()", "'a b'"},
        {"('  a  '):trim(false)", "'  a'"},
        {"('  a  '):trim(true, false)", "'a  '"},
        {"('  a  '):trim(0, 0)", "'a'"},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    // Leaving the separator out raises an error, unlike passing an empty one.
    EXPECT_NE(run("string.split('a')"), "");
}

// rep as stock Lua has it, but an empty result never loops: without the
// check, repeating "" 2^53 times spins in C (the alarm ends such a run).
TEST_F(StrExt, RepReturnsEmptyResultsAtOnce) {
    alarm(20);
    // Only an empty string with an empty separator makes the result empty for any count. With the
    // separator ',' three empty strings still give ',,', so a shortcut must look at both lengths.
    const Case cases[] = {
        {"string.rep('', 2^53)", "''"},
        {"string.rep('', 2^53, '')", "''"},
        {"string.rep('', 2^62)", "''"},
        {"string.rep('ab', 0, ',')", "''"},
        {"string.rep('ab', -5)", "''"},
        {"string.rep('ab', 3)", "'ababab'"},
        {"string.rep('ab', 3, ',')", "'ab,ab,ab'"},
        {"string.rep('', 3, ',')", "',,'"},
        {"string.rep('x', 1, ',')", "'x'"},
        {"('a.'):rep(2)", "'a.a.'"},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    // Cancels the pending alarm, which would otherwise end the process during a later test.
    alarm(0);
    // 2^62 copies with a separator between them would take 2^63 - 1 bytes, so the size has to be
    // refused before any memory is requested.
    EXPECT_NE(run("string.rep('x', 2^62, 'y')").find("resulting string too large"), std::string::npos);
    EXPECT_NE(run("string.rep('x', 'many')").find("bad argument #2 to 'rep'"), std::string::npos);
}

TEST_F(StrExt, Bit32SignedResults) {
    // Results are 32-bit patterns read as signed, so a set bit 31 gives a negative number:
    // lshift(1, 31) is -2147483648. A negative count shifts the other way, and 32 or more empties
    // the value, except that arshift keeps filling with the sign, so -16 ends at -1. Rotation
    // wraps at 32, but bit positions do not: isset(10, 35) is false although bit 3 is set.
    // Position 257 becomes 1 and sets the value 2, while 40 stays outside the word and changes
    // nothing. replace cuts the new value to the field, so 0xFF in 4 bits gives 0xF00.
    const Case cases[] = {
        {"bit == bit32", "true"},
        {"bit.band()", "-1"},
        {"bit.bor()", "0"},
        {"bit.bxor()", "0"},
        {"bit.band(0xFF, 0x0F, 0x3C)", "0x0C"},
        {"bit.bor(1, 2, 4)", "7"},
        {"bit.bxor(0xFFFFFFFF, 1)", "-2"},
        {"bit.btest(1, 2)", "false"},
        {"bit.btest(3, 2)", "true"},
        {"bit.bnot(0)", "-1"},
        {"bit.bnot(0x7FFFFFFF)", "-2147483648"},
        {"bit.lshift(1, 31)", "-2147483648"},
        {"bit.lshift(1, 32)", "0"},
        {"bit.lshift(8, -2)", "2"},
        {"bit.rshift(-1, 28)", "0xF"},
        {"bit.rshift(-1, 32)", "0"},
        {"bit.rshift(1, -4)", "16"},
        {"bit.arshift(-16, 2)", "-4"},
        {"bit.arshift(-16, 40)", "-1"},
        {"bit.arshift(16, 40)", "0"},
        {"bit.arshift(0x40000000, 30)", "1"},
        {"bit.arshift(1, -3)", "8"},
        {"bit.lrotate(0x80000001, 1)", "3"},
        {"bit.lrotate(1, 33)", "2"},
        {"bit.rrotate(1, 1)", "-2147483648"},
        {"bit.rrotate(3, -1)", "6"},
        {"bit.extract(0xF0, 4, 4)", "0xF"},
        {"bit.extract(0x80000000, 31)", "1"},
        {"bit.replace(0, 0xFF, 8, 4)", "0xF00"},
        {"bit.replace(-1, 0, 0, 31)", "-2147483648"},
        {"bit.bit(3)", "8"},
        {"bit.bit(31)", "-2147483648"},
        {"bit.bit(32)", "0"},
        {"bit.set(0, 1, 3)", "10"},
        {"bit.set(0, 257)", "2"}, // positions are taken modulo 256
        {"bit.set(5, 40)", "5"},
        {"bit.clear(15, 0, 2)", "10"},
        {"bit.clear(-1, 31)", "0x7FFFFFFF"},
        {"bit.isset(10, 3)", "true"},
        {"bit.isset(10, 35)", "false"},
        {"bit.isclear(10, 2)", "true"},
        {"bit.isclear(10, 35)", "true"},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(StrExt, Bit32FieldErrors) {
    // Field plus width may be at most 32. 30 + 3 is 33 and fails, and so does field 32 with the
    // default width of 1.
    const struct {
        const char *code;
        const char *error;
    } cases[] = {
        {"bit.extract(1, -1)", "field cannot be negative"},
        {"bit.extract(1, 0, 0)", "width must be positive"},
        {"bit.extract(1, 30, 3)", "trying to access non-existent bits"},
        {"bit.replace(1, 1, 32)", "trying to access non-existent bits"},
        {"bit.replace(1, 1, -2)", "field cannot be negative"},
    };
    for (const auto &c : cases) {
        // Only part of the message is compared, because the full text also carries the position in
        // the chunk and the argument.
        EXPECT_NE(run(c.code).find(c.error), std::string::npos) << c.code;
    }
}

TEST_F(StrExt, RandomScalesGeneratorBytes) {
    // The top bit is cleared: all ones is the largest x below 1.
    const struct {
        uint32_t word;
        const char *expr;
        const char *want;
    } cases[] = {
        {0, "math.random()", "0.0"},
        {0x80000000u, "math.random()", "0.0"},
        {0x40000000u, "math.random()", "0.5"},
        {0, "math.random(5)", "1"},
        {0xFFFFFFFFu, "math.random(5)", "5"},
        {0x40000000u, "math.random(-10, 9)", "0"},
        {0xFFFFFFFFu, "math.random(7, 7)", "7"},
        {0xFFFFFFFFu, "math.random(-2147483648, -2)", "-2"},
        {0xFFFFFFFFu, "math.random(0, 2147483647)", "2147483647"},
    };
    for (const auto &c : cases) {
        trng_word = c.word;
        Case one = {c.expr, c.want};
        run_cases(&one, 1);
    }
    // The cases above cannot see the subtype, since 0 equals 0.0 in Lua, so it is checked here:
    // integer with a range, float without.
    EXPECT_EQ(run("assert(math.type(math.random(3)) == 'integer' and math.type(math.random()) == 'float')"),
              "");
    // Seeding is accepted but draws no bytes, which the unchanged count shows.
    int before = trng_calls;
    EXPECT_EQ(run("math.randomseed(42)"), "");
    EXPECT_EQ(trng_calls, before);
}

TEST_F(StrExt, RandomArgumentErrors) {
    // A single argument is the upper end of a range that starts at 1, so 0 leaves it empty. The
    // full 32-bit range spans 4294967295 and is refused, while a span of 2147483647 is still
    // accepted in the test above.
    const struct {
        const char *code;
        const char *error;
    } cases[] = {
        {"math.random(3, 2)", "bad argument #1 to 'random' (interval is empty)"},
        {"math.random(0)", "interval is empty"},
        {"math.random(1, 2, 3)", "wrong number of arguments"},
        {"math.random(-2147483648, 2147483647)", "interval too large"},
    };
    for (const auto &c : cases) {
        EXPECT_NE(run(c.code).find(c.error), std::string::npos) << c.code << ": " << run(c.code);
    }
}

// The C helpers' buffer contracts the network clients rely on.
TEST_F(StrExt, CodecHelpers) {
    unsigned char out[16];
    size_t olen = 0;
    const unsigned char in[] = "abcd";
    // Four bytes encode to 8 characters and a zero byte, so a buffer of 8 is one short. The call
    // returns -1 and reports the needed 9 in olen; a null buffer of size 0 fails the same way.
    EXPECT_EQ(vexo_str_base64_encode(out, 8, &olen, in, 4), -1);
    EXPECT_EQ(olen, 9u);
    EXPECT_EQ(vexo_str_base64_encode(nullptr, 0, &olen, in, 4), -1);
    ASSERT_EQ(vexo_str_base64_encode(out, 13, &olen, in, 4), 0);
    // On success olen leaves out the zero byte, so it is 8 here where the failed call reported 9.
    EXPECT_EQ(olen, 8u);
    EXPECT_STREQ(reinterpret_cast<char *>(out), "YWJjZA==");
    const unsigned char b64[] = "YWJjZA==";
    // The 8 characters hold 4 bytes. A buffer of 3 fails and olen names the size needed; exactly 4
    // is enough, since decoding adds no zero byte, and the result must be read by its length.
    EXPECT_EQ(vexo_str_base64_decode(out, 3, &olen, b64, 8), -1);
    EXPECT_EQ(olen, 4u);
    ASSERT_EQ(vexo_str_base64_decode(out, 4, &olen, b64, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), olen), "abcd");
    const unsigned char bad[] = "YW=j";
    // Malformed text gives -2, so callers can tell it from a buffer that is too small, which gives
    // -1.
    EXPECT_EQ(vexo_str_base64_decode(out, 16, &olen, bad, 4), -2);

    // Base32 decode stops when the buffer is full; "0", "1", "8" read as O, L, B.
    EXPECT_EQ(vexo_str_base32_decode("MZXW6YTBOI", out, 3), 3);
    EXPECT_EQ(memcmp(out, "foo", 3), 0);
    // "M" is 12 and "0", read as "O", is 14. Together they make 10 bits, enough for one whole
    // byte, and the 2 left over are dropped.
    EXPECT_EQ(vexo_str_base32_decode("M0", out, 16), 1);
    EXPECT_EQ(vexo_str_base32_decode("M!", out, 16), -1);
    char txt[8];
    // Eight times this length is 2147483656, more than a signed 32-bit int can hold, and the
    // answer must be -1.
    EXPECT_EQ(vexo_str_base32_encode(in, 0x10000001, txt, 8), -1);

    char hex[6];
    // A separator follows each byte, the last one too, so two bytes fill all 6 places of the
    // buffer. No zero byte fits, which is why the comparison passes the length.
    vexo_str_tohexwithsep("\x01\xab", 2, ":", 1, hex);
    EXPECT_EQ(std::string(hex, 6), "01:AB:");
}

} // namespace
