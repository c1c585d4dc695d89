// The socket library over the W5500 driver and the chip model's user-mode
// network, whose gateway 10.44.0.1 is the host's loopback: socat echo peers,
// a megabyte both ways, seven sockets at once, UDP senders, sockets collected
// with their messages still queued, and the board heap after it all.
#include "net_board.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace {

using net::Board;
using net::Report;
using net::Var;
using wz::FreePort;
using wz::OnPath;
using wz::Program;
using wz::WaitListening;

// Waits (bounded, host time) until a UDP socket is bound to the port.
bool WaitBound(uint16_t port) {
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    for (int i = 0; i < 500; i++) {
        if (RunCommand(std::string("grep -q '") + want + "' /proc/net/udp").code == 0) return true;
        usleep(10000);
    }
    return false;
}

class SocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!OnPath("socat")) GTEST_SKIP() << "socat is not installed (tools/install-deps.sh)";
    }
    // A TCP echo server on the loopback, one process per connection.
    std::unique_ptr<Program> TcpEcho(uint16_t port) {
        auto p = std::make_unique<Program>(std::vector<std::string>{
            "socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
        EXPECT_TRUE(WaitListening(port));
        return p;
    }
    Board board_;
};

TEST_F(SocketTest, MegabyteThroughAnEchoServerComesBackWhole) {
    uint16_t port = FreePort();
    auto echo = TcpEcho(port);
    auto r = board_.Start(Var("PORT", port) + net::kEchoStream + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    check(echo_stream(PORT, 1024 * 1024, "A"), "stream")
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
}

// All seven hardware sockets carry a stream at once; an eighth cannot be made.
// Each stream is 256 KB here (VXNET_STREAM_BYTES=1048576 for a megabyte each,
// about a minute and a half under the sanitizers).
TEST_F(SocketTest, SevenSocketsStreamAtOnceAndAnEighthIsRefused) {
    uint16_t port = FreePort();
    auto echo = TcpEcho(port);
    const char *env = getenv("VXNET_STREAM_BYTES");
    long long size = env ? atoll(env) : 256 * 1024;
    auto r = board_.Start(Var("PORT", port) + Var("SIZE", size) + net::kEchoStream + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local probe = {}
    for i = 1, 7 do probe[i] = socket.create() end
    for i = 1, 7 do check(probe[i] ~= nil, "socket " .. i) end
    check(socket.create() == nil, "the eighth create fails")
    for i = 1, 7 do socket.release(probe[i]) end
    local left = 7
    for i = 1, 7 do
        sys.taskInit(function()
            check(echo_stream(PORT, SIZE, "S" .. i), "stream " .. i)
            left = left - 1
            if left == 0 then sys.publish("ALL") end
        end)
    end
    check(sys.waitUntil("ALL", 600000), "all streams ended")
    finish()
end)
sys.run()
)lua",
                          "--net user", 900);
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_TRUE(r.Has("create fail"));
}

// Datagrams read one at a time, each with the address and port it came from.
TEST_F(SocketTest, UdpReadsGiveEachDatagramWithItsSender) {
    if (!OnPath("python3")) GTEST_SKIP() << "python3 is not installed";
    uint16_t port = FreePort(SOCK_DGRAM);
    // One process answering every datagram in turn (socat's fork per
    // datagram can let a child take the next one and drop it).
    Program echo(
        {"python3", "-c",
         "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind(('127.0.0.1', " +
             std::to_string(port) + "))\nwhile True:\n    d, a = s.recvfrom(4096)\n    s.sendto(d, a)\n"});
    ASSERT_TRUE(WaitBound(port)) << "the UDP echo did not start";
    auto r = board_.Start(Var("PORT", port) + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local s = sock("U", 0, true)
    socket.connect(s, "10.44.0.1", PORT)
    check(await("U", socket.ON_LINE, 2000), "udp online")
    local want = {one = true, two = true, three = true}
    for name in pairs(want) do check(socket.tx(s, name), "tx " .. name) end
    local seen, rb = 0, zbuff.create(64)
    local stop = now_ms() + 5000
    while seen < 3 and now_ms() < stop do
        local ok, n, from, fport = socket.rx(s, rb)
        if n and n > 0 then
            local text = rb:toStr(0, rb:used())
            rb:del()
            check(want[text], "an echo of what was sent", text)
            want[text] = nil
            check(from == string.char(0, 10, 44, 0, 1), "sender address", from and from:toHex())
            check(fport == PORT, "sender port", fport)
            seen = seen + 1
        else
            sys.waitUntil("U", 500)
        end
    end
    check(seen == 3, "three datagrams", seen)
    local ok, text, from, fport = socket.read(s)
    check(ok and text == "", "nothing left")
    finish()
end)
sys.run()
)lua",
                          "--net user", 60);
    ASSERT_TRUE(r.Done()) << Report(r);
}

// A socket collected while its events are still queued as messages is never
// looked at again (the pool's poisoning would report it), its record and
// hardware socket come back, and the board heap returns to where it was.
TEST_F(SocketTest, CollectedSocketsLeaveNothingBehind) {
    uint16_t port = FreePort();
    auto echo = TcpEcho(port);
    auto r = board_.Start(Var("PORT", port) + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    -- One socket made and used first, so the lazily built parts exist.
    local s = sock("W")
    socket.connect(s, "10.44.0.1", PORT)
    check(await("W", socket.ON_LINE), "warm-up online")
    socket.release(s)
    s = nil
    collectgarbage()
    sys.wait(500)
    local _, start = rtos.meminfo("sys")
    for round = 1, 10 do
        local list = {}
        for i = 1, 7 do
            list[i] = sock("G")
            socket.connect(list[i], "10.44.0.1", PORT)
        end
        if round % 2 == 0 then sys.wait(20) end
        list = nil
        collectgarbage()
        collectgarbage()
        sys.wait(100)
    end
    sys.wait(1000)
    local keep = {}
    for i = 1, 7 do keep[i] = socket.create() end
    for i = 1, 7 do check(keep[i] ~= nil, "socket free again " .. i) end
    for i = 1, 7 do socket.release(keep[i]) end
    keep = nil
    collectgarbage()
    sys.wait(500)
    local _, now = rtos.meminfo("sys")
    check(now == start, "board heap back to its start", start, now)
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
}

} // namespace

namespace {

// examples/net_echo as its comment says to run it: a line through an echo
// server on the host's loopback. The example names port 7777; the test runs a
// copy on a free port so that runs beside each other cannot meet.
TEST(NetEchoExample, ExchangesALineWithAnEchoServerOnTheHost) {
    if (!wz::OnPath("socat")) GTEST_SKIP() << "socat is not installed (tools/install-deps.sh)";
    net::Board board;
    std::ifstream in(EXAMPLES "/net_echo/main.lua");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("SERVER, PORT = \"10.44.0.1\", 7777");
    ASSERT_NE(at, std::string::npos) << "the example no longer names its server as expected";
    const uint16_t port = wz::FreePort();
    text.replace(at, std::string("SERVER, PORT = \"10.44.0.1\", 7777").size(),
                 "SERVER, PORT = \"10.44.0.1\", " + std::to_string(port));
    const std::string dir = board.Path("net_echo");
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/main.lua") << text;
    wz::Program echo(
        {"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(wz::WaitListening(port)) << "socat did not listen on " << port;
    CommandOutput r =
        RunCommand(std::string(VEXORA_SIM) + " --flash " + board.Path("flash.bin") + " --script " + dir +
                   " --w5500 " + net::kWiring + " --net user --max-time 20");
    EXPECT_NE(r.out.find("net_echo\techo\tok\thello from 10.44.0.15"), std::string::npos) << r.out;
}

} // namespace
