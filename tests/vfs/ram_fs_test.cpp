// RAM files at "/ram/" through the VFS: open modes, positions, growth,
// remove/rename/truncate results, the slot limit and handles that outlive
// their file.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "vexo_fs.h"
#include "vfs_stubs.h"

namespace {

// Gives each test a freshly initialised VFS with "/ram/" mounted. Tests here count directory
// entries and slots from zero, so no file of an earlier test may be left when one starts.
class RamFs : public ::testing::Test {
  protected:
    void SetUp() override {
        vexo_vfs_init(nullptr);
        vexo_vfs_reg(&vfs_fs_ram);
        vexo_fs_conf_t conf{nullptr, 0, "ram", "/ram/"};
        ASSERT_EQ(vexo_fs_mount(&conf), 0);
    }
    // Runs even when an ASSERT has ended the test body early, so an allocation limit set in one
    // test cannot reach the next.
    void TearDown() override { vfs_stubs::set_alloc_budget(-1); }

    // Creates the file or replaces its whole text. The ASSERTs return from put only: the calling
    // test is marked as failed but goes on. An empty text is fine, since writing 0 bytes is
    // expected to report 0.
    static void put(const char *path, const std::string &text) {
        int fd = vexo_fs_fopen(path, "w+");
        ASSERT_GT(fd, 0);
        ASSERT_EQ(vexo_fs_fwrite(text.data(), 1, text.size(), fd), text.size());
        vexo_fs_fclose(fd);
    }
    static std::string get(const char *path) {
        int fd = vexo_fs_fopen(path, "rb");
        if (fd == 0) return "<none>";
        // Filled with '?' so that bytes a read failed to deliver show up in the caller's
        // comparison.
        std::string text(vexo_fs_fsize(path), '?');
        // The count goes ten past the file's size: the read has to stop at the end of the file and
        // report only the bytes it delivered.
        EXPECT_EQ(vexo_fs_fread(text.data(), 1, text.size() + 10, fd), text.size());
        vexo_fs_fclose(fd);
        return text;
    }
};

// What each mode does to an existing 10-byte file and to a missing one. Every
// "w" mode empties the file, as in stdio: a shorter new text must not keep
// the old one's tail.
TEST_F(RamFs, OpenModes) {
    struct {
        const char *mode;
        bool opens_existing;
        long start;        // position in the existing file
        size_t size_after; // of the existing file after opening
        bool creates;      // a missing file
        bool reads;        // reading the existing file gives bytes
    } cases[] = {
        {"r", true, 0, 10, false, true},     {"rb", true, 0, 10, false, true},
        {"r+", true, 0, 10, true, true},     {"rb+", true, 0, 10, true, true},
        {"r+b", true, 0, 10, true, true},    {"w", true, 0, 0, true, false},
        {"wb", true, 0, 0, true, false},     {"w+", true, 0, 0, true, false},
        {"wb+", true, 0, 0, true, false},    {"w+b", true, 0, 0, true, false},
        {"a", true, 10, 10, false, false},   {"ab", true, 10, 10, false, false},
        {"a+", true, 10, 10, false, false},  {"ab+", true, 10, 10, false, false},
        {"x", false, 0, 10, false, false},   {"rw", false, 0, 10, false, false},
        {"r++", false, 0, 10, false, false}, {"", false, 0, 10, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        put("/ram/f", "0123456789");
        int fd = vexo_fs_fopen("/ram/f", c.mode);
        EXPECT_EQ(fd != 0, c.opens_existing);
        if (fd != 0) {
            EXPECT_EQ(vexo_fs_ftell(fd), c.start);
            EXPECT_EQ(vexo_fs_fsize("/ram/f"), c.size_after);
            char ch;
            // The read starts where the mode left the position. The "w" modes find an empty file
            // and the "a" modes stand at 10 of 10, so both get nothing, while the "r" modes get
            // the first byte.
            EXPECT_EQ(vexo_fs_fread(&ch, 1, 1, fd) == 1, c.reads);
            vexo_fs_fclose(fd);
        }
        // Removing the file first makes the second half start without it. The same mode now shows
        // whether it creates a file, and fexist has to agree with the handle.
        vexo_fs_remove("/ram/f");
        fd = vexo_fs_fopen("/ram/f", c.mode);
        EXPECT_EQ(fd != 0, c.creates);
        EXPECT_EQ(vexo_fs_fexist("/ram/f"), c.creates ? 1 : 0);
        vexo_fs_fclose(fd);
        vexo_fs_remove("/ram/f");
    }
}

TEST_F(RamFs, WriteOverAFileWithWOrWPlusLeavesOnlyTheNewText) {
    std::string hundred(100, 'x');
    put("/ram/f", hundred);
    int fd = vexo_fs_fopen("/ram/f", "w");
    EXPECT_EQ(vexo_fs_fwrite("abcdefghij", 1, 10, fd), 10u);
    vexo_fs_fclose(fd);
    EXPECT_EQ(get("/ram/f"), "abcdefghij");
    put("/ram/f", hundred);
    fd = vexo_fs_fopen("/ram/f", "w+");
    // The result counts bytes, not items: five items of two bytes give 10, where fwrite of stdio
    // would give 5.
    EXPECT_EQ(vexo_fs_fwrite("abcdefghij", 2, 5, fd), 10u);
    vexo_fs_fclose(fd);
    EXPECT_EQ(get("/ram/f"), "abcdefghij");
}

TEST_F(RamFs, SeekClampsToTheFileAndCountsTheEndLikeStdio) {
    put("/ram/f", "0123456789");
    int fd = vexo_fs_fopen("/ram/f", "r+");
    // The rows run in order on one handle, so a SEEK_CUR row depends on the row before it: 4 plus
    // 3 gives 7. Targets outside the file are clamped and still return 0: 5 past the end would be
    // 15 and becomes 10, and 99 back from 10 becomes 0.
    struct {
        long offset;
        int origin;
        long pos;
    } cases[] = {
        {4, SEEK_SET, 4},  {3, SEEK_CUR, 7},   {-5, SEEK_END, 5},  {5, SEEK_END, 10},
        {-3, SEEK_SET, 0}, {99, SEEK_SET, 10}, {-99, SEEK_CUR, 0}, {0, SEEK_END, 10},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vexo_fs_fseek(fd, c.offset, c.origin), 0);
        EXPECT_EQ(vexo_fs_ftell(fd), c.pos) << c.offset << " from " << c.origin;
    }
    // The last row left the position at 10. That alone makes feof true here, without a read that
    // ran into the end, which stdio would need.
    EXPECT_EQ(vexo_fs_feof(fd), 1);
    EXPECT_EQ(vexo_fs_getc(fd), -1);
    vexo_fs_fseek(fd, -1, SEEK_END);
    EXPECT_EQ(vexo_fs_getc(fd), '9');
    vexo_fs_fclose(fd);
}

TEST_F(RamFs, WriteBehindAShrunkFileFillsTheGapWithZeros) {
    put("/ram/f", "0123456789");
    int fd = vexo_fs_fopen("/ram/f", "r+");
    // The handle keeps position 8 while the file shrinks to 3 bytes under it. The write then lands
    // at 8 and 9, the size becomes 10, and bytes 3 to 7 are the gap.
    vexo_fs_fseek(fd, 8, SEEK_SET);
    EXPECT_EQ(vexo_fs_truncate("/ram/f", 3), 0);
    EXPECT_EQ(vexo_fs_fwrite("AB", 1, 2, fd), 2u);
    vexo_fs_fclose(fd);
    // The length 10 is given because a string built from the literal alone would end at the first
    // zero byte.
    EXPECT_EQ(get("/ram/f"), std::string("012\0\0\0\0\0AB", 10));
}

TEST_F(RamFs, RemoveRenameTruncateReportWhatTheyDid) {
    put("/ram/a", "aaaa");
    put("/ram/b", "bb");
    EXPECT_EQ(vexo_fs_remove("/ram/none"), -1);
    EXPECT_EQ(vexo_fs_rename("/ram/none", "/ram/c"), -1);
    // The new name has 34 characters, more than the 31 allowed. It has a result of its own, -2,
    // apart from the -1 for a missing source, and the file keeps its old name, as the reads below
    // show.
    EXPECT_EQ(vexo_fs_rename("/ram/a", "/ram/0123456789012345678901234567890123"), -2);
    EXPECT_EQ(vexo_fs_truncate("/ram/none", 0), -1);
    EXPECT_EQ(vexo_fs_truncate("/ram/a", 9), -1); // only shrinks
    EXPECT_EQ(get("/ram/a"), "aaaa");
    // Truncating to the present size is no growth and therefore succeeds.
    EXPECT_EQ(vexo_fs_truncate("/ram/a", 4), 0);
    EXPECT_EQ(vexo_fs_truncate("/ram/a", 1), 0);
    EXPECT_EQ(get("/ram/a"), "a");
    // Renaming onto an existing name replaces that file: names stay unique.
    EXPECT_EQ(vexo_fs_rename("/ram/a", "/ram/b"), 0);
    EXPECT_EQ(vexo_fs_fexist("/ram/a"), 0);
    EXPECT_EQ(get("/ram/b"), "a");
    vexo_fs_dirent_t ents[8];
    EXPECT_EQ(vexo_fs_lsdir("/ram/", ents, 0, 8), 1);
    EXPECT_EQ(vexo_fs_remove("/ram/b"), 0);
    EXPECT_EQ(vexo_fs_remove("/ram/b"), -1);
}

TEST_F(RamFs, EightFilesAtMostAndANameOf31Characters) {
    char path[32];
    for (int i = 0; i < 8; i++) {
        snprintf(path, sizeof(path), "/ram/f%d", i);
        // File i gets i times 300 bytes, so f0 is empty and still takes up a slot.
        put(path, std::string(static_cast<size_t>(i) * 300, 'z'));
    }
    EXPECT_EQ(vexo_fs_fopen("/ram/ninth", "w"), 0);
    vexo_fs_remove("/ram/f3");
    int fd = vexo_fs_fopen("/ram/ninth", "w");
    EXPECT_GT(fd, 0);
    vexo_fs_fclose(fd);

    vexo_fs_dirent_t ents[8];
    ASSERT_EQ(vexo_fs_lsdir("/ram/", ents, 2, 3), 3); // slot order, the new file in slot 3
    EXPECT_STREQ(ents[0].d_name, "f2");
    EXPECT_STREQ(ents[1].d_name, "ninth");
    EXPECT_STREQ(ents[2].d_name, "f4");
    EXPECT_EQ(ents[2].d_size, 1200u);

    vexo_fs_info_t info;
    ASSERT_EQ(vexo_fs_info("/ram/", &info), 0);
    EXPECT_STREQ(info.filesystem, "ram");
    EXPECT_EQ(info.total_block, 64u);
    EXPECT_EQ(info.block_size, 1024u);
    // f3 is gone and "ninth" is empty, which leaves 25 times 300, or 7500 bytes. Rounding up the
    // total gives 8 blocks; rounding up each file by itself would give 11.
    EXPECT_EQ(info.block_used, (300u * (0 + 1 + 2 + 4 + 5 + 6 + 7) + 1023) / 1024);

    // Frees a slot, so that the 32-character name below can fail only for its length and not for a
    // full table.
    vexo_fs_remove("/ram/ninth");
    std::string name31 = "/ram/" + std::string(31, 'n');
    std::string name32 = "/ram/" + std::string(32, 'n');
    EXPECT_EQ(vexo_fs_fopen(name32.c_str(), "w"), 0);
    fd = vexo_fs_fopen(name31.c_str(), "w");
    EXPECT_GT(fd, 0);
    vexo_fs_fclose(fd);
}

// A handle left open on a removed file neither reads nor writes the file that
// takes its slot next.
TEST_F(RamFs, HandleOfARemovedFileStaysAwayFromTheNextFile) {
    put("/ram/old", "old data");
    int stale = vexo_fs_fopen("/ram/old", "r+");
    ASSERT_GT(stale, 0);
    EXPECT_EQ(vexo_fs_remove("/ram/old"), 0);
    // Goes into the slot just freed, so the stale handle now points at a place that holds another
    // file's data.
    put("/ram/new", "new data");
    char buf[8];
    EXPECT_EQ(vexo_fs_fread(buf, 1, 8, stale), 0u);
    EXPECT_EQ(vexo_fs_fwrite("XX", 1, 2, stale), 0u);
    EXPECT_EQ(vexo_fs_getc(stale), -1);
    // Most calls on the stale handle report failure or the end of the file, but fclose still
    // returns 0, so the handle can be given back.
    EXPECT_EQ(vexo_fs_fseek(stale, 0, SEEK_SET), -1);
    EXPECT_EQ(vexo_fs_feof(stale), 1);
    EXPECT_EQ(vexo_fs_ferror(stale), 1);
    EXPECT_EQ(vexo_fs_fclose(stale), 0);
    EXPECT_EQ(get("/ram/new"), "new data");
}

TEST_F(RamFs, RenameKeepsOpenHandles) {
    put("/ram/a", "abc");
    // Mode "a" puts the position at 3. The handle belongs to the file and not to its name, so the
    // later write appends to what is then "/ram/b".
    int fd = vexo_fs_fopen("/ram/a", "a");
    EXPECT_EQ(vexo_fs_rename("/ram/a", "/ram/b"), 0);
    EXPECT_EQ(vexo_fs_fwrite("d", 1, 1, fd), 1u);
    vexo_fs_fclose(fd);
    EXPECT_EQ(get("/ram/b"), "abcd");
}

TEST_F(RamFs, OutOfMemory) {
    put("/ram/f", "abc");
    // Opened before the budget drops to 0, because opening needs memory too, as the last of the
    // three failures shows. The three are growing a file, making a new one and making a handle,
    // each with its own log line.
    int fd = vexo_fs_fopen("/ram/f", "a");
    vfs_stubs::set_alloc_budget(0);
    EXPECT_EQ(vexo_fs_fwrite("d", 1, 1, fd), 0u);
    EXPECT_TRUE(vfs_stubs::logged("3 fs /ram out of sys memory!!"));
    EXPECT_EQ(vexo_fs_fopen("/ram/g", "w"), 0);
    EXPECT_TRUE(vfs_stubs::logged("4 fs out of memory when malloc ram_file_t"));
    EXPECT_EQ(vexo_fs_fopen("/ram/f", "r"), 0);
    EXPECT_TRUE(vfs_stubs::logged("4 fs out of memory when malloc vexo_raw_fd_t"));
    // Lifted before the file is read back, since get opens a new handle. The text must still be
    // "abc": a write that cannot grow the file leaves it as it was.
    vfs_stubs::set_alloc_budget(-1);
    vexo_fs_fclose(fd);
    EXPECT_EQ(get("/ram/f"), "abc");
}

} // namespace
