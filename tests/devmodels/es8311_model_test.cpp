// The ES8311-kind codec model through the chip's I2C controller: identity,
// power-on values, what the reset, clock and power registers switch, the
// sample rate its dividers make from a master clock, volumes and mute.
#include <vector>

#include "board_fixture.h"
#include "core_i2c.h"
#include "es8311.h"

namespace {

using namespace vx::sim;
using es8311::Es8311;

class Es8311ModelTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        I2C_GlobalInit();
        I2C_MasterSetup(I2C_ID0, 400000);
        std::lock_guard g(board_lock());
        i2c::attach(es8311::kAddress, &codec_);
    }
    void TearDown() override {
        std::lock_guard g(board_lock());
        i2c::detach_all();
    }

    int Write(std::vector<uint8_t> bytes) {
        return I2C_BlockWrite(I2C_ID0, es8311::kAddress, bytes.data(), bytes.size(), 20, nullptr, nullptr);
    }
    void Set(uint8_t reg, uint8_t v) { ASSERT_EQ(Write({reg, v}), 0) << std::hex << int(reg); }
    uint8_t Get(uint8_t reg) {
        uint8_t v = 0xEE;
        EXPECT_EQ(I2C_BlockRead(I2C_ID0, es8311::kAddress, &reg, 1, &v, 1, 20, nullptr, nullptr), 0);
        return v;
    }
    es8311::State State() {
        std::lock_guard g(board_lock());
        return codec_.state();
    }
    uint32_t Rate(uint32_t mclk) {
        std::lock_guard g(board_lock());
        return codec_.sample_rate(mclk);
    }

    Es8311 codec_;
};

TEST_F(Es8311ModelTest, IdentityAndPowerOnValues) {
    EXPECT_EQ(Get(0xFD), 0x83);
    EXPECT_EQ(Get(0xFE), 0x11);
    EXPECT_EQ(Get(0x00), 0x1F);
    EXPECT_EQ(Get(0x0D), 0xFC);
    EXPECT_EQ(Get(0x08), 0xFF);
    Set(0xFD, 0x00); // read-only
    EXPECT_EQ(Get(0xFD), 0x83);
    Set(0x60, 0x55); // no such register
    EXPECT_EQ(Get(0x60), 0x00);
    es8311::State s = State();
    EXPECT_TRUE(s.powered);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.dac_on);
    EXPECT_FALSE(s.adc_on);
    EXPECT_EQ(Rate(12'288'000), 0u);
}

// Each step of a power-up switches what it should, and only that.
TEST_F(Es8311ModelTest, ResetClockAndPowerRegistersSwitchThePaths) {
    Set(0x01, 0x30); // MCLK and BCLK only
    Set(0x00, 0x80); // state machine on, resets released, slave
    es8311::State s = State();
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.master);
    EXPECT_FALSE(s.dac_on); // converter clocks and analog still off
    Set(0x01, 0x3F);
    Set(0x0D, 0x01); // analog, bias and references up, VMID start-up
    Set(0x12, 0x00); // DAC up
    s = State();
    EXPECT_TRUE(s.dac_on);
    EXPECT_FALSE(s.adc_on); // PGA and modulator still down (0x0E = 0x6A)
    Set(0x0E, 0x02);
    EXPECT_TRUE(State().adc_on);
    Set(0x13, 0x10);
    EXPECT_TRUE(State().output_on);

    Set(0x12, 0x02);
    EXPECT_FALSE(State().dac_on);
    Set(0x12, 0x00);
    Set(0x01, 0x3B); // DAC clock off
    EXPECT_FALSE(State().dac_on);
    Set(0x01, 0x3F);
    Set(0x0D, 0xFC); // analog down
    s = State();
    EXPECT_FALSE(s.dac_on);
    EXPECT_FALSE(s.adc_on);
    Set(0x0D, 0x01);
    Set(0x00, 0x1F); // core in reset
    EXPECT_FALSE(State().running);
    Set(0x00, 0xC0);
    EXPECT_TRUE(State().master);
}

TEST_F(Es8311ModelTest, SampleRateFromTheDividers) {
    Set(0x01, 0x3F);
    Set(0x00, 0x80);
    struct Case {
        uint32_t mclk;
        uint8_t pre, lrck_h, lrck_l;
        uint32_t rate;
    } cases[] = {
        {11'289'600, 0x00, 0x00, 0xFF, 44'100}, // 256 fs
        {12'288'000, 0x00, 0x00, 0xFF, 48'000}, {4'096'000, 0x00, 0x00, 0xFF, 16'000},
        {12'288'000, 0x40, 0x00, 0xFF, 16'000}, // pre divider 3
        {2'048'000, 0x08, 0x00, 0xFF, 16'000},  // pre multiplier 2
        {12'288'000, 0x00, 0x05, 0xFF, 8'000},  // LRCK divider 1536
    };
    for (const Case &c : cases) {
        Set(0x02, c.pre);
        Set(0x07, c.lrck_h);
        Set(0x08, c.lrck_l);
        EXPECT_EQ(Rate(c.mclk), c.rate) << c.mclk << " " << int(c.pre);
    }
    Set(0x01, 0x1F); // MCLK off
    EXPECT_EQ(Rate(12'288'000), 0u);
}

TEST_F(Es8311ModelTest, VolumesMuteAndWordLength) {
    struct {
        uint8_t v;
        double db;
    } vol[] = {{0x00, -95.5}, {0x7F, -32.0}, {0xBF, 0.0}, {0xFF, 32.0}};
    for (auto &c : vol) {
        Set(0x32, c.v);
        Set(0x17, c.v);
        EXPECT_DOUBLE_EQ(State().dac_gain_db, c.db);
        EXPECT_DOUBLE_EQ(State().adc_gain_db, c.db);
    }
    EXPECT_FALSE(State().dac_muted);
    Set(0x31, 0x20);
    EXPECT_TRUE(State().dac_muted);
    Set(0x31, 0x00);
    Set(0x09, 0x0C | 0x01);
    es8311::State s = State();
    EXPECT_EQ(s.dac_word_bits, 16u);
    EXPECT_EQ(s.dac_format, 1u);
    Set(0x09, 0x00);
    EXPECT_EQ(State().dac_word_bits, 24u);
}

// A burst goes on from register to register; a codec without supply answers
// nothing and comes back with its power-on values.
TEST_F(Es8311ModelTest, BurstsAndSupply) {
    ASSERT_EQ(Write({0x32, 0x11, 0x22, 0x33}), 0);
    EXPECT_EQ(Get(0x32), 0x11);
    EXPECT_EQ(Get(0x33), 0x22);
    EXPECT_EQ(Get(0x34), 0x33);
    {
        std::lock_guard g(board_lock());
        codec_.set_powered(false);
    }
    EXPECT_NE(Write({0x32, 0x00}), 0);
    {
        std::lock_guard g(board_lock());
        codec_.set_powered(true);
    }
    EXPECT_EQ(Get(0x32), 0x00);
    EXPECT_EQ(Get(0x00), 0x1F);
}

} // namespace
