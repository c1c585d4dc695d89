// flashpad's RFC 2217 backend on the simulated boards' paced line: a send ends
// only once its bytes have crossed to the device.
#include "e2e_support.h"

#ifdef FLASHPAD_CORE
#include <atomic>

#include "serial.h"

namespace {

struct Counter : vx::bridge::SerialDevice {
    std::atomic<size_t> bytes{0};
    std::atomic<uint32_t> baud{0};
    void on_data(std::span<const uint8_t> b) override { bytes += b.size(); }
    void on_baud(uint32_t b) override { baud = b; }
};

TEST(Rfc2217Line, SendEndsWhenTheBytesHaveCrossedTheLine) {
    Counter device;
    e2e::Server server(device, {0, true, 115200});
    ASSERT_EQ(server.listen(), 0);
    std::thread t([&] { server.run(); });
    std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port());
    setenv("FLASHPAD_COM61", url.c_str(), 1);

    COM_Port port;
    Port_Init(&port, 61, 256000);
    port.poll = Port_SleepCB;
    ASSERT_EQ(Port_Open(&port), FP_OK);
    // A boot-ROM write frame and a full boot-loader chunk: 160 ms and 356 ms of line time.
    size_t sent = 0;
    for (auto [baud, n] : {std::pair<uint32_t, size_t>{256000, 4102}, {921600, 32784}}) {
        ASSERT_EQ(Port_SetBaud(&port, baud), 1);
        e2e::Bytes data = e2e::noise(n, 4);
        ASSERT_EQ(PortRW(&port, data.data(), uint32_t(n), 0, 1, 0), FP_OK);
        sent += n;
        EXPECT_EQ(device.bytes.load(), sent) << "at " << baud;
        EXPECT_EQ(device.baud.load(), baud);
    }
    Port_Close(&port);
    unsetenv("FLASHPAD_COM61");
    server.stop();
    t.join();
}

} // namespace
#endif
