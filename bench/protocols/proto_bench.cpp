// The protocol clients through vexora-sim and the W5500 model on the
// user-mode network, against servers on the host's loopback, beside the raw
// TCP rate of the same run: MQTT QoS 0 and QoS 1 messages per second board
// -> mosquitto, and an HTTP download from lighttpd, each also as a ratio of
// the socket library's TCP rate in the same direction. Board time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace {

constexpr long kTcpBytes = 1024 * 1024;
// kQos0 should stay a multiple of 50, because the script sends N0 // 50 whole batches: 2000 gives
// 40 batches, and with their 40 closing messages 2040 are counted in the rate.
constexpr int kQos0 = 2000, kQos1 = 300, kPayload = 64;
constexpr long kFile = 256 * 1024;
constexpr int kGets = 4;

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed before returning so that the server can bind the port itself.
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

// Starts a server in the background and returns its process id for Stop. The shell's exec replaces
// the shell with the server, so the id is the server's own and a signal reaches it directly.
pid_t Spawn(const std::string &cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >/dev/null 2>&1").c_str(), nullptr);
        // Reached if the shell could not be started; _exit keeps the child from flushing the stdio
        // buffers it inherited from the parent.
        _exit(127);
    }
    // Gives the server time to open its listening socket before a board script connects.
    usleep(400000);
    return pid;
}

// Waiting after the signal reaps the child and makes sure it has ended before its files are
// deleted.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Put in front of each script. The numbers given to w5500.init match the --w5500 option in
// RunBoard, so change them together. await discards events other than the wanted one and waits
// again for just the time left, so a stream of unrelated events cannot stretch the limit, 10
// seconds by default.
const char *kPrelude = R"lua(
local sys = require "sys"
require "sysplus"
function bench(key, value) log.info("bench", key, value) end
function net_up()
    w5500.init(0, 20000000, 29, 10, 11)
    w5500.bind(socket.ETH0)
    return sys.waitUntil("IP_READY", 30000)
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

// The "bench" values a script logged, by key.
std::map<std::string, long> RunBoard(const std::string &lua, int max_s) {
    // Each run gets a new directory for its script and flash image, so nothing stored by an
    // earlier run carries over.
    char dir[] = "/tmp/vxpbXXXXXX";
    mkdtemp(dir);
    std::string d = dir;
    std::ofstream(d + "/main.lua") << kPrelude << lua;
    // The scripts finish with rtos.reboot(), which --exit-on-reset turns into the end of the
    // simulator and so of the output read below; --max-time bounds a script that never gets there.
    std::string cmd = std::string(VEXORA_SIM) + " --flash " + d + "/flash.bin --script " + d +
                      "/main.lua --w5500 0,29,10,11 --net user --exit-on-reset --max-time " +
                      std::to_string(max_s) + " 2>&1";
    std::map<std::string, long> r;
    FILE *p = popen(cmd.c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        // The marker may stand anywhere in the line, after whatever prefix the log has.
        // "I/user.bench\ttx_ms\t512" stores 512 under "tx_ms"; a repeated key keeps its last
        // value.
        const char *at = strstr(line, "I/user.bench\t");
        if (!at) continue;
        at += strlen("I/user.bench\t");
        const char *tab = strchr(at, '\t');
        if (tab) r[std::string(at, tab)] = atol(tab + 1);
    }
    // pclose waits for the simulator to exit, so its directory is no longer in use when it is
    // removed.
    if (p) pclose(p);
    system(("rm -rf " + d).c_str());
    return r;
}

// Amount per second from milliseconds: 1048576 bytes in 2000 ms is 524288 a second. A key the
// script never logged reads as 0 from the map, so an unfinished run gives a rate of 0 instead of a
// division by zero.
double Rate(long amount, long ms) {
    return ms > 0 ? amount * 1000.0 / ms : 0.0;
}

} // namespace

int main() {
    for (const char *tool : {"socat", "mosquitto", "lighttpd"}) {
        // Daemons are often installed in /usr/sbin, which may not be on an ordinary user's PATH,
        // so that directory is tried as well.
        if (system(
                (std::string("command -v ") + tool + " >/dev/null || test -x /usr/sbin/" + tool).c_str()) !=
            0) {
            fprintf(stderr, "proto_bench: %s is needed\n", tool);
            return 1;
        }
    }
    // Raw TCP both ways, as the socket library moves it.
    uint16_t sink = FreePort();
    pid_t sink_pid =
        Spawn("socat -u TCP4-LISTEN:" + std::to_string(sink) + ",bind=127.0.0.1,reuseaddr,fork /dev/null");
    // Holds the served file and both server configurations, and is kept until the last server has
    // stopped.
    char dir[] = "/tmp/vxpbwwwXXXXXX";
    mkdtemp(dir);
    std::string www = dir;
    system(("head -c " + std::to_string(kFile) + " /dev/urandom > " + www + "/f.bin").c_str());
    uint16_t source = FreePort();
    pid_t source_pid = Spawn("socat -u FILE:" + www + "/f.bin TCP4-LISTEN:" + std::to_string(source) +
                             ",bind=127.0.0.1,reuseaddr,fork");
    // Sending: when socket.tx reports full, the piece is not counted and is offered again after
    // TX_OK. The clock starts once connected and stops after one more TX_OK. Receiving: each
    // download has its own socket and topic, so late events of one cannot wake the next, and its
    // clock includes connecting. rb:del() empties the buffer after each read; an empty read waits
    // up to 2 seconds for an event. The byte counts logged are those really moved, not the
    // constants.
    auto tcp = RunBoard("SINK = " + std::to_string(sink) + "\nSOURCE = " + std::to_string(source) +
                            "\nBYTES = " + std::to_string(kTcpBytes) + "\nFILE = " + std::to_string(kFile) +
                            "\nGETS = " + std::to_string(kGets) + R"lua(
local function sock(topic)
    local s = socket.create(nil, function(_, ev, p) sys.publish(topic, ev, p) end)
    socket.config(s)
    return s
end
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
    socket.release(s)
    local rb = zbuff.create(32768)
    local got, t1 = 0, mcu.ticks()
    for i = 1, GETS do
        local r = sock("R" .. i)
        socket.connect(r, "10.44.0.1", SOURCE)
        await("R" .. i, socket.ON_LINE)
        local mine = 0
        while mine < FILE do
            local ok, n = socket.rx(r, rb)
            if not ok then break end
            if n > 0 then mine = mine + n; rb:del() else sys.waitUntil("R" .. i, 2000) end
        end
        got = got + mine
        socket.release(r)
    end
    bench("rx_ms", mcu.ticks() - t1)
    bench("rx_bytes", got)
    rtos.reboot()
end)
sys.run()
)lua",
                        600);
    Stop(sink_pid);
    Stop(source_pid);

    uint16_t mq = FreePort();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // broker reads it. "user root" keeps mosquitto from changing account when started as root, and
    // anonymous access is needed because the script gives just a client id.
    std::ofstream(www + "/mq.conf") << "user root\nlistener " << mq << " 127.0.0.1\nallow_anonymous true\n";
    pid_t mq_pid = Spawn("mosquitto -c " + www + "/mq.conf");
    // The clock starts after "conack", so connecting is not measured. Each repeat loop passes over
    // "sent" events with other ids until its own message is confirmed or await times out. The QoS
    // 1 part has one message in flight at a time, so it measures round trips more than bandwidth.
    auto mqtt = RunBoard("PORT = " + std::to_string(mq) + "\nN0 = " + std::to_string(kQos0) + "\nN1 = " +
                             std::to_string(kQos1) + "\nPAYLOAD = " + std::to_string(kPayload) + R"lua(
sys.taskInit(function()
    net_up()
    local c = mqtt.create(nil, "10.44.0.1", PORT)
    c:auth("vxbench")
    c:on(function(_, ev, a) sys.publish("MQ", ev, a) end)
    c:connect()
    await("MQ", "conack")
    local payload = string.rep("p", PAYLOAD)
    -- QoS 0 in batches of 50, each closed by a QoS 1 message whose PUBACK
    -- says the broker has taken the batch.
    local t0 = mcu.ticks()
    for b = 1, N0 // 50 do
        for i = 1, 50 do c:publish("bench/q0", payload, 0) end
        local id = c:publish("bench/q0", payload, 1)
        local ok, got
        repeat ok, got = await("MQ", "sent", 10000) until not ok or got == id
    end
    bench("q0_ms", mcu.ticks() - t0)
    t0 = mcu.ticks()
    for i = 1, N1 do
        local id = c:publish("bench/q1", payload, 1)
        local ok, got
        repeat ok, got = await("MQ", "sent", 10000) until not ok or got == id
    end
    bench("q1_ms", mcu.ticks() - t0)
    c:close()
    rtos.reboot()
end)
sys.run()
)lua",
                         600);
    Stop(mq_pid);

    uint16_t web = FreePort();
    std::ofstream(www + "/l.conf") << "server.document-root = \"" << www << "\"\nserver.port = " << web
                                   << "\nserver.bind = \"127.0.0.1\"\n";
    // -D keeps lighttpd in the foreground. As a daemon it would fork away, and Stop would signal a
    // process that had already ended.
    pid_t web_pid = Spawn("lighttpd -D -f " + www + "/l.conf");
    // One buffer of the file's size serves all requests; seek(0) rewinds it so that each body
    // starts at the front. Bodies count only on status 200, while the time of a failed request
    // still counts.
    auto http = RunBoard("URL = 'http://10.44.0.1:" + std::to_string(web) + "/f.bin'\nFILE = " +
                             std::to_string(kFile) + "\nGETS = " + std::to_string(kGets) + R"lua(
sys.taskInit(function()
    net_up()
    local zb = zbuff.create(FILE)
    local got, t0 = 0, mcu.ticks()
    for i = 1, GETS do
        zb:seek(0)
        local code = http.request("GET", URL, nil, zb).wait()
        if code == 200 then got = got + zb:used() end
    end
    bench("http_ms", mcu.ticks() - t0)
    bench("http_bytes", got)
    rtos.reboot()
end)
sys.run()
)lua",
                         600);
    Stop(web_pid);
    system(("rm -rf " + www).c_str());

    double tx = Rate(tcp["tx_bytes"], tcp["tx_ms"]), rx = Rate(tcp["rx_bytes"], tcp["rx_ms"]);
    // A QoS 0 PUBLISH of this payload on "bench/q0" is 2 + 2 + 8 + 64 bytes.
    double q0 = Rate(kQos0 + kQos0 / 50, mqtt["q0_ms"]), q1 = Rate(kQos1, mqtt["q1_ms"]);
    // 76 bytes: fixed header, topic length, topic, payload. The 2-byte header holds while the part
    // after it is at most 127 bytes, so for payloads up to 117. At 1000 messages/s this is 76000
    // bytes/s, or 0.152 of a 500000 bytes/s TCP rate.
    double per_msg = 2 + 2 + 8 + kPayload;
    double hr = Rate(http["http_bytes"], http["http_ms"]);
    printf("raw TCP board -> peer (socket library): %.1f KB/s in board time\n", tx / 1024);
    printf("raw TCP peer -> board (socket library): %.1f KB/s in board time\n", rx / 1024);
    printf("MQTT QoS 0 board -> mosquitto: %.0f messages/s (%d-byte payload), %.3f of raw TCP by bytes\n", q0,
           kPayload, tx > 0 ? q0 * per_msg / tx : 0.0);
    printf("MQTT QoS 1 board -> mosquitto: %.0f messages/s, one at a time, %.3f of raw TCP by bytes\n", q1,
           tx > 0 ? q1 * per_msg / tx : 0.0);
    printf("HTTP GET from lighttpd into a zbuff: %.1f KB/s (%d x %ld KB), %.3f of raw TCP peer -> board\n",
           hr / 1024, kGets, kFile / 1024, rx > 0 ? hr / rx : 0.0);
    return 0;
}
