// UART0 over the pty bridge with socat as the serial client on the other end:
// bytes it sends reach the receive cache in order, and 100 KB the firmware
// sends reach it complete and in order.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "uart_bridge.h"
#include "uart_fixture.h"

// Runs two one-way transfers between the virtual board's UART0 and a socat child process, and
// compares the bytes at both ends. The fixture boots the board with a pty, makes a scratch
// directory and opens the UART with a callback that logs driver events in g_events. Two clocks are
// involved: board time moves through Run, while socat lives in host time, so the loops step the
// board and bound the wait by a deadline or a step count.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The argv pointers refer into args, which is taken by value and so outlives the posix_spawnp
// call. Returns -1 if the spawn fails.
pid_t Spawn(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Waits for the peer (a host process, so host time) while the board runs on.
bool WaitExit(
    pid_t pid, std::chrono::seconds limit, const std::function<void()> &meanwhile = [] {}) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs, so the loop goes on. Only a
        // normal exit with status 0 counts as success.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        meanwhile();
        usleep(2000);
    }
    // After the kill, the blocking waitpid reaps the child so that no zombie is left.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

std::vector<int> g_events;
int32_t Record(void *, void *pParam) {
    g_events.push_back(static_cast<int>(reinterpret_cast<intptr_t>(pParam)));
    return 0;
}

class UartPty : public UartBoardTest {
  protected:
    void SetUp() override {
        if (!OnPath("socat")) GTEST_SKIP() << "socat is not on PATH";
        Boot("pty");
        path_ = vx::bridge::uart0_pty_path();
        ASSERT_FALSE(path_.empty());
        char dir[] = "/tmp/uart-pty-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        g_events.clear();
        Uart_BaseInit(UART_ID0, 1500000, 1, 8, UART_PARITY_NONE, UART_STOP_BIT1, Record);
        Uart_EnableRxIrq(UART_ID0);
    }
    void TearDown() override {
        // A skipped SetUp leaves dir_ empty, and TearDown still runs then.
        if (dir_.empty()) return;
        std::string cmd = "rm -rf " + dir_;
        [[maybe_unused]] int rc = system(cmd.c_str());
    }
    std::string path_, dir_;
};

TEST_F(UartPty, BytesFromASerialClientReachTheReceiveCacheInOrder) {
    std::vector<uint8_t> in = Pattern(6000, 21);
    std::string file = dir_ + "/in.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // socat opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(in.data()), in.size());
    pid_t pid = Spawn({"socat", "-u", "FILE:" + file, path_ + ",raw,echo=0"});
    ASSERT_GT(pid, 0);
    std::vector<uint8_t> got;
    auto take = [&] {
        uint8_t buf[1024];
        while (uint32_t n = Uart_RxBufferRead(UART_ID0, buf, sizeof buf))
            got.insert(got.end(), buf, buf + n);
    };
    EXPECT_TRUE(WaitExit(pid, std::chrono::seconds(30), [&] {
        Run(vx::sim::kTicksPerMs);
        take();
    }));
    // socat can exit once it has handed its last bytes to the pty, so keep stepping the board
    // until they have been received too.
    auto end = Clock::now() + std::chrono::seconds(30);
    while (got.size() < in.size() && Clock::now() < end) {
        Run(vx::sim::kTicksPerMs);
        take();
    }
    ASSERT_EQ(got.size(), in.size());
    EXPECT_TRUE(got == in);
    EXPECT_EQ(Uart_GetLastError(UART_ID0) & UART_LSR_OE, 0u);
}

TEST_F(UartPty, HundredKilobytesFromTheFirmwareArriveCompleteAndInOrder) {
    constexpr size_t kSize = 100 * 1024;
    std::string file = dir_ + "/out.bin";
    // readbytes makes socat exit after kSize bytes, which is what WaitExit waits for below.
    pid_t pid =
        Spawn({"socat", "-u", path_ + ",raw,echo=0,readbytes=" + std::to_string(kSize), "CREATE:" + file});
    ASSERT_GT(pid, 0);
    std::vector<uint8_t> data = Pattern(kSize, 22);
    EXPECT_EQ(Uart_BufferTx(UART_ID0, data.data(), kSize), 1);
    // 100 KB at 150,000 bytes/s of board time.
    vx::sim::Tick ch = LineOf(UART_ID0).char_ticks;
    // At most 2000 * 100 = 200,000 character times, nearly twice the 102,400 that the data needs.
    for (int i = 0; i < 2000 && (g_events.empty() || g_events.back() != UART_CB_TX_ALL_DONE); i++)
        Run(ch * 100);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back(), UART_CB_TX_ALL_DONE);
    ASSERT_TRUE(WaitExit(pid, std::chrono::seconds(60)));
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == data);
}

} // namespace
