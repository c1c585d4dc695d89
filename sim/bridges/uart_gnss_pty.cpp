// --gnss pty: a pty whose user types (or pipes) NMEA sentences into the GNSS
// receiver model; each line becomes one sentence (a checksum is added when it
// has none), and what the board sends the receiver comes back out of the pty.
// The pty is opened once, by the option parser in vexora-sim's supervising
// process, so every boot shares it.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "../core/core.h"
#include "../models/gnss.h"
#include "uart_bridge.h"

namespace vx::sim::gnss {
namespace {

int g_master = -1;
std::string g_path;

bool open_pty() {
    if (g_master < 0) g_master = bridge::open_raw_pty("gnss", g_path);
    return g_master >= 0;
}

void deliver(const std::string &line) {
    {
        Lock lk(board_lock());
        // A paced clock lags the host while the CPU sleeps: catch up first, or
        // the whole line would be due at once.
        if (clock_paced()) clock_catch_up(lk);
        if (Receiver *r = attached()) r->send(line);
    }
    sim_outside_activity();
}

void read_loop() {
    std::string line;
    char buf[512];
    for (;;) {
        pollfd p{g_master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(g_master, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
            usleep(20'000); // EIO: nobody has the pty open
            continue;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n' || buf[i] == '\r') {
                if (!line.empty()) deliver(line);
                line.clear();
            } else if (line.size() < 255) {
                line += buf[i];
            }
        }
    }
}

} // namespace

void start_pty_bridge(Receiver &r) {
    static bool started = false; // one reader per process, whatever the boots
    if (started || !open_pty()) return;
    started = true;
    r.on_board_byte([](uint8_t b) {
        if (write(g_master, &b, 1) < 0) {
            // Nobody reads the pty: the byte is dropped.
        }
    });
    std::thread(read_loop).detach();
}

bool gnss_option_ok(const std::string &v) {
    if (v == "pty") return open_pty();
    return !v.empty() && access(v.c_str(), R_OK) == 0;
}

} // namespace vx::sim::gnss
