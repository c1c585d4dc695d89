// Block compression, checked by decoding each block with xz.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "flashpad.h"

namespace {
// Decodes one block with xz (LZMA-alone: properties, 64-bit size, data).
std::vector<uint8_t> XzDecode(const uint8_t props[5], const uint8_t *data, uint32_t n, uint64_t raw_len) {
    // Lzma_PackBlock returns its properties apart from the data, so the 13-byte header is put
    // together here. The size is little-endian: 65536 becomes 00 00 01 00 00 00 00 00.
    char in_path[] = "/tmp/fp_lzma_XXXXXX";
    int fd = mkstemp(in_path);
    std::vector<uint8_t> file(props, props + 5);
    for (int i = 0; i < 8; i++)
        file.push_back(uint8_t(raw_len >> (8 * i)));
    file.insert(file.end(), data, data + n);
    EXPECT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    close(fd);
    std::string cmd = std::string("xz --format=lzma -dc < ") + in_path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0)
        out.insert(out.end(), buf, buf + got);
    EXPECT_EQ(pclose(p), 0);
    unlink(in_path);
    return out;
}

TEST(LzmaBlock, XzDecodesEachBlock) {
    // The fixed seed repeats the same bytes on each run. Drawing from 16 characters leaves at most
    // 4 bits of information per byte, so the text is sure to be compressible.
    std::mt19937 rng(7);
    std::vector<uint8_t> text(65536);
    for (auto &b : text)
        b = uint8_t("flashpad zk8810 "[rng() % 16]);
    struct {
        const char *name;
        std::vector<uint8_t> in;
    } cases[] = {
        {"text", text},
        {"ff area", std::vector<uint8_t>(65536, 0xFF)},
        {"one byte", {0x42}},
        {"odd size", std::vector<uint8_t>(text.begin(), text.begin() + 18928)},
    };
    std::vector<uint8_t> out(kLzmaBlockSize);
    for (auto &c : cases) {
        uint8_t props[5];
        uint32_t n = Lzma_PackBlock(c.in.data(), uint32_t(c.in.size()), out.data(), props);
        // A full-size result would mean the block was stored raw, which xz cannot decode, so the
        // test stops here in that case.
        ASSERT_LT(n, kLzmaBlockSize) << c.name;
        // lc 3, lp 0, pb 2 and a 64 KiB dictionary.
        EXPECT_EQ(props[0], (2 * 5 + 0) * 9 + 3) << c.name;
        // The dictionary size is the little-endian word after the first property byte.
        EXPECT_EQ(Get_U32LE(props + 1), 65536u) << c.name;
        EXPECT_EQ(XzDecode(props, out.data(), n, c.in.size()), c.in) << c.name;
    }
}

TEST(LzmaBlock, IncompressibleBlockGoesRaw) {
    std::mt19937 rng(1);
    std::vector<uint8_t> noise(65536);
    for (auto &b : noise)
        b = uint8_t(rng());
    std::vector<uint8_t> out(kLzmaBlockSize);
    // The properties start out nonzero so that the zeros expected below must have been written by
    // Lzma_PackBlock. Together with a length equal to the input, they mark a block stored as it
    // is.
    uint8_t props[5] = {1, 2, 3, 4, 5};
    uint32_t n = Lzma_PackBlock(noise.data(), 65536, out.data(), props);
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(std::vector<uint8_t>(props, props + 5), std::vector<uint8_t>(5, 0));
    EXPECT_EQ(out, noise);
}
} // namespace
