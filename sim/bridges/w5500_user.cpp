// The user-mode network: a private subnet where the model itself is the DHCP
// server and the DNS server, and the gateway's address stands for the host's
// loopback (TCP and UDP to the gateway go to 127.0.0.1, port for port).
// Nothing else answers: other addresses on the subnet have no ARP reply, and
// what goes through the gateway elsewhere is dropped there, so a connection
// times out as the chip times out. DHCP and DNS answers are events in board
// time; only loopback traffic crosses into the host.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "w5500_host.h"
#include "w5500_net.h"
#include "sim/board.h"

namespace vx::sim::w5500 {
namespace {

constexpr Ip kLoopback = 0x7F000001u;
// The 0x02 in the first byte marks a locally administered unicast address, so these MACs stay
// apart from vendor-assigned ones.
constexpr Mac kGatewayMac = {0x02, 0x56, 0x58, 0x2C, 0x00, 0x01};
constexpr Mac kDnsMac = {0x02, 0x56, 0x58, 0x2C, 0x00, 0x03};
constexpr Tick kArpAnswer = 50 * kTicksPerUs;
constexpr Tick kServerTime = kTicksPerMs;
constexpr Ip kPoolFirst = kUserLease, kPoolLast = kUserNet | 100;

// DHCP message layout (BOOTP).
constexpr size_t kBootpFixed = 236, kDhcpMin = 240, kBootpMinReply = 300;
constexpr uint32_t kMagicCookie = 0x63825363;
enum : uint8_t {
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPDECLINE = 4,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
    DHCPINFORM = 8
};
enum : uint8_t {
    OPT_PAD = 0,
    OPT_SUBNET = 1,
    OPT_ROUTER = 3,
    OPT_DNS = 6,
    OPT_REQUESTED_IP = 50,
    OPT_LEASE_TIME = 51,
    OPT_MSG_TYPE = 53,
    OPT_SERVER_ID = 54,
    OPT_T1 = 58,
    OPT_T2 = 59,
    OPT_END = 255
};

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// Overwrites four bytes in place and does not grow the vector, which must already reach at + 4.
void put_be32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

// Zero in a field means the client sent no such option; dhcp() relies on that to choose its
// fallbacks.
struct DhcpRequest {
    uint8_t type = 0;
    Ip requested = 0, server = 0;
};

// Options of a client message; false when malformed (length past the end,
// no message type).
bool parse_dhcp(std::span<const uint8_t> m, DhcpRequest &r) {
    // The size test comes first: it keeps the fixed-offset reads here and in dhcp() (up to byte
    // 43) inside the message. An op byte of 1 marks a client request.
    if (m.size() < kDhcpMin || m[0] != 1 || be32(&m[kBootpFixed]) != kMagicCookie) return false;
    size_t i = kDhcpMin;
    while (i < m.size()) {
        uint8_t code = m[i++];
        if (code == OPT_PAD) continue;
        if (code == OPT_END) break;
        if (i >= m.size()) return false;
        // The length counts the value alone: after code 50 and length 4, i stands on the first
        // address byte and moves on by 4 at the end of the pass.
        size_t len = m[i++];
        if (i + len > m.size()) return false;
        const uint8_t *v = &m[i];
        // A known option with an unexpected length is skipped like an unknown one; if an option is
        // repeated, the last one counts.
        if (code == OPT_MSG_TYPE && len == 1) r.type = v[0];
        if (code == OPT_REQUESTED_IP && len == 4) r.requested = be32(v);
        if (code == OPT_SERVER_ID && len == 4) r.server = be32(v);
        i += len;
    }
    return r.type != 0;
}

// Calls from the chip come in through Network, results from host sockets through HostEvents, and
// the gateway's address and loopback are swapped at that border. What the subnet answers by itself
// goes through later() instead and never reaches the engine.
class UserNet final : public Network, public HostEvents {
  public:
    explicit UserNet(UserNetOptions opts) : opts_(std::move(opts)), engine_("", "") {}
    // The engine reports back into this object, so it is stopped while the members are still
    // alive.
    ~UserNet() override { engine_.stop(); }

    bool begin(std::string *why) { return engine_.start(this, why); }

    const char *name() const override { return "user"; }
    void start(Sink *sink) override { sink_ = sink; }
    void stop() override { engine_.stop(); }
    void configure(const Interface &iface) override { iface_ = iface; }
    // Cancels the answers still queued, so none of them reaches the sink afterwards. Host sockets
    // are left as they are.
    void detach() override {
        for (EventId e : pending_)
            cancel(e);
        pending_.clear();
    }

    void arp_request(Ip target) override {
        // Silence is the answer for any other address: the chip's own ARP time-out then reports
        // the failure.
        if (target != kUserGateway && target != kUserDns) return;
        Mac mac = target == kUserGateway ? kGatewayMac : kDnsMac;
        later(kArpAnswer, [this, target, mac] { sink_->arp_reply(target, mac); });
    }

    void tcp_connect(int s, uint32_t gen, uint16_t, Ip ip, uint16_t port, uint16_t mss) override {
        // Only the address is replaced, the port stays; the chip's source port is not passed on.
        if (ip == kUserGateway) return engine_.tcp_connect(s, gen, 0, 0, kLoopback, port, mss);
        // The DNS address takes no connections; anywhere else, the SYN is lost.
        if (ip == kUserDns) later(kArpAnswer, [this, s, gen] { sink_->tcp_refused(s, gen); });
    }
    void tcp_listen(int, uint32_t, uint16_t) override {} // nobody outside can reach us
    void tcp_send(int s, uint32_t gen, std::vector<uint8_t> d) override {
        engine_.tcp_send(s, gen, std::move(d));
    }
    void tcp_room(int s, uint32_t gen) override { engine_.tcp_room(s, gen); }
    void tcp_shutdown(int s, uint32_t gen) override { engine_.tcp_shutdown(s, gen); }
    void udp_open(int s, uint32_t gen, uint16_t) override { engine_.udp_open(s, gen, kLoopback, 0); }

    void udp_send(int s, uint32_t gen, uint16_t lport, Ip ip, uint16_t port, const Mac &,
                  std::vector<uint8_t> d) override {
        // DHCP is tested first, so port 67 on the gateway never reaches the host. A broadcast to
        // another port matches none of the tests below and is dropped.
        if (port == 67 && (ip == kBroadcast || ip == kUserGateway)) return dhcp(lport, d);
        if (ip == kUserDns) {
            if (port == 53) return dns(lport, d);
            // The DNS address has one open port; a datagram to any other is reported as
            // unreachable after the short delay.
            later(kArpAnswer, [this, port] { sink_->udp_unreachable(kUserDns, port); });
            return;
        }
        if (ip == kUserGateway) engine_.udp_send(s, gen, kLoopback, port, std::move(d));
    }
    void raw_open(int, uint32_t) override {}
    void raw_send(std::vector<uint8_t>) override {}
    void close(int s, uint32_t gen) override { engine_.close(s, gen); }

    // ---- from the host (board lock held)
    void connected(int s, uint32_t gen) override { sink_->tcp_connected(s, gen); }
    void connect_failed(int s, uint32_t gen, int err) override {
        // Only an active refusal looks like a closed port to the chip; every other host error is
        // passed on as unreachable.
        if (err == ECONNREFUSED)
            sink_->tcp_refused(s, gen);
        else
            sink_->tcp_unreachable(s, gen);
    }
    int accepted(uint16_t, Ip, uint16_t, uint32_t *) override { return -1; }
    size_t data(int s, uint32_t gen, std::span<const uint8_t> d) override {
        return sink_->tcp_data(s, gen, d);
    }
    void sent(int s, uint32_t gen, size_t n) override { sink_->tcp_sent(s, gen, n); }
    void eof(int s, uint32_t gen) override { sink_->tcp_fin(s, gen); }
    void reset(int s, uint32_t gen) override { sink_->tcp_reset(s, gen); }
    void datagram(int s, uint32_t gen, Ip src, uint16_t sport, std::span<const uint8_t> d) override {
        // The reverse of udp_send(): the chip sent to the gateway, so the reply must seem to come
        // from there. Datagrams from other host addresses are dropped.
        if (src == kLoopback) sink_->udp_data(s, gen, kUserGateway, sport, d);
    }
    void unreachable(Ip dst, uint16_t dport) override {
        if (dst == kLoopback) sink_->udp_unreachable(kUserGateway, dport);
    }
    void frame(std::span<const uint8_t>, bool) override {}

  private:
    // ---- DHCP server: one client, one address at a time
    void dhcp(uint16_t client_port, std::span<const uint8_t> m) {
        DhcpRequest r;
        if (client_port != 68 || !parse_dhcp(m, r)) return;
        Ip ciaddr = be32(&m[12]);
        uint8_t reply = 0;
        switch (r.type) {
        case DHCPDISCOVER:
            reply = DHCPOFFER;
            break;
        case DHCPREQUEST: {
            if (r.server && r.server != kUserGateway) return; // another server was chosen
            // A client taking up an offer names the address in option 50; one that renews leaves
            // it out and fills ciaddr. A client that remembers some other address gets a NAK and
            // has to start over with DISCOVER.
            Ip want = r.requested ? r.requested : ciaddr;
            reply = want == lease_ ? DHCPACK : DHCPNAK;
            break;
        }
        case DHCPINFORM:
            reply = DHCPACK;
            break;
        case DHCPDECLINE:
            // The address is in use: offer the next one.
            lease_ = lease_ >= kPoolLast ? kPoolFirst : lease_ + 1;
            return;
        default:
            return;
        }
        // The buffer starts zeroed, so each BOOTP field not written below goes out as 0.
        std::vector<uint8_t> out(kDhcpMin);
        out[0] = 2; // BOOTREPLY
        out[1] = m[1];
        out[2] = m[2];
        // The client matches a reply to its request by xid, so it is copied byte for byte.
        memcpy(&out[4], &m[4], 4);   // xid
        memcpy(&out[10], &m[10], 2); // flags
        if (r.type == DHCPINFORM) memcpy(&out[12], &m[12], 4);
        // Offset 16 is yiaddr, the address being given. It stays 0 in a NAK, and for INFORM, where
        // the client already has an address.
        if (reply != DHCPNAK && r.type != DHCPINFORM) put_be32(out, 16, lease_);
        memcpy(&out[24], &m[24], 4);  // giaddr
        memcpy(&out[28], &m[28], 16); // chaddr
        put_be32(out, kBootpFixed, kMagicCookie);
        auto opt = [&out](uint8_t code, std::initializer_list<uint8_t> v) {
            out.push_back(code);
            out.push_back(static_cast<uint8_t>(v.size()));
            out.insert(out.end(), v);
        };
        auto opt32 = [&opt](uint8_t code, uint32_t x) {
            opt(code, {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                       static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
        };
        opt(OPT_MSG_TYPE, {reply});
        opt32(OPT_SERVER_ID, kUserGateway);
        if (reply != DHCPNAK) {
            // An INFORM asks only for settings, so its ACK carries no lease time or renewal times.
            if (r.type != DHCPINFORM) {
                opt32(OPT_LEASE_TIME, kUserLeaseSeconds);
                // T1 (renew) is half the lease and T2 (rebind) seven eighths: a lease of 800 s
                // would give 400 and 700.
                opt32(OPT_T1, kUserLeaseSeconds / 2);
                opt32(OPT_T2, kUserLeaseSeconds * 7 / 8);
            }
            opt32(OPT_SUBNET, kUserMask);
            opt32(OPT_ROUTER, kUserGateway);
            opt32(OPT_DNS, kUserDns);
        }
        out.push_back(OPT_END);
        // Padding goes after the END option. A full ACK has 240 + 3 + 6 + 18 + 18 + 1 = 286 bytes
        // and a NAK 250, so both grow to 300.
        if (out.size() < kBootpMinReply) out.resize(kBootpMinReply, 0);
        // Where the answer goes: the client's own address, broadcast when it
        // asks for it (or for a NAK), else unicast to the address offered.
        Ip dst = ciaddr ? ciaddr : ((m[10] & 0x80) || reply == DHCPNAK) ? kBroadcast : lease_;
        // The event holds its own copy of the packet and the destination, so a DECLINE in the
        // meantime does not alter this reply.
        later(kServerTime, [this, dst, out] { sink_->udp_in(dst, 68, kUserGateway, 67, out); });
    }

    // ---- DNS server: A records for the configured names
    void dns(uint16_t client_port, std::span<const uint8_t> q) {
        if (q.size() < 12 || (q[2] & 0x80)) return;
        uint16_t qd = static_cast<uint16_t>(q[4] << 8 | q[5]);
        std::vector<uint8_t> out(q.begin(), q.begin() + 12);
        out[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x79)); // response, opcode and RD kept
        out[3] = 0x80;                                       // recursion available
        for (int i = 6; i < 12; i++)
            out[i] = 0;
        std::string name;
        size_t i = 12;
        // Only a standard query (opcode 0) with exactly one question is read; anything else skips
        // the loop and ends as FORMERR.
        bool ok = qd == 1 && ((q[2] >> 3) & 0x0F) == 0;
        while (ok) {
            if (i >= q.size()) {
                ok = false;
                break;
            }
            uint8_t len = q[i++];
            if (len == 0) break;
            // Labels have at most 63 bytes, so a compression pointer (0xC0 and up) is refused here
            // too. The second test keeps the label inside the packet, the third bounds the whole
            // name.
            if (len > 63 || i + len > q.size() || name.size() + len + 1 > 255) {
                ok = false;
                break;
            }
            if (!name.empty()) name += '.';
            // Lower case matches the names stored by parse_user_options(), which makes the lookup
            // case-insensitive.
            for (unsigned k = 0; k < len; k++)
                name += static_cast<char>(std::tolower(q[i + k]));
            i += len;
        }
        // After the name, i must leave four bytes for the query's type and class.
        if (!ok || i + 4 > q.size()) {
            out[3] |= 1; // FORMERR
            return answer_dns(client_port, std::move(out));
        }
        uint16_t qtype = static_cast<uint16_t>(q[i] << 8 | q[i + 1]);
        out[5] = 1;
        // The question is echoed from the packet, not from name, so the client gets back its own
        // spelling.
        out.insert(out.end(), q.begin() + 12, q.begin() + static_cast<long>(i + 4));
        const UserNetOptions::Host *h = nullptr;
        for (const auto &x : opts_.hosts)
            if (x.name == name) h = &x;
        if (!h) {
            out[3] |= 3; // NXDOMAIN
        } else if (qtype == 1 || qtype == 255) {
            // Reached for type A (1) or ANY (255). A known name asked for another type, such as
            // AAAA (28), gets a reply with no error and no records, which says that the name
            // exists.
            out[7] = 1;
            // 0xC00C points back to offset 12, where the echoed name starts. Then come type A,
            // class IN, a TTL of 60 s and a data length of 4 for the address below.
            std::initializer_list<uint8_t> rr = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            out.insert(out.end(), rr);
            for (int k = 0; k < 4; k++)
                out.push_back(static_cast<uint8_t>(h->ip >> (24 - 8 * k)));
        }
        answer_dns(client_port, std::move(out));
    }

    void answer_dns(uint16_t client_port, std::vector<uint8_t> out) {
        // The address is read when the query arrives, not when the answer runs.
        Ip dst = iface_.ip;
        later(kServerTime,
              [this, dst, client_port, out] { sink_->udp_in(dst, client_port, kUserDns, 53, out); });
    }

    // Answers on the board clock; forgotten as they run.
    template <class Fn> void later(Tick delay, Fn fn) {
        // The event needs its own id, which is known only once schedule() returns, so both share
        // this cell. It is filled in time because schedule() only queues.
        auto id = std::make_shared<EventId>(0);
        *id = schedule(now() + delay, [this, id, fn] {
            // The id goes before fn() runs, so pending_ holds only events that detach() can still
            // cancel.
            std::erase(pending_, *id);
            fn();
        });
        pending_.push_back(*id);
    }

    UserNetOptions opts_;
    std::vector<EventId> pending_;
    HostEngine engine_;
    Sink *sink_ = nullptr;
    Interface iface_;
    // The one address on offer; it outlasts detach() and configure().
    Ip lease_ = kUserLease;
};

} // namespace

std::unique_ptr<Network> make_user_network(const UserNetOptions &opts) {
    auto net = std::make_unique<UserNet>(opts);
    std::string why;
    // On failure the reason goes to stderr and the caller gets null.
    if (!net->begin(&why)) {
        fprintf(stderr, "w5500: user network: %s\n", why.c_str());
        return nullptr;
    }
    return net;
}

// "user", "user,host=NAME", "user,host=NAME=A.B.C.D": names the DNS answers,
// with the gateway's address unless one is given.
bool parse_user_options(const std::string &text, UserNetOptions &opts) {
    if (text.rfind("user", 0) != 0) return false;
    std::string rest = text.substr(4);
    // Earlier names are dropped first. When a later item is bad, the list may already hold the
    // ones before it.
    opts.hosts.clear();
    while (!rest.empty()) {
        // Each item must start with its comma, so "userx" fails here, and "user," fails below on
        // an empty item.
        if (rest[0] != ',') return false;
        rest.erase(0, 1);
        size_t end = rest.find(',');
        std::string item = rest.substr(0, end);
        // The remainder keeps its leading comma for the next pass.
        rest = end == std::string::npos ? "" : rest.substr(end);
        if (item.rfind("host=", 0) != 0) return false;
        std::string name = item.substr(5);
        Ip ip = kUserGateway;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            if (!parse_ip(name.substr(eq + 1), ip)) return false;
            name = name.substr(0, eq);
        }
        // dns() builds names without a final dot, so "Nas." has to be stored as "nas" to be found.
        while (!name.empty() && name.back() == '.')
            name.pop_back();
        if (name.empty() || name.size() > 253) return false;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        opts.hosts.push_back({name, ip});
    }
    return true;
}

} // namespace vx::sim::w5500
