// Names (long, short with ~N tails, case, non-ASCII, limits), directory
// rules and file positioning on a volume of our own format, with the
// results an application relies on; fsck.fat and mtools check what lands
// on disk.
#include <string.h>

#include <set>

#include "fat_helpers.h"
#include "test_disk.h"

namespace {

using namespace fat;

// Each test gets its own freshly formatted volume through SetUp. A test that needs another size or
// layout calls Format again, which throws the first one away.
class FatOps : public ::testing::Test {
  protected:
    // A fresh volume of our own format (FAT12 unless a test asks otherwise).
    void Format(DWORD sectors = 4096, const MKFS_PARM &parm = {FM_ANY, 0, 0, 0, 0}) {
        // The first f_mount, with option 0, only registers fs_, since a zeroed disk holds no
        // volume to find yet. After f_mkfs the forced mount reads the new boot sector, so a bad
        // format fails here and not at the first file call.
        test_disk::reset(sectors);
        ASSERT_EQ(f_mount(&fs_, "", 0), FR_OK);
        BYTE work[512];
        ASSERT_EQ(f_mkfs("", &parm, work, sizeof work), FR_OK);
        ASSERT_EQ(test_disk::mount(&fs_), FR_OK);
    }
    void SetUp() override { Format(); }
    // FatFs keeps the pointer to fs_ that f_mount gave it, so it has to be unregistered before the
    // fixture is destroyed.
    void TearDown() override { f_mount(nullptr, "", 0); }

    std::string AltName(const std::string &path) {
        FILINFO fi;
        return f_stat(path.c_str(), &fi) == FR_OK ? fi.altname : "<none>";
    }
    // fsck.fat -n of the disk as it stands.
    void ExpectFsckClean() {
        // This works on a copy of the image while the volume stays mounted, so a test must close
        // its files first: FatFs holds back directory entry updates until f_sync or f_close. A
        // failed ASSERT here leaves only this helper; the test itself goes on.
        TempDir tmp;
        ASSERT_TRUE(test_disk::save(tmp / "v.img"));
        CommandOutput r = Fsck(tmp / "v.img");
        EXPECT_EQ(r.code, 0) << r.out;
    }

    FATFS fs_;
};

// How the tails arise: blanks and leading dots are dropped, the base is cut to six characters and
// "~1" added, so "a long name.txt" gives ALONGN~1.TXT. The last dot starts the extension, as in
// ARCHIV~1.GZ, and "jpeg" is cut to JPE. Characters a short name can't hold become "_", one for
// each character and not for each byte: the three of 日本語 give "___".
TEST_F(FatOps, ShortNamesFollowTheLongName) {
    struct Case {
        const char *name;
        const char *alt; // the short name as listed
    } cases[] = {
        {"README.TXT", "README.TXT"},
        {"readme.md", "readme.md"}, // lower case kept by the entry's case flags, no long name
        {"Mixed.txt", "MIXED.TXT"},
        {"a long name.txt", "ALONGN~1.TXT"},
        {"a long name2.txt", "ALONGN~2.TXT"},
        {".bashrc", "BASHRC~1"},
        {"archive.tar.gz", "ARCHIV~1.GZ"},
        {"a+b=c.d", "A_B_C~1.D"},
        {"日本語.txt", "___~1.TXT"},
        {"Grüße.txt", "GR__E~1.TXT"},
        {"no_ext", "no_ext"},
        {"x.jpeg", "X~1.JPE"},
    };
    // All files are written before any name is checked, and their order matters: "a long name.txt"
    // comes first and takes ~1, which pushes "a long name2.txt" to ~2.
    for (const Case &c : cases)
        ASSERT_EQ(WriteFile(c.name, c.name), FR_OK) << c.name;
    for (const Case &c : cases) {
        EXPECT_EQ(AltName(c.name), c.alt) << c.name;
        // Each file holds its own name, so reading it back shows that the lookup reached the right
        // entry and not a neighbour with a similar short name.
        EXPECT_EQ(ReadFile(c.name).value_or("<none>"), c.name);
    }
    // Past ~5, tails come from a hash of the long name; all stay distinct.
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(WriteFile("same prefix " + std::to_string(i), std::to_string(i)), FR_OK);
    // Equal short names would collapse in the set, so a size of 12 means twelve different results.
    std::set<std::string> alts;
    for (int i = 0; i < 12; i++)
        alts.insert(AltName("same prefix " + std::to_string(i)));
    EXPECT_EQ(alts.size(), 12u);
    // Without its blank, "same prefix" begins with SAMEPR, and the fifth file is the last to get a
    // plain number.
    EXPECT_TRUE(alts.count("SAMEPR~5")) << *alts.begin();
    ExpectFsckClean();
    TempDir tmp;
    ASSERT_TRUE(test_disk::save(tmp / "v.img"));
    // mdir pads the base name to eight columns and puts a blank before the extension. "readme"
    // therefore has three blanks before "md", while the full eight characters of ALONGN~2 have one
    // before TXT.
    std::string listing = Tool("mdir -i " + Quote(tmp / "v.img") + " ::").out;
    EXPECT_NE(listing.find("ALONGN~2 TXT"), std::string::npos) << listing;
    EXPECT_NE(listing.find("日本語.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("readme   md"), std::string::npos) << "mtools honours the case flags\n" << listing;
}

TEST_F(FatOps, NamesMatchWithoutRegardToCase) {
    ASSERT_EQ(WriteFile("Hello World.txt", "1"), FR_OK);
    ASSERT_EQ(WriteFile("αβγ δ.txt", "2"), FR_OK);
    ASSERT_EQ(WriteFile("Привет.txt", "3"), FR_OK);
    EXPECT_EQ(ReadFile("HELLO WORLD.TXT").value_or("-"), "1");
    // The blank is dropped before the base is cut to six, so "Hello World.txt" has the short name
    // HELLOW~1.TXT.
    EXPECT_EQ(ReadFile("hellow~1.txt").value_or("-"), "1") << "by its short name";
    EXPECT_EQ(ReadFile("ΑΒΓ Δ.TXT").value_or("-"), "2");
    EXPECT_EQ(ReadFile("пРИВЕТ.txt").value_or("-"), "3");
    EXPECT_EQ(WriteFile("hello world.TXT", "x", FA_CREATE_NEW | FA_WRITE), FR_EXIST);
    // Opening a file under another spelling leaves the stored name as it was created, and the
    // refused FA_CREATE_NEW adds no fourth entry.
    EXPECT_EQ(List("/"), (std::vector<std::string>{"Hello World.txt", "αβγ δ.txt", "Привет.txt"}));
}

TEST_F(FatOps, NameLimits) {
    // 251 letters and the four characters of ".txt" make exactly 255 units, the longest name
    // allowed; the case with one more "x" must fail.
    std::string n255(251, 'n');
    n255 += ".txt";
    std::string cjk;
    for (int i = 0; i < 255; i++)
        cjk += "文"; // 255 UTF-16 units, 765 bytes of UTF-8
    // The limit counts UTF-16 units, and the emoji needs a surrogate pair, hence 127 + 2 = 129. A
    // colon is taken as the end of a drive prefix, so "a:b" fails as a drive and not as a name.
    // Names of only dots or blanks have nothing left once trailing ones are stripped.
    struct Case {
        std::string name;
        FRESULT result;
    } cases[] = {
        {n255, FR_OK},
        {n255 + "x", FR_INVALID_NAME},
        {cjk, FR_OK},
        {std::string(127, 'e') + "😀", FR_OK}, // 129 units
        {"a*b", FR_INVALID_NAME},
        {"a?b", FR_INVALID_NAME},
        {"a:b", FR_INVALID_DRIVE},
        {"a|b", FR_INVALID_NAME},
        {"a<b>", FR_INVALID_NAME},
        {"ctl\x01", FR_INVALID_NAME},
        {"bad\xC3", FR_INVALID_NAME},         // truncated UTF-8
        {"bad\xC0\xAF", FR_INVALID_NAME},     // overlong
        {"bad\xED\xA0\x80", FR_INVALID_NAME}, // an encoded surrogate
        {"...", FR_INVALID_NAME},
        {"   ", FR_INVALID_NAME},
        {"trailing dots...", FR_OK},
        {"1:x.txt", FR_INVALID_DRIVE},
        {"0:/drive zero.txt", FR_OK},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WriteFile(c.name, "v"), c.result) << c.name.substr(0, 40);
    // The trailing dots were dropped when the file was created, so the name without them finds it.
    EXPECT_EQ(ReadFile("trailing dots").value_or("-"), "v");
    EXPECT_EQ(ReadFile(cjk).value_or("-"), "v");
    FILINFO fi;
    ASSERT_EQ(f_stat(cjk.c_str(), &fi), FR_OK);
    EXPECT_EQ(std::string(fi.fname), cjk);
    ExpectFsckClean();
}

TEST_F(FatOps, DirectoryRules) {
    ASSERT_EQ(f_mkdir("a"), FR_OK);
    ASSERT_EQ(f_mkdir("a/b"), FR_OK);
    ASSERT_EQ(WriteFile("a/b/f.txt", "deep"), FR_OK);
    // The calls run in order while the array is being filled, before the loop compares anything.
    // Each one is expected to fail, so each case still finds the tree a/b/f.txt unchanged; if one
    // succeeded by mistake, later cases could fail as well.
    struct Case {
        const char *what;
        FRESULT got, want;
    } cases[] = {
        {"mkdir existing", f_mkdir("a"), FR_EXIST},
        {"mkdir without parent", f_mkdir("x/y"), FR_NO_PATH},
        {"mkdir under a file", f_mkdir("a/b/f.txt/z"), FR_NO_PATH},
        {"unlink non-empty", f_unlink("a/b"), FR_DENIED},
        {"unlink missing", f_unlink("nothing"), FR_NO_FILE},
        {"unlink the root", f_unlink("/"), FR_INVALID_NAME},
        {"unlink a dot", f_unlink("a/."), FR_INVALID_NAME},
        {"open a directory", WriteFile("a", "x", FA_READ), FR_NO_FILE},
        {"create over a directory", WriteFile("a", "x"), FR_DENIED},
        {"move into itself", f_rename("a", "a/b/a2"), FR_INVALID_NAME},
        {"rename onto existing", f_rename("a/b/f.txt", "a/b"), FR_EXIST},
        {"rename missing", f_rename("none", "x"), FR_NO_FILE},
        {"rename into missing dir", f_rename("a", "q/a"), FR_NO_PATH},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(ReadFile("a/./b/../b/f.txt").value_or("-"), "deep");
    EXPECT_EQ(ReadFile("a/b/../../a/b/f.txt").value_or("-"), "deep");
    EXPECT_EQ(ReadFile("../a/b/f.txt").value_or("-"), "deep") << ".. at the root stays there";

    // Moving a directory re-points its "..".
    ASSERT_EQ(f_mkdir("c"), FR_OK);
    // If ".." in the moved directory still led to a, which is now empty, the path below could not
    // find "moved" again.
    ASSERT_EQ(f_rename("a/b", "c/moved"), FR_OK);
    EXPECT_EQ(ReadFile("c/moved/../moved/f.txt").value_or("-"), "deep");
    EXPECT_EQ(List("a"), std::vector<std::string>{});
    ASSERT_EQ(f_rename("c/moved/f.txt", "F.TXT"), FR_OK);
    // The target name matches the file's own entry, yet this must not count as FR_EXIST. The
    // lower-case result from AltName shows that the new case was really stored.
    ASSERT_EQ(f_rename("F.TXT", "f.txt"), FR_OK) << "a change of case only";
    EXPECT_EQ(AltName("f.txt"), "f.txt");
    // Both directories can go now: f.txt was renamed out of c/moved, and b was moved out of a.
    EXPECT_EQ(f_unlink("c/moved"), FR_OK);
    EXPECT_EQ(f_unlink("a"), FR_OK);
    EXPECT_EQ(List("/"), (std::vector<std::string>{"c/", "f.txt"}));
    ExpectFsckClean();
}

TEST_F(FatOps, RootDirectoryHasAFixedSizeOnFat12) {
    // The fourth field of MKFS_PARM asks for 32 root entries.
    Format(4096, {FM_FAT, 0, 0, 32, 0});
    int made = 0;
    // Upper-case names such as "F0" fit a short entry alone, so each file uses one slot. F0 to F31
    // fill the root and the next create fails, leaving made at 32. The bound of 100 ends the loop
    // should creation never fail.
    while (WriteFile("F" + std::to_string(made), "") == FR_OK && made < 100)
        made++;
    EXPECT_EQ(made, 32);
    EXPECT_EQ(WriteFile("one more", ""), FR_DENIED);
    ASSERT_EQ(f_unlink("F3"), FR_OK);
    // "G" needs a single entry, so the one slot left by F3 is enough.
    EXPECT_EQ(WriteFile("G", ""), FR_OK) << "a freed slot is used again";
    ExpectFsckClean();
}

TEST_F(FatOps, OpenFilesAreLockedAgainstConflicts) {
    ASSERT_EQ(WriteFile("f.txt", "data"), FR_OK);
    FIL r1, r2, w;
    ASSERT_EQ(f_open(&r1, "f.txt", FA_READ), FR_OK);
    ASSERT_EQ(f_open(&r2, "F.TXT", FA_READ), FR_OK) << "readers share";
    EXPECT_EQ(f_open(&w, "f.txt", FA_WRITE), FR_LOCKED);
    EXPECT_EQ(f_unlink("f.txt"), FR_LOCKED);
    EXPECT_EQ(f_rename("f.txt", "g.txt"), FR_LOCKED);
    f_close(&r1);
    f_close(&r2);
    // A writer is admitted only after both readers have closed. From then on it excludes new
    // readers too.
    ASSERT_EQ(f_open(&w, "f.txt", FA_WRITE), FR_OK);
    EXPECT_EQ(f_open(&r1, "f.txt", FA_READ), FR_LOCKED);
    f_close(&w);
    EXPECT_EQ(f_unlink("f.txt"), FR_OK);
    // The table holds 16 open files.
    FIL files[FF_FS_LOCK + 1];
    for (int i = 0; i < FF_FS_LOCK; i++)
        ASSERT_EQ(f_open(&files[i], ("n" + std::to_string(i)).c_str(), FA_CREATE_NEW | FA_WRITE), FR_OK);
    EXPECT_EQ(f_open(&files[FF_FS_LOCK], "one more", FA_CREATE_NEW | FA_WRITE), FR_TOO_MANY_OPEN_FILES);
    // The full table has to be noticed before the directory is changed, or a failed open would
    // leave an empty file behind.
    EXPECT_EQ(f_stat("one more", nullptr), FR_NO_FILE) << "nothing created";
    for (int i = 0; i < FF_FS_LOCK; i++)
        f_close(&files[i]);
}

TEST_F(FatOps, PositionsSizesAndTruncation) {
    FIL f;
    UINT n = 0;
    ASSERT_EQ(f_open(&f, "g.bin", FA_CREATE_ALWAYS | FA_WRITE | FA_READ), FR_OK);
    ASSERT_EQ(f_write(&f, "head", 4, &n), FR_OK);
    // A seek past the end leaves a gap that the next write fills with zeros.
    ASSERT_EQ(f_lseek(&f, 5000), FR_OK);
    EXPECT_EQ(f_size(&f), 4u);
    ASSERT_EQ(f_write(&f, "tail", 4, &n), FR_OK);
    EXPECT_EQ(f_size(&f), 5004u);
    ASSERT_EQ(f_lseek(&f, 2), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    EXPECT_EQ(f_size(&f), 2u);
    // Bytes 2 and 3 held "ad" before the truncation. The gap from 2 to 1199 must read as 1198
    // zeros, so none of the old data may come back when the file grows; with "x" at 1200 the size
    // is 1201.
    ASSERT_EQ(f_lseek(&f, 1200), FR_OK);
    ASSERT_EQ(f_write(&f, "x", 1, &n), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    std::string want = "he" + std::string(1198, '\0') + "x";
    EXPECT_EQ(ReadFile("g.bin").value_or("-"), want);

    ASSERT_EQ(f_open(&f, "g.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, 99999), FR_OK);
    EXPECT_EQ(f_tell(&f), 1201u) << "a read-only file stops at its size";
    char c;
    EXPECT_EQ(f_write(&f, "y", 1, &n), FR_DENIED);
    // Reading at the end is no error: the result is FR_OK and only the count of 0 tells.
    ASSERT_EQ(f_read(&f, &c, 1, &n), FR_OK);
    EXPECT_EQ(n, 0u);
    f_close(&f);

    ASSERT_EQ(f_open(&f, "g.bin", FA_OPEN_APPEND | FA_WRITE), FR_OK);
    EXPECT_EQ(f_tell(&f), 1201u);
    f_close(&f);
    ASSERT_EQ(f_open(&f, "g.bin", FA_CREATE_ALWAYS | FA_WRITE), FR_OK);
    EXPECT_EQ(f_size(&f), 0u);
    f_close(&f);
    ExpectFsckClean();
}

TEST_F(FatOps, AFullVolumeGivesShortWritesAndStaysConsistent) {
    Format(256);
    DWORD free_before = 0;
    FATFS *vol;
    ASSERT_EQ(f_getfree("", &free_before, &vol), FR_OK);
    // 300 sectors of data for a disk of 256 in all, so the write can't fit whatever the cluster
    // size.
    std::string big = RandomBytes(300 * 512, 9);
    FIL f;
    UINT n = 0;
    ASSERT_EQ(f_open(&f, "big", FA_CREATE_ALWAYS | FA_WRITE), FR_OK);
    ASSERT_EQ(f_write(&f, big.data(), static_cast<UINT>(big.size()), &n), FR_OK);
    // Running out of space still returns FR_OK, so callers must compare the count. It should be
    // exactly the free clusters times their size in bytes.
    EXPECT_EQ(n, free_before * vol->csize * 512u);
    ASSERT_EQ(f_close(&f), FR_OK);
    // Starts at 1 so that a call which stored nothing could not pass for a full volume.
    DWORD free_after = 1;
    ASSERT_EQ(f_getfree("", &free_after, &vol), FR_OK);
    EXPECT_EQ(free_after, 0u);
    // A directory needs a cluster of its own, and none is left.
    EXPECT_EQ(f_mkdir("d"), FR_DENIED);
    EXPECT_EQ(ReadFile("big").value_or("-"), big.substr(0, n));
    ASSERT_EQ(f_unlink("big"), FR_OK);
    ASSERT_EQ(f_getfree("", &free_after, &vol), FR_OK);
    EXPECT_EQ(free_after, free_before);
    ExpectFsckClean();
}

TEST_F(FatOps, VolumeFoundInTheFirstFatPartitionOfAnMbr) {
    // Our volume moved to sector 2048 behind a partition table.
    std::vector<uint8_t> vol = test_disk::disk().image;
    test_disk::reset(2048 + 4096);
    std::vector<uint8_t> &img = test_disk::disk().image;
    memcpy(img.data() + 2048 * 512, vol.data(), vol.size());
    // The partition table starts at byte 446 with 16 bytes per entry. Start and length are
    // little-endian at offsets 8 and 12: 00 08 reads as 0x0800 = 2048, and 00 10 as 0x1000 = 4096.
    // The upper bytes are already zero from the reset.
    uint8_t *pt = img.data() + 446 + 16; // the second entry; the first is empty
    pt[4] = 0x06;
    pt[8] = 0x00;
    pt[9] = 0x08; // LBA 2048
    pt[12] = 0x00;
    pt[13] = 0x10; // 4096 sectors
    img[510] = 0x55;
    img[511] = 0xAA;
    ASSERT_EQ(test_disk::mount(&fs_), FR_OK);
    EXPECT_EQ(fs_.volbase, 2048u);
    ASSERT_EQ(WriteFile("in partition", "p"), FR_OK);
    EXPECT_EQ(ReadFile("IN PARTITION").value_or("-"), "p");
    // Without the 55 AA signature sector 0 is no longer accepted as a partition table, so the
    // volume behind it can't be found.
    img[510] = 0;
    EXPECT_EQ(test_disk::mount(&fs_), FR_NO_FILESYSTEM);
}

} // namespace
