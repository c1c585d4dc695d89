// Volumes made by mkfs.fat (FAT12, FAT16, FAT32) and by our own format, read
// and written through the FAT layer and checked by tools no one here wrote:
// fsck.fat -n finds them clean, mtools lists and reads our files (long and
// non-ASCII names included), and files mtools placed read back identical.
#include <fstream>
#include <sstream>

#include "fat_helpers.h"
#include "test_disk.h"

namespace {

using namespace fat;

// FAT width and image size in KiB, both handed to mkfs.fat.
struct FatType {
    int bits;
    int kib;
};

// The width alone is a unique test name only while each width occurs once in the list of
// parameters.
std::string PrintType(const ::testing::TestParamInfo<FatType> &info) {
    return "FAT" + std::to_string(info.param.bits);
}

std::string HostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Inserting an empty buffer sets the fail bit on ss and not on in, so an empty file gives ""
    // and only a failed open gives "<missing>". The check of empty.dat depends on this.
    return in ? ss.str() : "<missing>";
}

// A clean report: exit code 0 and nothing fsck would change.
void ExpectClean(const std::string &image) {
    CommandOutput r = Fsck(image);
    EXPECT_EQ(r.code, 0) << r.out;
    // The search is case-sensitive, hence the two spellings of some words. A match anywhere in the
    // report fails the check, even with exit code 0.
    for (const char *bad :
         {"differ", "Wrong", "wrong", "lost", "Lost", "Free cluster summary", "Reclaim", "bad"})
        EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << " in\n" << r.out;
}

// Each test starts with a fresh mkfs.fat volume held twice: as a host file for the tools and as
// the test disk for the FAT layer. Neither follows the other: Save copies the disk to the file,
// and test_disk::load copies the file to the disk.
class FatImage : public ::testing::TestWithParam<FatType> {
  protected:
    void SetUp() override {
        image_ = tmp_ / "fat.img";
        ASSERT_TRUE(MkfsFat(image_, GetParam().bits, GetParam().kib));
        ASSERT_TRUE(test_disk::load(image_));
    }
    // The FAT layer keeps a pointer to the mounted FATFS, so fs_ is unregistered before the
    // fixture is destroyed.
    void TearDown() override { f_mount(nullptr, "", 0); }
    // Unmounts before writing the file, so a test that wants to go on with the volume has to mount
    // it again.
    void Save() {
        ASSERT_EQ(f_mount(nullptr, "", 0), FR_OK);
        ASSERT_TRUE(test_disk::save(image_));
    }

    TempDir tmp_;
    std::string image_;
    FATFS fs_;
};

TEST_P(FatImage, OurFilesAreReadByMtoolsAndTheVolumeStaysClean) {
    ASSERT_EQ(test_disk::mount(&fs_), FR_OK);
    // Checks that the mount recognises the width mkfs.fat was asked for.
    EXPECT_EQ(fs_.fs_type, GetParam().bits == 12 ? FS_FAT12 : GetParam().bits == 16 ? FS_FAT16 : FS_FAT32);
    std::map<std::string, std::string> files = {
        {"hello.txt", "hello\n"},
        {"A long file name with spaces.text", RandomBytes(3000, 1)},
        {"Ünïcödé 文件.txt", "non-ASCII name\n"},
        {"docs/nested dir/deep.bin", RandomBytes(70000, 3)},
        {"empty.dat", ""},
    };
    // Enough long names to grow the directory across clusters.
    for (int i = 0; i < 60; i++)
        files["many/file number " + std::to_string(i) + " with a long name.txt"] = std::to_string(i * i);
    // WriteFile does not create parent directories, so all of them must exist before the loop. The
    // second call also covers a path with leading and trailing slashes.
    ASSERT_EQ(f_mkdir("docs"), FR_OK);
    ASSERT_EQ(f_mkdir("/docs/nested dir/"), FR_OK);
    // Names of 34 or 35 characters take three long-name entries and a short one, 128 bytes in all.
    // Sixty of them plus "." and ".." need 60 * 128 + 64 = 7744 bytes.
    ASSERT_EQ(f_mkdir("many"), FR_OK);
    for (const auto &[name, data] : files)
        ASSERT_EQ(WriteFile(name, data), FR_OK) << name;
    // mtools drops characters outside the BMP, so this one is read back here.
    ASSERT_EQ(WriteFile("emoji 😀.bin", "surrogate pair"), FR_OK);

    DWORD free_clst = 0;
    FATFS *vol = nullptr;
    ASSERT_EQ(f_getfree("", &free_clst, &vol), FR_OK);
    // Cluster numbers start at 2, so n_fatent is two more than the number of data clusters.
    long long total_sectors = static_cast<long long>(vol->csize) * (vol->n_fatent - 2);
    long long free_bytes = static_cast<long long>(vol->csize) * free_clst * 512;
    // Taken while the volume is mounted, as Save unmounts it before the comparisons below.
    UINT csize = vol->csize;
    Save();

    ExpectClean(image_);
    EXPECT_EQ(total_sectors, MinfoClusters(image_) * csize) << "getfree's total against minfo";
    EXPECT_EQ(free_bytes, MdirBytesFree(image_)) << "getfree's free against mdir";

    std::string out = tmp_ / "out";
    RunCommand("mkdir -p " + Quote(out));
    // The quotes keep the shell from expanding the pattern, which mcopy matches inside the image.
    // -s descends into directories and -n suppresses the question before overwriting.
    CommandOutput cp = Tool("mcopy -s -n -i " + Quote(image_) + " '::/*' " + Quote(out + "/"));
    ASSERT_EQ(cp.code, 0) << cp.out;
    for (const auto &[name, data] : files)
        EXPECT_EQ(HostFile(out + "/" + name), data) << name;

    CommandOutput t = Tool("mtype -i " + Quote(image_) + " " + Quote("::/Ünïcödé 文件.txt"));
    EXPECT_EQ(t.out, "non-ASCII name\n");
    CommandOutput dir = Tool("mdir -i " + Quote(image_) + " ::/many");
    EXPECT_NE(dir.out.find("62 files"), std::string::npos) << dir.out; // with . and ..
    CommandOutput root = Tool("mdir -i " + Quote(image_) + " ::");
    EXPECT_NE(root.out.find("Ünïcödé 文件.txt"), std::string::npos) << root.out;
    EXPECT_NE(root.out.find("A long file name with spaces.text"), std::string::npos) << root.out;

    // Reads back from the saved file rather than from what was left in memory.
    ASSERT_TRUE(test_disk::load(image_));
    ASSERT_EQ(test_disk::mount(&fs_), FR_OK);
    // The emoji takes two UTF-16 units in a long name, and the upper-case letters show that
    // matching around it still ignores case.
    EXPECT_EQ(ReadFile("EMOJI 😀.BIN").value_or("<none>"), "surrogate pair");
}

TEST_P(FatImage, FilesPlacedByMcopyReadBackIdentical) {
    std::string big = RandomBytes(100000, 7), greet = "Grüße aus dem Süden\n";
    std::ofstream(tmp_ / "big.bin", std::ios::binary) << big;
    std::ofstream(tmp_ / "Grüße.txt", std::ios::binary) << greet;
    std::ofstream(tmp_ / "x.txt", std::ios::binary) << "in a directory";
    // Sub is created before the files are copied, which puts it first in the listing checked
    // below.
    ASSERT_EQ(Tool("mmd -i " + Quote(image_) + " ::/Sub").code, 0);
    ASSERT_EQ(Tool("mcopy -i " + Quote(image_) + " " + Quote(tmp_ / "big.bin") + " " +
                   Quote(tmp_ / "Grüße.txt") + " ::/")
                  .code,
              0);
    ASSERT_EQ(Tool("mcopy -i " + Quote(image_) + " " + Quote(tmp_ / "x.txt") + " ::/Sub/").code, 0);
    // SetUp loaded the image before mtools changed the file, so the test disk has to be loaded
    // again.
    ASSERT_TRUE(test_disk::load(image_));
    ASSERT_EQ(test_disk::mount(&fs_), FR_OK);

    EXPECT_EQ(ReadFile("big.bin").value_or("<none>"), big);
    // Ignoring case does not turn ß into ss, in either case of the other letters, so these two
    // names find nothing.
    EXPECT_EQ(ReadFile("/grüsse.txt").value_or("<none>"), "<none>");
    EXPECT_EQ(ReadFile("/GRÜSSE.TXT").value_or("<none>"), "<none>");
    EXPECT_EQ(ReadFile("/grüße.txt").value_or("<none>"), greet) << "long names match without regard to case";
    EXPECT_EQ(ReadFile("sub/X.TXT").value_or("<none>"), "in a directory");
    // List keeps directory order: Sub first, then the files in the order mcopy was given them.
    EXPECT_EQ(List("/"), (std::vector<std::string>{"Sub/", "big.bin", "Grüße.txt"}));

    DWORD free_clst = 0;
    FATFS *vol = nullptr;
    ASSERT_EQ(f_getfree("", &free_clst, &vol), FR_OK);
    long long free_bytes = static_cast<long long>(vol->csize) * free_clst * 512;
    Save();
    // The test only read from the volume, so the count taken before saving must still match the
    // image.
    EXPECT_EQ(free_bytes, MdirBytesFree(image_));
    ExpectClean(image_);
}

// A FAT volume's type follows from its number of clusters, so a changed size must still suit the
// width beside it.
INSTANTIATE_TEST_SUITE_P(MkfsFat, FatImage,
                         ::testing::Values(FatType{12, 1440}, FatType{16, 20000}, FatType{32, 66000}),
                         PrintType);

// Our format, for each size class, as fsck.fat and mtools see it.
TEST(FatMkfs, OwnFormatIsCleanAndUsableByMtools) {
    // The rows pin the limits: 127 sectors are refused and 128 accepted, and 163840 sectors become
    // FAT32 when the choice is free but FAT16 under FM_FAT. 2880 sectors are too few for FAT32.
    struct Case {
        DWORD sectors;
        BYTE fmt;
        FRESULT result;
        const char *type; // minfo's disk type
    } cases[] = {
        {127, FM_ANY, FR_MKFS_ABORTED, nullptr},
        {128, FM_ANY, FR_OK, "FAT12"},
        {2880, FM_ANY, FR_OK, "FAT12"},
        {65536, FM_ANY, FR_OK, "FAT16"},
        {163840, FM_ANY, FR_OK, "FAT32"},
        {163840, FM_FAT, FR_OK, "FAT16"},
        {2880, FM_FAT32, FR_MKFS_ABORTED, nullptr},
        {2880, FM_EXFAT, FR_MKFS_ABORTED, nullptr},
    };
    TempDir tmp;
    std::string image = tmp / "own.img";
    std::ofstream(tmp / "note.txt") << "placed by mcopy";
    FATFS fs;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors, fmt " + std::to_string(c.fmt));
        test_disk::reset(c.sectors);
        // Option 0 only registers the work area and leaves the real mount for later, so this
        // succeeds on a disk without a file system.
        ASSERT_EQ(f_mount(&fs, "", 0), FR_OK);
        BYTE work[1024];
        MKFS_PARM parm{c.fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("", &parm, work, sizeof work), c.result);
        // A refused format leaves no volume to check, and type is null in those rows, so it must
        // not reach the comparison below.
        if (c.result != FR_OK) continue;
        ASSERT_EQ(WriteFile("Our file.txt", "written by us"), FR_OK);
        ASSERT_EQ(f_mount(nullptr, "", 0), FR_OK);
        ASSERT_TRUE(test_disk::save(image));
        // Checked before and after mcopy, so a fault in our format shows apart from one that
        // appears when mtools adds a file.
        ExpectClean(image);
        std::string info = Tool("minfo -i " + Quote(image) + " ::").out;
        EXPECT_NE(info.find(std::string("disk type=\"") + c.type), std::string::npos) << info;
        EXPECT_EQ(Tool("mtype -i " + Quote(image) + " '::/Our file.txt'").out, "written by us");
        ASSERT_EQ(Tool("mcopy -i " + Quote(image) + " " + Quote(tmp / "note.txt") + " ::/").code, 0);
        ExpectClean(image);
        ASSERT_TRUE(test_disk::load(image));
        ASSERT_EQ(test_disk::mount(&fs), FR_OK);
        EXPECT_EQ(ReadFile("NOTE.TXT").value_or("<none>"), "placed by mcopy");
    }
    // The last row is refused and skips the unmount in the loop, so the local fs is unregistered
    // here before it goes out of scope.
    f_mount(nullptr, "", 0);
}

} // namespace
