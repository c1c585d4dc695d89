// The root volume on the virtual board's internal flash and the "lfs2"
// driver through the VFS: first and second start, the open modes, the file
// and directory operations with their log lines, and the block device's
// driver failures.
#include <string.h>

#include <string>
#include <vector>

#include "chip_fixture.h"
#include "core_flash.h"
#include "core_heap.h"
#include "core_tick.h"
#include "core_timer.h"
#include "vexo_fs.h"
#include "vexo_mem.h"
#include "vexo_vfs_lfs2.h"

namespace {

// Shared by the logger hook and the tests. A test clears it just before the call whose lines it
// checks, otherwise earlier lines would satisfy the search.
std::string g_log;

} // namespace

// The runtime logger's lines, captured in place of the debug channel.
extern "C" void vexo_log_write(const char *s, size_t len) {
    // Exactly len bytes are taken, so s needs no terminating zero.
    g_log.append(s, len);
}

namespace {

class Lfs2Test : public ChipTest {
  protected:
    // The rest of what main brings up before the file systems.
    static void BringUp() {
        SystemCoreClockUpdate();
        CoreTick_Init();
        OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
        Timer_Init();
        // Cleared last, so that lines logged during bring-up do not count for a test.
        g_log.clear();
    }

    // Start-up's part: the volume, the VFS and the root mount.
    static int MountRoot() {
        // The result is kept while the VFS is set up and is returned at the end; -100 stands apart
        // from it and means that the VFS mount failed. The driver is registered before the mount
        // because the mount names it as "lfs2".
        int ret = FileSystem_Init();
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_lfs2);
        // The first field carries the address of the volume object, cast to fit, and not a text.
        // The last is the mount prefix: empty here, so paths such as "/main.lua" reach this
        // volume.
        vexo_fs_conf_t root = {reinterpret_cast<char *>(&LFS), 0, "lfs2", ""};
        if (vexo_fs_mount(&root) != 0) return -100;
        return ret;
    }

    static std::string Slurp(const char *path) {
        int fd = vexo_fs_fopen(path, "rb");
        // Handle 0 means that the open failed. The text returned for it differs from an empty
        // file's "", so a comparison can tell the two apart.
        if (fd == 0) return "<none>";
        std::string s;
        char buf[300];
        size_t n;
        while ((n = vexo_fs_fread(buf, 1, sizeof buf, fd)) > 0)
            s.append(buf, n);
        vexo_fs_fclose(fd);
        return s;
    }
    static void Put(const char *path, const std::string &data) {
        int fd = vexo_fs_fopen(path, "wb");
        // A failed ASSERT leaves only Put; the calling test goes on and fails at its own later
        // checks.
        ASSERT_NE(fd, 0) << path;
        ASSERT_EQ(vexo_fs_fwrite(data.data(), 1, data.size(), fd), data.size());
        vexo_fs_fclose(fd);
    }
};

TEST_F(Lfs2Test, BlankFlashIsFormattedAtFirstStartAndMountedAtTheNext) {
    // Each child is one start of the board, and the flash contents carry over from the first to
    // the second. A child reports through its return value: 0 is a pass, other numbers tell which
    // check failed.
    EXPECT_EQ(BootChild([] {
                  BringUp();
                  testing::internal::CaptureStdout();
                  int ret = MountRoot();
                  std::string out = testing::internal::GetCapturedStdout();
                  if (ret != 0) return 1;
                  // The failed mount is expected on blank flash even though MountRoot returns 0:
                  // the first mount fails with -84, the volume is formatted, and the mount after
                  // that succeeds.
                  if (out.find("FileSystem_Init") == std::string::npos ||
                      out.find(":lfs, mount fail=-84\r\n") == std::string::npos)
                      return 2;
                  if (out.find("format fail") != std::string::npos) return 3;
                  Put("/main.lua", "print('hi')");
                  return 0;
              }),
              0);
    EXPECT_EQ(BootChild([] {
                  BringUp();
                  testing::internal::CaptureStdout();
                  int ret = MountRoot();
                  std::string out = testing::internal::GetCapturedStdout();
                  if (ret != 0 || out.find("mount fail") != std::string::npos) return 1;
                  // Reading the file back proves that the second start mounted the old volume; a
                  // new format would have lost it.
                  return Slurp("/main.lua") == "print('hi')" ? 0 : 2;
              }),
              0);
}

class Lfs2Mounted : public Lfs2Test {
  protected:
    void SetUp() override {
        // The board is booted and brought up in the test's own process here, not in a child.
        // Start-up's prints are captured and dropped, and the log is cleared, so each test begins
        // with an empty g_log.
        Lfs2Test::SetUp();
        Boot();
        BringUp();
        testing::internal::CaptureStdout();
        ASSERT_EQ(MountRoot(), 0);
        testing::internal::GetCapturedStdout();
        g_log.clear();
    }
    void TearDown() override {
        // The volume is unmounted while the board is still up, before the base class takes it
        // down.
        flashfs_unmount(&LFS);
        Lfs2Test::TearDown();
    }
};

TEST_F(Lfs2Mounted, OpenModes) {
    const struct {
        const char *mode;
        // What the driver does, which is not what C's fopen does in each mode: "r+" creates a
        // missing file, and "a+" cannot read. "rw" is not a known mode and behaves as "r".
        bool reads, writes, creates;
        const char *after; // "abc" was there, then "Z" written at the start (or end)
    } cases[] = {
        {"r", true, false, false, "abc"},   {"rb", true, false, false, "abc"},
        {"r+", true, true, true, "Zbc"},    {"r+b", true, true, true, "Zbc"},
        {"rb+", true, true, true, "Zbc"},   {"w", true, true, true, "Z"},
        {"wb", true, true, true, "Z"},      {"w+", true, true, true, "Z"},
        {"w+b", true, true, true, "Z"},     {"wb+", true, true, true, "Z"},
        {"a", false, true, true, "abcZ"},   {"ab", false, true, true, "abcZ"},
        {"a+", false, true, true, "abcZ"},  {"a+b", false, true, true, "abcZ"},
        {"ab+", false, true, true, "abcZ"}, {"rw", true, false, false, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // The file left by the previous mode has to go, or the next open would not meet a missing
        // file. The result is ignored because the first round has nothing to remove.
        vexo_fs_remove("/m");
        int fd = vexo_fs_fopen("/m", c.mode);
        EXPECT_EQ(fd != 0, c.creates) << "a missing file";
        if (fd) vexo_fs_fclose(fd);
        Put("/m", "abc");
        // Only the log of the second open is judged; the open of the missing file may have logged
        // the same warning.
        g_log.clear();
        fd = vexo_fs_fopen("/m", c.mode);
        ASSERT_NE(fd, 0);
        EXPECT_EQ(vexo_fs_fwrite("Z", 1, 1, fd), c.writes ? 1u : 0u);
        // After the write the position is just behind "Z", which in the "w" modes is the end of
        // the file. Without going back to 0 the read would return nothing even from a readable
        // handle.
        vexo_fs_fseek(fd, 0, 0);
        char b[4] = {};
        EXPECT_EQ(vexo_fs_fread(b, 1, 1, fd), c.reads ? 1u : 0u);
        vexo_fs_fclose(fd);
        EXPECT_EQ(Slurp("/m"), c.after);
        bool warned = g_log.find("W/vfs.lfs2 bad file open mode rw, fallback to 'r'") != std::string::npos;
        EXPECT_EQ(warned, strcmp(c.mode, "rw") == 0) << g_log;
    }
}

TEST_F(Lfs2Mounted, FileOperations) {
    Put("/f.txt", "0123456789");
    int fd = vexo_fs_fopen("/f.txt", "r+");
    ASSERT_NE(fd, 0);
    // Whence 2 counts from the end: 10 - 3 = 7, so the next character is '7' and the position
    // becomes 8. The step of 1 from there (whence 1) gives 9, and reading '9' leaves the position
    // at 10.
    EXPECT_EQ(vexo_fs_fseek(fd, -3, 2), 0);
    EXPECT_EQ(vexo_fs_ftell(fd), 7) << "end is size + offset";
    EXPECT_EQ(vexo_fs_getc(fd), '7');
    EXPECT_EQ(vexo_fs_fseek(fd, 1, 1), 0);
    EXPECT_EQ(vexo_fs_getc(fd), '9');
    // The end is reported as soon as the position reaches the size; unlike C's feof, it does not
    // wait for a read to fail.
    EXPECT_EQ(vexo_fs_feof(fd), 1);
    EXPECT_EQ(vexo_fs_getc(fd), -1) << "at the end";
    // From position 10 this would be -10, which is refused; so is 7, which is no whence value. The
    // seek to 2 then clears the end condition.
    EXPECT_EQ(vexo_fs_fseek(fd, -20, 1), -1);
    EXPECT_EQ(vexo_fs_fseek(fd, 0, 7), -1);
    EXPECT_EQ(vexo_fs_fseek(fd, 2, 0), 0);
    EXPECT_EQ(vexo_fs_feof(fd), 0);
    EXPECT_EQ(vexo_fs_ferror(fd), 0);
    vexo_fs_fclose(fd);

    EXPECT_EQ(vexo_fs_fsize("/f.txt"), 10u);
    EXPECT_EQ(vexo_fs_fexist("/f.txt"), 1);
    EXPECT_EQ(vexo_fs_fexist("/nope"), 0);
    // A missing file and an empty one both have size 0; only vexo_fs_fexist tells them apart.
    EXPECT_EQ(vexo_fs_fsize("/nope"), 0u);
    // Truncation keeps the bytes below the new length.
    EXPECT_EQ(vexo_fs_truncate("/f.txt", 4), 0);
    EXPECT_EQ(Slurp("/f.txt"), "0123");
    EXPECT_EQ(vexo_fs_truncate("/f.txt", 6), 0);
    // The length is given because the two added bytes are zeros, and a plain C string would stop
    // at the first of them.
    EXPECT_EQ(Slurp("/f.txt"), std::string("0123\0\0", 6));

    EXPECT_EQ(vexo_fs_rename("/f.txt", "/g.txt"), 0);
    EXPECT_EQ(vexo_fs_rename("/f.txt", "/h.txt"), FLASHFS_ERR_NOENT) << "the file system's error passes";
    EXPECT_EQ(vexo_fs_remove("/f.txt"), FLASHFS_ERR_NOENT);
    EXPECT_EQ(vexo_fs_remove("/g.txt"), 0);
    EXPECT_EQ(vexo_fs_fopen("/g.txt", "r"), 0);
}

TEST_F(Lfs2Mounted, DirectoriesListingsAndInfo) {
    // The file system itself takes a name of 63 characters, so this refusal comes from the
    // driver's own limit on the whole path, slash included.
    const std::string too_long = "/" + std::string(63, 'd'); // 64 characters
    const struct {
        const char *path;
        int mkdir;
        const char *log;
    } cases[] = {
        {"/d/", 0, nullptr},
        {"/d/sub", 0, nullptr},
        {"/d", -1, nullptr}, // exists
        {too_long.c_str(), -1, "E/vfs.lfs2 dir too long!! /ddd"},
        {"/", -1, "E/vfs.lfs2 dir too short!! /"},
        {"", -1, "E/vfs.lfs2 dir too short!! "},
    };
    // The order of the cases matters: "/d/" has to exist before "/d/sub" can be made and before
    // "/d" can fail as existing. A null log means that the log is not checked.
    for (const auto &c : cases) {
        g_log.clear();
        EXPECT_EQ(vexo_fs_mkdir(c.path), c.mkdir) << c.path;
        if (c.log) {
            EXPECT_NE(g_log.find(c.log), std::string::npos) << g_log;
        }
    }
    Put("/d/a.txt", "aaaa");
    Put("/d/b.txt", std::string(1000, 'b')); // past what the snapshot keeps inline
    vexo_fs_dirent_t ents[4];
    // Entries come in name order, which fixes the indexes used below: a.txt, b.txt, sub.
    ASSERT_EQ(vexo_fs_lsdir("/d/", ents, 0, 4), 3);
    EXPECT_STREQ(ents[0].d_name, "a.txt");
    EXPECT_EQ(ents[0].d_type, VEXO_FS_DIRENT_FILE);
    EXPECT_EQ(ents[0].d_size, 4u);
    EXPECT_STREQ(ents[2].d_name, "sub");
    EXPECT_EQ(ents[2].d_type, VEXO_FS_DIRENT_DIR);
    ASSERT_EQ(vexo_fs_lsdir("/d/", ents, 1, 1), 1) << "offset skips entries, not . and ..";
    EXPECT_STREQ(ents[0].d_name, "b.txt");
    // A missing directory gives 0 entries, the same answer as an empty one, and no negative error.
    EXPECT_EQ(vexo_fs_lsdir("/missing/", ents, 0, 4), 0);

    EXPECT_EQ(vexo_fs_rmdir("/d/a.txt"), -1) << "a file is not a directory";
    EXPECT_EQ(vexo_fs_rmdir("/d"), -1) << "not empty";
    EXPECT_EQ(vexo_fs_rmdir("/d/sub/"), 0);

    vexo_fs_info_t info;
    ASSERT_EQ(vexo_fs_info("/", &info), 0);
    EXPECT_STREQ(info.filesystem, "lfs");
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.total_block, 128u);
    EXPECT_EQ(info.block_size, 4096u);
    // A sixteenth of a 4,096-byte block is 256 bytes: a.txt with 4 bytes stays in the snapshot,
    // while b.txt with 1,000 bytes takes a block of its own, so 1 + 1 = 2.
    EXPECT_EQ(info.block_used, 2u) << "the snapshot (holding a.txt) and b.txt's block";

    vexo_fs_conf_t root = {reinterpret_cast<char *>(&LFS), 0, "lfs2", ""};
    EXPECT_EQ(vexo_fs_mkfs(&root), 0) << g_log;
    EXPECT_EQ(vexo_fs_fexist("/d/a.txt"), 0) << "formatted";
    Put("/new", "n");
    EXPECT_EQ(Slurp("/new"), "n") << "and mounted again";
    g_log.clear();
    // The call returns 0 although it logs that it is not supported, so the result alone does not
    // show that; the fixture unmounts the volume directly in TearDown.
    EXPECT_EQ(vexo_fs_umount(&root), 0);
    EXPECT_NE(g_log.find("E/vfs.lfs2 not support yet : umount"), std::string::npos);
}

TEST_F(Lfs2Mounted, BlockDeviceOnTheInternalFlash) {
    const flashfs_config *c = &mcu_flash_lfs_cfg;
    EXPECT_EQ(c->block_count, 128u);
    // Block 127 is the last of the 128. It is erased first because programming can only turn ones
    // into zeros. These calls go straight to the callbacks, past the mounted file system.
    ASSERT_EQ(block_device_erase(c, 127), 0);
    uint8_t page[256];
    memset(page, 0x5A, sizeof page);
    ASSERT_EQ(block_device_prog(c, 127, 512, page, sizeof page), 0);
    // With the base 0x01380000 this is 0x01380000 + 0x7F000 + 0x200 = 0x013FF200, where the flash
    // can be read as plain memory.
    const uint8_t *mapped =
        reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(FLASH_FS_ADDR + 127 * 4096 + 512));
    EXPECT_EQ(memcmp(mapped, page, sizeof page), 0) << "at 0x01380000 + block * 4096 + off";
    uint8_t back[256];
    ASSERT_EQ(block_device_read(c, 127, 512, back, sizeof back), 0);
    EXPECT_EQ(memcmp(back, page, sizeof back), 0);
    // 0xA5 is the complement of 0x5A, so each bit now at 0 would have to become 1. The flash
    // driver's failure comes back from the callback as -5.
    memset(page, 0xA5, sizeof page); // would need bits back at 1
    EXPECT_EQ(block_device_prog(c, 127, 512, page, sizeof page), -5);
    EXPECT_EQ(block_device_sync(c), 0);
    // The runtime flash port.
    EXPECT_EQ(vexo_flash_erase(0x012F0000, 4096), 0);
    EXPECT_EQ(vexo_flash_write("abcd", 0x012F0000, 4), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(0x012F0000)), "abcd", 4), 0);
    // 'a' is 0x61 and 'q' is 0x71, so already the first byte needs bit 4 raised from 0 to 1, which
    // takes an erase.
    EXPECT_NE(vexo_flash_write("qrst", 0x012F0000, 4), 0) << "would need bits back at 1";
}

TEST_F(Lfs2Mounted, OpenWithoutMemoryForTheRecord) {
    Put("/f", "x");
    std::vector<void *> held;
    // Each size is taken until it fails and is then halved, so the gaps too small for one size are
    // filled by the next, down to 8 bytes. Stopping at a larger size could leave room for the
    // open's record.
    for (size_t size = 4096; size >= 8; size /= 2)
        while (void *p = vexo_heap_malloc(size))
            held.push_back(p);
    g_log.clear();
    EXPECT_EQ(vexo_fs_fopen("/f", "r"), 0);
    EXPECT_NE(g_log.find("D/vfs.lfs2 out of memory when open file /f"), std::string::npos) << g_log;
    for (void *p : held)
        vexo_heap_free(p);
    // The same file opens once the memory is back, so the failed open has not harmed the volume.
    EXPECT_EQ(Slurp("/f"), "x");
}

// Another volume on the same callbacks, as the key-value store keeps one:
// 16 blocks at 0x012F0000, the root volume untouched.
TEST_F(Lfs2Mounted, ASecondRegionIsAConfiguration) {
    Put("/root.txt", "root");
    // The callbacks find the flash address through the configuration's context, so this region is
    // all that moves the volume. The rest, such as block size and callbacks, is copied from the
    // root volume's configuration.
    static vexo_flash_region_t kv_region = {FLASH_KV_ADDR};
    flashfs_config kv = mcu_flash_lfs_cfg;
    kv.context = &kv_region;
    kv.block_count = 16;
    // The copied lock functions belong to the root volume. With null in both, this volume runs
    // without a lock, which suits it here because one thread of control uses it.
    kv.lock = nullptr;
    kv.unlock = nullptr;
    flashfs_t vol{};
    ASSERT_EQ(flashfs_format(&vol, &kv), 0);
    ASSERT_EQ(flashfs_mount(&vol, &kv), 0);
    // The prefix selects the volume: "/kv/setting" goes to vol, while "/setting" would still be
    // looked up on the root volume.
    vexo_fs_conf_t conf = {reinterpret_cast<char *>(&vol), 0, "lfs2", "/kv/"};
    ASSERT_EQ(vexo_fs_mount(&conf), 0);
    Put("/kv/setting", "on");
    EXPECT_EQ(Slurp("/kv/setting"), "on");
    EXPECT_EQ(vexo_fs_fexist("/setting"), 0) << "not on the root volume";
    EXPECT_EQ(Slurp("/root.txt"), "root");
    vexo_fs_info_t info;
    ASSERT_EQ(vexo_fs_info("/kv/", &info), 0);
    EXPECT_EQ(info.total_block, 16u);
    // Its blocks are where its region says (a small file lives in the snapshot).
    const auto *region = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(FLASH_KV_ADDR));
    // All 64 KB of the region are searched for the file's name, since the block that holds the
    // snapshot is not fixed.
    EXPECT_NE(memmem(region, 16 * 4096, "setting", 7), nullptr);
    flashfs_unmount(&vol);
}

} // namespace
