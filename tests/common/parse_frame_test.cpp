// Command-line splitting, byte-stuffed framing and the character-set stub.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "bsp_common.h"

namespace {

// Runs text and byte frames through the parsers with fixed limits and checks both what comes out
// and what is refused. A ParseCase gives a command line, the number and size of the rows it may
// fill, and the expected status, count and strings. The framing tests pack a body between two
// flags and unpack it without them, so the caller strips the flags first. The character-set test
// opens a handle and then follows the cursors that a conversion moves.
struct ParseCase {
    const char *text;
    uint32_t max_num, max_len;
    uint32_t ok, num;
    std::vector<std::string> params;
};

TEST(CmdParseParam, Cases) {
    const ParseCase cases[] = {
        {"a,b,,", 8, 4, 1, 4, {"a", "b", "", ""}},         // a trailing cut counts an empty parameter
        {"AT+X=\"ab\",12", 8, 8, 1, 2, {"AT+X=ab", "12"}}, // quotes are dropped
        {"x,y\r,z", 8, 4, 1, 2, {"x", "y"}},               // a carriage return ends the line
        {"1,2,3,4", 2, 4, 1, 2, {"1", "2"}},               // no more rows than given
        {"abc", 8, 4, 1, 1, {"abc"}},                      // the longest that keeps its terminator
        {"abcd", 8, 4, 0, 0, {}},                          // would fill the row without a terminator
        {"ab,abcde", 8, 4, 0, 0, {}},                      // one longer than the row
        {"", 8, 4, 1, 1, {""}},
    };
    for (const auto &c : cases) {
        // The rows are one block, with row i starting at i * max_len.
        std::vector<int8_t> rows(c.max_num * c.max_len, 0);
        // 99 is a stale parameter count that a successful parse has to replace.
        CmdParam cp{c.max_num, c.max_len, 99, rows.data()};
        EXPECT_EQ(CmdParseParam(reinterpret_cast<const int8_t *>(c.text), &cp, ','), c.ok) << c.text;
        // After a refusal the count and the rows are not looked at, so callers should not rely on
        // them.
        if (!c.ok) continue;
        EXPECT_EQ(cp.param_num, c.num) << c.text;
        for (size_t i = 0; i < c.params.size(); i++) {
            EXPECT_STREQ(reinterpret_cast<const char *>(&rows[i * c.max_len]), c.params[i].c_str()) << c.text;
        }
    }
}

// An escaped byte becomes kCode and a second byte: kF1 stands for the flag, kF2 for the code
// itself.
constexpr uint8_t kFlag = 0x7E, kCode = 0x7D, kF1 = 0x02, kF2 = 0x01;

TEST(Framing, EscapesFlagAndCode) {
    const uint8_t in[] = {0x7E, 0x7D};
    // In the worst case each byte doubles and two flags are added. Both bytes here are special, so
    // all 2 * 2 + 2 = 6 are used.
    uint8_t out[2 * sizeof(in) + 2];
    ASSERT_EQ(TransferPack(kFlag, kCode, kF1, kF2, in, sizeof(in), out), 6u);
    const uint8_t expect[] = {0x7E, 0x7D, 0x02, 0x7D, 0x01, 0x7E};
    EXPECT_EQ(memcmp(out, expect, 6), 0);
}

TEST(Framing, RoundTripsAnyBody) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        // Lengths run from 0 to 63. An empty body packs to just the two flags.
        std::vector<uint8_t> body(rng() % 64);
        // Half the bytes are the two special values.
        for (auto &b : body)
            b = rng() % 2 ? static_cast<uint8_t>(kFlag - rng() % 2) : static_cast<uint8_t>(rng());
        std::vector<uint8_t> frame(2 * body.size() + 2), back(frame.size());
        uint32_t n = TransferPack(kFlag, kCode, kF1, kF2, body.data(), static_cast<uint32_t>(body.size()),
                                  frame.data());
        ASSERT_GE(n, 2u);
        ASSERT_EQ(frame[0], kFlag);
        ASSERT_EQ(frame[n - 1], kFlag);
        // No flag may remain between the ends, or a receiver would take it for the end of the
        // frame.
        for (uint32_t i = 1; i + 1 < n; i++)
            ASSERT_NE(frame[i], kFlag);
        uint32_t m = TransferUnpack(kFlag, kCode, kF1, kF2, frame.data() + 1, n - 2, back.data());
        ASSERT_EQ(m, body.size());
        ASSERT_TRUE(std::equal(body.begin(), body.end(), back.begin()));
    }
}

TEST(Framing, RejectsBadBodies) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0x7D, 0x03},       // code followed by neither F1 nor F2
        {0x41, 0x7D},       // code as the last byte
        {0x41, 0x7E, 0x42}, // a bare flag inside the body
    };
    for (const auto &body : bad) {
        uint8_t out[8];
        // 0 is also the result for an empty body, so the return value alone does not tell the two
        // apart.
        EXPECT_EQ(
            TransferUnpack(kFlag, kCode, kF1, kF2, body.data(), static_cast<uint32_t>(body.size()), out), 0u);
    }
}

TEST(Iconv, OnlyUtf8ToUtf8) {
    EXPECT_EQ(iconv_open_ext("UTF-8", "ISO8859-1"), reinterpret_cast<iconv_t>(-1));
    EXPECT_EQ(iconv_open_ext("GB2312", "UTF-8"), reinterpret_cast<iconv_t>(-1));
    // Names must match exactly, including case.
    EXPECT_EQ(iconv_open_ext("utf-8", "UTF-8"), reinterpret_cast<iconv_t>(-1));

    char in[] = "h\xC3\xA9llo";
    char out[4] = {};
    char *ip = in, *op = out;
    size_t il = 6, ol = sizeof(out);
    // An invalid handle has to fail before any cursor moves, which the next two checks confirm.
    EXPECT_EQ(iconv_ext(reinterpret_cast<iconv_t>(-1), &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(ip, in);
    EXPECT_EQ(il, 6u);

    iconv_t cd = iconv_open_ext("UTF-8", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Running out of room is not an error here, unlike in the standard iconv. The text has 6 bytes
    // and 4 fit, so a caller must look at il, now 2, to see that input is left.
    EXPECT_EQ(iconv_ext(cd, &ip, &il, &op, &ol), 0u); // copies what fits
    EXPECT_EQ(memcmp(out, "h\xC3\xA9l", 4), 0);
    EXPECT_EQ(il, 2u);
    EXPECT_EQ(ol, 0u);
    EXPECT_EQ(ip, in + 4);
    char *null_in = nullptr;
    // Both a null input pointer and a null address of that pointer are refused.
    EXPECT_EQ(iconv_ext(cd, &null_in, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(iconv_ext(cd, nullptr, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(iconv_close_ext(cd), 0);
}

} // namespace
