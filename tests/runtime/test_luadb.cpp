// The script image: images from the builder (and hand-damaged ones) mounted
// from memory and from the flash window, read through the driver and the VFS.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "core_heap.h"
#include "script_image.h"
#include "sim/board.h"
#include "test_log_capture.h"
#include "vexo_vfs_luadb.h"
#include "zk8810.h"

using runtime_test::OutputCapture;
using vx::scriptimage::File;

namespace {

// Builds script images in memory, mounts them and checks what the driver's function tables hand
// back. A test usually goes from Image() to Mount() and then calls the driver through F() for open
// files and O() for names and listings. Mount() keeps the bytes in area_, and the driver serves
// files straight from there, so a second Mount() in the same test invalidates pointers taken from
// the first. Log lines collect in out_, which a test empties with Take() before the step whose
// output it compares. The last test takes the longer path through the VFS, with the image copied
// into the simulated flash.
class LuadbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vx::sim::board_init({});
        OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE); // the mounted state's heap
    }

    static std::string Image(const std::vector<File> &files) {
        std::string image, error;
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
        // After a failed build the caller goes on with whatever image holds.
        EXPECT_TRUE(vx::scriptimage::build(files, &image, &error)) << error;
        return image;
    }

    // Mounts image inside an area of area_len bytes (the image, then 0xFF).
    luadb_fs_t *Mount(const std::string &image, size_t area_len = 0) {
        // A copy held by the fixture: the mounted files point into these bytes, so they must
        // outlive the returned pointer. With area_len at 0 or below the image's size nothing is
        // appended and the area ends where the image ends.
        area_ = image;
        if (area_len > image.size()) area_.append(area_len - image.size(), '\xFF');
        return vexo_luadb_mount_area(reinterpret_cast<const uint8_t *>(area_.data()), area_.size());
    }

    static const vexo_vfs_file_opts_t &F() { return vfs_fs_luadb.fopts; }
    static const vexo_vfs_opts_t &O() { return vfs_fs_luadb.opts; }

    std::string area_;
    OutputCapture out_;
};

// The sizes 12, 300 and 0 return as expected numbers in the tests below. 300 does not fit in one
// byte of the size field, and the empty file checks that a size of 0 is still a file that exists.
const std::vector<File> kThree = {
    {"main.lua", "print('hi')\n"}, {"data.bin", std::string(300, '\x5A')}, {"empty.txt", ""}};

TEST_F(LuadbTest, FilesAreServedInPlace) {
    luadb_fs_t *fs = Mount(Image(kThree));
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->version, 1);
    ASSERT_EQ(fs->filecount, 3);
    void *fp = F().fopen(fs, "main.lua", "rb");
    ASSERT_NE(fp, nullptr);
    char buf[64] = {};
    // 64 bytes are asked for and 12 exist, so the read is short. The zeroed buffer supplies the
    // terminator that the string comparison needs.
    EXPECT_EQ(F().fread(fs, buf, 1, sizeof buf, fp), 12u);
    EXPECT_STREQ(buf, "print('hi')\n");
    EXPECT_TRUE(F().feof(fs, fp));
    EXPECT_EQ(F().getc(fs, fp), -1);
    // mmap: the bytes where they lie in the area, no copy.
    const char *mapped = static_cast<const char *>(F().mmap(fs, fp));
    ASSERT_NE(mapped, nullptr);
    EXPECT_GE(mapped, area_.data());
    EXPECT_LT(mapped, area_.data() + area_.size());
    // The handle stands at the end after the read, yet the mapping starts at the file's first
    // byte: mmap does not depend on the position.
    EXPECT_EQ(std::string(mapped, 12), "print('hi')\n");
    EXPECT_EQ(F().fclose(fs, fp), 0);
    EXPECT_EQ(F().mmap(fs, fp), nullptr) << "closed handle";
    EXPECT_EQ(O().fsize(fs, "data.bin"), 300u);
    EXPECT_EQ(O().fsize(fs, "empty.txt"), 0u);
    EXPECT_TRUE(O().fexist(fs, "empty.txt"));
    // A prefix of main.lua must not match; names are compared whole.
    EXPECT_FALSE(O().fexist(fs, "main"));
    EXPECT_EQ(F().fopen(fs, "missing.lua", "r"), nullptr);
}

TEST_F(LuadbTest, ReadsAndSeeksStayInsideTheFile) {
    luadb_fs_t *fs = Mount(Image(kThree));
    ASSERT_NE(fs, nullptr);
    void *fp = F().fopen(fs, "data.bin", "r");
    ASSERT_NE(fp, nullptr);
    char buf[100];
    // The rows run in order on one handle, so those with origin 1 depend on the row before. From
    // 10, -20 gives -10 and is held at 0; from 290, +5 gives 295, and +50 from there gives 345,
    // held at the size 300. Moving a row changes the expected positions.
    struct Case {
        long offset;
        int origin;
        long pos;
    } seeks[] = {
        {-5, 2, 300},               // the end, the offset not added
        {10, 0, 10},   {-20, 1, 0}, // before the start: 0
        {500, 0, 300},              // past the end: the size
        {-1, 0, 0},    {290, 0, 290}, {5, 1, 295}, {50, 1, 300},
    };
    for (const Case &c : seeks) {
        EXPECT_EQ(F().fseek(fs, fp, c.offset, c.origin), 0);
        EXPECT_EQ(F().ftell(fs, fp), c.pos) << c.offset << " from " << c.origin;
    }
    // Position 290 of 300 leaves 10 bytes for the first read and none for the second.
    F().fseek(fs, fp, 290, 0);
    EXPECT_EQ(F().fread(fs, buf, 1, 100, fp), 10u);
    EXPECT_EQ(F().fread(fs, buf, 1, 100, fp), 0u);
    F().fseek(fs, fp, 0, 0);
    // The result counts bytes, 25 x 4 = 100, where the C library's fread would return the 4 items.
    EXPECT_EQ(F().fread(fs, buf, 25, 4, fp), 100u) << "size x nmemb bytes";
    EXPECT_EQ(F().getc(fs, fp), 0x5A);
    // Handles are slot numbers in pointer form, so a made-up 5 can be passed without being
    // dereferenced.
    EXPECT_EQ(F().fseek(fs, reinterpret_cast<void *>(5), 0, 0), -1) << "a slot not open";
}

TEST_F(LuadbTest, SevenOpenFilesAtMost) {
    luadb_fs_t *fs = Mount(Image(kThree));
    ASSERT_NE(fs, nullptr);
    std::vector<void *> open;
    for (int i = 0; i < 7; i++) {
        void *fp = F().fopen(fs, "main.lua", "r");
        ASSERT_NE(fp, nullptr) << i;
        open.push_back(fp);
    }
    EXPECT_EQ(F().fopen(fs, "main.lua", "r"), nullptr);
    // With the other six slots taken, the fourth is the one free, so the next open returns the
    // same handle value even though it names another file.
    F().fclose(fs, open[3]);
    EXPECT_EQ(F().fopen(fs, "data.bin", "r"), open[3]) << "the freed slot is reused";
}

TEST_F(LuadbTest, WriteModesOpenForReadingWithAWarning) {
    luadb_fs_t *fs = Mount(Image(kThree));
    ASSERT_NE(fs, nullptr);
    // Drops what the mount printed, so that the comparison below sees the output of fopen alone.
    out_.Take();
    void *fp = F().fopen(fs, "main.lua", "w+");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(out_.Take(), "W/luadb /luadb is readonly main.lua w+\n");
    // The mode w+ is accepted, but the table has no entry to write with, so callers must check for
    // null before calling it.
    EXPECT_EQ(vfs_fs_luadb.fopts.fwrite, nullptr);
    EXPECT_EQ(vfs_fs_luadb.opts.remove, nullptr);
}

TEST_F(LuadbTest, ListsEveryFileAndReportsUsage) {
    luadb_fs_t *fs = Mount(Image(kThree));
    ASSERT_NE(fs, nullptr);
    vexo_fs_dirent_t ents[4];
    // The image has no directories: the path is ignored, and a listing of an unknown one still
    // returns the three files.
    ASSERT_EQ(O().lsdir(fs, "any/dir", ents, 0, 4), 3);
    EXPECT_STREQ(ents[0].d_name, "main.lua");
    EXPECT_STREQ(ents[2].d_name, "empty.txt");
    EXPECT_EQ(ents[1].d_type, VEXO_FS_DIRENT_FILE);
    // The last two arguments are the first index and the room in ents: from 1 with room for one
    // gives data.bin alone, and starting at 3, the file count, gives 0 entries.
    ASSERT_EQ(O().lsdir(fs, "", ents, 1, 1), 1);
    EXPECT_STREQ(ents[0].d_name, "data.bin");
    EXPECT_EQ(O().lsdir(fs, "", ents, 3, 4), 0);
    vexo_fs_info_t info;
    ASSERT_EQ(O().info(fs, "", &info), 0);
    EXPECT_STREQ(info.filesystem, "luadb");
    EXPECT_EQ(info.block_size, 512u);
    EXPECT_EQ(info.total_block, 1024u) << "the 512 KiB script area";
    // From the first file's data to the end of the last one's: 12 + 300
    // bytes of data and the heads between them.
    EXPECT_EQ(info.block_used, 2u);
}

// Damage one image in place; each must be refused, some with their log line.
TEST_F(LuadbTest, DamagedImagesAreRefused) {
    // The offsets below hold for this name: its eight letters put the size record at 30 + 2 + 8 =
    // 40. A name of another length would make the patches hit the wrong bytes.
    const std::string good = Image({{"main.lua", "x = 1"}});
    // Header: 01 04 magic, 02 02 version, 03 04 head size, 04 02 count, FE 02.
    // Entry: 01 04 magic at 24, 02 08 name at 30, 03 04 size at 40, FE 02 at 46.
    auto patched = [&](size_t at, std::string bytes) {
        // Overwrites as many bytes as it is given, so the length stays the same. Patches that
        // begin with a zero byte must pass an explicit length, since a plain literal would end at
        // the first zero and patch nothing.
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    // Numbers are stored low byte first: 01 04 in the count is 0x0401 = 1,025, and 00 10 00 00 in
    // the size is 4,096 bytes, in an area of only 55.
    struct Case {
        const char *what;
        std::string image;
        const char *log; // nullptr: refused without a line
    } cases[] = {
        {"magic 5A A5 5A A4", patched(2, "\x5A\xA5\x5A\xA4"), "W/luadb Bad LuaDB\n"},
        {"magic of length 3", patched(1, "\x03"), "W/luadb Bad LuaDB\n"},
        {"version of length 4", patched(7, "\x04"), "W/luadb Bad LuaDB\n"},
        {"end record of length 3", patched(21, "\x03"), "W/luadb Bad LuaDB\n"},
        {"version 0", patched(8, std::string("\0\0", 2)), "W/luadb miss DB version\n"},
        {"head size 0", patched(12, std::string(4, '\0')), "W/luadb miss DB headsize\n"},
        {"file count 0", patched(18, std::string("\0\0", 2)), "W/luadb miss DB filecount\n"},
        {"1,025 files", patched(18, "\x01\x04"), "W/luadb too many file in LuaDB\n"},
        {"file record out of order", patched(24, "\x03"), nullptr},
        {"size record of length 2", patched(41, "\x02"), nullptr},
        {"file past the area", patched(42, std::string("\x00\x10\x00\x00", 4)), nullptr},
        {"fewer files than counted", patched(18, "\x02\x00"), nullptr},
        {"erased area", std::string(64, '\xFF'), "W/luadb Bad LuaDB\n"},
        {"header cut by the area's end", good.substr(0, 9), "W/luadb Bad LuaDB\n"},
    };
    for (const Case &c : cases) {
        out_.Take();
        // The area ends exactly with the image, so no 0xFF padding follows the damaged bytes.
        EXPECT_EQ(Mount(c.image, c.image.size()), nullptr) << c.what;
        EXPECT_EQ(out_.Take(), c.log ? c.log : "") << c.what;
    }
    // Mounting the unpatched bytes in the same way shows that the refusals come from the patches.
    EXPECT_NE(Mount(good, good.size()), nullptr) << "the undamaged image";
}

TEST_F(LuadbTest, NamesAreBounded) {
    std::string image = Image({{std::string(31, 'n'), "1"}});
    luadb_fs_t *fs = Mount(image);
    ASSERT_NE(fs, nullptr);
    EXPECT_TRUE(O().fexist(fs, std::string(31, 'n').c_str()));
    // The same image with a 32-byte name (hand-made: the builder refuses it).
    std::string long_name = image;
    // Byte 31 is the length in the name record that starts at 30. Raising it from 31 to 32 and
    // inserting one more letter keeps the records after it in step, so the name's length is the
    // only thing wrong.
    long_name.replace(31, 1, "\x20");
    long_name.insert(32, "n");
    EXPECT_EQ(Mount(long_name), nullptr);
    std::string error, unused;
    EXPECT_FALSE(vx::scriptimage::build({{std::string(32, 'n'), "1"}}, &unused, &error));
    EXPECT_FALSE(vx::scriptimage::build({{"", "1"}}, &unused, &error));
}

TEST_F(LuadbTest, BuilderRefusesWhatTheAreaCannotHold) {
    std::string image, error;
    // The data alone fills the area, which leaves no room for the heads.
    EXPECT_FALSE(
        vx::scriptimage::build({{"big.bin", std::string(vx::scriptimage::kAreaSize, 'b')}}, &image, &error));
    EXPECT_NE(error.find("512 KiB"), std::string::npos) << error;
    EXPECT_FALSE(vx::scriptimage::build({}, &image, &error));
    EXPECT_FALSE(vx::scriptimage::build(std::vector<File>(1025, {"f", "1"}), &image, &error));
    // The largest single file that fits: the area less the heads.
    constexpr size_t kHeads = 24 + 6 + (2 + 1) + 6 + 4;
    // The heads take 24 + 6 + 3 + 6 + 4 = 43 bytes, so of 524,288 bytes 524,245 are left for data.
    // One byte more would not fit.
    ASSERT_TRUE(vx::scriptimage::build({{"f", std::string(vx::scriptimage::kAreaSize - kHeads, 'f')}}, &image,
                                       &error))
        << error;
    EXPECT_EQ(image.size(), vx::scriptimage::kAreaSize);
    luadb_fs_t *fs = Mount(image, image.size());
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->files[0].size, vx::scriptimage::kAreaSize - kHeads);
}

// In the flash window at 0x01300000 through the VFS, as the runtime mounts it.
TEST_F(LuadbTest, MountedFromFlashThroughTheFileSystem) {
    std::string image = Image(kThree);
    // Must come before the mount, which reads the heads from flash.
    memcpy(vx::sim::flash_memory() + vx::scriptimage::kAreaOffset, image.data(), image.size());
    vexo_vfs_init(nullptr);
    // The mount finds the driver by the name "luadb" in conf, so it has to be registered first.
    ASSERT_EQ(vexo_vfs_reg(&vfs_fs_luadb), 0);
    // The first field carries the flash address itself in pointer form and not a path.
    vexo_fs_conf_t conf = {reinterpret_cast<char *>(static_cast<uintptr_t>(VEXO_LUADB_ADDR)), 0, "luadb",
                           "/luadb/"};
    ASSERT_EQ(vexo_fs_mount(&conf), 0);
    int fd = vexo_fs_fopen("/luadb/main.lua", "rb");
    ASSERT_NE(fd, 0);
    auto mapped = reinterpret_cast<uintptr_t>(vexo_fs_mmap(fd));
    EXPECT_GT(mapped, VEXO_LUADB_ADDR);
    // The first file's data starts at 24 + 6 + 10 + 6 + 4 = 50, well inside the first 0x100 bytes,
    // so the pointer leads into flash and not to a copy.
    EXPECT_LT(mapped, VEXO_LUADB_ADDR + 0x100);
    vexo_fs_fclose(fd);
    vexo_fs_dirent_t ents[8];
    ASSERT_EQ(vexo_fs_lsdir("/luadb/", ents, 0, 8), 3);
    EXPECT_EQ(ents[0].d_size, 12u);
    EXPECT_EQ(ents[1].d_size, 300u);
    EXPECT_EQ(ents[2].d_size, 0u);
    EXPECT_EQ(vexo_fs_fsize("/luadb/data.bin"), 300u);
}

} // namespace
