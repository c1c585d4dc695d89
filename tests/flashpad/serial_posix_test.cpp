// The Linux backends against real peers: a pseudo-terminal and pyserial's
// RFC 2217 server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "serial.h"

namespace {
std::vector<uint8_t> Received(const COM_Port &port) {
    return std::vector<uint8_t>(port.rx.data, port.rx.data + port.rx.length);
}

TEST(TtyBackend, PtyCarriesDataBothWaysAtAnyRate) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    setenv("FLASHPAD_COM41", ptsname(master), 1);

    COM_Port port;
    Port_Init(&port, 41, 256000); // not a standard termios rate
    port.poll = Port_SleepCB;
    ASSERT_EQ(Port_Open(&port), FP_OK);
    EXPECT_EQ(Port_SetBaud(&port, 921600), 1);
    EXPECT_EQ(Port_SetDTR(&port, true), FP_OK); // no modem lines on a pty: a no-op

    std::vector<uint8_t> out(3000);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(i * 7);
    ASSERT_EQ(PortRW(&port, out.data(), uint32_t(out.size()), 1000, 1, 0), FP_OK);
    std::vector<uint8_t> got;
    while (got.size() < out.size()) {
        pollfd p{master, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        uint8_t buf[4096];
        ssize_t n = read(master, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, out); // raw mode: no byte translated

    const uint8_t reply[] = {0x02, 0x0D, 0x0A, 0x11, 0x13, 0x7F, 0xFF};
    ASSERT_EQ(write(master, reply, sizeof(reply)), ssize_t(sizeof(reply)));
    ASSERT_EQ(PortRW(&port, nullptr, 0, 2000, 20, 1), FP_OK);
    EXPECT_EQ(Received(port), std::vector<uint8_t>(reply, reply + sizeof(reply)));

    Port_Close(&port);
    close(master);
    unsetenv("FLASHPAD_COM41");
}

// Runs the echo server and names it as COM<com_no>; returns its stdout stream
// after reading the port line.
FILE *StartEchoServer(uint32_t com_no) {
    std::string script = std::string(FLASHPAD_TEST_DIR) + "/rfc2217_echo.py";
    // Debian's interpreter carries python3-serial even where another python3 is first on PATH.
    std::string cmd = "if python3 -c 'import serial' 2>/dev/null; then exec python3 '" + script +
                      "'; else exec /usr/bin/python3 '" + script + "'; fi";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return nullptr;
    int tcp_port = 0;
    if (fscanf(f, "%d", &tcp_port) != 1) {
        pclose(f);
        return nullptr;
    }
    std::string url = "rfc2217://127.0.0.1:" + std::to_string(tcp_port);
    setenv(("FLASHPAD_COM" + std::to_string(com_no)).c_str(), url.c_str(), 1);
    return f;
}

TEST(Rfc2217Backend, EchoWithEscapingAndLineControl) {
    FILE *server = StartEchoServer(42);
    ASSERT_NE(server, nullptr) << "python3 with pyserial is needed";

    COM_Port port;
    Port_Init(&port, 42, 256000);
    port.poll = Port_SleepCB;
    ASSERT_EQ(Port_Open(&port), FP_OK);
    // The reset sequence of a zk8810 with polarity 0, then released.
    EXPECT_EQ(Port_SetRTS(&port, true), FP_OK);
    EXPECT_EQ(Port_SetDTR(&port, true), FP_OK);
    EXPECT_EQ(Port_SetRTS(&port, false), FP_OK);
    EXPECT_EQ(Port_SetDTR(&port, false), FP_OK);

    // Every byte value, 0xFF (IAC) doubled on the wire in both directions.
    std::vector<uint8_t> out;
    for (int i = 0; i < 512; i++)
        out.push_back(uint8_t(i));
    out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0xFA, 0xF0});
    // No send time-out: pyserial never reports the transmitter empty, so this
    // first send also waits the 2 s a notice is given.
    ASSERT_EQ(PortRW(&port, out.data(), uint32_t(out.size()), 0, 1, 0), FP_OK);
    for (int i = 0; i < 50 && port.rx.length < out.size(); i++)
        ASSERT_EQ(PortRW(&port, nullptr, 0, 2000, 50, 1), FP_OK);
    EXPECT_EQ(Received(port), out);

    EXPECT_EQ(Port_SetBaud(&port, 0x1FF00), 1); // a rate with 0xFF in it
    Port_Close(&port);
    unsetenv("FLASHPAD_COM42");

    std::vector<std::string> events;
    char line[128];
    while (fgets(line, sizeof(line), server)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (!s.empty()) events.push_back(s);
    }
    EXPECT_EQ(pclose(server), 0);
    auto find = [&](const std::string &e, size_t from) {
        for (size_t i = from; i < events.size(); i++) {
            if (events[i] == e) return i;
        }
        return std::string::npos;
    };
    size_t baud = find("baud 256000", 0);
    ASSERT_NE(baud, std::string::npos);
    size_t rts1 = find("rts 1", baud), dtr1 = find("dtr 1", rts1);
    size_t rts0 = find("rts 0", dtr1), dtr0 = find("dtr 0", rts0);
    EXPECT_NE(dtr0, std::string::npos) << "line changes out of order";
    EXPECT_NE(find("baud 130816", dtr0), std::string::npos);
}

// pyserial's server never reports the transmitter empty: a send then lasts the
// line time of its bytes, 10 bits each, from when they were handed over.
TEST(Rfc2217Backend, SendLastsItsLineTimeWhenTheServerNeverReportsIt) {
    FILE *server = StartEchoServer(43);
    ASSERT_NE(server, nullptr) << "python3 with pyserial is needed";

    COM_Port port;
    Port_Init(&port, 43, 19200);
    port.poll = Port_SleepCB;
    ASSERT_EQ(Port_Open(&port), FP_OK);
    for (uint32_t n : {1u, 480u}) { // 0.52 ms and 250 ms of line time
        std::vector<uint8_t> out(n, 0x55);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(PortRW(&port, out.data(), n, 0, 1, 0), FP_OK);
        auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_GE(us.count(), int64_t(n) * 10 * 1000000 / 19200) << n << " bytes";
    }
    Port_Close(&port);
    unsetenv("FLASHPAD_COM43");
    char line[128];
    while (fgets(line, sizeof(line), server)) {
    }
    EXPECT_EQ(pclose(server), 0);
}
} // namespace
