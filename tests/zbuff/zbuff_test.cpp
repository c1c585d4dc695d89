// The zbuff library through scripts: creation, bounds of every access kind,
// typed accessors under the 32-bit integer rule, pack/unpack, copy, del,
// query, growth and the refusals of a buffer lent to a device.
#include <gtest/gtest.h>

#include <string>

#include "lua.hpp"
#include "vexo_zbuff.h"
#include "zbuff_fixture.h"

namespace {

// A refused size gives no buffer, while accepted sizes follow the rules traced here. A frame table
// holds width, height and bits per pixel, and its bits round up to whole bytes: 3 x 3 x 1 is 9
// bits, so 2 bytes. A string init moves the cursor past the bytes it copied, but an integer init
// fills the storage and leaves the cursor at 0.
TEST_F(ZbuffTest, Create) {
    // The large sizes are picked to catch narrowing. 0x100000004 cut to 32 bits would be a valid
    // size of 4, and 0x10000 x 0x10000 x 8 bits is 2^32 bytes, one more than 32 bits can hold. The
    // integer init 0x1FF keeps 0xFF, its low 8 bits.
    const Case cases[] = {
        {"zero size", "return show(zbuff.create(0))", ""},
        {"negative size", "return show(zbuff.create(-1))", ""},
        {"size past 32 bits is not truncated", "return show(zbuff.create(0x100000004))", ""},
        {"3 bits per pixel", "return show(zbuff.create({8, 8, 3}))", ""},
        {"empty frame does not wrap the size formula", "return show(zbuff.create({0, 8, 8}))", ""},
        {"frame past 32 bits", "return show(zbuff.create({0x10000, 0x10000, 8}))", ""},
        {"frame size", "local b = zbuff.create({3, 3, 1}) return show(#b, b:len(), b:used())", "2,2,0"},
        {"string init is cut", "local b = zbuff.create(4, 'abcdef') return show(b:toStr(), b:used())",
         "\"abcd\",4"},
        {"short string init", "local b = zbuff.create(4, 'ab') return show(b:toStr(), b:used())",
         "\"ab\\x00\\x00\",2"},
        {"integer init fills low 8 bits", "local b = zbuff.create(4, 0x1FF) return show(b:toStr(), b:used())",
         "\"\\xFF\\xFF\\xFF\\xFF\",0"},
        {"heap argument", "local b = zbuff.create(2, 0, zbuff.HEAP_PSRAM) return show(#b)", "2"},
        {"constants", "return show(zbuff.SEEK_SET, zbuff.SEEK_CUR, zbuff.SEEK_END, zbuff.HEAP_AUTO)",
         "0,1,2,0"},
    };
    check(cases);
}

// Running out of memory is reported as nil plus a message, so a script can tell it from a buffer.
// The expected text shows spaces as \x20 because show() escapes punctuation inside strings, which
// leaves plain commas as separators between values.
TEST_F(ZbuffTest, CreateWithoutMemory) {
    fakes::fail_alloc(true);
    EXPECT_EQ(run("return show(zbuff.create(16))"), "nil,\"memory\\x20not\\x20enough\"");
    // The failure switch stays on until it is cleared. EXPECT lets the test go on after a
    // mismatch, so this line is still reached.
    fakes::fail_alloc(false);
}

// Each access kind past the end, at negative positions and with counts that
// do not fit: nothing is read or written outside the storage (ASan watches).
TEST_F(ZbuffTest, EveryAccessIsBounded) {
    // A Lua call in the middle of an argument list yields exactly one value, nil if it returned
    // none, while the last call passes on just what it returned. That is why four failed lookups
    // show three nils: b:get(-1) returns nothing and drops out. The same holds for the typed
    // reads, query and the seek with an unknown origin of 3. Writes, set and read clip to the room
    // left, but copy and isEqual refuse a source range that does not fit: offset 2 with count 3 in
    // 4 bytes copies nothing.
    const Case cases[] = {
        {"index at capacity", "local b = zbuff.create(4) return show(b[4], b[-1], b:get(4), b:get(-1))",
         "nil,nil,nil"},
        {"assign at capacity and below 0 ignored",
         "local b = zbuff.create(4) b[4] = 1 b[-1] = 1 b[0] = 0x1FF return show(b:toStr())",
         "\"\\xFF\\x00\\x00\\x00\""},
        {"write cut at capacity",
         "local b = zbuff.create(3) return show(b:write('abcdef'), b:write(1), b:toStr())", "3,0,\"abc\""},
        {"write integers cut", "local b = zbuff.create(2) return show(b:write(1, 2, 3, 4), b:used())", "2,2"},
        {"read past end", "local b = zbuff.create(3, 'xyz') b:seek(1) return show(b:read(10), b:read())",
         "\"yz\",\"\""},
        {"read negative takes the rest", "local b = zbuff.create(3, 'xyz') b:seek(0) return show(b:read(-1))",
         "\"xyz\""},
        {"set past end",
         "local b = zbuff.create(4) b:set(2, 7, 100) b:set(4, 9) b:set(-1, 9) return show(b:toStr())",
         "\"\\x00\\x00\\x07\\x07\""},
        {"set negative count reaches the end",
         "local b = zbuff.create(3) b:set(1, 1, -5) return show(b:toStr())", "\"\\x00\\x01\\x01\""},
        {"toStr offsets",
         "local b = zbuff.create(3, 'abc') return show(b:toStr(1, 99), b:toStr(5), b:toStr(-1), b:toStr(0, "
         "-1))",
         "\"bc\",\"\",\"\",\"abc\""},
        {"seek clamps",
         "local b = zbuff.create(8) return show(b:seek(-5), b:seek(10, zbuff.SEEK_END), b:seek(-3, "
         "zbuff.SEEK_CUR), b:seek(0, 3))",
         "0,8,5"},
        {"seek with huge offsets",
         "local b = zbuff.create(8) return show(b:seek(math.maxinteger, zbuff.SEEK_END), "
         "b:seek(math.mininteger, zbuff.SEEK_CUR))",
         "8,0"},
        {"typed write with too little room",
         "local b = zbuff.create(3) b:seek(2) return show(b:writeU16(1), b:used(), b:readU16(), b:used())",
         "0,2,nil,2"},
        {"typed reads at the end give nothing",
         "local b = zbuff.create(7) b:seek(0, zbuff.SEEK_END) return show(b:readI8(), b:readF32(), "
         "b:readU64())",
         "nil,nil"},
        {"isEqual past either buffer",
         "local a, b = zbuff.create(4), zbuff.create(2) return show(a:isEqual(0, b, 1, 2))",
         "nil,\"isEqual\\x20range\\x20outside\\x20a\\x20buffer\""},
        {"isEqual negative",
         "local a, b = zbuff.create(4), zbuff.create(4) return show(a:isEqual(-1, b, 0, 1), a:isEqual(0, b, "
         "0, -1))",
         "nil,nil,\"isEqual\\x20range\\x20outside\\x20a\\x20buffer\""},
        {"copy from outside the source",
         "local a, b = zbuff.create(4), zbuff.create(4) return show(a:copy(0, b, 2, 3), a:copy(0, b, -1, 1), "
         "a:used())",
         "0,0,0"},
        {"copy at a start before the used part",
         "local b = zbuff.create(4) return show(b:copy(-1, 'a'), b:used())", "0,0"},
        {"copy at a start past 32 bits",
         "local b = zbuff.create(4) return show(b:copy(0x100000000, 'a'), #b)", "0,4"},
        {"del outside the used part",
         "local b = zbuff.create(4, 'abcd') b:del(4) b:del(-5) b:del(0x100000000) return show(b:used())",
         "4"},
        {"query before the used part", "local b = zbuff.create(4, 'ab') return show(b:query(-3), b:query(5))",
         "nil"},
        {"resize to a negative or oversized size",
         "local b = zbuff.create(4) return show(b:resize(-1), b:resize(0x100000000), #b)", "nil,nil,4"},
        {"pack stops at the end, mid-value",
         "local b = zbuff.create(3) return show(b:pack('>HH', 0x1234, 0x5678), b:toStr())", "3,\"\\x124V\""},
        {"unpack stops at the first short item",
         "local b = zbuff.create(2, 'ab') b:seek(0) return show(b:unpack('bA3'))", "1,97"},
        {"after free",
         "local b = zbuff.create(4, 'abcd') b:free() return show(#b, b:used(), b[0], b:read(), b:write('x'), "
         "b:toStr(), b:unpack('b'))",
         "0,0,nil,\"\",0,\"\",0"},
    };
    // Several rows use 0x100000000, which would become 0 if narrowed to 32 bits and then pass as a
    // valid start or size. The seek rows add the extreme 64-bit integers to a position, where a
    // plain sum at the top end would overflow, and expect 8 and 0. A typed value is written whole
    // or not at all, whereas pack may stop inside one: 0x1234 and 0x5678 in 3 bytes leave 0x12,
    // '4' and 'V'.
    check(cases);
}

// Typed reads and writes share one cursor, so a script must seek back to 0 before it reads what it
// wrote. Each write returns its width in bytes and moves the cursor by it: 1 + 2 + 4 + 8 gives the
// 15 of the last row.
TEST_F(ZbuffTest, TypedAccessors) {
    // Signedness is decided by the reading accessor, since both kinds store the same low bits.
    // Writing -1 as I32 and again as U32 leaves eight 0xFF bytes, and reading them in the other
    // order gives 4294967295 and then -1. The 0.1 case must differ from the double yet stay within
    // 1e-7, which proves that the value passed through a 4-byte float.
    const Case cases[] = {
        {"U32 of 0xFFFFFFFF is non-negative here",
         "local b = zbuff.create(8) b:writeU32(0xFFFFFFFF) b:seek(0) return show(b:readU32() == 0xFFFFFFFF)",
         "true"},
        {"I32 is sign-extended",
         "local b = zbuff.create(4) b:writeI32(0xFFFFFFFE) b:seek(0) return show(b:readI32())", "-2"},
        {"U32 and I32 of -1",
         "local b = zbuff.create(8) b:writeI32(-1) b:writeU32(-1) b:seek(0) return show(b:readU32(), "
         "b:readI32())",
         "4294967295,-1"},
        {"I64 -2 bytes",
         "local b = zbuff.create(8) b:writeI64(-2) return show(b:toStr(), b:seek(0), b:readI64())",
         "\"\\xFE\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\",0,-2"},
        {"64-bit values keep their width",
         "local b = zbuff.create(8) b:writeU64(0x123456789) b:seek(0) return show(b:readU64() == "
         "0x123456789)",
         "true"},
        {"8 and 16 bits",
         "local b = zbuff.create(6) b:writeI8(-1) b:writeU8(0x1FF) b:writeI16(-300) b:writeU16(0xFFFF) "
         "b:seek(0) return show(b:readI8(), b:readU8(), b:readI16(), b:readU16())",
         "-1,255,-300,65535"},
        {"little-endian on the wire", "local b = zbuff.create(2) b:writeU16(0x1234) return show(b:toStr())",
         "\"4\\x12\""},
        {"F32 is single precision",
         "local b = zbuff.create(4) b:writeF32(0.1) b:seek(0) local v = b:readF32() return show(v ~= 0.1, "
         "math.abs(v - 0.1) < 1e-7)",
         "true,true"},
        {"F64 round trip",
         "local b = zbuff.create(8) b:writeF64(0.1) b:seek(0) return show(b:readF64() == 0.1)", "true"},
        {"write results",
         "local b = zbuff.create(16) return show(b:writeU8(1), b:writeI16(1), b:writeF32(1), b:writeI64(1), "
         "b:used())",
         "1,2,4,8,15"},
    };
    check(cases);
}

// Both pack and unpack return a byte count first, and unpack adds the decoded values after it. The
// one-line scripts rely on their arguments running from left to right: pack, then seek back to 0,
// then unpack.
TEST_F(ZbuffTest, PackUnpack) {
    // The mixed row checks sizes as well as values: 14 bytes for bcHhiI, 12 for the big-endian
    // iIf, 8 for d and 2 for the text make 36. Spaces in a format are skipped, and > or < applies
    // to the codes after it until the call ends. In pack, A takes the whole string, so unpack has
    // to name its length as A2. A3 with two bytes left consumes nothing and leaves the cursor at
    // 2.
    const Case cases[] = {
        {">H",
         "local b = zbuff.create(4) return show(b:pack('>H', 0x1234), b:toStr(0, 2), b:seek(0), "
         "b:unpack('>H'))",
         "2,\"\\x124\",0,2,4660"},
        {"repeat counts",
         "local b = zbuff.create(16) return show(b:pack('i3', 1, 2, 3), b:seek(0), b:unpack('i3'))",
         "12,0,12,1,2,3"},
        {"A3 with two bytes left",
         "local b = zbuff.create(4, 'abcd') b:seek(2) return show(b:unpack('A3'), b:used())", "0,2"},
        {"A and A0", "local b = zbuff.create(4, 'abcd') b:seek(0) return show(b:unpack('A A0 A2'))",
         "3,\"a\",\"\",\"bc\""},
        {"full buffer checks no letters", "local b = zbuff.create(1, 'a') return show(b:pack('x', 1))", "0"},
        {"bad code names the format argument",
         "local b = zbuff.create(4) local ok, e = pcall(function() return b:pack('bx', 1, 2) end) return "
         "show(e:match('bad argument.*'))",
         "\"bad\\x20argument\\x20\\x231\\x20to\\x20\\x27pack\\x27\\x20\\x28bad\\x20code\\x20\\x60x\\x27\\x29"
         "\""},
        {"bad code in unpack",
         "local b = zbuff.create(4) local ok, e = pcall(function() return b:unpack('q') end) return show(ok, "
         "e:match('bad code.*'))",
         "false,\"bad\\x20code\\x20\\x60q\\x27\\x29\""},
        {"mixed round trip under the integer rule",
         "local b = zbuff.create(64)\n"
         "local n = b:pack('<bcHhiI>iIf d A', 0xFF, -1, 0xFFFF, -2, -3, 0xFFFFFFFF, -4, 0xFFFFFFFE, 1.5, "
         "0.25, 'hi')\n"
         "b:seek(0)\n"
         "return show(n, b:unpack('<bcHhiI>iIf d A2'))",
         "36,36,255,-1,65535,-2,-3,4294967295,-4,4294967294,1.5,0.25,\"hi\""},
        {"big-endian bytes", "local b = zbuff.create(8) b:pack('>I', 0x01020304) return show(b:toStr(0, 4))",
         "\"\\x01\\x02\\x03\\x04\""},
        {"order is little at each call",
         "local b = zbuff.create(8) b:pack('>H', 1) b:pack('H', 1) return show(b:toStr(0, 4))",
         "\"\\x00\\x01\\x01\\x00\""},
    };
    // A bad letter raises an error only when it is reached with room left: 'bx' fails in 4 bytes,
    // but 'x' on a full buffer returns 0.
    check(cases);
}

// These calls work on the used part, the bytes before the cursor. Negative starts count back from
// the cursor, and a missing count in query or del reaches to it, so del(-2) on five bytes keeps
// three.
TEST_F(ZbuffTest, QueryCopyDel) {
    // The query flags after the count are big-endian, signed and float; without them the bytes
    // come back as text. Copying 'abcd' onto itself at offset 1 must give 'aabc', because a simple
    // forward loop would reread its own output and give 'aaaa'. Growing for integers doubles the
    // position, 2 to 4, which needs a special case at position 0, where doubling gives no room.
    // isEqual returns a flag and the offset of the first difference, here 2, or 0 when equal.
    const Case cases[] = {
        {"signed big-endian 16",
         "local b = zbuff.create(2, '\\xFF\\xFE') return show(b:query(0, 2, true, true))", "-2"},
        {"three bytes decoded", "local b = zbuff.create(3, 'abc') return show(b:query(0, 3, false))", ""},
        {"three bytes as text", "local b = zbuff.create(3, 'abc') return show(b:query(0, 3))", "\"abc\""},
        {"32 bits unsigned and signed",
         "local b = zbuff.create(4, '\\xFF\\xFF\\xFF\\xFF') return show(b:query(0, 4, false), b:query(0, 4, "
         "true, true))",
         "4294967295,-1"},
        {"used part only", "local b = zbuff.create(8, 'ab') return show(b:query(), b:query(-1), b:query(2))",
         "\"ab\",\"b\""},
        {"float", "local b = zbuff.create(4) b:writeF32(2.5) return show(b:query(0, 4, false, false, true))",
         "2.5"},
        {"del middle",
         "local b = zbuff.create(5, '\\1\\2\\3\\4\\5') b:del(1, 2) return show(b:toStr(0, b:used()))",
         "\"\\x01\\x04\\x05\""},
        {"del tail",
         "local b = zbuff.create(5, '\\1\\2\\3\\4\\5') b:del(-2) return show(b:toStr(0, b:used()))",
         "\"\\x01\\x02\\x03\""},
        {"copy string grows",
         "local b = zbuff.create(2, 'xy') return show(b:copy(nil, 'abc'), #b, b:used(), b:toStr())",
         "3,7,5,\"xyabc\\x00\\x00\""},
        {"copy integers grows to twice the position",
         "local b = zbuff.create(2, 'xy') return show(b:copy(nil, 1, 2), #b, b:used())", "2,4,4"},
        {"copy integers into an empty buffer",
         "local b = zbuff.create(1) b:free() return show(b:copy(0, 7, 8), #b, b:toStr())",
         "2,2,\"\\x07\\x08\""},
        {"copy far ahead zeroes the gap",
         "local b = zbuff.create(2, 'ab') return show(b:copy(4, 'z'), b:toStr(0, b:used()))",
         "1,\"ab\\x00\\x00z\""},
        {"copy from a zbuff",
         "local a, b = zbuff.create(4), zbuff.create(4, 'wxyz') return show(a:copy(0, b, 1, 2), a:used(), "
         "a:toStr(0, 2))",
         "2,2,\"xy\""},
        {"copy onto itself", "local b = zbuff.create(4, 'abcd') return show(b:copy(1, b, 0, 3), b:toStr())",
         "3,\"aabc\""},
        {"copy never moves the cursor back",
         "local b = zbuff.create(4, 'abcd') return show(b:copy(0, 'z'), b:used())", "1,4"},
        {"isEqual",
         "local a, b = zbuff.create(4, 'abcd'), zbuff.create(4, 'abXd') return show(select(2, a:isEqual(0, "
         "b, 0, 4)), a:isEqual(3, b, 3))",
         "2,true,0"},
    };
    check(cases);
}

// The buffer is a Lua global, so the three scripts act on the same object in turn.
TEST_F(ZbuffTest, ResizeKeepsDataAndZeroesTheGain) {
    EXPECT_EQ(run("b = zbuff.create(4, 'abcd') b:resize(6) return show(b:toStr(), b:used())"),
              "\"abcd\\x00\\x00\",4");
    // Shrinking below the cursor pulls it back, here from 4 to 2, so the used part never exceeds
    // the capacity.
    EXPECT_EQ(run("b:reSize(2) return show(b:toStr(), b:used())"), "\"ab\",2");
    EXPECT_EQ(run("b:resize(0) return show(#b, b:used(), b:resize('x'))"), "0,0");
}

// A failed growth must leave the old storage, its size and the cursor intact, both for scripts and
// for C callers.
TEST_F(ZbuffTest, FailedGrowthLeavesTheBuffer) {
    ASSERT_EQ(run("b = zbuff.create(4, 'abcd') return ''"), "");
    fakes::fail_alloc(true);
    EXPECT_EQ(run("return show(b:resize(8), b:copy(nil, 'x'), b:copy(nil, 1), #b, b:used(), b:toStr())"),
              "nil,0,0,4,4,\"abcd\"");
    fakes::fail_alloc(false);
    EXPECT_NE(fakes::log_lines().find("4/zbuff zbuff realloc failed 4 -> 8\n"), std::string::npos)
        << fakes::log_lines();
    uint32_t before = buffer("b")->len;
    fakes::fail_alloc(true);
    // The C entry point reports the failure as -1, without going through a script.
    EXPECT_EQ(__zbuff_resize(buffer("b"), 100), -1);
    fakes::fail_alloc(false);
    EXPECT_EQ(buffer("b")->len, before);
}

TEST_F(ZbuffTest, LentStorageIsNeitherFreedNorMoved) {
    ASSERT_EQ(run("b = zbuff.create(4, 'ab') return ''"), "");
    // The global b keeps the object alive, so this pointer stays valid across the scripts below.
    vexo_zbuff_t *b = buffer("b");
    const uint8_t *storage = b->addr;
    ASSERT_EQ(vexo_zbuff_lend(b), 0);
    // Lending is counted: two lends need two returns before the storage may be freed or moved.
    ASSERT_EQ(vexo_zbuff_lend(b), 0);
    EXPECT_EQ(run("return show(b:free())"),
              "nil,\"zbuff\\x20lent\\x20to\\x20a\\x20device\\x2C\\x20not\\x20freed\"");
    EXPECT_EQ(run("return show(b:resize(64))"),
              "nil,\"zbuff\\x20lent\\x20to\\x20a\\x20device\\x2C\\x20not\\x20resized\"");
    // All three copies would need more than 4 bytes, so they return 0 and the cursor stays at 2.
    EXPECT_EQ(run("return show(b:copy(nil, 'more than four'), b:copy(4, 1), b:copy(100, 1), b:used())"),
              "0,0,0,2");
    EXPECT_EQ(__zbuff_resize(b, 64), -1);
    EXPECT_EQ(b->addr, storage);
    EXPECT_EQ(b->len, 4u);
    // Writing within the capacity is still allowed while lent.
    EXPECT_EQ(run("return show(b:write('cd'), b:toStr())"), "2,\"abcd\"");
    ASSERT_EQ(vexo_zbuff_return(b), 0);
    // One lend is still open after the first return, so free is refused again.
    EXPECT_EQ(run("return show(b:free())"),
              "nil,\"zbuff\\x20lent\\x20to\\x20a\\x20device\\x2C\\x20not\\x20freed\"");
    ASSERT_EQ(vexo_zbuff_return(b), 0);
    // A return without an open lend fails instead of taking the count below zero.
    EXPECT_EQ(vexo_zbuff_return(b), -1);
    EXPECT_EQ(run("b:free() return show(#b)"), "0");
}

TEST_F(ZbuffTest, CollectedWhileLentKeepsTheStorage) {
    ASSERT_EQ(run("b = zbuff.create(4) return ''"), "");
    vexo_zbuff_t *b = buffer("b");
    // Closing the state destroys the object b points to, so the storage address is saved first.
    void *storage = b->addr;
    ASSERT_EQ(vexo_zbuff_lend(b), 0);
    lua_close(L);
    L = nullptr;
    // The one block left is the lent storage, which the collector must not free while a device may
    // still use it.
    EXPECT_EQ(fakes::live_blocks(), 1u);
    EXPECT_NE(fakes::log_lines().find("zbuff collected while lent"), std::string::npos);
    vexo_heap_opt_free(VEXO_HEAP_SRAM, storage); // what the device's owner would do
}

TEST_F(ZbuffTest, CollectorFreesTheStorage) {
    // Nothing refers to the ten buffers, so a full collection runs their finalizers and must give
    // back each block.
    ASSERT_EQ(run("for i = 1, 10 do zbuff.create(100) end collectgarbage() return ''"), "");
    EXPECT_EQ(fakes::live_blocks(), 0u);
}

TEST_F(ZbuffTest, MethodsAndOtherKeys) {
    EXPECT_EQ(
        run("local b = zbuff.create(1) return show(b.nosuch, b[true], type(b.readU32), b:len(), b:used())"),
        "nil,nil,\"function\",1,0");
    // Assignments to other keys are ignored, and 0.5 is not rounded to index 0, so the byte stays
    // zero.
    EXPECT_EQ(run("local b = zbuff.create(1) b.x = 5 b[0.5] = 1 return show(b.x, b:toStr())"),
              "nil,\"\\x00\"");
    // Calling with a dot passes 5 as the object itself, and the error must name the expected type.
    EXPECT_NE(run("return zbuff.create(1).len(5)").find("ZBUFF*"), std::string::npos);
}

} // namespace
