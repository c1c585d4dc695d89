// The eight-bytes-per-step CRC-32 against zlib's, over every short length and
// start alignment (each tail path) and one long buffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "vexo_crc.h"

// The buffer holds 64 + 8 bytes so that the furthest run, start 7 with length 64, ends inside it.
// The fixed seed makes a failing start and length repeatable.
TEST(Crc32, MatchesZlibForEveryShortLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(64 + 8);
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());
    for (size_t start = 0; start < 8; start++) {
        for (size_t len = 0; len <= 64; len++) {
            uint32_t want = static_cast<uint32_t>(crc32(0, buf.data() + start, static_cast<uInt>(len)));
            ASSERT_EQ(calcCRC32(buf.data() + start, len), want) << "start " << start << " len " << len;
        }
    }
}

// Of the 2^20 + 3 bytes the first is skipped, so 2^20 + 2 are checked: an odd offset, and two
// bytes left over after the last whole group of eight.
TEST(Crc32, MatchesZlibOnALongBuffer) {
    std::mt19937 rng(11);
    std::vector<uint8_t> buf((1 << 20) + 3);
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());
    EXPECT_EQ(calcCRC32(buf.data() + 1, buf.size() - 1),
              static_cast<uint32_t>(crc32(0, buf.data() + 1, static_cast<uInt>(buf.size() - 1))));
}
