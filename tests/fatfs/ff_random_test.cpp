// A long random sequence of file and directory operations applied both to a
// volume made by mkfs.fat and to a directory on the host, compared after
// every step that reads and in full at intervals, with remounts between; at the end fsck.fat -n finds the
// volume clean and mcopy's copy of it equals the host directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fat_helpers.h"
#include "test_disk.h"

namespace {

using namespace fat;
namespace fsys = std::filesystem;

// The FAT width and the volume size in KiB, as handed to MkfsFat.
struct FatType {
    int bits;
    int kib;
};

// Names distinct without regard to case, long and non-ASCII ones among them.
const char *const kNames[] = {"a.txt",       "Long Name Number One.dat",
                              "ünïcödé.bin", "日本語のファイル",
                              "x",           "data file.log",
                              "ΑΒΓ.txt",     "UPPER.TXT",
                              "mixed Case",  "b"};

// The mirror directory serves as the model: expected results are worked out from it, and each
// change that succeeds on the volume is repeated there. dirs_ has to follow every directory made,
// removed or moved, because the paths of later steps are built from it.
class RandomOps : public ::testing::TestWithParam<FatType> {
  protected:
    void SetUp() override {
        image_ = tmp_ / "fat.img";
        mirror_ = tmp_ / "mirror";
        fsys::create_directory(mirror_);
        ASSERT_TRUE(MkfsFat(image_, GetParam().bits, GetParam().kib));
        // From here on the volume lives in memory; the file at image_ stays as mkfs.fat left it
        // until the test saves over it.
        ASSERT_TRUE(test_disk::load(image_));
        ASSERT_EQ(test_disk::mount(&fs_), FR_OK);
        dirs_ = {""};
    }
    void TearDown() override { f_mount(nullptr, "", 0); }

    // Paths are empty or start with "/", so joining them to the mirror needs no separator.
    std::string Host(const std::string &p) { return mirror_ + p; }
    std::string HostRead(const std::string &p) {
        std::ifstream in(Host(p), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void HostWrite(const std::string &p, const std::string &data, long at, bool trunc) {
        // With trunc false the old contents stay around the written range. A pwrite past the end
        // leaves a hole that reads as zeros, which is what the volume must show for the same
        // write.
        int fd = open(Host(p).c_str(), O_WRONLY | O_CREAT | (trunc ? O_TRUNC : 0), 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
        close(fd);
    }

    // Our tree and the host's, path by path.
    void CompareAll() {
        std::map<std::string, std::string> ours, host;
        Tree("", ours);
        for (const auto &e : fsys::recursive_directory_iterator(mirror_)) {
            std::string rel = e.path().string().substr(mirror_.size());
            // A directory gets a trailing "/" and empty contents, so an empty file and a directory
            // of the same name can't be taken for each other.
            host[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : HostRead(rel);
        }
        // With equal counts, finding every host path in our tree also proves that our tree has no
        // extra ones.
        ASSERT_EQ(ours.size(), host.size());
        for (const auto &[p, data] : host) {
            auto it = ours.find(p);
            ASSERT_NE(it, ours.end()) << p;
            ASSERT_EQ(it->second, data) << p;
        }
    }

    TempDir tmp_;
    std::string image_, mirror_;
    FATFS fs_;
    std::vector<std::string> dirs_; // "" is the root; others "/a/b"
};

TEST_P(RandomOps, MatchHostDirectory) {
    // The seed depends only on the FAT width, so a failing step can be reached again by running
    // the same test.
    std::mt19937 rng(GetParam().bits * 7919);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int step = 0; step < 1200; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        // A copy, since later in the step dirs_ may grow, shrink or have its strings rewritten.
        const std::string dir = dirs_[pick(dirs_.size())];
        const std::string path = dir + "/" + kNames[pick(std::size(kNames))];
        fsys::path hp = Host(path);
        bool exists = fsys::exists(hp);
        bool is_dir = exists && fsys::is_directory(hp);
        // Out of 100 steps about 22 write whole files, 18 write at an offset, 7 truncate, 15 read,
        // 10 unlink, 8 make directories, 12 rename, 6 remount and 2 remount and compare
        // everything. Steps that don't apply to the chosen path are skipped but still counted.
        int op = static_cast<int>(pick(100));
        if (op < 22) { // write a whole file
            std::string data = RandomBytes(pick(5) == 0 ? pick(40000) : pick(3000), rng());
            ASSERT_EQ(WriteFile(path, data), is_dir ? FR_DENIED : FR_OK);
            if (!is_dir) HostWrite(path, data, 0, true);
        } else if (op < 40) { // write at an offset (past the end leaves zeros)
            if (!exists || is_dir) continue;
            long size = static_cast<long>(fsys::file_size(hp));
            // The offset runs from 0 to size + 5999, so a short file is often written beyond its
            // end: with 1000 bytes, an offset of 6999 leaves 5999 zeros.
            long at = static_cast<long>(pick(static_cast<size_t>(size) + 6000));
            std::string data = RandomBytes(pick(2500) + 1, rng());
            FIL f;
            UINT n;
            ASSERT_EQ(f_open(&f, path.c_str(), FA_WRITE | FA_READ), FR_OK);
            ASSERT_EQ(f_lseek(&f, static_cast<FSIZE_t>(at)), FR_OK);
            ASSERT_EQ(f_write(&f, data.data(), static_cast<UINT>(data.size()), &n), FR_OK);
            ASSERT_EQ(f_close(&f), FR_OK);
            HostWrite(path, data, at, false);
        } else if (op < 47) { // truncate
            if (!exists || is_dir) continue;
            // The added 1 lets the length equal the size, which cuts nothing, and keeps pick from
            // dividing by zero on an empty file.
            auto len = static_cast<FSIZE_t>(pick(fsys::file_size(hp) + 1));
            FIL f;
            ASSERT_EQ(f_open(&f, path.c_str(), FA_WRITE), FR_OK);
            // f_truncate cuts at the current position, so the seek has to come first.
            ASSERT_EQ(f_lseek(&f, len), FR_OK);
            ASSERT_EQ(f_truncate(&f), FR_OK);
            ASSERT_EQ(f_close(&f), FR_OK);
            fsys::resize_file(hp, len);
        } else if (op < 62) { // read and compare
            auto got = ReadFile(path);
            if (!exists || is_dir) {
                ASSERT_FALSE(got.has_value());
            } else {
                ASSERT_EQ(got.value_or("<unreadable>"), HostRead(path));
            }
        } else if (op < 72) { // unlink (directories only when empty)
            // Taken from the mirror before the call. The root can't come up here, as every path
            // ends in one of kNames.
            FRESULT want = !exists ? FR_NO_FILE : (is_dir && !fsys::is_empty(hp)) ? FR_DENIED : FR_OK;
            ASSERT_EQ(f_unlink(path.c_str()), want);
            if (want == FR_OK) {
                fsys::remove(hp);
                // Only an empty directory gets this far, so dirs_ holds nothing beneath it that
                // would have to go too.
                if (is_dir) dirs_.erase(std::find(dirs_.begin(), dirs_.end(), path));
            }
        } else if (op < 80) { // mkdir
            // Keeps directories from nesting ever deeper by not creating inside one whose path is
            // already longer than 60 bytes.
            if (dir.size() > 60) continue;
            ASSERT_EQ(f_mkdir(path.c_str()), exists ? FR_EXIST : FR_OK);
            if (!exists) {
                fsys::create_directory(hp);
                dirs_.push_back(path);
            }
        } else if (op < 92) { // rename to another name, maybe in another directory
            if (!exists) continue;
            const std::string to = dirs_[pick(dirs_.size())] + "/" + kNames[pick(std::size(kNames))];
            // A prefix test with "/" on both sides, so that only whole path parts match: "/x/b/"
            // starts with "/x/", but "/xy/" does not.
            bool into_self = is_dir && (to + "/").rfind(path + "/", 0) == 0;
            // The order of the tests matters: moving "/x" onto an existing "/x/b" counts as
            // FR_EXIST, and FR_INVALID_NAME is left for a target that doesn't exist yet.
            FRESULT want = to == path               ? FR_OK
                           : fsys::exists(Host(to)) ? FR_EXIST
                           : into_self              ? FR_INVALID_NAME
                                                    : FR_OK;
            ASSERT_EQ(f_rename(path.c_str(), to.c_str()), want) << path << " -> " << to;
            if (want == FR_OK && to != path) {
                fsys::rename(hp, Host(to));
                if (is_dir) {
                    // Covers the directory itself and all below it: when "/x" becomes "/b",
                    // "/x/a.txt" turns into "/b/a.txt". Old paths left in dirs_ would point
                    // nowhere.
                    for (std::string &d : dirs_)
                        if ((d + "/").rfind(path + "/", 0) == 0) d = to + d.substr(path.size());
                }
            }
        } else if (op < 98) { // remount
            // Dropping the mount makes FatFs read its state from the image again, so anything kept
            // only in memory would show up as a difference.
            ASSERT_EQ(f_mount(nullptr, "", 0), FR_OK);
            ASSERT_EQ(test_disk::mount(&fs_), FR_OK);
        } else { // remount, then a full comparison
            ASSERT_EQ(f_mount(nullptr, "", 0), FR_OK);
            ASSERT_EQ(test_disk::mount(&fs_), FR_OK);
            // A fatal failure inside CompareAll returns only from there; this macro makes it end
            // the test as well.
            ASSERT_NO_FATAL_FAILURE(CompareAll());
        }
    }
    ASSERT_NO_FATAL_FAILURE(CompareAll());
    ASSERT_EQ(f_mount(nullptr, "", 0), FR_OK);
    ASSERT_TRUE(test_disk::save(image_));
    CommandOutput fsck = Fsck(image_);
    EXPECT_EQ(fsck.code, 0) << fsck.out;
    std::string out = tmp_ / "out";
    fsys::create_directory(out);
    // The single quotes keep the shell from expanding the pattern, so mtools matches it on the
    // volume. The diff gives the verdict, and mcopy's output is printed only if that fails.
    CommandOutput cp = Tool("mcopy -s -n -i " + Quote(image_) + " '::/*' " + Quote(out + "/"));
    CommandOutput diff = RunCommand("diff -r " + Quote(out) + " " + Quote(mirror_));
    EXPECT_EQ(diff.code, 0) << cp.out << diff.out;
}

INSTANTIATE_TEST_SUITE_P(MkfsFat, RandomOps,
                         ::testing::Values(FatType{12, 1440}, FatType{16, 20000}, FatType{32, 66000}),
                         [](const ::testing::TestParamInfo<FatType> &i) {
                             // Gives readable test names such as
                             // MkfsFat/RandomOps.MatchHostDirectory/FAT12.
                             return "FAT" + std::to_string(i.param.bits);
                         });

} // namespace
