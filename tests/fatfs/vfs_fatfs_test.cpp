// The "fatfs" VFS driver over the disk glue's RAM disk, through the VFS core
// as the io library calls it: stdio open modes, seeks, listings with their
// limits, directories, statistics and format; and the RAM disk's range
// checks.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "diskio.h"
#include "vexo_fs.h"
#include "vfs_stubs.h"

namespace {

constexpr size_t kDisk = 256 * 1024;

// Drive 0 keeps its first disk for the process.
bool RamDiskOpen() {
    // The static runs the open once and keeps its result, so any test can call this first. A
    // second open of drive 0 would be refused.
    static bool opened = diskio_open_ramdisk(0, kDisk) == 0;
    return opened;
}

// The RAM disk outlives each test, so SetUp formats it anew. The fixture's own FATFS object is
// shared with the driver under the mount point /sd.
class FatVfs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(RamDiskOpen());
        ASSERT_EQ(f_mount(&fs_, "/", 0), FR_OK);
        BYTE work[512];
        MKFS_PARM parm{FM_ANY, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("/", &parm, work, sizeof work), FR_OK);
        ASSERT_EQ(f_mount(&fs_, "/", 1), FR_OK);
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_fatfs);
        // The address of fs_ travels as a char pointer in the first field, which is how the driver
        // receives its FATFS object.
        vexo_fs_conf_t conf{reinterpret_cast<char *>(&fs_), 0, "fatfs", "/sd"};
        ASSERT_EQ(vexo_fs_mount(&conf), 0);
        // Drops what the setup logged, so that the checks with logged() see only lines from the
        // test itself.
        vfs_stubs::log_lines().clear();
    }
    void TearDown() override { f_mount(nullptr, "/", 0); }

    static void Put(const char *path, const std::string &data, const char *mode = "wb") {
        int fd = vexo_fs_fopen(path, mode);
        // A descriptor of 0 means that the open failed.
        ASSERT_NE(fd, 0) << path;
        EXPECT_EQ(vexo_fs_fwrite(data.data(), 1, data.size(), fd), data.size());
        vexo_fs_fclose(fd);
    }
    static std::string Get(int fd, size_t max = 4096) {
        std::string s(max, '\0');
        // Shrinks the string to what was really read; at the end of a file it becomes empty. Slurp
        // reads once through this, so it returns at most 4096 bytes.
        s.resize(vexo_fs_fread(s.data(), 1, max, fd));
        return s;
    }
    static std::string Slurp(const char *path) {
        int fd = vexo_fs_fopen(path, "rb");
        if (fd == 0) return "<none>";
        std::string s = Get(fd);
        vexo_fs_fclose(fd);
        return s;
    }

    FATFS fs_;
};

TEST_F(FatVfs, OpenModesFollowStdio) {
    EXPECT_EQ(vexo_fs_fopen("/sd/missing.txt", "r"), 0);
    // The driver sees the path without the /sd prefix, and 4 is FR_NO_FILE.
    EXPECT_TRUE(vfs_stubs::logged("1 fatfs f_open /missing.txt 4"));
    EXPECT_EQ(vexo_fs_fopen("/sd/missing.txt", "r+"), 0) << "r+ needs the file";

    Put("/sd/f.txt", "0123456789");
    int fd = vexo_fs_fopen("/sd/f.txt", "r+");
    ASSERT_NE(fd, 0);
    EXPECT_EQ(vexo_fs_ftell(fd), 0) << "r+ starts at the beginning";
    EXPECT_EQ(vexo_fs_fwrite("ab", 1, 2, fd), 2u);
    // Reading goes on where the write stopped: "ab" replaced bytes 0 and 1, so the next three are
    // "234".
    EXPECT_EQ(Get(fd, 3), "234");
    vexo_fs_fclose(fd);
    EXPECT_EQ(Slurp("/sd/f.txt"), "ab23456789");

    fd = vexo_fs_fopen("/sd/f.txt", "w+");
    ASSERT_NE(fd, 0);
    EXPECT_EQ(vexo_fs_fwrite("new", 1, 3, fd), 3u);
    EXPECT_EQ(vexo_fs_fseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(Get(fd), "new") << "w+ reads";
    vexo_fs_fclose(fd);

    fd = vexo_fs_fopen("/sd/f.txt", "a+");
    ASSERT_NE(fd, 0);
    EXPECT_EQ(vexo_fs_ftell(fd), 3);
    EXPECT_EQ(vexo_fs_fseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(Get(fd, 2), "ne") << "a+ reads from anywhere";
    // The read left the position at 2, yet the "+" must land after "new" and not replace its "w".
    EXPECT_EQ(vexo_fs_fwrite("+", 1, 1, fd), 1u);
    vexo_fs_fclose(fd);
    EXPECT_EQ(Slurp("/sd/f.txt"), "new+") << "and writes at the end";

    fd = vexo_fs_fopen("/sd/created.txt", "a");
    ASSERT_NE(fd, 0) << "a creates";
    EXPECT_EQ(vexo_fs_fseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(vexo_fs_fwrite("x", 1, 1, fd), 1u);
    EXPECT_EQ(Get(fd), "") << "a does not read";
    vexo_fs_fclose(fd);
    Put("/sd/created.txt", "y", "ab");
    EXPECT_EQ(Slurp("/sd/created.txt"), "xy");
}

TEST_F(FatVfs, SeeksAndEnds) {
    Put("/sd/s.bin", std::string(1000, 's'));
    int fd = vexo_fs_fopen("/sd/s.bin", "rb");
    ASSERT_NE(fd, 0);
    EXPECT_EQ(vexo_fs_fseek(fd, -10, SEEK_END), 0);
    // SEEK_END goes to the end whatever the offset, so the position is 1000 and not 990.
    EXPECT_EQ(vexo_fs_ftell(fd), 1000) << "the end, the offset not added";
    EXPECT_EQ(vexo_fs_feof(fd), 1);
    EXPECT_EQ(vexo_fs_getc(fd), -1);
    EXPECT_EQ(vexo_fs_fseek(fd, 10, SEEK_SET), 0);
    // 10 - 4 gives 6, and the getc moves on to 7. A step of -100 would lead before the start, so
    // it is refused and the position stays at 7.
    EXPECT_EQ(vexo_fs_fseek(fd, -4, SEEK_CUR), 0);
    EXPECT_EQ(vexo_fs_ftell(fd), 6);
    EXPECT_EQ(vexo_fs_getc(fd), 's');
    EXPECT_EQ(vexo_fs_fseek(fd, -100, SEEK_CUR), -1);
    EXPECT_EQ(vexo_fs_ftell(fd), 7);
    EXPECT_EQ(vexo_fs_ferror(fd), 0);
    vexo_fs_fclose(fd);
}

TEST_F(FatVfs, ListingsInPiecesAndLongNamesCut) {
    ASSERT_EQ(vexo_fs_mkdir("/sd/dir/"), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 7; i++) {
        names.push_back("entry " + std::to_string(i) + ".txt");
        // File i holds i bytes, so the sizes in the listing show that each name comes with its own
        // entry.
        Put(("/sd/dir/" + names.back()).c_str(), std::string(static_cast<size_t>(i), 'x'));
    }
    ASSERT_EQ(vexo_fs_mkdir("/sd/dir/sub"), 0);
    vexo_fs_dirent_t ents[8];
    // The last two arguments are the first entry wanted and the most to return. The directory has
    // eight entries, seven files and "sub", so the second call, from 5, returns only three.
    ASSERT_EQ(vexo_fs_lsdir("/sd/dir/", ents, 0, 5), 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(ents[i].d_name, names[static_cast<size_t>(i)]);
        EXPECT_EQ(ents[i].d_size, static_cast<size_t>(i));
    }
    ASSERT_EQ(vexo_fs_lsdir("/sd/dir/", ents, 5, 5), 3);
    EXPECT_STREQ(ents[1].d_name, "entry 6.txt");
    EXPECT_STREQ(ents[2].d_name, "sub");
    EXPECT_EQ(ents[2].d_type, VEXO_FS_DIRENT_DIR);
    EXPECT_EQ(vexo_fs_lsdir("/sd/dir/", ents, 9, 5), 0);
    // A missing directory gives 0 just like an exhausted listing; only the log line tells them
    // apart, where 5 is FR_NO_PATH.
    EXPECT_EQ(vexo_fs_lsdir("/sd/nodir/", ents, 0, 5), 0);
    EXPECT_TRUE(vfs_stubs::logged("1 fatfs opendir /nodir/ 5"));

    // 100 characters of 3 bytes: cut at a character boundary below 253.
    std::string cjk;
    for (int i = 0; i < 100; i++)
        cjk += "長";
    // The name is 300 bytes long. 84 whole characters make 252 bytes, and a 253rd would be the
    // first byte of a split character.
    Put(("/sd/" + cjk).c_str(), "c");
    int n = vexo_fs_lsdir("/sd/", ents, 0, 8);
    ASSERT_GT(n, 0);
    std::string listed;
    for (int i = 0; i < n; i++)
        if (ents[i].d_type == VEXO_FS_DIRENT_FILE) listed = ents[i].d_name;
    EXPECT_EQ(listed, cjk.substr(0, 252));
}

TEST_F(FatVfs, PathOperationsAndStatistics) {
    Put("/sd/a.txt", "aaa");
    EXPECT_EQ(vexo_fs_fsize("/sd/a.txt"), 3u);
    EXPECT_EQ(vexo_fs_fexist("/sd/A.TXT"), 1);
    EXPECT_EQ(vexo_fs_fexist("/sd/b.txt"), 0);
    EXPECT_EQ(vexo_fs_rename("/sd/a.txt", "/sd/b.txt"), 0);
    // rename and remove pass the FatFs result through, while mkdir and rmdir turn a failure into
    // -1 and leave the reason in the log, such as 8 for FR_EXIST.
    EXPECT_EQ(vexo_fs_rename("/sd/zz", "/sd/yy"), FR_NO_FILE);
    EXPECT_EQ(vexo_fs_rmdir("/sd/b.txt"), -1) << "rmdir leaves files alone";
    EXPECT_EQ(vexo_fs_fexist("/sd/b.txt"), 1);
    EXPECT_EQ(vexo_fs_mkdir("/sd/d"), 0);
    EXPECT_EQ(vexo_fs_mkdir("/sd/d"), -1);
    EXPECT_TRUE(vfs_stubs::logged("1 fatfs mkdir ret 8"));
    EXPECT_EQ(vexo_fs_rmdir("/sd/d"), 0);
    EXPECT_EQ(vexo_fs_remove("/sd/b.txt"), 0);
    EXPECT_EQ(vexo_fs_remove("/sd/b.txt"), FR_NO_FILE);

    vexo_fs_info_t info;
    ASSERT_EQ(vexo_fs_info("/sd/", &info), 0);
    EXPECT_STREQ(info.filesystem, "fatfs");
    EXPECT_EQ(info.block_size, 512u);
    // Blocks are sectors. n_fatent counts two reserved FAT entries that have no cluster, hence the
    // minus 2.
    EXPECT_EQ(info.total_block, static_cast<size_t>(fs_.csize) * (fs_.n_fatent - 2));
    size_t used = info.block_used;
    Put("/sd/big.bin", std::string(20000, 'b'));
    ASSERT_EQ(vexo_fs_info("/sd/", &info), 0);
    // Space is used in whole clusters, so the size is rounded up: with clusters of one sector,
    // 20000 bytes take 40 blocks.
    EXPECT_EQ(info.block_used, used + (20000 + fs_.csize * 512 - 1) / (fs_.csize * 512) * fs_.csize);

    vexo_fs_conf_t conf{nullptr, 0, "fatfs", "/sd"};
    EXPECT_EQ(vexo_fs_mkfs(&conf), 0);
    EXPECT_TRUE(vfs_stubs::logged("1 fatfs format ret 0"));
    EXPECT_EQ(vexo_fs_fexist("/sd/big.bin"), 0) << "formatted";
    // No mount comes between the format and this write, so the volume must be usable straight
    // away.
    Put("/sd/after.txt", "works");
    EXPECT_EQ(Slurp("/sd/after.txt"), "works");
}

// Uses no fixture, so it opens the disk itself. The zeros it writes to the last sectors don't
// disturb the other tests, which format first.
TEST(RamDisk, TransfersStayInsideTheDisk) {
    ASSERT_TRUE(RamDiskOpen());
    EXPECT_EQ(diskio_open_ramdisk(0, 4096), 3) << "drive 0 keeps its first disk";
    BYTE buf[1024] = {};
    // 512 sectors. Writing two from 510 ends exactly at the last one, while reading two from 511
    // would run one past it.
    LBA_t n = kDisk / 512;
    EXPECT_EQ(disk_write(0, buf, n - 2, 2), RES_OK);
    EXPECT_EQ(disk_read(0, buf, n - 1, 2), RES_PARERR);
    EXPECT_EQ(disk_write(0, buf, n, 1), RES_PARERR);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would pass a plain comparison with the disk
    // size.
    EXPECT_EQ(disk_read(0, buf, 0xFFFFFFFF, 2), RES_PARERR) << "no wrap-around";
    EXPECT_EQ(disk_read(1, buf, 0, 1), RES_NOTRDY);
    LBA_t count = 0;
    EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &count), RES_OK);
    EXPECT_EQ(count, n);
    EXPECT_EQ(disk_ioctl(0, 99, nullptr), RES_ERROR);
    EXPECT_EQ(disk_status(0), 0);
    EXPECT_EQ(disk_initialize(1), STA_NOINIT | STA_NODISK);
}

} // namespace
