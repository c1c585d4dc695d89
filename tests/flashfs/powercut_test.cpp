// Power lost at the N-th program or erase, for every N of a workload: the
// volume mounts again without a format, every file closed before the cut
// holds what it held, and the operation under way either happened or not.
#include <functional>

#include "fs_helpers.h"

namespace {

struct Step {
    std::function<int(flashfs_t *)> run;
    std::function<void(Model *)> apply;
    std::string created; // a new file that the cut may leave empty
};

std::vector<Step> Workload() {
    std::vector<Step> w;
    auto write = [&](const std::string &p, std::string data, bool fresh) {
        w.push_back({[=](flashfs_t *fs) { return WriteFile(fs, p, data); },
                     [=](Model *m) { m->files[p] = data; }, fresh ? p : ""});
    };
    write("/boot.lua", Pattern(3000, 1), true);
    // Enough names that the metadata spans several pages.
    for (int i = 0; i < 10; i++) write("/settings_for_the_module_number_" + std::to_string(i), Pattern(40, 10 + i), true);
    w.push_back({[](flashfs_t *fs) { return flashfs_mkdir(fs, "/data"); }, [](Model *m) { m->dirs.insert("/data"); }, ""});
    write("/data/big.bin", Pattern(13000, 2), true);
    write("/boot.lua", Pattern(5000, 3), false);
    w.push_back({[](flashfs_t *fs) { return flashfs_rename(fs, "/boot.lua", "/data/old.lua"); },
                 [](Model *m) {
                     m->files["/data/old.lua"] = m->files["/boot.lua"];
                     m->files.erase("/boot.lua");
                 },
                 ""});
    write("/data/big.bin", Pattern(9000, 4), false);
    // Rewrite across a block edge in the middle of the file.
    w.push_back({[](flashfs_t *fs) {
                     flashfs_file_t f;
                     int err = flashfs_file_open(fs, &f, "/data/big.bin", FLASHFS_O_RDWR);
                     if (err) return err;
                     std::string data = Pattern(3000, 6);
                     flashfs_file_seek(fs, &f, 3000, FLASHFS_SEEK_SET);
                     int32_t n = flashfs_file_write(fs, &f, data.data(), static_cast<uint32_t>(data.size()));
                     err = flashfs_file_close(fs, &f);
                     return n < 0 ? n : err;
                 },
                 [](Model *m) { m->files["/data/big.bin"].replace(3000, 3000, Pattern(3000, 6)); }, ""});
    w.push_back({[](flashfs_t *fs) { return flashfs_remove(fs, "/data/old.lua"); },
                 [](Model *m) { m->files.erase("/data/old.lua"); }, ""});
    write("/kv", Pattern(300, 5), true);
    return w;
}

TEST(PowerCut, EveryProgramAndEraseOfAWorkload) {
    std::vector<Step> w = Workload();
    // How many programs and erases the whole workload takes.
    int64_t total = 0;
    {
        NorDevice d;
        flashfs_t fs{};
        ASSERT_EQ(flashfs_format(&fs, &d.cfg), 0);
        ASSERT_EQ(flashfs_mount(&fs, &d.cfg), 0);
        d.ops_left = 1 << 30;
        for (auto &s : w) ASSERT_EQ(s.run(&fs), 0);
        total = (1 << 30) - d.ops_left;
        flashfs_unmount(&fs);
    }
    ASSERT_GT(total, 50);
    for (int64_t cut = 0; cut <= total; cut++) {
        SCOPED_TRACE(testing::Message() << "power lost at operation " << cut);
        NorDevice d;
        d.rng.seed(static_cast<uint32_t>(cut));
        flashfs_t fs{};
        ASSERT_EQ(flashfs_format(&fs, &d.cfg), 0);
        ASSERT_EQ(flashfs_mount(&fs, &d.cfg), 0);
        d.ops_left = cut;
        Model before;
        size_t i = 0;
        for (; i < w.size(); i++) {
            if (w[i].run(&fs) != 0) break;
            w[i].apply(&before);
        }
        flashfs_unmount(&fs);
        d.PowerOn();
        ASSERT_EQ(flashfs_mount(&fs, &d.cfg), 0);
        Model got = ScanAll(&fs);
        if (i < w.size()) {
            Model after = before;
            w[i].apply(&after);
            Model half = before;
            if (!w[i].created.empty()) half.files[w[i].created] = "";
            EXPECT_TRUE(got == before || got == after || got == half);
        } else {
            EXPECT_EQ(got, before);
        }
        // And the volume goes on working.
        ASSERT_EQ(WriteFile(&fs, "/after", "ok"), 0);
        flashfs_unmount(&fs);
        ASSERT_EQ(flashfs_mount(&fs, &d.cfg), 0);
        std::string s;
        ASSERT_EQ(ReadFile(&fs, "/after", &s), 0);
        EXPECT_EQ(s, "ok");
        flashfs_unmount(&fs);
        EXPECT_FALSE(d.violation);
    }
}

} // namespace
