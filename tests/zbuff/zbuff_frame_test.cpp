// Frames in a zbuff: pixel layouts of every bit count, painting, the size
// refusals, and each drawing primitive against small expected pixel grids,
// clipped at the edges, with negative and huge coordinates. The clipped line
// and circle walks are checked against the plain step-by-step algorithms.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lua.hpp"
#include "vexo_zbuff.h"
#include "zbuff_fixture.h"

namespace {

// grid(b, w, h): the frame's pixels as rows of one hex digit each, '.' for 0.
const char *kGrid = R"(
function grid(b, w, h)
  local rows = {}
  for y = 0, h - 1 do
    local r = {}
    for x = 0, w - 1 do
      local v = b:pixel(x, y)
      r[#r + 1] = v == 0 and '.' or string.format('%X', v % 16)
    end
    rows[#rows + 1] = table.concat(r)
  end
  return table.concat(rows, '\n')
end
)";

// Gives the drawing tests a Lua global `grid` and a table form: each row names a drawing, the
// script that makes it and the picture expected.
class ZbuffFrameTest : public ZbuffTest {
  protected:
    void SetUp() override {
        ZbuffTest::SetUp();
        // `grid` is defined as a global of this test's Lua state, because the chunks passed to run
        // later call it by name.
        ASSERT_EQ(luaL_dostring(L, kGrid), LUA_OK);
    }
    // Runs `draw` on a cleared w x h frame `b` of 8 bits and returns its grid.
    std::string drawn(int w, int h, const std::string &draw) {
        // `b` is a Lua global, so that `draw`, `grid` and any later chunk reach the same frame.
        // The text of `draw` must be complete statements, since a return follows it in the same
        // chunk. No colour is given to create, which leaves the frame zero.
        return run("b = zbuff.create({" + std::to_string(w) + ", " + std::to_string(h) + ", 8}) " + draw +
                   " return grid(b, " + std::to_string(w) + ", " + std::to_string(h) + ")");
    }
    // `expect` holds the rows from the top down, joined by newlines. A digit shows only the low
    // four bits of a pixel, so the cases draw with colours 1 to 7; colour 16 would show as 0.
    struct Drawing {
        const char *what;
        const char *draw;
        const char *expect;
    };
    // Taking the array by reference lets the compiler deduce N from the table. A mismatch does not
    // stop the loop, so one run reports every wrong drawing, with its name and script.
    template <size_t N> void check_drawn(int w, int h, const Drawing (&cases)[N]) {
        for (const Drawing &d : cases)
            EXPECT_EQ(drawn(w, h, d.draw), d.expect) << d.what << "\n" << d.draw;
    }
};

// Expected strings follow `show`: bytes that are letters or digits appear as themselves, so 0x12
// 0x34 0x56 reads \x124V. In the 1-bit case pixels 0 and 7 give 0x80 + 0x01 = 129, and colour 2,
// being even, clears pixel 7 again, back to 128. A 3x3 frame of 1 bit has 9 pixels in 2 bytes,
// with no padding between rows: pixel (2, 2) is bit 8, the top bit of the second byte.
TEST_F(ZbuffFrameTest, CreateAndLayouts) {
    const Case cases[] = {
        {"16-bit painted frame",
         "local b = zbuff.create({16, 16, 16}, 0xF800) local all = true\n"
         "for y = 0, 15 do for x = 0, 15 do all = all and b:pixel(x, y) == 0xF800 end end\n"
         "return show(#b, all, b:toStr(0, 2), b:used())",
         "512,true,\"\\xF8\\x00\",0"},
        {"1 bit, most significant first, odd colours set",
         "local b = zbuff.create({8, 1, 1}, 0) local r = {}\n"
         "b:pixel(0, 0, 1) r[1] = b[0] b:pixel(7, 0, 1) r[2] = b[0] b:pixel(7, 0, 2) r[3] = b[0]\n"
         "return show(r[1], r[2], r[3], b:pixel(0, 0), b:pixel(7, 0))",
         "128,129,128,1,0"},
        {"1 bit across a byte boundary",
         "local b = zbuff.create({3, 3, 1}) b:pixel(2, 2, 1) return show(#b, b:toStr())", "2,\"\\x00\\x80\""},
        {"1 bit painted", "local b = zbuff.create({3, 3, 1}, 7) return show(b:pixel(0, 0), b:pixel(2, 2))",
         "1,1"},
        {"4 bits, high nibble first",
         "local b = zbuff.create({2, 1, 4}, 0) b:pixel(0, 0, 0xA) b:pixel(1, 0, 0x5) return show(b[0], "
         "b:pixel(0, 0), b:pixel(1, 0))",
         "165,10,5"},
        {"4 bits, a colour above 15 keeps to its nibble",
         "local b = zbuff.create({2, 1, 4}, 0) b:pixel(0, 0, 0xA) b:pixel(1, 0, 0x1F) b:pixel(0, 0, 0x1F0) "
         "return show(b[0])",
         "15"},
        {"4 bits painted with the low nibble",
         "local b = zbuff.create({3, 1, 4}, 0x12) return show(b:toStr())", "\"\\x22\\x22\""},
        {"8 bits keep the low byte",
         "local b = zbuff.create({2, 1, 8}) b:pixel(1, 0, 0x1AB) return show(b:toStr(), b:pixel(1, 0))",
         "\"\\x00\\xAB\",171"},
        {"16 bits big-endian, negative as two's complement",
         "local b = zbuff.create({2, 1, 16}) b:pixel(0, 0, -2) b:pixel(1, 0, 0x1234) return show(b:toStr(), "
         "b:pixel(0, 0), b:pixel(1, 0))",
         "\"\\xFF\\xFE\\x124\",65534,4660"},
        {"24 bits drop the top byte",
         "local b = zbuff.create({2, 1, 24}, 0x7F123456) return show(b:toStr(), b:pixel(1, 0) == 0x123456)",
         "\"\\x124V\\x124V\",true"},
        {"32 bits big-endian",
         "local b = zbuff.create({2, 1, 32}, 0) b:pixel(1, 0, 0x11223344) return show(b:toStr(), "
         "b:pixel(1, 0) == 0x11223344)",
         "\"\\x00\\x00\\x00\\x00\\x11\\x223D\",true"},
        {"32 bits: -1 and 0xFFFFFFFF are one colour, read back unsigned",
         "local b = zbuff.create({2, 1, 32}, -1) b:pixel(1, 0, 0xFFFFFFFF) return show(b:toStr(), b:pixel(0, "
         "0) == 0xFFFFFFFF, b:pixel(1, 0) == 0xFFFFFFFF)",
         "\"\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\",true,true"},
        {"unpainted frame is zero", "local b = zbuff.create({2, 2, 16}) return show(b:toStr(), b:used())",
         "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\",0"},
        {"a string init does not apply to a frame",
         "local b = zbuff.create({2, 1, 8}, 'ab') return show(b:toStr(), b:used())", "\"\\x00\\x00\",0"},
        {"heap argument",
         "local b = zbuff.create({4, 4, 8}, 1, zbuff.HEAP_PSRAM) return show(#b, b:pixel(3, 3))", "16,1"},
    };
    check(cases);
}

// A refused create returns no value at all. Lua turns such a call into nil in the middle of an
// argument list but into nothing at the end, so five refusals print four nils and a single one
// prints an empty string. The large sizes are chosen for what 32 bits would keep of them: 0x10000
// * 0x10000 is 2^32 and 0x10000 * 0x2000 * 32 is 2^34, both leaving 0, and a side of 0x100000001
// would become 1.
TEST_F(ZbuffFrameTest, CreateRefusesBadFrames) {
    const Case cases[] = {
        {"bit counts without a layout",
         "return show(zbuff.create({8, 8, 3}), zbuff.create({8, 8, 0}), zbuff.create({8, 8, 2}), "
         "zbuff.create({8, 8, 64}), zbuff.create({8, 8, -8}))",
         "nil,nil,nil,nil"},
        {"empty and negative sizes",
         "return show(zbuff.create({0, 8, 8}), zbuff.create({8, 0, 8}), zbuff.create({-1, -1, 8}))",
         "nil,nil"},
        {"missing or non-integer entries",
         "return show(zbuff.create({8, 8}), zbuff.create({8, 8.5, 8}), zbuff.create({}), zbuff.create({'8', "
         "8, "
         "8}))",
         "nil,nil,nil"},
        // Each of these wraps the board's unsigned 32-bit size formula.
        {"pixel count past 32 bits", "return show(zbuff.create({0x10000, 0x10000, 1}))", ""},
        {"bit count past 32 bits",
         "return show(zbuff.create({0x10000, 0x2000, 32}), zbuff.create({0x10000, 0x8000, 8}))", "nil"},
        {"sides past 32 bits",
         "return show(zbuff.create({0x100000001, 1, 8}), zbuff.create({1, 0x100000001, 8}))", "nil"},
    };
    check(cases);
}

// 65535 * 65535 is 4294836225, just under 2^32 = 4294967296, while 65536 * 65536 is exactly 2^32.
// The frame that passes the check would take about 512 MiB, so the fake heap is told to refuse it.
TEST_F(ZbuffFrameTest, LargestFrameReachesTheHeap) {
    // 65535 x 65535 bits fit 32 bits: refused by the heap, not by the size check.
    fakes::fail_alloc(true);
    // The two refusals look different: the heap's gives nil and a message, the size check's gives
    // nothing.
    EXPECT_EQ(run("return show(zbuff.create({65535, 65535, 1}))"), "nil,\"memory\\x20not\\x20enough\"");
    // The heap is still failing here, so the empty result shows that the size is checked before
    // any storage is asked for.
    EXPECT_EQ(run("return show(zbuff.create({65536, 65536, 1}))"), "");
    fakes::fail_alloc(false);
}

// A frame laid over a plain buffer has to fit the storage already there: 100x100 at 16 bits needs
// 20000 bytes and is refused on 1000. A 2x2 frame of 16 bits covers 8 of 10 bytes, so painting it
// leaves "ij". Unlike create, a bit count of 12 is accepted, because 2 * 2 * 12 bits is 6 bytes
// and fits in 8, but drawing then changes nothing. 0x100000001 x 1 and 0x10000 x 0x10000 would
// seem to fit if cut to 32 bits.
TEST_F(ZbuffFrameTest, SetFrameBuffer) {
    const Case cases[] = {
        {"too small: refused, the buffer stays plain",
         "local b = zbuff.create(1000) return show(b:setFrameBuffer(100, 100, 16), b:pixel(0, 0), "
         "b:drawLine(0, 0, 5, 5), #b)",
         "nil,nil,nil,1000"},
        {"capacity, cursor and contents stay",
         "local b = zbuff.create(10, 'abcdefghij') return show(b:setFrameBuffer(2, 2, 16), #b, b:used(), "
         "b:pixel(0, 0) == 0x6162, b:pixel(1, 1) == 0x6768)",
         "true,10,10,true,true"},
        {"a colour paints the frame only",
         "local b = zbuff.create(10, 'abcdefghij') b:setFrameBuffer(2, 2, 16, 0x0102) return show(b:toStr())",
         "\"\\x01\\x02\\x01\\x02\\x01\\x02\\x01\\x02ij\""},
        {"exact fit", "local b = zbuff.create(2) return show(b:setFrameBuffer(3, 3, 1, 1), b:toStr())",
         "true,\"\\xFF\\xFF\""},
        {"a frame can be declared again",
         "local b = zbuff.create({4, 1, 8}, 5) b:setFrameBuffer(2, 1, 16) return show(b:pixel(1, 0), "
         "b:pixel(2, "
         "0))",
         "1285"},
        {"a bit count without a layout reads 0 and ignores writes",
         "local b = zbuff.create(8, 'abcdefgh') return show(b:setFrameBuffer(2, 2, 12, 0x555), b:pixel(1, "
         "1), "
         "b:pixel(1, 1, 7), b:drawRect(0, 0, 1, 1, 9, true), b:toStr())",
         "true,0,true,true,\"abcdefgh\""},
        {"empty, negative and oversized frames",
         "local b = zbuff.create(64) return show(b:setFrameBuffer(0, 4, 8), b:setFrameBuffer(4, 4, 0), "
         "b:setFrameBuffer(-4, -4, 8), b:setFrameBuffer(4, 4, 256), b:setFrameBuffer(0x100000001, 1, 1), "
         "b:setFrameBuffer(0x10000, 0x10000, 1), b:pixel(0, 0))",
         "nil,nil,nil,nil,nil,nil"},
        {"bad argument types raise",
         "local b = zbuff.create(64) local ok, e = pcall(function() return b:setFrameBuffer('x', 4, 8) end) "
         "return show(ok, e:find('number expected') ~= nil)",
         "false,true"},
    };
    check(cases);
}

// Positions are judged at their full Lua width: 0x100000000 cut to 32 bits would be column 0 and
// would read a pixel. A refused access in last place adds nothing to the printed list, hence three
// nils for four calls. A colour that is not an integer makes the call a read, so both results are
// the 3 painted at creation.
TEST_F(ZbuffFrameTest, PixelBounds) {
    const Case cases[] = {
        {"past the right and bottom edges",
         "local b = zbuff.create({10, 4, 8}) return show(b:pixel(10, 0), b:pixel(0, 4), b:pixel(10, 0, 1), "
         "b:pixel(9, 3))",
         "nil,nil,nil,0"},
        {"negative and huge positions",
         "local b = zbuff.create({10, 4, 8}) return show(b:pixel(-1, 0), b:pixel(0, -1), "
         "b:pixel(0x100000000, 0), b:pixel(math.mininteger, math.maxinteger, 1))",
         "nil,nil,nil"},
        {"a non-integer colour reads",
         "local b = zbuff.create({2, 1, 8}, 3) return show(b:pixel(0, 0, 'x'), b:pixel(0, 0, 1.5))", "3,3"},
        {"plain and freed buffers draw nothing",
         "local a, b = zbuff.create(64), zbuff.create({4, 4, 8}) b:free()\n"
         "return show(a:pixel(0, 0), a:drawLine(0, 0, 3, 3), a:drawRect(0, 0, 1, 1), a:drawCircle(1, 1, 1), "
         "b:pixel(0, 0), b:drawRect(0, 0, 1, 1, 1, true), a:toStr() == string.rep('\\0', 64))",
         "nil,nil,nil,nil,nil,nil,true"},
    };
    check(cases);
}

// The end point is left out, so the line that clears the bottom row of 8 pixels runs to x = 8. The
// return value separates two cases that both draw nothing: true for a line that misses the frame,
// nil for a coordinate outside the signed 32-bit range. The full-range line spans 2^32 - 1
// columns, more than a signed 32-bit difference can hold.
TEST_F(ZbuffFrameTest, Lines) {
    const Drawing cases[] = {
        {"end point not drawn", "b:drawLine(0, 0, 3, 0, 1)",
         "111.....\n........\n........\n........\n........"},
        {"coinciding ends draw nothing", "assert(b:drawLine(2, 2, 2, 2, 1) == true)",
         "........\n........\n........\n........\n........"},
        {"diagonal", "b:drawLine(0, 0, 4, 4, 2)", "2.......\n.2......\n..2.....\n...2....\n........"},
        {"shallow", "b:drawLine(0, 1, 7, 3, 3)", "........\n33......\n..3333..\n......3.\n........"},
        {"steep, right to left", "b:drawLine(5, 0, 3, 5, 4)",
         ".....4..\n.....4..\n....4...\n....4...\n...4...."},
        {"default colour 0 clears", "b:drawRect(0, 0, 7, 4, 1, true) b:drawLine(0, 4, 8, 4)",
         "11111111\n11111111\n11111111\n11111111\n........"},
        {"clipped at every edge", "b:drawLine(-3, -3, 12, 12, 5)",
         "5.......\n.5......\n..5.....\n...5....\n....5..."},
        {"wholly outside", "assert(b:drawLine(-5, -1, 20, -1, 1) == true)",
         "........\n........\n........\n........\n........"},
        {"across the full 32-bit range", "b:drawLine(-0x80000000, 2, 0x7FFFFFFF, 2, 6)",
         "........\n........\n66666666\n........\n........"},
        {"huge diagonal", "b:drawLine(-1000000000, -1000000000, 1000000000, 1000000000, 7)",
         "7.......\n.7......\n..7.....\n...7....\n....7..."},
        {"coordinates past 32 bits draw nothing",
         "assert(b:drawLine(0, 0, 0x80000000, 0, 1) == nil and b:drawLine(-0x80000001, 0, 5, 0, 1) == nil)",
         "........\n........\n........\n........\n........"},
    };
    check_drawn(8, 5, cases);
}

// Both corners belong to the rectangle, unlike the end of a line. Corners are moved into the frame
// rather than the outline being cut, so (-3, 1) to (100, 3) becomes (0, 1) to (5, 3) and shows
// side edges at columns 0 and 5. For the same reason a rectangle wholly outside still marks one
// corner pixel.
TEST_F(ZbuffFrameTest, Rects) {
    const Drawing cases[] = {
        {"outline", "b:drawRect(1, 1, 5, 3, 1)", "......\n.11111\n.1...1\n.11111\n......"},
        {"filled, corners in any order", "b:drawRect(4, 3, 2, 1, 2, true)",
         "......\n..222.\n..222.\n..222.\n......"},
        {"one pixel", "b:drawRect(2, 2, 2, 2, 3)", "......\n......\n..3...\n......\n......"},
        {"wholly above-left collapses onto (0, 0)", "b:drawRect(-5, -5, -1, -1, 1)",
         "1.....\n......\n......\n......\n......"},
        {"wholly below-right collapses onto the far corner", "b:drawRect(9, 9, 20, 30, 1)",
         "......\n......\n......\n......\n.....1"},
        {"clamped into the frame", "b:drawRect(-3, 1, 100, 3, 4)", "......\n444444\n4....4\n444444\n......"},
        {"huge filled", "b:drawRect(math.mininteger, 3, math.maxinteger, 4, 5, true)",
         "......\n......\n......\n555555\n555555"},
        {"fill takes any true value", "b:drawRect(0, 0, 1, 1, 6, 1)",
         "66....\n66....\n......\n......\n......"},
    };
    check_drawn(6, 5, cases);
}

// The result depends on the square around the circle, not on pixels drawn. Centre (5, 12) with
// radius 3 starts at row 9, one below the last row of this 9x9 frame, and returns nothing. The
// huge ring also leaves the frame blank but returns true, since its square covers the frame.
TEST_F(ZbuffFrameTest, Circles) {
    const Drawing cases[] = {
        {"whole", "b:drawCircle(4, 4, 3, 1)",
         ".........\n...111...\n..1...1..\n.1.....1.\n.1.....1.\n.1.....1.\n..1...1..\n...111...\n........."},
        {"filled", "b:drawCircle(4, 4, 3, 2, true)",
         ".........\n...222...\n..22222..\n.2222222.\n.2222222.\n.2222222.\n..22222..\n...222...\n........."},
        {"only the quarter inside", "assert(b:drawCircle(0, 0, 3, 1) == true)",
         "...1.....\n...1.....\n..1......\n11.......\n.........\n.........\n.........\n.........\n........."},
        {"radius 0 is the centre", "b:drawCircle(8, 8, 0, 3)",
         ".........\n.........\n.........\n.........\n.........\n.........\n.........\n.........\n........3"},
        {"wholly outside returns nothing",
         "assert(b:drawCircle(-10, 5, 3) == nil and b:drawCircle(5, 12, 3, 1) == nil and "
         "b:drawCircle(12, 12, 3, 1, true) == nil)",
         ".........\n.........\n.........\n.........\n.........\n.........\n.........\n.........\n........."},
        {"negative radius draws nothing", "assert(b:drawCircle(4, 4, -2, 1) == true)",
         ".........\n.........\n.........\n.........\n.........\n.........\n.........\n.........\n........."},
        {"huge ring passing outside", "assert(b:drawCircle(4, 4, 0x7FFFFFFF, 1) == true)",
         ".........\n.........\n.........\n.........\n.........\n.........\n.........\n.........\n........."},
        {"huge disc covering the frame", "b:drawCircle(4, 4, 0x7FFFFFFF, 4, true)",
         "444444444\n444444444\n444444444\n444444444\n444444444\n444444444\n444444444\n444444444\n444444444"},
        {"past 32 bits draws nothing", "assert(b:drawCircle(4, 4, 0x80000000, 1, true) == nil)",
         ".........\n.........\n.........\n.........\n.........\n.........\n.........\n.........\n........."},
    };
    check_drawn(9, 9, cases);
}

// The plain algorithms, step by step, into a w x h grid.
struct Grid {
    // One byte per pixel, row after row, the same layout as an 8-bit frame, so that the two can be
    // compared as plain vectors.
    int w, h;
    std::vector<uint8_t> px;
    Grid(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_ * h_)) {}
    // Drops points outside the grid, which lets the walks below run unclipped. The 64-bit
    // coordinates leave room for ends far from the frame.
    void plot(int64_t x, int64_t y) {
        if (x >= 0 && y >= 0 && x < w && y < h) px[static_cast<size_t>(y * w + x)] = 1;
    }
    // Walks the longer axis one pixel at a time and steps the other when the error e reaches 0.
    // For (0, 1) to (7, 3), l = 7, s = 2 and e starts at -3. It becomes 1 after the first pixel,
    // so y moves after the second; e is then -9 and climbs to 3, and y moves again after the sixth
    // pixel. That gives columns 0-1, 2-5 and 6, as in the "shallow" case above.
    void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1;
        int sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
        // Equal lengths count as x-major; s equals l then, so both axes move at every step.
        bool ymaj = dx < dy;
        int64_t l = ymaj ? dy : dx, s = ymaj ? dx : dy, e = 2 * s - l, x = x0, y = y0;
        // Exactly l pixels are plotted, which leaves out the end point and makes a line with
        // coinciding ends empty.
        for (int64_t i = 0; i < l; i++) {
            plot(x, y);
            if (e >= 0) {
                e -= 2 * l;
                (ymaj ? x : y) += ymaj ? sx : sy;
            }
            e += 2 * s;
            (ymaj ? y : x) += ymaj ? sy : sx;
        }
    }
    // Follows one eighth of the circle, from x = 0 until x passes y, and mirrors it. With r = 3, d
    // starts at -3 and the points are (0, 3), (1, 3) and (2, 2). A negative r fails the loop
    // condition at once and plots nothing.
    void circle(int64_t xc, int64_t yc, int64_t r, bool fill) {
        int64_t x = 0, y = r, d = 3 - 2 * r;
        while (y >= x) {
            // A ring takes just k = y. A disc takes every k from x to y, and the mirrored points
            // fill the rest.
            for (int64_t k = fill ? x : y; k <= y; k++) {
                for (int a : {1, -1})
                    for (int c : {1, -1}) {
                        // Mirrored points coincide when x is 0 or equals k; plotting one twice
                        // only stores the same 1 again.
                        plot(xc + a * x, yc + c * k);
                        plot(xc + a * k, yc + c * x);
                    }
            }
            if (d < 0) {
                d += 4 * x + 6;
            } else {
                // Uses x and y before either moves, so the decrement and increment have to stay
                // below it.
                d += 4 * (x - y) + 10;
                y--;
            }
            x++;
        }
    }
};

// Compares the library's drawings with Grid on one small frame, kept in the Lua global `b` for the
// whole test.
class ZbuffWalkTest : public ZbuffFrameTest {
  protected:
    // These must agree with the sizes written out in the create call below, because compare reads
    // W * H bytes of that frame's storage.
    static constexpr int W = 13, H = 9;
    void SetUp() override {
        ZbuffFrameTest::SetUp();
        ASSERT_EQ(run("b = zbuff.create({13, 9, 8}) return ''"), "");
    }
    // Draws with colour 1 on the cleared frame and compares with the reference.
    void compare(const std::string &call, const Grid &ref) {
        // Clearing first keeps one drawing from showing in the next comparison. The script ends in
        // an empty string, so the text expected is the same for every call. A failed ASSERT leaves
        // only this function, which is why the loops below check HasFailure themselves.
        ASSERT_EQ(run("b:clear() " + call + " return ''"), "") << call;
        const vexo_zbuff_t *b = buffer("b");
        // Reads the storage directly instead of asking for each pixel through Lua. Calls must draw
        // with colour 1, the value Grid stores.
        std::vector<uint8_t> got(b->addr, b->addr + W * H);
        EXPECT_EQ(got, ref.px) << call;
    }
};

TEST_F(ZbuffWalkTest, LinesMatchTheStepByStepWalk) {
    // The fixed seed repeats the same cases on every run with the same standard library.
    std::mt19937 rng(1234);
    // Reaches about 20 pixels beyond the 13x9 frame on each side, so lines lie inside, across and
    // wholly outside it.
    std::uniform_int_distribution<int> near(-20, 32);
    for (int i = 0; i < 3000; i++) {
        // A braced list is evaluated from left to right, so the order of the draws is fixed. In
        // every tenth case one coordinate is stretched, taking turns: x0 at i = 0, y0 at 10, x1 at
        // 20, y1 at 30, then x0 again. The farthest is 32 * 2000 = 64000.
        int64_t c[4] = {near(rng), near(rng), near(rng), near(rng)};
        // Some ends far away: the clipped walk jumps straight to the frame.
        if (i % 10 == 0) c[i / 10 % 4] *= 2000;
        Grid ref(W, H);
        ref.line(c[0], c[1], c[2], c[3]);
        compare("b:drawLine(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " +
                    std::to_string(c[2]) + ", " + std::to_string(c[3]) + ", 1)",
                ref);
        // Stops at the first mismatch rather than printing thousands that may share one cause.
        if (HasFailure()) return;
    }
}

TEST_F(ZbuffWalkTest, CirclesMatchTheStepByStepWalk) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> centre(-30, 40);
    std::uniform_int_distribution<int> off(-6, 6);
    for (int i = 0; i < 1500; i++) {
        // Radii run from 0 to 49, and fill alternates with i, so even radii are rings and odd ones
        // discs unless replaced below.
        int64_t xc = centre(rng), yc = centre(rng), r = i % 50;
        bool fill = i % 2;
        // The centres lie within 57 pixels of every frame pixel, so with a radius of 150 or more a
        // disc covers the whole frame and a ring passes outside it. Both occur: i = 1 is filled, i
        // = 26 is not.
        if (i % 25 == 1) r = 150 + i % 13; // discs larger than the frame
        // Large rings crossing the frame at their right, bottom or diagonal:
        // most of their steps are skipped.
        if (i % 25 == 0) {
            // The centre is placed so that one point of the ring lands near (6, 4), the middle of
            // the frame.
            r = 3000 + i;
            fill = false;
            // The diagonal point lies r * 0.7071 from the centre on each axis: for i = 50, r =
            // 3050 and d = 2156. The other two directions use the full radius on one axis.
            int64_t d = (i / 25 % 3 == 2) ? r * 7071 / 10000 : r;
            xc = 6 + off(rng) - (i / 25 % 3 == 1 ? 0 : d);
            yc = 4 + off(rng) - (i / 25 % 3 == 0 ? 0 : d);
        }
        Grid ref(W, H);
        // The same square test that decides between true and nil in drawCircle. For xc = -30 and r
        // = 29 the right edge is -1, so nil is expected and the reference stays blank.
        bool inside = xc + r >= 0 && xc - r < W && yc + r >= 0 && yc - r < H;
        if (inside) ref.circle(xc, yc, r, fill);
        compare("assert(b:drawCircle(" + std::to_string(xc) + ", " + std::to_string(yc) + ", " +
                    std::to_string(r) + ", 1, " + (fill ? "true" : "false") +
                    ") == " + (inside ? "true" : "nil") + ")",
                ref);
        if (HasFailure()) return;
    }
}

// A frame whose buffer was resized below the frame keeps its size but touches
// only the storage it has (ASan watches the rest).
TEST_F(ZbuffFrameTest, ResizedBelowTheFrame) {
    // The frame needs 32 bytes, and 10 hold only five pixels: row 0 and (0, 1). Pixel (1, 1) would
    // start at byte 10, so reading and writing it both give nil, while the shapes still return
    // true. Pixel (0, 1) shows 8738, which is 0x2222 from the disc, the last shape to touch it.
    EXPECT_EQ(run("b = zbuff.create({4, 4, 16}, 0x0101) b:resize(10)\n"
                  "return show(b:drawRect(0, 0, 3, 3, 0xFFFF, true), b:drawCircle(2, 2, 2, 0x2222, true), "
                  "b:drawLine(0, 3, 3, 0, 0x3333), b:pixel(1, 1), b:pixel(1, 1, 5), b:pixel(0, 1), #b)"),
              "true,true,true,nil,nil,8738,10");
    // Growing the buffer back brings the missing pixels into reach again, and they read 0, not a
    // colour from the drawing above.
    EXPECT_EQ(run("b:resize(32) return show(b:pixel(1, 1), b:pixel(3, 3))"), "0,0");
}

// While lent, the storage must keep its address and size, because the device goes on using it;
// changing its contents is allowed.
TEST_F(ZbuffFrameTest, LentFrameIsNeitherFreedNorMoved) {
    ASSERT_EQ(run("b = zbuff.create({4, 4, 8}) return ''"), "");
    vexo_zbuff_t *b = buffer("b");
    // Kept to show at the end that none of the calls made while lent moved the storage.
    const uint8_t *storage = b->addr;
    ASSERT_EQ(vexo_zbuff_lend(b), 0);
    EXPECT_EQ(run("return show(b:free())"),
              "nil,\"zbuff\\x20lent\\x20to\\x20a\\x20device\\x2C\\x20not\\x20freed\"");
    // The length is still 16, so the refused resize left the buffer as it was.
    EXPECT_EQ(run("return show(b:resize(64), #b)"), "nil,16");
    // Drawing and declaring stay within the storage the device holds.
    EXPECT_EQ(
        run("return show(b:drawRect(0, 0, 3, 3, 9, true), b:setFrameBuffer(2, 2, 32, 1), b:pixel(1, 1))"),
        "true,true,1");
    EXPECT_EQ(b->addr, storage);
    // Once returned, the buffer can be freed as usual: its length becomes 0 and reading a pixel
    // gives nothing.
    ASSERT_EQ(vexo_zbuff_return(b), 0);
    EXPECT_EQ(run("b:free() return show(#b, b:pixel(0, 0))"), "0");
}

} // namespace
