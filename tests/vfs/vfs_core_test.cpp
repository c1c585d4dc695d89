// The VFS core over a recording driver: path resolution, the mount, driver
// and descriptor tables and their limits, and the descriptor operations.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vexo_fs.h"
#include "vfs_stubs.h"

using vfs_stubs::logged;

namespace {

// A driver instance: its name, the last path it was given, its open files.
struct Fake {
    Fake() = default;
    explicit Fake(const char *name) : id(name) {}
    std::string id;
    std::string last_path;
    int open_files = 0;
    int umounts = 0;
    int umount_result = 0;
};

Fake *fake(void *ud) {
    return static_cast<Fake *>(ud);
}

int fake_mount(void **ud, vexo_fs_conf_t *conf) {
    if (conf->busname == nullptr) return 7; // the driver's own error code
    *ud = conf->busname;
    return 0;
}
int fake_umount(void *ud, vexo_fs_conf_t *) {
    fake(ud)->umounts++;
    return fake(ud)->umount_result;
}
int fake_fexist(void *ud, const char *path) {
    fake(ud)->last_path = path;
    return 1;
}
size_t fake_fsize(void *ud, const char *path) {
    fake(ud)->last_path = path;
    return strlen(path);
}
int fake_rename(void *ud, const char *old_name, const char *new_name) {
    fake(ud)->last_path.assign(old_name).append(">").append(new_name);
    return 0;
}
int fake_lsdir(void *, const char *, vexo_fs_dirent_t *ents, size_t offset, size_t len) {
    static const char *names[] = {"a.txt", "sub", "long-name.bin"};
    int n = 0;
    for (size_t i = offset; i < 3 && static_cast<size_t>(n) < len; i++, n++) {
        memset(&ents[n], 0, sizeof(ents[n]));
        ents[n].d_type = i == 1 ? VEXO_FS_DIRENT_DIR : VEXO_FS_DIRENT_FILE;
        strcpy(ents[n].d_name, names[i]);
    }
    return n;
}
void *fake_fopen(void *ud, const char *path, const char *) {
    fake(ud)->last_path = path;
    if (strstr(path, "missing") != nullptr) return nullptr;
    fake(ud)->open_files++;
    return new size_t(0);
}
int fake_fclose(void *ud, void *fp) {
    fake(ud)->open_files--;
    delete static_cast<size_t *>(fp);
    return 0;
}
int fake_getc(void *, void *fp) {
    // the bytes of "ab\ncd" and then the end
    static const char text[] = "ab\ncd";
    auto pos = static_cast<size_t *>(fp);
    return *pos < 5 ? text[(*pos)++] : -1;
}

const vexo_vfs_filesystem_t fake_fs = {
    "fake",
    {.remove = nullptr,
     .rename = fake_rename,
     .fsize = fake_fsize,
     .fexist = fake_fexist,
     .mkfs = nullptr,
     .mount = fake_mount,
     .umount = fake_umount,
     .info = nullptr,
     .mkdir = nullptr,
     .rmdir = nullptr,
     .lsdir = fake_lsdir,
     .truncate = nullptr},
    {.fopen = fake_fopen,
     .getc = fake_getc,
     .fseek = nullptr,
     .ftell = nullptr,
     .fclose = fake_fclose,
     .feof = nullptr,
     .ferror = nullptr,
     .fread = nullptr,
     .fwrite = nullptr,
     .mmap = nullptr},
};

class VfsCore : public ::testing::Test {
  protected:
    void SetUp() override {
        vexo_vfs_init(nullptr);
        ASSERT_EQ(vexo_vfs_reg(&fake_fs), 0);
        vfs_stubs::log_lines().clear();
    }
    int mount(Fake *f, const char *point) {
        vexo_fs_conf_t conf{reinterpret_cast<char *>(f), 0, "fake", point};
        return vexo_fs_mount(&conf);
    }
    int umount(const char *point) {
        vexo_fs_conf_t conf{nullptr, 0, "fake", point};
        return vexo_fs_umount(&conf);
    }
    // Which instance a path reaches, and the path it is given.
    std::string resolve(const char *path) {
        for (Fake *f : {&root, &a, &ab, &ram})
            f->last_path = "-";
        if (!vexo_fs_fexist(path)) return "none";
        for (Fake *f : {&root, &a, &ab, &ram}) {
            if (f->last_path != "-") return std::string(f->id).append(":").append(f->last_path);
        }
        return "inline";
    }
    Fake root{"root"}, a{"a"}, ab{"ab"}, ram{"ram"};
};

TEST_F(VfsCore, PathsReachTheLatestMatchingMountAndTheRootLast) {
    ASSERT_EQ(mount(&root, ""), 0);
    ASSERT_EQ(mount(&a, "/a/"), 0);
    ASSERT_EQ(mount(&ab, "/a/b/"), 0);
    struct {
        const char *path;
        const char *reaches;
    } cases[] = {
        {"/a/b/x.txt", "ab:x.txt"},
        {"/a/x.txt", "a:x.txt"},
        {"/a/bx", "a:bx"},
        {"/a", "root:/a"},
        {"/other", "root:/other"},
        {"/lua/sys.lua", "inline"},
        {"/lua/nothing.lua", "none"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolve(c.path), c.reaches) << c.path;
    // The order of mounting decides, not the length of the prefix: a shorter
    // prefix mounted later takes the paths of a longer one mounted before.
    Fake late{"late"};
    ASSERT_EQ(mount(&late, "/a/"), 0);
    vexo_fs_fexist("/a/b/x.txt");
    EXPECT_EQ(late.last_path, "b/x.txt");
}

TEST_F(VfsCore, FirstMountBringsTheInlineScriptsAlong) {
    ASSERT_EQ(mount(&root, ""), 0);
    vexo_vfs_t *vfs = vexo_vfs_self();
    EXPECT_EQ(vfs->mounted[1].fs, &vfs_fs_inline);
    EXPECT_STREQ(vfs->mounted[1].prefix, "/lua/");
    ASSERT_EQ(mount(&a, "/a/"), 0);
    EXPECT_EQ(vfs->mounted[2].userdata, &a);
}

TEST_F(VfsCore, MountErrorsAndLimits) {
    vexo_fs_conf_t unknown{nullptr, 0, "nofs", "/x/"};
    EXPECT_EQ(vexo_fs_mount(&unknown), -1);
    EXPECT_TRUE(logged("4 vfs no such filesystem nofs"));

    vexo_fs_conf_t failing{nullptr, 0, "fake", "/x/"};
    EXPECT_EQ(vexo_fs_mount(&failing), 7);
    EXPECT_TRUE(logged("1 vfs mount error ret 7"));
    EXPECT_EQ(vexo_vfs_self()->mounted[0].fs, nullptr);

    // 20 characters are kept as their first 15.
    ASSERT_EQ(mount(&root, "/abcdefghijklmnopqr/"), 0);
    EXPECT_STREQ(vexo_vfs_self()->mounted[0].prefix, "/abcdefghijklmn");
    Fake more[6];
    for (Fake &f : more)
        ASSERT_EQ(mount(&f, "/m/"), 0); // slots 2..7 (1 holds the inline scripts)
    EXPECT_EQ(mount(&a, "/full/"), -2);
    EXPECT_TRUE(logged("4 vfs too many filesystem mounted!!"));
}

TEST_F(VfsCore, DriverTableHoldsEightAndRegistersEachOnce) {
    EXPECT_EQ(vexo_vfs_reg(&fake_fs), 0); // again: no new slot
    static vexo_vfs_filesystem_t others[6];
    for (vexo_vfs_filesystem_t &fs : others)
        EXPECT_EQ(vexo_vfs_reg(&fs), 0); // with inline and fake: 8
    vexo_vfs_filesystem_t ninth{};
    EXPECT_EQ(vexo_vfs_reg(&ninth), -1);
    EXPECT_TRUE(logged("4 vfs too many filesystem !!!"));
}

TEST_F(VfsCore, UmountFreesTheSlotAndClosesItsFiles) {
    ASSERT_EQ(mount(&root, ""), 0);
    ASSERT_EQ(mount(&a, "/a/"), 0);
    int fd = vexo_fs_fopen("/a/f", "r");
    ASSERT_GT(fd, 0);
    EXPECT_EQ(umount("/a"), -1); // the prefix must match exactly
    EXPECT_TRUE(logged("4 vfs no such mount point /a"));
    EXPECT_EQ(umount("/a/"), 0);
    EXPECT_EQ(a.umounts, 1);
    EXPECT_EQ(a.open_files, 0);
    EXPECT_EQ(resolve("/a/x"), "root:/a/x");
    EXPECT_EQ(vexo_fs_getc(fd), -1); // the descriptor went with the mount
    EXPECT_EQ(umount("/a/"), -1);
    // The freed slot is taken by the next mount.
    ASSERT_EQ(mount(&ab, "/b/"), 0);
    EXPECT_EQ(vexo_vfs_self()->mounted[2].userdata, &ab);
}

// A volume its driver keeps, and the root, stay mounted with their files open.
TEST_F(VfsCore, KeptVolumesAndTheRootStay) {
    ASSERT_EQ(mount(&root, ""), 0);
    ASSERT_EQ(mount(&a, "/a/"), 0);
    a.umount_result = VEXO_FS_UMOUNT_KEPT;
    int on_a = vexo_fs_fopen("/a/f", "r"), on_root = vexo_fs_fopen("/g", "r");
    ASSERT_GT(on_a, 0);
    ASSERT_GT(on_root, 0);
    EXPECT_EQ(umount("/a/"), 0);
    EXPECT_EQ(umount(""), 0);
    EXPECT_EQ(a.umounts, 1);
    EXPECT_EQ(root.umounts, 1);
    EXPECT_EQ(resolve("/a/x"), "a:x");
    EXPECT_EQ(resolve("/x"), "root:/x");
    EXPECT_EQ(vexo_fs_getc(on_a), 'a');
    EXPECT_EQ(vexo_fs_getc(on_root), 'a');
    EXPECT_EQ(a.open_files + root.open_files, 2);
    // A driver's failure is passed on and changes nothing either.
    a.umount_result = -5;
    EXPECT_EQ(umount("/a/"), -5);
    EXPECT_EQ(resolve("/a/x"), "a:x");
    a.umount_result = 0;
    vexo_fs_fclose(on_a);
    vexo_fs_fclose(on_root);
}

// A holder of a descriptor that died with its mount must not reach a file
// opened afterwards: the number stays taken until the holder closes it.
TEST_F(VfsCore, DescriptorOfAnUnmountedFileIsNotReused) {
    ASSERT_EQ(mount(&root, ""), 0);
    ASSERT_EQ(mount(&a, "/a/"), 0);
    int stale = vexo_fs_fopen("/a/f", "r");
    ASSERT_GT(stale, 0);
    ASSERT_EQ(umount("/a/"), 0);
    int fresh = vexo_fs_fopen("/g", "r");
    ASSERT_GT(fresh, 0);
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(vexo_fs_getc(stale), -1);
    EXPECT_EQ(vexo_fs_fclose(stale), 0); // the holder's close frees the number
    EXPECT_EQ(root.open_files, 1);       // and does not touch the fresh file
    EXPECT_EQ(vexo_fs_fopen("/h", "r"), stale);
}

TEST_F(VfsCore, SeventeenthOpenFailsAndClosesTheDriverHandle) {
    ASSERT_EQ(mount(&root, ""), 0);
    std::vector<int> fds;
    for (int i = 1; i <= 16; i++) {
        int fd = vexo_fs_fopen("/f", "r");
        EXPECT_EQ(fd, i);
        fds.push_back(fd);
    }
    EXPECT_EQ(vexo_fs_fopen("/f", "r"), 0);
    EXPECT_EQ(root.open_files, 16);
    EXPECT_TRUE(logged("4 vfs fopen /f r too many open file!!!"));
    EXPECT_TRUE(logged("1 vfs fopen /f r not found"));
    // A closed descriptor is the next one handed out.
    EXPECT_EQ(vexo_fs_fclose(fds[4]), 0);
    EXPECT_EQ(vexo_fs_fopen("/f", "r"), 5);
}

TEST_F(VfsCore, OpenFailures) {
    EXPECT_EQ(vexo_fs_fopen("/f", "r"), 0); // nothing mounted
    EXPECT_TRUE(logged("3 vfs not mount point match /f"));
    EXPECT_TRUE(logged("1 vfs fopen /f r NOT matched mount"));
    ASSERT_EQ(mount(&root, ""), 0);
    EXPECT_EQ(vexo_fs_fopen("/missing", "r"), 0);
    EXPECT_EQ(root.last_path, "/missing"); // the root gets the path unchanged
    EXPECT_TRUE(logged("1 vfs fopen /missing r not found"));
}

TEST_F(VfsCore, BadDescriptorsAndMissingOperations) {
    ASSERT_EQ(mount(&root, ""), 0);
    int open_fd = vexo_fs_fopen("/f", "r"); // the fake has no seek, tell, read, write, mmap
    ASSERT_EQ(open_fd, 1);
    char buf[4];
    for (int fd : {0, 17, -3, 9, open_fd}) {
        bool bad = fd != open_fd;
        SCOPED_TRACE(fd);
        EXPECT_EQ(vexo_fs_ftell(fd), 0);
        EXPECT_EQ(vexo_fs_ferror(fd), 0);
        EXPECT_EQ(vexo_fs_fseek(fd, 0, SEEK_SET), -1);
        EXPECT_EQ(vexo_fs_fread(buf, 1, 4, fd), 0u);
        EXPECT_EQ(vexo_fs_fwrite(buf, 1, 4, fd), 0u);
        EXPECT_EQ(vexo_fs_mmap(fd), nullptr);
        EXPECT_EQ(vexo_fs_feof(fd), 1);
        if (bad) {
            EXPECT_EQ(vexo_fs_getc(fd), -1);
            EXPECT_EQ(vexo_fs_fclose(fd), 0);
        }
    }
    EXPECT_TRUE(logged("1 vfs vfs.fds[9] is nil"));
    EXPECT_TRUE(logged("1 vfs FILE* stream is invaild!!!"));
    EXPECT_FALSE(logged("1 vfs vfs.fds[17] is nil")); // out of range: silent
}

TEST_F(VfsCore, ReadlineStopsAfterTheLineFeedTheSizeOrTheEnd) {
    ASSERT_EQ(mount(&root, ""), 0);
    int fd = vexo_fs_fopen("/f", "r");
    char buf[8] = {};
    EXPECT_EQ(vexo_fs_readline(buf, 2, fd), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(vexo_fs_readline(buf, 8, fd), 1);
    EXPECT_EQ(buf[0], '\n');
    EXPECT_EQ(vexo_fs_readline(buf, 8, fd), 2);
    EXPECT_EQ(std::string(buf, 2), "cd");
    EXPECT_EQ(vexo_fs_readline(buf, 8, fd), 0);
    EXPECT_EQ(vexo_fs_readline(nullptr, 8, fd), 0);
    EXPECT_EQ(vexo_fs_readline(buf, 0, fd), 0);
}

TEST_F(VfsCore, RenameStaysOnOneMount) {
    ASSERT_EQ(mount(&root, ""), 0);
    ASSERT_EQ(mount(&a, "/a/"), 0);
    EXPECT_EQ(vexo_fs_rename("/a/x", "/y"), -1);
    EXPECT_EQ(a.last_path, "");
    EXPECT_EQ(root.last_path, "");
    EXPECT_EQ(vexo_fs_rename("/a/x", "/a/y"), 0);
    EXPECT_EQ(a.last_path, "x>y");
}

TEST_F(VfsCore, LsdirFillsFileSizesFromThePathAndName) {
    ASSERT_EQ(mount(&root, ""), 0);
    vexo_fs_dirent_t ents[4];
    EXPECT_EQ(vexo_fs_lsdir("/d/", ents, 0, 0), 0);
    ASSERT_EQ(vexo_fs_lsdir("/d/", ents, 1, 4), 2);
    EXPECT_STREQ(ents[0].d_name, "sub");
    EXPECT_EQ(ents[0].d_size, 0u);
    EXPECT_STREQ(ents[1].d_name, "long-name.bin");
    EXPECT_EQ(ents[1].d_size, strlen("/d/long-name.bin")); // the fake's size is the path's length
    EXPECT_EQ(vexo_fs_lsdir("/lua/", ents, 0, 4), 0);
    EXPECT_TRUE(logged("1 vfs such mount not support lsdir"));
}

// Tasks open and close files at the same time: no descriptor is ever handed
// to two of them.
TEST_F(VfsCore, DescriptorsAreNotSharedBetweenThreads) {
    ASSERT_EQ(mount(&root, ""), 0);
    std::atomic<int> owner[VEXO_VFS_FD_MAX + 1] = {};
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                int fd = vexo_fs_fopen("/f", "r");
                if (fd == 0) continue;
                int expected = 0;
                if (!owner[fd].compare_exchange_strong(expected, t)) clashes++;
                owner[fd] = 0;
                vexo_fs_fclose(fd);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(root.open_files, 0);
}

} // namespace
