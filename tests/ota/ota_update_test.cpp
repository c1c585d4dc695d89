// The update function on a board in this process, its root a volume large
// enough for files up to the script area's size and past it: the size limits,
// digests, a missing file, and allocations failing one at a time.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "core_heap.h"
#include "core_tick.h"
#include "core_timer.h"
#include "ota_files.h"
#include "root_volume.h"
#include "sim/board.h"
#include "vexo_fs.h"
#include "vexo_mem.h"
#include "vexo_vfs_lfs2.h"
#include "vexo_vfs_luadb.h"
#include "zk8810.h"

extern "C" {
void SystemInit(void);
int vexo_ota(size_t luadb_addr);
int vexo_ota_checkfile(const char *path);
void *__real_vexo_heap_malloc(size_t len);
}

namespace {

std::string g_log;
long g_alloc_calls = 0;
// Zero-based and compared with g_alloc_calls before that is incremented; -1 never matches, because
// the count starts at 0.
long g_fail_call = -1; // this call of vexo_heap_malloc returns null

} // namespace

// Takes the place of the firmware's log output, so a test can search what was written since g_log
// was last cleared.
extern "C" void vexo_log_write(const char *s, size_t len) {
    g_log.append(s, len);
}

extern "C" void *__wrap_vexo_heap_malloc(size_t len) {
    // The failing call is counted too, so exactly one allocation fails and the ones after it go
    // through to the real heap.
    if (g_alloc_calls++ == g_fail_call) return nullptr;
    return __real_vexo_heap_malloc(len);
}

using namespace ota_test;

namespace {

constexpr uint32_t kVolumeBlocks = 200;
constexpr size_t kAreaSize = VEXO_LUADB_AREA_SIZE;

// The board is set up once per test, while Fresh rebuilds volume, script area, log and counters
// for each case, so a loop can run many cases on one board.
class OtaUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vx::sim::board_init({});
        SystemInit();
        SystemCoreClockUpdate();
        CoreTick_Init();
        OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
        Timer_Init();
    }

    // A fresh root holding `update` (none when empty) and an old image of
    // 0xA5 bytes in the script area.
    void Fresh(const std::string &update) {
        g_log.clear();
        g_fail_call = -1;
        g_alloc_calls = 0;
        memset(Area(), 0xA5, kAreaSize);
        // The old volume was built on region_'s bytes, so it is destroyed before they are
        // overwritten.
        root_.reset();
        region_.assign(size_t{kVolumeBlocks} * vx::flashfsimage::kBlockSize, 0xFF);
        root_ = std::make_unique<vx::flashfsimage::RootVolume>(region_.data(), kVolumeBlocks);
        ASSERT_EQ(root_->mount_or_format(), 0);
        if (!update.empty()) {
            ASSERT_EQ(root_->put("/update.bin", update), 0);
        }
        // The file system layer starts over each time, because the previous mount was given the
        // fs() of a volume that has just been destroyed.
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_lfs2);
        // The mount gets the volume's own file system object, so the firmware works on the same
        // files that put and get reach from the test.
        vexo_fs_conf_t conf = {reinterpret_cast<char *>(root_->fs()), 0, "lfs2", ""};
        ASSERT_EQ(vexo_fs_mount(&conf), 0);
    }

    // VEXO_LUADB_ADDR is an address on the chip; taking off FLASH_BASE gives the offset into the
    // simulated flash array.
    static uint8_t *Area() { return vx::sim::flash_memory() + (VEXO_LUADB_ADDR - FLASH_BASE); }
    static std::string AreaText(size_t from, size_t len) {
        return std::string(reinterpret_cast<const char *>(Area()) + from, len);
    }
    bool UpdatePresent() {
        std::string data;
        return root_->get("/update.bin", &data) == 0;
    }
    // The newline makes the match run to the end of the line: a search for "too small/big 51" does
    // not match a log of 511.
    static bool Logged(const std::string &line) { return g_log.find(line + "\n") != std::string::npos; }

    // Declared before root_, so it is destroyed after it and the volume never outlives its bytes.
    std::vector<uint8_t> region_;
    std::unique_ptr<vx::flashfsimage::RootVolume> root_;
};

// The whole file, digest included, lands in the area; the rest of its last
// sector is zero and the sectors after it keep the old image.
TEST_F(OtaUpdateTest, SizeLimitsOfTheFile) {
    struct Case {
        size_t size;
        bool accepted;
    };
    // Sizes count the 16 digest bytes. 512 and the full area are the accepted ends, 511 and one
    // byte past the area the refused neighbours, and 16 is a digest with nothing before it.
    const Case cases[] = {{511, false}, {512, true}, {kAreaSize, true}, {kAreaSize + 1, false}, {16, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // The digest is correct in every case, so a refusal can come only from the size.
        std::string update = WithDigest(RandomBytes(c.size - 16, static_cast<unsigned>(c.size)));
        Fresh(update);
        EXPECT_EQ(vexo_ota_checkfile("/update.bin"), c.accepted ? 0 : -1);
        // Drops what the separate check logged, so the lines expected below must come from
        // vexo_ota itself.
        g_log.clear();
        EXPECT_EQ(vexo_ota(VEXO_LUADB_ADDR), c.accepted ? 0 : -1) << g_log;
        EXPECT_TRUE(Logged("I/ota found update.bin, checking")) << g_log;
        EXPECT_FALSE(UpdatePresent()) << "deleted either way";
        if (c.accepted) {
            EXPECT_TRUE(Logged("D/ota ota file MD5 ok")) << g_log;
            EXPECT_TRUE(Logged("I/ota update.bin ok, updating... 01300000")) << g_log;
            EXPECT_EQ(AreaText(0, c.size), update);
            // Rounds up to a whole sector: with 4096-byte sectors a 512-byte file gives 4096, so
            // 3584 zero bytes follow it. For the full area both remainders are empty.
            size_t end = (c.size + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE * FLASH_SECTOR_SIZE;
            EXPECT_EQ(AreaText(c.size, end - c.size), std::string(end - c.size, '\0'));
            EXPECT_EQ(AreaText(end, kAreaSize - end), std::string(kAreaSize - end, '\xA5'));
        } else {
            EXPECT_TRUE(Logged("E/ota /update.bin is too small/big " + std::to_string(c.size))) << g_log;
            EXPECT_TRUE(Logged("W/ota update.bin NOT ok, skip")) << g_log;
            EXPECT_EQ(AreaText(0, kAreaSize), std::string(kAreaSize, '\xA5'));
        }
    }
}

TEST_F(OtaUpdateTest, DamagedFileIsDeletedAndTheAreaLeftAlone) {
    std::string good = WithDigest(RandomBytes(5000, 3));
    // First and last byte of the 5000-byte body, then first and last byte of the digest.
    for (size_t flip : {size_t{0}, size_t{4999}, good.size() - 16, good.size() - 1}) {
        SCOPED_TRACE(flip);
        std::string update = good;
        update[flip] ^= 0x40;
        Fresh(update);
        EXPECT_EQ(vexo_ota_checkfile("/update.bin"), -1);
        EXPECT_EQ(vexo_ota(VEXO_LUADB_ADDR), -1);
        EXPECT_TRUE(Logged("E/ota ota file MD5 FAIL")) << g_log;
        EXPECT_TRUE(Logged("W/ota update.bin NOT ok, skip")) << g_log;
        EXPECT_FALSE(UpdatePresent());
        EXPECT_EQ(AreaText(0, kAreaSize), std::string(kAreaSize, '\xA5'));
    }
}

TEST_F(OtaUpdateTest, NoFileNoWorkAndNoLog) {
    Fresh("");
    // A missing file is the normal start, so vexo_ota stays silent here, while the direct check
    // below does log it.
    EXPECT_EQ(vexo_ota(VEXO_LUADB_ADDR), -1);
    EXPECT_EQ(g_log, "");
    EXPECT_EQ(vexo_ota_checkfile("/update.bin"), -1);
    EXPECT_TRUE(Logged("E/ota no such file")) << g_log;
}

// Whichever allocation fails, a valid update is either applied in full or
// kept for the next start, never lost.
TEST_F(OtaUpdateTest, RunningOutOfMemoryNeverCostsAValidUpdate) {
    std::string update = WithDigest(RandomBytes(6000, 5));
    Fresh(update);
    // Mounting in Fresh may allocate as well; counting from here numbers only the calls made by
    // vexo_ota.
    g_alloc_calls = 0;
    ASSERT_EQ(vexo_ota(VEXO_LUADB_ADDR), 0);
    const long calls = g_alloc_calls;
    ASSERT_GE(calls, 3) << "the file records, the digest and the copy buffer";
    bool md5_oom = false, copy_oom = false;
    // The successful run made `calls` allocations, so k walks through each of them, one failure
    // per run.
    for (long k = 0; k < calls; k++) {
        SCOPED_TRACE(k);
        Fresh(update);
        g_alloc_calls = 0;
        // Armed only after Fresh, which has to succeed and itself resets this to -1.
        g_fail_call = k;
        int r = vexo_ota(VEXO_LUADB_ADDR);
        g_fail_call = -1;
        EXPECT_EQ(r, -1) << g_log;
        EXPECT_TRUE(UpdatePresent()) << g_log;
        std::string kept;
        ASSERT_EQ(root_->get("/update.bin", &kept), 0);
        EXPECT_EQ(kept, update);
        EXPECT_EQ(AreaText(0, kAreaSize), std::string(kAreaSize, '\xA5'))
            << "nothing written before the buffer";
        // Which k reaches which allocation is not fixed here, so the two messages are collected
        // over all runs and each must have appeared at least once.
        md5_oom |= Logged("E/ota out of memory when check ota file md5");
        copy_oom |= Logged("E/ota out of memory when copying update.bin");
    }
    EXPECT_TRUE(md5_oom);
    EXPECT_TRUE(copy_oom);
}

} // namespace
