// Random generator: words that look random, reproducible from the seed, and an
// attack report that keeps its numbers from the caller.
#include <bitset>
#include <set>
#include <vector>

#include "chip_fixture.h"
#include "core_rng.h"
#include "rng.h"

namespace {

// Drives the generator on a simulated board and checks what callers get from it, four words at a
// time. Draw strings such blocks together for the statistics, while the seed test draws one block
// per child boot and compares the blocks. A test that draws in its own process calls Boot, then
// RNG_Init, then RNG_GetData.
class RngTest : public ChipTest {};

std::vector<uint32_t> Draw(int generations) {
    std::vector<uint32_t> out;
    uint32_t buf[4];
    for (int i = 0; i < generations; i++) {
        EXPECT_EQ(RNG_GetData(buf), 0);
        out.insert(out.end(), buf, buf + 4);
    }
    return out;
}

TEST_F(RngTest, WordsAreDistinctAndBitsBalanced) {
    Boot();
    RNG_Init();
    EXPECT_EQ(TRNG->RNG_ANA, 0u);
    std::vector<uint32_t> w = Draw(1000);
    // A set drops repeats, so equal sizes mean that the 4000 words (1000 calls of 4) are all
    // different.
    EXPECT_EQ(std::set<uint32_t>(w.begin(), w.end()).size(), w.size());
    size_t ones = 0;
    for (uint32_t x : w)
        ones += std::bitset<32>(x).count();
    double share = static_cast<double>(ones) / (32.0 * static_cast<double>(w.size()));
    // 4000 words hold 128000 bits, so for fair bits the share has a standard deviation of about
    // 0.0014. The 0.01 margin is about seven of those.
    EXPECT_NEAR(share, 0.5, 0.01);
}

TEST_F(RngTest, SameSeedSameNumbersAndEachBootDiffers) {
    auto first_words = [this] {
        std::vector<uint32_t> w;
        EXPECT_EQ(BootChild([&] {
                      // Results travel back through the shared carry page's free bytes.
                      uint32_t buf[4];
                      RNG_Init();
                      if (RNG_GetData(buf) != 0) return 1;
                      memcpy(vx::sim::carry().user, buf, sizeof buf);
                      return 0;
                  }),
                  0);
        const uint32_t *u = reinterpret_cast<const uint32_t *>(carry_->user);
        w.assign(u, u + 4);
        return w;
    };
    vx::sim::rng_set_seed(1234); // inherited by each child boot
    std::vector<uint32_t> boot0 = first_words();
    std::vector<uint32_t> boot1 = first_words();
    EXPECT_NE(boot0, boot1) << "the boot count is part of the seed";
    // Winding the count back gives the next child the same seed and count as the first, so it must
    // draw boot0 again. The same step before the last check leaves the seed as the only
    // difference.
    carry_->boot_count = 0;
    EXPECT_EQ(first_words(), boot0);
    vx::sim::rng_set_seed(99);
    carry_->boot_count = 0;
    EXPECT_NE(first_words(), boot0);
}

TEST_F(RngTest, AttackIsLoggedAndReportedAndItsNumbersWithheld) {
    Boot();
    RNG_Init();
    auto attack = [](bool on) {
        // The lock ends with the lambda, so it is not held while RunMs advances the board.
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::rng_inject_attack(on);
    };
    uint32_t buf[4];
    ASSERT_EQ(RNG_GetData(buf), 0);
    attack(true);
    RunMs(1); // the generation in flight ends under attack
    testing::internal::CaptureStdout();
    // Nonzero start values show that the zeros found later were written by the failed call.
    uint32_t bad[4] = {1, 2, 3, 4};
    EXPECT_EQ(RNG_GetData(bad), -ERROR_OPERATION_FAILED);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("rng attacked !"), std::string::npos) << log;
    EXPECT_EQ(bad[0] | bad[1] | bad[2] | bad[3], 0u);
    attack(false);
    RunMs(1);
    EXPECT_EQ(RNG_GetData(buf), 0);
}

} // namespace
