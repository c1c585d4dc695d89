// The DHT-family models under a host written from their datasheets: the
// start signal, the response, 40 bits timed by their high lengths and the
// checksum, each kind's encoding (negative temperatures included), the
// timing rules a real sensor keeps, and sigrok's am230x decoder on the trace.
#include <math.h>

#include <memory>
#include <optional>

#include "board_fixture.h"
#include "host_command.h"
#include "pin_host.h"
#include "sensors.h"

namespace {

using namespace vx::sim;
using sensors::Dht;
using sensors::DhtKind;

constexpr int kPin = 65; // PE1

// Sends the start signal and reads the answer from the edges on the line:
// bits are 1 when their high part is longer than 48 µs.
std::optional<std::array<uint8_t, 5>> ReadDht(PinHost &h, double start_ms) {
    std::vector<std::pair<Tick, bool>> edges;
    pins::WatchId w;
    h.Low();
    PinHost::Us(start_ms * 1000);
    {
        std::lock_guard g(board_lock());
        w = pins::watch(h.pin(), [&](int, bool level) { edges.push_back({now(), level}); });
    }
    h.Release();
    PinHost::Us(6000);
    {
        std::lock_guard g(board_lock());
        pins::unwatch(w);
    }
    // release (rise), response low, response high, then 40 x (low, high), end low.
    if (edges.size() < 1 + 2 + 80 + 1) return std::nullopt;
    Tick response = edges[1].first - edges[0].first;
    EXPECT_GE(response, 20 * kTicksPerUs);
    EXPECT_LE(response, 40 * kTicksPerUs);
    EXPECT_NEAR(double(edges[2].first - edges[1].first), 80.0 * kTicksPerUs, kTicksPerUs);
    EXPECT_NEAR(double(edges[3].first - edges[2].first), 80.0 * kTicksPerUs, kTicksPerUs);
    std::array<uint8_t, 5> f{};
    for (int i = 0; i < 40; i++) {
        size_t rise = 4 + 2 * i, fall = rise + 1;
        Tick low = edges[rise].first - edges[rise - 1].first, high = edges[fall].first - edges[rise].first;
        EXPECT_NEAR(double(low), 50.0 * kTicksPerUs, kTicksPerUs) << i;
        if (high > 48 * kTicksPerUs) f[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return f;
}

class DhtTest : public BoardTest {
  protected:
    Dht &Make(DhtKind kind, double t, double rh) {
        std::lock_guard g(board_lock());
        dev_ = std::make_unique<Dht>(kPin, kind);
        dev_->set(t, rh);
        return *dev_;
    }
    void TearDown() override {
        std::lock_guard g(board_lock());
        dev_.reset();
    }
    std::unique_ptr<Dht> dev_;
};

TEST_F(DhtTest, EachKindSendsItsEncodingWithAChecksum) {
    struct Case {
        DhtKind kind;
        double t, rh;
        std::array<uint8_t, 4> bytes;
        double start_ms;
    } cases[] = {
        {DhtKind::Dht11, 23.4, 45.0, {45, 0, 23, 0}, 20},
        {DhtKind::Dht12, 21.7, 56.3, {56, 3, 21, 7}, 1},
        {DhtKind::Dht12, -12.3, 40.0, {40, 0, 12, 0x83}, 1},
        {DhtKind::Am2302, 25.5, 65.2, {0x02, 0x8C, 0x00, 0xFF}, 1},
        {DhtKind::Am2302, -10.1, 33.3, {0x01, 0x4D, 0x80, 0x65}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " " << c.rh);
        Make(c.kind, c.t, c.rh);
        PinHost h(kPin);
        PinHost::Us(2'000'000); // past the power-on wait
        auto f = ReadDht(h, c.start_ms);
        ASSERT_TRUE(f.has_value());
        std::array<uint8_t, 4> got = {(*f)[0], (*f)[1], (*f)[2], (*f)[3]};
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ((*f)[4], static_cast<uint8_t>(c.bytes[0] + c.bytes[1] + c.bytes[2] + c.bytes[3]));
        // Decoded the AM2302 way: sign and magnitude in tenths.
        if (c.kind == DhtKind::Am2302) {
            int t = ((*f)[2] & 0x7F) << 8 | (*f)[3];
            EXPECT_NEAR(((*f)[2] & 0x80 ? -t : t) / 10.0, c.t, 0.05);
        }
    }
}

TEST_F(DhtTest, StartsTheSensorWouldNotAnswerGetNothing) {
    Dht &d = Make(DhtKind::Dht11, 20, 50);
    PinHost h(kPin);
    EXPECT_FALSE(ReadDht(h, 20).has_value()); // within a second of power-on
    PinHost::Us(1'000'000);
    EXPECT_FALSE(ReadDht(h, 5).has_value()); // a DHT11 needs 18 ms
    EXPECT_TRUE(ReadDht(h, 18).has_value());
    EXPECT_FALSE(ReadDht(h, 18).has_value()); // again too soon
    PinHost::Us(1'000'000);
    EXPECT_TRUE(ReadDht(h, 18).has_value());
    std::lock_guard g(board_lock());
    EXPECT_EQ(d.answers(), 2u);
    EXPECT_EQ(d.ignored(), 3u);
}

TEST_F(DhtTest, Am230xDecoderReadsTheTrace) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    char dir[] = "/tmp/vx-dht-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct Case {
        DhtKind kind;
        double t, rh;
        const char *device, *temp, *hum;
    } cases[] = {
        {DhtKind::Am2302, -10.1, 33.3, "am230x", "Temperature: -10.1", "Humidity: 33.3"},
        {DhtKind::Am2302, 27.4, 61.8, "am230x", "Temperature: 27.4", "Humidity: 61.8"},
        {DhtKind::Dht11, 24, 38, "dht11", "Temperature: 24", "Humidity: 38"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.temp);
        std::string vcd = std::string(dir) + "/dht.vcd";
        Make(c.kind, c.t, c.rh);
        PinHost h(kPin);
        PinHost::Us(2'000'000);
        {
            std::lock_guard g(board_lock());
            ASSERT_TRUE(pins::trace_start("PE1", vcd));
        }
        PinHost::Us(100);
        ASSERT_TRUE(ReadDht(h, c.kind == DhtKind::Dht11 ? 20 : 2).has_value());
        {
            std::lock_guard g(board_lock());
            pins::trace_stop();
        }
        CommandOutput r = RunCommand("sigrok-cli -I vcd:downsample=100 -i " + vcd +
                                     " -P am230x:device=" + c.device + " -A am230x");
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(c.temp), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.hum), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Checksum: OK"), std::string::npos) << r.out;
    }
    RunCommand(std::string("rm -rf ") + dir);
}

} // namespace
