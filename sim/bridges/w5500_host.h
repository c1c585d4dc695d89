// The host side of the W5500 networks: one bridge thread per chip that owns
// host sockets (TCP, UDP, and in a namespace a packet socket on the veth) and
// an epoll loop. The networks post work with the board lock held (post never
// blocks); the thread does the system calls and reports back through
// HostEvents with the board lock taken. Host time enters here only: while a
// peer has unanswered traffic (a connection being made, bytes it has not
// taken, or less than kAnswerWindow since the last thing sent) the thread
// holds the board clock to host time.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "w5500_net.h"

namespace vx::sim::w5500 {

// Called on the bridge thread with the board lock held.
class HostEvents {
  public:
    virtual ~HostEvents() = default;
    virtual void connected(int s, uint32_t gen) = 0;
    virtual void connect_failed(int s, uint32_t gen, int err) = 0;
    // A connection accepted on `port`: the socket that takes it, or -1.
    virtual int accepted(uint16_t port, Ip ip, uint16_t peer_port, uint32_t *gen) = 0;
    virtual size_t data(int s, uint32_t gen, std::span<const uint8_t> d) = 0;
    virtual void sent(int s, uint32_t gen, size_t n) = 0;
    virtual void eof(int s, uint32_t gen) = 0;
    virtual void reset(int s, uint32_t gen) = 0;
    virtual void datagram(int s, uint32_t gen, Ip src, uint16_t sport, std::span<const uint8_t> d) = 0;
    virtual void unreachable(Ip dst, uint16_t dport) = 0;
    virtual void frame(std::span<const uint8_t> f, bool outgoing) = 0; // packet socket
};

class HostEngine {
  public:
    static constexpr int64_t kReplyWindowMs = 300, kReplyCeilingMs = 5000;

    // `netns` empty: this process's namespace. `dev`: the device sockets bind
    // to and the packet socket opens (netns only).
    HostEngine(std::string netns, std::string dev);
    ~HostEngine();

    // Starts the thread and waits until it has entered the namespace; false
    // (with the reason) when it could not.
    bool start(HostEvents *events, std::string *why);
    void stop();

    // ---- work for the thread (board lock held)
    // `outbound`: this work sends to a peer, which is then expected to answer.
    void tcp_connect(int s, uint32_t gen, Ip bind_ip, uint16_t bind_port, Ip ip, uint16_t port, uint16_t mss);
    void tcp_listen(int s, uint32_t gen, uint16_t port);
    void tcp_send(int s, uint32_t gen, std::vector<uint8_t> data);
    void tcp_room(int s, uint32_t gen);
    void tcp_shutdown(int s, uint32_t gen);
    void udp_open(int s, uint32_t gen, Ip bind_ip, uint16_t bind_port);
    void udp_send(int s, uint32_t gen, Ip ip, uint16_t port, std::vector<uint8_t> data);
    void close(int s, uint32_t gen);
    // A frame through the packet socket, sent for socket `s` (-1: ARP).
    void frame_send(int s, std::vector<uint8_t> frame);
    // Something came back for socket `s` (-1: an ARP reply). Thread only:
    // for networks parsing frames in HostEvents::frame.
    void answered(int s);
    // The veth's address (netns): MAC, address and mask (0: none), ping answers.
    void configure(const Interface &iface);
    // True once the device has a nonzero address (read on the thread only).
    bool assigned() const { return assigned_ip_ != 0; }

  private:
    struct Cmd {
        enum Kind {
            Connect,
            Listen,
            Send,
            Room,
            Shutdown,
            UdpOpen,
            UdpSend,
            Close,
            Frame,
            Configure
        } kind = Close;
        int s = -1;
        uint32_t gen = 0;
        Ip ip = 0, bind_ip = 0;
        uint16_t port = 0, bind_port = 0, mss = 0;
        std::vector<uint8_t> data;
        Interface iface;
    };
    struct Conn;
    struct Listener;

    void post(Cmd c, bool outbound);
    void run();
    bool enter_namespace(std::string *why);
    void execute(Cmd &c);
    void handle(uint32_t key, uint32_t events);
    void deliver(Conn &k);
    void flush(Conn &k);
    void drop(int s);
    void read_udp(Conn &k);
    void read_errors(Conn &k);
    void read_packets();
    void listen_closed(int s, uint32_t gen);
    void watch(int fd, uint32_t key, uint32_t events);
    void rewatch(Conn &k);
    void apply_configure(const Interface &iface);
    int bind_socket(int type, Ip ip, uint16_t port);
    void after_locked(std::function<void()> fn);
    void maybe_release_hold();
    void awaiting(const Cmd &c);
    int64_t next_expiry() const;
    static constexpr int kArpSlot = 8;

    std::string netns_, dev_;
    HostEvents *events_ = nullptr;
    std::thread thread_;
    int epoll_ = -1, wake_ = -1, packet_ = -1, ctl_ = -1;
    int ifindex_ = 0;
    Ip assigned_ip_ = 0;
    bool ping_block_ = false;

    std::mutex qmu_; // leaf lock: never held while taking the board lock
    std::deque<Cmd> queue_;
    bool stopping_ = false;

    bool holding_ = false;   // board lock
    int64_t expect_[9] = {}; // thread only: host time until which a reply is awaited, per socket and ARP

    std::vector<Conn *> conns_; // by board socket
    std::vector<Listener *> listeners_;
    std::mutex start_mu_;
    std::condition_variable start_cv_;
    int start_state_ = 0; // 0 starting, 1 running, -1 failed
    std::string start_why_;
};

} // namespace vx::sim::w5500
