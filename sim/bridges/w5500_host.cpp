// Host sockets of the W5500 networks, on one bridge thread per chip.
#include "w5500_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <net/ethernet.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "sim/board.h"

namespace vx::sim::w5500 {
namespace {

// Carries the chip's socket commands to host sockets and reports back what happens on them.
// Callers post commands to a queue under qmu_; one thread executes them, serves epoll events and
// calls events_ with the board lock held. Connections and listeners are worked on by that thread
// alone and need no lock. Connection commands carry a gen, and one that does not match the
// socket's present connection is ignored. Outbound commands take a realtime hold on the board,
// given back once no reply is awaited and nothing is left to send.
constexpr uint32_t kKeyWake = 0, kKeyPacket = 1, kKeyConn = 100, kKeyListener = 200;
// Also the most a connection keeps in rx, since it is not read again until the chip has taken
// everything.
constexpr size_t kReadChunk = 64 * 1024;

// The monotonic clock, so that setting the host's time does not move the reply deadlines.
int64_t host_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Ip and port are in host byte order everywhere else; they are swapped to network order here.
sockaddr_in inet(Ip ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// Lingering for zero seconds makes close() discard unsent data and send RST instead of FIN.
void abort_close(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

} // namespace

// The host side of one board socket, owned by conns_ at that socket's index. drop() is what
// deletes it, so a reference to it may be stale after a call that can drop.
struct HostEngine::Conn {
    enum Kind { Tcp, Udp } kind = Tcp;
    int fd = -1;
    // Tells successive uses of the same board socket apart.
    uint32_t gen = 0;
    bool connecting = false;
    bool eof = false;         // the peer sent FIN
    bool shut_wanted = false; // send FIN once tx is out
    bool shut_done = false;
    bool close_wanted = false; // close once tx is out
    std::vector<uint8_t> rx;
    // Bytes of rx before this offset have been taken by the chip.
    size_t rx_off = 0;
    std::vector<uint8_t> tx;
    // Bytes of tx before this offset have been accepted by the host's kernel.
    size_t tx_off = 0;
    // Set once the end of the stream has been reported to the chip; the Conn itself lives on.
    bool dead = false;
};

// One host socket for a port, shared by the board sockets listening on it. It stays open with an
// empty list until the thread ends, because its index in listeners_ is its epoll key.
struct HostEngine::Listener {
    uint16_t port = 0;
    int fd = -1;
    std::vector<std::pair<int, uint32_t>> sockets; // board sockets listening
};

HostEngine::HostEngine(std::string netns, std::string dev) : netns_(std::move(netns)), dev_(std::move(dev)) {
    // One slot for each of the eight board sockets; null means no host connection.
    conns_.assign(8, nullptr);
}

HostEngine::~HostEngine() {
    stop();
}

// Waits until the new thread has entered its namespace and opened its descriptors, as setns
// affects just the calling thread. On failure the thread is joined here, so a later stop() finds
// nothing to do. The events object must outlive the thread.
bool HostEngine::start(HostEvents *events, std::string *why) {
    events_ = events;
    thread_ = std::thread([this] { run(); });
    std::unique_lock lk(start_mu_);
    start_cv_.wait(lk, [this] { return start_state_ != 0; });
    if (start_state_ < 0) {
        if (why) *why = start_why_;
        lk.unlock();
        thread_.join();
        return false;
    }
    return true;
}

// Must not be called with the board lock held: the thread takes that lock on its way out, and the
// join would wait for ever.
void HostEngine::stop() {
    // Not joinable if start() never ran, failed, or stop() was called before.
    if (!thread_.joinable()) return;
    {
        std::lock_guard g(qmu_);
        stopping_ = true;
    }
    uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    thread_.join();
}

// ------------------------------------------------------------ posting work
void HostEngine::post(Cmd c, bool outbound) {

    // The hold is taken before the command is queued, and once however many commands follow.
    // holding_ is changed by the thread under the board lock, so outbound commands have to be
    // posted with that lock held.
    if (outbound && !holding_) {
        holding_ = true;
        realtime_hold(+1);
    }
    {
        std::lock_guard g(qmu_);
        queue_.push_back(std::move(c));
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

// The result comes later as connected or connect_failed. bind_ip and bind_port of 0 leave the
// local address to the host, and an mss of 0 keeps the host's own.
void HostEngine::tcp_connect(int s, uint32_t gen, Ip bind_ip, uint16_t bind_port, Ip ip, uint16_t port,
                             uint16_t mss) {
    Cmd c;
    c.kind = Cmd::Connect;
    c.s = s;
    c.gen = gen;
    c.bind_ip = bind_ip;
    c.bind_port = bind_port;
    c.ip = ip;
    c.port = port;
    c.mss = mss;
    post(std::move(c), true);
}
// Not outbound: listening waits for a peer that may never come, so it must not hold the board to
// real time.
void HostEngine::tcp_listen(int s, uint32_t gen, uint16_t port) {
    Cmd c;
    c.kind = Cmd::Listen;
    c.s = s;
    c.gen = gen;
    c.port = port;
    post(std::move(c), false);
}
void HostEngine::tcp_send(int s, uint32_t gen, std::vector<uint8_t> data) {
    Cmd c;
    c.kind = Cmd::Send;
    c.s = s;
    c.gen = gen;
    c.data = std::move(data);
    post(std::move(c), true);
}
// Tells the thread that the chip has room again, so bytes left over in rx are offered once more.
void HostEngine::tcp_room(int s, uint32_t gen) {
    Cmd c;
    c.kind = Cmd::Room;
    c.s = s;
    c.gen = gen;
    post(std::move(c), false);
}
// Asks for a FIN, which goes out after the bytes already queued by tcp_send.
void HostEngine::tcp_shutdown(int s, uint32_t gen) {
    Cmd c;
    c.kind = Cmd::Shutdown;
    c.s = s;
    c.gen = gen;
    post(std::move(c), true);
}
void HostEngine::udp_open(int s, uint32_t gen, Ip bind_ip, uint16_t bind_port) {
    Cmd c;
    c.kind = Cmd::UdpOpen;
    c.s = s;
    c.gen = gen;
    c.bind_ip = bind_ip;
    c.bind_port = bind_port;
    post(std::move(c), false);
}
void HostEngine::udp_send(int s, uint32_t gen, Ip ip, uint16_t port, std::vector<uint8_t> data) {
    Cmd c;
    c.kind = Cmd::UdpSend;
    c.s = s;
    c.gen = gen;
    c.ip = ip;
    c.port = port;
    c.data = std::move(data);
    post(std::move(c), true);
}
// Ends both a connection and a listening entry; execute() sorts out which of them exists.
void HostEngine::close(int s, uint32_t gen) {
    Cmd c;
    c.kind = Cmd::Close;
    c.s = s;
    c.gen = gen;
    post(std::move(c), false);
}
// No gen, as a raw frame belongs to no connection; s just picks the slot in which a reply is
// awaited.
void HostEngine::frame_send(int s, std::vector<uint8_t> frame) {
    Cmd c;
    c.kind = Cmd::Frame;
    c.s = s;
    c.data = std::move(frame);
    post(std::move(c), true);
}
void HostEngine::configure(const Interface &iface) {
    Cmd c;
    c.kind = Cmd::Configure;
    c.iface = iface;
    post(std::move(c), false);
}

// ---------------------------------------------------------------- thread
bool HostEngine::enter_namespace(std::string *why) {
    // With no namespace the host's own network is used. ctl_ and packet_ are not opened then,
    // which turns Configure and Frame into no-ops.
    if (netns_.empty()) return true;
    std::string path = "/run/netns/" + netns_;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "no network namespace " + netns_ + " (" + strerror(errno) + ")";
        return false;
    }
    // Only this thread moves: its sockets live in the namespace.
    int rc = setns(fd, CLONE_NEWNET);
    // Saved before close(), which may change errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
        *why = "cannot enter network namespace " + netns_ + " (" + strerror(err) + ")";
        return false;
    }
    // Opened after setns, because a socket belongs to the namespace its thread is in when it is
    // created.
    ctl_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifindex_ = static_cast<int>(if_nametoindex(dev_.c_str()));
    if (ctl_ < 0 || ifindex_ == 0) {
        *why = "no device " + dev_ + " in network namespace " + netns_;
        return false;
    }
    // ETH_P_ALL also delivers the frames this device sends; read_packets marks those as outgoing.
    packet_ = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = ifindex_;
    // Binding to the interface index limits the socket to this one device.
    if (packet_ < 0 || bind(packet_, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) {
        *why = std::string("no packet socket on ") + dev_ + " (" + strerror(errno) + ")";
        return false;
    }
    return true;
}

// The thread's main loop: wait for descriptors or a deadline, take the queued commands, run them,
// serve the events, then see whether the hold can go. start() is released as soon as the setup is
// known to have worked or failed.
void HostEngine::run() {
    std::string why;
    bool ok = enter_namespace(&why);
    if (ok) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_ < 0 || wake_ < 0) {
            ok = false;
            why = "no epoll";
        }
    }
    {
        std::lock_guard g(start_mu_);
        start_state_ = ok ? 1 : -1;
        start_why_ = why;
    }
    start_cv_.notify_all();
    if (!ok) return;
    watch(wake_, kKeyWake, EPOLLIN);
    if (packet_ >= 0) watch(packet_, kKeyPacket, EPOLLIN);

    for (;;) {
        int64_t wait = next_expiry();
        // Rounded up to whole milliseconds, so the loop does not wake just before a deadline:
        // 1,500,000 ns becomes 2 ms. -1 waits without limit.
        int timeout = wait < 0 ? -1 : static_cast<int>(wait / 1'000'000) + 1;
        epoll_event evs[64];
        int n = epoll_wait(epoll_, evs, 64, timeout);
        std::deque<Cmd> work;
        {
            std::lock_guard g(qmu_);
            // Commands still queued at this point are not executed.
            if (stopping_) break;
            work.swap(queue_);
        }
        for (int i = 0; i < n; i++)
            if (evs[i].data.u32 == kKeyWake) {
                uint64_t v;
                (void)!read(wake_, &v, sizeof v);
            }
        for (Cmd &c : work) {
            // The reply deadline is set before the command runs, so an answer that arrives during
            // it can still clear or extend it.
            awaiting(c);
            execute(c);
        }
        for (int i = 0; i < n; i++)
            if (evs[i].data.u32 != kKeyWake) handle(evs[i].data.u32, evs[i].events);
        maybe_release_hold();
        sim_outside_activity();
    }
    // Before epoll_ is closed, since drop() takes descriptors out of it. A TCP connection that has
    // not sent its FIN is reset.
    for (int s = 0; s < 8; s++)
        drop(s);
    for (Listener *l : listeners_) {
        ::close(l->fd);
        delete l;
    }
    listeners_.clear();
    {
        std::lock_guard g(board_lock());
        // Given back here, or the board would stay tied to real time after its network is gone.
        if (holding_) realtime_hold(-1);
        holding_ = false;
    }
    for (int *fd : {&packet_, &ctl_, &wake_, &epoll_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// What a command leaves unanswered: a datagram or frame waits for anything
// back to its socket (a DHCP server may first check the address for
// seconds); stream data counts as answered once the host took it, with a
// short window for the peer's reply, renewed while the peer keeps sending.
void HostEngine::awaiting(const Cmd &c) {
    int64_t t = host_ns();
    // A command without a valid board socket is counted in the extra slot kArpSlot.
    int slot = c.s >= 0 && c.s < 8 ? c.s : kArpSlot;
    switch (c.kind) {
    case Cmd::UdpSend:
    case Cmd::Frame:
        // max() lets a new command extend a deadline but not shorten it: a Send after a UdpSend on
        // the same slot cannot cut the longer wait.
        expect_[slot] = std::max(expect_[slot], t + kReplyCeilingMs * 1'000'000);
        break;
    case Cmd::Connect:
    case Cmd::Send:
    case Cmd::Shutdown:
        expect_[slot] = std::max(expect_[slot], t + kReplyWindowMs * 1'000'000);
        break;
    default:
        break;
    }
}

void HostEngine::answered(int slot) {
    // Numbers outside the slots share kArpSlot, matching awaiting().
    if (slot < 0 || slot > kArpSlot) slot = kArpSlot;
    expect_[slot] = 0;
}

// Nanoseconds until the hold should be looked at again (-1: never).
int64_t HostEngine::next_expiry() const {
    // The nearest deadline wins: with replies due in 30 ms and 200 ms the result is 30 ms. One
    // already past counts as 0, because a negative value would mean never.
    int64_t t = host_ns(), next = -1;
    for (int64_t e : expect_)
        if (e) next = next < 0 ? std::max<int64_t>(0, e - t) : std::min(next, std::max<int64_t>(0, e - t));
    bool busy = false;
    for (Conn *k : conns_)
        if (k && (k->connecting || k->tx_off < k->tx.size())) busy = true;
    // A pending connect or unsent bytes have no deadline of their own, so the wait is capped at 50
    // ms while there are any.
    if (busy) next = next < 0 ? 50'000'000 : std::min<int64_t>(next, 50'000'000);
    return next;
}

// Clears deadlines that have passed and gives the hold back when nothing is open: no reply
// awaited, no connect pending, no bytes unsent.
void HostEngine::maybe_release_hold() {
    int64_t t = host_ns();
    bool open = false;
    for (int64_t &e : expect_) {
        if (e && e <= t) e = 0;
        if (e) open = true;
    }
    for (Conn *k : conns_)
        if (k && (k->connecting || k->tx_off < k->tx.size())) open = true;
    if (open) return;
    std::lock_guard g(board_lock());
    // Board lock first, then qmu_; any code that needs both has to keep this order.
    std::lock_guard q(qmu_);
    // A command posted since the queue was last taken still relies on the hold, so it stays until
    // that command has run.
    if (queue_.empty() && holding_) {
        holding_ = false;
        realtime_hold(-1);
    }
}

// Changes the interest of a known descriptor, or adds it when the change fails because it is new.
// Events are level-triggered: a condition left in the mask is reported again on each wait until it
// is dealt with. The key says what the descriptor is: 100 plus the board socket, or 200 plus the
// listener's index.
void HostEngine::watch(int fd, uint32_t key, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

// What a connection waits for: reading while nothing waits for the chip,
// writing while bytes wait for the host.
void HostEngine::rewatch(Conn &k) {
    int s = -1;
    for (int i = 0; i < 8; i++)
        if (conns_[i] == &k) s = i;
    if (s < 0 || k.fd < 0) return;
    uint32_t ev = 0;
    if (k.connecting) {
        // A non-blocking connect shows its end, good or bad, by becoming writable.
        ev = EPOLLOUT;
    } else {
        // Not reading while the chip is behind lets the host's receive buffer fill, which slows
        // the peer through TCP's own window. After a FIN the socket stays readable, so EPOLLIN has
        // to go or the loop would spin.
        if (k.rx_off >= k.rx.size() && !k.eof) ev |= EPOLLIN;
        if (k.tx_off < k.tx.size()) ev |= EPOLLOUT;
    }
    watch(k.fd, kKeyConn + static_cast<uint32_t>(s), ev);
}

// Frees the slot and deletes the Conn; callers copy gen first if they still have an event to
// report. Does nothing on an empty slot.
void HostEngine::drop(int s) {
    Conn *k = conns_[s];
    if (!k) return;
    if (k->fd >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, k->fd, nullptr);
        // An orderly close needs the FIN to have been sent; any other TCP connection ends in a
        // reset.
        if (k->kind == Conn::Tcp && !k->shut_done)
            abort_close(k->fd);
        else
            ::close(k->fd);
    }
    delete k;
    conns_[s] = nullptr;
}

// Returns a non-blocking socket, or -1 with the reason in errno.
int HostEngine::bind_socket(int type, Ip ip, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Ties the socket to the namespace's device, so its traffic uses no other interface.
    if (!netns_.empty())
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev_.c_str(), static_cast<socklen_t>(dev_.size()));
    // With neither address nor port the socket stays unbound and the kernel picks both when it is
    // first used.
    if (ip || port) {
        sockaddr_in a = inet(ip, port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && port) {
            // The port is still held on the host (TIME_WAIT): any port will do.
            a = inet(ip, 0);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                ::close(fd);
                return -1;
            }
        }
    }
    return fd;
}

// Runs one command on the thread, without locks; the board lock is taken just around calls to
// events_.
void HostEngine::execute(Cmd &c) {
    switch (c.kind) {
    case Cmd::Connect: {
        // A new connection replaces whatever the slot still held.
        drop(c.s);
        auto *k = new Conn;
        k->gen = c.gen;
        conns_[c.s] = k;
        k->fd = bind_socket(SOCK_STREAM, c.bind_ip, c.bind_port);
        int err = k->fd < 0 ? errno : 0;
        if (k->fd >= 0) {
            if (c.mss) {
                // Set before connect(), since the SYN already announces the segment size.
                int mss = c.mss;
                setsockopt(k->fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
            }
            sockaddr_in a = inet(c.ip, c.port);
            // EINPROGRESS is the normal answer of a non-blocking connect; handle() picks up the
            // outcome.
            if (connect(k->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)
                err = errno;
        }
        if (err) {
            // Dropped before the chip is told, so the slot is already empty when the event
            // arrives.
            drop(c.s);
            std::lock_guard g(board_lock());
            events_->connect_failed(c.s, c.gen, err);
            return;
        }
        k->connecting = true;
        rewatch(*k);
        return;
    }
    case Cmd::Listen: {
        Listener *l = nullptr;
        // Two board sockets listening on port 80 share one host socket; which of them gets a
        // connection is decided by accepted().
        for (Listener *x : listeners_)
            if (x->port == c.port) l = x;
        if (!l) {
            int fd = bind_socket(SOCK_STREAM, 0, c.port);
            if (fd < 0 || listen(fd, 8) != 0) {
                if (fd >= 0) ::close(fd);
                fprintf(stderr, "w5500: cannot listen on port %u: %s\n", c.port, strerror(errno));
                return;
            }
            l = new Listener;
            l->port = c.port;
            l->fd = fd;
            listeners_.push_back(l);
            // The key holds the index in listeners_, which stays right because the list does
            // nothing but grow while the loop runs.
            watch(fd, kKeyListener + static_cast<uint32_t>(listeners_.size() - 1), EPOLLIN);
        }
        l->sockets.emplace_back(c.s, c.gen);
        return;
    }
    case Cmd::Send: {
        Conn *k = conns_[c.s];
        if (!k || k->gen != c.gen || k->kind != Conn::Tcp) return;
        // Everything before has gone out, so the buffer starts over instead of growing for the
        // life of the connection.
        if (k->tx_off == k->tx.size()) {
            k->tx.clear();
            k->tx_off = 0;
        }
        k->tx.insert(k->tx.end(), c.data.begin(), c.data.end());
        // While the connect is pending the bytes wait in tx; handle() flushes them once it
        // succeeds.
        if (!k->connecting) flush(*k);
        return;
    }
    case Cmd::Room: {
        Conn *k = conns_[c.s];
        if (k && k->gen == c.gen) deliver(*k);
        return;
    }
    case Cmd::Shutdown: {
        Conn *k = conns_[c.s];
        if (!k || k->gen != c.gen) return;
        // Remembered in the Conn: flush() sends the FIN now if tx is empty, or later when the last
        // byte is out or the connect is done.
        k->shut_wanted = true;
        flush(*k);
        return;
    }
    case Cmd::UdpOpen: {
        drop(c.s);
        int fd = bind_socket(SOCK_DGRAM, c.bind_ip, c.bind_port);
        if (fd < 0) {
            fprintf(stderr, "w5500: no host socket for UDP port %u: %s\n", c.bind_port, strerror(errno));
            return;
        }
        int one = 1;
        // Without this the kernel refuses sends to a broadcast address, which DHCP needs.
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Makes the kernel queue ICMP errors along with the address they concern, for
        // read_errors().
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
        auto *k = new Conn;
        k->kind = Conn::Udp;
        k->fd = fd;
        k->gen = c.gen;
        conns_[c.s] = k;
        watch(fd, kKeyConn + static_cast<uint32_t>(c.s), EPOLLIN);
        return;
    }
    case Cmd::UdpSend: {
        Conn *k = conns_[c.s];
        if (!k || k->gen != c.gen || k->kind != Conn::Udp) return;
        sockaddr_in a = inet(c.ip, c.port);
        // The result is not looked at: a datagram the host does not take is lost, as UDP allows.
        sendto(k->fd, c.data.data(), c.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return;
    }
    case Cmd::Close: {
        // A socket that only listens has no Conn, so its entry is removed before the lookup below.
        listen_closed(c.s, c.gen);
        Conn *k = conns_[c.s];
        if (!k || k->gen != c.gen) return;
        // With a FIN requested and bytes still waiting, dropping now would reset the connection
        // and lose them. The Conn stays until flush() has sent both.
        if (k->kind == Conn::Tcp && k->shut_wanted && k->tx_off < k->tx.size()) {
            k->close_wanted = true; // the FIN goes after the data
            return;
        }
        drop(c.s);
        return;
    }
    case Cmd::Frame:
        if (packet_ >= 0) {
            sockaddr_ll ll{};
            ll.sll_family = AF_PACKET;
            ll.sll_ifindex = ifindex_;
            ll.sll_halen = 6;
            // The destination address is the first six bytes of the frame, so the frame must be at
            // least that long.
            memcpy(ll.sll_addr, c.data.data(), 6);
            sendto(packet_, c.data.data(), c.data.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll);
        }
        return;
    case Cmd::Configure:
        apply_configure(c.iface);
        return;
    }
}

// Takes one board socket off the listeners but leaves the host sockets open.
void HostEngine::listen_closed(int s, uint32_t gen) {
    for (size_t i = 0; i < listeners_.size(); i++) {
        Listener *l = listeners_[i];
        std::erase(l->sockets, std::make_pair(s, gen));
    }
}

// Gives the chip's MAC, address and ping setting to the device, touching what differs from before.
// Needs the control socket, so nothing happens outside a namespace.
void HostEngine::apply_configure(const Interface &iface) {
    if (ctl_ < 0) return;
    ifreq r{};
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", dev_.c_str());
    static const Mac zero{};
    // An all-zero MAC counts as not set yet. The device is asked for its present one, and an equal
    // one is not written again.
    if (iface.mac != zero && ioctl(ctl_, SIOCGIFHWADDR, &r) == 0 &&
        memcmp(r.ifr_hwaddr.sa_data, iface.mac.data(), 6) != 0) {
        r.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(r.ifr_hwaddr.sa_data, iface.mac.data(), 6);
        if (ioctl(ctl_, SIOCSIFHWADDR, &r) != 0)
            fprintf(stderr, "w5500: cannot set the MAC of %s: %s\n", dev_.c_str(), strerror(errno));
    }
    if (iface.ip != assigned_ip_) {
        // ifr_addr shares its storage with ifr_hwaddr in ifreq, so the MAC from above has to be
        // cleared out.
        memset(&r.ifr_addr, 0, sizeof r.ifr_addr);
        sockaddr_in a = inet(iface.ip, 0);
        memcpy(&r.ifr_addr, &a, sizeof a);
        // Address 0 takes the address off the device; a failure to do that is not reported.
        if (ioctl(ctl_, SIOCSIFADDR, &r) != 0 && iface.ip)
            fprintf(stderr, "w5500: cannot give %s the address %s: %s\n", dev_.c_str(),
                    ip_text(iface.ip).c_str(), strerror(errno));
        if (iface.ip && iface.mask) {
            // After the address, because setting an address makes the kernel choose a mask from
            // its class.
            sockaddr_in m = inet(iface.mask, 0);
            memcpy(&r.ifr_netmask, &m, sizeof m);
            ioctl(ctl_, SIOCSIFNETMASK, &r);
        }
        assigned_ip_ = iface.ip;
    }
    if (iface.ping_block != ping_block_) {
        // Per namespace: opened from this thread, it is the veth's namespace.
        int fd = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, iface.ping_block ? "1" : "0", 1);
            ::close(fd);
        }
        ping_block_ = iface.ping_block;
    }
}

// ---------------------------------------------------------------- events
void HostEngine::handle(uint32_t key, uint32_t ev) {
    if (key == kKeyPacket) return read_packets();
    if (key >= kKeyListener) {
        size_t i = key - kKeyListener;
        if (i >= listeners_.size()) return;
        Listener *l = listeners_[i];
        // Takes connections until accept4 fails, normally because none is waiting.
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(l->fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            uint32_t gen = 0;
            int s;
            {
                std::lock_guard g(board_lock());
                // The chip chooses the board socket and returns its gen; a number outside 0 to 7
                // refuses the peer.
                s = events_->accepted(l->port, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), &gen);
            }
            if (s < 0 || s >= 8) {
                abort_close(fd); // nobody listens: reset
                continue;
            }
            // The socket now has its connection and leaves the listeners; others on the same port
            // go on listening.
            listen_closed(s, gen);
            drop(s);
            auto *k = new Conn;
            k->fd = fd;
            k->gen = gen;
            conns_[s] = k;
            rewatch(*k);
        }
    }
    int s = static_cast<int>(key - kKeyConn);
    if (s < 0 || s >= 8 || !conns_[s]) return;
    Conn &k = *conns_[s];
    if (k.kind == Conn::Udp) {
        if (ev & EPOLLERR) read_errors(k);
        if (ev & EPOLLIN) read_udp(k);
        return;
    }
    if (k.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // Reads the connect's result: 0 means connected, anything else is the errno passed on to
        // the chip.
        getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        // Copied because drop() deletes k.
        uint32_t gen = k.gen;
        if (err) {
            drop(s);
            std::lock_guard g(board_lock());
            events_->connect_failed(s, gen, err);
            return;
        }
        k.connecting = false;
        expect_[s] = host_ns() + kReplyWindowMs * 1'000'000; // a greeting may follow
        {
            std::lock_guard g(board_lock());
            events_->connected(s, gen);
        }
        if (conns_[s] != &k) return;
        // Bytes and a FIN asked for while connecting go out now.
        flush(k);
        rewatch(k);
        return;
    }
    if (ev & EPOLLOUT) flush(k);
    // flush() may have dropped the connection, after a send error or a postponed close, and k
    // would then be gone.
    if (conns_[s] != &k) return;
    // Errors and hang-ups go through recv() too, which returns the reason. Nothing is read while
    // older bytes still wait for the chip.
    if ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && k.rx_off >= k.rx.size() && !k.eof) {
        k.rx.resize(kReadChunk);
        ssize_t got = recv(k.fd, k.rx.data(), k.rx.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            k.rx.clear();
            k.rx_off = 0;
            return;
        }
        // Anything but a retry is reported to the chip as a reset.
        if (got < 0) {
            uint32_t gen = k.gen;
            drop(s);
            std::lock_guard g(board_lock());
            events_->reset(s, gen);
            return;
        }
        // More of the peer's answer may follow: keep pacing a little longer.
        if (got > 0)
            expect_[s] = host_ns() + kReplyWindowMs * 1'000'000;
        else
            answered(s);
        k.rx.resize(static_cast<size_t>(got));
        k.rx_off = 0;
        // Zero bytes mean the peer's FIN. deliver() reports it once rx is empty.
        if (got == 0) k.eof = true;
        deliver(k);
    }
}

// Offers what was read to the chip; what it cannot take yet waits for its room.
void HostEngine::deliver(Conn &k) {
    int s = -1;
    for (int i = 0; i < 8; i++)
        if (conns_[i] == &k) s = i;
    if (s < 0) return;
    {
        std::lock_guard g(board_lock());
        if (k.rx_off < k.rx.size()) {
            // data() returns how many bytes the chip took. If it takes 2048 of 65536, the other
            // 63488 stay in rx until a Room command offers them again.
            k.rx_off += events_->data(s, k.gen, std::span<const uint8_t>(k.rx).subspan(k.rx_off));
        }
        if (k.rx_off >= k.rx.size()) {
            k.rx.clear();
            k.rx_off = 0;
            // Inside the empty-buffer branch, so the chip hears of the end after it has taken the
            // last byte.
            if (k.eof && !k.dead) {
                k.dead = true; // reported once
                events_->eof(s, k.gen);
            }
        }
    }
    if (conns_[s] == &k) rewatch(k);
}

// Writes as much of tx as the host takes, then does what was waiting for the last byte: the FIN,
// then the postponed close. Does nothing while the connect is pending.
void HostEngine::flush(Conn &k) {
    int s = -1;
    for (int i = 0; i < 8; i++)
        if (conns_[i] == &k) s = i;
    if (s < 0 || k.connecting) return;
    size_t wrote = 0;
    while (k.tx_off < k.tx.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the simulator.
        ssize_t n = send(k.fd, k.tx.data() + k.tx_off, k.tx.size() - k.tx_off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            // The host's buffer is full; rewatch() below asks for EPOLLOUT to go on with the rest.
            if (errno == EAGAIN || errno == EINTR) break;
            uint32_t gen = k.gen;
            drop(s);
            std::lock_guard g(board_lock());
            events_->reset(s, gen);
            return;
        }
        k.tx_off += static_cast<size_t>(n);
        wrote += static_cast<size_t>(n);
    }
    if (wrote) {
        std::lock_guard g(board_lock());
        // Counts bytes the host's kernel accepted, not bytes the peer acknowledged, and reports
        // them in one event per flush.
        events_->sent(s, k.gen, wrote);
    }
    if (conns_[s] != &k) return;
    if (k.tx_off >= k.tx.size()) {
        k.tx.clear();
        k.tx_off = 0;
        if (k.shut_wanted && !k.shut_done) {
            shutdown(k.fd, SHUT_WR);
            // Set before the drop below, which would otherwise reset the connection.
            k.shut_done = true;
        }
        if (k.close_wanted) return drop(s);
    }
    rewatch(k);
}

void HostEngine::read_udp(Conn &k) {
    int s = -1;
    for (int i = 0; i < 8; i++)
        if (conns_[i] == &k) s = i;
    // Large enough for the largest UDP datagram, so none is cut short.
    uint8_t buf[65536];
    // At most 64 datagrams a pass, to give the other sockets their turn; what is left makes the
    // socket ready again.
    for (int i = 0; i < 64; i++) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(k.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) {
            // An earlier send was refused, and this call merely returned that error; a datagram
            // may still be waiting behind it.
            if (errno == ECONNREFUSED) continue;
            return;
        }
        answered(s);
        std::lock_guard g(board_lock());
        events_->datagram(s, k.gen, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port),
                          std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    }
}

// ICMP errors for datagrams sent: port unreachable names the destination.
void HostEngine::read_errors(Conn &k) {
    for (int i = 0; i < 16; i++) {
        uint8_t data[64], control[512];
        sockaddr_in dst{};
        iovec iov{data, sizeof data};
        msghdr m{};
        // On the error queue the name is the destination of the datagram that failed, not the
        // sender of the ICMP message.
        m.msg_name = &dst;
        m.msg_namelen = sizeof dst;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(k.fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
        for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level != IPPROTO_IP || cm->cmsg_type != IP_RECVERR) continue;
            auto *e = reinterpret_cast<sock_extended_err *>(CMSG_DATA(cm));
            // ICMP type 3, code 3 is port unreachable; other errors are read off the queue and
            // ignored.
            if (e->ee_origin == SO_EE_ORIGIN_ICMP && e->ee_type == 3 && e->ee_code == 3) {
                std::lock_guard g(board_lock());
                events_->unreachable(ntohl(dst.sin_addr.s_addr), ntohs(dst.sin_port));
            }
        }
    }
}

void HostEngine::read_packets() {
    uint8_t buf[2048];
    // Bounded like read_udp, so a busy link cannot keep the loop from its commands.
    for (int i = 0; i < 64; i++) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(packet_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) return;
        std::lock_guard g(board_lock());
        // The flag lets the chip tell frames this device sent from frames that arrived.
        events_->frame(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                       from.sll_pkttype == PACKET_OUTGOING);
    }
}

} // namespace vx::sim::w5500
