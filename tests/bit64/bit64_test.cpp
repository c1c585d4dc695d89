// The bit64 library through scripts: conversions, the four operations on
// integers and doubles, the defined results of division by zero and
// overflow, shifts of every count, printing and parsing.
#include "script_case.h"

// Runs short Lua chunks against the bit64 library and compares the text each returns with the
// expected string. The opener declared here goes to the script fixture, whose set-up then defines
// short global names that the chunks of each table rely on. 64-bit values travel through Lua as
// nine-byte strings, so a chunk has to turn one into text with the library's own show, or read its
// bytes, before it can be compared.
extern "C" int luaopen_bit64(lua_State *L);

namespace {

class Bit64Test : public ScriptCase {
  protected:
    Bit64Test() : ScriptCase("bit64", luaopen_bit64) {}
    void SetUp() override {
        ScriptCase::SetUp();
        // Globals, not locals, so that later chunks can see them. MIN is 1 shifted left by 63, and
        // MAX comes from MIN - 1 wrapping round to 2^63 - 1, so both already depend on shift and
        // minus working. A failure here is fatal, and the test body is then not run.
        ASSERT_EQ(run("B = bit64; i = B.to64; s = function(v, ...) return B.show(v, ...) end "
                      "MIN = B.shift(i(1), 63, true); MAX = B.minus(MIN, 1)"),
                  "");
    }
};

// The ninth byte is the type, 0 for an integer and 1 for a double, after eight value bytes with
// the lowest first. A plain -1 becomes 4294967295 here, which is why the other tables build
// negative values with minus from 0. The float 2.0 stays a double although its value is whole.
TEST_F(Bit64Test, Conversions) {
    const Case cases[] = {
        {"-1 zero-extends", "return s(i(-1))", "4294967295"},
        {"to64 truncates to 32 bits", "return s(i(0x100000005))", "5"},
        {"float becomes a double", "return s(i(1.5))", "1.500000"},
        {"anything else is integer 0", "return show(i('x'), i(nil) == i(0))",
         R"("\x00\x00\x00\x00\x00\x00\x00\x00\x00",true)"},
        {"nine bytes, type last", "return show(i(0x0102), i(2.0):byte(9))",
         R"("\x02\x01\x00\x00\x00\x00\x00\x00\x00",1)"},
        {"to32 low bits", "return show(B.to32(B.strtoll('4294967297')))", "1"},
        {"to32 sign-extends", "return show(B.to32(i(-1)), B.to32(i(0x80000000)))", "-1,-2147483648"},
        {"to32 of a double", "return show(B.to32(i(2.25)))", "2.25"},
        {"to32 of a short string", "return show(B.to32('abc'))", "nil"},
        {"to32 of a non-string", "return show(B.to32({}))", "nil"},
    };
    check(cases);
}

// Unlike to64, a plain number as second operand keeps its sign: 10 + -3 gives 7. The third
// argument selects unsigned arithmetic and the fourth truncates a double result to an integer, so
// 3 * 1.5 gives 4 instead of 4.5. An unusable operand makes the whole result 0, not the other
// operand.
TEST_F(Bit64Test, Arithmetic) {
    const Case cases[] = {
        {"0 - 1", "return s(B.minus(i(0), 1))", "-1"},
        {"past 32 bits", "return s(B.plus(i(2147483647), 1))", "2147483648"},
        {"b sign-extends", "return s(B.plus(i(10), -3))", "7"},
        {"b as a value", "return s(B.multi(i(0x10000), i(0x10000)))", "4294967296"},
        {"wraps at 64 bits", "return s(B.plus(MAX, 1))", "-9223372036854775808"},
        {"multiply wraps", "return s(B.multi(MIN, -1))", "-9223372036854775808"},
        {"unsigned flag leaves plus alone", "return s(B.minus(i(0), 1, true))", "-1"},
        {"mixed gives a double", "return s(B.multi(i(3), 1.5))", "4.500000"},
        {"mixed truncated", "return s(B.multi(i(3), 1.5, false, true))", "4"},
        {"negative truncates toward zero", "return s(B.minus(i(0), 2.5, false, true))", "-2"},
        {"double a", "return s(B.pide(i(1.0), 4))", "0.250000"},
        {"signed division", "return s(B.pide(B.minus(i(0), 7), 2))", "-3"},
        {"unsigned division", "return s(B.pide(B.minus(i(0), 1), 2, true), 16)", "0x7fffffffffffffff"},
        {"bad a", "return s(B.plus('abc', 1))", "0"},
        {"bad b string", "return s(B.plus(i(5), 'abc'))", "0"},
        {"bad b type", "return s(B.plus(i(5), {}))", "0"},
    };
    check(cases);
}

// Integer division by zero saturates by the sign of the dividend, and 0 / 0 is 0. Unsigned, MIN /
// -1 is 2^63 / (2^64 - 1), hence 0. In the NaN case the dividend is a double, so 0.0 / 0 is NaN
// before truncation.
TEST_F(Bit64Test, DivisionEdges) {
    const Case cases[] = {
        {"positive / 0", "return s(B.pide(i(1), 0))", "9223372036854775807"},
        {"negative / 0", "return s(B.pide(B.minus(i(0), 5), 0))", "-9223372036854775808"},
        {"0 / 0", "return s(B.pide(i(0), 0))", "0"},
        {"unsigned x / 0", "return s(B.pide(i(7), 0, true), 16)", "0xffffffffffffffff"},
        {"unsigned 0 / 0", "return s(B.pide(i(0), i(0), true))", "0"},
        {"min / -1 wraps", "return s(B.pide(MIN, -1))", "-9223372036854775808"},
        {"min / -1 unsigned", "return s(B.pide(MIN, -1, true))", "0"},
        {"double / 0", "return s(B.pide(i(1.0), 0))", "inf"},
        {"nan to integer", "return s(B.pide(i(0.0), 0, false, true))", "0"},
        {"huge double to integer", "return s(B.multi(i(1e300), 1, false, true))", "9223372036854775807"},
        {"-huge double to integer", "return s(B.multi(i(-1e300), 1, false, true))", "-9223372036854775808"},
        {"-2^63 exactly", "return s(B.multi(i(-2.0^63), 1, false, true))", "-9223372036854775808"},
    };
    check(cases);
}

// Without the third argument the shift goes right. A negative count reverses the direction, so 5
// left by -1 is 5 right by 1, which is 2; the most negative count has no positive counterpart in
// 32 bits and must still give 0.
TEST_F(Bit64Test, Shifts) {
    const Case cases[] = {
        {"left 40", "return s(B.shift(i(1), 40, true), 16)", "0x10000000000"},
        {"right is logical", "return s(B.shift(MIN, 63), 16)", "0x1"},
        {"right default", "return s(B.shift(i(256), 4))", "16"},
        {"63 left", "return s(B.shift(i(1), 63, true), 16)", "0x8000000000000000"},
        {"64 left is 0", "return s(B.shift(i(1), 64, true))", "0"},
        {"64 right is 0", "return s(B.shift(MIN, 64))", "0"},
        {"huge count is 0", "return s(B.shift(MAX, 0x7FFFFFFF))", "0"},
        {"0 unchanged", "return s(B.shift(i(5), 0, true))", "5"},
        {"non-integer unchanged", "return s(B.shift(i(5), 1.5, true))", "5"},
        {"negative shifts back", "return s(B.shift(i(5), -1, true))", "2"},
        {"most negative count", "return s(B.shift(i(5), -2147483648))", "0"},
        {"double bits shifted, type kept",
         "return show(s(B.shift(i(1.0), 52), 16), B.shift(i(1.0), 52):byte(9))", R"("0x3ff",1)"},
        {"not a value", "return show(B.shift('abc', 1))", "nil"},
    };
    check(cases);
}

// The length 317 is a minus sign, 309 integer digits, the point and six decimals. Parsing an empty
// string returns no value at all, so that case counts the results with select; a bad base does
// return a nil.
TEST_F(Bit64Test, ShowAndParse) {
    const Case cases[] = {
        {"unsigned show", "return s(B.minus(i(0), 1), 10, true)", "18446744073709551615"},
        {"min", "return s(MIN)", "-9223372036854775808"},
        {"double in hex is its bits", "return s(i(1.0), 16)", "0x3ff0000000000000"},
        {"other bases are decimal", "return s(i(255), 2)", "255"},
        {"huge double prints", "return #s(i(-1.7976931348623157e308))", "317"},
        {"show of a short string", "return show(B.show('abc'))", "nil"},
        {"parse negative", "return s(B.strtoll('-42'))", "-42"},
        {"parse hex", "return s(B.strtoll('ff', 16))", "255"},
        {"base 0 takes a prefix", "return s(B.strtoll('0x10', 0))", "16"},
        {"prefix of digits", "return s(B.strtoll('12ab'))", "12"},
        {"saturates", "return s(B.strtoll('99999999999999999999'))", "9223372036854775807"},
        {"empty gives nothing", "return tostring(select('#', B.strtoll('')))", "0"},
        {"bad base", "return show(B.strtoll('1', 37))", "nil"},
    };
    check(cases);
}

} // namespace
