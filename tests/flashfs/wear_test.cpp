// A long write workload beside files that never change: erases spread over
// every block the static files leave free.
#include <algorithm>
#include <numeric>

#include "fs_helpers.h"

namespace {

TEST(Wear, RewritesSpreadOverTheFreeBlocks) {
    NorDevice d;
    flashfs_t fs{};
    ASSERT_EQ(flashfs_format(&fs, &d.cfg), 0);
    ASSERT_EQ(flashfs_mount(&fs, &d.cfg), 0);
    ASSERT_EQ(WriteFile(&fs, "/static.bin", Pattern(40 * 4064, 9)), 0); // 40 blocks
    // Erase counts are taken here, so the format and the static file's own writes stay out of the
    // wear figures.
    std::vector<uint32_t> base = d.erases;
    ASSERT_EQ(flashfs_mkdir(&fs, "/cfg"), 0);
    for (int i = 0; i < 3000; i++) {
        // Four names are rewritten in turn. As i stays below 3000, the lengths run from 100 to
        // 3099 bytes.
        ASSERT_EQ(WriteFile(&fs, "/cfg/" + std::to_string(i % 4), Pattern(100 + i % 7000, i)), 0);
        // The volume is remounted after writes 500, 1000 and so on, so the spreading has to
        // survive a mount.
        if (i % 500 == 499) {
            flashfs_unmount(&fs);
            ASSERT_EQ(flashfs_mount(&fs, &d.cfg), 0);
        }
    }
    flashfs_unmount(&fs);
    std::vector<uint32_t> worn;
    for (uint32_t b = 0; b < d.block_count; b++)
        if (d.erases[b] - base[b] > 0) worn.push_back(d.erases[b] - base[b]);
    // 128 - 41 leaves 87 blocks. This check must stop the test before the lines below, which
    // dereference and divide by what worn holds.
    ASSERT_GE(worn.size(), d.block_count - 41u) << "every free block takes its turn";
    uint32_t mx = *std::max_element(worn.begin(), worn.end()), mn = *std::min_element(worn.begin(), worn.end());
    double mean = std::accumulate(worn.begin(), worn.end(), 0.0) / worn.size();
    printf("erases per block: max %u min %u mean %.1f over %zu blocks\n", mx, mn, mean, worn.size());
    EXPECT_LE(mx, mean * 1.25);
    EXPECT_GE(mn, mean * 0.75);
    EXPECT_FALSE(d.violation);
}

} // namespace
