// json.encode / json.decode through scripts: number formats and the float
// format check, arrays against objects, escapes, nesting limits, null, the
// 32-bit integer rule, malformed documents and the RFC 8259 examples.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "json_harness.h"
#include "zbuff_fakes.h"

namespace {

// For the malformed documents, code holds the raw JSON text instead of a Lua chunk, and want holds
// the message without its "nil,false," prefix.
struct Case {
    const char *code;
    const char *want;
};

// Holes in a short array become null, while one string key turns the whole table into an object
// with its integer keys quoted. A nil or absent argument gives an empty string, so that pair of
// calls joins to a lone comma.
TEST_F(JsonTest, EncodesValues) {
    // The mixed table is checked by length and by finding members, because Lua's table order is
    // not fixed: {"1":1,"2":2,"x":1} is 19 characters in any order. -2.25 is exactly halfway
    // between two one-decimal values, and printf rounds it to the even digit, -2.2.
    const Case cases[] = {
        {"return json.encode({})", "{}"},
        {"return json.encode({1, 2, 3})", "[1,2,3]"},
        {"return json.encode({[1] = 1, [3] = 3})", "[1,null,3]"},
        {"return json.encode({[1] = 1, [10] = 10})", "[1,null,null,null,null,null,null,null,null,10]"},
        {"return json.encode(1.5)", "1.5000000"},
        {"return json.encode(1.5, '2f')", "1.50"},
        {"return json.encode(1.5, '%.3g')", "1.5"},
        {"return json.encode(-2.25, '%.1f')", "-2.2"},
        {"return json.encode(1e-9)", "0"},
        {"return json.encode(-0.0)", "0"},
        {"return json.encode(math.mininteger)", "-9223372036854775808"},
        {"return json.encode(-7)", "-7"},
        {"return json.encode('a/b')", R"("a\/b")"},
        {"return json.encode('q\"\\\\ \\b\\t\\n\\f\\r\\1\\31\\127\\128\\255')",
         R"("q\"\\ \b\t\n\f\r\u0001\u001f\u007f)"
         "\x80\xff\""},
        {"return json.encode(true), json.encode(false), json.encode(json.null)", "true,false,null"},
        {"return json.encode(nil), json.encode()", ","},
        {"return json.encode({a = {json.null, false}})", R"({"a":[null,false]})"},
        {"return json.encode({[1.5] = 1})", R"({"1.5000000":1})"},
        {"local t = {1, 2}; t.x = 1; local s = json.encode(t)"
         "; return #s, s:find('\"x\":1', 1, true) ~= nil, s:find('\"2\":2', 1, true) ~= nil",
         "19,true,true"},
        {"return json.encode({[0] = 'z'})", R"({"0":"z"})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.code), c.want) << c.code;
}

// Long strings with escapes across the encoder's blocks and buffer growth.
TEST_F(JsonTest, LongStringsRoundTrip) {
    // Each repeat encodes to 13 characters: x 1, the control byte 6, y 1, the quote 2, the slash 2
    // and the raw byte 1. One string is 40000 * 13 + 1000 + 2 quotes = 521002, and two of them
    // with brackets and a comma make 1042007.
    EXPECT_EQ(run("local s = ('x\\1y\"/\\200'):rep(40000) .. ('z'):rep(1000)"
                  "; local e = json.encode({s, s}); return #e, json.decode(e)[2] == s"),
              std::to_string(2 * (40000 * (1 + 6 + 1 + 2 + 2 + 1) + 1000 + 2) + 3) + ",true");
}

// The nesting limit also ends the walk through a table that contains itself, which would otherwise
// never finish. Wrapping an empty table 1000 times makes 1001 levels and fails; 999 wraps make
// 1000 and pass. That output is 999 opening brackets, {} for the innermost table and 999 closing
// brackets, 2000 characters.
TEST_F(JsonTest, EncodeFailuresReturnNilAndTheReason) {
    // Index 10 with only two entries passes in the test above, but index 20 is too sparse. The key
    // 2^70 is a float with a whole value, and it too is refused as a sparse array, whereas the key
    // 1.5 above becomes an object member.
    const Case cases[] = {
        {"return json.encode(0/0)", "nil,Cannot serialise number: must not be NaN or Inf"},
        {"return json.encode({1/0})", "nil,Cannot serialise number: must not be NaN or Inf"},
        {"return json.encode({[1] = 1, [20] = 20})", "nil,Cannot serialise table: excessively sparse array"},
        {"return json.encode({[2^70] = 1})", "nil,Cannot serialise table: excessively sparse array"},
        {"return json.encode(print)", "nil,Cannot serialise function: type not supported"},
        {"return json.encode({x = coroutine.create(print)})",
         "nil,Cannot serialise thread: type not supported"},
        {"return json.encode(io.stdout)", "nil,Cannot serialise userdata: type not supported"},
        {"return json.encode({[true] = 1})",
         "nil,Cannot serialise table: table key must be a number or string"},
        {"local t = {}; for i = 1, 1000 do t = {t} end; return json.encode(t)",
         "nil,Cannot serialise, excessive nesting (1001)"},
        {"local t = {}; t[1] = t; return json.encode(t)", "nil,Cannot serialise, excessive nesting (1001)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.code), c.want) << c.code;
    // A failure is logged as well as returned. SetUp empties the log, so a match here can only
    // come from this test.
    EXPECT_NE(fakes::log_lines().find("3/json Cannot serialise"), std::string::npos);
    // 1,000 levels are still fine.
    EXPECT_EQ(run("local t = {}; for i = 1, 999 do t = {t} end; local s = json.encode(t)"
                  "; return #s, s:sub(1, 3), s:sub(-3)"),
              "2000,[[[,]]]");
}

// The format goes to printf: only one f or g conversion with flags, width and
// precision passes; anything else keeps the default, never raising.
TEST_F(JsonTest, FloatFormatIsCheckedBeforeUse) {
    // Digits followed by f or g are a short form that gives the precision, so 7f prints like %.7f.
    // A format that starts with % may leave the precision out, as %f does, or add flags and a
    // width: %5.2f pads 0.10 to five characters.
    const Case accepted[] = {
        {"7f", "0.1000000"},       {"%.7f", "0.1000000"}, {"3g", "0.1"},
        {"%.10g", "0.1"},          {"0f", "0"},           {"%.0g", "0.1"},
        {"12f", "0.100000000000"}, {"%5.2f", " 0.10"},    {"%-6.1f", "0.1   "},
        {"%f", "0.100000"},        {"%.f", "0"},          {"%#.0f", "0."},
        {"%08.3f", "0000.100"},    {"% g", " 0.1"},       {"%+.1f", "+0.1"},
        {"%7g", "    0.1"},
    };
    for (const Case &c : accepted)
        EXPECT_EQ(run(std::string("return json.encode(0.1, '") + c.code + "')"), c.want) << c.code;

    // Among these, %s, %n and %* would make printf read arguments that were never passed, and
    // %.2lf carries a length modifier. The short form takes digits only, so a bare f, .3f and 5.2f
    // are refused. Six digits of precision are too many, while the five-digit width %99999f
    // further down is accepted.
    const char *kept[] = {"f",         "%s%f",  "%n.3f", "%.2e", "abc",   "2F",   ".3f",    "%.2lf",  "x3f",
                          "%.123456f", "%%.2f", "3 f",   "5.2f", "%*.2f", "%1$f", "%5.2ff", "%.3.2f", "%"};
    for (const char *f : kept) {
        // The format is pasted between single quotes in Lua source, so an entry with a quote or a
        // backslash would need escaping first.
        std::string r = run(std::string("return json.encode(1.5, '") + f + "')");
        // 1.5 shows which format was used: the default prints seven decimals, while a two-decimal
        // format that slipped through would print 1.50.
        EXPECT_EQ(r, "1.5000000") << f;
    }
    // Only a string is a format: decode's second result handed on keeps the default.
    EXPECT_EQ(run("return json.encode(1.5, {})"), "1.5000000");
    EXPECT_EQ(run("return json.encode(json.decode('[0.5]'))"), "[0.5000000]");
    // A format given in one call leaves the next call on the default.
    run("json.encode(1.5, '2f')");
    EXPECT_EQ(run("return json.encode(1.5)"), "1.5000000");
    // The widest number at the widest precision or width: the buffer has room for all of it.
    EXPECT_EQ(run("local s = json.encode({-1.7976931348623157e308, 2}, '%.9999f'); return #s, s:sub(-3)"),
              std::to_string(1 + 1 + 309 + 1 + 9999 + 3) + ",,2]");
    // The width pads 0.500000 on the left to 99999 characters, so the total is the opening
    // bracket, 99999 and the three characters of ",2]", or 100003. The last 11 characters show
    // that the number sits at the right end of its field.
    EXPECT_EQ(run("local s = json.encode({0.5, 2}, '%99999f'); return #s, s:sub(-11)"),
              std::to_string(1 + 99999 + 3) + ",0.500000,2]");
    // The width of 9 adds nothing here, as the number is already longer: a sign, 309 digits, a
    // point and 999 decimals. With the two brackets that makes 1312.
    EXPECT_EQ(run("local s = json.encode({-1.7976931348623157e308}, '%9.999f'); return #s"),
              std::to_string(1 + 1 + 309 + 1 + 999 + 1));
}

// A fraction or an exponent makes a number a float, so 1e2 reads as 100.0. -0 also becomes a
// float, which 1/t[3] proves by giving -inf; an integer zero has no sign and would give inf.
TEST_F(JsonTest, DecodesValuesWithIntegersAndFloatsApart) {
    // On success decode returns the value and then 1. Lua keeps only the first result of a call
    // that is not last in a list, so two decodes in one return show a single 1 at the end. For the
    // surrogate pair, d83d gives 3D * 400 and de00 gives 200 in hex; adding 10000 makes 1F600,
    // which is F09F9880 in UTF-8. When a key repeats, the last value wins.
    const Case cases[] = {
        {"local t = json.decode('[1, 2.5, -0, 1e2]'); return #t, math.type(t[1]), t[1], t[2], 1/t[3], t[4], "
         "math.type(t[4])",
         "4,integer,1,2.5,-inf,100.0,float"},
        {"local v, ok = json.decode('0'); return math.type(v), v, ok", "integer,0,1"},
        {"local v = json.decode(' \\t\\r\\n\"x\" '); return v", "x"},
        {"return hex(json.decode('\"\\\\ud83d\\\\ude00\"'))", "F09F9880"},
        {"return hex(json.decode('\"\\\\u00e9\\\\u20AC\\\\u0041\\\\u0000\"'))", "C3A9E282AC4100"},
        {"return json.decode('\"\\\\\" \\\\\\\\ \\\\/ \\\\b\\\\f\\\\n\\\\r\\\\t\"') == '\" \\\\ / "
         "\\b\\f\\n\\r\\t'",
         "true"},
        {"local t = json.decode('{\"a\": null}'); return t.a == json.null, json.null == nil, type(json.null)",
         "true,false,userdata"},
        {"local t = json.decode('{\"a\":1,\"a\":2,\"b\":{}}'); return t.a, next(t.b)", "2,nil"},
        {"return json.decode('true'), json.decode('false')", "true,false,1"},
        {"local t = json.decode('[[],{},[[]]]'); return #t, #t[3], next(t[2])", "3,1,nil"},
        // Integers are the board's 32 bits: beyond them a number stays a float.
        {"local t = json.decode('[2147483647, -2147483648, 2147483648, -2147483649, 12345678901234567890]')"
         "; local r = {} for i = 1, #t do r[i] = math.type(t[i]) end return table.concat(r, ' '), t[3]",
         "integer integer float float float,2147483648.0"},
        {"return json.decode('1E+2'), json.decode('-1.25e-1'), json.decode('0.0')", "100.0,-0.125,0.0,1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.code), c.want) << c.code;
}

// The loop goes down through t[1] and counts tables until it meets nil, so 1000 shows that every
// level was really built.
TEST_F(JsonTest, NestingLimitIsAThousandLevels) {
    EXPECT_EQ(run("local t = json.decode(('['):rep(1000) .. (']'):rep(1000)); local d = 0"
                  "; while t do d = d + 1; t = t[1] end; return d"),
              "1000");
    // The error points at the bracket that goes one level too deep, here the 1001st character.
    EXPECT_EQ(run("return json.decode(('['):rep(1001) .. (']'):rep(1001))"),
              "nil,false,Found too many nested data structures (1001) at character 1001");
    // Objects have the same limit as arrays. Each level takes the five characters {"a": so the
    // 1001st brace stands at 1000 * 5 + 1 = 5001.
    EXPECT_EQ(run("return json.decode(('{\"a\":'):rep(1001) .. '1' .. ('}'):rep(1001))"),
              "nil,false,Found too many nested data structures (1001) at character 5001");
}

TEST_F(JsonTest, MalformedDocumentsAreRejected) {
    // Several of the bad numbers, such as 0x10, inf, NaN, +1 and 01, are spellings that C's strtod
    // accepts. The decoder has to hold to the JSON grammar itself and cannot leave the decision to
    // such a conversion.
    const Case cases[] = {
        // truncated
        {"", "Expected value but found T_END at character 1"},
        {"[1, 2", "Expected comma or array end but found T_END at character 6"},
        {"{\"a\":", "Expected value but found T_END at character 6"},
        {"{\"a\"", "Expected colon but found T_END at character 5"},
        {"{", "Expected object key string but found T_END at character 2"},
        {"\"abc", "Expected value but found unexpected end of string at character 1"},
        {"\"ab\\", "Expected value but found unexpected end of string at character 1"},
        {"tru", "Expected value but found invalid token at character 1"},
        // bad escapes
        {"\"\\x\"", "Expected value but found invalid escape code at character 1"},
        {"[\"\\u12G4\"]", "Expected value but found invalid unicode escape code at character 2"},
        {"\"\\u12\"", "Expected value but found invalid unicode escape code at character 1"},
        {"\"\\udc00\"", "Expected value but found invalid unicode escape code at character 1"},
        {"\"\\ud83d\"", "Expected value but found invalid unicode escape code at character 1"},
        {"\"\\ud83d\\u0041\"", "Expected value but found invalid unicode escape code at character 1"},
        {"{\"\\q\":1}", "Expected object key string but found invalid escape code at character 2"},
        // bad numbers
        {"01", "Expected value but found invalid number at character 1"},
        {"-01", "Expected value but found invalid number at character 1"},
        {"+1", "Expected value but found invalid number at character 1"},
        {"0x10", "Expected value but found invalid number at character 1"},
        {"[1, 0X1]", "Expected value but found invalid number at character 5"},
        {"inf", "Expected value but found invalid number at character 1"},
        {"-Infinity", "Expected value but found invalid number at character 1"},
        {"NaN", "Expected value but found invalid number at character 1"},
        {"nan", "Expected value but found invalid number at character 1"},
        {"1.", "Expected value but found invalid number at character 1"},
        {".5", "Expected value but found invalid token at character 1"},
        {"1e", "Expected value but found invalid number at character 1"},
        {"1e+", "Expected value but found invalid number at character 1"},
        {"-", "Expected value but found invalid number at character 1"},
        {"1.5.2", "Expected value but found invalid number at character 1"},
        {"2a", "Expected value but found invalid number at character 1"},
        // syntax
        {"[1,]", "Expected value but found T_ARR_END at character 4"},
        {"[1 2]", "Expected comma or array end but found T_INTEGER at character 4"},
        {"{\"a\" 1}", "Expected colon but found T_INTEGER at character 6"},
        {"{\"a\":1,}", "Expected object key string but found T_OBJ_END at character 8"},
        {"{\"a\":1 \"b\":2}", "Expected comma or object end but found T_STRING at character 8"},
        {"{1:2}", "Expected object key string but found T_INTEGER at character 2"},
        {"[1]]", "Expected the end but found T_ARR_END at character 4"},
        {"1 2", "Expected the end but found T_INTEGER at character 3"},
        {"null x", "Expected the end but found invalid token at character 6"},
        {"True", "Expected value but found invalid token at character 1"},
        {"nulL", "Expected value but found invalid token at character 1"},
        {"[1]\x7f", "Expected the end but found invalid token at character 4"},
        {"~", "Expected value but found invalid token at character 1"},
        {"{]", "Expected object key string but found T_ARR_END at character 2"},
        {"[:]", "Expected value but found T_COLON at character 2"},
    };
    for (const Case &c : cases) {
        // Going through a global spares the document a second round of escaping as Lua source.
        // lua_pushstring stops at the first zero byte, so the documents with zero bytes are
        // written as Lua literals in the next table.
        lua_pushstring(L, c.code);
        lua_setglobal(L, "doc");
        EXPECT_EQ(run("return json.decode(doc)"), std::string("nil,false,") + c.want) << c.code;
    }
    // A zero as the first or second byte is taken as a sign of a wider encoding and gets its own
    // message. In the last case it comes fourth and is just an invalid token.
    const Case wide[] = {
        {"return json.decode('\\0[')", "nil,false,JSON parser does not support UTF-16 or UTF-32"},
        {"return json.decode('[\\0')", "nil,false,JSON parser does not support UTF-16 or UTF-32"},
        {"return json.decode('[1]\\0')", "nil,false,Expected the end but found invalid token at character 4"},
    };
    for (const Case &c : wide)
        EXPECT_EQ(run(c.code), c.want) << c.code;
    EXPECT_NE(fakes::log_lines().find("3/json Expected value but found invalid number at character 1"),
              std::string::npos);
    // Misuse raises a Lua error instead of returning nil, false and a message. decode wants
    // exactly one argument, so a valid document followed by a second value raises too.
    EXPECT_NE(run("return json.decode()").find("bad argument #1 to 'decode'"), std::string::npos);
    EXPECT_NE(run("return json.decode('1', 2)").find("bad argument #1 to 'decode'"), std::string::npos);
    EXPECT_NE(run("return json.decode({})").find("bad argument #1"), std::string::npos);
}

// run has to load and call a chunk while allocation fails, so the switch must not reach the Lua
// state's own allocator. Running out of memory gives a single nil, without the false and the
// message that a malformed document returns; the cause is found only in the log, at level 4 where
// other failures use 3.
TEST_F(JsonTest, OutOfMemoryIsLoggedAndGivesNil) {
    lua_pushstring(L, "[1,2]");
    lua_setglobal(L, "doc");
    fakes::fail_alloc(true);
    EXPECT_EQ(run("return json.encode({1})"), "nil");
    EXPECT_EQ(run("return json.decode(doc)"), "nil");
    fakes::fail_alloc(false);
    EXPECT_NE(fakes::log_lines().find("4/json json encode out of memory!!!"), std::string::npos);
    EXPECT_NE(fakes::log_lines().find("4/json json decode out of memory!"), std::string::npos);
}

// The examples of RFC 8259 (section 13 and the small texts of section 13's
// preamble) survive decode, encode, decode unchanged.
const char *const kRfcExamples[] = {
    R"({
        "Image": {
            "Width":  800,
            "Height": 600,
            "Title":  "View from 15th Floor",
            "Thumbnail": {
                "Url":    "http://www.example.com/image/481989943",
                "Height": 125,
                "Width":  100
            },
            "Animated" : false,
            "IDs": [116, 943, 234, 38793]
          }
      })",
    R"([
        {
           "precision": "zip",
           "Latitude":  37.7668,
           "Longitude": -122.3959,
           "Address":   "",
           "City":      "SAN FRANCISCO",
           "State":     "CA",
           "Zip":       "94107",
           "Country":   "US"
        },
        {
           "precision": "zip",
           "Latitude":  37.371991,
           "Longitude": -122.026020,
           "Address":   "",
           "City":      "SUNNYVALE",
           "State":     "CA",
           "Zip":       "94085",
           "Country":   "US"
        }
      ])", R"("Hello world!")", "42", "true",
};

// same compares floats exactly, and the default format keeps seven decimals. The examples have at
// most six, so 37.7668 is written as 37.7668000 and reads back as the same double. An example with
// more than seven decimals would fail here.
TEST_F(JsonTest, RfcExamplesRoundTrip) {
    for (const char *doc : kRfcExamples) {
        lua_pushstring(L, doc);
        lua_setglobal(L, "doc");
        EXPECT_EQ(run("local a = json.decode(doc); local s = json.encode(a); local b = json.decode(s)"
                      "; return same(a, b), same(b, json.decode(json.encode(b)))"),
                  "true,true")
            << doc;
    }
    // A round trip alone would still pass if decode dropped a member the same way each time, so a
    // few values are checked against the text itself.
    lua_pushstring(L, kRfcExamples[0]);
    lua_setglobal(L, "doc");
    EXPECT_EQ(run("local t = json.decode(doc).Image; return t.Width, t.Thumbnail.Url, t.IDs[4], t.Animated"),
              "800,http://www.example.com/image/481989943,38793,false");
}

// Python's json module reads what we write as the same document it reads
// from the original text.
TEST_F(JsonTest, PythonReadsOurOutputAsTheOriginal) {
    if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not on PATH";
    char dir[] = "/tmp/json_test_XXXXXX";
    // mkdtemp writes the final name over the X characters, so dir must be a writable array and
    // base may be copied from it only after this call.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    int i = 0;
    for (const char *doc : kRfcExamples) {
        lua_pushstring(L, doc);
        lua_setglobal(L, "doc");
        // Ten significant digits are enough for each coordinate in the examples; the longest,
        // -122.026020, needs eight. If the script raises, run returns text starting with "error:",
        // which Python cannot parse, so the comparison fails then too.
        std::string ours = run("return json.encode(json.decode(doc), '%.10g')");
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before Python opens it.
        std::ofstream(base + "/a" + std::to_string(i)) << doc;
        std::ofstream(base + "/b" + std::to_string(i)) << ours;
        i++;
    }
    std::ofstream(base + "/c") << "[\"\\u00e9\\ud83d\\ude00\\/\\u0001\", {\"k\": [1.25, -0.5, null]}]";
    // The extra parentheses cut decode's results to the table alone, so its second result is not
    // passed to encode as a format.
    std::string extra = run("local f = io.open('" + base +
                            "/c'); local s = f:read('a'); f:close()"
                            "; return json.encode((json.decode(s)))");
    std::ofstream(base + "/d") << extra;
    // range(5) must match the number of entries in kRfcExamples, or added documents would be
    // written but never compared. Python treats 1 and 1.0 as equal, so integers and floats are
    // told apart only by the round trip test above.
    const std::string cmd =
        "python3 -c \"import json,sys; d=sys.argv[1]; "
        "ok=all(json.load(open(d+'/a%d'%i))==json.load(open(d+'/b%d'%i)) for i in range(5)) "
        "and json.load(open(d+'/c'))==json.load(open(d+'/d')); sys.exit(0 if ok else 1)\" " +
        base;
    EXPECT_EQ(system(cmd.c_str()), 0) << extra;
    // EXPECT lets the test go on after a mismatch, so the directory is removed in that case too;
    // an ASSERT on the line before would leave it behind.
    EXPECT_EQ(system(("rm -rf " + base).c_str()), 0);
}

} // namespace
