// Peers for the W5500 tests: programs started by the test (socat on the
// loopback) and network namespaces made with tools/netns.sh.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_command.h"

namespace wz {

// A program run for the length of a test; killed (by its pid) at the end.
class Program {
  public:
    explicit Program(const std::vector<std::string> &argv) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> a;
            for (const std::string &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

  private:
    pid_t pid_ = -1;
};

inline bool OnPath(const char *tool) {
    return RunCommand(std::string("command -v ") + tool + " >/dev/null").code == 0;
}

// A loopback port nobody listens on (at the time of asking).
inline uint16_t FreePort(int type = SOCK_STREAM) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Waits (bounded, host time: a peer starting up) until a TCP socket listens
// on the port in `table` (/proc/net/tcp of this namespace, or a namespace's
// through /proc/PID/net/tcp); it does not connect, so a one-shot peer keeps
// its one connection.
inline bool WaitListening(uint16_t port, const std::string &table = "/proc/net/tcp") {
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    for (int i = 0; i < 300; i++) {
        FILE *f = fopen(table.c_str(), "r");
        char line[512];
        bool found = false;
        while (f && fgets(line, sizeof line, f)) {
            std::string l = line;
            size_t local = l.find(':');
            // "sl: local rem st": the local address's port, state 0A (listen)
            if (local != std::string::npos && l.find(want, local + 1) == l.find(':', local + 1) &&
                l.find(" 0A ") != std::string::npos)
                found = true;
        }
        if (f) fclose(f);
        if (found) return true;
        timespec ts{0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// A pair of namespaces from tools/netns.sh: NAME (the board's veth) and
// NAME-peer (10.77.0.1). The name is this process's id and a random part, so
// test runs of several clones on one machine (pid namespaces of their own
// included) never meet. A guard process removes the pair once this process
// has gone, however it ended (a failed assertion, a crash, a time-out's kill).
class Netns {
  public:
    Netns() {
        unsigned tag = 0;
        if (FILE *f = fopen("/dev/urandom", "rb")) {
            if (fread(&tag, sizeof tag, 1, f) != 1) tag = static_cast<unsigned>(time(nullptr));
            fclose(f);
        }
        char name[48];
        snprintf(name, sizeof name, "vxw%d-%08x", static_cast<int>(getpid()), tag);
        name_ = name;
        Guard();
        CommandOutput r = RunCommand(std::string(NETNS_SH) + " up " + name_);
        ok_ = r.code == 0;
        why_ = r.out;
    }
    ~Netns() {
        RunCommand(std::string(NETNS_SH) + " down " + name_);
        if (guard_fd_ >= 0) close(guard_fd_);
    }
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    const std::string &name() const { return name_; }
    CommandOutput Run(const std::string &args) const {
        return RunCommand(std::string(NETNS_SH) + " " + args.substr(0, args.find(' ')) + " " + name_ +
                          (args.find(' ') == std::string::npos ? "" : args.substr(args.find(' '))));
    }
    // A command in the peer namespace.
    CommandOutput Peer(const std::string &cmd) const {
        return RunCommand("ip netns exec " + name_ + "-peer " + cmd);
    }
    std::string State() const { return "/run/vexora-netns/" + name_; }

  private:
    // "netns.sh guard NAME" reads its standard input, the read end of a pipe
    // whose write end only this process holds (close-on-exec: no program
    // started later keeps it open), and takes the pair down at end of file.
    // It is detached from this process (its own session, parent init) so
    // whatever ends this process's tree leaves it running.
    void Guard() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::string script = NETNS_SH;
        const char *argv[] = {"bash", script.c_str(), "guard", name_.c_str(), nullptr};
        pid_t child = fork();
        if (child == 0) {
            if (fork() != 0) _exit(0);
            setsid();
            dup2(fds[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execv("/bin/bash", const_cast<char **>(argv));
            _exit(127);
        }
        close(fds[0]);
        if (child < 0) {
            close(fds[1]);
            return;
        }
        waitpid(child, nullptr, 0);
        guard_fd_ = fds[1];
    }
    std::string name_, why_;
    bool ok_ = false;
    int guard_fd_ = -1;
};

} // namespace wz
