// The GNSS receiver model: its checksum writer against published sentences,
// how a recording splits into epochs, and epochs played into a UART driven by
// the chip's UART driver at the receiver's baud rate (or another one).
#include <string>
#include <vector>

#include "../uart/uart_fixture.h"
#include "gnss.h"

namespace {

using namespace vx::sim;

// Sentences with the checksums their publishers printed.
TEST(GnssWireForm, ChecksumsOfPublishedSentences) {
    struct {
        const char *body, *wire;
    } cases[] = {
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
         "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",
         "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"},
        {"$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1",
         "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n"},
        // A sentence that brings its own checksum keeps it, right or wrong.
        {"$GPGLL,4916.45,N,12311.12,W,225444,A*00\r\n", "$GPGLL,4916.45,N,12311.12,W,225444,A*00\r\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(gnss::wire_form(c.body), c.wire);
}

TEST(GnssEpochs, BlankLinesOrTheFirstTypeStartEpochs) {
    auto a = gnss::split_epochs("# fix\n$GPRMC,1\n$GPGGA,1\n\n\n$GPRMC,2\r\n$GPGGA,2\n");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], (gnss::Epoch{"$GPRMC,1", "$GPGGA,1"}));
    EXPECT_EQ(a[1], (gnss::Epoch{"$GPRMC,2", "$GPGGA,2"}));
    // No blank lines: each RMC (of any talker) opens an epoch.
    auto b = gnss::split_epochs("$GNRMC,1\n$GNGGA,1\n$GPGSV,1\n$GNRMC,2\n$GNGGA,2\n$GPRMC,3");
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].size(), 3u);
    EXPECT_EQ(b[2], (gnss::Epoch{"$GPRMC,3"}));
}

class GnssReceiverTest : public UartBoardTest {
  protected:
    static constexpr unsigned kUart = UART_ID2;
    void TearDown() override {
        std::lock_guard g(board_lock());
        rx_.reset();
    }
    gnss::Receiver &Make(gnss::Config c) {
        std::lock_guard g(board_lock());
        rx_ = std::make_unique<gnss::Receiver>(c);
        return *rx_;
    }
    static void Open(uint32_t baud) {
        Uart_BaseInit(kUart, baud, 1, 8, UART_PARITY_NONE, UART_STOP_BIT1, nullptr);
        Uart_EnableRxIrq(kUart);
    }
    std::string Drain() {
        std::string out(4096, '\0');
        out.resize(Uart_RxBufferRead(kUart, reinterpret_cast<uint8_t *>(out.data()), out.size()));
        return out;
    }
    std::unique_ptr<gnss::Receiver> rx_;
};

// One epoch a period, each at the line rate of the receiver's baud.
TEST_F(GnssReceiverTest, EpochsArriveOncePerPeriodAtTheBaudRate) {
    Open(9600);
    gnss::Config c;
    c.uart = kUart;
    c.first = Now() + 10 * kTicksPerMs;
    c.period = 500 * kTicksPerMs;
    gnss::Receiver &r = Make(c);
    std::vector<gnss::Epoch> epochs = {{"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",
                                        "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"},
                                       {"$GPRMC,123520,V,,,,,,,230394,,"}};
    {
        std::lock_guard g(board_lock());
        r.play(epochs);
    }
    std::string first = gnss::wire_form(epochs[0][0]) + gnss::wire_form(epochs[0][1]);
    Tick ch = LineOf(kUart).char_ticks; // 10 bits at 9600 baud (the divisor's rounding aside)
    EXPECT_NEAR(double(ch), 10.0 * kTicksPerSecond / 9600, 0.005 * ch);
    // The epoch takes its bytes' character times: 20 characters short of
    // them it is not all there; a few character times after, it is.
    Run(c.first - Now() + ch * (first.size() - 20));
    std::string got = Drain();
    EXPECT_LT(got.size(), first.size() - 10);
    Run(ch * 28);
    got += Drain();
    EXPECT_EQ(got, first);
    Run(500 * kTicksPerMs);
    EXPECT_EQ(Drain(), gnss::wire_form(epochs[1][0]));
    Run(2000 * kTicksPerMs); // played once
    EXPECT_EQ(Drain(), "");
    std::lock_guard g(board_lock());
    EXPECT_EQ(r.epochs_sent(), 2u);
    EXPECT_EQ(r.sentences_sent(), 3u);
}

// A UART at another rate reads garbage with framing errors; one that is not
// running reads nothing; what the board sends reaches the receiver.
TEST_F(GnssReceiverTest, WrongBaudGarblesAndBoardBytesAreKept) {
    gnss::Config c;
    c.uart = kUart;
    c.first = Now();
    c.loop = true;
    gnss::Receiver &r = Make(c);
    {
        std::lock_guard g(board_lock());
        r.play({{"$GPTXT,01,01,02,hello"}});
    }
    Run(1500 * kTicksPerMs); // the UART is not set up yet
    Open(115200);
    EXPECT_EQ(Drain(), "");
    Run(1000 * kTicksPerMs);
    std::string garbled = Drain();
    EXPECT_NE(garbled.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(garbled.find("$GPTXT"), std::string::npos);
    EXPECT_NE(Uart_GetLastError(kUart), 0u);

    Open(9600);
    Drain();
    Run(1000 * kTicksPerMs);
    EXPECT_NE(Drain().find(gnss::wire_form("$GPTXT,01,01,02,hello")), std::string::npos);

    const uint8_t aid[] = {0xBA, 0xCE, 0x38, 0x00, 0x0B, 0x01};
    Uart_BlockTx(kUart, aid, sizeof aid);
    Run(20 * kTicksPerMs);
    std::lock_guard g(board_lock());
    EXPECT_EQ(r.received(), std::vector<uint8_t>(aid, aid + sizeof aid));
}

} // namespace
