// The pool allocator over local memory: a random workload against a shadow
// model, best fit, merging of neighbours, resizing, statistics and misuse.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <random>
#include <vector>

#include "mem_pool.h"

namespace {

class PoolTest : public ::testing::Test {
  protected:
    static constexpr size_t kLen = 64 * 1024;
    alignas(8) uint8_t mem_[kLen];
    Pool_Ctrl pool_;
    uint32_t usable_ = 0;
    std::vector<std::pair<void *, Pool_Misuse>> misuse_;
    // The misuse callback is a plain function without a fixture argument, so it finds the running
    // test through this pointer, which SetUp renews for each test.
    static inline PoolTest *current_;

    static void OnMisuse(Pool_Ctrl *, void *ptr, Pool_Misuse what) {
        current_->misuse_.push_back({ptr, what});
    }

    void SetUp() override {
        current_ = this;
        usable_ = Pool_Init(&pool_, mem_, kLen);
        pool_.on_misuse = OnMisuse;
    }

    Pool_Stats Stats() {
        Pool_Stats s;
        Pool_GetStats(&pool_, &s);
        return s;
    }
};

TEST_F(PoolTest, FreshPoolFigures) {
    EXPECT_GT(usable_, kLen - 64);
    Pool_Stats s = Stats();
    EXPECT_EQ(s.in_use, 0u);
    EXPECT_EQ(s.free, usable_);
    // The figure is what one request can get: the free bytes less the header of the block that
    // holds them.
    EXPECT_GT(s.largest_free, usable_ - 16);
    EXPECT_LT(s.largest_free, usable_);
    EXPECT_EQ(s.peak_in_use, 0u);
    EXPECT_EQ(Pool_Check(&pool_), 0);
    // The largest request that the figure promises really succeeds, one more byte fails.
    EXPECT_EQ(Pool_Get(&pool_, s.largest_free + 1), nullptr);
    EXPECT_NE(Pool_Get(&pool_, s.largest_free), nullptr);
    // The request plus its header uses up the last free byte.
    EXPECT_EQ(Stats().free, 0u);
}

TEST_F(PoolTest, RandomWorkloadAgainstShadowModel) {
    struct Shadow {
        size_t size;
        uint8_t fill;
    };
    // Ordered by address, so the live neighbours of a new block can be looked up directly.
    std::map<uint8_t *, Shadow> live;
    // The fixed seed repeats the same sequence on every run, so a failing step can be reproduced.
    std::mt19937 rng(1234);
    const Pool_Stats start = Stats();
    // Each block is filled with its own byte, so a write that strays into it from a neighbour or
    // from the allocator's bookkeeping will usually show up here.
    auto verify = [&](uint8_t *p) {
        const Shadow &s = live.at(p);
        for (size_t i = 0; i < s.size; i++)
            ASSERT_EQ(p[i], s.fill) << "block overwritten";
    };
    for (int step = 0; step < 20000; step++) {
        // Of ten values, 0 to 3 allocate (0 asks for zeroed memory), 4 to 6 release and 7 to 9
        // resize. Three sizes in four are below 256, the others below 6000.
        uint32_t op = rng() % 10;
        size_t size = rng() % 4 ? rng() % 256 : rng() % 6000;
        uint8_t fill = static_cast<uint8_t>(rng());
        if (op < 4 || live.empty()) {
            auto *p = static_cast<uint8_t *>(op == 0 ? Pool_GetZero(&pool_, size) : Pool_Get(&pool_, size));
            // A request the pool cannot serve is a normal outcome and leaves the model unchanged.
            if (!p) continue;
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            ASSERT_GE(Pool_BlockSize(&pool_, p), size);
            if (op == 0) {
                for (size_t i = 0; i < size; i++)
                    ASSERT_EQ(p[i], 0);
            }
            // No overlap with any live block.
            auto next = live.lower_bound(p);
            // The new block is not in the map yet, so lower_bound gives the nearest live block
            // from p upwards and its predecessor the nearest one below.
            if (next != live.end()) {
                ASSERT_LE(p + size, next->first);
            }
            if (next != live.begin()) {
                ASSERT_LE(std::prev(next)->first + std::prev(next)->second.size, p);
            }
            memset(p, fill, size);
            live[p] = {size, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            uint8_t *p = it->first;
            verify(p);
            if (op < 7) {
                Pool_Release(&pool_, p);
                live.erase(it);
            } else {
                Shadow old = it->second;
                // Size 0 would release the block and return null, which the next lines would take
                // for a failed resize and keep a dead block in the model. Hence at least 1.
                auto *q = static_cast<uint8_t *>(Pool_Resize(&pool_, p, size ? size : 1));
                if (!q) {
                    verify(p); // a failed resize keeps the block as it was
                    continue;
                }
                size_t kept = std::min(old.size, size ? size : 1);
                for (size_t i = 0; i < kept; i++)
                    ASSERT_EQ(q[i], old.fill);
                // The old entry has to go first: a resize in place returns q equal to p, and
                // erasing afterwards would remove the new entry.
                live.erase(it);
                memset(q, fill, size);
                live[q] = {size, fill};
            }
        }
        if (step % 97 == 0) {
            ASSERT_EQ(Pool_Check(&pool_), 0) << "step " << step;
        }
    }
    ASSERT_EQ(Pool_Check(&pool_), 0);
    // Guards the test itself: the load must have filled more than half the pool at some point.
    EXPECT_GT(Stats().peak_in_use, kLen / 2);
    for (auto &[p, s] : live) {
        verify(p);
        Pool_Release(&pool_, p);
    }
    Pool_Stats end = Stats();
    EXPECT_EQ(end.in_use, start.in_use);
    EXPECT_EQ(end.free, start.free);
    EXPECT_EQ(end.largest_free, start.largest_free); // everything merged back into one block
    // None of the valid calls was mistaken for misuse.
    EXPECT_EQ(end.misuse, 0u);
    EXPECT_EQ(Pool_Check(&pool_), 0);
}

TEST_F(PoolTest, BestFitAndMerging) {
    // Holes of 96, 32 and 64 bytes between kept blocks.
    std::vector<void *> b;
    for (size_t size : {96, 8, 32, 8, 64, 8})
        b.push_back(Pool_Get(&pool_, size));
    // The 8-byte blocks stay allocated, so the three holes cannot merge with each other or with
    // the free rest.
    Pool_Release(&pool_, b[0]);
    Pool_Release(&pool_, b[2]);
    Pool_Release(&pool_, b[4]);
    // 30 rounds up to 32 and fits that hole exactly. A first-fit search by address would have
    // taken the 96-byte hole at b[0].
    EXPECT_EQ(Pool_Get(&pool_, 30), b[2]); // the tightest hole, not the first
    EXPECT_EQ(Pool_Get(&pool_, 60), b[4]);
    EXPECT_EQ(Pool_Get(&pool_, 90), b[0]);
    ASSERT_EQ(Pool_Check(&pool_), 0);

    // Releasing the blocks between free neighbours merges them into one.
    for (void *p : b)
        Pool_Release(&pool_, p);
    EXPECT_EQ(Stats().in_use, 0u);
    // A single free block is left: the free total includes its 8-byte header, the largest request
    // does not.
    EXPECT_EQ(Stats().largest_free, Stats().free - 8);
    EXPECT_EQ(Pool_Check(&pool_), 0);
}

TEST_F(PoolTest, LargestFreeFollowsFragmentation) {
    uint32_t whole = Stats().largest_free;
    void *a = Pool_Get(&pool_, 20000);
    void *b = Pool_Get(&pool_, 20000);
    // Two blocks of 20000 with 8-byte headers take 40016, so asking for 40100 less than the whole
    // leaves only about 80 bytes free.
    void *c = Pool_Get(&pool_, whole - 40100);
    ASSERT_TRUE(a && b && c);
    EXPECT_LT(Stats().largest_free, 200u);
    Pool_Release(&pool_, a);
    Pool_Release(&pool_, c);
    // b still separates two free areas, 20000 bytes at a and roughly 25400 where c and the small
    // rest have merged; the larger one sets the figure.
    uint32_t split = Stats().largest_free;
    EXPECT_GE(split, 20000u);
    EXPECT_EQ(Pool_Get(&pool_, split + 8), nullptr); // free in total, but not in one piece
    Pool_Release(&pool_, b);
    EXPECT_EQ(Stats().largest_free, whole);
}

TEST_F(PoolTest, ResizeInPlaceMovesOrFailsCleanly) {
    auto *p = static_cast<uint8_t *>(Pool_Get(&pool_, 100));
    // Keeps the space behind p bounded, so that shrinking leaves a small hole and growing past it
    // has to move the block.
    void *fence = Pool_Get(&pool_, 100);
    memset(p, 0x5A, 100);
    EXPECT_EQ(Pool_Resize(&pool_, p, 40), p); // shrink stays
    void *tail = Pool_Get(&pool_, 40);        // takes the freed tail
    EXPECT_GT(tail, static_cast<void *>(p));
    EXPECT_LT(tail, fence);
    Pool_Release(&pool_, tail);
    // 100 was rounded to 104. Shrinking to 40 split off 64 bytes, header included, and taking them
    // back gives 104 again.
    EXPECT_EQ(Pool_Resize(&pool_, p, 100), p); // grows back into the free neighbour

    auto *q = static_cast<uint8_t *>(Pool_Resize(&pool_, p, 1000)); // fence in the way: moves
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    // Just the first 40 bytes are guaranteed: the shrink gave up the others, and the tail block
    // used that space since.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(q[i], 0x5A);

    Pool_Stats before = Stats();
    EXPECT_EQ(Pool_Resize(&pool_, q, kLen), nullptr);
    Pool_Stats after = Stats();
    EXPECT_EQ(after.in_use, before.in_use);
    EXPECT_EQ(Pool_BlockSize(&pool_, q), 1000u);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(q[i], 0x5A);

    EXPECT_EQ(Pool_Resize(&pool_, q, 0), nullptr); // size 0 releases
    // A null pointer makes the resize a plain allocation.
    EXPECT_NE(Pool_Resize(&pool_, nullptr, 10), nullptr);
    EXPECT_EQ(Pool_Check(&pool_), 0);
}

TEST_F(PoolTest, ZeroedBlockAfterDirtyUse) {
    void *p = Pool_Get(&pool_, 4000);
    memset(p, 0xEE, 4000);
    Pool_Release(&pool_, p);
    // The release left one free block again, so a request of the same size lands on the bytes just
    // dirtied.
    auto *z = static_cast<uint8_t *>(Pool_GetZero(&pool_, 4000));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 4000; i++)
        ASSERT_EQ(z[i], 0) << i;
}

TEST_F(PoolTest, HeadersCountInUse) {
    Pool_Get(&pool_, 1);
    // 1 byte rounds up to 8 and the header adds 8, giving 16. The next request rounds 9 to 16 and
    // adds 24, giving 40.
    EXPECT_EQ(Stats().in_use, 16u);
    Pool_Get(&pool_, 9);
    EXPECT_EQ(Stats().in_use, 40u);
    EXPECT_EQ(Stats().in_use + Stats().free, usable_);
}

TEST_F(PoolTest, MisuseIsReportedAndSurvived) {
#if defined(NDEBUG)
    GTEST_SKIP() << "checks are compiled out";
#endif
    auto *a = static_cast<uint8_t *>(Pool_Get(&pool_, 64));
    void *b = Pool_Get(&pool_, 64);
    memset(b, 0x11, 64); // what an interior pointer finds where a header would be
    int outside = 0;
    Pool_Release(&pool_, a);
    // Taken after the one valid release, so any later change in in_use would come from the misuse
    // calls.
    Pool_Stats before = Stats();
    Pool_Release(&pool_, a);                              // double free
    Pool_Release(&pool_, &outside);                       // not the pool's
    // The address is aligned and within the pool, so range and alignment tests alone would accept
    // it; the 0x11 bytes in front of it are no valid header.
    Pool_Release(&pool_, static_cast<uint8_t *>(b) + 16); // inside a block
    EXPECT_EQ(Pool_Resize(&pool_, a, 10), nullptr);
    ASSERT_EQ(misuse_.size(), 4u);
    EXPECT_EQ(misuse_[0].second, POOL_MISUSE_DOUBLE_FREE);
    EXPECT_EQ(misuse_[1].second, POOL_MISUSE_OUTSIDE);
    EXPECT_EQ(misuse_[2].second, POOL_MISUSE_BAD_BLOCK);
    EXPECT_EQ(misuse_[3].second, POOL_MISUSE_DOUBLE_FREE);
    // The pool's own counter has to agree with the number of callbacks.
    EXPECT_EQ(Stats().misuse, 4u);
    EXPECT_EQ(Stats().in_use, before.in_use);
    EXPECT_EQ(Pool_Check(&pool_), 0);

    // A block merged into its free left neighbour is still caught.
    misuse_.clear();
    Pool_Release(&pool_, b);
    Pool_Release(&pool_, b);
    // The first release of b is valid and must not be reported; only the second one is.
    ASSERT_EQ(misuse_.size(), 1u);
    EXPECT_EQ(misuse_.back().second, POOL_MISUSE_DOUBLE_FREE);
    EXPECT_EQ(Pool_Check(&pool_), 0);
}

TEST(Pool, IndependentPoolsAndEmptyRecords) {
    alignas(8) static uint8_t one[1024], two[1024];
    Pool_Ctrl a, b;
    Pool_Init(&a, one, sizeof(one));
    // Starting 3 bytes past an aligned address, the pool has to skip ahead to a multiple of 8
    // before its first block.
    Pool_Init(&b, two + 3, sizeof(two) - 3); // unaligned range
    void *pa = Pool_Get(&a, 100);
    void *pb = Pool_Get(&b, 100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pb) % 8, 0u);
    EXPECT_TRUE(Pool_Contains(&a, pa));
    EXPECT_FALSE(Pool_Contains(&b, pa));
    Pool_Release(&b, pa); // the other pool's block: ignored
    Pool_Stats s;
    Pool_GetStats(&b, &s);
    EXPECT_EQ(s.misuse, 1u);
    // Only pb is counted: 100 rounds up to 104, plus an 8-byte header.
    EXPECT_EQ(s.in_use, 112u);
    EXPECT_EQ(Pool_Check(&a), 0);
    EXPECT_EQ(Pool_Check(&b), 0);

    // An all-zero record has no memory behind it and must refuse requests, as it must after the
    // failed Pool_Init below.
    Pool_Ctrl empty{};
    EXPECT_EQ(Pool_Get(&empty, 1), nullptr);
    EXPECT_EQ(Pool_Init(&empty, one, 16), 0u); // too small for a block
    EXPECT_EQ(Pool_Get(&empty, 1), nullptr);
    // Rounding up without a check would wrap: SIZE_MAX + 7 is 6, which rounds down to 0 and would
    // look like a tiny request.
    EXPECT_EQ(Pool_Get(&a, SIZE_MAX), nullptr);
}

} // namespace
