// The network stack through vexora-sim and the W5500 model on the user-mode
// network, against peers on the host's loopback (socat): TCP throughput
// board -> peer and peer -> board in board time and host time, next to the
// limit of the chip's SPI bus at the driver's clock; connection set-up; and
// the DHCP lease from w5500.init to IP_READY in board seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

// kPrelude passes the same number to w5500.init as a literal, so the two must be changed together,
// or the printed bus limit no longer fits the run.
constexpr long kSpiHz = 20000000; // the clock the scripts give w5500.init
// What the port makes of it: a general SPI port runs at the 192 MHz core
// clock / 4 over an even divider of at least 2, so 20 MHz asked is 12 MHz.
long PortHz(long asked) {
    // Rounding the divider up, and then up to an even number, keeps the result at or below the
    // clock asked for. For 20 MHz, 48 / 20 rounds up to 3 and becomes 4, giving 12 MHz; for 48
    // MHz, 1 becomes 2, giving 24 MHz.
    long f = 192000000 / 4, d = (f + asked - 1) / asked;
    d += d & 1;
    return f / (d < 2 ? 2 : d);
}
// A whole number of the 4,096-byte blocks the sending script uses, 1,024 of them, so it sends
// exactly this much.
constexpr long kBytes = 4 * 1024 * 1024;
constexpr int kConnects = 20;

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back. The socket
// is closed again so that socat can bind the same number.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The exec in front of the command makes socat replace the shell, so the returned pid is socat's
// own and the signal from Stop reaches it.
pid_t Spawn(const std::string &cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
        _exit(127);
    }
    // Gives the peer time to start listening before the board tries to connect.
    usleep(300000);
    return pid;
}

// Waiting after the signal reaps the child, so no zombie stays behind.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Put in front of each script. bench writes the log lines RunBoard parses. The pins in net_up
// match the --w5500 option there, and its lease clock starts once w5500.init and bind have
// returned. sock publishes all events of a socket under one topic, so await loops past events
// other than the wanted one, each time with only the remaining time, and returns false when that
// runs out (10 seconds by default).
const char *kPrelude = R"lua(
local sys = require "sys"
function bench(key, value) log.info("bench", key, value) end
function net_up()
    w5500.init(0, 20000000, 29, 10, 11)
    w5500.bind(socket.ETH0)
    local t0 = mcu.ticks()
    local ok = sys.waitUntil("IP_READY", 30000)
    bench("lease_ms", mcu.ticks() - t0)
    return ok
end
function sock(topic)
    local s = socket.create(nil, function(_, ev, p) sys.publish(topic, ev, p) end)
    socket.config(s)
    return s
end
function await(topic, want, ms)
    local stop = mcu.ticks() + (ms or 10000)
    while mcu.ticks() < stop do
        local ok, ev, p = sys.waitUntil(topic, stop - mcu.ticks())
        if ok and ev == want then return true, p end
    end
    return false
end
)lua";

// Runs a script; the "bench" lines it logged, by key, and the host time.
struct Result {
    std::vector<std::pair<std::string, long>> values;
    double host_s = 0;
    // Returns the first value logged under the key, or -1 if the script never got as far as
    // logging it.
    long Get(const std::string &key) const {
        for (const auto &v : values)
            if (v.first == key) return v.second;
        return -1;
    }
};

// Runs the prelude and the script in a fresh directory with its own flash file, which is removed
// afterwards. The script ends the run with rtos.reboot, which --exit-on-reset turns into the end
// of the process; --max-time bounds a run that never gets there.
Result RunBoard(const std::string &lua, int max_s) {
    char dir[] = "/tmp/vxnbXXXXXX";
    mkdtemp(dir);
    std::string d = dir;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the simulator reads it.
    std::ofstream(d + "/main.lua") << kPrelude << lua;
    std::string cmd = std::string(VEXORA_SIM) + " --flash " + d + "/flash.bin --script " + d +
                      "/main.lua --w5500 0,29,10,11 --net user --exit-on-reset --max-time " +
                      std::to_string(max_s) + " 2>&1";
    Result r;
    auto t0 = std::chrono::steady_clock::now();
    FILE *p = popen(cmd.c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        // A line holding "I/user.bench", a tab, "tx_ms", a tab and "5200" is stored as the key
        // tx_ms with the value 5200. Text before the tag is skipped, and a line without a second
        // tab is ignored.
        const char *at = strstr(line, "I/user.bench\t");
        if (!at) continue;
        at += strlen("I/user.bench\t");
        const char *tab = strchr(at, '\t');
        if (tab) r.values.push_back({std::string(at, tab), atol(tab + 1)});
    }
    if (p) pclose(p);
    // Covers the whole process, start-up and the DHCP lease included, not just the transfer.
    r.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    system(("rm -rf " + d).c_str());
    return r;
}

void Throughput(const char *what, long bytes, long board_ms, double host_s) {
    double mb = bytes / 1048576.0;
    double limit = PortHz(kSpiHz) / 8.0 / 1048576.0;
    printf(
        "%s: %.2f MB/s in board time (%.1f%% of the SPI bus limit %.2f MB/s at the port's %ld MHz, %ld MHz "
        "asked), %.2f MB/s in host time (%.1f s for %.0f MB)\n",
        what, board_ms > 0 ? mb / (board_ms / 1000.0) : 0.0,
        board_ms > 0 ? 100.0 * mb / (board_ms / 1000.0) / limit : 0.0, limit, PortHz(kSpiHz) / 1000000,
        kSpiHz / 1000000, host_s > 0 ? mb / host_s : 0.0, host_s, mb);
}

} // namespace

int main() {
    if (system("command -v socat >/dev/null") != 0) {
        fprintf(stderr, "net_bench: socat is needed\n");
        return 1;
    }
    uint16_t sink = FreePort();
    // With -u data flows one way, from the socket to /dev/null, so the peer sends nothing back.
    pid_t sink_pid =
        Spawn("socat -u TCP4-LISTEN:" + std::to_string(sink) + ",bind=127.0.0.1,reuseaddr,fork /dev/null");
    // The port and size become Lua globals ahead of the script. A block counts as sent only if
    // socket.tx did not report full; otherwise the script waits for TX_OK and offers the same
    // block again. The last wait for TX_OK comes before the clock is read, so data still queued
    // counts towards the time.
    Result tx = RunBoard("SINK = " + std::to_string(sink) + "\nBYTES = " + std::to_string(kBytes) + R"lua(
sys.taskInit(function()
    net_up()
    local s = sock("T")
    socket.connect(s, "10.44.0.1", SINK)
    await("T", socket.ON_LINE)
    local data = string.rep("x", 4096)
    local sent, t0 = 0, mcu.ticks()
    while sent < BYTES do
        local ok, full = socket.tx(s, data)
        if full then await("T", socket.TX_OK) else sent = sent + #data end
    end
    await("T", socket.TX_OK)
    bench("tx_ms", mcu.ticks() - t0)
    bench("tx_bytes", sent)
    rtos.reboot()
end)
sys.run()
)lua",
                         600);
    Stop(sink_pid);

    // The file is exactly as long as the count at which the receiving script stops.
    std::string file = "/tmp/vxnb-source.bin";
    system(("head -c " + std::to_string(kBytes) + " /dev/urandom > " + file).c_str());
    uint16_t source = FreePort();
    pid_t source_pid = Spawn("socat -u FILE:" + file + " TCP4-LISTEN:" + std::to_string(source) +
                             ",bind=127.0.0.1,reuseaddr,fork");
    // Each read is counted and the buffer emptied before the next one. With nothing to read, the
    // script waits for a socket event for at most 2 seconds and tries again. rx_bytes is what
    // really arrived, so a loop that ends early still gives a rate for the bytes it got.
    Result rx = RunBoard("SOURCE = " + std::to_string(source) + "\nBYTES = " + std::to_string(kBytes) + R"lua(
sys.taskInit(function()
    net_up()
    local s = sock("R")
    local rb = zbuff.create(32768)
    socket.connect(s, "10.44.0.1", SOURCE)
    await("R", socket.ON_LINE)
    local got, t0 = 0, mcu.ticks()
    while got < BYTES do
        local ok, n = socket.rx(s, rb)
        if not ok then break end
        if n > 0 then got = got + n; rb:del() else sys.waitUntil("R", 2000) end
    end
    bench("rx_ms", mcu.ticks() - t0)
    bench("rx_bytes", got)
    rtos.reboot()
end)
sys.run()
)lua",
                         600);
    Stop(source_pid);
    unlink(file.c_str());

    uint16_t echo = FreePort();
    pid_t echo_pid =
        Spawn("socat TCP4-LISTEN:" + std::to_string(echo) + ",bind=127.0.0.1,reuseaddr,fork PIPE");
    // Each pass uses a new socket, and the clock starts after it is created and configured, so
    // only the connection is timed. Ticks are milliseconds; the mean is logged in microseconds to
    // keep its fraction: 30 ms over 20 connections is logged as 1500 and printed as 1.50 ms.
    Result conn = RunBoard("PORT = " + std::to_string(echo) + "\nN = " + std::to_string(kConnects) + R"lua(
sys.taskInit(function()
    net_up()
    local total = 0
    for i = 1, N do
        local s = sock("C")
        local t0 = mcu.ticks()
        socket.connect(s, "10.44.0.1", PORT)
        await("C", socket.ON_LINE)
        total = total + mcu.ticks() - t0
        socket.close(s)
        socket.release(s)
    end
    bench("connect_us", total * 1000 // N)
    rtos.reboot()
end)
sys.run()
)lua",
                           120);
    Stop(echo_pid);

    Throughput("TCP board -> peer", tx.Get("tx_bytes"), tx.Get("tx_ms"), tx.host_s);
    Throughput("TCP peer -> board", rx.Get("rx_bytes"), rx.Get("rx_ms"), rx.host_s);
    // The host figure divides the entire run by the number of connections, so start-up and the
    // lease are spread over them.
    printf("TCP connect to ON_LINE: %.2f ms in board time (mean of %d), %.1f ms in host time per run of %d\n",
           conn.Get("connect_us") / 1000.0, kConnects, conn.host_s * 1000 / kConnects, kConnects);
    // Every run logs a lease time; the one from the sending run is printed.
    printf("DHCP lease (w5500.init to IP_READY, model's server): %.3f s in board time\n",
           tx.Get("lease_ms") / 1000.0);
    return 0;
}
