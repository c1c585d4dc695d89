// Random operation sequences against a directory model: contents and listings
// after every step and after every remount; plus the error results callers
// rely on.
#include <random>

#include "fs_helpers.h"

namespace {

struct Geometry {
    // Block size and page are in bytes.
    uint32_t blocks, block_size, page;
};

class FlashFsTest : public ::testing::TestWithParam<Geometry> {
  protected:
    FlashFsTest() : dev_(Param().blocks, Param().block_size, Param().page) {}
    static Geometry Param() { return GetParam(); }
    void SetUp() override {
        // Each test starts from a freshly formatted, empty volume; the format has to come first
        // because blank flash does not mount.
        ASSERT_EQ(flashfs_format(&fs_, &dev_.cfg), 0);
        ASSERT_EQ(flashfs_mount(&fs_, &dev_.cfg), 0);
    }
    void TearDown() override {
        // A null vol means that the volume is not mounted, as after a failed mount, and there is
        // nothing to unmount. The check on the device follows the unmount, so it covers that as
        // well.
        if (fs_.vol) flashfs_unmount(&fs_);
        EXPECT_FALSE(dev_.violation) << "a NOR rule was broken";
    }
    // Makes the volume rebuild its state from flash, so a later comparison covers what was stored.
    // A failed ASSERT leaves only this method.
    void Remount() {
        ASSERT_EQ(flashfs_unmount(&fs_), 0);
        ASSERT_EQ(flashfs_mount(&fs_, &dev_.cfg), 0);
    }
    // Declared before fs_, so it is destroyed after it: the mounted volume works through dev_.cfg.
    NorDevice dev_;
    flashfs_t fs_{};
};

TEST_P(FlashFsTest, BlankFlashDoesNotMountAndFormattedMountsEmpty) {
    NorDevice blank;
    flashfs_t other{};
    EXPECT_EQ(flashfs_mount(&other, &blank.cfg), FLASHFS_ERR_CORRUPT);
    EXPECT_EQ(ScanAll(&fs_), Model{});
    EXPECT_EQ(flashfs_fs_size(&fs_), 1) << "one snapshot block";
}

TEST_P(FlashFsTest, OtherGeometryDoesNotMount) {
    ASSERT_EQ(WriteFile(&fs_, "/f", "x"), 0);
    // The copy reaches the same flash and differs only in the block count, 64 instead of 128 for
    // instance. The volume on it is intact, so the refusal comes from the count alone.
    flashfs_config half = dev_.cfg;
    half.block_count /= 2;
    flashfs_t other{};
    EXPECT_EQ(flashfs_mount(&other, &half), FLASHFS_ERR_CORRUPT);
}

// The same operations leave the same bytes on flash.
TEST_P(FlashFsTest, Deterministic) {
    // The 30 writes go round seven names with sizes from 0 to 8,700 bytes, so each name is
    // overwritten several times and freed blocks come into play. "/d/3" was last written at i =
    // 24, with 7,200 bytes, before it is renamed.
    auto run = [](NorDevice *d) {
        flashfs_t fs{};
        ASSERT_EQ(flashfs_format(&fs, &d->cfg), 0);
        ASSERT_EQ(flashfs_mount(&fs, &d->cfg), 0);
        ASSERT_EQ(flashfs_mkdir(&fs, "/d"), 0);
        for (int i = 0; i < 30; i++)
            ASSERT_EQ(WriteFile(&fs, "/d/" + std::to_string(i % 7), Pattern(i * 300, i)), 0);
        ASSERT_EQ(flashfs_rename(&fs, "/d/3", "/moved"), 0);
        flashfs_unmount(&fs);
    };
    NorDevice a(Param().blocks, Param().block_size, Param().page),
        b(Param().blocks, Param().block_size, Param().page);
    run(&a);
    run(&b);
    // The whole flash is compared, including blocks no longer in use, so the choice of blocks has
    // to repeat too and not just the files.
    EXPECT_TRUE(a.mem == b.mem);
}

TEST_P(FlashFsTest, RandomOperationsMatchTheModel) {
    // The fixed seed repeats the sequence on each run, so the step named in a failure's trace can
    // be reached again.
    std::mt19937 rng(42);
    Model m;
    const char *names[] = {"a", "b", "long_name_for_a_file.txt", "d1", "d2"};
    auto pick_dir = [&]() -> std::string {
        // The empty string is the root. Directories made by earlier steps join the choice, so
        // paths grow deeper as the test goes on.
        std::vector<std::string> ds = {""};
        for (const auto &d : m.dirs)
            ds.push_back(d);
        return ds[rng() % ds.size()];
    };
    for (int step = 0; step < 600; step++) {
        // Only five names exist, so steps often hit something already there: a file to overwrite,
        // or a directory where a file is wanted.
        std::string path = pick_dir() + "/" + names[rng() % 5];
        bool is_file = m.files.count(path) != 0, is_dir = m.dirs.count(path) != 0;
        // Operations 2, 3 and 6 need a file; when path is not one, no branch runs and the step
        // only compares the volume with the model.
        int op = rng() % 7;
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " " << path);
        if (op == 0 || op == 1) {                           // write a whole file, sizes around block edges
            const size_t payload = Param().block_size - 32; // file bytes per block
            const size_t sizes[] = {0, 1, 255, 256, payload, payload + 1, 9000, 20000};
            // With up to 2 bytes added, the sizes around a full block run from payload to payload
            // + 3: 4,064 to 4,067 for blocks of 4,096, and 480 to 483 for blocks of 512.
            std::string data = Pattern(sizes[rng() % 8] + rng() % 3, step);
            int err = WriteFile(&fs_, path, data);
            if (is_dir) {
                EXPECT_EQ(err, FLASHFS_ERR_ISDIR);
            } else {
                ASSERT_EQ(err, 0);
                m.files[path] = data;
            }
        } else if (op == 2 && is_file) { // write into the middle, past the end, append
            flashfs_file_t f;
            ASSERT_EQ(flashfs_file_open(&fs_, &f, path.c_str(), FLASHFS_O_RDWR), 0);
            std::string &s = m.files[path];
            // The offset may lie up to 5,999 bytes past the end. The seek accepts that, and the
            // write then leaves a gap that has to read as zeros.
            uint32_t at = static_cast<uint32_t>(rng() % (s.size() + 6000));
            std::string data = Pattern(rng() % 5000, step);
            ASSERT_EQ(flashfs_file_seek(&fs_, &f, static_cast<int32_t>(at), FLASHFS_SEEK_SET),
                      static_cast<int32_t>(at));
            ASSERT_EQ(flashfs_file_write(&fs_, &f, data.data(), static_cast<uint32_t>(data.size())),
                      static_cast<int32_t>(data.size()));
            ASSERT_EQ(flashfs_file_close(&fs_, &f), 0);
            // The model grows first, because replace throws when the offset is past the end. With
            // 10 bytes in the file and 3 written at 15, it becomes 18 long, bytes 10 to 14 are
            // zeros and the data fills 15 to 17.
            if (s.size() < at + data.size()) s.resize(at + data.size(), '\0');
            s.replace(at, data.size(), data);
        } else if (op == 3 && is_file) { // truncate shorter or longer
            flashfs_file_t f;
            ASSERT_EQ(flashfs_file_open(&fs_, &f, path.c_str(), FLASHFS_O_RDWR), 0);
            // Ranges from 0 to 4,999 bytes past the present size, so the file is emptied, cut or
            // grown; the model's resize pads with zeros as the volume must.
            uint32_t len = static_cast<uint32_t>(rng() % (m.files[path].size() + 5000));
            ASSERT_EQ(flashfs_file_truncate(&fs_, &f, len), 0);
            ASSERT_EQ(flashfs_file_close(&fs_, &f), 0);
            m.files[path].resize(len, '\0');
        } else if (op == 4) {
            int err = flashfs_remove(&fs_, path.c_str());
            // A child is a path that starts with path and a slash; the slash keeps a name that
            // merely begins the same from counting. rfind with position 0 tests only the start of
            // the string.
            bool has_children = false;
            for (const auto &[p, d] : m.files)
                has_children |= p.rfind(path + "/", 0) == 0;
            for (const auto &d : m.dirs)
                has_children |= d.rfind(path + "/", 0) == 0;
            if (!is_file && !is_dir) {
                EXPECT_EQ(err, FLASHFS_ERR_NOENT);
            } else if (has_children) {
                EXPECT_EQ(err, FLASHFS_ERR_NOTEMPTY);
            } else {
                ASSERT_EQ(err, 0);
                // The path is in just one of the two, and the other erase does nothing.
                m.files.erase(path);
                m.dirs.erase(path);
            }
        } else if (op == 5) {
            int err = flashfs_mkdir(&fs_, path.c_str());
            if (is_file || is_dir) {
                EXPECT_EQ(err, FLASHFS_ERR_EXIST);
            } else {
                ASSERT_EQ(err, 0);
                m.dirs.insert(path);
            }
        } else if (op == 6 && is_file) { // rename a file, over another file or not
            // The target may be a directory, since mkdir picks from all five names, or the very
            // file being renamed.
            std::string to = pick_dir() + "/" + names[rng() % 3];
            int err = flashfs_rename(&fs_, path.c_str(), to.c_str());
            if (m.dirs.count(to)) {
                EXPECT_EQ(err, FLASHFS_ERR_ISDIR);
            } else {
                ASSERT_EQ(err, 0);
                // The contents are copied out before the erase because to may equal path; the file
                // then ends up unchanged in the model.
                std::string data = m.files[path];
                m.files.erase(path);
                m.files[to] = data;
            }
        }
        ASSERT_EQ(ScanAll(&fs_), m);
        // Every 25th step remounts, 24 times in all, the last after the final step.
        if (step % 25 == 24) {
            Remount();
            ASSERT_EQ(ScanAll(&fs_), m) << "after remount";
        }
    }
}

TEST_P(FlashFsTest, ErrorResults) {
    ASSERT_EQ(WriteFile(&fs_, "/f", "x"), 0);
    ASSERT_EQ(flashfs_mkdir(&fs_, "/d"), 0);
    ASSERT_EQ(WriteFile(&fs_, "/d/g", "y"), 0);
    flashfs_file_t f;
    // Both begin with a slash: name64 is the slash and 64 letters, and name63, its first 64
    // characters, is the slash and 63 letters.
    const std::string name64 = std::string(65, 'n').replace(0, 1, "/"), name63 = name64.substr(0, 64);
    // The calls run from top to bottom while the table is built, before the loop checks them, so
    // each sees what the earlier ones changed. The opens are all meant to fail, so f holds no open
    // file afterwards.
    const struct {
        const char *what;
        int got, want;
    } cases[] = {
        {"open missing", flashfs_file_open(&fs_, &f, "/nope", FLASHFS_O_RDONLY), FLASHFS_ERR_NOENT},
        {"open a directory", flashfs_file_open(&fs_, &f, "/d", FLASHFS_O_RDONLY), FLASHFS_ERR_ISDIR},
        {"exclusive create",
         flashfs_file_open(&fs_, &f, "/f", FLASHFS_O_WRONLY | FLASHFS_O_CREAT | FLASHFS_O_EXCL),
         FLASHFS_ERR_EXIST},
        {"below a file", flashfs_file_open(&fs_, &f, "/f/x", FLASHFS_O_RDONLY), FLASHFS_ERR_NOTDIR},
        {"missing parent", flashfs_mkdir(&fs_, "/x/y"), FLASHFS_ERR_NOENT},
        {"name of 64", flashfs_mkdir(&fs_, name64.c_str()), FLASHFS_ERR_NAMETOOLONG},
        {"name of 63", flashfs_mkdir(&fs_, name63.c_str()), 0},
        {"remove non-empty", flashfs_remove(&fs_, "/d"), FLASHFS_ERR_NOTEMPTY},
        {"remove root", flashfs_remove(&fs_, "/"), FLASHFS_ERR_INVAL},
        {"directory into itself", flashfs_rename(&fs_, "/d", "/d/e"), FLASHFS_ERR_INVAL},
        {"file over directory", flashfs_rename(&fs_, "/f", "/d"), FLASHFS_ERR_ISDIR},
        {"rename missing", flashfs_rename(&fs_, "/nope", "/z"), FLASHFS_ERR_NOENT},
        {"mkdir existing", flashfs_mkdir(&fs_, "/d"), FLASHFS_ERR_EXIST},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // Read-only and write-only handles refuse the other direction.
    char b[4];
    ASSERT_EQ(flashfs_file_open(&fs_, &f, "/f", FLASHFS_O_RDONLY), 0);
    EXPECT_EQ(flashfs_file_write(&fs_, &f, "z", 1), FLASHFS_ERR_BADF);
    // The offset would be -2, before the start of the file. The handle stays usable after either
    // refusal and closes with 0.
    EXPECT_EQ(flashfs_file_seek(&fs_, &f, -2, FLASHFS_SEEK_SET), FLASHFS_ERR_INVAL);
    EXPECT_EQ(flashfs_file_close(&fs_, &f), 0);
    ASSERT_EQ(flashfs_file_open(&fs_, &f, "/f", FLASHFS_O_WRONLY | FLASHFS_O_APPEND), 0);
    EXPECT_EQ(flashfs_file_read(&fs_, &f, b, 1), FLASHFS_ERR_BADF);
    // With FLASHFS_O_APPEND the byte goes behind the existing "x" without a seek, which makes
    // "xz".
    EXPECT_EQ(flashfs_file_write(&fs_, &f, "z", 1), 1);
    EXPECT_EQ(flashfs_file_close(&fs_, &f), 0);
    std::string s;
    ASSERT_EQ(ReadFile(&fs_, "/f", &s), 0);
    EXPECT_EQ(s, "xz");
}

TEST_P(FlashFsTest, FullVolumeRefusesWritesAndStillRemoves) {
    std::string big = Pattern(200000, 1);
    int err = 0;
    int i = 0;
    // A file needs 50 blocks of 4,064 bytes, or 417 of 480, so two fit in 128 or 1,024 blocks and
    // the third runs out. The loop still advances i after that failure, so i is 3 and counts the
    // failed file too.
    for (; err == 0 && i < 10; i++)
        err = WriteFile(&fs_, "/big" + std::to_string(i), big);
    EXPECT_EQ(err, FLASHFS_ERR_NOSPC);
    // The failed file is removed with the others: its open had already created it, so the removal
    // has to find it.
    for (int k = 0; k < i; k++)
        EXPECT_EQ(flashfs_remove(&fs_, ("/big" + std::to_string(k)).c_str()), 0) << k;
    // The removed files' blocks count as free at once, without a remount, and the next write
    // depends on them.
    EXPECT_EQ(flashfs_fs_size(&fs_), 1);
    EXPECT_EQ(WriteFile(&fs_, "/again", big), 0);
    Remount();
    std::string s;
    ASSERT_EQ(ReadFile(&fs_, "/again", &s), 0);
    EXPECT_EQ(s, big);
}

TEST_P(FlashFsTest, UnsyncedDataIsOnlyLostUntilSync) {
    flashfs_file_t f;
    ASSERT_EQ(flashfs_file_open(&fs_, &f, "/log", FLASHFS_O_WRONLY | FLASHFS_O_CREAT), 0);
    ASSERT_EQ(flashfs_file_write(&fs_, &f, "first", 5), 5);
    ASSERT_EQ(flashfs_file_sync(&fs_, &f), 0);
    ASSERT_EQ(flashfs_file_write(&fs_, &f, "second", 6), 6);
    // A second volume on the same flash sees what was synced.
    flashfs_t other{};
    // The second mount knows only what is on the flash. It only reads, so it cannot change blocks
    // behind the back of fs_, which stays mounted with its file open.
    ASSERT_EQ(flashfs_mount(&other, &dev_.cfg), 0);
    std::string s;
    ASSERT_EQ(ReadFile(&other, "/log", &s), 0);
    EXPECT_EQ(s, "first");
    flashfs_unmount(&other);
    // The close stores what was written since the sync, so "second" is there after the remount.
    ASSERT_EQ(flashfs_file_close(&fs_, &f), 0);
    Remount();
    ASSERT_EQ(ReadFile(&fs_, "/log", &s), 0);
    EXPECT_EQ(s, "firstsecond");
}

// Files up to a sixteenth of a block live in the snapshot: a key-value
// volume of 16 blocks holds a hundred small settings, and a file that grows
// past that moves to blocks (and back into the snapshot when emptied).
TEST(SmallFiles, ManyFitASixteenBlockVolumeAndMoveToBlocksWhenTheyGrow) {
    // This test does not use the fixture: the limit it is about, 256 bytes, follows from this
    // block size of 4,096.
    NorDevice dev(16, 4096, 256);
    flashfs_t fs{};
    ASSERT_EQ(flashfs_format(&fs, &dev.cfg), 0);
    ASSERT_EQ(flashfs_mount(&fs, &dev.cfg), 0);
    Model m;
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 100; i++) {
            std::string path = "/key" + std::to_string(i);
            // The first round writes 40 bytes per file and the second 60, with other seeds, so
            // each file is replaced by a longer one with different contents.
            m.files[path] = Pattern(40 + round * 20, static_cast<uint32_t>(i + 100 * round));
            ASSERT_EQ(WriteFile(&fs, path, m.files[path]), 0) << path << " round " << round;
        }
    // The contents alone come to 100 * 60 = 6,000 bytes, more than one block holds, so the
    // snapshot has to spread over several blocks.
    EXPECT_LE(flashfs_fs_size(&fs), 3) << "the snapshot's blocks only";
    std::string big = Pattern(9000, 7);
    flashfs_file_t f;
    ASSERT_EQ(flashfs_file_open(&fs, &f, "/grow", FLASHFS_O_RDWR | FLASHFS_O_CREAT), 0);
    // Appends 90 pieces of 100 bytes; the third takes the file past 256 bytes, so the move to
    // blocks happens while it is being written. At the end it needs three blocks.
    for (size_t at = 0; at < big.size(); at += 100)
        ASSERT_EQ(flashfs_file_write(&fs, &f, big.data() + at, 100), 100);
    ASSERT_EQ(flashfs_file_close(&fs, &f), 0);
    m.files["/grow"] = big;
    ASSERT_EQ(flashfs_unmount(&fs), 0);
    ASSERT_EQ(flashfs_mount(&fs, &dev.cfg), 0);
    EXPECT_EQ(ScanAll(&fs), m);
    // Taken while "/grow" has its blocks, to show below that emptying the file gives them back.
    int32_t with_big = flashfs_fs_size(&fs);
    ASSERT_EQ(flashfs_file_open(&fs, &f, "/grow", FLASHFS_O_RDWR), 0);
    ASSERT_EQ(flashfs_file_truncate(&fs, &f, 0), 0);
    ASSERT_EQ(flashfs_file_write(&fs, &f, "tiny", 4), 4);
    ASSERT_EQ(flashfs_file_truncate(&fs, &f, 6), 0); // grows with zeros, inline
    ASSERT_EQ(flashfs_file_close(&fs, &f), 0);
    m.files["/grow"] = std::string("tiny\0\0", 6);
    EXPECT_LT(flashfs_fs_size(&fs), with_big);
    ASSERT_EQ(flashfs_unmount(&fs), 0);
    ASSERT_EQ(flashfs_mount(&fs, &dev.cfg), 0);
    EXPECT_EQ(ScanAll(&fs), m);
    flashfs_unmount(&fs);
    // There is no fixture here to check the device at the end, so the test does it itself, after
    // the last unmount.
    EXPECT_FALSE(dev.violation);
}

// The root volume's geometry, and many small blocks with small pages.
INSTANTIATE_TEST_SUITE_P(Geometries, FlashFsTest,
                         ::testing::Values(Geometry{128, 4096, 256}, Geometry{1024, 512, 16}),
                         [](const auto &info) {
                             // Gives names such as "128x4096"; the test library accepts only
                             // letters, digits and underscores in them.
                             return std::to_string(info.param.blocks) + "x" +
                                    std::to_string(info.param.block_size);
                         });

} // namespace
