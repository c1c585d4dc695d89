// The frame reader against a real serial client: socat on the UART0 pty
// bridge sends the boot loader's frames and reads what comes back.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core_debug.h"
#include "uart_bridge.h"
#include "uart_fixture.h"

namespace {

constexpr int kHostLimitSeconds = 20;

class DebugPty : public UartBoardTest {
  protected:
    void SetUp() override {
        if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not on PATH";
        char dir[] = "/tmp/vexora-dbgpty-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        if (dir_.empty()) return;
        unlink((dir_ + "/in").c_str());
        unlink((dir_ + "/out").c_str());
        rmdir(dir_.c_str());
    }

    // Boots with the pty bridge and opens the debug channel; the pty's path.
    static std::string BootWithPty() {
        Boot("pty");
        DBG_Init(1);
        return vx::bridge::uart0_pty_path();
    }

    // Runs `socat <args>` with `in` on its standard input, the board running
    // meanwhile; what socat printed.
    std::string Socat(const std::string &args, const std::vector<uint8_t> &in) {
        std::string inPath = dir_ + "/in", outPath = dir_ + "/out";
        std::ofstream(inPath, std::ios::binary).write(reinterpret_cast<const char *>(in.data()), in.size());
        // socat's stderr must not be a death test's pipe: a socat that
        // outlives the board would hold it open and the test would wait on.
        std::string cmd = "exec socat " + args + " <" + inPath + " >" + outPath + " 2>/dev/null";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        auto start = std::chrono::steady_clock::now();
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(kHostLimitSeconds)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "socat did not finish";
                break;
            }
            Run(vx::sim::kTicksPerMs);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
        std::stringstream out;
        out << std::ifstream(outPath, std::ios::binary).rdbuf();
        return out.str();
    }

    std::string dir_;
};

const std::vector<uint8_t> kReboot = {0x7E, 0x00, 0x00, 0x00, 0x0C, 0x11, 0x7E};
// The same frame with its CRC's high byte spoilt, and the reply to it:
// command 0, result 15, length 4, four zeros, CRC 0x5477 low byte first.
const std::vector<uint8_t> kBadCrc = {0x7E, 0x00, 0x00, 0x00, 0x0C, 0x12, 0x7E};
const std::string kErrorReply("\x7E\x00\x0F\x04\x00\x00\x00\x00\x77\x54\x7E", 11);

TEST_F(DebugPty, BadFrameFromASerialClientGetsTheErrorReply) {
    std::string pty = BootWithPty();
    ASSERT_FALSE(pty.empty());
    std::string got = Socat("-t 1 STDIO FILE:" + pty + ",raw,echo=0", kBadCrc);
    EXPECT_NE(got.find(kErrorReply), std::string::npos) << got;
    EXPECT_NE(got.find(":check error 110c 120c\r\n"), std::string::npos) << got;
}

TEST_F(DebugPty, RebootFrameFromASerialClientResetsTheBoard) {
    EXPECT_EXIT(
        {
            std::string pty = BootWithPty();
            Socat("-u STDIO FILE:" + pty + ",raw,echo=0", kReboot);
            // The bridge's thread may take the frame off the pty late on a
            // busy host, and virtual time runs ahead meanwhile: wait in host
            // time for the reset.
            auto start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(kHostLimitSeconds))
                Run(vx::sim::kTicksPerMs);
            fprintf(stderr, "no reset\n");
            exit(0);
        },
        testing::ExitedWithCode(static_cast<int>(vx::sim::ResetReason::Software)), "software reset");
}

} // namespace
