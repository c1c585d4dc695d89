// mcu: ticks in virtual time, 64-bit tick strings and their differences, the
// serial number from OTP, clock, raw registers and clock sources.
#include "chiplibs_fixture.h"
#include "core_otp.h"
#include "core_pm_regs.h"
#include "vexo_mcu.h"
#include "zk8810.h"

namespace {

// Runs scripts against the mcu library on a booted board. The Start here hides the base one and
// opens mcu alone beside the standard libraries. It must come before Run, which needs the
// interpreter, and globals set by one Run remain for the next.
class McuLibTest : public LibTest {
  protected:
    void Start() { LibTest::Start({{"mcu", luaopen_mcu}}); }
};

TEST_F(McuLibTest, TicksFollowVirtualTime) {
    Start();
    RunMs(100);
    // t0 and s0 are globals because later chunks measure from them. tick64 returns an 8-byte
    // string and the ticks per microsecond, 48; passing true appends a zero byte, making 9.
    EXPECT_EQ(Run("t0, s0 = mcu.ticks(), mcu.tick64() return mcu.hz(), #s0, #mcu.tick64(true), "
                  "mcu.tick64(true):byte(9), select(2, mcu.tick64())"),
              "1000,8,9,0,48");
    RunMs(1234);
    EXPECT_EQ(Run("s1 = mcu.tick64() return mcu.ticks() - t0"), "1234");
    // 1234 ms is 59,232,000 ticks, plus what the script between the reads took.
    EXPECT_EQ(
        Run("local ok, d = mcu.dtick64(s1, s0) return ok, d >= 59232000 and d < 59232000 + 48000, "
            "select(2, mcu.dtick64(s0, s1)) == -d, (mcu.dtick64(s1, s0, d)), (mcu.dtick64(s1, s0, d + 1))"),
        "true,true,true,true,false");
    // The verdict uses the full 64-bit difference, but the number returned is its low 32 bits,
    // signed. So 0x7FFFFFFF minus -1 is 0x80000000, which passes as positive and is returned as
    // -2147483648. Bytes after the eighth are ignored.
    const struct {
        const char *call;
        const char *result;
    } cases[] = {
        {"mcu.dtick64(p(0x100000005), p(1))", "true,4"},
        {"mcu.dtick64(p(1), p(0x100000005))", "false,-4"},
        {"mcu.dtick64(p(-1), p(1), -2)", "true,-2"},
        {"mcu.dtick64(p(-1), p(1), -1)", "false,-2"},
        {"mcu.dtick64(p(0x7FFFFFFF) .. 'xyz', p(-1) .. '\\0')", "true,-2147483648"},
        {"mcu.dtick64(p(0x1234567800000000), p(0))", "true,0"},
    };
    // Packs a little-endian 64-bit integer, the layout dtick64 reads. The cases below call it as a
    // global.
    Run("p = function(v) return string.pack('<i8', v) end");
    for (const auto &c : cases)
        EXPECT_EQ(Run((std::string("return ") + c.call).c_str()), c.result) << c.call;
    EXPECT_EQ(vexo_mcu_tick64_ms(), GetSysTickMS());
    EXPECT_EQ(vexo_mcu_ticks(), static_cast<uint32_t>(GetSysTickMS()));
    EXPECT_EQ(vexo_mcu_us_period(), 48);
}

TEST_F(McuLibTest, UniqueIdIsTheChipSerialAndClockIsInMegahertz) {
    Start();
    uint8_t sn[OTP_SN_BYTES];
    OTP_GetSn(sn);
    // Built with an explicit length, so a zero byte in the serial would not shorten the expected
    // string.
    EXPECT_EQ(Run("return mcu.unique_id()"), std::string(reinterpret_cast<char *>(sn), sizeof sn));
    EXPECT_EQ(Run("return #mcu.unique_id(), mcu.unique_id():sub(1, 4)"), "16,ZK88");
    std::string clk = std::to_string(SystemCoreClock / 1000000u);
    EXPECT_EQ(Run("return mcu.getClk()"), clk);
    EXPECT_EQ(Run("return mcu.setClk(24), mcu.getClk()"), "true," + clk) << "the clock cannot be set";
}

// The script gets this address as a 32-bit number, so the word must lie in the low 4 GB. Its top
// bit is set, so a signed read would come back negative.
uint32_t g_word = 0xF00000AA;

TEST_F(McuLibTest, Reg32ReadsAndMaskWritesAWord) {
    Start();
    auto addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&g_word));
    // On an aligned word, a + 3 still lies in the same word, which the next check relies on.
    ASSERT_EQ(addr & 3u, 0u);
    lua_pushinteger(L_, addr);
    lua_setglobal(L_, "a");
    EXPECT_EQ(Run("return mcu.reg32(a), mcu.reg32(a + 3) == mcu.reg32(a)"),
              std::to_string(0xF00000AAu) + ",true")
        << "unsigned, low address bits ignored";
    // Only bits under the mask change: 0x12 replaces the second byte, 0x34 is dropped, and
    // 0xF00000AA becomes 0xF00012AA.
    EXPECT_EQ(Run("return mcu.reg32(a, 0x1234, 0xFF00)"), std::to_string(0xF00012AAu));
    EXPECT_EQ(Run("return mcu.reg32(a, 7)"), "7") << "mask -1 writes the whole word";
    EXPECT_EQ(g_word, 7u);
    const struct {
        const char *arg;
        const char *text;
    } x32[] = {{"255", "0xff"}, {"0", "0x0"}, {"-1", "0xffffffff"}, {"0xDEADBEEF", "0xdeadbeef"}};
    for (const auto &c : x32)
        EXPECT_EQ(Run((std::string("return mcu.x32(") + c.arg + ")").c_str()), c.text);
}

// A register reached from a script is the model's register, as a driver
// sees it; where nothing answers, the script gets an error and the boot goes on.
TEST_F(McuLibTest, Reg32GoesThroughTheBoardsBus) {
    Start();
    TIMM0->TIM[0].LoadCount = 0x11223344u;
    // addr() yields the register's bus address, so script and driver code reach the same model
    // register.
    lua_pushinteger(L_, TIMM0->TIM[0].LoadCount.addr());
    lua_setglobal(L_, "load");
    EXPECT_EQ(Run("return mcu.reg32(load)"), std::to_string(0x11223344u));
    EXPECT_EQ(Run("return mcu.reg32(load, 0xAB00, 0xFF00)"), std::to_string(0x1122AB44u));
    EXPECT_EQ(static_cast<uint32_t>(TIMM0->TIM[0].LoadCount), 0x1122AB44u) << "the model took the write";
    // The error names the word that was tried, so 0x4FFF0003 is reported as 0x4FFF0000.
    const struct {
        const char *call;
        const char *error;
    } unmapped[] = {
        {"mcu.reg32(0x4FFF0003)", "0x4FFF0000"},    // the peripheral window, no block there
        {"mcu.reg32(0x4FFF0000, 1)", "0x4FFF0000"}, // a write there
        {"mcu.reg32(0x10000000)", "0x10000000"},    // no memory at all
        {"mcu.reg32(0x01000000, 0)", "0x01000000"}, // flash is not written by stores
        {"mcu.reg32(0x40013FFC)", "0x40013FFC"},    // inside the timer block, no register
    };
    for (const auto &c : unmapped)
        EXPECT_EQ(Run((std::string("return ") + c.call).c_str()),
                  std::string("nil,no memory or register at ") + c.error)
            << c.call;
    EXPECT_EQ(Run("return mcu.reg32(0x01000000)"),
              std::to_string(*reinterpret_cast<const volatile uint32_t *>(uintptr_t{0x01000000})))
        << "flash reads";
    EXPECT_EQ(Run("return mcu.reg32(load)"), std::to_string(0x1122AB44u)) << "the board is still up";
}

TEST_F(McuLibTest, SetXtalSwitchesOnlyTheSourcesGiven) {
    Start();
    // The two bits have opposite senses: set means internal for the main clock but crystal for the
    // slow one.
    constexpr uint32_t kMainInternal = 1u << 12, kSlowXtal = 1u << 10;
    Run("mcu.setXTAL(false, true)");
    EXPECT_NE(SYSCTRL->FREQ_SEL & kMainInternal, 0u);
    EXPECT_NE(PM_SENSOR->SEN_ANA0 & kSlowXtal, 0u);
    // nil skips the main clock, while false is a real request that moves the slow one off the
    // crystal.
    Run("mcu.setXTAL(nil, false, 10)");
    EXPECT_NE(SYSCTRL->FREQ_SEL & kMainInternal, 0u) << "left alone";
    EXPECT_EQ(PM_SENSOR->SEN_ANA0 & kSlowXtal, 0u);
    // An omitted argument acts like nil, so the slow clock keeps its last setting.
    Run("mcu.setXTAL(true)");
    EXPECT_EQ(SYSCTRL->FREQ_SEL & kMainInternal, 0u);
    EXPECT_EQ(PM_SENSOR->SEN_ANA0 & kSlowXtal, 0u);
}

TEST_F(McuLibTest, IomuxAndHardfaultOnlyLog) {
    Start();
    EXPECT_EQ(Run("return select('#', mcu.iomux()), select('#', mcu.hardfault(1))"), "0,0");
    EXPECT_EQ(Run("mcu.iomux(mcu.I2C, 1, 2)"), "");
    // The first line comes from the call without arguments and shows the defaults 255, 255 and 0.
    // hardfault adds no line of its own.
    EXPECT_EQ(g_log, "D/mcu mcu iomux 255,255,0\nD/mcu mcu iomux 1,1,2\n");
    EXPECT_EQ(Run("return mcu.UART, mcu.I2C, mcu.SPI, mcu.PWM, mcu.GPIO, mcu.I2S, mcu.LCD, mcu.CAM"),
              "0,1,2,3,4,5,6,7");
    EXPECT_EQ(vexo_uart_pre_setup(0, 1), -1);
    EXPECT_EQ(vexo_i2c_set_iomux(0, 1), -1);
}

} // namespace
