// protobuf.load / encode / decode / clear through scripts on hand-made bytes:
// packed and unpacked runs, unknown fields, merging, oneof names, encode
// errors, malformed data and deep nesting, descriptor checks, replacing and
// clearing types, a failing heap.
#include <string>

#include "protobuf_harness.h"
#include "schemas.h"
#include "zbuff_fakes.h"

namespace {

// One row of a table test: a Lua chunk and the exact text run() must return for it. As the rows
// show, results are joined with commas, strings are quoted with unprintable bytes as upper-case
// \xNN, and a raised error reads "error: " and its message, without the chunk name and line that
// the error itself carries.
struct Case {
    // Backslashes are doubled in these ordinary C strings so that Lua, not C++, reads the escape:
    // '\\x10' reaches the script as \x10 and becomes one byte.
    const char *code;
    const char *want;
};

// Wire-format builders for hand-made messages and descriptors.
const char *kBuilders = R"(
function V(n)
  local s = ''
  repeat
    local b = n & 0x7F
    n = n >> 7
    if n ~= 0 then b = b | 0x80 end
    s = s .. string.char(b)
  until n == 0
  return s
end
function LEN(tag, s) return V(tag << 3 | 2) .. V(#s) .. s end
function INT(tag, n) return V(tag << 3) .. V(n) end
-- A descriptor set of one file holding the given messages and enums.
function FILE(...) return LEN(1, table.concat({...})) end
function MSG(name, ...) return LEN(4, LEN(1, name) .. table.concat({...})) end
function FIELD(name, number, type, extra)
  return LEN(2, LEN(1, name) .. INT(3, number) .. INT(4, 1) .. INT(5, type) .. (extra or ''))
end
function keys(t) local n = 0; for _ in pairs(t) do n = n + 1 end; return n end
)";

// Cases within one test share a Lua state and one set of loaded types, so a row sees what earlier
// rows loaded or cleared. Tests must not see each other's types: some expect a type to be absent
// before they load anything.
class ProtobufLibTest : public ProtobufTest {
  protected:
    void SetUp() override {
        // The base goes first because the next statement already uses its Lua state L.
        ProtobufTest::SetUp();
        // The builders are Lua globals, so each chunk run later can call them. V writes a varint,
        // low seven bits first: V(300) gives 0xAC (44 with the continue bit), then 0x02. Lua's >>
        // shifts in zeros, so a negative number ends too, after ten bytes. If this assertion
        // fails, the test body is not run.
        ASSERT_EQ(luaL_dostring(L, kBuilders), LUA_OK);
    }
    // Runs the rows from begin up to, but not including, end, in table order. A mismatch does not
    // stop the loop, so later rows still run, and a row that relied on the failed one may fail
    // with it. The chunk is printed to tell the rows apart.
    void expect_cases(const Case *begin, const Case *end) {
        for (const Case *c = begin; c != end; c++)
            EXPECT_EQ(run(c->code), c->want) << c->code;
    }
};

TEST_F(ProtobufLibTest, DecodeAcceptsPackedAndUnpackedRuns) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // A tag byte is the field number times 8 plus the wire type: 0x10 is nums (2) as a varint,
    // 0x12 is nums as a length-delimited run. zz is zigzag coded, so bytes 1 and 2 read as -1 and
    // 1. An empty run adds nothing, and an enum number without a name, 9 here, stays a number.
    // Offsets count from 1: a run that is too long is reported at its tag, a bad element at the
    // element.
    const Case cases[] = {
        // nums is packed in the schema, zz is not: both forms read the same.
        {"local m = protobuf.decode('t.Outer', '\\x10\\x01\\x10\\x02'); return #m.nums, m.nums[1], m.nums[2]",
         "2,1,2"},
        {"local m = protobuf.decode('t.Outer', '\\x52\\x02\\x01\\x02'); return #m.zz, m.zz[1], m.zz[2]",
         "2,-1,1"},
        // Runs and single values append to one list.
        {"local m = protobuf.decode('t.Outer', '\\x12\\x02\\x01\\x02\\x10\\x03\\x12\\x00')"
         "; return #m.nums, m.nums[3]",
         "3,3"},
        {"local m = protobuf.decode('t.Outer', '\\x62\\x03\\x02\\x09\\x00'); return m.colors[1], "
         "m.colors[2], "
         "m.colors[3]",
         "\"BLUE\",9,\"RED\""},
        {"local m = protobuf.decode('t.Outer', '\\x5a\\x08' .. string.pack('<d', 2.5))"
         "; return m.dbls[1]",
         "2.5"},
        {"return protobuf.decode('t.Outer', '\\x12\\x02\\x01')",
         "error: packed length past the end at offset 1"},
        {"return protobuf.decode('t.Outer', '\\x12\\x01\\x80')", "error: invalid varint value at offset 3"},
        {"return protobuf.decode('t.Outer', '\\x5a\\x03\\0\\0\\0')",
         "error: invalid fixed64 value at offset 3"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(ProtobufLibTest, DecodeSkipsUnknownFieldsAndMerges) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // In the first row 0x21 is field 4 as fixed64, 0x35 field 6 as fixed32, and 0x3b to 0x3c group
    // 7 around group 8 (0x43, 0x44). The skipper must match each end tag to its own start to land
    // on the final id. keys(m) is 2, the id and the defaulted name, so nothing unknown is stored.
    // The map rows lack a key, which reads as '', and a value, which reads as an Inner with its
    // defaults.
    const Case cases[] = {
        // Fields 3 to 7 are unknown to Inner: a varint, fixed64, bytes,
        // fixed32 and a group holding a nested group.
        {"local m = protobuf.decode('t.Inner', INT(3, 300) .. '\\x21' .. ('\\0'):rep(8) .. LEN(5, 'zz')"
         " .. '\\x35\\1\\2\\3\\4' .. '\\x3b\\x08\\x01\\x43\\x44\\x3c' .. INT(1, 9))"
         "; return m.id, m.name, keys(m)",
         "9,\"\",2"},
        // A scalar seen twice keeps the last value; a message seen twice merges.
        {"local m = protobuf.decode('t.Inner', INT(1, 1) .. INT(1, 2)); return m.id", "2"},
        {"local m = protobuf.decode('t.Outer', LEN(1, INT(1, 5)) .. LEN(1, LEN(2, 'a'))); return m.inner.id, "
         "m.inner.name",
         "5,\"a\""},
        // The oneof's name tells the member read last.
        {"local m = protobuf.decode('t.Outer', LEN(7, 'x') .. INT(8, 4)); return m.choice, m.number",
         "\"number\",4"},
        // Map entries with a missing key or value read zero values.
        {"local m = protobuf.decode('t.Outer', LEN(5, INT(2, 4)) .. LEN(6, INT(1, 3)))"
         "; return m.counts[''], m.byid[3].id, m.byid[3].name",
         "4,0,\"\""},
        // Into a table the caller gives.
        {"local t = {x = 1}; local m = protobuf.decode('t.Inner', INT(1, 7), t); return m == t, t.x, t.id",
         "true,1,7"},
        {"local m = protobuf.decode('t.Inner'); return m.id, m.name", "0,\"\""},
        // Keys the schema does not know are left out of the bytes.
        {"return protobuf.encode('t.Inner', {id = 1, extra = 2, [1] = 3})", "\"\\x08\\x01\""},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(ProtobufLibTest, EncodeRefusesValuesOfTheWrongType) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // Numeric strings are converted before the check, so '2.5' fails as a non-integer while 'abc'
    // fails as no number at all. 2^70 is whole but does not fit 64 bits, and gets the integer
    // error too. A bad map key is reported as field 'key', not under the map's own name. The table
    // that contains itself would recurse without end but for the depth limit, which turns it into
    // an ordinary error.
    const Case cases[] = {
        {"return protobuf.encode('t.Inner', {id = 'abc'})",
         "error: number expected for field 'id', got string"},
        {"return protobuf.encode('t.Inner', {id = 1.5})", "error: integer expected for field 'id', got 1.5"},
        {"return protobuf.encode('t.Inner', {id = '2.5'})",
         "error: integer expected for field 'id', got 2.5"},
        {"return protobuf.encode('t.Inner', {id = 2^70})",
         "error: integer expected for field 'id', got 1.1805916207174e+21"},
        {"return protobuf.encode('t.Inner', {name = true})",
         "error: string expected for field 'name', got boolean"},
        {"return protobuf.encode('t.Scalars', {b = {}})", "error: boolean expected for field 'b', got table"},
        {"return protobuf.encode('t.Scalars', {fl = 'x'})",
         "error: number expected for field 'fl', got string"},
        {"return protobuf.encode('t.Scalars', {color = 'PINK'})",
         "error: unknown enum value 'PINK' for field 'color'"},
        {"return protobuf.encode('t.Outer', {inner = 5})",
         "error: table expected for field 'inner', got number"},
        {"return protobuf.encode('t.Outer', {nums = 5})",
         "error: table expected for field 'nums', got number"},
        {"return protobuf.encode('t.Outer', {nums = {1, 'x'}})",
         "error: number expected for field 'nums', got string"},
        {"return protobuf.encode('t.Outer', {byid = {x = {}}})",
         "error: number expected for field 'key', got string"},
        {"local n = {}; n.next = n; return protobuf.encode('t.Node', n)",
         "error: message nesting too deep in 't.Node'"},
        {"return protobuf.encode('t.Inner')",
         "error: bad argument #2 to 'encode' (table expected, got no value)"},
        {"return protobuf.encode('t.Nope', {})",
         "error: bad argument #1 to 'encode' (type 't.Nope' does not exists)"},
        // Enums are not messages.
        {"return protobuf.encode('t.Color', {})",
         "error: bad argument #1 to 'encode' (type 't.Color' does not exists)"},
        // The leading dot of a full name is optional.
        {"return protobuf.encode('.t.Inner', {id = 1})", "\"\\x08\\x01\""},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(ProtobufLibTest, DecodeRejectsMalformedData) {
    // This must come before load_schema: it checks that a type is looked up, and refused, even
    // when the data is empty.
    EXPECT_EQ(run("return protobuf.decode('t.Inner', '')"),
              "error: bad argument #1 to 'decode' (type 't.Inner' does not exists)");
    ASSERT_TRUE(load_schema("s3", kProto3));
    // Offsets count from 1 in the outermost buffer, also inside a submessage: in 0a 01 08 the
    // inner tag is byte 3, so its absent value is reported at 4. Overlong strings are reported at
    // their length byte, but messages, map entries and packed runs at their tag. Tags with field
    // number 0 or wire type 6 or 7 are refused, and so is a varint of more than ten bytes. The 201
    // nested groups are properly closed, so only the depth limit refuses them. The number 5
    // becomes the text '5', byte 0x35: a fixed32 tag for field 6 with no data behind it.
    const Case cases[] = {
        {"return protobuf.decode('t.Scalars', '\\x08')", "error: invalid varint value at offset 2"},
        // Errors name the script's line, as the interpreter's own do.
        {"local ok, e = pcall(function() return protobuf.decode('t.Scalars', '\\x08') end)"
         "; return e:match('^%[string \".-\"%]:1: invalid varint') ~= nil",
         "true"},
        {"return protobuf.decode('t.Scalars', '\\x08' .. ('\\xff'):rep(10) .. '\\x01')",
         "error: invalid varint value at offset 2"},
        {"return protobuf.decode('t.Scalars', '\\x80')", "error: invalid tag at offset 1"},
        {"return protobuf.decode('t.Scalars', '\\x08\\x01\\x00')", "error: invalid tag at offset 3"},
        {"return protobuf.decode('t.Scalars', '\\x0e')", "error: invalid tag at offset 1"},
        {"return protobuf.decode('t.Scalars', '\\x0f')", "error: invalid tag at offset 1"},
        {"return protobuf.decode('t.Scalars', '\\x7a\\x05ab')",
         "error: bytes length past the end at offset 2"},
        {"return protobuf.decode('t.Scalars', '\\x7a' .. V(2^62))",
         "error: bytes length past the end at offset 2"},
        {"return protobuf.decode('t.Scalars', '\\x4d\\x01\\x02')",
         "error: invalid fixed32 value at offset 2"},
        {"return protobuf.decode('t.Scalars', '\\x51\\x01')", "error: invalid fixed64 value at offset 2"},
        {"return protobuf.decode('t.Scalars', '\\x0a\\x00')",
         "error: type mismatch for field 'i32' at offset 1, varint expected for type int32, got bytes"},
        {"return protobuf.decode('t.Outer', '\\x08\\x01')",
         "error: type mismatch for field 'inner' at offset 1, bytes expected for type message, got varint"},
        {"return protobuf.decode('t.Outer', '\\x0a\\x05\\x08')",
         "error: message length past the end at offset 1"},
        {"return protobuf.decode('t.Outer', '\\x0a\\x01\\x08')", "error: invalid varint value at offset 4"},
        {"return protobuf.decode('t.Outer', '\\x2a\\x09\\x08')",
         "error: map entry length past the end at offset 1"},
        {"return protobuf.decode('t.Scalars', '\\x0c')", "error: unexpected end of group at offset 1"},
        {"return protobuf.decode('t.Inner', '\\x1b\\x08\\x01')", "error: invalid unknown field at offset 1"},
        {"return protobuf.decode('t.Inner', '\\x1b\\x24')", "error: invalid unknown field at offset 1"},
        {"return protobuf.decode('t.Inner', '\\x1b' .. ('\\x1b'):rep(200) .. ('\\x1c'):rep(201))",
         "error: invalid unknown field at offset 1"},
        // A number is taken as its text, like other string arguments.
        {"return protobuf.decode('t.Inner', 5)", "error: invalid unknown field at offset 1"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

// 100 levels below the top are fine both ways; one more is refused, not a
// stack overflow.
TEST_F(ProtobufLibTest, NestingIsBounded) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // Each level adds a tag and a length: two bytes while the content is under 128 bytes, then
    // three. From the 2 bytes of v, 63 wraps give 128 and 37 more give 128 + 111 = 239. The 101
    // empty levels also take 239 bytes, so the refused one starts at 240. In the last row a head
    // is 4 bytes near the top, so level 101 starts at 101 * 4 + 1 = 405. Its heads are joined
    // once, since wrapping with LEN would copy the whole string at each level.
    const Case cases[] = {
        {"local n = {v = 1}; for i = 1, 100 do n = {next = n} end"
         "; local b = protobuf.encode('t.Node', n); local m = protobuf.decode('t.Node', b)"
         "; for i = 1, 100 do m = m.next end; return #b, m.v",
         "239,1"},
        {"local n = {}; for i = 1, 101 do n = {next = n} end; return protobuf.encode('t.Node', n)",
         "error: message nesting too deep in 't.Node'"},
        {"local b = ''; for i = 1, 101 do b = LEN(1, b) end; return protobuf.decode('t.Node', b)",
         "error: message nesting too deep at offset 240"},
        // 100,000 levels: heads built outside in from the sizes inside out.
        {"local size, heads = {[100000] = 0}, {}; for i = 99999, 0, -1 do size[i] = 1 + #V(size[i + 1]) + "
         "size[i + 1] end"
         "; for i = 1, 100000 do heads[i] = '\\x0a' .. V(size[i]) end"
         "; return protobuf.decode('t.Node', table.concat(heads))",
         "error: message nesting too deep at offset 405"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

// In FILE(MSG('M', FIELD('a', ...))) the message body starts at byte 5, the field body at 10, its
// number at 13, label at 15 and type at 17. A bad value is thus reported at its own tag, something
// missing or inconsistent within a field at 10, and a clash between fields at 5. FILE(MSG('Ok'))
// takes 8 bytes, so the same bad number behind it is at 13 + 8 = 21.
TEST_F(ProtobufLibTest, LoadChecksDescriptors) {
    // Each of these is refused as a whole: nothing of it is loaded.
    const Case bad[] = {
        // The position is the offending item's.
        {"return protobuf.load(FILE(MSG('M', FIELD('a', 0, 5))))", "false,13"},
        {"return protobuf.load(FILE(MSG('M', FIELD('a', 2^29, 5))))", "false,13"},
        {"return protobuf.load(FILE(MSG('M', FIELD('a', 1, 19))))", "false,17"},
        {"return protobuf.load(FILE(MSG('M', LEN(2, LEN(1, 'a') .. INT(3, 1) .. INT(4, 4) .. INT(5, 5)))))",
         "false,15"},
        {"return protobuf.load(FILE(MSG('M', FIELD('a', 1, 11))))", "false,10"},
        {"return protobuf.load(FILE(MSG('M', FIELD('', 1, 5))))", "false,10"},
        {"return protobuf.load(FILE(MSG('M', FIELD('a', 1, 5), FIELD('b', 1, 5))))", "false,5"},
        {"return protobuf.load(FILE(MSG('M', FIELD('a', 1, 5), FIELD('a', 2, 5))))", "false,5"},
        {"return protobuf.load(FILE(MSG('M', FIELD('a', 1, 5, INT(9, 0)))))", "false,10"},
        {"return protobuf.load(FILE(MSG('E', FIELD('key', 1, 2), FIELD('value', 2, 5), LEN(7, INT(7, 1)))))",
         "false,5"},
        {"return protobuf.load(FILE(MSG('E', FIELD('key', 1, 9), LEN(7, INT(7, 1)))))", "false,5"},
        {"return protobuf.load(FILE(LEN(4, FIELD('a', 1, 5))))", "false,5"},
        {"return protobuf.load(FILE(LEN(5, LEN(1, 'E') .. LEN(2, INT(2, 0)))))", "false,8"},
        {"return protobuf.load(FILE(MSG('M', '\\x10')))", "false,8"},
        // An extension names the type it extends.
        {"return protobuf.load(FILE(MSG('M'), LEN(7, LEN(1, 'x') .. INT(3, 5) .. INT(5, 5))))", "false,10"},
        // Two extensions of one number clash; the position is then the end.
        {"local x = LEN(7, LEN(1, 'x') .. INT(3, 5) .. INT(5, 5) .. LEN(2, '.M'))"
         "; local y = LEN(7, LEN(1, 'y') .. INT(3, 5) .. INT(5, 5) .. LEN(2, '.M'))"
         "; local s = FILE(MSG('M'), x, y); local ok, pos = protobuf.load(s); return ok, pos == #s + 1",
         "false,true"},
        {"return protobuf.load('\\x0a\\x05abc')", "false,1"},
        {"return protobuf.load('\\x0b')", "false,1"},
        {"return protobuf.load(FILE(MSG('Ok')) .. FILE(MSG('M', FIELD('a', 0, 5))))", "false,21"},
        {"local m = ''; for i = 1, 101 do m = LEN(3, LEN(1, 'N') .. m) end"
         "; local ok = protobuf.load(FILE(LEN(4, LEN(1, 'N') .. m))); return ok",
         "false"},
    };
    expect_cases(std::begin(bad), std::end(bad));
    // The log carries the same position that load returns as its second value, here from the rows
    // that give 13.
    EXPECT_NE(fakes::log_lines().find("3/protobuf bad schema data at byte 13\n"), std::string::npos);
    // Ok stood in a valid file ahead of the bad one. Its absence shows that load checks the whole
    // input before any type becomes visible.
    EXPECT_EQ(run("return protobuf.decode('Ok', '')"),
              "error: bad argument #1 to 'decode' (type 'Ok' does not exists)");
    // On success the position is one past the input, so '' gives 1. Several rows define M again,
    // each replacing the one before. Where load is followed by another expression, Lua keeps just
    // its first result, so no position shows. The deepest accepted case has 100 declarations, 99
    // wrapped and one outer, against 102 in the refused one.
    const Case good[] = {
        {"return protobuf.load('')", "true,1"},
        // Extensions of a type not loaded (the descriptor's own options, for
        // custom options) are left out.
        {"return protobuf.load(FILE(MSG('M', FIELD('a', 1, 5)), LEN(7, LEN(1, 'opt') .. INT(3, 50000) .. "
         "INT(5, "
         "5) .. LEN(2, '.google.protobuf.FieldOptions')))), protobuf.encode('M', {a = 1, opt = 2})",
         "true,\"\\x08\\x01\""},
        // Fields descriptors do not need are passed over.
        {"local s = FILE(INT(99, 1) .. MSG('M', INT(98, 1) .. LEN(97, 'x'), FIELD('a', 1, 5, INT(96, 3))))"
         "; local ok, pos = protobuf.load(s); return ok, pos == #s + 1, protobuf.encode('M', {a = 5})",
         "true,true,\"\\x08\\x05\""},
        // 100 levels of nested declarations are fine.
        {"local m = ''; for i = 1, 99 do m = LEN(3, LEN(1, 'N') .. m) end"
         "; return protobuf.load(FILE(LEN(4, LEN(1, 'N') .. m))), protobuf.decode(string.rep('N.', 99) .. "
         "'N') "
         "~= nil",
         "true,true"},
        {"return protobuf.load()", "error: bad argument #1 to 'load' (string expected, got no value)"},
    };
    expect_cases(std::begin(good), std::end(good));
}

TEST_F(ProtobufLibTest, LaterLoadsReplaceTypesAndClearRemovesThem) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // The rows build on each other, so their order matters. The new descriptor is 39 bytes, hence
    // position 40. After it, name is an unknown key and is dropped, while tag, field 3, is written
    // as 1A 01 62 inside Outer. Clearing a type or field that does not exist does nothing: big
    // still encodes, its number 536870911 giving the five-byte tag F8 FF FF FF 0F.
    const Case cases[] = {
        {"return protobuf.encode('t.Outer', {inner = {id = 1, name = 'a'}})",
         "\"\\x0A\\x05\\x08\\x01\\x12\\x01a\""},
        // A new t.Inner replaces the old one, also where Outer refers to it.
        {"return protobuf.load(FILE(LEN(2, 't') .. MSG('Inner', FIELD('id', 1, 5), FIELD('tag', 3, 9))))",
         "true,40"},
        {"return protobuf.encode('t.Outer', {inner = {id = 1, name = 'a', tag = 'b'}})",
         "\"\\x0A\\x05\\x08\\x01\\x1A\\x01b\""},
        {"protobuf.clear('t.Inner', 'tag'); return protobuf.encode('t.Inner', {id = 1, tag = 'b'})"
         ", protobuf.decode('t.Inner', LEN(3, 'b')).tag",
         "\"\\x08\\x01\",nil"},
        // Without Inner, Outer's inner field is unknown data when read and an
        // error when written.
        {"protobuf.clear('t.Inner'); local m = protobuf.decode('t.Outer', LEN(1, INT(1, 1)) .. INT(8, 2))"
         "; return m.inner, m.number",
         "nil,2"},
        {"return protobuf.encode('t.Outer', {inner = {}})", "error: type 't.Inner' does not exists"},
        {"protobuf.clear('t.Nope'); protobuf.clear('t.Outer', 'nope'); return protobuf.encode('t.Outer', "
         "{big = "
         "1})",
         "\"\\xF8\\xFF\\xFF\\xFF\\x0F\\x01\""},
        {"protobuf.clear(); return protobuf.decode('t.Outer', '')",
         "error: bad argument #1 to 'decode' (type 't.Outer' does not exists)"},
    };
    expect_cases(std::begin(cases), std::end(cases));
}

TEST_F(ProtobufLibTest, HeapFailuresAreReported) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // The switch reaches the library's allocations, not the interpreter's: the chunks below still
    // compile and build their strings while it is on.
    fakes::fail_alloc(true);
    // A failed load returns false and a position, as bad data does, so only the log tells the two
    // apart. Encode has no such return and raises an error instead.
    EXPECT_EQ(run("return protobuf.load(FILE(MSG('M')))"), "false,5");
    EXPECT_NE(fakes::log_lines().find("4/protobuf out of memory loading the schema\n"), std::string::npos);
    EXPECT_EQ(run("return protobuf.encode('t.Inner', {id = 1})"), "error: out of memory");
    // The checks above do not end the test when they fail, so this line is reached and the failure
    // does not stay switched on.
    fakes::fail_alloc(false);
    // The failed load must leave the types loaded earlier usable.
    EXPECT_EQ(run("return protobuf.encode('t.Inner', {id = 1})"), "\"\\x08\\x01\"");
    // M must not be left behind half loaded.
    EXPECT_EQ(run("return protobuf.decode('M', '')"),
              "error: bad argument #1 to 'decode' (type 'M' does not exists)");
}

// The collector runs finalisers inside encode and decode; one that calls the
// library may encode (behind the outer call's bytes) but not load or clear.
TEST_F(ProtobufLibTest, FinalisersMidCallCannotPullTheSchemaAway) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // The finaliser tries to clear. During an outer call that must fail with 'in use', which is
    // counted; between calls it succeeds, and the schema is loaded again so the test can go on. It
    // then encodes a small message and records in other any result but the five expected bytes. A
    // pause of 0 and a high step multiplier make collections run during the calls. ref is built
    // with the collector stopped and before any such object exists, so it is an undisturbed
    // reference.
    ASSERT_EQ(luaL_dostring(L, R"(
      in_use, other, done = 0, {}, false
      local mt = {__gc = function()
        if done then return end
        local ok, err = pcall(protobuf.clear)
        if ok then protobuf.load(schema)
        elseif err:find('in use', 1, true) then in_use = in_use + 1
        else other[#other + 1] = err end
        local eok, b = pcall(protobuf.encode, 't.Inner', {id = 3, name = 7})
        if not eok or b ~= '\x08\x03\x12\x017' then other[#other + 1] = tostring(b) end
      end}
      function with_finalisers(f)
        collectgarbage('setpause', 0)
        collectgarbage('setstepmul', 1000)
        for i = 1, 300 do setmetatable({}, mt) end
        local r = f()
        collectgarbage('setpause', 200)
        collectgarbage('setstepmul', 200)
        return r
      end
      -- Numbers for strings: each becomes a new string, so encode allocates too.
      big = {items = {}}
      for i = 1, 3000 do big.items[i] = {id = i, name = i * 7} end
      collectgarbage('stop')
      ref = protobuf.encode('t.Outer', big)
      collectgarbage('restart')
    )"),
              LUA_OK)
        << lua_tostring(L, -1);
    // The bytes must equal ref although nested encodes ran in between. in_use > 0 proves that
    // finalisers did run inside a call; without it the other checks could pass with nothing
    // tested. done is set before the results are read, so later finalisers return at once.
    // other[1] is there to show the first unexpected message when the test fails.
    EXPECT_EQ(
        run("local b = with_finalisers(function() return protobuf.encode('t.Outer', big) end)"
            "; local m = with_finalisers(function() return protobuf.decode('t.Outer', ref) end)"
            "; done = true; return b == ref, #m.items, m.items[3000].name, in_use > 0, #other, other[1]"),
        "true,3000,\"21000\",true,0,nil");
}

} // namespace
