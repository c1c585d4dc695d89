// Random bytes through the board's RNG driver and its model: an attack the
// generator flags reaches the caller as a failure with nothing in the buffer.
#include <stdarg.h>
#include <string.h>

#include <mutex>
#include <string>

#include "chip_fixture.h"
#include "core_rng.h"
#include "rng.h"
#include "vexo_crypto.h"

// The runtime logger, kept for the test.
static std::string g_log;
extern "C" void vexo_log_log(int level, const char *tag, const char *fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    g_log += std::to_string(level) + "/" + tag + " " + msg + "\n";
}

namespace {

class CryptoBoardTest : public ChipTest {
  protected:
    static void attack(bool on) {
        {
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::rng_inject_attack(on);
        }
        RunMs(1); // the generation in flight ends in the new state
    }
};

TEST_F(CryptoBoardTest, TrngFromTheGeneratorAndNothingUnderAttack) {
    Boot();
    RNG_Init();
    char a[40], b[40];
    ASSERT_EQ(vexo_crypto_trng(a, sizeof a), 0);
    ASSERT_EQ(vexo_crypto_trng(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);

    attack(true);
    testing::internal::CaptureStdout(); // the driver's own report
    memset(a, 0x55, sizeof a);
    EXPECT_EQ(vexo_crypto_trng(a, sizeof a), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(a, sizeof a), std::string(sizeof a, '\0'));
    EXPECT_NE(g_log.find("4/crypto random generator failed"), std::string::npos) << g_log;

    attack(false);
    EXPECT_EQ(vexo_crypto_trng(a, sizeof a), 0);
}

} // namespace
