// The air between two vexora-sim processes: each LoRa packet a radio sends
// goes as one UDP datagram from 127.0.0.1:LOCAL to 127.0.0.1:PEER, and a
// datagram from the peer's port is the other radio's packet, on the air from
// the moment it arrives. While the radio listens the clock is held to host
// time, so a listening board does not run out its receive time-out before
// the peer (on its own clock) has sent anything. Loopback only.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../core/core.h"
#include "../models/sx126x.h"

namespace vx::sim::sx126x {

namespace {
constexpr char kMagic[8] = {'V', 'X', 'L', 'O', 'R', 'A', '1', 0};
constexpr size_t kHead = 8 + 4 + 9 + 2 + 2 + 8 + 1;

void put(std::vector<uint8_t> &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

std::vector<uint8_t> encode(const Packet &p) {
    std::vector<uint8_t> b(kMagic, kMagic + 8);
    put(b, p.rf_freq, 4);
    const LoraParams &q = p.params;
    for (uint8_t v : {q.sf, q.bw, q.cr, uint8_t(q.ldro), uint8_t(q.implicit), q.length, uint8_t(q.crc),
                      uint8_t(q.iq_inverted), uint8_t(p.power)})
        b.push_back(v);
    put(b, q.preamble, 2);
    put(b, p.sync_word, 2);
    put(b, p.time_on_air, 8);
    put(b, p.payload.size(), 1);
    b.insert(b.end(), p.payload.begin(), p.payload.end());
    return b;
}

bool decode(const uint8_t *d, size_t n, Packet &p) {
    if (n < kHead || memcmp(d, kMagic, 8) != 0) return false;
    const uint8_t *s = d + 8;
    p.rf_freq = static_cast<uint32_t>(get(s, 4));
    s += 4;
    LoraParams &q = p.params;
    q.sf = s[0];
    q.bw = s[1];
    q.cr = s[2];
    q.ldro = s[3];
    q.implicit = s[4];
    q.length = s[5];
    q.crc = s[6];
    q.iq_inverted = s[7];
    p.power = static_cast<int8_t>(s[8]);
    s += 9;
    q.preamble = static_cast<uint16_t>(get(s, 2));
    p.sync_word = static_cast<uint16_t>(get(s + 2, 2));
    p.time_on_air = get(s + 4, 8);
    size_t len = s[12];
    if (n != kHead + len || p.time_on_air > 3600 * kTicksPerSecond) return false;
    p.payload.assign(d + kHead, d + kHead + len);
    return true;
}
} // namespace

class UdpAir final : public Air {
  public:
    UdpAir(Radio &r, uint16_t peer) : radio_(r), peer_(peer) {}
    ~UdpAir() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        std::lock_guard g(board_lock());
        if (held_) realtime_hold(-1);
        radio_.set_air(nullptr);
    }

    bool open(uint16_t local, std::string &error) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(local);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            error = "cannot bind 127.0.0.1:" + std::to_string(local) + " (" + strerror(errno) + ")";
            return false;
        }
        thread_ = std::thread([this] { receive_loop(); });
        return true;
    }

    void transmit(Radio &, const Packet &p) override {
        std::vector<uint8_t> b = encode(p);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(peer_);
        // Nobody at the peer's port: the packet is lost, as on the air.
        (void)sendto(fd_, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    void listening(Radio &, bool on) override {
        if (on == held_) return;
        held_ = on;
        realtime_hold(on ? +1 : -1);
    }

  private:
    void receive_loop() {
        uint8_t buf[512];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n <= 0) continue;
            // Only the peer's datagrams are packets.
            if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(from.sin_port) != peer_) continue;
            Packet pkt;
            if (!decode(buf, static_cast<size_t>(n), pkt)) continue;
            {
                Lock lk(board_lock());
                if (clock_paced()) clock_catch_up(lk);
                radio_.on_air(pkt);
            }
            sim_outside_activity();
        }
    }

    Radio &radio_;
    uint16_t peer_;
    int fd_ = -1;
    bool held_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

UdpAir *open_udp_air(Radio &radio, uint16_t local, uint16_t peer, std::string &error) {
    auto *air = new UdpAir(radio, peer);
    if (!air->open(local, error)) {
        delete air;
        return nullptr;
    }
    radio.set_air(air);
    return air;
}

void close_udp_air(UdpAir *air) {
    delete air;
}

} // namespace vx::sim::sx126x
