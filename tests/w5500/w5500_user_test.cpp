// The user-mode network: the model's DHCP and DNS answers, and TCP and UDP to
// the gateway reaching socat echo servers on the host's loopback.
#include <fstream>

#include "w5500_frames.h"
#include "w5500_peer.h"

namespace {

using namespace wz;
namespace w = vx::sim::w5500;

const std::vector<uint8_t> kMac = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};

class UserNetTest : public W5500Test {
  protected:
    void SetUp() override {
        W5500Test::SetUp();
        if (!OnPath("socat")) GTEST_SKIP() << "socat is not installed (tools/install-deps.sh)";
    }
    void Leased() { SetInterface(w::kUserLease, w::kUserMask, w::kUserGateway, kMac); }
};

TEST_F(UserNetTest, DhcpLeaseFromTheModel) {
    MakeUser();
    f_->Write(kCommon, SHAR, kMac);
    Open(0, P_UDP, 68);
    Dest(0, 0xFFFFFFFF, 67);
    // Without the broadcast flag the offer is unicast to the address offered,
    // which a chip without that address does not take.
    ASSERT_EQ(Send(0, DhcpMessage(1, 0x1111, kMac, false)), I_SEND_OK);
    Run(50 * kMs);
    EXPECT_EQ(f_->R16(SReg(0), Sn_RX_RSR), 0);

    ASSERT_EQ(Send(0, DhcpMessage(1, 0x2222, kMac, true)), I_SEND_OK);
    Datagram dg;
    ASSERT_TRUE(RecvDatagram(0, dg));
    EXPECT_EQ(dg.ip, w::kUserGateway);
    EXPECT_EQ(dg.port, 67);
    DhcpReply offer;
    ASSERT_TRUE(ParseDhcp(dg.data, 0x2222, offer));
    EXPECT_EQ(offer.type, 2);
    EXPECT_EQ(offer.yiaddr, w::kUserLease);
    EXPECT_EQ(offer.server, w::kUserGateway);
    EXPECT_EQ(offer.mask, w::kUserMask);
    EXPECT_EQ(offer.router, w::kUserGateway);
    EXPECT_EQ(offer.dns, w::kUserDns);
    EXPECT_EQ(offer.lease, w::kUserLeaseSeconds);

    struct Case {
        uint32_t requested;
        uint8_t reply;
    } cases[] = {{w::kUserLease, 5}, {w::kUserLease + 1, 6}};
    for (const Case &c : cases) {
        ASSERT_EQ(Send(0, DhcpMessage(3, 0x3333, kMac, true, c.requested, w::kUserGateway)), I_SEND_OK);
        ASSERT_TRUE(RecvDatagram(0, dg));
        DhcpReply r;
        ASSERT_TRUE(ParseDhcp(dg.data, 0x3333, r));
        EXPECT_EQ(r.type, c.reply);
    }
    // Renewal from the leased address: unicast to the server and back.
    Leased();
    Dest(0, w::kUserGateway, 67);
    ASSERT_EQ(Send(0, DhcpMessage(3, 0x4444, kMac, false, 0, 0, w::kUserLease)), I_SEND_OK);
    ASSERT_TRUE(RecvDatagram(0, dg));
    DhcpReply ack;
    ASSERT_TRUE(ParseDhcp(dg.data, 0x4444, ack));
    EXPECT_EQ(ack.type, 5);
}

TEST_F(UserNetTest, DnsAnswersTheConfiguredNames) {
    MakeUser("user,host=echo.test,host=Other.Test=10.44.0.9");
    Leased();
    Open(1, P_UDP, 5353);
    Dest(1, w::kUserDns, 53);
    struct Case {
        const char *name;
        int rcode;
        std::vector<uint32_t> addrs;
    } cases[] = {
        {"echo.test", 0, {w::kUserGateway}},
        {"OTHER.test", 0, {0x0A2C0009}},
        {"missing.test", 3, {}},
    };
    uint16_t id = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Send(1, DnsQuery(++id, c.name)), I_SEND_OK);
        Datagram dg;
        ASSERT_TRUE(RecvDatagram(1, dg));
        EXPECT_EQ(dg.ip, w::kUserDns);
        EXPECT_EQ(dg.port, 53);
        ASSERT_GE(dg.data.size(), 12u);
        EXPECT_EQ(dg.data[0] << 8 | dg.data[1], id);
        int rcode = -1;
        EXPECT_EQ(DnsAddresses(dg.data, &rcode), c.addrs);
        EXPECT_EQ(rcode, c.rcode);
    }
    // Another port on the DNS address: ICMP port unreachable.
    Dest(1, w::kUserDns, 54);
    ASSERT_EQ(Send(1, {1}), I_SEND_OK);
    Run(10 * kMs);
    EXPECT_EQ(f_->R8(kCommon, IR) & IR_UNREACH, IR_UNREACH);
    EXPECT_EQ(f_->R32(kCommon, UIPR), w::kUserDns);
    EXPECT_EQ(f_->R16(kCommon, UPORTR), 54);
}

// Bytes through a TCP echo on the host's loopback, in pieces the free space
// allows, so both rings wrap many times.
TEST_F(UserNetTest, TcpEchoThroughTheGateway) {
    uint16_t port = FreePort();
    Program echo({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
    ASSERT_TRUE(WaitListening(port));
    MakeUser();
    Leased();
    Open(1, P_TCP, 40000);
    Dest(1, w::kUserGateway, port);
    Cmd(1, CONNECT);
    ASSERT_EQ(WaitIr(1, I_CON | I_DISCON | I_TIMEOUT), I_CON);
    EXPECT_EQ(f_->R8(SReg(1), Sn_SR), SOCK_ESTABLISHED);
    std::vector<uint8_t> out(40000), back;
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    size_t sent = 0;
    Tick limit = Now() + 30 * kSec;
    while (back.size() < out.size() && Now() < limit) {
        uint16_t fsr = f_->R16(SReg(1), Sn_TX_FSR);
        if (sent < out.size() && fsr > 0) {
            size_t n = std::min<size_t>({fsr, out.size() - sent, 1500});
            ASSERT_EQ(Send(1, std::vector<uint8_t>(out.begin() + sent, out.begin() + sent + n)), I_SEND_OK);
            sent += n;
        }
        std::vector<uint8_t> d = Drain(1);
        back.insert(back.end(), d.begin(), d.end());
        if (d.empty()) Run(100 * kUs);
    }
    EXPECT_EQ(back, out);
    // Our FIN; socat closes its side and the socket closes with DISCON.
    Cmd(1, DISCON);
    EXPECT_EQ(WaitIr(1, I_DISCON | I_TIMEOUT), I_DISCON);
    EXPECT_EQ(f_->R8(SReg(1), Sn_SR), SOCK_CLOSED);
}

// The peer sends more than the ring holds while the board does not read:
// the ring fills and stops, nothing is lost, and the peer's FIN comes after
// the last byte.
TEST_F(UserNetTest, PeerDataWaitsForRoomAndFinComesLast) {
    char path[] = "/tmp/vx-w5500-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    uint16_t port = FreePort();
    Program peer({"socat", "-u", std::string("OPEN:") + path,
                  "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"});
    ASSERT_TRUE(WaitListening(port));
    MakeUser();
    Leased();
    Open(2, P_TCP, 40001);
    Dest(2, w::kUserGateway, port);
    Cmd(2, CONNECT);
    ASSERT_EQ(WaitIr(2, I_CON | I_DISCON | I_TIMEOUT), I_CON);
    ASSERT_TRUE(RunUntil([&] { return f_->R16(SReg(2), Sn_RX_RSR) == 2048; }, 5 * kSec));
    Run(100 * kMs);
    EXPECT_EQ(f_->R16(SReg(2), Sn_RX_RSR), 2048);
    EXPECT_EQ(f_->R8(SReg(2), Sn_SR), SOCK_ESTABLISHED);
    std::vector<uint8_t> got;
    Tick limit = Now() + 30 * kSec;
    while (got.size() < data.size() && Now() < limit) {
        std::vector<uint8_t> d = Drain(2);
        got.insert(got.end(), d.begin(), d.end());
        if (d.empty()) Run(100 * kUs);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(WaitIr(2, I_DISCON), I_DISCON);
    EXPECT_EQ(f_->R8(SReg(2), Sn_SR), SOCK_CLOSE_WAIT);
    Cmd(2, DISCON);
    EXPECT_TRUE(RunUntil([&] { return f_->R8(SReg(2), Sn_SR) == SOCK_CLOSED; }, kSec));
    unlink(path);
}

TEST_F(UserNetTest, ConnectionsThatFail) {
    MakeUser();
    Leased();
    struct Case {
        const char *what;
        uint32_t ip;
        uint16_t port;
        uint8_t irq;
        double seconds; // when it fails, board time
    } cases[] = {
        {"refused on the host's loopback", w::kUserGateway, FreePort(), I_DISCON, 0.0},
        {"refused by the DNS address", w::kUserDns, 80, I_DISCON, 0.0},
        {"no ARP answer on the subnet", 0x0A2C0063, 80, I_TIMEOUT, 1.8},
        {"through the gateway to nowhere", 0x0A630001, 80, I_TIMEOUT, 31.8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Open(3, P_TCP, 40002);
        Dest(3, c.ip, c.port);
        Tick t0 = Now();
        Cmd(3, CONNECT);
        EXPECT_EQ(WaitIr(3, I_CON | I_DISCON | I_TIMEOUT, 40 * kSec), c.irq);
        EXPECT_PACED_SECONDS(Now() - t0, c.seconds);
        EXPECT_EQ(f_->R8(SReg(3), Sn_SR), SOCK_CLOSED);
    }
}

TEST_F(UserNetTest, UdpEchoCarriesTheSendersAddressAndPort) {
    uint16_t port = FreePort(SOCK_DGRAM), closed = FreePort(SOCK_DGRAM);
    Program echo(
        {"socat", "UDP-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    MakeUser();
    Leased();
    Open(4, P_UDP, 6000);
    Dest(4, w::kUserGateway, port);
    Datagram dg;
    // socat may still be starting: a few tries, each bounded.
    bool got = false;
    for (int i = 0; i < 50 && !got; i++) {
        ASSERT_EQ(Send(4, {'p', 'i', 'n', 'g'}), I_SEND_OK);
        got = RecvDatagram(4, dg, 100 * kMs);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(dg.ip, w::kUserGateway);
    EXPECT_EQ(dg.port, port);
    EXPECT_EQ(dg.data, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    // A full-size datagram keeps its length (socat takes an empty one for the end).
    for (size_t len : {size_t{1}, size_t{1472}}) {
        std::vector<uint8_t> d(len, 0x5A);
        ASSERT_EQ(Send(4, d), I_SEND_OK);
        ASSERT_TRUE(RecvDatagram(4, dg));
        EXPECT_EQ(dg.data.size(), len);
    }
    // A closed port answers with ICMP: UNREACH names the destination.
    f_->W8(kCommon, IR, 0xFF);
    Dest(4, w::kUserGateway, closed);
    ASSERT_EQ(Send(4, {'x'}), I_SEND_OK);
    ASSERT_TRUE(RunUntil([&] { return f_->R8(kCommon, IR) & IR_UNREACH; }, kSec));
    EXPECT_EQ(f_->R32(kCommon, UIPR), w::kUserGateway);
    EXPECT_EQ(f_->R16(kCommon, UPORTR), closed);
}

// RX_RD kept through OPEN: datagrams straddle the 16-bit end of the pointers.
TEST_F(UserNetTest, RxPointersWrapAtSixteenBits) {
    MakeUser("user,host=a.test");
    Leased();
    f_->W16(SReg(5), Sn_RX_RD, 0xFFC0);
    Open(5, P_UDP, 5354);
    EXPECT_EQ(f_->R16(SReg(5), Sn_RX_WR), 0xFFC0);
    Dest(5, w::kUserDns, 53);
    for (uint16_t id = 1; id <= 4; id++) {
        ASSERT_EQ(Send(5, DnsQuery(id, "a.test")), I_SEND_OK);
        Datagram dg;
        ASSERT_TRUE(RecvDatagram(5, dg));
        int rcode = -1;
        EXPECT_EQ(DnsAddresses(dg.data, &rcode), (std::vector<uint32_t>{w::kUserGateway}));
        EXPECT_EQ(dg.data[1], id);
    }
    EXPECT_LT(f_->R16(SReg(5), Sn_RX_WR), 0x0100);
    EXPECT_EQ(f_->R16(SReg(5), Sn_RX_RSR), 0);
}

} // namespace
