// Faults: a power cut at every few sector writes of a workload leaves every
// file at a state it had at a completed sync (or the one being made) and no
// cluster shared or named after being freed; disk errors reach the caller
// and stop the file; damaged volumes are refused or handled without memory
// faults or endless loops.
#include <string.h>

#include <fstream>

#include "fat_helpers.h"
#include "test_disk.h"

namespace {

using namespace fat;

constexpr const char *kAbsent = "<absent>";

// A state a file reached, and the sector writes done when it was reached.
struct Event {
    std::string name;
    std::string state;
    long writes;
};

// Creates, rewrites, appends (with a sync per piece), renames and deletes;
// every state a caller could see as done is recorded.
void Workload(std::vector<Event> *events) {
    auto note = [&](const std::string &name, const std::string &state) {
        events->push_back({name, state, test_disk::disk().writes});
    };
    f_mkdir("dir");
    const std::string names[] = {"one.bin", "Second file.dat", "dir/third one.txt"};
    for (int round = 0; round < 4; round++) {
        for (int k = 0; k < 3; k++) {
            const std::string &n = names[k];
            std::string data = RandomBytes(1500 + 2000 * static_cast<size_t>(k + round), 100 + round * 3 + k);
            FIL f;
            UINT bw;
            if (f_open(&f, n.c_str(), FA_CREATE_ALWAYS | FA_WRITE) != FR_OK) continue;
            f_sync(&f);
            note(n, "");
            std::string have;
            for (size_t at = 0; at < data.size(); at += 1100) {
                std::string piece = data.substr(at, 1100);
                f_write(&f, piece.data(), static_cast<UINT>(piece.size()), &bw);
                f_sync(&f);
                have += piece;
                note(n, have);
            }
            f_close(&f);
        }
        if (round == 1) {
            f_rename("one.bin", "dir/moved.bin");
            note("one.bin", kAbsent);
        }
        if (round == 2) {
            f_unlink("Second file.dat");
            note("Second file.dat", kAbsent);
        }
    }
}

std::string StateOf(const std::string &name) {
    FILINFO fi;
    if (f_stat(name.c_str(), &fi) != FR_OK) return kAbsent;
    return ReadFile(name).value_or("<unreadable>");
}

TEST(FatFaults, PowerCutAtAnyWriteLeavesSyncedStates) {
    test_disk::reset(8192);
    FATFS fs;
    ASSERT_EQ(f_mount(&fs, "", 0), FR_OK);
    BYTE work[512];
    MKFS_PARM parm{FM_FAT, 0, 0, 0, 1024};
    ASSERT_EQ(f_mkfs("", &parm, work, sizeof work), FR_OK);
    const std::vector<uint8_t> blank = test_disk::disk().image;

    std::vector<Event> events;
    ASSERT_EQ(test_disk::mount(&fs), FR_OK);
    long base = test_disk::disk().writes;
    Workload(&events);
    long total = test_disk::disk().writes - base;
    ASSERT_GT(total, 100);

    TempDir tmp;
    for (long cut = 0; cut <= total; cut += 2) {
        SCOPED_TRACE("cut at write " + std::to_string(cut));
        test_disk::reset(0);
        test_disk::disk().image = blank;
        test_disk::disk().cut_at = cut;
        std::vector<Event> ev;
        ASSERT_EQ(test_disk::mount(&fs), FR_OK);
        Workload(&ev);
        f_mount(nullptr, "", 0);
        test_disk::disk().cut_at = -1;
        ASSERT_EQ(test_disk::mount(&fs), FR_OK) << "the volume mounts after the cut";
        for (const std::string name : {"one.bin", "Second file.dat", "dir/third one.txt", "dir/moved.bin"}) {
            // Allowed: the last state reached before the cut, or the next one.
            std::string last = kAbsent, next = kAbsent;
            bool have_next = false;
            for (const Event &e : ev) {
                if (e.name != name) continue;
                if (e.writes <= cut) {
                    last = e.state;
                } else if (!have_next) {
                    next = e.state;
                    have_next = true;
                }
            }
            if (name == "dir/moved.bin") continue; // checked below with its source
            std::string now = StateOf(name);
            EXPECT_TRUE(now == last || (have_next && now == next))
                << name << ": " << now.size() << " bytes, allowed " << last.size() << " or " << next.size();
        }
        // A file being renamed is under one name or both, never under neither.
        std::string src_last = kAbsent;
        for (const Event &e : ev) {
            if (e.name == "one.bin" && e.writes <= cut) src_last = e.state;
        }
        if (src_last != kAbsent) {
            EXPECT_FALSE(StateOf("one.bin") == kAbsent && StateOf("dir/moved.bin") == kAbsent)
                << "lost in a rename";
        }
        DWORD fre;
        FATFS *vol;
        EXPECT_EQ(f_getfree("", &fre, &vol), FR_OK);
        if (cut % 6 == 0) {
            // fsck may find lost clusters, chains longer than their files or
            // a stale second FAT; never shared clusters or files longer
            // than their chains.
            f_mount(nullptr, "", 0);
            ASSERT_TRUE(test_disk::save(tmp / "cut.img"));
            CommandOutput r = Fsck(tmp / "cut.img");
            for (const char *bad : {"share", "cross", "beyond", "free cluster", "Contains a free"})
                EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << " in\n" << r.out;
            for (size_t at = r.out.find("chain length is "); at != std::string::npos;
                 at = r.out.find("chain length is ", at + 1))
                EXPECT_EQ(r.out[at + 16], '>') << r.out;
        }
        f_mount(nullptr, "", 0);
    }
}

TEST(FatFaults, DiskErrorsReachTheCaller) {
    test_disk::reset(4096);
    FATFS fs;
    ASSERT_EQ(f_mount(&fs, "", 0), FR_OK);
    BYTE work[512];
    ASSERT_EQ(f_mkfs("", nullptr, work, sizeof work), FR_OK);
    ASSERT_EQ(test_disk::mount(&fs), FR_OK);
    ASSERT_EQ(WriteFile("kept.txt", std::string(3000, 'k')), FR_OK);

    // A write error stops the file: later calls report it too.
    FIL f;
    UINT n;
    ASSERT_EQ(f_open(&f, "new.bin", FA_CREATE_ALWAYS | FA_WRITE), FR_OK);
    test_disk::disk().fail_write_at = test_disk::disk().writes;
    std::string data(4096, 'd');
    EXPECT_EQ(f_write(&f, data.data(), static_cast<UINT>(data.size()), &n), FR_DISK_ERR);
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DISK_ERR);
    EXPECT_EQ(f_error(&f), FR_DISK_ERR);
    EXPECT_EQ(f_close(&f), FR_DISK_ERR);
    EXPECT_EQ(f_mkdir("d"), FR_DISK_ERR);
    test_disk::disk().fail_write_at = -1;

    // A read error: the read fails, the volume stays usable.
    ASSERT_EQ(f_open(&f, "kept.txt", FA_READ), FR_OK);
    test_disk::disk().fail_read_at = test_disk::disk().reads;
    char buf[2048];
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &n), FR_DISK_ERR);
    test_disk::disk().fail_read_at = -1;
    f_close(&f);
    EXPECT_EQ(ReadFile("kept.txt").value_or("-"), std::string(3000, 'k'));

    // A disk that goes away: open objects die, the next mount reports it.
    ASSERT_EQ(f_open(&f, "kept.txt", FA_READ), FR_OK);
    test_disk::disk().present = false;
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(f_stat("kept.txt", nullptr), FR_NOT_READY);
    test_disk::disk().present = true;
    EXPECT_EQ(ReadFile("kept.txt").value_or("-"), std::string(3000, 'k')) << "mounted again";
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_INVALID_OBJECT) << "objects of the old mount stay dead";

    FATFS other;
    ASSERT_EQ(f_mount(&other, "", 0), FR_OK);
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_INVALID_OBJECT);
    test_disk::reset(4096);
    EXPECT_EQ(test_disk::mount(&other), FR_NO_FILESYSTEM);
    f_mount(nullptr, "", 0);
    EXPECT_EQ(f_stat("x", nullptr), FR_NOT_ENABLED);
    EXPECT_EQ(f_mount(&other, "1:", 0), FR_INVALID_DRIVE);
}

// Random damage to the boot sector, FATs and directories of a populated
// volume: every operation returns (ASan watches memory), whatever it reports.
TEST(FatFaults, DamagedVolumesAreHandled) {
    for (BYTE fmt : {FM_FAT, FM_FAT32}) {
        test_disk::reset(fmt == FM_FAT ? 2048 : 70000);
        FATFS fs;
        ASSERT_EQ(f_mount(&fs, "", 0), FR_OK);
        BYTE work[512];
        MKFS_PARM parm{fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("", &parm, work, sizeof work), FR_OK);
        ASSERT_EQ(test_disk::mount(&fs), FR_OK);
        ASSERT_EQ(f_mkdir("d1"), FR_OK);
        ASSERT_EQ(f_mkdir("d1/d2"), FR_OK);
        for (int i = 0; i < 30; i++)
            ASSERT_EQ(WriteFile((i % 2 ? "d1/" : "d1/d2/") + std::string("file with a long name ") +
                                    std::to_string(i),
                                RandomBytes(static_cast<size_t>(i) * 700, i)),
                      FR_OK);
        LBA_t meta_end = fs.database + 64 * fs.csize;
        f_mount(nullptr, "", 0);
        const std::vector<uint8_t> good = test_disk::disk().image;
        std::mt19937 rng(fmt);
        for (int run = 0; run < 300; run++) {
            test_disk::disk().image = good;
            int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; i++) {
                size_t at = rng() % (meta_end * 512);
                test_disk::disk().image[at] = static_cast<uint8_t>(rng());
            }
            if (test_disk::mount(&fs) != FR_OK) continue;
            std::map<std::string, std::string> tree;
            Tree("", tree);
            WriteFile("d1/new file.txt", "new");
            f_mkdir("d1/d2/newdir");
            if (!tree.empty()) f_unlink(tree.begin()->first.c_str());
            f_rename("d1/d2", "moved");
            DWORD fre;
            FATFS *vol;
            f_getfree("", &fre, &vol);
            f_mount(nullptr, "", 0);
        }
    }
}

} // namespace
