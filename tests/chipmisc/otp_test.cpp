// OTP: word programming, failures reported, the lock, the serial number, and
// the file next to the flash image that keeps it all across boots.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "chip_fixture.h"
#include "core_otp.h"
#include "otp.h"

namespace {

// Programs the OTP through OTP_Write and checks it twice, through OTP_Read and in the file that
// backs it. OTP_Write counts words but OTP_Read counts bytes. Tests call Boot themselves instead
// of in SetUp, because the persistence test must boot only in its child processes, one after the
// other on the same files.
class OtpTest : public ChipTest {
  protected:
    std::vector<uint8_t> FileBytes(uint32_t addr, uint32_t len) {
        std::vector<uint8_t> b(len);
        FILE *f = fopen((flash_ + ".otp").c_str(), "rb");
        EXPECT_NE(f, nullptr);
        // The expectation above does not stop the test, so a missing file returns zeros here
        // instead of going on with a null FILE.
        if (!f) return b;
        fseek(f, static_cast<long>(addr), SEEK_SET);
        EXPECT_EQ(fread(b.data(), 1, len, f), len);
        fclose(f);
        return b;
    }
    static std::vector<uint8_t> Read(uint32_t addr, uint32_t len) {
        std::vector<uint8_t> b(len);
        EXPECT_EQ(OTP_Read(addr, b.data(), len), 0);
        return b;
    }
};

TEST_F(OtpTest, TwoWordsProgramEightBytesIntoTheFile) {
    Boot();
    {
        std::lock_guard g(vx::sim::board_lock());
        EXPECT_EQ(vx::sim::otp_file(), flash_ + ".otp");
    }
    const uint32_t words[2] = {0x04030201, 0x08070605};
    ASSERT_EQ(OTP_Write(0x100, words, 2), 0);
    // Words are stored low byte first, so 0x04030201 becomes 1, 2, 3, 4. The ninth byte shows that
    // nothing past the two words was touched.
    const std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
    EXPECT_EQ(Read(0x100, 9), want);
    EXPECT_EQ(FileBytes(0x100, 9), want);
    EXPECT_EQ(SYSCTRL->CG_CTRL2 & SYSCTRL_CG_CTRL2_OTP, 0u) << "clock gated off again";
}

TEST_F(OtpTest, FailedWritesAreReported) {
    Boot();
    const uint32_t set = 0x00FF00FF;
    ASSERT_EQ(OTP_Write(0x200, &set, 1), 0);
    // 0x0000FFFF would set bits 8 to 15 again and is refused; 0x000F000F only clears bits and
    // passes. The OTP ends at 0x2000, so two words at 0x1FFC run over. The huge count times 4 is 4
    // in 32-bit arithmetic, so it would look in range if the check multiplied first.
    const struct {
        const char *what;
        uint32_t addr, word, len;
        int32_t result;
    } cases[] = {
        {"a programmed bit back to 1", 0x200, 0x0000FFFF, 1, -ERROR_OPERATION_FAILED},
        {"clearing more bits", 0x200, 0x000F000F, 1, 0},
        {"unaligned", 0x202, 0, 1, -ERROR_PARAM_INVALID},
        {"past the end", 0x1FFC, 0, 2, -ERROR_PARAM_INVALID},
        {"far past the end", 0x2000, 0, 1, -ERROR_PARAM_INVALID},
        {"a huge count", 0, 0, 0x40000001, -ERROR_PARAM_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Two words, because the case that runs past the end passes a length of 2.
        const uint32_t words[2] = {c.word, c.word};
        EXPECT_EQ(OTP_Write(c.addr, words, c.len), c.result);
    }
    const std::vector<uint8_t> want = {0x0F, 0x00, 0x0F, 0x00};
    EXPECT_EQ(Read(0x200, 4), want);
    uint8_t b;
    EXPECT_EQ(OTP_Read(0x2000, &b, 1), -ERROR_PARAM_INVALID);
    EXPECT_EQ(OTP_Read(0x1FFF, &b, 1), 0);
}

TEST_F(OtpTest, LockAndContentsPersistAcrossBoots) {
    uint8_t sn0[OTP_SN_BYTES];
    // The exit code names the step that failed. The serial number goes into the shared carry page,
    // where the parent can read it after the child has ended.
    ASSERT_EQ(BootChild([] {
                  const uint32_t w = 0xCAFEF00D;
                  if (OTP_Write(0x10, &w, 1)) return 1;
                  OTP_GetSn(vx::sim::carry().user);
                  OTP_Lock();
                  return OTP_Write(0x20, &w, 1) == -ERROR_OPERATION_FAILED ? 0 : 2;
              }),
              0);
    // Saved now, since the second boot writes its serial number to the same place.
    memcpy(sn0, carry_->user, sizeof sn0);
    EXPECT_EQ(memcmp(sn0, "ZK88", 4), 0);
    EXPECT_EQ(BootChild([] {
                  uint32_t w = 0;
                  OTP_Read(0x10, reinterpret_cast<uint8_t *>(&w), 4);
                  if (w != 0xCAFEF00D) return 1;
                  const uint32_t x = 0;
                  // Writing 0 to a word only clears bits, so nothing but the lock can refuse it.
                  if (OTP_Write(0x30, &x, 1) != -ERROR_OPERATION_FAILED) return 2; // still locked
                  OTP_GetSn(vx::sim::carry().user);
                  return 0;
              }),
              0);
    EXPECT_EQ(memcmp(sn0, carry_->user, sizeof sn0), 0) << "the serial number is stable";
    const std::vector<uint8_t> erased(4, 0xFF);
    // The word that the locked OTP refused in the first boot never reached the file.
    EXPECT_EQ(FileBytes(0x20, 4), erased);
}

} // namespace
