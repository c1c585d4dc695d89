// The HX711 and CS1237 models under hosts written from their datasheets:
// ready on the data line, 24 bits clocked out, the extra clocks that choose
// the HX711's next input and gain or reach the CS1237's configuration
// register, power-down by a long clock high, settling times, saturation.
#include <memory>

#include "board_fixture.h"
#include "pin_host.h"
#include "sensors.h"

namespace {

using namespace vx::sim;
using sensors::Cs1237;
using sensors::Hx711;

constexpr int kData = 66, kClock = 67; // PE2, PE3

// Clock pulses of 1 µs high and 1 µs low; the data bit is read while the
// clock is high, after the rising edge that shifted it out.
class ClockHost {
  public:
    ClockHost() : data_(kData, "adc host data"), clock_(kClock, "adc host clock") { clock_.Low(); }
    bool WaitReady(Tick limit = kTicksPerSecond) {
        for (Tick waited = 0; waited < limit; waited += 100 * kTicksPerUs) {
            if (!data_.Level()) return true;
            PinHost::Us(100);
        }
        return false;
    }
    bool Pulse() {
        clock_.High();
        PinHost::Us(1);
        bool bit = data_.Level();
        clock_.Low();
        PinHost::Us(1);
        return bit;
    }
    // Reads 24 bits and gives `extra` more pulses; the code, sign-extended.
    int32_t Read(unsigned extra) {
        uint32_t v = 0;
        for (int i = 0; i < 24; i++)
            v = v << 1 | Pulse();
        for (unsigned i = 0; i < extra; i++)
            Pulse();
        return static_cast<int32_t>(v << 8) >> 8;
    }
    // The host drives the data line for a clock (CS1237 command and data).
    void PulseOut(bool bit) {
        clock_.High();
        data_.Drive(bit ? pins::Drive::High : pins::Drive::Low);
        PinHost::Us(1);
        clock_.Low();
        PinHost::Us(1);
    }
    void ReleaseData() { data_.Release(); }
    PinHost &clock() { return clock_; }
    bool DataLevel() const { return data_.Level(); }

  private:
    PinHost data_, clock_;
};

class BridgeAdcTest : public BoardTest {
  protected:
    void TearDown() override {
        std::lock_guard g(board_lock());
        hx_.reset();
        cs_.reset();
    }
    std::unique_ptr<Hx711> hx_;
    std::unique_ptr<Cs1237> cs_;
};

TEST_F(BridgeAdcTest, Hx711PulsesChooseTheNextInputAndGain) {
    {
        std::lock_guard g(board_lock());
        hx_ = std::make_unique<Hx711>(kData, kClock);
        hx_->set_input('A', 0.005);  // 5 mV
        hx_->set_input('B', -0.010); // -10 mV
    }
    ClockHost host;
    // Settling after power-up: 4 conversions of 100 ms.
    Tick t0 = PinHost::Now();
    ASSERT_TRUE(host.WaitReady());
    EXPECT_GE(PinHost::Now() - t0, 400 * kTicksPerMs);
    // code = input × gain / (AVDD / 2) × 2^23 with AVDD 5 V.
    struct Step {
        unsigned extra; // pulses after the 24th: 1 → A/128, 2 → B/32, 3 → A/64
        int32_t code;   // of this read, chosen by the previous one
    } steps[] = {{2, 2147484}, {3, -1073742}, {1, 1073742}, {1, 2147484}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.code);
        ASSERT_TRUE(host.WaitReady());
        EXPECT_EQ(host.Read(s.extra), s.code);
        EXPECT_TRUE(host.DataLevel()); // high again after the 25th pulse
    }
    // Saturation at the ends of the range.
    {
        std::lock_guard g(board_lock());
        hx_->set_input('A', 0.05);
    }
    ASSERT_TRUE(host.WaitReady());
    host.Read(1);
    ASSERT_TRUE(host.WaitReady());
    EXPECT_EQ(host.Read(1), 0x7FFFFF);
    // Clock high for 60 µs powers it down; low again resets it to A/128.
    host.clock().High();
    PinHost::Us(100);
    {
        std::lock_guard g(board_lock());
        EXPECT_TRUE(hx_->powered_down());
        hx_->set_input('A', -0.001);
    }
    PinHost::Us(500'000);
    EXPECT_TRUE(host.DataLevel()); // no conversions while down
    host.clock().Low();
    t0 = PinHost::Now();
    ASSERT_TRUE(host.WaitReady());
    EXPECT_GE(PinHost::Now() - t0, 400 * kTicksPerMs);
    EXPECT_EQ(host.Read(1), -429497);
}

TEST_F(BridgeAdcTest, Cs1237ReadsDataAndItsConfigurationRegister) {
    {
        std::lock_guard g(board_lock());
        cs_ = std::make_unique<Cs1237>(kData, kClock);
        cs_->set_input(0.001); // 1 mV against a 3.3 V reference
    }
    ClockHost host;
    ASSERT_TRUE(host.WaitReady());
    // Default: gain 128: 0.001 × 128 / 1.65 × 2^23.
    EXPECT_EQ(host.Read(3), 650753);
    EXPECT_TRUE(host.DataLevel()); // clock 27 pulled it high

    // Configuration access after the 24 data bits: clocks 25-29, the command
    // (7 bits), one turn-round clock, 8 data bits, clock 46.
    auto access = [&](uint8_t command, int write) {
        EXPECT_TRUE(host.WaitReady());
        host.Read(5); // clocks 25-29
        for (int i = 6; i >= 0; i--)
            host.PulseOut((command >> i) & 1);
        host.ReleaseData();
        host.Pulse(); // 37
        uint8_t v = 0;
        for (int i = 7; i >= 0; i--) {
            if (write >= 0)
                host.PulseOut((write >> i) & 1);
            else
                v = static_cast<uint8_t>(v << 1 | host.Pulse());
        }
        host.ReleaseData();
        host.Pulse(); // 46
        return v;
    };
    EXPECT_EQ(access(0x56, -1), 0x0C); // 10 Hz, gain 128, channel A
    access(0x65, 0x10);                // 40 Hz, gain 1
    EXPECT_EQ(access(0x56, -1), 0x10);
    {
        std::lock_guard g(board_lock());
        EXPECT_EQ(cs_->pga(), 1u);
        EXPECT_EQ(cs_->period(), kTicksPerSecond / 40);
    }
    ASSERT_TRUE(host.WaitReady());
    EXPECT_EQ(host.Read(3), 5084); // gain 1
    // A long clock high powers it down; low again wakes it.
    host.clock().High();
    PinHost::Us(200);
    {
        std::lock_guard g(board_lock());
        EXPECT_TRUE(cs_->powered_down());
    }
    host.clock().Low();
    ASSERT_TRUE(host.WaitReady());
    EXPECT_EQ(host.Read(3), 5084);
}

} // namespace
