// The WS2812B chain under two senders: a GPIO bit-banger with the
// datasheet's pulse times and the SPI controller's data-out pin (each data
// bit one SPI byte at 6 MHz). The latched pixels must be what was sent,
// in G-R-B wire order, only after the reset low; sigrok's rgb_led_ws281x
// decoder reads the same colours from both traces.
#include <memory>
#include <sstream>

#include "host_command.h"
#include "pin_host.h"
#include "sensors.h"
#include "spi_fixture.h"

namespace {

using namespace vx::sim;
using sensors::Ws2812b;

constexpr int kPin = 68; // PE4

// Sends colours (0xRRGGBB) as G, R, B bytes, MSB first: T0H 0.4, T0L 0.85,
// T1H 0.8, T1L 0.45 µs (or the given high times).
void Send(PinHost &h, const std::vector<uint32_t> &rgb, double t0h = 0.4, double t1h = 0.8) {
    for (uint32_t c : rgb) {
        uint32_t grb = ((c >> 8) & 0xFF) << 16 | ((c >> 16) & 0xFF) << 8 | (c & 0xFF);
        for (int i = 23; i >= 0; i--) {
            bool one = (grb >> i) & 1;
            h.High();
            PinHost::Us(one ? t1h : t0h);
            h.Low();
            PinHost::Us(1.25 - (one ? t1h : t0h));
        }
    }
}

class Ws2812bTest : public SpiTest {
  protected:
    void TearDown() override {
        {
            std::lock_guard g(board_lock());
            led_.reset();
        }
        SpiTest::TearDown();
    }
    Ws2812b &Make(int pin, size_t n) {
        std::lock_guard g(board_lock());
        led_ = std::make_unique<Ws2812b>(pin, n);
        return *led_;
    }
    std::vector<uint32_t> Pixels() {
        std::lock_guard g(board_lock());
        return led_->pixels();
    }
    std::unique_ptr<Ws2812b> led_;
};

TEST_F(Ws2812bTest, BitBangedFramesLatchAfterTheResetLow) {
    Ws2812b &led = Make(kPin, 3);
    PinHost h(kPin);
    h.Low();
    PinHost::Us(100);
    const std::vector<uint32_t> colours = {0xFF0000, 0x00A5FF, 0x123456};
    Send(h, colours);
    PinHost::Us(40); // not yet a reset
    EXPECT_EQ(Pixels(), std::vector<uint32_t>(3, 0));
    PinHost::Us(20);
    EXPECT_EQ(Pixels(), colours);
    // A longer stream: the chain keeps the first three; a short one updates
    // only the LEDs that got all 24 bits.
    Send(h, {0x010203, 0x040506, 0x070809, 0x0A0B0C});
    PinHost::Us(60);
    EXPECT_EQ(Pixels(), (std::vector<uint32_t>{0x010203, 0x040506, 0x070809}));
    Send(h, {0xFFFFFF});
    PinHost::Us(60);
    EXPECT_EQ(Pixels(), (std::vector<uint32_t>{0xFFFFFF, 0x040506, 0x070809}));
    std::lock_guard g(board_lock());
    EXPECT_EQ(led.frames(), 3u);
    EXPECT_EQ(led.bad_pulses(), 0u);
}

TEST_F(Ws2812bTest, PulsesOutsideTheTolerancesAreCounted) {
    Ws2812b &led = Make(kPin, 1);
    PinHost h(kPin);
    h.Low();
    PinHost::Us(100);
    Send(h, {0xF0F0F0}, 0.2, 1.0); // 200 ns and 1 µs highs: both outside ±150 ns
    PinHost::Us(60);
    std::lock_guard g(board_lock());
    EXPECT_EQ(led.bad_pulses(), 24u);
    EXPECT_EQ(led.pixels()[0], 0xF0F0F0u); // still read at the 0.6 µs sample point
}

TEST_F(Ws2812bTest, Rgb_led_ws281xDecodesTheGpioTrace) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    char dir[] = "/tmp/vx-ws-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string vcd = std::string(dir) + "/ws.vcd";
    Make(kPin, 2);
    PinHost h(kPin);
    h.Low();
    {
        std::lock_guard g(board_lock());
        ASSERT_TRUE(pins::trace_start("PE4", vcd));
    }
    PinHost::Us(100);
    Send(h, {0x11AA33, 0xC0FFEE});
    PinHost::Us(100);
    {
        std::lock_guard g(board_lock());
        pins::trace_stop();
    }
    EXPECT_EQ(Pixels(), (std::vector<uint32_t>{0x11AA33, 0xC0FFEE}));
    CommandOutput r =
        RunCommand("sigrok-cli -I vcd:downsample=10 -i " + vcd + " -P rgb_led_ws281x -A rgb_led_ws281x=rgb");
    ASSERT_EQ(r.code, 0) << r.out;
    // The decoder takes the wire's bytes as G, R, B and prints R, G, B.
    EXPECT_NE(r.out.find("#11aa33"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("#c0ffee"), std::string::npos) << r.out;
    RunCommand(std::string("rm -rf ") + dir);
}

TEST_F(Ws2812bTest, SpiDataOutDrivesTheChain) {
    // Each data bit one SPI byte at 6 MHz (1.33 µs): 1 = 11111000 (0.83 µs
    // high), 0 = 11000000 (0.33 µs high). The data-out pin idles high, and
    // the LED takes that high as a bit, so the frame starts with a reset low
    // of zero bytes; zero bytes after it latch.
    Make(SPI0_MOSI_PIN, 2);
    SPI_MasterInit(SPI_ID0, 8, SPI_MODE_0, 6000000, nullptr, nullptr);
    {
        std::lock_guard g(board_lock());
        spi::drive_pins(SPI_ID0, true);
    }
    const std::vector<uint32_t> colours = {0x00FF7F, 0x804020};
    std::vector<uint8_t> out(48, 0x00); // 64 µs low
    for (uint32_t c : colours) {
        uint32_t grb = ((c >> 8) & 0xFF) << 16 | ((c >> 16) & 0xFF) << 8 | (c & 0xFF);
        for (int i = 23; i >= 0; i--)
            out.push_back((grb >> i) & 1 ? 0xF8 : 0xC0);
    }
    out.insert(out.end(), 48, 0x00); // 64 µs low
    char dir[] = "/tmp/vx-ws-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string vcd = std::string(dir) + "/spi.vcd";
    {
        std::lock_guard g(board_lock());
        ASSERT_TRUE(pins::trace_start("PB14", vcd));
    }
    uint8_t *tx = Ram(out);
    ASSERT_EQ(SPI_Transfer(SPI_ID0, tx, nullptr, static_cast<uint32_t>(out.size()), 0), 0);
    RunUntilIdle(SPI_ID0);
    run_for(100 * kTicksPerUs);
    EXPECT_EQ(Pixels(), colours);
    {
        std::lock_guard g(board_lock());
        EXPECT_EQ(led_->bad_pulses(), 1u); // the idle high before the frame
        spi::drive_pins(SPI_ID0, false);
        pins::trace_stop();
    }
    __wrap_free(tx);
    if (OnPath("sigrok-cli")) {
        CommandOutput r = RunCommand("sigrok-cli -I vcd:downsample=10 -i " + vcd +
                                     " -P rgb_led_ws281x -A rgb_led_ws281x=rgb");
        EXPECT_NE(r.out.find("#00ff7f"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("#804020"), std::string::npos) << r.out;
    }
    RunCommand(std::string("rm -rf ") + dir);
}

} // namespace
