// The board's Ethernet in a network namespace (tools/netns.sh) whose far end
// holds dnsmasq, tcpdump, socat and openssl s_server: the DHCP lease, its
// renewal and rebinding, a cable pull, DNS answers and a dead server, an
// incoming connection, and DTLS with datagrams from strangers.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "net_board.h"

namespace {

using net::Board;
using net::Report;
using net::Var;
using wz::Netns;
using wz::OnPath;

class NetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        for (const char *tool : {"dnsmasq", "tcpdump", "socat", "openssl"})
            if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (tools/install-deps.sh)";
        ns_ = std::make_unique<Netns>();
        if (!ns_->ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns_->why();
    }
    std::string Net() const { return "--net netns:" + ns_->name(); }
    // dnsmasq with its usual 2-minute leases; without its ping of an address
    // before offering it, whose 3 s of host time would race the client's
    // retries when the host is loaded.
    void Dnsmasq(const std::string &options = "") {
        CommandOutput r = ns_->Run("dnsmasq no-ping " + options);
        ASSERT_EQ(r.code, 0) << r.out;
    }
    std::string DnsmasqLog() const { return RunCommand("cat " + ns_->State() + "/dnsmasq.log").out; }
    // DHCP as the peer sees it, until Decode().
    void Capture() {
        CommandOutput r = ns_->Run("peer tcpdump --immediate-mode -U -n -i eth0 -w " +
                                   board_.Path("dhcp.pcap") + " udp port 67");
        ASSERT_EQ(r.code, 0) << r.out;
        usleep(500000);
    }
    std::string Decode() {
        usleep(300000);
        ns_->Run("stop tcpdump");
        return RunCommand("tcpdump -r " + board_.Path("dhcp.pcap") + " -n -vv").out;
    }
    // The milliseconds of every DHCP message the board logged of this kind
    // ("D/DHCP REQUEST 338 bytes broadcast at 107021 ms"); broadcast or not
    // as asked.
    static std::vector<long> Sent(const net::Run &r, const std::string &what, bool broadcast) {
        std::vector<long> at;
        std::string head = "D/DHCP " + what + " ";
        for (size_t p = r.out.find(head); p != std::string::npos; p = r.out.find(head, p + 1)) {
            std::string line = r.out.substr(p, r.out.find('\n', p) - p);
            if ((line.find(" broadcast ") != std::string::npos) != broadcast) continue;
            size_t t = line.find(" at ");
            if (t != std::string::npos) at.push_back(atol(line.c_str() + t + 4));
        }
        return at;
    }
    static long After(const std::string &text, const std::string &key) {
        size_t p = text.find(key);
        return p == std::string::npos ? -1 : atol(text.c_str() + p + key.size());
    }
    // dnsmasq's ping of an address before it offers it leaves a failed
    // neighbour entry at the peer; the board answers ARP only once leased.
    void ForgetNeighbours() const { RunCommand("ip -n " + ns_->name() + "-peer neigh flush all"); }
    static std::string Address(const std::string &line) {
        size_t p = line.find("IP_READY\t10.77.0.");
        if (p == std::string::npos) return "";
        std::string ip = line.substr(p + 9);
        return ip.substr(0, ip.find_first_not_of("0123456789."));
    }
    std::unique_ptr<Netns> ns_;
    Board board_;
};

// The lease from dnsmasq (2 minutes): the 308-byte DISCOVER on the wire, the
// renewal unicast at T1 (60 s) and, with dnsmasq stopped once the lease is
// there, the rebinding broadcast at T2 (105 s).
TEST_F(NetnsTest, TheLeaseIsRenewedAtHalfTimeAndRebroadcastAtSevenEighths) {
    Dnsmasq();
    Capture();
    bool stopped = false;
    auto r = board_.Start(R"lua(
sys.taskInit(function()
    local ok, ip, index = net_up(30000)
    check(ok and ip:match("^10%.77%.0%.") and index == 5, "IP_READY from dnsmasq", ip, index)
    log.info("lease", "at", now_ms())
    sys.wait(112000)
    finish()
end)
sys.run()
)lua",
                          Net(), 150, [&](const std::string &line) {
                              if (!stopped && line.find("I/user.lease\tat") != std::string::npos) {
                                  ns_->Run("stop dnsmasq");
                                  stopped = true;
                              }
                          });
    ASSERT_TRUE(r.Done()) << Report(r);
    long leased = After(r.out, "lease\tat\t");
    ASSERT_GT(leased, 0) << Report(r);
    std::vector<long> renew = Sent(r, "REQUEST", false), rebind = Sent(r, "REQUEST", true);
    ASSERT_FALSE(renew.empty()) << Report(r);
    EXPECT_NEAR(renew.front() - leased, 60000, 1500);
    long t2 = 0;
    for (long t : rebind)
        if (t > leased + 90000 && !t2) t2 = t;
    EXPECT_NEAR(t2 - leased, 105000, 1500) << Report(r);
    std::string wire = Decode();
    EXPECT_NE(wire.find("length 308"), std::string::npos) << wire;
    EXPECT_NE(wire.find("Discover"), std::string::npos) << wire;
    EXPECT_NE(wire.find("Hostname (12), length 19: \"brenox-"), std::string::npos) << wire;
    EXPECT_NE(wire.find("Parameter-Request (55), length 6"), std::string::npos) << wire;
    std::string log = DnsmasqLog();
    EXPECT_NE(log.find("DHCPACK(eth0)"), std::string::npos) << log;
}

TEST_F(NetnsTest, ACablePullIsReportedAndTheLeaseIsAskedForAgain) {
    Dnsmasq();
    Capture();
    auto r = board_.Start(R"lua(
local ind = {}
sys.subscribe("W5500_IND", function(what) ind[#ind + 1] = what end)
sys.taskInit(function()
    check(net_up(30000), "IP_READY")
    check(now_ms() < 30000, "leased before the cable is pulled", now_ms())
    check(sys.waitUntil("IP_LOSE", 30000), "the address goes with the cable")
    check(sys.waitUntil("IP_READY", 30000), "and comes back with it")
    check(table.concat(ind, ",") == "CABLE_INSERT,CABLE_REMOVE,CABLE_INSERT", "news", table.concat(ind, ","))
    finish()
end)
sys.run()
)lua",
                          Net() + " --w5500-fault unplug@30,plug@32", 80);
    ASSERT_TRUE(r.Done()) << Report(r);
    std::vector<long> requests = Sent(r, "REQUEST", true);
    ASSERT_GE(requests.size(), 2u) << Report(r);
    EXPECT_GT(requests.back(), 32000) << "a REQUEST after the cable came back";
    for (long t : Sent(r, "DISCOVER", true))
        EXPECT_LT(t, 30000) << "the known lease is asked for, not discovered";
    std::string wire = Decode();
    size_t requests_on_wire = 0;
    for (size_t at = wire.find("length 1: Request"); at != std::string::npos;
         at = wire.find("length 1: Request", at + 1))
        requests_on_wire++;
    EXPECT_GE(requests_on_wire, 2u) << wire;
}

// Five A records give the first four; a chain of two CNAMEs resolves; a first
// server that does not answer hands over to the second after three tries.
TEST_F(NetnsTest, DnsAnswersFromDnsmasq) {
    Dnsmasq(
        "host-record=five.test,10.77.0.11 host-record=five.test,10.77.0.12 host-record=five.test,10.77.0.13 "
        "host-record=five.test,10.77.0.14 host-record=five.test,10.77.0.15 "
        "host-record=target.test,10.77.0.20 "
        "cname=mid.test,target.test cname=alias.test,mid.test");
    // An address on the peer with nothing behind port 53: queries there are
    // answered by ICMP port unreachable.
    ASSERT_EQ(RunCommand("ip -n " + ns_->name() + "-peer addr add 10.77.0.2/24 dev eth0").code, 0);
    auto r = board_.Start(R"lua(
local function lookup(name)
    local s = sock("N")
    socket.connect(s, name)
    local ok, p = await("N", socket.ON_LINE, 30000)
    local a = {socket.remoteIP(s)}
    socket.release(s)
    return ok and p == 0, a
end
sys.taskInit(function()
    check(net_up(30000), "IP_READY")
    local ok, a = lookup("five.test")
    check(ok, "five.test resolves")
    check(#a == 4, "four of the five", table.concat(a, ","))
    local seen = {}
    for _, ip in ipairs(a) do seen[ip] = (seen[ip] or 0) + 1 end
    for ip, n in pairs(seen) do check(ip:match("^10%.77%.0%.1[1-5]$") and n == 1, "one of them, once", ip) end
    ok, a = lookup("alias.test")
    check(ok and a[1] == "10.77.0.20" and a[2] == nil, "through two CNAMEs", a[1], a[2])
    ok, a = lookup("nothing.test")
    check(not ok, "an unknown name fails")
    socket.setDNS(nil, 1, "10.77.0.2")
    socket.setDNS(nil, 2, "10.77.0.1")
    local t0 = now_ms()
    ok, a = lookup("target.test")
    local took = now_ms() - t0
    check(ok and a[1] == "10.77.0.20", "the second server answers", a[1])
    check(took >= 5300 and took <= 6000, "after three tries of the first", took)
    log.info("dns", "second server after", took)
    finish()
end)
sys.run()
)lua",
                          Net(), 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    std::string log = DnsmasqLog();
    EXPECT_NE(log.find("query[A] alias.test from"), std::string::npos) << log;
}

// A peer connecting to a listening socket: ON_LINE, then a line each way.
TEST_F(NetnsTest, AListeningSocketTakesAConnectionFromThePeer) {
    Dnsmasq();
    std::string answer;
    std::thread peer;
    std::string ip;
    auto r = board_.Start(
        R"lua(
sys.taskInit(function()
    check(net_up(30000), "IP_READY")
    local s = sock("L", 7002)
    check(socket.listen(s), "listen")
    log.info("server", "listening")
    local ok, p = await("L", socket.ON_LINE, 20000)
    check(ok and p == 0, "a client came", p)
    local text, stop = "", now_ms() + 5000
    while not text:find("\n") and now_ms() < stop do
        sys.waitUntil("L", 200)
        local _, data = socket.read(s)
        text = text .. (data or "")
    end
    check(text == "hi board\n", "the client's line", text)
    socket.tx(s, "hi peer\n")
    sys.wait(1000)
    socket.discon(s)
    sys.wait(500)
    finish()
end)
sys.run()
)lua",
        Net() + " --realtime", 60, [&](const std::string &line) {
            if (ip.empty()) ip = Address(line);
            if (line.find("I/user.server\tlistening") != std::string::npos && !ip.empty())
                peer = std::thread([&, ip] {
                    ForgetNeighbours();
                    answer = ns_->Peer("sh -c '(printf \"hi board\\n\"; sleep 2) | socat -t 3 - TCP:" + ip +
                                       ":7002'")
                                 .out;
                });
        });
    if (peer.joinable()) peer.join();
    EXPECT_EQ(answer, "hi peer\n") << "peer at " << ip;
    ASSERT_TRUE(r.Done()) << Report(r);
}

// DTLS with a pre-shared key: datagrams from another port of the peer while
// the session runs are not taken for the server's, and the session goes on.
TEST_F(NetnsTest, DtlsWithAPreSharedKeyIgnoresStrangersDatagrams) {
    Dnsmasq();
    std::string fifo = board_.Path("to-server");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer end, held open so s_server sees no end of input.
    std::thread holder;
    int to_server = -1;
    holder = std::thread([&] { to_server = open(fifo.c_str(), O_WRONLY); });
    ASSERT_EQ(
        ns_->Run("peer sh -c 'exec openssl s_server -quiet -dtls -psk 0102030405060708 -psk_identity board "
                 "-nocert -accept 4433 < " +
                 fifo + "'")
            .code,
        0);
    holder.join();
    ASSERT_GE(to_server, 0);
    usleep(300000);
    std::string ip;
    auto r = board_.Start(R"lua(
sys.taskInit(function()
    check(net_up(30000), "IP_READY")
    local s = sock("D", 7001, true, true, 0, 0, 0, string.char(1, 2, 3, 4, 5, 6, 7, 8), nil, "board")
    socket.connect(s, "10.77.0.1", 4433)
    local ok, p = await("D", socket.ON_LINE, 15000)
    check(ok and p == 0, "handshake", p)
    log.info("dtls", "up")
    -- The strangers' datagrams wake the socket but give nothing to read.
    check(await("D", socket.EVENT, 10000), "the strangers' datagrams arrive")
    sys.wait(500)
    local _, none = socket.read(s)
    check(none == "", "nothing of theirs is read", none)
    log.info("dtls", "strangers seen")
    check(socket.tx(s, "hello dtls\n"), "tx")
    local text, stop = "", now_ms() + 10000
    while not text:find("\n") and now_ms() < stop do
        sys.waitUntil("D", 200)
        local _, data = socket.read(s)
        text = text .. (data or "")
    end
    check(text == "from the server\n", "the server's line", text)
    finish()
end)
sys.run()
)lua",
                          Net() + " --realtime", 60, [&](const std::string &line) {
                              if (ip.empty()) ip = Address(line);
                              if (line.find("I/user.dtls\tup") != std::string::npos) {
                                  EXPECT_FALSE(ip.empty());
                                  ForgetNeighbours();
                                  for (int i = 0; i < 5; i++)
                                      ns_->Peer("sh -c 'echo stranger | socat - UDP:" + ip +
                                                ":7001,sourceport=4434'");
                              }
                              if (line.find("I/user.dtls\tstrangers seen") != std::string::npos) {
                                  const char text[] = "from the server\n";
                                  (void)!write(to_server, text, sizeof text - 1);
                              }
                          });
    close(to_server);
    ASSERT_TRUE(r.Done()) << Report(r);
    usleep(200000);
    ns_->Run("stop sh");
    std::string heard = RunCommand("cat " + ns_->State() + "/sh.out").out;
    EXPECT_NE(heard.find("hello dtls"), std::string::npos) << heard;
}

} // namespace
