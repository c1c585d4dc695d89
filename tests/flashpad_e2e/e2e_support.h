// Test side of the simulated boards: a raw RFC 2217 client, a board served on
// a thread of the test, frame builders and a flashpad runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_common.h"
#include "rfc2217_server.h"

// Serves a simulated board over TCP inside the test process and lets a test drive it in two ways:
// byte by byte through a socket client, or by starting a program and splitting its standard output
// into report lines. A board runs on a server thread from construction until finish() joins that
// thread; only then may the test look at the board or its flash file. Seeded generators supply the
// image bytes, so a failing run can be repeated with the same data.
extern char **environ;

namespace e2e {

using Bytes = std::vector<uint8_t>;
using Server = vx::bridge::Rfc2217Server;

inline int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A minimal RFC 2217 client over a plain socket: what it receives is split into
// data bytes, option verbs and subnegotiations.
class LineClient {
  public:
    ~LineClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connect(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int one = 1;
        // Line changes are tiny frames; without TCP_NODELAY the kernel could hold one back until
        // the one before it is acknowledged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    void raw(const Bytes &b) { ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size())); }
    void data(const Bytes &b) {
        Bytes e;
        for (uint8_t x : b) {
            e.push_back(x);
            if (x == Server::IAC) e.push_back(x);
        }
        raw(e);
    }
    void cpo(uint8_t code, const Bytes &value) {
        Bytes f = {Server::IAC, Server::SB, Server::OPT_COM_PORT, code};
        for (uint8_t x : value) {
            f.push_back(x);
            if (x == Server::IAC) f.push_back(x);
        }
        f.insert(f.end(), {Server::IAC, Server::SE});
        raw(f);
    }
    void control(uint8_t v) { cpo(Server::CPO_SET_CONTROL, {v}); }
    // Two separate frames, DTR first, so the board can see a state in between: going from RTS
    // alone to DTR alone passes through both on, and the way back through both off. Swapping the
    // calls would change those states.
    void lines(bool dtr, bool rts) {
        control(dtr ? Server::CTL_DTR_ON : Server::CTL_DTR_OFF);
        control(rts ? Server::CTL_RTS_ON : Server::CTL_RTS_OFF);
    }
    void baud(uint32_t b) {
        cpo(Server::CPO_SET_BAUDRATE, {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)});
    }

    // Reads until done() holds for the data so far or timeout_ms pass; false on time-out.
    bool read_until(int timeout_ms, const std::function<bool()> &done) {
        // The deadline is fixed once, so a peer that keeps sending can't extend the wait. done()
        // is asked before the first read, so data already in rx satisfies it at once.
        int64_t end = mono_ms() + timeout_ms;
        while (!done()) {
            int64_t left = end - mono_ms();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            // The peer has closed or the read failed. Nothing more can come, so done() decides on
            // what is there without waiting out the time.
            if (n <= 0) {
                closed = true;
                return done();
            }
            for (ssize_t i = 0; i < n; i++)
                feed(buf[i]);
        }
        return true;
    }
    void settle(int ms) {
        read_until(ms, [] { return false; });
    }

    Bytes rx;                 // data bytes, unescaped
    std::vector<Bytes> sb;    // subnegotiation payloads (option byte first)
    std::vector<Bytes> verbs; // {verb, option}
    bool closed = false;

  private:
    void feed(uint8_t b) {
        // States: 0 data, 1 after IAC, 2 after a verb, 3 inside a subnegotiation, 4 after IAC
        // inside one. They outlive the call, so a sequence split over two reads is still joined:
        // FF ending one and FF starting the next give one data byte FF.
        switch (state_) {
        case 0:
            if (b == Server::IAC)
                state_ = 1;
            else
                rx.push_back(b);
            break;
        case 1:
            // IAC has to be tested first, as it is also above WILL and would pass for a verb.
            // Two-byte commands fall to the last branch and are dropped.
            if (b == Server::IAC)
                rx.push_back(b), state_ = 0;
            else if (b == Server::SB)
                cur_.clear(), state_ = 3;
            else if (b >= Server::WILL)
                verb_ = b, state_ = 2;
            else
                state_ = 0;
            break;
        case 2:
            verbs.push_back({verb_, b}), state_ = 0;
            break;
        case 3:
            if (b == Server::IAC)
                state_ = 4;
            else
                cur_.push_back(b);
            break;
        case 4:
            // Anything but SE after IAC is kept as payload, which turns a doubled FF back into
            // one.
            if (b == Server::SE)
                sb.push_back(cur_), state_ = 0;
            else
                cur_.push_back(b), state_ = 3;
            break;
        }
    }
    int fd_ = -1, state_ = 0;
    uint8_t verb_ = 0;
    Bytes cur_;
};

// A board served on its own thread; inspect it only after finish().
template <class Board> class Served {
  public:
    Served(typename Board::Options options, bool pacing = false)
        : board(std::move(options)), server(board, {0, pacing, 115200}) {
        // The server listens before its thread starts, so a client may connect as soon as the
        // constructor returns, even if run() has not been entered yet.
        EXPECT_EQ(board.open(), 0);
        board.attach(server);
        EXPECT_EQ(server.listen(), 0);
        thread_ = std::thread([this] { server.run(); });
    }
    ~Served() { finish(); }
    void finish() {
        // Lets the destructor call finish() again after a test has done so. The join also makes
        // what the server thread wrote visible to the caller.
        if (!thread_.joinable()) return;
        server.stop();
        thread_.join();
    }
    uint16_t port() const { return server.port(); }
    Board board;
    Server server;

  private:
    std::thread thread_;
};

// A private scratch directory, removed with what it holds.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/vx_e2e_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        [[maybe_unused]] int r = system(cmd.c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

inline void write_file(const std::string &path, const Bytes &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), long(b.size()));
}
inline Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
inline Bytes slice(const Bytes &b, size_t offset, size_t n) {
    // Clamps instead of reading past the end: 20 bytes from offset 90 of 100 give 10. A comparison
    // with a longer image then fails on length.
    if (offset > b.size()) return {};
    n = std::min(n, b.size() - offset);
    return Bytes(b.begin() + long(offset), b.begin() + long(offset + n));
}
// Deterministic bytes: incompressible noise, or text-like data that compresses.
inline Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto &x : b) {
        // The product wraps at 32 bits by design. The top byte is taken because the low bits of
        // such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        x = uint8_t(seed >> 24);
    }
    return b;
}
inline Bytes text_like(size_t n, uint32_t seed) {
    Bytes b;
    while (b.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        std::string line =
            "local v" + std::to_string(seed % 97) + " = sys.wait(" + std::to_string(seed % 1000) + ")\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    b.resize(n);
    return b;
}

// Runs a program with extra environment entries; its standard output, split in lines.
struct RunResult {
    int status = -1;
    std::vector<std::string> lines;
};
inline RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    int out[2];
    RunResult r;
    if (pipe(out) < 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (char **e = environ; *e; e++)
        envp.push_back(*e);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the loop, or read() would never report the end.
    // Reading comes before waitpid() because a child that had filled the pipe would block and
    // never exit.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    // A program that could not be started leaves status at -1 and no lines. One ended by a signal
    // also gets -1 but keeps what it printed.
    if (rc != 0) return r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a newline still counts, while a final newline adds no empty line:
        // "a\r\n\nb" gives "a", "" and "b".
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        r.lines.push_back(line);
        at = nl + 1;
    }
    return r;
}

// The text of a report line after "function line:".
inline std::string report_text(const std::string &line) {
    // Only the first colon cuts, so "main 12:download stage app.bin:2" keeps its ":2". A line
    // without a colon is returned whole.
    size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(colon + 1);
}
inline std::vector<std::string> texts(const RunResult &r) {
    std::vector<std::string> t;
    for (const auto &l : r.lines)
        t.push_back(report_text(l));
    return t;
}
inline std::vector<std::string> errors(const RunResult &r) {
    std::vector<std::string> e;
    for (const auto &t : texts(r))
        if (t.rfind("download error:", 0) == 0) e.push_back(t);
    return e;
}
// The "download percent:" values, and whether a "speed" line came, between one
// stage line and the next stage line.
struct StageProgress {
    std::vector<std::string> percent;
    bool speed = false;
};
inline StageProgress progress_after(const RunResult &r, const std::string &stage) {
    StageProgress p;
    bool in = false;
    for (const auto &t : texts(r)) {
        // Stage lines are compared whole, so "app.bin:1" can't stand in for "app.bin:2". The next
        // stage line ends the search; a stage that never came gives an empty result.
        if (t.rfind("download stage", 0) == 0) {
            if (in) break;
            in = t == stage;
        } else if (in && t.rfind("download percent:", 0) == 0) {
            // 17 is the length of "download percent:", so just the number is kept, as text.
            p.percent.push_back(t.substr(17));
        } else if (in && t.rfind("speed ", 0) == 0) {
            p.speed = true;
        }
    }
    return p;
}
inline bool has(const RunResult &r, const std::string &text) {
    for (const auto &t : texts(r))
        if (t == text) return true;
    return false;
}

} // namespace e2e
