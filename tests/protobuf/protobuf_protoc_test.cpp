// Our bytes against protoc's for the same values, protoc's reading of our
// bytes, and our reading of protoc's.
#include <string>

#include "protobuf_harness.h"
#include "schemas.h"

namespace {

// One value written three ways: as a Lua table, as protoc text and as the expected view after
// decoding. The fields are borrowed pointers, so any string behind them must outlive the call to
// check.
struct Same {
    const char *type;
    const char *table; // Lua constructor
    const char *text;  // the same values in protoc's text format
    const char *check; // a Lua expression over the decoded `m`, shown
    const char *want;
};

// Encode both ways, compare bytes, then decode protoc's bytes and look.
class ProtocTest : public ProtobufTest {
  protected:
    // protoc's bytes are the reference for both directions. They are compared with ours, then
    // decoded by our library in place of our own output, so an encoding fault does not hide or
    // cause a decoding one. The schema must already be loaded under this name.
    void check(const char *schema, const Same &c) {
        std::string want = protoc_encode(schema, c.type, c.text);
        std::string ours = bytes_of(std::string("return protobuf.encode('") + c.type + "', " + c.table + ")");
        // Both sides go through show so that a mismatch prints as readable text instead of raw
        // binary.
        EXPECT_EQ(show_bytes(ours), show_bytes(want)) << c.table;
        set_bytes("wire", want);
        // The check expression may yield several values, and run shows them joined by commas:
        // m.i32, m.u32 gives -1,4294967295.
        EXPECT_EQ(run(std::string("local m = protobuf.decode('") + c.type + "', wire); return " + c.check),
                  c.want)
            << c.table;
    }
    // Passes the bytes through the Lua global b, which each call overwrites; the result is a
    // separate string, so two calls can be compared.
    std::string show_bytes(const std::string &b) {
        set_bytes("b", b);
        return run("return b");
    }
};

TEST_F(ProtocTest, ScalarsMatchProtoc) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // Unsigned 64-bit values share Lua's signed integers: u64 = -1 has all 64 bits set, which
    // protoc calls 18446744073709551615 and Lua reads back as -1. The fl = 0.1 row formats nine
    // digits to show the single-precision value 0.100000001. The db = -0.0 row divides, since -0.0
    // == 0.0 in Lua and only 1/m.db tells them apart. The length 6 of str counts bytes, as é takes
    // two.
    const Same cases[] = {
        {"t.Scalars", "{i32 = -1}", "i32: -1", "m.i32", "-1"},
        {"t.Scalars", "{i32 = 2147483647, i64 = math.mininteger}",
         "i32: 2147483647 i64: -9223372036854775808", "m.i32, m.i64", "2147483647,-9223372036854775808"},
        // 32-bit fields take the low 32 bits, as the board's integers do.
        {"t.Scalars", "{i32 = 0xFFFFFFFF, u32 = -1}", "i32: -1 u32: 4294967295", "m.i32, m.u32",
         "-1,4294967295"},
        {"t.Scalars", "{u64 = -1}", "u64: 18446744073709551615", "m.u64", "-1"},
        {"t.Scalars", "{u64 = math.maxinteger}", "u64: 9223372036854775807", "m.u64", "9223372036854775807"},
        {"t.Scalars", "{s32 = -1, s64 = 1}", "s32: -1 s64: 1", "m.s32, m.s64", "-1,1"},
        {"t.Scalars", "{s32 = -2147483648, s64 = math.mininteger}",
         "s32: -2147483648 s64: -9223372036854775808", "m.s32, m.s64", "-2147483648,-9223372036854775808"},
        {"t.Scalars", "{s32 = 2147483647, s64 = math.maxinteger}", "s32: 2147483647 s64: 9223372036854775807",
         "m.s32, m.s64", "2147483647,9223372036854775807"},
        {"t.Scalars", "{b = true, color = 'BLUE'}", "b: true color: BLUE", "m.b, m.color", "true,\"BLUE\""},
        {"t.Scalars", "{color = 1}", "color: GREEN", "m.color", "\"GREEN\""},
        {"t.Scalars", "{color = 7}", "color: 7", "m.color", "7"},
        {"t.Scalars", "{color = '2'}", "color: BLUE", "m.color", "\"BLUE\""},
        {"t.Scalars", "{f32 = 4294967295, f64 = -1}", "f32: 4294967295 f64: 18446744073709551615",
         "m.f32, m.f64", "4294967295,-1"},
        {"t.Scalars", "{sf32 = -5, sf64 = math.mininteger}", "sf32: -5 sf64: -9223372036854775808",
         "m.sf32, m.sf64", "-5,-9223372036854775808"},
        {"t.Scalars", "{fl = 1.5, db = -0.1}", "fl: 1.5 db: -0.1", "m.fl, m.db", "1.5,-0.1"},
        {"t.Scalars", "{fl = 0.1}", "fl: 0.1", "string.format('%.9g', m.fl)", "\"0\\x2E100000001\""},
        {"t.Scalars", "{db = 1e300, fl = 1/0}", "db: 1e300 fl: inf", "m.db, m.fl", "1e+300,inf"},
        {"t.Scalars", "{fl = -1e300}", "fl: -inf", "m.fl", "-inf"},
        // proto3 writes negative zero: its bits are not zero.
        {"t.Scalars", "{db = -0.0}", "db: -0", "1/m.db", "-inf"},
        {"t.Scalars", "{str = 'h\\xC3\\xA9llo', raw = '\\0\\1\\255'}",
         R"(str: "h\303\251llo" raw: "\000\001\377")", "#m.str, #m.raw, m.raw:byte(3)", "6,3,255"},
        // Zero values of proto3 fields are not written, and decode as zeros.
        {"t.Scalars", "{i32 = 0, str = '', b = false, color = 'RED', db = 0.0, raw = ''}", "",
         "m.i32, m.str, m.b, m.color, m.db, m.raw, m.u64, math.type(m.fl)",
         "0,\"\",false,\"RED\",0.0,\"\",0,\"float\""},
        // Integral floats and numeric strings are taken for integers.
        {"t.Scalars", "{i64 = 3.0, u32 = '12', fl = '2.5'}", "i64: 3 u32: 12 fl: 2.5",
         "math.type(m.i64), m.u32, m.fl", "\"integer\",12,2.5"},
    };
    // The comparisons in check are EXPECTs, so a failing row is reported with its table and the
    // rest still run.
    for (const Same &c : cases)
        check("s3", c);
}

TEST_F(ProtocTest, NestedRepeatedMapsAndOneofsMatchProtoc) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // Map rows hold a single entry because the bytes are compared exactly and Lua gives no fixed
    // order for several keys. On decode, an absent repeated field, oneof member or optional field
    // reads as nil, while plain fields inside a present message read as zeros: inner = {} gives id
    // 0 and name "". choice holds the name of the oneof member that was set, so number = 0 still
    // gives "number".
    const Same cases[] = {
        {"t.Outer", "{inner = {id = 5, name = 'a'}}", "inner { id: 5 name: \"a\" }",
         "m.inner.id, m.inner.name, m.nums, m.choice, m.maybe", "5,\"a\",nil,nil,nil"},
        // An empty nested message is still written.
        {"t.Outer", "{inner = {}}", "inner { }", "m.inner.id, m.inner.name", "0,\"\""},
        {"t.Outer", "{nums = {1, -1, 300}, tags = {'x', '', 'yz'}}",
         "nums: [1, -1, 300] tags: [\"x\", \"\", \"yz\"]",
         "#m.nums, m.nums[2], m.nums[3], #m.tags, m.tags[2]", "3,-1,300,3,\"\""},
        {"t.Outer", "{nums = {}}", "", "m.nums", "nil"},
        {"t.Outer", "{items = {{id = 1}, {name = 'q'}}}", "items { id: 1 } items { name: \"q\" }",
         "#m.items, m.items[1].id, m.items[2].name, m.items[2].id", "2,1,\"q\",0"},
        {"t.Outer", "{counts = {k = 3}}", "counts { key: \"k\" value: 3 }", "m.counts.k", "3"},
        // Map entries are written whole, zero values included.
        {"t.Outer", "{counts = {[''] = 0}}", "counts { key: \"\" value: 0 }", "m.counts['']", "0"},
        {"t.Outer", "{byid = {[7] = {name = 'n'}}}", "byid { key: 7 value { name: \"n\" } }",
         "m.byid[7].name, m.byid[7].id", "\"n\",0"},
        {"t.Outer", "{number = 0}", "number: 0", "m.number, m.choice, m.text", "0,\"number\",nil"},
        {"t.Outer", "{text = 'hi'}", "text: \"hi\"", "m.text, m.choice", "\"hi\",\"text\""},
        // proto3 optional has presence: zero is written and read back.
        {"t.Outer", "{maybe = 0}", "maybe: 0", "m.maybe, m.choice", "0,nil"},
        {"t.Outer", "{zz = {-1, 1, math.mininteger}}", "zz: -1 zz: 1 zz: -9223372036854775808",
         "m.zz[1], m.zz[2], m.zz[3]", "-1,1,-9223372036854775808"},
        {"t.Outer", "{dbls = {0.5, -2}, colors = {'BLUE', 0, 9}}", "dbls: [0.5, -2] colors: [BLUE, RED, 9]",
         "m.dbls[1], m.dbls[2], m.colors[1], m.colors[2], m.colors[3]", "0.5,-2.0,\"BLUE\",\"RED\",9"},
        {"t.Outer", "{deep = {leaf = {id = 9}}, big = 1}", "deep { leaf { id: 9 } } big: 1",
         "m.deep.leaf.id, m.big", "9,1"},
        // A long nested body needs a two-byte length.
        {"t.Outer", "{inner = {name = ('z'):rep(200)}, tags = {('w'):rep(20000)}}",
         "inner { name: \""
         "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
         "z"
         "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
         "z"
         "\" } tags: \"__W__\"",
         "#m.inner.name, #m.tags[1]", "200,20000"},
    };
    // Taken by value, unlike in the other tests, because text is pointed at a local string below.
    for (Same c : cases) {
        std::string text = c.text;
        size_t at = text.find("__W__");
        // The marker is five characters long and gives way to 20000 letters, the same count the
        // Lua side builds with rep. A length of 20000 is above 16383, so its varint takes three
        // bytes.
        if (at != std::string::npos) text.replace(at, 5, std::string(20000, 'w'));
        // Taken after the replacement, which may move the buffer. The local string lives to the
        // end of the loop body, so the pointer holds through check.
        c.text = text.c_str();
        check("s3", c);
    }
}

TEST_F(ProtocTest, Proto2MatchesProtoc) {
    ASSERT_TRUE(load_schema("p2", kProto2));
    // Fields absent from the message, such as name and kind in the first row, decode as nil here,
    // where the proto3 scalars came back as zeros. The text format names the group by its type,
    // Grp, while the Lua table uses the field name grp. An empty group is still written and
    // decodes to an empty table, which next(m.grp) returning nil shows.
    const Same cases[] = {
        // proto2 writes what the table holds, zeros included; no defaults on decode.
        {"p2.Old", "{id = 0, zero = 0}", "id: 0 zero: 0", "m.id, m.zero, m.name, m.kind", "0,0,nil,nil"},
        {"p2.Old", "{id = 1, unpacked = {1, 2}, packed = {3, 4}}", "id: 1 unpacked: [1, 2] packed: [3, 4]",
         "m.unpacked[2], m.packed[1], m.packed[2]", "2,3,4"},
        {"p2.Old", "{id = 2, grp = {a = -3}, kind = 'B'}", "id: 2 Grp { a: -3 } kind: B", "m.grp.a, m.kind",
         "-3,\"B\""},
        {"p2.Old", "{id = 3, grp = {}}", "id: 3 Grp { }", "next(m.grp)", "nil"},
    };
    for (const Same &c : cases)
        check("p2", c);
}

// Extensions are fields of the extended type under their own names; loading
// their file again replaces them.
TEST_F(ProtocTest, ExtensionsMatchProtoc) {
    ASSERT_TRUE(load_schema("ex", kExtensions));
    // protoc's text names an extension by its full name in brackets, while the Lua table uses the
    // last part alone: [ex.Holder.holder] is plain holder, even though it is declared inside a
    // message.
    const Same c = {"ex.Base", "{a = 1, note = 'x', marks = {1, 2}, holder = {h = 3}}",
                    "a: 1 [ex.note]: \"x\" [ex.marks]: 1 [ex.marks]: 2 [ex.Holder.holder] { h: 3 }",
                    "m.a, m.note, #m.marks, m.holder.h", "1,\"x\",2,3"};
    check("ex", c);
    // schema still holds the set load_schema loaded, and a position of #schema + 1 means all of it
    // was consumed.
    EXPECT_EQ(run("local ok, pos = protobuf.load(schema); return ok, pos == #schema + 1"), "true,true");
    // The same row again after the reload: an extension registered twice instead of replaced could
    // show up as different bytes or extra marks.
    check("ex", c);
}

// protoc reads what we write, maps with several entries included.
TEST_F(ProtocTest, ProtocDecodesOurBytes) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    // Each map has one entry here, so the whole text can be compared exactly. maybe = 0 has to
    // appear in it, as an optional field keeps its zero.
    std::string ours = bytes_of("return protobuf.encode('t.Outer', {inner = {id = -2}, items = {{id = 1}},"
                                " counts = {a = 1}, byid = {[3] = {name = 'c'}}, text = 'x', maybe = 0,"
                                " zz = {-5}, colors = {'GREEN'}})");
    EXPECT_EQ(protoc_decode("s3", "t.Outer", ours), "inner {\n  id: -2\n}\nitems {\n  id: 1\n}\n"
                                                    "counts {\n  key: \"a\"\n  value: 1\n}\n"
                                                    "byid {\n  key: 3\n  value {\n    name: \"c\"\n  }\n}\n"
                                                    "text: \"x\"\nmaybe: 0\nzz: -5\ncolors: GREEN\n");
    // Three keys can be written in any order, since Lua does not fix the order of a table's keys,
    // so each entry is looked for on its own instead of comparing the whole text.
    ours = bytes_of("return protobuf.encode('t.Outer', {counts = {a = 1, b = 2, c = 3}})");
    std::string text = protoc_decode("s3", "t.Outer", ours);
    // The two spaces before value are protoc's indentation inside counts { }, and having key and
    // value in one search string ties each key to its own value.
    for (const char *entry : {"key: \"a\"\n  value: 1", "key: \"b\"\n  value: 2", "key: \"c\"\n  value: 3"})
        EXPECT_NE(text.find(entry), std::string::npos) << text;
}

} // namespace
