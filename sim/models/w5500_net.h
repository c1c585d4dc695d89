// The wire behind the W5500 model: what the chip hands to the network and what
// the network hands back. The chip runs its own protocol timing (ARP and TCP
// retransmission time-outs, line rates) in board time; a Network only moves
// data. Every call in both directions happens with the board lock held and
// never blocks: a network backed by host sockets queues the work for its
// bridge thread, which calls back into the Sink with the lock taken.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vx::sim::w5500 {

using Ip = uint32_t; // host byte order: 10.0.0.1 is 0x0A000001
using Mac = std::array<uint8_t, 6>;
constexpr Ip kBroadcast = 0xFFFFFFFFu;

std::string ip_text(Ip ip);
bool parse_ip(const std::string &text, Ip &ip);

// The chip's interface settings (common registers), as last written.
struct Interface {
    Mac mac{};
    Ip ip = 0, mask = 0, gateway = 0;
    bool ping_block = false;
};

// Events into the chip. `gen` is the socket generation the command carried:
// events of a socket that was closed or reopened since are dropped.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void arp_reply(Ip ip, const Mac &mac) = 0;
    // An ARP request seen on the wire (IP conflict check).
    virtual void arp_request_seen(Ip sender, const Mac &sender_mac) = 0;
    virtual void tcp_connected(int s, uint32_t gen) = 0;
    virtual void tcp_refused(int s, uint32_t gen) = 0;     // RST to our SYN
    virtual void tcp_unreachable(int s, uint32_t gen) = 0; // nobody answers
    // A peer connected to `port`: the listening socket that takes it (its
    // generation in *gen), or -1 (the network answers with a reset).
    virtual int tcp_incoming(uint16_t port, Ip ip, uint16_t peer_port, uint32_t *gen) = 0;
    // Stream data from the peer; returns how much the chip took. The rest is
    // offered again after tcp_room.
    virtual size_t tcp_data(int s, uint32_t gen, std::span<const uint8_t> data) = 0;
    virtual void tcp_sent(int s, uint32_t gen, size_t n) = 0; // the peer took n more bytes
    virtual void tcp_fin(int s, uint32_t gen) = 0;            // after all data
    virtual void tcp_reset(int s, uint32_t gen) = 0;
    // A datagram for one socket, or for whichever socket has the port.
    virtual void udp_data(int s, uint32_t gen, Ip src, uint16_t sport, std::span<const uint8_t> data) = 0;
    virtual void udp_in(Ip dst, uint16_t dport, Ip src, uint16_t sport, std::span<const uint8_t> data) = 0;
    // ICMP port unreachable for a datagram the chip sent to ip:port.
    virtual void udp_unreachable(Ip ip, uint16_t port) = 0;
    virtual void frame_in(std::span<const uint8_t> frame) = 0; // MACRAW
};

// The chip's side of the wire.
class Network {
  public:
    virtual ~Network() = default;
    virtual const char *name() const = 0;
    virtual void start(Sink *sink) = 0;
    // Ends the bridge thread. Called without the board lock.
    virtual void stop() {}
    // The chip goes (board lock held): drop work scheduled on the board clock.
    virtual void detach() {}
    virtual void configure(const Interface &iface) = 0;
    virtual void arp_request(Ip target) = 0;
    virtual void tcp_connect(int s, uint32_t gen, uint16_t lport, Ip ip, uint16_t port, uint16_t mss) = 0;
    virtual void tcp_listen(int s, uint32_t gen, uint16_t lport) = 0;
    virtual void tcp_send(int s, uint32_t gen, std::vector<uint8_t> data) = 0;
    virtual void tcp_room(int s, uint32_t gen) = 0; // the chip can take data again
    virtual void tcp_shutdown(int s, uint32_t gen) = 0;
    virtual void udp_open(int s, uint32_t gen, uint16_t lport) = 0;
    virtual void udp_send(int s, uint32_t gen, uint16_t lport, Ip ip, uint16_t port, const Mac &dst_mac,
                          std::vector<uint8_t> data) = 0;
    virtual void raw_open(int s, uint32_t gen) = 0;
    virtual void raw_send(std::vector<uint8_t> frame) = 0;
    // Closes whatever the socket has (a connection is reset).
    virtual void close(int s, uint32_t gen) = 0;
};

// A wire where nobody answers: ARP requests die and nothing arrives.
std::unique_ptr<Network> make_null_network();

// The user-mode network: the model answers DHCP and DNS on a private subnet;
// the gateway's address is the host's loopback.
struct UserNetOptions {
    struct Host {
        std::string name;
        Ip ip;
    };
    std::vector<Host> hosts; // DNS names the model answers (A records)
};
constexpr Ip kUserNet = 0x0A2C0000u; // 10.44.0.0/24
constexpr Ip kUserMask = 0xFFFFFF00u;
constexpr Ip kUserGateway = 0x0A2C0001u; // the host's 127.0.0.1; DHCP server
constexpr Ip kUserDns = 0x0A2C0003u;
constexpr Ip kUserLease = 0x0A2C000Fu; // 10.44.0.15
constexpr uint32_t kUserLeaseSeconds = 3600;
std::unique_ptr<Network> make_user_network(const UserNetOptions &opts);
bool parse_user_options(const std::string &text, UserNetOptions &opts);

// The board's Ethernet as a veth in network namespace `ns` (device `dev`):
// frames through a packet socket until the chip has an address, host sockets
// in the namespace after it. Returns null (with a reason) when the namespace
// cannot be entered.
std::unique_ptr<Network> make_netns_network(const std::string &ns, const std::string &dev, std::string *why);

} // namespace vx::sim::w5500
