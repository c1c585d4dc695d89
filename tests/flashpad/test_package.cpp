// zip_file: the package head checked against python3's zlib CRC-32, every
// compressed block decoded by xz.
#include <gtest/gtest.h>

#include <string>

#include "test_keys_tools.h"

namespace {

using namespace fptest;

// One block of the package body. On file it is a byte holding 5, the five properties bytes, a
// 32-bit little-endian data length and the data, so a block takes 10 bytes plus its data.
struct Record {
    Bytes props;
    Bytes data;
};

// The 20-byte head as five little-endian words in file order, followed by the blocks. The first
// and last words are the two hexadecimal arguments of the command.
struct Package {
    uint32_t a, body_length, size, crc, b;
    std::vector<Record> records;
};

// The checks here don't stop the test: a file shorter than the head is reported and comes back as
// a zeroed Package with no records.
Package Parse(const Bytes &file) {
    Package p{};
    EXPECT_GE(file.size(), 20u);
    if (file.size() < 20) return p;
    p.a = Get_U32LE(&file[0]);
    p.body_length = Get_U32LE(&file[4]);
    p.size = Get_U32LE(&file[8]);
    p.crc = Get_U32LE(&file[12]);
    p.b = Get_U32LE(&file[16]);
    // Blocks follow each other without padding up to the end of the file. A block at 20 with 100
    // data bytes puts the next one at 130.
    for (size_t at = 20; at < file.size();) {
        EXPECT_EQ(file[at], 5); // properties size
        Record r;
        r.props.assign(file.begin() + long(at) + 1, file.begin() + long(at) + 6);
        const uint32_t n = Get_U32LE(&file[at + 6]);
        EXPECT_LE(at + 10 + n, file.size());
        r.data.assign(file.begin() + long(at) + 10, file.begin() + long(at + 10 + n));
        p.records.push_back(r);
        at += 10 + n;
    }
    return p;
}

// The block as xz reads the .lzma format: properties, 64-bit size, data.
Bytes XzDecode(const ScratchDir &dir, const Record &r, uint64_t size) {
    // The package keeps no unpacked size for a block, so the caller supplies it. The size goes in
    // low byte first: 65536 becomes 00 00 01 00 00 00 00 00.
    Bytes alone = r.props;
    for (int i = 0; i < 8; i++)
        alone.push_back(uint8_t(size >> (8 * i)));
    alone.insert(alone.end(), r.data.begin(), r.data.end());
    return Tool(dir, "xz --format=lzma -dc {in}", alone);
}

// CRC-32/JAMCRC: zlib's CRC-32 without its final inversion.
uint32_t ZlibJamCrc(const ScratchDir &dir, const Bytes &data) {
    // python3 prints a decimal number and a newline; stoul stops at the newline. Empty input has a
    // zlib CRC of 0, so the result is 0xFFFFFFFF.
    Bytes out = Tool(dir,
                     "python3 -c \"import sys,zlib; "
                     "print(zlib.crc32(open(sys.argv[1],'rb').read()) ^ 0xFFFFFFFF)\" {in}",
                     data);
    return uint32_t(std::stoul(std::string(out.begin(), out.end())));
}

class ZipFile : public testing::Test {
  protected:
    ScratchDir dir;

    // Packs the input and checks what holds for every package: return code, report line, and the
    // head's lengths and CRC. The parsed package goes back to the test for its own checks.
    // Repeated calls reuse in.bin and out.pkg.
    Package Pack(const Bytes &input, const char *a = "11223344", const char *b = "0xAABBCCDD") {
        WriteBytes(dir / "in.bin", input);
        CommandRun r =
            RunCommand({"flashpad", "zip_file", a, b, (dir / "in.bin").string(), (dir / "out.pkg").string()});
        EXPECT_EQ(r.rc, 0);
        char head[64];
        // Empty input, for example, must report "head info 00000000,ffffffff".
        snprintf(head, sizeof(head), "head info %08x,%08x", unsigned(input.size()),
                 unsigned(ZlibJamCrc(dir, input)));
        EXPECT_EQ(r.lines, std::vector<std::string>{head});
        const Bytes file = ReadBytes(dir / "out.pkg");
        Package p = Parse(file);
        // The body length leaves out the 20 bytes of the head.
        EXPECT_EQ(p.body_length, file.size() - 20);
        EXPECT_EQ(p.size, input.size());
        EXPECT_EQ(p.crc, ZlibJamCrc(dir, input));
        return p;
    }
};

TEST_F(ZipFile, EmptyInputIsHeadOnly) {
    Package p = Pack({});
    EXPECT_EQ(p.body_length, 0u);
    EXPECT_EQ(p.crc, 0xFFFFFFFFu);
    EXPECT_TRUE(p.records.empty());
    EXPECT_EQ(p.a, 0x11223344u);
    EXPECT_EQ(p.b, 0xAABBCCDDu);
}

TEST_F(ZipFile, BlocksDecodeWithXz) {
    // Text-like data compresses; the second block holds the one byte left over.
    Bytes input;
    while (input.size() < 65537) {
        const std::string line = "line " + std::to_string(input.size() % 977) + " of the script\n";
        input.insert(input.end(), line.begin(), line.end());
    }
    // The loop stops at the end of a line, past the target, so the input is cut to 65536 + 1
    // bytes.
    input.resize(65537);
    Package p = Pack(input);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_LT(p.records[0].data.size(), 65536u / 4);
    EXPECT_EQ(XzDecode(dir, p.records[0], 65536), Bytes(input.begin(), input.begin() + 65536));
    EXPECT_EQ(XzDecode(dir, p.records[1], 1), Bytes(input.end() - 1, input.end()));
}

TEST_F(ZipFile, IncompressibleBlockIsStoredRaw) {
    ScratchDir random_dir;
    const Bytes input = Tool(random_dir, "head -c 65636 /dev/urandom");
    ASSERT_EQ(input.size(), 65636u);
    Package p = Pack(input);
    ASSERT_EQ(p.records.size(), 2u);
    // Five zero properties bytes mark a block stored as it is. Only the full first block is
    // expected so: the last 100 bytes are just as random but must still decode with xz.
    EXPECT_EQ(p.records[0].props, Bytes(5, 0));
    EXPECT_EQ(p.records[0].data, Bytes(input.begin(), input.begin() + 65536));
    EXPECT_EQ(XzDecode(dir, p.records[1], 100), Bytes(input.begin() + 65536, input.end()));
}

TEST_F(ZipFile, HeadWordsAreHexWithOrWithoutPrefix) {
    const struct {
        const char *text;
        uint32_t value;
    } cases[] = {{"1A2B3C4D", 0x1A2B3C4D}, {"0x1A2B3C4D", 0x1A2B3C4D}, {"ff", 0xFF}, {"zz", 0}};
    for (const auto &c : cases) {
        Package p = Pack(Pattern(10, 1), c.text, c.text);
        EXPECT_EQ(p.a, c.value) << c.text;
        EXPECT_EQ(p.b, c.value) << c.text;
    }
}

TEST_F(ZipFile, RefusalsLeaveTheOutputAlone) {
    const Bytes old = {'o', 'l', 'd'};
    WriteBytes(dir / "out.pkg", old);
    CommandRun missing = RunCommand(
        {"flashpad", "zip_file", "1", "2", (dir / "none.bin").string(), (dir / "out.pkg").string()});
    // A file that can't be opened is told only by the report line, with return code 0; too few
    // arguments, below, return -1.
    EXPECT_EQ(missing.rc, 0);
    EXPECT_EQ(missing.lines, std::vector<std::string>{"operation error:open file error"});
    // Searching backwards from position 0 can match only at the start, so this tests the prefix of
    // the raw output, which RunCommand cuts off in lines.
    EXPECT_EQ(missing.out.rfind("Lzma_File ", 0), 0u);
    EXPECT_EQ(ReadBytes(dir / "out.pkg"), old);

    CommandRun few = RunCommand({"flashpad", "zip_file", "1", "2", (dir / "none.bin").string()});
    EXPECT_EQ(few.rc, -1);
    EXPECT_EQ(few.lines, std::vector<std::string>{"operation error:param error"});
}

} // namespace
