// Two tasks on the root volume at once, the second preempting the first in
// the middle of its calls: the volume's lock keeps every file whole.
#include <string>

#include "board_fixture.h"
#include "core_task.h"
#include "vexo_vfs_lfs2.h"

namespace {

using Lfs2Tasks = SchedulerTest;

// Lengths run from 300 to 4,083 bytes, so each file is too big for the snapshot. Task 0 uses the
// letters a to j and task 1 k to t, so data from the other task shows at once.
std::string Content(int task, int i) { return std::string(300 + 97 * i, static_cast<char>('a' + task * 10 + i % 10)); }

// Only the handle is the caller's own; LFS is shared by both tasks. A failed or short write gives
// -1, otherwise the close result counts.
int WriteWhole(const std::string &path, const std::string &data) {
    flashfs_file_t f;
    int err = flashfs_file_open(&LFS, &f, path.c_str(), FLASHFS_O_WRONLY | FLASHFS_O_CREAT | FLASHFS_O_TRUNC);
    if (err) return err;
    int32_t n = flashfs_file_write(&LFS, &f, data.data(), static_cast<uint32_t>(data.size()));
    err = flashfs_file_close(&LFS, &f);
    return n == static_cast<int32_t>(data.size()) ? err : -1;
}

std::string ReadWhole(const std::string &path) {
    flashfs_file_t f;
    if (flashfs_file_open(&LFS, &f, path.c_str(), FLASHFS_O_RDONLY) != 0) return "<none>";
    std::string s(static_cast<size_t>(flashfs_file_size(&LFS, &f)), '\0');
    flashfs_file_read(&LFS, &f, s.data(), static_cast<uint32_t>(s.size()));
    flashfs_file_close(&LFS, &f);
    return s;
}

constexpr int kFiles = 40;
// Volatile because the first task polls it in a loop. The error count is read only after this flag
// is set, when the second task has finished writing.
volatile bool g_second_done = false;
int g_second_errors = 0;

TEST_F(Lfs2Tasks, APreemptingTaskSharesTheVolume) {
    RunInTask([] {
        // The volume has to be mounted before the second task exists, since that task may run and
        // write at once.
        ASSERT_EQ(FileSystem_Init(), 0);
        // Higher priority, woken by the tick every millisecond.
        Task_Create(
            [](void *) {
                for (int i = 0; i < kFiles; i++) {
                    // Failures are counted here and checked by the first task. A failed ASSERT
                    // would return from the task's function and skip both the flag and Task_Exit.
                    if (WriteWhole("/b" + std::to_string(i), Content(1, i)) != 0) g_second_errors++;
                    // The wait hands the processor back to the first task; without it the higher
                    // priority would write all 40 files in one go and nothing would interleave.
                    Task_DelayMS(1);
                }
                g_second_done = true;
                Task_Exit(nullptr);
            },
            nullptr, 16384, 4, "second");
        for (int i = 0; i < kFiles; i++) ASSERT_EQ(WriteWhole("/a" + std::to_string(i), Content(0, i)), 0) << i;
        while (!g_second_done) Task_DelayMS(5);
        EXPECT_EQ(g_second_errors, 0);
        // After the remount the files are read from what reached the flash and not from state kept
        // in memory.
        ASSERT_EQ(flashfs_unmount(&LFS), 0);
        ASSERT_EQ(flashfs_mount(&LFS, &mcu_flash_lfs_cfg), 0);
        for (int i = 0; i < kFiles; i++) {
            EXPECT_EQ(ReadWhole("/a" + std::to_string(i)), Content(0, i)) << i;
            EXPECT_EQ(ReadWhole("/b" + std::to_string(i)), Content(1, i)) << i;
        }
    });
}

} // namespace
