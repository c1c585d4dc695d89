// UART0 bridges. Host time enters here only: the threads below read and write
// host descriptors and hand bytes to the UART model under the board lock.
#include "uart_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../core/core.h"
#include "../models/uart.h"
#include "rfc2217_server.h"
#include "sim/board.h"

namespace vx::bridge {
namespace {

constexpr unsigned kUart = 0;
constexpr uint32_t kLineBaud = 1500000;
constexpr size_t kRxQueueHigh = 64 * 1024;       // stop reading the peer above this
constexpr size_t kTxBufferMax = 8 * 1024 * 1024; // bytes nobody reads are dropped above this
constexpr int kPollMs = 5;

std::string g_pty_path;
uint16_t g_tcp_port = 0;

// Bytes from the transmitter, waiting for the host side.
class TxQueue {
  public:
    void push(uint8_t b) {
        std::lock_guard g(mu_);
        if (q_.size() < kTxBufferMax) q_.push_back(b);
        cv_.notify_one();
    }
    // Takes what is there (waits up to `ms` for something).
    std::string take(int ms) {
        std::unique_lock l(mu_);
        if (q_.empty()) cv_.wait_for(l, std::chrono::milliseconds(ms));
        std::string out(q_.begin(), q_.end());
        q_.clear();
        return out;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint8_t> q_;
};

// Virtual time must not outrun a peer that is still sending. Bytes already
// queued on the model arrive at their line times in board time, with the CPU
// serving the FIFO between them, so while any are queued the clock may run
// virtually. Once the queue is empty but the peer sent something lately, the
// clock is held to host time until the peer has been quiet for a while.
// (A hold while bytes are queued would let a late host catch up on many
// arrivals at once, faster than the firmware can empty the FIFO.)
class Hold {
  public:
    void peer_sent() { last_peer_ = std::chrono::steady_clock::now(); }
    void update() {
        sim::Lock lk(sim::board_lock());
        update(lk);
    }
    void update(sim::Lock &) { // board lock held
        bool recent = std::chrono::steady_clock::now() - last_peer_ < kPeerQuiet;
        bool want = recent && sim::uart::rx_queued(kUart) == 0;
        if (want != held_) sim::realtime_hold(want ? +1 : -1);
        held_ = want;
    }
    static size_t queued() {
        std::lock_guard g(sim::board_lock());
        return sim::uart::rx_queued(kUart);
    }

  private:
    static constexpr std::chrono::milliseconds kPeerQuiet{50};
    std::chrono::steady_clock::time_point last_peer_{};
    bool held_ = false;
};

// Bytes from the peer. The hold ends under the same lock that queues them: a
// held clock left running after they are queued would let a late CPU thread
// meet many arrivals at once and overrun the FIFO.
void deliver(Hold &hold, const uint8_t *data, size_t len, bool framing_error = false) {
    hold.peer_sent();
    {
        sim::Lock lk(sim::board_lock());
        // A held clock lags the host while the CPU sleeps: bring it up to date
        // first, or the bytes would be due at once, all in one go.
        if (sim::clock_paced()) sim::clock_catch_up(lk);
        if (framing_error)
            for (size_t i = 0; i < len; i++)
                sim::uart::rx_send_frame(kUart, data[i], sim::uart::kFramingError);
        else
            sim::uart::rx_send(kUart, {data, len});
        hold.update(lk);
    }
    sim_outside_activity();
}

// A pair of host descriptors: stdin/stdout or a pty master. On stdout every
// complete line is written at once, from the transmitter's side: a boot can end
// at any moment (the process exits at once), and its last lines must not be
// left in a queue. A pty (which may have no reader) is written from a thread.
class FdBridge {
  public:
    FdBridge(int in, int out, bool line_sync) : in_(in), out_(out), line_sync_(line_sync) {
        std::lock_guard g(sim::board_lock());
        if (line_sync_)
            sim::uart::set_tx_sink(kUart, [this](uint8_t b) { on_tx_line(b); });
        else
            sim::uart::set_tx_sink(kUart, [this](uint8_t b) { tx_.push(b); });
    }

    void start() {
        std::thread([this] { read_loop(); }).detach();
        if (line_sync_)
            std::thread([this] { flush_loop(); }).detach();
        else
            std::thread([this] { write_loop(); }).detach();
    }

  private:
    void read_loop() {
        uint8_t buf[4096];
        bool open = true;
        for (;;) {
            hold_.update();
            if (!open || Hold::queued() > kRxQueueHigh) {
                usleep(kPollMs * 1000);
                continue;
            }
            pollfd p{in_, POLLIN, 0};
            int r = poll(&p, 1, kPollMs);
            if (r <= 0) continue;
            ssize_t n = read(in_, buf, sizeof buf);
            if (n > 0) {
                deliver(hold_, buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO)) {
                open = false; // end of input: the line stays idle
            } else if (errno == EIO) {
                usleep(kPollMs * 1000); // pty with no client at the moment
            }
        }
    }

    void write_all(const std::string &out) {
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = write(out_, out.data() + off, out.size() - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{out_, POLLOUT, 0};
                poll(&p, 1, kPollMs);
            } else {
                break; // nobody to write to: the bytes are gone, as on a wire
            }
        }
    }

    void write_loop() {
        for (;;)
            write_all(tx_.take(100));
    }

    void on_tx_line(uint8_t b) {
        std::lock_guard g(line_mu_);
        line_.push_back(static_cast<char>(b));
        if (b == '\n' || line_.size() >= kLineMax) {
            write_all(line_);
            line_.clear();
        }
    }
    // What is left of an unfinished line goes out shortly after.
    void flush_loop() {
        for (;;) {
            usleep(kLineFlushMs * 1000);
            std::lock_guard g(line_mu_);
            write_all(line_);
            line_.clear();
        }
    }

    static constexpr size_t kLineMax = 256;
    static constexpr int kLineFlushMs = 10;
    int in_, out_;
    bool line_sync_;
    TxQueue tx_;
    std::mutex line_mu_;
    std::string line_;
    Hold hold_;
};

class Rfc2217Bridge final : public SerialDevice {
  public:
    explicit Rfc2217Bridge(uint16_t port) : server_(*this, {port, false, kLineBaud}) {
        std::lock_guard g(sim::board_lock());
        sim::uart::set_tx_sink(kUart, [this](uint8_t b) { tx_.push(b); });
    }

    int start() {
        int rc = server_.listen();
        if (rc < 0) return rc;
        g_tcp_port = server_.port();
        server_.after(0, [this] { pump(); });
        std::thread([this] { server_.run(); }).detach();
        return 0;
    }

    void on_data(std::span<const uint8_t> bytes) override {
        // A peer at another rate sends nothing the UART can read.
        uint32_t ours;
        {
            std::lock_guard g(sim::board_lock());
            ours = sim::uart::line(kUart).baud;
        }
        uint32_t theirs = server_.baud();
        bool mismatch = ours && theirs && (theirs > ours + ours / 32 || theirs < ours - ours / 32);
        deliver(hold_, bytes.data(), bytes.size(), mismatch);
    }
    void on_lines(bool dtr, bool rts) override {
        {
            std::lock_guard g(sim::board_lock());
            sim::uart::set_modem_inputs(kUart, rts, dtr);
        }
        sim_outside_activity();
    }

  private:
    // On the server's thread: hands transmitted bytes to the client.
    void pump() {
        std::string out = tx_.take(0);
        if (!out.empty()) server_.send({reinterpret_cast<const uint8_t *>(out.data()), out.size()});
        hold_.update();
        server_.after(1'000'000, [this] { pump(); });
    }

    Rfc2217Server server_;
    TxQueue tx_;
    Hold hold_;
};

bool parse_port(const char *text, uint16_t *port) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// The pty master, opened once per process: by the option parser in vexora-sim's
// supervising process, so every boot (a forked child) shares the same pty.
int g_pty_master = -1;

bool open_pty() {
    if (g_pty_master >= 0) return true;
    g_pty_master = open_raw_pty("uart0", g_pty_path);
    return g_pty_master >= 0;
}

void start_pty() {
    if (open_pty()) (new FdBridge(g_pty_master, g_pty_master, false))->start();
}

void start_bridge() {
    static bool started = false; // one bridge per process, whatever the boots
    if (started) return;
    started = true;
    const auto &opts = sim::board_config().options;
    auto it = opts.find("uart0");
    std::string mode = it == opts.end() ? "stdio" : it->second;
    if (mode == "none") return;
    if (mode == "pty") return start_pty();
    if (mode.rfind("rfc2217:", 0) == 0) {
        uint16_t port = 0;
        if (!parse_port(mode.c_str() + 8, &port)) return;
        auto *b = new Rfc2217Bridge(port);
        if (int rc = b->start(); rc < 0) {
            fprintf(stderr, "uart0: RFC 2217 port %u: %s\n", port, strerror(-rc));
            return;
        }
        fprintf(stdout, "uart0: rfc2217 127.0.0.1:%u\n", g_tcp_port);
        fflush(stdout);
        return;
    }
    (new FdBridge(STDIN_FILENO, STDOUT_FILENO, true))->start();
}

} // namespace

bool uart0_option(const char *value) {
    std::string v = value;
    uint16_t port = 0;
    if (v == "pty") return open_pty();
    if (v == "stdio" || v == "none") return true;
    return v.rfind("rfc2217:", 0) == 0 && parse_port(value + 8, &port);
}
std::string uart0_pty_path() {
    return g_pty_path;
}
uint16_t uart0_rfc2217_port() {
    return g_tcp_port;
}

VX_SIM_INIT_HOOK("uart0 bridge", start_bridge);

int open_raw_pty(const char *who, std::string &path) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) < 0 || unlockpt(m) < 0) {
        fprintf(stderr, "%s: no pty (%s)\n", who, strerror(errno));
        if (m >= 0) close(m);
        return -1;
    }
    const char *name = ptsname(m);
    // Raw line, kept open here so the pty survives clients coming and going.
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (s >= 0 && tcgetattr(s, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);
    }
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    path = name;
    printf("%s: %s\n", who, name);
    fflush(stdout);
    return m;
}

} // namespace vx::bridge
