// The firmware-update writer with the storage task: file heads, pieces handed
// over in 64 KiB blocks however the data arrives, the done check and the
// update head in the update-information sector. CRCs are checked with zlib.
// Files go to a host folder through stand-ins wrapped around the runtime's
// file calls, which record how each piece was written.
#include <zlib.h>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_ota.h"
#include "core_spi.h"
#include "service_fixture.h"
#include "spi.h"
#include "spi_nor.h"
#include "storage_attach.h"

namespace {

struct Piece {
    std::string mode;
    size_t len;
};
std::vector<Piece> g_pieces;
std::string g_root;

} // namespace

extern "C" {
int __wrap_vexo_fs_fopen(const char *path, const char *mode) {
    if (strcmp(path, "/unwritable") == 0) return 0;
    FILE *f = fopen((g_root + path).c_str(), mode);
    if (!f) return 0;
    g_pieces.push_back({mode, 0});
    return fileno(f) + 1000; // non-zero
}
size_t __wrap_vexo_fs_fwrite(const void *ptr, size_t size, size_t nmemb, int fd) {
    ssize_t n = write(fd - 1000, ptr, size * nmemb);
    if (n > 0) g_pieces.back().len += static_cast<size_t>(n);
    return n > 0 ? static_cast<size_t>(n) : 0;
}
int __wrap_vexo_fs_fclose(int fd) {
    return close(fd - 1000);
}
}

namespace {

// The CRC-32 register the heads use: zlib's CRC-32 without its final inversion.
uint32_t Jam(const uint8_t *p, size_t n) {
    return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n))) ^ 0xFFFFFFFFu;
}

void Le32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
uint32_t Le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> Data(size_t n, uint32_t seed = 7) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// The file head, then the data.
std::vector<uint8_t> Update(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> u(28, 0);
    Le32(u, 0, CORE_OTA_MAGIC);
    Le32(u, 8, 1);
    Le32(u, 12, 2);
    Le32(u, 16, 3);
    Le32(u, 20, static_cast<uint32_t>(data.size()));
    Le32(u, 24, Jam(data.data(), data.size()));
    Le32(u, 4, Jam(u.data() + 8, 20));
    u.insert(u.end(), data.begin(), data.end());
    return u;
}

CoreUpgrade_HeadStruct *Head(uint8_t target, const char *path = "/fota.bin") {
    auto *h = static_cast<CoreUpgrade_HeadStruct *>(__wrap_zalloc(sizeof(CoreUpgrade_HeadStruct)));
    h->MaigcNum = CORE_OTA_MAGIC;
    h->Param1 = uint32_t{target} << 8;
    if (target == CORE_OTA_IN_FILE)
        snprintf(reinterpret_cast<char *>(h->FilePath), CORE_OTA_PATH_LEN, "%s", path);
    return h;
}

const uint8_t *InfoSector() {
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(CORE_OTA_INFO_ADDR));
}

bool InfoErased() {
    for (uint32_t i = 0; i < CORE_OTA_INFO_SIZE; i++)
        if (InfoSector()[i] != 0xFF) return false;
    return true;
}

int32_t WaitDone() {
    int32_t r = 1;
    for (int i = 0; i < 5000 && (r = Core_OTACheckDone()) == 1; i++)
        Task_DelayMS(1);
    return r;
}

uint32_t HeapUsed() {
    uint32_t used = 0;
    OS_MemInfo(&used, nullptr, nullptr);
    return used;
}

class OtaWriterTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        g_root = TempDir();
        g_pieces.clear();
    }
};

TEST_F(OtaWriterTest, FileHeadIsCheckedBeforeAnyData) {
    RunWithServices([] {
        std::vector<uint8_t> u = Update(Data(100));
        ASSERT_EQ(Core_OTAInit(Head(CORE_OTA_IN_FILE), 0), 0);
        EXPECT_EQ(Core_OTACheckReadyStart(), 1);
        EXPECT_EQ(Core_OTAWrite(u.data(), 27), -1) << "short of a head";
        std::vector<uint8_t> magic = u;
        magic[0] ^= 1;
        std::vector<uint8_t> crc = u;
        crc[4] ^= 0x10;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Core_OTAWrite(magic.data(), 28), -1);
        EXPECT_EQ(Core_OTAWrite(crc.data(), 28), -1);
        std::string log = testing::internal::GetCapturedStdout();
        char want[64];
        snprintf(want, sizeof want, ":%x\r\n", CORE_OTA_MAGIC ^ 1);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        uint32_t stored = Le32(u.data() + 4);
        snprintf(want, sizeof want, ":crc32 %x,%x\r\n", stored, stored ^ 0x10);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        EXPECT_EQ(Core_OTACheckDone(), 1) << "refused heads change nothing";
        EXPECT_EQ(Core_OTAWrite(u.data(), 28), 0) << "exactly the head";
        EXPECT_EQ(Core_OTAWrite(u.data() + 28, 100), 0) << "all data handed over";
        EXPECT_EQ(WaitDone(), 0);
        Core_OTAEnd(0);
        EXPECT_TRUE(InfoErased()) << "ended without success";
        EXPECT_EQ(Core_OTACheckDone(), -1) << "no update";
        EXPECT_EQ(Core_OTAWrite(u.data(), 28), -1) << "no update";
    });
}

// 100,000 bytes as 60,000 + 40,028 (the head in the first): one full piece
// of 65,536 bytes starts the file, a piece of 34,464 bytes is appended, and
// the head in the update-information sector parses with its CRC.
TEST_F(OtaWriterTest, HundredThousandBytesInTwoWritesLandWhole) {
    RunWithServices([] {
        uint32_t heap_at_start = HeapUsed();
        std::vector<uint8_t> data = Data(100000);
        std::vector<uint8_t> u = Update(data);
        ASSERT_EQ(Core_OTAInit(Head(CORE_OTA_IN_FILE), 0), 0);
        EXPECT_EQ(Core_OTAWrite(u.data(), 60000), 1) << "staged, nothing handed over";
        EXPECT_EQ(Core_OTAWrite(u.data() + 60000, 40028), 0);
        EXPECT_EQ(Core_OTACheckDone(), 1) << "the storage task has not run yet";
        EXPECT_EQ(WaitDone(), 0);
        ASSERT_EQ(g_pieces.size(), 2u);
        EXPECT_EQ(g_pieces[0].mode, "w");
        EXPECT_EQ(g_pieces[0].len, 65536u);
        EXPECT_EQ(g_pieces[1].mode, "a");
        EXPECT_EQ(g_pieces[1].len, 34464u);
        EXPECT_EQ(ReadFile(g_root + "/fota.bin"), data);
        Core_OTAEnd(1);
        const uint8_t *h = InfoSector();
        EXPECT_EQ(Le32(h), CORE_OTA_MAGIC);
        EXPECT_EQ(Le32(h + 4), Jam(h + 8, 120)) << "the head's CRC holds";
        EXPECT_EQ(Le32(h + 8), 0x200u);
        EXPECT_EQ(Le32(h + 20), 100000u);
        EXPECT_EQ(Le32(h + 24), Jam(data.data(), data.size()));
        EXPECT_STREQ(reinterpret_cast<const char *>(h + 28), "/fota.bin");
        EXPECT_EQ(HeapUsed(), heap_at_start);
        // The next update erases that head at its start.
        ASSERT_EQ(Core_OTAInit(Head(CORE_OTA_IN_FILE), 0), 0);
        EXPECT_TRUE(InfoErased());
        Core_OTAEnd(0);
    });
}

// However the data is cut, it arrives in 64 KiB pieces and whole: one write
// far larger than a piece, pieces of a byte, and bytes past the length the
// head gives (not part of the update).
TEST_F(OtaWriterTest, AnyCutOfTheDataArrivesInPiecesAndWhole) {
    RunWithServices([] {
        std::vector<uint8_t> data = Data(200000, 3);
        std::vector<uint8_t> u = Update(data);
        struct Case {
            const char *name;
            std::vector<size_t> cuts; // write lengths; the rest in the last write
        } cases[] = {
            {"one write", {}},
            {"head, then one write", {28}},
            {"odd cuts", {29, 1, 65535, 70000, 1}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            g_pieces.clear();
            ASSERT_EQ(Core_OTAInit(Head(CORE_OTA_IN_FILE), 0), 0);
            size_t at = 0;
            for (size_t n : c.cuts) {
                EXPECT_GE(Core_OTAWrite(u.data() + at, static_cast<uint32_t>(n)), 0);
                at += n;
            }
            std::vector<uint8_t> rest(u.begin() + static_cast<long>(at), u.end());
            rest.resize(rest.size() + 100, 0xEE); // past the end
            EXPECT_EQ(Core_OTAWrite(rest.data(), static_cast<uint32_t>(rest.size())), 0);
            EXPECT_EQ(WaitDone(), 0);
            std::vector<size_t> lens;
            for (const Piece &p : g_pieces)
                lens.push_back(p.len);
            EXPECT_EQ(lens, (std::vector<size_t>{65536, 65536, 65536, 3392}));
            EXPECT_EQ(ReadFile(g_root + "/fota.bin"), data);
            Core_OTAEnd(1);
            EXPECT_EQ(Le32(InfoSector() + 20), 200000u);
        }
    });
}

// Updates that must not pass: damaged data, a file that cannot be written,
// and internal flash, which keeps nothing (even when the head's CRC is the
// empty data's). The end re-checks, so asking for success writes no head.
TEST_F(OtaWriterTest, UpdatesThatCannotSucceedWriteNoHead) {
    RunWithServices([] {
        std::vector<uint8_t> data = Data(70000, 9);
        std::vector<uint8_t> damaged = Update(data);
        damaged[28 + 5000] ^= 0x01;
        struct Case {
            const char *name;
            uint8_t target;
            const char *path;
            std::vector<uint8_t> update;
            int32_t done;
        } cases[] = {
            {"damaged data", CORE_OTA_IN_FILE, "/fota.bin", damaged, -1},
            {"unwritable file", CORE_OTA_IN_FILE, "/unwritable", Update(data), -1},
            {"internal flash", CORE_OTA_IN_FLASH, "", Update(data), -1},
            {"internal flash, no data", CORE_OTA_IN_FLASH, "", Update({}), -1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(Core_OTAInit(Head(c.target, c.path), 0), 0);
            EXPECT_EQ(Core_OTAWrite(c.update.data(), static_cast<uint32_t>(c.update.size())), 0);
            EXPECT_EQ(WaitDone(), c.done);
            Core_OTAEnd(1);
            EXPECT_TRUE(InfoErased());
        }
        // Ended before the data was complete.
        std::vector<uint8_t> u = Update(data);
        ASSERT_EQ(Core_OTAInit(Head(CORE_OTA_IN_FILE), 0), 0);
        EXPECT_EQ(Core_OTAWrite(u.data(), 1000), 1);
        Core_OTAEnd(1);
        EXPECT_TRUE(InfoErased());
    });
}

// The SPI-flash target on the NOR flash model (SPI2, chip select PB3): the
// range is erased before data is taken, 100,000 bytes in two writes are
// programmed at their address, and the head names the flash. A flash that
// does not answer refuses the update.
TEST_F(OtaWriterTest, SpiFlashTargetStoresTheUpdateAtItsAddress) {
    RunWithServices([] {
        static vx::sim::spinor::SpiNor flash;
        std::string error;
        DMA_GlobalInit();
        GPIO_GlobalInit(nullptr);
        SPI_MasterInit(SPI_ID2, 8, SPI_MODE_0, 10000000, nullptr, nullptr);
        auto head = [] {
            CoreUpgrade_HeadStruct *h = Head(CORE_OTA_OUT_SPI_FLASH);
            h->Param1 |= uint32_t{SPI_ID2} << 16;
            h->Param2 = uint32_t{vx::sim::kSpiFlashCsPin} << 24 | 0x121514;
            h->DataStartAddress = 0x20000;
            return h;
        };
        EXPECT_EQ(Core_OTAInit(head(), 100000), -1) << "no flash on the bus";
        EXPECT_EQ(Core_OTACheckReadyStart(), 0);
        EXPECT_EQ(Core_OTAWrite(Update(Data(10)).data(), 38), -1);
        Core_OTAEnd(0);
        {
            std::lock_guard g(vx::sim::board_lock());
            ASSERT_TRUE(flash.open("", vx::sim::spinor::Config{}, error)) << error;
            memset(flash.memory() + 0x1F000, 0, 0x30000); // erased only where the update goes
            vx::sim::spi::attach(SPI_ID2, &flash, vx::sim::kSpiFlashCsPin);
        }
        uint32_t heap_at_start = HeapUsed();
        std::vector<uint8_t> data = Data(100000, 11);
        std::vector<uint8_t> u = Update(data);
        ASSERT_EQ(Core_OTAInit(head(), static_cast<uint32_t>(data.size())), 0);
        EXPECT_EQ(Core_OTACheckReadyStart(), 0) << "erasing";
        for (int i = 0; i < 3000 && !Core_OTACheckReadyStart(); i++)
            Task_DelayMS(1);
        ASSERT_EQ(Core_OTACheckReadyStart(), 1);
        EXPECT_EQ(Core_OTAWrite(u.data(), 60000), 1);
        EXPECT_EQ(Core_OTAWrite(u.data() + 60000, 40028), 0);
        EXPECT_EQ(Core_OTACheckDone(), 1) << "programming";
        EXPECT_EQ(WaitDone(), 0);
        Core_OTAEnd(1);
        const uint8_t *h = InfoSector();
        EXPECT_EQ(Le32(h), CORE_OTA_MAGIC);
        EXPECT_EQ(Le32(h + 4), Jam(h + 8, 120));
        EXPECT_EQ(Le32(h + 8), 0x30100u);
        EXPECT_EQ(Le32(h + 12), 0x13121514u);
        EXPECT_EQ(Le32(h + 16), 0x20000u);
        EXPECT_EQ(Le32(h + 20), 100000u);
        EXPECT_EQ(HeapUsed(), heap_at_start);
        std::lock_guard g(vx::sim::board_lock());
        const uint8_t *m = flash.memory();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), m + 0x20000));
        EXPECT_EQ(m[0x1FFFF], 0x00) << "below the range";
        EXPECT_EQ(m[0x20000 + 100000], 0xFF) << "the rest of the last sector erased";
        EXPECT_EQ(m[0x20000 + 0x19000], 0x00) << "past the last sector";
        EXPECT_EQ(flash.stats().page_programs, 256u + 135u);
        EXPECT_EQ(flash.stats().ignored, 0u);
        vx::sim::spi::attach(SPI_ID2, nullptr);
    });
}

} // namespace
