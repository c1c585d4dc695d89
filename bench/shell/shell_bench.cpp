// A line typed at the REPL over vexora-sim's pty until its result comes back,
// in host time; and the same pty path echoed by the host alone (a raw pty
// pair with a reader that writes back) as the floor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Raw mode turns off the terminal's own echo, line buffering and CR/LF translation, so the bytes
// timed are those the other end really sent.
void Raw(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

// Reads until `want` shows up in what arrived, or the time runs out.
bool ReadUntil(int fd, std::string &got, const std::string &want, int ms) {
    // One deadline covers the whole wait. Each pass polls only for what is left of it, so a
    // trickle of unrelated output cannot extend the time.
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    // The search runs over everything gathered so far, so text split across two reads is still
    // found. Callers clear got between waits, or an old match would end the next one at once.
    while (got.find(want) == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Takes a copy to sort and needs at least one sample. With 200 trips the median is element 100 and
// p90 is element 180.
void Report(const char *what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    printf("%s: median %.0f us, p90 %.0f us, max %.0f us over %zu round trips\n", what, us[us.size() / 2],
           us[us.size() * 9 / 10], us.back(), us.size());
}

} // namespace

int main() {
    constexpr int kTrips = 200;
    char dir[] = "/tmp/vx-shell-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string d = dir;
    FILE *m = fopen((d + "/main.lua").c_str(), "w");
    fputs("local sys = require \"sys\"\nsys.run()\n", m);
    fclose(m);
    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        // The simulator names its pty on stdout, so stdout goes into the pipe for the parent to
        // read.
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::string flash = d + "/f.bin", script = d + "/main.lua";
        execl(VEXORA_SIM, VEXORA_SIM, "--flash", flash.c_str(), "--script", script.c_str(), "--uart0", "pty",
              "--max-time", "1000000000", static_cast<char *>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, fgets sees end of file if the child exits early. Left
    // open, it would block forever.
    close(out[1]);
    FILE *sim = fdopen(out[0], "r");
    char line[256] = {};
    if (!sim || !fgets(line, sizeof line, sim)) return 1;
    const char *path = strstr(line, "/dev/pts/");
    if (!path) return 1;
    std::string pty(path);
    pty.erase(pty.find_last_not_of("\r\n") + 1);
    int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
    Raw(fd);
    std::string got;
    ReadUntil(fd, got, "Vexora@", 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    got.clear();
    std::vector<double> board;
    for (int i = 0; i < kTrips; i++) {
        // The typed line has a closing bracket after the number, so an echo of print(1000) cannot
        // match "1000" plus newline; only the printed result does. A new number on each trip keeps
        // a late answer from counting for the next.
        std::string want = std::to_string(1000 + i) + "\n";
        std::string typed = "print(" + std::to_string(1000 + i) + ")\r\n";
        got.clear();
        auto t0 = Clock::now();
        // A short write or a missing answer ends the loop. The board vector then holds fewer than
        // kTrips samples, which selects the failure line and exit code 1.
        if (write(fd, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
        if (!ReadUntil(fd, got, want, 5000)) break;
        board.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(fd);
    kill(pid, SIGKILL); // its boot follows it
    waitpid(pid, nullptr, 0);
    fclose(sim);
    // The host's own pty echo for comparison.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    Raw(master);
    Raw(slave);
    // Sends back exactly kTrips lines and then ends, so the join below returns. A line may arrive
    // in pieces, hence the inner loop up to the newline.
    std::thread echo([&] {
        char buf[256];
        for (int i = 0; i < kTrips; i++) {
            std::string in;
            while (in.find('\n') == std::string::npos) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
            }
            (void)!write(master, in.data(), in.size());
        }
    });
    std::vector<double> host;
    for (int i = 0; i < kTrips; i++) {
        got.clear();
        auto t0 = Clock::now();
        (void)!write(slave, "print(1)\r\n", 10);
        ReadUntil(slave, got, "\n", 5000);
        host.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    echo.join();
    if (board.size() == kTrips)
        Report("shell round trip (print over the pty)", board);
    else
        printf("shell round trip: only %zu of %d answered\n", board.size(), kTrips);
    Report("host pty echo (the same path without the board)", host);
    system(("rm -rf " + d).c_str());
    return board.size() == kTrips ? 0 : 1;
}
