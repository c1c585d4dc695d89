// What the UART puts on its TX pin, checked by an independent decoder: the pin
// net traces the pin to a VCD file and sigrok-cli's UART decoder reads it back
// with the line settings the driver was asked for.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "pinnet.h"
#include "uart_fixture.h"

namespace {

using vx::sim::Tick;
constexpr uint8_t kUart = UART_ID1;

std::string RunCommand(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

struct LineCase {
    uint32_t baud;
    uint8_t data_bits;
    uint8_t parity;
    uint8_t stop;     // UART_STOP_BIT*
    uint32_t divisor; // (192 MHz / 64) / baud, truncated
    const char *sigrok_parity;
    const char *sigrok_stop;
    uint32_t half_bits; // the frame in half bits: start, data, parity, stop
};

void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.baud << " baud, " << int(c.data_bits) << " data bits, parity " << c.sigrok_parity << ", stop "
        << c.sigrok_stop;
}

class UartWire : public UartBoardTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(UartWire, FramesDecodeWithTheConfiguredSettings) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not on PATH";
    const LineCase &c = GetParam();
    char dir[] = "/tmp/uart-wire-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string vcd = std::string(dir) + "/tx.vcd";

    Wire wire;
    Tap(kUart, wire);
    Uart_BaseInit(kUart, c.baud, 1, c.data_bits, c.parity, c.stop, nullptr);
    ASSERT_EQ(LineOf(kUart).divisor, c.divisor);
    // A marker pin closes the trace with a time stamp after the last stop bit;
    // the line idles for a few characters before the first start bit.
    constexpr int kMarker = 95;
    vx::sim::pins::Owner marker;
    {
        std::lock_guard g(vx::sim::board_lock());
        marker = vx::sim::pins::attach("test marker");
        vx::sim::pins::drive(marker, kMarker, vx::sim::pins::Drive::Low);
        std::string pins = vx::sim::pins::pin_name(UART1_TX_PIN) + "," + vx::sim::pins::pin_name(kMarker);
        ASSERT_TRUE(vx::sim::pins::trace_start(pins, vcd));
    }
    uint8_t mask = static_cast<uint8_t>((1u << c.data_bits) - 1u);
    std::vector<uint8_t> data = {0x00, 0xFF, 0x55, 0xAA, 0x01, 0x80};
    for (uint8_t b : Pattern(10, c.baud))
        data.push_back(b);
    for (uint8_t &b : data)
        b &= mask;
    Tick bit = Tick{16} * c.divisor;
    Tick ch = bit * c.half_bits / 2;
    Run(ch * 3);
    Uart_BlockTx(kUart, data.data(), data.size());
    Run(ch * (data.size() + 3));
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::drive(marker, kMarker, vx::sim::pins::Drive::High);
        vx::sim::pins::trace_stop();
    }

    // Bytes follow each other by exactly one character time.
    ASSERT_EQ(wire.bytes, data);
    for (size_t i = 1; i < wire.at.size(); i++)
        EXPECT_EQ(wire.at[i] - wire.at[i - 1], ch) << "byte " << i;

    // At least 20 samples per bit for the decoder.
    uint64_t bit_ns = bit * 1000 / 48;
    uint64_t downsample = bit_ns / 20 ? bit_ns / 20 : 1;
    uint32_t actual_baud = 3000000u / c.divisor;
    std::ostringstream cmd;
    cmd << "sigrok-cli -I vcd:downsample=" << downsample << " -i " << vcd
        << " -P uart:rx=" << vx::sim::pins::pin_name(UART1_TX_PIN) << ":baudrate=" << actual_baud
        << ":data_bits=" << int(c.data_bits) << ":parity=" << c.sigrok_parity
        << ":stop_bits=" << c.sigrok_stop << " -A uart=rx-data:rx-warnings 2>&1";
    std::string out = RunCommand(cmd.str());
    std::istringstream lines(out);
    std::vector<uint8_t> decoded;
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << out;
        std::string value = line.substr(colon + 2);
        char *end = nullptr;
        unsigned long v = strtoul(value.c_str(), &end, 16);
        ASSERT_TRUE(end && *end == 0 && v <= 0xFF) << "decoder said: " << line;
        decoded.push_back(static_cast<uint8_t>(v));
    }
    EXPECT_EQ(decoded, data) << cmd.str() << "\n" << out;
    unlink(vcd.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UartWire,
    ::testing::Values(LineCase{1500000, 8, UART_PARITY_NONE, UART_STOP_BIT1, 2, "none", "1.0", 20},
                      LineCase{115200, 7, UART_PARITY_EVEN, UART_STOP_BIT1, 26, "even", "1.0", 20},
                      LineCase{57600, 5, UART_PARITY_ODD, UART_STOP_BIT1_5, 52, "odd", "1.5", 17},
                      LineCase{19200, 8, UART_PARITY_ODD, UART_STOP_BIT2, 156, "odd", "2.0", 24},
                      LineCase{9600, 6, UART_PARITY_NONE, UART_STOP_BIT2, 312, "none", "2.0", 18}),
    [](const ::testing::TestParamInfo<LineCase> &i) {
        const LineCase &c = i.param;
        return std::to_string(c.baud) + "_" + std::to_string(c.data_bits) + "_" + c.sigrok_parity + "_" +
               std::to_string(c.half_bits);
    });

} // namespace
