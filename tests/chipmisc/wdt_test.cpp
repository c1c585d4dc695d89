// Watchdog: a fed watchdog never fires; left unfed it resets the board after
// its time-out in virtual time (reset mode) or raises the NMI and resets at
// the second expiry (interrupt mode); flash written before a reset survives.
#include <string.h>

#include "chip_fixture.h"
#include "core_flash.h"
#include "core_wdt.h"

namespace {

class WdtTest : public ChipTest {};

constexpr int kWatchdogExit = static_cast<int>(vx::sim::ResetReason::Watchdog);
constexpr uint32_t kAddr = FLASH_FS_ADDR + 0x3000;
const char kText[] = "written before the watchdog";

struct Shared {
    uint64_t fed_at;    // board ticks of the last feed
    uint32_t nmi_count; // NMI entries
    uint32_t nmi_stat;  // WDT_STAT seen in the NMI handler
};
Shared &Out() {
    return *reinterpret_cast<Shared *>(vx::sim::carry().user);
}

void SetNmi(void (*fn)(void)) {
    reinterpret_cast<volatile uint32_t *>(SRAM_VECTOR_ADDR)[2] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}
void NmiRecord() {
    Out().nmi_count++;
    Out().nmi_stat = WDT->WDT_STAT;
}
void NmiFeed() {
    NmiRecord();
    WDT_Feed();
}

TEST_F(WdtTest, FedWatchdogNeverFires) {
    Boot();
    SetNmi(NmiRecord);
    WDT_Init(100, WDT_Mode_Interrupt);
    for (int i = 0; i < 40; i++) {
        RunMs(90);
        EXPECT_GT(WDT->WDT_CCVR, 9 * PCLK_1MS_VAL);
        WDT_Feed();
    }
    EXPECT_EQ(Out().nmi_count, 0u);
    EXPECT_EQ(WDT->WDT_STAT, 0u);
}

TEST_F(WdtTest, UnfedInResetModeResetsAfterItsTimeoutAndFlashSurvives) {
    int code = BootChild([] {
        if (Flash_Erase(kAddr, FLASH_SECTOR_SIZE) ||
            Flash_Program(kAddr, reinterpret_cast<const uint8_t *>(kText), sizeof kText))
            return 1;
        WDT_Init(200, WDT_Mode_CPUReset);
        RunMs(150);
        WDT_Feed();
        Out().fed_at = vx::sim::now();
        RunMs(10000); // the watchdog ends this boot
        return 2;
    });
    ASSERT_EQ(code, kWatchdogExit);
    const Shared &s = *reinterpret_cast<const Shared *>(carry_->user);
    EXPECT_NEAR(static_cast<double>(carry_->elapsed - s.fed_at), 200.0 * vx::sim::kTicksPerMs,
                0.1 * vx::sim::kTicksPerMs);
    EXPECT_EQ(carry_->last_reset, static_cast<uint32_t>(kWatchdogExit));
    // The next boot sees the flash as it was, and a watchdog that is off again.
    EXPECT_EQ(
        BootChild([] {
            if (memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(kAddr)), kText, sizeof kText))
                return 1;
            RunMs(10000);
            return WDT->WDT_CR & WDT_CR_WDT_EN ? 2 : 0;
        }),
        0);
}

TEST_F(WdtTest, InterruptModeRaisesTheNmiThenResetsAtTheSecondExpiry) {
    int code = BootChild([] {
        SetNmi(NmiRecord);
        WDT_Init(100, WDT_Mode_Interrupt);
        Out().fed_at = vx::sim::now();
        RunMs(10000);
        return 2;
    });
    ASSERT_EQ(code, kWatchdogExit);
    const Shared &s = *reinterpret_cast<const Shared *>(carry_->user);
    EXPECT_EQ(s.nmi_count, 1u);
    EXPECT_EQ(s.nmi_stat, 1u);
    EXPECT_NEAR(static_cast<double>(carry_->elapsed - s.fed_at), 200.0 * vx::sim::kTicksPerMs,
                0.1 * vx::sim::kTicksPerMs);
}

TEST_F(WdtTest, FeedingFromTheInterruptKeepsTheBoardAlive) {
    Boot();
    SetNmi(NmiFeed);
    WDT_Init(100, WDT_Mode_Interrupt);
    RunMs(1050);
    EXPECT_EQ(Out().nmi_count, 10u);
    // The fault path switches to reset mode: the next expiry resets.
    WDT_ModeConfig(WDT_Mode_CPUReset);
    EXPECT_EXIT(RunMs(200), testing::ExitedWithCode(kWatchdogExit), "watchdog");
}

TEST_F(WdtTest, ModeTimeoutAndTakeOver) {
    Boot();
    const struct {
        uint32_t mode;
        bool rmod;
    } modes[] = {{WDT_Mode_Interrupt, true}, {2, true}, {WDT_Mode_CPUReset, false}, {0xFF, false}, {1, true}};
    for (const auto &m : modes) {
        WDT_ModeConfig(m.mode);
        EXPECT_EQ((WDT->WDT_CR & WDT_CR_RMOD) != 0, m.rmod) << m.mode;
    }
    WDT_SetTimeout(12000);
    EXPECT_EQ(WDT->WDT_RLD, 12000u * PCLK_1MS_VAL);
    WDT_SetTimeout(100000); // more than the register holds
    EXPECT_EQ(WDT->WDT_RLD, 0xFFFFFFFFu);

    static int hook_calls;
    WDT_SetTakeOverHook([] { hook_calls++; });
    WDT_Init(1000, WDT_Mode_CPUReset);
    RunMs(900);
    EXPECT_FALSE(WDT_IsTakenOver());
    WDT_TakeOver();
    EXPECT_EQ(hook_calls, 1);
    EXPECT_TRUE(WDT_IsTakenOver());
    RunMs(900); // the take-over fed it: a full period from here
    EXPECT_GT(WDT->WDT_CCVR, 0u);
}

} // namespace
