// CRC-16 against published check values, CRC-32 against zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "bsp_common.h"

namespace {

// Checks the CRC routines on the nine ASCII digits that published check values are based on, and
// CRC-32 also on pseudorandom data. Both routines take a start value and return the bare register,
// so one result can start the next call, and the caller does any final inversion. CRC-32 also
// needs a table, which is built in the caller's memory and has to be zeroed first.
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// poly is in its normal form even when reverse is 1: 0x8005, not the mirrored 0xA001.
struct Crc16Case {
    const char *name;
    uint16_t poly, init;
    uint8_t reverse;
    uint16_t check;
};

TEST(Crc16, PublishedCheckValues) {
    const Crc16Case cases[] = {
        {"SPI-FUJITSU", 0x1021, 0x1D0F, 0, 0xE5CC},        {"XMODEM", 0x1021, 0x0000, 0, 0x31C3},
        {"IBM-3740", 0x1021, 0xFFFF, 0, 0x29B1},           {"ARC (reflected)", 0x8005, 0x0000, 1, 0xBB3D},
        {"MODBUS (reflected)", 0x8005, 0xFFFF, 1, 0x4B37},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CRC16Cal(kCheck, sizeof(kCheck), c.init, c.poly, c.reverse), c.check) << c.name;
    }
}

TEST(Crc16, ContinuesFromAPreviousValue) {
    uint16_t head = CRC16Cal(kCheck, 4, 0x1D0F, 0x1021, 0);
    EXPECT_EQ(CRC16Cal(kCheck + 4, 5, head, 0x1021, 0), 0xE5CC);
    // With no bytes to process, the start value comes back unchanged.
    EXPECT_EQ(CRC16Cal(kCheck, 0, 0x1234, 0x1021, 0), 0x1234);
}

TEST(Crc32, TableMatchesZlibAndCheckValues) {
    uint32_t table[256] = {};
    CRC32_CreateTable(table, 0x04C11DB7);
    const z_crc_t *zt = get_crc_table();
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(table[i], zt[i]) << i;

    EXPECT_EQ(~CRC32_Cal(table, kCheck, sizeof(kCheck), 0xFFFFFFFF), 0xCBF43926u); // ISO-HDLC
    EXPECT_EQ(CRC32_Cal(table, kCheck, sizeof(kCheck), 0xFFFFFFFF), 0x340BC6D9u);  // JAMCRC

    std::mt19937 rng(7);
    for (size_t len : {1u, 3u, 64u, 1000u, 4097u}) {
        std::vector<uint8_t> data(len);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        uint32_t ours = ~CRC32_Cal(table, data.data(), len, 0xFFFFFFFF);
        // zlib inverts the register on the way in and out, so its start value 0 matches our
        // 0xFFFFFFFF with the result inverted.
        EXPECT_EQ(ours, crc32(0, data.data(), static_cast<uInt>(len))) << len;
        // Split in two: the register carries over.
        uint32_t part = CRC32_Cal(table, data.data(), static_cast<uint32_t>(len / 2), 0xFFFFFFFF);
        // For length 1 the first part is empty, so this also covers a call with no data.
        EXPECT_EQ(~CRC32_Cal(table, data.data() + len / 2, static_cast<uint32_t>(len - len / 2), part), ours);
    }
}

TEST(Crc32, BuiltTableIsLeftAlone) {
    uint32_t table[256] = {};
    table[1] = 0x12345678;
    CRC32_CreateTable(table, 0x04C11DB7);
    // A nonzero entry 1 is enough for the table to count as built, and entry 2 staying 0 shows
    // that nothing was filled in.
    EXPECT_EQ(table[1], 0x12345678u);
    EXPECT_EQ(table[2], 0u);
}

} // namespace
