// The board's Ethernet as a veth in a namespace of its own, with dnsmasq and
// socat on the far end (tools/netns.sh): DHCP as real broadcast frames, DNS
// records, TCP and UDP echo, a peer connecting to a listening socket, ARP
// that nobody answers and an ARP request claiming the board's address.
#include "w5500_frames.h"
#include "w5500_peer.h"

namespace {

using namespace wz;
namespace w = vx::sim::w5500;

const std::vector<uint8_t> kMac = {0x02, 0x00, 0x00, 0x44, 0x55, 0x66};
constexpr uint32_t kPeer = 0x0A4D0001;  // 10.77.0.1
constexpr uint32_t kBoard = 0x0A4D0032; // 10.77.0.50 (static)
constexpr uint32_t kMask = 0xFFFFFF00;

class NetnsTest : public W5500Test {
  protected:
    void SetUp() override {
        W5500Test::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        for (const char *tool : {"ip", "socat"})
            if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (tools/install-deps.sh)";
        ns_ = std::make_unique<Netns>();
        if (!ns_->ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns_->why();
        std::string why;
        auto net = w::make_netns_network(ns_->name(), "eth0", &why);
        ASSERT_TRUE(net) << why;
        Make(std::move(net));
    }
    void TearDown() override {
        W5500Test::TearDown();
        ns_.reset();
    }
    void Static() { SetInterface(kBoard, kMask, kPeer, kMac); }
    std::unique_ptr<Netns> ns_;
};

TEST_F(NetnsTest, DhcpLeaseFromDnsmasq) {
    if (!OnPath("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (tools/install-deps.sh)";
    ASSERT_EQ(ns_->Run("dnsmasq").code, 0);
    // tcpdump at the peer's end decodes the frames the chip puts on the cable.
    bool dump = OnPath("tcpdump");
    std::string pcap = ns_->State() + "/dhcp.pcap";
    if (dump) {
        ASSERT_EQ(
            ns_->Run("peer tcpdump --immediate-mode -i eth0 -U -n -w " + pcap + " udp port 67 or udp port 68")
                .code,
            0);
        ASSERT_TRUE(RunUntil(
            [&] { return RunCommand("grep -q 'listening on' " + ns_->State() + "/tcpdump.out").code == 0; },
            10 * kSec, 20 * kMs));
    }
    f_->Write(kCommon, SHAR, kMac);
    Open(0, P_UDP, 68);
    Dest(0, 0xFFFFFFFF, 67);
    // dnsmasq unicasts the offer to the address it offers when the client
    // does not ask for broadcast: a chip without that address drops it.
    ASSERT_EQ(Send(0, DhcpMessage(1, 0xA1, kMac, false)), I_SEND_OK);
    std::string log_path = ns_->State() + "/dnsmasq.log";
    ASSERT_TRUE(
        RunUntil([&] { return RunCommand("grep -q DHCPOFFER " + log_path).code == 0; }, 10 * kSec, 50 * kMs));
    Run(200 * kMs);
    EXPECT_EQ(f_->R16(SReg(0), Sn_RX_RSR), 0);
    Datagram dg;

    ASSERT_EQ(Send(0, DhcpMessage(1, 0xA2, kMac, true)), I_SEND_OK);
    ASSERT_TRUE(RecvDatagram(0, dg)) << RunCommand("cat " + log_path).out;
    EXPECT_EQ(dg.ip, kPeer);
    EXPECT_EQ(dg.port, 67);
    DhcpReply offer;
    ASSERT_TRUE(ParseDhcp(dg.data, 0xA2, offer));
    EXPECT_EQ(offer.type, 2);
    EXPECT_EQ(offer.yiaddr & kMask, kPeer & kMask);
    EXPECT_GE(offer.yiaddr & 0xFF, 100u);
    EXPECT_EQ(offer.server, kPeer);
    EXPECT_EQ(offer.lease, 120u);

    ASSERT_EQ(Send(0, DhcpMessage(3, 0xA3, kMac, true, offer.yiaddr, offer.server)), I_SEND_OK);
    ASSERT_TRUE(RecvDatagram(0, dg));
    DhcpReply ack;
    ASSERT_TRUE(ParseDhcp(dg.data, 0xA3, ack));
    EXPECT_EQ(ack.type, 5);
    EXPECT_EQ(ack.yiaddr, offer.yiaddr);

    // The lease on the chip is the veth's address, with the chip's MAC.
    SetInterface(ack.yiaddr, kMask, kPeer, kMac);
    Dest(0, kPeer, 67);
    // A renewal goes out from the address through the namespace's sockets.
    ASSERT_EQ(Send(0, DhcpMessage(3, 0xA4, kMac, false, 0, 0, ack.yiaddr)), I_SEND_OK);
    ASSERT_TRUE(RecvDatagram(0, dg));
    DhcpReply renew;
    ASSERT_TRUE(ParseDhcp(dg.data, 0xA4, renew));
    EXPECT_EQ(renew.type, 5);
    CommandOutput addr = RunCommand("ip -n " + ns_->name() + " -4 -o addr show dev eth0");
    EXPECT_NE(addr.out.find(w::ip_text(ack.yiaddr) + "/24"), std::string::npos) << addr.out;
    CommandOutput link = RunCommand("ip -n " + ns_->name() + " -o link show dev eth0");
    EXPECT_NE(link.out.find("02:00:00:44:55:66"), std::string::npos) << link.out;
    if (dump) {
        ns_->Run("stop tcpdump");
        CommandOutput d = RunCommand("tcpdump -r " + pcap + " -n -vv");
        EXPECT_NE(
            d.out.find(
                "0.0.0.0.68 > 255.255.255.255.67: [udp sum ok] BOOTP/DHCP, Request from 02:00:00:44:55:66"),
            std::string::npos)
            << d.out;
        EXPECT_NE(d.out.find("Flags [Broadcast]"), std::string::npos)
            << d.out << RunCommand("cat " + ns_->State() + "/tcpdump.out").out;
    }
    CommandOutput log = RunCommand("cat " + ns_->State() + "/dnsmasq.log");
    EXPECT_NE(log.out.find("DHCPACK(eth0) " + w::ip_text(ack.yiaddr) + " 02:00:00:44:55:66"),
              std::string::npos)
        << log.out;
}

TEST_F(NetnsTest, DnsRecordsFromDnsmasq) {
    if (!OnPath("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (tools/install-deps.sh)";
    ASSERT_EQ(ns_->Run("dnsmasq host-record=echo.test,10.77.0.1 host-record=multi.test,10.77.0.7 "
                       "host-record=multi.test,10.77.0.8 cname=alias.test,echo.test")
                  .code,
              0);
    Static();
    Open(1, P_UDP, 5353);
    Dest(1, kPeer, 53);
    struct Case {
        const char *name;
        std::vector<uint32_t> addrs;
        int rcode;
    } cases[] = {
        {"echo.test", {kPeer}, 0},
        {"alias.test", {kPeer}, 0}, // the CNAME, then its A record
        {"multi.test", {0x0A4D0007, 0x0A4D0008}, 0},
    };
    uint16_t id = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Send(1, DnsQuery(++id, c.name)), I_SEND_OK);
        Datagram dg;
        ASSERT_TRUE(RecvDatagram(1, dg));
        EXPECT_EQ(dg.ip, kPeer);
        EXPECT_EQ(dg.port, 53);
        int rcode = -1;
        std::vector<uint32_t> got = DnsAddresses(dg.data, &rcode);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.addrs);
        EXPECT_EQ(rcode, c.rcode);
    }
}

TEST_F(NetnsTest, TcpAndUdpEchoAndAPeerConnecting) {
    ASSERT_EQ(ns_->Run("echo tcp 7").code, 0);
    ASSERT_EQ(ns_->Run("echo udp 7").code, 0);
    Static();
    // TCP echo.
    Open(1, P_TCP, 41000);
    Dest(1, kPeer, 7);
    Cmd(1, CONNECT);
    ASSERT_EQ(WaitIr(1, I_CON | I_DISCON | I_TIMEOUT), I_CON);
    EXPECT_EQ(f_->Read(SReg(1), Sn_DHAR, 6), (std::vector<uint8_t>{0x02, 0x76, 0x78, 0x00, 0x00, 0x01}));
    std::vector<uint8_t> out(20000), back;
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>(i ^ (i >> 9));
    size_t sent = 0;
    Tick limit = Now() + 30 * kSec;
    while (back.size() < out.size() && Now() < limit) {
        uint16_t fsr = f_->R16(SReg(1), Sn_TX_FSR);
        if (sent < out.size() && fsr) {
            size_t n = std::min<size_t>({fsr, out.size() - sent, 1460});
            ASSERT_EQ(Send(1, std::vector<uint8_t>(out.begin() + sent, out.begin() + sent + n)), I_SEND_OK);
            sent += n;
        }
        std::vector<uint8_t> d = Drain(1);
        back.insert(back.end(), d.begin(), d.end());
        if (d.empty()) Run(100 * kUs);
    }
    EXPECT_EQ(back, out);
    Cmd(1, DISCON);
    EXPECT_EQ(WaitIr(1, I_DISCON | I_TIMEOUT), I_DISCON);

    // UDP echo: the head names the peer.
    Open(2, P_UDP, 41001);
    Dest(2, kPeer, 7);
    ASSERT_EQ(Send(2, {'h', 'i'}), I_SEND_OK);
    Datagram dg;
    ASSERT_TRUE(RecvDatagram(2, dg));
    EXPECT_EQ(dg.ip, kPeer);
    EXPECT_EQ(dg.port, 7);
    EXPECT_EQ(dg.data, (std::vector<uint8_t>{'h', 'i'}));

    // A peer connects to a listening socket and sends a line.
    Open(3, P_TCP, 5000);
    Cmd(3, LISTEN);
    Program peer({"ip", "netns", "exec", ns_->name() + "-peer", "sh", "-c",
                  "echo hello | socat - TCP:10.77.0.50:5000,retry=100,interval=0.02"});
    ASSERT_EQ(WaitIr(3, I_CON | I_TIMEOUT, 10 * kSec), I_CON);
    uint8_t sr = f_->R8(SReg(3), Sn_SR); // the peer may have closed already
    EXPECT_TRUE(sr == SOCK_ESTABLISHED || sr == SOCK_CLOSE_WAIT) << int(sr);
    EXPECT_EQ(f_->R32(SReg(3), Sn_DIPR), kPeer);
    std::vector<uint8_t> line;
    ASSERT_TRUE(RunUntil(
        [&] {
            auto d = Drain(3);
            line.insert(line.end(), d.begin(), d.end());
            return line.size() >= 6;
        },
        10 * kSec));
    EXPECT_EQ(std::string(line.begin(), line.end()), "hello\n");
    EXPECT_EQ(WaitIr(3, I_DISCON), I_DISCON);
    EXPECT_EQ(f_->R8(SReg(3), Sn_SR), SOCK_CLOSE_WAIT);
}

TEST_F(NetnsTest, ArpUnansweredAndAddressClaimed) {
    Static();
    // Nobody has 10.77.0.99: the chip's own ARP requests go unanswered.
    f_->W16(kCommon, RTR, 1000);
    f_->W8(kCommon, RCR, 2);
    Open(1, P_TCP, 41002);
    Dest(1, 0x0A4D0063, 80);
    Tick t0 = Now();
    Cmd(1, CONNECT);
    EXPECT_EQ(WaitIr(1, I_CON | I_DISCON | I_TIMEOUT), I_TIMEOUT);
    EXPECT_PACED_SECONDS(Now() - t0, 0.3);
    // Off the subnet, through the gateway: dropped there, TCP times out.
    f_->W16(kCommon, RTR, 100);
    f_->W8(kCommon, RCR, 1);
    Open(2, P_TCP, 41003);
    Dest(2, 0x0A630001, 80);
    Cmd(2, CONNECT);
    EXPECT_EQ(WaitIr(2, I_CON | I_DISCON | I_TIMEOUT), I_TIMEOUT);
    // An ARP request from another MAC that claims our address.
    f_->W8(kCommon, IMR, IR_CONFLICT);
    if (!OnPath("python3")) GTEST_SKIP() << "python3 is not installed";
    CommandOutput r = ns_->Peer(
        "python3 -c \"import socket;s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW);s.bind(('eth0',0));"
        "s.send(bytes.fromhex('ffffffffffff0276780000aa08060001080006040001' '0276780000aa0a4d0032' "
        "'0000000000000a4d0001'))\"");
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(RunUntil([&] { return f_->R8(kCommon, IR) & IR_CONFLICT; }, 5 * kSec));
    EXPECT_FALSE(Pin(kIntPin));
}

} // namespace
