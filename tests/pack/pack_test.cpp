// The pack library through scripts: every letter packed and read back, byte
// order, counts, prefixes, stopping at the first item that does not fit,
// refused start positions, and agreement with string.pack.
#include "script_case.h"

// The library's entry point; ScriptCase opens it under the global name `pack` in a new interpreter
// for each test.
extern "C" int luaopen_pack(lua_State *L);

namespace {

class PackTest : public ScriptCase {
  protected:
    PackTest() : ScriptCase("pack", luaopen_pack) {}
};

TEST_F(PackTest, PacksBytesInOrder) {
    // The last order mark before a letter wins, so '>=H' packs little-endian, and a digit straight
    // after a mark is skipped, so '>3H' takes one value. A count repeats its letter: 'i2' is two
    // four-byte integers, not one of two bytes as in string.pack. With 'b0b' the first b takes no
    // value, so 7 goes to the second.
    const Case cases[] = {
        {"big H", "return show(pack.pack('>H', 1))", R"("\x00\x01")"},
        {"little H", "return show(pack.pack('<H', 1))", R"("\x01\x00")"},
        {"machine order", "return show(pack.pack('H', 1))", R"("\x01\x00")"},
        {"= is little", "return show(pack.pack('>=H', 1))", R"("\x01\x00")"},
        {"order switch mid-format", "return show(pack.pack('>h<h', 1, 1))", R"("\x00\x01\x01\x00")"},
        {"count after order ignored", "return show(pack.pack('>3H', 1))", R"("\x00\x01")"},
        {"i2 is eight bytes", "return #pack.pack('i2', 1, 2)", "8"},
        {"big i", "return show(pack.pack('>i', 0x01020304))", R"("\x01\x02\x03\x04")"},
        {"b keeps the low byte", "return show(pack.pack('b', 0x1FF))", R"("\xFF")"},
        {"c of -1", "return show(pack.pack('c', -1))", R"("\xFF")"},
        {"I truncates to 32 bits", "return show(pack.pack('I', 0x1FFFFFFFF))", R"("\xFF\xFF\xFF\xFF")"},
        {"z", "return show(pack.pack('z', 'ab'))", R"("ab\x00")"},
        {"p", "return show(pack.pack('p', 'ab'))", R"("\x02ab")"},
        {"big P", "return show(pack.pack('>P', 'ab'))", R"("\x00\x02ab")"},
        {"big a", "return show(pack.pack('>a', 'ab'))", R"("\x00\x00\x00\x02ab")"},
        {"A as is", "return show(pack.pack('A', 'ab'))", R"("ab")"},
        {"A2 takes two strings", "return show(pack.pack('A2', 'ab', 'c'))", R"("abc")"},
        {"blanks and commas", "return show(pack.pack(' b, b ', 1, 2))", R"("\x01\x02")"},
        {"count 0 packs nothing", "return show(pack.pack('b0b', 7))", R"("\x07")"},
        {"big float 1.0", "return show(pack.pack('>f', 1))", R"("\x3F\x80\x00\x00")"},
        {"big double 1.0", "return show(pack.pack('>d', 1))", R"("\x3F\xF0\x00\x00\x00\x00\x00\x00")"},
        {"empty format", "return show(pack.pack(''))", R"("")"},
    };
    // The cases share one interpreter, so a script that set a global would be seen by those after
    // it. A mismatch does not stop the remaining cases.
    check(cases);
}

TEST_F(PackTest, RefusesBadInput) {
    // The first script raises out of the chunk, so run() puts "error: " before a message carrying
    // the chunk position. Under pcall the C function is called directly, which leaves no position
    // and '?' for its name. Argument numbers include the format: 'h2' with one value lacks
    // argument 3. A string too long for its prefix gives nil instead of an error; the longest that
    // fit come to 1 + 255 = 256 and 2 + 65535 = 65537 bytes.
    const Case cases[] = {
        {"unknown letter", "return pack.pack('x', 1)",
         "error: [string \"return pack.pack('x', 1)\"]:1: bad argument #1 to 'pack' (bad code `x')"},
        {"integer letter wants an integer", "return select(2, pcall(pack.pack, 'i', 'q'))",
         "bad argument #2 to '?' (number expected, got string)"},
        {"missing value", "return select(2, pcall(pack.pack, 'h2', 1))",
         "bad argument #3 to '?' (number expected, got no value)"},
        {"fraction for an integer", "return select(2, pcall(pack.pack, 'i', 1.5))",
         "bad argument #2 to '?' (number has no integer representation)"},
        {"unknown letter unpacking", "return select(2, pcall(pack.unpack, 'ab', 'bQ'))",
         "bad argument #2 to '?' (bad code `Q')"},
        {"unknown letter after the data ran out", "return select(2, pcall(pack.unpack, 'a', 'bbQ'))",
         "bad argument #2 to '?' (bad code `Q')"},
        {"p of 256 bytes", "return show(pack.pack('p', ('x'):rep(256)))", "nil"},
        {"P of 65536 bytes", "return show(pack.pack('P', ('x'):rep(65536)))", "nil"},
        {"p of 255 bytes fits", "return #pack.pack('p', ('x'):rep(255))", "256"},
        {"P of 65535 bytes fits", "return #pack.pack('P', ('x'):rep(65535))", "65537"},
    };
    check(cases);
    // The log is cleared only in SetUp, so this finds lines from any case above; the nil results
    // alone would not show the reason.
    EXPECT_NE(fakes::log_lines().find("too long"), std::string::npos);
}

// Every letter through pack and back, values at their range ends.
TEST_F(PackTest, RoundTrips) {
    // The first result is the 1-based position after the last byte read, as a float. Two H take
    // four bytes and give 5.0; '>bHzi' with 'q' takes 1 + 2 + 2 + 4 = 9 and gives 10.0. The
    // letters l and L write the same four bytes for -1 and differ in reading: -1 against
    // 4294967295. After A the count is a length, so 'A3' is one string, while 'AA' is two strings
    // of one byte.
    const Case cases[] = {
        {"b", "return show(pack.unpack(pack.pack('b2', 0, 255), 'b2'))", "3.0,0,255"},
        {"c", "return show(pack.unpack(pack.pack('c2', -128, 127), 'c2'))", "3.0,-128,127"},
        {"h", "return show(pack.unpack(pack.pack('>h2', -32768, 32767), '>h2'))", "5.0,-32768,32767"},
        {"H", "return show(pack.unpack(pack.pack('H2', 0, 65535), 'H2'))", "5.0,0,65535"},
        {"i", "return show(pack.unpack(pack.pack('i2', -2147483648, 2147483647), 'i2'))",
         "9.0,-2147483648,2147483647"},
        {"l", "return show(pack.unpack(pack.pack('>l', -1), '>l'))", "5.0,-1"},
        {"I non-negative", "return show(pack.unpack(pack.pack('I', 0xFFFFFFFF), 'I'))", "5.0,4294967295"},
        {"L of -1", "return show(pack.unpack(pack.pack('>L', -1), '>L'))", "5.0,4294967295"},
        {"I equals its hex literal",
         "return tostring(select(2, pack.unpack(pack.pack('I', 0x80000000), 'I')) == 0x80000000)", "true"},
        {"f", "return show(pack.unpack(pack.pack('f2', 0.5, -3.25), 'f2'))", "9.0,0.5,-3.25"},
        {"n narrows to a float", "return show(pack.unpack(pack.pack('n', 0.1), 'n') == 0.1)", "false"},
        {"d keeps the double", "return show(pack.unpack(pack.pack('>d', 0.1), '>d'))", "9.0,0.1"},
        {"z", "return show(pack.unpack(pack.pack('z2', 'ab', ''), 'z2'))", R"(5.0,"ab","")"},
        {"p", "return show(pack.unpack(pack.pack('p', 'ab'), 'p'))", R"(4.0,"ab")"},
        {"P big", "return show(pack.unpack(pack.pack('>P', 'abc'), '>P'))", R"(6.0,"abc")"},
        {"a", "return show(pack.unpack(pack.pack('a', 'x\\0y'), 'a'))", R"(8.0,"x\x00y")"},
        {"A count is a byte count", "return show(pack.unpack('abcd', 'A3'))", R"(4.0,"abc")"},
        {"A without count is one byte", "return show(pack.unpack('abcd', 'AA'))", R"(3.0,"a","b")"},
        {"A0 is empty", "return show(pack.unpack('abcd', 'A0'))", R"(1.0,"")"},
        {"A0 on empty data", "return show(pack.unpack('', 'A0'))", R"(1.0,"")"},
        {"mixed", "return show(pack.unpack(pack.pack('>bHzi', 1, 2, 'q', -3), '>bHzi'))",
         R"(10.0,1,2,"q",-3)"},
    };
    check(cases);
}

// A short item ends the unpacking without an error: the values read so far are returned, and the
// position stays at the start of the item that did not fit.
TEST_F(PackTest, StopsAtFirstItemThatDoesNotFit) {
    // For '>H2' on three bytes the first H is 0x0102 = 258, and the second has one byte left, so
    // the position is 3. In 'bp' the prefix claims 5 bytes with 2 left; the position is 2, the
    // prefix itself, not the byte after it. A claimed length of 0xFFFFFFFF and a count of
    // 4000000000 must be held against the data left without wrapping round.
    const Case cases[] = {
        {"second H short", "return show(pack.unpack('\\1\\2\\3', '>H2'))", "3.0,258"},
        {"later letters skipped", "return show(pack.unpack('\\1\\2\\3', '>HHb'))", "3.0,258"},
        {"nothing fits", "return show(pack.unpack('\\1', 'i'))", "1.0"},
        {"z without a zero", "return show(pack.unpack('\\1ab', 'bz'))", "2.0,1"},
        {"prefix says more than left", "return show(pack.unpack('\\1\\5ab', 'bp'))", "2.0,1"},
        {"P prefix cut", "return show(pack.unpack('\\1', 'P'))", "1.0"},
        {"a of 4 GiB claimed", "return show(pack.unpack('\\255\\255\\255\\255x', 'a'))", "1.0"},
        {"A count past the end", "return show(pack.unpack('ab', 'A3'))", "1.0"},
        {"huge count reads what is there", "return show(pack.unpack('\\1\\2', 'b4000000000'))", "3.0,1,2"},
        {"position is a float", "return math.type((pack.unpack('ab', 'b')))", "float"},
    };
    check(cases);
}

TEST_F(PackTest, StartPosition) {
    // One past the end is the last start accepted: two bytes from 3 return just the position 3.0,
    // and 4 gives nil. For the same reason empty data can be read from 1. The two 64-bit extremes
    // would overflow if the start were added to or subtracted from before its range is checked.
    const Case cases[] = {
        {"default 1", "return show(pack.unpack('\\1\\2', 'b'))", "2.0,1"},
        {"from 2", "return show(pack.unpack('\\1\\2', 'b', 2))", "3.0,2"},
        {"just past the end", "return show(pack.unpack('\\1\\2', 'b', 3))", "3.0"},
        {"float start", "return show(pack.unpack('\\1\\2', 'b', 2.0))", "3.0,2"},
        {"0 refused", "return show(pack.unpack('\\1\\2', 'b', 0))", "nil"},
        {"negative refused", "return show(pack.unpack('\\1\\2', 'b', -1))", "nil"},
        {"two past the end refused", "return show(pack.unpack('\\1\\2', 'b', 4))", "nil"},
        {"far past refused", "return show(pack.unpack('\\1\\2', 'A1', 0x7FFFFFFFFFFFFFFF))", "nil"},
        {"most negative refused", "return show(pack.unpack('\\1\\2', 'A1', math.mininteger))", "nil"},
        {"empty data from 1", "return show(pack.unpack('', 'b'))", "1.0"},
    };
    check(cases);
    // Being refused differs from having nothing to read: it returns nil and also leaves a log
    // line.
    EXPECT_NE(fakes::log_lines().find("outside data"), std::string::npos);
}

TEST_F(PackTest, TooManyResults) {
    // The inner parentheses cut select's results to the first, the position; otherwise the
    // million-byte string would be shown as well.
    EXPECT_EQ(run("return show((select(2, pcall(pack.unpack, ('x'):rep(1000000), 'A1000000'))))"),
              "1000001.0")
        << "A is one value, whatever its count";
    // Here the count does mean separate values, two million of them, more than the Lua stack can
    // hold. It must end as an error that pcall catches, not as a crash.
    std::string err = run("return select(2, pcall(pack.unpack, ('x'):rep(2000000), 'b2000000'))");
    EXPECT_NE(err.find("stack overflow"), std::string::npos) << err;
}

// Where the two formats mean the same bytes, both libraries agree both ways.
TEST_F(PackTest, AgreesWithStringPack) {
    // Each row holds a pack format, the string.pack format for the same bytes, and the values to
    // try. Sizes are spelled out on the right because the letters differ: b is unsigned here and c
    // signed, where string.pack has B and b. The two readers are compared with each other, not
    // with v, since 3.0e38 is rounded when stored as a float. pack.unpack returns the position
    // first and string.unpack the value first, hence the skipped result.
    const char *script = R"(
local pairs_ = {
  {'<b', '<B', {0, 127, 255}}, {'<c', '<b', {-128, 0, 127}},
  {'<h', '<i2', {-32768, -1, 0, 32767}}, {'>H', '>I2', {0, 1, 65535}},
  {'<i', '<i4', {-2147483648, -1, 0, 2147483647}}, {'>l', '>i4', {-5, 7}},
  {'<I', '<I4', {0, 0x80000000, 0xFFFFFFFF}}, {'>L', '>I4', {1, 0xDEADBEEF}},
  {'<f', '<f', {0.0, -1.5, 3.0e38, 1/0}}, {'>n', '>f', {0.25}},
  {'<d', '<d', {0.1, -1e300, 2^53}}, {'>d', '>d', {math.pi}},
  {'z', 'z', {'', 'hello'}}, {'<p', '<s1', {'', 'ab'}}, {'>P', '>s2', {('q'):rep(300)}},
  {'<a', '<s4', {'xyz'}}, {'>a', '>s4', {'xyz'}},
}
local bad = {}
for _, c in ipairs(pairs_) do
  for _, v in ipairs(c[3]) do
    local mine, theirs = pack.pack(c[1], v), string.pack(c[2], v)
    if mine ~= theirs then bad[#bad + 1] = c[1] .. ' packs ' .. tostring(v) end
    local _, back = pack.unpack(theirs, c[1])
    local ref = string.unpack(c[2], mine)
    if back ~= ref then bad[#bad + 1] = c[1] .. ' reads ' .. tostring(v) end
  end
end
return #bad == 0 and 'ok' or table.concat(bad, '; ')
)";
    // Mismatches are collected, so a failure lists each format and value that disagreed, not just
    // the first.
    EXPECT_EQ(run(script), "ok");
}

} // namespace
