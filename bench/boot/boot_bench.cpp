// Boot time of the firmware in virtual mode: wall time from starting
// vexora-sim on a fresh erased flash image until the "APP Build release" line
// arrives on its debug UART (stdio). One line: the median over the runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 21;
constexpr int kGiveUpMs = 20000;

// Milliseconds to the build line, or a negative value when it never came.
double BootOnce(const std::string &flash) {
    unlink(flash.c_str());
    int fds[2];
    if (pipe(fds) != 0) return -1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(fds[0]);
        execl(VEXORA_SIM, VEXORA_SIM, "--flash", flash.c_str(), "--uart0", "stdio", "--max-time", "5",
              "--exit-on-reset", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string seen;
    double ms = -1;
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, kGiveUpMs) <= 0) break;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find(":APP Build release ") != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    close(fds[0]);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(flash.c_str());
    return ms;
}

} // namespace

int main() {
    char dir[] = "/tmp/vexora-boot-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string flash = std::string(dir) + "/flash.img";
    std::vector<double> times;
    for (int i = 0; i < kRuns; i++) {
        double ms = BootOnce(flash);
        if (ms < 0) {
            fprintf(stderr, "boot_bench: no build line from vexora-sim\n");
            rmdir(dir);
            return 1;
        }
        times.push_back(ms);
    }
    rmdir(dir);
    std::sort(times.begin(), times.end());
    printf("boot to \"APP Build release\" (virtual mode, erased flash): median %.1f ms wall, min %.1f ms, %d boots\n",
           times[times.size() / 2], times.front(), kRuns);
    return 0;
}
