// The board's Ethernet as a veth in a network namespace. Until the chip has an
// address its datagrams leave as hand-built broadcast-capable frames through a
// packet socket on the veth, and the frames that come back are parsed here, so
// DHCP is real broadcast traffic answered by a real server. Once the chip has
// an address the veth gets it (and the chip's MAC), and sockets in the
// namespace carry TCP and UDP. ARP is always the chip's own, through the
// packet socket. Only the veth's own subnet is reachable: anything routed
// through the gateway is dropped there.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "w5500_host.h"
#include "w5500_net.h"
#include "sim/board.h"

namespace vx::sim::w5500 {
namespace {

// Turns the chip's socket calls into work for a host engine, choosing between hand-built Ethernet
// frames and host sockets by whether the interface address is zero. Calls go down through NetnsNet
// to HostEngine, whose bridge thread does the work; results come back on that thread through the
// HostEvents overrides and are passed to the Sink. Both directions run under the board lock, which
// guards the interface, the datagram table and the raw flag they share.
constexpr uint16_t kEthArp = 0x0806, kEthIp = 0x0800;

uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t rd32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void wr16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Returns an unfolded sum so that pieces can be chained through `acc`. An odd last byte is the
// high half of a zero-padded word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < n; i += 2)
        acc += rd16(p + i);
    if (n & 1) acc += uint32_t{p[n - 1]} << 8;
    return acc;
}
// Adding the carry back can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the
// complement is 0xFFFE.
uint16_t fold(uint32_t acc) {
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

class NetnsNet final : public Network, public HostEvents {
  public:
    NetnsNet(const std::string &ns, const std::string &dev) : engine_(ns, dev) {}
    // The engine's thread calls back into this object, so it is stopped while the other members
    // still exist; engine_ is declared first and would otherwise be destroyed after them.
    ~NetnsNet() override { engine_.stop(); }

    bool begin(std::string *why) { return engine_.start(this, why); }

    const char *name() const override { return "netns"; }
    // The engine is already running by now, because begin comes first; accepted and frame
    // therefore check sink_ for null.
    void start(Sink *sink) override { sink_ = sink; }
    void stop() override { engine_.stop(); }

    void configure(const Interface &iface) override {
        // Compared before iface_ is overwritten. A new MAC or mask alone leaves the datagram
        // sockets as they are.
        bool moved = iface.ip != iface_.ip;
        iface_ = iface;
        engine_.configure(iface);
        if (!moved) return;
        // Datagram sockets follow the address: host sockets with one, frames without.
        for (int s = 0; s < 8; s++) {
            if (!udp_[s].open) continue;
            // Only the engine's socket is opened or closed here. The udp_ entry stays open, so
            // parse_udp still matches its port and a later address can reopen it.
            if (iface.ip)
                engine_.udp_open(s, udp_[s].gen, 0, udp_[s].port);
            else
                engine_.close(s, udp_[s].gen);
        }
    }

    void arp_request(Ip target) override {
        // 14 bytes of Ethernet header and 28 of ARP. The target hardware address at offset 32
        // stays zero, being what the request asks for.
        std::vector<uint8_t> f(42);
        memset(f.data(), 0xFF, 6);
        memcpy(&f[6], iface_.mac.data(), 6);
        wr16(&f[12], kEthArp);
        // Ethernet hardware, IPv4 protocol, address lengths 6 and 4, operation 1 (request).
        static const uint8_t head[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
        memcpy(&f[14], head, sizeof head);
        memcpy(&f[22], iface_.mac.data(), 6);
        wr32(&f[28], iface_.ip);
        wr32(&f[38], target);
        engine_.frame_send(-1, std::move(f));
    }

    bool on_link(Ip ip) const {
        return iface_.ip && iface_.mask && (ip & iface_.mask) == (iface_.ip & iface_.mask);
    }

    void tcp_connect(int s, uint32_t gen, uint16_t lport, Ip ip, uint16_t port, uint16_t mss) override {
        // An off-link connect is dropped without any callback, so the sink hears neither success
        // nor failure from here.
        if (on_link(ip)) engine_.tcp_connect(s, gen, iface_.ip, lport, ip, port, mss);
    }
    void tcp_listen(int s, uint32_t gen, uint16_t lport) override { engine_.tcp_listen(s, gen, lport); }
    void tcp_send(int s, uint32_t gen, std::vector<uint8_t> d) override {
        engine_.tcp_send(s, gen, std::move(d));
    }
    void tcp_room(int s, uint32_t gen) override { engine_.tcp_room(s, gen); }
    void tcp_shutdown(int s, uint32_t gen) override { engine_.tcp_shutdown(s, gen); }

    void udp_open(int s, uint32_t gen, uint16_t lport) override {
        // Recorded even without an address, so that configure can open the host socket once one
        // arrives.
        udp_[s] = {true, gen, lport};
        if (iface_.ip) engine_.udp_open(s, gen, 0, lport);
    }

    void udp_send(int s, uint32_t gen, uint16_t lport, Ip ip, uint16_t port, const Mac &mac,
                  std::vector<uint8_t> d) override {
        // Frames only ever reach the veth; host sockets only the veth's subnet.
        if (iface_.ip == 0) return engine_.frame_send(s, udp_frame(mac, lport, ip, port, d));
        if (ip == kBroadcast || (ip >> 28) == 0xE || on_link(ip))
            engine_.udp_send(s, gen, ip, port, std::move(d));
    }

    void raw_open(int, uint32_t) override { raw_ = true; }
    void raw_send(std::vector<uint8_t> frame) override {
        if (frame.size() >= 14) engine_.frame_send(0, std::move(frame));
    }
    void close(int s, uint32_t gen) override {
        // The generation must match, so a late close for an earlier use of the socket leaves its
        // successor's entry open.
        if (udp_[s].open && udp_[s].gen == gen) udp_[s].open = false;
        if (s == 0) raw_ = false;
        engine_.close(s, gen);
    }

    // ---- from the host (board lock held)
    void connected(int s, uint32_t gen) override { sink_->tcp_connected(s, gen); }
    void connect_failed(int s, uint32_t gen, int err) override {
        // A refusal means the peer's host answered; every other error is reported as unreachable.
        if (err == ECONNREFUSED)
            sink_->tcp_refused(s, gen);
        else
            sink_->tcp_unreachable(s, gen);
    }
    int accepted(uint16_t port, Ip ip, uint16_t peer_port, uint32_t *gen) override {
        return sink_ ? sink_->tcp_incoming(port, ip, peer_port, gen) : -1;
    }
    size_t data(int s, uint32_t gen, std::span<const uint8_t> d) override {
        return sink_->tcp_data(s, gen, d);
    }
    void sent(int s, uint32_t gen, size_t n) override { sink_->tcp_sent(s, gen, n); }
    void eof(int s, uint32_t gen) override { sink_->tcp_fin(s, gen); }
    void reset(int s, uint32_t gen) override { sink_->tcp_reset(s, gen); }
    void datagram(int s, uint32_t gen, Ip src, uint16_t sport, std::span<const uint8_t> d) override {
        sink_->udp_data(s, gen, src, sport, d);
    }
    void unreachable(Ip dst, uint16_t dport) override { sink_->udp_unreachable(dst, dport); }

    void frame(std::span<const uint8_t> f, bool outgoing) override {
        if (!sink_ || outgoing || f.size() < 14) return;
        uint16_t type = rd16(&f[12]);
        // 42 bytes cover every ARP field read below; only Ethernet hardware with IPv4 addresses is
        // accepted.
        if (type == kEthArp && f.size() >= 42 && rd16(&f[14]) == 1 && rd16(&f[16]) == kEthIp) {
            Mac sha;
            memcpy(sha.data(), &f[22], 6);
            Ip spa = rd32(&f[28]);
            uint16_t op = rd16(&f[20]);
            if (op == 1) sink_->arp_request_seen(spa, sha);
            if (op == 2) {
                engine_.answered(-1);
                sink_->arp_reply(spa, sha);
            }
        }
        // ARP frames reach the raw socket too, and any incoming frame ends socket 0's wait for an
        // answer.
        if (raw_) {
            engine_.answered(0);
            sink_->frame_in(f);
        }
        // Without an address the veth's own stack is deaf: datagrams are ours.
        if (type == kEthIp && iface_.ip == 0) parse_udp(f.subspan(14));
    }

  private:
    std::vector<uint8_t> udp_frame(const Mac &dst_mac, uint16_t sport, Ip dst, uint16_t dport,
                                   const std::vector<uint8_t> &payload) {
        // A 300-byte payload gives ulen 308, iplen 328 and a 342-byte frame.
        size_t ulen = 8 + payload.size(), iplen = 20 + ulen;
        std::vector<uint8_t> f(14 + iplen);
        memcpy(&f[0], dst_mac.data(), 6);
        memcpy(&f[6], iface_.mac.data(), 6);
        wr16(&f[12], kEthIp);
        uint8_t *ip = &f[14];
        // Version 4 with a header of five 32-bit words, 20 bytes and no options.
        ip[0] = 0x45;
        wr16(ip + 2, static_cast<uint16_t>(iplen));
        wr16(ip + 4, ip_id_++);
        wr16(ip + 6, 0x4000); // don't fragment
        ip[8] = 128;
        ip[9] = 17;
        wr32(ip + 12, iface_.ip);
        wr32(ip + 16, dst);
        // Summed last, with the other header fields filled in and the checksum field itself still
        // zero.
        wr16(ip + 10, fold(sum16(ip, 20)));
        uint8_t *u = ip + 20;
        wr16(u, sport);
        wr16(u + 2, dport);
        wr16(u + 4, static_cast<uint16_t>(ulen));
        memcpy(u + 8, payload.data(), payload.size());
        // The UDP checksum also covers both addresses, the protocol number 17 and the UDP length,
        // none of which is taken from the UDP header.
        uint32_t pseudo = sum16(ip + 12, 8) + 17 + static_cast<uint32_t>(ulen);
        uint16_t ck = fold(sum16(u, ulen, pseudo));
        // Zero in this field means "no checksum" in UDP over IPv4, so a computed zero is sent as
        // its equivalent, 0xFFFF.
        wr16(u + 6, ck ? ck : 0xFFFF);
        return f;
    }

    void parse_udp(std::span<const uint8_t> ip) {
        if (ip.size() < 28 || (ip[0] >> 4) != 4 || ip[9] != 17) return;
        size_t ihl = size_t{ip[0] & 0x0Fu} * 4, total = rd16(&ip[2]);
        // The IP total length bounds the datagram, not the span, since short Ethernet frames carry
        // padding after it.
        if (ihl < 20 || total < ihl + 8 || total > ip.size()) return;
        // The mask covers the more-fragments bit and the 13-bit offset; don't-fragment, 0x4000,
        // passes.
        if (rd16(&ip[6]) & 0x3FFF) return; // a fragment: the chip does not reassemble
        const uint8_t *u = &ip[ihl];
        size_t ulen = rd16(u + 4);
        if (ulen < 8 || ihl + ulen > total) return;
        uint16_t dport = rd16(u + 2);
        // Ends the reply wait of each open socket on this port; which one receives the data is
        // left to the sink, which also gets the destination address.
        for (int s = 0; s < 8; s++)
            if (udp_[s].open && udp_[s].port == dport) engine_.answered(s);
        sink_->udp_in(rd32(&ip[16]), dport, rd32(&ip[12]), rd16(u),
                      std::span<const uint8_t>(u + 8, ulen - 8));
    }

    struct Udp {
        bool open = false;
        uint32_t gen = 0;
        uint16_t port = 0;
    };
    HostEngine engine_;
    Sink *sink_ = nullptr;
    Interface iface_;
    Udp udp_[8];
    bool raw_ = false;
    uint16_t ip_id_ = 1;
};

} // namespace

// Returns null, with the reason left to the engine to put in `why`, when the thread could not
// enter the namespace.
std::unique_ptr<Network> make_netns_network(const std::string &ns, const std::string &dev, std::string *why) {
    auto net = std::make_unique<NetnsNet>(ns, dev);
    if (!net->begin(why)) return nullptr;
    return net;
}

} // namespace vx::sim::w5500
