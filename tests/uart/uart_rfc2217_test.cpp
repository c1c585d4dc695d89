// UART0 over the RFC 2217 bridge with pyserial's rfc2217:// client as the PC:
// its bytes reach the receive cache, its DTR and RTS reach the modem inputs,
// and the firmware's bytes reach it.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "uart_bridge.h"
#include "uart_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends in.bin, raises DTR and drops RTS, then reads `want` bytes into out.bin.
constexpr const char *kClient = R"(
import sys, serial
port, folder, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = serial.serial_for_url('rfc2217://127.0.0.1:%s' % port, baudrate=1500000, timeout=30)
s.dtr = True
s.rts = False
s.write(open(folder + '/in.bin', 'rb').read())
s.flush()
got = b''
while len(got) < want:
    chunk = s.read(want - len(got))
    if not chunk:
        break
    got += chunk
open(folder + '/out.bin', 'wb').write(got)
s.close()
sys.exit(0 if len(got) == want else 1)
)";

std::vector<int> g_events;
int32_t Record(void *, void *pParam) {
    g_events.push_back(static_cast<int>(reinterpret_cast<intptr_t>(pParam)));
    return 0;
}

class UartRfc2217 : public UartBoardTest {
  protected:
    void SetUp() override { Boot("rfc2217:0"); }
};

TEST_F(UartRfc2217, BytesAndLinesCrossInBothDirections) {
    const char *python = "python3";
    if (system("python3 -c 'import serial' 2>/dev/null") != 0) python = "/usr/bin/python3";
    std::string probe = std::string(python) + " -c 'import serial.rfc2217' 2>/dev/null";
    if (system(probe.c_str()) != 0) GTEST_SKIP() << "no python3 with pyserial";

    uint16_t port = vx::bridge::uart0_rfc2217_port();
    ASSERT_NE(port, 0);
    Uart_BaseInit(UART_ID0, 1500000, 1, 8, UART_PARITY_NONE, UART_STOP_BIT1, Record);
    Uart_EnableRxIrq(UART_ID0);

    char dir[] = "/tmp/uart-rfc2217-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string folder = dir;
    std::vector<uint8_t> in = Pattern(3000, 31), out = Pattern(2000, 32);
    std::ofstream(folder + "/in.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(in.data()), in.size());
    std::ofstream(folder + "/client.py") << kClient;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string want = std::to_string(out.size()), p = std::to_string(port),
                    script = folder + "/client.py";
        execlp(python, python, script.c_str(), p.c_str(), folder.c_str(), want.c_str(), nullptr);
        _exit(127);
    }

    // The client's bytes, then its line states (host time: a real peer).
    std::vector<uint8_t> got;
    auto end = Clock::now() + std::chrono::seconds(30);
    while (got.size() < in.size() && Clock::now() < end) {
        Run(vx::sim::kTicksPerMs);
        uint8_t buf[1024];
        while (uint32_t n = Uart_RxBufferRead(UART_ID0, buf, sizeof buf))
            got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(got == in) << got.size() << " of " << in.size() << " bytes";
    uint32_t msr = UART0->MSR;
    EXPECT_EQ(msr & (UART_MSR_DSR | UART_MSR_CTS), UART_MSR_DSR) << "DTR on, RTS off";

    // 1 (bytes wait for the interrupt) as a rule; while the peer holds the
    // clock to host time a slow host can drain the FIFO as fast as it is
    // filled, and then all went out at once (0).
    EXPECT_GE(Uart_BufferTx(UART_ID0, out.data(), out.size()), 0);
    for (int i = 0; i < 1000 && (g_events.empty() || g_events.back() != UART_CB_TX_ALL_DONE); i++)
        Run(vx::sim::kTicksPerMs);
    int status = -1;
    while (Clock::now() < end && waitpid(pid, &status, WNOHANG) != pid) {
        Run(vx::sim::kTicksPerMs);
        usleep(2000);
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream f(folder + "/out.bin", std::ios::binary);
    std::vector<uint8_t> back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == out) << back.size() << " of " << out.size() << " bytes";
    std::string rm = "rm -rf " + folder;
    [[maybe_unused]] int rc = system(rm.c_str());
}

} // namespace
